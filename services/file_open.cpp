#include "services/file_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <deque>
#include <span>
#include <vector>

#include "protocol/url.hpp"

namespace tarnwick::services::file_io {

namespace fs = std::filesystem;

ServiceError errno_error(std::string_view what, int err) {
  return ServiceError::io_errno(err, what);
}

ServiceResult<void> set_blocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    return std::unexpected(errno_error("fcntl"));
  }
  return {};
}

std::string lossy_utf8(std::string_view bytes) { return protocol::url::to_utf8_lossy(bytes); }

std::string display(const fs::path& p) { return lossy_utf8(p.native()); }

ServiceResult<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error("stat"));
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ServiceError changed_during_transfer(const fs::path& path) {
  return ServiceError::io(std::make_error_code(std::errc::io_error),
                          fmt::format("{} changed during the transfer", display(path)));
}

namespace {

// openat2, retried when interrupted; -1 with ENOSYS on a kernel without it.
int open_how_at(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

// Whether `name` is a process or thread id of this process (in the pid namespace of its /proc).
bool of_this_process(std::string_view name) {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  if (name == std::to_string(::getpid())) return true;
  struct stat st {};
  return ::lstat(fmt::format("/proc/self/task/{}", name).c_str(), &st) == 0;
}

// Whether `fd`, open on a /proc file system, is one of this process's own entries that a reader
// of another thread group could not have: the kernel lets any thread of a process read its own
// memory map, stack, environment and open files whatever the thread's file identity and
// capabilities. Judged by the path the kernel gives for what was opened, so no link, mount or
// "self" spelling leads around it. The process's folder itself, its task folder and a thread's
// folder only list names, and a few entries show any reader what the console user would see
// there too: "net" and "mounts" (which /proc/net and /proc/mounts name), "mountinfo", and the
// process's name, command line, state and groups.
bool own_proc_entry(int fd) {
  std::string link(PATH_MAX, '\0');
  const ssize_t n =
      ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link.data(), link.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= link.size() || link[0] != '/') return true;
  link.resize(static_cast<std::size_t>(n));
  std::vector<std::string_view> parts;
  for (std::size_t at = 1; at <= link.size();) {
    const std::size_t end = std::min(link.find('/', at), link.size());
    if (end > at) parts.push_back(std::string_view(link).substr(at, end - at));
    at = end + 1;
  }
  // The root of that /proc: where the path first enters it (its root folder is inode 1).
  std::string prefix;
  std::size_t first = parts.size() + 1;
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const std::string here = prefix.empty() ? "/" : prefix;
    struct statfs sfs {};
    struct stat st {};
    if (::statfs(here.c_str(), &sfs) == 0 && sfs.f_type == PROC_SUPER_MAGIC &&
        ::stat(here.c_str(), &st) == 0 && st.st_ino == 1) {
      first = i;
      break;
    }
    if (i < parts.size()) prefix += "/" + std::string(parts[i]);
  }
  if (first > parts.size()) return true;  // a part of /proc mounted on its own: not judged
  std::span<const std::string_view> rest(parts);
  rest = rest.subspan(first);
  if (rest.empty() || !of_this_process(rest[0])) return false;
  rest = rest.subspan(1);
  if (!rest.empty() && rest[0] == "task") {
    if (rest.size() <= 2) return false;
    rest = rest.subspan(2);
  }
  if (rest.empty()) return false;
  constexpr std::array<std::string_view, 8> kShown = {
      "net", "mounts", "mountinfo", "comm", "cmdline", "status", "statm", "cgroup"};
  return std::find(kShown.begin(), kShown.end(), rest[0]) == kShown.end();
}


// Whether openat2 answers here. A kernel without it says ENOSYS; a seccomp filter that does not
// know it says ENOSYS or EPERM, and so may a container runtime's. `err`, an answer openat2 just
// gave, is checked against one that cannot be the file's own (the root folder, as a path only):
// a file system's EPERM (an immutable file written) stays that file's answer. Once found
// missing, it stays missing for the process.
bool openat2_usable(int err = 0) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return false;
  if (err != ENOSYS && err != EPERM) return true;
  const int probe = open_how_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (probe >= 0) {
    ::close(probe);
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) return true;
  missing.store(true, std::memory_order_relaxed);
  return false;
}

// Whether a symbolic link found in the folder open as `parent` is one of /proc's magic links: any
// link of a /proc file system outside its root folder. Those of the root folder ("self",
// "thread-self", "mounts", "net") are plain links to names, followed as such.
bool magic_link_folder(int parent) {
  struct statfs sfs {};
  struct stat st {};
  if (::fstatfs(parent, &sfs) != 0 || sfs.f_type != PROC_SUPER_MAGIC) return false;
  return ::fstat(parent, &st) != 0 || st.st_ino != 1;
}

// The names of `path` in order; `.` and empty names (repeated slashes) left out.
void push_front_names(std::deque<std::string>& names, std::string_view path) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") found.emplace_back(name);
    at = end + 1;
  }
  names.insert(names.begin(), found.begin(), found.end());
}

// openat without openat2: the path is walked one name at a time, each opened without following
// a link, and the plain links met are followed by the text they hold, so a magic link (which
// would open what it stands for whatever the caller may reach) is never followed: meeting one is
// EACCES. As openat otherwise: -1 with errno on failure, at most 40 links.
int walk_open(int dir, std::string_view path, int flags, mode_t mode) {
  constexpr int kMaxLinks = 40;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  Fd held;
  int at = dir;
  const auto restart_at_root = [&]() -> bool {
    held = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    at = held.get();
    return held.valid();
  };
  if (path.front() == '/') {
    if (!restart_at_root()) return -1;
  } else if (dir == AT_FDCWD) {
    // The working folder as a folder of its own, so that whether it is part of /proc shows.
    held = Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held) return -1;
    at = held.get();
  }
  // A trailing slash asks for a folder.
  const bool folder_wanted = path.back() == '/' && (flags & O_CREAT) == 0;
  std::deque<std::string> names;
  push_front_names(names, path);
  if (names.empty()) names.emplace_back(".");
  int links = 0;
  std::string text(PATH_MAX, '\0');
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    const int peek = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (peek < 0 && !(last && errno == ENOENT && (flags & O_CREAT) != 0)) return -1;
    Fd found(peek);
    struct stat st {};
    if (found && ::fstat(found.get(), &st) != 0) return -1;
    const bool link = found && S_ISLNK(st.st_mode);
    if (link && !(last && (flags & O_NOFOLLOW) != 0 && !folder_wanted)) {
      if (magic_link_folder(at)) {
        errno = EACCES;
        return -1;
      }
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      const ssize_t n = ::readlinkat(found.get(), "", text.data(), text.size());
      if (n < 0) return -1;
      if (n == 0 || static_cast<std::size_t>(n) >= text.size()) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      const std::string_view target(text.data(), static_cast<std::size_t>(n));
      push_front_names(names, target);
      if (target.front() == '/' && !restart_at_root()) return -1;
      if (names.empty()) names.emplace_back(".");
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      held = std::move(found);
      at = held.get();
      continue;
    }
    // What was looked at is opened as asked; were it swapped for a link meanwhile, O_NOFOLLOW
    // refuses it rather than follow it.
    return ::openat(at, name.c_str(), flags | O_NOFOLLOW | (folder_wanted ? O_DIRECTORY : 0),
                    mode);
  }
  errno = ENOENT;
  return -1;
}

}  // namespace

// Opens `path` (below `dir` when that is not AT_FDCWD) without blocking on FIFOs or devices, then
// (unless told not to) restores blocking reads and writes. What the file identity could not reach
// stays out of reach: no magic link of /proc (a process's open files, folders, program, mappings)
// is followed, since the kernel checks those against the process rather than the thread's file
// identity, and this process's own /proc entries are refused; both as "Permission denied".
// `shown` is the path errors name.
ServiceResult<Fd> open_file_at(int dir, const fs::path& path, const fs::path& shown, int flags,
                               std::string_view what, mode_t mode, bool blocking) {
  const auto fail = [&](int err) {
    return std::unexpected(errno_error(fmt::format("{} {}", what, display(shown)), err));
  };
  // O_PATH takes no other flags (openat2 refuses them).
  flags |= O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NONBLOCK);
  int raw = -1;
  if (openat2_usable()) {
    raw = open_how_at(dir, path.c_str(), flags, mode, RESOLVE_NO_MAGICLINKS);
    if (raw < 0 && (errno == ENOSYS || errno == EPERM) && !openat2_usable(errno)) {
      raw = walk_open(dir, path.native(), flags, mode);
    }
  } else {
    raw = walk_open(dir, path.native(), flags, mode);
  }
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP && openat2_usable()) {
      // A link where O_NOFOLLOW wants none (O_PATH then opens the link itself), a loop of links,
      // or a magic link: only the last gets past the loop once magic links are allowed (to what
      // it stands for, or to a refusal further on). O_PATH opens nothing and creates nothing.
      const int probe_flags = O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY));
      const auto answer = [&](std::uint64_t resolve) {
        const int probe = open_how_at(dir, path.c_str(), probe_flags, 0, resolve);
        if (probe < 0) return errno;
        ::close(probe);
        return 0;
      };
      if (answer(RESOLVE_NO_MAGICLINKS) == ELOOP && answer(0) != ELOOP) return fail(EACCES);
    }
    return fail(err);
  }
  Fd fd(raw);
  struct statfs sfs {};
  if (::fstatfs(fd.get(), &sfs) != 0) return fail(errno);
  if (sfs.f_type == PROC_SUPER_MAGIC && own_proc_entry(fd.get())) return fail(EACCES);
  if (blocking && (flags & O_PATH) == 0) TW_TRY(set_blocking(fd.get()));
  return fd;
}

ServiceResult<Fd> open_file(const fs::path& path, int flags, std::string_view what, mode_t mode,
                            bool blocking) {
  return open_file_at(AT_FDCWD, path, path, flags, what, mode, blocking);
}

}  // namespace tarnwick::services::file_io
