// libFuzzer target: FEC shard decoding and block reassembly over a stream of datagrams.
#include "transport/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::transport::fuzz::fec_reassemble(data, size);
}
