// Start-to-ready of tarnwickd: from spawning it (direct-only, headless, fresh folder, any port)
// until its control socket answers get_status, beside an engine started in this process on the
// same kind of folder and beside spawning `tarnwick-cli --version` to its exit, in the same run.
// `ratio_to_engine` and `ratio_to_spawn` are the daemon's time over each baseline's.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>

#include "base/uuid.hpp"
#include "bench/stats.hpp"
#include "daemon/ipc_test_client.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "storage/db.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Spawn until get_status is answered; then the daemon is stopped (not timed).
double daemon_ready(const fs::path& root) {
  // A new data folder for each call makes every start a first start. The socket path is the same
  // each time, so one daemon has to be gone before the next is spawned.
  const fs::path data = root / ("d-" + base::Uuid::random_v4().to_string());
  const fs::path sock = root / "ipc" / "d.sock";
  test_support::ProcessOptions o;
  o.args = {"--data-dir", data.string(),  "--ipc-path", sock.string(), "--listen-port",
            "0",          "--hub-mode",   "direct",     "--headless-host"};
  o.env = {{"HOME", (root / "home").string()}, {"SPDLOG_LEVEL", "warn"}};
  // Taken before the spawn, so creating the process and loading the program count towards the
  // figure.
  const auto start = Clock::now();
  test_support::Process p(TW_TARNWICKD, o);
  double took = -1;
  // Polls with a new client on each pass, since early attempts find no socket to connect to. The
  // 30 s limit is tested only between passes, so a slow last attempt can run past it; took stays
  // -1 if no pass succeeds.
  while (seconds_since(start) < 30) {
    daemon::ipc_testing::Client c(sock, std::chrono::seconds(5));
    // A connection alone is not enough: the reply must report success before the daemon counts as
    // ready.
    if (c.connected() && c.call(R"({"id":1,"method":{"op":"get_status"}})").find("\"ok\":true") !=
                             std::string::npos) {
      took = seconds_since(start);
      break;
    }
    // Keeps the poll from spinning, at the price of up to about a millisecond or more added to the
    // measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // SIGTERM's default action would kill the process outright, so the signal waits until the daemon
  // has a handler for it.
  p.wait_until_catching(SIGTERM, std::chrono::seconds(10));
  p.signal(SIGTERM);
  p.wait(std::chrono::seconds(30));
  return took;
}

double engine_start(const fs::path& root) {
  const fs::path data = root / ("e-" + base::Uuid::random_v4().to_string());
  // The clock starts before the hub setting is stored, so preparing the folder is part of the
  // engine's time.
  const auto start = Clock::now();
  (void)engine::store_direct_only_hub(data);
  engine::LiveEngineConfig config;
  config.data_dir = data;
  config.listen_port = 0;
  config.headless_host = true;
  auto e = engine::LiveRemoteEngine::launch(config);
  // Read before the result is checked and before shutdown, which keeps stopping the engine out of
  // the figure.
  const double took = seconds_since(start);
  if (!e) return -1;
  (*e)->shutdown();
  return took;
}

// Times a process from spawn to exit when it has next to nothing to do, as a floor for what
// spawning costs.
double cli_version() {
  test_support::ProcessOptions o;
  o.args = {"--version"};
  const auto start = Clock::now();
  test_support::Process p(TW_TARNWICK_CLI, o);
  p.wait(std::chrono::seconds(30));
  return seconds_since(start);
}

void BM_DaemonStartToReady(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("tw-bench-" + base::Uuid::random_v4().to_string());
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  boost::asio::thread_pool pool(4);
  double daemon_s = 0, engine_s = 0, spawn_s = 0;
  for (auto _ : state) {
    // The three measurements alternate within each iteration, so a change in machine load tends to
    // touch all of them.
    daemon_s += daemon_ready(root);
    engine_s += engine_start(root);
    spawn_s += cli_version();
  }
  const double n = static_cast<double>(state.iterations());
  // Mean per iteration in milliseconds: 1.5 s summed over 5 iterations gives 300.
  state.counters["daemon_ms"] = daemon_s / n * 1000;
  state.counters["engine_ms"] = engine_s / n * 1000;
  state.counters["spawn_ms"] = spawn_s / n * 1000;
  // The ratio of the sums equals the ratio of the means, as the iteration count cancels out: 1.5 s
  // against 0.5 s gives 3. A zero baseline yields 0 instead of a division by zero.
  state.counters["ratio_to_engine"] = engine_s > 0 ? daemon_s / engine_s : 0;
  state.counters["ratio_to_spawn"] = spawn_s > 0 ? daemon_s / spawn_s : 0;
  pool.join();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the benchmark.
  fs::remove_all(root, ec);
}
BENCHMARK(BM_DaemonStartToReady)->Iterations(tarnwick::bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace
