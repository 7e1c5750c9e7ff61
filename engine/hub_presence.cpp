// Hub presence pieces shutdown calls. The hub tasks themselves (signalling receiver, publisher,
// punch responder) fill the state these operate on.
#include "engine/engine.hpp"

namespace tarnwick::engine {

void LiveRemoteEngine::stop_tcp_signal_listener() {
  auto stop = tcp_signal_listener_stop.replace(std::nullopt);
  if (stop) stop->send(true);
}

void LiveRemoteEngine::cancel_all_standby_relays() {
  auto all = standby_relay_cancels->remove_if([](const auto&, const auto&) { return true; });
  for (auto& [peer, cancels] : all) {
    for (auto& cancel : cancels) cancel.send(true);
  }
}

void LiveRemoteEngine::cancel_standby_relays_for_peer(std::string_view viewer_pubkey_hex) {
  auto cancels = standby_relay_cancels->remove(std::string(viewer_pubkey_hex));
  if (!cancels) return;
  for (auto& cancel : *cancels) cancel.send(true);
}

// Nothing is ever published without the hub publisher, so there is nothing to take back beyond
// forgetting the record; the publisher replaces these with the hub's revoke round trip.
base::Task<void> LiveRemoteEngine::revoke_published_temp_slot() {
  (void)temp_slot.replace(std::nullopt);
  co_return;
}

base::Task<void> LiveRemoteEngine::revoke_published_unattended_slot() {
  (void)unattended_slot.replace(std::nullopt);
  co_return;
}

}  // namespace tarnwick::engine
