// libFuzzer target: incoming control frames in any order, duplicated and mixed.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::control_order(data, size);
}
