#include "base/private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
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

// File systems whose folders take their modes from the mount (chmod is refused or ignored).
constexpr decltype(statfs::f_type) kFatMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExfatMagic = 0x2011bab0;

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
    return FolderProblem{std::errc(errno), label + " " + it->string() + ": " + os_text(errno)};
  }
  return std::nullopt;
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
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused(writable_text(named, folder, fd.get(), st));
  // Root's folder that this user cannot write to: found now, not once everything else has started.
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno != EACCES && errno != EPERM) return failed(errno);
    const std::string me = owner_text(::geteuid());
    return refused(named + " cannot be written by " + me + " (" + mode_and_owner(st) +
                   "); use a folder of " + me);
  }
  return fd;
}

std::optional<FolderProblem> check_private_folder(const std::filesystem::path& folder,
                                                  std::string_view label) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto open = open_private_folder(folder, label);
  if (!open) return std::move(open).error();
  return std::nullopt;
}

}  // namespace tarnwick::base
