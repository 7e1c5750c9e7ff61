// The host's side of terminal output windows, against a viewer that writes its own frames: what a
// flooding shell's host sends for the window offered and the credit returned, and what it makes
// of counts that are malformed, out of place or too generous.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "engine/testing.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine {
namespace {

using protocol::SessionMode;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the host sent on one terminal stream, counted by a task of its own.
struct Received {
  std::atomic<std::uint64_t> output{0};
  std::mutex mutex;
  std::string tail;  // the last output, under mutex
  std::atomic<bool> opened{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> input_window{0};  // granted in `opened`
  std::atomic<std::uint64_t> input_credit{0};  // all the input credit on `output`
  std::atomic<std::uint64_t> credit_messages{0};
};

base::Task<void> count_output(transport::ServiceRecvStream recv, std::shared_ptr<Received> got) {
  for (;;) {
    auto frame = co_await transport::recv_service_frame(recv);
    if (!frame) break;
    auto msg = protocol::WireMessage::from_wire_frame(*frame);
    const auto* pty = msg ? std::get_if<protocol::PtyMsg>(&*msg) : nullptr;
    if (pty == nullptr) continue;
    if (const auto* out = std::get_if<protocol::PtyOutput>(pty)) {
      if (const auto credit = protocol::flow_bytes(out->credit); credit > 0) {
        got->input_credit += credit;
        ++got->credit_messages;
      }
      got->output += out->data.size();
      std::lock_guard lock(got->mutex);
      got->tail.append(out->data.begin(), out->data.end());
      if (got->tail.size() > 4096) got->tail.erase(0, got->tail.size() - 4096);
    } else if (const auto* opened = std::get_if<protocol::PtyOpened>(pty)) {
      got->input_window = protocol::flow_bytes(opened->window);
      got->opened = true;
    } else if (std::holds_alternative<protocol::PtyClose>(*pty)) {
      break;
    }
  }
  got->ended = true;
}

class TerminalWindowTest : public testing::TwoEngineTest {
 protected:
  struct Term {
    std::shared_ptr<transport::ServiceSendStream> send;
    std::string id;
    std::uint64_t seq = 1;
    std::shared_ptr<Received> got = std::make_shared<Received>();
  };

  void SetUp() override {
    TwoEngineTest::SetUp();
    start_pair();
    session_ = connect_session(SessionMode::Control);
  }

  // Sends one terminal message written by hand: `body` is the PtyMsg's JSON text.
  bool send_text(Term& t, const std::string& body) {
    const std::string text = R"({"ch":"pty","body":)" + body + "}";
    auto frame = protocol::WireFrame::create(protocol::ChannelId::Terminal, 0, t.seq++,
                                             base::Bytes(text.begin(), text.end()));
    if (!frame) return false;
    // A paste of megabytes waits for the host to decode what came before it: slow in a Debug
    // build on a loaded machine.
    auto sent = run(transport::send_service_frame(*t.send, *frame), 60s);
    return sent && *sent;
  }
  bool send_input(Term& t, const std::string& data_json, const std::string& extra = "") {
    return send_text(
        t, R"({"kind":"input","term_id":")" + t.id + R"(","data":)" + data_json + extra + "}");
  }
  bool credit(Term& t, const std::string& value) {
    return send_input(t, "[]", R"(,"credit":)" + value);
  }

  // `text` as the JSON array of its bytes.
  static std::string bytes_json(std::string_view text) {
    std::string out = "[";
    for (const char c : text) {
      if (out.size() > 1) out += ',';
      out += std::to_string(static_cast<unsigned char>(c));
    }
    return out + "]";
  }
  bool send_text_input(Term& t, std::string_view text) { return send_input(t, bytes_json(text)); }

  bool shows(const Term& t, std::string_view text, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          std::lock_guard lock(t.got->mutex);
          return t.got->tail.find(text) != std::string::npos;
        },
        limit);
  }

  // A flooding terminal: see open_terminal.
  Term open_flooding(const std::string& window) {
    Term t = open_terminal(window);
    // "yes", with each byte as a number.
    EXPECT_TRUE(send_input(t, "[121,101,115,10]"));
    return t;
  }

  // A terminal running sh whose `open` carries `window` as the text of its "window" key (none
  // when empty) and, with `keeps_input_window`, the word that it keeps to an input window.
  Term open_terminal(const std::string& window, bool keeps_input_window = false) {
    Term t;
    auto conn = (*viewer_->sessions().outbound().get(session_))->current_connection();
    auto stream = run(conn->open_service_stream(protocol::ChannelId::Terminal));
    EXPECT_TRUE(stream && *stream);
    if (!stream || !*stream) return t;
    t.send = std::make_shared<transport::ServiceSendStream>(std::move((*stream)->send));
    t.id = base::Uuid::random_v4().to_string();
    asio::co_spawn(asio::make_strand(pool_), count_output(std::move((*stream)->recv), t.got),
                   asio::detached);
    std::string key = window.empty() ? "" : R"(,"window":)" + window;
    if (keeps_input_window) key += R"(,"input_window":true)";
    EXPECT_TRUE(send_text(t, R"({"kind":"open","term_id":")" + t.id +
                                 R"(","cols":80,"rows":24,"shell":"sh")" + key + "}"));
    EXPECT_TRUE(eventually([&] { return t.got->opened.load(); }, 30s));
    return t;
  }

  // Waits until exactly `total` bytes came, then for a while in which no more come: a host that
  // sent past its window would have sent it by then, with the shell flooding.
  static bool holds_at(const Term& t, std::uint64_t total) {
    if (!eventually([&] { return t.got->output.load() >= total; }, 30s)) return false;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(t.got->output.load(), total);
    return t.got->output.load() == total && !t.got->ended.load();
  }

  void close(Term& t) {
    EXPECT_TRUE(send_text(t, R"({"kind":"close","term_id":")" + t.id + R"(","exit_code":null})"));
    EXPECT_TRUE(eventually([&] { return t.got->ended.load(); }, 30s));
  }

  base::Uuid session_;
};

// The host sends no more than the window until credit comes, then exactly the credit; credit
// past what was sent, or any count that is not one, buys nothing more.
TEST_F(TerminalWindowTest, OutputStopsAtTheWindowAndResumesByTheCredit) {
  auto t = open_flooding("1000");
  ASSERT_TRUE(holds_at(t, 1000));
  for (const std::string bad : {"0", "-5", "2.5", "1e2", "\"300\"", "18446744073709551616", "null",
                                "[300]", "{\"bytes\":300}"}) {
    ASSERT_TRUE(credit(t, bad)) << bad;
  }
  ASSERT_TRUE(holds_at(t, 1000));
  ASSERT_TRUE(credit(t, "300"));
  ASSERT_TRUE(holds_at(t, 1300));
  // Keys out of place: a window on a later message does not widen it, credit on a resize is no
  // credit, and input with credit is both.
  ASSERT_TRUE(send_input(t, "[]", R"(,"window":1000000)"));
  ASSERT_TRUE(send_text(t, R"({"kind":"resize","term_id":")" + t.id +
                               R"(","cols":90,"rows":30,"credit":500,"window":1000000})"));
  ASSERT_TRUE(holds_at(t, 1300));
  // A trillion bytes acknowledged: what was outstanding (1000), not a window paid in advance.
  ASSERT_TRUE(credit(t, "1000000000000"));
  ASSERT_TRUE(holds_at(t, 2300));
  ASSERT_TRUE(credit(t, "1000000000000"));
  ASSERT_TRUE(holds_at(t, 3300));
  // Input with credit is both: Ctrl-C, then a command whose answer comes as credit lets it.
  ASSERT_TRUE(send_input(t, "[3]", R"(,"credit":1000)"));
  ASSERT_TRUE(send_input(t, "[101,99,104,111,32,100,111,39,39,110,101,10]"));  // echo do''ne
  EXPECT_TRUE(eventually(
      [&] {
        (void)credit(t, "1000000000000");
        std::lock_guard lock(t.got->mutex);
        return t.got->tail.find("done") != std::string::npos;
      },
      30s));
  EXPECT_EQ(host_->pty_service->session_count(), 1u);
  close(t);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
}

// An `open` without a usable window is served as by a host without windows: output flows as fast
// as the stream takes it, and credit is ignored.
TEST_F(TerminalWindowTest, AnOpenWithoutAUsableWindowIsServedAsBefore) {
  for (const std::string window : {"", "null", "0", "-1", "1.5", "1e6", "\"1000\"", "true",
                                   "18446744073709551616", "18446744073709551615"}) {
    SCOPED_TRACE(window);
    auto t = open_flooding(window);
    ASSERT_TRUE(credit(t, "5"));
    EXPECT_TRUE(eventually([&] { return t.got->output.load() > (2u << 20); }, 60s))
        << t.got->output.load();
    close(t);
  }
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
}

// Lines of `count` bytes in all, each ending in a newline (a terminal holds its writer back
// while such lines wait, where it would drop the rest of a line longer than its buffer).
std::string lines_of(std::size_t count) {
  std::string out;
  out.reserve(count);
  while (out.size() < count)
    out += (out.size() % 64 == 63) ? '\n' : static_cast<char>('a' + out.size() % 26);
  out.back() = '\n';
  return out;
}

// The deadlock of a window without input flow: `cat` echoes what it reads, the output window
// fills, cat waits to write and stops reading, and the input waits for it. The output credit
// that lets it all go on comes behind that input, yet the host takes it at once. A viewer that
// keeps to the input window the host grants, sending as its credit comes back, gets 2 MiB
// through cat (its output, twice that, is more than the host holds) and all of it back.
TEST_F(TerminalWindowTest, OutputCreditGoesAheadOfInputTheShellHasNotTaken) {
  auto t = open_terminal("262144", true);
  EXPECT_EQ(t.got->input_window.load(), kTerminalInputWindow);
  const std::string command = "exec cat\n";
  ASSERT_TRUE(send_text_input(t, command));
  const std::string input = lines_of(2 << 20);
  const std::uint64_t total = command.size() + input.size();
  std::size_t at = 0;
  EXPECT_TRUE(eventually(
      [&] {
        while (at < input.size() && command.size() + at + kTerminalInputMessageBytes <=
                                        t.got->input_credit.load() + kTerminalInputWindow) {
          if (!send_text_input(t, std::string_view(input).substr(at, kTerminalInputMessageBytes))) {
            return false;
          }
          at += kTerminalInputMessageBytes;
        }
        (void)credit(t, "1000000000000");
        // Credited as the shell took it, a step at a time: at last all but less than a step.
        return at == input.size() && t.got->output.load() > 2 * input.size() &&
               t.got->input_credit.load() + kTerminalInputCreditStep > total;
      },
      240s))
      << at << " bytes sent, " << t.got->output.load() << " bytes of output, "
      << t.got->input_credit.load() << " credited";
  EXPECT_LE(t.got->input_credit.load(), total);
  close(t);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
}

// A shell that never reads its input, given more than the input window in one message (as a
// viewer from before input windows sends a paste, or one that offers no window at all): the
// message is taken whole, and what the viewer sends behind it (nothing, malformed and empty
// input, a resize, the close) still takes effect at once. Input after the close goes nowhere.
// Neither viewer said it keeps to an input window, so neither is granted one.
TEST_F(TerminalWindowTest, AShellThatDoesNotReadHoldsNeitherResizeNorClose) {
  for (const std::string window : {"", "1000000"}) {
    SCOPED_TRACE("window \"" + window + "\"");
    auto t = open_terminal(window);
    EXPECT_EQ(t.got->input_window.load(), 0u);
    ASSERT_TRUE(send_text_input(t,
                                "set +m; stty -echo; trap 'stty size' WINCH; echo wai''ting; while "
                                ":; do sleep 0.05; done\n"));
    ASSERT_TRUE(shows(t, "waiting"));
    ASSERT_TRUE(send_text_input(t, lines_of(4 * kTerminalInputWindow)));
    ASSERT_TRUE(send_input(t, "[]"));
    ASSERT_TRUE(send_text(t, R"({"kind":"input","term_id":")" + t.id + R"(","data":"text"})"));
    ASSERT_TRUE(send_text(t, R"({"kind":"input","term_id":")" + t.id + R"(","data":[256]})"));
    ASSERT_TRUE(send_text(t, "{not json"));
    ASSERT_TRUE(
        send_text(t, R"({"kind":"resize","term_id":")" + t.id + R"(","cols":91,"rows":31})"));
    ASSERT_TRUE(shows(t, "31 91"));
    const auto asked = std::chrono::steady_clock::now();
    close(t);
    EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
    RecordProperty("close_ms_window_" + (window.empty() ? std::string("none") : window),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked)
                                        .count()));
    (void)send_text_input(t, "echo after the close\n");
    EXPECT_EQ(host_->pty_service->session_count(), 0u);
    EXPECT_EQ(t.got->credit_messages.load(), 0u);
  }
}

// Lines of comments, `count` bytes in all: a shell reads them and does nothing.
std::string comment_lines_of(std::size_t count) {
  std::string out = lines_of(count);
  for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) out[at] = '#';
  return out;
}

// A viewer of the version before input windows: it offers an output window, knows nothing of an
// input window (it is granted none), sends each paste as one message of any size, and credits the
// output it takes in messages that go behind that paste. 1 MiB and a command typed ahead while
// `seq` runs, then 1.5 MB in two pastes into `cat` (which echoes it all back, more than the
// window): the host reads the credit behind the input at once, so seq, the command, the pastes,
// Ctrl-C and the close all come through.
TEST_F(TerminalWindowTest, AViewerFromBeforeInputWindowsNeitherFreezesNorKeepsItsShell) {
  auto t = open_terminal("262144");
  EXPECT_EQ(t.got->input_window.load(), 0u);
  std::uint64_t credited = 0;
  const auto keep_crediting = [&] {
    const std::uint64_t got = t.got->output.load();
    if (got > credited && credit(t, std::to_string(got - credited))) credited = got;
  };
  const auto comes = [&](std::string_view text, std::chrono::seconds limit) {
    return eventually(
        [&] {
          keep_crediting();
          std::lock_guard lock(t.got->mutex);
          return t.got->tail.find(text) != std::string::npos;
        },
        limit);
  };
  // No prompt for each comment line: "seq-42" stays in the tail the test keeps.
  ASSERT_TRUE(send_text_input(t, "PS1=''; stty -echo; seq 1 400000; echo se''q-$((6*7))\n"));
  ASSERT_TRUE(send_text_input(t, comment_lines_of(1 << 20)));
  ASSERT_TRUE(send_text_input(t, "stty echo; echo DO''NE_$((6*7))\n"));
  EXPECT_TRUE(comes("seq-42", 120s)) << t.got->output.load() << " bytes of output";
  EXPECT_TRUE(comes("DONE_42", 120s)) << t.got->output.load() << " bytes of output";

  ASSERT_TRUE(send_text_input(t, "cat\n"));
  const std::string paste = lines_of(750'000);
  const std::uint64_t before = t.got->output.load();
  ASSERT_TRUE(send_text_input(t, paste));
  ASSERT_TRUE(send_text_input(t, paste));
  // Echoed and written back by cat, each line with a carriage return added twice over.
  EXPECT_TRUE(eventually(
      [&] {
        keep_crediting();
        return t.got->output.load() >= before + 4 * paste.size();
      },
      240s))
      << t.got->output.load() - before << " bytes of output";
  ASSERT_TRUE(send_input(t, "[3]"));
  // Until cat has died of the interrupt, it takes what is typed as its own input: ask again.
  bool after = false;
  for (int i = 0; i < 30 && !after; ++i) {
    ASSERT_TRUE(send_text_input(t, "echo af''ter-$((6*7))\n"));
    after = comes("after-42", 2s);
  }
  EXPECT_TRUE(after);
  const auto asked = std::chrono::steady_clock::now();
  close(t);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  RecordProperty("close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - asked)
                                                  .count()));
}

// The same viewer's pastes into a shell that takes none: the host keeps up to 16 MiB waiting for
// it and reads on; the paste that would pass that ends the terminal, whose last line says why,
// and gives back what the session held for it.
TEST_F(TerminalWindowTest, PastesPastWhatTheHostKeepsEndTheTerminalWithItsReason) {
  auto t = open_terminal("262144");
  ASSERT_EQ(t.got->input_window.load(), 0u);
  ASSERT_TRUE(send_text_input(t, "stty -echo; echo sle''eping; exec sleep 1000\n"));
  ASSERT_TRUE(shows(t, "sleeping"));
  const auto held = [&] {
    std::uint64_t n = 0;
    for (const auto& [id, s] : host_->sessions().inbound().entries())
      n += s->terminal_input->held();
    return n;
  };
  constexpr std::size_t kPaste = 4 << 20;
  static_assert(4 * kPaste == kTerminalHeldInputLimit);
  // Whole lines: a terminal holds its writer back while lines wait for a reader.
  std::string paste(kPaste, '1');
  for (std::size_t i = 63; i < paste.size(); i += 64) paste[i] = '\n';
  const std::string paste_json = bytes_json(paste);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_input(t, paste_json)) << i;
  // All four wait (less what the terminal itself took), and the terminal lives.
  EXPECT_TRUE(eventually([&] { return held() > kTerminalHeldInputLimit - kPaste; }, 60s)) << held();
  EXPECT_FALSE(t.got->ended.load());
  EXPECT_EQ(host_->pty_service->session_count(), 1u);
  (void)send_input(t, paste_json);
  EXPECT_TRUE(shows(t, kTerminalInputNotTakenText, 60s));
  EXPECT_TRUE(eventually([&] { return t.got->ended.load(); }, 30s));
  {
    std::lock_guard lock(t.got->mutex);
    EXPECT_THAT(t.got->tail, ::testing::EndsWith(std::string(kTerminalInputNotTakenText) + "\r\n"));
  }
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return held() == 0; }));
}

// Viewers from before input windows in one session, each pasting into a shell that reads nothing:
// two terminals keep their 16 MiB each, a third meets the session's bound and ends with the
// reason; a viewer that keeps to its window beside them is served as ever; resizes and the close
// pass the held input; and what a terminal held is given back to the session exactly when it
// ends, whether by the bound, the close, its shell's exit or the session's end.
TEST_F(TerminalWindowTest, WordlessTerminalsOfOneSessionShareItsBoundAndGiveItBack) {
  const auto held = [&] {
    std::uint64_t n = 0;
    for (const auto& [id, s] : host_->sessions().inbound().entries())
      n += s->terminal_input->held();
    return n;
  };
  // What is held once the shells' terminals have taken what they take (a reader-less line
  // discipline takes a few KiB, then no more).
  const auto settled = [&](std::uint64_t at_least) {
    std::uint64_t last = 0;
    EXPECT_TRUE(eventually(
        [&] {
          const std::uint64_t now = held();
          const bool same = now >= at_least && now == last;
          last = now;
          if (!same) std::this_thread::sleep_for(200ms);
          return same;
        },
        60s))
        << held();
    return last;
  };
  constexpr std::size_t kPaste = 4 << 20;
  std::string paste(kPaste, '1');
  for (std::size_t i = 63; i < paste.size(); i += 64) paste[i] = '\n';
  const std::string paste_json = bytes_json(paste);
  const auto sleeper = [&](Term& t, const std::string& name) {
    // The shell's pid, for a shell that is to exit by itself.
    ASSERT_TRUE(send_text_input(t, "stty -echo; echo " + name + "''p$$ p''id; exec sleep 1000\n"));
    ASSERT_TRUE(shows(t, " pid"));
  };

  auto a = open_terminal("262144");
  auto b = open_terminal("262144");
  auto worded = open_terminal("262144", true);
  ASSERT_EQ(a.got->input_window.load(), 0u);
  ASSERT_GT(worded.got->input_window.load(), 0u);
  sleeper(a, "a");
  sleeper(b, "b");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_input(a, paste_json));
  const std::uint64_t held_a = settled(3 * kPaste - (64 << 10));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_input(b, paste_json));
  const std::uint64_t held_ab = settled(held_a + 4 * kPaste - (64 << 10));

  // A storm of resizes behind the held input, each read at once.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(send_text(a, R"({"kind":"resize","term_id":")" + a.id + R"(","cols":)" +
                                 std::to_string(40 + i % 80) + R"(,"rows":)" +
                                 std::to_string(10 + i % 40) + "}"));
  ASSERT_TRUE(send_text_input(worded, "echo wor''ded-$((6*7))\n"));
  EXPECT_TRUE(shows(worded, "worded-42"));

  // The third: 12 MiB would be within its own bound, not within the session's.
  auto c = open_terminal("262144");
  sleeper(c, "c");
  for (int i = 0; i < 3; ++i) (void)send_input(c, paste_json);
  EXPECT_TRUE(shows(c, kTerminalInputNotTakenText, 60s));
  EXPECT_TRUE(eventually([&] { return c.got->ended.load(); }, 30s));
  EXPECT_TRUE(eventually([&] { return held() == held_ab; })) << held() << " != " << held_ab;
  EXPECT_FALSE(a.got->ended.load());
  EXPECT_FALSE(b.got->ended.load());
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 3; }));

  // The close, behind 12 MiB the shell does not take and the resizes.
  const auto asked = std::chrono::steady_clock::now();
  close(a);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 2; }));
  RecordProperty("close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - asked)
                                                  .count()));
  EXPECT_TRUE(eventually([&] { return held() == held_ab - held_a; }))
      << held() << " != " << held_ab - held_a;

  // b's shell exits by itself with 16 MiB waiting for it.
  pid_t pid = 0;
  {
    std::lock_guard lock(b.got->mutex);
    const auto at = b.got->tail.find("bp");
    ASSERT_NE(at, std::string::npos);
    pid = static_cast<pid_t>(std::stol(b.got->tail.substr(at + 2)));
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return b.got->ended.load(); }, 30s));
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 1; }));
  EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();

  // The worded viewer's terminal is untouched; then one more pastes and the session ends.
  ASSERT_TRUE(send_text_input(worded, "echo sti''ll-$((6*7))\n"));
  EXPECT_TRUE(shows(worded, "still-42"));
  auto d = open_terminal("262144");
  sleeper(d, "d");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send_input(d, paste_json));
  (void)settled(2 * kPaste - (64 << 10));
  const auto entries = host_->sessions().inbound().entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto budget = entries.begin()->second->terminal_input;
  viewer_->disconnect_sessions(session_);
  EXPECT_TRUE(eventually([&] { return host_->pty_service->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();
}

}  // namespace
}  // namespace tarnwick::engine
