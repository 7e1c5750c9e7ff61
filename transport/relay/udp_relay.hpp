#pragma once
// The client side of the hub's UDP blind relay. Two peers bind the same session token with
// opposite roles from fresh sockets; the relay pairs them and forwards every datagram between
// the two bound addresses without reading it, so the QUIC session on top stays end to end. The
// viewer then connects to the relay address as if it were the host, and the host accepts there.
//
// Only datagrams from the relay's own address are taken as bound replies or probes: anyone who
// can reach the fresh port could otherwise forge a bound reply (ending the bind before the relay
// paired us) or make us answer probes on the relay's behalf.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "crypto/identity.hpp"
#include "transport/error.hpp"
#include "transport/quic/tuning.hpp"
#include "transport/session/connection.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::transport {

inline constexpr std::uint8_t kRelayRoleAcceptor = 0;   // the host
inline constexpr std::uint8_t kRelayRoleConnector = 1;  // the viewer
inline constexpr std::size_t kRelayTokenMax = 255;
// Bound replies and probes are short; a longer datagram is cut to this and still judged.
inline constexpr std::size_t kRelayRecvBuffer = 64;

// Waits of the bind: one bind packet per entry, then a wait; a probe answer replaces the current
// wait. Tests shorten them; the defaults are the product's.
struct UdpRelayTiming {
  std::array<std::chrono::milliseconds, 5> bind_waits{
      std::chrono::milliseconds(200), std::chrono::milliseconds(250),
      std::chrono::milliseconds(350), std::chrono::milliseconds(400),
      std::chrono::milliseconds(450)};
  std::chrono::milliseconds probe_answer_wait{300};
};

namespace udp_relay {

inline constexpr std::array<std::uint8_t, 4> kBindTag{0x2E, 0xD4, 0x7A, 0x19};
inline constexpr std::array<std::uint8_t, 4> kUnbindTag{0x2E, 0xD4, 0x7A, 0x1A};
inline constexpr std::array<std::uint8_t, 4> kProbeTag{0x2E, 0xD4, 0x7A, 0x1B};
inline constexpr std::array<std::uint8_t, 4> kProbeAnswerTag{0x2E, 0xD4, 0x7A, 0x1C};
inline constexpr std::array<std::uint8_t, 6> kBoundReply{0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01};

// UnexpectedMessage "UDP relay session token length {} out of bounds (1..=255)".
TransportResult<void> check_token(base::ByteView token);
// Tag, token length, token, role. The token must have passed check_token.
base::Bytes build_bind_packet(base::ByteView token, std::uint8_t role);
base::Bytes build_unbind_packet(base::ByteView token, std::uint8_t role);
// Tag, token length, token, role, the probe's 8 data bytes.
base::Bytes build_probe_answer(base::ByteView token, std::uint8_t role,
                               const std::array<std::uint8_t, 8>& probe_data);

// What one datagram from the relay means to a binder of `role`.
struct RelayReply {
  enum class Kind : std::uint8_t { ignored, bound, probe };
  Kind kind = Kind::ignored;
  std::array<std::uint8_t, 8> probe_data{};  // Kind::probe
};
RelayReply classify_relay_reply(base::ByteView datagram, std::uint8_t role);

}  // namespace udp_relay

namespace quic {

// Binds a relay session on a fresh socket (wildcard address of the relay's family) and returns
// that socket, bound, connected to the relay (so it receives from nobody else) and non-blocking,
// once the relay confirms. Errors: UnexpectedMessage (token
// length), Io (socket, send, receive), Timeout "UDP blind relay session bind to {} timed out after
// 5 attempts".
base::Task<TransportResult<StdUdpSocket>> bind_udp_relay_session(UdpEndpoint relay,
                                                                 base::Bytes token,
                                                                 std::uint8_t role,
                                                                 UdpRelayTiming timing = {});

// Releases a session: one unbind packet from a fresh socket; every failure is ignored.
base::Task<void> unbind_udp_relay_session(UdpEndpoint relay, base::Bytes token, std::uint8_t role);

// The viewer's side (role 1): a client-only endpoint on the bound socket, a QUIC connection to
// the relay address, the control stream. No time-out of its own: callers bound it.
base::Task<TransportResult<std::shared_ptr<KeloBeamConnection>>> connect_via_udp_relay(
    UdpEndpoint relay, base::Bytes token, std::shared_ptr<const crypto::IdentityKeypair> identity,
    KeloBeamConfig config, std::optional<std::string> expected_fp_prefix,
    UdpRelayTiming timing = {});

// The host's side (role 0): a server-only endpoint on the bound socket and the first session
// that arrives within `accept_timeout` (counted after the bind). Errors: those of the bind,
// ChannelClosed "UDP blind relay QUIC endpoint closed before peer connected", the accept's own
// QUIC errors, Timeout "UDP blind relay QUIC accept via {} timed out".
base::Task<TransportResult<std::shared_ptr<KeloBeamConnection>>> accept_via_udp_relay(
    UdpEndpoint relay, base::Bytes token, std::shared_ptr<const crypto::IdentityKeypair> identity,
    KeloBeamConfig config, std::chrono::nanoseconds accept_timeout, UdpRelayTiming timing = {});

}  // namespace quic

}  // namespace tarnwick::transport
