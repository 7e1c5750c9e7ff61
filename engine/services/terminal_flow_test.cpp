// Terminal flow on both transports: a QUIC session and a session over the TCP-443 multiplexer
// (through the test hub's TCP relay) between the same two engines. The host keeps to the output
// window its viewer offers, so slow and stalled readers keep their shells on either transport;
// neither session may stall, lose a stream or grow without bound while terminals flood it unread;
// and a host that ignores the window meets the multiplexer's guard. Input: pastes and typed-ahead
// input reach the shell without holding back the output credit behind them, and the host takes
// no more input than its input window from a viewer that never reads the output.
#include <gmock/gmock.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/connect/connect_ops.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/session/admission.hpp"
#include "engine/testing.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::engine {
namespace {

using protocol::SessionMode;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFlowSlotPassword = "terminal-flow-slot-password";

// Heap bytes in use in this process (every arena, and the blocks glibc maps on their own).
std::uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap's highest use above what was in use when it was made, sampled by a thread of its own
// until stop() (or its end).
class HeapPeak {
 public:
  HeapPeak()
      : baseline_(heap_in_use()), peak_(baseline_), sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_.store(std::max(peak_.load(), heap_in_use()));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  std::uint64_t stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    return peak_.load() - baseline_;
  }

 private:
  const std::uint64_t baseline_;
  std::atomic<std::uint64_t> peak_;
  std::jthread sampler_;  // last: it uses the members above
};

class TerminalFlowTest : public testing::TwoEngineTest {
 protected:
  void SetUp() override {
    TwoEngineTest::SetUp();
    host_ = start_host("host", true);
    ASSERT_TRUE(host_);
    // Eight shells flooding at once slow a sanitizer build's host far beyond the usual wait for
    // a terminal to open.
    viewer_ = start_named("viewer", [this](LiveEngineEnv& e) {
      e.terminal_timing.open_reply = 60s;
      e.terminal_window = viewer_window();
      e.terminal_input_word = viewer_gives_input_word();
    });
    ASSERT_TRUE(viewer_);
    auto hub = test_support::TestHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
  }
  void TearDown() override {
    // The engines close their sessions first, while the relay still carries the multiplexer's
    // close both ways; then nothing of theirs waits on it.
    for (auto& e : engines_) e->shutdown();
    if (hub_) hub_->stop();
    TwoEngineTest::TearDown();
  }

  // The output window the viewer's terminals offer.
  virtual std::uint64_t viewer_window() const { return kTerminalWindow; }
  // False: the viewer plays one from before input windows.
  virtual bool viewer_gives_input_word() const { return true; }

  // A host showing its test picture, so the sessions carry frames; `honour_windows` false plays
  // a host that predates terminal output windows.
  std::shared_ptr<LiveRemoteEngine> start_host(const std::string& name, bool honour_windows) {
    auto c = config(true);
    c.data_dir = root_ / name;
    prepare_direct_only(c.data_dir);
    auto e = env();
    e.honour_terminal_windows = honour_windows;
    auto h = try_start(std::move(c), std::move(e));
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : nullptr;
  }

  // A control session over the multiplexer: the host accepts at the hub's TCP relay and admits
  // the viewer by a pending credential, as after a claim of its slot.
  base::Uuid connect_over_tcp443() { return connect_over_tcp443(host_); }
  base::Uuid connect_over_tcp443(const std::shared_ptr<LiveRemoteEngine>& host) {
    auto pending = std::make_shared<PendingPeerCredential>();
    pending->password = base::Secret(kFlowSlotPassword);
    pending->expires_at = host->steady_now() + 45s;
    host->sessions().add_pending_credential(viewer_->identity->public_key_hex(), pending);
    const std::string token = "terminal-flow-" + base::Uuid::random_v4().to_string();
    asio::co_spawn(
        asio::make_strand(pool_),
        [](std::shared_ptr<LiveRemoteEngine> h, transport::TcpEndpoint relay,
           std::string token) -> base::Task<void> {
          auto link = co_await transport::accept_via_tcp_relay(relay, token, "", h->identity, 15s);
          if (!link) co_return;
          auto conn = transport::KeloBeamConnection::from_tls_tcp(
              std::move(*link), false, h->endpoint.endpoint.config(),
              co_await asio::this_coro::executor);
          co_await admission::handle_inbound_connection(h, conn);
        }(host, hub_->relay_tcp(), token),
        asio::detached);
    auto snap = run(
        [](std::shared_ptr<LiveRemoteEngine> v, transport::TcpEndpoint relay, std::string token,
           std::string fp) -> base::Task<DaemonResult<LiveSessionSnapshot>> {
          auto link = co_await transport::connect_via_binary_tcp_relay(
              relay, token, v->identity, fp, transport::format_socket_addr(relay));
          if (!link) co_return std::unexpected(DaemonError::ipc(link.error().message()));
          OutboundHandshake h;
          h.connection = transport::KeloBeamConnection::from_tls_tcp(
              std::move(*link), true, v->endpoint.endpoint.config(),
              co_await asio::this_coro::executor);
          h.password = base::Secret(kFlowSlotPassword);
          h.mode = SessionMode::Control;
          h.session_label = "relayed";
          co_return co_await connect_ops::complete_outbound_spake2_session(*v, std::move(h));
        }(viewer_, hub_->relay_tcp(), token, host->fingerprint),
        30s);
    EXPECT_TRUE(snap && *snap) << (snap && !*snap ? snap->error().message() : "timed out");
    if (!snap || !*snap) return {};
    EXPECT_EQ((*snap)->path, protocol::ConnectionPath::RelayTcp443);
    return (*snap)->session_id;
  }

  base::Uuid open_terminal(const base::Uuid& session) {
    auto r = run(viewer_->open_remote_terminal_with_shell(session, 80, 24, "sh"), 30s);
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().message() : "open did not finish");
    return r && *r ? (*r)->term_id : base::Uuid{};
  }
  bool write(const base::Uuid& session, const base::Uuid& term, std::string text) {
    auto r = run(viewer_->write_remote_terminal(session, term, std::move(text)), 30s);
    return r && *r;
  }

  // Polls until `done` holds for what was collected or the terminal closed; what was collected
  // and whether it closed.
  std::pair<std::string, bool> read_until(const base::Uuid& session, const base::Uuid& term,
                                          const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds limit = 60s) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = viewer_->poll_remote_terminal_output(session, term);
      if (!p) return {all, true};
      all += p->text;
      if (p->closed) return {all, true};
      if (done(all)) return {all, false};
      std::this_thread::sleep_for(10ms);
    }
    return {all, false};
  }

  // Everything a session does besides its flooding terminals: frames, a listing, a download of
  // `big` (unless empty) and a fifth terminal, each within its own generous limit.
  void use_session(const base::Uuid& session, const fs::path& big, const std::string& label) {
    SCOPED_TRACE(label);
    std::uint64_t last = 0;
    int frames = 0;
    EXPECT_TRUE(eventually(
        [&] {
          if (auto f = viewer_->poll_latest_frame(session, last)) {
            last = f->frame_id;
            ++frames;
          }
          return frames >= 3;
        },
        60s));
    const fs::path listed = big.empty() ? root_ : big.parent_path();
    auto listing = run(viewer_->remote_list_dir(session, listed.string()), 60s);
    ASSERT_TRUE(listing && *listing) << (listing && !*listing ? listing->error().message() : "");
    EXPECT_FALSE((*listing)->empty());
    if (!big.empty()) {
      EXPECT_TRUE(std::ranges::any_of(
          **listing, [](const protocol::FileEntry& f) { return f.name == "big.bin"; }));
      const fs::path local = root_ / ("downloaded-" + label);
      auto got = run(viewer_->remote_download_file(session, big.string(), local), 120s);
      ASSERT_TRUE(got && *got) << (got && !*got ? got->error().message() : "download timed out");
      EXPECT_EQ(fs::file_size(local), fs::file_size(big));
    }
    const auto fifth = open_terminal(session);
    ASSERT_TRUE(write(session, fifth, "echo fi''fth-$((6*7))\n"));
    auto [text, closed] = read_until(session, fifth, [](const std::string& t) {
      return t.find("fifth-42") != std::string::npos;
    });
    EXPECT_THAT(text, HasSubstr("fifth-42"));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(run(viewer_->close_remote_terminal(session, fifth)));
  }

  std::unique_ptr<test_support::TestHub> hub_;
};

// Four terminals per session run `yes` and nobody reads them, so no credit goes back, for 10 s.
// On both transports the host holds their shells at the window and they stay open (the
// multiplexer, which cannot hold a host back per stream, included). Meanwhile both sessions
// carry frames, a listing, a 32 MiB download and a fifth terminal.
TEST_F(TerminalFlowTest, FourUnreadTerminalsStallNeitherTransport) {
#if defined(__SANITIZE_THREAD__)
  // Eight shells flooding at full rate for a fixed 10 s: under ThreadSanitizer's slowdown the
  // host spends that time in instrumented pumps and opens terminals past any fixed wait, so the
  // figures say nothing of the flow control (the transports' credit tests check its bounds).
  GTEST_SKIP() << "a full-rate flood test; not meaningful under ThreadSanitizer";
#endif
  const fs::path files = root_ / "files";
  fs::create_directories(files);
  const fs::path big = files / "big.bin";
  {
    std::string block(1 << 20, '\0');
    std::ofstream out(big, std::ios::binary);
    for (int mib = 0; mib < 32; ++mib) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(mib * 31 + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto quic = connect_session(SessionMode::Control);
  const auto mux = connect_over_tcp443();
  ASSERT_FALSE(quic.is_nil());
  ASSERT_FALSE(mux.is_nil());

  const std::uint64_t baseline = heap_in_use();
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak{baseline};
  std::jthread sampler([&] {
    while (sampling.load()) {
      const std::uint64_t now = heap_in_use();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(20ms);
    }
  });
  // A failed assertion returns early: the sampler still stops before what it reads goes.
  struct StopSampling {
    std::atomic<bool>& flag;
    ~StopSampling() { flag.store(false); }
  } stop_sampling{sampling};
  const auto start = std::chrono::steady_clock::now();
  std::map<base::Uuid, std::vector<base::Uuid>> unread;
  for (const auto& session : {quic, mux}) {
    for (int i = 0; i < 4; ++i) {
      const auto term = open_terminal(session);
      ASSERT_TRUE(write(session, term, "yes\n"));
      unread[session].push_back(term);
    }
  }
  use_session(quic, big, "quic");
  use_session(mux, big, "tcp443");
  std::this_thread::sleep_until(start + 10s);

  // All are still running, where their output stopped: no more than a window came.
  for (const auto& session : {quic, mux}) {
    for (const auto& term : unread[session]) {
      auto p = viewer_->poll_remote_terminal_bytes(session, term);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_FALSE(p->closed);
      EXPECT_LE(p->data.size(), kTerminalWindow);
      const std::string text(p->data.begin(), p->data.end());
      EXPECT_THAT(text, HasSubstr("y\r\ny\r\n"));
      EXPECT_THAT(text, Not(HasSubstr(std::string(kTerminalNotReadText))));
    }
  }
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 8; }));
  sampling.store(false);
  sampler.join();
  // Both engines live in this process. What an unread terminal may hold, at most: on the host
  // its service's channels (about 1 MiB) and a window of output, in the viewer its buffer (a
  // window); eight of them about 24 MiB. The downloads' windows and buffers come on top.
  const std::uint64_t grown = peak.load() - baseline;
  RecordProperty("heap_growth_mib", static_cast<int>(grown >> 20));
  EXPECT_LE(grown, 256ULL << 20) << (grown >> 20) << " MiB";

  for (const auto& session : {quic, mux}) {
    for (const auto& term : unread[session]) {
      EXPECT_TRUE(run(viewer_->close_remote_terminal(session, term)));
    }
  }
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(viewer_->get_session_snapshot(mux).has_value());
  EXPECT_TRUE(viewer_->get_session_snapshot(quic).has_value());
}

// The output of `printf BEGIN; seq 1 N; printf END`, checked line by line as it comes.
struct SeqCheck {
  std::uint64_t next = 1;
  bool begun = false;
  bool ended = false;
  std::string bad;
  std::string line;

  void feed(base::ByteView chunk) {
    for (const auto byte : chunk) {
      const char c = static_cast<char>(byte);
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!begun) {
        begun = line.ends_with("BEGIN");
      } else if (!ended && bad.empty()) {
        if (line == "END") {
          ended = true;
        } else if (line == std::to_string(next)) {
          ++next;
        } else {
          bad = fmt::format("expected {}, got \"{}\"", next, line.substr(0, 40));
        }
      }
      line.clear();
    }
  }
};

constexpr std::uint64_t kSeqLast = 3'000'000;
const std::string kSeqCommand =
    fmt::format("stty -echo; printf '\\102EGIN\\n'; seq 1 {}; printf '\\105ND\\n'\n", kSeqLast);

// A reader that drains every 100 ms, and one that stalls for 10 s halfway (while the session's
// other streams are used): all three million lines arrive in order over the multiplexer, the
// stall holds the shell at the window instead of ending it, and the shell answers afterwards.
// The steady reader also runs over QUIC.
TEST_F(TerminalFlowTest, SlowReaderOverMultiplexerKeepsItsShell) {
  // QUIC first: its connect takes the host's temporary credentials, which the other does not use.
  const auto quic = connect_session(SessionMode::Control);
  const auto mux = connect_over_tcp443();
  ASSERT_FALSE(mux.is_nil());
  ASSERT_FALSE(quic.is_nil());
  struct Case {
    base::Uuid session;
    bool stall;
    std::string label;
  };
  for (const auto& c : {Case{mux, false, "tcp443 every 100 ms"}, Case{mux, true, "tcp443 stall"},
                        Case{quic, false, "quic every 100 ms"}}) {
    SCOPED_TRACE(c.label);
    const auto term = open_terminal(c.session);
    ASSERT_TRUE(write(c.session, term, kSeqCommand));
    SeqCheck check;
    bool stalled = false;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 300s;
    while (!check.ended && check.bad.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      auto p = viewer_->poll_remote_terminal_bytes(c.session, term);
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_FALSE(p->closed) << "after line " << check.next;
      check.feed(p->data);
      if (!c.stall || stalled || check.next < kSeqLast / 2) continue;
      stalled = true;
      const auto stall_end = std::chrono::steady_clock::now() + 10s;
      use_session(c.session, {}, "during the stall");
      std::this_thread::sleep_until(stall_end);
      // The host stopped at the window: the buffer holds no more than that, and the shell waits.
      auto held = viewer_->poll_remote_terminal_bytes(c.session, term);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_FALSE(held->closed);
      EXPECT_LE(held->data.size(), kTerminalWindow);
      EXPECT_GT(held->data.size(), 0u);
      EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 1; }));
      check.feed(held->data);
    }
    EXPECT_EQ(check.bad, "");
    EXPECT_TRUE(check.ended);
    EXPECT_EQ(check.next, kSeqLast + 1);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    RecordProperty(c.label + " seconds", std::to_string(took.count()));
    ASSERT_TRUE(write(c.session, term, "echo af''ter\n"));
    auto [text, closed] = read_until(
        c.session, term, [](const std::string& t) { return t.find("after") != std::string::npos; });
    EXPECT_THAT(text, HasSubstr("after"));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(run(viewer_->close_remote_terminal(c.session, term)));
    EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  }
  EXPECT_TRUE(viewer_->get_session_snapshot(mux).has_value());
}

// A host that ignores the window (as one from before windows does) floods an unread terminal
// over the multiplexer: the viewer's guard ends the terminal and says why as its last line,
// while the session and a second terminal carry on.
TEST_F(TerminalFlowTest, AHostIgnoringTheWindowMeetsTheMultiplexersGuard) {
  auto old_host = start_host("old-host", false);
  ASSERT_TRUE(old_host);
  const auto mux = connect_over_tcp443(old_host);
  ASSERT_FALSE(mux.is_nil());
  const auto term = open_terminal(mux);
  ASSERT_TRUE(write(mux, term, "yes\n"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto h = viewer_->remote_terminal(mux, term);
        return !h || h->closed.load();
      },
      60s));
  auto [text, closed] = read_until(mux, term, [](const std::string&) { return false; });
  EXPECT_TRUE(closed);
  EXPECT_THAT(text, EndsWith(fmt::format("\r\n{}\r\n", kTerminalNotReadText)));
  EXPECT_THAT(text, HasSubstr("y\r\ny\r\n"));
  const auto second = open_terminal(mux);
  ASSERT_TRUE(write(mux, second, "echo se''cond\n"));
  auto [answer, second_closed] = read_until(
      mux, second, [](const std::string& t) { return t.find("second") != std::string::npos; });
  EXPECT_THAT(answer, HasSubstr("second"));
  EXPECT_FALSE(second_closed);
  EXPECT_TRUE(viewer_->get_session_snapshot(mux).has_value());
  EXPECT_TRUE(run(viewer_->close_remote_terminal(mux, second)));
  EXPECT_TRUE(eventually([&] { return old_host->pty_service->session_count() == 0; }));
}

// What a terminal prints, taken as it comes by a thread of its own, as a user reading along.
class Collector {
 public:
  Collector(std::shared_ptr<LiveRemoteEngine> viewer, base::Uuid session, base::Uuid term)
      : thread_([this, viewer, session, term](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto p = viewer->poll_remote_terminal_bytes(session, term);
            {
              std::lock_guard lock(mutex_);
              if (p) text_.append(p->data.begin(), p->data.end());
              if (!p || p->closed) {
                closed_ = true;
                return;
              }
            }
            if (p->data.empty()) std::this_thread::sleep_for(2ms);
          }
        }) {}

  // Waits until `marker` shows after what the last wait found; false when the terminal closed
  // or `limit` passed first.
  bool wait_for(std::string_view marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (const auto at = text_.find(marker, from_); at != std::string::npos) {
          from_ = at + marker.size();
          return true;
        }
        if (text_.size() >= marker.size()) from_ = std::max(from_, text_.size() - marker.size());
        if (closed_) return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string tail() const {
    std::lock_guard lock(mutex_);
    return text_.substr(text_.size() - std::min<std::size_t>(text_.size(), 300));
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;  // under mutex_
  bool closed_ = false;
  std::size_t from_ = 0;
  std::jthread thread_;  // last: it uses the members above
};

// Lines of `count` bytes in all that a shell takes as comments, each ending in a newline (a
// terminal holds its writer back while such lines wait, where it would drop the rest of a line
// longer than its buffer).
std::string comment_lines(std::size_t count) {
  std::string out;
  out.reserve(count);
  std::uint32_t x = 2463534242u;
  while (out.size() < count) {
    if (out.size() % 80 == 0) {
      out += '#';
    } else if (out.size() % 80 == 79) {
      out += '\n';
    } else {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      out += static_cast<char>('0' + x % 75);  // '0' to 'z', no quotes or backslashes
    }
  }
  out.back() = '\n';
  return out;
}

struct InputCase {
  std::uint64_t window;
  bool mux;
};
void PrintTo(const InputCase& c, std::ostream* os) {
  *os << (c.mux ? "tcp443" : "quic") << ", window " << c.window;
}

// Pastes and typed-ahead input through real engines, over QUIC and over the multiplexer, with a
// narrow and the usual output window: input the shell has not taken never holds back the output
// credit behind it.
class TerminalInputTest : public TerminalFlowTest, public ::testing::WithParamInterface<InputCase> {
 protected:
  std::uint64_t viewer_window() const override { return GetParam().window; }
  base::Uuid connect() {
    return GetParam().mux ? connect_over_tcp443() : connect_session(SessionMode::Control);
  }
  bool write_all(const base::Uuid& session, const base::Uuid& term, std::string text) {
    auto r = run(viewer_->write_remote_terminal(session, term, std::move(text)), 300s);
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().message() : "the write did not finish");
    return r && *r;
  }
  static std::string milliseconds_since(std::chrono::steady_clock::time_point t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
  }
};

// 2,000,000 bytes pasted into `cat > file` with echo on arrive whole; 1,500,000 bytes pasted into
// `cat` and then Ctrl-C give the shell back; 100 KB typed ahead during a flood of `seq` let the
// flood end (DONE_42).
TEST_P(TerminalInputTest, PastesAndTypedAheadInputReachTheShell) {
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  const auto term = open_terminal(session);
  Collector out(viewer_, session, term);
  // A prompt of its own, written in octal so that the echoed command never shows it (nor can a
  // pasted line, which holds no blank).
  ASSERT_TRUE(write_all(session, term, "PS1=$(printf '\\120S1> ')\n"));
  ASSERT_TRUE(out.wait_for("PS1> ", 30s)) << out.tail();

  const fs::path file = root_ / "pasted.txt";
  const std::string paste = comment_lines(2'000'000);
  ASSERT_TRUE(write_all(session, term, "cat > '" + file.string() + "'\n"));
  ASSERT_TRUE(write_all(session, term, paste));
  ASSERT_TRUE(write_all(session, term, std::string(1, 0x04) + "echo pas''ted-$((6*7))\n"));
  ASSERT_TRUE(out.wait_for("pasted-42", 120s)) << out.tail();
  ASSERT_TRUE(out.wait_for("PS1> ", 30s)) << out.tail();
  std::ifstream in(file, std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arrived.size(), paste.size());
  EXPECT_TRUE(arrived == paste) << "first difference at "
                                << std::ranges::mismatch(arrived, paste).in1 - arrived.begin();

  ASSERT_TRUE(write_all(session, term, "cat\n"));
  ASSERT_TRUE(write_all(session, term, comment_lines(1'500'000)));
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_all(session, term, std::string(1, 0x03)));
  ASSERT_TRUE(out.wait_for("PS1> ", 120s)) << out.tail();
  RecordProperty("ctrl_c_ms", milliseconds_since(interrupted));
  // (What comes with the interrupt itself the shell drops, as it does on a local terminal.)
  ASSERT_TRUE(write_all(session, term, "echo aft''er-$((6*7))\n"));
  ASSERT_TRUE(out.wait_for("after-42", 30s)) << out.tail();

  ASSERT_TRUE(write_all(session, term, "sleep 1; seq 1 1500000; echo DONE_$((6*7))\n"));
  ASSERT_TRUE(write_all(session, term, comment_lines(100'000)));
  ASSERT_TRUE(out.wait_for("DONE_42", 240s)) << out.tail();

  EXPECT_TRUE(run(viewer_->close_remote_terminal(session, term)));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(WindowsAndTransports, TerminalInputTest,
                         ::testing::Values(InputCase{32 * 1024, false},
                                           InputCase{kTerminalWindow, false},
                                           InputCase{32 * 1024, true},
                                           InputCase{kTerminalWindow, true}),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                           return std::string(info.param.mux ? "Tcp443" : "Quic") + "Window" +
                                  std::to_string(info.param.window / 1024) + "KiB";
                         });

// A viewer writes 100 MB into `exec cat` and never reads the output: the host holds its shell at
// the output window and takes no more input than its input window, so the write waits (and the
// heap stays far below what the input would take) while the session's frames, a listing and
// another terminal go on. Closing the terminal ends the write and the shell at once. On both
// transports.
TEST_F(TerminalFlowTest, HundredMegabytesOfInputNobodyReadsTheOutputOf) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The heap figures are the check, and a sanitizer's allocator keeps freed memory apart.
  GTEST_SKIP() << "heap figures are not meaningful under a sanitizer";
#endif
  const auto quic = connect_session(SessionMode::Control);
  const auto mux = connect_over_tcp443();
  ASSERT_FALSE(quic.is_nil());
  ASSERT_FALSE(mux.is_nil());
  for (const auto& [session, label] : {std::pair{quic, "quic"}, std::pair{mux, "tcp443"}}) {
    SCOPED_TRACE(label);
    const auto term = open_terminal(session);
    ASSERT_TRUE(write(session, term, "exec cat\n"));
    std::string input(100'000'000, 'x');
    for (std::size_t i = 79; i < input.size(); i += 80) input[i] = '\n';
    HeapPeak heap;
    std::promise<std::optional<DaemonResult<void>>> wrote;
    auto written = wrote.get_future();
    std::jthread writer([&] {
      wrote.set_value(run(viewer_->write_remote_terminal(session, term, std::move(input)), 300s));
    });
    use_session(session, {}, label);
    EXPECT_EQ(written.wait_for(0s), std::future_status::timeout) << "the whole input was taken";
    const std::uint64_t grown = heap.stop();
    RecordProperty(std::string(label) + "_heap_growth_mib", static_cast<int>(grown >> 20));
    // Both engines: the host's held output (about 1.5 MiB) and input window, the viewer's buffer
    // and its frames in flight; nowhere near the 100 MB (and their 330 MB as frames).
    EXPECT_LE(grown, 48ULL << 20) << (grown >> 20) << " MiB";

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(viewer_->close_remote_terminal(session, term)));
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    const auto result = written.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_THAT(result->error().message(), HasSubstr("写入终端失败"));
    EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }, 30s));
    RecordProperty(std::string(label) + "_close_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked)
                                        .count()));
  }
  EXPECT_TRUE(viewer_->get_session_snapshot(quic).has_value());
  EXPECT_TRUE(viewer_->get_session_snapshot(mux).has_value());
}

// A host from before input windows grants none: the viewer's input goes as the stream takes it,
// still in bounded messages, and a 2,000,000-byte paste arrives whole as before.
TEST_F(TerminalFlowTest, APasteToAHostWithoutInputWindowsArrivesWhole) {
  auto old_host = start_host("old-host", false);
  ASSERT_TRUE(old_host);
  const auto mux = connect_over_tcp443(old_host);
  ASSERT_FALSE(mux.is_nil());
  const auto term = open_terminal(mux);
  Collector out(viewer_, mux, term);
  const fs::path file = root_ / "pasted-to-old-host.txt";
  const std::string paste = comment_lines(2'000'000);
  ASSERT_TRUE(write(mux, term, "stty -echo; cat > '" + file.string() + "'\n"));
  auto r = run(viewer_->write_remote_terminal(mux, term, paste), 300s);
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message() : "the write did not finish");
  ASSERT_TRUE(write(mux, term, std::string(1, 0x04) + "echo pas''ted-$((6*7))\n"));
  ASSERT_TRUE(out.wait_for("pasted-42", 120s)) << out.tail();
  std::ifstream in(file, std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(arrived == paste) << arrived.size() << " bytes arrived";
  EXPECT_TRUE(run(viewer_->close_remote_terminal(mux, term)));
  EXPECT_TRUE(eventually([&] { return old_host->pty_service->session_count() == 0; }));
}

// A viewer of an earlier version, played by an engine that gives no word of an input window in
// `open`: it is granted none and sends its input as fast as the stream takes it, in 64 KiB
// messages, with its output credit, resizes and close behind. Over QUIC and the multiplexer.
class TerminalWordlessViewerTest : public TerminalInputTest {
 protected:
  bool viewer_gives_input_word() const override { return false; }
  // What waits for the host's shells from such viewers, over all its sessions.
  std::uint64_t input_held_by_host() const {
    std::uint64_t held = 0;
    for (const auto& [id, s] : host_->sessions().inbound().entries())
      held += s->terminal_input->held();
    return held;
  }
  // The session goes on after a terminal ended: another one opens, answers and closes.
  void another_terminal_answers(const base::Uuid& session) {
    const auto next = open_terminal(session);
    ASSERT_TRUE(write(session, next, "echo ne''xt-$((6*7))\n"));
    auto [answer, next_closed] = read_until(
        session, next, [](const std::string& t) { return t.find("next-42") != std::string::npos; });
    EXPECT_THAT(answer, HasSubstr("next-42"));
    EXPECT_FALSE(next_closed);
    EXPECT_TRUE(run(viewer_->close_remote_terminal(session, next)));
    EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  }
};

// 600 KB typed ahead while the shell sleeps, then floods: the output keeps to the window on
// either transport (the multiplexer's guard never ends the terminal) and every line of the flood
// comes, in order; then 1.5 MB pasted into `cat` and Ctrl-C give the prompt back; then a shell
// that reads nothing (`exec sleep 1000`) with 1 MB waiting for it: the close ends it.
TEST_P(TerminalWordlessViewerTest, TypedAheadInputPastesAndTheCloseAllTakeEffect) {
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  const auto term = open_terminal(session);
  Collector out(viewer_, session, term);
  ASSERT_TRUE(write_all(session, term, "PS1=$(printf '\\120S1> '); stty -echo\n"));
  ASSERT_TRUE(out.wait_for("PS1> ", 30s)) << out.tail();

  constexpr int kLines = 1'500'000;
  ASSERT_TRUE(
      write_all(session, term, fmt::format("sleep 2; seq 1 {}; echo DONE_$((6*7))\n", kLines)));
  ASSERT_TRUE(write_all(session, term, comment_lines(600'000)));
  ASSERT_TRUE(out.wait_for("DONE_42", 300s)) << out.tail();
  {
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += fmt::format("{}\r\n", i);
    expected += "DONE_42";
    const std::string text = out.text();
    const auto done = text.find("DONE_42");
    ASSERT_NE(done, std::string::npos);
    EXPECT_TRUE(std::string_view(text).substr(0, done + 7).ends_with(expected))
        << "the flood came incomplete or out of order";
  }
  ASSERT_TRUE(write_all(session, term, "echo rea''dy-$((6*7))\n"));
  ASSERT_TRUE(out.wait_for("ready-42", 120s)) << out.tail();
  ASSERT_TRUE(out.wait_for("PS1> ", 30s)) << out.tail();

  ASSERT_TRUE(write_all(session, term, "cat\n"));
  ASSERT_TRUE(write_all(session, term, comment_lines(1'500'000)));
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_all(session, term, std::string(1, 0x03)));
  ASSERT_TRUE(out.wait_for("PS1> ", 120s)) << out.tail();
  RecordProperty("ctrl_c_ms", milliseconds_since(interrupted));
  ASSERT_TRUE(write_all(session, term, "echo aft''er-$((6*7))\n"));
  ASSERT_TRUE(out.wait_for("after-42", 30s)) << out.tail();

  ASSERT_TRUE(write_all(session, term, "echo sle''eping; exec sleep 1000\n"));
  ASSERT_TRUE(out.wait_for("sleeping", 30s)) << out.tail();
  ASSERT_TRUE(write_all(session, term, comment_lines(1'000'000)));
  EXPECT_GT(input_held_by_host(), 0u);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(viewer_->close_remote_terminal(session, term)));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }, 30s));
  RecordProperty("close_ms", milliseconds_since(asked));
  EXPECT_TRUE(eventually([&] { return input_held_by_host() == 0; }));
  EXPECT_TRUE(viewer_->get_session_snapshot(session).has_value());
}

// Input past what the host keeps for a shell that takes none: 20 MB into `exec cat` whose output
// nobody reads (so cat soon stops reading), in pastes of 1 MB, each once the host has the one
// before, as a person pastes. The host never holds the stream; at 16 MiB waiting it ends the
// terminal, and its last line says why. Its heap stays near that bound meanwhile, the session's
// budget is given back, and the session goes on.
TEST_P(TerminalWordlessViewerTest, InputPastTheHostsBoundEndsTheTerminalWithItsReason) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "heap figures are not meaningful under a sanitizer";
#endif
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  const auto term = open_terminal(session);
  ASSERT_TRUE(write(session, term, "exec cat\n"));
  std::string input(20'000'000, 'x');
  for (std::size_t i = 79; i < input.size(); i += 80) input[i] = '\n';
  HeapPeak heap;
  constexpr std::size_t kPaste = 1'000'000;
  // What cat takes before its output, which nobody reads, stops it: the window, the viewer's
  // buffer and what the terminal itself holds, with its echo. Until then the pastes go
  // unpaced: three of them as frames are still within what the multiplexer keeps unread.
  constexpr std::uint64_t kTakenByCat = 3 << 20;
  const auto ended = [&] { return host_->pty_service->session_count() == 0; };
  for (std::size_t at = 0; at < input.size() && !ended(); at += kPaste) {
    // Each write ends: sent whole, or refused once the host has ended the terminal.
    auto wrote = run(viewer_->write_remote_terminal(session, term, input.substr(at, kPaste)), 300s);
    ASSERT_TRUE(wrote.has_value()) << "the write never ended";
    // Has it as input: over the multiplexer the host also counts the frames it read and has not
    // decoded yet, at their size on the wire (four times the paste), so more than what was sent
    // is held while they wait.
    EXPECT_TRUE(eventually(
        [&] {
          const std::uint64_t held = input_held_by_host();
          return ended() || (held + kTakenByCat >= at + kPaste && held <= at + kPaste);
        },
        120s))
        << input_held_by_host() << " bytes held after " << at + kPaste;
  }
  EXPECT_TRUE(eventually(ended, 120s));
  const std::uint64_t grown = heap.stop();
  RecordProperty("heap_growth_mib", static_cast<int>(grown >> 20));
  // The host's 16 MiB of waiting input, the window of output and the frames in flight; the 20 MB
  // as frames would be three times as much.
  EXPECT_LE(grown, 56ULL << 20) << (grown >> 20) << " MiB";

  auto [text, closed] = read_until(
      session, term, [](const std::string&) { return false; }, 120s);
  EXPECT_TRUE(closed);
  const std::string tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
  EXPECT_THAT(tail, EndsWith(fmt::format("\r\n{}\r\n", kTerminalInputNotTakenText)));
  EXPECT_THAT(tail, HasSubstr("xxxx"));
  EXPECT_TRUE(eventually([&] { return input_held_by_host() == 0; }));

  another_terminal_answers(session);
}

// One paste of 20 MB, sent as fast as the stream takes it (as lists of numbers, over three
// times as many bytes on the wire), to a shell that reads nothing: past what the host keeps for
// it, so the terminal ends, but always with its reason as its last line, never by a reset of its
// stream (the multiplexer resets a stream it holds too much unread of, and decoding is slower
// than such a sender); the session's budget is given back and the session goes on.
TEST_P(TerminalWordlessViewerTest, OneHugePasteEndsTheTerminalWithItsReason) {
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  const auto term = open_terminal(session);
  Collector out(viewer_, session, term);
  ASSERT_TRUE(write_all(session, term, "stty -echo; echo sle''eping; exec sleep 1000\n"));
  ASSERT_TRUE(out.wait_for("sleeping", 30s)) << out.tail();
  // Sent whole, or refused once the host has ended the terminal: either way it ends.
  EXPECT_TRUE(run(viewer_->write_remote_terminal(session, term, comment_lines(20'000'000)), 300s))
      << "the write never ended";
  EXPECT_TRUE(eventually([&] { return out.closed(); }, 120s)) << out.tail();
  EXPECT_THAT(out.tail(), EndsWith(fmt::format("\r\n{}\r\n", kTerminalInputNotTakenText)));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return input_held_by_host() == 0; }));

  another_terminal_answers(session);
}

// One paste of 4 MB (over 13 MiB as frames), sent as fast as the stream takes it into
// `cat > file`, is within what the host keeps for such a viewer on either transport: it arrives
// whole, however far the host's decoding falls behind the sender.
TEST_P(TerminalWordlessViewerTest, OnePasteWithinTheBoundArrivesWhole) {
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  const auto term = open_terminal(session);
  Collector out(viewer_, session, term);
  const fs::path file = root_ / "one-paste.txt";
  const std::string paste = comment_lines(4'000'000);
  ASSERT_TRUE(write_all(session, term, "stty -echo; cat > '" + file.string() + "'\n"));
  ASSERT_TRUE(write_all(session, term, paste));
  ASSERT_TRUE(write_all(session, term, std::string(1, 0x04) + "echo pas''ted-$((6*7))\n"));
  ASSERT_TRUE(out.wait_for("pasted-42", 240s)) << out.tail();
  std::ifstream in(file, std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(arrived == paste) << arrived.size() << " bytes arrived";
  EXPECT_TRUE(run(viewer_->close_remote_terminal(session, term)));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return input_held_by_host() == 0; }));
}

// Three terminals of one session paste 12 MB each at once into shells that read nothing, past
// the session's 32 MiB (over the multiplexer much of it as frames read ahead), while a fourth
// shows a flood and a file comes down: every terminal that ends says why, the flood and the
// download go on, and the budget is given back.
TEST_P(TerminalWordlessViewerTest, ThreePastesAtOncePastTheSessionsBoundBesideAFloodAndADownload) {
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  std::vector<base::Uuid> terms;
  std::vector<std::unique_ptr<Collector>> outs;
  for (int i = 0; i < 3; ++i) {
    terms.push_back(open_terminal(session));
    outs.push_back(std::make_unique<Collector>(viewer_, session, terms.back()));
    ASSERT_TRUE(write_all(session, terms.back(), "stty -echo; echo sle''eping; exec sleep 1000\n"));
    ASSERT_TRUE(outs.back()->wait_for("sleeping", 30s)) << outs.back()->tail();
  }
  const auto flood = open_terminal(session);
  Collector flood_out(viewer_, session, flood);
  ASSERT_TRUE(write_all(session, flood, "stty -echo; sleep 1; seq 1 400000; echo DONE_$((6*7))\n"));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::jthread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&, i] {
      (void)run(viewer_->write_remote_terminal(session, terms[i], comment_lines(12'000'000)), 300s);
    });
  const fs::path big = root_ / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 8; ++i) f << chunk;
  }
  const fs::path local = root_ / "downloaded";
  auto got = run(viewer_->remote_download_file(session, big.string(), local), 240s);
  EXPECT_TRUE(got && *got) << (got && !*got ? got->error().message() : "download timed out");
  RecordProperty("download_ms", milliseconds_since(t0));
  EXPECT_TRUE(flood_out.wait_for("DONE_42", 240s)) << flood_out.tail();
  RecordProperty("flood_ms", milliseconds_since(t0));
  writers.clear();
  RecordProperty("writes_ms", milliseconds_since(t0));
  int ended = 0;
  for (int i = 0; i < 3; ++i) {
    if (!eventually([&] { return outs[i]->closed(); }, 20s)) continue;
    ++ended;
    EXPECT_THAT(outs[i]->tail(), EndsWith(fmt::format("\r\n{}\r\n", kTerminalInputNotTakenText)))
        << i;
  }
  RecordProperty("ended", ended);
  EXPECT_GE(ended, 1);
  EXPECT_FALSE(flood_out.closed());
  for (int i = 0; i < 3; ++i) (void)run(viewer_->close_remote_terminal(session, terms[i]));
  EXPECT_TRUE(run(viewer_->close_remote_terminal(session, flood)));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }, 60s));
  EXPECT_TRUE(eventually([&] { return input_held_by_host() == 0; })) << input_held_by_host();
  another_terminal_answers(session);
}

// A 4 MB paste into a shell that reads nothing, then at once the close, and in a second round
// the session's end: over the multiplexer most of the paste still waits as frames read ahead.
// Either way the shell goes and the budget is given back; the session's end does not wait for
// those frames to be decoded.
TEST_P(TerminalWordlessViewerTest, TheCloseAndTheSessionsEndBehindAPasteEndTheShell) {
  const auto session = connect();
  ASSERT_FALSE(session.is_nil());
  for (int round = 0; round < 2; ++round) {
    const std::string what = round == 0 ? "close" : "end";
    const auto term = open_terminal(session);
    Collector out(viewer_, session, term);
    ASSERT_TRUE(write_all(session, term, "stty -echo; echo sle''eping; exec sleep 1000\n"));
    ASSERT_TRUE(out.wait_for("sleeping", 30s)) << out.tail();
    ASSERT_TRUE(write_all(session, term, comment_lines(4'000'000)));
    RecordProperty(what + "_held", std::to_string(input_held_by_host()));
    const auto asked = std::chrono::steady_clock::now();
    if (round == 0) {
      EXPECT_TRUE(run(viewer_->close_remote_terminal(session, term)));
    } else {
      viewer_->disconnect_sessions(session);
    }
    EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }, 60s));
    RecordProperty(what + "_shell_gone_ms", milliseconds_since(asked));
    EXPECT_TRUE(eventually([&] { return input_held_by_host() == 0; }, 60s));
    RecordProperty(what + "_given_back_ms", milliseconds_since(asked));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TerminalWordlessViewerTest,
                         ::testing::Values(InputCase{kTerminalWindow, false},
                                           InputCase{kTerminalWindow, true}),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                           return std::string(info.param.mux ? "Tcp443" : "Quic");
                         });

}  // namespace
}  // namespace tarnwick::engine
