#pragma once
// The file service's own helpers, shared by its parts: errors, display of paths, and the rules
// every open follows (no /proc magic link is followed, the host's own /proc entries are refused).
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "services/error.hpp"

namespace tarnwick::services::file_io {

using Fd = base::UniqueFd;

ServiceError errno_error(std::string_view what, int err = errno);
ServiceResult<void> set_blocking(int fd);
std::string lossy_utf8(std::string_view bytes);
std::string display(const std::filesystem::path& p);

// Opens `path` (below `dir` when that is not AT_FDCWD) without blocking on FIFOs or devices, then
// (unless told not to) restores blocking reads and writes. What the file identity could not reach
// stays out of reach: no magic link of /proc (a process's open files, folders, program, mappings)
// is followed, since the kernel checks those against the process rather than the thread's file
// identity, and this process's own /proc entries are refused; both as "Permission denied".
// `shown` is the path errors name.
ServiceResult<Fd> open_file_at(int dir, const std::filesystem::path& path,
                               const std::filesystem::path& shown, int flags, std::string_view what,
                               mode_t mode = 0, bool blocking = true);
ServiceResult<Fd> open_file(const std::filesystem::path& path, int flags, std::string_view what,
                            mode_t mode = 0, bool blocking = true);
ServiceResult<struct stat> fstat_of(int fd);
bool same_file(const struct stat& a, const struct stat& b);
ServiceError changed_during_transfer(const std::filesystem::path& path);

}  // namespace tarnwick::services::file_io
