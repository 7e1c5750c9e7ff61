#pragma once
// Writing an upload's verified bytes into the file it replaces, keeping that file's inode.
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "services/error.hpp"

namespace tarnwick::services::file_io {

// Puts the `length` bytes of `source` into `target` from `at` on and cuts it there, keeping its
// inode; on any failure (or a stop of the process) the target keeps exactly the bytes it held.
// `dir` is the target's folder, where the copy of what is overwritten is kept as `backup_name`.
// One replacement of a file runs at a time; with `unchanged_since`, the target must not have
// changed since then (its change time) once this one's turn comes.
ServiceResult<void> overwrite_in_place(int dir, const std::string& backup_name,
                                       const std::filesystem::path& shown, int target,
                                       std::uint64_t at, int source, std::uint64_t length,
                                       const struct timespec* unchanged_since = nullptr);

}  // namespace tarnwick::services::file_io
