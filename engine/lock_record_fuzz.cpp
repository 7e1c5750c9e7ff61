// libFuzzer target: reading a data folder's lock record.
#include "engine/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::engine::fuzz::lock_record(data, size);
}
