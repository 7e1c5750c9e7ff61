// Terminal output pushed to the page: a host shell writes 64 MiB, and the application's output
// pump drains it into "tarnwick://pty-data" events (Base64 and emission into a recording handle),
// beside poll_remote_terminal_bytes draining the same kind of output alone in the same run. The
// ratio pump / drain is reported (bound: at least 0.8; 0.1 in the brief CI run, a Debug build on a
// busy machine: a pump that keeps up at all), and what each delivered: the drain counts the shell's
// x bytes exactly (drain_lost_bytes must be 0), the pump its decoded bytes (at least the 64 MiB,
// pump_complete 1). And the drain with the host keeping to the viewer's output window beside one
// that ignores it. A missed bound, a lost byte or a terminal that broke off fails the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/app_state.hpp"
#include "app/lib/terminal_commands.hpp"
#include "base/uuid.hpp"
#include "bench/bounds.hpp"
#include "bench/engine_pair.hpp"
#include "bench/stats.hpp"
#include "engine/engine.hpp"
#include "media/memory_screen.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::uint64_t kBytes = (tarnwick::bench::quick_run() ? 4ull : 64ull) << 20;
const std::string kWrite =
    "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x; exit\n";

// Counts what the pump emits without keeping 85 MB of payloads, and acknowledges it at once as
// a page that keeps up would.
class CountingHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, std::string_view payload) override {
    bytes_b64 += payload.size();
    if (payload.find("\"closed\":true") != std::string_view::npos) closed = true;
    constexpr std::string_view kKey = "\"data_b64\":\"";
    const auto at = payload.find(kKey);
    if (at == std::string_view::npos || !ack) return;
    const auto data = payload.substr(at + kKey.size(), payload.find('"', at + kKey.size()) -
                                                           (at + kKey.size()));
    const auto padding = static_cast<std::uint64_t>(data.ends_with("==") ? 2 : data.ends_with('='));
    ack(data.size() / 4 * 3 - padding);
  }
  std::function<void(std::uint64_t)> ack;
  void exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  void focus_main_window() override {}
  void set_tray_tooltip(std::string_view) override {}
  std::atomic<std::uint64_t> bytes_b64{0};
  std::atomic<bool> closed{false};
};

struct Pair : bench::EnginePair {
  explicit Pair(bool honour_windows = true) : EnginePair(Host::terminal, honour_windows) {}
  // A terminal in a fresh terminal session, or the error text.
  std::pair<base::Uuid, base::Uuid> open_terminal(std::string& error) {
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(host->bound_port);
    req.passcode = std::string(host->credentials().temp_code().str());
    req.temp_password = std::string(host->credentials().temp_password().str());
    req.mode = protocol::SessionMode::Terminal;
    auto snap = run(viewer->connect_to_peer(req));
    if (!snap) {
      error = snap.error().message();
      return {};
    }
    auto term = run(viewer->open_remote_terminal_with_shell(snap->session_id, 80, 24, "sh"));
    if (!term) {
      error = term.error().message();
      return {};
    }
    return {snap->session_id, term->term_id};
  }
};

// The engine's drain of 64 MiB (polled as fast as it goes); MB/s, or 0 with the error set.
double drain_rate(Pair& pair, std::string& error) {
  auto [sid, tid] = pair.open_terminal(error);
  if (!error.empty()) return 0;
  std::uint64_t drained = 0;
  const auto t0 = Clock::now();
  (void)pair.run(pair.viewer->write_remote_terminal(sid, tid, kWrite));
  for (;;) {
    auto p = pair.viewer->poll_remote_terminal_bytes(sid, tid);
    if (!p) break;
    drained += p->data.size();
    if (p->closed) break;
    if (p->data.empty()) std::this_thread::sleep_for(20us);
  }
  if (drained < kBytes) error = "the drain ended early";
  return static_cast<double>(drained) / 1e6 /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

// The drain over QUIC with the host keeping to the viewer's output window and credit, beside a
// host that ignores the window (the stream's own flow control alone, as before windows) in the
// same run, three rounds each in turn; medians and their ratio (goal: about 1; bound: at least
// 0.7, 0.2 in the brief CI run).
void BM_PtyDrainWindowedBesideStreamOnly(benchmark::State& state) {
  Pair windowed(true);
  Pair stream_only(false);
  std::vector<double> with_window;
  std::vector<double> without;
  for (auto _ : state) {
    for (int round = 0; round < tarnwick::bench::iterations(3); ++round) {
      std::string error;
      without.push_back(drain_rate(stream_only, error));
      if (error.empty()) with_window.push_back(drain_rate(windowed, error));
      if (!error.empty()) return tarnwick::bench::fail(state, error);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["windowed_MBps"] = median(with_window);
  state.counters["stream_only_MBps"] = median(without);
  tarnwick::bench::at_least(state, "windowed_over_stream_only",
                            median(with_window) / median(without),
                            tarnwick::bench::limit_for(0.7, 0.2));
}
BENCHMARK(BM_PtyDrainWindowedBesideStreamOnly)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_PtyDataPumpBesideDrain(benchmark::State& state) {
  Pair pair;
  double drain_mbps = 0;
  double pump_mbps = 0;
  for (auto _ : state) {
    // Baseline: the engine's drain alone, polled as fast as it goes.
    std::string error;
    auto [sid, tid] = pair.open_terminal(error);
    if (!error.empty()) return tarnwick::bench::fail(state, error);
    std::uint64_t drained = 0;
    std::uint64_t x_bytes = 0;
    auto t0 = Clock::now();
    (void)pair.run(pair.viewer->write_remote_terminal(sid, tid, kWrite));
    for (;;) {
      auto p = pair.viewer->poll_remote_terminal_bytes(sid, tid);
      if (!p) break;
      drained += p->data.size();
      x_bytes += static_cast<std::uint64_t>(std::count(p->data.begin(), p->data.end(), 'x'));
      if (p->closed) break;
      if (p->data.empty()) std::this_thread::sleep_for(20us);
    }
    drain_mbps = static_cast<double>(drained) / 1e6 /
                 std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["drain_MiB"] = static_cast<double>(drained) / (1 << 20);
    // The echoed command line carries x bytes of its own.
    const auto expected_x =
        kBytes + static_cast<std::uint64_t>(std::count(kWrite.begin(), kWrite.end(), 'x'));
    state.counters["drain_lost_bytes"] =
        static_cast<double>(expected_x > x_bytes ? expected_x - x_bytes : 0);
    tarnwick::bench::holds(state, "drain_complete", x_bytes >= expected_x);

    // The pump on a terminal of its own.
    auto [sid2, tid2] = pair.open_terminal(error);
    if (!error.empty()) return tarnwick::bench::fail(state, error);
    auto handle = std::make_shared<CountingHandle>();
    auto flows = std::make_shared<app::TerminalFlows>();
    handle->ack = [flows, sid2, tid2](std::uint64_t n) { flows->acknowledge(sid2, tid2, n); };
    app::start_terminal_output_pump(pair.pool.get_executor(), handle, pair.viewer, flows, sid2,
                                    tid2);
    t0 = Clock::now();
    (void)pair.run(pair.viewer->write_remote_terminal(sid2, tid2, kWrite));
    while (!handle->closed.load()) std::this_thread::sleep_for(1ms);
    const double pumped = static_cast<double>(handle->bytes_b64.load()) * 3 / 4;
    pump_mbps = pumped / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["pump_MiB"] = pumped / (1 << 20);
    tarnwick::bench::holds(state, "pump_complete", pumped >= static_cast<double>(kBytes));
  }
  state.counters["drain_MBps"] = drain_mbps;
  state.counters["pump_MBps"] = pump_mbps;
  tarnwick::bench::at_least(state, "pump_over_drain", drain_mbps > 0 ? pump_mbps / drain_mbps : 0,
                            tarnwick::bench::limit_for(0.8, 0.1));
}
BENCHMARK(BM_PtyDataPumpBesideDrain)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
