#include "transport/quic/quic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/testing.hpp"
#include "crypto/identity.hpp"
#include "crypto/tls.hpp"
#include "tests/support/udp_flood.hpp"
#include "tests/support/udp_relay.hpp"
#include "transport/quic/quic_core.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using protocol::ConnectionPath;
using test_support::loopback_at;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

UdpEndpoint v4_loopback(std::uint16_t port) {
  return UdpEndpoint(asio::ip::make_address("127.0.0.1"), port);
}

struct Peer {
  std::shared_ptr<const crypto::IdentityKeypair> identity;
  KeloBeamEndpoint endpoint;
  std::optional<MuxUdpHandle> mux;
  std::uint16_t port = 0;
  UdpEndpoint addr() const { return v4_loopback(port); }
};

class QuicTest : public ::testing::Test {
 protected:
  asio::thread_pool pool_{4};
  std::vector<KeloBeamEndpoint> endpoints_;

  // Closed endpoints finish their closing periods and stop; the pool then runs dry, so nothing
  // is left behind (the sanitizer build checks for leaks).
  void TearDown() override {
    for (const auto& ep : endpoints_) ep.close({});
    endpoints_.clear();
    pool_.join();
  }

  // Bound to `local` when given (an address of 127.0.0.0/8, say), else dual-stack on any.
  Peer make_peer(KeloBeamConfig config = {}, std::optional<UdpEndpoint> local = std::nullopt) {
    Peer p;
    auto id = crypto::IdentityKeypair::generate();
    EXPECT_TRUE(id.has_value());
    p.identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto sock = local ? quic::bind_udp_socket(*local) : bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock.has_value());
    auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), p.identity, std::move(config), pool_.get_executor());
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message());
    p.endpoint = std::move(bound->first);
    p.mux.emplace(std::move(bound->second));
    endpoints_.push_back(p.endpoint);
    p.port = p.endpoint.local_addr()->port();
    return p;
  }

  // Runs `task` on a strand of the pool (awaitable operators need one on a multi-threaded
  // context); fails the test (and returns nullopt) after `limit`.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 10s) {
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) ADD_FAILURE() << "operation timed out";
    return r;
  }

  // Connects a to b and accepts on b: (client session, server session).
  std::pair<QuicSession, QuicSession> session(const Peer& a, const Peer& b,
                                              std::optional<std::string> pin = std::nullopt) {
    auto both = run([&]() -> Task<std::pair<TransportResult<QuicSession>,
                                            TransportResult<std::optional<QuicSession>>>> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (a.endpoint.connect(b.addr(), pin, ConnectionPath::DirectUrl) &&
                         b.endpoint.accept());
      co_return std::make_pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    }());
    if (!both) throw std::runtime_error("no session");
    EXPECT_TRUE(both->first) << both->first.error().message();
    EXPECT_TRUE(both->second && *both->second)
        << (both->second ? "closed" : both->second.error().message());
    // Ends the test here (failed, as above) rather than have it use sessions that do not exist.
    if (!both->first || !both->second || !*both->second) throw std::runtime_error("no session");
    return {std::move(*both->first), std::move(**both->second)};
  }
};

Task<TransportResult<Bytes>> read_all(QuicRecvStream& rx, std::size_t chunk = 65536) {
  Bytes out;
  Bytes buf(chunk);
  for (;;) {
    auto r = co_await rx.read(buf);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
}

TEST_F(QuicTest, ClassifiesRemotePathsAfterUnmapping) {
  struct Case {
    const char* addr;
    ConnectionPath path;
  };
  const Case cases[] = {
      {"10.1.2.3", ConnectionPath::LanDirect},
      {"127.0.0.1", ConnectionPath::LanDirect},
      {"172.15.0.1", ConnectionPath::DirectUrl},
      {"172.16.0.1", ConnectionPath::LanDirect},
      {"172.31.255.255", ConnectionPath::LanDirect},
      {"172.32.0.1", ConnectionPath::DirectUrl},
      {"192.168.1.2", ConnectionPath::LanDirect},
      {"169.254.1.1", ConnectionPath::LanDirect},
      {"8.8.8.8", ConnectionPath::DirectUrl},
      {"::1", ConnectionPath::LanDirect},
      {"fe80::1", ConnectionPath::Ipv6Direct},
      {"fd00::1", ConnectionPath::Ipv6Direct},
      {"2001:db8::1", ConnectionPath::Ipv6Direct},
      // The dual-stack socket's view of IPv4 peers: classified as the IPv4 address.
      {"::ffff:192.168.1.2", ConnectionPath::LanDirect},
      {"::ffff:127.0.0.1", ConnectionPath::LanDirect},
      {"::ffff:8.8.8.8", ConnectionPath::DirectUrl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quic::classify_remote_path(UdpEndpoint(asio::ip::make_address(c.addr), 1)), c.path)
        << c.addr;
  }
}

TEST(QuicBind, BindsNonBlockingDualStackSockets) {
  auto v4 = quic::bind_udp_socket(v4_loopback(0));
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_FALSE(v4->is_ipv6());
  EXPECT_NE(v4->local_endpoint()->port(), 0);
  EXPECT_NE(::fcntl(v4->native_handle(), F_GETFL) & O_NONBLOCK, 0);

  auto v6 = quic::bind_udp_socket(UdpEndpoint(asio::ip::udp::v6(), 0));
  ASSERT_TRUE(v6) << v6.error().message();
  int v6only = 1;
  socklen_t len = sizeof(v6only);
  ::getsockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  EXPECT_EQ(v6only, 0);

  // An address this host does not have: the system's error comes back.
  auto foreign = quic::bind_udp_socket(UdpEndpoint(asio::ip::make_address("192.0.2.1"), 0));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), std::errc::address_not_available);
}

// A program may keep the datagram handle an endpoint came with after the endpoint, and after the
// context the endpoint was made on: the socket stays usable and goes without touching freed state
// (the sanitizer build sees the difference).
TEST(QuicBind, TheHandleOutlivesItsEndpointAndTheCallersContext) {
  auto id = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(id);
  auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
  std::optional<MuxUdpHandle> kept;
  std::uint16_t port = 0;
  {
    asio::io_context ctx;
    auto sock = quic::bind_udp_socket(v4_loopback(0));
    ASSERT_TRUE(sock);
    auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(std::move(*sock), identity, {},
                                                               ctx.get_executor());
    ASSERT_TRUE(bound) << bound.error().message();
    port = bound->first.local_addr()->port();
    kept.emplace(std::move(bound->second));
    bound->first.close({});
  }
  const auto addr = kept->local_addr();
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(addr->port(), port);
  kept.reset();
}

// A caller's frame waiting for an endpoint operation holds that operation's cancellation
// forwarder; the frame may be destroyed after the endpoint and its threads are gone (a program's
// context torn down last). Nothing of the endpoint's freed context may be touched then.
TEST(QuicBind, ACallersWaitingFrameMayGoAfterTheEndpointAndItsThreads) {
  auto id = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(id);
  auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
  std::optional<asio::cancellation_signal> cancel(std::in_place);
  std::optional<asio::io_context> caller(std::in_place);
  std::optional<KeloBeamEndpoint> endpoint;
  {
    auto sock = quic::bind_udp_socket(v4_loopback(0));
    ASSERT_TRUE(sock);
    auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(std::move(*sock), identity, {},
                                                               caller->get_executor());
    ASSERT_TRUE(bound) << bound.error().message();
    endpoint.emplace(std::move(bound->first));
  }
  auto frame = [](KeloBeamEndpoint ep) -> Task<void> { (void)co_await ep.accept(); };
  asio::co_spawn(*caller, frame(*endpoint),
                 asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  caller->run_for(50ms);
  endpoint->close({});
  endpoint.reset();
  // The endpoint's answer waits in the caller's queue, which is never run again.
  std::this_thread::sleep_for(200ms);
  quic::stop_endpoint_threads(*caller);
  caller.reset();
  cancel.reset();
}

TEST_F(QuicTest, SessionCarriesVerifiedDataBothWaysWithPeerKeys) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  EXPECT_EQ(client.path, ConnectionPath::DirectUrl);
  EXPECT_EQ(server.path, ConnectionPath::LanDirect);  // 127.0.0.1 seen through the v6 socket
  EXPECT_TRUE(client.connection.is_client());
  EXPECT_FALSE(server.connection.is_client());
  // Each side sees the other's certificate key: the engine binds the Hello to it.
  ASSERT_TRUE(client.connection.peer_public_key());
  ASSERT_TRUE(server.connection.peer_public_key());
  EXPECT_EQ(*client.connection.peer_public_key(), b.identity->public_key_bytes());
  EXPECT_EQ(*server.connection.peer_public_key(), a.identity->public_key_bytes());
  EXPECT_EQ(client.connection.peer_certificates().size(), 1u);

  // 3 MiB (beyond one stream window of buffering) each way, echoed and compared.
  const Bytes payload = random_bytes(3 * 1024 * 1024 + 17, 1);
  auto echoed = run(
      [&]() -> Task<TransportResult<Bytes>> {
        using namespace asio::experimental::awaitable_operators;
        auto echo = [&]() -> Task<TransportResult<void>> {
          Bytes buf(40000);
          for (;;) {
            auto r = co_await server.control_recv.read(buf);
            if (!r) co_return std::unexpected(r.error());
            if (!*r) break;
            auto w = co_await server.control_send.write_all(base::ByteView(buf.data(), **r));
            if (!w) co_return w;
          }
          co_return server.control_send.finish();
        };
        auto send = [&]() -> Task<TransportResult<void>> {
          auto w = co_await client.control_send.write_all(payload);
          if (!w) co_return w;
          co_return client.control_send.finish();
        };
        auto r = co_await (echo() && send() && read_all(client.control_recv));
        if (!std::get<0>(r)) co_return std::unexpected(std::get<0>(r).error());
        if (!std::get<1>(r)) co_return std::unexpected(std::get<1>(r).error());
        co_return std::move(std::get<2>(r));
      }(),
      30s);
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(*echoed) << echoed->error().message();
  EXPECT_TRUE(**echoed == payload);

  const QuicPathStats st = client.connection.stats();
  EXPECT_GT(st.bytes_sent, payload.size());
  EXPECT_GT(st.bytes_received, payload.size());
  // A loopback path: packets as large as the interface takes, none larger.
  EXPECT_GT(st.path_mtu, 1200);
  EXPECT_LE(st.path_mtu, 65000);
  EXPECT_GT(st.packets_sent, payload.size() / st.path_mtu);
  EXPECT_GT(st.smoothed_rtt.count(), 0);
  EXPECT_GT(st.congestion_window, 0u);
}

TEST_F(QuicTest, BothRolesOnOneSocketAtOnce) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto r = run([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [ab, ba, at_b, at_a] =
        co_await (a.endpoint.connect(b.addr(), std::nullopt, ConnectionPath::DirectUrl) &&
                  b.endpoint.connect(UdpEndpoint(asio::ip::make_address("::1"), a.port),
                                     std::nullopt, ConnectionPath::Ipv6Direct) &&
                  b.endpoint.accept() && a.endpoint.accept());
    if (!ab || !ba || !at_b || !*at_b || !at_a || !*at_a) co_return false;
    // Four streams, four directions of data over two connections sharing both sockets.
    const Bytes one = random_bytes(100000, 2), two = random_bytes(90000, 3);
    auto w1 = co_await ab->control_send.write_all(one);
    auto w2 = co_await ba->control_send.write_all(two);
    (void)ab->control_send.finish();
    (void)ba->control_send.finish();
    auto got_b = co_await read_all((*at_b)->control_recv);
    auto got_a = co_await read_all((*at_a)->control_recv);
    co_return w1&& w2&& got_b&& got_a&&* got_b == one&&* got_a == two &&
        (*at_a)->path == ConnectionPath::LanDirect;
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(QuicTest, FingerprintPinAcceptedAndRefused) {
  Peer a = make_peer();
  Peer b = make_peer();
  const std::string fp = b.identity->fingerprint();
  auto [client, server] = session(a, b, fp.substr(0, 8));
  EXPECT_TRUE(client.connection);

  auto refused =
      run(a.endpoint.connect(b.addr(), std::string("ffffffff"), ConnectionPath::DirectUrl));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  const QuicConnectionError* err = refused->error().quic_connection_error();
  ASSERT_NE(err, nullptr) << refused->error().message();
  EXPECT_EQ(err->reason, QuicConnectionError::Reason::crypto);
  EXPECT_EQ(err->tls_alert, 42);
  // The server's side of that handshake failed too: accept reports it for that attempt.
  auto failed = run(b.endpoint.accept());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), TransportError::Kind::quic_connection)
      << failed->error().message();

  // The refused attempt leaves the endpoints usable.
  auto again = session(a, b, fp);
  EXPECT_TRUE(again.first.connection);
}

// A server name that is no DNS name is refused before anything is sent.
TEST_F(QuicTest, InvalidServerNameIsRefusedBeforeSending) {
  asio::ip::udp::socket listener(pool_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const UdpEndpoint to = v4_loopback(listener.local_endpoint().port());
  for (const char* name : {"bad name", "a..b", "-edge.example", "x\x01y", "caf\xc3\xa9.example",
                           "edge-.example", "a_b.example"}) {
    KeloBeamConfig config;
    config.server_name = name;
    Peer a = make_peer(config);
    auto r = run(a.endpoint.connect(to, std::nullopt, ConnectionPath::DirectUrl));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << name;
    const QuicConnectError* err = r->error().quic_connect_error();
    ASSERT_NE(err, nullptr) << r->error().message();
    EXPECT_EQ(err->reason, QuicConnectError::Reason::invalid_server_name) << name;
  }
  listener.non_blocking(true);
  std::array<std::uint8_t, 2048> buf{};
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  listener.receive_from(asio::buffer(buf), from, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  // Names with digits, capitals, a trailing dot, or an address literal are taken.
  for (const char* name : {"edge.example.", "127.0.0.1", "x1", "EDGE.Example"}) {
    KeloBeamConfig config;
    config.server_name = name;
    Peer a = make_peer(config);
    Peer b = make_peer();
    auto [client, server] = session(a, b);
    EXPECT_TRUE(client.connection) << name;
  }
}

// A client that opens the first stream itself and writes what it likes.
struct FirstByteCase {
  std::optional<std::uint8_t> byte;  // nullopt: finish without writing
  TransportError::Kind accept_error;
  std::uint64_t close_code;
  std::string close_reason;
};

TEST_F(QuicTest, FirstByteRefusals) {
  Peer a = make_peer();
  Peer b = make_peer();
  const FirstByteCase cases[] = {
      {3, TransportError::Kind::unexpected_message, 1, "expected control stream 0"},
      {9, TransportError::Kind::protocol, 0, ""},
      {std::nullopt, TransportError::Kind::quic_read_exact, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = run(
        [&]() -> Task<std::pair<TransportResult<std::optional<QuicSession>>, QuicConnectionError>> {
          auto conn = co_await a.endpoint.connect_bare(b.addr(), std::nullopt);
          EXPECT_TRUE(conn);
          auto bi = co_await conn->open_bi();
          EXPECT_TRUE(bi);
          if (c.byte) {
            const std::uint8_t byte = *c.byte;
            EXPECT_TRUE(co_await bi->send.write_all(base::ByteView(&byte, 1)));
          }
          // Once a byte is out the server may have refused it and closed before the end goes.
          const auto finished = bi->send.finish();
          if (!c.byte) {
            EXPECT_TRUE(finished);
          }
          auto accepted = co_await b.endpoint.accept();
          // The server drops (or closes) the connection; the client sees how.
          auto why = co_await conn->closed();
          co_return std::make_pair(std::move(accepted), std::move(why));
        }());
    ASSERT_TRUE(r);
    auto& [accepted, why] = *r;
    ASSERT_FALSE(accepted) << "byte " << int(c.byte.value_or(255));
    EXPECT_EQ(accepted.error().kind(), c.accept_error) << accepted.error().message();
    EXPECT_EQ(why.reason, QuicConnectionError::Reason::application_closed);
    EXPECT_EQ(why.code, c.close_code);
    EXPECT_EQ(why.detail, c.close_reason);
    if (c.byte == 3) {
      EXPECT_EQ(accepted.error().message(),
                "unexpected message: expected CH-0 control stream header, got 3");
    }
  }
  // The endpoint still accepts well-behaved sessions afterwards.
  auto ok = session(a, b);
  EXPECT_TRUE(ok.second.connection);
}

// A peer that completes the handshake and opens nothing: its attempt ends as a time-out once
// kControlHeaderTimeout has passed since its handshake (the wait a host gives the hello, so a
// silent peer lives no longer than one that sends only the header byte), and it is dropped.
TEST_F(QuicTest, APeerThatOpensNoControlStreamIsDroppedAtTheHeaderWait) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto r = run(
      [&]() -> Task<std::pair<TransportResult<std::optional<QuicSession>>, double>> {
        auto conn = co_await a.endpoint.connect_bare(b.addr(), std::nullopt);
        EXPECT_TRUE(conn);
        auto accepted = co_await b.endpoint.accept();
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            conn->established_at())
                                  .count();
        co_return std::make_pair(std::move(accepted), waited);
      }(),
      30s);
  ASSERT_TRUE(r);
  auto& [accepted, waited] = *r;
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), TransportError::Kind::timeout) << accepted.error().message();
  EXPECT_GE(waited, std::chrono::duration<double>(kControlHeaderTimeout).count() - 0.5);
}

TEST_F(QuicTest, DatagramsBothWaysAndTheirLimits) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  // A server connection takes datagrams only once the application admitted its peer.
  server.connection.mark_admitted();
  // 1200-byte packets, 16-byte CIDs: 1200 - (1 + 16 + 4 + 16 + 3). A loopback path's packets
  // grow once probed, its datagrams keep this size (PacketSizeFollowsWhatThePathCarries).
  ASSERT_EQ(client.connection.max_datagram_size(), 1160u);
  ASSERT_EQ(server.connection.max_datagram_size(), 1160u);

  auto too_big = client.connection.send_datagram(base::SharedBytes(Bytes(1161, 7)));
  ASSERT_FALSE(too_big);
  ASSERT_NE(too_big.error().quic_datagram_error(), nullptr);
  EXPECT_EQ(too_big.error().quic_datagram_error()->reason, QuicDatagramError::Reason::too_large);

  constexpr int kCount = 200;
  auto got = run([&]() -> Task<std::vector<Bytes>> {
    std::vector<Bytes> seen;
    // One at a time, each sent again if it does not arrive: datagrams are unreliable, and a
    // loaded machine drops bursts on loopback, so only what arrives is checked, not how many.
    for (int i = 0; i < kCount; ++i) {
      for (int attempt = 0; attempt < 3 && seen.size() == static_cast<std::size_t>(i); ++attempt) {
        Bytes d = random_bytes(i % 2 ? 1160 : 1 + i, static_cast<std::uint32_t>(i));
        EXPECT_TRUE(client.connection.send_datagram(base::SharedBytes(std::move(d))));
        for (;;) {
          auto got = co_await base::with_timeout(server.connection.read_datagram(), 2s);
          if (!got || !*got) break;
          Bytes bytes = (*got)->to_vector();
          // A copy of the one before that was only late, not lost.
          if (!seen.empty() && bytes == seen.back()) continue;
          seen.push_back(std::move(bytes));
          break;
        }
      }
      if (seen.size() != static_cast<std::size_t>(i) + 1) break;
    }
    // An empty datagram goes through too.
    EXPECT_TRUE(client.connection.send_datagram(base::SharedBytes(Bytes{})));
    auto empty = co_await base::with_timeout(server.connection.read_datagram(), 1s);
    EXPECT_TRUE(empty && *empty && (*empty)->empty());
    // And back the other way.
    EXPECT_TRUE(server.connection.send_datagram(base::SharedBytes(Bytes{1, 2, 3})));
    auto back = co_await client.connection.read_datagram();
    if (back) seen.push_back(back->to_vector());
    co_return seen;
  }());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), kCount + 1u);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ((*got)[i], random_bytes(i % 2 ? 1160 : 1 + i, static_cast<std::uint32_t>(i)));
  }
  EXPECT_EQ(got->back(), (Bytes{1, 2, 3}));

  client.connection.close(0, {});
  auto lost = run([&]() -> Task<TransportResult<void>> {
    co_await client.connection.closed();
    co_return client.connection.send_datagram(base::SharedBytes(Bytes{1}));
  }());
  ASSERT_TRUE(lost);
  ASSERT_FALSE(*lost);
  EXPECT_EQ(lost->error().quic_datagram_error()->reason,
            QuicDatagramError::Reason::connection_lost);
  EXPECT_FALSE(client.connection.max_datagram_size());
}

TEST_F(QuicTest, CloseCodesReachThePeerAndEndpointCloseEndsAccept) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [c1, s1] = session(a, b);
  c1.connection.close(7, base::as_bytes("bye"));
  auto why = run(s1.connection.closed());
  ASSERT_TRUE(why);
  EXPECT_EQ(why->reason, QuicConnectionError::Reason::application_closed);
  EXPECT_EQ(why->code, 7u);
  EXPECT_EQ(why->detail, "bye");
  // Reads on the closed connection fail instead of hanging.
  auto read = run([&]() -> Task<bool> {
    Bytes buf(10);
    auto r = co_await s1.control_recv.read(buf);
    co_return !r && r.error().kind() == TransportError::Kind::quic_read;
  }());
  EXPECT_TRUE(read && *read);
  auto dgram = run(s1.connection.read_datagram());
  ASSERT_TRUE(dgram);
  ASSERT_FALSE(*dgram);
  EXPECT_EQ(dgram->error().kind(), TransportError::Kind::quic_connection);

  auto [c2, s2] = session(a, b);
  b.endpoint.close(base::as_bytes("engine-shutdown"));
  auto why2 = run(c2.connection.closed());
  ASSERT_TRUE(why2);
  EXPECT_EQ(why2->reason, QuicConnectionError::Reason::application_closed);
  EXPECT_EQ(why2->code, 0u);
  EXPECT_EQ(why2->detail, "engine-shutdown");
  auto after = run(b.endpoint.accept());
  ASSERT_TRUE(after);
  ASSERT_TRUE(*after);
  EXPECT_FALSE(**after);  // none: the endpoint is closed
  auto refused = run(b.endpoint.connect(a.addr(), std::nullopt, ConnectionPath::DirectUrl));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST_F(QuicTest, IdleTimeoutClosesAndKeepAliveKeepsOpen) {
  // The idle time-out bounds the handshake too (each gap between its packets): under a sanitizer
  // on a loaded machine one flight's cryptography alone can take longer than 400 ms.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr std::chrono::milliseconds kIdle = 2500ms;
#else
  constexpr std::chrono::milliseconds kIdle = 400ms;
#endif
  KeloBeamConfig idle;
  idle.idle_timeout = kIdle;
  idle.keep_alive_interval = 0ms;
  KeloBeamConfig alive = idle;
  alive.keep_alive_interval = 100ms;

  Peer a = make_peer(idle);
  Peer b = make_peer(idle);
  auto [client, server] = session(a, b);
  const auto start = std::chrono::steady_clock::now();
  auto why = run(client.connection.closed(), kIdle + 5s);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->reason, QuicConnectionError::Reason::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle - 50ms);

  Peer c = make_peer(alive);
  Peer d = make_peer(alive);
  auto [kept, other] = session(c, d);
  auto still = run(
      [&]() -> Task<bool> {
        co_return !co_await base::with_timeout(kept.connection.closed(), kIdle * 15 / 4);
      }(),
      kIdle * 4 + 5s);
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
  EXPECT_FALSE(kept.connection.close_reason());
}

TEST_F(QuicTest, StreamResetStopAndUniStreams) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  auto r = run([&]() -> Task<bool> {
    // Uni stream with data and FIN.
    auto uni = co_await client.connection.open_uni();
    EXPECT_TRUE(uni);
    const Bytes data = random_bytes(50000, 9);
    EXPECT_TRUE(co_await uni->write_all(data));
    EXPECT_TRUE(uni->finish());
    auto in = co_await server.connection.accept_uni();
    EXPECT_TRUE(in);
    auto got = co_await read_all(*in);
    EXPECT_TRUE(got && *got == data);

    // RESET_STREAM reaches the reader with its code.
    auto reset_me = co_await client.connection.open_uni();
    EXPECT_TRUE(co_await reset_me->write_all(random_bytes(1000, 1)));
    EXPECT_TRUE(reset_me->reset(2));
    auto in2 = co_await server.connection.accept_uni();
    EXPECT_TRUE(in2);
    Bytes buf(100000);
    TransportResult<std::optional<std::size_t>> rr{std::optional<std::size_t>(0)};
    do {
      rr = co_await in2->read(buf);
    } while (rr && *rr);
    EXPECT_TRUE(!rr);
    const QuicReadError* re = rr ? nullptr : rr.error().quic_read_error();
    EXPECT_TRUE(re && re->reason == QuicReadError::Reason::reset && re->code == 2);

    // STOP_SENDING makes the writer fail.
    auto bi = co_await client.connection.open_bi();
    const Bytes one_byte(1, 1);
    EXPECT_TRUE(co_await bi->send.write_all(one_byte));
    auto peer_bi = co_await server.connection.accept_bi();
    EXPECT_TRUE(peer_bi);
    EXPECT_TRUE(peer_bi->recv.stop(5));
    TransportResult<void> w{};
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await bi->send.write_all(random_bytes(10000, i));
      co_await base::sleep_for(5ms);
    }
    EXPECT_TRUE(!w);
    const QuicWriteError* we = w ? nullptr : w.error().quic_write_error();
    // ngtcp2 0.12.1 resets a stopped stream on its own and does not tell the STOP_SENDING code.
    EXPECT_TRUE(we && we->reason == QuicWriteError::Reason::stopped);
    co_return true;
  }());
  EXPECT_TRUE(r && *r);
}

// Small writes complete before they reach the connection; when the stream's buffer is full they
// wait there, in order, and a finish or a dropped stream given meanwhile ends the stream after
// them, not before.
TEST_F(QuicTest, WritesThatDidNotWaitKeepTheirOrderAndPrecedeTheEnd) {
  KeloBeamConfig narrow;
  narrow.stream_receive_window = 64 << 10;
  Peer a = make_peer();
  Peer b = make_peer(narrow);
  auto [client, server] = session(a, b);
  auto pattern = [](std::size_t from, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 / 3);
    return out;
  };
  auto r = run([&]() -> Task<bool> {
    for (const bool drop : {false, true}) {
      auto tx = co_await client.connection.open_uni();
      EXPECT_TRUE(tx);
      if (!tx) co_return false;
      // Fills the sender's buffer: the peer's window lets little of it go.
      std::size_t total = 2 << 20;
      EXPECT_TRUE(co_await tx->write_all(pattern(0, total)));
      // As many small writes as may be in flight at once, so that none of them waits here.
      for (int i = 0; i < 32; ++i) {
        const std::size_t n = 5000 + static_cast<std::size_t>(i);
        EXPECT_TRUE(co_await tx->write_all(pattern(total, n)));
        total += n;
      }
      if (drop) {
        *tx = QuicSendStream();
      } else {
        EXPECT_TRUE(tx->finish());
      }
      auto rx = co_await server.connection.accept_uni();
      EXPECT_TRUE(rx);
      if (!rx) co_return false;
      auto got = co_await read_all(*rx);
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_EQ(got ? got->size() : 0, total) << "drop " << drop;
      EXPECT_TRUE(got && *got == pattern(0, total)) << "drop " << drop;
    }
    // Once the connection is being closed here, a write no longer completes before reaching it.
    auto last = co_await client.connection.open_uni();
    EXPECT_TRUE(last);
    if (!last) co_return false;
    client.connection.close(0, {});
    EXPECT_FALSE(co_await last->write_all(pattern(0, 10)));
    co_return true;
  }());
  EXPECT_TRUE(r && *r);
}

// A writer on the connection's own strand sends at once rather than posting there; a write of
// the same stream posted from elsewhere and still queued on the strand must go first all the same.
TEST_F(QuicTest, AWriteOnTheConnectionsOwnStrandStaysBehindOnesQueuedThere) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  auto tx = run(client.connection.open_uni());
  ASSERT_TRUE(tx && *tx);
  QuicSendStream& stream = **tx;
  const Bytes first(1000, 'A'), second(1000, 'B');
  std::promise<void> started, posted;
  auto there = [&]() -> Task<bool> {
    // Holds the strand until the write from elsewhere is queued behind this turn.
    started.set_value();
    posted.get_future().wait();
    auto w = co_await stream.write_all(second);
    co_return w.has_value();
  };
  auto done = asio::co_spawn(client.connection.executor(), there(), asio::use_future);
  started.get_future().wait();
  auto w = run(stream.write_all(first));
  EXPECT_TRUE(w && *w);
  posted.set_value();
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(stream.finish());
  auto got = run([&]() -> Task<TransportResult<Bytes>> {
    auto rx = co_await server.connection.accept_uni();
    if (!rx) co_return std::unexpected(rx.error());
    co_return co_await read_all(*rx);
  }());
  ASSERT_TRUE(got && *got);
  Bytes want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_TRUE(**got == want);
}

// The halves of a bidirectional stream are independent: stopping the receive half leaves the
// send half writing to the end.
TEST_F(QuicTest, StoppingTheReadHalfLeavesTheSendHalfWorking) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  const Bytes reply = random_bytes(100 * 1024, 21);
  auto r = run([&]() -> Task<bool> {
    auto bi = co_await client.connection.open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return false;
    EXPECT_TRUE(co_await bi->send.write_all(Bytes(10, 1)));
    auto peer_bi = co_await server.connection.accept_bi();
    EXPECT_TRUE(peer_bi);
    if (!peer_bi) co_return false;
    EXPECT_TRUE(peer_bi->recv.stop(5));
    EXPECT_TRUE(co_await peer_bi->send.write_all(reply));
    EXPECT_TRUE(peer_bi->send.finish());
    auto got = co_await read_all(bi->recv);
    EXPECT_TRUE(got) << got.error().message();
    co_return got && *got == reply;
  }());
  EXPECT_TRUE(r && *r);
}

// Stream reads and writes that wait end exactly once: by data, by the caller's cancellation
// (which takes nothing from the stream) or by the end of the connection.
TEST_F(QuicTest, WaitingStreamOperationsEndOnceByDataCancellationOrClose) {
  using namespace asio::experimental::awaitable_operators;
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  auto r = run(
      [&]() -> Task<bool> {
        auto bi = co_await client.connection.open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return false;
        EXPECT_TRUE(co_await bi->send.write_all(Bytes(1, 0)));
        auto peer = co_await server.connection.accept_bi();
        EXPECT_TRUE(peer);
        if (!peer) co_return false;

        Bytes buf(16);
        Bytes first(1);
        EXPECT_TRUE(co_await peer->recv.read_exact(first));
        // A read cancelled while nothing is on its way takes nothing: what comes later goes to
        // the next read whole.
        for (int i = 0; i < 3; ++i) {
          EXPECT_FALSE(co_await base::with_timeout(peer->recv.read(buf), 20ms));
        }
        const Bytes data = random_bytes(3000, 4);
        EXPECT_TRUE(co_await bi->send.write_all(data));
        Bytes got_data(data.size());
        EXPECT_TRUE(co_await peer->recv.read_exact(got_data));
        EXPECT_EQ(got_data, data);

        // Reads cancelled before, while and after their data arrives (a read that completes as
        // its time runs out loses its bytes to the race): each byte reaches at most one read, in
        // order, and no cancelled read stays behind to take the bytes of a later one.
        Bytes received;
        for (int i = 1; i < 200; ++i) {
          const Bytes one(1, static_cast<std::uint8_t>(i));
          auto [w, got] = co_await (bi->send.write_all(one) &&
                                    base::with_timeout(peer->recv.read(buf),
                                                       std::chrono::microseconds(i % 8 * 40)));
          EXPECT_TRUE(w);
          if (got && *got && **got) {
            received.insert(received.end(), buf.begin(),
                            buf.begin() + static_cast<std::ptrdiff_t>(***got));
          }
        }
        const Bytes marker{0xff, 0xfe};
        EXPECT_TRUE(co_await bi->send.write_all(marker));
        while (received.size() < 2 || received[received.size() - 2] != 0xff) {
          auto got = co_await base::with_timeout(peer->recv.read(buf), 5s);
          EXPECT_TRUE(got && *got && **got);
          if (!got || !*got || !**got) co_return false;
          received.insert(received.end(), buf.begin(),
                          buf.begin() + static_cast<std::ptrdiff_t>(***got));
        }
        EXPECT_EQ(received.back(), 0xfe);
        EXPECT_TRUE(std::adjacent_find(received.begin(), received.end() - 2,
                                       std::greater_equal<>()) == received.end() - 2);

        // A write held back by a peer that reads nothing gives up when cancelled.
        const Bytes big = random_bytes(1 << 20, 5);
        bool held = false;
        for (int i = 0; i < 32 && !held; ++i) {
          held = !co_await base::with_timeout(bi->send.write_all(big), 500ms);
        }
        EXPECT_TRUE(held);

        // A waiting read and a held write both end when the peer closes the connection. The
        // write is more than the peer's stream window and our send buffer take together, so it
        // is held whatever the writes above left: on a slow machine one of them can reach its
        // time before the window is full, and a write of `big` might then still fit.
        const Bytes unsendable(KeloBeamConfig{}.stream_receive_window +
                               quic_detail::kStreamSendBuffer + 1);
        auto closer = [](QuicConnection c) -> Task<bool> {
          co_await base::sleep_for(50ms);
          c.close(9, base::as_bytes("bye"));
          co_return true;
        };
        auto [rd, wr, closed] = co_await (bi->recv.read(buf) && bi->send.write_all(unsendable) &&
                                          closer(server.connection));
        const QuicReadError* re = rd ? nullptr : rd.error().quic_read_error();
        const QuicWriteError* we = wr ? nullptr : wr.error().quic_write_error();
        EXPECT_TRUE(re && re->reason == QuicReadError::Reason::connection_lost);
        EXPECT_TRUE(we && we->reason == QuicWriteError::Reason::connection_lost)
            << (wr ? "the write completed" : wr.error().message());
        // And later calls fail at once.
        auto after = co_await base::with_timeout(bi->recv.read(buf), 5s);
        EXPECT_TRUE(after && !*after);
        co_return re && we && closed;
      }(),
      30s);
  EXPECT_TRUE(r && *r);
}

TEST_F(QuicTest, OpeningWaitsForThePeersStreamLimit) {
  KeloBeamConfig tight;
  tight.max_concurrent_uni_streams = 2;
  Peer a = make_peer();
  Peer b = make_peer(tight);
  auto [client, server] = session(a, b);
  auto r = run([&]() -> Task<bool> {
    auto s1 = co_await client.connection.open_uni();
    auto s2 = co_await client.connection.open_uni();
    EXPECT_TRUE(s1 && s2);
    // The third waits for credit.
    auto blocked = co_await base::with_timeout(client.connection.open_uni(), 300ms);
    EXPECT_TRUE(!blocked);
    const Bytes one_byte(1, 1);
    EXPECT_TRUE(co_await s1->write_all(one_byte));
    EXPECT_TRUE(s1->finish());
    auto in = co_await server.connection.accept_uni();
    auto got = co_await read_all(*in);
    EXPECT_TRUE(got && got->size() == 1);
    {
      QuicRecvStream done = std::move(*in);  // released: its slot goes back to the peer
    }
    auto third = co_await base::with_timeout(client.connection.open_uni(), 3s);
    co_return third&&* third;
  }());
  EXPECT_TRUE(r && *r);
}

// A connection nobody reads keeps only as many datagrams as its receive buffer pays for, each
// charged a fixed entry cost: a flood of empty ones stays bounded.
TEST_F(QuicTest, UnreadEmptyDatagramsStayBounded) {
  KeloBeamConfig config;
  config.datagram_receive_buffer_size = 65536;
  Peer a = make_peer();
  Peer b = make_peer(config);
  auto [client, server] = session(a, b);
  server.connection.mark_admitted();
  constexpr std::uint64_t kSent = 20000;
  constexpr std::uint64_t kKept = 65536 / quic_detail::kDatagramEntryCost;
  // Shed on either side or lost on the way.
  const auto dropped = [&] {
    const QuicPathStats up = client.connection.stats();
    return server.connection.stats().shed_datagrams + up.shed_datagrams + up.lost_datagrams;
  };
  auto counted = run(
      [&]() -> Task<std::size_t> {
        for (std::uint64_t i = 0; i < kSent; ++i) {
          EXPECT_TRUE(client.connection.send_datagram(base::SharedBytes()));
          if (i % 500 == 499) co_await base::sleep_for(1ms);
        }
        // Read once no more than the receive queue's bound are left unaccounted for: on a slow
        // machine much of the flood is still on its way long after it was sent. A queue that
        // kept more than its bound never gets there, and the reads below then find too many.
        for (auto until = std::chrono::steady_clock::now() + 20s;
             dropped() + kKept < kSent && std::chrono::steady_clock::now() < until;) {
          co_await base::sleep_for(20ms);
        }
        std::size_t n = 0;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             n + dropped() < kSent && std::chrono::steady_clock::now() < until;) {
          auto d = co_await base::with_timeout(server.connection.read_datagram(), 1s);
          if (d && !*d) break;
          if (d) ++n;
        }
        co_return n;
      }(),
      60s);
  ASSERT_TRUE(counted);
  EXPECT_GT(*counted, 0u);
  EXPECT_LE(*counted, kKept);
  // Each one sent was read, shed on either side (and counted there) or lost on the way.
  EXPECT_GT(server.connection.stats().shed_datagrams, 0u);
  EXPECT_GE(*counted + dropped(), kSent);
}

TEST_F(QuicTest, PendingIncomingConnectionsAreBounded) {
  Peer b = make_peer();
  // Nobody accepts on b, so every handshake completes and then waits in b's queue. The first
  // clients use the unvalidated room; past it they prove their address with a Retry first.
  Peer a = make_peer({}, loopback_at(1));
  Peer other = make_peer({}, loopback_at(2));
  auto connect = [&](const Peer& from, std::chrono::milliseconds limit) {
    return base::with_timeout(from.endpoint.connect(b.addr(), std::nullopt,
                                                    ConnectionPath::DirectUrl),
                              limit);
  };
  auto filled = run(
      [&]() -> Task<std::size_t> {
        std::vector<QuicSession> held;
        for (std::size_t i = 0; i < kRetryThreshold + kMaxPendingIncoming; ++i) {
          // Limits far above a handshake on a loaded machine: what is asserted is refusal or
          // success, never how long either took.
          auto s = co_await connect(a, 30s);
          if (!s || !*s) co_return held.size();
          held.push_back(std::move(**s));
        }
        // A client's connect ends before b has read its control stream's header; until then the
        // connection may still be evicted for a newcomer. Wait until all of them are queued.
        const auto queued_by = std::chrono::steady_clock::now() + 20s;
        while (co_await b.endpoint.waiting_for_accept() < held.size() &&
               std::chrono::steady_clock::now() < queued_by) {
          co_await base::sleep_for(10ms);
        }
        EXPECT_EQ(co_await b.endpoint.waiting_for_accept(), held.size());
        // Both rooms are full of sessions waiting for accept(): a newcomer from either address
        // is refused at once rather than left to time out.
        for (const Peer* from : {&a, &other}) {
          auto extra = co_await connect(*from, 30s);
          EXPECT_TRUE(extra && !*extra) << (extra ? "connected" : "no answer");
          if (extra && !*extra) {
            // CONNECTION_REFUSED
            EXPECT_NE(extra->error().message().find("transport error 0x2"), std::string::npos)
                << extra->error().message();
          }
        }
        // Taking one from the queue makes room again.
        auto taken = co_await b.endpoint.accept();
        EXPECT_TRUE(taken && *taken);
        auto next = co_await connect(other, 30s);
        EXPECT_TRUE(next && *next);
        co_return held.size();
      }(),
      240s);
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled, kRetryThreshold + kMaxPendingIncoming);
}

// A client side that stops after one step of the handshake, from its own socket on `source`:
// it sends its Initial and, when the answer is a Retry, the Initial with the token, then nothing.
// Returns whether it was answered with a Retry.
bool stalled_handshake(asio::io_context& io, UdpEndpoint source, UdpEndpoint server,
                       std::vector<std::unique_ptr<asio::ip::udp::socket>>& keep) {
  static const auto transport = *KeloBeamConfig{}.build_transport_config();
  static const auto id = crypto::IdentityKeypair::generate().value();
  static const auto tls_cfg =
      crypto::tls::build_client_tls_config(id, std::nullopt, base::as_bytes("h3")).value();
  auto sock = std::make_unique<asio::ip::udp::socket>(io, source);
  auto tls = crypto::tls::TlsSession::create(tls_cfg, crypto::tls::TlsCarrier::quic);
  if (!tls) return false;
  quic_detail::QuicCore::Options opts{transport, {}, sock->local_endpoint(), server};
  auto core = quic_detail::QuicCore::create_client(opts, std::move(*tls), quic_detail::now_ts());
  if (!core) return false;
  auto send_all = [&] {
    TxBatch tx;
    (*core)->write(tx, 8, quic_detail::now_ts());
    for (const auto& p : tx.packets) sock->send_to(asio::buffer(tx.data(p), p.size), server);
  };
  send_all();
  // The first answer, waited for at most a second.
  ::timeval tv{1, 0};
  ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::array<std::uint8_t, 2048> buf{};
  const ssize_t n = ::recv(sock->native_handle(), buf.data(), buf.size(), 0);
  bool retried = false;
  if (n > 0 && (buf[0] & 0xF0) == 0xF0) {
    retried = true;
    (*core)->read_packet(server, base::ByteView(buf.data(), static_cast<std::size_t>(n)),
                         quic_detail::now_ts());
    send_all();
  }
  keep.push_back(std::move(sock));
  return retried;
}

// Clients that prove their address and then stall, from sixteen addresses, hold every pending
// place an endpoint has. A new client from another address still gets in at once: it takes the
// place of the oldest stalled handshake of the address holding the most.
TEST_F(QuicTest, StalledHandshakesDoNotLockOutANewClient) {
  Peer b = make_peer();
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> stalled;
  std::size_t retried = 0;
  const std::size_t per_source = (kRetryThreshold + kMaxPendingIncoming) / 16 + 2;
  for (std::size_t i = 0; i < per_source; ++i) {
    for (int src = 0; src < 16; ++src) {
      retried += stalled_handshake(io, loopback_at(30 + src), b.addr(), stalled) ? 1 : 0;
    }
  }
  ASSERT_GE(retried, kMaxPendingIncoming);
  Peer a = make_peer({}, loopback_at(60));
  auto got_in = run(
      [&]() -> Task<bool> {
        auto s = co_await base::with_timeout(
            a.endpoint.connect(b.addr(), std::nullopt, ConnectionPath::DirectUrl), 4s);
        EXPECT_TRUE(s) << "no answer while the stalled handshakes hold their places";
        if (s && !*s) ADD_FAILURE() << s->error().message();
        co_return s && *s;
      }(),
      10s);
  EXPECT_TRUE(got_in && *got_in);
}

// Many clients behind one address (one NAT) connect at once: none is dropped or refused for its
// address, and all get in quickly.
TEST_F(QuicTest, ManyClientsBehindOneAddressAllGetIn) {
  Peer b = make_peer();
  Peer nat = make_peer({}, loopback_at(70));
  constexpr int kClients = 100;
  std::atomic<int> accepted{0};
  std::vector<QuicSession> accepted_sessions;
  auto accept_all = [&]() -> Task<void> {
    while (accepted < kClients) {
      auto s = co_await base::with_timeout(b.endpoint.accept(), 20s);
      if (!s || (*s && !**s)) co_return;  // no more coming, or the endpoint closed
      if (!*s) continue;                  // that one attempt failed
      accepted_sessions.push_back(std::move(***s));
      ++accepted;
    }
  };
  std::mutex mu;
  std::vector<QuicSession> connected;  // kept open until the end
  auto connect_one = [&]() -> Task<bool> {
    auto s = co_await base::with_timeout(
        nat.endpoint.connect(b.addr(), std::nullopt, ConnectionPath::DirectUrl), 20s);
    if (!s || !*s) co_return false;
    std::lock_guard lock(mu);
    connected.push_back(std::move(**s));
    co_return true;
  };
  // The host takes nobody until all are in: no place may be held back for their one address.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> connects;
  for (int i = 0; i < kClients; ++i) {
    connects.push_back(asio::co_spawn(asio::make_strand(pool_), connect_one(), asio::use_future));
  }
  int ok = 0;
  for (auto& c : connects) ok += c.get() ? 1 : 0;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ok, kClients);
  // What the host promises each of them: an answer at once, then its handshake within
  // kIncomingHandshakeTimeout and the session's first byte within kControlHeaderTimeout of that.
  // On a quiet machine they all get in within a second; on a loaded one their hundred handshakes'
  // cryptography alone can take several.
  EXPECT_LT(took, kIncomingHandshakeTimeout + kControlHeaderTimeout);
  auto acceptor = asio::co_spawn(asio::make_strand(pool_), accept_all(), asio::use_future);
  acceptor.get();
  EXPECT_EQ(accepted.load(), kClients);
}

// Valid client Initials sent from addresses that never answer (as a spoofer's would be): the
// first take pending slots, the rest are answered with a stateless Retry, and a real client
// proves its address and connects at once instead of waiting for the slots to time out.
TEST_F(QuicTest, SpoofedInitialsCannotHoldThePendingSlots) {
  Peer b = make_peer();
  auto transport = *KeloBeamConfig{}.build_transport_config();
  auto id = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(id);
  auto tls_cfg = crypto::tls::build_client_tls_config(*id, std::nullopt, base::as_bytes("h3"));
  ASSERT_TRUE(tls_cfg);
  std::vector<std::unique_ptr<asio::ip::udp::socket>> spoofers;
  constexpr std::size_t kPerSource = 16;
  std::size_t sent = 0;
  for (int src = 10; src < 14; ++src) {
    auto sock = std::make_unique<asio::ip::udp::socket>(pool_, loopback_at(src));
    for (std::size_t i = 0; i < kPerSource; ++i) {
      auto tls = crypto::tls::TlsSession::create(*tls_cfg, crypto::tls::TlsCarrier::quic);
      ASSERT_TRUE(tls);
      quic_detail::QuicCore::Options opts{transport, {}, sock->local_endpoint(), b.addr()};
      const auto now = quic_detail::now_ts();
      auto core = quic_detail::QuicCore::create_client(opts, std::move(*tls), now);
      ASSERT_TRUE(core);
      TxBatch tx;
      (*core)->write(tx, 1, now);
      ASSERT_FALSE(tx.packets.empty());
      sock->send_to(asio::buffer(tx.data(tx.packets[0]), tx.packets[0].size), b.addr());
      ++sent;
    }
    spoofers.push_back(std::move(sock));
  }
  ASSERT_EQ(sent, 4 * kPerSource);
  std::this_thread::sleep_for(300ms);
  Peer a = make_peer();
  auto real = run(
      [&]() -> Task<bool> {
        auto s = co_await base::with_timeout(
            a.endpoint.connect(b.addr(), std::nullopt, ConnectionPath::DirectUrl), 3s);
        co_return s && *s;
      }(),
      10s);
  ASSERT_TRUE(real);
  EXPECT_TRUE(*real);
  // What the silent sources got back: Retry packets (long header, type 3) among the replies.
  std::size_t retries = 0;
  for (auto& sock : spoofers) {
    sock->non_blocking(true);
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      const std::size_t n = sock->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      if (n > 0 && (buf[0] & 0xF0) == 0xF0) ++retries;
    }
  }
  EXPECT_GE(retries, 4 * kPerSource - kRetryThreshold);
}

TEST_F(QuicTest, NoiseOnTheSocketLeavesSessionsRunning) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  asio::ip::udp::socket noise(pool_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    Bytes d = random_bytes(rng() % 1500, static_cast<std::uint32_t>(i));
    if (i % 3 == 0 && !d.empty()) d[0] |= 0xC0;  // long header form: exercises the CID parser
    if (i % 5 == 0 && d.size() > 8) {
      d[0] = 0xC0;  // version 1 Initial-looking, garbage inside
      d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
    }
    boost::system::error_code ec;
    noise.send_to(asio::buffer(d), b.addr(), 0, ec);
  }
  const Bytes payload = random_bytes(200000, 11);
  auto ok = run([&]() -> Task<bool> {
    EXPECT_TRUE(co_await client.control_send.write_all(payload));
    EXPECT_TRUE(client.control_send.finish());
    auto got = co_await read_all(server.control_recv);
    co_return got&&* got == payload;
  }());
  EXPECT_TRUE(ok && *ok);
  // And new sessions still come up.
  auto again = session(a, b);
  EXPECT_TRUE(again.second.connection);
}

// Echoes 16 bytes over the session every 100 ms, `rounds` times; the number of round trips that
// came back intact.
Task<int> echo_rounds(QuicSession& client, QuicSession& server, int rounds) {
  int done = 0;
  for (int i = 0; i < rounds; ++i) {
    const Bytes ping = random_bytes(16, static_cast<std::uint32_t>(i));
    if (!co_await client.control_send.write_all(ping)) break;
    Bytes in(16);
    if (!co_await server.control_recv.read_exact(in)) break;
    if (!co_await server.control_send.write_all(in)) break;
    Bytes back(16);
    if (!co_await client.control_recv.read_exact(back) || back != ping) break;
    ++done;
    co_await base::sleep_for(100ms);
  }
  co_return done;
}

// Messages the flooded endpoint `from` sends on a stream of its own, 50 ms apart, each read by
// the peer `to`: the number that arrived intact. They need only the flooded endpoint's strand and
// the peer's socket, so a flood cannot hold them up unless the endpoint stops serving its other
// work (what the peer sends to the flooded socket meets a full kernel buffer, which drops it
// whatever the endpoint does).
Task<int> sends_from(QuicConnection from, QuicConnection to, int n) {
  auto tx = co_await from.open_uni();
  if (!tx) co_return 0;
  std::optional<QuicRecvStream> rx;
  int done = 0;
  for (int i = 0; i < n; ++i) {
    const Bytes msg = random_bytes(16, static_cast<std::uint32_t>(100 + i));
    if (!co_await tx->write_all(msg)) break;
    if (!rx) {
      auto accepted = co_await to.accept_uni();
      if (!accepted) break;
      rx.emplace(std::move(*accepted));
    }
    Bytes in(16);
    if (!co_await rx->read_exact(in) || in != msg) break;
    ++done;
    co_await base::sleep_for(50ms);
  }
  co_return done;
}

int sockets_on_port(std::uint16_t port) { return test_support::udp_port_table(port).sockets; }

// An established peer's packets arrive on a socket of the port connected to it, which goes when
// the last connection on that path ends; traffic carries on through either socket.
TEST_F(QuicTest, EstablishedPeerGetsASocketOfItsOwnWhileConnected) {
  Peer a = make_peer();
  Peer b = make_peer();
  EXPECT_EQ(sockets_on_port(b.port), 1);
  {
    auto [client, server] = session(a, b);
    auto [client2, server2] = session(a, b);  // the same path: the same socket
    EXPECT_EQ(sockets_on_port(b.port), 2);
    EXPECT_EQ(sockets_on_port(a.port), 2);
    auto rounds = run(echo_rounds(client, server, 3));
    ASSERT_TRUE(rounds);
    EXPECT_EQ(*rounds, 3);
    client.connection.close(0, {});
    client2.connection.close(0, {});
  }
  // Gone once the closing periods have run out (3 PTO, well under a second on loopback; the
  // bound only keeps a failing test from hanging).
  for (auto until = std::chrono::steady_clock::now() + 20s;
       sockets_on_port(b.port) != 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sockets_on_port(b.port), 1);
  auto [client, server] = session(a, b);
  auto rounds = run(echo_rounds(client, server, 3));
  ASSERT_TRUE(rounds);
  EXPECT_EQ(*rounds, 3);
}

// A flood on the socket does not starve the endpoint's other work: while it lasts, the flooded
// endpoint keeps sending what its session asks it to, round trips started during the flood all
// come back (those whose datagrams the full kernel buffer dropped once the flood is over), the
// flood is shed (junk Initials are answered statelessly with Retry, diverted datagrams overrun
// their bounded channels), and a new client gets in afterwards. Three senders outpace even the
// cheap stateless answers (or the diversion, of runs sent with segmentation offload), so the
// socket never runs dry: an endpoint that does not yield sends nothing until the flood ends, and
// the flood here only ends once the flooded endpoint's sends have arrived. No bound is closer than a minute (the sessions' idle time-out is
// longer): how fast the answers come is the flood benchmark's business.
TEST_F(QuicTest, FloodedEndpointKeepsServingEstablishedSessions) {
  using test_support::UdpFlood;
  const struct {
    const char* what;
    UdpFlood::Maker make;
    std::size_t segment;  // offloaded runs of datagrams this long
    bool answered;        // Retry packets come back to the senders
  } floods[] = {{"junk Initials", &test_support::junk_initial, 0, true},
                {"diverted datagrams", &test_support::diverted_datagram, 48, false}};
  // No keep-alives: while the session is quiet, nothing but the flood reaches the flooded socket.
  KeloBeamConfig patient;
  patient.idle_timeout = 300s;
  patient.keep_alive_interval = 0ms;
  for (const auto& f : floods) {
    Peer a = make_peer(patient);
    Peer b = make_peer(patient);
    auto [client, server] = session(a, b);
    auto signals = b.mux->subscribe_signals();
    auto punches = b.mux->subscribe_punches();
    std::vector<std::unique_ptr<UdpFlood>> senders;
    for (int src = 20; src < 23; ++src) {
      senders.push_back(
          std::make_unique<UdpFlood>(b.addr(), loopback_at(src), f.make, 180s, f.segment));
    }
    std::this_thread::sleep_for(300ms);
    // Work that only the flooded endpoint's strand does, with no datagram of a peer to interrupt
    // the flood: its first Initial to a new peer goes out while the flood lasts.
    asio::io_context io;
    asio::ip::udp::socket probe(io, v4_loopback(0));
    const auto probe_addr = v4_loopback(probe.local_endpoint().port());
    // Ends when its handshake times out or the endpoint closes.
    auto dial = asio::co_spawn(asio::make_strand(pool_),
                               b.endpoint.connect_bare(probe_addr, std::nullopt), asio::use_future);
    {
      std::array<std::uint8_t, 1500> buf{};
      probe.non_blocking(true);
      boost::system::error_code ec;
      std::size_t got = 0;
      for (auto until = std::chrono::steady_clock::now() + 120s;
           got == 0 && std::chrono::steady_clock::now() < until;) {
        got = probe.receive(asio::buffer(buf), 0, ec);
        if (ec) std::this_thread::sleep_for(10ms);
      }
      EXPECT_GT(got, 0u) << f.what << ": the flooded endpoint's Initial never went out";
      for (auto& s : senders) EXPECT_TRUE(s->running()) << f.what << ": it went after the flood";
    }
    auto echoes =
        std::async(std::launch::async, [&] { return run(echo_rounds(client, server, 10), 150s); });
    auto sent_here = run(sends_from(server.connection, client.connection, 10), 120s);
    std::uint64_t sent = 0, retries = 0;
    for (auto& s : senders) {
      EXPECT_TRUE(s->running()) << f.what << ": the endpoint sent only after the flood";
      s->stop();
      sent += s->sent();
      retries += s->retries();
    }
    const auto rounds = echoes.get();
    ASSERT_TRUE(sent_here) << f.what;
    EXPECT_EQ(*sent_here, 10) << f.what << ": " << sent << " flood packets";
    ASSERT_TRUE(rounds) << f.what;
    EXPECT_EQ(*rounds, 10) << f.what;
    if (f.answered) {
      EXPECT_GT(retries, 0u) << f.what;
    } else {
      auto overran = [&](auto& receiver) {
        auto lag = receiver.try_recv();
        ASSERT_TRUE(lag) << f.what;
        EXPECT_EQ(lag->status, base::RecvStatus::lagged) << f.what;
        EXPECT_GT(lag->missed, 0u) << f.what;
      };
      overran(signals);
      overran(punches);
    }
    auto again = session(a, b);
    EXPECT_TRUE(again.second.connection) << f.what;
    b.endpoint.close({});
    EXPECT_FALSE(dial.get()) << f.what;  // nobody answered it
  }
}

TEST_F(QuicTest, AnswersUnknownVersionsWithVersionNegotiation) {
  Peer b = make_peer();
  asio::ip::udp::socket probe(pool_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  Bytes pkt(1200, 0);
  pkt[0] = 0xC0;
  base::write_be32(pkt.data() + 1, 0x1a2a3a4a);
  pkt[5] = 8;  // DCID length
  for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<std::uint8_t>(i);
  pkt[14] = 4;  // SCID length
  for (int i = 0; i < 4; ++i) pkt[15 + i] = static_cast<std::uint8_t>(0xA0 + i);
  // Version Negotiation is stateless and UDP may drop either datagram on a loaded machine: the
  // probe is sent again each second, as a client would, until an answer comes.
  Bytes reply(1500);
  asio::ip::udp::endpoint from;
  std::size_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (n == 0 && std::chrono::steady_clock::now() < deadline) {
    probe.send_to(asio::buffer(pkt), b.addr());
    pollfd pfd{probe.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 1000) == 1) n = probe.receive_from(asio::buffer(reply), from);
  }
  ASSERT_GE(n, 7u + 4 + 8 + 4);
  EXPECT_EQ(base::read_be32(reply.data() + 1), 0u);  // version 0: Version Negotiation
  // Its DCID is our SCID and the other way round.
  EXPECT_EQ(reply[5], 4);
  EXPECT_EQ(reply[6], 0xA0);
  EXPECT_EQ(reply[10], 8);
  bool lists_v1 = false;
  for (std::size_t off = 11 + 8; off + 4 <= n; off += 4) {
    lists_v1 |= base::read_be32(reply.data() + off) == 1;
  }
  EXPECT_TRUE(lists_v1);
}

TEST_F(QuicTest, MuxTrafficIsDivertedWhileASessionRuns) {
  Peer a = make_peer();
  Peer b = make_peer();
  auto [client, server] = session(a, b);
  auto signals = b.mux->subscribe_signals();
  auto punches = b.mux->subscribe_punches();

  // A fake STUN server on loopback answers with the mapped address it saw.
  asio::ip::udp::socket stun(pool_,
                             asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto stun_addr = stun.local_endpoint();
  std::thread server_thread([&] {
    Bytes req(1500);
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = stun.receive_from(asio::buffer(req), from, 0, ec);
    if (ec || n < 20) return;
    Bytes resp(32, 0);
    base::write_be16(resp.data(), 0x0101);
    base::write_be16(resp.data() + 2, 12);
    std::copy(req.begin() + 4, req.begin() + 20, resp.begin() + 4);  // cookie + txid
    base::write_be16(resp.data() + 20, 0x0020);                      // XOR-MAPPED-ADDRESS
    base::write_be16(resp.data() + 22, 8);
    resp[25] = 0x01;
    base::write_be16(resp.data() + 26, from.port() ^ 0x2112);
    const auto ip = from.address().to_v4().to_bytes();
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) resp[28 + i] = ip[i] ^ cookie[i];
    stun.send_to(asio::buffer(resp), from, 0, ec);
  });

  auto ok = run([&]() -> Task<bool> {
    auto probe = co_await b.mux->probe_stun(stun_addr, 2s);
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().message());
    if (probe) {
      EXPECT_EQ(probe->mapped_addr, v4_loopback(b.port));
    }

    const std::array<std::uint8_t, 8> token{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(co_await a.mux->send_punch(b.addr(), token, true));
    auto p = co_await base::with_timeout(punches.recv(), 2s);
    EXPECT_TRUE(p && p->status == base::RecvStatus::ok);
    if (p && p->value) {
      EXPECT_EQ(p->value->token, token);
      EXPECT_TRUE(p->value->flag);
      EXPECT_EQ(p->value->from, v4_loopback(a.port));  // unmapped
    }

    Bytes sig{0x2B, 0x91, 0xC4, 0x07, 0x01, 0xAA, 0xBB};
    EXPECT_TRUE(co_await a.mux->send_to(b.addr(), sig));
    auto s = co_await base::with_timeout(signals.recv(), 2s);
    EXPECT_TRUE(s && s->status == base::RecvStatus::ok);
    if (s && s->value) {
      EXPECT_EQ(s->value->envelope.to_vector(), (Bytes{0x01, 0xAA, 0xBB}));
    }

    // The QUIC session on the same port is unaffected.
    const Bytes payload = random_bytes(100000, 4);
    EXPECT_TRUE(co_await client.control_send.write_all(payload));
    EXPECT_TRUE(client.control_send.finish());
    auto got = co_await read_all(server.control_recv);
    co_return got&&* got == payload;
  }());
  server_thread.join();
  EXPECT_TRUE(ok && *ok);
}

// `total` bytes of `chunk` repeated, sent on `tx` and finished; true when `rx` got them all, in
// order and intact, and then the end.
Task<bool> move_bytes(QuicSendStream& tx, QuicRecvStream& rx, const Bytes& chunk,
                      std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  auto send = [&]() -> Task<bool> {
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!co_await tx.write_all(chunk)) co_return false;
    }
    co_return static_cast<bool>(tx.finish());
  };
  auto receive = [&]() -> Task<bool> {
    Bytes buf(256 << 10);
    std::size_t got = 0;
    for (;;) {
      auto r = co_await rx.read(buf);
      if (!r) co_return false;
      if (!*r) co_return got == total;
      for (std::size_t i = 0; i < **r; ++i) {
        if (buf[i] != chunk[(got + i) % chunk.size()]) co_return false;
      }
      got += **r;
    }
  };
  auto [sent, received] = co_await (send() && receive());
  co_return sent && received;
}

// Sends 1000-byte datagrams from `from`, one every 2 ms, until `to` has read `want` of them;
// false after 1000 sent. Packet-size probes carry nothing the application would see: an empty
// datagram fails the test.
Task<bool> datagrams_arrive(QuicConnection from, QuicConnection to, int want) {
  using namespace asio::experimental::awaitable_operators;
  auto got = std::make_shared<std::atomic<int>>(0);
  auto read = [](QuicConnection c, std::shared_ptr<std::atomic<int>> n, int want) -> Task<void> {
    while (*n < want) {
      auto d = co_await c.read_datagram();
      if (!d) co_return;
      EXPECT_FALSE(d->empty());
      ++*n;
    }
  };
  auto send = [](QuicConnection c, std::shared_ptr<std::atomic<int>> n, int want) -> Task<void> {
    const base::SharedBytes payload(Bytes(1000, 0x42));
    for (int i = 0; i < 1000 && *n < want; ++i) {
      (void)c.send_datagram(payload);
      co_await base::sleep_for(2ms);
    }
  };
  co_await (read(to, got, want) || send(from, got, want));
  co_return *got >= want;
}

// Two endpoints through a loopback relay that drops datagrams over 1,500 bytes, as many stacks and
// forwarders do: packets grow only to a probed size the relay passes, so 32 MiB each way and
// datagrams get through in the usual time and the session stays open; the relay drops only probes
// of loopback's size (never data in packets of a size the path did not carry). Without the limit
// the same relay lets packets grow to that size. A limit that comes in the middle of the transfer,
// once packets have grown, costs what was in flight: the senders fall back and probe again.
TEST_F(QuicTest, PacketSizeFollowsWhatThePathCarries) {
  struct Case {
    std::size_t limit;
    bool limit_later;
    std::uint16_t size;
  };
  for (const Case c :
       {Case{1500, false, 1472}, Case{SIZE_MAX, false, 65000}, Case{1500, true, 1472}}) {
    SCOPED_TRACE(testing::Message() << c.limit << (c.limit_later ? " later" : ""));
    Peer a = make_peer();
    Peer b = make_peer();
    test_support::UdpRelay relay(b.addr(), c.limit_later ? SIZE_MAX : c.limit);
    auto both = run([&]() -> Task<std::pair<TransportResult<QuicSession>,
                                            TransportResult<std::optional<QuicSession>>>> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (a.endpoint.connect(relay.addr(), std::nullopt, ConnectionPath::DirectUrl) &&
                         b.endpoint.accept());
      co_return std::make_pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    }());
    ASSERT_TRUE(both && both->first && both->second && *both->second);
    QuicSession client = std::move(*both->first);
    QuicSession server = std::move(**both->second);
    server.connection.mark_admitted();

    const Bytes chunk = random_bytes(64 << 10, 12);
    constexpr std::size_t kTotal = 32 << 20;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread narrow([&] {
      while (c.limit_later && !done) {
        if (client.connection.stats().path_mtu > c.limit) {
          relay.set_limit(c.limit);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    auto moved = run(
        [&]() -> Task<bool> {
          using namespace asio::experimental::awaitable_operators;
          auto [up, down] =
              co_await (move_bytes(client.control_send, server.control_recv, chunk, kTotal) &&
                        move_bytes(server.control_send, client.control_recv, chunk, kTotal));
          co_return up && down;
        }(),
        120s);
    done = true;
    narrow.join();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    auto dgrams = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [up, down] = co_await (datagrams_arrive(client.connection, server.connection, 50) &&
                                  datagrams_arrive(server.connection, client.connection, 50));
      co_return up && down;
    }());
    ASSERT_TRUE(dgrams);
    EXPECT_TRUE(*dgrams);
    std::printf("[ figures  ] limit %zu%s: 32 MiB each way and datagrams in %.2f s\n", c.limit,
                c.limit_later ? " later" : "",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_FALSE(client.connection.close_reason());
    EXPECT_FALSE(server.connection.close_reason());
    EXPECT_EQ(client.connection.stats().path_mtu, c.size);
    EXPECT_EQ(server.connection.stats().path_mtu, c.size);
    if (c.limit == SIZE_MAX) {
      EXPECT_EQ(relay.dropped(), 0u);
    } else {
      EXPECT_GT(relay.dropped(), 0u);
      if (!c.limit_later) {
        EXPECT_EQ(relay.smallest_dropped(), 65000u);
      }
    }
    // Datagrams keep the configured size on a loopback path, however large its packets.
    EXPECT_EQ(client.connection.max_datagram_size(), 1160u);
  }
}

}  // namespace
}  // namespace tarnwick::transport
