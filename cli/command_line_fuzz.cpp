// libFuzzer target: argument vectors of tarnwick-cli and tarnwickd (NUL separates arguments).
#include "cli/command_line_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::cli::fuzz::command_line(data, size);
}
