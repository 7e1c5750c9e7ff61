#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random_v4();
  // Accepts hyphenated, 32 plain digits, {braced} and "urn:uuid:" forms, digits and prefix in any
  // letter case. The error is the parser's reason text.
  static Result<Uuid, std::string> parse(std::string_view text);
  // 36 characters, lower-case, hyphenated.
  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace tarnwick::base
