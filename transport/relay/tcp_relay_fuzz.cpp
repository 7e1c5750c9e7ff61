// libFuzzer target: relay URLs, upgrade answer headers, session tokens and relay address texts.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::tcp_relay_inputs(data, size);
}
