#pragma once
// Engines inside the network namespaces of tests/support/netns.hpp: a host engine in the host
// namespace and a viewer engine in the viewer namespace, each on a pool whose threads all entered
// that namespace (started from there too), both registered at the lab's hub in the middle.
// Skips the test with the reason where namespaces cannot be made (a derived SetUp returns early
// when IsSkipped()).
//
//   class MyTest : public testing::NetnsEngineTest {};
//   TEST_F(MyTest, X) {
//     EngineTimings t = netns_timings();   // short hub waits; change what the test needs
//     start_host_and_viewer(t);            // host_ and viewer_, host's temporary slot published
//     lab().set_udp_block(test_support::UdpBlock::between_peers);
//     auto snap = run_viewer(viewer_->connect_by_code_internal(code_request()), 30s);
//     lab().set_udp_block(test_support::UdpBlock::none);
//   }
//
// Every engine call that may open a socket must run on its side's pool: run_host/run_viewer (or
// executor()), never the fixture's own pool_.
#include <functional>
#include <memory>

#include "engine/testing.hpp"
#include "tests/support/netns.hpp"

namespace tarnwick::engine::testing {

class NetnsEngineTest : public TwoEngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  test_support::NetnsLab& lab() { return *lab_; }
  test_support::TestHub& hub() { return lab_->hub(); }

  // short_hub_timings() with the claim's STUN wait shortened too.
  static EngineTimings netns_timings();

  // An engine (headless host, test mode, LAN address its namespace's) started from a thread in
  // the namespace of `side`, on that side's pool, with the lab's hub as its self-hosted hub;
  // nullptr (and a failure) when it could not start.
  std::shared_ptr<LiveRemoteEngine> start_in(test_support::NetnsSide side, const std::string& name,
                                             const EngineTimings& timings,
                                             const std::function<void(LiveEngineEnv&)>& tweak = {});
  // host_ and viewer_ with `timings`, and the host's temporary slot at the hub.
  void start_host_and_viewer(const EngineTimings& timings,
                             const std::function<void(LiveEngineEnv&)>& viewer_tweak = {});

  // Whether `host`'s temporary slot is at the lab's hub (waits up to 10 s).
  bool temp_slot_published(LiveRemoteEngine& host);
  // The host's current temporary code and password, for Terminal mode.
  ConnectByCodeRequest code_request(LiveRemoteEngine& host);

  boost::asio::any_io_executor executor(test_support::NetnsSide side);
  template <class T>
  std::optional<T> run_in(test_support::NetnsSide side, base::Task<T> task,
                          std::chrono::milliseconds limit = 30s) {
    return base::testing::run(executor(side), std::move(task), limit);
  }
  template <class T>
  std::optional<T> run_host(base::Task<T> task, std::chrono::milliseconds limit = 30s) {
    return run_in(test_support::NetnsSide::host, std::move(task), limit);
  }
  template <class T>
  std::optional<T> run_viewer(base::Task<T> task, std::chrono::milliseconds limit = 30s) {
    return run_in(test_support::NetnsSide::viewer, std::move(task), limit);
  }

  std::unique_ptr<test_support::NetnsLab> lab_;
  std::unique_ptr<test_support::NetnsPool> host_pool_;
  std::unique_ptr<test_support::NetnsPool> viewer_pool_;
};

}  // namespace tarnwick::engine::testing
