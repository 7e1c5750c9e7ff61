#pragma once
// What the host does once a viewer has claimed one of its code slots, besides admitting the
// viewer's key: it answers the viewer's hole-punch probes, punches towards the viewer itself,
// and waits at the hub's relays so that the viewer's relayed attempts find it there. Whichever
// path reaches the host first goes to the connection handler; the handler's authentication of
// the viewer cancels the acceptors still waiting.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "engine/clock.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/hub/hub_publish.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine {

class LiveRemoteEngine;

namespace live {

// The matches of the reusable slot the hub handed us lately, and when each viewer was last punched
// towards. A hub (or whoever replays its datagrams) can repeat a genuine `code_slot_matched` of
// the unattended slot at will: an exact repeat within the claim window is ignored, and bursts
// towards one viewer start at most once per `burst_gap` whatever the hub sends. Bounded: the
// oldest entries make room.
class ClaimMemory {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::chrono::seconds kBurstGap{1};

  // True the first time `viewer` and `sealed_bundle` are seen within `window` (then remembered
  // until `now + window`); false for a repeat.
  bool first_sight(std::string_view viewer, std::string_view sealed_bundle, Instant now,
                   std::chrono::nanoseconds window);
  // True, and noted, when no burst towards `viewer` started within the last kBurstGap.
  bool burst_due(std::string_view viewer, Instant now);
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return matches_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Instant, std::less<>> matches_;  // viewer and bundle digest -> expiry
  std::map<std::string, Instant, std::less<>> bursts_;   // viewer -> last burst
};

// What the standby acceptors of one claim know.
struct StandbyRelayClaim {
  std::string viewer;  // the viewer's public key, lower-case hex
  std::string token;   // the hub's relay session token
  std::optional<UdpEndpoint> relay_udp;  // as the hub reported them
  std::optional<UdpEndpoint> relay_tcp;
  UdpEndpoint hub_addr;
};

// The claim's punch token (answered for a while), bursts towards the viewer's targets on the main
// socket and the LAN-bypass one, and, when the hub handed out a relay token, the standby
// acceptors of this viewer in place of any it had. Spawns and returns at once.
void start_claim_paths(const std::shared_ptr<LiveRemoteEngine>& engine,
                       const crypto::BlindCodeSecrets& slot, const BlindPeerBundle& bundle,
                       const protocol::CodeSlotMatched& matched, const std::string& viewer,
                       const UdpEndpoint& hub_addr, bool via_tcp);

// Waits `stagger` (unless cancelled first), then binds the relay session of the claim's token at
// the hub's UDP relay and hands the first QUIC connection through it to the connection handler.
// A cancel or a failure unbinds the session.
base::Task<void> run_standby_udp_relay_acceptor(std::shared_ptr<LiveRemoteEngine> engine,
                                                std::shared_ptr<const StandbyRelayClaim> claim,
                                                std::chrono::milliseconds stagger,
                                                base::Watch<bool> cancel);
// The same through the hub's wss:// relay URL when it has one, else its TCP relay.
base::Task<void> run_standby_wss_relay_acceptor(std::shared_ptr<LiveRemoteEngine> engine,
                                                std::shared_ptr<const StandbyRelayClaim> claim,
                                                std::chrono::milliseconds stagger,
                                                base::Watch<bool> cancel);

// Answers the probes carrying a registered, unexpired punch token that arrive on `handle`, with
// the same token and the reply flag, until shutdown or the end of the socket.
base::Task<void> run_punch_responder_loop(std::shared_ptr<LiveRemoteEngine> engine,
                                          transport::MuxUdpHandle handle);

}  // namespace live
}  // namespace tarnwick::engine
