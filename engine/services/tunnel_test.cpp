// Host tunnels between two engines on loopback: the test opens channel-5 streams on the viewer's
// session connection and speaks the tunnel conversation itself, against TCP targets of its own.
#include "engine/services/tunnel.hpp"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "engine/engine.hpp"
#include "engine/services/tunnel_testing.hpp"
#include "engine/testing.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine {
namespace {

using protocol::SessionMode;
using protocol::TunnelErrorCode;
using protocol::TunnelTargetScope;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace testing::tunnels;

// Most tests here start both engines, connect a session from the viewer, open streams through a
// client on that session and then compare the replies with the host's counters and audit rows.
class TunnelTest : public testing::TwoEngineTest {
 protected:
  // Looks the session up among the viewer's outbound ones and takes the connection it holds now,
  // so the streams opened by the test share that session's mode and limits on the host. The id
  // must be of a session still in the map.
  TunnelClient client_for(const base::Uuid& session) {
    return TunnelClient{pool_,
                        (*viewer_->sessions().outbound().get(session))->current_connection()};
  }
  // Waits because the host may list the session a little after the viewer's connect has returned.
  // It expects exactly one inbound session, so tests that connect two cannot use it. The shared
  // pointer keeps the counters readable after the session has left the host's map.
  std::shared_ptr<InboundSession> inbound() {
    EXPECT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));
    return host_->sessions().inbound().entries().front().second;
  }
};

TEST_F(TunnelTest, EchoTargetRelaysAndHalfClosesBothWays) {
  start_pair();
  auto client = client_for(connect_session(SessionMode::Control));
  TcpTarget echo(pool_, TcpTarget::Mode::echo_then_bye);
  // Two targets, because the two orders of closing need different ones: this one speaks first and
  // then collects what it is sent until the end.
  TcpTarget greeter(pool_, TcpTarget::Mode::greet_then_collect);

  // Viewer first: its end of stream reaches the target, which answers and closes.
  auto t = client.open("127.0.0.1", echo.port());
  // An assertion, not an expectation, since the lines below dereference the reply.
  ASSERT_TRUE(t.reply);
  EXPECT_TRUE(t.reply->ok);
  EXPECT_FALSE(t.reply->error);
  EXPECT_FALSE(t.reply->error_code);
  ASSERT_TRUE(client.write(t, "hello"));
  // Taking exactly the five echoed bytes first leaves only the target's farewell for the read to
  // the end below.
  EXPECT_EQ(client.read_exactly(t, 5), "hello");
  // Ends the viewer's sending side only. The farewell can still arrive afterwards, which shows
  // that the host passes the end on as a half-close and keeps the other direction running.
  client.finish(t);
  EXPECT_EQ(client.read_to_end(t), "bye");

  // Target first: its end of file ends the stream, while the viewer can still send.
  auto g = client.open("localhost", greeter.port());
  ASSERT_TRUE(g.reply && g.reply->ok) << (g.reply && g.reply->error ? *g.reply->error : "");
  EXPECT_EQ(client.read_to_end(g), "hi");
  ASSERT_TRUE(client.write(g, "ping"));
  client.finish(g);
  EXPECT_TRUE(eventually([&] { return greeter.collected() == "ping"; })) << greeter.collected();

  auto session = inbound();
  // The host drops its count in its own time after both directions have ended, so the value is
  // polled and not read once.
  EXPECT_TRUE(eventually([&] { return session->open_tunnels->load() == 0; }));
  // No policy was set in this test, so the scope in the audit row is the one the host starts with.
  EXPECT_TRUE(eventually([&] {
    return host_audited(
        "port_forward", "ok",
        fmt::format("opened tunnel to 127.0.0.1:{} (scope=LoopbackOnly)", echo.port()));
  }));
}

TEST_F(TunnelTest, BulkBytesCrossBothWaysWholeAndInOrder) {
  start_pair();
  auto client = client_for(connect_session(SessionMode::Control));
  TcpTarget echo(pool_, TcpTarget::Mode::echo_then_bye);
  auto t = client.open("127.0.0.1", echo.port());
  ASSERT_TRUE(t.reply && t.reply->ok);
  // Many times what the relay's buffers hold, in a pattern that repeats at no power of two, so
  // a piece lost, doubled or moved by the copies shows. Written while the echo is read: the
  // stream's windows hold less than all of it.
  std::string data(2u << 20, '\0');
  // The term i / 251 shifts the sequence a little every 251 bytes. Byte 0 is 0, byte 1 is 131 and
  // byte 2 is 262 % 253 = 9, while byte 65,536, the first of a second relay buffer, is 175, so
  // swapped or repeated buffers do not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 131 + i / 251) % 253);
  }
  bool wrote = false;
  // Finishing after the write is what lets the target see the end, say its farewell and close;
  // without it the read below would not come to an end. The plain bool is read only after the
  // join, which orders the two threads.
  std::thread writer([&] {
    wrote = client.write(t, data);
    client.finish(t);
  });
  const std::string back = client.read_to_end(t);
  writer.join();
  EXPECT_TRUE(wrote);
  // The echo of 2,097,152 bytes plus the three of "bye". It must hold before going on, since
  // substr throws when its start lies past the end of the string.
  ASSERT_EQ(back.size(), data.size() + 3);
  // Compared inside a boolean so that a failure does not print two megabytes of binary data.
  EXPECT_TRUE(back.compare(0, data.size(), data) == 0);
  EXPECT_EQ(back.substr(data.size()), "bye");
}

TEST_F(TunnelTest, AFailedDirectionEndsAloneWhileTheOtherRunsToItsEnd) {
  start_pair();
  auto client = client_for(connect_session(SessionMode::Control));
  TcpTarget flooder(pool_, TcpTarget::Mode::flood_and_collect);
  auto t = client.open("127.0.0.1", flooder.port());
  ASSERT_TRUE(t.reply && t.reply->ok);
  // The viewer stops reading: the host's writes toward it fail while the target keeps sending.
  t.stream->recv = transport::ServiceRecvStream{};
  // What the viewer sends from then on still reaches the target, its end of file included.
  std::string sent;
  for (int i = 0; i < 40; ++i) {
    // Each piece is 8 digits and 32,760 letters, 32,768 bytes in all, and the number makes a lost
    // or reordered piece visible. Forty of them come to 1,310,720 bytes, twenty times the relay's
    // buffer.
    const std::string piece = fmt::format("{:08d}", i) + std::string(32'760, 'v');
    ASSERT_TRUE(client.write(t, piece)) << i;
    sent += piece;
    // The pauses spread the sending over at least 400 ms, so that the other direction's failure
    // falls while this one is still at work.
    std::this_thread::sleep_for(10ms);
  }
  client.finish(t);
  EXPECT_TRUE(eventually([&] { return flooder.collected_all(); }, 30s));
  EXPECT_EQ(flooder.collected().size(), sent.size());
  EXPECT_TRUE(flooder.collected() == sent);
  auto session = inbound();
  // The tunnel is counted until both directions are over, so reaching zero shows that the failed
  // one did not leave the relay hanging.
  EXPECT_TRUE(eventually([&] { return session->open_tunnels->load() == 0; }));
}

// Names that never answer, asked for by one session, leave the other sessions' lookups alone.
TEST_F(TunnelTest, HangingNameLookupsHoldOnlyTheirOwnSessionsShare) {
  // Shared by the test and the lookup threads under its mutex. The waiting count only goes up, so
  // it tells how many hanging lookups were ever begun, not how many are blocked now.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
  };
  // Held by shared pointer because the host's lookup function keeps its own copy, which can
  // outlive this test's body.
  auto gate = std::make_shared<Gate>();
  host_ = start_named("host", [gate](LiveEngineEnv& e) {
    e.tunnel_timing.resolve = 3s;
    e.tunnel_name_lookup = [gate](const std::string& host, std::uint16_t port) {
      // Other names still go to the system resolver, so the second session's request for localhost
      // can succeed.
      if (!host.ends_with(".hang")) return live::system_tunnel_lookup(host, port);
      std::unique_lock lock(gate->mutex);
      ++gate->waiting;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
      return TunnelLookupResult{{}, "released"};
    };
  });
  viewer_ = start_named("viewer");
  ASSERT_TRUE(host_ && viewer_);
  auto hostile = client_for(connect_session(SessionMode::Control));
  auto other = client_for(connect_session(SessionMode::Control));
  TcpTarget echo(pool_, TcpTarget::Mode::echo_then_bye);

  // Runs on its own thread so that the test can go on while these requests hang. Twenty-four is
  // more than the host's 16 lookup threads: if one session could use them all, the other session's
  // lookup would find none free.
  auto burst = std::async(std::launch::async, [&] { return hostile.open_many("a.hang", 80, 24); });
  {
    std::unique_lock lock(gate->mutex);
    // Goes on only once the session's two slots are both taken by blocked lookups; an earlier
    // request from the other session would prove nothing.
    ASSERT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->waiting >= 2; }));
  }
  // The gate is still shut here, so this can be answered with success only if the blocked lookups
  // do not stand in its way.
  auto t = other.open("localhost", echo.port());
  ASSERT_TRUE(t.reply);
  EXPECT_TRUE(t.reply->ok) << t.reply->error.value_or("");
  // The gate is shut during these replies too, so it is the 3 second limit that answers all 24:
  // the two whose lookups are blocked and the 22 that never got a slot.
  for (const auto& refused : burst.get()) {
    ASSERT_TRUE(refused.reply);
    EXPECT_FALSE(refused.reply->ok);
    EXPECT_EQ(refused.reply->error_code, TunnelErrorCode::HostUnreachable);
  }
  {
    std::lock_guard lock(gate->mutex);
    // Still at most two after every request has been answered. A lookup whose request timed out
    // goes on blocking its thread and so keeps its slot; giving it back early would have let a
    // third one begin.
    EXPECT_LE(gate->waiting, static_cast<int>(kTunnelLookupsPerSession));
    gate->open = true;
  }
  // Wakes the lookup threads still blocked in the gate, which would otherwise wait for good and
  // never leave the host's resolver function.
  gate->cv.notify_all();
}

// A lookup that throws, or a name that never resolves, is answered with its error at once and
// gives its slot back: with a limit far beyond the client's wait, a request left waiting, or one
// queued behind slots that never came back, would not be answered at all.
TEST_F(TunnelTest, LookupsThatThrowOrFailAreAnsweredAtOnceAndGiveTheirSlotsBack) {
  host_ = start_named("host", [](LiveEngineEnv& e) {
    e.tunnel_timing.resolve = 120s;
    e.tunnel_name_lookup = [](const std::string& host, std::uint16_t port) -> TunnelLookupResult {
      if (host.ends_with(".throws")) throw std::runtime_error("resolver exploded");
      // Not derived from std::exception, so there is no text to pass on and the reply carries a
      // general one instead.
      if (host.ends_with(".oddity")) throw 7;
      if (host.ends_with(".invalid")) return {{}, "Name or service not known"};
      return live::system_tunnel_lookup(host, port);
    };
  });
  viewer_ = start_named("viewer");
  ASSERT_TRUE(host_ && viewer_);
  auto client = client_for(connect_session(SessionMode::Control));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.throws", "resolver exploded"},
      {"b.oddity", "name lookup failed"},
      {"c.invalid", "Name or service not known"},
  };
  // More rounds than the session has slots, so each must have come back.
  for (std::size_t round = 0; round < kTunnelLookupsPerSession + 1; ++round) {
    for (const auto& [name, why] : cases) {
      SCOPED_TRACE(name);
      auto t = client.open(name, 80);
      ASSERT_TRUE(t.reply);
      EXPECT_FALSE(t.reply->ok);
      EXPECT_EQ(t.reply->error_code, TunnelErrorCode::HostUnreachable);
      // The reply names the host as the viewer asked for it, followed by the reason that the
      // lookup gave.
      EXPECT_EQ(t.reply->error, fmt::format("目标主机 '{}' 解析失败: {}", name, why));
    }
  }
  TcpTarget echo(pool_, TcpTarget::Mode::echo_then_bye);
  auto t = client.open("localhost", echo.port());
  ASSERT_TRUE(t.reply);
  EXPECT_TRUE(t.reply->ok) << t.reply->error.value_or("");
  auto session = inbound();
  EXPECT_TRUE(eventually([&] {
    // The slot count is guarded by the slots' own mutex, so it is read under that lock on each
    // poll.
    std::lock_guard lock(session->tunnel_lookups->mutex);
    return session->tunnel_lookups->in_use == 0;
  }));
}

TEST_F(TunnelTest, ClosedPortIsRefusedWithTheHostsGuidance) {
  start_pair();
  auto client = client_for(connect_session(SessionMode::Forward));
  const auto port = released_port();
  auto t = client.open("localhost", port);
  ASSERT_TRUE(t.reply);
  EXPECT_FALSE(t.reply->ok);
  EXPECT_EQ(t.reply->error_code, TunnelErrorCode::ConnectionRefused);
  // Built with the function the host itself uses, for Linux, so the test expects to run on a Linux
  // host.
  const auto guidance =
      live::format_tunnel_refused_guidance(protocol::OsKind::Linux, "localhost", port);
  // The viewer gets the hint followed by the system's own error text, while the audit row below
  // holds the error code's name and the hint alone.
  EXPECT_EQ(t.reply->error, guidance + "：Connection refused");
  EXPECT_THAT(guidance, HasSubstr(fmt::format("localhost:{}", port)));
  EXPECT_TRUE(client.ended(t));
  EXPECT_TRUE(eventually(
      [&] { return host_audited("port_forward", "denied", "ConnectionRefused: " + guidance); }));

  // A bracketed IPv6 literal is tried without its brackets and named with them.
  auto v6 = client.open("[::1]", port);
  ASSERT_TRUE(v6.reply);
  EXPECT_FALSE(v6.reply->ok);
  if (v6.reply->error_code == TunnelErrorCode::ConnectionRefused) {
    EXPECT_THAT(*v6.reply->error, StartsWith(fmt::format("目标 [::1]:{} 拒绝连接", port)));
  } else {
    EXPECT_EQ(v6.reply->error_code, TunnelErrorCode::HostUnreachable);  // no IPv6 loopback here
  }
}

// Needs no engines, since the text depends only on the arguments. Loopback targets get advice that
// fits the host's system. Others get the LAN wording, as the macOS row for fd00::5 shows: port
// 3389 there brings general advice, not the macOS one. The IPv6 loopback is printed with one pair
// of brackets whether or not it came with them.
TEST(TunnelGuidance, RowsFollowTheHostsSystemAndTheTarget) {
  using protocol::OsKind;
  struct Row {
    OsKind os;
    std::string host;
    std::uint16_t port;
    std::string text;
  };
  const std::vector<Row> rows = {
      {OsKind::Linux, "localhost", 22,
       "目标 localhost:22 拒绝连接：请确认对方已启动 OpenSSH 服务 (sshd)，或直接使用 Tarnwick 原生 "
       "CH-4 终端（免 SSH）"},
      {OsKind::Linux, "127.0.0.1", 3389,
       "目标 127.0.0.1:3389 拒绝连接：3389 通常为 Windows 远程桌面 (RDP) "
       "端口，请确认目标主机已启动 "
       "RDP/xrdp 服务，或直接使用 Tarnwick 原生远程桌面"},
      {OsKind::Linux, "::1", 5900,
       "目标 [::1]:5900 拒绝连接：请确认目标主机已启动 VNC / 屏幕共享服务（端口 5900），或直接使用 "
       "Tarnwick 原生远程桌面"},
      {OsKind::Linux, "[::1]", 22,
       "目标 [::1]:22 拒绝连接：请确认对方已启动 OpenSSH 服务 (sshd)，或直接使用 Tarnwick 原生 "
       "CH-4 "
       "终端（免 SSH）"},
      {OsKind::Linux, "localhost", 8080, "目标 localhost:8080 拒绝连接（请确认对应服务已监听）"},
      {OsKind::Macos, "localhost", 22,
       "目标 localhost:22 拒绝连接：请确认对方 macOS 已在「系统设置 → 通用 → 共享 → "
       "远程登录」中开启 "
       "SSH，或直接使用 Tarnwick 原生 CH-4 终端（内置 Zsh/Bash/Fish，免 SSH 配置）"},
      {OsKind::Macos, "localhost", 3389,
       "目标 localhost:3389 拒绝连接：3389 为 Windows 远程桌面 (RDP) 端口，当前被控主机为 "
       "macOS；请改用 "
       "macOS 屏幕共享（:5900）或直接使用 Tarnwick 原生远程桌面"},
      {OsKind::Windows, "localhost", 3389,
       "目标 localhost:3389 拒绝连接：请确认对方 Windows 已开启「远程桌面 (RDP)」且非 Windows "
       "家庭版（家庭版默认不含 RDP 服务端）"},
      {OsKind::Linux, "10.0.0.5", 22,
       "局域网跳板目标 10.0.0.5:22 拒绝连接：请确认该内网主机已启动 SSH 服务（端口 "
       "22）且防火墙允许来自跳板机的访问"},
      {OsKind::Macos, "fd00::5", 3389,
       "局域网跳板目标 [fd00::5]:3389 拒绝连接：请确认该内网主机已启动 RDP / 远程桌面服务（端口 "
       "3389）且防火墙允许来自跳板机的访问"},
      {OsKind::Linux, "nas.lan", 5900,
       "局域网跳板目标 nas.lan:5900 拒绝连接：请确认该内网主机已启动 VNC / 屏幕共享服务（端口 "
       "5900）且防火墙允许来自跳板机的访问"},
      {OsKind::Linux, "nas.lan", 8080,
       "局域网跳板目标 nas.lan:8080 "
       "拒绝连接：请确认该内网主机对应端口已监听且防火墙允许来自跳板机的访问"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(live::format_tunnel_refused_guidance(r.os, r.host, r.port), r.text) << r.host;
  }
}

TEST_F(TunnelTest, OwnDirectPortIsRefusedUnderEveryScope) {
  start_pair();
  auto client = client_for(connect_session(SessionMode::Control));
  const std::string own = fmt::format("127.0.0.1:{}", host_->bound_port);
  for (const auto scope : {TunnelTargetScope::LoopbackOnly, TunnelTargetScope::LanSubnet,
                           TunnelTargetScope::AllowlistOnly}) {
    auto set = host_->set_inbound_tunnel_policy(scope, {own}, true);
    ASSERT_TRUE(set) << set.error().message();
    for (const std::string target : {"127.0.0.1", "localhost"}) {
      auto t = client.open(target, host_->bound_port);
      ASSERT_TRUE(t.reply);
      EXPECT_FALSE(t.reply->ok) << target;
      EXPECT_EQ(t.reply->error_code, TunnelErrorCode::PolicyDenied) << target;
    }
  }
}

TEST_F(TunnelTest, SixtyFifthTunnelOfABurstIsRefusedUntilOneEnds) {
  start_pair();
  auto client = client_for(connect_session(SessionMode::Control));
  TcpTarget target(pool_, TcpTarget::Mode::echo_then_bye);
  // One more than the limit of 64, requested in a burst so that the admissions compete for the
  // last place.
  auto tunnels = client.open_many("127.0.0.1", target.port(), 65);
  std::size_t ok = 0;
  std::vector<std::string> refusals;
  // Which request loses is not fixed, so the replies are counted and not matched by position.
  for (const auto& t : tunnels) {
    ASSERT_TRUE(t.reply);
    if (t.reply->ok) {
      ++ok;
    } else {
      EXPECT_EQ(t.reply->error_code, TunnelErrorCode::PolicyDenied);
      refusals.push_back(t.reply->error.value_or(""));
    }
  }
  EXPECT_EQ(ok, 64u);
  EXPECT_THAT(refusals, ::testing::ElementsAre("单会话并发端口转发隧道数已达上限 (64)"));
  auto session = inbound();
  // Exactly 64, so the refused request has left nothing behind in the count.
  EXPECT_TRUE(eventually([&] { return session->open_tunnels->load() == 64; }));

  // One ends (both directions), and the next is admitted.
  for (auto& t : tunnels) {
    // Skips the refused one, which has nothing to finish. Leaving the loop after the first
    // admitted tunnel keeps the other 63 open.
    if (!t.reply->ok) continue;
    client.finish(t);
    EXPECT_EQ(client.read_to_end(t), "bye");
    break;
  }
  // Must be seen before the next request: while the count still stands at 64, that request would
  // be refused.
  EXPECT_TRUE(eventually([&] { return session->open_tunnels->load() == 63; }));
  auto next = client.open("127.0.0.1", target.port());
  ASSERT_TRUE(next.reply);
  EXPECT_TRUE(next.reply->ok);
  // A vanished viewer brings the count all the way down.
  viewer_->disconnect_sessions(std::nullopt);
  EXPECT_TRUE(eventually([&] { return session->open_tunnels->load() == 0; }));
}

TEST_F(TunnelTest, RefusedRequestsOfEveryKind) {
  start_pair();
  // A loopback target that the scope would admit, so the refusal comes from the session's mode
  // alone.
  auto view = client_for(connect_session(SessionMode::View));
  auto t = view.open("127.0.0.1", 22);
  ASSERT_TRUE(t.reply);
  EXPECT_EQ(t.reply->error_code, TunnelErrorCode::SessionModeForbidden);
  EXPECT_EQ(t.reply->error, "当前会话模式禁止端口转发");
  EXPECT_TRUE(eventually(
      [&] { return host_audited("port_forward", "denied", "mode View forbids port forwarding"); }));

  auto client = client_for(connect_session(SessionMode::Forward));
  struct Case {
    protocol::ForwardProto proto;
    std::string host;
    std::uint16_t port;
    TunnelErrorCode code;
    // An empty prefix matches every text, so those rows check the error code only.
    std::string error;  // a prefix
  };
  const auto tcp = protocol::ForwardProto::Tcp;
  const std::vector<Case> cases = {
      {protocol::ForwardProto::Udp, "127.0.0.1", 53, TunnelErrorCode::PolicyDenied,
       "当前仅支持 TCP 端口转发隧道（暂不支持 UDP）"},
      {tcp, "", 22, TunnelErrorCode::PolicyDenied, "安全拦截：无效的隧道目标 ':22'"},
      {tcp, "  ", 22, TunnelErrorCode::PolicyDenied, "安全拦截：无效的隧道目标 '  :22'"},
      {tcp, "[::1", 22, TunnelErrorCode::PolicyDenied, "安全拦截：无效的隧道目标 '[::1:22'"},
      {tcp, "a]b", 22, TunnelErrorCode::PolicyDenied, "安全拦截：无效的隧道目标 'a]b:22'"},
      {tcp, "[ ]", 22, TunnelErrorCode::PolicyDenied, "安全拦截：无效的隧道目标 '[ ]:22'"},
      {tcp, "127.0.0.1", 0, TunnelErrorCode::PolicyDenied,
       "安全拦截：无效的隧道目标 '127.0.0.1:0'"},
      {tcp, "169.254.169.254", 80, TunnelErrorCode::PolicyDenied, ""},
      {tcp, "::ffff:169.254.169.254", 80, TunnelErrorCode::PolicyDenied, ""},
      {tcp, "0.0.0.0", 22, TunnelErrorCode::PolicyDenied, ""},
      {tcp, "10.0.0.5", 3389, TunnelErrorCode::LoopbackOnlyRestricted, ""},
  };
  for (const auto& c : cases) {
    auto r = client.open(c.host, c.port, c.proto);
    ASSERT_TRUE(r.reply) << c.host;
    EXPECT_FALSE(r.reply->ok) << c.host;
    EXPECT_EQ(r.reply->error_code, c.code) << c.host;
    EXPECT_THAT(r.reply->error.value_or(""), StartsWith(c.error)) << c.host;
  }
  // The audit row for UDP has its own English wording, unlike the row for a bad target, which is
  // the code's name followed by the text sent to the viewer.
  EXPECT_TRUE(eventually([&] {
    return host_audited("port_forward", "denied", "unsupported tunnel protocol Udp") &&
           host_audited("port_forward", "denied",
                        "PolicyDenied: 安全拦截：无效的隧道目标 'a]b:22'");
  }));

  // A first message that is no tunnel request gets no answer.
  auto other = client.send_first(protocol::PortForwardMsg{protocol::TunnelClose{base::Uuid{}}});
  EXPECT_TRUE(client.ended(other));
  // Both sessions are walked, since each has opened streams. Zero everywhere means that the
  // refused requests and the unanswered message alike have given their streams back.
  EXPECT_TRUE(eventually([&] {
    for (const auto& [id, s] : host_->sessions().inbound().entries()) {
      if (s->in_flight_streams->load() != 0) return false;
    }
    return true;
  }));
}

TEST_F(TunnelTest, PolicyIsCheckedSavedAuditedAndKeptAcrossRestarts) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  using S = TunnelTargetScope;
  // The entry itself is valid, so only the missing confirmation can be the cause of the refusal.
  auto refused = host_->set_inbound_tunnel_policy(S::LanSubnet, {"10.0.0.0/8:22"}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_EQ(refused.error().detail(), "开启「允许作为局域网跳板机」必须经过显式二次确认");
  EXPECT_EQ(host_->tunnel_policy().scope(), S::LoopbackOnly);

  // Entries are checked under every scope; nothing changes on a bad one.
  for (const auto scope : {S::LoopbackOnly, S::AllowlistOnly}) {
    // The good entry comes first, so the empty list checked below shows that nothing is stored in
    // part. The error quotes the bad entry without its surrounding blanks.
    auto bad = host_->set_inbound_tunnel_policy(scope, {"10.0.0.0/8:22", " 10.0.0.0/0:22 "}, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Ipc);
    EXPECT_THAT(bad.error().detail(), StartsWith("白名单规则「10.0.0.0/0:22」格式无效："));
    EXPECT_TRUE(host_->tunnel_policy().allowlist().empty());
  }

  // The blank entry is dropped and the other trimmed, which leaves the single entry counted in the
  // audit row. No confirmation is needed, as the scope is not the LAN one.
  auto set = host_->set_inbound_tunnel_policy(S::AllowlistOnly, {"   ", " 10.0.0.0/8:22 "}, false);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->inbound_tunnel_scope, S::AllowlistOnly);
  EXPECT_EQ(set->inbound_tunnel_allowlist, std::vector<std::string>{"10.0.0.0/8:22"});
  EXPECT_TRUE(host_audited("tunnel_policy", "ok",
                           "inbound_tunnel_scope=AllowlistOnly, allowlist_entries=1"));

  // A new engine on the same folder starts with it.
  const auto dir = root_ / "host";
  host_->shutdown();
  // The fixture's list holds the old engine as well, so both references are dropped before another
  // engine starts on the same folder.
  engines_.erase(std::remove(engines_.begin(), engines_.end(), host_), engines_.end());
  host_.reset();
  auto again = try_start([&] {
    auto c = config(true);
    c.data_dir = dir;
    c.headless_host = true;
    return c;
  }());
  ASSERT_TRUE(again) << again.error().message();
  // No policy was ever set on this engine, so the values it reports can only come from what the
  // first one saved in the folder.
  const auto st = (*again)->status();
  EXPECT_EQ(st.inbound_tunnel_scope, S::AllowlistOnly);
  EXPECT_EQ(st.inbound_tunnel_allowlist, std::vector<std::string>{"10.0.0.0/8:22"});
}

}  // namespace
}  // namespace tarnwick::engine
