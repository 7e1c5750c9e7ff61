// Host admission and the viewer handshake between two engines on loopback, and scripted peers for
// what a real engine never sends.
#include "engine/session/admission.hpp"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <set>

#include "base/command.hpp"
#include "base/hex.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/spake2.hpp"
#include "crypto/unattended.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/connect/handshake.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/testing.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

using protocol::AuthMode;
using protocol::ControlMsg;
using protocol::SessionMode;
using ::testing::HasSubstr;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one text for a wrong temporary code, a wrong temporary password and a wrong unattended key,
// so the viewer does not learn which of them failed. Tests compare it whole and append the
// lock-out suffix where the failure also triggers a lock-out.
constexpr std::string_view kBadPasscode = "访问验证码、临时密码或无人值守密钥错误";
// Expected for three different refusals: a direct unattended hello while unattended access is off,
// an unattended tag that matches nothing, and a temporary hello while assist is off. Their close
// reasons and audit rows tell them apart.
constexpr std::string_view kNotEnabled = "对方已关闭临时协助或未启用无人值守接入";
// enable_unattended installs this on the host and connect_unattended sends it by default, so the
// two agree unless a test passes another secret. The unattended slot test derives its slot secrets
// from it too.
constexpr std::string_view kUnattendedPasscode = "correct-horse-battery";

// A scripted party: its key pair and the endpoint bound with that same key. Because both come from
// one identity, a hello built from `id` matches the certificate the endpoint shows, until a test
// edits the hello.
struct Peer {
  std::shared_ptr<const crypto::IdentityKeypair> id;
  transport::KeloBeamEndpoint ep;
};

// Handshake messages carry 32-byte SPAKE2 shares and confirmations as hex text, so each value
// becomes 64 characters.
std::string hex_of(const std::array<std::uint8_t, 32>& a) {
  return base::to_hex(base::ByteView(a.data(), a.size()));
}

// Common ground of the admission tests: up to two real engines, plus scripted peers that speak the
// protocol by hand. Coroutines go through run(), which blocks the test thread up to a limit; its
// result is empty on time-out, which is why callers test `r` first and `*r` second.
class AdmissionTest : public testing::EngineTest {
 protected:
  // Each name gets a data directory of its own under root_, so two engines in one test do not
  // share a database. Engines started here announce the synthetic display; the headless notice
  // test builds its config by hand to avoid that.
  std::shared_ptr<LiveRemoteEngine> start_named(const std::string& name,
                                                bool headless_host = false) {
    auto c = config(true);
    c.data_dir = root_ / name;
    c.headless_host = headless_host;
    return start(std::move(c));
  }

  // Returns void because the ASSERT macros leave the function with a plain return. Tests use host_
  // and viewer_ without further null checks after it.
  void start_pair() {
    host_ = start_named("host");
    viewer_ = start_named("viewer");
    ASSERT_TRUE(host_ && viewer_);
  }

  // Port 0 lets the system pick a free port, so several scripted peers can live in one test. The
  // identity is shared between the endpoint and the returned Peer, and endpoints_ keeps another
  // handle of the endpoint.
  Peer scripted_peer(transport::KeloBeamConfig config = {}) {
    auto id = crypto::IdentityKeypair::generate();
    EXPECT_TRUE(id);
    auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto sock = transport::bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock);
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), identity, std::move(config), pool_.get_executor());
    EXPECT_TRUE(bound);
    endpoints_.push_back(bound->first);
    return {identity, bound->first};
  }

  // Opens a direct connection but sends no hello, so the host's wait for one is running once this
  // returns. A failed dial is recorded as a test failure and gives null, which callers check
  // before they use it. LanDirect is the label this end puts on the connection.
  ConnectionPtr dial(const transport::KeloBeamEndpoint& from, const LiveRemoteEngine& to) {
    auto c = run(transport::connect_session(from, loopback(to.bound_port), std::nullopt,
                                            protocol::ConnectionPath::LanDirect));
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : nullptr;
  }

  // A hello the host accepts as it stands: id and key belong together and no lookup tag is set,
  // which makes it a direct temporary request. Tests for refusals spoil single fields of the
  // returned value.
  static protocol::Hello hello_of(const crypto::IdentityKeypair& id,
                                  SessionMode mode = SessionMode::Control) {
    protocol::Hello h;
    h.device_id = id.device_id().as_str();
    h.pubkey_hex = id.public_key_hex();
    h.os = protocol::OsKind::Windows;
    h.mode = mode;
    h.client_label = "scripted";
    return h;
  }

  // Nothing is returned both when the limit passes and when the receive itself fails, for instance
  // on a closed connection. A test that must tell these apart looks at the close reason
  // afterwards.
  std::optional<ControlMsg> recv(const ConnectionPtr& c, std::chrono::milliseconds limit = 10s) {
    auto r = run(c->recv_control(), limit);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // True when the send ended in time and reported success. Callers that expect the other side to
  // have closed already discard the result.
  bool send(const ConnectionPtr& c, ControlMsg m) {
    auto r = run(c->send_control(std::move(m)));
    return r && *r;
  }

  // Returns a copy, so a code read before a session can still be compared with the current one
  // after the host has rotated it.
  static std::string secret_text(const base::Secret& s) { return std::string(s.str()); }

  // Reads the host's code and password at the moment of the call. A request built before a
  // rotation holds the old pair, so after a temporary session a test waits for the rotation and
  // then builds a new one.
  DirectConnectRequest temp_request(const LiveRemoteEngine& host, SessionMode mode) {
    DirectConnectRequest r;
    // An address and port as target leads straight to the host, without a search of the device
    // book; the device book test replaces it with an id.
    r.target = fmt::format("127.0.0.1:{}", host.bound_port);
    r.passcode = secret_text(host.credentials().temp_code());
    r.temp_password = secret_text(host.credentials().temp_password());
    r.mode = mode;
    return r;
  }

  // The full viewer path: typed request, dial, SPAKE2 and registration. A run that does not finish
  // becomes an Ipc error with a "test:" text, so it cannot pass for a refusal, which has the kind
  // AuthDenied.
  DaemonResult<LiveSessionSnapshot> connect_temp(SessionMode mode = SessionMode::Control) {
    auto r = run(viewer_->connect_to_peer(temp_request(*host_, mode)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: connect did not finish"));
    return std::move(*r);
  }

  // The switch and the passcode are separate settings. Some refusal cases turn on the switch
  // alone, which is enough to get past the check that both kinds of access are off.
  void enable_unattended(LiveRemoteEngine& host) {
    host.credentials().set_unattended_enabled(true);
    host.credentials().replace_unattended_passcode(base::Secret(kUnattendedPasscode));
  }

  // A direct connection authenticated by the host's unattended secret.
  DaemonResult<LiveSessionSnapshot> connect_unattended(
      SessionMode mode, bool trust, std::string secret = std::string(kUnattendedPasscode)) {
    // Fills the handshake by hand and skips connect_to_peer, whose requests in these tests carry
    // temporary credentials. It needs both engines running, since it dials from the viewer's own
    // endpoint and so shows the viewer's certificate.
    OutboundHandshake h;
    h.connection = dial(viewer_->endpoint.endpoint, *host_);
    h.password = base::Secret(secret);
    h.mode = mode;
    // A fixed word in place of a slot's hex tag: it tells the host to check the secret against its
    // own unattended passcode, with no hub slot involved.
    h.unattended_lookup_tag_hex = "direct-unattended";
    // A wish, not a command: the host enrols the viewer if the session was admitted by the
    // unattended secret, and ignores the flag on a temporary session.
    h.request_trust_pair = trust;
    h.session_label = "unattended";
    h.peer_addr = fmt::format("127.0.0.1:{}", host_->bound_port);
    // Becomes the label of the trusted-peer record when the host enrols this viewer, so the
    // enrolment test looks for "viewer-box" in the record and in the audit text.
    h.client_label = "viewer-box";
    auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: handshake did not finish"));
    return std::move(*r);
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    // A steady clock keeps the limit right when the system time is changed during a test.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline: a condition that came true during the last 10 ms sleep
    // still counts, and a limit of zero still evaluates the predicate once.
    return pred();
  }

  // Ends every session of the pair and waits until the host has torn its side down.
  void end_sessions() {
    // No id means all sessions; with an id just that one ends. The two calls close with different
    // reasons, "user-disconnect-all" and "user-disconnect", which the audit tests rely on.
    viewer_->disconnect_sessions(std::nullopt);
    // An empty table does not yet mean that the temporary code has rotated. Tests that read the
    // next code wait for that change separately.
    ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().empty(); }));
  }

  // A failed query is recorded as a test failure and yields an empty list, so callers can loop
  // over the result without a check. audit_now takes the first match as the newest, so it depends
  // on the order of this list.
  std::vector<storage::AuditLogEntry> audit(LiveRemoteEngine& e) {
    auto rows = e.db->list_audit_logs(1000);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<storage::AuditLogEntry>{};
  }
  // The newest row with `text` now.
  std::optional<storage::AuditLogEntry> audit_now(LiveRemoteEngine& e, std::string_view text) {
    // The list returned by audit stays alive for the whole loop, and the matching row is copied
    // out before it goes.
    for (auto& row : audit(e)) {
      if (row.message.find(text) != std::string::npos) return row;
    }
    return std::nullopt;
  }
  // The same, waiting for it a while: the host writes some rows after its reply.
  std::optional<storage::AuditLogEntry> audit_with(LiveRemoteEngine& e, std::string_view text) {
    std::optional<storage::AuditLogEntry> row;
    // The predicate stores the row it found, so the caller gets the very row that ended the wait.
    // After the limit the result is empty and the caller's assertion reports it.
    wait_until([&] { return (row = audit_now(e, text)).has_value(); });
    return row;
  }

  // Opens a raw QUIC stream and writes `header` (nothing when empty).
  std::optional<transport::QuicBiStream> open_raw(const ConnectionPtr& conn,
                                                  std::vector<std::uint8_t> header) {
    // Connection and header are parameters of the coroutine, not captures: parameters are kept in
    // the coroutine's own frame, while captures live in the lambda object and would go with it.
    auto r =
        run([](transport::QuicConnection q,
               std::vector<std::uint8_t> h) -> base::Task<std::optional<transport::QuicBiStream>> {
          auto s = co_await q.open_bi();
          if (!s) co_return std::nullopt;
          if (!h.empty()) {
            auto w = co_await s->send.write_all(base::ByteView(h.data(), h.size()));
            if (!w) co_return std::nullopt;
          }
          // The stream goes to the caller, who keeps it open for as long as the test wants the
          // host to deal with it.
          co_return std::move(*s);
        }(conn->quic_parts()->quic(), std::move(header)));
    return r ? std::move(*r) : std::nullopt;
  }

  // The engine that admits. The test thread reads its tables, credentials and limiter directly
  // while the engine runs on the pool, so changes that follow a reply are awaited with wait_until.
  std::shared_ptr<LiveRemoteEngine> host_;
  // The engine that dials. The relay lock-out test replaces it halfway with one that has another
  // data directory, to get a second viewer in front of the same host.
  std::shared_ptr<LiveRemoteEngine> viewer_;
};

TEST_F(AdmissionTest, DirectTemporaryAdmissionRegistersBothSidesAndEndsCleanly) {
  start_pair();
  // Must be read before the session, because the last check compares it with the code the host has
  // after the session's end.
  const std::string old_code = secret_text(host_->credentials().temp_code());
  auto snap = connect_temp(SessionMode::Control);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->direction, "outbound");
  EXPECT_EQ(snap->peer_device_id, host_->device_id.formatted());
  // With no saved device for this address the typed target serves as the peer's name. A device
  // found in the book gives its saved name instead.
  EXPECT_EQ(snap->peer_name, fmt::format("127.0.0.1:{}", host_->bound_port));
  EXPECT_EQ(snap->mode, SessionMode::Control);
  EXPECT_EQ(snap->path, protocol::ConnectionPath::LanDirect);
  EXPECT_FALSE(snap->headless_host);  // the synthetic display of the test mode was announced
  // The viewer's table is searched by the viewer's own session id. The host's entry is taken from
  // the host's table below, with the id that the host uses in its audit text.
  ASSERT_TRUE(viewer_->sessions().outbound().contains(snap->session_id));

  // The viewer's connect can return before the host has finished its registration, so the host's
  // table is polled and not read once.
  ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().size() == 1; }));
  auto inbound = host_->sessions().inbound().entries().front().second;
  EXPECT_EQ(inbound->peer_device_id, viewer_->device_id.formatted());
  EXPECT_EQ(inbound->peer_pubkey_hex, viewer_->identity->public_key_hex());
  EXPECT_EQ(inbound->peer_fingerprint, viewer_->fingerprint);
  // An empty host name gives no label at all rather than an empty one. Otherwise the host keeps
  // the sanitised form, so the expected value goes through the same function.
  EXPECT_EQ(inbound->label, viewer_->hostname.empty()
                                ? std::nullopt
                                : live::sanitize_client_label(viewer_->hostname));
  EXPECT_EQ(inbound->mode, SessionMode::Control);

  // The session id in the search text ties the row to this session, whatever else the log holds.
  auto accepted = audit_with(*host_, "accepted inbound session " + inbound->session_id.to_string());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->message, "accepted inbound session " + inbound->session_id.to_string() +
                                   " (Control, unattended=false)");
  EXPECT_EQ(accepted->event_type, "session");
  EXPECT_EQ(accepted->outcome, "ok");
  // Audit rows store the plain device id, while session entries and snapshots carry the formatted
  // one. Comparing the wrong form would fail even for the right peer.
  EXPECT_EQ(accepted->peer_id, viewer_->device_id.as_str());
  EXPECT_EQ(accepted->path, "LanDirect");
  auto connected = audit_with(*viewer_, "connected outbound session");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->message,
            "connected outbound session " + snap->session_id.to_string() + " (Control)");
  EXPECT_EQ(connected->peer_id, host_->device_id.as_str());

  // The viewer leaves: the host tears down, and a direct temporary session rotates the code.
  auto host_conn = inbound->current_connection();
  end_sessions();
  // The test's own reference keeps the entry readable after it has left the host's table. The stop
  // flag is what tells the session's tasks to finish.
  EXPECT_TRUE(inbound->stop.get());
  EXPECT_TRUE(viewer_->sessions().outbound().empty());
  ASSERT_TRUE(
      wait_until([&] { return secret_text(host_->credentials().temp_code()) != old_code; }));
}

TEST_F(AdmissionTest, HostDisconnectEndsTheViewerSession) {
  start_pair();
  auto snap = connect_temp(SessionMode::View);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().size() == 1; }));
  // Session and connection are taken before the disconnect, since the entry is gone from the table
  // by the time their final state is checked.
  auto outbound = *viewer_->sessions().outbound().get(snap->session_id);
  auto conn = outbound->current_connection();
  host_->disconnect_sessions(std::nullopt);
  // The viewer's control loop owns the end: the session leaves the engine and stops its tasks.
  ASSERT_TRUE(wait_until([&] { return viewer_->sessions().outbound().empty(); }));
  EXPECT_TRUE(outbound->stop.get());
  // The host's reason reaches the viewer in the connection's close. The suffix "-all" comes from
  // the call without an id.
  EXPECT_EQ(close_reason_of(conn), "host-disconnect-all");
}

// Every admitted session leaves one audit row when it ends, naming it and what ended it.
TEST_F(AdmissionTest, EveryEndedSessionLeavesOneAuditRowWithItsCause) {
  start_pair();
  enable_unattended(*host_);
  host_->set_auth_mode(AuthMode::TempOrPermanent);
  // One way to end a session. `end` gets the viewer's session id and the viewer's end of the
  // connection; `cause` is what the host must write, including its prefix for an end that came
  // from the peer.
  struct Case {
    const char* name;
    std::function<void(const base::Uuid& viewer_side, const ConnectionPtr& conn)> end;
    std::string cause;
  };
  const Case cases[] = {
      {"viewer disconnects",
       [&](const base::Uuid& id, const ConnectionPtr&) { viewer_->disconnect_sessions(id); },
       "peer-closed: user-disconnect"},
      {"host disconnects",
       [&](const base::Uuid&, const ConnectionPtr&) {
         // The host knows the session by an id of its own, so the id is taken from the host's
         // table and not from the argument, which is the viewer's.
         host_->disconnect_sessions(host_->sessions().inbound().keys().front());
       },
       "host-disconnect"},
      {"viewer says farewell",
       [&](const base::Uuid&, const ConnectionPtr& conn) {
         // The farewell text is cleaned before it is logged: from "bye\n\x01 now" the newline and
         // the control character drop out and the space stays, which leaves "bye now" in the
         // cause.
         EXPECT_TRUE(send(conn, ControlMsg{protocol::Disconnect{"bye\n\x01 now"}}));
       },
       "peer-disconnect: bye now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unattended sessions leave the temporary code alone, so the cases can follow one another
    // without waiting for a rotation.
    auto snap = connect_unattended(SessionMode::View, false);
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().size() == 1; }));
    // Read while the session is alive, because the entry disappears with it and the audit text is
    // found by this id.
    const base::Uuid host_side = host_->sessions().inbound().keys().front();
    auto outbound = viewer_->sessions().outbound().get(snap->session_id);
    ASSERT_TRUE(outbound);
    c.end(snap->session_id, (*outbound)->current_connection());
    const std::string text = "inbound session " + host_side.to_string() + " ended";
    auto row = audit_with(*host_, text);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->message, text + " (" + c.cause + ")");
    EXPECT_EQ(row->event_type, "session");
    EXPECT_EQ(row->outcome, "ok");
    EXPECT_EQ(row->peer_id, viewer_->device_id.as_str());
    EXPECT_EQ(row->path, "LanDirect");
    ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().empty(); }));
    // Clears what the viewer may still hold when the end came from the host or from the farewell
    // message. It comes after the row was checked, so it cannot influence the cause.
    viewer_->disconnect_sessions(std::nullopt);
    // Counted once both sides are down, so a second row written by another way out of the session
    // would show up here.
    EXPECT_EQ(std::ranges::count_if(audit(*host_),
                                    [&](const auto& r) { return r.message.starts_with(text); }),
              1);
  }
}

// Run only as the child process of the next test. "exit": an engine connects, shuts down and the
// process exits at once, as a program does when it ends. "crash": a scripted viewer (idle
// time-out 1 s) is admitted, then the process is killed.
TEST_F(AdmissionTest, DISABLED_ChildViewer) {
  // The parameters arrive in the environment because the test runner owns the command line. If one
  // is missing, as when someone runs the disabled tests by hand, the test skips itself.
  const char* mode = std::getenv("TW_CHILD_MODE");
  const char* port = std::getenv("TW_CHILD_HOST_PORT");
  const char* code = std::getenv("TW_CHILD_CODE");
  const char* password = std::getenv("TW_CHILD_PASSWORD");
  if (!mode || !port || !code || !password) GTEST_SKIP() << "only run as a child process";
  const auto host_port = static_cast<std::uint16_t>(std::stoi(port));
  if (std::string_view(mode) == "crash") {
    transport::KeloBeamConfig quick;
    // QUIC applies the smaller of the two sides' idle time-outs, so this 1 s also decides when the
    // host gives up on the connection, in place of its own 18 s.
    quick.idle_timeout = 1s;
    Peer p = scripted_peer(quick);
    auto conn = run(transport::connect_session(p.ep, loopback(host_port), std::nullopt,
                                               protocol::ConnectionPath::LanDirect));
    if (!conn || !*conn || !send((**conn), ControlMsg{hello_of(*p.id, SessionMode::View)})) {
      // The exit code tells the parent which step failed: here 3 for connecting or sending the
      // hello, later 4 for the hello_ack, 5 for the secret, 6 for the exchange and 7 for the
      // verdict. The engine branch uses 2 for the start and 3 for the connect.
      std::_Exit(3);
    }
    auto ack = recv(**conn);
    if (!ack || !std::holds_alternative<protocol::HelloAck>(*ack)) std::_Exit(4);
    const auto& hello_ack = std::get<protocol::HelloAck>(*ack);
    // Both sides derive the SPAKE2 secret from the same code and password. The password is not
    // used for the exchange as typed.
    auto secret = crypto::e2ee::derive_direct_ephemeral_spake2_secret(code, password);
    if (!secret) std::_Exit(5);
    const auto& own = p.id->public_key_bytes();
    // `false` is the viewer's role; the scripted host further down passes `true`. The keys stand
    // in the same order for both roles, viewer first and host second, and must be the same on both
    // sides or the derived keys differ.
    auto started =
        crypto::Spake2State::start(false, secret->view(), base::ByteView(own.data(), own.size()),
                                   *base::from_hex(hello_ack.pubkey_hex));
    // finish uses up the state, hence the move. It combines the host's share from the hello_ack
    // with the viewer's own and yields the confirmation to send.
    auto keys = std::move(started.state).finish(*base::from_hex(*hello_ack.spake2_challenge_hex));
    if (!keys || !send(**conn, ControlMsg{protocol::Spake2ClientMsg{hex_of(started.message),
                                                                    hex_of(keys->confirmation)}})) {
      std::_Exit(6);
    }
    (void)recv(**conn);  // spake2_server_msg
    auto verdict = recv(**conn);
    if (!verdict || !std::get<protocol::AuthResult>(*verdict).ok) std::_Exit(7);
    // SIGKILL cannot be caught, so no close is sent and no destructor runs. For the host the
    // connection simply falls silent.
    std::raise(SIGKILL);
  }
  viewer_ = start_named("viewer");
  if (!viewer_) std::_Exit(2);
  DirectConnectRequest r;
  r.target = std::string("127.0.0.1:") + port;
  r.passcode = code;
  r.temp_password = password;
  r.mode = SessionMode::View;
  auto snap = run(viewer_->connect_to_peer(r), 20s);
  if (!snap || !*snap) std::_Exit(3);
  // Has to come before _Exit, which runs no destructors and no exit handlers. Without it the child
  // would end like the killed one, with no close for the host to see.
  viewer_->shutdown();
  std::_Exit(0);
}

// A viewer process that goes away leaves no session behind on the host, and an audit row that
// says how it ended. Shutting down lets its closes leave before the process does, so the host
// ends the session at once rather than after its idle time-out (18 s); a killed one is ended by
// that time-out.
TEST_F(AdmissionTest, ViewerProcessThatGoesAwayEndsTheHostsSession) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  // `signal` is the signal the child must have died from, 0 for a normal exit. `cause` is the part
  // in brackets of the host's audit row.
  struct Case {
    const char* mode;
    int signal;
    std::string cause;
  };
  // Session ids of the children already dealt with. The host and its audit log are the same for
  // both runs, so an older row would match the search text as well.
  std::set<std::string> seen;
  for (const Case& c : {Case{"exit", 0, "peer-closed: user-disconnect-all"},
                        Case{"crash", SIGKILL, "idle-timeout"}}) {
    SCOPED_TRACE(c.mode);
    // Read anew for each child, since the end of the previous child's session has rotated the
    // code.
    const std::string code = secret_text(host_->credentials().temp_code());
    // A temporary directory of its own keeps the child's files apart from those of the parent and
    // of the other child.
    const std::filesystem::path child_tmp = root_ / "child" / c.mode;
    std::filesystem::create_directories(child_tmp);
    base::CommandSpec spec;
    // The link names the running test binary, so the child is this same program with a filter that
    // picks the one disabled test.
    spec.program = std::filesystem::read_symlink("/proc/self/exe");
    spec.args = {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=AdmissionTest.DISABLED_ChildViewer"};
    spec.env = {std::string("TW_CHILD_MODE=") + c.mode,
                "TW_CHILD_HOST_PORT=" + std::to_string(host_->bound_port), "TW_CHILD_CODE=" + code,
                "TW_CHILD_PASSWORD=" + secret_text(host_->credentials().temp_password()),
                "TMPDIR=" + child_tmp.string()};
    // Leaves room above the child's own limit of 20 s for its connect, so that a slow child
    // reports by its exit code instead of being cut off here.
    spec.timeout = 60s;
    base::ProcessCommandRunner runner;
    auto out = runner.run(spec);
    ASSERT_TRUE(out) << out.error().message();
    // The signal tells the two cases apart. The exit code is expected to be 0 in both, for the
    // killed child too.
    ASSERT_EQ(out->term_signal, c.signal) << out->stdout_text;
    ASSERT_EQ(out->exit_code, 0) << out->stdout_text;
    // The host writes its row after the verdict, which a killed child may not outlive: the row
    // is waited for, and must be this child's, not the one before it.
    const std::string accepted_prefix = "accepted inbound session ";
    std::string id;
    ASSERT_TRUE(wait_until([&] {
      auto row = audit_now(*host_, accepted_prefix);
      if (!row) return false;
      // A UUID in text form has 36 characters, 32 hex digits and 4 dashes. The cut removes the
      // mode and the unattended flag that follow it in the message.
      id = row->message.substr(accepted_prefix.size(), 36);
      return !seen.contains(id);
    })) << "no accepted row for this child";
    seen.insert(id);
    // Real time: the 1 s idle time-out of the killed viewer, with room for a loaded machine, yet
    // below the 18 s a host waits for a connection that went silent by its own time-out.
    EXPECT_TRUE(wait_until([&] { return host_->sessions().inbound().empty(); }, 14s));
    auto row = audit_with(*host_, "inbound session " + id + " ended");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->message, "inbound session " + id + " ended (" + c.cause + ")");
    // The session's end rotated the code the next child uses.
    ASSERT_TRUE(wait_until([&] { return secret_text(host_->credentials().temp_code()) != code; }));
  }
}

// What a scripted viewer sends, and what the host must answer.
struct RefusalCase {
  // One refusal, run in this order: `setup` changes the host, `edit_hello` spoils the hello,
  // `second` answers the hello_ack, and the remaining fields say what must come back. An empty
  // function means that the step is left out.
  const char* name;
  std::function<void(LiveRemoteEngine&)> setup;
  std::function<void(protocol::Hello&, const Peer&)> edit_hello;
  // After the hello_ack, when set: what the viewer sends next.
  std::function<std::optional<ControlMsg>(const protocol::HelloAck&, const Peer&,
                                          const LiveRemoteEngine&)>
      second;
  std::optional<std::string> text;  // the auth_result's error; none: no reply at all
  // The reason in the host's close. It is checked in all cases, and for those without a text it is
  // the one thing the viewer is told.
  std::string reason;
  // The message of the audit row, or none, in which case the log is not looked at.
  std::optional<std::string> audit;
  // Whether the refusal counts as a failed login on the viewer's key. Broken hellos and missing
  // messages do not; a wrong secret and a request for access that is off do.
  bool counted = false;
};

TEST_F(AdmissionTest, RefusalsCarryTheirTextsReasonsAuditAndCounting) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  // A foreign identity. Its public key and device id are valid and belong together, so a refusal
  // of them can only come from the comparison with the certificate.
  auto other = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(other);
  const std::string other_key = other->public_key_hex();
  const std::string other_id = other->device_id().as_str();
  // Runs a correct exchange with the wrong password. SPAKE2 itself raises no error then: both
  // sides finish, but with different keys, and the mismatch appears when the host checks the
  // confirmation.
  auto wrong_confirm = [](const protocol::HelloAck& ack, const Peer& p,
                          const LiveRemoteEngine&) -> std::optional<ControlMsg> {
    auto challenge = base::from_hex(*ack.spake2_challenge_hex);
    auto host_key = base::from_hex(ack.pubkey_hex);
    const auto& own = p.id->public_key_bytes();
    auto started = crypto::Spake2State::start(false, base::as_bytes("not-the-password"),
                                              base::ByteView(own.data(), own.size()), *host_key);
    auto keys = std::move(started.state).finish(*challenge);
    protocol::Spake2ClientMsg m;
    m.msg_hex = hex_of(started.message);
    m.client_confirm_hex = hex_of(keys->confirmation);
    return ControlMsg{m};
  };
  const std::vector<RefusalCase> cases = {
      {"access disabled",
       [](LiveRemoteEngine& e) { e.set_assist_enabled(false); },
       {},
       {},
       "对方已关闭临时协助且未开启无人值守接入",
       "access-disabled",
       "inbound access disabled (assist and unattended both off)"},
      {"pubkey not hex",
       {},
       [](protocol::Hello& h, const Peer&) { h.pubkey_hex = "zz"; },
       {},
       std::nullopt,
       "invalid-pubkey",
       "invalid client Ed25519 pubkey hex in Hello"},
      {"pubkey too short",
       {},
       [](protocol::Hello& h, const Peer&) { h.pubkey_hex = "abcd"; },
       {},
       std::nullopt,
       "invalid-pubkey",
       "invalid client Ed25519 pubkey length in Hello"},
      {"key of another certificate",
       {},
       [&](protocol::Hello& h, const Peer&) {
         // Both fields change so that they agree with each other and differ from the certificate
         // alone. The next case changes just the id and must get the same refusal.
         h.pubkey_hex = other_key;
         h.device_id = other_id;
       },
       {},
       "客户端身份公钥与证书指纹不匹配",
       "identity-mismatch",
       "client Hello pubkey/device_id does not match TLS Ed25519 peer certificate"},
      {"device id of another key",
       {},
       [&](protocol::Hello& h, const Peer&) { h.device_id = other_id; },
       {},
       "客户端身份公钥与证书指纹不匹配",
       "identity-mismatch",
       "client Hello pubkey/device_id does not match TLS Ed25519 peer certificate"},
      {"direct unattended while off",
       {},
       [](protocol::Hello& h, const Peer&) { h.unattended_lookup_tag_hex = "direct-unattended"; },
       {},
       std::string(kNotEnabled),
       "unattended-disabled",
       "direct-unattended probe rejected (unattended disabled)",
       true},
      {"unknown unattended tag",
       [](LiveRemoteEngine& e) { e.credentials().set_unattended_enabled(true); },
       [](protocol::Hello& h, const Peer&) { h.unattended_lookup_tag_hex = "00ff"; },
       {},
       std::string(kNotEnabled),
       "unattended-denied",
       "unattended lookup tag rejected (disabled or mismatch)",
       true},
      {"assist off, nothing else matches",
       [](LiveRemoteEngine& e) {
         // Unattended access is turned on so that the host does not stop at its first check,
         // "access-disabled". The hello carries no tag, so it goes on to the temporary check and
         // fails there.
         e.set_assist_enabled(false);
         e.credentials().set_unattended_enabled(true);
       },
       {},
       {},
       std::string(kNotEnabled),
       "assist-disabled",
       "direct temporary assist rejected (assist disabled)"},
      {"ping instead of the SPAKE2 message",
       {},
       {},
       [](const protocol::HelloAck&, const Peer&, const LiveRemoteEngine&) {
         // A valid message of the wrong kind counts as no SPAKE2 message: the host closes without
         // an auth_result and without a failure on the limiter.
         return std::optional<ControlMsg>(ControlMsg{protocol::Ping{1, 2}});
       },
       std::nullopt,
       "missing-spake2-client",
       std::nullopt},
      {"SPAKE2 message without confirmation",
       {},
       {},
       [](const protocol::HelloAck&, const Peer&, const LiveRemoteEngine&) {
         // A SPAKE2 message without confirmation proves nothing about the password, so it is
         // handled like a missing message and not like a wrong password.
         return std::optional<ControlMsg>(
             ControlMsg{protocol::Spake2ClientMsg{"00", std::nullopt}});
       },
       std::nullopt,
       "missing-spake2-client",
       std::nullopt},
      {"SPAKE2 message not hex",
       {},
       {},
       [](const protocol::HelloAck&, const Peer&, const LiveRemoteEngine&) {
         // With a confirmation present, 64 digits for 32 bytes, the message counts as an attempt.
         // Its unreadable share is then answered exactly like a wrong password, and counted.
         return std::optional<ControlMsg>(
             ControlMsg{protocol::Spake2ClientMsg{"xyz", std::string(64, '0')}});
       },
       std::string(kBadPasscode),
       "bad-passcode",
       "SPAKE2 auth failed (attempt 1)",
       true},
      {"wrong password",
       {},
       {},
       wrong_confirm,
       std::string(kBadPasscode),
       "bad-passcode",
       "SPAKE2 auth failed (attempt 1)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine, so what an earlier case switched is put back first. Assist on
    // and unattended off is the state that the cases without `setup` assume.
    host_->set_assist_enabled(true);
    host_->credentials().set_unattended_enabled(false);
    host_->rate_limiter->record_success("ip:127.0.0.1");
    if (c.setup) c.setup(*host_);
    // A new identity for each case starts with no failures under its peer key, which the probe at
    // the end of the loop depends on.
    Peer p = scripted_peer();
    auto conn = dial(p.ep, *host_);
    ASSERT_TRUE(conn);
    auto hello = hello_of(*p.id);
    if (c.edit_hello) c.edit_hello(hello, p);
    ASSERT_TRUE(send(conn, ControlMsg{hello}));
    // Cases with a second step pass the hello and must get a hello_ack. The others are refused on
    // the hello alone, so the first thing they read is the final answer or the end.
    if (c.second) {
      auto ack = recv(conn);
      ASSERT_TRUE(ack && std::holds_alternative<protocol::HelloAck>(*ack));
      const auto& hello_ack = std::get<protocol::HelloAck>(*ack);
      EXPECT_EQ(hello_ack.device_id, host_->device_id.as_str());
      EXPECT_EQ(hello_ack.auth_required, AuthMode::TempCodeOnly);
      ASSERT_EQ(hello_ack.displays.size(), 1u);
      EXPECT_EQ(hello_ack.displays[0].name, "Headless Test Display");
      auto next = c.second(hello_ack, p, *host_);
      ASSERT_TRUE(next);
      (void)send(conn, *next);  // the host may close on its datagram copy first
    }
    auto reply = recv(conn);
    if (c.text) {
      ASSERT_TRUE(reply && std::holds_alternative<protocol::AuthResult>(*reply));
      const auto& r = std::get<protocol::AuthResult>(*reply);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, *c.text);
      EXPECT_FALSE(r.session_id);
      // One failure is below the threshold, so no lock-out time is given even for counted
      // refusals.
      EXPECT_FALSE(r.lockout_secs);
    } else {
      // Without a text the receive may end empty or bring something else; just an auth_result is
      // ruled out.
      EXPECT_FALSE(reply && std::holds_alternative<protocol::AuthResult>(*reply));
    }
    EXPECT_EQ(close_reason_of(conn), c.reason);
    if (c.audit) {
      auto row = audit_with(*host_, *c.audit);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->event_type, "auth");
      EXPECT_EQ(row->outcome, "denied");
      // A refused connection is logged with the peer's address and port in the path column,
      // whereas an accepted session has its connection path there.
      EXPECT_EQ(row->path, fmt::format("127.0.0.1:{}", p.ep.local_addr()->port()));
      // The row for disabled access names no peer. The others record the device id as the hello
      // claimed it, even where that id belongs to another key.
      if (std::string_view(c.reason) == "access-disabled") {
        EXPECT_FALSE(row->peer_id);
      } else {
        EXPECT_EQ(row->peer_id, hello.device_id);
      }
    }
    // Counted refusals have already put one failure on the viewer's key.
    const auto probe = host_->rate_limiter->record_failure("peer:" + p.id->device_id().as_str());
    // The probe is itself a failure and adds one: a counted refusal gives 1 + 1 = 2, an uncounted
    // one 0 + 1 = 1.
    EXPECT_EQ(probe.failures, c.counted ? 2u : 1u);
    EXPECT_TRUE(host_->sessions().inbound().empty());
  }
}

TEST_F(AdmissionTest, FiveWrongPasswordsLockTheViewerOut) {
  start_pair();
  // One viewer repeats the attempt, so its failures add up under one peer key. The code is right
  // and just the password is wrong, and since no session comes about, the code does not rotate in
  // between.
  auto wrong = temp_request(*host_, SessionMode::Control);
  wrong.temp_password = "wrong-password";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = run(viewer_->connect_to_peer(wrong), 20s);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), DaemonError::Kind::AuthDenied);
    // The fifth failure imposes the first lock-out, 30 s, and says so.
    EXPECT_EQ(r->error().detail(), attempt < 5
                                       ? std::string(kBadPasscode)
                                       : std::string(kBadPasscode) + "（已触发防爆破锁定 30 秒）");
    EXPECT_TRUE(audit_with(*host_, fmt::format("SPAKE2 auth failed (attempt {})", attempt)));
  }
  // Now even the right password is refused before any SPAKE2 work, without a new failure.
  for (int again = 0; again < 2; ++again) {
    // This request carries the valid password, so the refusal can come from the lock-out alone.
    auto r = run(viewer_->connect_to_peer(temp_request(*host_, SessionMode::Control)), 20s);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), DaemonError::Kind::AuthDenied);
    // The remaining seconds depend on how long the test took, so the text is compared before and
    // after the number.
    EXPECT_THAT(r->error().detail(),
                ::testing::StartsWith("失败次数过多，已触发防爆破锁定（已触发防爆破锁定 "));
    EXPECT_THAT(r->error().detail(), ::testing::EndsWith(" 秒）"));
  }
  auto locked = audit_with(*host_, "rate-limited lockout active (retry_after_secs=");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->peer_id, viewer_->device_id.as_str());
  // Looks once instead of waiting, because the row must be absent and a wait would run its full
  // limit. The lock-out row found above shows that the host had already dealt with a locked
  // attempt.
  EXPECT_FALSE(audit_now(*host_, "SPAKE2 auth failed (attempt 6)"));
  EXPECT_TRUE(host_->sessions().inbound().empty());
}

TEST_F(AdmissionTest, AuthModeDecidesWhichCredentialsAdmit) {
  start_pair();
  enable_unattended(*host_);
  // One access mode and its effect on both kinds of secret. A text is the refusal the viewer must
  // see; no value means the session must be admitted.
  struct Row {
    AuthMode mode;
    std::optional<std::string> temporary;   // refusal text, none when admitted
    std::optional<std::string> unattended;  // the same for the unattended secret
  };
  const std::string trusted_only = "对方仅允许受信任设备连接";
  const std::string manual =
      "对方要求手动批准连接，当前版本尚不支持手动批准，请对方更改访问验证方式";
  // The temporary and unattended modes each admit their own kind, and the combined mode both. The
  // trusted mode refuses this viewer because it has no record yet, and the manual mode refuses
  // both kinds.
  const std::vector<Row> rows = {
      {AuthMode::TempCodeOnly, std::nullopt, "对方仅允许使用临时验证码和临时密码连接"},
      {AuthMode::PermanentPassword, "对方仅允许使用无人值守密钥连接", std::nullopt},
      {AuthMode::TempOrPermanent, std::nullopt, std::nullopt},
      {AuthMode::TrustedPubkeyOnly, trusted_only, trusted_only},
      {AuthMode::ManualApprove, manual, manual},
  };
  // Either the session is admitted and ended again, so that the next row starts with none running,
  // or the refusal must match in kind and in full text.
  auto check = [&](const DaemonResult<LiveSessionSnapshot>& r,
                   const std::optional<std::string>& refusal) {
    if (!refusal) {
      ASSERT_TRUE(r) << r.error().message();
      end_sessions();
      return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::AuthDenied);
    EXPECT_EQ(r.error().detail(), *refusal);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(protocol::wire_text(row.mode)));
    // Set on the running host, so the mode applies to the next connection without a restart.
    host_->set_auth_mode(row.mode);
    check(connect_temp(SessionMode::Control), row.temporary);
    check(connect_unattended(SessionMode::Control, false), row.unattended);
  }
  EXPECT_TRUE(audit_with(*host_, "auth_mode temp_code_only rejects unattended credentials"));
  EXPECT_TRUE(audit_with(*host_, "auth_mode permanent_password rejects temporary credentials"));
  EXPECT_TRUE(audit_with(*host_, "auth_mode manual_approve has no approval step"));
  // Mode refusals are no failed logins.
  EXPECT_EQ(host_->rate_limiter->record_failure("peer:" + viewer_->device_id.as_str()).failures,
            1u);
  // The probe just above has recorded a failure of its own. Clearing it lets the trusted viewer
  // start again from zero.
  host_->rate_limiter->record_success("peer:" + viewer_->device_id.as_str());

  // A trusted viewer gets in with either secret; a wrong secret is still wrong.
  storage::TrustedPeerRecord trusted;
  // The public key is what the host looks the viewer up by. The allowed modes must include the
  // mode requested below, or the policy would refuse the session although the peer is trusted.
  trusted.pubkey_hex = viewer_->identity->public_key_hex();
  trusted.label = "known viewer";
  trusted.fingerprint = viewer_->fingerprint;
  trusted.allowed_modes = {SessionMode::Control};
  trusted.added_at = base::utc_now();
  // Written straight to the host's database, which skips enrolment and shows that the host
  // consults the record at connect time.
  ASSERT_TRUE(host_->db->upsert_trusted_peer(trusted));
  host_->set_auth_mode(AuthMode::TrustedPubkeyOnly);
  check(connect_temp(SessionMode::Control), std::nullopt);
  check(connect_unattended(SessionMode::Control, false), std::nullopt);
  // Being trusted does not replace the secret: the trusted mode asks for both the record and a
  // valid credential.
  check(connect_unattended(SessionMode::Control, false, "another-passcode-x"),
        std::string(kBadPasscode));
}

TEST_F(AdmissionTest, UnattendedViewerIsEnrolledAndHeldToItsModes) {
  start_pair();
  enable_unattended(*host_);
  host_->set_auth_mode(AuthMode::TempOrPermanent);
  const std::string viewer_key = viewer_->identity->public_key_hex();

  // A temporary session asking for trust enrols nothing.
  {
    // Built by hand because connect_unattended sets the unattended tag. With no tag here, the host
    // takes the same trust request as part of a temporary session.
    OutboundHandshake h;
    h.connection = dial(viewer_->endpoint.endpoint, *host_);
    auto secret = crypto::e2ee::derive_direct_ephemeral_spake2_secret(
        secret_text(host_->credentials().temp_code()),
        secret_text(host_->credentials().temp_password()));
    ASSERT_TRUE(secret);
    h.password = std::move(*secret);
    h.request_trust_pair = true;
    auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    ASSERT_TRUE(r && *r) << (r ? r->error().message() : "time-out");
    // Two layers again: the outer says that the query worked, the inner whether a record exists.
    // Testing the outer alone would let a stored record pass unnoticed.
    auto none = host_->db->get_trusted_peer(viewer_key);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    end_sessions();
  }

  auto r = connect_unattended(SessionMode::Control, true);
  ASSERT_TRUE(r) << r.error().message();
  // Read without waiting, so the test also requires that the host has stored the record by the
  // time the viewer's connect returns.
  auto record = host_->db->get_trusted_peer(viewer_key);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->label, "viewer-box");
  EXPECT_EQ((*record)->device_id, viewer_->device_id.as_str());
  EXPECT_EQ((*record)->fingerprint, viewer_->fingerprint);
  // Enrolment grants five modes although the session asked for Control alone. The vectors are
  // compared in order, so a changed order fails as well.
  EXPECT_EQ(
      (*record)->allowed_modes,
      (std::vector<SessionMode>{SessionMode::Control, SessionMode::View, SessionMode::Terminal,
                                SessionMode::File, SessionMode::Forward}));
  // Enrolment does not give access to the rest of the host's network. That takes a later change of
  // the record.
  EXPECT_FALSE((*record)->allow_lan_bastion);
  EXPECT_EQ(host_->trusted_peer_count(), 1u);
  // The mode in this row is that of the enrolling session, not the list of modes the record
  // allows.
  auto enrolled = audit_with(
      *host_, "enrolled trusted peer 'viewer-box' (fp=" + viewer_->fingerprint + ", mode=Control)");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->event_type, "trust_peer");
  auto accepted = audit_with(*host_, "(Control, unattended=true)");
  ASSERT_TRUE(accepted);
  end_sessions();

  // Narrowed to view: a control request is refused by the policy, a view request admitted.
  auto narrowed = **record;
  // The copy keeps the key of the record, so the upsert replaces the existing entry instead of
  // adding one.
  narrowed.allowed_modes = {SessionMode::View};
  ASSERT_TRUE(host_->db->upsert_trusted_peer(narrowed));
  // The secret is still right, so this refusal comes from the peer's policy. The text names the
  // mode that was asked for.
  auto refused = connect_unattended(SessionMode::Control, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "受信任设备策略不允许当前会话模式 (Control)");
  EXPECT_TRUE(
      audit_with(*host_, "trusted peer 'viewer-box' mode Control denied by allowed_modes policy"));
  auto view = connect_unattended(SessionMode::View, false);
  ASSERT_TRUE(view) << view.error().message();
  auto touched = host_->db->get_trusted_peer(viewer_key);
  ASSERT_TRUE(touched && *touched);
  EXPECT_TRUE((*touched)->last_seen_at);
}

TEST_F(AdmissionTest, BadStreamsEndAloneAndLaterStreamsAreServed) {
  start_pair();
  auto snap = connect_temp(SessionMode::View);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().size() == 1; }));
  // The viewer's end of the connection. The streams below are opened on it directly, past the
  // viewer engine, so that malformed ones can be sent.
  auto conn = (*viewer_->sessions().outbound().get(snap->session_id))->current_connection();

  // A stream that never names its channel, one with an unknown channel, one on channel 2.
  auto silent = open_raw(conn, {});
  ASSERT_TRUE(silent);
  auto unknown = open_raw(conn, {9});
  ASSERT_TRUE(unknown);
  auto cursor = run(conn->open_service_stream(protocol::ChannelId::AudioCursor));
  ASSERT_TRUE(cursor && *cursor);

  // A terminal request on the same session is still answered.
  auto pty = run(conn->open_service_stream(protocol::ChannelId::Terminal));
  ASSERT_TRUE(pty && *pty);
  const auto term_id = base::Uuid::random_v4();
  // Asks for a terminal of 80 columns and 24 rows under an id chosen by the viewer. The answer
  // must repeat that id.
  protocol::WireMessage open{protocol::PtyMsg{protocol::PtyOpen{term_id, 80, 24, std::nullopt}}};
  ASSERT_TRUE(run((*pty)->send_message(open, 1)));
  auto reply = run((*pty)->recv_message(), 10s);
  ASSERT_TRUE(reply && *reply);
  const auto* msg = std::get_if<protocol::PtyMsg>(&**reply);
  ASSERT_TRUE(msg);
  // The refusal is a message on the stream and not a reset: a close with the same id, the exit
  // code -1 and a reason that can be shown to the user.
  const auto* closed = std::get_if<protocol::PtyClose>(msg);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->term_id, term_id);
  EXPECT_EQ(closed->exit_code, -1);
  EXPECT_TRUE(closed->reason && !closed->reason->empty());

  // And the bulk channel answers each kind of first request with its own refusal.
  auto bulk = run(conn->open_service_stream(protocol::ChannelId::BulkData));
  ASSERT_TRUE(bulk && *bulk);
  const auto tunnel_id = base::Uuid::random_v4();
  protocol::WireMessage tunnel{protocol::PortForwardMsg{
      protocol::OpenTunnel{tunnel_id, protocol::ForwardProto::Tcp, "127.0.0.1", 22}}};
  ASSERT_TRUE(run((*bulk)->send_message(tunnel, 1)));
  auto opened = run((*bulk)->recv_message(), 10s);
  ASSERT_TRUE(opened && *opened);
  const auto* pf = std::get_if<protocol::PortForwardMsg>(&**opened);
  // A refused tunnel is answered with the same message type as an opened one. The `ok` flag makes
  // the difference, so checking the type alone would not be enough.
  ASSERT_TRUE(pf && std::holds_alternative<protocol::TunnelOpened>(*pf));
  EXPECT_EQ(std::get<protocol::TunnelOpened>(*pf).tunnel_id, tunnel_id);
  EXPECT_FALSE(std::get<protocol::TunnelOpened>(*pf).ok);

  // Needs a new stream, because the first request on a bulk stream decides what the stream is used
  // for.
  auto files = run(conn->open_service_stream(protocol::ChannelId::BulkData));
  ASSERT_TRUE(files && *files);
  // The request number 7 comes back in the error, which is how a viewer matches an answer to its
  // question.
  protocol::WireMessage list{protocol::FileTransferMsg{protocol::ListDir{7, "/"}}};
  ASSERT_TRUE(run((*files)->send_message(list, 1)));
  auto listed = run((*files)->recv_message(), 10s);
  ASSERT_TRUE(listed && *listed);
  const auto* ft = std::get_if<protocol::FileTransferMsg>(&**listed);
  ASSERT_TRUE(ft && std::holds_alternative<protocol::FileError>(*ft));
  EXPECT_EQ(std::get<protocol::FileError>(*ft).req_id, 7u);

  // Nothing of this touched the session, and the streams were released.
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
  EXPECT_TRUE(viewer_->sessions().outbound().contains(snap->session_id));
  auto inbound = host_->sessions().inbound().entries().front().second;
  // The count returns to zero while this test still holds its ends of the streams, so the host's
  // release does not depend on the viewer letting go.
  EXPECT_TRUE(wait_until([&] { return inbound->in_flight_streams->load() == 0; }));
}

TEST_F(AdmissionTest, SilentViewerIsDroppedAfterSixSeconds) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  Peer p = scripted_peer();
  auto conn = dial(p.ep, *host_);
  ASSERT_TRUE(conn);
  // No hello at all ends with the same reason as an unreadable one. There is no auth_result first.
  EXPECT_EQ(close_reason_of(conn), "bad-hello");

  // The same after a hello: no SPAKE2 message within 6 s.
  auto conn2 = dial(p.ep, *host_);
  ASSERT_TRUE(send(conn2, ControlMsg{hello_of(*p.id)}));
  auto ack = recv(conn2);
  ASSERT_TRUE(ack && std::holds_alternative<protocol::HelloAck>(*ack));
  EXPECT_EQ(close_reason_of(conn2), "missing-spake2-client");
}

// The handshake's receives keep their time limits without racing a timer: the limit closes the
// connection, which ends the receive; a message in time is returned and the connection stays.
TEST_F(AdmissionTest, HandshakeReceivesEndAtTheirLimitAndCloseTheConnection) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  Peer p = scripted_peer();
  auto silent = dial(p.ep, *host_);
  ASSERT_TRUE(silent);
  // The limit of 200 ms belongs to the receive and the 10 s to the test. A result within the 10 s
  // shows that the receive ended by itself.
  auto none = run(live::recv_control_within(silent, 200ms, "test-limit"), 10s);
  ASSERT_TRUE(none) << "the receive ended";
  EXPECT_FALSE(*none);
  // The send fails because reaching the limit closed the connection and did not merely abandon the
  // receive.
  EXPECT_FALSE(send(silent, ControlMsg{protocol::Ping{}}));

  auto answered = dial(p.ep, *host_);
  ASSERT_TRUE(send(answered, ControlMsg{hello_of(*p.id)}));
  auto ack = run(live::recv_control_within(answered, 2s, "test-limit"), 10s);
  ASSERT_TRUE(ack && *ack && **ack);
  EXPECT_TRUE(std::holds_alternative<protocol::HelloAck>(***ack));
  // 2.5 s lies past the receive's 2 s, when a timer left running would have closed the connection,
  // and well before the 6 s at which the host closes it.
  std::this_thread::sleep_for(2500ms);  // past the limit (the host waits 6 s for the next message)
  auto* parts = answered->quic_parts();
  ASSERT_NE(parts, nullptr);
  const transport::QuicConnection quic = parts->quic();
  auto closed = run(
      [quic]() -> base::Task<transport::QuicConnectionError> {
        co_return co_await quic.closed();
      }(),
      200ms);
  // An empty result is the good one: the wait for a close ran out after 200 ms, so the connection
  // is still open.
  EXPECT_FALSE(closed) << "closed: " << closed->detail;
}

TEST_F(AdmissionTest, DirectTargetsByDeviceBookAndTheirFailures) {
  start_pair();
  const std::string host_id = host_->device_id.as_str();
  const std::string addr = fmt::format("127.0.0.1:{}", host_->bound_port);
  // Valid credentials with a changed target, so that what fails below is the search for the target
  // or the check of it, not the password.
  auto base_request = [&](std::string target) {
    auto r = temp_request(*host_, SessionMode::File);
    r.target = std::move(target);
    return r;
  };
  auto connect = [&](DirectConnectRequest req) {
    auto r = run(viewer_->connect_to_peer(std::move(req)), 20s);
    EXPECT_TRUE(r);
    return r ? std::move(*r)
             : DaemonResult<LiveSessionSnapshot>(std::unexpected(DaemonError::ipc("")));
  };

  // Not known anywhere.
  auto missing = connect(base_request(host_id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(),
            "未在局域网或设备簿中找到设备 " + host_->device_id.formatted() +
                "；请直接输入对方 IP:端口（如 192.168.x.x:28418）或先在设置中配置自建信令服务器。");

  // Saved under another id at the host's address: authenticated, then refused by the id check.
  auto other = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(other);
  // Another device's id saved with the host's real address: the dial and the password succeed, and
  // just the identity at the far end is not the one asked for.
  storage::DeviceRecord wrong;
  wrong.id = base::Uuid::random_v4();
  wrong.name = "wrong";
  wrong.device_id = other->device_id().as_str();
  wrong.direct_addr = addr;
  ASSERT_TRUE(viewer_->upsert_saved_device(wrong));
  const std::string code = secret_text(host_->credentials().temp_code());
  auto mismatch = connect(base_request(other->device_id().formatted()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), DaemonError::Kind::AuthDenied);
  // The first id is the device that answered, the second the one that was asked for.
  EXPECT_EQ(mismatch.error().detail(), "安全拦截：对端设备 ID (" + host_->device_id.formatted() +
                                           ") 与目标设备 ID (" + other->device_id().formatted() +
                                           ") 不匹配");
  // The host had admitted the session before the viewer turned it down, so it has a session to
  // tear down and a code to rotate.
  ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().empty(); }));
  // The admitted session's end rotates the code the next connect reads.
  ASSERT_TRUE(wait_until([&] { return secret_text(host_->credentials().temp_code()) != code; }));

  // Saved under its own id, typed with dashes; the saved pin is checked against the certificate.
  storage::DeviceRecord right;
  right.id = base::Uuid::random_v4();
  right.name = "desk";
  right.device_id = host_->device_id.formatted();
  right.direct_addr = addr;
  // A pin may be a part of the fingerprint; here its first 8 characters are enough to match.
  right.pubkey_fingerprint = host_->fingerprint.substr(0, 8);
  ASSERT_TRUE(viewer_->upsert_saved_device(right));
  // The plain id has 9 digits, so 123456789 would be typed as 123-456-789. It must find the
  // record, whose id is stored in the formatted form.
  const std::string dashed =
      host_id.substr(0, 3) + "-" + host_id.substr(3, 3) + "-" + host_id.substr(6, 3);
  auto ok = connect(base_request(dashed));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->peer_name, "desk");
  EXPECT_EQ(ok->mode, SessionMode::File);
  // A file session to any host gets no headless notice.
  EXPECT_FALSE(ok->headless_host);
  end_sessions();

  // A pin the host's certificate does not match fails the QUIC connect.
  right.pubkey_fingerprint = std::string(8, host_->fingerprint[0] == '0' ? '1' : '0');
  ASSERT_TRUE(viewer_->upsert_saved_device(right));
  auto pinned = connect(base_request(host_id));
  // The pin is checked while the connection is being set up, so the failure reads as a failed QUIC
  // connect with the address, before any password is used.
  ASSERT_FALSE(pinned);
  EXPECT_THAT(pinned.error().detail(), ::testing::StartsWith("QUIC 连接 " + addr + " 失败: "));

  // Typed input checks and targets this entry does not take.
  auto bad_code = base_request(addr);
  // Two characters where the code needs eight. The viewer rejects this from the input alone.
  bad_code.passcode = "12";
  EXPECT_EQ(connect(bad_code).error().detail(), "请输入完整的 8 位临时验证码（如 XXXX-XXXX）");
  auto bad_password = base_request(addr);
  // One character is below the minimum of 4 that the error text names.
  bad_password.temp_password = "x";
  EXPECT_EQ(connect(bad_password).error().detail(), "请输入有效的临时访问密码（4-64 位字符）");
}

// A picture session to a host without a screen shows the headless notice with the session.
TEST_F(AdmissionTest, HeadlessHostNoticeReachesTheSnapshot) {
  // Not start_named, because that helper's config brings the synthetic display and the host would
  // then have something to show.
  auto c = config(false);
  c.data_dir = root_ / "host";
  c.headless_host = true;
  host_ = start(std::move(c));
  viewer_ = start_named("viewer");
  ASSERT_TRUE(host_ && viewer_);
  const std::string code = secret_text(host_->credentials().temp_code());
  auto view = connect_temp(SessionMode::View);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_TRUE(view->headless_host);
  EXPECT_EQ(view->permission_warning, std::string(live::kHeadlessNotice));
  // The notice is kept with the session and not just in the result of the connect, so a later
  // snapshot shows it too.
  auto again = viewer_->get_session_snapshot(view->session_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->permission_warning, std::string(live::kHeadlessNotice));
  end_sessions();
  // The session's end rotates the code.
  ASSERT_TRUE(wait_until([&] { return secret_text(host_->credentials().temp_code()) != code; }));

  // A file transfer needs no screen, so the same host produces neither the flag nor the warning.
  auto file = connect_temp(SessionMode::File);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->headless_host);
  EXPECT_FALSE(file->permission_warning);
}

TEST_F(AdmissionTest, UnansweredDirectTargetTimesOutWithTheFirewallHint) {
  viewer_ = start_named("viewer");
  ASSERT_TRUE(viewer_);
  // The socket has to stay bound for the whole test. On a closed port the system may report the
  // target unreachable at once, which is a different error from the time-out meant here.
  auto quiet = transport::bind_dual_stack_udp_std(0);  // bound, never answers
  ASSERT_TRUE(quiet);
  const auto port = quiet->local_endpoint()->port();
  DirectConnectRequest r;
  r.target = fmt::format("127.0.0.1:{}", port);
  // Well-formed input, needed to get past the typed checks: eight characters around the dash, and
  // below a password of 6, within the allowed 4 to 64.
  r.passcode = "ABCD-2345";
  r.temp_password = "secret";
  auto out = run(viewer_->connect_to_peer(r), 20s);
  ASSERT_TRUE(out && !*out);
  // Nobody answered, so this is no refusal: the kind is Ipc, and the text names the address and
  // hints at the firewall.
  EXPECT_EQ(out->error().kind(), DaemonError::Kind::Ipc);
  EXPECT_EQ(
      out->error().detail(),
      fmt::format("连接 127.0.0.1:{} 超时（请检查对方 Tarnwick 是否已开启且防火墙放行 UDP 端口）",
                  port));
}

// A stand-in relay: an endpoint with the host's identity whose accepted connections are handed to
// the host's admission as relayed ones.
class RelayedAdmissionTest : public AdmissionTest {
 protected:
  void start_relay() { relay_ = make_endpoint(host_->identity); }

  // Connects the viewer through the stand-in relay and runs the handshake with `password`.
  DaemonResult<LiveSessionSnapshot> connect_relayed(std::string password) {
    // Waits on the relay endpoint in the background, connects the viewer to it, then runs the
    // handshake. One call accepts one connection, so each attempt goes through here again.
    const auto port = relay_.local_addr()->port();
    auto host = host_;
    auto relay = relay_;
    // Started before the viewer dials, because the accept has to be there to take the connection.
    // Endpoint and engine are passed as parameters and so stay alive in the coroutine's frame.
    asio::co_spawn(
        asio::make_strand(pool_),
        [](transport::KeloBeamEndpoint ep,
           std::shared_ptr<LiveRemoteEngine> h) -> base::Task<void> {
          auto session = co_await ep.accept();
          if (!session || !*session) co_return;
          (*session)->path = protocol::ConnectionPath::RelayQuic;
          auto conn = transport::KeloBeamConnection::create(std::move(**session), ep.config(),
                                                            co_await asio::this_coro::executor);
          // Returns when the session is over, so the coroutine and its reference to the host last
          // as long as the relayed session.
          co_await admission::handle_inbound_connection(h, conn);
        }(relay, host),
        asio::detached);
    // Each end labels its own connection: RelayQuic is set here for the viewer and on the accepted
    // side for the host.
    auto c = run(transport::connect_session(viewer_->endpoint.endpoint, loopback(port),
                                            std::nullopt, protocol::ConnectionPath::RelayQuic));
    if (!c || !*c) return std::unexpected(DaemonError::ipc("test: relay connect failed"));
    return handshake(**c, std::move(password));
  }

  // Sends no lookup tag and no wish for trust, so the host is left with the password and the
  // viewer's key to decide how to admit. It works on relayed and direct connections alike.
  DaemonResult<LiveSessionSnapshot> handshake(ConnectionPtr conn, std::string password) {
    OutboundHandshake h;
    h.connection = std::move(conn);
    h.password = base::Secret(password);
    h.mode = SessionMode::View;
    auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: handshake did not finish"));
    return std::move(*r);
  }

  // Derived from the host's current code and password at each call, so it is right until the next
  // rotation.
  std::string direct_secret() {
    auto s = crypto::e2ee::derive_direct_ephemeral_spake2_secret(
        secret_text(host_->credentials().temp_code()),
        secret_text(host_->credentials().temp_password()));
    EXPECT_TRUE(s);
    return s ? std::string(s->str()) : std::string();
  }

  transport::KeloBeamEndpoint relay_;
};

// Through a relay only the viewer's own key counts: the relay's address is every relayed viewer's,
// so one viewer's failures must not lock the others out. The viewer that failed is locked out.
TEST_F(RelayedAdmissionTest, ThroughARelayOnlyTheFailingViewersKeyIsLockedOut) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  start_relay();
  const std::string wrong(64, '0');
  viewer_ = start_named("guesser");
  ASSERT_TRUE(viewer_);
  // Five wrong attempts and then one with the right secret. The fifth reply already announces the
  // 30 s, and the sixth must be refused because of them.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = connect_relayed(attempt <= 5 ? wrong : direct_secret());
    ASSERT_FALSE(r);
    if (attempt < 5) {
      EXPECT_EQ(r.error().detail(), kBadPasscode);
    } else if (attempt == 5) {
      EXPECT_EQ(r.error().detail(), std::string(kBadPasscode) + "（已触发防爆破锁定 30 秒）");
    } else {
      // Now even the right secret is refused before any SPAKE2 work.
      EXPECT_THAT(r.error().detail(), ::testing::StartsWith("失败次数过多，已触发防爆破锁定"));
    }
  }
  EXPECT_TRUE(audit_with(*host_, "rate-limited lockout active (retry_after_secs="));
  EXPECT_TRUE(host_->sessions().inbound().empty());
  // Another viewer behind the same relay is let in.
  viewer_ = start_named("other");
  // A new engine with its own data directory stands for another viewer. It comes from the same
  // address as the first, so its admission shows that the failures were not held against the
  // address.
  ASSERT_TRUE(viewer_);
  auto other = connect_relayed(direct_secret());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->path, protocol::ConnectionPath::RelayQuic);
}

TEST_F(RelayedAdmissionTest, RelayedSessionMovesOnceToADirectConnection) {
  start_pair();
  start_relay();
  // As if the hub had passed on this viewer's claim of the host's code slot.
  const std::string secret = "slot-password-from-the-claim";
  const std::string viewer_key = viewer_->identity->public_key_hex();
  // What a hub notice leaves behind: the password of the claim, valid for 45 s and filed under the
  // viewer's public key. The host finds it by the key in the hello.
  auto pending = std::make_shared<PendingPeerCredential>();
  pending->password = base::Secret(secret);
  pending->expires_at = std::chrono::steady_clock::now() + 45s;
  host_->sessions().add_pending_credential(viewer_key, pending);
  auto relayed = connect_relayed(secret);
  ASSERT_TRUE(relayed) << relayed.error().message();
  EXPECT_EQ(relayed->path, protocol::ConnectionPath::RelayQuic);
  ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().size() == 1; }));
  auto inbound = host_->sessions().inbound().entries().front().second;
  // Held from here on, since the session will point to another connection and the old one must
  // still be checked after that.
  auto relay_conn = inbound->current_connection();
  EXPECT_EQ(relay_conn->path(), protocol::ConnectionPath::RelayQuic);
  // Admitting the relayed claim turns one credential into another: the pending one is used up, and
  // a ticket for moving this session to a direct connection takes its place.
  EXPECT_NE(host_->sessions().upgrade_ticket(viewer_key), nullptr);
  EXPECT_EQ(host_->sessions().pending_credential(viewer_key), nullptr);
  // The viewer keeps a long transfer running on the relay connection.
  auto old_viewer_conn =
      (*viewer_->sessions().outbound().get(relayed->session_id))->current_connection();
  // Stands for a running transfer by raising the counter by hand. It must be lowered again below,
  // because the host keeps the old connection while the count is above zero.
  inbound->in_flight_streams->fetch_add(1);

  // The same viewer, the same secret, a direct connection and no lookup tags: an upgrade.
  auto direct = dial(viewer_->endpoint.endpoint, *host_);
  ASSERT_TRUE(direct);
  auto moved = handshake(direct, secret);
  ASSERT_TRUE(moved) << moved.error().message();
  // The move happens inside the existing session: its current connection changes while the entry
  // and its id stay, which the unchanged count of one session confirms.
  ASSERT_TRUE(wait_until([&] {
    auto c = inbound->current_connection();
    return c && c->path() == protocol::ConnectionPath::LanDirect;
  }));
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
  // The stored address follows the connection and now names the viewer's endpoint instead of the
  // relay.
  EXPECT_EQ(inbound->peer_addr.get(),
            fmt::format("127.0.0.1:{}", viewer_->endpoint.endpoint.local_addr()->port()));
  EXPECT_EQ(host_->sessions().upgrade_ticket(viewer_key), nullptr);

  // The relay stays while the transfer runs, and goes when it ends.
  std::this_thread::sleep_for(700ms);
  // No close reason means that the relay connection is still open, 700 ms after the session moved
  // away from it.
  EXPECT_FALSE(relay_conn->quic_parts()->quic().close_reason());
  inbound->in_flight_streams->fetch_sub(1);
  EXPECT_EQ(close_reason_of(old_viewer_conn), "host-upgraded-to-p2p");

  // Streams opened on the new connection are served by the same acceptor.
  auto pty = run(direct->open_service_stream(protocol::ChannelId::Terminal));
  // Opened on the new connection directly. An answer of any kind shows that the host accepts
  // streams there.
  ASSERT_TRUE(pty && *pty);
  protocol::WireMessage open{
      protocol::PtyMsg{protocol::PtyOpen{base::Uuid::random_v4(), 80, 24, std::nullopt}}};
  ASSERT_TRUE(run((*pty)->send_message(open, 1)));
  auto reply = run((*pty)->recv_message(), 10s);
  EXPECT_TRUE(reply && *reply);

  // The ticket was used up: the secret no longer admits anything.
  auto again = dial(viewer_->endpoint.endpoint, *host_);
  ASSERT_TRUE(again);
  auto second = handshake(again, secret);
  ASSERT_FALSE(second);
  // Without a ticket the host treats the hello as a plain temporary request, and this password
  // does not fit the current code.
  EXPECT_EQ(second.error().detail(), kBadPasscode);
  // And a ticket naming a session that is no longer relayed leads nowhere.
  auto stale = std::make_shared<UpgradeTicket>();
  // The session is alive but already runs on a direct connection, so there is nothing left to
  // move. The ticket and its password are otherwise valid.
  stale->session_id = inbound->session_id;
  stale->password = base::Secret(secret);
  stale->expires_at = std::chrono::steady_clock::now() + 30s;
  host_->sessions().issue_upgrade_ticket(viewer_key, stale);
  auto third_conn = dial(viewer_->endpoint.endpoint, *host_);
  ASSERT_TRUE(third_conn);
  auto third = handshake(third_conn, secret);
  ASSERT_FALSE(third);
  // The password is accepted, since the ticket carries it, and the refusal comes afterwards when
  // the target is checked. This is why the reason is not one of a failed login.
  EXPECT_EQ(close_reason_of(third_conn), "upgrade-target-gone");
  // The ticket is spent although it led nowhere, so it cannot be tried again.
  EXPECT_EQ(host_->sessions().upgrade_ticket(viewer_key), nullptr);
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
}

// A scripted host: what it answers to the viewer engine's hello decides the handshake's outcome.
struct HostScript {
  // One scripted host and the error the viewer must report. A script answers the hello directly
  // through `answer`, or goes through the real exchange with `spake` and continues with
  // `after_spake`.
  const char* name;
  // Messages sent after the hello arrives; `spake` makes a valid hello_ack and reads the
  // viewer's SPAKE2 message first.
  std::function<std::vector<ControlMsg>(const Peer&, const protocol::Hello&)> answer;
  bool spake = false;
  // Gets the host's finished keys, so a script can send the right confirmation or deliberately
  // leave it out.
  std::function<std::vector<ControlMsg>(const crypto::Spake2Session&)> after_spake;
  DaemonError::Kind kind;
  // The exact detail text. Empty means it is not compared here, for an error whose wording is left
  // open or is built from ids.
  std::string text;
  // What the viewer gives as reason when it closes, as seen on the host's end.
  std::string reason = "handshake-failed";
  // The device the viewer wants to reach. When set, a fully authenticated host with another id
  // must still be turned down.
  std::optional<protocol::DeviceId> expected = std::nullopt;
};

TEST_F(AdmissionTest, ViewerChecksEveryAnswerOfTheHost) {
  viewer_ = start_named("viewer");
  ASSERT_TRUE(viewer_);
  const std::string password = "scripted-password";
  auto other = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(other);
  const std::string other_key = other->public_key_hex();
  // A hello_ack that is right for the given identity. The challenge is filler of the proper
  // length, which the scripts with a real exchange replace by their own share.
  auto ack_of = [](const crypto::IdentityKeypair& id) {
    protocol::HelloAck ack;
    ack.device_id = id.device_id().as_str();
    ack.pubkey_hex = id.public_key_hex();
    ack.os = protocol::OsKind::Linux;
    ack.spake2_challenge_hex = std::string(64, '0');
    return ack;
  };
  // The first field stays empty because the host's share already went out in the hello_ack. The
  // viewer accepts that, as the scripts that get past the confirmation show.
  auto confirm_of = [](const crypto::Spake2Session& k) {
    return ControlMsg{protocol::Spake2ServerMsg{"", hex_of(k.confirmation)}};
  };
  const std::vector<HostScript> scripts = {
      {"refusal with lock-out in place of hello_ack",
       [](const Peer&, const protocol::Hello&) {
         protocol::AuthResult r;
         r.error = "主机说不";
         // The viewer adds the lock-out to the host's own words, so 60 here appears as a suffix
         // with 60 seconds.
         r.lockout_secs = 60;
         return std::vector<ControlMsg>{ControlMsg{r}};
       },
       false,
       {},
       DaemonError::Kind::AuthDenied,
       "主机说不（已触发防爆破锁定 60 秒）"},
      {"refusal without text",
       [](const Peer&, const protocol::Hello&) {
         return std::vector<ControlMsg>{ControlMsg{protocol::AuthResult{}}};
       },
       false,
       {},
       DaemonError::Kind::AuthDenied,
       "对方拒绝了连接"},
      {"something else first",
       [](const Peer&, const protocol::Hello&) {
         return std::vector<ControlMsg>{ControlMsg{protocol::Ping{1, 1}}};
       },
       false,
       {},
       DaemonError::Kind::Ipc,
       "意外握手消息: ping"},
      {"key of another certificate",
       [&](const Peer&, const protocol::Hello&) {
         // Key and id fit each other but belong to an identity other than the one in the TLS
         // certificate, so a check of the two fields alone would let this pass.
         return std::vector<ControlMsg>{ControlMsg{ack_of(*other)}};
       },
       false,
       {},
       DaemonError::Kind::AuthDenied,
       "安全拦截：对端 HelloAck 公钥与 TLS 证书指纹或设备 ID 不匹配"},
      {"key not hex",
       [&](const Peer& p, const protocol::Hello&) {
         auto ack = ack_of(*p.id);
         ack.pubkey_hex = "nothex";
         return std::vector<ControlMsg>{ControlMsg{ack}};
       },
       false,
       {},
       DaemonError::Kind::AuthDenied,
       "对方公钥格式无效"},
      {"challenge not hex",
       [&](const Peer& p, const protocol::Hello&) {
         auto ack = ack_of(*p.id);
         ack.spake2_challenge_hex = "xyz";
         return std::vector<ControlMsg>{ControlMsg{ack}};
       },
       false,
       {},
       DaemonError::Kind::AuthDenied,
       "SPAKE2 握手消息格式无效"},
      {"two pings use up both reads",
       {},
       true,
       [](const crypto::Spake2Session&) {
         // The viewer reads at most two messages in search of the confirmation and does not take a
         // ping for one. With both reads spent it gives up, though the connection is still good.
         return std::vector<ControlMsg>{ControlMsg{protocol::Ping{1, 1}},
                                        ControlMsg{protocol::Ping{2, 2}}};
       },
       DaemonError::Kind::AuthDenied,
       "未收到对端 SPAKE2 双向确认"},
      {"wrong confirmation",
       {},
       true,
       [](const crypto::Spake2Session&) {
         // 64 hex digits are a well-formed confirmation of 32 bytes, so this fails in the
         // comparison and not in the parsing, and the kind is Crypto.
         return std::vector<ControlMsg>{
             ControlMsg{protocol::Spake2ServerMsg{"", std::string(64, 'a')}}};
       },
       DaemonError::Kind::Crypto,
       ""},
      {"accepted without confirmation",
       {},
       true,
       [](const crypto::Spake2Session&) {
         // A positive verdict is worth nothing before the host has proved that it knows the
         // password, so the viewer refuses it.
         protocol::AuthResult ok;
         ok.ok = true;
         return std::vector<ControlMsg>{ControlMsg{ok}};
       },
       DaemonError::Kind::AuthDenied,
       "未收到对端 SPAKE2 双向确认"},
      {"confirmed, then refused",
       {},
       true,
       [&](const crypto::Spake2Session& k) {
         // A default auth_result is a refusal without text. At this stage the viewer uses a
         // different fallback text than for a refusal in place of the hello_ack.
         return std::vector<ControlMsg>{confirm_of(k), ControlMsg{protocol::AuthResult{}}};
       },
       DaemonError::Kind::AuthDenied,
       "临时验证码校验失败"},
      {"confirmed host with another device id",
       {},
       true,
       [&](const crypto::Spake2Session& k) {
         // Everything about this host is right. The viewer's wish for another device, set at the
         // end of the entry, is the sole cause of the failure.
         protocol::AuthResult ok;
         ok.ok = true;
         return std::vector<ControlMsg>{confirm_of(k), ControlMsg{ok}};
       },
       DaemonError::Kind::AuthDenied,
       "",
       "device-id-mismatch",
       other->device_id()},
  };
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    Peer host = scripted_peer();
    auto [client, server] = connect(viewer_->endpoint.endpoint, host.ep);
    ASSERT_TRUE(client && server);
    OutboundHandshake h;
    h.connection = client;
    h.password = base::Secret(password);
    h.mode = SessionMode::View;
    h.expected_device_id = sc.expected;
    // The viewer's handshake has to run while the test thread plays the host, so it is started
    // with a future and collected after the script.
    auto pending = asio::co_spawn(
        asio::make_strand(pool_),
        connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), asio::use_future);
    auto hello = recv(server);
    ASSERT_TRUE(hello && std::holds_alternative<protocol::Hello>(*hello));
    const auto& viewer_hello = std::get<protocol::Hello>(*hello);
    EXPECT_EQ(viewer_hello.device_id, viewer_->device_id.as_str());
    EXPECT_FALSE(viewer_hello.blind_lookup_tag_hex);
    if (sc.answer) {
      // The viewer may close before a later message is out: sends may fail.
      for (auto& m : sc.answer(host, viewer_hello)) (void)send(server, m);
    }
    if (sc.spake) {
      const auto& own = host.id->public_key_bytes();
      auto viewer_key = base::from_hex(viewer_hello.pubkey_hex);
      // The host's role with the password as typed, since the viewer was given the same bytes as
      // its secret. The viewer's key again stands before the host's.
      auto started = crypto::Spake2State::start(true, base::as_bytes(password), *viewer_key,
                                                base::ByteView(own.data(), own.size()));
      auto ack = ack_of(*host.id);
      // Replaces the filler, because from here on the exchange is a real one.
      ack.spake2_challenge_hex = hex_of(started.message);
      ASSERT_TRUE(send(server, ControlMsg{ack}));
      auto client_msg = recv(server);
      ASSERT_TRUE(client_msg && std::holds_alternative<protocol::Spake2ClientMsg>(*client_msg));
      const auto& cm = std::get<protocol::Spake2ClientMsg>(*client_msg);
      auto keys = std::move(started.state).finish(*base::from_hex(cm.msg_hex));
      ASSERT_TRUE(keys);
      // A valid viewer confirmation shows that both sides hold the same keys. A failure after this
      // point is therefore the effect of the script's own messages.
      ASSERT_TRUE(keys->verify_peer_confirmation(*base::from_hex(*cm.client_confirm_hex)));
      for (auto& m : sc.after_spake(*keys)) (void)send(server, m);
    }
    // Waits with a limit before get(), which would block without end if the handshake hung.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), sc.kind) << r.error().message();
    if (!sc.text.empty()) {
      EXPECT_EQ(r.error().detail(), sc.text);
    }
    if (sc.expected) {
      EXPECT_EQ(r.error().detail(), "安全拦截：对端设备 ID (" + host.id->device_id().formatted() +
                                        ") 与目标设备 ID (" + sc.expected->formatted() +
                                        ") 不匹配");
    }
    // Read on the host's end, so it shows that the viewer closed the connection and told the host
    // why.
    EXPECT_EQ(close_reason_of(server), sc.reason);
    EXPECT_TRUE(viewer_->sessions().outbound().empty());
  }
  // Failed handshakes leave no audit rows.
  EXPECT_FALSE(audit_now(*viewer_, "connected outbound session"));
}

TEST_F(AdmissionTest, HelloKeyAndIdAreReadLeniently) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  Peer p = scripted_peer();
  auto conn = dial(p.ep, *host_);
  ASSERT_TRUE(conn);
  auto hello = hello_of(*p.id, SessionMode::Terminal);
  std::string upper = p.id->public_key_hex();
  // toupper is defined for values of unsigned char, so a plain char, which may be negative, is
  // converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, leading spaces and a trailing newline at once. The host must compare the key by
  // its bytes and later store it in the plain lower-case form.
  hello.pubkey_hex = "  " + upper + "\n";
  const std::string id = p.id->device_id().as_str();
  // Mixes both separators: 123456789 would become "123-456 789". The host has to drop them before
  // it compares the id with the one that follows from the key.
  hello.device_id = id.substr(0, 3) + "-" + id.substr(3, 3) + " " + id.substr(6);
  ASSERT_TRUE(send(conn, ControlMsg{hello}));
  auto ack = recv(conn);
  ASSERT_TRUE(ack && std::holds_alternative<protocol::HelloAck>(*ack));
  const auto& hello_ack = std::get<protocol::HelloAck>(*ack);
  EXPECT_TRUE(hello_ack.displays.empty());  // a terminal session announces no display

  auto secret = crypto::e2ee::derive_direct_ephemeral_spake2_secret(
      secret_text(host_->credentials().temp_code()),
      secret_text(host_->credentials().temp_password()));
  ASSERT_TRUE(secret);
  const auto& own = p.id->public_key_bytes();
  auto started =
      crypto::Spake2State::start(false, secret->view(), base::ByteView(own.data(), own.size()),
                                 *base::from_hex(hello_ack.pubkey_hex));
  auto keys = std::move(started.state).finish(*base::from_hex(*hello_ack.spake2_challenge_hex));
  ASSERT_TRUE(keys);
  ASSERT_TRUE(send(conn, ControlMsg{protocol::Spake2ClientMsg{hex_of(started.message),
                                                              hex_of(keys->confirmation)}}));
  // The host's confirmation comes before its verdict, so a viewer can verify the host before it
  // relies on the result.
  auto server = recv(conn);
  ASSERT_TRUE(server && std::holds_alternative<protocol::Spake2ServerMsg>(*server));
  EXPECT_TRUE(keys->verify_peer_confirmation(
      *base::from_hex(std::get<protocol::Spake2ServerMsg>(*server).server_confirm_hex)));
  auto verdict = recv(conn);
  ASSERT_TRUE(verdict && std::holds_alternative<protocol::AuthResult>(*verdict));
  const auto& ok = std::get<protocol::AuthResult>(*verdict);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.granted_mode, SessionMode::Terminal);
  ASSERT_TRUE(ok.session_id);

  ASSERT_TRUE(wait_until([&] { return host_->sessions().inbound().size() == 1; }));
  // The session id in the verdict is the key of the host's own table, so the viewer's message
  // leads straight to the host's entry.
  auto inbound = *host_->sessions().inbound().get(*ok.session_id);
  EXPECT_EQ(inbound->peer_pubkey_hex, p.id->public_key_hex());
  EXPECT_EQ(inbound->peer_device_id, p.id->device_id().formatted());
  EXPECT_EQ(inbound->label, "scripted");
  EXPECT_EQ(inbound->peer_os, protocol::OsKind::Windows);
  auto row = audit_with(*host_, "accepted inbound session " + ok.session_id->to_string());
  ASSERT_TRUE(row);
  // The log holds the plain id again and not the spelling with separators that the hello used.
  EXPECT_EQ(row->peer_id, id);

  // A disconnect message ends the session on the host.
  (void)send(conn, ControlMsg{protocol::Disconnect{"bye"}});
  // This reason is the host's own close after the farewell message. The viewer has not closed
  // anything.
  EXPECT_EQ(close_reason_of(conn), "session-ended");
  EXPECT_TRUE(wait_until([&] { return host_->sessions().inbound().empty(); }));
}

TEST_F(AdmissionTest, MalformedFirstFrameIsABadHello) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  Peer p = scripted_peer();
  // A control stream of our own whose first frame carries text that is no message.
  auto r = run([](transport::KeloBeamEndpoint ep,
                  transport::UdpEndpoint to) -> base::Task<std::optional<std::string>> {
    // A bare connection has no control stream yet, so the test can open one and write the bytes
    // itself.
    auto conn = co_await ep.connect_bare(to, std::nullopt);
    if (!conn) co_return std::nullopt;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::nullopt;
    // The start of a hello that breaks off in the middle of its payload. The frame around it is
    // correct, so it is the message inside that cannot be read.
    const std::string junk = R"({"ctrl":"hello","payload":{"device_id":)";
    auto frame = protocol::WireFrame::create(protocol::ChannelId::Control, 0, 1,
                                             base::Bytes(junk.begin(), junk.end()));
    if (!frame) co_return std::nullopt;
    // A stream begins with one byte for its channel, 0 for control, and the frames follow. Without
    // it the host would take the frame's first byte for the channel.
    std::vector<std::uint8_t> bytes{0};
    const auto encoded = frame->encode();
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    if (!co_await bi->send.write_all(base::ByteView(bytes.data(), bytes.size())))
      co_return std::nullopt;
    // Waits for the host to close. The stream is still in scope here, so it stays open and the
    // host cannot mistake its end for the cause.
    auto why = co_await conn->closed();
    co_return why.detail;
  }(p.ep, loopback(host_->bound_port)));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "bad-hello");
}

// What a hostile peer does before anyone admitted it, over a bare QUIC connection: a control
// stream announcing a 16 MiB frame (`announce`) or carrying nothing past its channel byte, then
// every bidirectional and unidirectional stream it opens filled with `fill` and `datagrams`
// datagrams. The writers run on in tasks of their own (they end with the connection).
struct HostilePeer {
  // A handle of the connection, with which the test can wait for the close and read its reason
  // while the writers are still running.
  transport::QuicConnection conn;
  transport::QuicSendStream control;  // kept open: its end would be a bad hello of its own
};

base::Task<std::optional<HostilePeer>> hostile_peer(
    transport::KeloBeamEndpoint ep, transport::UdpEndpoint to, bool announce, std::size_t streams,
    std::shared_ptr<const base::Bytes> fill, int datagrams) {
  auto conn = co_await ep.connect_bare(to, std::nullopt);
  if (!conn) co_return std::nullopt;
  auto control = co_await conn->open_bi();
  if (!control) co_return std::nullopt;
  base::Bytes head{0};  // the control channel's byte
  if (announce) {
    // A frame with an empty payload encodes to its header alone, which gives a valid header to
    // change.
    auto frame = protocol::WireFrame::create(protocol::ChannelId::Control, 0, 1, base::Bytes{});
    const auto header = frame->encode().to_vector();
    head.insert(head.end(), header.begin(), header.end());
    // The payload length is a big-endian 32-bit number at offset 14 of the header; the extra 1
    // skips the channel byte. It now announces the largest payload a frame may have.
    base::write_be32(head.data() + 1 + 14, protocol::WireFrame::kMaxPayload);
    // Sends 1 MiB of the announced payload and then stops. The host has to decide from the header,
    // since the rest does not come.
    head.resize(head.size() + 1024 * 1024, '{');
  }
  auto ex = co_await asio::this_coro::executor;
  // Each writer owns its stream and shares the data, so many streams can send the same buffer
  // without a copy for each.
  const auto write = [](transport::QuicSendStream stream,
                        std::shared_ptr<const base::Bytes> data) -> base::Task<void> {
    (void)co_await stream.write_all(*data);
  };
  HostilePeer out{*conn, {}};
  if (announce) {
    // Runs detached because 1 MiB may be more than the host is willing to receive before
    // admission; waiting for it here could block the whole function.
    asio::co_spawn(ex, write(std::move(control->send), std::make_shared<const base::Bytes>(head)),
                   asio::detached);
  } else {
    (void)co_await control->send.write_all(head);
    // A filler keeps its control stream in the result, open and silent after its one byte.
    out.control = std::move(control->send);
  }
  // The opens run on in a task of their own: before admission the host lets a peer open only a
  // few streams, and the rest wait for a limit that never rises.
  const auto open_and_fill = [](transport::QuicConnection conn, std::size_t streams,
                                std::shared_ptr<const base::Bytes> fill) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto write = [](transport::QuicSendStream stream,
                          std::shared_ptr<const base::Bytes> data) -> base::Task<void> {
      (void)co_await stream.write_all(*data);
    };
    for (std::size_t i = 0; i < streams; ++i) {
      auto bi = co_await conn.open_bi();
      auto uni = co_await conn.open_uni();
      // Ends the loop when the connection is gone. Until then a blocked open just waits, and this
      // task with it.
      if (!bi || !uni) break;
      asio::co_spawn(ex, write(std::move(bi->send), fill), asio::detached);
      asio::co_spawn(ex, write(std::move(*uni), fill), asio::detached);
    }
  };
  asio::co_spawn(ex, open_and_fill(*conn, streams, fill), asio::detached);
  // The results are ignored, so a datagram that cannot be sent does not stop the rest. The filling
  // byte is `i` cut to 8 bits, so it starts again at 0 with number 256.
  for (int i = 0; i < datagrams; ++i) {
    (void)conn->send_datagram(base::SharedBytes(base::Bytes(1000, static_cast<std::uint8_t>(i))));
  }
  co_return std::move(out);
}

// Sixteen hostile peers before admission: those that announce a 16 MiB control frame are refused
// at once ("bad-hello", long before the hello's 6 s), those that only fill streams stay within the
// endpoint's pending budget, and a viewer that connects meanwhile is admitted as ever.
TEST_F(AdmissionTest, HostilePeersBeforeAdmissionHoldLittleAndAViewerStillGetsIn) {
  start_pair();
  constexpr int kPeers = 16;
  // 128 KiB for each of 16 + 16 streams makes 4 MiB a peer and 64 MiB for sixteen peers, were the
  // host to take it all. The buffer itself exists once.
  const auto fill = std::make_shared<const base::Bytes>(128 * 1024, 0x5a);
  std::vector<Peer> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(scripted_peer());
  std::vector<HostilePeer> announcers, fillers;
  for (int i = 0; i < kPeers; ++i) {
    // Even numbers announce and odd ones fill, which makes eight of each.
    const bool announce = i % 2 == 0;
    auto c = run(hostile_peer(peers[i].ep, loopback(host_->bound_port), announce, 16, fill, 300));
    ASSERT_TRUE(c && *c) << i;
    (announce ? announcers : fillers).push_back(std::move(**c));
  }
  const transport::KeloBeamEndpoint& host_ep = host_->endpoint.endpoint;
  for (const auto& p : announcers) {
    const transport::QuicConnection a = p.conn;
    auto why = run(
        [a]() -> base::Task<transport::QuicConnectionError> { co_return co_await a.closed(); }(),
        3s);
    // The limit of 3 s is below the hello's 6 s, so passing it shows that the host refused the
    // announced size and did not just run out of patience.
    ASSERT_TRUE(why) << "an announcer is still connected";
    EXPECT_EQ(why->detail, "bad-hello");
  }
  // The budget covers all connections of the endpoint that are not admitted yet, so it is compared
  // with the total and not per peer.
  EXPECT_LE(host_ep.pending_receive_bytes(), transport::QuicTransportConfig::kPendingReceiveTotal);

  // The viewer comes from the same address as the hostile peers. Its admission also shows that
  // their bad hellos did not lock that address out.
  auto snap = connect_temp();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->mode, SessionMode::Control);
  EXPECT_TRUE(wait_until([&] { return !host_->sessions().inbound().empty(); }));
  EXPECT_LE(host_ep.pending_receive_bytes(), transport::QuicTransportConfig::kPendingReceiveTotal);
  // The fillers are never admitted: the hello's wait ends them.
  for (const auto& p : fillers) {
    const transport::QuicConnection f = p.conn;
    auto why = run(
        [f]() -> base::Task<transport::QuicConnectionError> { co_return co_await f.closed(); }(),
        15s);
    // The 15 s leave room for the 6 s wait for the hello, which is what ends these connections, as
    // their control streams stay open and silent.
    ASSERT_TRUE(why);
    EXPECT_EQ(why->detail, "bad-hello");
  }
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
}

// An older viewer's hello over the admission bound (a host name of 13,000 bytes; viewers now send
// at most what hosts keep): the host refuses it "bad-hello" and its log says the hello was too
// large; a viewer so refused says the host refused its hello.
TEST_F(AdmissionTest, AHelloOverTheBoundIsRefusedAndBothSidesSayWhy) {
  start_pair();
  Peer old_viewer = scripted_peer();
  auto conn = dial(old_viewer.ep, *host_);
  ASSERT_TRUE(conn);
  protocol::Hello hello = hello_of(*old_viewer.id);
  hello.client_label = std::string(13000, 'h');
  // The send succeeds, since the limit is the host's and not the sender's. The refusal shows in
  // the close that follows.
  ASSERT_TRUE(send(conn, ControlMsg{hello}));
  EXPECT_EQ(close_reason_of(conn), "bad-hello");
  // The log is polled because the host may write the line after the close has already reached the
  // viewer.
  EXPECT_TRUE(wait_until([&] {
    const std::string log = log_text();
    return log.find("hello from 127.0.0.1") != std::string::npos &&
           log.find("refused: too large") != std::string::npos;
  })) << log_text();

  // The viewer's side, against a host that refuses every hello.
  Peer refuser = scripted_peer();
  // A minimal host that takes one connection, reads the hello and closes. It runs in the
  // background because the viewer's dial below needs someone to accept it.
  asio::co_spawn(
      pool_,
      [](transport::KeloBeamEndpoint ep) -> base::Task<void> {
        auto accepted = co_await transport::accept_session(ep);
        if (!accepted || !*accepted) co_return;
        const ConnectionPtr c = **accepted;
        (void)co_await c->recv_control();
        c->close("bad-hello");
        (void)co_await base::sleep_for(2s);  // the close goes out before the connection does
      }(refuser.ep),
      asio::detached);
  auto dialled = run(transport::connect_session(viewer_->endpoint.endpoint,
                                                loopback(refuser.ep.local_addr()->port()),
                                                std::nullopt, protocol::ConnectionPath::LanDirect));
  ASSERT_TRUE(dialled && *dialled);
  OutboundHandshake h;
  h.connection = **dialled;
  h.password = base::Secret(std::string(kUnattendedPasscode));
  h.mode = SessionMode::Control;
  h.peer_addr = fmt::format("127.0.0.1:{}", refuser.ep.local_addr()->port());
  auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The viewer turns the host's close into a readable message and keeps the raw reason in it, so
  // both parts are checked.
  EXPECT_THAT(r->error().message(), HasSubstr("对方主机拒绝了本机的 Hello")) << r->error().message();
  EXPECT_THAT(r->error().message(), HasSubstr("bad-hello"));
}

TEST_F(AdmissionTest, TheLargestHelloAViewerSendsIsFarWithinTheAdmissionBound) {
  // Fills the optional fields at their full length, so the resulting size stands for the largest
  // hello and not for a typical one.
  protocol::Hello h;
  h.protocol_version = 1;
  h.device_id = "123456789";
  h.pubkey_hex = std::string(64, 'a');
  h.blind_lookup_tag_hex = std::string(64, 'b');
  h.unattended_lookup_tag_hex = std::string(64, 'c');
  h.request_trust_pair = true;
  // A host name of 4-byte characters with quotes and backslashes, cut to what hosts keep.
  std::string name;
  // The 200 steps give 67 quotes, 67 backslashes and 66 characters of 4 bytes, 398 bytes in all.
  // Quotes and backslashes also grow when they are escaped in the message.
  for (int i = 0; i < 200; ++i) name += i % 3 == 0 ? "\"" : i % 3 == 1 ? "\\" : "\U0001F600";
  h.client_label = live::sanitize_client_label(name);
  const auto frame = protocol::WireMessage{ControlMsg{h}}.to_wire_frame(1);
  ASSERT_TRUE(frame);
  // A quarter of the bound is demanded and not just the bound, so that a hello can grow somewhat
  // before viewers are refused.
  EXPECT_LT(frame->payload_len(), transport::kAdmissionMaxPayload / 4) << frame->payload_len();
}

TEST_F(AdmissionTest, TrustedPeersReachTheLanOnlyByTheirRecord) {
  start_pair();
  enable_unattended(*host_);
  host_->set_auth_mode(AuthMode::TempOrPermanent);
  // Runs one forwarding session and returns the flag the host gave it. On failure there is no
  // value, which equals neither true nor false, so the comparison at the call fails too.
  auto bastion_of_next_session = [&](bool unattended) -> std::optional<bool> {
    auto r = unattended ? connect_unattended(SessionMode::Forward, false)
                        : connect_temp(SessionMode::Forward);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return std::nullopt;
    }
    if (!wait_until([&] { return host_->sessions().inbound().size() == 1; })) return std::nullopt;
    // Read while the session runs, because the entry leaves the table when it ends. The session is
    // then closed so that the next call again finds exactly one.
    const bool bastion = host_->sessions().inbound().entries().front().second->allow_lan_bastion;
    end_sessions();
    return bastion;
  };
  EXPECT_EQ(bastion_of_next_session(false), true);  // untrusted, temporary
  EXPECT_EQ(bastion_of_next_session(true), true);   // untrusted, unattended
  // The new record does not set the bastion flag, so it has the default, off. The effect is that a
  // trusted peer without the permission may do less than an unknown one with a valid secret.
  storage::TrustedPeerRecord trusted;
  trusted.pubkey_hex = viewer_->identity->public_key_hex();
  trusted.label = "gateway user";
  trusted.fingerprint = viewer_->fingerprint;
  trusted.allowed_modes = {SessionMode::Forward};
  trusted.added_at = base::utc_now();
  ASSERT_TRUE(host_->db->upsert_trusted_peer(trusted));
  EXPECT_EQ(bastion_of_next_session(true), false);
  // Changed in the record alone and written again; the next session picks it up, with the host
  // running on.
  trusted.allow_lan_bastion = true;
  ASSERT_TRUE(host_->db->upsert_trusted_peer(trusted));
  EXPECT_EQ(bastion_of_next_session(true), true);
}

// Code slots as the hub publisher leaves them, and the per-viewer credential of a claim.
class SlotAdmissionTest : public AdmissionTest {
 protected:
  // A slot as it stands once the hub has confirmed it: secrets, 60 s to live and acknowledged. The
  // pair version keeps its default, and the test of an outdated slot sets it.
  static PublishedCodeSlot slot_of(crypto::BlindCodeSecrets secrets) {
    PublishedCodeSlot slot;
    slot.secrets = std::make_shared<const crypto::BlindCodeSecrets>(std::move(secrets));
    slot.expires_at = std::chrono::steady_clock::now() + 60s;
    slot.acknowledged = true;
    return slot;
  }

  // Dials the host directly and passes the lookup tags as given, so a test can present any mix of
  // password, temporary tag and unattended tag.
  DaemonResult<LiveSessionSnapshot> handshake(std::string password,
                                              std::optional<std::string> blind,
                                              std::optional<std::string> unattended_tag) {
    OutboundHandshake h;
    h.connection = dial(viewer_->endpoint.endpoint, *host_);
    h.password = base::Secret(password);
    h.mode = SessionMode::View;
    h.blind_lookup_tag_hex = std::move(blind);
    h.unattended_lookup_tag_hex = std::move(unattended_tag);
    auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: handshake did not finish"));
    return std::move(*r);
  }
};

TEST_F(SlotAdmissionTest, TemporaryCodeSlotAdmitsOneSessionAndRotates) {
  start_pair();
  // From code, password and realm this derives two values: the tag by which the host finds the
  // slot, and the password for the exchange. A viewer with the same input arrives at the same two.
  auto secrets = crypto::e2ee::derive_blind_code_secrets_with_password(
      secret_text(host_->credentials().temp_code()),
      secret_text(host_->credentials().temp_password()), "test-realm");
  ASSERT_TRUE(secrets);
  // Tag and password are copied out here because the secrets are moved into the slot two lines
  // below.
  const std::string tag = secrets->lookup_tag_hex();
  const std::string password(secrets->spake2_password.str());
  host_->hub_slots().temp().set(slot_of(std::move(*secrets)));
  const std::string old_code = secret_text(host_->credentials().temp_code());

  auto r = handshake(password, tag, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // The slot is gone and the code rotated at once, while the session runs.
  EXPECT_FALSE(host_->hub_slots().temp().read([](const auto& s) { return s.has_value(); }));
  // Checked without waiting. A slot's code rotates on admission, unlike the code of a direct
  // temporary session, which rotates at its end.
  EXPECT_NE(secret_text(host_->credentials().temp_code()), old_code);
  EXPECT_TRUE(host_->sessions().inbound().size() == 1 ||
              wait_until([&] { return host_->sessions().inbound().size() == 1; }));

  // The same code and password again: no slot matches, the direct check fails.
  auto again = handshake(password, tag, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), kBadPasscode);

  // The new code's slot, still installed after its owner rotated the code again (the publisher
  // has not replaced it yet): it admits nobody.
  auto next = crypto::e2ee::derive_blind_code_secrets_with_password(
      secret_text(host_->credentials().temp_code()),
      secret_text(host_->credentials().temp_password()), "test-realm");
  ASSERT_TRUE(next);
  const std::string next_tag = next->lookup_tag_hex();
  const std::string next_password(next->spake2_password.str());
  PublishedCodeSlot stale = slot_of(std::move(*next));
  // Notes which state of the credentials the slot was made for. The rotation that follows moves
  // the credentials on, so the slot no longer fits them although its secrets and its time are
  // still valid.
  stale.pair_version = host_->credentials().changes_seen();
  host_->hub_slots().temp().set(std::move(stale));
  (void)host_->rotate_temp_code();
  auto refused = handshake(next_password, next_tag, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), kBadPasscode);
  // Refused for its pair, not for want of a slot: nothing replaced it here (no hub).
  EXPECT_TRUE(host_->hub_slots().temp().read(
      [&](const auto& s) { return s && s->secrets->lookup_tag_hex() == next_tag; }));
}

// One viewer claiming the temporary and the unattended slot at once: the hub's notice of the
// unattended claim leaves a pending credential that the temporary code's connect must not use.
TEST_F(SlotAdmissionTest, ATemporarySlotConnectLeavesThePendingUnattendedCredential) {
  start_pair();
  enable_unattended(*host_);
  auto secrets = crypto::e2ee::derive_blind_code_secrets_with_password(
      secret_text(host_->credentials().temp_code()),
      secret_text(host_->credentials().temp_password()), "test-realm");
  ASSERT_TRUE(secrets);
  const std::string tag = secrets->lookup_tag_hex();
  const std::string password(secrets->spake2_password.str());
  host_->hub_slots().temp().set(slot_of(std::move(*secrets)));
  const std::string viewer_key = viewer_->identity->public_key_hex();
  auto unattended = std::make_shared<PendingPeerCredential>();
  unattended->password = base::Secret("the-unattended-claims-password");
  unattended->expires_at = std::chrono::steady_clock::now() + 45s;
  // Marks the credential as belonging to the unattended claim. Both claims come from the same
  // viewer key, so the key alone could not tell them apart.
  unattended->unattended = true;
  host_->sessions().add_pending_credential(viewer_key, unattended);

  auto r = handshake(password, tag, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(audit_with(*host_, "(View, unattended=false)"));
  // Compares the pointers: it must still be the same object, neither used up nor replaced by the
  // temporary connect.
  EXPECT_EQ(host_->sessions().pending_credential(viewer_key), unattended);
}

TEST_F(SlotAdmissionTest, ClaimNoticeArrivingLateIsWaitedFor) {
  start_pair();
  const std::string viewer_key = viewer_->identity->public_key_hex();
  const std::string password = "password-of-the-claim";
  // The hub's notice reaches the host 100 ms after the viewer's hello.
  std::thread notice([&] {
    std::this_thread::sleep_for(100ms);
    auto c = std::make_shared<PendingPeerCredential>();
    c->password = base::Secret(password);
    c->expires_at = std::chrono::steady_clock::now() + 45s;
    host_->sessions().add_pending_credential(viewer_key, c);
  });
  // The tag matches no installed slot, so the host has nothing to check the password against until
  // the notice arrives.
  auto r = handshake(password, std::string(64, 'a'), std::nullopt);
  // Joined before the first assertion, because leaving the test with a running thread would end
  // the whole program.
  notice.join();
  ASSERT_TRUE(r) << r.error().message();
  // The claim admits once: the credential is gone from the host after the session was accepted.
  EXPECT_EQ(host_->sessions().pending_credential(viewer_key), nullptr);
  EXPECT_TRUE(audit_with(*host_, "(View, unattended=false)"));
}

TEST_F(SlotAdmissionTest, UnattendedSlotAdmitsAsUnattended) {
  start_pair();
  enable_unattended(*host_);
  // This mode refuses temporary credentials, so the admission shows that a slot found by the
  // unattended tag counts as unattended access.
  host_->set_auth_mode(AuthMode::PermanentPassword);
  // Derived from the device id and the long-lived passcode. No temporary code takes part, so a
  // rotation does not affect this slot.
  auto secrets = crypto::unattended::derive_unattended_slot_secrets(
      host_->device_id, kUnattendedPasscode, "test-realm");
  ASSERT_TRUE(secrets) << secrets.error().message();
  const std::string tag = secrets->lookup_tag_hex();
  const std::string password(secrets->spake2_password.str());
  host_->hub_slots().unattended().set(slot_of(std::move(*secrets)));

  auto r = handshake(password, std::nullopt, tag);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(audit_with(*host_, "(View, unattended=true)"));
  // An unattended slot is not used up.
  EXPECT_TRUE(host_->hub_slots().unattended().read([](const auto& s) { return s.has_value(); }));
  // With unattended access off the same tag is refused and counted.
  end_sessions();
  host_->credentials().set_unattended_enabled(false);
  // The slot is still installed and the password still fits, so the refusal comes from the switch.
  // The viewer reads that access is not enabled, not that its password is wrong.
  auto refused = handshake(password, std::nullopt, tag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), kNotEnabled);
}

}  // namespace
}  // namespace tarnwick::engine
