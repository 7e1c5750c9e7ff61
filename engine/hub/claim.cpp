// The host's paths towards a viewer that claimed one of its slots: punch token and bursts,
// standby acceptors at the hub's relays, and the answers to punch probes.
#include "engine/hub/claim.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "engine/connect/punch.hpp"
#include "engine/connect/resolve.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_wait.hpp"
#include "engine/internal.hpp"
#include "engine/session/admission.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/relay/udp_relay.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::engine::live {
namespace {

namespace asio = boost::asio;
using EnginePtr = std::shared_ptr<LiveRemoteEngine>;
using ClaimPtr = std::shared_ptr<const StandbyRelayClaim>;

// A sleep that yields a value, because the caller tells a finished sleep from a cancelled one by
// whether or_stopped returns a value.
base::Task<bool> slept(std::chrono::milliseconds d) {
  co_await base::sleep_for(d);
  co_return true;
}

// True once the stagger has passed; false when the cancel came first.
base::Task<bool> stagger_passed(std::chrono::milliseconds stagger, base::Watch<bool> cancel) {
  // With no stagger there is no timer to race, so the current state of the cancel decides.
  if (stagger <= std::chrono::milliseconds::zero()) co_return !cancel.get();
  auto passed = co_await or_stopped(std::move(cancel), slept(stagger));
  co_return passed.has_value();
}

// Asked again after the stagger, because the engine may have begun to shut down or switched to
// direct-only mode during the wait.
bool standby_unwanted(const LiveRemoteEngine& e, const base::Watch<bool>& cancel) {
  return cancel.get() || e.shutting_down() || e.hub().mode().get() == protocol::HubMode::DirectOnly;
}

// What one relay accept came to.
struct Accepted {
  ConnectionPtr connection;
  std::string error;                    // when there is no connection
  std::optional<UdpEndpoint> udp_relay;  // the UDP relay bound at (to unbind)
};

// Hands `conn` to the connection handler as a task of its own on this strand, where the relay
// functions started its tasks.
base::Task<void> hand_to_connection_handler(EnginePtr e, ConnectionPtr conn) {
  // The handler is spawned rather than awaited so that the acceptor can finish at once. Awaiting
  // it would keep the claim's entry in the cancel table until the handler returned.
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, admission::handle_inbound_connection(std::move(e), std::move(conn)),
                 asio::detached);
}

// Nobody waits for the result, so the token is copied into bytes that the spawned task owns; the
// caller may be gone before the unbind is sent.
void send_unbind(const asio::any_io_executor& ex, const UdpEndpoint& relay, const std::string& token) {
  base::Bytes bytes(token.begin(), token.end());
  asio::co_spawn(ex,
                 transport::quic::unbind_udp_relay_session(relay, std::move(bytes),
                                                           transport::kRelayRoleAcceptor),
                 asio::detached);
}

// `relay_out` is filled as soon as the address is chosen, before the accept begins. A caller that
// cancels this task midway never gets its result, and learns from `relay_out` which relay to send
// the unbind to.
base::Task<Accepted> accept_at_udp_relay(EnginePtr e, ClaimPtr claim, ActiveP2pServer hub,
                                         std::shared_ptr<std::optional<UdpEndpoint>> relay_out) {
  const UdpEndpoint relay = co_await p2p::select_reported_relay_addrs(
      claim->relay_udp.value_or(UdpEndpoint()), claim->hub_addr, hub.relay_addr, e->resolver());
  *relay_out = relay;
  Accepted out;
  out.udp_relay = relay;
  const auto limit = e->env.timings.hub_signal.udp_standby_limit;
  const base::Bytes token(claim->token.begin(), claim->token.end());
  // The limit is passed to the accept and also wraps it, so the whole call is bounded even if the
  // accept applies its limit only to single steps.
  auto r = co_await base::with_timeout(
      transport::quic::accept_via_udp_relay(relay, token, e->identity,
                                            e->endpoint.endpoint.config(), limit),
      limit);
  // Two layers to unpack: an empty `r` means the outer timeout fired, while a filled one holds
  // either the connection or the accept's own error.
  if (!r) {
    out.error = "UDP blind relay QUIC accept via " + transport::format_socket_addr(relay) +
                " timed out";
  } else if (!*r) {
    out.error = r->error().message();
  } else {
    out.connection = std::move(**r);
  }
  co_return out;
}

// Both kinds of relay link end up in `link`, so error handling and the wrapping into a connection
// are shared. `udp_relay` stays empty, as there is no UDP session to unbind.
base::Task<Accepted> accept_at_tls_relay(EnginePtr e, ClaimPtr claim, ActiveP2pServer hub) {
  const auto limit = e->env.timings.hub_signal.tls_standby_limit;
  Accepted out;
  std::optional<transport::TransportResult<transport::TlsTcpConnection>> link;
  // A URL of whitespace only counts as none and leads to the TCP relay.
  if (hub.wss_url && !protocol::trim_unicode_whitespace(*hub.wss_url).empty()) {
    // Roots set in the engine's environment take precedence over the web PKI store.
    auto roots = e->env.relay_roots ? e->env.relay_roots : transport::webpki_root_cert_store();
    link = co_await transport::accept_via_wss_relay_with_root_store(
        std::string(protocol::trim_unicode_whitespace(*hub.wss_url)), claim->token,
        std::move(roots), e->identity, limit);
  } else {
    const UdpEndpoint relay = co_await p2p::select_reported_relay_addrs(
        claim->relay_tcp.value_or(UdpEndpoint()), claim->hub_addr, hub.relay_addr,
        e->resolver());
    link = co_await transport::accept_via_tcp_relay(
        transport::TcpEndpoint(relay.address(), relay.port()), claim->token, "", e->identity,
        limit);
  }
  // Each branch above has filled the optional, so the first dereference is sound; the test is on
  // the transport result inside it.
  if (!*link) {
    out.error = link->error().message();
    co_return out;
  }
  const auto ex = co_await asio::this_coro::executor;
  out.connection = transport::KeloBeamConnection::from_tls_tcp(
      std::move(**link), false, e->endpoint.endpoint.config(), ex);
  co_return out;
}

// Both acceptors of one claim end here; the last one takes the claim's entry out of the cancel
// table unless a newer claim of the viewer replaced it.
base::Task<void> run_standby_pair_member(EnginePtr e, ClaimPtr claim, bool udp,
                                         std::chrono::milliseconds stagger,
                                         base::Watch<bool> cancel,
                                         std::shared_ptr<std::atomic<int>> running) {
  if (udp) {
    co_await run_standby_udp_relay_acceptor(e, claim, stagger, cancel);
  } else {
    co_await run_standby_wss_relay_acceptor(e, claim, stagger, cancel);
  }
  // fetch_sub returns the value before the subtraction. With two acceptors the first to end sees 2
  // and leaves; the second sees 1 and does the cleanup.
  if (running->fetch_sub(1) != 1) co_return;
  // Marks this claim's own watch as cancelled so that the predicate below can recognise its entry.
  // If a newer claim has replaced it, that entry holds a different watch, still false while its
  // acceptors are wanted, and stays in the table.
  cancel.send(true);
  (void)e->hub().standby_relays()->remove_if([&](const std::string& key, const auto& cancels) {
    if (key != claim->viewer) return false;
    return std::all_of(cancels.begin(), cancels.end(), [](const auto& c) { return c.get(); });
  });
}

std::optional<UdpEndpoint> endpoint_of(const std::optional<protocol::SocketAddr>& addr) {
  if (!addr) return std::nullopt;
  return transport::unmap_v4(to_endpoint(*addr));
}

base::Task<void> answer_punch(const LiveRemoteEngine& e, const transport::MuxUdpHandle& handle,
                              const transport::PunchDatagram& punch) {
  // A set flag marks a reply. Answering replies would let two peers bounce the same datagram back
  // and forth without end.
  if (punch.flag) co_return;
  const auto expiry = e.hub().punch_tokens()->get(punch.token);
  // Unknown and expired tokens get no answer at all. A valid probe is answered at the address it
  // came from, which need not be one of the viewer's listed candidates.
  if (expiry && *expiry > e.steady_now()) {
    (void)co_await handle.send_punch(punch.from, punch.token, true);
  }
}

// Makes room in `m` (expired entries first, then the soonest to expire) for one more entry.
void make_room(std::map<std::string, Instant, std::less<>>& m, Instant now) {
  // An entry expiring exactly now is dropped, the same boundary first_sight() uses when it looks
  // for a repeat.
  std::erase_if(m, [&](const auto& kv) { return !(kv.second > now); });
  // The loop stops at 255 entries, so the caller's insertion brings the map to 256 at most.
  while (m.size() >= ClaimMemory::kMaxEntries) {
    m.erase(std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }));
  }
}

}  // namespace

bool ClaimMemory::first_sight(std::string_view viewer, std::string_view sealed_bundle,
                              Instant now, std::chrono::nanoseconds window) {
  // Hashing keeps the bundle's part of the key at a fixed length however large the bundle is, and
  // it is done before the lock is taken.
  const auto digest = base::blake3(base::as_bytes(sealed_bundle));
  std::string key(viewer);
  key += ':';
  key += base::to_hex(base::ByteView(digest.data(), digest.size()));
  std::lock_guard lock(mutex_);
  // A repeat does not extend the entry. With a 60-second window, a match first seen at 0 is
  // refused at 50 and accepted again at 60, because an expiry of 60 is no longer later than now.
  if (auto it = matches_.find(key); it != matches_.end() && it->second > now) return false;
  make_room(matches_, now);
  matches_[key] = now + window;
  return true;
}

bool ClaimMemory::burst_due(std::string_view viewer, Instant now) {
  std::lock_guard lock(mutex_);
  // A refused request leaves the stored instant alone, so steady repeats cannot postpone the next
  // burst forever. After a burst at 10.0 s, a request at 10.6 s is refused and one at 11.0 s is
  // granted.
  if (auto it = bursts_.find(viewer); it != bursts_.end() && now - it->second < kBurstGap) {
    return false;
  }
  // Entries here hold the last burst's instant; one older than the gap no longer matters.
  std::erase_if(bursts_, [&](const auto& kv) { return !(now - kv.second < kBurstGap); });
  // Reached only when 256 viewers were all punched towards within the last gap. The one with the
  // oldest burst is then forgotten and could be granted another early; that is the price of the
  // bound.
  while (bursts_.size() >= kMaxEntries) {
    bursts_.erase(std::min_element(bursts_.begin(), bursts_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }));
  }
  bursts_[std::string(viewer)] = now;
  return true;
}

void start_claim_paths(const EnginePtr& e, const crypto::BlindCodeSecrets& slot,
                       const BlindPeerBundle& bundle, const protocol::CodeSlotMatched& matched,
                       const std::string& viewer, const UdpEndpoint& hub_addr, bool via_tcp) {
  const HubSignalTiming& t = e->env.timings.hub_signal;
  // 7. The viewer's probes carry this token; they are answered while it is registered.
  const p2p::PunchToken token = p2p::slot_punch_token(slot);
  // Registered before any punching or waiting starts, so the responder already knows the token
  // when the viewer's first probes arrive.
  e->hub().punch_tokens()->insert(token, e->steady_now() + t.punch_token_lifetime);

  // 8. Punching opens our NAT towards the viewer before either side dials.
  const UdpEndpoint seen = endpoint_of(matched.peer_reflexive_addr).value_or(UdpEndpoint());
  const std::vector<UdpEndpoint> targets =
      p2p::build_punch_targets(seen, bundle.candidates, bundle.nat_type);
  // burst_due() also records a burst, so it must come second: asked with no targets, it would use
  // up the viewer's turn for nothing. A refusal skips only the punching; the token above is still
  // registered and the acceptors below are still replaced.
  if (!targets.empty() && e->hub().claims().burst_due(viewer, e->steady_now())) {
    asio::co_spawn(asio::make_strand(e->executor),
                   p2p::send_punch_bursts(targets, t.claim_punch_interval, e->endpoint.mux, token,
                                          t.claim_punch_passes),
                   asio::detached);
    // Nested inside the same check, so the main and bypass sockets together count as one burst
    // towards this viewer.
    if (e->lan_bypass) {
      // The bypass socket is bound to the LAN interface's IPv4 address.
      std::vector<UdpEndpoint> v4;
      for (const auto& target : targets) {
        if (target.address().is_v4()) v4.push_back(target);
      }
      if (!v4.empty()) {
        asio::co_spawn(asio::make_strand(e->executor),
                       p2p::send_punch_bursts(std::move(v4), t.claim_punch_interval,
                                              e->lan_bypass->mux, token, t.claim_punch_passes),
                       asio::detached);
      }
    }
  }

  // 9. Standby acceptors: the viewer uses only its newest relay token, and the hub could hand us
  // the same claim again and again, so a viewer's newer claim replaces its older acceptors.
  if (matched.relay_session_token.empty() ||
      e->hub().mode().get() == protocol::HubMode::DirectOnly) {
    // The cancel table is untouched on this path, so acceptors from an earlier claim of this
    // viewer keep running.
    return;
  }
  // Shared because both acceptors outlive this call. It is filled in completely before they start,
  // and they see it only as const.
  auto claim = std::make_shared<StandbyRelayClaim>();
  claim->viewer = viewer;
  claim->token = matched.relay_session_token;
  claim->relay_udp = endpoint_of(matched.relay_udp_addr);
  claim->relay_tcp = endpoint_of(matched.relay_tcp_addr);
  claim->hub_addr = hub_addr;
  // One watch serves both acceptors and the table entry. Its copies share state, so a send through
  // the table's copy reaches the running acceptors.
  base::Watch<bool> cancel(false);
  // The new entry goes in first and comes back with the one it replaced. When the older pair then
  // winds down, its cleanup finds the new, uncancelled watch and leaves it in place.
  if (auto older = e->hub().standby_relays()->insert(viewer, {cancel})) {
    for (auto& c : *older) c.send(true);
  }
  // With no targets no punching was started, so there is nothing to give a head start to and the
  // UDP acceptor begins at once.
  const auto udp_stagger =
      targets.empty() ? std::chrono::milliseconds::zero() : t.udp_standby_stagger;
  const auto tls_stagger = via_tcp ? std::chrono::milliseconds::zero() : t.tls_standby_stagger;
  // Must equal the number of members spawned below. A higher count would leave the table entry
  // behind, and a lower one would cancel the acceptor still waiting.
  auto running = std::make_shared<std::atomic<int>>(2);
  asio::co_spawn(asio::make_strand(e->executor),
                 run_standby_pair_member(e, claim, true, udp_stagger, cancel, running),
                 asio::detached);
  asio::co_spawn(asio::make_strand(e->executor),
                 run_standby_pair_member(e, claim, false, tls_stagger, cancel, running),
                 asio::detached);
}

base::Task<void> run_standby_udp_relay_acceptor(EnginePtr e, ClaimPtr claim,
                                                std::chrono::milliseconds stagger,
                                                base::Watch<bool> cancel) {
  if (!co_await stagger_passed(stagger, cancel)) {
    log()->info("cancelled standby UDP blind-relay before {}ms bind stagger", stagger.count());
    co_return;
  }
  if (standby_unwanted(*e, cancel)) co_return;
  // Looked up after the stagger, so the acceptor uses the hub in operation now and not the one at
  // the time of the claim.
  const auto hub = hub_ops::operational_hub(*e);
  if (!hub) co_return;
  const auto ex = co_await asio::this_coro::executor;
  // Held here as well as by the accept task, so the address survives when a cancel discards that
  // task.
  auto relay = std::make_shared<std::optional<UdpEndpoint>>();
  auto got = co_await or_stopped(cancel, accept_at_udp_relay(e, claim, *hub, relay));
  if (!got) {
    log()->info("cancelled standby UDP blind-relay acceptor (peer already connected); sending unbind");
    // Empty when the cancel came while the relay address was still being chosen; nothing was bound
    // then, so there is nothing to unbind.
    if (*relay) send_unbind(ex, **relay, claim->token);
    co_return;
  }
  if (got->connection) {
    // No unbind on success, because the relay session now carries the connection.
    co_await hand_to_connection_handler(std::move(e), std::move(got->connection));
    co_return;
  }
  log()->info("standby UDP blind-relay acceptor closed without use: {}", got->error);
  if (got->udp_relay) send_unbind(ex, *got->udp_relay, claim->token);
}

// Follows the same steps as the UDP acceptor, stagger, recheck, hub lookup and accept, but sends
// no unbind when cancelled or failed.
base::Task<void> run_standby_wss_relay_acceptor(EnginePtr e, ClaimPtr claim,
                                                std::chrono::milliseconds stagger,
                                                base::Watch<bool> cancel) {
  constexpr std::string_view kCancelled =
      "cancelled standby WSS-443/TCP blind-relay acceptor (peer already connected)";
  if (!co_await stagger_passed(stagger, cancel)) {
    log()->info(kCancelled);
    co_return;
  }
  if (standby_unwanted(*e, cancel)) co_return;
  const auto hub = hub_ops::operational_hub(*e);
  if (!hub) co_return;
  // An empty result means the cancel won; a filled one without a connection means the relay
  // attempt itself failed, and its error is logged at the end.
  auto got = co_await or_stopped(cancel, accept_at_tls_relay(e, claim, *hub));
  if (!got) {
    log()->info(kCancelled);
    co_return;
  }
  if (got->connection) {
    co_await hand_to_connection_handler(std::move(e), std::move(got->connection));
    co_return;
  }
  log()->info("standby WSS-443/TCP blind-relay acceptor closed without use: {}", got->error);
}

base::Task<void> run_punch_responder_loop(EnginePtr e, transport::MuxUdpHandle handle) {
  const LiveRemoteEngine& engine = *e;
  // The lambda captures references to the engine and the handle. Both stay valid while the loop is
  // suspended because `e` and `handle` are coroutine parameters and live in its frame.
  auto answer = [&engine, &handle](const transport::PunchDatagram& p) {
    return answer_punch(engine, handle, p);
  };
  co_await for_each_until_shutdown(e->shutdown_watch(), handle.subscribe_punches(), answer);
}

}  // namespace tarnwick::engine::live
