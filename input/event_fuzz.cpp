// libFuzzer target: a viewer's input event (JSON) through translation, mapping and recording.
#include "input/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::input::fuzz::input_event(data, size);
}
