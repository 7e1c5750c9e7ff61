// The host's side of hub signalling on the main socket: hub datagrams opened and handled, and
// hole-punch probes answered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/hub/claim.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_publish.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/hub_wait.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/internal.hpp"
#include "engine/sync.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using protocol::HubMode;

// A viewer claimed one of our slots: its key may sign in with the slot's password for a short
// while, the paths towards it are opened, and a consumed temporary code is replaced.
void on_code_slot_matched(const std::shared_ptr<LiveRemoteEngine>& self,
                          const protocol::CodeSlotMatched& matched, const UdpEndpoint& hub_addr,
                          bool via_tcp) {
  LiveRemoteEngine& e = *self;
  // The tag is only trimmed, not case-folded, so the match below is an exact comparison with the
  // slot's own hex text.
  const std::string tag(live::trim_blank(matched.lookup_tag_hex));
  // Hands out a shared pointer rather than a reference into the slot, so the secrets stay valid
  // after the lock is released, even if the slot is withdrawn meanwhile.
  const auto secrets_of = [&](const RwLock<std::optional<PublishedCodeSlot>>& lock) {
    return lock.read([&](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets && s->secrets->lookup_tag_hex() == tag ? s->secrets : nullptr;
    });
  };
  // A temporary slot counts only while its pair is in force (a code used up or changed since it
  // was published admits nobody).
  auto secrets = e.hub_slots().current_temp(tag, e.credentials().changes_seen());
  bool unattended = false;
  // The unattended slot is tried only when the temporary one did not match, and only while
  // unattended access is switched on. A slot still published after it was switched off therefore
  // admits nobody.
  if (!secrets && e.credentials().unattended_enabled()) {
    secrets = secrets_of(e.hub_slots().unattended());
    unattended = secrets != nullptr;
  }
  if (!secrets) return;
  // A claim that fails any check leaves every slot published.
  auto plain = secrets->decrypt_signal_bundle(matched.peer_encrypted_bundle_b64);
  if (!plain) {
    log()->warn("rejected tampered CodeSlotMatched bundle (ephemeral slot preserved)");
    return;
  }
  auto bundle = protocol::json::read<BlindPeerBundle>(base::ByteView(*plain));
  if (!bundle) {
    log()->warn("rejected malformed CodeSlotMatched BlindPeerBundle (ephemeral slot preserved)");
    return;
  }
  if (!protocol::hub::is_valid_ed25519_pubkey_hex(bundle->pubkey_hex)) {
    log()->warn("rejected CodeSlotMatched with invalid peer Ed25519 pubkey");
    return;
  }
  std::string viewer(live::trim_blank(bundle->pubkey_hex));
  // One key written in two letter cases must count as one viewer, both in the claims record and
  // for the pending credential. The cast to unsigned char is needed because std::tolower is
  // undefined for negative values.
  for (auto& c : viewer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The same match again (a hub replaying it) opens nothing new: the first one's credential,
  // punching and acceptors are all the viewer gets.
  if (!e.hub().claims().first_sight(viewer, matched.peer_encrypted_bundle_b64, e.steady_now(),
                                  e.env.timings.hub_signal.pending_claim_lifetime)) {
    log()->info("ignored a repeated CodeSlotMatched for viewer {}", viewer.substr(0, 16));
    return;
  }
  // One temporary code admits one viewer.
  if (!unattended) {
    // The slot is taken by comparing pointers and emptying it under one write lock. If two claims
    // on the same code get this far, the first swap wins and the second finds `taken` empty and
    // stops. A slot republished meanwhile with new secrets is another object and stays untouched.
    std::optional<PublishedCodeSlot> taken;
    e.hub_slots().temp().write([&](std::optional<PublishedCodeSlot>& s) {
      if (s && s->secrets == secrets) taken.swap(s);
    });
    if (!taken) return;
    hub_ops::revoke_consumed_temp_slot(e, std::move(*taken));
  }
  // The password is cloned because the credential outlives this call, while `secrets` is shared
  // and const. The lifetime is the one given to the claims record above.
  auto credential = std::make_shared<const PendingPeerCredential>(
      PendingPeerCredential{secrets->spake2_password.clone(),
                            e.steady_now() + e.env.timings.hub_signal.pending_claim_lifetime,
                            unattended});
  // Registered before the paths are opened, so a viewer that gets through at once already finds
  // its credential.
  e.sessions().add_pending_credential(viewer, std::move(credential));
  log()->info("code slot claimed by viewer {} ({} slot)", viewer.substr(0, 16),
              unattended ? "unattended" : "temporary");
  // For a temporary code the slot is already empty here; the local shared pointer is what keeps
  // `*secrets` alive.
  live::start_claim_paths(self, *secrets, *bundle, matched, viewer, hub_addr, via_tcp);
  // Only a temporary code is used up by a claim. The unattended slot stays published and can be
  // claimed by further viewers.
  if (!unattended) e.rotate_after_temp_code_use();
}

}  // namespace

base::Task<void> hub_ops::run_p2p_signaling_and_punch_loop(LiveRemoteEngine& e) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator finishes when both loops have finished; if one ends with an exception, the
  // other is cancelled.
  co_await (hub_ops::run_hub_datagram_loop(e) && hub_ops::run_punch_answer_loop(e));
}

base::Task<void> hub_ops::run_hub_datagram_loop(LiveRemoteEngine& e) {
  // The handler refers to `e` and lives in this coroutine's frame, so the engine must outlive the
  // loop.
  auto handle = [&e](const transport::SignalDatagram& d) { return hub_ops::on_hub_datagram(e, d); };
  co_await live::for_each_until_shutdown(e.shutdown_watch(), e.endpoint.mux.subscribe_signals(),
                                         handle);
}

base::Task<void> hub_ops::run_punch_answer_loop(LiveRemoteEngine& e) {
  co_await live::run_punch_responder_loop(e.shared_from_this(), e.endpoint.mux);
}

// Opens one datagram in steps: find the hub's address, gather the keys that may open it, verify
// and decode, note which envelope version the hub used, then dispatch. A datagram that fails to
// open leaves no trace in the signalling record beyond a newly resolved hub address.
base::Task<void> hub_ops::on_hub_datagram(LiveRemoteEngine& e,
                                          const transport::SignalDatagram& datagram) {
  if (e.hub().mode().get() == HubMode::DirectOnly) co_return;
  const auto hub = hub_ops::operational_hub(e);
  if (!hub) co_return;
  // The address is copied out, so no lock is held across the wait below. Resolution runs only
  // while the record has no address.
  auto hub_addr =
      e.hub().signalling().read([](const P2pRuntimeState& s) { return s.hub_signal_addr; });
  if (!hub_addr) {
    auto resolved = co_await base::with_timeout(
        p2p::resolve_socket_addr(hub->signal_addr, p2p::kDefaultSignalPort, e.resolver()),
        e.env.timings.publisher.resolve_limit);
    // Two levels can be empty: the outer one when the time limit passed, the inner one when
    // resolution gave no address. Either way the datagram is dropped and the next one tries again.
    if (!resolved || !*resolved) co_return;
    hub_addr = transport::unmap_v4(**resolved);
    e.hub().signalling().write([&](P2pRuntimeState& s) { s.hub_signal_addr = hub_addr; });
  }
  // Taken after the possible wait for the resolver, so that time counts towards the expiry of the
  // version-1 marks.
  const Instant now = e.steady_now();
  // Keys and version-1 permission are read under one lock, so both describe the same moment. The
  // keys are clones and may be used once the lock is gone.
  auto [keys, allow_v1] = e.hub().signalling().read([&](const P2pRuntimeState& s) {
    return std::pair{s.snapshot_v2_reply_keys(), s.allows_legacy_v1_recv(*hub_addr, *hub, now)};
  });
  // Each published slot holds its own reply key. Adding these lets an answer about a slot be
  // opened even when the record's bounded queue no longer holds that key.
  for (auto* slot : {&e.hub_slots().temp(), &e.hub_slots().unattended()}) {
    slot->read([&](const std::optional<PublishedCodeSlot>& s) {
      if (s && s->reply_key) keys.push_back(s->reply_key->clone());
    });
  }
  auto opened = live::decode_verified_signal_v2(datagram.from, *hub_addr, datagram.envelope.view(),
                                                hub->access_key, keys, allow_v1);
  if (!opened) co_return;
  const bool v2 = opened->second;
  // Reached only for a verified message. A version-2 message clears the hub's version-1 marks,
  // while a version-1 message renews the node mark for its full lifetime.
  e.hub().signalling().write([&](P2pRuntimeState& s) {
    s.last_signal_at = e.steady_now();
    if (v2) {
      s.clear_legacy_v1_node(*hub_addr);
    } else {
      s.mark_legacy_v1_node(*hub_addr, *hub, e.steady_now());
    }
  });
  // The hub's time may adjust our clock offset only if the message came in version 2 or an access
  // key is configured for this hub.
  hub_ops::handle_inbound_signaling_msg(e, opened->first, datagram.from, *hub_addr, false,
                                        v2 || hub->access_key.has_value());
}

// Dispatches by message type, for datagrams and TCP alike; `via_tcp` travels along because
// handlers must not wake the publisher for a TCP exchange. Types not tested here are ignored.
void hub_ops::handle_inbound_signaling_msg(LiveRemoteEngine& e, const protocol::SignalingMsg& msg,
                                           const UdpEndpoint& sender, const UdpEndpoint& hub_addr,
                                           bool via_tcp, bool calibrate) {
  // Checked again because the mode may have changed while the datagram's handler was waiting for
  // the resolver.
  if (e.shutting_down() || e.hub().mode().get() == HubMode::DirectOnly) return;
  if (const auto* ack = std::get_if<protocol::PublishCodeSlotAck>(&msg)) {
    hub_ops::on_publish_ack(e, *ack, via_tcp, calibrate, false);
    return;
  }
  if (const auto* challenge = std::get_if<protocol::ChallengeRequired>(&msg)) {
    hub_ops::on_hub_challenge(e, *challenge, sender, hub_addr, via_tcp);
    return;
  }
  if (const auto* matched = std::get_if<protocol::CodeSlotMatched>(&msg)) {
    on_code_slot_matched(e.shared_from_this(), *matched, hub_addr, via_tcp);
    return;
  }
  if (const auto* probe = std::get_if<protocol::HubProbeAck>(&msg)) {
    if (calibrate) (void)hub_ops::calibrate_server_clock(e, probe->server_time_unix);
    e.hub().signalling().write([&](P2pRuntimeState& s) {
      s.hub_version = probe->hub_version;
      s.relay_rate_mbps = probe->relay_rate_mbps;
    });
  }
}

// Records the hub's answer in the signalling record, then in the slots it applies to, and finally
// asks for another publish if a refusal came together with a clock correction. `calibrated_before`
// lets a caller that has already corrected the clock for this answer say so.
void hub_ops::on_publish_ack(LiveRemoteEngine& e, const protocol::PublishCodeSlotAck& ack,
                             bool via_tcp, bool calibrate, bool calibrated_before) {
  bool changed = calibrated_before;
  if (calibrate && ack.server_time_unix) {
    // The calibration stands left of || so that it runs even when `changed` is already true.
    changed = hub_ops::calibrate_server_clock(e, *ack.server_time_unix) || changed;
  }
  const Instant now = e.steady_now();
  e.hub().signalling().write([&](P2pRuntimeState& s) {
    s.published = ack.ok;
    // Success gives back the full budget of challenge-triggered republishes and forgets the last
    // challenge. A refusal leaves both as they are, so repeated refusals cannot renew the budget.
    if (ack.ok) {
      s.last_ack_at = now;
      s.republish_triggers = 0;
      s.last_challenge.reset();
    } else {
      s.last_ack_at.reset();
    }
    // Cleared first, so an answer without an address does not leave an older one standing.
    s.reflexive_addr.reset();
    if (ack.reflexive_addr)
      s.reflexive_addr = transport::unmap_v4(to_endpoint(*ack.reflexive_addr));
    s.nat_type = ack.nat_hint.value_or(protocol::NatType::Unknown);
    // A clock correction outranks the hub's own text. A refusal with a missing or blank reason,
    // such as "  ", gets the general refusal text. Otherwise the hub's error is taken over, which
    // on success without an error clears the previous one.
    if (changed && !ack.ok) {
      s.last_error = std::string(live::kRecalibratedText);
    } else if (!ack.ok && !(ack.error && !live::trim_blank(*ack.error).empty())) {
      s.last_error = std::string(live::kHubRefusedText);
    } else {
      s.last_error = ack.error;
    }
  });
  // An answer without a lookup tag applies to every slot that holds secrets; one with a tag
  // applies only to the slot it names.
  const auto applies = [&](const std::optional<PublishedCodeSlot>& s) {
    return s && s->secrets &&
           (!ack.lookup_tag_hex || s->secrets->lookup_tag_hex() == *ack.lookup_tag_hex);
  };
  e.hub_slots().temp().write([&](std::optional<PublishedCodeSlot>& s) {
    if (!applies(s)) return;
    s->acknowledged = ack.ok;
    ++s->answers;
  });
  e.hub_slots().unattended().write([&](std::optional<PublishedCodeSlot>& s) {
    if (!applies(s)) return;
    s->acknowledged = ack.ok;
    ++s->answers;
    // Only success extends the unattended slot. The temporary slot's expiry is not moved by an
    // answer.
    if (ack.ok) s->expires_at = now + live::kUnattendedSlotLifetime;
  });
  // Over TCP the publish attempt itself sends again; a second attempt would only race it.
  if (changed && !ack.ok && !via_tcp) e.hub_slots().wake_publisher();
}

// Without required work the cookie is stored and a republish requested at once. With work, a solve
// is started in the background and does both when it ends.
void hub_ops::on_hub_challenge(LiveRemoteEngine& e, const protocol::ChallengeRequired& challenge,
                               const UdpEndpoint& sender, const UdpEndpoint& hub_addr,
                               bool via_tcp) {
  const std::string cookie(live::trim_blank(challenge.cookie_hex));
  if (cookie.empty()) return;
  // Counted before the difficulty check, so a publish attempt also notices a challenge that is
  // then turned down.
  e.hub().signalling().write([](P2pRuntimeState& s) { ++s.challenges; });
  const UdpEndpoint from = transport::unmap_v4(sender);
  const std::uint8_t bits = challenge.pow_bits.value_or(0);
  // The cap bounds the work a hub can demand. Above it no cookie is stored and no solve starts.
  if (bits > live::kMaxPowBits) {
    log()->warn("rejecting excessive host micro-PoW challenge difficulty: {} bits", bits);
    e.hub().signalling().write(
        [&](P2pRuntimeState& s) { s.last_error = std::string(live::kPowTooHardText); });
    return;
  }
  const Instant now = e.steady_now();
  if (bits > 0) {
    std::shared_ptr<std::atomic<bool>> cancel;
    // Lookup, cancellation and registration share one write lock, so two copies of a challenge
    // cannot both start a solve. `cancel` stays null when the cookie already has an unexpired
    // nonce or the same solve is running, and the null check below then ends the call.
    e.hub().signalling().write([&](P2pRuntimeState& s) {
      const auto stored = s.get_challenge_cookie_and_pow(from, now);
      if (stored && stored->first == cookie && stored->second) return;
      const auto& running = s.in_flight_host_pow;
      if (running && running->challenge_cookie == cookie &&
          transport::unmap_v4(running->hub_addr) == from && running->difficulty_bits == bits) {
        return;
      }
      // One solve at a time: the old one is told to stop before its entry is replaced.
      s.cancel_in_flight_host_pow();
      InFlightHostPow solve{cookie, from, bits};
      // The flag is shared between the record and the solving task. It must be copied before
      // `solve` is moved from.
      cancel = solve.cancel;
      s.in_flight_host_pow = std::move(solve);
    });
    if (!cancel) return;
    // The solve outlives this call, so it receives the engine as a shared pointer and the cookie
    // and addresses by value.
    asio::co_spawn(asio::make_strand(e.executor),
                   hub_ops::retry_host_pow_challenge(e.shared_from_this(), cookie, from,
                                                     transport::unmap_v4(hub_addr), cancel,
                                                     challenge.expires_in_secs, via_tcp, bits),
                   asio::detached);
    return;
  }
  e.hub().signalling().write([&](P2pRuntimeState& s) {
    s.set_challenge_cookie(from, cookie, std::nullopt, challenge.expires_in_secs, now);
  });
  // Presence and value of the difficulty are passed separately, so a challenge with 0 bits and one
  // with none count as different.
  hub_ops::republish_if_due(e, LastChallenge{from, cookie, challenge.pow_bits.has_value(), bits},
                            via_tcp);
}

// Limits how often challenges cause an immediate publish. The same challenge within the repeat gap
// is ignored; a different one skips the gap but still uses up one trigger. Once the maximum is
// reached nothing more is triggered until a successful answer resets the count.
void hub_ops::republish_if_due(LiveRemoteEngine& e, const LastChallenge& challenge, bool via_tcp) {
  const Instant now = e.steady_now();
  bool wake = false;
  e.hub().signalling().write([&](P2pRuntimeState& s) {
    const auto& last = s.last_challenge;
    const bool same = last && transport::unmap_v4(last->hub_addr) ==
                                  transport::unmap_v4(challenge.hub_addr) &&
                      last->cookie == challenge.cookie &&
                      last->difficulty_present == challenge.difficulty_present &&
                      last->difficulty_bits == challenge.difficulty_bits;
    const bool gap_passed =
        !s.last_republish_at || now - *s.last_republish_at > live::kRepublishRepeatGap;
    if ((same && !gap_passed) || s.republish_triggers >= live::kMaxRepublishTriggers) return;
    ++s.republish_triggers;
    s.last_republish_at = now;
    s.last_challenge = challenge;
    // Over TCP the trigger is still recorded, but the publisher is not woken.
    wake = !via_tcp;
  });
  if (wake) e.hub_slots().wake_publisher();
}

base::Task<void> hub_ops::retry_host_pow_challenge(std::shared_ptr<LiveRemoteEngine> self,
                                                   std::string cookie, UdpEndpoint sender,
                                                   UdpEndpoint hub_addr,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   std::uint16_t expires_in_secs, bool via_tcp,
                                                   std::uint8_t bits) {
  auto solved = co_await live::solve_challenge_pow_silently(
      cookie, cancel, true, bits, self->env.timings.hub_signal.pow_limit);
  self->hub().signalling().write([&](P2pRuntimeState& s) {
    // During the solve a newer challenge may have put its own entry here. Comparing the flag's
    // pointer makes sure this task removes only its own.
    if (s.in_flight_host_pow && s.in_flight_host_pow->cancel == cancel) {
      s.in_flight_host_pow.reset();
    }
  });
  if (self->shutting_down() || self->hub().mode().get() == HubMode::DirectOnly) co_return;
  if (!solved) {
    // A cancelled solve was replaced or stopped on purpose, so only an uncancelled failure is
    // shown as an error.
    if (!cancel->load()) {
      self->hub().signalling().write(
          [](P2pRuntimeState& s) { s.last_error = std::string(live::kPowRetryFailedText); });
    }
    co_return;
  }
  // A challenge from a hub we have since left is of no use to the one we talk to now.
  bool stored = false;
  const Instant now = self->steady_now();
  self->hub().signalling().write([&](P2pRuntimeState& s) {
    if (!s.hub_signal_addr || transport::unmap_v4(*s.hub_signal_addr) != sender) return;
    s.set_challenge_cookie(hub_addr, cookie, *solved, expires_in_secs, now);
    stored = true;
  });
  // The difficulty is marked present because only challenges with more than 0 bits lead here.
  if (stored) hub_ops::republish_if_due(*self, LastChallenge{sender, cookie, true, bits}, via_tcp);
}

}  // namespace tarnwick::engine
