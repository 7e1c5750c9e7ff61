// SOCKS5 dialing. The only Asio coroutine code of this module lives here.
//
// GCC 12 at -O2 mistakes Asio's coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/relay/proxy.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/async.hpp"
#include "base/bytes.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
// The server's answer when it takes none of the methods offered; it names no method, so it gets
// its own message.
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIpv6 = 4;

// What went wrong, in the SOCKS client's words; the caller adds the fixed prefix.
using Step = base::Result<tcp::socket, std::string>;

// Code 0 means success and is handled by connect_reply_head before this is called. Codes outside 1
// to 8 keep their number in the text.
std::string reply_meaning(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown reply code {}", code);
  }
}

// The port stays text because the resolver takes it as a string; split_proxy_addr has already
// checked that it is a number from 1 to 65535.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6]:port": "[::1]:1080" gives "::1" and "1080". Without brackets the
// last colon separates the two. A missing port or an empty host gives nullopt.
std::optional<HostPort> split_proxy_addr(const std::string& addr) {
  std::string host;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
    rest = std::string_view(addr).substr(close + 1);
    // Refuses "[::1]" and "[::1]1080": a colon must follow the bracket directly.
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = addr.substr(0, colon);
    rest = std::string_view(addr).substr(colon + 1);
  }
  unsigned port = 0;
  // from_chars skips no white space and takes no sign for an unsigned type. Comparing end with the
  // end of the text refuses trailing characters such as "1080x", and an empty or overflowing port
  // sets ec.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (host.empty() || ec != std::errc() || end != rest.data() + rest.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  // rest is a view into addr, so the port is copied for the result to outlive the argument.
  return HostPort{host, std::string(rest)};
}

// Builds the CONNECT message. An IP literal goes out as raw address bytes, and other text as a
// name that the proxy resolves, so the target is never looked up here. Host "example" with port
// 443 becomes 5, 1, 0, 3, 7, the seven letters, then 1, 187.
base::Result<base::Bytes, std::string> connect_request(const std::string& host,
                                                       std::uint16_t port) {
  base::BytesBuilder req;
  // The third byte is reserved and must be zero.
  req.put_u8(kVersion).put_u8(kCmdConnect).put_u8(0);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req.put_u8(kAtypIpv4).append(addr.to_v4().to_bytes());
  } else if (!ec) {
    req.put_u8(kAtypIpv6).append(addr.to_v6().to_bytes());
  } else {
    // The length travels in one byte, so 256 would wrap to 0 in the cast below. An empty host is
    // no IP literal either and ends up here.
    if (host.empty() || host.size() > 255) {
      return std::unexpected(fmt::format("invalid target host name length {}", host.size()));
    }
    req.put_u8(kAtypDomain).put_u8(static_cast<std::uint8_t>(host.size())).append(host);
  }
  req.put_be16(port);
  return std::move(req).take();
}

// Completes once the whole buffer is filled; a peer that closes early gives an end-of-file error,
// not a short read. The buffer does not own its memory, so the caller's storage must live until
// the await returns.
template <class Buffer>
base::Task<boost::system::error_code> read_exact(tcp::socket& sock, Buffer buf) {
  auto [ec, n] = co_await asio::async_read(sock, buf, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// Runs the whole dialogue: connect to the proxy, agree on a method, ask for the target, then
// consume the reply. The strings are taken by value so that the coroutine frame owns them across
// suspensions. An early return destroys the socket and so closes it.
base::Task<Step> socks5_connect(std::string proxy_addr, std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const auto proxy = split_proxy_addr(proxy_addr);
  if (!proxy) co_return std::unexpected("invalid proxy address " + proxy_addr);
  // Built before any network work, so an unusable target name costs no connection.
  auto request = connect_request(host, port);
  if (!request) co_return std::unexpected(request.error());

  // Makes each operation hand back its error code as a value instead of throwing it.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(ex);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(proxy->host, proxy->port, tuple);
  if (resolve_ec) {
    co_return std::unexpected(
        fmt::format("failed to resolve proxy {}: {}", proxy_addr, resolve_ec.message()));
  }
  tcp::socket sock(ex);
  // Tries the resolved endpoints in turn until one accepts; connect_ec is set when none does.
  auto [connect_ec, connected] = co_await asio::async_connect(sock, endpoints, tuple);
  (void)connected;
  if (connect_ec) {
    co_return std::unexpected(
        fmt::format("failed to connect to proxy {}: {}", proxy_addr, connect_ec.message()));
  }
  const auto io_failed = [](const char* step, const boost::system::error_code& ec) {
    return std::unexpected(fmt::format("{}: {}", step, ec.message()));
  };

  // Version, the number of methods offered, and the one method: no authentication.
  const std::array<std::uint8_t, 3> greeting = {kVersion, 1, kNoAuth};
  auto [greet_ec, greet_n] = co_await asio::async_write(sock, asio::buffer(greeting), tuple);
  (void)greet_n;
  if (greet_ec) co_return io_failed("sending method selection", greet_ec);
  std::array<std::uint8_t, 2> choice{};
  if (auto ec = co_await read_exact(sock, asio::buffer(choice))) {
    co_return io_failed("reading method selection", ec);
  }
  if (auto refused = socks5::method_reply_error(choice)) co_return std::unexpected(*refused);

  // The request must wait for the method reply, since a server that refused the method will not
  // serve it.
  auto [req_ec, req_n] = co_await asio::async_write(sock, asio::buffer(*request), tuple);
  (void)req_n;
  if (req_ec) co_return io_failed("sending connect request", req_ec);
  // The reply's length depends on its address type, so the fixed four bytes are read first:
  // version, result, reserved, type.
  std::array<std::uint8_t, 4> head{};
  if (auto ec = co_await read_exact(sock, asio::buffer(head))) {
    co_return io_failed("reading connect reply", ec);
  }
  auto follows = socks5::connect_reply_head(head);
  if (!follows) co_return std::unexpected(follows.error());
  // Skip the bound address and port so the stream starts with the target's bytes.
  std::size_t rest = follows->bytes;
  if (follows->length_byte_first) {
    std::array<std::uint8_t, 1> len{};
    if (auto ec = co_await read_exact(sock, asio::buffer(len))) {
      co_return io_failed("reading connect reply", ec);
    }
    // A name of 11 bytes leaves 13 to read: the name and the two port bytes.
    rest = std::size_t{len[0]} + 2;
  }
  // Sized for the longest case, a 255-byte name plus the port, so a length byte of any value fits.
  std::array<std::uint8_t, 257> bound{};
  // The read must be exactly rest bytes: fewer would leave reply bytes in the stream, more would
  // swallow the target's first data.
  if (auto ec = co_await read_exact(sock, asio::buffer(bound.data(), rest))) {
    co_return io_failed("reading connect reply", ec);
  }
  co_return std::move(sock);
}

}  // namespace

namespace socks5 {

// Returns nullopt when the server chose no authentication, else the text of the failure: {5, 0}
// passes, {5, 2} gives "unsupported authentication method 2".
std::optional<std::string> method_reply_error(std::span<const std::uint8_t, 2> reply) {
  if (reply[0] != kVersion) {
    return fmt::format("invalid SOCKS version {} in method reply", reply[0]);
  }
  if (reply[1] == kNoAcceptableMethod) return "no acceptable authentication methods";
  if (reply[1] != kNoAuth) return fmt::format("unsupported authentication method {}", reply[1]);
  return std::nullopt;
}

// Tells the caller how many bytes still follow the head. The result code is checked before the
// address type, so a refusal is reported as such whatever address comes with it.
base::Result<BoundAddress, std::string> connect_reply_head(std::span<const std::uint8_t, 4> head) {
  if (head[0] != kVersion) {
    return std::unexpected(fmt::format("invalid SOCKS version {} in connect reply", head[0]));
  }
  if (head[1] != 0) return std::unexpected(reply_meaning(head[1]));
  switch (head[3]) {
    case kAtypIpv4:
      // The address plus two bytes of port.
      return BoundAddress{4 + 2, false};
    case kAtypIpv6:
      return BoundAddress{16 + 2, false};
    case kAtypDomain:
      // Counts just the port; the flag tells the caller to read the length byte first and add the
      // name's length.
      return BoundAddress{2, true};
    default:
      return std::unexpected(fmt::format("invalid address type {} in connect reply", head[3]));
  }
}

}  // namespace socks5

KeloProxyDialer KeloProxyDialer::socks5(std::string proxy_addr, ProxyTiming timing) {
  return KeloProxyDialer(std::move(proxy_addr), timing);
}

KeloProxyDialer KeloProxyDialer::default_kelo_socks5(ProxyTiming timing) {
  return socks5(kDefaultProxyAddr, timing);
}

// The one time limit covers resolving, connecting and the SOCKS exchange together. The coroutine
// reads the dialer's members once it runs, so the dialer must still exist then.
asio::awaitable<TransportResult<tcp::socket>> KeloProxyDialer::dial_tcp(std::string host,
                                                                        std::uint16_t port) const {
  // Dropping the losing branch of the race closes the pending connection.
  auto done = co_await base::with_timeout(socks5_connect(proxy_addr_, std::move(host), port),
                                          timing_.dial_timeout);
  // Two layers are unwrapped: the outer one is empty when time ran out, the inner one holds the
  // socket or the failure text.
  if (!done) co_return std::unexpected(TransportError::timeout("SOCKS5 proxy connect timed out"));
  if (!*done) co_return std::unexpected(TransportError::proxy("SOCKS5 connect: " + done->error()));
  co_return std::move(**done);
}

}  // namespace tarnwick::transport
