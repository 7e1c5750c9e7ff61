// libFuzzer target: the storage row readers on rows an older or foreign writer may have left.
#include "storage/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::storage::fuzz::rows_read(data, size);
}
