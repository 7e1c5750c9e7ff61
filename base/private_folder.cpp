#include "base/private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tarnwick::base {

std::string owner_text(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

std::string mode_and_owner(const struct stat& st) {
  return fmt::format("mode {:04o}, owner {}", st.st_mode & 07777, owner_text(st.st_uid));
}

namespace {

bool ours_or_roots(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Whose folder it may be, as the refusals name it.
std::string wanted_owner() {
  return ::geteuid() == 0 ? std::string("root") : owner_text(::geteuid()) + " or root";
}

// Creates `folder` (and any missing folder above it) owner-only. Only a folder made here is ever
// given a mode: the file-creation mask may have narrowed it below what its files need.
std::optional<FolderProblem> create_folder(const std::filesystem::path& folder,
                                           const std::string& label) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat ps {};
    if (::lstat(p.c_str(), &ps) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      if (*it != folder) continue;
      UniqueFd fd(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
          ::fchmod(fd.get(), 0700) != 0) {
        return FolderProblem{std::errc::permission_denied,
                             label + " " + it->string() + " changed while it was made"};
      }
      continue;
    }
    // Made by someone else meanwhile: the rules for an existing folder decide.
    if (errno == EEXIST) continue;
    return FolderProblem{std::errc(errno), label + " " + it->string() + ": " + os_text(errno)};
  }
  return std::nullopt;
}

}  // namespace

Result<UniqueFd, FolderProblem> open_private_folder(const std::filesystem::path& folder,
                                                    std::string_view label) {
  const std::string kind(label);
  const std::string named = kind + " " + folder.string();
  const auto failed = [&named](int err, std::string_view what = ": ") {
    return std::unexpected(FolderProblem{std::errc(err), named + std::string(what) + os_text(err)});
  };
  const auto refused = [](std::string text) {
    return std::unexpected(FolderProblem{std::errc::permission_denied, std::move(text)});
  };
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed(errno);
    if (auto problem = create_folder(folder, kind)) return std::unexpected(std::move(*problem));
    if (::lstat(folder.c_str(), &st) != 0) return failed(errno);
  }
  if (S_ISLNK(st.st_mode) && !ours_or_roots(st.st_uid)) {
    return refused(named + " is a symbolic link of another user (" + mode_and_owner(st) +
                   "); use a folder of " + wanted_owner());
  }
  const bool link = S_ISLNK(st.st_mode);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOTDIR) {
      return std::unexpected(FolderProblem{std::errc::not_a_directory, named + " is not a folder"});
    }
    return link ? failed(errno, " is a symbolic link that leads nowhere: ") : failed(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!ours_or_roots(st.st_uid)) {
    return refused(named + " belongs to another user (" + mode_and_owner(st) +
                   "); use a folder of " + wanted_owner());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(named + " can be written by other users (" + mode_and_owner(st) +
                   "); use a folder only its owner can write to, or a new one");
  }
  // Root's folder that this user cannot write to: found now, not once everything else has started.
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno != EACCES && errno != EPERM) return failed(errno);
    const std::string me = owner_text(::geteuid());
    return refused(named + " cannot be written by " + me + " (" + mode_and_owner(st) +
                   "); use a folder of " + me);
  }
  return fd;
}

}  // namespace tarnwick::base
