#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnwick::base {

// Lower-case hex.
std::string to_hex(ByteView bytes);
// Either case; nullopt on odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

// Exactly N bytes (2N hex digits) or nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tarnwick::base
