#pragma once
// Runs a built program as a real process for black-box tests: arguments, environment changes,
// standard input (data, an open pipe, or a pseudo-terminal), captured standard output and error,
// signals, waiting until a line appears, and waiting for the exit with a deadline. The child is
// killed when the handle goes away.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.pty) {
      // A new session: opening the terminal then makes it the controlling one.
      flags |= POSIX_SPAWN_SETSID;
      posix_spawn_file_actions_addopen(&actions, 0, pty_name.c_str(), O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_setflags(&attr, flags);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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
      throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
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
