// libFuzzer target: the SOCKS5 proxy's method and connect replies.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::socks5_reply(data, size);
}
