// libFuzzer target: UDP relay replies and TCP signaling frame headers.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::relay_and_frames(data, size);
}
