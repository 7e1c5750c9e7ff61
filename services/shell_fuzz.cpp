// libFuzzer target: shell requests, environment keys and the handoff link on any text.
#include "services/shell_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::services::fuzz::shell_request(data, size);
}
