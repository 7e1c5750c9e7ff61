// libFuzzer target: cleaning a viewer's client label.
#include "engine/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::engine::fuzz::client_label(data, size);
}
