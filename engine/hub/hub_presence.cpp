/*
 * Ends the listener and relay tasks kept for a hub by taking their stop handles out of the shared
 * state first and sending true on them afterwards, so a second stop finds nothing left to signal.
 */
#include "engine/hub/hub_presence.hpp"

#include <cctype>

#include "engine/hub/hub_state.hpp"

namespace tarnwick::engine {

HubPresence::HubPresence(protocol::HubMode mode, std::optional<ActiveP2pServer> active,
                         std::optional<std::string> preferred_region)
    : mode_(mode), active_(std::move(active)), preferred_region_(std::move(preferred_region)) {}

void HubPresence::replace_tcp_listener(base::Watch<bool> stop) {
  auto previous = tcp_listener_stop_.replace(std::move(stop));
  // Empty when no listener was registered; otherwise the new stop is already stored before the old
  // listener is told to end.
  if (previous) previous->send(true);
}

void HubPresence::stop_tcp_listener() {
  auto stop = tcp_listener_stop_.replace(std::nullopt);
  if (stop) stop->send(true);
}

void HubPresence::cancel_all_standby_relays() {
  auto all = standby_relays_->remove_if([](const auto&, const auto&) { return true; });
  for (auto& [peer, cancels] : all) {
    for (auto& cancel : cancels) cancel.send(true);
  }
}

void HubPresence::cancel_standby_relays_for_peer(std::string_view viewer_pubkey_hex) {
  std::string key(live::trim_blank(viewer_pubkey_hex));
  // Map keys are lower-case hex, so "AB12" must become "ab12" to match; the unsigned char cast
  // keeps tolower defined for negative char values.
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cancels = standby_relays_->remove(key);
  if (!cancels) return;
  for (auto& cancel : *cancels) cancel.send(true);
}

}  // namespace tarnwick::engine
