/*
 * Probing fans out and then narrows: probe_fastest_relay_node starts one time-limited
 * probe_single_relay_node per node and keeps the lowest score. Each single probe resolves the
 * signaling address, then the relay address, races probe_stun_rtt_once against probe_tcp_rtt_once
 * on them, and scores the first value that comes back. Failure travels as an empty optional at
 * every level, so callers test results instead of catching errors.
 */
#include "engine/hub/relay_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "engine/join.hpp"
#include "protocol/types.hpp"
#include "transport/relay/proxy.hpp"
#include "transport/udp/stun.hpp"

namespace tarnwick::engine::net_optimize {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

bool blank(std::string_view s) { return protocol::trim_unicode_whitespace(s).empty(); }

nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<nanoseconds>(Clock::now() - start);
}

// Has no time limit of its own; probe_tcp_rtt_once wraps it in with_timeout.
base::Task<std::optional<nanoseconds>> tcp_connect_direct(UdpEndpoint addr) {
  const auto start = Clock::now();
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(asio::ip::tcp::endpoint(addr.address(), addr.port()),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // Read before the close, so tearing the socket down is not counted.
  const nanoseconds rtt = since(start);
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return rtt;
}

base::Task<std::optional<nanoseconds>> tcp_connect_proxied(UdpEndpoint addr,
                                                           std::optional<std::string> proxy_addr,
                                                           nanoseconds timeout) {
  const auto start = Clock::now();
  transport::ProxyTiming timing;
  // Rounded up and at least 1 ms, so the dialer's limit is never shorter than `timeout`: 500 us
  // becomes 1 ms, 30 ms stays 30 ms.
  timing.dial_timeout =
      std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(timeout));
  const auto dialer = proxy_addr && !blank(*proxy_addr)
                          ? transport::KeloProxyDialer::socks5(
                                std::string(protocol::trim_unicode_whitespace(*proxy_addr)), timing)
                          : transport::KeloProxyDialer::default_kelo_socks5(timing);
  auto stream = co_await dialer.dial_tcp(addr.address().to_string(), addr.port());
  if (!stream) co_return std::nullopt;
  // Covers the whole exchange with the proxy, not only the connect to it.
  const nanoseconds rtt = since(start);
  boost::system::error_code ignored;
  stream->close(ignored);
  co_return rtt;
}

// The outer optional is empty when the time limit passed, the inner one when the connect failed;
// callers get one empty value for both.
base::Task<std::optional<nanoseconds>> flatten(
    base::Task<std::optional<std::optional<nanoseconds>>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return std::nullopt;
  co_return *r;
}

// The generator is per thread, so concurrent probes need no lock.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

}  // namespace

base::Task<std::optional<nanoseconds>> probe_tcp_rtt_once(UdpEndpoint addr, nanoseconds timeout,
                                                          bool use_proxy,
                                                          std::optional<std::string> proxy_addr) {
  if (!use_proxy) co_return co_await flatten(base::with_timeout(tcp_connect_direct(addr), timeout));
  co_return co_await flatten(
      base::with_timeout(tcp_connect_proxied(addr, std::move(proxy_addr), timeout), timeout));
}

base::Task<std::optional<nanoseconds>> probe_stun_rtt_once(std::optional<UdpEndpoint> server,
                                                           nanoseconds timeout) {
  if (!server || server->address().is_unspecified()) co_return std::nullopt;
  auto r = co_await transport::StunProber::probe(*server, timeout);
  if (!r) co_return std::nullopt;
  co_return r->rtt;
}

base::Task<std::optional<RelayProbeResult>> probe_single_relay_node(
    storage::RelayNodeRecord node, std::uint16_t default_relay_port, Resolver resolve) {
  const auto start = Clock::now();
  // Stays empty when the text is blank or does not resolve. That alone does not end the probe,
  // since the relay address may still be measured by TCP.
  std::optional<UdpEndpoint> signal;
  if (!blank(node.signal_addr)) {
    auto r = co_await p2p::resolve_socket_addr(node.signal_addr, kDefaultSignalPort, resolve);
    if (r) signal = *r;
  }
  // A reference into `node`, so `node` must not be moved from before the lookup below is done.
  const std::string& relay_text = blank(node.relay_addr) ? node.signal_addr : node.relay_addr;
  UdpEndpoint relay;
  auto resolved_relay = co_await p2p::resolve_socket_addr(relay_text, default_relay_port, resolve);
  if (resolved_relay) {
    relay = *resolved_relay;
  } else if (signal) {
    relay = UdpEndpoint(signal->address(), default_relay_port);
  } else {
    co_return std::nullopt;
  }
  if (relay.address().is_unspecified()) {
    if (!signal || signal->address().is_unspecified()) co_return std::nullopt;
    relay = UdpEndpoint(signal->address(), relay.port());
  }
  // Covers both lookups, which run one after the other, and excludes the race.
  const nanoseconds resolution = since(start);

  auto stun = probe_stun_rtt_once(signal, kRelayMeasureTimeout);
  auto tcp =
      probe_tcp_rtt_once(relay, kRelayMeasureTimeout, node.use_kelo_proxy, node.kelo_proxy_addr);
  // Launch order decides ties between two ready results; drawn so neither side is favoured.
  auto rtt = coin_flip() ? co_await detail::first_with_value(std::move(stun), std::move(tcp))
                         : co_await detail::first_with_value(std::move(tcp), std::move(stun));
  if (!rtt) co_return std::nullopt;

  // A 20 ms round trip after 40 ms of resolution scores 30 ms. The comparison subtracts from the
  // maximum because adding first could overflow.
  const nanoseconds quarter = resolution / 4;
  const nanoseconds score =
      *rtt > nanoseconds::max() - quarter ? nanoseconds::max() : *rtt + quarter;
  // The bare round trip, without the resolution share that `score` carries.
  node.last_latency_ms =
      static_cast<float>(std::chrono::duration<double, std::milli>(*rtt).count());
  co_return RelayProbeResult{std::move(node), relay, score};
}

base::Task<std::optional<RelayProbeResult>> probe_fastest_relay_node(
    std::vector<storage::RelayNodeRecord> nodes, nanoseconds per_node_limit,
    std::uint16_t default_relay_port, Resolver resolve) {
  if (nodes.empty()) co_return std::nullopt;
  // The limit spans name resolution as well as the race, so slow lookups alone can cost a node its
  // result.
  const nanoseconds limit = std::max<nanoseconds>(per_node_limit, kMinPerNodeLimit);
  std::vector<base::Task<std::optional<std::optional<RelayProbeResult>>>> tasks;
  tasks.reserve(nodes.size());
  for (auto& node : nodes) {
    tasks.push_back(base::with_timeout(
        probe_single_relay_node(std::move(node), default_relay_port, resolve), limit));
  }
  auto joined = co_await detail::join_all(std::move(tasks));
  std::optional<RelayProbeResult> best;
  // Walks the results in finishing order; the strict comparison leaves an earlier equal score in
  // place. Scores 30, 20, 20 pick the second.
  for (std::size_t i : joined.order) {
    auto& r = joined.results[i];
    if (!r || !*r) continue;
    if (!best || (*r)->score < best->score) best = std::move(**r);
  }
  co_return best;
}

}  // namespace tarnwick::engine::net_optimize
