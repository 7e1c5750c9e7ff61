/*
 * Turns address text into UDP endpoints and picks the relay endpoint to use. Both public
 * coroutines trim their text, try it as a socket address, and only then split it into host and
 * port and await the injected resolver. The system resolver runs getaddrinfo on the blocking pool
 * and hands the answer back through shared state, so an abandoned wait leaves nothing dangling.
 * Relay selection reduces every address to its unmapped form first, since its comparisons are
 * plain equality.
 */
#include "engine/connect/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "protocol/types.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;

namespace {

// Blocks for as long as the lookup takes, so it must run on the blocking pool. The list is copied
// into endpoints in its own order before it is freed.
ResolveResult getaddrinfo_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno, so errno is read before another call can
    // change it.
    if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::vector<UdpEndpoint> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    UdpEndpoint ep;
    // The length is checked before the raw copy below, which would otherwise write past the
    // endpoint's storage.
    if (ai->ai_addrlen > ep.capacity()) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

// Where the lookup leaves its answer; the waiting side may be gone by then.
struct Pending {
  // Guards result, which the worker writes and the waiting coroutine reads.
  std::mutex mutex;
  std::optional<ResolveResult> result;
  base::Notify done;
};

base::Task<ResolveResult> system_resolve(std::string host, std::uint16_t port) {
  // An address literal needs no lookup: answered at once, without the hop to a blocking worker
  // (a direct connect to an IP address is on the user's wait).
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<UdpEndpoint>{UdpEndpoint(literal, port)};
  auto pending = std::make_shared<Pending>();
  // The worker owns copies of the host and of the shared pointer, because the coroutine's frame
  // may be destroyed before the lookup ends.
  asio::post(base::blocking_pool(), [pending, host, port] {
    ResolveResult r = getaddrinfo_blocking(host, port);
    {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(r);
    }
    pending->done.notify_one();
  });
  // The result is tested before each wait and again after each wake-up, so a wake-up alone is
  // never taken as an answer. The inner scope releases the mutex before suspending; holding it
  // across the wait would block the worker.
  for (;;) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->result) co_return std::move(*pending->result);
    }
    co_await pending->done.notified();
  }
}

std::optional<UdpEndpoint> parse_literal(std::string_view trimmed) {
  auto addr = protocol::SocketAddr::parse(trimmed);
  if (!addr) return std::nullopt;
  return to_endpoint(*addr);
}

UdpEndpoint with_port(const UdpEndpoint& ep, std::uint16_t port) {
  return UdpEndpoint(ep.address(), port);
}

}  // namespace

Resolver system_resolver() { return system_resolve; }

namespace p2p {

base::Task<DaemonResult<UdpEndpoint>> resolve_socket_addr(std::string text,
                                                          std::uint16_t default_port,
                                                          Resolver resolve) {
  // This view stays valid across the co_await because text is a by-value parameter kept in the
  // coroutine frame.
  const std::string_view trimmed = protocol::trim_unicode_whitespace(text);
  if (auto literal = parse_literal(trimmed)) co_return *literal;
  auto hp = protocol::uri::parse_host_port(trimmed, default_port);
  if (!hp) co_return std::unexpected(DaemonError(hp.error()));
  auto resolved = co_await resolve(hp->host, hp->port);
  const std::string where = hp->host + ":" + std::to_string(hp->port);
  if (!resolved) {
    co_return std::unexpected(
        DaemonError::ipc("无法解析服务器地址 " + where + ": " + resolved.error()));
  }
  if (resolved->empty()) {
    co_return std::unexpected(DaemonError::ipc("服务器地址 " + where + " 无可用 IP"));
  }
  co_return resolved->front();
}

namespace {

// A parse or lookup failure yields an empty list, which the caller turns into the hub fallback.
// The view and the reference must outlive the await; the caller keeps both in its own frame.
base::Task<std::vector<UdpEndpoint>> configured_relays(std::string_view trimmed,
                                                       const Resolver& resolve) {
  std::vector<UdpEndpoint> out;
  if (auto literal = parse_literal(trimmed)) {
    out.push_back(live::unmap_v4(*literal));
    co_return out;
  }
  auto hp = protocol::uri::parse_host_port(trimmed, kDefaultRelayPort);
  if (!hp) co_return out;
  auto resolved = co_await resolve(hp->host, hp->port);
  if (!resolved) co_return out;
  for (const auto& ep : *resolved) {
    const UdpEndpoint u = live::unmap_v4(ep);
    if (u.address().is_unspecified()) continue;
    // Duplicates are dropped but order is kept, because the first entry becomes the fallback.
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  co_return out;
}

}  // namespace

base::Task<UdpEndpoint> select_reported_relay_addrs(UdpEndpoint reported, UdpEndpoint hub_addr,
                                                    std::string configured, Resolver resolve) {
  const UdpEndpoint r = live::unmap_v4(reported);
  const UdpEndpoint h = live::unmap_v4(hub_addr);
  const std::vector<UdpEndpoint> relays =
      co_await configured_relays(protocol::trim_unicode_whitespace(configured), resolve);

  std::vector<protocol::IpAddr> allowed;
  // Only IP addresses are collected, so a reported port need not match the hub's or the configured
  // one.
  auto allow = [&allowed](const IpAddress& ip) {
    const protocol::IpAddr a = to_ip_addr(ip);
    if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) allowed.push_back(a);
  };
  if (!h.address().is_unspecified()) allow(h.address());
  for (const auto& ep : relays) allow(ep.address());

  const UdpEndpoint fallback =
      relays.empty() ? UdpEndpoint(h.address(), kDefaultRelayPort) : relays.front();
  if (r.address().is_unspecified()) {
    co_return r.port() == 0 ? fallback : with_port(fallback, r.port());
  }
  if (protocol::hub::is_allowed_reported_relay_addr(to_ip_addr(r.address()), r.port(), allowed)) {
    co_return r;
  }
  base::log_event("tarnwick_engine", spdlog::level::warn,
                  "rejected unauthorized or non-matching reported relay address; falling back to "
                  "configured relay",
                  {{"reported_relay", transport::format_socket_addr(r)},
                   {"fallback_relay", transport::format_socket_addr(fallback)},
                   {"configured_relay", configured}});
  co_return fallback;
}

}  // namespace p2p
}  // namespace tarnwick::engine
