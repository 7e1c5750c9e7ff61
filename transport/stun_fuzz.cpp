// libFuzzer target: the STUN answer parser and address decoder. Failures must be STUN errors;
// nothing may crash or read outside the input.
#include <cstdint>
#include <cstdlib>

#include "transport/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::transport;
  const tarnwick::base::ByteView input(data, size);
  // Use the input's own transaction id half the time, so parsing gets past the id check.
  StunTransactionId txid{};
  if (size >= kStunHeaderLen && (data[0] & 1) != 0) {
    std::copy(data + 8, data + 20, txid.begin());
  }
  auto r = StunProber::parse_binding_response(input, txid);
  if (!r && r.error().kind() != TransportError::Kind::stun) std::abort();
  (void)decode_stun_address(input, true, txid);
  (void)decode_stun_address(input, false, txid);
  if (size >= 2) {
    std::vector<std::uint16_t> observed;
    for (std::size_t i = 0; i + 1 < size && observed.size() < 4; i += 2) {
      observed.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    }
    if (StunProber::predict_symmetric_ports(observed, data[0]).size() > data[0]) std::abort();
  }
  return 0;
}
