// Responder options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "engine/hub/relay_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "tests/support/stun_responder.hpp"

namespace tarnwick::engine::net_optimize {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::StunResponder;

// Takes address literals only, because make_address throws on other text; names go through
// table_resolver.
UdpEndpoint ep(const char* ip, std::uint16_t port) {
  return UdpEndpoint(asio::ip::make_address(ip), port);
}

// Port 0 lets the kernel choose. Returns the listening descriptor, owned by the caller, or -1 with
// `*bound` left as it was.
int listen_tcp(std::uint16_t port, std::uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  // The kernel's choice is known only after the bind, so the port is read back from the socket, in
  // network byte order.
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

// A loopback TCP port that accepts connections (the kernel completes them; nobody reads).
struct TcpListener {
  int fd = -1;
  std::uint16_t port = 0;
  // The listener has to outlive the probes aimed at it, since the destructor closes the socket.
  TcpListener() { fd = listen_tcp(0, &port); }
  ~TcpListener() { ::close(fd); }
};

// A loopback port with nothing listening: connects are refused at once.
std::uint16_t closed_tcp_port() {
  std::uint16_t port = 0;
  ::close(listen_tcp(0, &port));
  return port;
}

// A SOCKS5 proxy (no authentication, CONNECT only) that records what it was asked for and
// answers success after a delay, without connecting anywhere.
class Socks5Proxy {
 public:
  // A fixed port may already be taken. Then no thread is started, and ok() must be checked before
  // the proxy is used.
  explicit Socks5Proxy(std::chrono::milliseconds delay, std::uint16_t port = 0) : delay_(delay) {
    fd_ = listen_tcp(port, &port_);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  // The thread polls fd_, so it is joined before the descriptor is closed. An idle thread notices
  // stop_ within about 20 ms; one that is serving a client finishes its delay first.
  ~Socks5Proxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the proxy thread may append at the same time.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  // recv may deliver less than asked, so it loops until n bytes are in. A closed connection or an
  // error gives false; n = 0 succeeds without reading.
  static bool read_n(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve(int c) {
    // Large enough for the longest reads: 2 + 255 bytes of greeting, or 1 + 255 bytes of host
    // name.
    std::uint8_t buf[300];
    // The greeting is a version byte, a method count and that many methods. They are read to keep
    // the stream in step, but their values are not checked.
    if (!read_n(c, buf, 2) || !read_n(c, buf + 2, buf[1])) return;
    // Version 5, method 0: no authentication.
    const std::uint8_t choice[] = {5, 0};
    (void)::send(c, choice, 2, MSG_NOSIGNAL);
    if (!read_n(c, buf, 4)) return;
    std::string host;
    // The fourth byte of the request is the address type: 1 is four IPv4 bytes, 3 a name behind a
    // length byte. Other types, IPv6 among them, end the connection without a reply.
    if (buf[3] == 1) {
      if (!read_n(c, buf, 4)) return;
      char text[INET_ADDRSTRLEN];
      host = ::inet_ntop(AF_INET, buf, text, sizeof(text));
    } else if (buf[3] == 3) {
      if (!read_n(c, buf, 1) || !read_n(c, buf + 1, buf[0])) return;
      host.assign(reinterpret_cast<char*>(buf + 1), buf[0]);
    } else {
      return;
    }
    // The port follows in network byte order and overwrites buf, which is fine as `host` already
    // holds its own copy. Bytes 111 and 1 give 111 * 256 + 1 = 28417.
    if (!read_n(c, buf, 2)) return;
    {
      // The block releases the lock before the sleep, so targets() does not wait out the delay.
      // Recording comes first, so a client that gives up during the delay is still listed.
      std::lock_guard lock(mutex_);
      targets_.push_back(host + ":" + std::to_string((buf[0] << 8) | buf[1]));
    }
    std::this_thread::sleep_for(delay_);
    const std::uint8_t reply[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    (void)::send(c, reply, sizeof(reply), MSG_NOSIGNAL);
  }
  // Clients are served one at a time, so a second one waits through the first one's delay.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll limit bounds how long an idle loop goes without looking at stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destroying thread and read by the proxy thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Started in the constructor body, when the members declared below it already exist.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

// Address literals resolve to themselves, names from the table (after an optional delay);
// nothing asks the system resolver.
Resolver table_resolver(std::map<std::string, std::string> names,
                        std::chrono::milliseconds delay = 0ms) {
  // The captures live in the closure, not in the coroutine's frame, so the Resolver must stay
  // alive until each task it returned has finished.
  return [names, delay](std::string host, std::uint16_t port) -> base::Task<ResolveResult> {
    // The delay comes before the literal check, so literals are slowed as well as names.
    if (delay > 0ms) co_await base::sleep_for(delay);
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<UdpEndpoint>{UdpEndpoint(literal, port)};
    auto it = names.find(host);
    if (it == names.end()) co_return std::unexpected(std::string("unknown name"));
    co_return std::vector<UdpEndpoint>{UdpEndpoint(asio::ip::make_address(it->second), port)};
  };
}

storage::RelayNodeRecord node(std::string signal, std::string relay, bool proxy = false,
                              std::optional<std::string> proxy_addr = std::nullopt) {
  storage::RelayNodeRecord n;
  // Copies `signal`, so it has to come before the move on the next statement.
  n.name = signal;
  n.signal_addr = std::move(signal);
  n.relay_addr = std::move(relay);
  n.use_kelo_proxy = proxy;
  n.kelo_proxy_addr = std::move(proxy_addr);
  return n;
}

std::string at(const StunResponder& r) { return "127.0.0.1:" + std::to_string(r.port()); }

// Blocks the test thread until the task is done, so the fixtures on the test's stack outlive the
// probe.
template <class T>
T run(base::Task<T> task) {
  return base::block_on(std::move(task));
}

TEST(RelayRtt, TcpDirectAndThroughTheProxy) {
  TcpListener listener;
  const UdpEndpoint open = ep("127.0.0.1", listener.port);
  EXPECT_TRUE(run(probe_tcp_rtt_once(open, 3s, false, std::nullopt)));
  EXPECT_FALSE(
      run(probe_tcp_rtt_once(ep("127.0.0.1", closed_tcp_port()), 3s, false, std::nullopt)));

  Socks5Proxy proxy(100ms);
  ASSERT_TRUE(proxy.ok());
  // The target is a documentation address that nobody has to reach, because the proxy reports
  // success by itself. The spaces around the proxy address check that it is trimmed before use.
  auto rtt = run(probe_tcp_rtt_once(ep("192.0.2.44", 28417), 3s, true, " " + proxy.addr() + " "));
  ASSERT_TRUE(rtt);
  EXPECT_GE(*rtt, 100ms);  // the proxy's answer is what was timed
  // One entry: a single CONNECT was made, and it carried the address and port unchanged.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"192.0.2.44:28417"}));
  // A proxy slower than the time-out gives nothing.
  EXPECT_FALSE(run(probe_tcp_rtt_once(ep("192.0.2.44", 28417), 30ms, true, proxy.addr())));
  // An unreachable proxy gives nothing.
  EXPECT_FALSE(
      run(probe_tcp_rtt_once(open, 3s, true, "127.0.0.1:" + std::to_string(closed_tcp_port()))));
}

TEST(RelayRtt, BlankProxyTextUsesTheDefaultLocalProxy) {
  Socks5Proxy proxy(0ms, 18080);
  if (!proxy.ok()) GTEST_SKIP() << "127.0.0.1:18080 is in use";
  // Both a missing text and one of two spaces must select the default proxy. Each round leaves one
  // target, which makes the two entries compared at the end.
  for (std::optional<std::string> text :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EXPECT_TRUE(run(probe_tcp_rtt_once(ep("198.51.100.4", 28417), 3s, true, text)));
  }
  EXPECT_EQ(proxy.targets(),
            (std::vector<std::string>{"198.51.100.4:28417", "198.51.100.4:28417"}));
}

TEST(RelayRtt, StunRoundTrip) {
  StunResponder answers(
      {.mapped = std::make_pair(std::string("203.0.113.5"), 1), .decoy_first = true});
  StunResponder silent({.silent = true});
  EXPECT_TRUE(run(probe_stun_rtt_once(ep("127.0.0.1", answers.port()), 3s)));
  EXPECT_FALSE(run(probe_stun_rtt_once(ep("127.0.0.1", silent.port()), 100ms)));
  EXPECT_FALSE(run(probe_stun_rtt_once(std::nullopt, 3s)));
  // The port belongs to a responder that answers, so the empty result comes from the check for an
  // unspecified address and not from silence.
  EXPECT_FALSE(run(probe_stun_rtt_once(ep("0.0.0.0", answers.port()), 3s)));
}

TEST(RelayNode, FasterMeasurementDecides) {
  StunResponder stun({});
  // The relay port given to the node is closed, but this proxy would still report success after 2
  // s, so both sides of the race can produce a value.
  Socks5Proxy slow_proxy(2s);
  // The STUN answer comes long before the proxied connect.
  auto r = run(probe_single_relay_node(
      node(at(stun), "127.0.0.1:" + std::to_string(closed_tcp_port()), true, slow_proxy.addr()),
      28417, table_resolver({})));
  ASSERT_TRUE(r);
  // Anything under the proxy's 2 s delay can only be the STUN measurement.
  EXPECT_LT(*r->node.last_latency_ms, 2000.0f);
  EXPECT_GT(*r->node.last_latency_ms, 0.0f);

  // No STUN answer at all: the TCP connect decides as soon as it is made, not after the STUN
  // time-out.
  StunResponder silent({.silent = true});
  TcpListener listener;
  const auto start = std::chrono::steady_clock::now();
  r = run(probe_single_relay_node(node(at(silent), "127.0.0.1:" + std::to_string(listener.port)),
                                  28417, table_resolver({})));
  ASSERT_TRUE(r);
  // Less than the 3 s STUN limit, so a race that waited for the silent side would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(r->relay_addr, ep("127.0.0.1", listener.port));

  // Neither: nothing (after the 3 s limit of the STUN measurement).
  EXPECT_FALSE(run(
      probe_single_relay_node(node(at(silent), "127.0.0.1:" + std::to_string(closed_tcp_port())),
                              28417, table_resolver({}))));
}

TEST(RelayNode, RelayAddressChoice) {
  TcpListener listener;
  // Passed below as the default relay port, so the cases that name no relay port, or whose relay
  // name fails, end up at the listener.
  const std::uint16_t relay_port = listener.port;
  auto dns = table_resolver(
      {{"hub.test", "127.0.0.1"}, {"zero.test", "0.0.0.0"}, {"relay.test", "127.0.0.1"}});
  struct Case {
    const char* what;
    storage::RelayNodeRecord node;
    std::optional<UdpEndpoint> want;
  };
  // No STUN responder is set up here; the connect to the listener supplies the value where an
  // address is wanted.
  const Case cases[] = {
      {"blank relay: the signaling text with the relay port", node("hub.test", "  "),
       ep("127.0.0.1", relay_port)},
      {"relay name unresolvable: the signaling address with the relay port",
       node("hub.test:28416", "nowhere.test:5"), ep("127.0.0.1", relay_port)},
      {"relay resolves to 0.0.0.0: the signaling address with the relay's port",
       node("127.0.0.1:28416", "zero.test:" + std::to_string(relay_port)),
       ep("127.0.0.1", relay_port)},
      {"both unresolvable", node("nowhere.test", "gone.test"), std::nullopt},
      {"relay 0.0.0.0 and no signaling address", node(" ", "0.0.0.0:5"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(probe_single_relay_node(c.node, relay_port, dns));
    // Stops the test on a mismatch, so the dereference of c.want below is reached only when it
    // holds a value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(r->relay_addr, *c.want) << c.what;
    }
  }
}

TEST(RelayNode, ScoreAddsAQuarterOfTheResolutionTime) {
  TcpListener listener;
  auto r = run(probe_single_relay_node(
      node("hub.test", "relay.test"), listener.port,
      table_resolver({{"hub.test", "127.0.0.1"}, {"relay.test", "127.0.0.1"}}, 200ms)));
  ASSERT_TRUE(r);
  using Ms = std::chrono::duration<double, std::milli>;
  // Leaves just the resolution share of the score: (200 + 200) / 4 = 100 ms. The latency is a
  // float, so the difference can be off by a rounding error, which the bound of 99 tolerates.
  const Ms extra = Ms(r->score) - Ms(*r->node.last_latency_ms);
  // Two resolutions of at least 200 ms each: at least 100 ms on top of the round trip.
  EXPECT_GE(extra.count(), 99.0);
}

TEST(FastestRelay, LowestScoreWinsAndSilentNodesAreIgnored) {
  EXPECT_FALSE(run(probe_fastest_relay_node({}, 350ms, 28417, table_resolver({}))));

  // Used as the relay address of the first three nodes, so their TCP side is refused and only STUN
  // can give them a score.
  const std::string closed = "127.0.0.1:" + std::to_string(closed_tcp_port());
  // Still answers well inside the 1500 ms limit used below, so this node loses on its score and
  // not by running out of time.
  StunResponder slow({.delay = 400ms});
  StunResponder fast({});
  StunResponder silent({.silent = true});
  // The last node has a blank relay, which falls back to its signaling name; that does not resolve
  // either, so it drops out before anything is measured.
  std::vector<storage::RelayNodeRecord> nodes = {node(at(slow), closed), node(at(silent), closed),
                                                 node(at(fast), closed), node("nowhere.test", "")};
  // The limit is below the 3 s STUN time-out, so it is what ends the silent node's probe. All
  // probes are joined before the best is picked, so the call lasts about that long although the
  // fast node answers early.
  auto best = run(probe_fastest_relay_node(nodes, 1500ms, 28417, table_resolver({})));
  ASSERT_TRUE(best);
  EXPECT_EQ(best->node.signal_addr, at(fast));
  EXPECT_TRUE(best->node.last_latency_ms);

  // Nobody answers: nothing, once the per-node limit (raised to 50 ms) has passed.
  const auto start = std::chrono::steady_clock::now();
  // The refused TCP connect comes back without a value, which does not end the race; the probe
  // goes on waiting for STUN until the limit cuts it off.
  EXPECT_FALSE(
      run(probe_fastest_relay_node({node(at(silent), closed)}, 10ms, 28417, table_resolver({}))));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace tarnwick::engine::net_optimize
