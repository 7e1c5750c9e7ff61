/*
 * Checks formatting and parsing against time points built independently from calendar fields, then
 * ties the two together with a round trip of the current time. The parsing tables print their
 * input on failure, so a broken row can be told from the others.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// The value 100'000 ns is a multiple of 1'000 but not of 1'000'000, so it needs six digits and
// keeps its leading zeros.
TEST(Rfc3339, WritesFewestFractionDigits) {
  struct Case {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "2024-02-29T23:59:07Z"},
      {120'000'000, "2024-02-29T23:59:07.120Z"},
      {123'456'000, "2024-02-29T23:59:07.123456Z"},
      {1, "2024-02-29T23:59:07.000000001Z"},
      {100'000, "2024-02-29T23:59:07.000100Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at(2024, 2, 29, 23, 59, 7, c.ns)), c.text);
  }
  EXPECT_EQ(format_rfc3339(at(1999, 1, 2, 3, 4, 5), UtcSuffix::plus_zero),
            "1999-01-02T03:04:05+00:00");
}

TEST(Rfc3339, ReadsOffsetsAndFractions) {
  struct Case {
    const char* text;
    UtcTime expected;
  } cases[] = {
      {"2024-02-29T23:59:07Z", at(2024, 2, 29, 23, 59, 7)},
      {"2024-02-29t23:59:07.5z", at(2024, 2, 29, 23, 59, 7, 500'000'000)},
      {"2024-03-01T01:29:07+01:30", at(2024, 2, 29, 23, 59, 7)},
      {"2024-02-29T20:59:07.000000001-03:00", at(2024, 2, 29, 23, 59, 7, 1)},
      {"2024-02-29T23:59:07+00:00", at(2024, 2, 29, 23, 59, 7)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// The rows for years 9999 and 1600 are well formed and fail only on the year range; the others
// break calendar, clock or syntax rules.
TEST(Rfc3339, RejectsMalformed) {
  for (auto bad : {"", "2024-02-30T00:00:00Z", "2024-02-29T24:00:00Z", "2024-02-29T23:59:07",
                   "2024-02-29 23:59", "2024-02-29T23:59:07.Z", "2024-02-29T23:59:07+0100",
                   "2024-02-29T23:59:07Zjunk", "24-02-29T23:59:07Z", "9999-12-31T23:59:59Z",
                   "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

// Equality is exact because the text carries up to nine fraction digits, enough for a single
// nanosecond.
TEST(Rfc3339, RoundTripsNow) {
  UtcTime now = utc_now();
  auto back = parse_rfc3339(format_rfc3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace tarnwick::base
