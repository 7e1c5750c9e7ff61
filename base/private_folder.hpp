#pragma once
// Folders a program keeps its own files in (its data, its control socket), checked the way a
// program that may run as root must check them: a folder another user can write to lets that user
// put links or files of their choosing in place of the program's own, which the program would then
// open, write and change the mode of.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::base {

// The owner of a file as people read it: "root (uid 0)", "alice (uid 1000)", or "uid 4242" when
// the user database does not know it.
std::string owner_text(uid_t uid);
// "mode 0755, owner root (uid 0)".
std::string mode_and_owner(const struct stat& st);

// Why a folder cannot be used, in words that name the folder and what is wrong with it.
struct FolderProblem {
  std::errc code;
  std::string text;
};

// Opens `folder` for this process's own files; `label` names it in every refusal ("data folder",
// "control socket folder"). A missing folder (and any missing folder above it) is made 0700. An
// existing one is used as it is when it belongs to this user or root, nobody else can write to it
// (a writable one lets anyone replace what is in it, sticky or not) and this user can; any other
// is refused with its mode and owner named, and never changed: it may be a folder every user of
// the machine relies on, such as /tmp. A folder this user cannot open or reach is refused with the
// owner and mode of the folder that stands in the way (itself, or one above it this user may not
// pass through); one that cannot be made names the folder it would be made in. A symbolic link
// counts as the folder it leads to, when the link itself is this user's or root's. The folder
// comes back open and the checks are of what is open: the path's links are resolved this once.
Result<UniqueFd, FolderProblem> open_private_folder(const std::filesystem::path& folder,
                                                    std::string_view label);

// The same rules, making and changing nothing: a program with two folders judges both before it
// makes either, so a refusal leaves nothing behind. An existing folder comes back open; a missing
// one is judged by whether this user could make it (the nearest folder above it that is there is
// a folder this user may write to), and nothing comes back.
Result<std::optional<UniqueFd>, FolderProblem> look_at_private_folder(
    const std::filesystem::path& folder, std::string_view label);
std::optional<FolderProblem> check_private_folder(const std::filesystem::path& folder,
                                                  std::string_view label);

}  // namespace tarnwick::base
