#pragma once
// File-system helpers shared by the database and the vault.
#include <filesystem>

#include "storage/error.hpp"

namespace tarnwick::storage {

// Creates `dir` and every missing ancestor with mode 0700 (umask permitting); an existing
// directory is left as it is. Failure is an Io error.
StorageResult<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace tarnwick::storage
