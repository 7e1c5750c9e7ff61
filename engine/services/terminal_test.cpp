// Remote terminals between two engines on loopback (real shells on the host), and a scripted host
// for answers a real engine never gives.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "engine/engine.hpp"
#include "engine/testing.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine {
namespace {

using protocol::SessionMode;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class TerminalTest : public testing::TwoEngineTest {
 protected:
  DaemonResult<OpenedRemoteTerminal> open(const base::Uuid& session, std::uint16_t cols,
                                          std::uint16_t rows, std::optional<std::string> shell) {
    auto r =
        run(viewer_->open_remote_terminal_with_shell(session, cols, rows, std::move(shell)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: open did not finish"));
    return std::move(*r);
  }

  void write(const base::Uuid& session, const base::Uuid& term, std::string text) {
    auto r = run(viewer_->write_remote_terminal(session, term, std::move(text)));
    ASSERT_TRUE(r && *r) << (r ? r->error().message() : "write did not finish");
  }

  // Polls until the collected output contains `needle`; returns everything collected.
  std::string read_until(const base::Uuid& session, const base::Uuid& term, std::string_view needle,
                         std::chrono::milliseconds limit = 15s) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = viewer_->poll_remote_terminal_output(session, term);
      if (!p) break;
      all += p->text;
      if (all.find(needle) != std::string::npos || p->closed) break;
      std::this_thread::sleep_for(10ms);
    }
    return all;
  }

  bool has_audit(const std::string& outcome, const std::string& message) {
    return host_audited("pty", outcome, message);
  }
};

TEST_F(TerminalTest, ShellRunsClampedEchoesResizesAndCloses) {
  start_pair();
  const auto session = connect_session(SessionMode::Control);
  // Zero sizes are clamped to 10 x 4, and a blank shell means the host's default.
  auto term = open(session, 0, 0, "   ");
  ASSERT_TRUE(term) << term.error().message();
  EXPECT_EQ(term->os, protocol::OsKind::Linux);
  EXPECT_FALSE(term->shell_name.empty());
  EXPECT_TRUE(eventually(
      [&] { return has_audit("ok", fmt::format("opened PTY shell={}", term->shell_name)); }));
  EXPECT_EQ(host_->pty_service->session_count(), 1u);

  write(session, term->term_id, "stty size\n");
  EXPECT_THAT(read_until(session, term->term_id, "4 10"), HasSubstr("4 10"));

  // Input naming another terminal is not this terminal's input.
  {
    auto handle = *(*viewer_->sessions().outbound().get(session))->terminals.get(term->term_id);
    const protocol::WireMessage foreign{protocol::PtyMsg{
        protocol::PtyInput{base::Uuid::random_v4(), base::to_bytes("echo fore''ign\n")}}};
    auto frame = foreign.to_wire_frame(handle->send_seq.fetch_add(1));
    ASSERT_TRUE(frame);
    auto sent =
        run([](std::shared_ptr<RemotePtyHandle> h, protocol::WireFrame f) -> base::Task<bool> {
          auto guard = co_await h->write_lock.lock();
          co_return (co_await transport::send_service_frame(h->writer, f)).has_value();
        }(handle, *frame));
    ASSERT_TRUE(sent && *sent);
  }
  write(session, term->term_id, "echo mi''ne\n");
  const auto out = read_until(session, term->term_id, "mine");
  EXPECT_THAT(out, HasSubstr("mine"));
  EXPECT_THAT(out, Not(HasSubstr("foreign")));

  // Resizes are clamped the same way.
  auto resized = run(viewer_->resize_remote_terminal(session, term->term_id, 3, 1));
  ASSERT_TRUE(resized && *resized);
  write(session, term->term_id, "stty size; echo do''ne\n");
  EXPECT_THAT(read_until(session, term->term_id, "done"), HasSubstr("4 10"));

  auto closed = run(viewer_->close_remote_terminal(session, term->term_id));
  ASSERT_TRUE(closed && *closed);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  auto gone = viewer_->poll_remote_terminal_bytes(session, term->term_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), DaemonError::Kind::NotFound);
  // Closing again, or an id never opened, is no error.
  auto again = run(viewer_->close_remote_terminal(session, base::Uuid::random_v4()));
  EXPECT_TRUE(again && *again);
  auto host_session = host_->sessions().inbound().entries().front().second;
  EXPECT_TRUE(eventually([&] { return host_session->in_flight_streams->load() == 0; }));
}

TEST_F(TerminalTest, RefusalsReachTheViewerAndTheAuditLog) {
  start_pair();
  const auto view = connect_session(SessionMode::View);
  auto refused = open(view, 80, 24, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::Ipc);
  EXPECT_EQ(refused.error().detail(), "远端终端启动被拒：当前会话模式 (View) 禁止打开远端终端");
  EXPECT_TRUE(
      eventually([&] { return has_audit("denied", "mode View forbids PTY open (shell=None)"); }));
  EXPECT_TRUE((*viewer_->sessions().outbound().get(view))->terminals.empty());

  const auto control = connect_session(SessionMode::Control);
  for (const std::string shell : {"nosuchshell", "/tmp/bash"}) {
    auto bad = open(control, 80, 24, shell);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().detail(), HasSubstr("远端终端启动被拒："));
    EXPECT_TRUE(eventually([&] {
      auto rows = host_->list_audit_logs(100);
      if (!rows) return false;
      const auto prefix = fmt::format("failed to open PTY shell=Some(\"{}\"): ", shell);
      return std::ranges::any_of(*rows, [&](const storage::AuditLogEntry& r) {
        return r.outcome == "denied" && r.message.starts_with(prefix);
      });
    })) << shell;
  }
  EXPECT_EQ(host_->pty_service->session_count(), 0u);

  auto unknown = open(base::Uuid::random_v4(), 80, 24, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), DaemonError::Kind::NotFound);
}

TEST_F(TerminalTest, LastLineAndClosedFlagComeInOnePollThenTheTerminalIsGone) {
  start_pair();
  const auto session = connect_session(SessionMode::Terminal);
  auto term = open(session, 80, 24, "sh");
  ASSERT_TRUE(term) << term.error().message();
  auto record = *viewer_->sessions().outbound().get(session);
  ASSERT_TRUE(eventually([&] { return record->in_flight_streams->load() == 1; }));
  // Nothing polled while the shell prints its last line and exits.
  write(session, term->term_id, "echo fin''al-line; exit 3\n");
  ASSERT_TRUE(eventually([&] { return record->in_flight_streams->load() == 0; }));
  auto last = viewer_->poll_remote_terminal_output(session, term->term_id);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_THAT(last->text, HasSubstr("final-line"));
  EXPECT_TRUE(last->closed);
  auto next = viewer_->poll_remote_terminal_output(session, term->term_id);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().detail(), fmt::format("terminal {} not found", term->term_id.to_string()));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
}

TEST_F(TerminalTest, DisconnectEndsEveryHostShell) {
  start_pair();
  const auto session = connect_session(SessionMode::Control);
  for (int i = 0; i < 3; ++i) {
    auto term = open(session, 80, 24, std::nullopt);
    ASSERT_TRUE(term) << term.error().message();
  }
  // One of them with a shell that stops reading while input floods in.
  auto stuck = open(session, 80, 24, "sh");
  ASSERT_TRUE(stuck);
  write(session, stuck->term_id, "stty -echo; kill -STOP $$\n");
  std::this_thread::sleep_for(300ms);
  const std::string chunk(64 * 1024, 'x');
  std::thread flood([&, term = stuck->term_id] {
    for (int i = 0; i < 64; ++i) {
      auto r = run(viewer_->write_remote_terminal(session, term, chunk), 3s);
      if (!r || !*r) break;
    }
  });
  EXPECT_EQ(host_->pty_service->session_count(), 4u);
  viewer_->disconnect_sessions(std::nullopt);
  flood.join();
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return host_->sessions().inbound().empty(); }));
}

// 64 MiB of numbered lines through one session's terminals, read by a fast and by a slow poller
// at once: each gets every line in order, however far its host shell had to be held back.
TEST_F(TerminalTest, EveryLineOfAHugeOutputArrivesWithFastAndSlowReaders) {
  start_pair();
  const auto session = connect_session(SessionMode::Terminal);
  constexpr int kLast = 8'527'497;  // seq 1..kLast prints 64 MiB
  // Written with to_chars into place: an unoptimised build formats 8.5 million lines slowly.
  std::string expected(68'000'000, '\0');
  char* end = expected.data();
  for (int i = 1; i <= kLast; ++i) {
    end = std::to_chars(end, expected.data() + expected.size(), i).ptr;
    *end++ = '\n';
  }
  expected.resize(static_cast<std::size_t>(end - expected.data()));
  // The markers are written in octal so that the echoed command line cannot match them.
  const std::string command = fmt::format(
      "stty raw -echo; printf '\\102EGIN\\n'; seq 1 {}; printf '\\105ND\\n'; exit\n", kLast);

  struct Reader {
    std::chrono::milliseconds pause;  // between polls that found output
    std::string got;
    bool closed = false;
  };
  std::vector<Reader> readers = {{0ms, {}, false}, {50ms, {}, false}};
  std::vector<base::Uuid> terms;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto term = open(session, 80, 24, "sh");
    ASSERT_TRUE(term) << term.error().message();
    terms.push_back(term->term_id);
  }
  for (const auto& term : terms) write(session, term, command);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto& r = readers[i];
      const auto deadline = std::chrono::steady_clock::now() + 300s;
      while (!r.closed && std::chrono::steady_clock::now() < deadline) {
        auto p = viewer_->poll_remote_terminal_bytes(session, terms[i]);
        if (!p) break;
        r.got.append(reinterpret_cast<const char*>(p->data.data()), p->data.size());
        r.closed = p->closed;
        std::this_thread::sleep_for(p->data.empty() ? 1ms : r.pause);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : readers) {
    SCOPED_TRACE(fmt::format("reader pausing {} ms", r.pause.count()));
    EXPECT_TRUE(r.closed);
    const auto begin = r.got.find("BEGIN\n");
    ASSERT_NE(begin, std::string::npos);
    const std::string_view body = std::string_view(r.got).substr(begin + 6);
    ASSERT_GE(body.size(), expected.size());
    // Compared in place: a failure must not print 64 MiB.
    EXPECT_TRUE(body.substr(0, expected.size()) == expected)
        << "first difference at byte "
        << std::ranges::mismatch(body, expected).in1 - body.begin();
    EXPECT_EQ(body.substr(expected.size(), 4), "END\n");
  }
}

// `yes` floods a terminal read as fast as the viewer can; Ctrl-C then brings the prompt back after
// no more than what the host, the stream and the viewer's buffer hold in bytes (the arrival time
// is reported, and bounded generously: machines running the tests are shared and slow).
TEST_F(TerminalTest, CtrlCInAFloodShowsThePromptAfterABoundedBacklog) {
  start_pair();
  const auto session = connect_session(SessionMode::Terminal);
  auto term = open(session, 80, 24, "sh");
  ASSERT_TRUE(term) << term.error().message();
  // The prompt written in octal, so that the echoed command line never shows it.
  write(session, term->term_id, "PS1=$(printf '\\120S1> ')\n");
  ASSERT_THAT(read_until(session, term->term_id, "PS1> "), HasSubstr("PS1> "));
  write(session, term->term_id, "yes\n");
  // Let the flood fill everything between the shell and the viewer: 2 s, and longer where a
  // loaded machine has let `yes` say little yet.
  std::size_t flooded = 0;
  const auto fill_from = std::chrono::steady_clock::now();
  for (auto now = fill_from; now < fill_from + 30s && (now < fill_from + 2s || flooded <= 100'000U);
       now = std::chrono::steady_clock::now()) {
    auto p = viewer_->poll_remote_terminal_bytes(session, term->term_id);
    ASSERT_TRUE(p) << p.error().message();
    flooded += p->data.size();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(flooded, 100'000U);
  const auto interrupted = std::chrono::steady_clock::now();
  write(session, term->term_id, "\x03");
  std::string after;
  std::size_t behind = 0;  // bytes that came between the interrupt and the prompt
  const auto deadline = interrupted + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = viewer_->poll_remote_terminal_bytes(session, term->term_id);
    ASSERT_TRUE(p) << p.error().message();
    after.append(p->data.begin(), p->data.end());
    // Only the tail is kept: `yes` may have said a few megabytes more.
    if (const auto at = after.find("PS1> "); at != std::string::npos) {
      behind += at;
      break;
    }
    if (after.size() > 8) {
      behind += after.size() - 8;
      after.erase(0, after.size() - 8);
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto took = std::chrono::steady_clock::now() - interrupted;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("prompt_after_ms", std::to_string(ms));
  RecordProperty("bytes_behind_interrupt", std::to_string(behind));
  ASSERT_NE(after.find("PS1> "), std::string::npos) << "no prompt within 30 s";
  // The host's channels (1 MiB), the stream's windows (4 MiB of frames, 3-4 frame bytes per
  // output byte) and the viewer's buffer (512 KiB), with room to spare.
  EXPECT_LE(behind, 4U << 20);
  EXPECT_LT(ms, 10'000);
}

// A storm of resizes, fired as the page fires them (no call waits for the one before), while
// `seq` floods the terminal: the output goes on to its end during the storm, and a close sent in
// the middle of it ends the shell.
TEST_F(TerminalTest, AResizeStormHoldsUpNeitherOutputNorTheClose) {
  start_pair();
  const auto session = connect_session(SessionMode::Control);
  auto term = open(session, 80, 24, "sh");
  ASSERT_TRUE(term) << term.error().message();
  const auto id = term->term_id;
  std::atomic<bool> calm{false};
  std::atomic<std::uint64_t> calls{0};
  std::jthread storm([&] {
    for (std::uint16_t i = 0; !calm.load(); ++i) {
      asio::co_spawn(asio::make_strand(pool_),
                     viewer_->resize_remote_terminal(session, id, 80 + i % 40, 24 + i % 10),
                     asio::detached);
      if (++calls % 32 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // Under ThreadSanitizer every resize of the storm costs many times as much, and the output a
  // tenth as long still runs its whole length during it.
#if defined(__SANITIZE_THREAD__)
  write(session, id, "stty -echo; seq 1 30000; echo EN''D-$((6*7))\n");
#else
  write(session, id, "stty -echo; seq 1 300000; echo EN''D-$((6*7))\n");
#endif
  EXPECT_THAT(read_until(session, id, "END-42", 180s), HasSubstr("END-42"));
  const auto ms_since = [](auto from) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - from)
                              .count());
  };
  RecordProperty("seq_ms", ms_since(started));
  ASSERT_FALSE(calm.load());
  const auto closing = std::chrono::steady_clock::now();
  auto closed = run(viewer_->close_remote_terminal(session, id), 60s);
  ASSERT_TRUE(closed && *closed);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }, 60s));
  RecordProperty("shell_gone_ms", ms_since(closing));
  calm = true;
  storm.join();
  RecordProperty("resize_calls", std::to_string(calls.load()));
}

// The session ends, from either side, while a terminal's output waits unread and another floods
// a full buffer: what the viewer received stays readable, the message its reader held included,
// until the poll that reports the terminal closed; the user's close drops what is left.
TEST_F(TerminalTest, OutputReceivedBeforeTheSessionEndedStaysReadable) {
  // A host that ignores the output window, so the flood's reader also holds a message that did
  // not fit the full buffer when the session ends (one that keeps to it never sends past it).
  host_ = start_named("host", [](LiveEngineEnv& e) { e.honour_terminal_windows = false; });
  viewer_ = start_named("viewer");
  ASSERT_TRUE(host_ && viewer_);
  for (const bool host_ends : {false, true}) {
    SCOPED_TRACE(host_ends ? "the host ends it" : "the viewer ends it");
    const auto session = connect_session(SessionMode::Terminal);
    auto quiet = open(session, 80, 24, "sh");
    auto flood = open(session, 80, 24, "sh");
    auto dropped = open(session, 80, 24, "sh");
    ASSERT_TRUE(quiet && flood && dropped);
    write(session, quiet->term_id, "echo la''st-words\n");
    write(session, flood->term_id, "yes\n");
    write(session, dropped->term_id, "echo dro''pped\n");
    const auto buffered = [&](const base::Uuid& term, std::string_view needle) {
      auto handle = viewer_->remote_terminal(session, term);
      if (!handle) return false;
      std::lock_guard lock(handle->buffer_mutex);
      const std::string text(handle->buffer.begin(), handle->buffer.end());
      return text.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return buffered(quiet->term_id, "last-words"); }));
    ASSERT_TRUE(eventually([&] { return buffered(dropped->term_id, "dropped"); }));
    // Full: the buffer stands still and the reader holds the message that does not fit.
    const auto flood_buffered = [&] {
      auto handle = viewer_->remote_terminal(session, flood->term_id);
      std::lock_guard lock(handle->buffer_mutex);
      return handle->buffer.size();
    };
    std::size_t full = 0;
    ASSERT_TRUE(eventually(
        [&] {
          // A whole second: a shell starved of the processor can pause for a few hundred
          // milliseconds with the buffer only half full.
          const std::size_t before = flood_buffered();
          std::this_thread::sleep_for(1s);
          full = flood_buffered();
          return full == before && full >= kTerminalBufferLimit / 2;
        },
        30s));

    if (host_ends) {
      host_->disconnect_sessions(std::nullopt);
    } else {
      viewer_->disconnect_sessions(session);
    }
    ASSERT_TRUE(eventually([&] { return viewer_->sessions().outbound().empty(); }));
    // Until the terminal says it is closed, every poll answers.
    const auto drain = [&](const base::Uuid& term) {
      std::string got;
      bool closed = false;
      EXPECT_TRUE(eventually([&] {
        auto p = viewer_->poll_remote_terminal_bytes(session, term);
        EXPECT_TRUE(p) << p.error().message();
        if (!p) return true;
        got.append(p->data.begin(), p->data.end());
        closed = p->closed;
        return closed;
      }));
      EXPECT_TRUE(closed);
      return got;
    };
    EXPECT_THAT(drain(quiet->term_id), HasSubstr("last-words"));
    EXPECT_GT(drain(flood->term_id).size(), full);
    for (const auto& term : {quiet->term_id, flood->term_id}) {
      auto gone = viewer_->poll_remote_terminal_bytes(session, term);
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().kind(), DaemonError::Kind::NotFound);
    }
    // Closed by the user instead of read: gone, and the close is no error.
    auto closed = run(viewer_->close_remote_terminal(session, dropped->term_id));
    ASSERT_TRUE(closed && *closed);
    EXPECT_FALSE(viewer_->poll_remote_terminal_bytes(session, dropped->term_id));
    EXPECT_EQ(viewer_->sessions().ended_terminal_count(), 0U);
  }
}

TEST_F(TerminalTest, HandoffLinkNamesThisHostAndItsDirectAddress) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  EXPECT_EQ(host_->quillton_handoff_uri_for_host(),
            fmt::format("quillton://tarnwick/pty?id={}&mode=terminal&direct_addr={}%3A{}"
                        "&source=tarnwick",
                        host_->device_id.as_str(), host_->lan_ipv4, host_->bound_port));
}

// ---- a host the test speaks for ----

class TerminalScriptedHostTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    // Short, as the silent host's case waits it out; a scripted reply under ThreadSanitizer on a
    // loaded machine can take longer than that to arrive.
#if defined(__SANITIZE_THREAD__)
    static constexpr auto kOpenReply = 3s;
#else
    static constexpr auto kOpenReply = 300ms;
#endif
    viewer_ = start_named("viewer", [](LiveEngineEnv& e) { e.terminal_timing.open_reply = kOpenReply; });
    ASSERT_TRUE(viewer_);
    auto viewer_ep = make_endpoint();
    auto host_ep = make_endpoint();
    auto [v, h] = connect(viewer_ep, host_ep);
    ASSERT_TRUE(v && h);
    host_conn_ = h;
    session_ = std::make_shared<OutboundSession>();
    session_->session_id = base::Uuid::random_v4();
    session_->connection.set(v);
    viewer_->sessions().outbound().insert(session_->session_id, session_);
  }

  // Opens a terminal while the test answers as the host with `replies` (nothing: silence).
  struct Opened {
    DaemonResult<OpenedRemoteTerminal> result;
    std::optional<transport::ServiceStream> host_stream;
    std::optional<protocol::PtyOpen> request;
  };
  Opened open_with(std::vector<protocol::WireMessage> replies) {
    auto fut = asio::co_spawn(
        asio::make_strand(pool_),
        viewer_->open_remote_terminal_with_shell(session_->session_id, 80, 24, " zsh "),
        asio::use_future);
    Opened out{std::unexpected(DaemonError::ipc("unset")), std::nullopt, std::nullopt};
    auto accepted = run(host_conn_->accept_service_stream());
    EXPECT_TRUE(accepted && *accepted);
    if (accepted && *accepted) {
      out.host_stream.emplace(std::move(**accepted));
      auto req = run(out.host_stream->recv_message());
      if (req && *req) {
        if (auto* pty = std::get_if<protocol::PtyMsg>(&**req)) {
          if (auto* o = std::get_if<protocol::PtyOpen>(pty)) out.request = *o;
        }
      }
      std::uint64_t seq = 1;
      for (auto& m : replies) {
        if (auto* pty = std::get_if<protocol::PtyMsg>(&m)) {
          std::visit(
              [&](auto& v) {
                if constexpr (requires { v.term_id; }) v.term_id = out.request->term_id;
              },
              static_cast<protocol::PtyMsg::variant&>(*pty));
        }
        EXPECT_TRUE(run(out.host_stream->send_message(m, seq++)));
      }
    }
    out.result = fut.get();
    return out;
  }

  ConnectionPtr host_conn_;
  std::shared_ptr<OutboundSession> session_;
};

protocol::WireMessage pty(protocol::PtyMsg m) { return protocol::WireMessage{std::move(m)}; }

TEST_F(TerminalScriptedHostTest, SilenceAndEveryFormOfRefusal) {
  const base::Uuid any;
  struct Case {
    std::vector<protocol::WireMessage> replies;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "远端终端启动超时"},
      {{pty(protocol::PtyClose{any, -1, "不行"})}, "远端终端启动被拒：不行"},
      {{pty(protocol::PtyClose{any, 3, "  "})}, "远端终端启动被拒（退出码: Some(3)）"},
      {{pty(protocol::PtyClose{any, std::nullopt, std::nullopt})},
       "远端终端启动被拒（退出码: None）"},
  };
  for (const auto& c : cases) {
    auto o = open_with(c.replies);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().kind(), DaemonError::Kind::Ipc);
    EXPECT_EQ(o.result.error().detail(), c.text);
    // The request as sent: the shell trimmed, frame 1.
    ASSERT_TRUE(o.request);
    EXPECT_EQ(o.request->shell, "zsh");
  }
  auto other = open_with({pty(protocol::PtyOutput{any, base::to_bytes("x")})});
  ASSERT_FALSE(other.result);
  EXPECT_THAT(other.result.error().detail(), HasSubstr("远端终端启动被拒: {"));
  EXPECT_THAT(other.result.error().detail(), HasSubstr("\"output\""));
  EXPECT_TRUE(session_->terminals.empty());
  EXPECT_EQ(session_->in_flight_streams->load(), 0u);
}

TEST_F(TerminalScriptedHostTest, SplitCharactersAndOutputAfterClose) {
  auto o = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux})});
  ASSERT_TRUE(o.result) << o.result.error().message();
  const auto term = o.result->term_id;
  auto send = [&](protocol::PtyMsg m, std::uint64_t seq) {
    EXPECT_TRUE(run(o.host_stream->send_message(pty(std::move(m)), seq)));
  };
  auto poll_text = [&](std::string_view want) {
    std::string got;
    EXPECT_TRUE(eventually([&] {
      auto p = viewer_->poll_remote_terminal_output(session_->session_id, term);
      if (p) got += p->text;
      return got == want;
    })) << got;
  };
  // "é" split across two chunks, each polled on its own.
  send(protocol::PtyOutput{term, base::Bytes{'a', 0xC3}}, 2);
  poll_text("a\xEF\xBF\xBD");
  // A frame that is no message is skipped.
  auto junk =
      protocol::WireFrame::create(protocol::ChannelId::Terminal, 0, 3, base::to_bytes("{no"));
  ASSERT_TRUE(junk);
  EXPECT_TRUE(run(transport::send_service_frame(o.host_stream->send, *junk)));
  send(protocol::PtyOutput{term, base::Bytes{0xA9, 'b'}}, 4);
  poll_text(
      "\xEF\xBF\xBD"
      "b");

  // The viewer's writes arrive in order with rising numbers.
  ASSERT_TRUE(run(viewer_->write_remote_terminal(session_->session_id, term, "ls\n")));
  auto in = run(transport::recv_service_frame(o.host_stream->recv));
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->sequence(), 2u);

  send(protocol::PtyClose{term, 0, std::nullopt}, 5);
  send(protocol::PtyOutput{term, base::to_bytes("late")}, 6);
  ASSERT_TRUE(eventually([&] { return session_->in_flight_streams->load() == 0; }));
  auto last = viewer_->poll_remote_terminal_output(session_->session_id, term);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "");
  EXPECT_TRUE(last->closed);
  // The viewer finished its half once the host closed.
  auto end = run(transport::recv_service_frame(o.host_stream->recv));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A host that grants an input window: a long write comes in messages of at most 64 KiB and never
// more than the window ahead of the host's credit (a resize sent meanwhile is the next message),
// credit past what is outstanding buys no more, and the close still goes out, ending the write
// that waits. A host that grants none gets the same bounded messages at once.
TEST_F(TerminalScriptedHostTest, InputKeepsToTheWindowTheHostGrants) {
  auto o = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux,
                                              protocol::FlowBytes{100'000}})});
  ASSERT_TRUE(o.result) << o.result.error().message();
  const auto term = o.result->term_id;
  const auto sid = session_->session_id;
  auto next = [&]() -> std::optional<protocol::PtyMsg> {
    auto m = run(o.host_stream->recv_message());
    if (!m || !*m) return std::nullopt;
    auto* msg = std::get_if<protocol::PtyMsg>(&**m);
    return msg ? std::optional(*msg) : std::nullopt;
  };
  // The sizes of the input messages that bring `total` bytes.
  auto input_sizes = [&](std::size_t total) {
    std::vector<std::size_t> sizes;
    for (std::size_t got = 0; got < total;) {
      auto m = next();
      const auto* in = m ? std::get_if<protocol::PtyInput>(&*m) : nullptr;
      EXPECT_TRUE(in) << "after " << got << " bytes";
      if (in == nullptr) break;
      EXPECT_TRUE(std::ranges::all_of(in->data, [](auto b) { return b == 'p'; }));
      sizes.push_back(in->data.size());
      got += in->data.size();
    }
    return sizes;
  };
  auto resize_comes_next = [&](std::uint16_t cols) {
    auto resized = run(viewer_->resize_remote_terminal(sid, term, cols, 30));
    ASSERT_TRUE(resized && *resized);
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, protocol::PtyMsg(protocol::PtyResize{term, cols, 30}));
  };
  std::promise<std::optional<DaemonResult<void>>> wrote;
  auto written = wrote.get_future();
  std::jthread writer([&] {
    wrote.set_value(run(viewer_->write_remote_terminal(sid, term, std::string(300'000, 'p')), 60s));
  });
  EXPECT_EQ(input_sizes(100'000), (std::vector<std::size_t>{65'536, 34'464}));
  resize_comes_next(100);
  const protocol::PtyMsg credit{protocol::PtyOutput{term, {}, protocol::FlowBytes{150'000}}};
  ASSERT_TRUE(run(o.host_stream->send_message(pty(credit), 2)));
  EXPECT_EQ(input_sizes(100'000), (std::vector<std::size_t>{65'536, 34'464}));
  resize_comes_next(90);
  EXPECT_EQ(written.wait_for(0s), std::future_status::timeout);
  auto closed = run(viewer_->close_remote_terminal(sid, term));
  ASSERT_TRUE(closed && *closed);
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  const auto result = written.get();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().detail(), "写入终端失败: terminal closed");
  auto closing = next();
  ASSERT_TRUE(closing);
  EXPECT_TRUE(std::holds_alternative<protocol::PtyClose>(*closing));

  auto plain = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux})});
  ASSERT_TRUE(plain.result) << plain.result.error().message();
  o.host_stream = std::move(plain.host_stream);
  auto unbounded = std::async(std::launch::async, [&] {
    return run(
        viewer_->write_remote_terminal(sid, plain.result->term_id, std::string(200'000, 'p')));
  });
  EXPECT_EQ(input_sizes(200'000), (std::vector<std::size_t>{65'536, 65'536, 65'536, 3'392}));
  const auto done = unbounded.get();
  EXPECT_TRUE(done && *done);
}

// A host that grants no input window and never reads (as one following the plain protocol does
// while its shell takes no input): a paste waits on flow control for good. The user's close
// still returns at once, ends that write, and reaches the host: its read fails rather than wait
// behind the cut-off input. A new terminal of the same session then takes keys.
TEST_F(TerminalScriptedHostTest, ACloseGoesOutPastInputTheHostNeverReads) {
  auto o = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux})});
  ASSERT_TRUE(o.result) << o.result.error().message();
  ASSERT_TRUE(o.request);
  ASSERT_TRUE(o.request->input_window && o.request->input_window->kept);
  const auto term = o.result->term_id;
  const auto sid = session_->session_id;
  std::promise<std::optional<DaemonResult<void>>> wrote;
  auto written = wrote.get_future();
  // Some 13 MB as frames: far more than the stream and its send buffer hold.
  std::jthread writer([&] {
    wrote.set_value(
        run(viewer_->write_remote_terminal(sid, term, std::string(4 << 20, 'p')), 120s));
  });
  ASSERT_EQ(written.wait_for(2s), std::future_status::timeout);
  // A resize meanwhile waits behind the paste, and is let go by the close as well.
  auto handle = *session_->terminals.get(term);
  auto resized = std::async(std::launch::async, [&] {
    return run(viewer_->resize_remote_terminal(sid, term, 90, 30), 120s);
  });
  ASSERT_TRUE(eventually([&] { return handle->write_lock.waiting() == 1; }));

  const auto asked = std::chrono::steady_clock::now();
  auto closed = run(viewer_->close_remote_terminal(sid, term), 60s);
  ASSERT_TRUE(closed && *closed);
  RecordProperty("close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - asked)
                                                  .count()));
  ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
  const auto result = written.get();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().detail(), "写入终端失败: terminal closed");
  const auto resize = resized.get();
  ASSERT_TRUE(resize && !*resize);
  EXPECT_EQ(resize->error().detail(), "调整终端尺寸失败: terminal closed");

  // The host, reading at last, gets input and then a failed read: nothing waits for it.
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    auto m = run(o.host_stream->recv_message(), 60s);
    ASSERT_TRUE(m) << "the host's read waited";
    if (!*m) {
      failed = true;
      break;
    }
    const auto* msg = std::get_if<protocol::PtyMsg>(&**m);
    ASSERT_TRUE(msg != nullptr && std::holds_alternative<protocol::PtyInput>(*msg));
  }
  EXPECT_TRUE(failed);

  auto next = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux})});
  ASSERT_TRUE(next.result) << next.result.error().message();
  ASSERT_TRUE(run(viewer_->write_remote_terminal(sid, next.result->term_id, "ls\n")));
  auto typed = run(next.host_stream->recv_message());
  ASSERT_TRUE(typed && *typed);
  EXPECT_EQ(std::get<protocol::PtyMsg>(**typed),
            protocol::PtyMsg(protocol::PtyInput{next.result->term_id, base::to_bytes("ls\n")}));
}

// A storm of resizes: while one frame waits for the stream, later calls only leave their size,
// return at once, and the newest size follows as the next frame; nothing queues up behind.
TEST_F(TerminalScriptedHostTest, AResizeStormSendsOnlyTheNewestSize) {
  auto o = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux})});
  ASSERT_TRUE(o.result) << o.result.error().message();
  const auto term = o.result->term_id;
  const auto sid = session_->session_id;
  auto handle = *session_->terminals.get(term);
  std::optional<std::future<std::optional<DaemonResult<void>>>> first;
  {
    // The stream held, as by a frame that waits for room.
    auto held = run(handle->write_lock.lock());
    ASSERT_TRUE(held);
    first = std::async(std::launch::async, [&] {
      return run(viewer_->resize_remote_terminal(sid, term, 11, 30), 60s);
    });
    ASSERT_TRUE(eventually([&] { return handle->write_lock.waiting() == 1; }));
    for (std::uint16_t cols = 12; cols <= 500; ++cols) {
      auto r = run(viewer_->resize_remote_terminal(sid, term, cols, 30), 30s);
      ASSERT_TRUE(r && *r) << cols;
    }
  }
  ASSERT_TRUE(first->get());
  ASSERT_TRUE(run(viewer_->write_remote_terminal(sid, term, "x")));
  std::vector<protocol::PtyMsg> got;
  for (int i = 0; i < 3; ++i) {
    auto m = run(o.host_stream->recv_message());
    ASSERT_TRUE(m && *m);
    got.push_back(std::get<protocol::PtyMsg>(**m));
  }
  EXPECT_EQ(got, (std::vector<protocol::PtyMsg>{protocol::PtyResize{term, 11, 30},
                                                protocol::PtyResize{term, 500, 30},
                                                protocol::PtyInput{term, base::to_bytes("x")}}));
}

// The host's side of a flood: `data` in 99,999-byte outputs, then the close.
base::Task<bool> send_flood(transport::ServiceStream* stream, base::Uuid term, std::string data) {
  std::uint64_t seq = 2;
  for (std::size_t at = 0; at < data.size(); at += 99'999) {
    protocol::PtyMsg chunk{protocol::PtyOutput{term, base::to_bytes(data.substr(at, 99'999))}};
    if (!co_await stream->send_message(pty(std::move(chunk)), seq++)) co_return false;
  }
  protocol::PtyMsg end{protocol::PtyClose{term, 0, std::nullopt}};
  co_return (co_await stream->send_message(pty(std::move(end)), seq)).has_value();
}

TEST_F(TerminalScriptedHostTest, AFullBufferHoldsTheHostBackAndLosesNothing) {
  auto o = open_with({pty(protocol::PtyOpened{base::Uuid{}, "zsh", protocol::OsKind::Linux})});
  ASSERT_TRUE(o.result) << o.result.error().message();
  const auto term = o.result->term_id;
  // 4,000,000 bytes of numbered records: several times what the stream's windows, the send
  // buffer and the viewer's buffer can hold together, so the host must wait for the polls.
  std::string records;
  for (int i = 0; i < 400'000; ++i) records += fmt::format("{:09d}|", i);
  auto sender = asio::co_spawn(asio::make_strand(pool_),
                               send_flood(&*o.host_stream, term, records), asio::use_future);
  auto handle = *session_->terminals.get(term);
  const auto buffered = [&] {
    std::lock_guard lock(handle->buffer_mutex);
    return handle->buffer.size();
  };
  // Nothing polled: the reader stops once the next output would not fit.
  ASSERT_TRUE(eventually([&] { return buffered() + 99'999 > kTerminalBufferLimit; }, 60s));
  EXPECT_LE(buffered(), kTerminalBufferLimit);
  EXPECT_NE(sender.wait_for(0s), std::future_status::ready);
  // A slow reader then gets every byte in order, and the closed flag with the last of them.
  std::string got;
  bool closed = false;
  ASSERT_TRUE(eventually(
      [&] {
        auto p = viewer_->poll_remote_terminal_bytes(session_->session_id, term);
        if (!p) return true;
        EXPECT_LE(p->data.size(), kTerminalBufferLimit);
        got.append(p->data.begin(), p->data.end());
        closed = p->closed;
        return closed;
      },
      120s));
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.size(), records.size());
  EXPECT_TRUE(got == records);
  EXPECT_TRUE(sender.get());
}

}  // namespace
}  // namespace tarnwick::engine
