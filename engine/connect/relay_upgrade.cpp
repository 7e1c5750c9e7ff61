// The viewer's move of a relayed session to a direct path, and the retiring of the connection a
// moved session left, which host and viewer share.
#include "engine/connect/relay_upgrade.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "engine/audit.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/connect/handshake.hpp"
#include "engine/connect/punch.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "transport/quic/quic.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using protocol::ConnectionPath;

constexpr std::string_view kUpgradedLog =
    "seamless zero-drop Relay -> Direct P2P/IPv6 hot upgrade completed";

bool relayed_path(ConnectionPath p) {
  return p == ConnectionPath::RelayQuic || p == ConnectionPath::RelayTcp443;
}

base::Task<void> shutdown_begins(base::Watch<bool> shutdown) {
  co_await shutdown.wait_for(is_true);
}

// Sleeps `d`; false when the engine began to shut down first.
base::Task<bool> wait_unless_shutdown(const LiveRemoteEngine& e, std::chrono::milliseconds d) {
  co_return !co_await base::with_timeout(shutdown_begins(e.shutdown_watch()), d);
}

// The direct connects of one attempt. Everything of it runs on the attempt's strand.
struct DirectRace {
  base::CancellationToken abort;  // a connection won, or the attempt gave up
  std::size_t pending = 0;
  ConnectionPtr winner;
  base::Watch<std::uint64_t> finished{0};  // one step per connect task that ended
};

base::Task<void> until_aborted(base::Task<void> task, base::CancellationToken abort) {
  using namespace asio::experimental::awaitable_operators;
  co_await (std::move(task) || abort.cancelled());
}

base::Task<void> connect_candidate(std::shared_ptr<DirectRace> race, EnginePtr e, bool bypass,
                                   UdpEndpoint addr, std::string fingerprint,
                                   std::chrono::milliseconds limit) {
  const transport::KeloBeamEndpoint& ep = bypass ? e->lan_bypass->endpoint : e->endpoint.endpoint;
  const ConnectionPath path = transport::quic::classify_remote_path(addr);
  auto r =
      co_await base::with_timeout(transport::connect_session(ep, addr, fingerprint, path), limit);
  if (r && *r) {
    ConnectionPtr conn = **r;
    if (race->winner || race->abort.is_cancelled()) {
      conn->close("");
    } else {
      race->winner = std::move(conn);
    }
  }
  --race->pending;
  race->finished.send(race->finished.get() + 1);
}

struct UpgradeCandidates {
  std::vector<UdpEndpoint> all;  // as the connect learned them
  std::vector<UdpEndpoint> v4;   // the IPv4 ones, unmapped
};

UpgradeCandidates split_candidates(const std::vector<UdpEndpoint>& given) {
  UpgradeCandidates c;
  c.all = given;
  for (UdpEndpoint ep : given) {
    ep.address(transport::unmap_v4(ep.address()));
    if (ep.address().is_v4()) c.v4.push_back(ep);
  }
  return c;
}

// Punch, race, handshake: the authenticated direct connection, or null (nothing left open).
base::Task<ConnectionPtr> upgrade_attempt(EnginePtr e, const RelayUpgradeRequest& r,
                                          const UpgradeCandidates& c) {
  const UpgradeTiming& t = e->env.timings.upgrade;
  const auto ex = co_await asio::this_coro::executor;

  // The bursts run on their own; nothing waits for them.
  asio::co_spawn(ex,
                 p2p::send_punch_bursts(c.all, t.punch_interval, e->endpoint.mux, r.punch_token,
                                        t.punch_passes),
                 asio::detached);
  if (e->lan_bypass && !c.v4.empty()) {
    asio::co_spawn(ex,
                   p2p::send_punch_bursts(c.v4, t.punch_interval, e->lan_bypass->mux, r.punch_token,
                                          t.punch_passes),
                   asio::detached);
  }
  if (!co_await wait_unless_shutdown(*e, t.punch_pause)) co_return nullptr;

  // IPv4 candidates are dialled through the LAN-bypass endpoint too, when there is one.
  auto race = std::make_shared<DirectRace>();
  std::vector<std::pair<bool, UdpEndpoint>> dials;
  for (std::size_t i = 0; i < c.all.size() && i < t.max_candidates; ++i) {
    UdpEndpoint addr = c.all[i];
    addr.address(transport::unmap_v4(addr.address()));
    if (addr.address().is_v4() && e->lan_bypass) dials.emplace_back(true, addr);
    dials.emplace_back(false, addr);
  }
  race->pending = dials.size();
  std::uint64_t seen = race->finished.version();
  for (const auto& [bypass, addr] : dials) {
    asio::co_spawn(ex,
                   until_aborted(connect_candidate(race, e, bypass, addr, r.expected_fingerprint,
                                                   t.connect_limit),
                                 race->abort),
                   asio::detached);
  }
  while (!race->winner && race->pending > 0) {
    if (!co_await race->finished.changed(seen)) break;
  }
  race->abort.cancel();
  ConnectionPtr conn = std::move(race->winner);
  if (!conn) co_return nullptr;

  // The same exchange as a connect's, without lookup tags, label or trust request; what failed is
  // of no use to anyone, the relayed session simply stays.
  OutboundHandshake h;
  h.connection = conn;
  h.password = r.password.clone();
  h.mode = r.mode;
  h.preset = r.preset;
  h.keymap_mode = r.keymap_mode;
  auto done =
      co_await live::run_viewer_handshake(*e, h, t.reply_wait, close_reason::kUpgradeAuthFailed);
  if (!done) {
    conn->close(close_reason::kUpgradeAuthFailed);
    co_return nullptr;
  }
  co_return conn;
}

bool still_registered(const LiveRemoteEngine& e, const std::shared_ptr<OutboundSession>& s) {
  auto found = e.sessions().outbound().get(s->session_id);
  return found && *found == s && !s->stop.get();
}

base::Task<void> switch_over(EnginePtr e, std::shared_ptr<OutboundSession> s, ConnectionPtr conn) {
  const ConnectionPath new_path = conn->path();
  const std::string new_addr =
      transport::format_socket_addr(transport::unmap_v4(conn->remote_address()));
  const float new_rtt_ms = conn->stats().rtt_ms;
  protocol::PathUpgradeNotice notice{new_path, new_rtt_ms};
  protocol::ControlMsg notice_msg{notice};
  (void)co_await conn->send_control(std::move(notice_msg));

  // One lock at a time, never nested.
  ConnectionPtr old = s->connection.replace(conn);
  s->peer_addr.set(new_addr);
  s->rtt_ms->set(new_rtt_ms);
  s->conn_changed.notify_waiters();

  const std::string id = s->session_id.to_string();
  const std::string_view path_name = protocol::display_text(new_path);
  base::log_event(std::string(kEngineLogger), spdlog::level::info, kUpgradedLog,
                  {{"session_id", id},
                   {"new_path", path_name},
                   {"new_addr", new_addr},
                   {"new_rtt_ms", new_rtt_ms}});
  live::spawn_audit_log(e->db, audit::event::kSession, std::nullopt, std::string(path_name),
                        audit::outcome::kOk,
                        fmt::format(fmt::runtime(audit::msg::kHotUpgraded), id, path_name));

  // A session that ended while the handshake ran was torn down with the connection it had then;
  // the new one would be left to nobody.
  if (!still_registered(*e, s)) conn->close(close_reason::kSessionEnded);
  if (old) {
    asio::co_spawn(
        asio::make_strand(e->executor),
        live::retire_relay_after_upgrade(s->in_flight_streams, std::move(old),
                                         close_reason::kUpgradedToP2p, e->env.timings.upgrade),
        asio::detached);
  }
}

}  // namespace

namespace live {

base::Task<void> retire_relay_after_upgrade(Counter in_flight, ConnectionPtr old,
                                            std::string_view reason, UpgradeTiming timing) {
  const auto deadline = Clock::now() + timing.retire_budget;
  co_await base::sleep_for(timing.retire_first_pause);
  while (in_flight->load() != 0 && Clock::now() < deadline) {
    co_await base::sleep_for(timing.retire_poll);
  }
  old->close(reason);
}

base::Task<void> run_relay_to_p2p_upgrade(EnginePtr e, RelayUpgradeRequest r) {
  const UpgradeTiming& t = e->env.timings.upgrade;
  const UpgradeCandidates candidates = split_candidates(r.host_candidates);
  const std::string id = r.session_id.to_string();
  for (std::uint32_t n = 0; n < t.attempts; ++n) {
    if (!co_await wait_unless_shutdown(*e, n == 0 ? t.first_wait : t.retry_wait)) co_return;
    auto found = e->sessions().outbound().get(r.session_id);
    if (!found || !*found) co_return;
    std::shared_ptr<OutboundSession> session = *found;
    const ConnectionPtr current = session->current_connection();
    if (!current || !relayed_path(current->path())) co_return;
    ConnectionPtr conn = co_await upgrade_attempt(e, r, candidates);
    if (conn) {
      co_await switch_over(e, std::move(session), std::move(conn));
      co_return;
    }
    log()->info("relay-to-direct upgrade of session {}: attempt {} of {} failed", id, n + 1,
                t.attempts);
  }
  log()->info("relay-to-direct upgrade of session {} given up; it stays relayed", id);
}

}  // namespace live

void connect_ops::spawn_background_relay_to_p2p_upgrade(LiveRemoteEngine& e,
                                                        RelayUpgradeRequest request) {
  log()->info("relay-to-direct upgrade of session {} started ({} candidates)",
              request.session_id.to_string(), request.host_candidates.size());
  asio::co_spawn(asio::make_strand(e.executor),
                 live::run_relay_to_p2p_upgrade(e.shared_from_this(), std::move(request)),
                 asio::detached);
}

}  // namespace tarnwick::engine
