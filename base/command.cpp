/*
 * Starts child programs in two ways. The waiting form wires three pipes to the child, spawns it,
 * moves input and output in one poll loop until both output streams close, and then collects the
 * exit status, all under a single deadline. The detached form forks twice and learns over a pipe
 * whether the exec worked. Both build their argument arrays before the child exists, and both
 * report failures as a CommandError holding a kind, a system code and some context.
 */
#include "base/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/unique_fd.hpp"

extern char** environ;

namespace tarnwick::base {

// Only spawn and io errors use the system code. With context "pipe" the text becomes "pipe: " plus
// the system's wording; a failed spawn in run() has no context and gives the bare wording.
std::string CommandError::message() const {
  switch (kind_) {
    case Kind::not_absolute:
      return "program path is not absolute: " + context_;
    case Kind::timed_out:
      return "timed out after " + context_;
    case Kind::spawn:
    case Kind::io:
      break;
  }
  std::string text = code_.message();
  if (!context_.empty()) text = context_ + ": " + text;
  return text;
}

namespace {

// The default argument is evaluated at each call, so call this before anything else can change
// errno. posix_spawn returns its error number instead, which is why run() passes that one in.
std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

using Fd = base::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec keeps the original descriptors out of the program; it gets only the copies made by
// dup2. If it inherited the writing end of its own standard input, it would never see end of input
// there.
bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// Everything the child inherits is prepared before the spawn, so nothing runs between fork and
// exec in this (multi-threaded) process.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// With 900 bytes held, a cap of 1000 and 200 new bytes, room is 100: half is kept and the flag is
// set. Once set, the flag stays set.
void append_capped(std::string& out, bool& truncated, const char* data, std::size_t n,
                   std::size_t cap) {
  std::size_t room = out.size() < cap ? cap - out.size() : 0;
  if (n > room) truncated = true;
  out.append(data, std::min(n, room));
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t w = ::write(fd, data, n);
  // The calls below can overwrite errno, and run() decides from it whether to close the child's
  // input.
  int saved = errno;
  // A failed write leaves SIGPIPE pending while it is blocked. It has to be consumed here, because
  // restoring the old mask would otherwise deliver it.
  if (w < 0 && saved == EPIPE) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

// Fills the pipe with the whole input and closes its writing end; the pipe is enlarged when the
// input needs it. Fails with EMSGSIZE when the pipe cannot hold all of it.
bool prefill_pipe(Pipe& p, const std::string& data) {
  // The size is clamped to the int range before the cast, so a huge input cannot turn negative and
  // look as if it fits.
  if (::fcntl(p.write.get(), F_GETPIPE_SZ) < static_cast<int>(std::min<std::size_t>(
                                                  data.size(), std::numeric_limits<int>::max()))) {
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        ::fcntl(p.write.get(), F_SETPIPE_SZ, static_cast<int>(data.size())) < 0) {
      errno = EMSGSIZE;
      return false;
    }
  }
  ::fcntl(p.write.get(), F_SETFL, ::fcntl(p.write.get(), F_GETFL) | O_NONBLOCK);
  // Nothing reads the pipe yet, so a blocking write to a full pipe would hang forever. The
  // non-blocking one fails with EAGAIN, reported as EMSGSIZE. The reading end is still open in
  // this process, so these writes cannot raise SIGPIPE.
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(p.write.get(), data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0 || errno == EAGAIN) errno = EMSGSIZE;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  p.write.reset();
  return true;
}

}  // namespace

Result<CommandOutput, CommandError> ProcessCommandRunner::run(const CommandSpec& spec) {
  using Kind = CommandError::Kind;
  if (!spec.program.is_absolute()) {
    return std::unexpected(CommandError(Kind::not_absolute, {}, spec.program.string()));
  }
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    return std::unexpected(CommandError(Kind::io, errno_code(), "pipe"));
  }
  if (spec.stdin_before_start && !prefill_pipe(in, spec.stdin_data)) {
    return std::unexpected(CommandError(Kind::io, errno_code(), "standard input"));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions_, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, err.write.get(), 2);
  // The directory changes only in the child; the working directory of this process is shared by
  // all its threads and stays as it is.
  if (spec.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions_, spec.working_dir->c_str());
  }
  // Own process group, so a time-out kills whatever the tool started too; signal state reset
  // because the I/O threads may block or ignore signals.
  sigset_t empty_set, default_set;
  sigemptyset(&empty_set);
  sigemptyset(&default_set);
  // An exec resets caught signals by itself but leaves ignored ones ignored, so they have to be
  // listed here to get their default action back.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&default_set, s);
  posix_spawnattr_setsigmask(&setup.attr_, &empty_set);
  posix_spawnattr_setsigdefault(&setup.attr_, &default_set);
  // Group 0 means a new group whose id is the child's own pid, which is what lets the kill calls
  // below address -pid.
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The strings must all be in place before their pointers are taken, since a growing vector moves
  // its elements. The environment below follows the same order.
  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The name keeps its '=', so an override "PATH=/x" replaces "PATH=..." but leaves
    // "PATHEXT=..." alone. Dropping the inherited entry avoids passing the same name twice.
    auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& o : spec.env) overridden |= o.starts_with(name);
    if (!overridden) env_store.emplace_back(entry);
  }
  env_store.insert(env_store.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &setup.actions_, &setup.attr_, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(CommandError(Kind::spawn, errno_code(rc), {}));
  // The child's ends must be closed here. While this process held a writing end of the output
  // pipes, reading them would never reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  CommandOutput result;
  // One deadline covers both the transfer and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  std::size_t stdin_done = 0;
  if (spec.stdin_data.empty()) in.write.reset();
  // A ready pipe may still have less room than the input left to send, so a blocking write could
  // stall the loop past its deadline. Ends already closed are skipped.
  for (int fd : {in.write.get(), out.read.get(), err.read.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  bool timed_out = false;
  std::array<char, 65536> buf;
  // Runs until both outputs reach end of file, whether or not all input was taken. A background
  // process that inherited the streams keeps it going up to the deadline.
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll ignores negative descriptors, so closed streams can keep their slots and the indexes
    // below stay fixed.
    std::array<pollfd, 3> fds{
        {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}}};
    // Waits at most a second per round, which also keeps the value within int. After EINTR the
    // revents are still zero, so the round does nothing and the time left is computed again.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
      if (r > 0) {
        if (i == 0) {
          append_capped(result.stdout_text, result.stdout_truncated, buf.data(), r,
                        spec.max_output_bytes);
        } else {
          append_capped(result.stderr_text, result.stderr_truncated, buf.data(), r,
                        spec.max_output_bytes);
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        (i == 0 ? out.read : err.read).reset();
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write_no_sigpipe(fds[2].fd, spec.stdin_data.data() + stdin_done,
                                   spec.stdin_data.size() - stdin_done);
      if (w > 0) stdin_done += static_cast<std::size_t>(w);
      // A child may exit or close its input without reading it all. That ends the feeding but does
      // not fail the run.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_done == spec.stdin_data.size()) {
        in.write.reset();
      }
    }
  }
  in.write.reset();

  // The streams are closed (or time ran out); wait for the exit within what is left of the limit.
  int status = 0;
  for (;;) {
    // waitpid has no time limit of its own, so it is polled with a short sleep. After a time-out
    // the status is not looked at and the code goes straight to the kill.
    pid_t w = timed_out ? 0 : ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      return std::unexpected(CommandError(Kind::io, errno_code(), "waitpid"));
    }
    // The child has not been reaped yet, so its pid still names its group. The blocking wait after
    // the kill collects it, and output captured so far is discarded.
    if (timed_out || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(CommandError(Kind::timed_out,
                                          std::make_error_code(std::errc::timed_out),
                                          std::to_string(spec.timeout.count()) + " ms"));
    }
    ::usleep(2000);
  }
  if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

Result<void, CommandError> CommandRunner::start_detached(const CommandSpec&) {
  return std::unexpected(CommandError(CommandError::Kind::spawn,
                                      std::make_error_code(std::errc::function_not_supported),
                                      "detached start"));
}

// Double fork: the intermediate child starts a new session, forks the program and exits at
// once, so the program is re-parented (no zombie here) and outlives this process. A close-on-exec
// pipe carries an exec failure back.
Result<void, CommandError> ProcessCommandRunner::start_detached(const CommandSpec& spec) {
  if (!spec.program.is_absolute()) {
    return std::unexpected(
        CommandError(CommandError::Kind::not_absolute, {}, spec.program.string()));
  }
  // Built before the fork, because in a multi-threaded process the forked child may only call
  // async-signal-safe functions, which rules out allocating memory.
  std::vector<std::string> storage;
  storage.push_back(spec.program.string());
  for (const auto& a : spec.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(CommandError(CommandError::Kind::io, errno_code(), "pipe"));
  }
  UniqueFd read_end(report[0]);
  UniqueFd write_end(report[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(CommandError(CommandError::Kind::spawn, errno_code(), "fork"));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    // _exit skips exit handlers and stdio flushing, which belong to the original process. Status
    // 127 tells it that the second fork failed.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof(e));
    ::_exit(127);
  }
  // This copy must be closed before the read below, which would otherwise never see end of file.
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n = 0;
  // Zero bytes mean that the writing ends closed without a report, as a successful exec does; a
  // full int is the errno of a failed one.
  do {
    n = ::read(read_end.get(), &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(exec_errno))) {
    return std::unexpected(
        CommandError(CommandError::Kind::spawn, errno_code(exec_errno), spec.program.string()));
  }
  // Only the exit status shows that the second fork failed, so a general "try again" code stands
  // in for its errno.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(CommandError(CommandError::Kind::spawn,
                                        std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "fork"));
  }
  return {};
}

}  // namespace tarnwick::base
