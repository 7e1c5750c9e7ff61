// The path race. Everything of one race runs on one strand: the attempts, the direct connects of
// the punch attempt and the bookkeeping they share, so that state needs no locks and "the
// attempt has ended" is decided in one place before a connection is offered.
#include "engine/connect/path_race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "base/log.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/connect/punch.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/internal.hpp"
#include "protocol/uri.hpp"
#include "transport/quic/quic.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/relay/udp_relay.hpp"
#include "transport/session/connection.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using EnginePtr = std::shared_ptr<LiveRemoteEngine>;

namespace {

// Given to the parser for hub addresses without a port. race_quic_config reads just the host part
// of the result, so this port is not dialled from here.
constexpr std::uint16_t kDefaultSignalPort = 28416;

using RaceChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectionPtr)>;

// What the race shares with its attempts.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : channel(ex, kRaceChannelCapacity) {}
  RaceChannel channel;
  base::CancellationToken abort;       // the race has its answer, or gave up
  base::CancellationToken udp_failed;  // wakes the TLS-443 attempt early
};

// A sending end of the race's channel. The channel closes when the last one goes, so that the
// race learns at once that no attempt holding one can still deliver.
class RaceSender {
 public:
  explicit RaceSender(std::shared_ptr<RaceState> state) : state_(std::move(state)) {}
  // A copy would close the channel when it is destroyed, while other attempts could still deliver.
  // Sharing goes through SenderPtr instead.
  RaceSender(const RaceSender&) = delete;
  RaceSender& operator=(const RaceSender&) = delete;
  ~RaceSender() { state_->channel.close(); }

  // Hands `conn` to the race, or closes it when the race no longer takes one.
  base::Task<void> offer(ConnectionPtr conn) const {
    // Once the race is over nobody reads the channel any more, so the connection is closed here
    // instead of being left in the buffer.
    if (state_->abort.is_cancelled()) {
      conn->close("");
      co_return;
    }
    // Sends a copy of the pointer, so that `conn` can still be closed if the send fails. as_tuple
    // turns a closed channel or a cancelled send into an error code instead of an exception.
    auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, conn,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) conn->close("");
  }

 private:
  std::shared_ptr<RaceState> state_;
};
using SenderPtr = std::shared_ptr<const RaceSender>;

// Runs `task` until it ends or either token is cancelled, whichever comes first.
base::Task<void> until(base::Task<void> task, base::CancellationToken a,
                       base::CancellationToken b) {
  // The operator cancels the remaining branches as soon as one finishes. A cancelled token
  // therefore stops the task at its current suspension point, and a finished task ends the two
  // waits.
  co_await (std::move(task) || a.cancelled() || b.cancelled());
}

// Nobody awaits a task started here, so its tokens are the one way to stop it. The executor handed
// in is the race's strand, which is what keeps the shared state free of locks.
void spawn_on(const asio::any_io_executor& ex, base::Task<void> task, base::CancellationToken a,
              base::CancellationToken b) {
  asio::co_spawn(ex, until(std::move(task), std::move(a), std::move(b)), asio::detached);
}

// False for an IPv4 address in IPv6-mapped form. Callers pass addresses through unmapped() first
// where that form can occur.
bool is_v4(const UdpEndpoint& ep) { return ep.address().is_v4(); }

// Changes the address and keeps the port, so that the mapped and the plain form of one endpoint
// compare equal.
UdpEndpoint unmapped(UdpEndpoint ep) {
  ep.address(transport::unmap_v4(ep.address()));
  return ep;
}

// ---- punch attempt -----------------------------------------------------------------------------

struct PunchState {
  EnginePtr engine;
  std::shared_ptr<const PathRaceInputs> in;
  std::shared_ptr<RaceState> race;
  SenderPtr sender;
  // Ends this attempt's listeners, bursts and dials, and leaves the relay attempts running.
  // RaceState::abort is the one that ends them all.
  base::CancellationToken stop;  // the attempt has ended
  bool offered = false;
  // Kept separately for each endpoint, because the same address may be worth dialling from both
  // sockets.
  std::set<UdpEndpoint> tried_main;
  std::set<UdpEndpoint> tried_bypass;
};
using PunchPtr = std::shared_ptr<PunchState>;

// One dial of possibly many at once. The first to connect is offered to the race and the rest
// close what they got. A failed or timed-out dial ends silently, since another address or a relay
// may still succeed.
base::Task<void> race_direct_connect_attempt(PunchPtr st, bool bypass, UdpEndpoint addr) {
  const LiveRemoteEngine& e = *st->engine;
  const transport::KeloBeamEndpoint& ep = bypass ? e.lan_bypass->endpoint : e.endpoint.endpoint;
  const protocol::ConnectionPath path = transport::quic::classify_remote_path(addr);
  auto r = co_await base::with_timeout(
      transport::connect_session(ep, addr, st->in->expected_fingerprint, path),
      e.env.timings.race.direct_connect_limit);
  if (!r || !*r) co_return;
  ConnectionPtr conn = **r;
  // Several dials can finish close together. There is no suspension between this test and the
  // assignment below, so on the strand exactly one of them gets past it.
  if (st->offered || st->stop.is_cancelled()) {
    conn->close("");
    co_return;
  }
  st->offered = true;
  // The offer must be complete before stop is cancelled. This coroutine itself runs under that
  // token, so cancelling first could break off the send and lose the connection.
  co_await st->sender->offer(std::move(conn));
  st->stop.cancel();
}

// Starts a dial unless this endpoint has already tried the address. Unmapping comes first so that
// both forms of an address count as one. An address stays in the set after a failure and is not
// dialled again in this race.
void dial(const PunchPtr& st, const asio::any_io_executor& ex, bool bypass, UdpEndpoint addr) {
  addr = unmapped(addr);
  auto& tried = bypass ? st->tried_bypass : st->tried_main;
  if (!tried.insert(addr).second) return;
  spawn_on(ex, race_direct_connect_attempt(st, bypass, addr), st->stop, st->race->abort);
}

// IPv4 addresses go through the LAN-bypass endpoint first when there is one; each endpoint dials
// an address once.
void dial_both(const PunchPtr& st, const asio::any_io_executor& ex, const UdpEndpoint& addr) {
  // Both dials are spawned and run side by side; the bypass is merely started first. An IPv6
  // address goes to the main endpoint alone.
  if (is_v4(addr) && st->engine->lan_bypass) dial(st, ex, true, addr);
  dial(st, ex, false, addr);
}

base::Task<void> dial_list_after(PunchPtr st, std::vector<UdpEndpoint> list,
                                 std::chrono::milliseconds after) {
  // The delay runs under the same tokens as the dials, so an attempt that has ended before it
  // passes starts none of them.
  co_await base::sleep_for(after);
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : list) dial_both(st, ex, addr);
}

// Punch packets carrying our token announce where the host's NAT opened a path.
base::Task<void> listen_for_punches(PunchPtr st, transport::PunchReceiver rx, bool bypass) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.status == base::RecvStatus::closed) co_return;
    // A status other than ok or closed, or an empty value, does not end the subscription, so the
    // listener goes back to waiting. Just a closed receiver ends the loop.
    if (got.status != base::RecvStatus::ok || !got.value) continue;
    const transport::PunchDatagram& p = *got.value;
    // Punches of other races arrive on the same socket. The token tells which ones belong to this
    // race.
    if (p.token != st->in->punch_token) continue;
    const UdpEndpoint from = unmapped(p.from);
    if (bypass && !is_v4(from)) continue;
    // Dials from the endpoint that heard the punch, as the opened path belongs to that socket. The
    // source address need not be among the known targets: a NAT may have given the host another
    // port.
    dial(st, ex, bypass, from);
  }
}

base::Task<void> race_p2p_punch_attempt(EnginePtr engine, std::shared_ptr<const PathRaceInputs> in,
                                        std::shared_ptr<RaceState> race, SenderPtr sender) {
  const auto ex = co_await asio::this_coro::executor;
  const RaceTiming& t = engine->env.timings.race;
  auto st = std::make_shared<PunchState>();
  st->engine = engine;
  st->in = in;
  st->race = race;
  // The state now holds the sending end. It stays open as long as a listener or a dial still holds
  // the state, even after this function has returned.
  st->sender = std::move(sender);

  // Subscribed before the first burst leaves, so no answer can slip past.
  spawn_on(ex, listen_for_punches(st, engine->endpoint.mux.subscribe_punches(), false), st->stop,
           race->abort);
  if (engine->lan_bypass) {
    spawn_on(ex, listen_for_punches(st, engine->lan_bypass->mux.subscribe_punches(), true),
             st->stop, race->abort);
  }

  // Punch bursts go to IPv4 targets alone. With no such target the bursts are left out, while
  // listening and dialling go on as usual.
  std::vector<UdpEndpoint> v4;
  for (const auto& target : in->punch_targets) {
    if (is_v4(unmapped(target))) v4.push_back(unmapped(target));
  }
  if (!v4.empty()) {
    spawn_on(ex,
             p2p::send_punch_bursts(v4, t.punch_interval, engine->endpoint.mux, in->punch_token,
                                    t.punch_passes),
             st->stop, race->abort);
    if (engine->lan_bypass) {
      spawn_on(ex,
               p2p::send_punch_bursts(v4, t.punch_interval, engine->lan_bypass->mux,
                                      in->punch_token, t.punch_passes),
               st->stop, race->abort);
    }
  }

  std::vector<UdpEndpoint> fast;
  std::vector<UdpEndpoint> other;
  for (const auto& target : in->punch_targets) {
    // Both lists keep the order of the input, so the earlier targets get the places. A fast target
    // that finds its list full is dropped and does not move to the other list.
    if (p2p::is_fast_direct_candidate(target)) {
      if (fast.size() < kRaceFastTargets) fast.push_back(target);
    } else if (other.size() < kRaceOtherTargets) {
      other.push_back(target);
    }
  }
  // The two lists have separate delays, so likely quick candidates can be dialled at another time
  // than the rest. dial() removes any address that a received punch has already started.
  spawn_on(ex, dial_list_after(st, std::move(fast), t.fast_targets_after), st->stop, race->abort);
  spawn_on(ex, dial_list_after(st, std::move(other), t.other_targets_after), st->stop,
           race->abort);

  // Holds the attempt open for answers until its lifetime is over or a dial has delivered. The
  // spawned tasks watch the race's abort themselves, so they do not depend on this function
  // reaching its last line.
  co_await (base::sleep_for(t.punch_lifetime) || st->stop.cancelled());
  // Ends the listeners, the bursts and the direct connects still running.
  st->stop.cancel();
}

// ---- relay attempts ----------------------------------------------------------------------------

base::Task<void> race_udp_relay_attempt(EnginePtr engine, std::shared_ptr<const PathRaceInputs> in,
                                        transport::KeloBeamConfig config,
                                        std::shared_ptr<RaceState> race, SenderPtr sender) {
  const RaceTiming& t = engine->env.timings.race;
  // Leaves the direct paths a head start before the relay is used.
  co_await base::sleep_for(t.udp_relay_delay);
  // Without a relay address the attempt counts as failed and falls through to the signal at the
  // end, though not before the delay above has passed.
  if (in->udp_relay_addr) {
    const base::Bytes token(in->relay_session_token.begin(), in->relay_session_token.end());
    auto r = co_await base::with_timeout(
        transport::quic::connect_via_udp_relay(*in->udp_relay_addr, token, engine->identity,
                                               std::move(config), in->expected_fingerprint),
        t.udp_relay_limit);
    if (r && *r) {
      // A success returns without giving the failure signal, so the TLS-443 attempt is not started
      // early while the race takes this connection.
      co_await sender->offer(**r);
      co_return;
    }
    // An empty `r` is a timeout and is not logged; there is no error in it to read.
    if (r) log()->debug("UDP blind relay attempt failed: {}", r->error().message());
  }
  // Used as a one-time signal rather than to stop work: the TLS-443 attempt waits for it and then
  // starts without sitting out the rest of its delay.
  race->udp_failed.cancel();
}

// Chooses one link and wraps it as a connection. A WebSocket relay URL has priority; the binary
// TCP relay is used when there is none, and then needs its address. Missing inputs come back as
// errors, so the caller logs them like a failed connect.
base::Task<transport::TransportResult<ConnectionPtr>> dial_tcp443_relay(
    EnginePtr engine, std::shared_ptr<const PathRaceInputs> in, transport::KeloBeamConfig config) {
  using Result = transport::TransportResult<ConnectionPtr>;
  const std::string& token = in->relay_session_token;
  if (token.empty()) {
    co_return std::unexpected(
        transport::TransportError::unexpected_message("missing blind relay session token"));
  }
  // Descriptive text for the link. It may be empty when a WebSocket relay is used without a TCP
  // address, as that branch does not need the address to connect.
  const std::string relay_text =
      in->tcp_relay_addr ? transport::format_socket_addr(*in->tcp_relay_addr) : std::string();
  std::optional<transport::TransportResult<transport::TlsTcpConnection>> link;
  if (!in->wss_relay_url) {
    if (!in->tcp_relay_addr) {
      co_return std::unexpected(
          transport::TransportError::unexpected_message("missing TCP blind relay address"));
    }
    link = co_await transport::connect_via_binary_tcp_relay(
        *in->tcp_relay_addr, token, engine->identity, in->expected_fingerprint, relay_text);
  } else if (engine->env.relay_roots) {
    link = co_await transport::connect_via_wss_relay_with_root_store(
        *in->wss_relay_url, token, engine->env.relay_roots, engine->identity,
        in->expected_fingerprint, relay_text);
  } else {
    link = co_await transport::connect_via_wss_relay(*in->wss_relay_url, token, engine->identity,
                                                     in->expected_fingerprint, relay_text);
  }
  // Each branch above either fills `link` or returns, so it can be dereferenced without a test.
  if (!*link) co_return std::unexpected(link->error());
  const auto ex = co_await asio::this_coro::executor;
  co_return Result(transport::KeloBeamConnection::from_tls_tcp(std::move(**link), true,
                                                               std::move(config), ex));
}

// Waits its turn, then dials within its own limit. The waiting is not counted against
// tls_relay_limit.
base::Task<void> race_tls443_relay_attempt(EnginePtr engine,
                                           std::shared_ptr<const PathRaceInputs> in,
                                           transport::KeloBeamConfig config,
                                           std::shared_ptr<RaceState> race, SenderPtr sender,
                                           bool at_once) {
  const RaceTiming& t = engine->env.timings.race;
  // Whichever comes first, the delay or a failed UDP relay. With at_once there is no UDP relay
  // attempt to wait for, so the dial begins immediately.
  if (!at_once) co_await (base::sleep_for(t.tls_relay_delay) || race->udp_failed.cancelled());
  auto r = co_await base::with_timeout(dial_tcp443_relay(engine, in, std::move(config)),
                                       t.tls_relay_limit);
  if (r && *r) {
    co_await sender->offer(**r);
  } else if (r) {
    log()->debug("TLS-443 blind relay attempt failed: {}", r->error().message());
  }
}

// Starts the attempts, takes the first connection offered and shuts the rest down. It must run on
// a strand, since the attempts inherit its executor and share state without locks.
base::Task<DaemonResult<ConnectionPtr>> run_path_race(EnginePtr engine, PathRaceInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  const RaceTiming& t = engine->env.timings.race;
  // One read-only copy is shared by the attempts, which can outlive this function.
  auto in = std::make_shared<const PathRaceInputs>(std::move(inputs));
  const transport::KeloBeamConfig config =
      live::race_quic_config(engine->endpoint.endpoint.config(), hub_ops::operational_hub(*engine));
  auto race = std::make_shared<RaceState>(ex);
  SenderPtr sender = std::make_shared<const RaceSender>(race);

  // until() expects two tokens and this task has just one reason to stop, so abort is passed
  // twice.
  spawn_on(ex, race_p2p_punch_attempt(engine, in, race, sender), race->abort, race->abort);
  // Both relay attempts need the session token. Without one, `sender` stays in this function, the
  // channel remains open, and a race that finds no direct path lasts until race_limit.
  const bool relay = !in->relay_session_token.empty();
  if (relay && !in->skip_udp_relay) {
    spawn_on(ex, race_udp_relay_attempt(engine, in, config, race, sender), race->abort,
             race->abort);
  }
  if (relay) {
    // The race's own sending end goes with the TLS-443 attempt: once every attempt has ended
    // without a connection, the channel closes and the race fails without waiting out its limit.
    spawn_on(ex,
             race_tls443_relay_attempt(engine, in, config, race, std::move(sender),
                                       in->skip_udp_relay),
             race->abort, race->abort);
  }

  // Ends with a connection, with an error code once the channel is closed, or empty when the limit
  // has passed.
  auto got = co_await base::with_timeout(
      race->channel.async_receive(asio::as_tuple(asio::use_awaitable)), t.race_limit);
  // Comes before the channel is emptied: an attempt that offers a connection from now on sees the
  // token and closes it itself.
  race->abort.cancel();
  // Anything offered after the winner is a loser's connection.
  race->channel.try_receive([](boost::system::error_code, ConnectionPtr late) {
    if (late) late->close("");
  });
  // A timeout and a closed channel both fall through to the same error, because the user can do
  // nothing different about them.
  if (got) {
    auto& [ec, conn] = *got;
    if (!ec && conn) co_return conn;
  }
  co_return std::unexpected(DaemonError::ipc(std::string(kRaceFailedText)));
}

}  // namespace

namespace live {

// Returns the base configuration unchanged unless the hub is known by a DNS name, in which case
// that name becomes the TLS server name.
transport::KeloBeamConfig race_quic_config(transport::KeloBeamConfig base,
                                           const std::optional<ActiveP2pServer>& hub) {
  if (!hub) return base;
  auto hp = protocol::uri::parse_host_port(hub->signal_addr, kDefaultSignalPort);
  if (!hp) return base;
  boost::system::error_code ec;
  (void)asio::ip::make_address(hp->host, ec);
  // A failed parse as an IP address is not enough, so a dot is required as well: "localhost" is no
  // IP address but has no dot, and the configured name stays.
  const bool dns_name = ec && hp->host.find('.') != std::string::npos;
  if (dns_name) base.server_name = hp->host;
  return base;
}

}  // namespace live

base::Task<DaemonResult<ConnectionPtr>> connect_ops::race_p2p_and_relay(LiveRemoteEngine& e,
                                                                        PathRaceInputs inputs) {
  auto self = e.shared_from_this();
  // Each race gets a strand of its own, so two races do not hold each other up. `self` keeps the
  // engine alive while the race runs, and the caller resumes on its own executor with the result.
  co_return co_await asio::co_spawn(asio::make_strand(e.executor),
                                    run_path_race(self, std::move(inputs)), asio::use_awaitable);
}

}  // namespace tarnwick::engine
