// libFuzzer target: the STUN answer parser, address decoder and port prediction.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::stun_parse(data, size);
}
