#pragma once
// Runs a built program as a real process for black-box tests: arguments, environment changes,
// standard input (data, an open pipe, or a pseudo-terminal), captured standard output and error,
// signals, waiting until a line appears, and waiting for the exit with a deadline. The child is
// killed when the handle goes away, and by the kernel when the test program dies without
// unwinding (a crash, or CTest's kill at its timeout).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarnwick::test_support {

struct ProcessOptions {
  std::vector<std::string> args;  // after the program path
  // Changes to this process's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  // Written to standard input, which is then closed. Without it standard input stays open (write
  // with write_stdin) unless `pty` is set.
  std::optional<std::string> stdin_data;
  // Standard input and output on a pseudo-terminal that is the child's controlling terminal;
  // standard error stays a pipe.
  bool pty = false;
  // argv[0] as the child sees it; the program path when empty.
  std::string argv0;
  // "NAME=value" entries added to the child's environment as they are, after the others: a name
  // may come twice, as a hand-built environment can have it.
  std::vector<std::string> raw_env;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

class Process {
 public:
  Process(const std::string& program, const ProcessOptions& options) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      if (!options.env.contains(key)) env_store.push_back(std::move(entry));
    }
    for (const auto& [k, v] : options.env) {
      if (v) env_store.push_back(k + "=" + *v);
    }
    env_store.insert(env_store.end(), options.raw_env.begin(), options.raw_env.end());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store{options.argv0.empty() ? program : options.argv0};
    arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    std::string pty_name;
    check(::pipe2(err, O_CLOEXEC) == 0, "pipe");
    if (options.pty) {
      int slave = -1;
      check(::openpty(&pty_master_, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
      pty_name = ::ttyname(slave);
      ::close(slave);
      ::fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
    } else {
      check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
    }
    // fork and exec rather than posix_spawn, to ask the kernel to kill the child when this test
    // program ends on a path that runs no destructor: a crash, an abort, or CTest's kill at its
    // timeout. Everything the child needs is built before the fork; after it, only
    // async-signal-safe calls, since other threads may hold locks.
    const pid_t parent = ::getpid();
    int exec_error[2] = {-1, -1};
    check(::pipe2(exec_error, O_CLOEXEC) == 0, "pipe");
    const char* pty_path = options.pty ? pty_name.c_str() : nullptr;
    pid_ = ::fork();
    if (pid_ == 0) {
      child_exec(parent, program.c_str(), argv.data(), envp.data(), pty_path, in[0], out[1],
                 err[1], exec_error[1]);
    }
    const int fork_errno = errno;
    ::close(exec_error[1]);
    int rc = pid_ < 0 ? fork_errno : 0;
    if (pid_ > 0) {
      // The write end closes at the exec; an errno arrives only when the exec failed.
      int child_errno = 0;
      ssize_t n = 0;
      do {
        n = ::read(exec_error[0], &child_errno, sizeof child_errno);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(sizeof child_errno)) {
        rc = child_errno;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = 127;
      }
    }
    ::close(exec_error[0]);
    ::close(err[1]);
    err_fd_ = err[0];
    if (options.pty) {
      out_fd_ = pty_master_;
      in_fd_ = pty_master_;
    } else {
      ::close(in[0]);
      ::close(out[1]);
      in_fd_ = in[1];
      out_fd_ = out[0];
    }
    if (rc != 0) {
      close_all();
      if (!status_) status_ = 127;  // no child to kill in the destructor
      throw std::runtime_error("starting " + program + ": " + std::strerror(rc));
    }
    if (options.stdin_data) {
      write_stdin(*options.stdin_data);
      if (!options.pty) close_stdin();
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    close_all();
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void signal(int sig) { ::kill(pid_, sig); }

  void write_stdin(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::write(in_fd_, data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void close_stdin() {
    if (in_fd_ >= 0 && in_fd_ != pty_master_) ::close(in_fd_);
    in_fd_ = -1;
  }

  // True once standard output (or error) holds `needle`; false at the deadline or at the exit.
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_until([&] { return out_.find(needle) != std::string::npos; }, timeout);
  }
  bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_until([&] { return err_.find(needle) != std::string::npos; }, timeout);
  }

  // True once the child catches `sig` (a handler is installed, as /proc shows), so that sending it
  // reaches the program's own handling instead of ending the process.
  bool wait_until_catching(int sig, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
          std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
          std::string line;
          while (std::getline(status, line)) {
            if (!line.starts_with("SigCgt:")) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return ((mask >> (sig - 1)) & 1ULL) != 0;
          }
          return false;
        },
        timeout);
  }

  // The exit status (128 + signal for a signal), or nothing at the deadline. Output is read to
  // its end.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      reap();
      if (status_) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pump(std::min<long>(left.count(), 20));
    }
    while (pump(50)) {
    }
    return status_;
  }

  // True once `done()` holds, reading output meanwhile; false at the deadline or at the exit.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(std::min<long>(left.count(), 50)) && status_) return done();
      reap();
    }
    return true;
  }

 private:
  // In the forked child: standard streams, a new session for a pseudo-terminal, default signal
  // handling, death with the parent, then the program. Reports the exec's errno on `error_fd`.
  [[noreturn]] static void child_exec(pid_t parent, const char* program, char* const argv[],
                                      char* const envp[], const char* pty_path, int in_fd,
                                      int out_fd, int err_fd, int error_fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
      ::sigaction(sig, &dfl, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (pty_path) {
      // A new session: opening the terminal then makes it the controlling one.
      if (::setsid() < 0) fail_child(error_fd);
      const int tty = ::open(pty_path, O_RDWR);
      if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0) fail_child(error_fd);
      if (tty > 2) ::close(tty);
    } else if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) {
      fail_child(error_fd);
    }
    if (::dup2(err_fd, 2) < 0) fail_child(error_fd);
    ::execve(program, argv, envp);
    fail_child(error_fd);
  }
  [[noreturn]] static void fail_child(int error_fd) {
    const int e = errno;
    [[maybe_unused]] const auto n = ::write(error_fd, &e, sizeof e);
    ::_exit(127);
  }

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  void reap() {
    if (status_) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }

  // Reads what is ready; false when nothing could be read (both streams closed or idle).
  bool pump(long timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
      if (!status_) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
      return false;
    }
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout_ms)) <= 0) return false;
    bool got = false;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[8192];
      const auto r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == err_fd_ ? err_ : out_).append(buf, static_cast<std::size_t>(r));
        got = true;
      } else {
        close_stream(fds[i].fd);
      }
    }
    return got;
  }

  void close_stream(int fd) {
    if (fd == err_fd_) {
      ::close(err_fd_);
      err_fd_ = -1;
    } else if (fd == out_fd_) {
      if (out_fd_ != pty_master_) ::close(out_fd_);
      out_fd_ = -1;
    }
  }

  void close_all() {
    if (in_fd_ >= 0 && in_fd_ != pty_master_) ::close(in_fd_);
    if (out_fd_ >= 0 && out_fd_ != pty_master_) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (pty_master_ >= 0) ::close(pty_master_);
    in_fd_ = out_fd_ = err_fd_ = pty_master_ = -1;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pty_master_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// Runs to the end (killed after `timeout`, status then -1) with standard input empty and closed.
inline ProcessResult run_process(const std::string& program, ProcessOptions options,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  if (!options.stdin_data && !options.pty) options.stdin_data = "";
  Process p(program, options);
  ProcessResult r;
  r.status = p.wait(timeout).value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace tarnwick::test_support
