// The engine's small stores: the display probe cache's age limit and the input recorder's bound.
#include <gtest/gtest.h>

#include "engine/session/display_probe.hpp"
#include "engine/session/input_recorder.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;

TEST(DisplayProbeCache, AnswersOnlyWhileTheProbeIsYoungerThanItsTime) {
  DisplayProbeCache cache(10s);
  // Lookups take the current time as an argument, so the test picks a fixed instant and reaches
  // every age by addition, without sleeping.
  const Instant taken = Instant{} + 1h;
  EXPECT_FALSE(cache.recent(taken));
  DisplayProbe probe;
  probe.displays.resize(2);
  probe.taken_at = taken;
  cache.store(probe);
  struct Case {
    std::chrono::milliseconds age;
    bool answered;
  };
  // The limit is exclusive: with 10 s allowed, an age of 9999 ms is still answered and exactly 10
  // s is not.
  for (const Case c : {Case{0ms, true}, Case{9999ms, true}, Case{10s, false}, Case{1h, false}}) {
    const auto got = cache.recent(taken + c.age);
    EXPECT_EQ(got.has_value(), c.answered) << c.age.count() << " ms";
    if (got) {
      EXPECT_EQ(got->displays.size(), 2u);
    }
  }
  // One store and five lookups, hits and misses alike, must leave the count at 1.
  EXPECT_EQ(cache.enumerations(), 1u);
}

TEST(InputRecorder, KeepsTheNewestEventsUpToItsBound) {
  InputRecorder recorder(3);
  EXPECT_TRUE(recorder.events().empty());
  // With room for three, recording Key3 pushes out Key0 and Key4 pushes out Key1.
  for (int i = 0; i < 5; ++i) {
    protocol::KeyEvent key;
    key.code = "Key" + std::to_string(i);
    recorder.record(protocol::InputEvent{key});
  }
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Oldest comes first, and 5 - 3 = 2 events were dropped, so index 0 holds Key2.
    EXPECT_EQ(std::get<protocol::KeyEvent>(events[i]).code, "Key" + std::to_string(i + 2));
  }
}

}  // namespace
}  // namespace tarnwick::engine
