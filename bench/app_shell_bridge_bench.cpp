// Command round trips through the window shell's bridge, timed in the page (performance.now, the
// probe program under Xvfb): get_status over its real body and a 200 KB raw-bytes reply, the size
// of a 1080p frame. Beside them in the same run: get_status dispatched in C++ (the dispatcher and
// the body, no bridge) and the engine's status call alone. "ratio" = page ÷ C++ dispatch.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/lib/commands.hpp"
#include "app/lib/dispatcher.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "storage/db.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both fields are in milliseconds, as the page reports them; the benchmark converts them for its
// counters.
struct PageTimes {
  double get_status_ms = 0;
  double frame_ms = 0;
};

// Runs the probe once under its own X server and picks the figures out of its output. Failures are
// thrown, which the benchmark turns into a skipped run.
PageTimes page_times(const fs::path& home) {
  test_support::Xvfb xvfb(1400, 900);
  if (!xvfb.ok()) throw std::runtime_error("no Xvfb");
  test_support::ProcessOptions o;
  o.args = {"--finish", "bench"};
  o.env = {{"DISPLAY", xvfb.display()},     {"HOME", home.string()},
           {"XDG_DATA_HOME", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
           {"NO_AT_BRIDGE", "1"},           {"TARNWICK_HEADLESS_TEST_MODE", "1"}};
  const auto r = test_support::run_process(TW_SHELL_PROBE, o, 300s);
  const auto at = r.out.find("report {\"bench\"");
  if (r.status != 0 || at == std::string::npos) throw std::runtime_error("probe: " + r.err);
  // `at + 7` steps over the word report and its space, so the parsed text starts at the brace and
  // ends before the newline. Without a newline, `substr` stops at the end of the output.
  const auto line = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
  const auto j = nlohmann::json::parse(line)["bench"];
  return {j["get_status_ms"].get<double>(), j["frame_ms"].get<double>()};
}

// Times each call on its own; `n` must be at least 1. With 1000 samples the result is the 501st
// smallest, which a few slow outliers barely move.
template <class F>
double median_us(F f, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  // Comes before the random directory name, which draws from libsodium; leaving here needs no
  // cleanup because nothing has been created yet.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium");
    return;
  }
  const fs::path root =
      fs::temp_directory_path() / ("tw-bench-" + base::Uuid::random_v4().to_string());
  fs::create_directories(root / "home");
  boost::asio::thread_pool pool(4);
  std::shared_ptr<engine::LiveRemoteEngine> engine;
  try {
    // Settings go into the directory that `data_dir` names below, so they are in place before the
    // launch.
    if (!engine::store_direct_only_hub(root / "engine")) {
      throw std::runtime_error("cannot store direct-only settings");
    }
    engine::LiveEngineConfig c;
    c.data_dir = root / "engine";
    c.listen_port = 0;
    c.headless_test_mode = true;
    engine::LiveEngineEnv env;
    env.lan_discovery_port = 0;
    env.lan_ipv4 = "127.0.0.1";
    auto started = engine::LiveRemoteEngine::launch(c, std::move(env));
    if (!started) throw std::runtime_error(started.error().message());
    engine = *started;
    auto app_state = std::make_shared<app::AppState>();
    app_state->engine = engine;
    app::Dispatcher dispatcher(
        pool.get_executor(),
        app::CommandContext{app_state, std::make_shared<app::RecordingAppHandle>()});
    app::register_commands(dispatcher);

    for (auto _ : state) {
      // The probe has exited before the C++ loops start, so it does not compete with them for the
      // processor.
      const PageTimes page = page_times(root / "home");
      const double dispatch = median_us(
          [&] {
            dispatcher.dispatch("get_status", "{}",
                                [](app::Reply r) { benchmark::DoNotOptimize(r); });
          },
          1000);
      const double alone = median_us([&] { benchmark::DoNotOptimize(engine->status()); }, 1000);
      // Manual time is given in seconds: a page time of 0.25 ms is passed as 0.00025 and shown as
      // 250 microseconds.
      state.SetIterationTime(page.get_status_ms / 1000.0);
      state.counters["page_get_status_us"] = page.get_status_ms * 1000.0;
      state.counters["page_frame_200k_us"] = page.frame_ms * 1000.0;
      state.counters["dispatch_get_status_us"] = dispatch;
      state.counters["engine_status_us"] = alone;
      state.counters["ratio"] = dispatch > 0 ? page.get_status_ms * 1000.0 / dispatch : 0;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  // Reached after success and after a caught exception alike; `engine` is still null if the launch
  // failed.
  if (engine) engine->shutdown();
  engine.reset();
  pool.join();
  // The `ec` overload keeps a failed removal from throwing out of the benchmark.
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace
