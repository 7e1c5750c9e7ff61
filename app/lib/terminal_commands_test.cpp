#include "app/lib/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/testing.hpp"
#include "engine/engine.hpp"
#include "engine/services/terminal.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;
using testing::read_reply;

std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string json_text(std::string_view s) { return protocol::json::write(std::string(s)); }

class TerminalCommandsTest : public AppTest {
 protected:
  void start(bool headless = true) { ASSERT_TRUE(setup({"app"}, headless)) << setup_error_; }
  // A headless host engine and a terminal session to it from the application's engine.
  base::Uuid connect() {
    auto c = config(true);
    c.data_dir = root_ / "host";
    c.headless_host = true;
    prepare_direct_only(c.data_dir);
    auto host = try_start(std::move(c));
    EXPECT_TRUE(host) << host.error().message();
    if (!host) return {};
    host_ = *host;
    auto text = [](const base::Secret& s) { return std::string(s.str()); };
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(host_->bound_port);
    req.passcode = text(host_->credentials().temp_code());
    req.temp_password = text(host_->credentials().temp_password());
    req.mode = protocol::SessionMode::Terminal;
    auto snap = run(state_->engine->connect_to_peer(req), 20s);
    EXPECT_TRUE(snap && *snap);
    return snap && *snap ? (*snap)->session_id : base::Uuid{};
  }
  std::string ids(const base::Uuid& session, const base::Uuid& term) {
    return R"("sessionId":")" + session.to_string() + R"(","termId":")" + term.to_string() + "\"";
  }
  OpenTerminalResponse open(const base::Uuid& session, std::string_view sizes) {
    return read_reply<OpenTerminalResponse>(
        invoke("open_remote_terminal", R"({"sessionId":")" + session.to_string() + R"(",)" +
                                           std::string(sizes) + R"(,"shell":"sh"})"));
  }
  void write(const base::Uuid& session, const base::Uuid& term, std::string_view data) {
    const auto r = invoke("write_remote_terminal",
                          "{" + ids(session, term) + R"(,"data":)" + json_text(data) + "}");
    EXPECT_EQ(r, Reply::nothing()) << r.body;
  }

  struct Pushed {
    std::string text;         // every event's bytes in order
    int closed = 0;           // events with closed true
    bool closed_last = true;  // no event after the closing one
    std::size_t events = 0;
  };
  Pushed pushed(const base::Uuid& term) {
    Pushed p;
    for (const auto& payload : handle_->emitted(kPtyDataEvent)) {
      auto ev = protocol::json::read<PtyDataEvent>(payload);
      if (!ev || ev->term_id != term) continue;
      if (p.closed > 0) p.closed_last = false;
      ++p.events;
      p.text += decode_base64(ev->data_b64);
      p.closed += ev->closed ? 1 : 0;
    }
    return p;
  }
  bool pushed_contains(const base::Uuid& term, std::string_view needle) {
    return eventually([&] { return pushed(term).text.find(needle) != std::string::npos; }, 15s);
  }

  std::shared_ptr<engine::LiveRemoteEngine> host_;
};

TEST_F(TerminalCommandsTest, SizesInputAndOutputThroughThePump) {
  start();
  const auto session = connect();
  // No sizes: 100 x 28.
  const auto a = open(session, R"("cols":null,"rows":null)");
  EXPECT_FALSE(a.shell_name.empty());
  write(session, a.term_id, "stty size\r");
  EXPECT_TRUE(pushed_contains(a.term_id, "28 100")) << pushed(a.term_id).text;
  // Raised to 10 x 4, on open and on resize.
  const auto b = open(session, R"("cols":5,"rows":2)");
  write(session, b.term_id, "stty size\r");
  EXPECT_TRUE(pushed_contains(b.term_id, "4 10")) << pushed(b.term_id).text;
  EXPECT_EQ(
      invoke("resize_remote_terminal", "{" + ids(session, a.term_id) + R"(,"cols":0,"rows":0})"),
      Reply::nothing());
  write(session, a.term_id, "stty size; echo si''zed\r");
  EXPECT_TRUE(pushed_contains(a.term_id, "4 10\r\nsized")) << pushed(a.term_id).text;

  // The input reaches the shell byte for byte: no newline added or translated.
  write(session, b.term_id, "stty raw -echo; echo go''ahead; head -c 3 | od -An -tx1; stty sane\r");
  ASSERT_TRUE(pushed_contains(b.term_id, "goahead"));
  write(session, b.term_id, "ls\r");
  EXPECT_TRUE(pushed_contains(b.term_id, "6c 73 0d")) << pushed(b.term_id).text;

  // Errors of unknown ids come through as texts.
  const base::Uuid unknown = base::Uuid::random_v4();
  EXPECT_EQ(
      error_text(invoke("write_remote_terminal", "{" + ids(session, unknown) + R"(,"data":"x"})")),
      "terminal " + unknown.to_string() + " not found");
  EXPECT_EQ(error_text(invoke("poll_remote_terminal", "{" + ids(unknown, unknown) + "}")),
            "session " + unknown.to_string() + " not found");
  EXPECT_EQ(pushed(a.term_id).closed, 0);
}

TEST_F(TerminalCommandsTest, AShellThatPrintsAndExitsDeliversEveryByteThenOneClosingEvent) {
  start();
  const auto session = connect();
  const auto t = open(session, R"("cols":80,"rows":24)");
  // About 64 KiB at once, then the shell is gone.
  write(session, t.term_id, "stty -echo; seq 1 12000; exit\r");
  ASSERT_TRUE(eventually([&] { return pushed(t.term_id).closed == 1; }, 20s));
  const auto p = pushed(t.term_id);
  EXPECT_TRUE(p.closed_last);
  std::vector<std::string> numbers;
  std::size_t pos = p.text.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(pos, std::string::npos) << p.text.substr(0, 200);
  std::string rest = p.text.substr(pos);
  for (int n = 1; n <= 12000; ++n) {
    const std::string line = std::to_string(n) + "\r\n";
    ASSERT_TRUE(rest.starts_with(line)) << "at " << n;
    rest.erase(0, line.size());
  }
  // The pump took the ended terminal out of the session, and said it closed once.
  const std::string gone = "terminal " + t.term_id.to_string() + " not found";
  EXPECT_TRUE(eventually(
      [&] {
        return error_text(invoke("poll_remote_terminal", "{" + ids(session, t.term_id) + "}")) ==
               gone;
      },
      20s));
  EXPECT_EQ(pushed(t.term_id).closed, 1);
}

TEST_F(TerminalCommandsTest, ClosingTwiceOrAfterTheSessionEndedSucceedsWithOneClosingEvent) {
  start();
  const auto session = connect();
  const auto t = open(session, R"("cols":80,"rows":24)");
  const auto u = open(session, R"("cols":80,"rows":24)");
  write(session, t.term_id, "echo ready\r");
  ASSERT_TRUE(pushed_contains(t.term_id, "ready"));

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(invoke("close_remote_terminal", "{" + ids(session, t.term_id) + "}"),
              Reply::nothing());
  }
  ASSERT_TRUE(eventually([&] { return pushed(t.term_id).closed == 1; }));

  // The session ends under the other terminal.
  state_->engine->disconnect_sessions(session);
  ASSERT_TRUE(eventually([&] { return pushed(u.term_id).closed == 1; }));
  EXPECT_EQ(invoke("close_remote_terminal", "{" + ids(session, u.term_id) + "}"), Reply::nothing());
  std::this_thread::sleep_for(300ms);
  for (const auto& term : {t.term_id, u.term_id}) {
    const auto p = pushed(term);
    EXPECT_EQ(p.closed, 1);
    EXPECT_TRUE(p.closed_last);
  }
  // A failed open starts no pump.
  const std::size_t events = handle_->emitted(kPtyDataEvent).size();
  EXPECT_FALSE(error_text(invoke("open_remote_terminal",
                                 R"({"sessionId":")" + session.to_string() + R"("})"))
                   .empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handle_->emitted(kPtyDataEvent).size(), events);
}

// What the page was sent of one terminal, taken in as it arrives (re-decoding megabytes on every
// look would be slow in an unoptimised build).
class Arrivals {
 public:
  Arrivals(RecordingAppHandle& handle, base::Uuid term) : handle_(handle), term_(term) {}
  void update() {
    const auto payloads = handle_.emitted(kPtyDataEvent);
    for (; seen_ < payloads.size(); ++seen_) {
      auto ev = protocol::json::read<PtyDataEvent>(payloads[seen_]);
      if (!ev || ev->term_id != term_) continue;
      if (closed > 0) closed_last = false;
      text += decode_base64(ev->data_b64);
      closed += ev->closed ? 1 : 0;
    }
  }
  // Waits until nothing more has come for half a second.
  void settle() {
    std::size_t before = SIZE_MAX;
    while (before != text.size()) {
      before = text.size();
      std::this_thread::sleep_for(500ms);
      update();
    }
  }
  std::string text;
  int closed = 0;
  bool closed_last = true;

 private:
  RecordingAppHandle& handle_;
  base::Uuid term_;
  std::size_t seen_ = 0;
};

// Output the page has not acknowledged holds its pump, the engine's buffer and so the host's
// shell back, however long; a terminal closed meanwhile ends with one closing event; a session
// that ends meanwhile sends the page what the viewer received, unacknowledged, then its end.
TEST_F(TerminalCommandsTest, APageThatDoesNotAcknowledgeHoldsTheShellBack) {
  start();
  const auto session = connect();
  const auto closed = open(session, R"("cols":80,"rows":24)");
  const auto kept = open(session, R"("cols":80,"rows":24)");
  write(session, closed.term_id, "stty -echo; yes\r");
  write(session, kept.term_id, "stty -echo; seq 1 400000; echo fi''nished\r");
  Arrivals c(*handle_, closed.term_id);
  Arrivals k(*handle_, kept.term_id);
  // Quiet is only meaningful once the watermark is reached: on a loaded machine a shell can
  // pause for longer than the quiet period before it has filled the window.
  for (auto* a : {&c, &k}) {
    EXPECT_TRUE(eventually(
        [&] {
          a->update();
          return a->text.size() >= TerminalFlow::kHighWatermark;
        },
        30s));
  }
  c.settle();
  k.settle();
  // At most the watermark, then what one poll of the engine's buffer takes, then a message.
  const std::size_t most =
      TerminalFlow::kHighWatermark + engine::kTerminalBufferLimit + (256u << 10);
  for (const auto* a : {&c, &k}) {
    EXPECT_GE(a->text.size(), TerminalFlow::kHighWatermark);
    EXPECT_LE(a->text.size(), most);
    EXPECT_EQ(a->closed, 0);
  }
  EXPECT_EQ(k.text.find("finished"), std::string::npos);

  EXPECT_EQ(invoke("close_remote_terminal", "{" + ids(session, closed.term_id) + "}"),
            Reply::nothing());
  ASSERT_TRUE(eventually([&] {
    c.update();
    return c.closed == 1;
  }));
  EXPECT_TRUE(c.closed_last);

  // The session ends under the other one: its pump no longer waits for the page (which may be
  // gone, or no longer show the terminal) and sends what was received, then the end.
  const std::size_t before_end = k.text.size();
  state_->engine->disconnect_sessions(session);
  ASSERT_TRUE(eventually(
      [&] {
        k.update();
        return k.closed == 1;
      },
      30s));
  EXPECT_TRUE(k.closed_last);
  EXPECT_GT(k.text.size(), before_end);
  // What arrived is the start of the numbers, in order, without a gap.
  const auto first = k.text.find("1\r\n2\r\n");
  ASSERT_NE(first, std::string::npos);
  std::string expected;
  for (int n = 1; expected.size() < k.text.size() - first; ++n) expected += std::to_string(n) + "\r\n";
  const std::string_view got = std::string_view(k.text).substr(first);
  const std::size_t whole = got.rfind("\r\n") + 2;
  EXPECT_TRUE(got.substr(0, whole) == std::string_view(expected).substr(0, whole))
      << "first difference at " << std::ranges::mismatch(got, expected).in1 - got.begin();
  EXPECT_TRUE(eventually([&] { return state_->terminal_flows->size() == 0; }));
  EXPECT_EQ(state_->engine->sessions().ended_terminal_count(), 0U);
}

// The engine stops under a pump held back by a page that acknowledges nothing (the development
// shell stops its page server first) and under one waiting for output: both end with one closing
// event, so whoever joins the application's threads next is not held.
TEST_F(TerminalCommandsTest, EngineShutdownEndsEveryPumpWithoutThePage) {
  start();
  const auto session = connect();
  const auto flood = open(session, R"("cols":80,"rows":24)");
  const auto quiet = open(session, R"("cols":80,"rows":24)");
  write(session, flood.term_id, "stty -echo; yes\r");
  write(session, quiet.term_id, "echo qu''iet\r");
  Arrivals f(*handle_, flood.term_id);
  ASSERT_TRUE(eventually(
      [&] {
        f.update();
        return f.text.size() >= TerminalFlow::kHighWatermark;
      },
      30s));
  ASSERT_TRUE(pushed_contains(quiet.term_id, "quiet"));

  state_->engine->shutdown();
  for (const auto& term : {flood.term_id, quiet.term_id}) {
    EXPECT_TRUE(eventually([&] { return pushed(term).closed == 1; }, 10s));
    EXPECT_TRUE(pushed(term).closed_last);
  }
  EXPECT_TRUE(eventually([&] { return state_->terminal_flows->size() == 0; }));
}

TEST(TerminalFlowTest, AcknowledgementsNeverExceedWhatWasSent) {
  TerminalFlows flows;
  const base::Uuid s = base::Uuid::random_v4(), t = base::Uuid::random_v4();
  // Unknown terminals: nothing happens.
  flows.acknowledge(s, t, 1'000'000);
  auto flow = flows.start(s, t);
  flows.acknowledge(s, t, 1'000'000);  // in advance: no credit
  flow->sent(TerminalFlow::kHighWatermark);
  EXPECT_TRUE(flow->behind());
  const auto version = flow->version();
  flows.acknowledge(s, t, 1);
  EXPECT_FALSE(flow->behind());
  EXPECT_NE(flow->version(), version);
  flows.acknowledge(s, t, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(flow->unacknowledged(), 0U);
  flows.finish(s, t, std::make_shared<TerminalFlow>());  // not its flow: stays
  EXPECT_EQ(flows.size(), 1U);
  flows.finish(s, t, flow);
  EXPECT_EQ(flows.size(), 0U);
}

TEST(QuilltonHandoffTest, LinksAndTheirCheck) {
  struct Build {
    OpenQuilltonHandoffRequest req;
    std::string expected;  // the link, or the failure text
    bool ok;
  };
  const std::string bad_id(kInvalidHandoffDeviceId);
  const std::string escape = "安全拦截：quillton:// 深度链接包含非法转义或控制字符";
  const Build builds[] = {
      {{"123-456-789", std::nullopt, "AUTO", std::nullopt},
       "quillton://tarnwick/pty?id=123456789&mode=terminal&source=tarnwick",
       true},
      {{"", std::nullopt, "zsh", "192.168.1.20:28418"},
       "quillton://tarnwick/pty?direct_addr=192.168.1.20%3A28418&mode=terminal&shell=zsh&source="
       "tarnwick",
       true},
      {{" 123456789 ", " files ", " bash ", " 10.0.0.2:1 "},
       "quillton://tarnwick/pty?id=123456789&mode=files&shell=bash&direct_addr=10.0.0.2%3A1&"
       "source=tarnwick",
       true},
      {{"", "view", std::nullopt, "my host:1"},
       "quillton://tarnwick/pty?direct_addr=my%20host%3A1&mode=view&source=tarnwick",
       true},
      {{"12345", std::nullopt, std::nullopt, std::nullopt}, bad_id, false},
      {{"1234567890", std::nullopt, std::nullopt, "10.0.0.2:1"}, bad_id, false},
      {{"  ", std::nullopt, std::nullopt, " "}, bad_id, false},
      // The application's own escapes of '%' and of non-ASCII bytes do not pass the check.
      {{"", std::nullopt, std::nullopt, "fe80::1%eth0"}, escape, false},
      {{"", std::nullopt, "\xC3\xA9sh", "10.0.0.2:1"}, escape, false},
  };
  for (const Build& b : builds) {
    SCOPED_TRACE(b.expected);
    const auto r = build_quillton_handoff_uri(b.req);
    ASSERT_EQ(r.has_value(), b.ok);
    EXPECT_EQ(b.ok ? *r : r.error(), b.expected);
  }

  const std::string scheme = "安全拦截：仅允许拉起 quillton:// 协议深度链接";
  const std::string meta = "安全拦截：quillton:// 深度链接包含非法控制或命令注入字符";
  const std::string percent = "安全拦截：quillton:// 深度链接包含非法 % 字符";
  const std::pair<std::string, std::optional<std::string>> checks[] = {
      {"quillton://x?a=%41&b=[1]{2}*+,-./:=?@_~#&", std::nullopt},
      {"Quillton://x", scheme},
      {"https://x", scheme},
      {"quillton://x%4", percent},
      {"quillton://x%zz", percent},
      {"quillton://x%25", escape},
      {"quillton://x%7F", escape},
      {"quillton://x%1F", escape},
      {"quillton://x|y", meta},
      {"quillton://x y", meta},
      {"quillton://x\x7F", meta},
      {"quillton://x;%zz", meta},  // the first faulty byte decides
      {"quillton://x%zz;", percent},
      {"quillton://x%2%41", percent},  // the digits are checked again as characters
  };
  for (const auto& [uri, fault] : checks) {
    EXPECT_EQ(check_quillton_uri(uri), fault) << uri;
  }
  for (const char c : std::string_view("!\"$'();<>\\^`|")) {
    EXPECT_EQ(check_quillton_uri(std::string("quillton://x") + c), meta) << c;
  }
}

TEST_F(TerminalCommandsTest, HandoffInHeadlessModeStartsNothing) {
  start(/*headless=*/true);
  EXPECT_EQ(read_reply<std::string>(invoke("get_host_quillton_uri")),
            state_->engine->quillton_handoff_uri_for_host());
  const auto r = read_reply<QuilltonHandoffResult>(
      invoke("open_quillton_handoff", R"({"req":{"device_id":"123 456 789"}})"));
  EXPECT_FALSE(r.launched);
  EXPECT_EQ(r.uri, "quillton://tarnwick/pty?id=123456789&mode=terminal&source=tarnwick");
  EXPECT_EQ(r.message, std::string(kHandoffHeadlessMessage));
  EXPECT_TRUE(runner_->runs().empty());
}

TEST_F(TerminalCommandsTest, HandoffOpensTheLinkWithTheSystemOpener) {
  start(/*headless=*/false);
  const std::string args = R"({"req":{"device_id":"","direct_addr":"10.0.0.2:28418"}})";
  const std::string uri =
      "quillton://tarnwick/pty?direct_addr=10.0.0.2%3A28418&mode=terminal&source=tarnwick";
  auto r = read_reply<QuilltonHandoffResult>(invoke("open_quillton_handoff", args));
  EXPECT_TRUE(r.launched);
  EXPECT_EQ(r.uri, uri);
  EXPECT_FALSE(r.message);
  ASSERT_EQ(runner_->runs().size(), 1u);
  EXPECT_EQ(runner_->runs()[0].args, std::vector<std::string>{uri});

  base::CommandOutput failed;
  failed.exit_code = 1;
  runner_->script("/test/bin/opener", failed);
  r = read_reply<QuilltonHandoffResult>(invoke("open_quillton_handoff", args));
  EXPECT_FALSE(r.launched);
  EXPECT_EQ(r.message, std::string(kHandoffNotLaunchedMessage));

  // A refused link reaches no outside program.
  EXPECT_EQ(error_text(invoke("open_quillton_handoff",
                              R"({"req":{"device_id":"","direct_addr":"fe80::1%eth0"}})")),
            "安全拦截：quillton:// 深度链接包含非法转义或控制字符");
  EXPECT_EQ(runner_->runs().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::app
