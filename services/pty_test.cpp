/*
 * Runs real shells through the terminal service and checks the messages that come back. The policy
 * cases call the decision functions directly; the others open a session, type commands and collect
 * output in a Transcript until a marker or the close message appears. Markers are mostly built by
 * shell arithmetic, so that the echo of the typed line cannot be taken for the answer. User id,
 * console user and account lookup are replaced through the options, so the refusals for a root
 * service can be tested without root; only the case that really changes user needs it.
 */
#include "services/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tarnwick::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::PtyClose;
using protocol::PtyMsg;
using protocol::PtyOutput;

constexpr auto kPatience = 20s;  // generous: CI machines are small and shared

base::Uuid new_id() { return base::Uuid::random_v4(); }

// A wrong kind is recorded but does not stop the test; an error without text gives an empty
// string, so the comparison that follows fails instead of reading nothing.
std::string pty_text(const ServiceError& e) {
  EXPECT_EQ(e.kind(), ServiceError::Kind::pty) << e.message();
  return e.text() ? *e.text() : "";
}

// Output of one terminal as it arrives.
struct Transcript {
  // The receiver moves in here, so the end of a Transcript is also the end of its receiver: the
  // service then finds nobody listening.
  explicit Transcript(OpenedPty&& o) : opened(o.opened), rx(std::move(o.messages)) {}

  // Reads until `needle` shows up in the output; false on time-out or at the terminal's end.
  bool wait_for(std::string_view needle, std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The search covers the joined output from `checked` on, so a needle split over two messages
    // is still found.
    while (output.find(needle, checked) == std::string::npos) {
      if (closed || std::chrono::steady_clock::now() > deadline) return false;
      // Short slices let the loop look at the deadline again while the terminal is silent.
      take(rx.recv_for(100ms));
    }
    // Moves past the match, so a later wait for the same text needs a new occurrence; the resize
    // test waits for "size=1 2=" twice.
    checked = output.find(needle, checked) + needle.size();
    return true;
  }
  // Reads until the terminal's close message; false on time-out.
  bool wait_closed(std::chrono::seconds patience = kPatience) {
    // Output that arrives on the way is kept, so a test can still search it after the close.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!closed && std::chrono::steady_clock::now() < deadline) take(rx.recv_for(100ms));
    return closed.has_value();
  }
  // Takes one receive result, where nothing means a slice without a message. It also holds each
  // message to the rules: this terminal's id, no output after the close, and no batch above the
  // cap.
  void take(std::optional<PtyMsg> msg) {
    if (!msg) return;
    if (const auto* out = std::get_if<PtyOutput>(&*msg)) {
      EXPECT_EQ(out->term_id, opened.term_id);
      EXPECT_FALSE(closed) << "output after close";
      EXPECT_LE(out->data.size(), pty::OutputCoalescer::kDefaultMaxBytes);
      largest = std::max(largest, out->data.size());
      output.append(out->data.begin(), out->data.end());
      ++outputs;
    } else if (const auto* c = std::get_if<PtyClose>(&*msg)) {
      EXPECT_EQ(c->term_id, opened.term_id);
      closed = *c;
    } else {
      ADD_FAILURE() << "unexpected message";
    }
  }

  protocol::PtyOpened opened;
  pty::Receiver<PtyMsg> rx;
  std::string output;
  // Offset in `output` just behind the last match of wait_for(); earlier text is not searched
  // again.
  std::size_t checked = 0;
  std::size_t outputs = 0;
  std::size_t largest = 0;
  std::optional<PtyClose> closed;
};

// The service as an ordinary (non-root) user would run it; the shells run as whoever runs the
// test, with the inherited environment.
PtyServiceOptions as_plain_user() {
  PtyServiceOptions o;
  // Fixed, so the service takes the ordinary path even when the tests themselves run as root.
  o.effective_uid = [] { return static_cast<uid_t>(1000); };
  return o;
}

Transcript open_sh(RemotePtyService& service, std::uint16_t cols = 80, std::uint16_t rows = 24,
                   std::optional<std::string> shell = "sh") {
  auto opened = service.open_session(new_id(), cols, rows, shell);
  if (!opened) ADD_FAILURE() << opened.error().message();
  return Transcript(std::move(*opened));
}

// The text goes in as it is: a command needs its own newline to run. The assertion leaves only
// this helper, so the calling test goes on after a failed write.
void type(RemotePtyService& service, const Transcript& t, std::string_view text) {
  auto r = service.write_input(t.opened.term_id, base::as_bytes(text));
  ASSERT_TRUE(r) << r.error().message();
}

TEST(PtyPolicy, SensitiveEnvironmentKeys) {
  // Keys are compared trimmed and without regard to case. The product prefixes count only at the
  // start and with their underscore, so TARNWICKX and MY_TARNWICK_X pass, while words such as
  // SECRET and TOKEN count anywhere, even inside SECRETARY or next to a byte that is not valid
  // UTF-8.
  const std::pair<std::string_view, bool> cases[] = {
      {" tarnwick_data ", true},
      {"TARNWICK_", true},
      {"grellin_home", true},
      {"MY_api_token", true},
      {"SECRETARY", true},
      {"aws_access_key_id", true},
      {"PASSCODE_HINT", true},
      {"pa\xc3\x9f"
       "code",
       true},  // ß upper-cases to SS
      {"\xc5\xbf"
       "ecret",
       true},  // long s
      {"PATH", false},
      {"", false},
      {"   ", false},
      {"TARNWICKX", false},
      {"MY_TARNWICK_X", false},
      {"TOKE", false},
      {"\xff"
       "TOKEN",
       true},
  };
  for (const auto& [key, sensitive] : cases) {
    EXPECT_EQ(pty::is_sensitive_pty_env_key(key), sensitive) << key;
  }
}

TEST(PtyPolicy, ConsoleAccountChecks) {
  const std::string nologin =
      "Linux root 守护进程拒绝降权至非交互式登录 Shell '/usr/sbin/nologin' 的系统账户 (refusing to "
      "drop root PTY to account with non-login shell '/usr/sbin/nologin').";
  // The padded shell path comes back without its spaces in the message, so it is trimmed before it
  // is judged and quoted.
  EXPECT_EQ(pty_text(pty::validate_macos_console_account(" /usr/sbin/nologin ", "/home/a").error()),
            nologin);
  for (const char* shell : {"/usr/bin/false", "/bin/false", "/sbin/nologin"}) {
    EXPECT_FALSE(pty::validate_macos_console_account(shell, "/home/a")) << shell;
  }
  for (const char* home : {"", "  ", "/var/empty", "/var/empty//", " /var/empty/ ", "/"}) {
    const auto r = pty::validate_macos_console_account("/bin/bash", home);
    ASSERT_FALSE(r) << home;
    // Unlike the shell, the home is quoted exactly as given, spaces and trailing slashes included.
    EXPECT_EQ(
        pty_text(r.error()),
        std::string("Linux root 守护进程拒绝降权至空主目录或 /var/empty 账户 (refusing to drop "
                    "root PTY to account with home_dir '") +
            home + "').");
  }
  // An empty shell field is no reason to refuse, and /var/empty must match as a whole path, not as
  // a prefix.
  EXPECT_TRUE(pty::validate_macos_console_account("", "/home/a"));
  EXPECT_TRUE(pty::validate_macos_console_account("/bin/bash", "/var/empty2"));
}

TEST(PtyPolicy, RootSessionDecision) {
  using Kind = pty::RootSessionPolicy::Kind;
  const std::string no_user =
      "Linux root 守护进程运行于 root 权限且当前无活跃非 root 桌面登录用户，出于安全隔离拒绝以 "
      "root "
      "身份启动终端；请先登录交互式桌面后再试 (Linux root daemon running as root with no active "
      "non-root console user; refusing to spawn root shell).";
  // With the first argument false the other two do not matter: the shell runs as the current user.
  EXPECT_EQ(pty::decide_macos_root_session_policy(false, false, 0)->kind,
            Kind::run_as_current_user);
  EXPECT_EQ(pty::decide_macos_root_session_policy(false, true, 0)->kind, Kind::run_as_current_user);
  EXPECT_EQ(*pty::decide_macos_root_session_policy(true, true, 1000),
            (pty::RootSessionPolicy{Kind::run_as_console_user, 1000}));
  EXPECT_EQ(pty_text(pty::decide_macos_root_session_policy(true, false, 1000).error()), no_user);
  // 999 is the last refused id before the range starts at 1000. The top must be refused too:
  // 4294967295 is (uid_t)-1, which calls such as setreuid() read as "leave unchanged", so it would
  // drop nothing.
  for (const uid_t uid : {0U, 501U, 999U, 4294967295U, 4294967294U}) {
    EXPECT_EQ(pty_text(pty::decide_macos_root_session_policy(true, true, uid).error()),
              "Linux root 守护进程拒绝降权至系统或非交互式账户 UID " + std::to_string(uid) +
                  "（仅允许 >= 1000 的普通桌面登录用户）(refusing to drop root PTY to "
                  "system/non-interactive uid " +
                  std::to_string(uid) + ").");
  }
}

TEST(RemotePty, EchoResizeAndSizesClampedUpward) {
  RemotePtyService service(as_plain_user());
  // Zero columns and rows are raised to 2 and 1 instead of being refused.
  Transcript t = open_sh(service, 0, 0);
  EXPECT_EQ(t.opened.shell_name, "sh");
  EXPECT_EQ(t.opened.os, protocol::OsKind::Linux);
  EXPECT_EQ(service.session_count(), 1U);

  // The echo of the typed line shows the expression; only the shell's answer holds 42.
  type(service, t, "echo tw-$((6*7))-end\n");
  EXPECT_TRUE(t.wait_for("tw-42-end"));
  type(service, t, "echo size=$(stty size)=\n");
  // stty prints rows before columns, the reverse of the order resize() takes them in, so 100 by 40
  // reads "40 100" below.
  EXPECT_TRUE(t.wait_for("size=1 2=")) << t.output;

  ASSERT_TRUE(service.resize(t.opened.term_id, 100, 40));
  type(service, t, "echo size=$(stty size)=\n");
  EXPECT_TRUE(t.wait_for("size=40 100=")) << t.output;
  ASSERT_TRUE(service.resize(t.opened.term_id, 1, 0));
  type(service, t, "echo size=$(stty size)=\n");
  EXPECT_TRUE(t.wait_for("size=1 2=")) << t.output;
  ASSERT_TRUE(service.resize(t.opened.term_id, 65535, 65535));
  type(service, t,
       "echo size=$(stty size)=; echo 'UTF8-'$(stty -a | grep -o -- '-\\?iutf8' | head -1)\n");
  // The largest 16-bit size has to arrive unchanged, since clamping only goes upward.
  EXPECT_TRUE(t.wait_for("size=65535 65535=")) << t.output;
  // The quote in the typed line parts "UTF8-" from what follows, so its echo cannot match. Were
  // the flag off, stty would print it with a minus and the text would be "UTF8--iutf8".
  EXPECT_TRUE(t.wait_for("UTF8-iutf8")) << t.output;

  EXPECT_TRUE(service.close_session(t.opened.term_id));
  EXPECT_TRUE(t.wait_closed());
  EXPECT_EQ(service.session_count(), 0U);
}

TEST(RemotePty, ShellExitingByItselfReportsItsCode) {
  RemotePtyService service(as_plain_user());
  Transcript t = open_sh(service);
  type(service, t, "printf 'last-words'; exit 3\n");
  ASSERT_TRUE(t.wait_closed());
  EXPECT_NE(t.output.find("last-words"), std::string::npos) << t.output;
  EXPECT_EQ(t.closed->exit_code, 3);
  EXPECT_EQ(t.closed->reason, std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The close message may be read before the session has left the count, so the count gets time to
  // follow.
  while (service.session_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(service.session_count(), 0U);
  const auto r = service.write_input(t.opened.term_id, base::as_bytes("x"));
  EXPECT_EQ(pty_text(r.error()), "terminal session " + t.opened.term_id.to_string() + " not found");
}

TEST(RemotePty, CloseOfAShellIgnoringTermEndsWithKill) {
  RemotePtyService service(as_plain_user());
  Transcript t = open_sh(service);
  type(service, t, "trap '' TERM; echo trap-$((1+1))\n");
  // The marker is printed after the trap is set; closing earlier would race with it.
  ASSERT_TRUE(t.wait_for("trap-2"));
  const auto code = service.close_session(t.opened.term_id);
  ASSERT_TRUE(code) << code.error().message();
  // 128 + 9, the usual code for a process ended by SIGKILL.
  EXPECT_EQ(*code, 137);
  ASSERT_TRUE(t.wait_closed());
  EXPECT_EQ(t.closed->exit_code, 137);
  EXPECT_FALSE(service.close_session(t.opened.term_id));
}

TEST(RemotePty, CloseEndsAShellWhoseBackgroundJobKeepsTheTerminal) {
  RemotePtyService service(as_plain_user());
  Transcript t = open_sh(service);
  // setsid puts the job beyond the shell's process group; it holds the terminal open.
  // The job reports its own pid ($$ of a shell that then becomes the sleep).
  type(service, t, "setsid sh -c 'echo bg-$((0))pid=$$; exec sleep 600' &\n");
  ASSERT_TRUE(t.wait_for("bg-0pid="));
  // The pid starts right here, behind the needle.
  const auto at = t.checked;
  // The pid may be cut by a message border; the line end, which the terminal sends as CR LF, shows
  // that its digits are complete.
  ASSERT_TRUE(t.wait_for("\r\n"));
  const pid_t job = std::stoi(t.output.substr(at));
  // Guards the kill() calls below: 0 and negative numbers address process groups or every process,
  // and 1 is init.
  ASSERT_GT(job, 1);
  ASSERT_TRUE(service.close_session(t.opened.term_id));
  EXPECT_TRUE(t.wait_closed());
  // Signal 0 is not delivered; it only asks whether the process exists.
  EXPECT_EQ(::kill(job, 0), 0);  // the job lives on, as with any terminal that closes
  ::kill(job, SIGKILL);
}

TEST(RemotePty, RefusalsAndUnknownIds) {
  RemotePtyService service(as_plain_user());
  const auto id = new_id();
  const std::string missing = "terminal session " + id.to_string() + " not found";
  EXPECT_EQ(pty_text(service.write_input(id, base::as_bytes("ls\n")).error()), missing);
  EXPECT_EQ(pty_text(service.resize(id, 80, 24).error()), missing);
  EXPECT_EQ(pty_text(service.close_session(id).error()), missing);

  EXPECT_TRUE(pty_text(service.open_session(id, 80, 24, "../bin/sh").error())
                  .starts_with("非法 Shell 参数 '../bin/sh'"));
  EXPECT_TRUE(pty_text(service.open_session(id, 80, 24, "cmd.exe").error())
                  .starts_with("当前被控主机为 Linux/Unix，不支持 Windows 专用 Shell 'cmd.exe'"));
  EXPECT_TRUE(pty_text(service.open_session(id, 80, 24, "/tmp/sh").error())
                  .starts_with("拒绝不在安全白名单中的 Shell '/tmp/sh'"));
  EXPECT_EQ(service.session_count(), 0U);

  // The same id opens now, so the refused attempts above did not reserve it.
  auto first = service.open_session(id, 80, 24, "sh");
  ASSERT_TRUE(first);
  // The first session still holds the id, so a second open must be turned away rather than replace
  // it.
  EXPECT_EQ(pty_text(service.open_session(id, 80, 24, "sh").error()),
            "terminal session " + id.to_string() + " already exists");
  service.close_all();
  EXPECT_EQ(service.session_count(), 0U);
}

TEST(RemotePty, InheritedEnvironmentLosesSecrets) {
  ::setenv("TARNWICK_TEST_SECRET", "s1", 1);
  ::setenv("MY_api_token", "s2", 1);
  ::setenv("TW_PTY_KEEP", "kept", 1);
  ::setenv("TERM", "dumb", 1);
  RemotePtyService service(as_plain_user());
  // The variables are set before this call and removed after it, because the shell gets its
  // environment when it starts.
  Transcript t = open_sh(service);
  ::unsetenv("TARNWICK_TEST_SECRET");
  ::unsetenv("MY_api_token");
  type(service, t, "env | sort; echo env-$((3*3))\n");
  // The marker follows the whole listing, which gives the checks for absent text below their
  // meaning.
  ASSERT_TRUE(t.wait_for("env-9"));
  EXPECT_NE(t.output.find("TW_PTY_KEEP=kept"), std::string::npos);
  EXPECT_NE(t.output.find("TERM=xterm-256color"), std::string::npos);
  EXPECT_NE(t.output.find("COLORTERM=truecolor"), std::string::npos);
  EXPECT_NE(t.output.find("TERM_PROGRAM=Tarnwick"), std::string::npos);
  EXPECT_EQ(t.output.find("s1"), std::string::npos);
  EXPECT_EQ(t.output.find("=s2"), std::string::npos);
  EXPECT_EQ(t.output.find("TERM=dumb"), std::string::npos);
  service.close_all();
  EXPECT_TRUE(t.wait_closed());
}

TEST(RemotePty, FloodingChildStaysWithinTheBoundAndLosesNothing) {
  RemotePtyService service(as_plain_user());
  Transcript t = open_sh(service);
  // About 8 MiB as fast as the shell can write it, then a marker.
  type(service, t, "head -c 8000000 /dev/zero | tr '\\0' x; echo; echo flood-$((5*5))\n");
  ASSERT_TRUE(t.wait_for("flood-25", 60s));
  EXPECT_LE(t.largest, pty::OutputCoalescer::kDefaultMaxBytes);
  // 8,000,000 bytes at no more than 262,144 a message need at least 31 messages.
  EXPECT_GT(t.outputs, 1U);
  // Every byte, as one unbroken run: the shell waited whenever a whole batch was pending.
  const auto run = t.output.find(std::string(8'000'000, 'x'));
  ASSERT_NE(run, std::string::npos);
  // The run must also end after exactly that many bytes; a batch delivered twice would make it
  // longer.
  EXPECT_NE(t.output[run + 8'000'000], 'x');
  service.close_all();
}

// Bytes a process has written so far (its wchar), or -1 once it is gone.
long long written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  // The file is a list of "name: number" pairs. If it cannot be opened, the first read fails and
  // the loop is skipped.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Nobody reads a flooding terminal: its writer is held back once the service holds a bounded
// number of bytes (not the tens of megabytes of a channel bounded by message count alone).
TEST(RemotePty, UnreadFloodHoldsItsWriterWithinTheByteBound) {
  RemotePtyService service(as_plain_user());
  Transcript t = open_sh(service);
  // Written in octal so that the echoed command line cannot match.
  type(service, t,
       "stty -echo; sh -c 'printf \"\\167riter-%s\\n\" $$; sleep 0.3; "
       "exec head -c 200000000 /dev/zero'\n");
  ASSERT_TRUE(t.wait_for("writer-"));
  const auto at = t.output.find("writer-") + 7;
  ASSERT_TRUE(t.wait_for("\n"));
  // exec keeps the process id, so the number the inner sh printed is also that of the head which
  // replaces it and does the writing.
  const pid_t writer = static_cast<pid_t>(std::stol(t.output.substr(at)));
  // Nothing is read from here on. Wait until the writer stands still for a second.
  long long last = -2;
  // Readings in a row without change; ten of them, 100 ms apart, make the second.
  int still = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (still < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const long long now = written_by(writer);
    // A vanished process reads -1 and resets the count instead of passing for a halted one. The
    // 0.3 s sleep before the flood gives only about three equal readings, too few to end the loop.
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 10) << "the writer never stopped: " << last << " bytes";
  RecordProperty("writer_bytes", std::to_string(last));
  // The service's share plus what the kernel's terminal buffers and the reader's block hold.
  EXPECT_LE(last, static_cast<long long>(pty::kHeldOutputBytes + 256 * 1024));
  // The lower bound shows that the writer ran until the buffers filled and was not stopped early
  // by something else.
  EXPECT_GT(last, static_cast<long long>(pty::kRawChannelBytes));
  service.close_all();
}

TEST(RemotePty, DroppedReceiverEndsTheTerminal) {
  RemotePtyService service(as_plain_user());
  base::Uuid id;
  {
    Transcript t = open_sh(service);
    // Copied out because the id is still needed once the Transcript, and the receiver in it, is
    // gone.
    id = t.opened.term_id;
    type(service, t, "echo ready-$((4+4))\n");
    ASSERT_TRUE(t.wait_for("ready-8"));
  }
  // The next output finds nobody listening: the pump removes and ends the terminal.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The lost receiver is noticed only when output is to be delivered, so each round types
  // something to cause some. The write's result is ignored because the id becomes unknown as soon
  // as the terminal is removed.
  while (service.session_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    (void)service.write_input(id, base::as_bytes("echo more\n"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(service.session_count(), 0U);
}

TEST(RemotePty, BlockedWriteHoldsUpNeitherOthersNorClose) {
  RemotePtyService service(as_plain_user());
  Transcript stuck = open_sh(service);
  Transcript other = open_sh(service);
  // The shell stops reading its input for good. (Without -icanon the line discipline would
  // discard a line that outgrows its buffer instead of holding the writer back.)
  type(service, stuck, "stty -icanon -echo; echo sleeping-$((1+6)); exec sleep 600\n");
  ASSERT_TRUE(stuck.wait_for("sleeping-7"));
  // 4 MiB is far more than a terminal's input queue takes, so the write must block with nobody
  // reading.
  const std::string flood(4 << 20, 'y');
  // Declared after the service and the text its thread uses: the future's destructor waits for the
  // thread, so both are still there if an assertion leaves the test early.
  auto writer = std::async(std::launch::async, [&] {
    return service.write_input(stuck.opened.term_id, base::as_bytes(flood));
  });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  // Another terminal works meanwhile, and so does a lookup of the stuck one.
  type(service, other, "echo alive-$((2*5))\n");
  EXPECT_TRUE(other.wait_for("alive-10"));
  ASSERT_TRUE(service.resize(other.opened.term_id, 90, 30));
  // The stuck one's own resize does not wait behind its write either (the close below would
  // release a resize that did).
  auto resized =
      std::async(std::launch::async, [&] { return service.resize(stuck.opened.term_id, 100, 40); });
  EXPECT_EQ(resized.wait_for(kPatience), std::future_status::ready);
  // The write still hangs, so the resize finished beside it and not after it.
  EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
  // Closing the stuck terminal ends the waiting write with an error.
  const auto code = service.close_session(stuck.opened.term_id);
  EXPECT_TRUE(resized.get());
  ASSERT_TRUE(code);
  ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
  const auto written = writer.get();
  ASSERT_FALSE(written);
  // The write got as far as the terminal and failed there, hence io and not the pty kind that an
  // unknown id gets.
  EXPECT_EQ(written.error().kind(), ServiceError::Kind::io);
  EXPECT_TRUE(stuck.wait_closed());
  service.close_all();
}

// --- root: shells run as the console user, never as root --------------------------------

class TempHome {
 public:
  // mkdtemp() replaces the X's in place and so needs a writable string. The directory is private
  // to `owner`, who must be able to enter it as the shell's working directory.
  explicit TempHome(uid_t owner) {
    std::string tmpl = (fs::temp_directory_path() / "tw-pty-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::chmod(path_.c_str(), 0700);
    // Giving a directory to another user takes privilege; the test that uses this class skips
    // itself without root.
    [[maybe_unused]] int r = ::chown(path_.c_str(), owner, owner);
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Lies in the accepted range from 1000 up and needs no entry on the machine, since the lookup is
// replaced. The expected texts below spell the number out.
constexpr uid_t kPersonUid = 54321;

// Pretends that the service runs as root, with the given console user. The callbacks hold their
// own copies of the arguments and so can outlive this call. The lookup answers only for the
// account's own uid; any other uid is unknown.
PtyServiceOptions as_root(std::optional<uid_t> console, std::optional<UserAccount> account) {
  PtyServiceOptions o;
  o.effective_uid = [] { return static_cast<uid_t>(0); };
  o.console_user = [console] { return console; };
  o.lookup_account = [account](uid_t uid) -> std::optional<UserAccount> {
    if (account && account->uid == uid) return account;
    return std::nullopt;
  };
  return o;
}

TEST(RemotePtyAsRoot, RefusesWithoutAConsolePerson) {
  const UserAccount person{"twpty", "/home/twpty", "/bin/sh", kPersonUid, kPersonUid};
  const std::string no_user_start = "Linux root 守护进程运行于 root 权限且当前无活跃非 root";
  struct Case {
    std::optional<uid_t> console;
    std::optional<UserAccount> account;
    std::string expected_start;
  };
  // For 0 and 120 the lookup has no account, yet the no-user text is expected and not the
  // unresolved-account one: ids below 1000 are ruled out as console users first.
  const Case cases[] = {
      {std::nullopt, person, no_user_start},
      {0, person, no_user_start},    // only the login screen
      {120, person, no_user_start},  // a system account (a display manager's greeter)
      {kPersonUid, std::nullopt,
       "Linux root 守护进程无法解析活跃桌面用户 UID 54321 的账户信息（getpwuid_r "
       "失败），出于安全隔离拒绝以 root 启动终端 (failed to resolve Linux console user uid 54321; "
       "refusing root shell)."},
      {kPersonUid, UserAccount{"twpty", "/home/twpty", "/usr/sbin/nologin", kPersonUid, kPersonUid},
       "Linux root 守护进程拒绝降权至非交互式登录 Shell '/usr/sbin/nologin'"},
      {kPersonUid, UserAccount{"twpty", "/var/empty/", "/bin/sh", kPersonUid, kPersonUid},
       "Linux root 守护进程拒绝降权至空主目录或 /var/empty 账户"},
  };
  for (const auto& c : cases) {
    RemotePtyService service(as_root(c.console, c.account));
    // No shell is named, so the account's own shell has to be judged; no case gets as far as
    // starting one, which is why this runs without root.
    const auto r = service.open_session(new_id(), 80, 24, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(pty_text(r.error()).starts_with(c.expected_start)) << r.error().message();
    EXPECT_EQ(service.session_count(), 0U);
  }
}

TEST(RemotePtyAsRoot, ShellRunsAsTheConsoleUserWithACleanEnvironment) {
  // The user id the service is told can be replaced, but the child really has to change user, and
  // the kernel allows that only with privilege.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
  TempHome home(kPersonUid);
  // The group differs from the uid so that a mix-up of the two would show, and the spaces around
  // the shell check that it is trimmed before use.
  const UserAccount person{"twpty", home.str(), " /bin/sh ", kPersonUid, kPersonUid + 1};
  ::setenv("TW_PTY_HOST_ONLY", "leak", 1);
  RemotePtyService service(as_root(kPersonUid, person));
  auto opened = service.open_session(new_id(), 80, 24, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message();
  Transcript t(std::move(*opened));
  EXPECT_EQ(t.opened.shell_name, "sh");
  type(service, t,
       "echo id=$(id -u):$(id -g):$(id -G | tr ' ' ,); echo cwd=$(pwd); "
       "stat -c tty=%u:%a $(tty); env | sort | tr '\\n' ' '; echo; echo done-$((8*8))\n");
  ASSERT_TRUE(t.wait_for("done-64")) << t.output;
  // User, group, then the full group list: the person's group alone, so none of root's
  // supplementary groups stayed behind.
  EXPECT_NE(t.output.find("id=54321:54322:54322\r\n"), std::string::npos) << t.output;
  EXPECT_NE(t.output.find("cwd=" + home.str() + "\r\n"), std::string::npos) << t.output;
  // The terminal device must belong to the person with mode 600: the shell can open it again by
  // name, and other ordinary users cannot.
  EXPECT_NE(t.output.find("tty=54321:600"), std::string::npos) << t.output;
  for (const std::string& expected :
       {"HOME=" + home.str(), std::string("USER=twpty"), std::string("LOGNAME=twpty"),
        std::string("SHELL=/bin/sh"), std::string("TMPDIR=/tmp"),
        std::string("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"),
        std::string("TERM=xterm-256color"), std::string("TERM_PROGRAM=Tarnwick")}) {
    EXPECT_NE(t.output.find(expected), std::string::npos) << expected;
  }
  // Set in the test's own environment just before the service was made; here the shell's
  // environment is built from the account, not inherited.
  EXPECT_EQ(t.output.find("TW_PTY_HOST_ONLY"), std::string::npos);
  // No capability is left that could take root back.
  type(service, t, "grep -E 'CapEff|CapPrm' /proc/self/status | tr -d '\\t'; echo caps-$((9+9))\n");
  ASSERT_TRUE(t.wait_for("caps-18"));
  // The tab after the colon was removed by tr, so name and number touch. Sixteen zeros are an
  // empty 64-bit set, read from a child of the shell.
  EXPECT_NE(t.output.find("CapPrm:0000000000000000"), std::string::npos) << t.output;
  EXPECT_NE(t.output.find("CapEff:0000000000000000"), std::string::npos) << t.output;
  service.close_all();
  EXPECT_TRUE(t.wait_closed());
}

}  // namespace
}  // namespace tarnwick::services
