// libFuzzer target: a frame stream read through the chunked reader in reads of any size.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::chunked_frames(data, size);
}
