// The viewer's path race against scripted hosts: the test's own QUIC endpoints, raw UDP peers
// and the transport's accept functions at the local test hub's relays, all on loopback.
#include "engine/connect/path_race.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "engine/connect/connect_ops.hpp"
#include "engine/testing.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/relay/udp_relay.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::EngineTest;
using Clock = std::chrono::steady_clock;
using IdentityPtr = std::shared_ptr<const crypto::IdentityKeypair>;

IdentityPtr new_identity() {
  auto id = crypto::IdentityKeypair::generate();
  EXPECT_TRUE(id);
  return std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
}

std::string pin_of(const IdentityPtr& id) { return id->fingerprint().substr(0, 16); }

// A UDP socket that records what arrives and can answer with punch packets: a host that never
// speaks QUIC on this address.
class RawUdpPeer {
 public:
  explicit RawUdpPeer(bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    address_ = boost::asio::ip::make_address(v6 ? "::1" : "127.0.0.1");
    reader_ = std::thread([this] { read_loop(); });
  }
  ~RawUdpPeer() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  UdpEndpoint endpoint() const { return {address_, port_}; }

  void send_punch(const UdpEndpoint& to, const p2p::PunchToken& token) {
    const base::Bytes d = transport::build_punch_datagram(token, false, 0);
    ::sendto(fd_, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  std::size_t punches() const {
    std::lock_guard lock(mu_);
    return punches_;
  }
  // QUIC connects seen, told apart by their first destination connection id.
  std::size_t quic_connects() const {
    std::lock_guard lock(mu_);
    return dcids_.size();
  }

 private:
  void read_loop() {
    std::uint8_t buf[2048];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      if (n >= 4 && std::equal(transport::kPunchTag.begin(), transport::kPunchTag.end(), buf)) {
        ++punches_;
      } else if (n > 6 && (buf[0] & 0xC0) == 0xC0 && n >= 6 + buf[5]) {
        dcids_.insert(base::Bytes(buf + 6, buf + 6 + buf[5]));
      }
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  boost::asio::ip::address address_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::size_t punches_ = 0;
  std::set<base::Bytes> dcids_;
};

class PathRaceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto hub = test_support::TestHub::start();
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
  }
  void TearDown() override {
    EngineTest::TearDown();
    if (hub_) hub_->stop();
  }

  // A viewer engine (headless test mode, direct-only) with the race's waits given.
  std::shared_ptr<LiveRemoteEngine> viewer(RaceTiming timing) {
    auto c = config();
    prepare_direct_only(c.data_dir);
    LiveEngineEnv e = env();
    e.timings.race = timing;
    auto r = try_start(std::move(c), std::move(e));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  static RaceTiming quick() {
    RaceTiming t;
    t.race_limit = 20s;
    t.udp_relay_delay = 300ms;
    t.udp_relay_limit = 4s;
    // Far past what the attempts before it take on a loaded machine: a test that sees the TLS-443
    // relay start before it knows it was started at once, not by its delay.
    t.tls_relay_delay = 10s;
    t.tls_relay_limit = 5s;
    t.direct_connect_limit = 2s;
    return t;
  }

  PathRaceInputs inputs(const IdentityPtr& host, std::vector<UdpEndpoint> targets,
                        std::string token) {
    PathRaceInputs in;
    in.punch_targets = std::move(targets);
    in.punch_token = {1, 2, 3, 4, 5, 6, 7, 8};
    in.relay_session_token = std::move(token);
    in.udp_relay_addr = hub_->relay_udp();
    in.tcp_relay_addr = hub_->relay_tcp();
    in.expected_fingerprint = pin_of(host);
    return in;
  }

  struct Raced {
    DaemonResult<ConnectionPtr> result;
    std::chrono::milliseconds took;
  };
  Raced race(LiveRemoteEngine& v, PathRaceInputs in) {
    const auto t0 = Clock::now();
    auto r = run(connect_ops::race_p2p_and_relay(v, std::move(in)), 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    if (!r) return {std::unexpected(DaemonError::ipc("test: race never returned")), took};
    if (*r) conns_.push_back(**r);
    return {std::move(*r), took};
  }

  // A host endpoint of the test's own with the identity the race pins.
  std::pair<transport::KeloBeamEndpoint, transport::MuxUdpHandle> host_endpoint(
      const IdentityPtr& id) {
    auto sock = transport::bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock);
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), id, transport::KeloBeamConfig{}, pool_.get_executor());
    EXPECT_TRUE(bound);
    endpoints_.push_back(bound->first);
    return *bound;
  }

  template <class T>
  std::future<T> spawn(base::Task<T> task) {
    return asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future);
  }

  void TearDownConns() {
    for (auto& c : conns_) c->close("done");
  }

  std::unique_ptr<test_support::TestHub> hub_;
  std::vector<ConnectionPtr> conns_;
};

TEST_F(PathRaceTest, LanHostWinsDirectlyBeforeAnyRelayStarts) {
  const auto host = new_identity();
  auto [ep, mux] = host_endpoint(host);
  // A loopback target is dialled with the other targets (220 ms in): the relay waits long enough
  // (more than 10 times the quiet handshake) that a handshake slowed by a loaded machine still
  // comes first.
  RaceTiming t = quick();
  t.udp_relay_delay = 3s;
  auto v = viewer(t);
  ASSERT_TRUE(v);
  auto r = race(*v, inputs(host, {loopback(ep.local_addr()->port())}, "race-direct"));
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ((*r.result)->path(), protocol::ConnectionPath::LanDirect);
  EXPECT_LT(r.took, t.udp_relay_delay);
  // Past the moment the relay would have started.
  std::this_thread::sleep_for(t.udp_relay_delay + 200ms - std::min(r.took, t.udp_relay_delay));
  EXPECT_EQ(hub_->counters().udp_relay_bound, 0u);
  EXPECT_EQ(hub_->tcp_relay_connections(), 0u);
  TearDownConns();
}

TEST_F(PathRaceTest, HostThatOnlyPunchesIsDialledAtThePacketsSource) {
  const auto host = new_identity();
  auto [ep, mux] = host_endpoint(host);
  RawUdpPeer silent(false);  // the listed candidate never answers QUIC
  ASSERT_TRUE(silent.ok());
  auto v = viewer(quick());
  ASSERT_TRUE(v);
  auto in = inputs(host, {silent.endpoint()}, "");
  const UdpEndpoint viewer_addr = loopback(v->bound_port);
  const auto token = in.punch_token;
  std::atomic<bool> stop{false};
  std::thread puncher([&, mux = mux] {
    while (!stop) {
      auto f = asio::co_spawn(pool_, mux.send_punch(viewer_addr, token, false), asio::use_future);
      f.wait();
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = race(*v, std::move(in));
  stop = true;
  puncher.join();
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ((*r.result)->remote_address().port(), ep.local_addr()->port());
  EXPECT_LE(silent.quic_connects(), 1u);
  TearDownConns();
}

TEST_F(PathRaceTest, UdpRelayWinsWhenNoDirectPathAnswers) {
  const auto host = new_identity();
  RawUdpPeer silent(false);
  auto v = viewer(quick());
  ASSERT_TRUE(v);
  const base::Bytes token{'r', 'e', 'l', 'a', 'y', '-', 'q'};
  auto accepted = spawn(transport::quic::accept_via_udp_relay(
      hub_->relay_udp(), token, host, transport::KeloBeamConfig{}, 15s));
  auto r = race(*v, inputs(host, {silent.endpoint()}, "relay-q"));
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ((*r.result)->path(), protocol::ConnectionPath::RelayQuic);
  EXPECT_GE(r.took, quick().udp_relay_delay);
  EXPECT_LT(r.took, quick().tls_relay_delay);
  auto host_side = accepted.get();
  ASSERT_TRUE(host_side) << host_side.error().message();
  conns_.push_back(*host_side);
  EXPECT_EQ(hub_->counters().udp_relay_sides_bound, 2u);  // one binding for each role
  EXPECT_EQ(hub_->counters().tcp_relay_paired, 0u);
  TearDownConns();
}

// With skip_udp_relay the TLS-443 attempt starts at once: by binary pairing without a WebSocket
// URL, by the upgrade with one. The host always pairs by the upgrade.
TEST_F(PathRaceTest, SkippedUdpRelayLeavesTheTls443RelayToStartAtOnce) {
  for (const bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws://" : "binary pairing");
    const auto host = new_identity();
    RawUdpPeer silent(false);
    auto v = viewer(quick());
    ASSERT_TRUE(v);
    const std::string token = ws ? "tls-ws" : "tls-bin";
    const auto paired_before = hub_->counters().tcp_relay_paired;
    auto accepted = spawn(
        transport::accept_via_tcp_relay(hub_->relay_tcp(), token, "", host, 15s));
    auto in = inputs(host, {silent.endpoint()}, token);
    in.skip_udp_relay = true;
    if (ws) in.wss_relay_url = hub_->ws_relay_url();
    auto r = race(*v, std::move(in));
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ((*r.result)->path(), protocol::ConnectionPath::RelayTcp443);
    EXPECT_LT(r.took, quick().tls_relay_delay);
    auto host_side = accepted.get();
    ASSERT_TRUE(host_side) << host_side.error().message();
    EXPECT_EQ(hub_->counters().tcp_relay_paired, paired_before + 1);
    EXPECT_EQ(hub_->counters().udp_relay_bound, 0u);
    TearDownConns();
    conns_.clear();
  }
}

TEST_F(PathRaceTest, EarlyUdpRelayFailureStartsTheTls443RelayAtOnce) {
  const auto host = new_identity();
  RawUdpPeer silent(false);
  RawUdpPeer dead_relay(false);  // takes binds and never answers
  auto t = quick();
  t.udp_relay_delay = 100ms;
  t.udp_relay_limit = 300ms;
  t.tls_relay_delay = 5s;
  auto v = viewer(t);
  ASSERT_TRUE(v);
  auto accepted =
      spawn(transport::accept_via_tcp_relay(hub_->relay_tcp(), "tls-early", "", host, 15s));
  auto in = inputs(host, {silent.endpoint()}, "tls-early");
  in.udp_relay_addr = dead_relay.endpoint();
  auto r = race(*v, std::move(in));
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ((*r.result)->path(), protocol::ConnectionPath::RelayTcp443);
  EXPECT_GE(r.took, t.udp_relay_delay + t.udp_relay_limit);
  EXPECT_LT(r.took, t.tls_relay_delay);
  ASSERT_TRUE(accepted.get());
  TearDownConns();
}

TEST_F(PathRaceTest, NothingAnsweringFailsAtTheLimitOrOnceEveryAttemptEnded) {
  const auto host = new_identity();
  RawUdpPeer silent(false);
  RawUdpPeer dead_relay(false);
  auto t = quick();
  t.race_limit = 10s;
  t.punch_lifetime = 500ms;
  t.direct_connect_limit = 300ms;
  t.udp_relay_delay = 50ms;
  t.udp_relay_limit = 200ms;
  t.tls_relay_limit = 300ms;
  auto v = viewer(t);
  ASSERT_TRUE(v);

  // Without a relay token the race keeps its own sending end and waits out its limit.
  auto r = race(*v, inputs(host, {silent.endpoint()}, ""));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "IPC error: " + std::string(kRaceFailedText));
  EXPECT_GE(r.took, t.race_limit - 50ms);

  // With one, every attempt ends early (the relays refuse or stay silent) and so does the race,
  // long before its limit (more than 10 times what those attempts take on a quiet machine).
  RawUdpPeer closed_tcp_stand_in(false);
  auto in = inputs(host, {silent.endpoint()}, "tok-none");
  in.udp_relay_addr = dead_relay.endpoint();
  in.tcp_relay_addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                     closed_tcp_stand_in.endpoint().port());
  r = race(*v, std::move(in));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "IPC error: " + std::string(kRaceFailedText));
  EXPECT_LT(r.took, t.race_limit / 2);
}

TEST_F(PathRaceTest, HostMissingThePinNeverWins) {
  const auto host = new_identity();
  const auto impostor = new_identity();
  auto [ep, mux] = host_endpoint(impostor);
  auto t = quick();
  t.race_limit = 1500ms;
  auto v = viewer(t);
  ASSERT_TRUE(v);
  auto r = race(*v, inputs(host, {loopback(ep.local_addr()->port())}, ""));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "IPC error: " + std::string(kRaceFailedText));
}

// A listed-twice target that also punches is dialled once on the viewer's one endpoint; IPv4
// targets are punched, IPv6 ones only dialled.
TEST_F(PathRaceTest, EachAddressIsDialledOnceAndOnlyIpv4IsPunched) {
  const auto host = new_identity();
  RawUdpPeer v4(false);
  RawUdpPeer v6(true);
  ASSERT_TRUE(v4.ok());
  auto t = quick();
  t.race_limit = 1500ms;
  t.punch_lifetime = 1200ms;
  auto v = viewer(t);
  ASSERT_TRUE(v);
  auto in = inputs(host, {v4.endpoint(), v4.endpoint()}, "");
  if (v6.ok()) in.punch_targets.push_back(v6.endpoint());
  const UdpEndpoint viewer_addr = loopback(v->bound_port);
  const auto token = in.punch_token;
  std::thread puncher([&] {
    for (int i = 0; i < 10; ++i) {
      v4.send_punch(viewer_addr, token);
      std::this_thread::sleep_for(40ms);
    }
  });
  auto r = race(*v, std::move(in));
  puncher.join();
  ASSERT_FALSE(r.result);
  EXPECT_EQ(v4.quic_connects(), 1u);
  EXPECT_GT(v4.punches(), 0u);
  if (v6.ok()) {
    EXPECT_EQ(v6.punches(), 0u);
    EXPECT_EQ(v6.quic_connects(), 1u);
  }
}

// A relay that misbehaves ends its attempt quietly: with every attempt over, the race fails at
// once with its own text, never with the relay's.
TEST_F(PathRaceTest, RelayFaultsEndTheirAttemptQuietly) {
  struct Case {
    const char* what;
    test_support::HubFaults faults;
    std::string token;
    bool ws = true;
  };
  test_support::HubFaults wrong_bound;
  wrong_bound.wrong_relay_bound = true;
  std::vector<Case> cases = {{"wrong relay bound", wrong_bound, "fault-bound", false}};
  for (auto fault : {test_support::UpgradeFault::status_200,
                     test_support::UpgradeFault::missing_accept,
                     test_support::UpgradeFault::wrong_accept,
                     test_support::UpgradeFault::oversized_header}) {
    test_support::HubFaults f;
    f.upgrade_fault = fault;
    cases.push_back({"upgrade fault", f, "fault-upgrade"});
  }
  const auto host = new_identity();
  RawUdpPeer silent(false);
  auto t = quick();
  t.race_limit = 6s;
  t.punch_lifetime = 300ms;
  t.udp_relay_delay = 50ms;
  t.udp_relay_limit = 3s;
  t.tls_relay_delay = 100ms;
  t.tls_relay_limit = 3s;
  auto v = viewer(t);
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub_->set_faults(c.faults);
    auto in = inputs(host, {silent.endpoint()}, c.token);
    if (c.ws) {
      in.wss_relay_url = hub_->ws_relay_url();
      in.skip_udp_relay = true;
    } else {
      // Only the UDP relay can answer; the TCP relay port holds no partner and is given a port
      // nobody listens on.
      in.tcp_relay_addr = boost::asio::ip::tcp::endpoint(
          boost::asio::ip::make_address("127.0.0.1"), silent.endpoint().port());
    }
    auto r = race(*v, std::move(in));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), "IPC error: " + std::string(kRaceFailedText));
    EXPECT_LT(r.took, t.race_limit - 1s);
  }
}

TEST(RaceQuicConfig, ServerNameFromTheHubsDnsNameOnly) {
  struct Case {
    std::string signal_addr;
    std::string expected;
  };
  const transport::KeloBeamConfig base;
  const std::vector<Case> cases = {
      {"hub.example.net:28416", "hub.example.net"},
      {"hub.example.net", "hub.example.net"},
      {"127.0.0.1:28416", base.server_name},
      {"[::1]:28416", base.server_name},
      {"localhost:28416", base.server_name},  // no '.'
  };
  for (const auto& c : cases) {
    ActiveP2pServer hub;
    hub.signal_addr = c.signal_addr;
    EXPECT_EQ(live::race_quic_config(base, hub).server_name, c.expected) << c.signal_addr;
  }
  EXPECT_EQ(live::race_quic_config(base, std::nullopt).server_name, base.server_name);
}

}  // namespace
}  // namespace tarnwick::engine
