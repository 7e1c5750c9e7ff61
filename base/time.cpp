/*
 * Converts between nanosecond UTC time points and RFC 3339 text. Formatting splits a time into
 * calendar day and time of day, then appends the shortest exact fraction and the chosen suffix.
 * Parsing walks fixed column positions up to the seconds, then a variable fraction and offset, and
 * checks the calendar ranges only once the whole text has the right shape. No state is shared
 * between calls.
 */
#include "base/time.hpp"

#include <charconv>
#include <cstdio>

namespace tarnwick::base {
namespace {

using namespace std::chrono;

// Checks the bounds before touching any character and leaves `out` unwritten on failure, so
// callers may read it only after a true result.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::int64_t unix_seconds_now() {
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_rfc3339(UtcTime t, UtcSuffix suffix) {
  // Flooring, unlike truncation, keeps `t - day` non-negative before 1970: one nanosecond before
  // the epoch gives 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  long long ns = hms.subseconds().count();
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out += buf;
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

Result<UtcTime, std::string> parse_rfc3339(std::string_view s) {
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  int y, mo, d, h, mi, sec;
  // The size test must come before the fixed indexes: with at least 19 characters present, each
  // index up to 18 is in range.
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) ||
      s[7] != '-' || !read_digits(s, 8, 2, d)) {
    return fail("input contains invalid characters");
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ')
    return fail("input contains invalid characters");
  if (!read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
      !read_digits(s, 17, 2, sec)) {
    return fail("input contains invalid characters");
  }
  std::size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The text .5 adds 5 * 100'000'000 ns. After nine digits `scale` has reached 0, so further
      // digits are accepted but truncated.
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("input contains invalid characters");
  }
  if (pos >= s.size()) return fail("premature end of input");
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om)) {
      return fail("input contains invalid characters");
    }
    if (oh > 23 || om > 59) return fail("input is out of range");
    // Uses the sign at `pos`, so it must run before `pos` moves past the six offset characters.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("input contains invalid characters");
  }
  if (pos != s.size()) return fail("trailing input");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted and folded into the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return fail("input is out of range");
  // Nanoseconds since 1970 in 64 bits span 1677-09-21 .. 2262-04-11; keep whole years inside.
  if (y < 1678 || y > 2261) return fail("input is out of range");
  UtcTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
  // Local time minus its offset is UTC: 01:29:07+01:30 becomes 23:59:07 of the previous day.
  return t - minutes{offset_min};
}

}  // namespace tarnwick::base
