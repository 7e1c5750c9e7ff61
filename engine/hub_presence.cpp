// Hub presence pieces shutdown and hub changes call: the TCP signalling listener and the standby
// relay acceptors.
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

}  // namespace tarnwick::engine
