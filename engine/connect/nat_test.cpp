// Responder options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "engine/connect/nat.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "base/log.hpp"
#include "base/log_capture.hpp"
#include "tests/support/stun_responder.hpp"

namespace tarnwick::engine::net_optimize {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::NatType;
using test_support::StunResponder;

UdpEndpoint ep(const char* ip, std::uint16_t port) {
  return UdpEndpoint(asio::ip::make_address(ip), port);
}
IpAddress ip(const char* text) { return asio::ip::make_address(text); }

// Fixes which rule wins when several could apply. In the last row 40000, 40000 and 40002 hold both
// a matching pair and a varying pair, and the expected Symmetric shows that one varying pair
// outweighs the match.
TEST(NatClassifier, RulesInOrder) {
  struct Case {
    const char* what;
    // Empty means the local address is unknown, so the comparison that yields OpenInternet has
    // nothing to match and the row tests only how the answers relate to each other.
    std::optional<UdpEndpoint> local;
    std::vector<StunObservation> obs;
    NatClassification want;
  };
  const Case cases[] = {
      {"nothing answered", ep("192.168.1.10", 28418), {}, {NatType::Unknown, {}}},
      {"hub only",
       ep("192.168.1.10", 28418),
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)}},
       {NatType::PortRestrictedCone, {40000}}},
      {"no NAT",
       ep("203.0.113.5", 28418),
       {{ip("198.51.100.1"), ep("203.0.113.5", 28418)}},
       {NatType::OpenInternet, {28418}}},
      {"no NAT seen through a mapped local address",
       ep("::ffff:203.0.113.5", 28418),
       {{ip("198.51.100.1"), ep("203.0.113.5", 28418)}},
       {NatType::OpenInternet, {28418}}},
      {"unspecified local never counts",
       ep("0.0.0.0", 28418),
       {{ip("198.51.100.1"), ep("0.0.0.0", 28418)}},
       {NatType::PortRestrictedCone, {28418}}},
      {"same mapping twice",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("203.0.113.5", 40000)}},
       {NatType::FullCone, {40000}}},
      {"ports vary",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("203.0.113.5", 40016)}},
       {NatType::Symmetric, {40000, 40016}}},
      {"ports vary within one /24",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("203.0.113.77", 40016)}},
       {NatType::Symmetric, {40000, 40016}}},
      {"different networks are not compared",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("198.51.100.9", 40000)}},
       {NatType::PortRestrictedCone, {40000}}},
      {"same /24 and port but other address",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("203.0.113.6", 40000)}},
       {NatType::PortRestrictedCone, {40000}}},
      {"unrelated ports listed once each",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("198.51.100.9", 41000)},
        {ip("198.51.100.3"), ep("192.0.2.4", 40000)}},
       {NatType::PortRestrictedCone, {40000, 41000}}},
      {"IPv6 answers are ignored after rule 2",
       std::nullopt,
       {{ip("2001:db8::1"), ep("2400::5", 40000)}, {ip("198.51.100.2"), ep("203.0.113.5", 40016)}},
       {NatType::PortRestrictedCone, {40000}}},
      {"three answers, one pair varies",
       std::nullopt,
       {{ip("198.51.100.1"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.2"), ep("203.0.113.5", 40000)},
        {ip("198.51.100.3"), ep("203.0.113.5", 40002)}},
       {NatType::Symmetric, {40000, 40002}}},
  };
  // The row's text is the failure message, and EXPECT lets the remaining rows run after a
  // mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_multi_stun_observations(c.local, c.obs), c.want) << c.what;
  }
}

TEST(NatClassifier, AnUnreadableLocalAddressFallsBackToTheBoundPort) {
  const UdpEndpoint read(asio::ip::make_address("192.168.1.10"), 40001);
  EXPECT_EQ(classification_local_addr(read, 28425), read);
  EXPECT_EQ(classification_local_addr(std::nullopt, 28425),
            UdpEndpoint(asio::ip::address_v4::any(), 28425));
}

TEST(NatObservations, ValidityUniquenessAndFirstPerServer) {
  struct Case {
    const char* addr;
    std::uint16_t port;
    // Expected verdict with allow_loopback false; the next field is the verdict for the same
    // address with it true.
    bool strict;
    bool loopback_ok;
  };
  const Case cases[] = {
      {"203.0.113.5", 40000, true, true}, {"203.0.113.5", 0, false, false},
      {"0.0.0.0", 5000, false, false},    {"::", 5000, false, false},
      {"127.0.0.1", 5000, false, true},   {"198.18.0.9", 5000, false, true},
      {"169.254.3.3", 5000, false, true}, {"::1", 5000, false, true},
      {"2400::1", 5000, true, true},      {"fe80::1", 5000, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_reflexive_candidate(ep(c.addr, c.port), false), c.strict) << c.addr;
    EXPECT_EQ(is_valid_reflexive_candidate(ep(c.addr, c.port), true), c.loopback_ok) << c.addr;
  }
  std::vector<UdpEndpoint> list;
  push_unique_reflexive(list, ep("203.0.113.5", 1), false);
  push_unique_reflexive(list, ep("127.0.0.1", 2), false);
  push_unique_reflexive(list, ep("203.0.113.5", 1), false);
  push_unique_reflexive(list, ep("127.0.0.1", 2), true);
  EXPECT_EQ(list, (std::vector<UdpEndpoint>{ep("203.0.113.5", 1), ep("127.0.0.1", 2)}));

  std::vector<StunObservation> obs;
  record_distinct_server_obs(obs, ip("198.51.100.1"), ep("203.0.113.5", 1));
  record_distinct_server_obs(obs, ip("198.51.100.1"), ep("203.0.113.5", 2));
  record_distinct_server_obs(obs, ip("198.51.100.2"), ep("203.0.113.5", 3));
  // Fatal on purpose: the lines below index both elements.
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].mapped.port(), 1);
  EXPECT_EQ(obs[1].mapped.port(), 3);
}

TEST(PublicStunTarget, FirstPublicIpv4ElseFallback) {
  struct Case {
    std::vector<UdpEndpoint> resolved;
    bool bypass;
    std::optional<UdpEndpoint> want;
  };
  const Case cases[] = {
      {{ep("2001:db8::3", 1), ep("127.0.0.1", 1), ep("198.51.100.3", 1)},
       false,
       ep("198.51.100.3", 1)},
      {{ep("198.18.0.1", 1), ep("2001:db8::3", 1)}, false, ep("198.18.0.1", 1)},
      {{ep("198.18.0.1", 1), ep("2001:db8::3", 1)}, true, ep("2001:db8::3", 1)},
      {{ep("198.18.0.1", 1)}, true, std::nullopt},
      {{ep("127.0.0.1", 1), ep("0.0.0.0", 1), ep("::1", 1), ep("::", 1)}, false, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_public_stun_target(c.resolved, c.bypass), c.want);
}

TEST(GlobalIpv6, FiltersRanksAndDeduplicates) {
  // Both flags are required; the eth0 row carrying IFF_UP alone must disappear.
  const unsigned up = IFF_UP | IFF_RUNNING;
  auto a6 = [](const char* t) { return asio::ip::make_address_v6(t); };
  // This address would be routable by its prefix; its nonzero scope id is the one reason eth1
  // contributes nothing.
  auto scoped = asio::ip::make_address_v6("2400::9");
  scoped.scope_id(2);
  // The capitals in UTUN3 and Bridge100 check that exclusion ignores case. The rows are
  // deliberately not in rank order, so the expected result can come only from sorting.
  const InterfaceAddr addrs[] = {
      {"pdp_ip0", up, a6("2400::1")},
      {"en5", up, a6("2400::2")},
      {"UTUN3", up, a6("2400::3")},
      {"Bridge100", up, a6("2400::4")},
      {"en0", up, a6("2400::5")},
      {"eth0", up, a6("fd00::2")},      // unique-local: not routable
      {"eth0", IFF_UP, a6("2400::6")},  // not running
      {"eth0", up | IFF_POINTOPOINT, a6("2400::7")},
      {"wlan0", up, a6("2400::1")},  // already taken from pdp_ip0
      {"eth1", up, scoped},
      {"lo", up, a6("2400::8")},
      {"wg0", up, a6("2400::a")},
      {"eth2", up, a6("2400::b")},
  };
  // en0 has rank 0 and gives 2400::5. Rank 1 keeps listing order: en5 gives 2400::2, then eth2
  // gives 2400::b. 2400::1 comes last because duplicates are dropped before ranking: pdp_ip0, rank
  // 2, listed it first, and the later wlan0 entry does not lift it to rank 1.
  EXPECT_EQ(select_global_ipv6(addrs),
            (std::vector<asio::ip::address_v6>{a6("2400::5"), a6("2400::2"), a6("2400::b"),
                                               a6("2400::1")}));
  // The system's own list holds only addresses that pass the same rules.
  for (const auto& a : enumerate_global_ipv6_addrs()) {
    // On a host without routable IPv6 the list is empty and the loop checks nothing, so the test
    // does not depend on the machine's network.
    EXPECT_TRUE(is_routable_global_ipv6(a)) << a.to_string();
    EXPECT_EQ(a.scope_id(), 0u);
  }
}

// --- the whole probe against loopback STUN responders

class NatProbeTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last, after the endpoints that run on its executor. Its
  // threads do the socket work while the test thread is blocked in run().
  asio::thread_pool pool_{2};
  std::shared_ptr<const crypto::IdentityKeypair> identity_;
  // Each endpoint a test creates is kept here so that TearDown can close it; one made outside
  // endpoint() has to be added by hand, as the bypass test does.
  std::vector<transport::KeloBeamEndpoint> endpoints_;

  // A failed ASSERT here makes gtest skip the test body, so tests can use identity_ without
  // checking it.
  void SetUp() override {
    auto id = crypto::IdentityKeypair::generate();
    ASSERT_TRUE(id);
    identity_ = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
  }
  // The order matters: join() blocks until the pool has no work left, so the endpoints are closed
  // and released before it.
  void TearDown() override {
    for (const auto& e : endpoints_) e.close({});
    endpoints_.clear();
    pool_.join();
  }

  // Port 0 lets the system choose, so tests can run side by side; a test that needs the number
  // reads it back through local_addr().
  transport::MuxUdpHandle endpoint(std::optional<UdpEndpoint> bind_to = std::nullopt) {
    auto sock = bind_to ? transport::bind_bound_ipv4_udp_std(*bind_to)
                        : transport::bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock);
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), identity_, transport::KeloBeamConfig{}, pool_.get_executor());
    EXPECT_TRUE(bound);
    endpoints_.push_back(bound->first);
    return bound->second;
  }

  // Blocks the calling thread until the task ends and rethrows its exception from get(). The fresh
  // strand meets the probe's requirement to be awaited on one. Call it from the test thread:
  // waiting on a pool thread would take away a thread the task may need.
  template <class T>
  T run(base::Task<T> task) {
    return asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future).get();
  }
};

// Public servers are named; the table sends each name to a loopback responder. The names resolve
// to the IPv4-mapped IPv6 form, which the target choice treats as a global IPv6 address (plain
// loopback is never probed); the dual-stack socket delivers it to the responder.
NatProbeConfig public_config(const std::vector<const StunResponder*>& servers) {
  NatProbeConfig config;
  // Removes the default public servers, so no test sends anything off the machine.
  config.public_servers.clear();
  std::map<std::string, std::string> names;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string name = "stun-" + std::to_string(i) + ".test";
    config.public_servers.push_back({name, servers[i]->port()});
    names[name] = "::ffff:" + servers[i]->ip();
  }
  // The table is captured by copy because it is local to this function. A coroutine lambda reads
  // its captures through the closure object, so the config holding this resolver has to outlive
  // the lookup; the probe functions take their config by value.
  config.resolve = [names](std::string host, std::uint16_t port) -> base::Task<ResolveResult> {
    auto it = names.find(host);
    if (it == names.end()) co_return std::unexpected(std::string("unknown name"));
    co_return std::vector<UdpEndpoint>{UdpEndpoint(asio::ip::make_address(it->second), port)};
  };
  return config;
}

std::optional<std::pair<std::string, std::uint16_t>> mapped(const char* ip, std::uint16_t port) {
  return std::make_pair(std::string(ip), port);
}

// Needs no IPv6 check, unlike the tests below: whether or not the public responder can be reached,
// the result must be the same empty outcome.
TEST_F(NatProbeTest, NothingAnswers) {
  StunResponder hub({.mapped = mapped("203.0.113.5", 40000), .silent = true});
  StunResponder pub({.bind_ip = "127.0.0.2", .mapped = mapped("203.0.113.5", 1), .silent = true});
  auto config = public_config({&pub});
  config.public_stun_timeout = 200ms;
  const auto out = run(probe_domestic_stun_and_classify(
      endpoint(), std::nullopt, ep("127.0.0.1", hub.port()), 200ms, true, config));
  EXPECT_EQ(out.nat_type, NatType::Unknown);
  EXPECT_TRUE(out.reflexive_addrs.empty());
  EXPECT_TRUE(out.observed_ports.empty());
  EXPECT_FALSE(out.first_reflexive);
  // A silent responder still counts what it receives, which proves the probe was sent and the
  // empty result is not just a request that never left.
  EXPECT_EQ(hub.requests(), 1);
}

TEST_F(NatProbeTest, HubOnlyGivesPortRestrictedCone) {
  StunResponder hub({.mapped = mapped("203.0.113.5", 40000), .decoy_first = true});
  StunResponder pub({.bind_ip = "127.0.0.2", .mapped = mapped("203.0.113.5", 1)});
  // External servers are off: the responder is never asked.
  const auto out = run(probe_domestic_stun_and_classify(
      endpoint(), std::nullopt, ep("127.0.0.1", hub.port()), 3s, false, public_config({&pub})));
  EXPECT_EQ(out.nat_type, NatType::PortRestrictedCone);
  EXPECT_EQ(out.observed_ports, (std::vector<std::uint16_t>{40000}));
  EXPECT_EQ(out.reflexive_addrs, (std::vector<UdpEndpoint>{ep("203.0.113.5", 40000)}));
  EXPECT_EQ(out.first_reflexive, ep("203.0.113.5", 40000));
  EXPECT_EQ(pub.requests(), 0);
}

TEST_F(NatProbeTest, VaryingPortsAcrossServersGiveSymmetric) {
  auto main = endpoint();
  // The public names resolve to IPv4-mapped IPv6 addresses, which an IPv4 socket cannot send to;
  // without this check the test would fail on such a host for lack of public answers.
  if (!main.local_addr()->address().is_v6()) GTEST_SKIP() << "no IPv6 socket on this host";
  StunResponder hub({.mapped = mapped("203.0.113.5", 40032)});
  StunResponder a(
      {.bind_ip = "127.0.0.2", .mapped = mapped("203.0.113.5", 40000), .decoy_first = true});
  StunResponder b({.bind_ip = "127.0.0.3", .mapped = mapped("203.0.113.77", 40016), .delay = 50ms});
  auto config = public_config({&a, &b});
  // What is classified here is every answer: a loaded machine may take longer than the default
  // wait for the public servers to hand over the delayed one.
  config.public_stun_timeout = 3s;
  const auto out = run(probe_domestic_stun_and_classify(
      main, std::nullopt, ep("127.0.0.1", hub.port()), 3s, true, std::move(config)));
  EXPECT_EQ(out.nat_type, NatType::Symmetric);
  EXPECT_EQ(out.observed_ports, (std::vector<std::uint16_t>{40000, 40016, 40032}));
  // Public answers first, in server order, then the hub's.
  EXPECT_EQ(out.reflexive_addrs,
            (std::vector<UdpEndpoint>{ep("203.0.113.5", 40000), ep("203.0.113.77", 40016),
                                      ep("203.0.113.5", 40032)}));
}

TEST_F(NatProbeTest, LoopbackAnswersCountOnlyFromALoopbackHub) {
  auto main = endpoint();
  if (!main.local_addr()->address().is_v6()) GTEST_SKIP() << "no IPv6 socket on this host";
  StunResponder hub({.mapped = mapped("127.0.0.1", 5000)});
  StunResponder a({.bind_ip = "127.0.0.2", .mapped = mapped("198.18.0.9", 5001)});
  StunResponder b({.bind_ip = "127.0.0.3", .mapped = mapped("203.0.113.5", 0)});
  const auto out = run(probe_domestic_stun_and_classify(
      main, std::nullopt, ep("127.0.0.1", hub.port()), 3s, true, public_config({&a, &b})));
  // The public servers' virtual and port-0 answers never become observations; the loopback
  // hub's loopback answer does.
  EXPECT_EQ(out.nat_type, NatType::PortRestrictedCone);
  EXPECT_EQ(out.observed_ports, (std::vector<std::uint16_t>{5000}));
  EXPECT_EQ(out.reflexive_addrs,
            (std::vector<UdpEndpoint>{ep("198.18.0.9", 5001), ep("127.0.0.1", 5000)}));
}

TEST_F(NatProbeTest, BypassSocketCarriesHubAndPublicProbes) {
  auto main = endpoint();
  if (!main.local_addr()->address().is_v6()) GTEST_SKIP() << "no IPv6 socket on this host";
  auto bypass = endpoint();
  // Both sockets share the loopback address, so the port alone tells which one a responder saw.
  const std::uint16_t main_port = main.local_addr()->port();
  const std::uint16_t bypass_port = bypass.local_addr()->port();
  // Each responder reports the address it saw the request come from.
  StunResponder hub({});
  StunResponder a({.bind_ip = "127.0.0.2"});
  const auto out = run(probe_domestic_stun_and_classify(main, bypass, ep("127.0.0.1", hub.port()),
                                                        3s, true, public_config({&a})));
  // The hub is asked once through each socket, the public server once, through the bypass socket
  // alone.
  EXPECT_EQ(hub.requests(), 2);
  EXPECT_EQ(a.requests(), 1);
  // The public answer (the bypass socket's loopback address) is no observation; the hub's
  // answer through the bypass socket is.
  EXPECT_EQ(out.nat_type, NatType::PortRestrictedCone);
  // Both hub answers come from the same server IP, so one observation survives. That it carries
  // bypass_port shows the bypass answer is recorded ahead of the main socket's.
  EXPECT_EQ(out.observed_ports, (std::vector<std::uint16_t>{bypass_port}));
  // Three answers arrive but two entries remain, since the public server saw the same bypass
  // address as the hub did.
  EXPECT_EQ(out.reflexive_addrs,
            (std::vector<UdpEndpoint>{ep("127.0.0.1", bypass_port), ep("127.0.0.1", main_port)}));
}

TEST_F(NatProbeTest, NamedProbeSkipsUnresolvableAndSlowNames) {
  StunResponder a({.bind_ip = "127.0.0.2", .mapped = mapped("203.0.113.5", 40000)});
  auto config = public_config({&a});
  auto main = endpoint();
  EXPECT_FALSE(run(probe_named_domestic_stun("unknown.test", 3478, main, false, config)));
  // Sleeps far past the 350 ms resolution limit. Its empty list would also end in no result, so
  // the elapsed time below is what shows that the limit cut it short.
  config.resolve = [](std::string, std::uint16_t) -> base::Task<ResolveResult> {
    co_await base::sleep_for(5s);
    co_return std::vector<UdpEndpoint>{};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(probe_named_domestic_stun("stun-0.test", a.port(), main, false, config)));
  // Below the resolver's 5 s sleep, yet well above the 350 ms and 450 ms limits together, which
  // leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// --- physical-interface bypass

unsigned loopback_index() { return ::if_nametoindex("lo"); }

// Tries the option the bypass depends on with a throwaway socket, so the test can tell a missing
// privilege from a broken bypass. The length 2 is "lo" without its terminator. If the socket
// cannot be created, setsockopt fails on it and the answer is false.
bool bind_to_device_permitted() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) == 0;
  ::close(fd);
  return ok;
}

TEST_F(NatProbeTest, BypassIsMadeOnlyWhenTheDefaultRouteLeavesElsewhere) {
  const auto lan_ip = asio::ip::make_address_v4("192.168.77.1");
  const LanInterface lan[] = {{asio::ip::make_address_v4("10.9.9.9"), std::nullopt},
                              {asio::ip::make_address_v4("100.64.0.1"), 1},
                              {lan_ip, loopback_index()}};
  // Replaces the lookup of the real default route with a fixed answer, so the result does not
  // depend on the host's routing. The lambda keeps just the pointer, which is fine for the string
  // literals passed here.
  auto route_via = [](std::optional<const char*> addr) {
    BypassOptions o;
    o.route_probe = [addr]() -> std::optional<asio::ip::address_v4> {
      if (!addr) return std::nullopt;
      return asio::ip::make_address_v4(*addr);
    };
    return o;
  };
  const auto ex = pool_.get_executor();
  // No private interface with a known index; no default route; the route already on the LAN.
  EXPECT_FALSE(
      try_bind_physical_nic_bypass(identity_, std::span(lan, 2), ex, route_via("10.8.0.2")));
  EXPECT_FALSE(try_bind_physical_nic_bypass(identity_, lan, ex, route_via(std::nullopt)));
  // The route's source equals the chosen LAN address, meaning traffic already leaves through that
  // interface.
  EXPECT_FALSE(try_bind_physical_nic_bypass(identity_, lan, ex, route_via("192.168.77.1")));
  // An interface the socket cannot be bound to gives nothing and a warning; the LAN address is
  // not bound instead (that would not keep the traffic off a VPN's routes).
  {
    base::testing::LogCapture log("tarnwick_engine");
    // An index with no interface behind it makes the binding fail whatever privileges the test
    // has, so the warning path runs on every host.
    const LanInterface gone[] = {{lan_ip, 999999}};  // no such interface
    auto r = try_bind_physical_nic_bypass(identity_, gone, ex, route_via("10.8.0.2"));
    EXPECT_FALSE(r);
    EXPECT_NE(log.text().find("SO_BINDTODEVICE failed for Linux physical LAN bypass socket"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("iface_idx=999999"), std::string::npos) << log.text();
  }

  // A VPN holds the route: the endpoint is bound to the interface (here the loopback device).
  auto bypass = try_bind_physical_nic_bypass(identity_, lan, ex, route_via("10.8.0.2"));
  // Without the privilege the correct result is no bypass, which is checked before the rest is
  // skipped.
  if (!bind_to_device_permitted()) {
    EXPECT_FALSE(bypass);
    GTEST_SKIP() << "SO_BINDTODEVICE not permitted here";
  }
  ASSERT_TRUE(bypass);
  // Made outside endpoint(), so it is registered here for TearDown to close.
  endpoints_.push_back(bypass->endpoint);
  EXPECT_EQ(bypass->lan_addr.address(), lan_ip);
  EXPECT_EQ(bypass->lan_addr.port(), bypass->handle.local_addr()->port());
  StunResponder hub({.mapped = mapped("203.0.113.5", 40000)});
  // The hub is reachable because the device is loopback; a complete exchange shows that the bound
  // socket both sends and receives.
  auto answer = run(bypass->handle.probe_stun(ep("127.0.0.1", hub.port()), 3s));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->mapped_addr, ep("203.0.113.5", 40000));
}

// Connecting a UDP socket just makes the system pick a source address, so nothing has to listen on
// port 9. An IPv6 target gives nothing, since the result is an IPv4 address.
TEST(RouteProbe, LocalAddressTowardsATarget) {
  EXPECT_EQ(route_probe_local_addr(ep("127.0.0.1", 9)), asio::ip::address_v4::loopback());
  EXPECT_FALSE(route_probe_local_addr(ep("::1", 9)));
}

}  // namespace
}  // namespace tarnwick::engine::net_optimize
