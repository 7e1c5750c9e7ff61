/*
 * Tests the recording injector and the permission cache without touching a real desktop. The
 * recorder tests inject events and then read back the stored copies and counters. The cache tests
 * pass in their own time points and a probe that counts its calls, so they show when an answer is
 * reused without any waiting.
 */
#include "input/injector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::input {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

DisplayInfo display(std::uint32_t id) {
  DisplayInfo d;
  d.id = id;
  d.width = 1920;
  d.height = 1080;
  return d;
}

InputEvent move_to(std::uint32_t display_id) {
  return MouseEvent{MoveAbsolute{display_id, 0.5, 0.5}};
}

TEST(RecordingTestInjector, RecordsWhatItAccepts) {
  RecordingTestInjector injector;
  const std::vector<DisplayInfo> displays{display(1), display(2)};
  KeyEvent key;
  key.code = "KeyA";
  key.pressed = true;
  const std::vector<InputEvent> accepted{key,
                                         move_to(2),
                                         MouseEvent{MoveRelative{-5, 0}},
                                         SendSas{},
                                         LockScreen{},
                                         MouseEvent{Wheel{0, 2.5, false}},
                                         SendSas{},
                                         MouseEvent{Pinch{1.5}}};
  for (const auto& e : accepted) EXPECT_TRUE(injector.inject(e, displays));
  // Display 3 is not in the list, so the event is refused; the comparison below also shows that it
  // was not recorded.
  EXPECT_EQ(injector.inject(move_to(3), displays).error(), InputError::display_not_found(3));

  // events() returns a new copy on each call, so one copy is kept here: begin and end must come
  // from the same container.
  const auto events = injector.events();
  EXPECT_EQ(std::vector<InputEvent>(events.begin(), events.end()), accepted);
  EXPECT_EQ(injector.sas_count(), 2u);
  EXPECT_EQ(injector.lock_screen_count(), 1u);
}

// Without a list there is nothing to check the id against, so any id is accepted.
TEST(RecordingTestInjector, EmptyDisplayListSkipsTheDisplayCheck) {
  RecordingTestInjector injector;
  EXPECT_TRUE(injector.inject(move_to(12345), {}));
  ASSERT_EQ(injector.events().size(), 1u);
  EXPECT_EQ(injector.events()[0], move_to(12345));
}

TEST(RecordingTestInjector, PermissionSwitch) {
  RecordingTestInjector injector(false, 1);
  EXPECT_FALSE(injector.has_accessibility_permission());
  EXPECT_EQ(injector.reserved_state(), 1);
  EXPECT_EQ(injector.inject(SendSas{}, {}).error(),
            InputError::permission_denied("test injector permission disabled"));
  // The refusal comes before both the counter and the store, so neither has changed.
  EXPECT_TRUE(injector.events().empty());
  EXPECT_EQ(injector.sas_count(), 0u);

  injector.set_permission_granted(true);
  injector.set_reserved_flag(0);
  EXPECT_TRUE(injector.has_accessibility_permission());
  EXPECT_EQ(injector.reserved_state(), 0);
  EXPECT_TRUE(injector.inject(SendSas{}, {}));
  EXPECT_EQ(injector.sas_count(), 1u);
}

TEST(RecordingTestInjector, KeepsOnlyTheNewestEvents) {
  RecordingTestInjector injector;
  // Ten more than fit: events 0 to 65545 go in, 0 to 9 are pushed out, and the front is then event
  // 10.
  const std::size_t total = RecordingTestInjector::kMaxEvents + 10;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(injector.inject(MouseEvent{MoveRelative{static_cast<double>(i), 0}}, {}));
  }
  ASSERT_EQ(injector.events().size(), RecordingTestInjector::kMaxEvents);
  EXPECT_EQ(injector.events().front(), InputEvent(MouseEvent{MoveRelative{10, 0}}));
  EXPECT_EQ(injector.events().back(),
            InputEvent(MouseEvent{MoveRelative{static_cast<double>(total - 1), 0}}));
}

TEST(TrustCache, ReusesAnAnswerForTwoWholeSeconds) {
  TrustCache cache;
  // An arbitrary fixed start; the clock itself is never read.
  const auto t0 = TrustCache::Clock::time_point{} + 100s;
  int asked = 0;
  bool answer = false;
  const auto probe = [&] {
    ++asked;
    return answer;
  };
  EXPECT_FALSE(cache.check(t0, probe, true));
  EXPECT_EQ(asked, 1);
  answer = true;
  // 1.5 s after a failed check: the failure is reused without asking.
  EXPECT_FALSE(cache.check(t0 + 1500ms, probe, true));
  EXPECT_FALSE(cache.check(t0 + 1999ms, probe, true));
  EXPECT_EQ(asked, 1);
  // 2 s after: asked again, and the new answer is kept.
  EXPECT_TRUE(cache.check(t0 + 2s, probe, true));
  EXPECT_EQ(asked, 2);
  answer = false;
  // Only 1 s has passed since the answer stored at t0 + 2s, so true is returned although the probe
  // would now say false.
  EXPECT_TRUE(cache.check(t0 + 3s, probe, true));
  EXPECT_EQ(asked, 2);
}

// A query that does not store can still use a stored answer, but it does not extend that answer's
// life.
TEST(TrustCache, QueriesWithoutStoringDoNotRefreshTheCache) {
  TrustCache cache;
  const auto t0 = TrustCache::Clock::time_point{} + 100s;
  int asked = 0;
  bool answer = true;
  const auto probe = [&] {
    ++asked;
    return answer;
  };
  // Nothing stored yet: every non-storing query asks.
  EXPECT_TRUE(cache.check(t0, probe, false));
  EXPECT_TRUE(cache.check(t0 + 100ms, probe, false));
  EXPECT_EQ(asked, 2);
  // The third probe call, and the first to store; ages below are counted from t0 + 200ms.
  EXPECT_TRUE(cache.check(t0 + 200ms, probe, true));
  answer = false;
  EXPECT_TRUE(cache.check(t0 + 1s, probe, false));  // reuses the stored answer
  EXPECT_EQ(asked, 3);
  // The stored answer is 2300 ms old, which is 2 whole seconds and too old to reuse.
  EXPECT_FALSE(cache.check(t0 + 2500ms, probe, false));  // stale: asks, stores nothing
  EXPECT_EQ(asked, 4);
  // Asks again 100 ms later, because the previous false was not kept and the stored answer is
  // still the one from t0 + 200ms.
  EXPECT_FALSE(cache.check(t0 + 2600ms, probe, false));
  EXPECT_EQ(asked, 5);
}

}  // namespace
}  // namespace tarnwick::input
