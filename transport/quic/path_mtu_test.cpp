#include "transport/quic/path_mtu.hpp"

#include <gtest/gtest.h>

namespace tarnwick::transport::quic_detail {
namespace {

constexpr PathMtu::Timestamp kPto = 100;

// Sends the wanted probe as a packet of its full size and returns its id.
std::uint64_t send_probe(PathMtu& m, std::uint64_t& next_id, PathMtu::Timestamp now) {
  const std::size_t size = m.wanted(now);
  EXPECT_NE(size, 0u);
  m.probe_sent(++next_id, size, now, kPto);
  return next_id;
}

TEST(PathMtu, TriesSizesFromTheLargestAndGrowsOnlyOnAcknowledgement) {
  PathMtu m;
  m.reset(1200, {1232, 65000, 1472, 1100, 1472});
  EXPECT_EQ(m.current(), 1200u);
  std::uint64_t id = 0;
  const auto probe = send_probe(m, id, 0);
  EXPECT_EQ(m.wanted(0), 0u);  // one probe at a time
  EXPECT_EQ(m.current(), 1200u);
  EXPECT_FALSE(m.on_acked(probe + 1, 10));  // some other packet
  EXPECT_EQ(m.current(), 1200u);
  EXPECT_TRUE(m.on_acked(probe, 10));
  EXPECT_EQ(m.current(), 65000u);
  EXPECT_EQ(m.raised_at(), 10u);
  // The largest carried: nothing smaller is worth a probe.
  EXPECT_EQ(m.wanted(1000), 0u);
}

// Each size gets three tries, lost or overdue (one PTO, one PTO, three PTO); a lost probe leaves
// the size where it was, and the next smaller size follows.
TEST(PathMtu, LostProbesLeaveTheSizeAndGiveUpAfterThreeTries) {
  PathMtu m;
  m.reset(1200, {65000, 1472});
  std::uint64_t id = 0;
  PathMtu::Timestamp now = 0;
  EXPECT_TRUE(m.on_lost(send_probe(m, id, now)));
  EXPECT_EQ(m.current(), 1200u);
  send_probe(m, id, now);
  EXPECT_EQ(m.expiry(), now + kPto);
  m.on_timer(now + kPto - 1);
  EXPECT_EQ(m.wanted(now + kPto - 1), 0u);
  now += kPto;
  m.on_timer(now);
  const auto third = send_probe(m, id, now);
  EXPECT_EQ(m.expiry(), now + 3 * kPto);
  EXPECT_TRUE(m.on_lost(third));
  EXPECT_FALSE(m.on_acked(third, now));  // too late: already counted
  EXPECT_EQ(m.current(), 1200u);
  EXPECT_EQ(m.wanted(now), 1472u);
  EXPECT_TRUE(m.on_acked(send_probe(m, id, now), now + 5));
  EXPECT_EQ(m.current(), 1472u);
}

// A probe packet that came out short (not enough to send) proves nothing: it spends a try and
// waits one PTO; one a few bytes short still counts for its size.
TEST(PathMtu, ShortProbesSpendATryAndNearlyFullOnesCount) {
  PathMtu m;
  m.reset(1200, {1472});
  std::uint64_t id = 0;
  for (int i = 0; i < PathMtu::kTriesPerSize - 1; ++i) {
    m.probe_sent(++id, 1300, 0, kPto);
    EXPECT_EQ(m.wanted(kPto - 1), 0u);
    m.on_timer(kPto);
    EXPECT_EQ(m.wanted(kPto), 1472u);
  }
  m.probe_sent(++id, 1470, kPto, kPto);
  EXPECT_TRUE(m.on_acked(id, kPto + 1));
  EXPECT_EQ(m.current(), 1470u);
  EXPECT_EQ(m.wanted(10 * kPto), 0u);

  PathMtu given_up;
  given_up.reset(1200, {1472});
  for (int i = 0; i < PathMtu::kTriesPerSize; ++i) {
    given_up.probe_sent(++id, 1200, 0, kPto);
    given_up.on_timer(kPto);
  }
  EXPECT_EQ(given_up.wanted(kPto), 0u);
  EXPECT_EQ(given_up.current(), 1200u);
}

// A path that stopped carrying the size goes back to the safe size and searches again from the
// top; a new path forgets the old one's probe.
TEST(PathMtu, FallBackAndResetStartFromTheSafeSize) {
  PathMtu m;
  m.reset(1300, {65000, 1472, 1232});
  std::uint64_t id = 0;
  ASSERT_TRUE(m.on_acked(send_probe(m, id, 0), 1));
  ASSERT_EQ(m.current(), 65000u);
  m.fall_back();
  EXPECT_EQ(m.current(), 1300u);
  EXPECT_EQ(m.wanted(2), 65000u);
  const auto old = send_probe(m, id, 2);
  m.reset(1300, {1472});
  EXPECT_FALSE(m.on_acked(old, 3));
  EXPECT_EQ(m.current(), 1300u);
  EXPECT_EQ(m.wanted(3), 1472u);
  // Nothing above the safe size: nothing to probe.
  m.reset(1500, {1472, 1232});
  EXPECT_EQ(m.wanted(0), 0u);
  EXPECT_EQ(m.current(), 1500u);
}

}  // namespace
}  // namespace tarnwick::transport::quic_detail
