#pragma once
// Bodies of the file-transfer fuzz targets, shared by file_transfer_fuzz.cpp and the seeded smoke
// run in file_transfer_test.cpp: a peer's path text resolves or is refused without touching the
// disk, and a peer's chunk decompresses within the bound or is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/file_transfer.hpp"

namespace tarnwick::services::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline int resolve_path(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UserFolders folders;
  folders.home = "/home/u";
  folders.desktop = "/home/u/Desktop";
  // Without a home, a relative path has nothing to resolve against and is refused.
  for (const UserFolders& given : {folders, UserFolders{}}) {
    auto r = file_transfer::resolve_path(text, given);
    if (!r) {
      const auto kind = r.error().kind();
      check(kind == ServiceError::Kind::path_traversal || kind == ServiceError::Kind::invalid_path);
      continue;
    }
    // Nothing that resolves walks up a level, or depends on the host's working folder.
    check(r->is_absolute());
    for (const auto& piece : *r) check(piece != "..");
  }
  return 0;
}

inline int zstd_chunk(const std::uint8_t* data, std::size_t size) {
  // The first byte picks a small bound so the limit is reached often.
  const std::uint64_t bound = size == 0 ? 0 : (data[0] % 4 == 0 ? 4 * 1024 * 1024 : data[0] * 16);
  auto r = file_transfer::bounded_zstd_decompress({data, size}, bound);
  if (r)
    check(r->size() <= bound);
  else
    check(r.error().kind() == ServiceError::Kind::compression);
  return 0;
}

}  // namespace tarnwick::services::fuzz
