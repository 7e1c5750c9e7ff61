// Viewer port forwards between two engines on loopback, with TCP targets of the test's own, and a
// scripted host for the answers a real engine never gives.
#include "engine/services/forward.hpp"

#include <gmock/gmock.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "engine/engine.hpp"
#include "engine/services/tunnel_testing.hpp"
#include "engine/testing.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine {
namespace {

using protocol::SessionMode;
using protocol::TunnelErrorCode;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace testing::tunnels;
namespace asio = boost::asio;
using asio::ip::tcp;

// Starts, lists and stops forwards on a viewer engine over real sockets and checks relayed bytes,
// counters, recorded errors and freed ports. ForwardTest pairs the viewer with a real host engine,
// and a blocking LocalClient talks through the forward to a TcpTarget. ScriptedForwardTest holds
// the host end of the connection itself, so a test can answer a tunnel request as it likes. Rules
// ask for bind port 0, and port_of reads the port the system chose from bind_addr. Tunnels end in
// tasks of their own, so their counts and errors are polled with eventually.
protocol::PortForwardRule rule_to(std::string host, std::uint16_t port,
                                  std::string bind = "127.0.0.1") {
  protocol::PortForwardRule r;
  r.id = base::Uuid::random_v4();
  r.label = "fwd";
  r.bind_host = std::move(bind);
  r.bind_port = 0;
  r.target_host = std::move(host);
  r.target_port = port;
  return r;
}

// A blocking local client of a forward.
struct LocalClient {
  // Declared before the socket, which is built on it and must be destroyed first. It is never run,
  // as only blocking calls are used.
  asio::io_context io;
  tcp::socket sock{io};
  // Returns the error instead of throwing, because a refused connect is the expected result once a
  // forward has stopped.
  boost::system::error_code connect(std::uint16_t port) {
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec;
  }
  // Blocks until the system has taken the whole text, and throws on an error, unlike the reads
  // below.
  void send(std::string_view text) { asio::write(sock, asio::buffer(text.data(), text.size())); }
  // Ends the sending side only; the client can go on reading.
  void shutdown_send() { sock.shutdown(tcp::socket::shutdown_send); }
  // Everything until the other side's end of file (or an error).
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    // Reads until an error, of which end of file is one. The error is not looked at, so a reset
    // also just ends the text.
    asio::read(sock, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string read_exactly(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const auto got = asio::read(sock, asio::buffer(out), ec);
    // Cut to what arrived, so an early end shows as a shorter string and not as trailing zero
    // bytes.
    out.resize(got);
    return out;
  }
};

class ForwardTest : public testing::TwoEngineTest {
 protected:
  DaemonResult<LiveRemoteForward> start_forward(const base::Uuid& session,
                                                protocol::PortForwardRule rule) {
    // Two results are nested: the outer one is empty when the call did not finish within 20 s, the
    // inner one is the engine's own answer.
    auto r = run(viewer_->start_remote_port_forward(session, std::move(rule)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: start did not finish"));
    return std::move(*r);
  }
  static std::uint16_t port_of(const LiveRemoteForward& f) {
    return static_cast<std::uint16_t>(std::stoi(f.bind_addr.substr(f.bind_addr.rfind(':') + 1)));
  }
  std::optional<LiveRemoteForward> listed(const base::Uuid& session, const base::Uuid& id) {
    for (auto& f : viewer_->list_active_remote_forwards(session)) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }
  // Connects a client that fails to tunnel, and waits for the forward to record it.
  std::optional<LiveRemoteForward> failed_through(const base::Uuid& session,
                                                  const LiveRemoteForward& f) {
    LocalClient c;
    // The connect succeeds although the tunnel will fail, as the forward accepts a client before
    // it asks the host for the target.
    EXPECT_FALSE(c.connect(port_of(f)));
    EXPECT_EQ(c.read_to_end(), "");  // closed by the forward
    std::optional<LiveRemoteForward> now;
    // Waits for the count to reach 0 besides the error, so the tunnel's task is over before the
    // caller looks at the entry.
    EXPECT_TRUE(eventually([&] {
      now = listed(session, f.id);
      return now && now->last_error && now->active_conns == 0;
    }));
    return now;
  }
};

TEST_F(ForwardTest, BytesAreRelayedCountedAndHalfClosedBothWays) {
  start_pair();
  const auto session = connect_session(SessionMode::Forward);
  TcpTarget doubler(pool_, TcpTarget::Mode::double_then_bye);
  auto f = start_forward(session, rule_to("127.0.0.1", doubler.port()));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_THAT(f->bind_addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(port_of(*f), 0);

  {
    LocalClient c;
    ASSERT_FALSE(c.connect(port_of(*f)));
    c.send("0123456789");
    // Reading the 20 doubled bytes before shutting down shows that data flows both ways while both
    // directions are open.
    EXPECT_EQ(c.read_exactly(20), "00112233445566778899");
    // The client's end of file reaches the target, whose last words and close come back.
    c.shutdown_send();
    EXPECT_EQ(c.read_to_end(), "bye");
  }
  EXPECT_TRUE(eventually([&] {
    auto now = listed(session, f->id);
    // The client sent 10 bytes. It got 20 doubled ones and the 3 of "bye", which makes 23.
    return now && now->bytes_tx == 10 && now->bytes_rx == 23 && now->active_conns == 0;
  }));

  // The target ends first; the client can still send.
  TcpTarget greeter(pool_, TcpTarget::Mode::greet_then_collect);
  // The leading space must survive in the listed target, and the host must still reach the target
  // with it.
  auto g = start_forward(session, rule_to(" localhost", greeter.port()));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->target_host, " localhost");  // sent as given
  {
    LocalClient c;
    ASSERT_FALSE(c.connect(port_of(*g)));
    EXPECT_EQ(c.read_exactly(2), "hi");
    // The target has ended its sending after "hi", yet this direction must stay open and carry
    // "ping".
    c.send("ping");
    c.shutdown_send();
    EXPECT_EQ(c.read_to_end(), "");
  }
  // The read above can end on the target's early end of file alone, before "ping" has arrived, so
  // the collected text is polled.
  EXPECT_TRUE(eventually([&] { return greeter.collected() == "ping"; }));
  auto now = listed(session, g->id);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->last_error);
}

// More than the stream's send buffer and window each way at once, so that both directions wait
// for room while the other runs: every byte comes back whole and in order.
TEST_F(ForwardTest, MegabytesCrossBothWaysWholeAndInOrder) {
  start_pair();
  const auto session = connect_session(SessionMode::Forward);
  TcpTarget echo(pool_, TcpTarget::Mode::echo_then_bye);
  auto f = start_forward(session, rule_to("127.0.0.1", echo.port()));
  ASSERT_TRUE(f) << f.error().message();
  // 12 MiB, that is 12582912 bytes.
  std::string sent(12u << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The first term repeats every 256 bytes; the second adds 1 for each further 64 KiB block, so
    // byte 0 is 0 and byte 65536 is 1. The 192 blocks all differ, and a lost, doubled or swapped
    // one shows.
    sent[i] = static_cast<char>((i * 131 + i / 65536) & 0xFF);
  }
  LocalClient c;
  ASSERT_FALSE(c.connect(port_of(*f)));
  // Sending needs a thread of its own: once the buffers are full the write blocks until someone
  // reads the echo, so a single thread doing both in turn would hang.
  std::thread writer([&] {
    c.send(sent);
    c.shutdown_send();
  });
  const std::string back = c.read_to_end();
  writer.join();
  // The 3 extra bytes are the closing "bye".
  ASSERT_EQ(back.size(), sent.size() + 3);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
  EXPECT_TRUE(back.compare(0, sent.size(), sent) == 0);
  EXPECT_EQ(back.substr(sent.size()), "bye");
  EXPECT_TRUE(eventually([&] {
    auto now = listed(session, f->id);
    return now && now->bytes_tx == sent.size() && now->active_conns == 0;
  }));
}

TEST_F(ForwardTest, TunnelFailuresAreShownInTheList) {
  start_pair();
  // Control mode allows forwards as well; the start refuses only View and File.
  const auto session = connect_session(SessionMode::Control);
  const auto closed_port = released_port();
  struct Case {
    std::string host;
    std::uint16_t port;
    TunnelErrorCode code;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", closed_port, TunnelErrorCode::ConnectionRefused,
       fmt::format("目标 127.0.0.1:{} 拒绝连接", closed_port)},
      {"127.0.0.1", host_->bound_port, TunnelErrorCode::PolicyDenied, ""},
      {"10.0.0.5", 3389, TunnelErrorCode::LoopbackOnlyRestricted, ""},
  };
  for (const auto& c : cases) {
    // The start succeeds whatever the target is, since the target is first tried when a client
    // connects. Each case has a new rule and thus a handle without earlier errors.
    auto f = start_forward(session, rule_to(c.host, c.port));
    ASSERT_TRUE(f) << f.error().message();
    auto now = failed_through(session, *f);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->last_error_code, c.code) << c.host;
    EXPECT_THAT(*now->last_error, HasSubstr(c.error_part));
  }
}

TEST_F(ForwardTest, StartChecksRuleSessionModeAndLimitAndReplacesARunningRule) {
  start_pair();
  // The rule check comes before the session lookup.
  auto lan = rule_to("127.0.0.1", 22, "0.0.0.0");
  // The session id is unknown too, so an error of kind Service and not NotFound proves that the
  // rule is checked first.
  auto exposed = start_forward(base::Uuid::random_v4(), lan);
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().kind(), DaemonError::Kind::Service);
  // With a rule that passes, the same kind of unknown session is now what stops the start.
  auto unknown = start_forward(base::Uuid::random_v4(), rule_to("127.0.0.1", 22));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), DaemonError::Kind::NotFound);

  const auto view = connect_session(SessionMode::View);
  auto refused = start_forward(view, rule_to("127.0.0.1", 22));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_EQ(refused.error().detail(), "当前会话模式 (View) 禁止端口转发");

  const auto session = connect_session(SessionMode::Forward);
  std::vector<LiveRemoteForward> running;
  // Fills the session to kMaxForwardsPerSession. Bind port 0 gives every forward a port of its
  // own, and no client connects, so nothing has to listen on target port 22.
  for (int i = 0; i < 64; ++i) {
    auto f = start_forward(session, rule_to("127.0.0.1", 22));
    ASSERT_TRUE(f) << f.error().message();
    running.push_back(*f);
  }
  auto over = start_forward(session, rule_to("127.0.0.1", 22));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail(), "单会话并发本地端口转发规则数已达上限 (64)");

  // The same rule id again replaces the running forward; its old listener goes.
  auto again = rule_to("127.0.0.1", 23);
  // The session is full, but an id that is already in the map is let through, and the count stays
  // at 64.
  again.id = running.front().id;
  auto replaced = start_forward(session, again);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(viewer_->list_active_remote_forwards(session).size(), 64u);
  EXPECT_EQ(listed(session, again.id)->target_port, 23);
  EXPECT_TRUE(eventually([&] {
    // The temporary client is destroyed after each try, so a connect that still gets through is
    // closed before the next poll.
    return LocalClient{}.connect(port_of(running.front())) != boost::system::error_code{};
  }));

  // Stops of unknown ids do nothing; a stopped forward leaves the list and its port.
  viewer_->stop_remote_port_forward(base::Uuid::random_v4(), again.id);
  // The call above has a known rule under an unknown session, this one an unknown rule under a
  // known session; neither may remove anything.
  viewer_->stop_remote_port_forward(session, base::Uuid::random_v4());
  EXPECT_EQ(viewer_->list_active_remote_forwards(session).size(), 64u);
  viewer_->stop_remote_port_forward(session, running.back().id);
  // Checked without polling, as the stop takes the forward out of the map before it returns.
  EXPECT_FALSE(listed(session, running.back().id));
  EXPECT_TRUE(eventually([&] {
    return LocalClient{}.connect(port_of(running.back())) != boost::system::error_code{};
  }));
  EXPECT_TRUE(viewer_->list_active_remote_forwards(base::Uuid::random_v4()).empty());
}

TEST_F(ForwardTest, DisconnectClosesEveryListenerAndClient) {
  start_pair();
  const auto session = connect_session(SessionMode::Terminal);
  TcpTarget echo(pool_, TcpTarget::Mode::double_then_bye);
  auto f = start_forward(session, rule_to("127.0.0.1", echo.port()));
  ASSERT_TRUE(f) << f.error().message();
  LocalClient c;
  ASSERT_FALSE(c.connect(port_of(*f)));
  c.send("a");
  // Once "aa" is back the tunnel is certainly open, so the in-flight count below can be read
  // without polling.
  EXPECT_EQ(c.read_exactly(2), "aa");
  // A shared pointer of the test's own: the record's counter is still read after the session has
  // left the list.
  auto record = *viewer_->sessions().outbound().get(session);
  EXPECT_EQ(record->in_flight_streams->load(), 1u);

  viewer_->disconnect_sessions(session);
  // The client did nothing to end the stream; the stop of the forward must close its socket.
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(eventually(
      [&] { return LocalClient{}.connect(port_of(*f)) != boost::system::error_code{}; }));
  // Polled because the tunnel gives up its hold on the count when its task ends, which can be
  // after the disconnect returns.
  EXPECT_TRUE(eventually([&] { return record->in_flight_streams->load() == 0; }));
  EXPECT_TRUE(viewer_->list_active_remote_forwards(session).empty());
}

TEST_F(ForwardTest, HostEndingTheSessionStopsEveryForward) {
  start_pair();
  const auto session = connect_session(SessionMode::Forward);
  TcpTarget echo(pool_, TcpTarget::Mode::double_then_bye);
  auto f = start_forward(session, rule_to("127.0.0.1", echo.port()));
  ASSERT_TRUE(f) << f.error().message();
  auto record = *viewer_->sessions().outbound().get(session);
  // Kept beside the record so that the stop flag and the count can be read when the forward is out
  // of the map.
  auto handle = *record->forwards.get(f->id);
  LocalClient c;
  ASSERT_FALSE(c.connect(port_of(*f)));
  c.send("b");
  EXPECT_EQ(c.read_exactly(2), "bb");

  // The host ends the session here, so the viewer has to notice it by itself; the first poll waits
  // for that.
  host_->disconnect_sessions(std::nullopt);
  EXPECT_TRUE(eventually([&] { return viewer_->sessions().outbound().empty(); }));
  // Read without polling: by the time the session has left the viewer's list its forwards must
  // have been stopped.
  EXPECT_TRUE(handle->stop.get());
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(eventually(
      [&] { return LocalClient{}.connect(port_of(*f)) != boost::system::error_code{}; }));
  EXPECT_TRUE(eventually([&] { return handle->active_conns->load() == 0; }));
}

TEST(LiveRemoteForwardJson, ElevenKeysInOrderWithBracketsAndNulls) {
  // Built by hand without a listener or an engine, which forward_view does not need.
  ActiveRemoteForwardHandle h;
  h.rule_id = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
  h.session_id = *base::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  h.label = "ssh";
  h.bound = tcp::endpoint(asio::ip::make_address("::1"), 2222);
  h.target_host = "localhost";
  h.target_port = 22;
  // Compared as a whole string, so the order of keys counts, and an empty optional must be written
  // as null and not left out.
  EXPECT_EQ(protocol::json::write(live::forward_view(h)),
            R"({"id":"11111111-2222-4333-8444-555555555555",)"
            R"("session_id":"66666666-7777-4888-9999-aaaaaaaaaaaa","label":"ssh",)"
            R"("bind_addr":"[::1]:2222","target_host":"localhost","target_port":22,)"
            R"("active_conns":0,"bytes_tx":0,"bytes_rx":0,"last_error":null,)"
            R"("last_error_code":null})");
  // The same handle now has both errors, which must replace the two nulls.
  h.last_error->set("x");
  h.last_error_code->set(TunnelErrorCode::TimedOut);
  EXPECT_THAT(protocol::json::write(live::forward_view(h)),
              HasSubstr(R"("last_error":"x","last_error_code":"timed_out"})"));
}

// ---- a host the test speaks for ----

class ScriptedForwardTest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    // Replaces the viewer with one that waits 300 ms for a reply instead of the default 10 s, so
    // the test of a silent host stays short.
    viewer_ =
        start_named("viewer", [](LiveEngineEnv& e) { e.forward_timing.tunnel_reply = 300ms; });
    ASSERT_TRUE(viewer_);
    auto viewer_ep = make_endpoint();
    auto host_ep = make_endpoint();
    // One connection seen from both ends: `v` goes into the viewer's session, `h` stays with the
    // test, which plays the host.
    auto [v, h] = connect(viewer_ep, host_ep);
    ASSERT_TRUE(v && h);
    host_conn_ = h;
    // Put into the viewer's map directly, without a session handshake, so it has just the id, mode
    // and connection set here.
    session_ = std::make_shared<OutboundSession>();
    session_->session_id = base::Uuid::random_v4();
    session_->mode = SessionMode::Forward;
    session_->connection.set(v);
    viewer_->sessions().outbound().insert(session_->session_id, session_);
  }

  // One local client whose tunnel request the test answers with `reply` (none: silence); then
  // the forward as listed once the client's tunnel task has ended.
  std::optional<LiveRemoteForward> client_answered(const LiveRemoteForward& f,
                                                   std::optional<protocol::WireMessage> reply) {
    LocalClient c;
    EXPECT_FALSE(c.connect(port_of(f)));
    // The forward opens a stream for each client, so the next one to arrive belongs to the client
    // just connected.
    auto accepted = run(host_conn_->accept_service_stream());
    EXPECT_TRUE(accepted && *accepted);
    // EXPECT does not leave the function, and the lines below use the stream.
    if (!accepted || !*accepted) return std::nullopt;
    auto req = run((*accepted)->recv_message());
    EXPECT_TRUE(req && *req);
    // With no reply the request stays unanswered, and the client's read further down returns once
    // the viewer's wait has run out.
    if (reply) {
      EXPECT_TRUE(run((*accepted)->send_message(*reply, 2)));
    }
    const auto* pf = reply ? std::get_if<protocol::PortForwardMsg>(&*reply) : nullptr;
    const auto* answer = pf ? std::get_if<protocol::TunnelOpened>(pf) : nullptr;
    if (answer && answer->ok) {
      // An opened tunnel lasts until both directions have ended, so the client and the host side
      // each finish theirs. The single byte is what bytes_tx shows afterwards.
      c.send("x");
      c.shutdown_send();
      (void)(*accepted)->send.finish();
      EXPECT_EQ(c.read_to_end(), "");
    } else {
      EXPECT_EQ(c.read_to_end(), "");
    }
    std::optional<LiveRemoteForward> now;
    // Waits for the count alone, as a successful tunnel leaves no error. The count cannot be 0
    // from before the tunnel, because its request has been received already.
    EXPECT_TRUE(eventually([&] {
      now = listed(session_->session_id, f.id);
      return now && now->active_conns == 0;
    }));
    return now;
  }

  ConnectionPtr host_conn_;
  std::shared_ptr<OutboundSession> session_;
};

// The id is random and not that of the request; the viewer takes the answer all the same.
protocol::WireMessage opened(bool ok, std::optional<std::string> error = std::nullopt,
                             std::optional<TunnelErrorCode> code = std::nullopt) {
  return protocol::WireMessage{
      protocol::PortForwardMsg{protocol::TunnelOpened{base::Uuid::random_v4(), ok, error, code}}};
}

// All five clients use one forward, so each result also shows what became of the previous one's
// error.
TEST_F(ScriptedForwardTest, SilenceRefusalsAndOddRepliesAreRecordedAndASuccessClearsThem) {
  auto f = start_forward(session_->session_id, rule_to("127.0.0.1", 22));
  ASSERT_TRUE(f) << f.error().message();

  auto silent = client_answered(*f, std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->last_error, "等待远端端口转发响应超时");
  EXPECT_EQ(silent->last_error_code, TunnelErrorCode::TimedOut);

  // Must follow a failure: only then do the empty fields prove that a success clears both text and
  // code.
  auto ok = client_answered(*f, opened(true));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->last_error);
  EXPECT_FALSE(ok->last_error_code);
  EXPECT_EQ(ok->bytes_tx, 1u);

  // Neither text nor code in the refusal: the viewer fills in its own text and leaves the code
  // empty.
  auto bare = client_answered(*f, opened(false));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->last_error, "remote port forward rejected");
  EXPECT_FALSE(bare->last_error_code);

  auto restricted =
      client_answered(*f, opened(false, "仅允许本机", TunnelErrorCode::LoopbackOnlyRestricted));
  ASSERT_TRUE(restricted);
  EXPECT_EQ(restricted->last_error, "仅允许本机");
  EXPECT_EQ(restricted->last_error_code, TunnelErrorCode::LoopbackOnlyRestricted);

  // A valid port forward message of the wrong kind. The code of the refusal before it must be gone
  // afterwards.
  auto odd = client_answered(
      *f, protocol::WireMessage{protocol::PortForwardMsg{protocol::TunnelClose{base::Uuid{}}}});
  ASSERT_TRUE(odd);
  EXPECT_THAT(*odd->last_error,
              ::testing::StartsWith("unexpected remote port forward response: {"));
  EXPECT_FALSE(odd->last_error_code);
}

TEST_F(ScriptedForwardTest, AClientWithoutAConnectionIsToldWhyAndAStopFreesThePortAtOnce) {
  auto rule = rule_to("127.0.0.1", 22);
  auto f = start_forward(session_->session_id, rule);
  ASSERT_TRUE(f) << f.error().message();
  // Fixes the port the system chose, so that every restart below asks for the same one.
  rule.bind_port = port_of(*f);

  // The session has lost its connection: the client is closed and the list says why.
  session_->connection.set(ConnectionPtr{});
  {
    LocalClient c;
    ASSERT_FALSE(c.connect(rule.bind_port));
    EXPECT_EQ(c.read_to_end(), "");
  }
  std::optional<LiveRemoteForward> now;
  EXPECT_TRUE(eventually([&] {
    now = listed(session_->session_id, rule.id);
    return now && now->active_conns == 0 && now->last_error;
  }));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->last_error, "connection closed");
  EXPECT_FALSE(now->last_error_code);

  // Once a stop returns the port is free: a listener of anyone's can take it at once.
  for (int i = 0; i < 20; ++i) {
    // From the second round on the stop follows directly on a start, so it can come before the
    // accept loop has begun its first accept. The probe is not polled: the listener must be closed
    // when the call returns.
    viewer_->stop_remote_port_forward(session_->session_id, rule.id);
    {
      // The probe lives in a block of its own, as it must let go of the port before the forward is
      // started on it again.
      asio::io_context io;
      tcp::acceptor probe(io);
      boost::system::error_code ec;
      probe.open(tcp::v4(), ec);
      probe.set_option(tcp::acceptor::reuse_address(true), ec);
      probe.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rule.bind_port), ec);
      if (!ec) probe.listen(asio::socket_base::max_listen_connections, ec);
      ASSERT_FALSE(ec) << "round " << i << ": " << ec.message();
    }
    // Binding again in the same round shows that the fixed port can be taken each time, 20 times
    // over.
    auto again = start_forward(session_->session_id, rule);
    ASSERT_TRUE(again) << "round " << i << ": " << again.error().message();
  }
}

}  // namespace
}  // namespace tarnwick::engine
