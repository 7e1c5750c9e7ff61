// libFuzzer target: key text decoding on any bytes.
#include "input/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::input::fuzz::text_decode(data, size);
}
