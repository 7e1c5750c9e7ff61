// What a hostile peer on loopback can make a server connection hold: before the application
// admits it, and once admitted with streams it leaves unread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <numeric>
#include <set>
#include <sstream>

#include "base/testing.hpp"
#include "crypto/identity.hpp"
#include "transport/quic/quic.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using protocol::ConnectionPath;

constexpr std::uint64_t kAdmitMiB = 1024 * 1024;

// The remote ports of the connected sockets bound to local `port`, as the kernel lists them.
std::set<std::uint16_t> connected_peers_of(std::uint16_t port) {
  auto port_of = [](const std::string& address) {
    return static_cast<std::uint16_t>(
        std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
  };
  std::set<std::uint16_t> out;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote;
      fields >> slot >> local >> remote;
      if (remote.empty() || port_of(local) != port) continue;
      if (const auto peer = port_of(remote); peer != 0) out.insert(peer);
    }
  }
  return out;
}

class QuicAdmissionTest : public ::testing::Test {
 protected:
  asio::thread_pool pool_{4};
  std::vector<KeloBeamEndpoint> endpoints_;
  std::vector<QuicSession> clients_, servers_;

  void TearDown() override {
    clients_.clear();
    servers_.clear();
    for (const auto& ep : endpoints_) ep.close({});
    endpoints_.clear();
    pool_.join();
  }

  KeloBeamEndpoint make_endpoint() {
    auto id = crypto::IdentityKeypair::generate();
    auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*bind_dual_stack_udp_std(0)), identity, KeloBeamConfig{}, pool_.get_executor());
    EXPECT_TRUE(bound.has_value());
    endpoints_.push_back(bound->first);
    return bound->first;
  }

  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) ADD_FAILURE() << "operation timed out";
    return r;
  }

  // A session from `a` to `b`; its two ends are kept in clients_ and servers_.
  void connect(const KeloBeamEndpoint& a, const KeloBeamEndpoint& b) {
    const UdpEndpoint to(asio::ip::make_address("127.0.0.1"), b.local_addr()->port());
    auto both = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [c, s] = co_await (a.connect(to, std::nullopt, ConnectionPath::DirectUrl) && b.accept());
      if (!c || !s || !*s) co_return false;
      clients_.push_back(std::move(*c));
      servers_.push_back(std::move(**s));
      co_return true;
    }());
    ASSERT_TRUE(both && *both);
  }

  // Opens `count` streams on the client of session `i` and writes `data` on each, in tasks of
  // their own that end once the bytes are buffered at the client (the streams then finish). The
  // opens go one after the other in a task of their own too: past the peer's stream limit they
  // wait for it to rise.
  void flood(std::size_t i, std::size_t count, std::shared_ptr<const Bytes> data) {
    asio::co_spawn(
        pool_,
        [](QuicConnection conn, std::size_t count,
           std::shared_ptr<const Bytes> data) -> Task<void> {
          for (std::size_t k = 0; k < count; ++k) {
            auto bi = co_await conn.open_bi();
            if (!bi) co_return;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](QuicSendStream tx, std::shared_ptr<const Bytes> d) -> Task<void> {
                  (void)co_await tx.write_all(*d);
                }(std::move(bi->send), data),
                asio::detached);
          }
        }(clients_[i].connection, count, std::move(data)),
        asio::detached);
  }

  std::uint64_t buffered(std::size_t i) const {
    return servers_[i].connection.stats().recv_buffered;
  }

  // Waits until `done` holds, checking every few milliseconds; false after `limit`.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto tick = run([&]() -> Task<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return true;
      }());
      if (!tick) return false;
    }
    return true;
  }
};

// Five peers, each opening 100 streams of 200 KiB (20 MiB each) before their connections are
// admitted: each gets only the few streams allowed before admission (one of them its control
// stream), so none holds more than those streams' 200 KiB, and together far less than the pool
// the pending connections share. The one then admitted opens the rest at once and the host takes
// all it offered; the others stay where they were.
TEST_F(QuicAdmissionTest, UnadmittedConnectionsHoldLittleAndTogetherABoundedTotal) {
  const KeloBeamEndpoint server = make_endpoint();
  const KeloBeamEndpoint client = make_endpoint();
  constexpr std::size_t kPeers = 5;
  for (std::size_t i = 0; i < kPeers; ++i) connect(client, server);
  const auto data = std::make_shared<const Bytes>(200 * 1024, 0x42);
  for (std::size_t i = 0; i < kPeers; ++i) flood(i, 100, data);

  const std::uint64_t pending =
      (QuicTransportConfig::kPendingBidiStreams - 1) * std::uint64_t{data->size()};
  auto sum = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kPeers; ++i) n += buffered(i);
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return sum() == kPeers * pending; })) << sum();
  for (std::size_t i = 0; i < kPeers; ++i) EXPECT_EQ(buffered(i), pending) << i;
  EXPECT_LE(server.pending_receive_bytes(), QuicTransportConfig::kPendingReceiveTotal);

  servers_[0].connection.mark_admitted();
  const std::uint64_t offered = 100 * data->size();
  ASSERT_TRUE(wait_for([&] { return buffered(0) == offered; })) << buffered(0);
  for (std::size_t i = 1; i < kPeers; ++i) EXPECT_EQ(buffered(i), pending) << i;
}

// An admitted connection whose peer fills 20 streams that the application read once (their
// windows grew) and then left unread: 80 MiB of windows at the full 4 MiB each would outgrow the
// 64 MiB budget and the 16 MiB connection window. A stream being read still moves 24 MiB.
TEST_F(QuicAdmissionTest, AStreamBeingReadMovesPastStreamsLeftUnread) {
  const KeloBeamEndpoint server = make_endpoint();
  const KeloBeamEndpoint client = make_endpoint();
  connect(client, server);
  servers_[0].connection.mark_admitted();
  const QuicConnection cconn = clients_[0].connection;
  const QuicConnection sconn = servers_[0].connection;
  constexpr std::size_t kUnread = 20;
  std::vector<QuicSendStream> senders;
  std::vector<QuicRecvStream> unread;
  const Bytes first(1000, 1);
  auto opened = run([&]() -> Task<bool> {
    for (std::size_t k = 0; k < kUnread; ++k) {
      auto bi = co_await cconn.open_bi();
      if (!bi || !co_await bi->send.write_all(first)) co_return false;
      auto in = co_await sconn.accept_bi();
      if (!in) co_return false;
      Bytes got(first.size());
      if (!co_await in->recv.read_exact(got)) co_return false;
      senders.push_back(std::move(bi->send));
      unread.push_back(std::move(in->recv));
    }
    co_return true;
  }());
  ASSERT_TRUE(opened && *opened);
  const auto fill = std::make_shared<const Bytes>(4 * kAdmitMiB + 500'000, 2);
  for (auto& tx : senders) {
    asio::co_spawn(
        pool_,
        [](QuicSendStream s, std::shared_ptr<const Bytes> d) -> Task<void> {
          (void)co_await s.write_all(*d);
        }(std::move(tx), fill),
        asio::detached);
  }
  ASSERT_TRUE(wait_for([&] { return buffered(0) >= 48 * kAdmitMiB; })) << buffered(0);

  const std::size_t bulk = 24 * kAdmitMiB;
  auto moved = run(
      [&]() -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        auto send = [&]() -> Task<bool> {
          const Bytes chunk(256 * 1024, 3);
          for (std::size_t sent = 0; sent < bulk; sent += chunk.size()) {
            if (!co_await clients_[0].control_send.write_all(chunk)) co_return false;
          }
          co_return true;
        };
        auto receive = [&]() -> Task<std::size_t> {
          Bytes buf(256 * 1024);
          std::size_t got = 0;
          while (got < bulk) {
            auto r = co_await servers_[0].control_recv.read(buf);
            if (!r || !*r) break;
            got += **r;
          }
          co_return got;
        };
        auto [sent, got] = co_await (send() && receive());
        (void)sent;
        co_return got;
      }(),
      60s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, bulk);
  EXPECT_LE(buffered(0), QuicTransportConfig::kConnectionReceiveBudget);
}

// Each established path is read from a connected socket of its own, while there are any left.
// Peers that hold all of them and are never admitted give them up, the oldest first, to
// connections that come later: a viewer arriving in a flood of them gets one, so the flood
// overflowing the shared socket's buffer does not drop its hello. Admitted connections keep
// theirs. The one that gave its socket up goes on over the shared socket.
TEST_F(QuicAdmissionTest, ANewcomerTakesTheConnectedSocketOfTheOldestPeerNotYetAdmitted) {
  if (!std::ifstream("/proc/net/udp6")) GTEST_SKIP() << "no /proc/net/udp6";
  constexpr std::size_t kSockets = 64;  // the endpoint's connected sockets
  for (const bool admitted : {false, true}) {
    SCOPED_TRACE(admitted ? "the peers admitted" : "the peers not admitted");
    const KeloBeamEndpoint server = make_endpoint();
    const std::uint16_t port = server.local_addr()->port();
    const std::size_t first = servers_.size();
    std::vector<std::uint16_t> peers;
    for (std::size_t i = 0; i < kSockets; ++i) {
      const KeloBeamEndpoint peer = make_endpoint();
      connect(peer, server);
      peers.push_back(peer.local_addr()->port());
    }
    ASSERT_EQ(connected_peers_of(port), std::set<std::uint16_t>(peers.begin(), peers.end()));
    if (admitted) {
      for (std::size_t i = first; i < servers_.size(); ++i) servers_[i].connection.mark_admitted();
    }
    const KeloBeamEndpoint viewer = make_endpoint();
    connect(viewer, server);  // the server's accept comes after the path's socket was settled
    const auto now = connected_peers_of(port);
    EXPECT_EQ(now.size(), kSockets);
    EXPECT_EQ(now.count(viewer.local_addr()->port()), admitted ? 0u : 1u);
    EXPECT_EQ(now.count(peers.front()), admitted ? 1u : 0u);

    const std::uint8_t sent[] = {1, 2, 3};
    std::uint8_t got[3] = {};
    auto echoed = run([&]() -> Task<bool> {
      auto w = co_await clients_[first].control_send.write_all(base::ByteView(sent, 3));
      auto r = co_await servers_[first].control_recv.read_exact(got);
      co_return w.has_value() && r.has_value();
    }());
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_TRUE(std::equal(std::begin(sent), std::end(sent), std::begin(got)));
    // And that peer does not take a socket back from a newer one on its way.
    EXPECT_EQ(connected_peers_of(port).count(peers.front()), admitted ? 1u : 0u);
  }
}

// A connection whose socket is taken while bytes are on their way both ways loses none of them
// and sees none twice, and goes on over the shared socket once admitted.
TEST_F(QuicAdmissionTest, AConnectionWhoseSocketIsTakenMidTransferLosesNothing) {
  if (!std::ifstream("/proc/net/udp6")) GTEST_SKIP() << "no /proc/net/udp6";
  clients_.reserve(80);  // the transfer goes on while sessions are added
  servers_.reserve(80);
  const KeloBeamEndpoint server = make_endpoint();
  const std::uint16_t port = server.local_addr()->port();
  const KeloBeamEndpoint first = make_endpoint();
  connect(first, server);
  Bytes up(768 * 1024), down(768 * 1024);
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    down[i] = static_cast<std::uint8_t>(i * 13 + i / 241);
  }
  // Round after round both ways, until `until` is set and two more rounds are through.
  auto transfer = [&](const Bytes& out, const Bytes& in,
                      const std::atomic<bool>& until) -> Task<std::size_t> {
    std::size_t rounds = 0;
    for (int more = 2; more > 0; more -= until ? 1 : 0, ++rounds) {
      Bytes got_up(out.size()), got_down(in.size());
      using namespace asio::experimental::awaitable_operators;
      auto [w1, r1, w2, r2] = co_await (
          clients_[0].control_send.write_all(out) && servers_[0].control_recv.read_exact(got_up) &&
          servers_[0].control_send.write_all(in) && clients_[0].control_recv.read_exact(got_down));
      if (!w1 || !r1 || !w2 || !r2 || got_up != out || got_down != in) co_return 0;
    }
    co_return rounds;
  };
  std::atomic<bool> taken{false};
  std::promise<std::size_t> during;
  asio::co_spawn(pool_, transfer(up, down, taken), [&](std::exception_ptr e, std::size_t rounds) {
    during.set_value(e ? 0 : rounds);
  });
  for (std::size_t i = 0; i < 64; ++i) {
    const KeloBeamEndpoint peer = make_endpoint();
    connect(peer, server);
  }
  EXPECT_EQ(connected_peers_of(port).count(first.local_addr()->port()), 0u);
  taken = true;
  auto f = during.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_GT(f.get(), 2u);  // 0: bytes lost, changed or an end reported
  servers_[0].connection.mark_admitted();
  const std::atomic<bool> at_once{true};
  auto after = run(transfer(down, up, at_once), 60s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 2u);
}

}  // namespace
}  // namespace tarnwick::transport
