// libFuzzer target: decoding of command argument objects for every command of the registry.
#include "app/lib/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::app::fuzz::decode_command_arguments(data, size);
}
