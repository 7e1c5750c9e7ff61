/*
 * Runs shells on pseudo-terminals and moves their output to a receiver through two detached
 * threads for each terminal. A reader thread takes bytes from the master into a bounded raw
 * channel, and a pump thread batches them into a bounded message channel, so a slow receiver
 * finally blocks the shell itself. Input and resizes go straight to the master from the caller's
 * thread. The threads share the session, the channels and the session table by shared pointer,
 * never the service object, so they may outlive it. Whoever ends a terminal calls close(), which
 * reaps the child once and wakes the waiting threads.
 */
#include "services/pty.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "protocol/types.hpp"
#include "protocol/url.hpp"

extern char** environ;

namespace tarnwick::services {
namespace pty {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Upper case as Unicode defines it, for the letters whose upper case contains ASCII letters
// (so that "paßcode" or "ſecret" cannot slip past the ASCII patterns); others stay as they are.
void append_upper(std::string& out, char32_t c) {
  if (c >= U'a' && c <= U'z') {
    out += static_cast<char>(c - U'a' + U'A');
    return;
  }
  switch (c) {
    // The letters below expand to more than one byte or to a different base letter, so a key can
    // grow: the single code point U+FB03 becomes the three letters "FFI". Patterns are therefore
    // matched on the finished string, not letter by letter.
    case U'\u00DF':
      out += "SS";
      return;  // ß
    case U'\u0131':
      out += "I";
      return;  // dotless i
    case U'\u017F':
      out += "S";
      return;  // long s
    case U'\uFB00':
      out += "FF";
      return;
    case U'\uFB01':
      out += "FI";
      return;
    case U'\uFB02':
      out += "FL";
      return;
    case U'\uFB03':
      out += "FFI";
      return;
    case U'\uFB04':
      out += "FFL";
      return;
    case U'\uFB05':
    case U'\uFB06':
      out += "ST";
      return;
    default:
      protocol::url::append_utf8(out, c);
  }
}

}  // namespace

bool is_sensitive_pty_env_key(std::string_view key) {
  const std::u32string chars = protocol::url::decode_utf8_lossy(key);
  // Trimming matters for the two prefix patterns: " tarnwick_x" becomes "TARNWICK_X" and matches,
  // while an untrimmed blank would push the prefix away from position 0. A key of nothing but
  // whitespace is not sensitive.
  std::size_t begin = 0, end = chars.size();
  while (begin < end && protocol::is_unicode_whitespace(chars[begin])) ++begin;
  while (end > begin && protocol::is_unicode_whitespace(chars[end - 1])) --end;
  if (begin == end) return false;
  std::string upper;
  for (std::size_t i = begin; i < end; ++i) append_upper(upper, chars[i]);
  // A view into upper, which must not change from here on.
  const std::string_view k = upper;
  return k.starts_with("TARNWICK_") || k.starts_with("GRELLIN_") ||
         k.find("PASSCODE") != std::string_view::npos ||
         k.find("ACCESS_KEY") != std::string_view::npos ||
         k.find("SECRET") != std::string_view::npos || k.find("TOKEN") != std::string_view::npos;
}

ServiceResult<void> validate_macos_console_account(std::string_view shell,
                                                   std::string_view home_dir) {
  const auto trimmed_shell = protocol::trim_unicode_whitespace(shell);
  // The whole trimmed path must match, so a non-login shell at another path passes. An empty shell
  // passes too; open_session then hands the resolver no account shell.
  for (const std::string_view no_login :
       {"/usr/bin/false", "/bin/false", "/sbin/nologin", "/usr/sbin/nologin"}) {
    if (trimmed_shell == no_login) {
      return std::unexpected(ServiceError::pty(fmt::format(
          "Linux root 守护进程拒绝降权至非交互式登录 Shell '{0}' 的系统账户 (refusing to drop root "
          "PTY to account with non-login shell '{0}').",
          trimmed_shell)));
    }
  }
  // Trailing slashes go first so that "/var/empty/" is caught as "/var/empty". The root directory
  // "/" shrinks to nothing and is refused like an empty home.
  auto home = protocol::trim_unicode_whitespace(home_dir);
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/var/empty") {
    return std::unexpected(ServiceError::pty(fmt::format(
        "Linux root 守护进程拒绝降权至空主目录或 /var/empty 账户 (refusing to drop root PTY to "
        "account with home_dir '{}').",
        home_dir)));
  }
  return {};
}

ServiceResult<RootSessionPolicy> decide_macos_root_session_policy(bool is_root,
                                                                  bool console_user_present,
                                                                  uid_t console_uid) {
  // Without root there is no identity to change, so the console arguments are ignored.
  if (!is_root) return RootSessionPolicy{};
  if (!console_user_present) {
    return std::unexpected(ServiceError::pty(
        "Linux root 守护进程运行于 root 权限且当前无活跃非 root 桌面登录用户，出于安全隔离拒绝以 "
        "root 身份启动终端；请先登录交互式桌面后再试 (Linux root daemon running as root with no "
        "active non-root console user; refusing to spawn root shell)."));
  }
  if (!is_person_uid(console_uid)) {
    return std::unexpected(ServiceError::pty(fmt::format(
        "Linux root 守护进程拒绝降权至系统或非交互式账户 UID {0}（仅允许 >= {1} "
        "的普通桌面登录用户）(refusing to drop root PTY to system/non-interactive uid {0}).",
        console_uid, kFirstPersonUid)));
  }
  return RootSessionPolicy{RootSessionPolicy::Kind::run_as_console_user, console_uid};
}

namespace {

// Lies outside anything exit_code_of makes from a real exit (0 to 255, or 128 plus a signal
// number), so it can share one atomic with the true codes.
constexpr std::int32_t kExitUnknown = INT32_MIN;
// Pauses before the successive looks for the exit of a shell whose terminal reached its end.
constexpr std::array<std::chrono::milliseconds, 9> kExitChecks = {0ms,  1ms,  2ms,  5ms, 10ms,
                                                                  20ms, 40ms, 60ms, 80ms};
// Pauses between SIGTERM and the looks for the shell's exit, before SIGKILL.
constexpr std::array<std::chrono::milliseconds, 4> kTermChecks = {5ms, 10ms, 15ms, 20ms};
// How often the reader looks whether the shell is gone while something else (a background job
// the shell left behind) keeps the terminal open.
constexpr int kReaderIdleCheckMs = 200;

using Fd = base::UniqueFd;

// An exit with status 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitUnknown;
}

// Names are limited to 15 bytes on Linux; a refused name is no reason to fail.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

class UnixPtySession final : public PtyBackend {
 public:
  // Takes over the master and the duty to reap the child, which must be a running child of this
  // process that leads its own process group. The signals below go to that group by its negated
  // pid.
  UnixPtySession(Fd master, pid_t child, std::string shell_name)
      : master_(std::move(master)),
        closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        shell_name_(std::move(shell_name)),
        child_(child),
        exit_status_(std::make_shared<std::atomic<std::int32_t>>(kExitUnknown)) {}

  ~UnixPtySession() override {
    // Acts only when close() has not already reaped the shell. There is no SIGTERM and no grace
    // here, and the blocking waitpid keeps a zombie from staying behind.
    std::lock_guard lock(child_mutex_);
    if (child_) {
      ::kill(-*child_, SIGKILL);
      ::kill(*child_, SIGKILL);
      int status = 0;
      while (::waitpid(*child_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Sends all the bytes or fails; after an error, part of the data may already have reached the
  // terminal. The master is non-blocking, so a full terminal shows up as EAGAIN and the wait
  // happens in poll, where close() can end it.
  ServiceResult<void> write_input(base::ByteView data) override {
    // Only writes wait for one another: a resize must not wait behind a shell that stops reading.
    std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
      if (n > 0) {
        // A write may take only part of the data, and the next round goes on from there.
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN)
        return std::unexpected(ServiceError::io_errno(errno, "write to PTY"));
      // The shell is not reading: wait for room, or for the terminal to be closed.
      pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {closed_.get(), POLLIN, 0}};
      // After EINTR both revents still hold the zero they were set to, so the check below does not
      // fire and the loop simply tries the write again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return std::unexpected(ServiceError::io_errno(errno, "poll PTY"));
      }
      // close() has run; the caller gets EPIPE, as for a pipe whose other end is gone.
      if (fds[1].revents != 0) {
        return std::unexpected(ServiceError::io_errno(EPIPE, "write to PTY"));
      }
    }
    return {};
  }

  ServiceResult<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    // The structure takes rows before columns, the reverse of the parameters: 80 x 24 becomes {24,
    // 80, 0, 0}. The kernel tells the foreground process group of a changed size with SIGWINCH.
    winsize ws{rows, cols, 0, 0};
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) {
      return std::unexpected(
          ServiceError::pty(fmt::format("TIOCSWINSZ resize failed: {}", errno_text(errno))));
    }
    return {};
  }

  // Holds child_mutex_ from the first look to the reaping, so a second caller, or the reader in
  // child_gone(), waits and then finds the child gone. The grace after SIGTERM is at most 5 + 10 +
  // 15 + 20 = 50 ms of pauses.
  std::optional<std::int32_t> close() override {
    std::optional<std::int32_t> code;
    {
      std::lock_guard lock(child_mutex_);
      if (child_) {
        // A shell that has already exited is reaped here and gets no signal.
        std::optional<std::int32_t> found = try_wait_locked();
        if (!found) {
          ::kill(-*child_, SIGTERM);
          for (const auto pause : kTermChecks) {
            std::this_thread::sleep_for(pause);
            // Tests whether a code was found, not its value, so an exit code of 0 also ends the
            // wait.
            if ((found = try_wait_locked())) break;
          }
        }
        if (!found && child_) {
          ::kill(-*child_, SIGKILL);
          ::kill(*child_, SIGKILL);
          int status = 0;
          pid_t r;
          // SIGKILL cannot be caught, so this wait has no time limit.
          while ((r = ::waitpid(*child_, &status, 0)) < 0 && errno == EINTR) {
          }
          found = r == *child_ ? exit_code_of(status) : kExitUnknown;
          reaped_locked(*found);
        }
      }
      code = known_exit();
    }
    // Comes after the reaping, so whoever wakes on the eventfd finds known_exit() already settled.
    signal_closed();
    return code;
  }

  std::string shell_name() const override { return shell_name_; }

  // The reader's look for the shell's exit: true once it has been reaped (now or before).
  bool child_gone() {
    std::lock_guard lock(child_mutex_);
    if (!child_) return true;
    return try_wait_locked().has_value();
  }

  // Needs no lock, since the value is atomic and is stored only when a real code is known. An
  // empty answer means still running or code lost.
  std::optional<std::int32_t> known_exit() const {
    const auto v = exit_status_->load();
    return v == kExitUnknown ? std::nullopt : std::optional<std::int32_t>(v);
  }
  int closed_fd() const { return closed_.get(); }

 private:
  // The caller holds child_mutex_ and has checked that child_ is set. An empty result means the
  // shell still runs; kExitUnknown as a value means it is gone without a code.
  std::optional<std::int32_t> try_wait_locked() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(*child_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    // ECHILD: someone else reaped it (SIGCHLD ignored by the host process); the code is lost.
    const std::int32_t code = r == *child_ ? exit_code_of(status) : kExitUnknown;
    reaped_locked(code);
    return code;
  }
  // Clearing child_ is what keeps later calls from signalling or awaiting a pid that the kernel
  // may have given to another process since the reaping.
  void reaped_locked(std::int32_t code) {
    if (code != kExitUnknown) exit_status_->store(code);
    child_.reset();
  }
  // Nothing reads the counter back, so the eventfd stays readable for good: it wakes the reader
  // and a blocked writer alike, also those that start to poll later. Further calls only raise the
  // count.
  void signal_closed() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(closed_.get(), &one, sizeof one);
  }

  std::mutex write_mutex_;
  Fd master_;  // non-blocking; writes wait in poll so that close() can end them
  Fd closed_;  // eventfd, readable once close() has reaped the shell
  std::string shell_name_;
  std::mutex child_mutex_;
  std::optional<pid_t> child_;  // empty once reaped
  std::shared_ptr<std::atomic<std::int32_t>> exit_status_;
};

using RawChannel = Channel<base::Bytes>;
using MessageChannel = Channel<protocol::PtyMsg>;

// Owns its own master descriptor. It ends when the terminal reaches its end, when close() has run
// or the shell is gone and the leftovers are drained, or when the pump stops receiving.
void read_terminal(std::shared_ptr<UnixPtySession> session, Fd reader,
                   std::shared_ptr<RawChannel> raw) {
  name_this_thread("tw-pty-reader");
  std::vector<std::uint8_t> block(kReadBlockBytes);
  // 0: more may come; 1: end of the terminal; -1: the pump is gone.
  const auto read_once = [&]() -> int {
    const ssize_t n = ::read(reader.get(), block.data(), block.size());
    if (n > 0) {
      // The bytes are copied out because block is reused for the next read. The send waits while
      // the channel is full, and that is how a slow receiver slows the shell.
      return raw->send(base::Bytes(block.begin(), block.begin() + n)) ? 0 : -1;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // On Linux a read from the master fails with EIO once the last slave descriptor is closed, so
    // an error here is the normal end of a terminal.
    return 1;
  };
  // What the terminal still holds once the shell is gone.
  const auto drain = [&]() -> int {
    // The limit keeps a background job that never stops writing from holding the thread here: at
    // most 256 reads of 16,384 bytes, 4,194,304 bytes in all.
    for (std::size_t i = 0; i < kRawChannelCapacity; ++i) {
      pollfd fd{reader.get(), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return 1;
      if (const int r = read_once(); r != 0) return r;
    }
    return 1;
  };

  int state = 0;
  while (state == 0) {
    pollfd fds[2] = {{reader.get(), POLLIN, 0}, {session->closed_fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, kReaderIdleCheckMs);
    if (n < 0) {
      state = errno == EINTR ? 0 : 1;
    } else if (n == 0) {
      // No output for 200 ms and no hang-up. If the shell has exited, a process it left behind
      // still holds the slave open, and waiting for the end of the terminal could take forever.
      if (session->child_gone()) state = drain();
    } else if (fds[0].revents != 0) {
      // Comes before the closed event, so output that is ready is read first. A hang-up also lands
      // here and is turned into an end by the read.
      state = read_once();
    } else {
      state = drain();
    }
  }
  if (state < 0) return;  // a closed channel ends the thread at once
  // The terminal can reach its end a moment before the shell can be reaped. The pump reads
  // known_exit() as soon as the raw channel ends, so the code should be there first; after 218 ms
  // of pauses the channel is closed without it.
  for (const auto pause : kExitChecks) {
    std::this_thread::sleep_for(pause);
    if (session->child_gone()) break;
  }
  raw->close_sender();
}

// Turns raw chunks into batched output messages and sends the close message after the last of
// them. It is also the terminal's cleaner: whatever ends the loop, the steps after it release the
// reader, the table entry, the receiver and the shell.
void pump_output(base::Uuid id, std::shared_ptr<UnixPtySession> session,
                 std::shared_ptr<RawChannel> raw, std::shared_ptr<MessageChannel> messages,
                 std::shared_ptr<RemotePtyService::Table> table) {
  name_this_thread("tw-pty-pump");
  OutputCoalescer coalescer;
  // Set while gathered bytes wait for their flush, empty when nothing is pending.
  std::optional<Clock::time_point> deadline;
  const auto send_output = [&](base::Bytes data) {
    return messages->send(protocol::PtyOutput{id, std::move(data)});
  };
  // After a flush that left bytes behind (a batch is capped), their turn comes one interval on.
  const auto rearm = [&](Clock::time_point now) {
    deadline.reset();
    if (coalescer.has_pending()) deadline = now + coalescer.remaining_until_flush(now);
  };
  for (;;) {
    if (coalescer.full()) {
      // A whole batch waits for its turn and the raw channel waits behind it, so the reader
      // thread, and then the shell, block as they would on a slow terminal: nothing is lost.
      const auto now = Clock::now();
      std::this_thread::sleep_until(now + coalescer.remaining_until_flush(now));
      const auto due = Clock::now();
      auto data = coalescer.flush_if_due(due);
      if (data && !send_output(std::move(*data))) break;
      rearm(due);
      continue;
    }
    std::optional<base::Bytes> chunk;
    const auto wait = raw->recv_until(deadline, chunk);
    if (wait == RawChannel::Wait::timed_out) {
      // The interval is over, so the bytes go out even though the batch is not full.
      if (auto data = coalescer.flush_force(); data && !send_output(std::move(*data))) break;
      rearm(Clock::now());
    } else if (wait == RawChannel::Wait::item) {
      const auto now = Clock::now();
      if (auto data = coalescer.push(*chunk, now)) {
        if (!send_output(std::move(*data))) break;
        rearm(now);
      } else if (coalescer.has_pending() && !deadline) {
        deadline = now + coalescer.remaining_until_flush(now);
      }
    } else {
      bool gone = false;
      // One flush may not empty the coalescer because a batch is capped, hence the loop. The close
      // message must follow all output, and is skipped when the receiver has gone.
      while (auto data = coalescer.flush_force()) {
        if (!send_output(std::move(*data))) {
          gone = true;
          break;
        }
      }
      if (!gone) messages->send(protocol::PtyClose{id, session->known_exit(), std::nullopt});
      break;
    }
  }
  // Makes a reader that is waiting in send give up; without it that thread could stay blocked with
  // no one left to receive.
  raw->close_receiver();
  {
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(id);
    // After close_session() the same id may already belong to a new terminal, so the entry goes
    // only if it is still this session.
    if (it != table->sessions.end() && it->second == session) table->sessions.erase(it);
  }
  // Done before close(), which can take its whole grace period, so the receiver learns of the end
  // without waiting for it. The close() call matters when the receiver was dropped while the shell
  // still runs; otherwise it finds little left to do.
  messages->close_sender();
  session->close();
}

// The UTF-8 locale a clean environment names: en_US.UTF-8 where it is installed, else the
// C.UTF-8 locale every Debian system has. (A bare "UTF-8" is no locale name on Linux.)
const std::string& utf8_locale() {
  // Worked out once, on first use. newlocale only builds a locale object to see whether the name
  // exists and leaves the process's own locale alone.
  static const std::string name = [] {
    locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) return std::string("C.UTF-8");
    ::freelocale(l);
    return std::string("en_US.UTF-8");
  }();
  return name;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A variable that is set but empty gives an empty string, not an empty optional; callers must
// treat the two cases apart.
std::optional<std::string> env_value(const char* key) {
  const char* v = ::getenv(key);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Everything the child needs, prepared before fork (the child may not allocate).
struct ChildPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  std::optional<UserAccount> drop_to;
  std::vector<gid_t> groups;
};

// Built from the account alone: nothing of the root host's environment reaches the user's shell.
std::vector<std::string> console_environment(const UserAccount& a, const std::string& shell) {
  return {"HOME=" + a.home_dir,
          "USER=" + a.name,
          "LOGNAME=" + a.name,
          "SHELL=" + shell,
          "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
          "TMPDIR=/tmp",
          "TERM=xterm-256color",
          "COLORTERM=truecolor",
          "TERM_PROGRAM=Tarnwick",
          "LANG=" + utf8_locale(),
          "LC_CTYPE=" + utf8_locale()};
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  bool has_lang = false, has_ctype = false;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without "=" counts as a key with an empty value, since substr up to npos takes the
    // whole entry.
    const std::string_view key = entry.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : entry.substr(eq + 1);
    if (is_sensitive_pty_env_key(key)) continue;
    // Left out here because fixed values are appended below; keeping them would put the same key
    // in the environment twice.
    if (key == "TERM" || key == "COLORTERM" || key == "TERM_PROGRAM") continue;
    if (key == "LANG" && !value.empty()) has_lang = true;
    if (key == "LC_CTYPE" && !value.empty()) has_ctype = true;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  env.emplace_back("TERM_PROGRAM=Tarnwick");
  // One non-empty value of the two is enough to leave both as they are. With "LANG=" and no
  // LC_CTYPE, the empty entry is removed before the defaults are added, so no key appears twice.
  if (!has_lang && !has_ctype) {
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("LANG=") || e.starts_with("LC_CTYPE=");
    });
    env.emplace_back("LANG=" + utf8_locale());
    env.emplace_back("LC_CTYPE=" + utf8_locale());
  }
  return env;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  // spawn_shell reads this number as the reason of the failure. _exit then skips the exit handlers
  // and stdio buffers copied from the host, which must not run a second time.
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// In the forked child: only async-signal-safe calls, raw system calls for the identity change
// (glibc's wrappers would try to reach threads that do not exist here).
[[noreturn]] void run_child(const ChildPlan& plan, char* const* argv, char* const* envp, int slave,
                            int slave_out, int slave_err, int report_fd) {
  // Ignored signals and the signal mask both survive execve, so a host that ignores SIGPIPE or
  // blocks signals would otherwise pass that on to the shell.
  for (const int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Makes the child leader of a new session and process group, both numbered by its pid. Taking
  // the controlling terminal below needs this, and so do the group signals in close().
  if (::setsid() < 0) child_fail(report_fd, errno);
  if (plan.drop_to) {
    const auto& a = *plan.drop_to;
    // The order matters: once setuid has given up root, the process may no longer set its groups
    // or its gid.
    if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
        ::syscall(SYS_setgid, a.gid) != 0 || ::syscall(SYS_setuid, a.uid) != 0) {
      child_fail(report_fd, errno);
    }
    if (::geteuid() != a.uid || ::getegid() != a.gid) child_fail(report_fd, EPERM);
  }
  // The copies on 0, 1 and 2 come without close-on-exec and so survive execve, while the original
  // slave descriptors close there.
  if (::dup2(slave, 0) < 0 || ::dup2(slave_out, 1) < 0 || ::dup2(slave_err, 2) < 0) {
    child_fail(report_fd, errno);
  }
  // Gives the shell its controlling terminal, on which job control and Ctrl-C depend.
  if (::ioctl(0, TIOCSCTTY, 0) != 0) child_fail(report_fd, errno);
  // Without a change of user a failed chdir is let pass, and the shell starts in the host's
  // current directory.
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0 && plan.drop_to) {
    // The home directory may not be reachable for the user after all.
    if (::chdir("/") != 0) child_fail(report_fd, errno);
  }
  // Whatever the host holds open without close-on-exec stays out of the shell.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
  ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
  ::execve(plan.path.c_str(), argv, envp);
  // Reached only if execve failed, since on success it does not return.
  child_fail(report_fd, errno);
}

struct Spawned {
  Fd master;
  Fd reader;
  pid_t pid = -1;
};

// Returns only once the shell program has been started or has failed to start. Every descriptor
// has an owner from the moment it is made, so each early return closes what was opened so far.
ServiceResult<Spawned> spawn_shell(const ChildPlan& plan, std::uint16_t cols, std::uint16_t rows) {
  int m = -1, s = -1;
  winsize ws{rows, cols, 0, 0};
  if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) {
    return std::unexpected(ServiceError::pty(fmt::format("openpty failed: {}", errno_text(errno))));
  }
  Fd master(m), slave(s);
  // openpty sets no close-on-exec flag; without it a program started elsewhere in the host could
  // inherit the terminal and keep it from ever reaching its end.
  if (::fcntl(m, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(s, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(
        ServiceError::pty(fmt::format("set FD_CLOEXEC on pty failed: {}", errno_text(errno))));
  }
  if (plan.drop_to) {
    const auto& a = *plan.drop_to;
    // The slave was created by root, so the user could not open it again by its device path
    // without becoming its owner.
    if (::fchown(s, a.uid, a.gid) != 0) {
      return std::unexpected(ServiceError::pty(fmt::format(
          "fchown(slave_fd) to uid={} gid={} failed: {}", a.uid, a.gid, errno_text(errno))));
    }
    if (::fchmod(s, 0600) != 0) {
      return std::unexpected(
          ServiceError::pty(fmt::format("fchmod(slave_fd, 0600) failed: {}", errno_text(errno))));
    }
  }
  termios tio{};
  if (::tcgetattr(s, &tio) == 0) {
    // Tells the kernel's line editing that input is UTF-8, so one backspace erases both bytes of
    // "é". The shell works without it, hence a failure is ignored.
    tio.c_iflag |= IUTF8;
    ::tcsetattr(s, TCSANOW, &tio);
  }
  Fd slave_out(::fcntl(s, F_DUPFD_CLOEXEC, 0));
  if (slave_out.get() < 0) {
    return std::unexpected(
        ServiceError::pty(fmt::format("F_DUPFD_CLOEXEC(slave_out) failed: {}", errno_text(errno))));
  }
  Fd slave_err(::fcntl(s, F_DUPFD_CLOEXEC, 0));
  if (slave_err.get() < 0) {
    return std::unexpected(
        ServiceError::pty(fmt::format("F_DUPFD_CLOEXEC(slave_err) failed: {}", errno_text(errno))));
  }
  // A descriptor of its own for the reader thread, whose lifetime does not hang on the session's
  // master.
  Fd reader(::fcntl(m, F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) {
    return std::unexpected(ServiceError::pty(
        fmt::format("F_DUPFD_CLOEXEC(master_reader) failed: {}", errno_text(errno))));
  }
  // Shared by both master descriptors: reads and writes wait in poll instead.
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);

  // Filled before fork because growing a vector allocates memory. execve asks for pointers to
  // non-const char, hence the casts.
  std::vector<char*> argv, envp;
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  // Carries the child's errno back. Close-on-exec makes a successful execve close the child's
  // write end, so the parent reads end of file, zero bytes, as success.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(
        ServiceError::pty(fmt::format("failed to spawn '{}': {}", plan.path, errno_text(errno))));
  }
  Fd report_read(report[0]), report_write(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(
        ServiceError::pty(fmt::format("failed to spawn '{}': {}", plan.path, errno_text(errno))));
  }
  if (pid == 0) {
    run_child(plan, argv.data(), envp.data(), s, slave_out.get(), slave_err.get(),
              report_write.get());
  }
  // The parent's own write end must go before the read below, or that read would never see end of
  // file.
  report_write.reset();
  // With the host's slave descriptors closed, the master hangs up once the shell and its children
  // have let go of theirs.
  slave.reset();
  slave_out.reset();
  slave_err.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  // The child reported an errno and is exiting. It is reaped here because no session exists yet to
  // do so.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(ServiceError::pty(
        fmt::format("failed to spawn '{}': {}", plan.path, errno_text(child_errno))));
  }
  return Spawned{std::move(master), std::move(reader), pid};
}

std::string not_found(const base::Uuid& id) {
  return fmt::format("terminal session {} not found", id.to_string());
}
std::string already_exists(const base::Uuid& id) {
  return fmt::format("terminal session {} already exists", id.to_string());
}

}  // namespace
}  // namespace pty

RemotePtyService::RemotePtyService(PtyServiceOptions options)
    : options_(std::move(options)), table_(std::make_shared<Table>()) {
  // Only the facts the caller left empty get the real system's answer.
  if (!options_.effective_uid) options_.effective_uid = [] { return ::geteuid(); };
  if (!options_.console_user) options_.console_user = logind_console_user_probe();
  if (!options_.lookup_account) options_.lookup_account = [](uid_t u) { return lookup_account(u); };
  if (!options_.is_executable) options_.is_executable = pty::is_unix_executable;
}

RemotePtyService::~RemotePtyService() { close_all(); }

// Hands out a shared pointer, so the session stays valid after the lock is released even if
// another thread removes it from the table.
std::shared_ptr<PtyBackend> RemotePtyService::find(const base::Uuid& id) const {
  std::lock_guard lock(table_->mutex);
  const auto it = table_->sessions.find(id);
  return it == table_->sessions.end() ? nullptr : it->second;
}

std::size_t RemotePtyService::session_count() const {
  std::lock_guard lock(table_->mutex);
  return table_->sessions.size();
}

ServiceResult<OpenedPty> RemotePtyService::open_session(const base::Uuid& id, std::uint16_t cols,
                                                        std::uint16_t rows,
                                                        const std::optional<std::string>& shell) {
  using namespace pty;
  // Spares starting a shell for an id already in use. Two calls can both pass this point, so the
  // insertion further down decides.
  if (find(id)) return std::unexpected(ServiceError::pty(already_exists(id)));
  cols = std::max<std::uint16_t>(cols, 2);
  rows = std::max<std::uint16_t>(rows, 1);

  const bool is_root = options_.effective_uid() == 0;
  std::optional<uid_t> console_uid;
  if (is_root) console_uid = options_.console_user();
  // A console uid that is not a person's counts as nobody present. The 0 passed in place of a
  // missing uid is never used as a target, because the policy refuses first.
  const bool present = console_uid && is_person_uid(*console_uid);
  TW_TRY_ASSIGN(const auto policy,
                decide_macos_root_session_policy(is_root, present, console_uid.value_or(0)));

  ChildPlan plan;
  ResolvedShell resolved;
  if (policy.kind == RootSessionPolicy::Kind::run_as_console_user) {
    const uid_t uid = policy.console_uid;
    auto account = options_.lookup_account(uid);
    if (!account) {
      return std::unexpected(ServiceError::pty(fmt::format(
          "Linux root 守护进程无法解析活跃桌面用户 UID {0} 的账户信息（getpwuid_r "
          "失败），出于安全隔离拒绝以 root 启动终端 (failed to resolve Linux console user uid {0}; "
          "refusing root shell).",
          uid)));
    }
    plan.groups = account_groups(*account);
    TW_TRY(validate_macos_console_account(account->shell, account->home_dir));
    const std::string account_shell(protocol::trim_unicode_whitespace(account->shell));
    // The host's own SHELL is left out here, as it belongs to root; in its place the resolver gets
    // an empty value.
    TW_TRY_ASSIGN(resolved, resolve_unix_shell_with_probe(
                                shell, std::nullopt,
                                account_shell.empty() ? std::nullopt
                                                      : std::optional<std::string>(account_shell),
                                options_.is_executable));
    plan.cwd = is_directory(account->home_dir) ? account->home_dir : std::string("/");
    plan.env = console_environment(*account, resolved.path);
    // Moved last, since the lines above still read the account.
    plan.drop_to = std::move(account);
  } else {
    const auto own = options_.lookup_account(::geteuid());
    std::optional<std::string> own_shell;
    if (own && !own->shell.empty()) own_shell = own->shell;
    TW_TRY_ASSIGN(resolved, resolve_unix_shell_with_probe(shell, env_value("SHELL"), own_shell,
                                                          options_.is_executable));
    // An unset and an empty HOME both fall back to the account's home. If that is no directory
    // either, cwd stays empty and the shell starts where the host is.
    std::string home = env_value("HOME").value_or("");
    if (home.empty() && own) home = own->home_dir;
    if (is_directory(home)) plan.cwd = home;
    plan.env = inherited_environment();
  }
  plan.path = resolved.path;
  plan.args = {resolved.path};
  if (resolved.login) plan.args.emplace_back("-l");

  TW_TRY_ASSIGN(auto spawned, spawn_shell(plan, cols, rows));
  // From here the session owns the child, so each failure below must go through close() to end the
  // shell.
  auto session =
      std::make_shared<UnixPtySession>(std::move(spawned.master), spawned.pid, resolved.name);
  auto raw = std::make_shared<RawChannel>(kRawChannelCapacity, kRawChannelBytes,
                                          [](const base::Bytes& b) { return b.size(); });
  auto messages = std::make_shared<MessageChannel>(
      kMessageChannelCapacity, kMessageChannelBytes, [](const protocol::PtyMsg& m) {
        // Only output counts towards the byte limit; the other messages weigh nothing and are held
        // back by the message count alone.
        const auto* out = std::get_if<protocol::PtyOutput>(&m);
        return out != nullptr ? out->data.size() : std::size_t{0};
      });

  try {
    std::thread(read_terminal, session, std::move(spawned.reader), raw).detach();
  } catch (const std::system_error& e) {
    session->close();
    return std::unexpected(
        ServiceError::pty(fmt::format("failed to spawn PTY reader thread: {}", e.what())));
  }
  {
    std::unique_lock lock(table_->mutex);
    // The session goes into the table before the pump starts. The pump removes the entry when it
    // ends, so with a shell that exits at once the reverse order could leave a dead entry behind.
    if (!table_->sessions.emplace(id, session).second) {
      // close() may wait for the shell, and the table lock would hold up every other terminal
      // meanwhile. Closing the receiver first frees the reader, which is already running.
      lock.unlock();
      raw->close_receiver();
      session->close();
      return std::unexpected(ServiceError::pty(already_exists(id)));
    }
  }
  try {
    std::thread(pump_output, id, session, raw, messages, table_).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(table_->mutex);
      table_->sessions.erase(id);
    }
    raw->close_receiver();
    session->close();
    return std::unexpected(
        ServiceError::pty(fmt::format("failed to spawn PTY output thread: {}", e.what())));
  }
  // The receiver now holds the message channel; dropping it makes the pump's next send fail, and
  // the pump then ends the shell.
  return OpenedPty{protocol::PtyOpened{id, resolved.name, protocol::OsKind::Linux},
                   pty::Receiver<protocol::PtyMsg>(std::move(messages))};
}

ServiceResult<void> RemotePtyService::write_input(const base::Uuid& id, base::ByteView data) {
  // The table is not held while the write waits for a shell that stopped reading.
  const auto session = find(id);
  if (!session) return std::unexpected(ServiceError::pty(pty::not_found(id)));
  return session->write_input(data);
}

ServiceResult<void> RemotePtyService::resize(const base::Uuid& id, std::uint16_t cols,
                                             std::uint16_t rows) {
  const auto session = find(id);
  if (!session) return std::unexpected(ServiceError::pty(pty::not_found(id)));
  // The same lower limits as in open_session, so a request for 0 x 0 sets 2 x 1.
  return session->resize(std::max<std::uint16_t>(cols, 2), std::max<std::uint16_t>(rows, 1));
}

ServiceResult<std::optional<std::int32_t>> RemotePtyService::close_session(const base::Uuid& id) {
  std::shared_ptr<PtyBackend> session;
  {
    std::lock_guard lock(table_->mutex);
    const auto it = table_->sessions.find(id);
    if (it == table_->sessions.end()) return std::unexpected(ServiceError::pty(pty::not_found(id)));
    // Taken out under the lock and closed after it is released. Of two simultaneous calls one gets
    // the session and the other "not found", and the id is free again before the shell has ended.
    session = std::move(it->second);
    table_->sessions.erase(it);
  }
  return session->close();
}

void RemotePtyService::close_all() {
  std::map<base::Uuid, std::shared_ptr<PtyBackend>> all;
  {
    std::lock_guard lock(table_->mutex);
    // The swap empties the table in one step, so the slow closing runs without the lock. The
    // shells are ended one after another, each with its own grace period.
    all.swap(table_->sessions);
  }
  for (auto& [id, session] : all) session->close();
}

}  // namespace tarnwick::services
