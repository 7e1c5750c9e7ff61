// libFuzzer target: names and paths a host sends for downloads.
#include "engine/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::engine::fuzz::remote_paths(data, size);
}
