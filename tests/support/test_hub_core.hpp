#pragma once
// The test hub's logic without I/O: what it answers to a signaling envelope, a STUN request, a
// UDP relay packet and the first bytes of a TCP relay connection. test_hub.cpp owns the sockets
// and calls these under one lock; the fuzz targets call them directly.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/blake3.hpp"
#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "crypto/identity.hpp"
#include "protocol/signaling.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/udp/stun.hpp"

namespace tarnwick::test_support::hub_core {

using Clock = std::chrono::steady_clock;

// Where a signaling envelope came from, and where an answer goes.
struct Peer {
  bool via_tcp = false;
  UdpEndpoint udp;             // UDP source (via_tcp false)
  std::uint64_t tcp_conn = 0;  // connection id (via_tcp true)
  protocol::SocketAddr seen;   // the address as the hub saw it (UDP source or TCP peer)
};

struct Outgoing {
  Peer to;
  base::Bytes envelope;
  bool push = false;  // not the answer to the request being handled
};

// The key an answer is sealed with: the version-1 access key, or a version-2 reply key.
struct ReplyKey {
  std::uint8_t version = 1;
  base::Secret s2c_key;
  base::Blake3Digest request_hash{};
  ReplyKey clone() const { return {version, s2c_key.clone(), request_hash}; }
};

struct CoreSettings {
  const crypto::IdentityKeypair* identity = nullptr;
  std::string access_key;
  base::Bytes envelope_context;
  std::string hub_version, hub_mode;
  std::optional<std::string> region;
  std::uint64_t relay_rate_mbps = 0;
  bool supports_ws443 = false;
  protocol::NatType nat_hint = protocol::NatType::Unknown;
  std::int64_t max_clock_skew_secs = 300;
  std::uint16_t challenge_expires_secs = 60;
  protocol::SocketAddr relay_udp, relay_tcp;
  HubLimits limits;
};

// Slots, challenge cookies and issued relay tokens.
class SignalingCore {
 public:
  explicit SignalingCore(CoreSettings settings) : s_(std::move(settings)) {}

  // One received envelope. The answer to `from`, if any, comes first; pushes follow. Unopenable
  // or undecodable envelopes, and version 2 under `v1_only`, give nothing.
  // Counted faults (challenge_rounds, refuse_next) are used up in `faults`.
  std::vector<Outgoing> handle(const Peer& from, base::ByteView envelope, std::int64_t unix_now,
                               Clock::time_point now, HubFaults& faults);
  // Logs a request that a fault leaves unanswered (silent, drop_udp): nothing else changes.
  void observe(const Peer& from, base::ByteView envelope, Clock::time_point now,
               const HubFaults& faults);
  // A TCP connection closed: pushes for its slots go to their UDP source from now on.
  void forget_tcp(std::uint64_t conn);
  void expire(Clock::time_point now);

  std::vector<HubSlot> slots(Clock::time_point now) const;
  const HubCounters& counters() const { return counters_; }
  HubCounters& counters() { return counters_; }
  const std::deque<std::string>& issued_tokens() const { return tokens_; }
  const std::deque<HubRequest>& requests() const { return requests_; }
  static constexpr std::size_t kMaxLoggedRequests = 1024;

 private:
  struct Slot {
    HubSlot info;
    Clock::time_point expires;
    std::optional<UdpEndpoint> udp_source;  // of the latest publish over UDP
    std::optional<std::uint64_t> tcp_conn;  // of the latest publish, when over TCP
    ReplyKey reply_key;                     // of the latest publish
  };
  struct Cookie {
    std::string text;
    Clock::time_point expires;
  };

  struct Opened {
    ReplyKey key;  // version 1 unless opened as version 2
    protocol::SignalingMsg msg;
  };
  std::optional<Opened> open(base::ByteView envelope, const HubFaults& faults) const;
  base::Bytes seal(const ReplyKey& key, const protocol::SignalingMsg& msg) const;
  // nullopt: the request passes; otherwise the challenge_required to answer with.
  std::optional<protocol::SignalingMsg> check_challenge(const std::optional<std::string>& cookie,
                                                        std::optional<std::uint64_t> nonce,
                                                        Clock::time_point now,
                                                        HubFaults& faults);
  bool hmac_ok(std::string_view label, std::string_view tag, std::int64_t ts,
               const std::optional<std::string>& hmac) const;
  bool skewed(std::int64_t ts, std::int64_t hub_now) const;
  protocol::PublishCodeSlotAck ack(const Peer& from, std::int64_t hub_now, std::string_view tag,
                                   std::optional<std::string> error) const;

  std::optional<protocol::SignalingMsg> on_publish(const protocol::PublishCodeSlot& m,
                                                   const Peer& from, ReplyKey key,
                                                   std::int64_t hub_now, Clock::time_point now,
                                                   HubFaults& faults);
  std::optional<protocol::SignalingMsg> on_claim(const protocol::ClaimCodeSlot& m, const Peer& from,
                                                 std::int64_t hub_now, Clock::time_point now,
                                                 HubFaults& faults,
                                                 std::vector<Outgoing>& pushes);
  void log_request(const protocol::SignalingMsg& msg, const Peer& from, std::uint8_t version,
                   Clock::time_point now);
  void on_revoke(const protocol::RevokeCodeSlot& m, std::int64_t hub_now, Clock::time_point now);

  CoreSettings s_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::deque<Cookie> cookies_;
  std::deque<std::string> tokens_;
  std::deque<HubRequest> requests_;
  HubCounters counters_;
};

// ---- STUN ----
// The transaction id of a well-formed Binding request; nullopt for anything else.
std::optional<transport::StunTransactionId> parse_stun_binding_request(base::ByteView datagram);
// A Binding success response carrying XOR-MAPPED-ADDRESS of `mapped`.
base::Bytes build_stun_binding_success(const transport::StunTransactionId& txid,
                                       const UdpEndpoint& mapped);

// ---- UDP blind relay ----
inline constexpr std::array<std::uint8_t, 3> kRelayPrefix{0x2E, 0xD4, 0x7A};
inline constexpr std::uint8_t kRelayBind = 0x19, kRelayUnbind = 0x1A, kRelayProbe = 0x1B,
                              kRelayProbeAnswer = 0x1C, kRelayBound = 0x91;

struct RelaySend {
  UdpEndpoint to;
  base::Bytes bytes;
};

class UdpRelayCore {
 public:
  UdpRelayCore(const HubLimits& limits, bool probe) : limits_(limits), probe_(probe) {}

  // One datagram from `from`: relay packets are acted on, anything else from a bound address
  // is forwarded to its partner (or held until the partner is bound).
  std::vector<RelaySend> on_datagram(const UdpEndpoint& from, base::ByteView data,
                                     Clock::time_point now, const HubFaults& faults,
                                     HubCounters& counters);
  void expire(Clock::time_point now);
  std::size_t sessions() const { return sessions_.size(); }
  // The sides that became bound since the last call: the binder's address and role.
  std::vector<std::pair<UdpEndpoint, std::uint8_t>> take_newly_bound() {
    return std::exchange(newly_bound_, {});
  }

 private:
  struct Side {
    std::optional<UdpEndpoint> addr;
    bool bound = false;
    std::optional<std::array<std::uint8_t, 8>> probe;
    std::deque<base::Bytes> held;  // for this side, while it is not bound
    std::size_t held_bytes = 0;
  };
  struct Session {
    std::array<Side, 2> sides;
    Clock::time_point last_activity;
  };
  void detach(const UdpEndpoint& addr);
  void bound_reply(const UdpEndpoint& to, const HubFaults& faults, std::vector<RelaySend>& out,
                   HubCounters& counters);
  void flush_held(Side& side, std::vector<RelaySend>& out, HubCounters& counters);

  HubLimits limits_;
  bool probe_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<UdpEndpoint, std::pair<std::string, std::uint8_t>> by_addr_;
  std::vector<std::pair<UdpEndpoint, std::uint8_t>> newly_bound_;
};

// ---- TCP relay ----
inline constexpr std::array<std::uint8_t, 4> kBinaryPairingMagic{0x31, 0xE7, 0x59, 0x82};
inline constexpr std::size_t kMaxUpgradeHeader = 8192;

// 1 to 64 ASCII letters, digits, '-' or '_'.
bool valid_relay_token(std::string_view token);

// What the first bytes of a relay connection are, once enough of them have arrived.
struct BinaryPairing {
  std::string token;
};
struct UpgradeRequest {
  std::string token;
  std::string key;  // Sec-WebSocket-Key, trimmed
};
struct NeedMore {};
struct Refused {
  std::string why;
};
using RelayOpening = std::variant<NeedMore, BinaryPairing, UpgradeRequest, Refused>;
// `head` is everything read so far; `consumed` is set to the length of the opening when it is
// complete (bytes after it belong to the spliced stream).
RelayOpening parse_relay_opening(base::ByteView head, std::string_view base_path,
                                 std::size_t& consumed);

std::string websocket_accept(std::string_view key);
// The answer to an upgrade, as the fault says (101 with the right accept when none).
std::string upgrade_answer(std::string_view key, UpgradeFault fault);

// ---- helpers ----
protocol::SocketAddr to_socket_addr(const UdpEndpoint& ep);
protocol::SocketAddr to_socket_addr(const TcpEndpoint& ep);

}  // namespace tarnwick::test_support::hub_core
