#pragma once
// TCP through a SOCKS5 proxy (RFC 1928 CONNECT, no authentication), used for relay-node probes
// that must go through the local relay proxy service.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "transport/error.hpp"

namespace tarnwick::transport {

struct ProxyTiming {
  // Bound on one whole dial: resolving and connecting to the proxy and the handshake.
  std::chrono::milliseconds dial_timeout{10000};
};

// The proxy's replies, read apart from the socket so that hostile bytes can be tested alone.
namespace socks5 {

// The method-selection reply: nothing when "no authentication" was chosen, else why not.
std::optional<std::string> method_reply_error(std::span<const std::uint8_t, 2> reply);

// How much of the connect reply follows its first four bytes: the bound address and port.
struct BoundAddress {
  std::size_t bytes = 0;           // fixed count (IPv4, IPv6), or 2 plus the domain's length
  bool length_byte_first = false;  // a domain: read its length byte, then length + 2 bytes
};
// The first four bytes of the connect reply: what follows, or why the connect failed.
base::Result<BoundAddress, std::string> connect_reply_head(std::span<const std::uint8_t, 4> head);

}  // namespace socks5

class KeloProxyDialer {
 public:
  static constexpr const char* kDefaultProxyAddr = "127.0.0.1:18080";

  // `proxy_addr` is "host:port" (an IPv6 host in brackets), stored as given.
  static KeloProxyDialer socks5(std::string proxy_addr, ProxyTiming timing = {});
  static KeloProxyDialer default_kelo_socks5(ProxyTiming timing = {});

  const std::string& proxy_addr() const { return proxy_addr_; }
  std::chrono::milliseconds timeout() const { return timing_.dial_timeout; }

  // A stream whose next bytes come from the target. The host text goes to the proxy as it is
  // (an address form when it parses as an IP address, else a domain name the proxy resolves).
  boost::asio::awaitable<TransportResult<boost::asio::ip::tcp::socket>> dial_tcp(
      std::string host, std::uint16_t port) const;

 private:
  KeloProxyDialer(std::string proxy_addr, ProxyTiming timing)
      : proxy_addr_(std::move(proxy_addr)), timing_(timing) {}

  std::string proxy_addr_;
  ProxyTiming timing_;
};

}  // namespace tarnwick::transport
