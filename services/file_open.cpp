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


}  // namespace

// Opens `path` (below `dir` when that is not AT_FDCWD) without blocking on FIFOs or devices, then
// (unless told not to) restores blocking reads and writes. What the file identity could not reach
// stays out of reach: no magic link of /proc (a process's open files, folders, program, mappings)
// is followed, since the kernel checks those against the process rather than the thread's file
// identity, and this process's own /proc entries are refused; both as "Permission denied".
// `shown` is the path errors name.
ServiceResult<Fd> open_file_at(int dir, const fs::path& path, const fs::path& shown, int flags,
                               std::string_view what, mode_t mode, bool blocking) {
  static std::atomic<bool> no_openat2{false};
  const auto fail = [&](int err) {
    return std::unexpected(errno_error(fmt::format("{} {}", what, display(shown)), err));
  };
  // O_PATH takes no other flags (openat2 refuses them).
  flags |= O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NONBLOCK);
  int raw = -1;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    raw = open_how_at(dir, path.c_str(), flags, mode, RESOLVE_NO_MAGICLINKS);
    if (raw < 0 && errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  }
  if (no_openat2.load(std::memory_order_relaxed)) raw = ::openat(dir, path.c_str(), flags, mode);
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP && !no_openat2.load(std::memory_order_relaxed)) {
      // A link where O_NOFOLLOW wants none (O_PATH then opens the link itself), a loop of links,
      // or a magic link the identity was let through: only the last resolves once magic links
      // are allowed. O_PATH opens nothing and creates nothing.
      const int probe_flags = O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY));
      const auto resolves = [&](std::uint64_t resolve) {
        const int probe = open_how_at(dir, path.c_str(), probe_flags, 0, resolve);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
      };
      if (!resolves(RESOLVE_NO_MAGICLINKS) && resolves(0)) return fail(EACCES);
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
