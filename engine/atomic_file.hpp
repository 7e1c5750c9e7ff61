#pragma once
// Files the engine writes whole: a create-new temporary in the same folder, written, flushed and
// renamed into place, so readers see the old file or the new one, never a part. The temporary
// never outlives a failure.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::engine {

// Creates `dir` with its parents, writes `bytes` to dir/`temp_name` (mode `mode`), flushes it and
// renames it onto dir/`name`, then sets `mode` on the result.
std::error_code write_file_atomically(const std::filesystem::path& dir, std::string_view name,
                                      std::string_view temp_name, std::string_view bytes,
                                      mode_t mode);

// The owner-only form: `dir` made 0700, the temporary "{name}.tmp.{pid}.{uuid}", the file 0600.
std::error_code write_private_file_atomically(const std::filesystem::path& dir,
                                              std::string_view name, std::string_view bytes);

// "{pid}.{random v4 UUID}": the part of a temporary name that no other writer shares.
std::string unique_temp_suffix();

}  // namespace tarnwick::engine
