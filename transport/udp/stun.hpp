#pragma once
// Minimal STUN Binding client (RFC 5389): request building, answer parsing, symmetric-NAT port
// prediction, and one complete exchange on a socket of its own. Only Binding is spoken: no
// authentication, no FINGERPRINT, no retransmission, and requests are never answered.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "transport/error.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::transport {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderLen = 20;

using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunProbeResult {
  boost::asio::ip::udp::endpoint mapped_addr;  // the reflexive address the server saw
  boost::asio::ip::udp::endpoint server_addr;
  std::chrono::nanoseconds rtt{};
};

// Decodes a (XOR-)MAPPED-ADDRESS value; nullopt when it is too short or of an unknown family.
std::optional<boost::asio::ip::udp::endpoint> decode_stun_address(base::ByteView value,
                                                                  bool xor_decode,
                                                                  const StunTransactionId& txid);

class StunProber {
 public:
  static constexpr std::size_t kMaxPredictedPorts = 64512;

  static StunTransactionId random_transaction_id();
  static std::array<std::uint8_t, kStunHeaderLen> build_binding_request(
      const StunTransactionId& txid);
  // The mapped address of a Binding success response, or TransportError::Stun.
  static TransportResult<boost::asio::ip::udp::endpoint> parse_binding_response(
      base::ByteView data, const StunTransactionId& txid);
  // At most `count` distinct ports in 1024..65535 a symmetric NAT is likely to hand out next.
  static std::vector<std::uint16_t> predict_symmetric_ports(std::span<const std::uint16_t> observed,
                                                            std::size_t count);
  // One exchange on a fresh socket; fails only by time-out or a socket error. Foreign or
  // malformed answers are skipped until the deadline.
  static boost::asio::awaitable<TransportResult<StunProbeResult>> probe(
      boost::asio::ip::udp::endpoint server, std::chrono::nanoseconds timeout);
};

}  // namespace tarnwick::transport
