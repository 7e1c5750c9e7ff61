#pragma once
// UTF-8 validation for text that comes back from disk (database columns, vault secrets).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::storage {

// Nothing when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF);
// otherwise the reason, naming the byte index where the bad sequence starts.
inline std::optional<std::string> utf8_error(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    std::size_t good = 1;
    for (; good < len && i + good < n; ++good) {
      const std::uint8_t c = p[i + good];
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (good == len) {
      i += len;
      continue;
    }
    if (i + good == n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace tarnwick::storage
