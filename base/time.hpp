#pragma once
// RFC 3339 UTC text. Written with the fewest fraction digits (0, 3, 6 or 9) that represent the
// time exactly; read with or without a fraction and with any offset, converted to UTC.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::base {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix {
  z,          // "...Z" (JSON)
  plus_zero,  // "...+00:00" (database columns)
};

UtcTime utc_now();
std::int64_t unix_seconds_now();
std::string format_rfc3339(UtcTime t, UtcSuffix suffix = UtcSuffix::z);
// Error text is the parser's own message (callers wrap it).
Result<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace tarnwick::base
