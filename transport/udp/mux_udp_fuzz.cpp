// libFuzzer target: the shared UDP socket's datagram classifier and batch splitter.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::mux_classify(data, size);
}
