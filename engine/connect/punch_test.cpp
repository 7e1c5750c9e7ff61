/*
 * Runs the punch sender over real loopback sockets and checks what arrives: order, spacing, packet
 * counts and contents. The fixture owns the sending socket and its thread pool, and its burst
 * helper blocks until the sender coroutine has ended. Most tests then drain a recorder, whose
 * sockets double as the target list, so a packet's socket index names the target it was sent to.
 * The last test receives through a QUIC endpoint's punch subscription instead.
 */
#include "engine/connect/punch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "crypto/identity.hpp"
#include "tests/support/arrival_stamps.hpp"
#include "transport/quic/quic.hpp"

namespace tarnwick::engine::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// UDP sockets on loopback that record every datagram with the kernel's arrival time, so that
// gaps are measured where the packets were sent, not where a busy test thread woke up.
class Recorder {
 public:
  struct Packet {
    // Index into targets(), which the constructor fills in step with the descriptors.
    std::size_t socket;
    std::chrono::nanoseconds at;
    std::vector<std::uint8_t> bytes;
  };

  explicit Recorder(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
      // The port stays 0, so the kernel picks a free one; getsockname reads it back for the target
      // list.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
      socklen_t len = sizeof(sa);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      fds_.push_back(fd);
      targets_.emplace_back(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
    }
    // With a count of 0 there is no first socket to pass.
    if (!fds_.empty()) test_support::wait_for_arrival_stamps(fds_[0]);
  }
  ~Recorder() {
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<UdpEndpoint>& targets() const { return targets_; }

  // Everything that arrived until nothing more came for `quiet`, in arrival order.
  std::vector<Packet> drain(std::chrono::milliseconds quiet = 400ms) {
    std::vector<Packet> out;
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    // The timeout starts anew each round, so this ends only after a full `quiet` without data. One
    // datagram is read per ready socket; others still queued make the next poll return at once.
    while (::poll(polls.data(), polls.size(), static_cast<int>(quiet.count())) > 0) {
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        out.push_back(read_one(i));
      }
    }
    // Rounds read the sockets by index, not by time, so the order has to be restored from the
    // stamps. Equal stamps keep the order in which they were read.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
  }

 private:
  Packet read_one(std::size_t i) {
    // 64 bytes leave room above the 29 that the tests accept, so an overlong packet shows up as
    // too long instead of being cut to fit.
    Packet p{i, {}, std::vector<std::uint8_t>(64)};
    iovec iov{p.bytes.data(), p.bytes.size()};
    // The kernel writes cmsghdr records in here, hence the alignment.
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fds_[i], &msg, 0);
    // A failed read still yields a packet, with no bytes, and so counts in the totals.
    p.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    p.at = test_support::stamp_of(msg);
    return p;
  }

  std::vector<int> fds_;
  std::vector<UdpEndpoint> targets_;
};

class PunchTest : public ::testing::Test {
 protected:
  asio::thread_pool pool_{2};
  std::shared_ptr<transport::MuxUdpSocket> socket_;
  std::optional<transport::MuxUdpHandle> handle_;
  const PunchToken token_{1, 2, 3, 4, 5, 6, 7, 8};

  void SetUp() override {
    // Bound to IPv4 only, which the send-error test relies on to make its IPv6 target fail.
    auto sock = std::make_shared<asio::ip::udp::socket>(
        pool_.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    auto [s, h] = transport::MuxUdpSocket::from_inner(std::move(sock));
    socket_ = s;
    handle_.emplace(h);
  }
  void TearDown() override {
    // join() waits for the pool's outstanding work, so the fixture gives up its hold on the socket
    // first.
    handle_.reset();
    socket_.reset();
    pool_.join();
  }
  void burst(std::vector<UdpEndpoint> targets, std::chrono::milliseconds interval,
             std::uint32_t passes) {
    // Waiting on the future means that all sends are over before a test starts to drain, so the
    // gaps between passes cannot be mistaken for the end of the burst.
    asio::co_spawn(asio::make_strand(pool_),
                   send_punch_bursts(std::move(targets), interval, *handle_, token_, passes),
                   asio::use_future)
        .get();
  }
};

// Packets per target socket, in the order they arrived.
std::vector<std::size_t> sockets_of(const std::vector<Recorder::Packet>& packets) {
  std::vector<std::size_t> out;
  for (const auto& p : packets) out.push_back(p.socket);
  return out;
}

TEST_F(PunchTest, PassesGoOverTargetsInOrderWithTheirGaps) {
  Recorder rec(3);
  burst(rec.targets(), 10ms, 3);  // 10 ms is raised to 60 ms between passes
  const auto packets = rec.drain();
  ASSERT_EQ(packets.size(), 9u);
  EXPECT_EQ(sockets_of(packets), (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  for (const auto& p : packets) {
    // The tag fills bytes 0 to 3, the token 4 to 11 and the flag byte 12, which makes 13 the
    // minimum; up to 16 more bytes may follow.
    ASSERT_GE(p.bytes.size(), 13u);
    ASSERT_LE(p.bytes.size(), 29u);
    EXPECT_TRUE(
        std::equal(transport::kPunchTag.begin(), transport::kPunchTag.end(), p.bytes.begin()));
    EXPECT_TRUE(std::equal(token_.begin(), token_.end(), p.bytes.begin() + 4));
    EXPECT_EQ(p.bytes[12], 0);  // a probe, not an answer
  }
  // Sends are 15 ms apart within a pass and 60 ms between passes; the bounds leave room for
  // arrival stamps taken late under load, yet still tell the two gaps apart.
  std::string gaps;
  // Collected up front so that one failed bound prints the whole run of gaps.
  for (std::size_t i = 1; i < packets.size(); ++i) {
    gaps += std::to_string((packets[i].at - packets[i - 1].at) / 1ms) + "ms ";
  }
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const auto gap = packets[i].at - packets[i - 1].at;
    // With three targets, packets 3 and 6 open a new pass and follow the longer gap; the others
    // follow a gap within a pass.
    EXPECT_GE(gap, i % 3 == 0 ? 45ms : 10ms) << "gap before packet " << i << "; gaps: " << gaps;
  }
}

TEST_F(PunchTest, PassCountIsClampedAndPacketsBounded) {
  struct Case {
    std::size_t targets;
    std::uint32_t passes;
    std::size_t packets;
  };
  const Case cases[] = {
      {2, 0, 2},    // 0 passes: one pass
      {2, 25, 20},  // at most 10 passes
      {6, 8, 48},   // exactly the bound
      {10, 8, 48},  // 4 full passes and 8 of the fifth
  };
  for (const auto& c : cases) {
    // New sockets for each case, so no packet of an earlier case can be counted here.
    Recorder rec(c.targets);
    burst(rec.targets(), 60ms, c.passes);
    const auto packets = rec.drain();
    EXPECT_EQ(packets.size(), c.packets) << c.targets << " targets, " << c.passes << " passes";
    // The per-target split only means something once the total is right; a wrong total has already
    // been reported above.
    if (c.targets == 10 && packets.size() == 48) {
      std::vector<std::size_t> per(10);
      for (const auto& p : packets) ++per[p.socket];
      EXPECT_EQ(per, (std::vector<std::size_t>{5, 5, 5, 5, 5, 5, 5, 5, 4, 4}));
    }
  }
}

TEST_F(PunchTest, SixtyTargetsStopWithinTheFirstPass) {
  Recorder rec(60);
  burst(rec.targets(), 80ms, 8);
  const auto packets = rec.drain();
  ASSERT_EQ(packets.size(), 48u);
  // Sockets 0 to 47 get one packet each and the last 12 none: the budget ends the burst before a
  // second pass could begin.
  std::vector<std::size_t> expected(48);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sockets_of(packets), expected);
}

TEST_F(PunchTest, NoTargetsEndsAtOnceAndSendErrorsAreIgnored) {
  // Returns before any send; the helper's get() would block here if the coroutine did not finish.
  burst({}, 80ms, 8);
  Recorder rec(1);
  // An IPv6 target on an IPv4 socket fails to send; the burst goes on to the next target.
  burst({UdpEndpoint(asio::ip::make_address("::1"), 9), rec.targets()[0]}, 60ms, 2);
  // Two passes with one reachable target each time. The failed sends use up budget too, but 4
  // attempts are far below 48.
  EXPECT_EQ(rec.drain().size(), 2u);
}

// The receiving side demultiplexes them as punch probes carrying the token.
TEST_F(PunchTest, DemultiplexedReceiverSeesProbes) {
  auto id = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(id);
  auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
  auto sock = transport::bind_dual_stack_udp_std(0);
  ASSERT_TRUE(sock);
  auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
      std::move(*sock), identity, transport::KeloBeamConfig{}, pool_.get_executor());
  ASSERT_TRUE(bound);
  auto& [endpoint, receiver] = *bound;
  // Subscribed before the burst, so that no probe can arrive ahead of the subscription.
  auto punches = receiver.subscribe_punches();
  const UdpEndpoint target(asio::ip::address_v4::loopback(), endpoint.local_addr()->port());
  burst({target}, 60ms, 3);
  std::vector<transport::PunchDatagram> seen;
  // The time limit turns a lost probe into a failed assertion instead of a test that hangs.
  for (int i = 0; i < 3; ++i) {
    auto r = asio::co_spawn(asio::make_strand(pool_), base::with_timeout(punches.recv(), 5s),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(r && r->status == base::RecvStatus::ok);
    seen.push_back(*r->value);
  }
  for (const auto& p : seen) {
    EXPECT_EQ(p.token, token_);
    EXPECT_FALSE(p.flag);
    // The receiver is dual-stack and the sender IPv4, so this also requires the source to be
    // reported as a plain IPv4 address, not a v4-mapped IPv6 one, which would compare unequal.
    EXPECT_EQ(p.from, *handle_->local_addr());
  }
  endpoint.close({});
}

}  // namespace
}  // namespace tarnwick::engine::p2p
