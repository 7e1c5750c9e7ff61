// libFuzzer target: decoding a whole-picture JPEG, the restart-row reader included.
#include "media/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::media::fuzz::jpeg_decode(data, size);
  return 0;
}
