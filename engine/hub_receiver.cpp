// The host's side of hub signalling on the main socket: hub datagrams opened and handled, and
// hole-punch probes answered.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/p2p_hubs.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using protocol::HubMode;

// Stored in last_error instead of the hub's own error when a refused publish also moved the clock;
// it says the clock was corrected and registration is being retried.
constexpr std::string_view kRecalibratedText = "已自动校准节点时钟偏差，正在重新注册...";

// Hands every item of `rx` to `handle` until shutdown or the end of the channel.
template <class Receiver, class Handle>
base::Task<void> for_each_until_shutdown(base::Watch<bool> stop, Receiver rx, Handle handle) {
  using namespace asio::experimental::awaitable_operators;
  // Taken before the flag is read, so a change that lands between the two still counts as unseen
  // for changed(seen).
  std::uint64_t seen = stop.version();
  for (;;) {
    if (stop.get()) co_return;
    // The side that loses the race is cancelled: index 0 is a change of the stop flag, index 1 a
    // receive.
    auto r = co_await (stop.changed(seen) || rx.recv());
    if (r.index() == 0) {
      const auto& value = std::get<0>(r);
      // An empty value ends the loop just like true; a change to false only starts another round.
      if (!value || *value) co_return;
      continue;
    }
    auto got = std::move(std::get<1>(r));
    if (got.status == base::RecvStatus::closed) co_return;
    // Statuses other than ok and closed are skipped and the loop goes on. The handler is awaited
    // while `got` stays alive, so its reference holds and items are handled strictly one at a
    // time.
    if (got.status == base::RecvStatus::ok && got.value) co_await handle(*got.value);
  }
}

// A probe carrying a token we registered gets the same token back with the reply flag.
base::Task<void> answer_punch(LiveRemoteEngine& e, const transport::PunchDatagram& punch) {
  // A set flag marks a reply. Answering it would make two peers running this code echo each other
  // endlessly.
  if (punch.flag) co_return;
  const auto expiry = e.seen_punch_nonces->get(punch.token);
  // An unknown token gets no answer, and neither does one whose expiry equals the current time.
  if (expiry && *expiry > e.steady_now()) {
    (void)co_await e.endpoint.mux.send_punch(punch.from, punch.token, true);
  }
}

}  // namespace

base::Task<void> LiveRemoteEngine::run_p2p_signaling_and_punch_loop() {
  using namespace asio::experimental::awaitable_operators;
  // Each loop ends by itself on shutdown or a closed channel, and this returns once both have; an
  // exception in one cancels the other.
  co_await (run_hub_datagram_loop() && run_punch_answer_loop());
}

base::Task<void> LiveRemoteEngine::run_hub_datagram_loop() {
  auto handle = [this](const transport::SignalDatagram& d) { return on_hub_datagram(d); };
  co_await for_each_until_shutdown(shutdown_tx, endpoint.mux.subscribe_signals(), handle);
}

base::Task<void> LiveRemoteEngine::run_punch_answer_loop() {
  auto handle = [this](const transport::PunchDatagram& p) { return answer_punch(*this, p); };
  co_await for_each_until_shutdown(shutdown_tx, endpoint.mux.subscribe_punches(), handle);
}

base::Task<void> LiveRemoteEngine::on_hub_datagram(const transport::SignalDatagram& datagram) {
  if (hub_mode.get() == HubMode::DirectOnly) co_return;
  const auto hub = operational_hub();
  if (!hub) co_return;
  auto hub_addr = p2p_state.read([](const P2pRuntimeState& s) { return s.hub_signal_addr; });
  // The address is resolved on first need and cached. A timeout or failed lookup drops this
  // datagram and caches nothing, so the next one tries again.
  if (!hub_addr) {
    auto resolved = co_await base::with_timeout(
        p2p::resolve_socket_addr(hub->signal_addr, p2p::kDefaultSignalPort, resolver()),
        env.timings.publisher.resolve_limit);
    if (!resolved || !*resolved) co_return;
    hub_addr = transport::unmap_v4(**resolved);
    p2p_state.write([&](P2pRuntimeState& s) { s.hub_signal_addr = hub_addr; });
  }
  const Instant now = steady_now();
  auto [keys, allow_v1] = p2p_state.read([&](const P2pRuntimeState& s) {
    return std::pair{s.snapshot_v2_reply_keys(), s.allows_legacy_v1_recv(*hub_addr, *hub, now)};
  });
  // The published slots' reply keys join those from p2p_state. They are cloned so that decoding
  // can run after the slot locks are released.
  for (auto* slot : {&temp_slot, &unattended_slot}) {
    slot->read([&](const std::optional<PublishedCodeSlot>& s) {
      if (s && s->reply_key) keys.push_back(s->reply_key->clone());
    });
  }
  auto opened = live::decode_verified_signal_v2(datagram.from, *hub_addr, datagram.envelope.view(),
                                                hub->access_key, keys, allow_v1);
  // A datagram that does not decode leaves the state untouched, last_signal_at included.
  if (!opened) co_return;
  const bool v2 = opened->second;
  p2p_state.write([&](P2pRuntimeState& s) {
    s.last_signal_at = steady_now();
    if (v2) {
      s.clear_legacy_v1_node(*hub_addr);
    } else {
      s.mark_legacy_v1_node(*hub_addr, *hub, steady_now());
    }
  });
  // A v1 message from a hub without an access key is still handled, but may not adjust the clock.
  handle_inbound_signaling_msg(opened->first, datagram.from, *hub_addr, false,
                               v2 || hub->access_key.has_value());
}

void LiveRemoteEngine::handle_inbound_signaling_msg(const protocol::SignalingMsg& msg,
                                                    const UdpEndpoint& sender,
                                                    const UdpEndpoint& hub_addr, bool via_tcp,
                                                    bool calibrate) {
  (void)sender;
  (void)hub_addr;
  // Checked again because the mode may have changed, or shutdown begun, while on_hub_datagram was
  // resolving the address.
  if (shutdown_tx.get() || hub_mode.get() == HubMode::DirectOnly) return;
  if (const auto* ack = std::get_if<protocol::PublishCodeSlotAck>(&msg)) {
    bool changed = false;
    if (calibrate && ack->server_time_unix) changed = calibrate_server_clock(*ack->server_time_unix);
    const Instant now = steady_now();
    p2p_state.write([&](P2pRuntimeState& s) {
      s.published = ack->ok;
      if (ack->ok) {
        s.last_ack_at = now;
        s.republish_triggers = 0;
        s.last_challenge.reset();
      } else {
        // A refusal clears the last acknowledgement time but keeps republish_triggers and
        // last_challenge.
        s.last_ack_at.reset();
      }
      // Cleared first, so an acknowledgement without an address does not leave an old one behind.
      s.reflexive_addr.reset();
      if (ack->reflexive_addr) s.reflexive_addr = transport::unmap_v4(to_endpoint(*ack->reflexive_addr));
      s.nat_type = ack->nat_hint.value_or(protocol::NatType::Unknown);
      if (changed && !ack->ok) {
        s.last_error = std::string(kRecalibratedText);
      } else {
        // An acknowledgement without an error text also wipes the previous error.
        s.last_error = ack->error;
      }
    });
    // Without a lookup tag the acknowledgement applies to both slots, provided they have secrets;
    // with one, only to a slot whose tag is equal.
    const auto applies = [&](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets &&
             (!ack->lookup_tag_hex || s->secrets->lookup_tag_hex() == *ack->lookup_tag_hex);
    };
    temp_slot.write([&](std::optional<PublishedCodeSlot>& s) {
      if (applies(s)) s->acknowledged = ack->ok;
    });
    unattended_slot.write([&](std::optional<PublishedCodeSlot>& s) {
      if (!applies(s)) return;
      s->acknowledged = ack->ok;
      // Only the unattended slot's lifetime is renewed here, counted from this acknowledgement; a
      // refusal leaves the old expiry in place.
      if (ack->ok) s->expires_at = now + live::kUnattendedSlotLifetime;
    });
    // A refusal that came with a clock correction wakes the publisher at once, unless the message
    // arrived over TCP.
    if (changed && !ack->ok && !via_tcp) publish_notify.notify_one();
    return;
  }
  if (const auto* probe = std::get_if<protocol::HubProbeAck>(&msg)) {
    if (calibrate) (void)calibrate_server_clock(probe->server_time_unix);
    p2p_state.write([&](P2pRuntimeState& s) {
      s.hub_version = probe->hub_version;
      s.relay_rate_mbps = probe->relay_rate_mbps;
    });
  }
}

}  // namespace tarnwick::engine
