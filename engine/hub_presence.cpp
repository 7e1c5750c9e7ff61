// Hub presence pieces shutdown and hub changes call: the TCP signalling listener and the standby
// relay acceptors.
#include <cctype>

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
  std::string key(live::trim_blank(viewer_pubkey_hex));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cancels = standby_relay_cancels->remove(key);
  if (!cancels) return;
  for (auto& cancel : *cancels) cancel.send(true);
}

}  // namespace tarnwick::engine
