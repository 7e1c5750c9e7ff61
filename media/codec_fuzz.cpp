// libFuzzer target: IncrementalJpegCompositor::apply_frame on any payload.
#include "media/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::media::fuzz::compositor_apply(data, size);
  return 0;
}
