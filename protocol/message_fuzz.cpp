// libFuzzer target: a session message decoded from a peer's frame (JSON or binary media form)
// into the real message set.
#include "protocol/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::protocol::fuzz::message_decode(data, size);
}
