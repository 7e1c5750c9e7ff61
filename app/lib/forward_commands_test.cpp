// The port-forward commands against a second engine on loopback, and the page's own checks of a
// rule and of a local endpoint link.
#include "app/lib/forward_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/lib/testing.hpp"
#include "engine/engine.hpp"
#include "engine/services/forward.hpp"
#include "engine/services/tunnel_testing.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using engine::LiveRemoteForward;
using namespace std::chrono_literals;

using testing::kOpener;
// The {} stands for the bind host exactly as the rule gave it, untrimmed; tests fill it in through
// fmt::runtime.
constexpr std::string_view kLanText =
    "安全红线拦截：本地监听地址 {} 非回环地址（默认强制绑定 127.0.0.1），必须显式勾选「允许暴露至局域网 "
    "0.0.0.0」二次确认。";

// Gives each rule a fresh id, so a test can tell its own forward from others, and leaves the bind
// port at the struct's default.
protocol::PortForwardRule rule(std::string bind, std::string target_host, std::uint16_t port,
                               bool lan = false) {
  protocol::PortForwardRule r;
  r.id = base::Uuid::random_v4();
  r.label = "fwd";
  r.bind_host = std::move(bind);
  r.target_host = std::move(target_host);
  r.target_port = port;
  r.allow_lan_exposure = lan;
  return r;
}

TEST(ForwardRuleCheck, PortThenHostThenLoopbackOrOptIn) {
  const struct {
    std::string_view bind;
    bool lan;
    bool ok;
  } table[] = {
      {"localhost", false, true}, {"LOCALHOST", false, true}, {" 127.0.0.5 ", false, true},
      {"::1", false, true},       {"[::1]", false, true},     {"0.0.0.0", false, false},
      {"192.168.1.2", false, false}, {"[127.0.0.1]", false, false}, {"[::1", false, false},
      {"::1]", false, false},     {"example.com", false, false}, {"::2", false, false},
      {"0.0.0.0", true, true},    {"192.168.1.2", true, true},
  };
  // value_or("") makes a rule that wrongly passes show up as a text mismatch instead of
  // dereferencing an empty optional.
  for (const auto& c : table) {
    const auto r = validate_port_forward_rule(rule(std::string(c.bind), "10.0.0.9", 22, c.lan));
    if (c.ok) {
      EXPECT_FALSE(r) << c.bind << ": " << *r;
    } else {
      EXPECT_EQ(r.value_or(""), fmt::format(fmt::runtime(kLanText), c.bind)) << c.bind;
    }
  }
  // These two rules break several conditions at once, so the text returned proves which check runs
  // first: port, then target host, then bind host.
  EXPECT_EQ(validate_port_forward_rule(rule("0.0.0.0", " ", 0)), "目标端口必须在 1-65535 之间");
  EXPECT_EQ(validate_port_forward_rule(rule("0.0.0.0", " ", 22)), "目标主机地址不能为空");
}

// The rows pin both the normalized link and the order of refusals; ftp with port 0, for instance,
// is refused for its scheme.
TEST(ForwardEndpointLink, OnlyLoopbackLinksOfThreeSchemes) {
  const std::string bad_format = "安全拦截：非法监听地址格式（仅允许回环地址 127.0.0.1 / [::1]）：";
  const std::string not_loopback =
      "安全拦截：仅允许打开本机回环地址 (127.0.0.1 / [::1]) 端点，拒绝非回环地址 ";
  const struct {
    std::string_view scheme;
    std::string_view addr;
    std::uint16_t port;
    std::string expected;  // the link, or the refusal
  } table[] = {
      {" HTTP ", "localhost", 8080, "http://127.0.0.1:8080"},
      {"vnc", " [::1] ", 5900, "vnc://[::1]:5900"},
      {"https", "::1", 443, "https://[::1]:443"},
      {"Vnc", "127.8.9.10", 1, "vnc://127.8.9.10:1"},
      {"ftp", "127.0.0.1", 21, "安全拦截：仅允许通过本地隧道拉起 vnc / http / https 协议（拒绝 ftp）"},
      {"http", "127.0.0.1", 0, "无效的本地端口（端口必须在 1-65535 之间）"},
      {"ftp", "127.0.0.1", 0, "安全拦截：仅允许通过本地隧道拉起 vnc / http / https 协议（拒绝 ftp）"},
      {"http", "  ", 80, "本地监听地址不能为空"},
      {"http", "10.0.0.5", 80, not_loopback + "10.0.0.5"},
      {"http", "[::1", 80, bad_format + "[::1"},
      {"http", "[nothing]", 80, bad_format + "[nothing]"},
      {"http", "[127.0.0.1]", 80, "安全拦截：IPv4 地址不允许使用方括号包裹，拒绝 [127.0.0.1]"},
      {"http", "[fe80::1]", 80, not_loopback + "[fe80::1]"},
      {"http", "host.local", 80, bad_format + "host.local"},
      {"http", "127.0.0.1:80", 80, bad_format + "127.0.0.1:80"},
  };
  for (const auto& c : table) {
    const auto r = validate_local_forward_endpoint_url(c.scheme, c.addr, c.port);
    // Link and refusal are both strings, so one expected column serves either outcome.
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.scheme << " " << c.addr;
  }
}

// Runs commands through the app under test, whose engine is the viewer, and can add a second
// engine in the same process as the host to connect to. Tests that only need refusals or the
// opener skip the host and keep the random session id.
class ForwardCommandsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an app that did
    // not start.
    ASSERT_TRUE(setup()) << setup_error_;
  }

  // The ASSERTs here return from this helper only, so a caller has to look at HasFatalFailure()
  // before it relies on host_ or session_.
  void start_host_and_connect() {
    auto c = config(true);
    // A directory of its own keeps the host's stored data apart from the viewer's.
    c.data_dir = root_ / "host";
    c.headless_host = true;
    prepare_direct_only(c.data_dir);
    auto r = try_start(std::move(c));
    ASSERT_TRUE(r) << r.error().message();
    host_ = *r;
    auto text = [](const base::Secret& s) { return std::string(s.str()); };
    engine::DirectConnectRequest req;
    // Read after the start has succeeded, so this is the port the host really got.
    req.target = "127.0.0.1:" + std::to_string(host_->bound_port);
    req.passcode = text(host_->credentials().temp_code());
    req.temp_password = text(host_->credentials().temp_password());
    req.mode = protocol::SessionMode::Control;
    auto snap = run(state_->engine->connect_to_peer(req), 20s);
    // Two layers can fail: the outer value is empty when the connect did not end within 20
    // seconds, the inner one holds the engine's error.
    ASSERT_TRUE(snap && *snap) << (snap ? snap->error().message() : "connect did not finish");
    session_ = (*snap)->session_id;
  }

  Reply start(const protocol::PortForwardRule& r) {
    // Doubled braces are fmt's escape for literal ones; the rule is already JSON and goes in
    // unquoted.
    return invoke("start_remote_port_forward",
                  fmt::format(R"({{"sessionId":"{}","rule":{}}})", session_.to_string(),
                              protocol::json::write(r)));
  }
  std::vector<LiveRemoteForward> list() {
    return testing::read_reply<std::vector<LiveRemoteForward>>(invoke(
        "list_active_remote_forwards", fmt::format(R"({{"sessionId":"{}"}})", session_.to_string())));
  }
  std::vector<LiveRemoteForward> stop(const base::Uuid& rule) {
    return testing::read_reply<std::vector<LiveRemoteForward>>(
        invoke("stop_remote_port_forward", fmt::format(R"({{"sessionId":"{}","ruleId":"{}"}})",
                                                       session_.to_string(), rule.to_string())));
  }

  std::shared_ptr<engine::LiveRemoteEngine> host_;
  // Until a connect replaces it, this is an id that no session has, which the refusal test depends
  // on.
  base::Uuid session_ = base::Uuid::random_v4();
};

// Follows one forward through its life: start, relay in both directions, counters, a stop with a
// wrong id, the real stop, and a last connection that must bring nothing back.
TEST_F(ForwardCommandsTest, AForwardEchoesIsListedWithCountersAndStops) {
  start_host_and_connect();
  if (HasFatalFailure()) return;
  engine::testing::tunnels::TcpTarget echo(pool_,
                                           engine::testing::tunnels::TcpTarget::Mode::echo_then_bye);
  // The blank bind host exercises the default that the start command fills in, which the next
  // assertion sees as 127.0.0.1.
  const auto r = rule("  ", "127.0.0.1", echo.port());
  const auto f = testing::read_reply<LiveRemoteForward>(start(r));
  ASSERT_TRUE(f.bind_addr.starts_with("127.0.0.1:")) << f.bind_addr;
  const auto port = static_cast<std::uint16_t>(std::stoi(f.bind_addr.substr(10)));

  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(client, asio::buffer(std::string_view("ping")));
  // Closing only the sending half lets the target see the end of the stream and add its "bye"
  // while this side can still read.
  client.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  // Reads until the peer closes; ec takes the end-of-file that ends the read, which would be
  // thrown without it.
  asio::read(client, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "pingbye");

  // Polled, because the counters may lag behind what the client has read. The 4 bytes are "ping"
  // going out, the 7 are "pingbye" coming back.
  ASSERT_TRUE(eventually([&] {
    const auto now = list();
    return now.size() == 1 && now[0].bytes_tx == 4 && now[0].bytes_rx == 7;
  }));
  EXPECT_EQ(list()[0].id, r.id);
  EXPECT_EQ(stop(base::Uuid::random_v4()).size(), 1u);  // an unknown rule changes nothing
  EXPECT_TRUE(stop(r.id).empty());
  // A forward still running would relay the end of stream and bring back "bye". The read is
  // bounded: once the listener has closed, another program on this machine may bind its port.
  tcp::socket late(io);
  // A refused connection is a good outcome here, so the error goes into ec and the read is
  // skipped.
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  std::string nothing;
  if (!ec) {
    late.shutdown(tcp::socket::shutdown_send, ec);
    const timeval limit{5, 0};
    ::setsockopt(late.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64];
    // Ends on 0 (stream closed) as well as on -1 (an error or the 5 second limit), so a silent
    // listener cannot hang the test.
    for (ssize_t n; (n = ::recv(late.native_handle(), buf, sizeof buf, 0)) > 0;) {
      nothing.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_TRUE(nothing.empty()) << nothing;
}

// No host is started. The first two rules fail the page's own check, while the third passes it and
// reaches the engine, whose "not found" concerns the session.
TEST_F(ForwardCommandsTest, RefusalsStartNothingAndUnknownSessionsListNothing) {
  const std::string lan = fmt::format(fmt::runtime(kLanText), "0.0.0.0");
  EXPECT_EQ(error_text(start(rule("0.0.0.0", "127.0.0.1", 22))), lan);
  EXPECT_EQ(error_text(start(rule("", "", 0))), "目标端口必须在 1-65535 之间");
  EXPECT_NE(error_text(start(rule("127.0.0.1", "127.0.0.1", 22))).find("not found"),
            std::string::npos);
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(stop(base::Uuid::random_v4()).empty());
}

// Covers the three endings of an accepted link, namely opened, opener failed and opener not
// started, plus a refused address.
TEST_F(ForwardCommandsTest, EndpointsOpenThroughTheOpenerAndReportItsFailures) {
  EXPECT_EQ(testing::read_reply<std::string>(invoke(
                "open_local_forward_endpoint", R"({"scheme":" HTTP ","bindAddr":"localhost","port":8080})")),
            "http://127.0.0.1:8080");
  EXPECT_NE(error_text(invoke("open_local_forward_endpoint",
                              R"({"scheme":"http","bindAddr":"10.0.0.5","port":80})")),
            "");
  auto runs = runner_->runs();
  // Two commands were invoked but one run was recorded, so the refused address never reached the
  // opener.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, kOpener);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"http://127.0.0.1:8080"});

  base::CommandOutput failed;
  // A non-zero exit code means the opener ran and failed, which selects the text without a reason.
  failed.exit_code = 4;
  runner_->script(kOpener, failed);
  EXPECT_EQ(error_text(invoke("open_local_forward_endpoint",
                              R"({"scheme":"vnc","bindAddr":"[::1]","port":5900})")),
            "系统未能打开本地端点 vnc://[::1]:5900");
  runner_->fail_to_start(kOpener);
  // Only the start of the text is compared, as the reason after it comes from the runner.
  EXPECT_TRUE(error_text(invoke("open_local_forward_endpoint",
                                R"({"scheme":"vnc","bindAddr":"::1","port":5900})"))
                  .starts_with("无法打开本地端点 vnc://[::1]:5900: "));
}

}  // namespace
}  // namespace tarnwick::app
