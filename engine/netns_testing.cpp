/*
 * Runs a host engine and a viewer engine in separate network namespaces, each on its own thread
 * pool, with one lab hub between them. SetUp makes the lab and pools, and start_in launches an
 * engine inside a namespace and then configures its hub on that side's pool. start_host_and_viewer
 * does this for both sides and waits until the hub holds the host's temporary slot, after which
 * code_request can build a connection request. Launched engines are kept in engines_, so TearDown
 * can shut them down before joining the pools.
 */
#include "engine/netns_testing.hpp"

#include "engine/connect/connect_code.hpp"
#include "engine/hub/hub_state.hpp"

namespace tarnwick::engine::testing {

using test_support::NetnsSide;

void NetnsEngineTest::SetUp() {
  TwoEngineTest::SetUp();
  auto lab = test_support::NetnsLab::create();
  // The skip returns from here with the lab and pools still null. TearDown runs even then, hence
  // its null checks.
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error();
  lab_ = std::move(*lab);
  host_pool_ = lab_->make_pool(NetnsSide::host, 4);
  viewer_pool_ = lab_->make_pool(NetnsSide::viewer, 4);
}

void NetnsEngineTest::TearDown() {
  // The engines end before their pools, the pools before the namespaces.
  for (auto& e : engines_) e->shutdown();
  if (host_pool_) host_pool_->join();
  if (viewer_pool_) viewer_pool_->join();
  TwoEngineTest::TearDown();
  host_.reset();
  viewer_.reset();
  host_pool_.reset();
  viewer_pool_.reset();
  lab_.reset();
}

EngineTimings NetnsEngineTest::netns_timings() {
  EngineTimings t = short_hub_timings();
  t.claim.stun_wait = 150ms;
  return t;
}

boost::asio::any_io_executor NetnsEngineTest::executor(NetnsSide side) {
  return side == NetnsSide::host ? boost::asio::any_io_executor(host_pool_->executor())
                                 : boost::asio::any_io_executor(viewer_pool_->executor());
}

std::shared_ptr<LiveRemoteEngine> NetnsEngineTest::start_in(
    NetnsSide side, const std::string& name, const EngineTimings& timings,
    const std::function<void(LiveEngineEnv&)>& tweak) {
  auto c = config(true);
  c.data_dir = root_ / name;
  c.headless_host = true;
  prepare_direct_only(c.data_dir);
  auto e = env();
  e.timings = timings;
  e.lan_ipv4 = test_support::NetnsLab::address(side);
  // Runs last, so a test can override the timings and LAN address set above.
  if (tweak) tweak(e);
  const auto ex = executor(side);
  // A socket belongs to the namespace of the thread that opens it, so the launch itself must run
  // inside.
  auto r = lab_->run_in(side, [&] { return LiveRemoteEngine::launch(c, std::move(e)); });
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return nullptr;
  // Listed before the hub is configured, so an engine whose setup fails is still shut down.
  engines_.push_back(*r);
  SelfHostedHubFields f;
  f.signal_addr = hub().signal_addr();
  f.server_pubkey_hex = hub().server_pubkey_hex();
  f.relay_addr = hub().relay_addr();
  auto st = run_in(side, (*r)->configure_p2p_server_full(std::move(f)));
  // The outer optional is empty on a timeout. A failure is recorded, yet the engine is still
  // returned.
  EXPECT_TRUE(st && *st) << (st && !*st ? st->error().message() : "timed out");
  return *r;
}

void NetnsEngineTest::start_host_and_viewer(const EngineTimings& timings,
                                            const std::function<void(LiveEngineEnv&)>& viewer_tweak) {
  host_ = start_in(NetnsSide::host, "host", timings);
  viewer_ = start_in(NetnsSide::viewer, "viewer", timings, viewer_tweak);
  // Stops here on a null engine, before the next line dereferences host_.
  ASSERT_TRUE(host_ && viewer_);
  ASSERT_TRUE(temp_slot_published(*host_));
}

bool NetnsEngineTest::temp_slot_published(LiveRemoteEngine& host) {
  return hub().wait_until([&](const test_support::TestHub& h) {
    // Read anew on each poll; the tag is empty until the slot has secrets, which counts as not yet
    // published.
    const std::string tag =
        host.hub_slots().temp().read([](const std::optional<PublishedCodeSlot>& s) {
          return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
        });
    return !tag.empty() && h.slot(tag).has_value();
  });
}

ConnectByCodeRequest NetnsEngineTest::code_request(LiveRemoteEngine& host) {
  const auto st = host.status();
  ConnectByCodeRequest r;
  r.code = st.temp_code;
  r.password = st.temp_password;
  r.mode = protocol::SessionMode::Terminal;
  return r;
}

}  // namespace tarnwick::engine::testing
