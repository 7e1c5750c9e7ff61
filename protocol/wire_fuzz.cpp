// libFuzzer target: WireFrame::decode_header and WireFrame::decode on any bytes.
#include "protocol/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::protocol::fuzz::wire_decode(data, size);
}
