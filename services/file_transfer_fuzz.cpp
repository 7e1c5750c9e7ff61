// libFuzzer target: a peer's path text and a peer's compressed chunk.
#include "services/file_transfer_fuzz.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::services::fuzz::resolve_path(data, size);
  tarnwick::services::fuzz::zstd_chunk(data, size);
  return 0;
}
