// libFuzzer target: the strict JSON reader (records, unions, any value) on any bytes.
#include "protocol/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::protocol::fuzz::json_read(data, size);
}
