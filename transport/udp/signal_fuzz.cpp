// libFuzzer target: the encrypted hub-signal decoders, raw or sealed with known keys.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::signal_decode(data, size);
}
