// libFuzzer target: hub messages arrive from anyone who can reach our UDP port. Reading must
// never crash, and whatever is accepted must write canonically and read back the same.
#include <cstddef>
#include <cstdint>

#include "protocol/signaling.hpp"

using tarnwick::protocol::SignalingMsg;
using tarnwick::protocol::SocketAddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnwick::base::ByteView input(data, size);

  if (auto addr = SocketAddr::parse(tarnwick::base::as_chars(input))) {
    if (SocketAddr::parse(addr->to_string()) != addr) __builtin_trap();
  }

  auto msg = SignalingMsg::from_json(input);
  if (!msg) {
    (void)msg.error().message();
    return 0;
  }
  const auto text = msg->to_json();
  auto again = SignalingMsg::from_json(text);
  if (!again || !(*again == *msg) || again->to_json() != text) __builtin_trap();
  return 0;
}
