// Terminals nobody reads, on both transports at once: a QUIC session and a session over the
// TCP-443 multiplexer (through the test hub's TCP relay) between the same two engines. Neither
// session may stall, lose a stream or grow without bound while four terminals flood it unread.
#include <gmock/gmock.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <map>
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

class TerminalFlowTest : public testing::TwoEngineTest {
 protected:
  void SetUp() override {
    TwoEngineTest::SetUp();
    // The host shows its test picture, so the sessions carry frames.
    auto c = config(true);
    c.data_dir = root_ / "host";
    prepare_direct_only(c.data_dir);
    auto h = try_start(std::move(c), env());
    ASSERT_TRUE(h) << h.error().message();
    host_ = *h;
    // Eight shells flooding at once slow a sanitizer build's host far beyond the usual wait for
    // a terminal to open.
    viewer_ = start_named("viewer", [](LiveEngineEnv& e) { e.terminal_timing.open_reply = 60s; });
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

  // A control session over the multiplexer: the host accepts at the hub's TCP relay and admits
  // the viewer by a pending credential, as after a claim of its slot.
  base::Uuid connect_over_tcp443() {
    auto pending = std::make_shared<PendingPeerCredential>();
    pending->password = base::Secret(kFlowSlotPassword);
    pending->expires_at = host_->steady_now() + 45s;
    host_->sessions().add_pending_credential(viewer_->identity->public_key_hex(), pending);
    const std::string token = "terminal-flow";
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
        }(host_, hub_->relay_tcp(), token),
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
        }(viewer_, hub_->relay_tcp(), token, host_->fingerprint),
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
  // `big` and a fifth terminal, each within its own generous limit.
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
    auto listing = run(viewer_->remote_list_dir(session, big.parent_path().string()), 60s);
    ASSERT_TRUE(listing && *listing) << (listing && !*listing ? listing->error().message() : "");
    EXPECT_TRUE(std::ranges::any_of(
        **listing, [](const protocol::FileEntry& f) { return f.name == "big.bin"; }));
    const fs::path local = root_ / ("downloaded-" + label);
    auto got = run(viewer_->remote_download_file(session, big.string(), local), 120s);
    ASSERT_TRUE(got && *got) << (got && !*got ? got->error().message() : "download timed out");
    EXPECT_EQ(fs::file_size(local), fs::file_size(big));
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

// Four terminals per session run `yes` and nobody reads them for 10 s. Over QUIC they are held
// back by their streams' flow control and stay open; over the multiplexer, which cannot hold a
// host back, each ends at its own bound and says why. Meanwhile both sessions carry frames, a
// listing, a 32 MiB download and a fifth terminal.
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

  // The multiplexer's terminals ended on their own, each with the reason as its last line.
  for (const auto& term : unread[mux]) {
    auto [text, closed] = read_until(mux, term, [](const std::string&) { return false; });
    EXPECT_TRUE(closed);
    EXPECT_THAT(text, EndsWith(fmt::format("\r\n{}\r\n", kTerminalNotReadText)));
    EXPECT_THAT(text, HasSubstr("y\r\ny\r\n"));
  }
  // QUIC's are still running, where their output stopped.
  for (const auto& term : unread[quic]) {
    auto [text, closed] = read_until(
        quic, term, [](const std::string& t) { return t.find("y\r\ny\r\n") != std::string::npos; });
    EXPECT_FALSE(closed);
    EXPECT_THAT(text, HasSubstr("y\r\ny\r\n"));
    EXPECT_THAT(text, Not(HasSubstr(std::string(kTerminalNotReadText))));
  }
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 4; }));
  sampling.store(false);
  sampler.join();
  // Both engines live in this process; 70 MiB were seen at the peak. What the four unread
  // terminals may hold, at most: over QUIC, per terminal, the host's message channel (128
  // messages of up to 256 KiB) and raw channel (4 MiB) and the stream's send buffer (2 MiB), the
  // viewer's stream window (4 MiB) and output buffer (512 KiB), about 180 MiB for four; over the
  // multiplexer the viewer's own bound (4 MiB each) until each terminal ends. The downloads'
  // windows and buffers come on top.
  const std::uint64_t grown = peak.load() - baseline;
  RecordProperty("heap_growth_mib", static_cast<int>(grown >> 20));
  EXPECT_LE(grown, 256ULL << 20) << (grown >> 20) << " MiB";

  for (const auto& term : unread[quic]) {
    EXPECT_TRUE(run(viewer_->close_remote_terminal(quic, term)));
  }
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(viewer_->get_session_snapshot(mux).has_value());
  EXPECT_TRUE(viewer_->get_session_snapshot(quic).has_value());
}

}  // namespace
}  // namespace tarnwick::engine
