// The host's registration at the hub: candidate gathering, the publisher task, one publish attempt
// over UDP, and revoking published slots.
#include "engine/hub/hub_publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/labels.hpp"
#include "crypto/unattended.hpp"
#include "engine/connect/nat.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/hub_wait.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/internal.hpp"
#include "transport/relay/tcp_signaling.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::HubMode;

// The inputs a slot was derived from, to tell when it must be derived again.
base::Secret derivation_inputs(std::initializer_list<std::string_view> parts) {
  base::BytesBuilder b;
  for (auto p : parts) {
    b.put_be32(static_cast<std::uint32_t>(p.size()));
    b.append(base::as_bytes(p));
  }
  return base::Secret::adopt(std::move(b).take());
}

std::string access_key_text(const ActiveP2pServer& hub) { return hub.access_key.value_or(""); }

}  // namespace

namespace live {

std::uint32_t temp_slot_ttl(std::chrono::nanoseconds remaining) {
  // Whole seconds, rounded up: a fresh slot's 599.99 s left are its 600.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(secs, kMinTempTtlSecs, kMaxTempTtlSecs));
}

base::Result<protocol::PublishCodeSlot, crypto::CryptoError> build_publish_code_slot_msg(
    const PublishEntry& entry, const std::optional<std::string>& access_key,
    std::int64_t timestamp, const std::optional<std::string>& cookie,
    std::optional<std::uint64_t> pow_nonce) {
  const crypto::BlindCodeSecrets& s = *entry.secrets;
  const std::string tag = s.lookup_tag_hex();
  auto sig = s.sign_slot_action(crypto::labels::kSlotActionPublish,
                                static_cast<std::uint64_t>(timestamp),
                                base::as_bytes(entry.encrypted_bundle_b64));
  if (!sig) return std::unexpected(sig.error());
  protocol::PublishCodeSlot m;
  m.lookup_tag_hex = tag;
  m.encrypted_bundle_b64 = entry.encrypted_bundle_b64;
  m.ttl_secs = entry.ttl_secs;
  m.access_key_hmac_hex = p2p::compute_slot_hmac(
      access_key,
      entry.reusable ? crypto::labels::kSlotHmacReusablePublish : crypto::labels::kSlotHmacPublish,
      tag, timestamp);
  m.timestamp_unix = timestamp;
  m.reusable = entry.reusable;
  m.challenge_cookie = cookie;
  m.slot_auth_pk_hex = s.slot_public_key_hex;
  m.slot_auth_sig_hex = std::move(*sig);
  m.pow_nonce = pow_nonce;
  return m;
}

base::Result<protocol::RevokeCodeSlot, crypto::CryptoError> build_revoke_code_slot_msg(
    const crypto::BlindCodeSecrets& secrets, const std::optional<std::string>& access_key,
    std::int64_t timestamp, const std::optional<std::string>& cookie) {
  const std::string tag = secrets.lookup_tag_hex();
  auto sig = secrets.sign_slot_action(crypto::labels::kSlotActionRevoke,
                                      static_cast<std::uint64_t>(timestamp), {});
  if (!sig) return std::unexpected(sig.error());
  protocol::RevokeCodeSlot m;
  m.lookup_tag_hex = tag;
  m.access_key_hmac_hex =
      p2p::compute_slot_hmac(access_key, crypto::labels::kSlotHmacRevoke, tag, timestamp);
  m.timestamp_unix = timestamp;
  m.challenge_cookie = cookie;
  m.slot_auth_sig_hex = std::move(*sig);
  return m;
}

void pace_after_publish_now(PublishPacing& p, bool attempt_ok) {
  p.step = attempt_ok ? 0 : 1;
  p.attempted = true;
}

void pace_after_timer(PublishPacing& p, bool attempt_ok, bool was_published) {
  const auto grow = [&] { p.step = std::min<std::size_t>(p.step + 1, 3); };
  if (!attempt_ok) {
    grow();
  } else if (was_published) {
    p.step = 0;
  } else if (p.attempted) {
    grow();
  }
  p.attempted = true;
}

}  // namespace live

Resolver LiveRemoteEngine::resolver() const {
  return env.resolver ? env.resolver : system_resolver();
}

base::Task<DaemonResult<GatheredCandidates>> hub_ops::gather_local_candidates(
    LiveRemoteEngine& e, UdpEndpoint hub_signal, std::chrono::nanoseconds stun_wait) {
  std::vector<UdpEndpoint> lan;
  std::vector<UdpEndpoint> ipv6;
  if (e.lan_bypass) {
    if (auto local = e.lan_bypass->mux.local_addr()) lan.push_back(transport::unmap_v4(*local));
  }
  const auto add_detected = [&] {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(e.lan_ipv4, ec);
    if (!ec && !ip.is_unspecified()) lan.emplace_back(ip, e.bound_port);
  };
  if (e.config.headless_test_mode) {
    add_detected();
  } else {
    const auto physical = live::enumerate_physical_lan_ipv4s();
    for (std::size_t i = 0; i < physical.size() && i < 4; ++i) {
      lan.emplace_back(physical[i].addr, e.bound_port);
    }
    if (lan.empty()) add_detected();
    const auto v6 = net_optimize::enumerate_global_ipv6_addrs();
    for (std::size_t i = 0; i < v6.size() && i < 3; ++i) ipv6.emplace_back(v6[i], e.bound_port);
  }

  hub_signal = transport::unmap_v4(hub_signal);
  const auto& hub_ip = hub_signal.address();
  const bool allow_external_stun =
      !e.config.headless_test_mode && !hub_ip.is_loopback() && !hub_ip.is_unspecified();
  net_optimize::NatProbeConfig probe_config;
  probe_config.bound_port = e.bound_port;
  probe_config.resolve = e.resolver();
  std::optional<transport::MuxUdpHandle> bypass;
  if (e.lan_bypass) bypass = e.lan_bypass->mux;
  const auto outcome = co_await net_optimize::probe_domestic_stun_and_classify(
      e.endpoint.mux, bypass, hub_signal, stun_wait, allow_external_stun, std::move(probe_config));
  if (outcome.nat_type != protocol::NatType::Unknown) {
    e.hub().signalling().write([&](P2pRuntimeState& s) { s.nat_type = outcome.nat_type; });
  }
  GatheredCandidates out;
  out.candidates = p2p::build_local_candidates_full(lan, ipv6, outcome.reflexive_addrs);
  out.first_reflexive = outcome.first_reflexive;
  co_return out;
}

base::Task<void> hub_ops::revoke_published_temp_slot(LiveRemoteEngine& e) {
  auto slot = e.hub_slots().temp().replace(std::nullopt);
  if (slot) co_await hub_ops::revoke_code_slot(e, std::move(*slot));
}

base::Task<void> hub_ops::revoke_published_unattended_slot(LiveRemoteEngine& e) {
  auto slot = e.hub_slots().unattended().replace(std::nullopt);
  if (slot) co_await hub_ops::revoke_code_slot(e, std::move(*slot));
}

void hub_ops::revoke_consumed_temp_slot(LiveRemoteEngine& e, PublishedCodeSlot slot) {
  auto revoke = [](std::shared_ptr<LiveRemoteEngine> self,
                   PublishedCodeSlot slot) -> base::Task<void> {
    auto guard = co_await self->hub_slots().lock_operations();
    if (self->shutting_down()) co_return;  // shutdown revokes what is still published
    co_await hub_ops::revoke_code_slot(*self, std::move(slot));
    // With rotation switched off the next slot has the same tag: published after this revoke,
    // it stays at the hub.
    self->hub_slots().wake_publisher();
  };
  asio::co_spawn(asio::make_strand(e.executor), revoke(e.shared_from_this(), std::move(slot)),
                 asio::detached);
}

base::Task<void> hub_ops::revoke_code_slot(LiveRemoteEngine& e, PublishedCodeSlot slot) {
  if (e.must_enter(co_await asio::this_coro::executor)) {
    co_await e.enter(hub_ops::revoke_code_slot(e, std::move(slot)));
    co_return;
  }
  if (e.hub().mode().get() == HubMode::DirectOnly || !slot.secrets) co_return;
  const auto hub = hub_ops::operational_hub(e);
  if (!hub) co_return;
  const auto& timing = e.env.timings.publisher;
  auto resolved = co_await base::with_timeout(
      p2p::resolve_socket_addr(hub->signal_addr, p2p::kDefaultSignalPort, e.resolver()),
      timing.resolve_limit);
  if (!resolved || !*resolved) co_return;
  const UdpEndpoint addr = transport::unmap_v4(**resolved);
  const Instant now = e.steady_now();
  const auto cookie = e.hub().signalling().read(
      [&](const P2pRuntimeState& s) { return s.get_challenge_cookie(addr, now); });
  auto built = live::build_revoke_code_slot_msg(*slot.secrets, hub->access_key,
                                                hub_ops::server_adjusted_unix_now(e), cookie);
  if (!built) co_return;
  const protocol::SignalingMsg msg{std::move(*built)};
  const bool v1_only = e.hub().signalling().read(
      [&](const P2pRuntimeState& s) { return s.should_prefer_legacy_v1(addr, *hub, now); });
  const bool send_v2 = !v1_only;
  const bool send_v1 = self_hosted(*hub);
  const std::string key = access_key_text(*hub);

  if (send_v2) (void)co_await e.endpoint.mux.send_signal_v2(addr, msg, hub->server_pubkey_hex);
  if (send_v1) (void)co_await e.endpoint.mux.send_signal(addr, msg, key);

  // The hub may not hear UDP at all; one TCP send per version, no answer awaited.
  const transport::HubEnvelopeKeys keys{key, hub->server_pubkey_hex, {}};
  const transport::TcpEndpoint tcp_hub(addr.address(), addr.port());
  auto tcp_send = [&](bool v2) -> base::Task<void> {
    auto conn = co_await transport::TcpSignalingConn::connect(tcp_hub, keys, timing.revoke_tcp_budget);
    if (!conn) co_return;
    if (v2) {
      (void)co_await conn->send_envelope_v2(msg, timing.revoke_tcp_budget);
    } else {
      (void)co_await conn->send_envelope(msg, timing.revoke_tcp_budget);
    }
  };
  for (const bool v2 : {true, false}) {
    if ((v2 && !send_v2) || (!v2 && !send_v1)) continue;
    if (!co_await base::with_timeout(tcp_send(v2), timing.revoke_tcp_budget)) {
      log()->debug("TCP signaling send to {} timed out", transport::format_socket_addr(addr));
    }
  }
}

base::Task<void> hub_ops::run_p2p_code_publisher_loop(LiveRemoteEngine& e) {
  using namespace asio::experimental::awaitable_operators;
  base::Watch<bool> stop = e.shutdown_watch();
  std::uint64_t seen = stop.version();
  live::PublishPacing pacing;
  const auto& timing = e.env.timings.publisher;
  for (;;) {
    if (stop.get()) break;
    const auto r = co_await (stop.changed(seen) || e.hub_slots().publisher_woken() ||
                             base::sleep_for(timing.intervals[pacing.step]));
    if (r.index() == 0) {
      const auto& value = std::get<0>(r);
      if (!value || *value) break;
      continue;
    }
    if (r.index() == 1) {
      live::pace_after_publish_now(pacing, co_await hub_ops::sync_published_code_slot_once(e));
      continue;
    }
    hub_ops::housekeeping(e);
    if (!hub_ops::operational_hub(e)) {
      pacing = {};
      continue;
    }
    const bool was_published =
        e.hub().signalling().read([](const P2pRuntimeState& s) { return s.published; });
    const bool ok = co_await hub_ops::sync_published_code_slot_once(e);
    live::pace_after_timer(pacing, ok, was_published);
  }
  // Going away: take both slots off the hub under the hub lock, so a graceful shutdown that
  // waits for the lock does not close the socket under these revokes.
  auto guard = co_await e.hub_slots().lock_operations();
  co_await hub_ops::revoke_published_temp_slot(e);
  co_await hub_ops::revoke_published_unattended_slot(e);
}

void hub_ops::housekeeping(LiveRemoteEngine& e) {
  const Instant now = e.steady_now();
  e.sessions().drop_expired(now);
  (void)e.hub().punch_tokens()->remove_if(
      [&](const auto&, const Instant& expiry) { return !(expiry > now); });
  e.rate_limiter->prune_expired();
  e.hub().signalling().write([&](P2pRuntimeState& s) {
    s.republish_triggers = 0;
    s.last_challenge.reset();
    s.drop_expired(now);
  });
}

namespace {

// One attempt's exchange with the hub, under the hub lock its caller holds.
base::Task<bool> publish_attempt(LiveRemoteEngine& e) {
  const auto& timing = e.env.timings.publisher;
  const auto stopping = [&] {
    return e.shutting_down() || e.hub().mode().get() == HubMode::DirectOnly;
  };
  // 1. Nothing to talk to.
  if (e.shutting_down()) co_return true;
  if (e.hub().mode().get() == HubMode::DirectOnly || !e.hub().active().get()) {
    e.hub().stop_tcp_listener();
    co_return true;
  }
  const auto hub_opt = hub_ops::operational_hub(e);
  if (!hub_opt) co_return true;
  const ActiveP2pServer hub = *hub_opt;
  const Instant attempt_start = e.steady_now();

  // 2. Slots no longer wanted go.
  const bool want_temp = e.credentials().assist_enabled();
  const bool want_unattended =
      e.credentials().unattended_enabled() && e.credentials().unattended_configured();
  if (!want_temp) co_await hub_ops::revoke_published_temp_slot(e);
  if (!want_unattended) co_await hub_ops::revoke_published_unattended_slot(e);
  if (!want_temp && !want_unattended) co_return true;

  // 3. The hub's address.
  auto resolving = base::with_timeout(
      p2p::resolve_socket_addr(hub.signal_addr, p2p::kDefaultSignalPort, e.resolver()),
      timing.resolve_limit);
  auto raced = co_await live::or_stopped(e.shutdown_watch(), std::move(resolving));
  if (!raced) co_return true;
  auto& resolved = *raced;
  if (!resolved || !*resolved) {
    std::string error = resolved ? resolved->error().message()
                                 : fmt::format("解析 Grellin 节点 {} 超时", hub.signal_addr);
    e.hub().signalling().write([&](P2pRuntimeState& s) {
      s.published = false;
      s.last_ack_at.reset();
      s.last_error = std::move(error);
    });
    co_return false;
  }
  const UdpEndpoint addr = transport::unmap_v4(**resolved);
  e.hub().signalling().write([&](P2pRuntimeState& s) { s.hub_signal_addr = addr; });
  const std::string realm = hub.blind_slot_realm();

  // 4. The temporary slot, derived again only when its inputs changed.
  if (want_temp) {
    const Instant now = e.steady_now();
    const bool stale = e.hub_slots().temp().read(
        [&](const std::optional<PublishedCodeSlot>& s) { return s && !(s->expires_at > now); });
    if (stale) e.credentials().rotate();
    // The change count first: it moves after a new pair is in place, so a pair read after it is
    // at least that recent, and a slot stamped with it is never taken for a newer pair's.
    const std::uint64_t pair_version = e.credentials().changes_seen();
    auto pair = e.credentials().temp_pair();  // one read: a slot only for a real pair
    auto code = std::make_shared<base::Secret>(std::move(pair.code));
    auto password = std::make_shared<base::Secret>(std::move(pair.password));
    base::Secret inputs = derivation_inputs({code->str(), password->str(), realm});
    const bool kept = e.hub_slots().temp().write([&](std::optional<PublishedCodeSlot>& s) {
      if (!s || !(s->derived_from == inputs)) return false;
      s->hub_key = hub.server_pubkey_hex;
      s->pair_version = pair_version;
      return true;
    });
    if (!kept) {
      // Named: a lambda temporary inside a co_await call is destroyed twice by g++ 12.
      auto derive = [code, password, realm] {
        return crypto::e2ee::derive_blind_code_secrets_with_password(code->str(), password->str(),
                                                                     realm);
      };
      auto derived = co_await base::spawn_blocking(std::move(derive));
      if (derived) {
        co_await hub_ops::revoke_published_temp_slot(e);
        PublishedCodeSlot slot;
        slot.secrets = std::make_shared<const crypto::BlindCodeSecrets>(std::move(*derived));
        slot.derived_from = std::move(inputs);
        slot.hub_key = hub.server_pubkey_hex;
        slot.expires_at = e.steady_now() + live::kTempSlotLifetime;
        slot.pair_version = pair_version;
        // A viewer may have used the code up (or the owner changed it) during the derivation: the
        // slot of a pair no longer in force is not installed, let alone published.
        e.hub_slots().temp().write([&](std::optional<PublishedCodeSlot>& s) {
          if (e.credentials().changes_seen() == pair_version) s = std::move(slot);
        });
      } else {
        log()->warn("temporary code slot derivation failed: {}", derived.error().message());
      }
    }
  }
  // 5. The unattended slot, the same way.
  if (want_unattended) {
    auto secret =
        std::make_shared<std::optional<base::Secret>>(e.credentials().unattended_passcode());
    if (*secret) {
      base::Secret inputs = derivation_inputs({(*secret)->str(), realm});
      const bool kept = e.hub_slots().unattended().write([&](std::optional<PublishedCodeSlot>& s) {
        if (!s || !(s->derived_from == inputs)) return false;
        s->hub_key = hub.server_pubkey_hex;
        return true;
      });
      if (!kept) {
        const protocol::DeviceId id = e.device_id;
        auto derive = [id, secret, realm] {
          return crypto::unattended::derive_unattended_slot_secrets(id, (*secret)->str(), realm);
        };
        auto derived = co_await base::spawn_blocking(std::move(derive));
        if (derived) {
          co_await hub_ops::revoke_published_unattended_slot(e);
          PublishedCodeSlot slot;
          slot.secrets = std::make_shared<const crypto::BlindCodeSecrets>(std::move(*derived));
          slot.derived_from = std::move(inputs);
          slot.hub_key = hub.server_pubkey_hex;
          slot.expires_at = e.steady_now() + live::kUnattendedSlotLifetime;
          // Only a slot of the passcode now in force is installed (a passcode change holds the
          // hub lock through its swap and revoke; this keeps the rule where the slot is set).
          e.hub_slots().unattended().write([&](std::optional<PublishedCodeSlot>& s) {
            const bool current =
                e.credentials().unattended_passcode_matches([&](const base::Secret& now) {
                  return derivation_inputs({now.str(), realm}) == slot.derived_from;
                });
            if (current) s = std::move(slot);
          });
        } else {
          log()->warn("unattended slot derivation failed: {}", derived.error().message());
        }
      }
    }
  }
  if (stopping()) co_return true;

  // 6. What a viewer needs to reach us.
  auto gathering = hub_ops::gather_local_candidates(e, addr, timing.stun_wait);
  auto gathered_or = co_await live::or_stopped(e.shutdown_watch(), std::move(gathering));
  if (!gathered_or) co_return true;
  auto& gathered = *gathered_or;
  if (!gathered) co_return false;
  if (gathered->first_reflexive) {
    e.hub().signalling().write(
        [&](P2pRuntimeState& s) { s.reflexive_addr = *gathered->first_reflexive; });
  }
  BlindPeerBundle bundle;
  bundle.pubkey_hex = e.identity->public_key_hex();
  bundle.device_id = e.device_id.as_str();
  bundle.hostname = e.hostname;
  bundle.candidates = std::move(gathered->candidates);
  bundle.nat_type = e.hub().signalling().read([](const P2pRuntimeState& s) { return s.nat_type; });
  const std::string bundle_json = protocol::json::write(bundle);

  // 7. Envelope version and stored challenge answer.
  const Instant now = e.steady_now();
  const auto [use_v1, cookie_and_pow] = e.hub().signalling().read([&](const P2pRuntimeState& s) {
    return std::pair{self_hosted(hub) && s.should_prefer_legacy_v1(addr, hub, now),
                     s.get_challenge_cookie_and_pow(addr, now)};
  });
  std::optional<std::string> cookie;
  std::optional<std::uint64_t> pow_nonce;
  if (cookie_and_pow) {
    cookie = cookie_and_pow->first;
    pow_nonce = cookie_and_pow->second;
  }

  // 8. One entry per slot, the temporary one first.
  std::vector<PublishEntry> entries;
  const auto add_entry = [&](const std::optional<PublishedCodeSlot>& s, bool reusable) {
    if (!s || !s->secrets) return;
    auto sealed = s->secrets->encrypt_signal_bundle(base::as_bytes(bundle_json));
    if (!sealed) return;
    const std::uint32_t ttl =
        reusable ? live::kUnattendedTtlSecs : live::temp_slot_ttl(s->expires_at - now);
    entries.push_back(PublishEntry{std::move(*sealed), s->secrets, ttl, reusable});
  };
  if (want_temp)
    e.hub_slots().temp().read(
        [&](const std::optional<PublishedCodeSlot>& s) { add_entry(s, false); });
  if (want_unattended) {
    e.hub_slots().unattended().read(
        [&](const std::optional<PublishedCodeSlot>& s) { add_entry(s, true); });
  }
  if (entries.empty()) co_return true;

  const auto message_for = [&](const PublishEntry& entry) -> std::optional<protocol::SignalingMsg> {
    // A slot used up or changed (temporary) or replaced (unattended, a changed passcode) while
    // this attempt ran is not sent again.
    if (!e.hub_slots().still_current(entry.reusable, entry.secrets,
                                     e.credentials().changes_seen())) {
      return std::nullopt;
    }
    auto m = live::build_publish_code_slot_msg(
        entry, hub.access_key, hub_ops::server_adjusted_unix_now(e), cookie, pow_nonce);
    if (!m) return std::nullopt;
    return protocol::SignalingMsg{std::move(*m)};
  };
  // Each slot is done once the hub answered a publish of that slot itself: the other slot's ack
  // says nothing of a publish of this one the network lost. A slot used up or replaced meanwhile
  // is done too (it is not sent again). Answers are counted per slot: `since` is a slot's count
  // before a send, so an answer after it is an answer to that send or a later one.
  const auto answers_of = [&](const PublishEntry& entry) {
    return e.hub_slots().of(entry.reusable).read([&](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets == entry.secrets ? s->answers : 0;
    });
  };
  const auto answered = [&](const PublishEntry& entry, std::uint64_t since, bool ok_only) {
    if (!e.hub_slots().still_current(entry.reusable, entry.secrets,
                                     e.credentials().changes_seen())) {
      return true;
    }
    return e.hub_slots().of(entry.reusable).read([&](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets == entry.secrets && s->answers > since &&
             (s->acknowledged || !ok_only);
    });
  };
  std::vector<std::uint64_t> at_start, at_pass;
  for (const auto& entry : entries) at_start.push_back(answers_of(entry));
  const auto acked = [&](std::size_t i) { return answered(entries[i], at_start[i], true); };
  const auto all_acked = [&] {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!acked(i)) return false;
    }
    return true;
  };
  // Any authenticated hub datagram since the attempt began means UDP works.
  const auto heard_hub = [&] {
    return e.hub().signalling().read([&](const P2pRuntimeState& s) {
      return s.last_signal_at && *s.last_signal_at >= attempt_start;
    });
  };
  // A challenge is answered by a fresh attempt with the cookie (the hub-message handler wakes
  // the publisher): sending again without it would only be challenged again.
  const std::uint64_t challenges_before =
      e.hub().signalling().read([](const P2pRuntimeState& s) { return s.challenges; });
  const auto challenged = [&] {
    return e.hub().signalling().read(
        [&](const P2pRuntimeState& s) { return s.challenges != challenges_before; });
  };
  const auto start_pass = [&] {
    at_pass.clear();
    for (const auto& entry : entries) at_pass.push_back(answers_of(entry));
  };
  // Waits until every slot sent in this pass has its answer, ok or not (a refusal, such as a
  // clock skew, is sent again in the next pass with a fresh timestamp), or the time is up.
  enum class Wait { answered, stop, quiet };
  const auto wait_for_hub = [&](std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll) -> base::Task<Wait> {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (stopping()) co_return Wait::stop;
      bool all = true;
      for (std::size_t i = 0; i < entries.size() && all; ++i) {
        all = acked(i) || answered(entries[i], at_pass[i], false);
      }
      if (all || challenged()) co_return Wait::answered;
      if (Clock::now() >= deadline) co_return Wait::quiet;
      co_await base::sleep_for(std::min<Clock::duration>(poll, deadline - Clock::now()));
    }
  };

  // 9. UDP, version 2: two passes; the second sends only what the hub has not acknowledged.
  bool v2_ran = false;
  if (!use_v1) {
    for (int pass = 0; pass < 2; ++pass) {
      bool send_failed = false;
      start_pass();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (acked(i)) continue;
        auto msg = message_for(entry);
        if (!msg) continue;
        // The reply key is known before the publish leaves: the hub answers within a round trip,
        // and the datagram loop, on another thread, drops an answer that no key it knows opens.
        // Kept only after the send, the ack of a busy machine was lost (and the slot left
        // unacknowledged until the next round).
        auto sealed =
            crypto::e2ee::seal_signaling_envelope_v2(msg->to_json(), hub.server_pubkey_hex);
        if (!sealed) {
          send_failed = true;
          break;
        }
        auto shared_key =
            std::make_shared<const crypto::SignalingV2ReplyKey>(sealed->reply_key.clone());
        e.hub().signalling().write(
            [&](P2pRuntimeState& s) { s.push_v2_reply_key(std::move(sealed->reply_key)); });
        auto& lock = e.hub_slots().of(entry.reusable);
        lock.write([&](std::optional<PublishedCodeSlot>& s) {
          if (s && s->secrets == entry.secrets) s->reply_key = shared_key;
        });
        base::Bytes datagram(transport::kSignalTag.begin(), transport::kSignalTag.end());
        datagram.insert(datagram.end(), sealed->envelope.begin(), sealed->envelope.end());
        if (!co_await e.endpoint.mux.send_to(addr, datagram)) {
          send_failed = true;
          break;
        }
      }
      if (send_failed) break;
      v2_ran = true;
      const Wait w = co_await wait_for_hub(timing.v2_pass_wait, timing.v2_poll);
      if (w == Wait::stop) co_return true;
      if (all_acked() || challenged()) {
        e.hub().stop_tcp_listener();
        co_return true;
      }
    }
    // UDP works, but a slot is still refused or unanswered: the next round sends it again.
    if (v2_ran && heard_hub()) {
      e.hub().stop_tcp_listener();
      co_return true;
    }
  }
  // 10. UDP, version 1, for self-hosted hubs that may predate version 2.
  bool v1_send_failed = false;
  if (self_hosted(hub)) {
    e.hub().signalling().write(
        [&](P2pRuntimeState& s) { s.record_v1_fallback_sent(addr, hub, e.steady_now()); });
    const std::string key = access_key_text(hub);
    start_pass();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      if (acked(i)) continue;
      auto msg = message_for(entry);
      if (!msg) continue;
      auto sent = co_await e.endpoint.mux.send_signal(addr, *msg, key);
      if (!sent) {
        v1_send_failed = true;
        e.hub().signalling().write([&](P2pRuntimeState& s) {
          s.published = false;
          s.last_error = fmt::format("发送盲码注册失败: {}", sent.error().message());
        });
        break;
      }
    }
    const Wait w = co_await wait_for_hub(v2_ran ? timing.v1_wait : timing.v1_wait_alone,
                                         timing.v1_poll);
    if (w == Wait::stop) co_return true;
    if (all_acked() || heard_hub()) {
      e.hub().stop_tcp_listener();
      co_return true;
    }
  }
  // 11. The hub hears nothing over UDP: TCP.
  co_return co_await hub_ops::publish_over_tcp(e, hub, addr, std::move(entries), v1_send_failed);
}

}  // namespace

base::Task<bool> hub_ops::sync_published_code_slot_once(LiveRemoteEngine& e) {
  using namespace asio::experimental::awaitable_operators;
  auto guard = co_await e.hub_slots().lock_operations();
  // An operation the owner waits on goes first, and stops an attempt already under way at its
  // next wait: against a hub that never answers, the attempt's STUN, UDP passes and TCP fall-back
  // would hold the lock for seconds. What it sent before is overtaken by what that operation
  // sends under the lock; it wakes the publisher when it is done.
  // The version is read before the count: an operation counts itself, then moves the version,
  // so one that comes between the two is seen by the one or the other.
  const base::Watch<std::uint64_t> preemptions = e.hub_slots().preemptions();
  std::uint64_t seen = preemptions.version();
  if (e.hub_slots().operation_waiting_first()) co_return true;
  auto r = co_await (publish_attempt(e) || preemptions.changed(seen));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return true;
}

}  // namespace tarnwick::engine
