// The move of a relayed session to a direct path, on loopback: a stand-in relay (an endpoint with
// the host's identity that hands its connections to the host's admission as relayed ones) gives
// the viewer a relayed session; the upgrade then finds the host's real endpoint, a scripted host
// or a silent socket among its candidates.
#include "engine/connect/relay_upgrade.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.hpp"
#include "crypto/spake2.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/session/admission.hpp"
#include "engine/testing.hpp"
#include "protocol/control.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionPath;
using protocol::ControlMsg;
using protocol::SessionMode;

constexpr std::string_view kSlotPassword = "slot-password-from-the-claim";

// A bound UDP socket on 127.0.0.1 that never answers and counts the punch packets it got.
class SilentCandidate {
 public:
  SilentCandidate() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentCandidate() { ::close(fd_); }
  SilentCandidate(const SilentCandidate&) = delete;
  SilentCandidate& operator=(const SilentCandidate&) = delete;

  UdpEndpoint addr() const { return {boost::asio::ip::make_address("127.0.0.1"), port_}; }

  // Reads what arrived so far; the punch packets among it are added up.
  std::size_t punches() {
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      const auto& tag = transport::kPunchTag;
      if (static_cast<std::size_t>(n) >= tag.size() &&
          std::equal(tag.begin(), tag.end(), buf.begin())) {
        ++punches_;
      }
    }
    return punches_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t punches_ = 0;
};

class RelayUpgradeTest : public testing::TwoEngineTest {
 protected:
  static UpgradeTiming quick() {
    UpgradeTiming t;
    t.first_wait = 50ms;
    t.retry_wait = 150ms;
    t.connect_limit = 1500ms;
    t.reply_wait = 5s;
    t.retire_first_pause = 50ms;
    t.retire_poll = 20ms;
    return t;
  }

  // A test-mode engine; `pictures`: it shows its diagnostic display (otherwise a headless host).
  std::shared_ptr<LiveRemoteEngine> start_engine(const std::string& name, bool pictures = false,
                                                 UpgradeTiming timing = quick()) {
    auto c = config(true);
    c.data_dir = root_ / name;
    c.headless_host = !pictures;
    prepare_direct_only(c.data_dir);
    auto e = env();
    e.timings.upgrade = timing;
    auto r = try_start(std::move(c), std::move(e));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  void start_relay() { relay_ = make_endpoint(host_->identity); }

  // A session of `mode` through the stand-in relay, let in by a pending credential as after a
  // claim of the host's slot (so the host leaves an upgrade ticket). The host's side of the relayed
  // connection is kept in `host_relay_conn_`.
  std::shared_ptr<OutboundSession> connect_relayed(SessionMode mode) {
    auto pending = std::make_shared<PendingPeerCredential>();
    pending->password = base::Secret(kSlotPassword);
    pending->expires_at = host_->steady_now() + 45s;
    host_->sessions().add_pending_credential(viewer_->identity->public_key_hex(), pending);
    auto accepted = std::make_shared<std::promise<ConnectionPtr>>();
    auto fut = accepted->get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(pool_),
        [](transport::KeloBeamEndpoint ep, std::shared_ptr<LiveRemoteEngine> h,
           std::shared_ptr<std::promise<ConnectionPtr>> out) -> base::Task<void> {
          auto session = co_await ep.accept();
          if (!session || !*session) {
            out->set_value(nullptr);
            co_return;
          }
          (*session)->path = ConnectionPath::RelayQuic;
          auto conn = transport::KeloBeamConnection::create(
              std::move(**session), ep.config(), co_await boost::asio::this_coro::executor);
          out->set_value(conn);
          co_await admission::handle_inbound_connection(h, conn);
        }(relay_, host_, accepted),
        boost::asio::detached);
    auto c = run(transport::connect_session(viewer_->endpoint.endpoint,
                                            loopback(relay_.local_addr()->port()),
                                            host_->fingerprint, ConnectionPath::RelayQuic));
    EXPECT_TRUE(c && *c);
    if (!c || !*c) return nullptr;
    EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
    host_relay_conn_ = fut.get();
    OutboundHandshake h;
    h.connection = **c;
    h.password = base::Secret(kSlotPassword);
    h.mode = mode;
    h.session_label = "relayed";
    auto snap = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    EXPECT_TRUE(snap && *snap) << (snap && !*snap ? snap->error().message() : "timed out");
    if (!snap || !*snap) return nullptr;
    EXPECT_EQ((*snap)->path, ConnectionPath::RelayQuic);
    EXPECT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));
    return *viewer_->sessions().outbound().get((*snap)->session_id);
  }

  RelayUpgradeRequest request_for(const OutboundSession& s, std::vector<UdpEndpoint> candidates) {
    RelayUpgradeRequest r;
    r.session_id = s.session_id;
    r.host_candidates = std::move(candidates);
    r.punch_token = {1, 2, 3, 4, 5, 6, 7, 8};
    r.expected_fingerprint = host_->fingerprint;
    r.password = base::Secret(kSlotPassword);
    r.mode = s.mode;
    return r;
  }

  UdpEndpoint host_addr() const { return loopback(host_->bound_port); }

  // Runs the viewer's job to its end.
  bool run_upgrade(RelayUpgradeRequest r, std::chrono::milliseconds limit = 30s) {
    return run_void(live::run_relay_to_p2p_upgrade(viewer_, std::move(r)), limit);
  }

  bool viewer_audited_upgrade(const base::Uuid& id, std::string_view path) {
    auto rows = viewer_->list_audit_logs(100);
    if (!rows) return false;
    const std::string message =
        "hot-upgraded session " + id.to_string() + " from Relay to " + std::string(path);
    return std::any_of(rows->begin(), rows->end(), [&](const storage::AuditLogEntry& e) {
      return e.event_type == "session" && e.outcome == "ok" && e.message == message &&
             e.path == path && !e.peer_id;
    });
  }

  static bool open(const ConnectionPtr& c) { return !c->quic_parts()->quic().close_reason(); }

  transport::KeloBeamEndpoint relay_;
  ConnectionPtr host_relay_conn_;
};

// The whole move: the session keeps its id and tasks, pictures and input go on across it, both
// sides switch, and each relayed end is kept while streams still run on it.
TEST_F(RelayUpgradeTest, ARelayedSessionMovesToTheDirectPathWithoutBeingTornDown) {
  host_ = start_engine("host", true);
  viewer_ = start_engine("viewer");
  ASSERT_TRUE(host_ && viewer_);
  start_relay();
  auto session = connect_relayed(SessionMode::Control);
  ASSERT_TRUE(session && host_relay_conn_);
  auto inbound = host_->sessions().inbound().entries().front().second;
  const ConnectionPtr viewer_relay_conn = session->current_connection();
  ASSERT_TRUE(eventually([&] { return session->frames_received->load() > 0; }));
  // Streams in progress on both ends of the relay.
  inbound->in_flight_streams->fetch_add(1);
  session->in_flight_streams->fetch_add(1);

  // Candidates as a bundle gives them: one that never answers, then the host.
  SilentCandidate silent;
  connect_ops::spawn_background_relay_to_p2p_upgrade(
      *viewer_, request_for(*session, {silent.addr(), host_addr()}));

  ASSERT_TRUE(eventually([&] {
    auto snap = viewer_->get_session_snapshot(session->session_id);
    return snap && snap->path == ConnectionPath::LanDirect;
  }));
  ASSERT_TRUE(eventually([&] {
    auto c = inbound->current_connection();
    return c && c->path() == ConnectionPath::LanDirect;
  }));
  EXPECT_EQ(viewer_->sessions().outbound().size(), 1u);
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
  EXPECT_EQ(host_->sessions().upgrade_ticket(viewer_->identity->public_key_hex()), nullptr);
  EXPECT_EQ(session->peer_addr.get(), "127.0.0.1:" + std::to_string(host_->bound_port));
  EXPECT_TRUE(eventually([&] { return viewer_audited_upgrade(session->session_id, "LanDirect"); }));
  EXPECT_NE(log_text().find("seamless zero-drop Relay -> Direct P2P/IPv6 hot upgrade completed"),
            std::string::npos);
  // Both candidates were punched (three passes each).
  EXPECT_TRUE(eventually([&] { return silent.punches() == 3; }));

  // Pictures and input keep flowing, now on the direct connection.
  const auto frames = session->frames_received->load();
  EXPECT_TRUE(eventually([&] { return session->frames_received->load() > frames + 2; }));
  protocol::InputEvent click{protocol::MouseEvent{protocol::MoveAbsolute{0, 0.25, 0.75}}};
  auto sent = run(viewer_->send_remote_input(session->session_id, click));
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE(eventually([&] { return host_->recorded_input_events().size() == 1; }));

  // The relay stays while its streams run; the viewer's end goes once its count is 0.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(open(viewer_relay_conn));
  EXPECT_TRUE(open(host_relay_conn_));
  session->in_flight_streams->fetch_sub(1);
  EXPECT_EQ(close_reason_of(host_relay_conn_), "upgraded-to-p2p");
  inbound->in_flight_streams->fetch_sub(1);
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::LanDirect);

  // A job for a session that is direct already ends before sending anything.
  SilentCandidate after;
  ASSERT_TRUE(run_upgrade(request_for(*session, {after.addr()})));
  EXPECT_EQ(after.punches(), 0u);
}

// Without a direct path: three attempts at the shortened waits, each punching every candidate,
// then the session stays on the relay with nothing left open.
TEST_F(RelayUpgradeTest, UnreachableCandidatesGetThreeAttemptsAndTheSessionStaysRelayed) {
  UpgradeTiming t = quick();
  t.connect_limit = 300ms;
  host_ = start_engine("host");
  viewer_ = start_engine("viewer", false, t);
  ASSERT_TRUE(host_ && viewer_);
  start_relay();
  auto session = connect_relayed(SessionMode::Terminal);
  ASSERT_TRUE(session);
  SilentCandidate a;
  SilentCandidate b;
  ASSERT_TRUE(run_upgrade(request_for(*session, {a.addr(), b.addr()})));
  EXPECT_TRUE(eventually([&] { return a.punches() == 9 && b.punches() == 9; }));
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_TRUE(open(session->current_connection()));
  EXPECT_TRUE(viewer_->sessions().outbound().get(session->session_id).has_value());
  EXPECT_FALSE(viewer_audited_upgrade(session->session_id, "LanDirect"));
}

// A session that is gone when the job looks for it: no punch ever leaves.
TEST_F(RelayUpgradeTest, ASessionEndedBeforeTheFirstAttemptIsNeverPunchedFor) {
  host_ = start_engine("host");
  viewer_ = start_engine("viewer");
  ASSERT_TRUE(host_ && viewer_);
  start_relay();
  auto session = connect_relayed(SessionMode::Terminal);
  ASSERT_TRUE(session);
  ASSERT_TRUE(viewer_->close_outbound_session(session->session_id, "user-disconnect"));
  SilentCandidate silent;
  ASSERT_TRUE(run_upgrade(request_for(*session, {silent.addr(), host_addr()})));
  EXPECT_EQ(silent.punches(), 0u);
  EXPECT_TRUE(viewer_->sessions().outbound().empty());
}

// The host's ticket lasts a shortened moment: its direct connection then finds none and is
// refused, the viewer closes it and keeps the relayed session.
TEST_F(RelayUpgradeTest, AnExpiredTicketIsRefusedAndNothingMoves) {
  UpgradeTiming host_timing = quick();
  host_timing.ticket_lifetime = 1ms;
  host_ = start_engine("host", false, host_timing);
  viewer_ = start_engine("viewer");
  ASSERT_TRUE(host_ && viewer_);
  start_relay();
  auto session = connect_relayed(SessionMode::Terminal);
  ASSERT_TRUE(session);
  auto inbound = host_->sessions().inbound().entries().front().second;
  ASSERT_TRUE(run_upgrade(request_for(*session, {host_addr()})));
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_EQ(inbound->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
  EXPECT_EQ(viewer_->sessions().outbound().size(), 1u);
  EXPECT_FALSE(viewer_audited_upgrade(session->session_id, "LanDirect"));
  // Each attempt was a refused password at the host.
  EXPECT_TRUE(
      eventually([&] { return host_audited("auth", "denied", "SPAKE2 auth failed (attempt 3)"); }));
}

// A scripted host with the real host's identity (so the pin holds) answers each attempt wrongly:
// every answer fails the attempt quietly, the viewer closes with "upgrade-auth-failed" where the
// host left the connection open, and the relayed session stays.
TEST_F(RelayUpgradeTest, EveryWrongAnswerFailsItsAttemptQuietly) {
  host_ = start_engine("host");
  viewer_ = start_engine("viewer");
  ASSERT_TRUE(host_ && viewer_);
  start_relay();
  auto session = connect_relayed(SessionMode::View);
  ASSERT_TRUE(session);

  const transport::KeloBeamEndpoint scripted = make_endpoint(host_->identity);
  auto other = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(other);

  auto job = boost::asio::co_spawn(
      boost::asio::make_strand(pool_),
      live::run_relay_to_p2p_upgrade(
          viewer_, request_for(*session, {loopback(scripted.local_addr()->port())})),
      boost::asio::use_future);

  const auto recv = [&](const ConnectionPtr& c) -> std::optional<ControlMsg> {
    auto r = run(c->recv_control(), 10s);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  };
  const auto ack_of = [](const crypto::IdentityKeypair& id, std::string challenge) {
    protocol::HelloAck ack;
    ack.device_id = id.device_id().as_str();
    ack.pubkey_hex = id.public_key_hex();
    ack.os = protocol::OsKind::Linux;
    ack.spake2_challenge_hex = std::move(challenge);
    return ControlMsg{ack};
  };
  // SPAKE2 as the host runs it; true when the viewer's confirmation checked out.
  const auto spake = [&](const ConnectionPtr& c, const protocol::Hello& hello) {
    const auto& own = host_->identity->public_key_bytes();
    auto viewer_key = base::from_hex(hello.pubkey_hex);
    auto started = crypto::Spake2State::start(true, base::as_bytes(std::string(kSlotPassword)),
                                              *viewer_key, base::ByteView(own.data(), own.size()));
    (void)run(c->send_control(
        ack_of(*host_->identity, base::to_hex(base::ByteView(started.message.data(), 32)))));
    auto m = recv(c);
    if (!m || !std::holds_alternative<protocol::Spake2ClientMsg>(*m)) return false;
    const auto& cm = std::get<protocol::Spake2ClientMsg>(*m);
    auto keys = std::move(started.state).finish(*base::from_hex(cm.msg_hex));
    return keys && keys->verify_peer_confirmation(*base::from_hex(*cm.client_confirm_hex));
  };

  struct Answer {
    const char* name;
    std::function<void(const ConnectionPtr&, const protocol::Hello&)> play;
    std::string viewer_close;  // empty: the host closed first
  };
  const std::vector<Answer> answers = {
      {"hello_ack with the key of another certificate",
       [&](const ConnectionPtr& c, const protocol::Hello&) {
         (void)run(c->send_control(ack_of(*other, std::string(64, '0'))));
       },
       "upgrade-auth-failed"},
      {"accepted before any confirmation",
       [&](const ConnectionPtr& c, const protocol::Hello& hello) {
         ASSERT_TRUE(spake(c, hello));
         protocol::AuthResult ok;
         ok.ok = true;
         ok.session_id = base::Uuid::random_v4();
         (void)run(c->send_control(ControlMsg{ok}));
       },
       "upgrade-auth-failed"},
      {"no ticket: the host closes",
       [&](const ConnectionPtr& c, const protocol::Hello& hello) {
         ASSERT_TRUE(spake(c, hello));
         c->close("upgrade-target-gone");
       },
       ""},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    auto accepted = run(transport::accept_session(scripted), 15s);
    ASSERT_TRUE(accepted && *accepted && **accepted);
    const ConnectionPtr conn = ***accepted;
    auto hello = recv(conn);
    ASSERT_TRUE(hello && std::holds_alternative<protocol::Hello>(*hello));
    const auto& h = std::get<protocol::Hello>(*hello);
    // The upgrade's hello: this device, the session's mode, nothing to look a slot up with.
    EXPECT_EQ(h.device_id, viewer_->device_id.as_str());
    EXPECT_EQ(h.mode, SessionMode::View);
    EXPECT_FALSE(h.blind_lookup_tag_hex || h.unattended_lookup_tag_hex || h.client_label);
    EXPECT_FALSE(h.request_trust_pair);
    a.play(conn, h);
    if (!a.viewer_close.empty()) {
      EXPECT_EQ(close_reason_of(conn), a.viewer_close);
    }
  }
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  // Three attempts at most: nobody dials again.
  auto fourth = run(transport::accept_session(scripted), 300ms);
  EXPECT_FALSE(fourth.has_value());
  EXPECT_EQ(session->current_connection()->path(), ConnectionPath::RelayQuic);
  EXPECT_TRUE(open(session->current_connection()));
  EXPECT_EQ(viewer_->sessions().outbound().size(), 1u);
}

// The retire step both sides share: it waits for the streams still on the old connection, but
// no longer than its budget.
TEST_F(RelayUpgradeTest, TheOldConnectionIsRetiredWhenItsStreamsEndOrTheBudgetRunsOut) {
  struct Case {
    const char* name;
    bool stream_stays;
  };
  for (const Case& c : {Case{"no streams", false}, Case{"a stream outlasting the budget", true}}) {
    SCOPED_TRACE(c.name);
    auto server = make_endpoint();
    auto client = make_endpoint();
    auto [near, far] = connect(client, server);
    ASSERT_TRUE(near && far);
    Counter in_flight = make_counter();
    if (c.stream_stays) in_flight->fetch_add(1);
    UpgradeTiming t = quick();
    t.retire_budget = 400ms;
    boost::asio::co_spawn(boost::asio::make_strand(pool_),
                          live::retire_relay_after_upgrade(in_flight, near, "upgraded-to-p2p", t),
                          boost::asio::detached);
    EXPECT_EQ(close_reason_of(far), "upgraded-to-p2p");
  }
}

}  // namespace
}  // namespace tarnwick::engine
