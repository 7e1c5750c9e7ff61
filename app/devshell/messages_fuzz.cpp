// libFuzzer target: the development shell's socket messages, socket URL and asset paths.
#include "app/devshell/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::app::devshell::fuzz::page_input(data, size);
}
