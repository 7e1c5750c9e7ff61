/*
 * Checks the relay's packet formats and the bind, unbind, connect and accept calls that use them.
 * The packet tests compare bytes without a socket. The bind tests run the client against
 * FakeRelay, whose own thread records each datagram and then runs the test's script, so a test can
 * judge both what was sent and when. The hub tests put TestHub in the relay's place and carry a
 * whole session through it. Coroutines run on the fixture's four-thread pool while the test thread
 * blocks in run().
 */
#include "transport/relay/udp_relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing.hpp"
#include "tests/support/arrival_stamps.hpp"
#include "tests/support/test_hub.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using RelayKind = udp_relay::RelayReply::Kind;

Bytes bytes_of(std::string_view s) { return base::to_bytes(s); }

TEST(UdpRelayPackets, LayoutsAndTokenBounds) {
  // 255 is the longest token whose length still fits the single length byte: 4 tag bytes, 1 length
  // byte, 255 token bytes and 1 role byte make the 261 expected below.
  const Bytes token(255, 0xAB);
  const Bytes bind = udp_relay::build_bind_packet(token, kRelayRoleConnector);
  ASSERT_EQ(bind.size(), 261u);
  EXPECT_EQ(Bytes(bind.begin(), bind.begin() + 5), (Bytes{0x2E, 0xD4, 0x7A, 0x19, 0xFF}));
  EXPECT_EQ(bind.back(), 1);

  const Bytes unbind = udp_relay::build_unbind_packet(bytes_of("tk"), kRelayRoleAcceptor);
  EXPECT_EQ(unbind, (Bytes{0x2E, 0xD4, 0x7A, 0x1A, 2, 't', 'k', 0}));
  // The eight probe bytes follow the role, so an answer is 14 bytes longer than its token: 4 of
  // tag, 1 of length, 1 of role and 8 of data.
  const Bytes answer = udp_relay::build_probe_answer(bytes_of("tk"), 1, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(answer, (Bytes{0x2E, 0xD4, 0x7A, 0x1C, 2, 't', 'k', 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(answer.size(), 2u + 14u);

  EXPECT_TRUE(udp_relay::check_token(token));
  // The nearest lengths outside the accepted range, one on each side.
  for (std::size_t len : {std::size_t{0}, std::size_t{256}}) {
    auto r = udp_relay::check_token(Bytes(len, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message);
    EXPECT_EQ(r.error().message(), "unexpected message: UDP relay session token length " +
                                       std::to_string(len) + " out of bounds (1..=255)");
  }
}

TEST(UdpRelayPackets, RepliesAreJudgedByFormAndRole) {
  struct Case {
    Bytes datagram;
    RelayKind kind;
  };
  // A probe is 13 bytes long: four of tag, eight of data and the role at index 12. Changing that
  // last byte alone makes it a probe for the other side.
  const Bytes probe_role1{0x2E, 0xD4, 0x7A, 0x1B, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  Bytes probe_role0 = probe_role1;
  probe_role0[12] = 0;
  Bytes probe_long = probe_role1;
  probe_long.push_back(0x55);
  // Bytes after a complete reply are tolerated, but a reply that is one byte short is ignored. A
  // bound reply counts only with the code 00 01, and the last case shows that a bind packet sent
  // back to its sender is no reply at all.
  const std::vector<Case> cases = {
      {{0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01}, RelayKind::bound},
      {{0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01, 0xEE, 0xFF}, RelayKind::bound},
      {{0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x02}, RelayKind::ignored},
      {{0x2E, 0xD4, 0x7A, 0x91, 0x00}, RelayKind::ignored},
      {{0x2E}, RelayKind::ignored},
      {{}, RelayKind::ignored},
      {probe_role1, RelayKind::probe},
      {probe_long, RelayKind::probe},
      {probe_role0, RelayKind::ignored},
      {Bytes(probe_role1.begin(), probe_role1.end() - 1), RelayKind::ignored},
      {{0x2E, 0xD4, 0x7A, 0x19, 1, 'x', 1}, RelayKind::ignored},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = udp_relay::classify_relay_reply(cases[i].datagram, kRelayRoleConnector);
    EXPECT_EQ(r.kind, cases[i].kind) << "case " << i;
    if (r.kind == RelayKind::probe) {
      EXPECT_EQ(r.probe_data, (std::array<std::uint8_t, 8>{9, 8, 7, 6, 5, 4, 3, 2}));
    }
  }
}

// A scripted relay on loopback: records what arrives with the kernel's arrival time, and lets the
// script answer from the relay's own socket or from a second ("forger") socket.
class FakeRelay {
 public:
  // Gaps between packets are measured from `at`, so a relay thread that is scheduled late does not
  // distort them.
  struct Packet {
    std::chrono::nanoseconds at;
    Bytes bytes;
    UdpEndpoint from;
  };
  using Script = std::function<void(FakeRelay&, const Packet&, std::size_t index)>;

  // Both sockets are open before the thread starts, because loop() and the scripts use the
  // descriptors without a lock.
  explicit FakeRelay(Script script) : script_(std::move(script)) {
    fd_ = open_socket(true);
    forger_ = open_socket(false);
    test_support::wait_for_arrival_stamps(fd_);
    thread_ = std::thread([this] { loop(); });
  }
  // The join must come before the closes, since loop() and the script may use both descriptors
  // until the thread ends. With no traffic the flag is noticed within one 20 ms poll.
  ~FakeRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(forger_);
  }
  UdpEndpoint addr() const { return local(fd_); }
  UdpEndpoint forger_addr() const { return local(forger_); }
  void reply(const UdpEndpoint& to, const Bytes& b) { send_from(fd_, to, b); }
  void forge(const UdpEndpoint& to, const Bytes& b) { send_from(forger_, to, b); }
  // Returns a copy taken under the lock, because the relay thread may still be appending.
  std::vector<Packet> packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  // The zeroed port lets the kernel pick a free one, which local() reads back, so tests can run
  // side by side. Only the relay's socket asks for arrival stamps; the forger's socket is used for
  // sending alone.
  static int open_socket(bool stamped) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (stamped) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }
  static UdpEndpoint local(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return UdpEndpoint(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
  }
  static void send_from(int fd, const UdpEndpoint& to, const Bytes& b) {
    ::sendto(fd, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // Takes one datagram per round. A short poll instead of a blocking read lets the loop look at
  // stop_ even when nothing arrives.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Packet pk{{}, Bytes(2048), {}};
      iovec iov{pk.bytes.data(), pk.bytes.size()};
      // Room for the arrival stamp that stamp_of() reads. The buffer needs the alignment of
      // cmsghdr because control headers are read in place.
      alignas(cmsghdr) char control[128];
      sockaddr_storage from{};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0) continue;
      pk.bytes.resize(static_cast<std::size_t>(n));
      // The socket is AF_INET, so the sender's address is a sockaddr_in and copying that much of
      // the storage is enough.
      std::memcpy(pk.from.data(), &from, sizeof(sockaddr_in));
      pk.at = test_support::stamp_of(msg);
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        packets_.push_back(pk);
        index = packets_.size() - 1;
      }
      // Runs after the lock is released: a script that calls packets() would otherwise lock mu_
      // twice on the same thread. The packet is already recorded by then. An empty script makes a
      // silent relay.
      if (script_) script_(*this, pk, index);
    }
  }

  Script script_;
  int fd_ = -1, forger_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
  std::thread thread_;
};

// The size test comes first so that comparing the tag cannot read past the end of a short
// datagram. Token and role are not looked at.
bool is_bind(const Bytes& b) {
  return b.size() >= 4 &&
         std::equal(udp_relay::kBindTag.begin(), udp_relay::kBindTag.end(), b.begin());
}

// A complete bound reply: the four tag bytes, then the accepted code 00 01.
const Bytes kBound{0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01};

class UdpRelayTest : public ::testing::Test {
 protected:
  asio::thread_pool pool_{4};

  // Joined here and not left to the destructor, so that members of a derived fixture, such as
  // hub_, are still alive while the pool's last work ends.
  void TearDown() override { pool_.join(); }

  // Blocks the test thread until the task has finished on the pool. An empty result means the
  // limit passed; that is already recorded as a failure, so the caller only has to stop.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) ADD_FAILURE() << "operation timed out";
    return r;
  }

  // Binds in the connector's role. If the test limit passes, the caller gets an error of kind
  // timeout too, but run() has then already failed the test, so it cannot pass for the expected
  // time-out.
  TransportResult<StdUdpSocket> bind(const UdpEndpoint& relay, std::string_view token,
                                     UdpRelayTiming timing = {}) {
    auto r = run(quic::bind_udp_relay_session(relay, bytes_of(token), kRelayRoleConnector, timing));
    if (!r) return std::unexpected(TransportError::timeout("test limit"));
    return std::move(*r);
  }
};

// Five waits of 20 ms, so an unanswered bind gives up after about 100 ms, and a 300 ms wait once a
// probe has been answered.
constexpr UdpRelayTiming kFast{{20ms, 20ms, 20ms, 20ms, 20ms}, 300ms};

TEST_F(UdpRelayTest, SilentRelayGetsFiveBindsOnTheScheduleThenTimesOut) {
  FakeRelay relay(nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto r = bind(relay.addr(), "silent-token");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::timeout);
  EXPECT_EQ(*r.error().text(),
            "UDP blind relay session bind to 127.0.0.1:" + std::to_string(relay.addr().port()) +
                " timed out after 5 attempts");
  // The four gaps checked below add up to 200 + 250 + 350 + 400 = 1200 ms, which leaves at least
  // 450 ms for the wait after the fifth bind.
  EXPECT_GE(elapsed, 1650ms);

  const auto packets = relay.packets();
  ASSERT_EQ(packets.size(), 5u);
  const Bytes expected = udp_relay::build_bind_packet(bytes_of("silent-token"), 1);
  // Five packets have four gaps, and the wait before packet i is waits[i - 1]: packet 1 must come
  // at least 198 ms after packet 0.
  const std::chrono::milliseconds waits[] = {200ms, 250ms, 350ms, 400ms};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].bytes, expected);
    // Timers never fire early: each gap is at least its wait (kernel stamps, 2 ms of slack).
    if (i > 0) {
      EXPECT_GE(packets[i].at - packets[i - 1].at, waits[i - 1] - 2ms) << i;
    }
  }
}

TEST_F(UdpRelayTest, OnlyTheRelaysOwnAddressCanEndTheBind) {
  // Every bind is answered at once by a forger on another port; the relay itself answers the
  // third bind only, so the bind must take exactly three packets.
  FakeRelay relay([](FakeRelay& r, const FakeRelay::Packet& p, std::size_t i) {
    // The forged reply is byte for byte the valid one, so only its source address can give it
    // away.
    r.forge(p.from, kBound);
    if (i == 2) r.reply(p.from, kBound);
  });
  // Real time: the relay's answer must come before the fourth bind; a wait of 1 s is 100 times
  // what the answer takes on a quiet machine.
  auto r = bind(relay.addr(), "tok", {{1s, 1s, 1s, 1s, 1s}, 300ms});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->valid());
  // Had a forged reply been accepted for either of the first two binds, fewer than three packets
  // would have been sent.
  EXPECT_EQ(relay.packets().size(), 3u);
  // The relay saw this same port, which shows that the returned socket is the one that sent the
  // binds.
  EXPECT_EQ(r->local_endpoint()->port(), relay.packets()[0].from.port());

  // Once bound, the session's socket takes datagrams from the relay only: the forger's, sent
  // first, never arrives.
  const UdpEndpoint bound_at(asio::ip::address_v4::loopback(), r->local_endpoint()->port());
  relay.forge(bound_at, Bytes{0xF0, 0x0D});
  relay.reply(bound_at, Bytes{0x0C, 0x0E});
  pollfd readable{r->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  std::array<std::uint8_t, 16> got{};
  ASSERT_EQ(::recv(r->native_handle(), got.data(), got.size(), MSG_DONTWAIT), 2);
  EXPECT_EQ(got[0], 0x0C);
  // The first read gave the relay's bytes, and this one finds the queue empty, so the forged
  // datagram was dropped and not merely delayed. Without MSG_DONTWAIT an empty queue could block
  // the test.
  EXPECT_EQ(::recv(r->native_handle(), got.data(), got.size(), MSG_DONTWAIT), -1);

  // A forger alone never binds.
  FakeRelay forged_only(
      [](FakeRelay& f, const FakeRelay::Packet& p, std::size_t) { f.forge(p.from, kBound); });
  auto lone = bind(forged_only.addr(), "tok", kFast);
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().kind(), TransportError::Kind::timeout);
}

TEST_F(UdpRelayTest, ProbeWithOurRoleIsAnsweredAndExtendsTheWait) {
  // The first bind gets a probe for the other role (ignored), short junk, the wrong bound code,
  // then a probe for ours; nothing else ever answers.
  FakeRelay relay([](FakeRelay& r, const FakeRelay::Packet& p, std::size_t i) {
    // Later binds and the probe answer itself get no reply, so the number of packets stays
    // predictable.
    if (i != 0) return;
    r.reply(p.from, {0x2E, 0xD4, 0x7A, 0x1B, 1, 1, 1, 1, 1, 1, 1, 1, 0});
    r.reply(p.from, {0x2E, 0xD4, 0x7A});
    r.reply(p.from, {0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x02});
    // The 13 bytes of a probe with role 1 at index 12, plus one trailing byte that must not keep
    // it from being answered.
    r.reply(p.from, {0x2E, 0xD4, 0x7A, 0x1B, 8, 7, 6, 5, 4, 3, 2, 1, 1, 0xEE});
  });
  auto r = bind(relay.addr(), "tk", kFast);
  ASSERT_FALSE(r);
  const auto packets = relay.packets();
  std::vector<std::size_t> answers;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!is_bind(packets[i].bytes)) answers.push_back(i);
  }
  ASSERT_EQ(answers.size(), 1u) << "only the probe with our role is answered";
  // The probe's data comes back unchanged behind the token and our role 1.
  EXPECT_EQ(packets[answers[0]].bytes,
            (Bytes{0x2E, 0xD4, 0x7A, 0x1C, 2, 't', 'k', 1, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(packets.size(), 6u) << "five binds and the answer";
  // The answer replaced the 20 ms wait by 300 ms.
  ASSERT_LT(answers[0] + 1, packets.size());
  // The 300 ms wait less 2 ms of slack for the kernel stamps.
  EXPECT_GE(packets[answers[0] + 1].at - packets[answers[0]].at, 298ms);
}

TEST_F(UdpRelayTest, UnreachableOrBadTokenFailsWithoutSending) {
  FakeRelay relay(nullptr);
  auto empty = bind(relay.addr(), "", kFast);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), TransportError::Kind::unexpected_message);
  const Bytes too_long(256, 1), tk = bytes_of("tk");
  // The coroutine reaches its captures through the closure, a temporary that lives until run() has
  // returned, so the lambda's call has to stay inside this expression.
  auto unbind = run([&]() -> Task<int> {
    co_await quic::unbind_udp_relay_session(relay.addr(), too_long, 0);
    co_await quic::unbind_udp_relay_session(relay.addr(), tk, 0);
    co_return 0;
  }());
  ASSERT_TRUE(unbind);
  // The relay thread may record the unbind only after the send has returned, so look again every
  // 10 ms for about a second.
  for (int i = 0; i < 100 && relay.packets().empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto packets = relay.packets();
  ASSERT_EQ(packets.size(), 1u) << "the bad token sends nothing, the good one one unbind";
  // The refused calls ran before the good unbind, so a packet from either of them would be at
  // index 0 and fail this comparison.
  EXPECT_EQ(packets[0].bytes, (Bytes{0x2E, 0xD4, 0x7A, 0x1A, 2, 't', 'k', 0}));
}

// ---- against the local test hub ----

class UdpRelayHubTest : public UdpRelayTest {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so the tests can use hub_ without
  // checking it.
  void SetUp() override {
    auto hub = test_support::TestHub::start();
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
  }
  static std::shared_ptr<const crypto::IdentityKeypair> identity() {
    return std::make_shared<const crypto::IdentityKeypair>(
        crypto::IdentityKeypair::generate().value());
  }
  std::unique_ptr<test_support::TestHub> hub_;
};

TEST_F(UdpRelayHubTest, SessionThroughTheRelayCarriesDataBothWays) {
  const auto host_id = identity();
  const auto viewer_id = identity();
  const UdpEndpoint relay = hub_->relay_udp();
  // Named values only: g++ 12 destroys temporaries inside a co_await expression twice.
  const Bytes token = bytes_of("session-1");
  // The viewer is given only the first 16 characters of the host's fingerprint to check against.
  const std::optional<std::string> pin = host_id->fingerprint().substr(0, 16);
  const KeloBeamConfig config;
  auto both = run([&]() -> Task<std::pair<TransportResult<std::shared_ptr<KeloBeamConnection>>,
                                          TransportResult<std::shared_ptr<KeloBeamConnection>>>> {
    using namespace asio::experimental::awaitable_operators;
    // Neither call runs until it is awaited, and the && below runs them together. Awaited one
    // after the other, the accept would use up its 15 s waiting for a viewer that had not started.
    auto accept = quic::accept_via_udp_relay(relay, token, host_id, config, 15s);
    auto connect = quic::connect_via_udp_relay(relay, token, viewer_id, config, pin);
    auto r = co_await (std::move(accept) && std::move(connect));
    co_return std::make_pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
  }());
  ASSERT_TRUE(both);
  auto& [host, viewer] = *both;
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_TRUE(viewer) << viewer.error().message();
  EXPECT_EQ((*host)->path(), protocol::ConnectionPath::RelayQuic);
  EXPECT_EQ((*viewer)->path(), protocol::ConnectionPath::RelayQuic);
  // What the viewer sees as its peer is the relay's port, not the host's.
  EXPECT_EQ((*viewer)->remote_address().port(), relay.port());

  auto exchanged = run([&]() -> Task<std::pair<TransportResult<protocol::ControlMsg>,
                                               TransportResult<protocol::ControlMsg>>> {
    // Each direction has its own numbers, so a side that got its own message back would fail the
    // checks below.
    const protocol::ControlMsg to_host{protocol::Ping{7, 70}};
    const protocol::ControlMsg to_viewer{protocol::Ping{8, 80}};
    co_await (*viewer)->send_control(to_host);
    auto at_host = co_await (*host)->recv_control();
    co_await (*host)->send_control(to_viewer);
    auto at_viewer = co_await (*viewer)->recv_control();
    co_return std::make_pair(std::move(at_host), std::move(at_viewer));
  }());
  ASSERT_TRUE(exchanged);
  ASSERT_TRUE(exchanged->first) << exchanged->first.error().message();
  ASSERT_TRUE(exchanged->second) << exchanged->second.error().message();
  EXPECT_EQ(std::get<protocol::Ping>(*exchanged->first).seq, 7u);
  EXPECT_EQ(std::get<protocol::Ping>(*exchanged->second).seq, 8u);
  EXPECT_GT(hub_->counters().udp_relay_forwarded, 0u);
  EXPECT_EQ(hub_->counters().udp_relay_sides_bound, 2u);
  (*host)->close("done");
  (*viewer)->close("done");
}

TEST_F(UdpRelayHubTest, WrongBoundCodeTimesOutAndUnbindReleasesTheSide) {
  hub_->set_faults({.wrong_relay_bound = true});
  // The hub's replies carry the wrong code and are ignored, so the bind runs through all its waits
  // as if nobody had answered.
  auto bad = bind(hub_->relay_udp(), "tok-a", kFast);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::timeout);
  EXPECT_GT(hub_->counters().udp_relay_bound, 0u) << "the hub did answer, with the wrong code";

  hub_->set_faults({});
  auto ok = bind(hub_->relay_udp(), "tok-b", kFast);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_GE(hub_->udp_relay_sessions(), 1u);
  const Bytes tok_a = bytes_of("tok-a"), tok_b = bytes_of("tok-b");
  ASSERT_TRUE(run([&]() -> Task<int> {
    // Role 1 is the connector's, the one bind() used. Both tokens are released, since the hub also
    // answered the bind that the client gave up on.
    co_await quic::unbind_udp_relay_session(hub_->relay_udp(), tok_a, 1);
    co_await quic::unbind_udp_relay_session(hub_->relay_udp(), tok_b, 1);
    co_return 0;
  }()));
  EXPECT_TRUE(hub_->wait_until([](const auto& h) { return h.udp_relay_sessions() == 0; }));
}

TEST_F(UdpRelayHubTest, AcceptWithoutAViewerTimesOut) {
  // There are two layers of result: the outer one is empty if run()'s 20 s pass, the inner one
  // holds the accept's own error. With a limit of 300 ms the accept has to give up first.
  auto r =
      run(quic::accept_via_udp_relay(hub_->relay_udp(), bytes_of("lonely"), identity(), {}, 300ms));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), TransportError::Kind::timeout);
  EXPECT_EQ(*r->error().text(),
            "UDP blind relay QUIC accept via " + hub_->relay_addr() + " timed out");
}

}  // namespace
}  // namespace tarnwick::transport
