/*
 * Checks that the guard admits input in Control mode alone and counts refusals in the other modes,
 * and that detector windows have a lower limit.
 */
#include "input/guard.hpp"

#include <gtest/gtest.h>

namespace tarnwick::input {
namespace {

using protocol::SessionMode;

TEST(InputPolicyGuard, OnlyControlSessionsInject) {
  for (const auto mode : {SessionMode::Control, SessionMode::View, SessionMode::File,
                          SessionMode::Terminal, SessionMode::Forward}) {
    InputPolicyGuard guard(mode);
    EXPECT_EQ(guard.escape_detector().window_ms(), 2000u);
    EXPECT_TRUE(guard.escape_detector().presses().empty());
    const bool control = mode == SessionMode::Control;
    // Three calls show that the count goes up once per refusal and stays at 0 in Control mode.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.admit_input(), control);
    EXPECT_EQ(guard.dropped_events(), control ? 0u : 3u) << static_cast<int>(mode);
  }
}

TEST(HostEscapeDetector, WindowHasAFloor) {
  // 100 and 0 are raised, while 250 is already the limit and stays.
  EXPECT_EQ(HostEscapeDetector(100).window_ms(), 250u);
  EXPECT_EQ(HostEscapeDetector(0).window_ms(), 250u);
  EXPECT_EQ(HostEscapeDetector(250).window_ms(), 250u);
  EXPECT_EQ(HostEscapeDetector(5000).window_ms(), 5000u);
  EXPECT_EQ(HostEscapeDetector().window_ms(), 2000u);
}

}  // namespace
}  // namespace tarnwick::input
