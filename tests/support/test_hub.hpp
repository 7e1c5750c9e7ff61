#pragma once
// The local test hub: a small rendezvous hub for tests, on loopback only. It never contacts
// anything outside the machine.
//
// Ports (each "port" serves UDP and TCP under one number, like a real hub's 28416 and 28417):
// - signal port, UDP: signaling datagrams (tag 2B 91 C4 07 + a version-1 or version-2 envelope,
//   answered in the same version; version-2 answers sealed with the request's reply key) and
//   STUN Binding requests (answered with the sender's XOR-MAPPED-ADDRESS);
// - signal port, TCP: u32 big-endian length + envelope frames, any number of exchanges on one
//   connection; a connection stays open and receives pushes (code_slot_matched for the host);
// - relay port, UDP: the blind relay (bind, probe, probe answer, bound, unbind; pairing by token
//   and opposite role; blind forwarding between the two bound addresses);
// - relay port, TCP: told apart by the first bytes: the binary pairing (31 E7 59 82, token
//   length, token; answered "OK") or the WebSocket-style upgrade (GET {base}/{token}; answered
//   101 with Sec-WebSocket-Accept). Two connections with the same token are answered once both
//   are there and then spliced byte for byte, without framing.
//
// Hub messages: publish_code_slot -> publish_code_slot_ack; claim_code_slot -> code_slot_matched
// to the viewer and the same kind pushed to the host (to its kept TCP connection when its latest
// publish came over TCP, else to the UDP source of its latest UDP publish, sealed with the reply
// key of its latest publish); unknown or expired tag -> code_slot_unavailable "not_found";
// revoke_code_slot -> forgotten, no answer; hub_probe -> hub_probe_ack. When an access key is set,
// version-1 envelopes are keyed with it and every slot message must carry the right access-key
// HMAC. Slot signatures are checked against the key registered by the slot's first publish.
// Timestamps further than `max_clock_skew_secs` from the hub's clock are refused ("clock_skew").
// Refusals: publish acks carry ok=false with one of "invalid_lookup_tag", "invalid_ttl",
// "clock_skew", "access_key_mismatch", "slot_signature_invalid", "slot_key_mismatch",
// "hub_full"; claims get code_slot_unavailable with "clock_skew", "unauthorized" or "not_found".
// The other message kinds are ignored.
//
// Usage:
//   auto hub = TestHub::start().value();        // 127.0.0.1, free ports
//   hub->signal_udp(); hub->signal_tcp();       // one port number, UDP and TCP
//   hub->relay_udp(); hub->relay_tcp();         // one port number, UDP and TCP
//   // Clients seal version 2 with server_pubkey_hex(), version 1 with access_key() (may be
//   // empty), both with envelope_context(); the hub's relay addresses in its messages are
//   // relay_udp_socket_addr() and relay_tcp_socket_addr().
//   hub->set_faults({.challenge_bits = 8});      // switch faults at any time (the counted
//                                                // ones, challenge_rounds and refuse_next,
//                                                // count down in the hub's copy)
//   hub->wait_until([](const TestHub& h) { return h.counters().claims_matched > 0; });
//
// Threading: the hub runs on a thread of its own. Every public function may be called from any
// thread; the inspection functions return copies.
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "crypto/identity.hpp"
#include "protocol/signaling.hpp"

namespace tarnwick::test_support {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// How the relay's TCP port answers a WebSocket-style upgrade (binary pairings are not affected).
// Every value but `none` answers at once, without waiting for a partner, and then closes.
enum class UpgradeFault : std::uint8_t {
  none,
  status_200,        // "HTTP/1.1 200 OK" instead of 101
  missing_accept,    // 101 without Sec-WebSocket-Accept
  wrong_accept,      // 101 with an accept value for another key
  oversized_header,  // 9 KiB of header lines without the blank line
};

// Fault switches, set per hub (TestHub::set_faults), effective for the next packet or frame.
struct HubFaults {
  bool drop_udp = false;  // both UDP ports ignore every datagram and send none
  bool v1_only = false;   // version-2 envelopes are not understood (dropped without answer)
  // Publish and claim without a valid cookie get challenge_required; a value above 0 also asks
  // for a proof of work of that many bits, which the retried request's pow_nonce must meet.
  std::optional<std::uint8_t> challenge_bits{};
  std::int64_t clock_skew_secs = 0;           // added to the hub's clock (server_time_unix, checks)
  std::chrono::milliseconds answer_delay{0};  // before every signaling answer and push
  bool silent = false;             // signaling requests and STUN get no answer and change nothing
  bool wrong_relay_bound = false;  // the UDP relay answers binds with 2E D4 7A 91 00 02
  UpgradeFault upgrade_fault = UpgradeFault::none;
  bool close_mid_frame = false;  // TCP signaling answers stop halfway, then the hub closes
  // TCP signaling answers and pushes wait, in order, until this is switched off again: a test
  // acts while a host is sure to be waiting for the hub's answer.
  bool hold_tcp_answers = false;
  // The next this many publishes and claims get challenge_required whatever cookie they carry
  // (with pow_bits when challenge_bits is above 0); counts down as they arrive.
  std::uint32_t challenge_rounds = 0;
  // Refusal reasons for the next publishes that pass the challenge check, one each, first
  // first; the acks carry the hub's time as every ack does.
  std::vector<std::string> refuse_next{};
  // The same for claims (code_slot_unavailable with the hub's time).
  std::vector<std::string> refuse_next_claims{};
  // Carried by every claim refusal when set.
  std::optional<std::uint64_t> claim_retry_after_secs{};
  // Each code_slot_matched pushed to a host goes out this many more times, byte for byte (a hub
  // replaying a genuine match).
  std::uint32_t replay_matched = 0;
  // The next this many publishes of a one-time slot (a temporary code) and of a reusable slot
  // (unattended access) are lost: dropped unanswered, changing nothing; each counts down.
  std::uint32_t drop_temp_publishes = 0;
  std::uint32_t drop_reusable_publishes = 0;
};

// What the hub keeps at most; beyond these it refuses (publish "hub_full") or drops.
struct HubLimits {
  std::size_t max_slots = 256;
  std::uint32_t max_ttl_secs = 3600;  // longer ttl_secs values are cut to this
  std::size_t max_cookies = 256;      // oldest forgotten first
  std::size_t max_udp_relay_sessions = 128;
  std::size_t max_udp_relay_queued = 16;  // datagrams held for a side that is not bound yet
  std::size_t max_udp_relay_queued_bytes = 64 * 1024;  // per side
  std::size_t max_tcp_signal_connections = 64;         // further connections are closed at once
  std::size_t max_tcp_signal_queued_bytes =
      1024 * 1024;                                    // frames waiting to go out, per connection
  std::size_t max_tcp_relay_connections = 128;        // waiting and spliced
  std::size_t max_tcp_relay_early_bytes = 64 * 1024;  // sent by a side before it is paired
  std::size_t max_pending_sends = 1024;               // delayed UDP answers
  std::size_t max_pending_send_bytes = 8 * 1024 * 1024;
  std::chrono::seconds udp_relay_idle{120};
  std::chrono::seconds tcp_relay_pair_wait{30};
  std::chrono::seconds tcp_signal_idle{300};
};

struct TestHubConfig {
  // A loopback address (127.0.0.0/8 or ::1); another only from a thread inside a namespace the
  // test made (tests/support/netns.hpp).
  std::string host = "127.0.0.1";
  std::uint16_t signal_port = 0;   // 0: a free port that is free for both UDP and TCP
  std::uint16_t relay_port = 0;
  std::optional<std::array<std::uint8_t, 32>>
      identity_seed{};             // the hub's Ed25519 key; fresh if unset
  std::string access_key{};        // empty: the hub has none
  base::Bytes envelope_context{};  // context both envelope versions mix into their keys
  std::string hub_version = "0.1.0-test";
  std::string hub_mode = "self_hosted";
  std::optional<std::string> region{};
  std::uint64_t relay_rate_mbps = 0;
  bool supports_ws443 = false;
  protocol::NatType nat_hint = protocol::NatType::Unknown;
  std::string ws_base_path = "/ws/relay";  // upgrade paths are {ws_base_path}/{token}
  bool udp_relay_probe = true;             // probe a binder's address before the bound reply
  std::int64_t max_clock_skew_secs = 300;
  std::uint16_t challenge_expires_secs = 60;
  HubLimits limits{};
  HubFaults faults{};
};

// A published code slot, as the hub holds it.
struct HubSlot {
  std::string lookup_tag_hex;
  std::string encrypted_bundle_b64;
  std::string slot_public_key_hex;
  bool reusable = false;
  std::uint32_t ttl_secs = 0;
  protocol::SocketAddr reflexive_addr;  // the publisher's address as the hub saw it
  bool via_tcp = false;                 // the latest publish came over TCP
  std::uint8_t envelope_version = 0;    // of the latest publish
};

// One signaling request the hub opened and decoded, as it arrived (before any check).
struct HubRequest {
  std::string kind;             // "publish_code_slot", "revoke_code_slot", "hub_probe", ...
  std::uint8_t version = 0;     // envelope version
  bool via_tcp = false;
  std::uint64_t tcp_conn = 0;   // which accepted TCP connection carried it (via_tcp), else 0
  std::string lookup_tag_hex;   // of slot messages, else empty
  std::int64_t timestamp_unix = 0;  // of slot messages, else 0
  std::uint32_t ttl_secs = 0;   // of publishes, else 0
  bool reusable = false;        // of publishes
  std::chrono::steady_clock::time_point arrival{};
};

struct HubCounters {
  std::uint64_t envelopes_v1 = 0, envelopes_v2 = 0;  // opened and decoded
  std::uint64_t envelopes_rejected = 0;              // unopenable, undecodable, or v2 while v1_only
  std::uint64_t publishes_accepted = 0, publishes_refused = 0;
  std::uint64_t claims_matched = 0, claims_refused = 0;
  std::uint64_t pushes_sent = 0;  // code_slot_matched sent to hosts
  std::uint64_t revokes = 0;      // slots forgotten by a valid revoke
  std::uint64_t challenges_sent = 0;
  std::uint64_t probes_answered = 0;
  std::uint64_t stun_answered = 0;
  std::uint64_t udp_relay_bound = 0;         // bound replies sent
  std::uint64_t udp_relay_sides_bound = 0;   // session sides that became bound
  std::uint64_t udp_relay_forwarded = 0;     // datagrams forwarded
  std::uint64_t tcp_relay_paired = 0;        // pairs spliced
  std::uint64_t tcp_signal_connections = 0;  // accepted so far
  std::uint64_t dropped = 0;                 // over a limit (queues, connections, sessions)
};

// A side bound at the relay: a UDP bind (with its role), or a TCP connection that asked for a
// pairing of either kind.
struct RelayBinding {
  enum class Kind : std::uint8_t { udp, tcp_binary, tcp_upgrade };
  Kind kind = Kind::udp;
  std::uint8_t role = 0;  // of UDP binds
  std::string from_ip;    // the binder's address as the hub saw it
};

class TestHub {
 public:
  // Binds every socket and starts the hub thread; the text says what failed.
  static base::Result<std::unique_ptr<TestHub>, std::string> start(TestHubConfig config = {});
  ~TestHub();  // stop()
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // Closes every socket and joins the thread. Idempotent.
  void stop();

  UdpEndpoint signal_udp() const;
  TcpEndpoint signal_tcp() const;
  UdpEndpoint relay_udp() const;
  TcpEndpoint relay_tcp() const;
  std::string signal_addr() const;  // "127.0.0.1:port" (same port for UDP and TCP)
  std::string relay_addr() const;
  // "ws://{relay_addr}{ws_base_path}": the relay's TCP port as a WebSocket relay URL (no TLS).
  std::string ws_relay_url() const;
  protocol::SocketAddr relay_udp_socket_addr() const;  // as the hub reports it in messages
  protocol::SocketAddr relay_tcp_socket_addr() const;
  const crypto::IdentityKeypair& identity() const;
  std::string server_pubkey_hex() const;  // key text of version-2 envelopes
  const std::string& access_key() const;  // key text of version-1 envelopes
  const base::Bytes& envelope_context() const;
  // One JSON line: "signal_addr", "relay_addr", "signal_udp", "signal_tcp", "relay_udp",
  // "relay_tcp" (address:port texts), "server_pubkey_hex", "requires_access_key".
  std::string describe_json() const;

  void set_faults(const HubFaults& faults);
  HubFaults faults() const;

  std::vector<HubSlot> slots() const;  // unexpired slots
  std::optional<HubSlot> slot(std::string_view lookup_tag_hex) const;
  HubCounters counters() const;
  // Requests received so far, oldest first (the last 1024).
  std::vector<HubRequest> received_requests() const;
  // Relay tokens handed out by matches, oldest first (the last 64).
  std::vector<std::string> issued_relay_tokens() const;
  // Relay sides bound so far, oldest first (the last 64).
  std::vector<RelayBinding> relay_bindings() const;
  std::size_t udp_relay_sessions() const;
  std::size_t tcp_signal_connections() const;  // open now
  std::size_t tcp_relay_connections() const;   // waiting or spliced now
  // The hub's clock as it reports it (fault skew included).
  std::int64_t hub_time_unix() const;

  // Polls `pred` every 10 ms until it holds or `timeout` passes; true when it held.
  bool wait_until(const std::function<bool(const TestHub&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit TestHub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::test_support
