/*
 * Creates a directory chain by collecting the missing levels from the leaf upwards, then making
 * them from the top down.
 */
#include "storage/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tarnwick::storage {

StorageResult<void> create_private_dirs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> missing;
  // A relative path ends at an empty parent; a root is its own parent, hence the break below.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the directory after the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(StorageError::io(std::error_code(errno, std::generic_category()),
                                              "create directory " + it->string()));
    }
  }
  return {};
}

}  // namespace tarnwick::storage
