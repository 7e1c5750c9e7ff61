#include "daemon/program.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/memory.hpp"
#include "protocol/types.hpp"
#include "services/file_transfer.hpp"

extern char** environ;

namespace tarnwick::daemon {
namespace asio = boost::asio;

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Signals reach the waiting task through a pipe written by the handler: unlike a signal set that
// is torn down with its wait, the handler stays installed, so the signals stay caught.
int g_signal_pipe[2] = {-1, -1};
std::once_flag g_signal_pipe_once;
int g_signal_pipe_errno = 0;

void on_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

int ensure_signal_pipe() {
  std::call_once(g_signal_pipe_once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signal_pipe_errno = errno;
  });
  return g_signal_pipe_errno;
}

int install_handler(int sig) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(sig, &sa, nullptr) == 0 ? 0 : errno;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace

ProgramError files_left_mixed() {
  return ProgramError(
      "stopped while files were being replaced in place; the warnings above name each file "
      "that may be left partly written and where its old bytes are");
}

int finish(const RunResult& result) {
  if (const auto* exit = std::get_if<cmdline::Exit>(&result)) {
    std::FILE* stream = exit->status == 0 ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  std::fflush(stdout);
  if (const auto* error = std::get_if<ProgramError>(&result)) {
    const std::string report = error->report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return error->exit_status();
  }
  return 0;
}

int run_program(const Body& body) {
  base::keep_freed_heap();
  asio::io_context io;
  std::vector<std::thread> workers;
  auto guard = asio::make_work_guard(io);
  try {
    const unsigned n = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    io.stop();
    for (auto& w : workers) w.join();
    std::fflush(stderr);
    std::_Exit(101);
  }
  // On a strand: the commands race operations with awaitable operators, which need one when the
  // context runs several threads.
  // Waited on in a condition variable rather than a future's bare futex: a signal that a
  // sanitizer's runtime catches reaches the program's handler only while the thread is in a call
  // the runtime knows, so the main thread must block in one.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
  RunResult result;
  asio::co_spawn(asio::make_strand(io), body(), [&](std::exception_ptr e, RunResult r) {
    std::lock_guard lock(done_mutex);
    error = e;
    result = std::move(r);
    done = true;
    done_cv.notify_one();
  });
  {
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
  }
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    result = ProgramError(fmt::format("internal error: {}", e.what()));
  }
  guard.reset();
  // An upload being copied into the file it replaces ends, or puts the file back, before the
  // program does, by the stop's deadline (within the service manager's stop timeout). One still
  // at it then is named in a warning, and the stop is no clean one.
  if (!services::settle_in_place_replacements(services::kInPlaceStopWait) &&
      std::holds_alternative<std::monostate>(result)) {
    result = files_left_mixed();
  }
  // A blocking job still running (one whose caller lost a race) posts its result to this context
  // when it ends: the context must outlive it.
  const bool settled = base::wait_for_blocking_jobs(std::chrono::seconds(5));
  io.stop();
  for (auto& w : workers) w.join();
  const int code = finish(result);
  if (!settled) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

void erase_environment_variable(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return;
  // The environment may hold the variable more than once (an environment built by hand, or a
  // unit that names a variable twice); getenv sees the first, /proc/PID/environ shows them all.
  std::vector<std::pair<char*, std::size_t>> copies;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      copies.emplace_back(*entry, text.size());
    }
  }
  ::unsetenv(std::string(name).c_str());
  for (const auto& [entry, size] : copies) base::secure_wipe(entry, size);
}

base::Result<base::Secret, ProgramError> read_named_env_secret(std::string_view variable_name,
                                                               std::string_view option_label) {
  const std::string_view name = protocol::trim_unicode_whitespace(variable_name);
  if (name.empty()) {
    return std::unexpected(ProgramError(
        fmt::format("{} requires a non-empty environment variable name", option_label)));
  }
  auto not_set = [&] {
    return std::unexpected(ProgramError(
        fmt::format("environment variable '{}' specified by {} is not set", name, option_label)));
  };
  // A name with '=' or NUL cannot name a variable; getenv would match a longer entry instead.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return not_set();
  const std::string name_text(name);
  char* raw = std::getenv(name_text.c_str());
  if (raw == nullptr) return not_set();
  const base::Secret value{std::string_view(raw)};
  // Gone from the environment once read: everything the program starts later (remote shells,
  // tools) would otherwise inherit it, whatever its name.
  erase_environment_variable(name_text);
  if (!valid_utf8(value.str())) return not_set();
  const std::string_view trimmed = protocol::trim_unicode_whitespace(value.str());
  if (trimmed.empty()) {
    return std::unexpected(ProgramError(
        fmt::format("environment variable '{}' specified by {} is empty", name, option_label)));
  }
  return base::Secret(trimmed);
}

asio::awaitable<base::Result<std::string, ProgramError>> wait_for_shutdown_signal() {
  if (const int err = ensure_signal_pipe(); err != 0) {
    co_return std::unexpected(
        ProgramError("failed to install SIGTERM handler", {os_error_text(err)}));
  }
  // Signals from before this wait are not this wait's.
  unsigned char stale[64];
  while (::read(g_signal_pipe[0], stale, sizeof stale) > 0) {
  }
  if (const int err = install_handler(SIGTERM); err != 0) {
    co_return std::unexpected(
        ProgramError("failed to install SIGTERM handler", {os_error_text(err)}));
  }
  if (const int err = install_handler(SIGINT); err != 0) {
    co_return std::unexpected(ProgramError("failed to listen for Ctrl-C", {os_error_text(err)}));
  }
  const int fd = ::fcntl(g_signal_pipe[0], F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    co_return std::unexpected(ProgramError("failed to listen for Ctrl-C", {os_error_text(errno)}));
  }
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  while (true) {
    boost::system::error_code ec;
    co_await pipe.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ProgramError("failed to listen for Ctrl-C", {ec.message()}));
    unsigned char sig = 0;
    const auto n = ::read(fd, &sig, 1);
    if (n != 1 || (sig != SIGINT && sig != SIGTERM)) continue;
    // The program stops now: an upload being copied into the file it replaces ends its copy,
    // or puts the file back, while the rest stops (run_program waits for it).
    services::stop_in_place_replacements(std::chrono::steady_clock::now() +
                                         services::kInPlaceStopWait);
    co_return std::string(sig == SIGINT ? "SIGINT" : "SIGTERM");
  }
}

}  // namespace tarnwick::daemon
