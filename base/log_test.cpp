/*
 * Pins how fields are written after a message and how filter texts become logger levels. Levels
 * are shared by the whole process, so the filter tests apply a filter before they read a level.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(Log, FormatsStructuredFields) {
  // Only values with a space or a quote, or with nothing in them, come out quoted; the colons and
  // brackets of the address do not need it.
  EXPECT_EQ(format_fields("tarnwickd live host started", {{"direct_addr", "[::]:28418"},
                                                          {"headless_host", true},
                                                          {"port", 28418},
                                                          {"note", "two words"},
                                                          {"empty", ""},
                                                          {"q", "a\"b"}}),
            "tarnwickd live host started direct_addr=[::]:28418 headless_host=true port=28418 "
            "note=\"two words\" empty=\"\" q=\"a\\\"b\"");
}

TEST(Log, FilterAppliesPerLoggerAndDefault) {
  apply_log_filter("warn,tw_test_daemon=debug");
  EXPECT_EQ(logger("tw_test_daemon")->level(), spdlog::level::debug);
  EXPECT_EQ(logger("tw_test_other")->level(), spdlog::level::warn);
  apply_log_filter("error");
  EXPECT_EQ(logger("tw_test_daemon")->level(), spdlog::level::err);
  // The unknown level is skipped and leaves no default, so the other logger falls to info instead
  // of keeping the earlier error.
  apply_log_filter("bogus,tw_test_other=trace");
  EXPECT_EQ(logger("tw_test_other")->level(), spdlog::level::trace);
  EXPECT_EQ(logger("tw_test_daemon")->level(), spdlog::level::info);
}

TEST(Log, EnvironmentOverridesProgramDefault) {
  setenv("SPDLOG_LEVEL", "tw_test_env=critical", 1);
  init_logging("debug");
  EXPECT_EQ(logger("tw_test_env")->level(), spdlog::level::critical);
  unsetenv("SPDLOG_LEVEL");
  // With the variable gone, a second call must replace the critical level left by the first.
  init_logging("debug");
  EXPECT_EQ(logger("tw_test_env")->level(), spdlog::level::debug);
  // A filter that does not parse as a whole gives the program's default, not a partial filter.
  for (const char* bad : {"loud", "warn,tw_test_env=loud", ",", "=debug"}) {
    setenv("SPDLOG_LEVEL", bad, 1);
    // "error" differs from the "warn" in the second text, so a filter applied in part would show.
    init_logging("error");
    EXPECT_EQ(logger("tw_test_env")->level(), spdlog::level::err) << bad;
  }
  unsetenv("SPDLOG_LEVEL");
}

}  // namespace
}  // namespace tarnwick::base
