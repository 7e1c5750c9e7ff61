// Keystroke echo through a remote terminal: one byte written with write_remote_terminal until it
// is back in the viewer's output buffer (a `cat` on a raw terminal answers it), beside the same
// byte through the PTY service alone (write_input until the output message carries it) in the
// same run. Both include the service's output batching; the difference is what the session adds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/uuid.hpp"
#include "bench/stats.hpp"
#include "bench/engine_pair.hpp"
#include "engine/engine.hpp"
#include "media/memory_screen.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Raw mode hands each byte to cat without waiting for a newline, so a lone "x" is answered at
// once. With the terminal's own echo off, the byte comes back once, from cat, and exec leaves no
// shell in between.
constexpr const char* kCatOnRawTerminal = "stty raw -echo; exec cat\n";

struct Pair : bench::EnginePair {
  Pair() : EnginePair(Host::terminal) {}
};

// Sorts the caller's samples in place and reads percentiles by index: with 200 samples the median
// is element 100 and the p95 element 190, counted from 0. Without samples no counter is set.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_RemoteTerminalEcho(benchmark::State& state) {
  Pair pair;
  engine::DirectConnectRequest req;
  // The engine was launched with port 0, so the port to dial is known only from bound_port.
  req.target = "127.0.0.1:" + std::to_string(pair.host->bound_port);
  req.passcode = std::string(pair.host->credentials().temp_code().str());
  req.temp_password = std::string(pair.host->credentials().temp_password().str());
  req.mode = protocol::SessionMode::Terminal;
  auto snap = pair.run(pair.viewer->connect_to_peer(req));
  if (!snap) return state.SkipWithError(snap.error().message().c_str());
  const auto sid = snap->session_id;
  auto term = pair.run(pair.viewer->open_remote_terminal_with_shell(sid, 80, 24, "sh"));
  if (!term) return state.SkipWithError(term.error().message().c_str());
  (void)pair.run(pair.viewer->write_remote_terminal(sid, term->term_id, kCatOnRawTerminal));
  // Gives the shell time to start cat; the poll after it takes the prompt and other early output,
  // which the first timed round would otherwise count as its echo.
  std::this_thread::sleep_for(300ms);
  (void)pair.viewer->poll_remote_terminal_bytes(sid, term->term_id);
  std::vector<double> us;
  for (auto _ : state) {
    // The clock starts before the write, so the sample includes the hop to the pool's thread and
    // the write's completion.
    const auto t0 = Clock::now();
    auto w = pair.run(pair.viewer->write_remote_terminal(sid, term->term_id, "x"));
    if (!w) return state.SkipWithError(w.error().message().c_str());
    // Any output ends the round, whatever it holds: only one byte is under way at a time. The 50
    // µs sleep between polls is part of the measured time.
    for (;;) {
      auto p = pair.viewer->poll_remote_terminal_bytes(sid, term->term_id);
      if (!p) return state.SkipWithError(p.error().message().c_str());
      if (!p->data.empty()) break;
      std::this_thread::sleep_for(50us);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}
// Real time matters here, since this thread mostly sleeps or blocks and CPU time would leave the
// wait out.
BENCHMARK(BM_RemoteTerminalEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(tarnwick::bench::iterations(200));

// Baseline: the PTY service alone.
void BM_PtyServiceEcho(benchmark::State& state) {
  services::PtyServiceOptions options;
  // The same fixed owner as EnginePair's terminal host, so both benchmarks run the service alike.
  options.effective_uid = [] { return static_cast<uid_t>(1000); };
  services::RemotePtyService pty(options);
  const auto id = base::Uuid::random_v4();
  auto opened = pty.open_session(id, 80, 24, "sh");
  if (!opened) return state.SkipWithError(opened.error().message().c_str());
  const std::string setup = kCatOnRawTerminal;
  (void)pty.write_input(
      id, base::ByteView(reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size()));
  std::this_thread::sleep_for(300ms);
  // Empties the queue until 50 ms pass without a message, so that no startup output is left to end
  // the first round early.
  while (opened->messages.recv_for(50ms)) {
  }
  const std::uint8_t x = 'x';
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!pty.write_input(id, base::ByteView(&x, 1))) return state.SkipWithError("write failed");
    for (;;) {
      auto m = opened->messages.recv_for(1s);
      if (!m) return state.SkipWithError("no output");
      // Messages of other kinds are passed over, and each one restarts the 1 s wait.
      if (std::holds_alternative<protocol::PtyOutput>(*m)) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
  (void)pty.close_session(id);
}
BENCHMARK(BM_PtyServiceEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(tarnwick::bench::iterations(200));

}  // namespace
