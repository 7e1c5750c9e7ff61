#pragma once
// The engine's records of its relationship with the active hub and of credentials handed to it
// for one viewer. The engine owns one P2pRuntimeState and two optional published slots; the hub
// tasks fill them, the status reads them, shutdown cancels the solve in flight.
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "crypto/e2ee.hpp"
#include "protocol/signaling.hpp"

namespace tarnwick::engine {

using Instant = std::chrono::steady_clock::time_point;

// A host proof-of-work solve that is running; the solving task holds the same cancel flag.
struct InFlightHostPow {
  std::string challenge_cookie;
  boost::asio::ip::udp::endpoint hub_addr;
  std::uint8_t difficulty_bits = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// Signalling state shared by the hub tasks (behind the engine's p2p_state lock). The default
// value is the state of a host that has not talked to any hub.
struct P2pRuntimeState {
  std::optional<std::uint64_t> relay_rate_mbps;
  std::optional<std::string> hub_version;
  std::optional<InFlightHostPow> in_flight_host_pow;
  std::optional<std::string> last_error;
  std::optional<Instant> last_ack_at;
  std::optional<Instant> last_signal_at;
  std::optional<Instant> last_republish_at;
  std::optional<boost::asio::ip::udp::endpoint> hub_signal_addr;
  std::optional<boost::asio::ip::udp::endpoint> reflexive_addr;
  bool published = false;
  protocol::NatType nat_type = protocol::NatType::Unknown;
  std::uint8_t republish_triggers = 0;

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
  std::string hub_key;
  Instant expires_at{};
  bool acknowledged = false;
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

}  // namespace tarnwick::engine
