#pragma once
// Test fixture of the engine tests: a temporary folder (HOME and XDG_DATA_HOME point into it),
// a thread pool the engines run on, engines started in direct-only mode on loopback, loopback
// QUIC endpoints of the tests' own, and the log of the engine captured. The bodies are compiled
// once, in engine_testing.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_capture.hpp"
#include "base/testing.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "media/memory_screen.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path data_dir() const { return root_ / "data"; }

  // A data folder whose settings say direct-only, so no hub is ever in use.
  void prepare_direct_only(const fs::path& dir);

  LiveEngineConfig config(bool test_mode = true);
  LiveEngineEnv env();

  DaemonResult<std::shared_ptr<LiveRemoteEngine>> try_start(LiveEngineConfig c);
  DaemonResult<std::shared_ptr<LiveRemoteEngine>> try_start(LiveEngineConfig c, LiveEngineEnv e);
  std::shared_ptr<LiveRemoteEngine> start(LiveEngineConfig c);

  // Hub waits short enough for tests; the publisher's period 0.3 s growing to 3.6 s.
  static EngineTimings short_hub_timings();

  // An engine in test mode with LAN address 127.0.0.1 and short hub timings (unless `e` brings
  // its own), registered at `hub` as its self-hosted hub (`signal_addr` replaces the hub's own
  // address text, e.g. to go through the resolver), on `dir` (else data_dir()).
  std::shared_ptr<LiveRemoteEngine> start_on_hub(const test_support::TestHub& hub,
                                                 std::optional<LiveEngineEnv> e = std::nullopt,
                                                 std::optional<std::string> signal_addr = {},
                                                 std::optional<fs::path> dir = {});

  // A terminal session of `viewer` with the host of `device_id` by its unattended passcode,
  // through the viewer's hub, once `hub` holds a reusable slot (the host's unattended slot).
  DaemonResult<LiveSessionSnapshot> connect_by_unattended_id(LiveRemoteEngine& viewer,
                                                             const test_support::TestHub& hub,
                                                             const std::string& device_id,
                                                             const std::string& passcode);

  // Runs `task` on a strand of the pool; nullopt when `limit` passed first.
  template <class T>
  std::optional<T> run(base::Task<T> task, std::chrono::milliseconds limit = 10s) {
    return base::testing::run(pool_.get_executor(), std::move(task), limit);
  }
  bool run_void(base::Task<void> task, std::chrono::milliseconds limit = 10s) {
    return base::testing::run_void(pool_.get_executor(), std::move(task), limit);
  }

  // A loopback QUIC endpoint of the test's own (closed at tear-down), with `identity` (e.g. a
  // host's, for a stand-in that its pin accepts) or a fresh one.
  transport::KeloBeamEndpoint make_endpoint(
      std::shared_ptr<const crypto::IdentityKeypair> identity = nullptr);

  static transport::UdpEndpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
  }

  // `client` dials `server`: (client side, server side).
  std::pair<ConnectionPtr, ConnectionPtr> connect(const transport::KeloBeamEndpoint& client,
                                                  const transport::KeloBeamEndpoint& server);

  // The reason phrase `conn` was closed with, as its side saw it.
  std::string close_reason_of(const ConnectionPtr& conn);

  std::string log_text();

  asio::thread_pool pool_{4};
  fs::path root_;
  std::shared_ptr<media::MemoryScreenSource> screen_;
  std::vector<std::shared_ptr<LiveRemoteEngine>> engines_;
  std::vector<transport::KeloBeamEndpoint> endpoints_;
  std::optional<base::testing::LogCapture> log_;
};

// A host and a viewer engine (headless hosts, direct-only) and direct sessions between them.
class TwoEngineTest : public EngineTest {
 protected:
  std::shared_ptr<LiveRemoteEngine> start_named(
      const std::string& name, const std::function<void(LiveEngineEnv&)>& tweak = {});
  void start_pair();

  // A session of `mode` by the host's temporary code; the nil id when it failed.
  base::Uuid connect_session(protocol::SessionMode mode);

  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Whether the host's audit log holds a row of `event` and `outcome` whose message starts with
  // `prefix`.
  bool host_audited(std::string_view event, std::string_view outcome, std::string_view prefix);

  std::shared_ptr<LiveRemoteEngine> host_;
  std::shared_ptr<LiveRemoteEngine> viewer_;
};

}  // namespace tarnwick::engine::testing
