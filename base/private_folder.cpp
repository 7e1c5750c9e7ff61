#include "base/private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// File systems whose folders take their modes from the mount (chmod is refused or ignored).
constexpr decltype(statfs::f_type) kFatMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExfatMagic = 0x2011bab0;

bool ours_or_roots(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Whose folder it may be, as the refusals name it.
std::string wanted_owner() {
  return ::geteuid() == 0 ? std::string("root") : owner_text(::geteuid()) + " or root";
}

std::string group_text(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr && found->gr_name[0] != '\0') {
    return fmt::format("{} (gid {})", found->gr_name, gid);
  }
  return fmt::format("gid {}", gid);
}

// One word for a POSIX shell, so the command in a refusal can be pasted as it is.
std::string shell_word(std::string_view word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_@%+=:,./-") == std::string_view::npos) {
    return std::string(word);
  }
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whose a folder is and who may use it, for a refusal of a folder this user cannot open: another
// user's (the owner and mode are what a person needs to know), root's that this user may not
// write, or this user's own with a mode that shuts its owner out.
std::string not_openable_text(const std::string& named, const std::filesystem::path& folder,
                              const struct stat& st) {
  const std::string me = owner_text(::geteuid());
  if (!ours_or_roots(st.st_uid)) {
    return named + " belongs to another user (" + mode_and_owner(st) + "); use a folder of " +
           wanted_owner();
  }
  if (st.st_uid == 0 && ::geteuid() != 0) {
    return named + " cannot be written by " + me + " (" + mode_and_owner(st) +
           "); use a folder of " + me;
  }
  return named + " cannot be opened by its owner (" + mode_and_owner(st) +
         "); give it back to its owner, which keeps what is in it: chmod 700 " +
         shell_word(folder.string());
}

// The first folder on the way to `folder` that this user may not pass through, with its status:
// each folder is looked at from the one before it, which this user did pass through. A symbolic
// link on the way is followed, as the system follows it: the closed folder may be on the way to
// where it leads (a link of this user's to a folder inside another user's private one).
std::optional<std::pair<std::filesystem::path, struct stat>> first_closed_folder(
    const std::filesystem::path& folder, int links_left = 40) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return std::nullopt;
  std::filesystem::path prefix = absolute.root_path();
  const std::filesystem::path parts = absolute.relative_path();
  auto part = parts.begin();
  const auto end = parts.end();
  for (;;) {
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) {
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size() - 1);
      if (n <= 0 || links_left == 0) return std::nullopt;
      std::filesystem::path rest = prefix.parent_path() / std::string(target.data(), n);
      for (; part != end; ++part) rest /= *part;
      return first_closed_folder(rest, links_left - 1);
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (::faccessat(AT_FDCWD, prefix.c_str(), X_OK, AT_EACCESS) != 0) {
      return std::pair{prefix, st};
    }
    if (part == end) return std::nullopt;
    prefix /= *part++;
  }
}

// Why this user may not reach or open `folder` (the system said EACCES or EPERM), naming whose
// folder stands in the way and its mode: the folder itself, looked at from its parent, or when
// even that cannot be looked into, the first folder on the way this user may not pass through.
// Nothing when neither can be found (the plain reason is all there is to say).
std::optional<FolderProblem> access_problem(const std::string& named,
                                            const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderProblem{std::errc::permission_denied, not_openable_text(named, folder, st)};
  }
  const auto closed = first_closed_folder(folder);
  if (!closed) return std::nullopt;
  const auto& [on_the_way, way] = *closed;
  const std::string why = !ours_or_roots(way.st_uid) ? " belongs to another user ("
                          : way.st_uid == 0 && ::geteuid() != 0
                              ? " cannot be passed through by " + owner_text(::geteuid()) + " ("
                              : " cannot be passed through by its owner (";
  return FolderProblem{std::errc::permission_denied,
                       named + " cannot be reached: the folder " + on_the_way.string() +
                           " on its way" + why + mode_and_owner(way) + "); use a folder of " +
                           (way.st_uid == ::geteuid() && ::geteuid() != 0
                                ? owner_text(::geteuid()) + " that it can reach"
                                : wanted_owner())};
}

// Why `folder`, missing, could not be made by this user, found without making anything: the
// nearest folder above it that is there must be a folder this user may write to. Nothing when it
// could be made.
std::optional<FolderProblem> creation_problem(const std::string& named,
                                              const std::filesystem::path& folder) {
  std::filesystem::path above = folder;
  struct stat st {};
  for (;;) {
    std::filesystem::path parent = above.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == above) return std::nullopt;
    above = parent;
    if (::lstat(above.c_str(), &st) == 0) break;
    // Missing, or under a file (the file is further up): go on up.
    if (errno == ENOENT || errno == ENOTDIR) continue;
    if (errno == EACCES || errno == EPERM) return access_problem(named, folder);
    return FolderProblem{std::errc(errno),
                         named + " cannot be made: " + above.string() + ": " + os_text(errno)};
  }
  // What the missing folders would be made in (through a link, where it leads).
  if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return FolderProblem{std::errc::not_a_directory,
                         named + " cannot be made: " + above.string() + " is not a folder"};
  }
  if (::faccessat(AT_FDCWD, above.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  if (errno == EROFS) {
    return FolderProblem{
        std::errc::read_only_file_system,
        named + " cannot be made: " + above.string() + " is on a read-only file system"};
  }
  if (errno != EACCES && errno != EPERM) {
    return FolderProblem{std::errc(errno),
                         named + " cannot be made in " + above.string() + ": " + os_text(errno)};
  }
  const std::string me = owner_text(::geteuid());
  return FolderProblem{std::errc::permission_denied,
                       named + " cannot be made: the folder " + above.string() +
                           " above it cannot be written by " + me + " (" + mode_and_owner(st) +
                           "); use a folder of " + me};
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
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return FolderProblem{std::errc::permission_denied,
                             label + " " + it->string() + " changed while it was made"};
      }
      // A file system without modes of its own (FAT, exFAT, some network shares) gives every
      // folder the owner and mode of its mount and refuses a change: the rules for an existing
      // folder judge those, now as at every later start (as they judge a folder someone put in
      // this one's place meanwhile).
      if (st.st_uid == ::geteuid() && ::fchmod(fd.get(), 0700) != 0 && errno != EPERM &&
          errno != EOPNOTSUPP && errno != ENOTSUP) {
        return FolderProblem{std::errc(errno), label + " " + it->string() + ": " + os_text(errno)};
      }
      continue;
    }
    // Made by someone else meanwhile: the rules for an existing folder decide.
    if (errno == EEXIST) continue;
    const int err = errno;
    if (auto why = creation_problem(label + " " + folder.string(), folder)) return why;
    return FolderProblem{std::errc(err), label + " " + it->string() + ": " + os_text(err)};
  }
  return std::nullopt;
}

// Who else can write to the folder, and what to do. A folder of this user's own is mended in
// place, which keeps what is in it (for a data folder, the device's identity); a shared one (a
// sticky folder such as /tmp, or root's when this user is not root) is never to be narrowed.
std::string writable_text(const std::string& named, const std::filesystem::path& folder, int fd,
                          const struct stat& st) {
  const std::string who = (st.st_mode & S_IWOTH) != 0
                              ? std::string("every user")
                              : "the members of its group " + group_text(st.st_gid);
  std::string fix;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == kFatMagic || fs.f_type == kExfatMagic)) {
    // chmod fails there: the mount's options are its folders' modes.
    fix = fmt::format(
        "; its file system (FAT) keeps no modes of its own: mount it with "
        "uid={},umask=077, or use a folder on another file system",
        ::geteuid());
  } else if (st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0) {
    fix = "; make it writable by its owner only, which keeps what is in it: chmod 700 " +
          shell_word(folder.string());
  } else {
    fix = "; use a folder only its owner can write to";
  }
  return named + " can be written by " + who + " (" + mode_and_owner(st) + ")" + fix;
}

}  // namespace

namespace {

// Opens `folder` when it is there, judged by the rules of open_private_folder; a missing one is
// made when `make`, else judged by whether it could be made and nothing comes back.
Result<std::optional<UniqueFd>, FolderProblem> open_folder(const std::filesystem::path& folder,
                                                           std::string_view label, bool make) {
  const std::string kind(label);
  const std::string named = kind + " " + folder.string();
  const auto failed = [&](int err, std::string_view what = ": ") {
    if (err == EACCES || err == EPERM) {
      if (auto why = access_problem(named, folder)) return std::unexpected(std::move(*why));
    }
    return std::unexpected(FolderProblem{std::errc(err), named + std::string(what) + os_text(err)});
  };
  const auto refused = [](std::string text) {
    return std::unexpected(FolderProblem{std::errc::permission_denied, std::move(text)});
  };
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return failed(errno);
    if (!make) {
      if (auto why = creation_problem(named, folder)) return std::unexpected(std::move(*why));
      return std::optional<UniqueFd>();
    }
    if (errno == ENOTDIR) {
      if (auto why = creation_problem(named, folder)) return std::unexpected(std::move(*why));
      return failed(ENOTDIR);
    }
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
    if (link && errno == ENOENT) return failed(errno, " is a symbolic link that leads nowhere: ");
    return failed(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!ours_or_roots(st.st_uid)) {
    return refused(named + " belongs to another user (" + mode_and_owner(st) +
                   "); use a folder of " + wanted_owner());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused(writable_text(named, folder, fd.get(), st));
  // Root's folder that this user cannot write to: found now, not once everything else has started.
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno != EACCES && errno != EPERM) return failed(errno);
    const std::string me = owner_text(::geteuid());
    return refused(named + " cannot be written by " + me + " (" + mode_and_owner(st) +
                   "); use a folder of " + me);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

Result<UniqueFd, FolderProblem> open_private_folder(const std::filesystem::path& folder,
                                                    std::string_view label) {
  auto open = open_folder(folder, label, true);
  if (!open) return std::unexpected(std::move(open).error());
  return std::move(**open);
}

Result<std::optional<UniqueFd>, FolderProblem> look_at_private_folder(
    const std::filesystem::path& folder, std::string_view label) {
  return open_folder(folder, label, false);
}

std::optional<FolderProblem> check_private_folder(const std::filesystem::path& folder,
                                                  std::string_view label) {
  auto open = open_folder(folder, label, false);
  if (!open) return std::move(open).error();
  return std::nullopt;
}

}  // namespace tarnwick::base
