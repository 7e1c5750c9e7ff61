/*
 * Runs the dialer against a stub SOCKS5 proxy on the loopback interface and checks both the bytes
 * it sends and what it makes of the answers. A test fills a Script and hands it to
 * dial_through_stub, which starts serve_one on the same executor, dials through it and returns an
 * Outcome. The stub writes what it received into the Outcome's Seen while the dial is running, so
 * the greeting and request can be compared afterwards. Proxy addresses that cannot be used are
 * dialled directly, without the stub.
 */
#include "transport/relay/proxy.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/bytes.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// How the stub proxy answers. It records the greeting and the CONNECT request it received.
struct Script {
  base::Bytes method_reply = {5, 0};
  base::Bytes connect_reply = {5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90};
  std::string from_target = "hello from target";
  // When set, the stub answers nothing and keeps the connection open, so only the dialer's own
  // limit can end the dial.
  bool silent = false;
};

struct Seen {
  base::Bytes greeting;
  base::Bytes request;
};

// Appends exactly n bytes to what `into` already holds, so one request can be gathered over
// several reads. The buffer pointer is taken after the resize because growing the vector may move
// its storage; a connection that ends early makes the read throw.
base::Task<void> read_n(tcp::socket& s, base::Bytes& into, std::size_t n) {
  const std::size_t at = into.size();
  into.resize(at + n);
  co_await asio::async_read(s, asio::buffer(into.data() + at, n), asio::use_awaitable);
}

// Plays the proxy for a single connection. The script is a copy owned by the coroutine, while
// `acceptor` and `seen` are the caller's and are used by reference as the exchange proceeds.
base::Task<void> serve_one(tcp::acceptor& acceptor, Script script, Seen& seen) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  if (script.silent) {
    std::array<std::uint8_t, 64> sink{};
    // Takes in some of the greeting but answers nothing. With as_tuple a read error comes back as
    // a value instead of an exception, so the stub goes on to the wait, during which the socket
    // stays open and the dialer sees no end of stream.
    co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    co_await base::sleep_for(5s);
    co_return;
  }
  co_await read_n(sock, seen.greeting, 3);
  co_await asio::async_write(sock, asio::buffer(script.method_reply), asio::use_awaitable);
  // After any other method reply the stub hangs up, so a case that fails here needs no connect
  // reply and leaves `request` empty.
  if (script.method_reply != base::Bytes{5, 0}) co_return;
  co_await read_n(sock, seen.request, 4);
  // The fourth request byte is the address form and decides how much is still to come: 4 + 2 bytes
  // for IPv4, 16 + 2 for IPv6, the 2 being the port.
  switch (seen.request[3]) {
    case 1:
      co_await read_n(sock, seen.request, 4 + 2);
      break;
    case 4:
      co_await read_n(sock, seen.request, 16 + 2);
      break;
    default:
      co_await read_n(sock, seen.request, 1);
      // The byte just read is the name's length. For the 21 letters and dots of
      // "relay.example.invalid" this reads 23 more bytes, 28 in the whole request.
      co_await read_n(sock, seen.request, seen.request.back() + 2U);
  }
  co_await asio::async_write(sock, asio::buffer(script.connect_reply), asio::use_awaitable);
  // Sent straight after the connect reply, so both may reach the dialer together; if it read too
  // much or too little of the reply, the target's text would arrive damaged.
  co_await asio::async_write(sock, asio::buffer(script.from_target), asio::use_awaitable);
}

struct Outcome {
  TransportResult<std::string> result = std::string();  // what the target sent, or the error
  Seen seen;
  std::chrono::steady_clock::duration took{};
};

// Performs one dial through a fresh stub and blocks until it is done. On success the target's text
// is read as well, and since the stub sends that text only after recording the request, `seen` is
// complete by then.
Outcome dial_through_stub(Script script, std::string host, std::uint16_t port,
                          ProxyTiming timing = {}) {
  Outcome out;
  base::block_on([&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back for the proxy address. The
    // acceptor listens from here on, so the dial can connect even before the stub has reached its
    // accept.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // With detached, an exception in the stub, such as a write failing because the dialer has hung
    // up, is dropped and does not end the test.
    asio::co_spawn(ex, serve_one(acceptor, script, out.seen), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    auto sock = co_await KeloProxyDialer::socks5(proxy, timing).dial_tcp(host, port);
    out.took = std::chrono::steady_clock::now() - start;
    if (!sock) {
      out.result = std::unexpected(sock.error());
      // A dial can fail before it connects, for example on a host that is too long; closing the
      // acceptor ends an accept that is still waiting.
      acceptor.close();
      co_return;
    }
    // The read completes only when the buffer is full, so its size must match the text the stub
    // sends.
    std::string got(script.from_target.size(), '\0');
    co_await asio::async_read(*sock, asio::buffer(got), asio::use_awaitable);
    out.result = got;
  }());
  return out;
}

TEST(KeloProxyDialer, DefaultPointsAtTheLocalRelayProxy) {
  const auto d = KeloProxyDialer::default_kelo_socks5();
  EXPECT_EQ(d.proxy_addr(), "127.0.0.1:18080");
  EXPECT_EQ(d.timeout(), 10s);
  EXPECT_EQ(KeloProxyDialer::socks5("[::1]:1080").proxy_addr(), "[::1]:1080");
}

TEST(KeloProxyDialer, SendsAddressFormsAndNamesUnresolved) {
  struct Case {
    std::string host;
    base::Bytes request;
  };
  const Case cases[] = {
      {"192.0.2.10", {5, 1, 0, 1, 192, 0, 2, 10, 0x6f, 0x11}},
      {"2001:db8::1",
       {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x6f, 0x11}},
      {"relay.example.invalid",
       {5,   1,   0,   3,   21,  'r', 'e', 'l', 'a', 'y', '.', 'e', 'x',  'a',
        'm', 'p', 'l', 'e', '.', 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0x6f, 0x11}},
  };
  for (const auto& c : cases) {
    // Port 28433 is 0x6f11, high byte first in the expected requests: 0x6f, 0x11.
    const auto out = dial_through_stub(Script{}, c.host, 28433);
    ASSERT_TRUE(out.result.has_value()) << c.host << ": " << out.result.error().message();
    EXPECT_EQ(*out.result, "hello from target");
    EXPECT_EQ(out.seen.greeting, (base::Bytes{5, 1, 0}));
    EXPECT_EQ(out.seen.request, c.request) << c.host;
  }
}

// The dialer has to consume the bound address without using it. The forms here are IPv6, a
// four-letter domain and an empty domain, where length 0 still leaves two port bytes to read.
TEST(KeloProxyDialer, SkipsEveryBoundAddressForm) {
  const base::Bytes replies[] = {
      {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
      {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80},
      {5, 0, 0, 3, 0, 0, 80},
  };
  for (const auto& reply : replies) {
    Script s;
    s.connect_reply = reply;
    const auto out = dial_through_stub(s, "192.0.2.10", 80);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    EXPECT_EQ(*out.result, "hello from target");  // nothing of the reply left in the stream
  }
}

// The expected texts are compared in full, so changing the wording of an error means changing it
// here too. Codes appear in decimal: reply 0x42 is reported as 66.
TEST(KeloProxyDialer, RefusalsAndMalformedRepliesAreProxyErrors) {
  struct Case {
    base::Bytes method_reply;
    base::Bytes connect_reply;
    std::string error;
  };
  const Case cases[] = {
      {{5, 0xFF}, {}, "proxy error: SOCKS5 connect: no acceptable authentication methods"},
      {{5, 2}, {}, "proxy error: SOCKS5 connect: unsupported authentication method 2"},
      {{4, 0}, {}, "proxy error: SOCKS5 connect: invalid SOCKS version 4 in method reply"},
      {{5, 0}, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "proxy error: SOCKS5 connect: connection refused"},
      {{5, 0},
       {5, 2, 0, 1, 0, 0, 0, 0, 0, 0},
       "proxy error: SOCKS5 connect: connection not allowed by ruleset"},
      {{5, 0},
       {5, 0x42, 0, 1, 0, 0, 0, 0, 0, 0},
       "proxy error: SOCKS5 connect: unknown reply code 66"},
      {{5, 0},
       {5, 0, 0, 9, 0, 0},
       "proxy error: SOCKS5 connect: invalid address type 9 in connect reply"},
      {{5, 0},
       {1, 0, 0, 1},
       "proxy error: SOCKS5 connect: invalid SOCKS version 1 in connect reply"},
  };
  for (const auto& c : cases) {
    Script s;
    s.method_reply = c.method_reply;
    s.connect_reply = c.connect_reply;
    const auto out = dial_through_stub(s, "192.0.2.10", 80);
    ASSERT_FALSE(out.result.has_value()) << c.error;
    EXPECT_EQ(out.result.error().kind(), TransportError::Kind::proxy);
    EXPECT_EQ(out.result.error().message(), c.error);
  }
  // A reply cut short: the proxy closes after part of the bound address.
  Script cut;
  // Address form 1 calls for six more bytes and only one follows. The target's text must be empty
  // too, as its first five letters would otherwise fill the gap and the reply would look whole.
  cut.connect_reply = {5, 0, 0, 1, 127};
  cut.from_target.clear();
  const auto out = dial_through_stub(cut, "192.0.2.10", 80);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(
      out.result.error().message().rfind("proxy error: SOCKS5 connect: reading connect reply", 0),
      0U)
      << out.result.error().message();
}

TEST(KeloProxyDialer, UnreachableOrInvalidProxyIsAProxyError) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor goes out of scope after this, leaving a port on which nothing listens, so that
    // connecting to it is refused.
    closed_port = a.local_endpoint().port();
  }
  for (const std::string& proxy :
       {"127.0.0.1:" + std::to_string(closed_port), std::string("no-port"), std::string("[::1:80"),
        std::string("127.0.0.1:99999")}) {
    // An optional, because tcp::socket has no default constructor and the result is only made
    // inside the coroutine.
    std::optional<TransportResult<tcp::socket>> r;
    base::block_on([&]() -> base::Task<void> {
      r.emplace(co_await KeloProxyDialer::socks5(proxy).dial_tcp("192.0.2.1", 80));
    }());
    ASSERT_FALSE(r->has_value()) << proxy;
    EXPECT_EQ(r->error().kind(), TransportError::Kind::proxy) << proxy;
    EXPECT_EQ(r->error().message().rfind("proxy error: SOCKS5 connect: ", 0), 0U);
  }
  // The request gives a domain's length in one byte, so 255 is the longest that fits and 256 must
  // be refused.
  const auto too_long = dial_through_stub(Script{}, std::string(256, 'a'), 80);
  ASSERT_FALSE(too_long.result.has_value());
  EXPECT_EQ(too_long.result.error().kind(), TransportError::Kind::proxy);
}

TEST(KeloProxyDialer, SilentProxyTimesOut) {
  Script silent;
  silent.silent = true;
  const auto out = dial_through_stub(silent, "192.0.2.10", 80, ProxyTiming{200ms});
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind(), TransportError::Kind::timeout);
  EXPECT_EQ(out.result.error().message(), "operation timed out: SOCKS5 proxy connect timed out");
  // The lower bound shows that the limit was waited out, the upper one that the dial did not last
  // for the stub's five seconds.
  EXPECT_GE(out.took, 200ms);
  EXPECT_LT(out.took, 4s);
}

}  // namespace
}  // namespace tarnwick::transport
