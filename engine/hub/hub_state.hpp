#pragma once
// The engine's records of its relationship with the active hub and of credentials handed to it
// for one viewer. The engine owns one P2pRuntimeState and two optional published slots; the hub
// tasks fill them, the status reads them, shutdown cancels the solve in flight. Beside them, the
// small helpers every hub-facing task shares: verified decoding of a hub datagram, the clock-skew
// test of a hub error, and the hub's display label.
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "crypto/e2ee.hpp"
#include "engine/clock.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "protocol/signaling.hpp"

namespace tarnwick::engine {

using HubAddr = boost::asio::ip::udp::endpoint;

// A host proof-of-work solve that is running; the solving task holds the same cancel flag.
struct InFlightHostPow {
  std::string challenge_cookie;
  HubAddr hub_addr;
  std::uint8_t difficulty_bits = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The challenge that last caused an immediate re-publish.
struct LastChallenge {
  HubAddr hub_addr;
  std::string cookie;
  bool difficulty_present = false;
  std::uint8_t difficulty_bits = 0;
};

// A challenge cookie the hub handed out, with the solved nonce when it asked for one.
struct ChallengeCookie {
  std::optional<std::uint64_t> pow_nonce;
  std::string cookie;
  Instant expires_at{};
};

// Signalling state shared by the hub tasks (behind the engine's p2p_state lock). The default
// value is the state of a host that has not talked to any hub. Every address is unmapped
// (transport::unmap_v4) before it is used as a key or compared, so ::ffff:a.b.c.d and a.b.c.d are
// one hub. An entry is unexpired while its expiry lies strictly after `now`.
struct P2pRuntimeState {
  static constexpr std::size_t kMaxReplyKeys = 16;
  static constexpr std::size_t kMaxCookies = 16;
  static constexpr std::size_t kMaxLegacyMarks = 32;
  static constexpr std::chrono::seconds kLegacyMarkLifetime{600};
  static constexpr std::uint16_t kMinCookieSecs = 5;
  static constexpr std::uint16_t kMaxCookieSecs = 300;

  std::optional<std::uint64_t> relay_rate_mbps;
  // Reply keys of the newest version-2 requests, oldest first; evicted keys are wiped.
  std::deque<crypto::SignalingV2ReplyKey> v2_reply_keys;
  std::optional<std::string> hub_version;
  std::optional<InFlightHostPow> in_flight_host_pow;
  std::optional<LastChallenge> last_challenge;
  std::optional<std::string> last_error;
  std::optional<Instant> last_ack_at;
  std::optional<Instant> last_signal_at;
  std::optional<Instant> last_republish_at;
  // Challenges the hub sent: a publish attempt that was challenged leaves sending again to the
  // attempt that carries the answer.
  std::uint64_t challenges = 0;
  std::optional<HubAddr> hub_signal_addr;
  std::optional<HubAddr> reflexive_addr;
  std::map<HubAddr, ChallengeCookie> challenge_cookies;
  std::map<HubAddr, Instant> legacy_v1_nodes;
  std::map<HubAddr, Instant> v1_fallback_sent;
  bool published = false;
  protocol::NatType nat_type = protocol::NatType::Unknown;
  std::uint8_t republish_triggers = 0;

  P2pRuntimeState() = default;
  P2pRuntimeState(P2pRuntimeState&&) = default;
  P2pRuntimeState& operator=(P2pRuntimeState&&) = default;
  // Copies clone the reply keys (a status snapshot never needs them; the receiver does).
  P2pRuntimeState(const P2pRuntimeState& other);
  P2pRuntimeState& operator=(const P2pRuntimeState& other);

  void push_v2_reply_key(crypto::SignalingV2ReplyKey key);
  std::vector<crypto::SignalingV2ReplyKey> snapshot_v2_reply_keys() const;

  // Legacy version-1 marks are kept for self-hosted hubs only (the node mark only when the hub
  // has an access key to open version 1 with); the built-in hub always speaks version 2.
  void mark_legacy_v1_node(const HubAddr& hub, const ActiveP2pServer& active, Instant now);
  void clear_legacy_v1_node(const HubAddr& hub);
  void record_v1_fallback_sent(const HubAddr& hub, const ActiveP2pServer& active, Instant now);
  bool allows_legacy_v1_recv(const HubAddr& hub, const ActiveP2pServer& active, Instant now) const;
  bool should_prefer_legacy_v1(const HubAddr& hub, const ActiveP2pServer& active,
                               Instant now) const;

  std::optional<std::string> get_challenge_cookie(const HubAddr& hub, Instant now) const;
  std::optional<std::pair<std::string, std::optional<std::uint64_t>>> get_challenge_cookie_and_pow(
      const HubAddr& hub, Instant now) const;
  // Lifetime clamped to 5..300 s; a full map (16 unexpired) is emptied first.
  void set_challenge_cookie(const HubAddr& hub, std::string cookie,
                            std::optional<std::uint64_t> pow_nonce, std::uint16_t lifetime_secs,
                            Instant now);
  // Drops expired cookies and legacy marks (the publisher's periodic housekeeping).
  void drop_expired(Instant now);

  // Sets the running solve's cancel flag and forgets it.
  void cancel_in_flight_host_pow() {
    if (in_flight_host_pow) in_flight_host_pow->cancel->store(true, std::memory_order_relaxed);
    in_flight_host_pow.reset();
  }
};

// One blind code slot the host keeps published (temporary code or unattended).
struct PublishedCodeSlot {
  std::shared_ptr<const crypto::BlindCodeSecrets> secrets;
  base::Secret derived_from;  // the derivation inputs, to tell when the slot must be re-derived
  // Temporary slot: the credentials' change count its code and password were read at. A slot of
  // a pair changed since (rotated, or used up) is neither sent to the hub nor admits anyone.
  std::uint64_t pair_version = 0;
  std::string hub_key;
  Instant expires_at{};
  bool acknowledged = false;
  // Answers of the hub to publishes of this slot, ok or not: a publish attempt sends each slot
  // again until an answer of its own comes, whatever the hub said about the other slot. A count,
  // not a time: answers within one tick of the clock still tell apart.
  std::uint64_t answers = 0;
  std::shared_ptr<const crypto::SignalingV2ReplyKey> reply_key;
};

// SPAKE2 password derived for one viewer's claim of a code slot.
struct PendingPeerCredential {
  base::Secret password;
  Instant expires_at{};
  bool unattended = false;
};

// Lets the viewer of a relayed session move it to a direct path.
struct UpgradeTicket {
  base::Uuid session_id;
  base::Secret password;
  Instant expires_at{};
  bool unattended = false;
};

namespace live {

// The hub message in one datagram payload (the signal tag already removed) and whether it came in
// a version-2 envelope. Nothing unless the sender is the hub; version 2 opens only with one of
// `reply_keys`, version 1 only when `allow_v1` and then with the hub's access key.
std::optional<std::pair<protocol::SignalingMsg, bool>> decode_verified_signal_v2(
    const HubAddr& sender, const HubAddr& hub, base::ByteView payload,
    const std::optional<std::string>& access_key,
    const std::vector<crypto::SignalingV2ReplyKey>& reply_keys, bool allow_v1);

// `text` without ASCII white space at either end.
std::string_view trim_blank(std::string_view text);

// "clock_skew" (trimmed, any letter case) or any text containing "clock skew".
bool is_clock_skew_error(std::string_view text);

// "自建 {name}" for a self-hosted hub; the built-in hub's fixed label, followed by its name in
// brackets when the name is another one.
std::string active_hub_display_label(const ActiveP2pServer& hub);

// The offset to store after the hub reported `hub_unix` at local time `local_unix`, or nothing
// when `stored` stays: offsets under 16 s count as 0, and only a change of 15 s or more replaces.
std::optional<std::int64_t> calibrated_offset(std::int64_t stored, std::int64_t local_unix,
                                              std::int64_t hub_unix);

// a + b, held at the ends of the 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace live

}  // namespace tarnwick::engine
