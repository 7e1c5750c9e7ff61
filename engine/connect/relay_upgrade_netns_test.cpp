// The move of a relayed session to a direct path between network namespaces: the code connect is
// won by the hub's UDP relay while UDP between the peers is dropped in the middle; lifting the drop
// then lets the background upgrade find the host directly.
#include <gtest/gtest.h>

#include "engine/connect/connect_code.hpp"
#include "engine/connect/relay_upgrade.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/netns_testing.hpp"
#include "transport/session/connection_quic.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionPath;
using test_support::UdpBlock;

constexpr std::string_view kGivenUp = "given up; it stays relayed";

class NetnsUpgradeTest : public testing::NetnsEngineTest {
 protected:
  static EngineTimings timings() {
    EngineTimings t = netns_timings();
    t.upgrade.first_wait = 400ms;
    t.upgrade.retry_wait = 1s;
    // An attempt that can reach the host must not run out of time on a loaded machine, where the
    // handshake alone has taken over a second; 10 s is well over ten times a quiet one's.
    t.upgrade.connect_limit = 10s;
    t.upgrade.retire_first_pause = 50ms;
    t.upgrade.retire_poll = 20ms;
    return t;
  }

  // Only the UDP relay can win while the drop holds (the TCP-443 attempt far off). A terminal's
  // start, a shell on the host answering over the relay, gets ten times its usual 6 s, which a
  // loaded 2-core machine has run out of.
  void start(EngineTimings t = timings()) {
    start_host_and_viewer(t, [](LiveEngineEnv& e) {
      e.timings.race.tls_relay_delay = 10s;
      e.terminal_timing.open_reply = 60s;
    });
  }

  // A code connect with UDP between the peers dropped; the drop is lifted right after it unless
  // `keep_drop`.
  std::shared_ptr<OutboundSession> connect_relayed(bool keep_drop = false) {
    EXPECT_TRUE(temp_slot_published(*host_));
    EXPECT_TRUE(lab().set_udp_block(UdpBlock::between_peers));
    auto snap = run_viewer(viewer_->connect_by_code_internal(code_request(*host_)));
    if (!keep_drop) {
      EXPECT_TRUE(lab().set_udp_block(UdpBlock::none));
    }
    EXPECT_TRUE(snap && *snap) << (snap && !*snap ? snap->error().message() : "timed out");
    if (!snap || !*snap) return nullptr;
    EXPECT_EQ((*snap)->path, ConnectionPath::RelayQuic);
    return *viewer_->sessions().outbound().get((*snap)->session_id);
  }

  std::shared_ptr<InboundSession> inbound_of(const OutboundSession& s) {
    std::shared_ptr<InboundSession> found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& [id, in] : host_->sessions().inbound().entries()) {
        if (in->peer_pubkey_hex == viewer_->identity->public_key_hex() &&
            in->current_connection()->path() == ConnectionPath::RelayQuic) {
          found = in;
        }
      }
      return found != nullptr;
    }));
    (void)s;
    return found;
  }

  bool given_up(const base::Uuid& id) {
    return log_text().find("relay-to-direct upgrade of session " + id.to_string() + " " +
                           std::string(kGivenUp)) != std::string::npos;
  }

  std::string terminal_output_until(const base::Uuid& session, const base::Uuid& term,
                                    std::string_view needle) {
    std::string all;
    eventually([&] {
      auto p = viewer_->poll_remote_terminal_output(session, term);
      if (p) all += p->text;
      return all.find(needle) != std::string::npos || !p || p->closed;
    });
    return all;
  }

  bool write(const base::Uuid& session, const base::Uuid& term, std::string text) {
    auto r = run_viewer(viewer_->write_remote_terminal(session, term, std::move(text)));
    return r && *r;
  }

  static bool open(const ConnectionPtr& c) { return !c->quic_parts()->quic().close_reason(); }
};

TEST_F(NetnsUpgradeTest, ARelayedSessionMovesToTheLanOnceUdpIsBackAndKeepsItsStreams) {
  start();
  auto session = connect_relayed(true);
  ASSERT_TRUE(session);
  const base::Uuid id = session->session_id;
  auto inbound = inbound_of(*session);
  ASSERT_TRUE(inbound);
  const ConnectionPtr viewer_old = session->current_connection();
  const ConnectionPtr host_old = inbound->current_connection();
  // Streams on the relay: a terminal (holding the host's count) opened while the drop still holds,
  // and one of the viewer's own.
  session->in_flight_streams->fetch_add(1);
  auto old_term = run_viewer(
      viewer_->open_remote_terminal_with_shell(id, 80, 24, std::nullopt), 90s);
  ASSERT_TRUE(old_term && *old_term) << (old_term ? old_term->error().message() : "timed out");
  const base::Uuid old_id = (*old_term)->term_id;
  ASSERT_TRUE(lab().set_udp_block(UdpBlock::none));

  ASSERT_TRUE(eventually(
      [&] {
        auto snap = viewer_->get_session_snapshot(id);
        return snap && snap->path == ConnectionPath::LanDirect;
      },
      60s));
  EXPECT_TRUE(eventually(
      [&] { return inbound->current_connection()->path() == ConnectionPath::LanDirect; }, 30s));
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
  EXPECT_EQ(session->peer_addr.get().rfind(std::string(test_support::kNetnsHostAddr) + ":", 0), 0u);
  EXPECT_TRUE(eventually([&] {
    auto rows = viewer_->list_audit_logs(100);
    return rows && std::any_of(rows->begin(), rows->end(), [&](const storage::AuditLogEntry& e) {
             return e.event_type == "session" && e.path == "LanDirect" &&
                    e.message ==
                        "hot-upgraded session " + id.to_string() + " from Relay to LanDirect";
           });
  }));

  // The terminal opened on the relay keeps working there; a new one runs on the direct path.
  ASSERT_TRUE(write(id, old_id, "echo old-$((20+1))\n"));
  EXPECT_NE(terminal_output_until(id, old_id, "old-21").find("old-21"), std::string::npos);
  auto new_term = run_viewer(
      viewer_->open_remote_terminal_with_shell(id, 80, 24, std::nullopt), 90s);
  ASSERT_TRUE(new_term && *new_term);
  ASSERT_TRUE(write(id, (*new_term)->term_id, "echo new-$((40+2))\n"));
  EXPECT_NE(terminal_output_until(id, (*new_term)->term_id, "new-42").find("new-42"),
            std::string::npos);
  // (The count is the session's: the new terminal would hold the relay too.)
  ASSERT_TRUE(run_viewer(viewer_->close_remote_terminal(id, (*new_term)->term_id)));
  EXPECT_TRUE(open(viewer_old));
  EXPECT_TRUE(open(host_old));

  // The old terminal's end lets the host retire its relayed end; the viewer's stream still runs.
  ASSERT_TRUE(run_viewer(viewer_->close_remote_terminal(id, old_id)));
  EXPECT_EQ(close_reason_of(host_old), "host-upgraded-to-p2p");
  EXPECT_EQ(close_reason_of(viewer_old), "host-upgraded-to-p2p");
  session->in_flight_streams->fetch_sub(1);
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::LanDirect);
  EXPECT_TRUE(viewer_->sessions().outbound().get(id).has_value());

  // A second relayed session whose ticket names the session already moved: the host finds no
  // relayed session to move and closes the connection, and this session stays relayed.
  const std::string viewer_key = viewer_->identity->public_key_hex();
  auto second = connect_relayed(true);
  ASSERT_TRUE(second);
  // The host issues the ticket after it has sent its verdict, so after the connect returns.
  std::shared_ptr<const UpgradeTicket> ticket;
  ASSERT_TRUE(eventually([&] {
    ticket = host_->sessions().upgrade_ticket(viewer_key);
    return ticket != nullptr;
  }));
  auto stale = std::make_shared<UpgradeTicket>();
  stale->session_id = id;
  stale->password = ticket->password.clone();
  stale->expires_at = ticket->expires_at;
  host_->sessions().issue_upgrade_ticket(viewer_key, stale);
  ASSERT_TRUE(lab().set_udp_block(UdpBlock::none));
  EXPECT_TRUE(eventually([&] { return given_up(second->session_id); }, 60s));
  EXPECT_EQ(host_->sessions().upgrade_ticket(viewer_key), nullptr);
  EXPECT_EQ(second->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_EQ(inbound->current_connection()->path(), ConnectionPath::LanDirect);
  EXPECT_EQ(host_->sessions().inbound().size(), 2u);
}

// The drop kept: three attempts at the shortened waits, then the session stays on the relay.
TEST_F(NetnsUpgradeTest, WithUdpStillDroppedThreeAttemptsFailAndTheRelayStays) {
  EngineTimings t = timings();
  t.upgrade.connect_limit = 800ms;  // every attempt runs into it
  start(t);
  auto session = connect_relayed(true);
  ASSERT_TRUE(session);
  const base::Uuid id = session->session_id;
  EXPECT_TRUE(eventually([&] { return given_up(id); }, 60s));
  const std::string log = log_text();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(log.find("relay-to-direct upgrade of session " + id.to_string() + ": attempt " +
                       std::to_string(n) + " of 3 failed"),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_TRUE(open(session->current_connection()));
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
}

// The host's ticket outlived (a shortened lifetime): the upgrade connection is refused as a
// wrong password, the viewer closes it, and nothing moves.
TEST_F(NetnsUpgradeTest, AfterTheTicketExpiredTheHostRefusesTheMove) {
  EngineTimings t = timings();
  t.upgrade.ticket_lifetime = 1ms;
  start(t);
  auto session = connect_relayed();
  ASSERT_TRUE(session);
  auto inbound = inbound_of(*session);
  ASSERT_TRUE(inbound);
  EXPECT_TRUE(eventually([&] { return given_up(session->session_id); }, 60s));
  EXPECT_TRUE(host_audited("auth", "denied", "SPAKE2 auth failed (attempt 3)"));
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_EQ(inbound->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::engine
