#pragma once
// engine/hub/: the host at its hub. Which hub (built-in, self-hosted nodes, probes, the fastest
// relay), the host's registration and signalling there with the TCP fall-back, the paths it opens
// for a viewer that claimed one of its slots, and the state all of that keeps.
//
// The engine's presence at a hub: which hub and in what mode, the signalling record, the hub's
// clock, the TCP signalling listener, the standby relay acceptors held for viewers, the punch
// tokens we answer and what recent matches of our slots opened. Hub switches, the publisher, the
// hub receiver and the claims all read and change it here.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "engine/clock.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/hub/claim.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/sync.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

class HubPresence {
 public:
  using RelayCancels = ConcurrentMap<std::string, std::vector<base::Watch<bool>>>;
  using PunchTokens = ConcurrentMap<std::array<std::uint8_t, 8>, Instant>;

  HubPresence(protocol::HubMode mode, std::optional<ActiveP2pServer> active,
              std::optional<std::string> preferred_region);
  HubPresence(const HubPresence&) = delete;
  HubPresence& operator=(const HubPresence&) = delete;

  RwLock<protocol::HubMode>& mode() { return mode_; }
  const RwLock<protocol::HubMode>& mode() const { return mode_; }
  RwLock<std::optional<ActiveP2pServer>>& active() { return active_; }
  const RwLock<std::optional<ActiveP2pServer>>& active() const { return active_; }
  // The preferred region of the built-in hub.
  RwLock<std::optional<std::string>>& preferred_region() { return preferred_region_; }
  // Reply keys, cookies, challenges and marks of the hubs we talk to.
  RwLock<P2pRuntimeState>& signalling() { return signalling_; }
  const RwLock<P2pRuntimeState>& signalling() const { return signalling_; }

  // How far the hub's clock is ahead of ours, in seconds.
  std::int64_t clock_offset_secs() const { return clock_offset_secs_.load(std::memory_order_relaxed); }
  void set_clock_offset_secs(std::int64_t secs) {
    clock_offset_secs_.store(secs, std::memory_order_relaxed);
  }

  // The TCP signalling listener: its stop while one runs.
  bool tcp_listener_running() const { return tcp_listener_stop_.get().has_value(); }
  // Installs the stop of a new listener and stops the one it replaces.
  void replace_tcp_listener(base::Watch<bool> stop);
  void stop_tcp_listener();

  // Standby relay acceptors per viewer key (lower-case hex); the map is shared with the tasks
  // that clean up after themselves.
  const std::shared_ptr<RelayCancels>& standby_relays() const { return standby_relays_; }
  void cancel_standby_relays_for_peer(std::string_view viewer_pubkey_hex);
  void cancel_all_standby_relays();

  // Punch tokens we answer, with their expiry.
  const std::shared_ptr<PunchTokens>& punch_tokens() const { return punch_tokens_; }
  // Recent matches of our slots and the last punch burst per viewer (replays open nothing new).
  live::ClaimMemory& claims() { return claims_; }

 private:
  RwLock<protocol::HubMode> mode_;
  RwLock<std::optional<ActiveP2pServer>> active_;
  RwLock<std::optional<std::string>> preferred_region_;
  RwLock<P2pRuntimeState> signalling_;
  std::atomic<std::int64_t> clock_offset_secs_{0};
  RwLock<std::optional<base::Watch<bool>>> tcp_listener_stop_;
  const std::shared_ptr<RelayCancels> standby_relays_ = std::make_shared<RelayCancels>();
  const std::shared_ptr<PunchTokens> punch_tokens_ = std::make_shared<PunchTokens>();
  live::ClaimMemory claims_;
};

}  // namespace tarnwick::engine
