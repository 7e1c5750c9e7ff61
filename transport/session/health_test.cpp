/*
 * Checks RTT smoothing, key-frame request pacing, the loss window and the preset table. Time is
 * passed in as offsets from one clock reading, so no test sleeps.
 */
#include "transport/session/health.hpp"

#include <gtest/gtest.h>

namespace tarnwick::transport {
namespace {

using namespace std::chrono_literals;
using Clock = NetworkHealthTracker::Clock;

TEST(NetworkHealthTracker, SmoothsRttAndKeepsTheMinimum) {
  NetworkHealthTracker t;
  auto s = t.summary();
  EXPECT_FLOAT_EQ(s.smoothed_rtt_ms, 20.0F);
  EXPECT_FLOAT_EQ(s.min_rtt_ms, 20.0F);  // no sample yet
  t.record_rtt(100ms);
  t.record_rtt(20ms);
  s = t.summary();
  // The first sample sets 100 ms, the second gives 20 * 0.125 + 100 * 0.875 = 90 ms.
  EXPECT_FLOAT_EQ(s.smoothed_rtt_ms, 90.0F);
  EXPECT_FLOAT_EQ(s.min_rtt_ms, 20.0F);
  t.record_rtt(1500us);
  EXPECT_FLOAT_EQ(t.summary().min_rtt_ms, 1.5F);
}

TEST(NetworkHealthTracker, AtMostThreeRequestsInTwoSeconds) {
  NetworkHealthTracker t;
  const auto t0 = Clock::now();
  EXPECT_TRUE(t.should_request_pli(t0));  // first call
  for (auto at : {0ms, 300ms, 600ms}) {
    ASSERT_TRUE(t.should_request_pli(t0 + at)) << at.count();
    t.record_pli_sent(t0 + at);
  }
  // The last request is 300 ms old, so spacing would allow another; the three requests still
  // inside the window forbid it.
  EXPECT_FALSE(t.should_request_pli(t0 + 900ms));
  EXPECT_FALSE(t.should_request_pli(t0 + 1999ms));
  // The request at 0 ms is now exactly two seconds old and drops out, leaving two.
  EXPECT_TRUE(t.should_request_pli(t0 + 2000ms));
  // A clock reading before the last request counts as no time passed.
  EXPECT_FALSE(t.should_request_pli(t0 + 500ms));
}

TEST(NetworkHealthTracker, SpacingIsTwiceTheSmoothedRttAndAtLeast250ms) {
  NetworkHealthTracker slow;
  slow.record_rtt(200ms);
  const auto t0 = Clock::now();
  slow.record_pli_sent(t0);
  EXPECT_FALSE(slow.should_request_pli(t0 + 300ms));
  EXPECT_FALSE(slow.should_request_pli(t0 + 399ms));
  EXPECT_TRUE(slow.should_request_pli(t0 + 450ms));

  NetworkHealthTracker fast;
  fast.record_rtt(10ms);
  fast.record_pli_sent(t0);
  // Twice 10 ms is just 20 ms, so the fixed minimum applies.
  EXPECT_FALSE(fast.should_request_pli(t0 + 249ms));
  EXPECT_TRUE(fast.should_request_pli(t0 + 250ms));

  NetworkHealthTracker absurd;
  absurd.record_rtt(std::chrono::nanoseconds::max());
  absurd.record_pli_sent(t0);
  // The gap is capped at a million seconds, over eleven days, so an hour is far too short.
  EXPECT_FALSE(absurd.should_request_pli(t0 + 1h));
}

TEST(NetworkHealthTracker, LossWindowAndPresetReference) {
  NetworkHealthTracker t;
  EXPECT_FLOAT_EQ(t.loss_pct(), 0.0F);
  // The first 100 outcomes count as received; after that each multiple of four is a loss, from 100
  // to 296.
  for (int i = 0; i < 300; ++i) t.record_outcome(i % 4 != 0 || i < 100);
  // Window keeps the last 256 outcomes (44..299): 50 of them are losses.
  EXPECT_FLOAT_EQ(t.loss_pct(), 50.0F / 256.0F * 100.0F);
  EXPECT_FLOAT_EQ(t.summary().loss_pct, t.loss_pct());

  EXPECT_EQ(NetworkHealthTracker().summary().preset_reference, 8000U);
  const std::uint32_t want[] = {3500, 8000, 14000, 20000};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(NetworkHealthTracker::create(i).summary().preset_reference, want[i]);
  }
}

}  // namespace
}  // namespace tarnwick::transport
