// connect_by_code_internal end to end through the local test hub on loopback: the viewer's slot
// derivation (Argon2id), the claim, the path race and the handshake. Baselines in the same run:
// connect_to_peer between the same two engines (no hub, no Argon2id), and the slot derivation
// alone. The code connect should cost about the direct connect plus the derivation; what is
// left is the claim and the race (bound: within 30 ms; in the brief CI run, a Debug build on a
// busy machine, within 30 ms plus three times the direct connect and derivation of the same run,
// which the load slows alike). Between iterations (untimed) the session is closed and the host's
// next code is awaited at the hub. A connect that fails fails the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/uuid.hpp"
#include "bench/bounds.hpp"
#include "bench/stats.hpp"
#include "bench/engine_pair.hpp"
#include "crypto/e2ee.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_state.hpp"
#include "media/memory_screen.hpp"
#include "tests/support/test_hub.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A host and a viewer (headless, test mode, LAN address 127.0.0.1) registered at a test hub.
class HubPair {
 public:
  HubPair() {
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    auto hub = test_support::TestHub::start();
    if (!hub) throw std::runtime_error(hub.error());
    hub_ = std::move(*hub);
    host = start(root_ / "host");
    viewer = start(root_ / "viewer");
    viewer->set_assist_enabled(false);
  }
  HubPair(const HubPair&) = delete;
  HubPair& operator=(const HubPair&) = delete;
  ~HubPair() {
    host->shutdown();
    viewer->shutdown();
    host.reset();
    viewer.reset();
    pool_.join();
    hub_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  template <class T>
  T run(base::Task<T> t) {
    return asio::co_spawn(asio::make_strand(pool_), std::move(t), asio::use_future).get();
  }

  std::string code() const { return std::string(host->credentials().temp_code().str()); }
  std::string password() const { return std::string(host->credentials().temp_password().str()); }
  std::string realm() const { return host->hub().active().get()->blind_slot_realm(); }

  // The host's current code is published at the hub.
  bool published() const {
    return hub_->wait_until([&](const test_support::TestHub& h) {
      const std::string tag =
          host->hub_slots().temp().read([](const std::optional<engine::PublishedCodeSlot>& s) {
            return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
          });
      return !tag.empty() && h.slot(tag).has_value();
    });
  }

  // Ends every session and waits until the host has a fresh code published.
  bool reset(const std::string& old_code) {
    viewer->disconnect_sessions(std::nullopt);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (host->sessions().inbound().empty() && code() != old_code) return published();
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<engine::LiveRemoteEngine> host, viewer;

 private:
  std::shared_ptr<engine::LiveRemoteEngine> start(const fs::path& dir) {
    bench::save_direct_only_settings(dir);
    engine::LiveEngineConfig c;
    c.data_dir = dir;
    c.listen_port = 0;
    c.headless_test_mode = true;
    c.headless_host = true;
    engine::LiveEngineEnv env;
    env.screen = std::make_shared<media::MemoryScreenSource>();
    env.accessibility_probe = [] { return true; };
    env.lan_discovery_port = 0;
    env.lan_ipv4 = "127.0.0.1";
    env.timings.publisher.intervals = {300ms, 600ms, 1200ms, 3600ms};
    env.timings.publisher.stun_wait = 150ms;
    env.timings.claim.stun_wait = 150ms;
    auto e = engine::LiveRemoteEngine::launch(c, env);
    if (!e) throw std::runtime_error(e.error().message());
    engine::SelfHostedHubFields f;
    f.signal_addr = hub_->signal_addr();
    f.server_pubkey_hex = hub_->server_pubkey_hex();
    f.relay_addr = hub_->relay_addr();
    auto configured = run((*e)->configure_p2p_server_full(std::move(f)));
    if (!configured) throw std::runtime_error(configured.error().message());
    return *e;
  }

  asio::thread_pool pool_{4};
  fs::path root_ = fs::temp_directory_path() / ("tw-bench-" + base::Uuid::random_v4().to_string());
  std::unique_ptr<test_support::TestHub> hub_;
};

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Besides its own time, each iteration measures (untimed) a direct connect and a derivation
// between the same engines: the counters give the code connect's cost beyond both.
void BM_ConnectByCode(benchmark::State& state) {
  HubPair p;
  if (!p.published()) {
    tarnwick::bench::fail(state, "the host's code was not published");
    return;
  }
  double code_ms = 0, direct_ms = 0, derive_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine::DirectConnectRequest d;
    d.target = "127.0.0.1:" + std::to_string(p.host->bound_port);
    d.passcode = p.code();
    d.temp_password = p.password();
    d.mode = protocol::SessionMode::File;
    auto t = Clock::now();
    auto direct = p.run(p.viewer->connect_to_peer(d));
    direct_ms += ms_since(t);
    if (!direct || !p.reset(d.passcode)) {
      tarnwick::bench::fail(state, "the direct baseline failed");
      break;
    }
    engine::ConnectByCodeRequest r;
    r.code = p.code();
    r.password = p.password();
    r.mode = protocol::SessionMode::File;
    t = Clock::now();
    auto derived = crypto::e2ee::derive_blind_code_secrets_with_password(r.code, r.password,
                                                                         p.realm());
    derive_ms += ms_since(t);
    benchmark::DoNotOptimize(derived);
    const std::string old = r.code;
    state.ResumeTiming();
    t = Clock::now();
    auto s = p.run(p.viewer->connect_by_code_internal(std::move(r)));
    code_ms += ms_since(t);
    state.PauseTiming();
    if (!s) {
      tarnwick::bench::fail(state, s.error().message());
      break;
    }
    if (!p.reset(old)) {
      tarnwick::bench::fail(state, "the host did not publish its next code");
      break;
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["direct_ms"] = direct_ms / n;
  state.counters["derive_ms"] = derive_ms / n;
  tarnwick::bench::at_most(state, "beyond_direct_and_derive_ms",
                           (code_ms - direct_ms - derive_ms) / n,
                           tarnwick::bench::limit_for(30, 30 + 3 * (direct_ms + derive_ms) / n));
  state.counters["ratio_to_direct"] = direct_ms > 0 ? code_ms / direct_ms : 0;
}
BENCHMARK(BM_ConnectByCode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(tarnwick::bench::iterations(20));

// Baseline: the direct connect between the same two engines.
void BM_ConnectToPeerSamePair(benchmark::State& state) {
  HubPair p;
  for (auto _ : state) {
    state.PauseTiming();
    engine::DirectConnectRequest r;
    r.target = "127.0.0.1:" + std::to_string(p.host->bound_port);
    r.passcode = p.code();
    r.temp_password = p.password();
    r.mode = protocol::SessionMode::File;
    const std::string old = r.passcode;
    state.ResumeTiming();
    auto s = p.run(p.viewer->connect_to_peer(std::move(r)));
    state.PauseTiming();
    if (!s) {
      tarnwick::bench::fail(state, s.error().message());
      break;
    }
    if (!p.reset(old)) {
      tarnwick::bench::fail(state, "the host did not rotate its code");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectToPeerSamePair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(tarnwick::bench::iterations(20));

// Baseline: the viewer's slot derivation alone.
void BM_CodeSlotDerivation(benchmark::State& state) {
  const std::string code = "ABCD2345", password = "pass-word", realm = std::string(64, 'a');
  for (auto _ : state) {
    auto s = crypto::e2ee::derive_blind_code_secrets_with_password(code, password, realm);
    if (!s) {
      tarnwick::bench::fail(state, s.error().message());
      break;
    }
    benchmark::DoNotOptimize(s->lookup_tag);
  }
}
BENCHMARK(BM_CodeSlotDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
