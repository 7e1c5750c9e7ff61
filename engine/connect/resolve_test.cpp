/*
 * Checks address resolution and relay selection through the public coroutines. Most tests inject a
 * resolver backed by a fixed table that also records its queries, so they can tell a literal
 * answered directly from one that reached the resolver. Others use the system resolver for
 * localhost and address literals, or a deliberately slow one to check that a caller can time out.
 * The relay test runs a table of cases, comparing both the chosen endpoint and the warning logged
 * on a rejection.
 */
#include "engine/connect/resolve.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"
#include "base/log_capture.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

UdpEndpoint ep(const char* ip, std::uint16_t port) {
  return UdpEndpoint(asio::ip::make_address(ip), port);
}

// Address literals resolve to themselves, names from a table; anything else fails with the
// resolver's text. Nothing is asked of the system resolver, so no query leaves the machine.
struct FakeDns {
  std::map<std::string, std::vector<std::string>> names;
  // Shared rather than copied, so queries made through any resolver from this object show up here,
  // even though resolver() is const and its lambda holds copies.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  Resolver resolver() const {
    // The coroutine reads the captures through the lambda object, which must therefore outlive it.
    // The functions under test take the Resolver by value and keep it in their frame while they
    // await it.
    return [names = names, asked = asked](std::string host,
                                          std::uint16_t port) -> base::Task<ResolveResult> {
      // Recorded before the literal check, so a bare IP address counts as a query too.
      asked->push_back(host + ":" + std::to_string(port));
      boost::system::error_code ec;
      const auto literal = asio::ip::make_address(host, ec);
      if (!ec) co_return std::vector<UdpEndpoint>{UdpEndpoint(literal, port)};
      auto it = names.find(host);
      if (it == names.end()) co_return std::unexpected(std::string("Name or service not known"));
      std::vector<UdpEndpoint> out;
      for (const auto& ip : it->second) out.emplace_back(asio::ip::make_address(ip), port);
      co_return out;
    };
  }
};

// Drives a task to completion on the calling thread's behalf, so the tests can stay ordinary
// functions.
template <class T>
T run(base::Task<T> task) {
  return base::block_on(std::move(task));
}

TEST(ResolveSocketAddr, LiteralsNamesAndErrors) {
  FakeDns dns{{{"relay.example", {"198.51.100.7", "198.51.100.8"}}, {"empty.example", {}}}};
  auto resolve = [&](const char* text, std::uint16_t port = 28416) {
    return run(p2p::resolve_socket_addr(text, port, dns.resolver()));
  };
  // The leading space and trailing tab exercise the trimming; the explicit port 9000 wins over the
  // default 28416.
  EXPECT_EQ(*resolve(" 192.0.2.1:9000\t"), ep("192.0.2.1", 9000));
  EXPECT_EQ(*resolve("[2001:db8::1]:443"), ep("2001:db8::1", 443));
  EXPECT_EQ(*resolve("relay.example"), ep("198.51.100.7", 28416));
  EXPECT_EQ(*resolve("relay.example:1234"), ep("198.51.100.7", 1234));
  EXPECT_EQ(*resolve("192.0.2.1", 28417), ep("192.0.2.1", 28417));  // no port: via the resolver
  // The two relay.example lookups and the literal without a port make three. The first two inputs
  // carry their own ports and were answered without the resolver.
  EXPECT_TRUE(dns.asked->size() == 3 && dns.asked->back() == "192.0.2.1:28417");

  auto unknown = resolve("nowhere.example:77");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), DaemonError::Kind::Ipc);
  EXPECT_EQ(unknown.error().message(),
            "IPC error: 无法解析服务器地址 nowhere.example:77: Name or service not known");

  auto empty = resolve("empty.example:78");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "IPC error: 服务器地址 empty.example:78 无可用 IP");

  // 99999 exceeds the 16-bit port limit of 65535, so the text is refused as a protocol error
  // before any lookup.
  auto bad = resolve("relay.example:99999");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Protocol);
  ASSERT_NE(bad.error().protocol_error(), nullptr);
}

// Takes the path through the blocking pool, as localhost is a name and not a literal. The default
// port 1 differs from 5000 to show that the written port is used.
TEST(ResolveSocketAddr, SystemResolverKnowsLocalhost) {
  auto r = run(p2p::resolve_socket_addr("localhost:5000", 1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->address().is_loopback());
  EXPECT_EQ(r->port(), 5000);
}

TEST(ResolveSocketAddr, SystemResolverAnswersAddressLiteralsAsTheyAre) {
  for (const char* ip : {"127.0.0.1", "::1", "2001:db8::5", "192.0.2.200"}) {
    auto r = run(system_resolver()(ip, 28418));
    ASSERT_TRUE(r) << ip << ": " << r.error();
    // Exactly one endpoint is expected, since a literal skips getaddrinfo and its list.
    ASSERT_EQ(r->size(), 1U) << ip;
    EXPECT_EQ(r->front(), ep(ip, 28418));
  }
}

TEST(ResolveSocketAddr, CallerMayStopWaitingForASlowResolver) {
  Resolver slow = [](std::string, std::uint16_t) -> base::Task<ResolveResult> {
    co_await base::sleep_for(10s);
    co_return std::vector<UdpEndpoint>{};
  };
  const auto start = std::chrono::steady_clock::now();
  // The 50 ms limit expires long before the resolver's 10 s sleep. The 5 s bound below leaves room
  // for a slow machine yet still fails if the caller waits the sleep out.
  auto r = run(base::with_timeout(p2p::resolve_socket_addr("slow.example", 1, slow), 50ms));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The engine's log lines for one test, debug ones included.
struct LogCapture : base::testing::LogCapture {
  LogCapture() : base::testing::LogCapture("tarnwick_engine", spdlog::level::debug) {}
};

TEST(SelectReportedRelay, AcceptsOnlyTheHubsOrConfiguredAddresses) {
  FakeDns dns{
      {{"relay.example", {"198.51.100.7", "::ffff:198.51.100.8", "0.0.0.0", "198.51.100.7"}}}};
  const UdpEndpoint hub = ep("::ffff:203.0.113.1", 28416);
  struct Case {
    const char* reported;
    std::uint16_t port;
    const char* configured;
    UdpEndpoint want;
    // Whether the reported address must be rejected with a warning; replacing an unspecified
    // address is silent.
    bool warns;
  };
  const Case cases[] = {
      // Unspecified: the fallback's address, keeping a reported port.
      {"0.0.0.0", 40123, "relay.example", ep("198.51.100.7", 40123), false},
      {"0.0.0.0", 0, "relay.example", ep("198.51.100.7", 28417), false},
      {"::", 0, "", ep("203.0.113.1", 28417), false},
      // The hub's own address and every configured one are allowed, mapped or not.
      {"203.0.113.1", 40000, "relay.example", ep("203.0.113.1", 40000), false},
      {"::ffff:198.51.100.8", 40001, "relay.example", ep("198.51.100.8", 40001), false},
      {"198.51.100.7", 40002, " 198.51.100.7:5000 ", ep("198.51.100.7", 40002), false},
      // A stranger's public address falls back to the configured relay.
      {"192.0.2.99", 40003, "relay.example", ep("198.51.100.7", 28417), true},
      {"192.0.2.99", 40003, "198.51.100.9:6000", ep("198.51.100.9", 6000), true},
      // Unresolvable or unparsable configuration: the hub's address on the relay port.
      {"192.0.2.99", 40003, "nowhere.example", ep("203.0.113.1", 28417), true},
      {"192.0.2.99", 40003, "relay.example:99999", ep("203.0.113.1", 28417), true},
      // Port 0 is never accepted.
      {"203.0.113.1", 0, "", ep("203.0.113.1", 28417), true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps an earlier case's warning from satisfying a later one.
    LogCapture log;
    const auto got = run(p2p::select_reported_relay_addrs(ep(c.reported, c.port), hub, c.configured,
                                                          dns.resolver()));
    EXPECT_EQ(got, c.want) << c.reported << " / " << c.configured;
    const bool warned = log.text().find(
                            "rejected unauthorized or non-matching reported relay address; "
                            "falling back to configured relay") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.reported << " / " << c.configured;
    if (c.warns) {
      // The log shows the reported address after unmapping, so the expected text is built the same
      // way.
      EXPECT_NE(log.text().find("reported_relay=" + transport::format_socket_addr(
                                                        live::unmap_v4(ep(c.reported, c.port)))),
                std::string::npos)
          << log.text();
      // On a rejection the result is the fallback itself, so the wanted endpoint must also be the
      // one logged.
      EXPECT_NE(log.text().find("fallback_relay=" + transport::format_socket_addr(c.want)),
                std::string::npos)
          << log.text();
    }
  }
}

}  // namespace
}  // namespace tarnwick::engine
