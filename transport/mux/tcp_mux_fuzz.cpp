// libFuzzer target: the TCP-443 multiplexer's packet reader and the dispatch of what it reads.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::tcp_mux_read(data, size);
}
