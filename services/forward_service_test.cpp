// Local forwards on loopback against real echo targets: counters, restarts, refusals, half-close,
// stop, and the UDP client table.
#include "services/forward_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "services/port_forward.hpp"

namespace tarnwick::services {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// A TCP target on loopback, served by its own thread: echoes what it reads; after the client's
// end of stream it writes `after_eof` and closes.
class TcpTarget {
 public:
  // Port 0 makes the kernel pick a free port, which port() then reports. The acceptor is already
  // listening when the constructor returns, so a test may connect before the thread reaches its
  // first accept().
  explicit TcpTarget(std::string after_eof = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        after_eof_(std::move(after_eof)) {
    // Accepts one connection after another until accept() fails, which is what the destructor's
    // shutdown of the listening socket brings about.
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        // Shared between the worker, which reads and writes it, and conns_, through which the
        // destructor reaches the same socket to wake a blocked read.
        auto conn = std::make_shared<tcp::socket>(std::move(s));
        // Held while both vectors grow. The destructor walks them without the lock, since it has
        // joined this thread by then and nothing adds to them any more.
        std::lock_guard lock(mutex_);
        conns_.push_back(conn);
        // Joined, and their sockets closed, before the io_context goes: a socket of it closed on
        // another thread while the context is destroyed frees the reactor's state twice.
        workers_.emplace_back([conn, tail = after_eof_] {
          char buf[4096];
          boost::system::error_code e;
          while (true) {
            // Returns an error both at the client's end of stream and when the destructor shuts
            // the socket down, so either one ends the echo loop.
            const std::size_t n = conn->read_some(asio::buffer(buf), e);
            if (e) break;
            asio::write(*conn, asio::buffer(buf, n), e);
          }
          // The client's end of stream closes just one direction, so the tail can still be written
          // to a client that goes on reading.
          if (!tail.empty()) asio::write(*conn, asio::buffer(tail), e);
          // Shuts down without closing: the descriptor stays valid until conns_ is cleared, so the
          // destructor can still call shutdown on its handle.
          conn->shutdown(tcp::socket::shutdown_both, e);
        });
      }
    });
  }
  // The order matters: the accept thread ends first so that no connection is added behind the
  // loop, then the reads are woken, the workers joined, and last the sockets released.
  ~TcpTarget() {
    // Wakes the blocked accept and reads; closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (const auto& c : conns_) ::shutdown(c->native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
    conns_.clear();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared first and so destroyed last, after the acceptor and the sockets that refer to it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string after_eof_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::vector<std::thread> workers_;
};

// Runs the service on io_ with two background threads, while the test body drives it from outside
// with blocking sockets. Tests change state through start() and service_, then read the counters
// with stats(), inside eventually() where a handler on io_ may still be about to update them.
class ForwardServiceTest : public ::testing::Test {
 protected:
  // A stopped or replaced forward closes its listener on the listener's own strand, an instant
  // after the call returns: whether connections to `at` are refused within a generous limit.
  bool comes_to_refuse(const tcp::endpoint& at) {
    // Each round uses a new socket, closed at the end of the round. A connect that still succeeds,
    // or fails in another way, is tried again; just a refusal proves the listener gone.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      tcp::socket probe(client_io_);
      boost::system::error_code ec;
      probe.connect(at, ec);
      if (ec == asio::error::connection_refused) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Two threads let handlers of different strands run at the same time, as they may in a
  // multi-threaded program. They start before service_ is constructed but stay idle on the work
  // guard.
  ForwardServiceTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Forwards are stopped while the threads still run. The threads are joined before the members
  // go, so no handler runs on a destroyed service or context.
  ~ForwardServiceTest() override {
    service_.stop_all();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Builds the rule with the real spec parser: bind port 0 gives each forward a free port, and
  // each call yields a rule with a new id.
  protocol::PortForwardRule rule(std::uint16_t target_port,
                                 protocol::ForwardProto proto = protocol::ForwardProto::Tcp) {
    auto r = port_forward::parse_local_forward_spec(
        "127.0.0.1:0:127.0.0.1:" + std::to_string(target_port), proto, false);
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  ServiceResult<ForwardAddress> start(const protocol::PortForwardRule& r) {
    // Blocks the test thread until the coroutine has finished on io_. Called from one of the io_
    // threads, it would hold up a thread the coroutine may need.
    return asio::co_spawn(io_, service_.start(r), asio::use_future).get();
  }
  ForwardStats stats(const base::Uuid& id) {
    // An unknown id marks the test as failed but returns empty stats, so the checks that follow
    // still run.
    auto s = service_.stats(id);
    EXPECT_TRUE(s.has_value());
    return s.value_or(ForwardStats{});
  }
  // Polls until `pred` holds (the relay counts after each write).
  template <class P>
  bool eventually(P pred) {
    // 200 rounds of 10 ms give the condition about two seconds, and one last check follows the
    // final sleep.
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  asio::io_context io_;
  // Keeps run() from returning while no forward has work pending; without it the threads could end
  // before the first start().
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  PortForwardService service_;
  // No thread runs this context. The tests' own sockets make blocking calls, which complete
  // without run().
  asio::io_context client_io_;
};

TEST_F(ForwardServiceTest, RelaysTcpAndCountsExactly) {
  TcpTarget target;
  const auto r = rule(target.port());
  const auto bound = start(r);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  // The rule asks for port 0, so the result has to carry the port the kernel assigned.
  EXPECT_NE(bound->port(), 0);
  EXPECT_EQ(stats(r.id).bound_addr, *bound);
  EXPECT_TRUE(stats(r.id).running);

  tcp::socket c(client_io_);
  c.connect(*bound);
  // Larger than the target's 4096-byte buffer, so the echo takes at least ten reads and the
  // counters have to add up many pieces.
  asio::write(c, asio::buffer(std::string(40000, 'x')));
  std::string back(40000, '\0');
  asio::read(c, asio::buffer(back));
  EXPECT_EQ(back, std::string(40000, 'x'));
  EXPECT_TRUE(eventually([&] { return stats(r.id).active_conns == 1; }));
  c.close();
  // The byte counts are compared exactly, so wait for the connection to end first: by then its
  // last write has been counted.
  EXPECT_TRUE(eventually([&] { return stats(r.id).active_conns == 0; }));
  const auto s = stats(r.id);
  EXPECT_EQ(s.tx_bytes, 40000U);
  EXPECT_EQ(s.rx_bytes, 40000U);
  EXPECT_EQ(s.total_conns, 1U);
  // The label keeps the port as requested, 0, while bound_addr shows the real one.
  EXPECT_EQ(s.label, "127.0.0.1:0 -> 127.0.0.1:" + std::to_string(target.port()));
  // Compared as one string, so the order of the fields and their number formats are fixed along
  // with the values.
  EXPECT_EQ(
      forward_stats_json(s, false),
      "{\"rule_id\":\"" + r.id.to_string() + "\",\"label\":\"" + s.label +
          "\",\"proto\":\"tcp\",\"bound_addr\":\"" + forward_address_text(*bound) +
          "\",\"target_host\":\"127.0.0.1\",\"target_port\":" + std::to_string(target.port()) +
          ",\"rx_bytes\":40000,\"tx_bytes\":40000,\"active_conns\":0,\"total_conns\":1,"
          "\"running\":true}");
}

TEST_F(ForwardServiceTest, HalfClosedClientStillReceivesEverything) {
  TcpTarget target("and the rest");
  const auto r = rule(target.port());
  const auto bound = start(r);
  ASSERT_TRUE(bound.has_value());
  tcp::socket c(client_io_);
  c.connect(*bound);
  asio::write(c, asio::buffer(std::string("ping")));
  // Sends end of stream to the forward, which must pass it on to the target and keep the other
  // direction open. Otherwise the target would not send its tail, or the tail would be lost.
  c.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  // Without a completion condition this reads until an error, so it returns when the forward
  // passes on the target's close.
  asio::read(c, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "pingand the rest");
  EXPECT_TRUE(eventually([&] { return stats(r.id).active_conns == 0; }));
  EXPECT_EQ(stats(r.id).tx_bytes, 4U);
  // The 4 echoed bytes of "ping" plus the 12 of "and the rest".
  EXPECT_EQ(stats(r.id).rx_bytes, 16U);
}

TEST_F(ForwardServiceTest, RefusedTargetLeavesCountersAndStopClosesConnections) {
  // Bound but not listening: connections are refused, and no other program can take the port.
  tcp::socket closed(client_io_);
  closed.open(tcp::v4());
  closed.set_option(tcp::socket::reuse_address(true));  // as acceptors: ports in TIME_WAIT do
  closed.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t closed_port = closed.local_endpoint().port();
  const auto refused = rule(closed_port);
  // Starting succeeds although nothing listens at the target: the forward reports its own bind,
  // and a refusal shows up per client.
  const auto bound = start(refused);
  ASSERT_TRUE(bound.has_value());
  tcp::socket c(client_io_);
  c.connect(*bound);
  char byte;
  boost::system::error_code ec;
  // Any error will do here, since the close may reach the client as end of stream or as a reset.
  c.read_some(asio::buffer(&byte, 1), ec);  // closed by the forward
  EXPECT_TRUE(ec);
  const auto s = stats(refused.id);
  // A client whose target refused is not counted even in the total, which covers relayed
  // connections.
  EXPECT_EQ(s.total_conns, 0U);
  EXPECT_EQ(s.active_conns, 0U);

  TcpTarget target;
  const auto r = rule(target.port());
  const auto live = start(r);
  ASSERT_TRUE(live.has_value());
  tcp::socket open(client_io_);
  open.connect(*live);
  // One byte there and back proves that the relay is running in both directions. A successful
  // connect alone shows no more than that the kernel queued the connection.
  asio::write(open, asio::buffer(std::string("x")));
  asio::read(open, asio::buffer(&byte, 1));
  ASSERT_TRUE(service_.stop_forward(r.id).has_value());
  // The target never closes its side: only the stop can end this connection.
  pollfd ready{open.native_handle(), POLLIN, 0};
  // Waits at most 30 seconds, so a connection that survives the stop fails the test instead of
  // blocking the read below for good.
  ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the connection outlived its forward";
  open.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_FALSE(service_.stats(r.id).has_value());
  EXPECT_TRUE(comes_to_refuse(*live)) << "the listener closes with the forward";

  // The first stop removed the rule, so a second one reports it as not found and names the id.
  const auto missing = service_.stop_forward(r.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "port forward rule not found: " + r.id.to_string());
}

TEST_F(ForwardServiceTest, SameIdRestartsOnItsOwnSocket) {
  TcpTarget target;
  auto r = rule(target.port());
  const auto first = start(r);
  ASSERT_TRUE(first.has_value());
  // Same id while the first forward is running: it is replaced, and the list still holds one
  // entry.
  const auto second = start(r);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(service_.list_stats().size(), 1U);
  EXPECT_EQ(stats(r.id).bound_addr, *second);
  // The kernel may hand the restart the port just freed.
  if (first->port() != second->port()) {
    EXPECT_TRUE(comes_to_refuse(*first)) << "the first listener closes";
  }

  // Restarting on the fixed port the forward holds, and stopping then starting it there, bind
  // once the old listener has closed instead of finding the address in use.
  auto fixed = r;
  fixed.bind_port = second->port();
  // Covers both ways of taking the port again. Even rounds start over a running forward and then
  // stop it; odd rounds start after that stop. Round 19 is odd, so a forward is still running for
  // the client below.
  for (int round = 0; round < 20; ++round) {
    const auto again = start(fixed);
    ASSERT_TRUE(again.has_value()) << round << ": " << again.error().message();
    EXPECT_EQ(again->port(), second->port());
    if (round % 2 == 0) {
      ASSERT_TRUE(service_.stop_forward(fixed.id).has_value());
    }
  }
  tcp::socket c(client_io_);
  c.connect(*second);
  asio::write(c, asio::buffer(std::string("ping")));
  std::string back(4, '\0');
  asio::read(c, asio::buffer(back));
  EXPECT_EQ(back, "ping");

  // Binding an address in use fails without recording anything.
  auto clash = rule(target.port());
  clash.bind_port = second->port();
  const auto failed = start(clash);
  ASSERT_FALSE(failed.has_value());
  // The message names the address that is taken.
  EXPECT_EQ(failed.error().message(), "I/O error: cannot bind 127.0.0.1:" +
                                          std::to_string(second->port()) +
                                          ": Address already in use");
  EXPECT_FALSE(service_.stats(clash.id).has_value());
}

TEST_F(ForwardServiceTest, UdpClientsTableAndClosedTarget) {
  // The test plays the target itself, so it sees each datagram and the address it came from.
  udp::socket target(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target_port = target.local_endpoint().port();
  const auto r = rule(target_port, protocol::ForwardProto::Udp);
  const auto bound = start(r);
  ASSERT_TRUE(bound.has_value());
  const udp::endpoint forward(bound->address(), bound->port());

  udp::socket a(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  char buf[100];
  udp::endpoint from;
  // Both messages leave from one socket and so count as one client. They add 3 + 4 = 7 bytes sent,
  // and the doubled replies 6 + 8 = 14 received.
  for (const std::string msg : {"one", "two!"}) {
    a.send_to(asio::buffer(msg), forward);
    const std::size_t n = target.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), msg);
    // `from` is the address the forward sent from, not that of `a`; a reply sent there is what the
    // forward carries back to its client.
    target.send_to(asio::buffer(std::string(buf, n) + std::string(buf, n)), from);
    const std::size_t m = a.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, m), msg + msg);
  }
  EXPECT_TRUE(eventually([&] { return stats(r.id).rx_bytes == 14; }));
  EXPECT_EQ(stats(r.id).tx_bytes, 7U);
  EXPECT_EQ(stats(r.id).total_conns, 1U);
  EXPECT_EQ(stats(r.id).active_conns, 1U);

  udp::socket b(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A second source port makes a second entry in the table, next to that of `a`, which stays
  // active.
  b.send_to(asio::buffer(std::string("b")), forward);
  target.receive_from(asio::buffer(buf), from);
  EXPECT_TRUE(eventually([&] { return stats(r.id).total_conns == 2; }));
  EXPECT_EQ(stats(r.id).active_conns, 2U);

  // The target goes away: the datagram is still sent and counted, the client's reply task ends.
  target.close();
  b.send_to(asio::buffer(std::string("gone")), forward);
  // The send's count and the reply task's end come from two handlers in either order.
  EXPECT_TRUE(eventually([&] {
    // 12 bytes are 3 + 4 from `a` and 1 + 4 from `b`. One client stays active because `a` has sent
    // nothing to the closed port.
    const auto s = stats(r.id);
    return s.active_conns == 1 && s.tx_bytes == 12;
  })) << stats(r.id).active_conns << " active, " << stats(r.id).tx_bytes << " bytes sent";
  // Once the target listens again, the client's next datagram gets its replies.
  udp::socket again(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), target_port));
  b.send_to(asio::buffer(std::string("back")), forward);
  const std::size_t n = again.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "back");
  again.send_to(asio::buffer(std::string("hi")), from);
  const std::size_t m = b.receive(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, m), "hi");
  EXPECT_TRUE(eventually([&] { return stats(r.id).active_conns == 2; }));
  // The entry of `b` ended with its reply task, so its return counts as a new client: `a`, `b`,
  // and `b` again.
  EXPECT_EQ(stats(r.id).total_conns, 3U);
}

// The receive buffer of this process's UDP socket bound to `port` (0 when there is none).
int udp_receive_buffer_of(std::uint16_t port) {
  // Goes through the process's own descriptors as Linux lists them, which finds the forward's
  // socket without the service having to expose it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int type = 0;
    socklen_t type_len = sizeof type;
    // Fails for descriptors that are not sockets, among them the one this directory listing holds
    // open.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    // TCP and UDP ports are numbered separately, so a TCP socket may have the same port and must
    // not be taken for the forward's.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    // sin_port is in network byte order and needs ntohs before the comparison.
    if (addr.ss_family != AF_INET ||
        ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port) != port) {
      continue;
    }
    int size = 0;
    socklen_t size_len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &size_len) == 0) return size;
  }
  return 0;
}

TEST_F(ForwardServiceTest, UdpBurstRoomAndOneWarningPerIntervalForTurnedAwayClients) {
  // Keeps the latest 4096 log messages in memory. It is attached to the forward's logger and
  // removed at the end of the test.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  auto logger = base::logger("tarnwick_forward");
  logger->sinks().push_back(sink);
  // A single place makes the second client one too many, and an interval of one hour leaves room
  // for no more than the first warning during the test.
  ForwardLimits limits;
  limits.max_udp_clients = 1;
  limits.turned_away_warning = std::chrono::hours(1);
  PortForwardService limited(limits);
  udp::socket target(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto r = rule(target.local_endpoint().port(), protocol::ForwardProto::Udp);
  const auto bound = asio::co_spawn(io_, limited.start(r), asio::use_future).get();
  ASSERT_TRUE(bound.has_value());

  // Room for a burst of new clients, as much as the kernel grants (Linux reports it doubled).
  std::ifstream rmem_max_file("/proc/sys/net/core/rmem_max");
  int rmem_max = 0;
  rmem_max_file >> rmem_max;
  // Halved to undo the kernel's doubling, so that it compares with the size that was asked for.
  const int granted = udp_receive_buffer_of(bound->port()) / 2;
  EXPECT_GE(granted, std::min(kUdpForwardReceiveBuffer, rmem_max)) << "rmem_max " << rmem_max;

  // One client takes the only place; three more are turned away, twice each.
  const udp::endpoint forward(bound->address(), bound->port());
  udp::socket first(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  char buf[100];
  udp::endpoint from;
  first.send_to(asio::buffer(std::string("in")), forward);
  // Waiting for the datagram here makes sure the first client holds the place before the others
  // send.
  EXPECT_EQ(target.receive_from(asio::buffer(buf), from), 2u);
  // Each round opens another socket and so counts as another client; the six datagrams in total
  // all go past the limit.
  for (int i = 0; i < 3; ++i) {
    udp::socket other(client_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    other.send_to(asio::buffer(std::string("no")), forward);
    other.send_to(asio::buffer(std::string("no")), forward);
  }
  // The relay reads its socket in order: once this one is through, so are the refusals.
  first.send_to(asio::buffer(std::string("end")), forward);
  EXPECT_EQ(target.receive_from(asio::buffer(buf), from), 3u);
  std::vector<std::string> warnings;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("turned new clients away") != std::string::npos) warnings.push_back(line);
  }
  // The first refusal is logged at once, with a count of 1. The other five fall within the hour
  // and are held back.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("(1 datagrams since the last warning): 1 clients already relayed"),
            std::string::npos)
      << warnings[0];
  // The fixture's destructor stops service_ alone, so this service is stopped here, while the io_
  // threads still run.
  limited.stop_all();
  std::erase(logger->sinks(), sink);
}

TEST(TurnedAwayWarning, FirstAtOnceThenOncePerIntervalWithTheCount) {
  using Clock = TurnedAwayWarning::Clock;
  // Times are passed in as t0 plus an offset, so minutes of behaviour are checked without
  // sleeping.
  const auto t0 = Clock::now();
  TurnedAwayWarning w(std::chrono::seconds(60));
  struct Case {
    std::chrono::seconds at;
    std::optional<std::uint64_t> warns;
  };
  // The call at 60s is exactly one interval after the first warning and reports 4: those at 1s,
  // 30s and 59s and itself. The next interval runs from 60s, so 61s is silent and 500s reports 2.
  const std::vector<Case> cases = {
      {0s, 1}, {1s, std::nullopt}, {30s, std::nullopt}, {59s, std::nullopt},
      {60s, 4}, {61s, std::nullopt}, {500s, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(w.note(t0 + c.at), c.warns) << c.at.count();
}

TEST(LocalForwardSpec, SplitsAndChecks) {
  using protocol::ForwardProto;
  struct Split {
    std::string spec;
    std::string bind_host;
    std::uint16_t bind_port;
    std::string target_host;
    std::uint16_t target_port;
  };
  // Covers trimming, IPv6 in brackets, the default bind host when three parts are given, and ports
  // with a plus or a leading zero. Bind port 0 is accepted.
  for (const auto& c : std::vector<Split>{
           {"18080:127.0.0.1:8080", "127.0.0.1", 18080, "127.0.0.1", 8080},
           {" 127.0.0.1:18080:127.0.0.1:8080 ", "127.0.0.1", 18080, "127.0.0.1", 8080},
           {"[::1]:8080:[fd00::5]:80", "::1", 8080, "fd00::5", 80},
           {"8080:db.internal:5432", "127.0.0.1", 8080, "db.internal", 5432},
           {"+8080:localhost:080", "127.0.0.1", 8080, "localhost", 80},
           {"localhost:0:h:1", "localhost", 0, "h", 1}}) {
    auto r = port_forward::parse_local_forward_spec(c.spec, ForwardProto::Udp, false);
    ASSERT_TRUE(r.has_value()) << c.spec << r.error().message();
    EXPECT_EQ(r->bind_host, c.bind_host);
    EXPECT_EQ(r->bind_port, c.bind_port);
    EXPECT_EQ(r->target_host, c.target_host);
    EXPECT_EQ(r->target_port, c.target_port);
    EXPECT_EQ(r->proto, ForwardProto::Udp);
    EXPECT_EQ(r->direction, protocol::ForwardDirection::Local);
  }
  const auto v6 =
      port_forward::parse_local_forward_spec("[::1]:8080:[fd00::5]:80", ForwardProto::Tcp, false);
  // The label shows IPv6 hosts without the brackets of the spec.
  EXPECT_EQ(v6->label, "::1:8080 -> fd00::5:80");
  // Each parse draws a new id, so rules do not replace one another by accident.
  EXPECT_NE(v6->id, port_forward::parse_local_forward_spec("1:h:2", ForwardProto::Tcp, false)->id);

  const std::string redline =
      "security redline: non-loopback bind host '{}' rejected without "
      "explicit allow_lan_exposure=true";
  // Puts the host in place of the "{}" in the message; an empty host leaves just the quotes.
  auto redline_for = [&](std::string host) {
    return std::string(redline).replace(redline.find("{}"), 2, host);
  };
  struct Refusal {
    std::string spec;
    bool allow_lan;
    std::string message;
  };
  // Unbracketed "::1:8080:db:80" splits into six parts, the first two empty, and fails on the
  // count. "8080::80" has three parts but an empty target host. The last case shows that an empty
  // bind host is refused even with LAN exposure allowed.
  for (const auto& c : std::vector<Refusal>{
           {"::1:8080:db:80", false,
            "invalid port-forward specification: expected [bind:]port:target:port, got "
            "'::1:8080:db:80'"},
           {"", false,
            "invalid port-forward specification: expected [bind:]port:target:port, got ''"},
           {"[::1:8080:host:80", false,
            "invalid port-forward specification: unclosed '[' in '[::1:8080:host:80'"},
           {"host]:80:x:1", false, "invalid port-forward specification: host]:80:x:1"},
           {"65536:host:80", false,
            "invalid port-forward specification: invalid bind port '65536'"},
           {"-1:host:80", false, "invalid port-forward specification: invalid bind port '-1'"},
           {"+:host:80", false, "invalid port-forward specification: invalid bind port '+'"},
           {"80:host:x", false, "invalid port-forward specification: invalid target port 'x'"},
           {"8080:host:0", false, "invalid port-forward specification: invalid target 'host:0'"},
           {"8080::80", false, "invalid port-forward specification: invalid target ':80'"},
           {"0.0.0.0:8080:host:80", false, redline_for("0.0.0.0")},
           {":8080:host:80", true, redline_for("")},
       }) {
    auto r = port_forward::parse_local_forward_spec(c.spec, ForwardProto::Tcp, c.allow_lan);
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The same spec that was refused above passes once LAN exposure is allowed.
  EXPECT_TRUE(
      port_forward::parse_local_forward_spec("0.0.0.0:8080:host:80", ForwardProto::Tcp, true)
          .has_value());
}

}  // namespace
}  // namespace tarnwick::services
