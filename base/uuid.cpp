/*
 * Creates, reads and writes 16-byte UUIDs. Parsing strips one optional wrapper, rejects foreign
 * characters, then checks the hyphen grouping or the plain length, and only then decodes the
 * collected 32 digits. The order of these stages decides which error a text with several faults
 * reports.
 */
#include "base/uuid.hpp"

#include <sodium.h>

#include "base/hex.hpp"

namespace tarnwick::base {

Uuid Uuid::random_v4() {
  Uuid u;
  randombytes_buf(u.bytes.data(), u.bytes.size());
  // Byte 6 keeps its low four random bits and gets version 4 on top: 0xab becomes 0x4b.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // The two top bits become binary 10, the RFC variant, so this byte prints with 8, 9, a or b
  // first.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  // Texts follow the common UUID parser wording, which the control socket passes through.
  std::string_view s = text;
  std::size_t base = 0;  // offset of `s` in `text`, for 1-based character positions
  auto urn_prefix = [](std::string_view p) {
    constexpr std::string_view kUrn = "urn:uuid:";
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      char c = p[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) return false;
    }
    return true;
  };
  if (s.size() >= 9 && urn_prefix(s.substr(0, 9))) {
    s.remove_prefix(9);
    base = 9;
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    // Braces are removed only as a pair; a lone one stays and is reported by the character scan
    // below.
    s = s.substr(1, s.size() - 2);
    base = 1;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') {
      // For a text starting urn:uuid:g, `base` 9 plus index 0 plus 1 reports position 10 of the
      // full text.
      return std::unexpected("invalid character: found `" + std::string(1, c) + "` at " +
                             std::to_string(base + i + 1));
    }
  }
  std::string digits;
  if (s.find('-') != std::string_view::npos) {
    static constexpr std::size_t kGroupLen[] = {8, 4, 4, 4, 12};
    std::size_t groups = 1;
    for (char c : s) groups += c == '-';
    if (groups != 5) {
      return std::unexpected("invalid group count: expected 5, found " + std::to_string(groups));
    }
    std::size_t group = 0, len = 0;
    // The extra pass at `i == s.size()` closes the last group, which no hyphen follows. `group`
    // stays within the table because exactly five groups were counted above.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '-') {
        if (len != kGroupLen[group]) {
          return std::unexpected("invalid group length in group " + std::to_string(group) +
                                 ": expected " + std::to_string(kGroupLen[group]) + ", found " +
                                 std::to_string(len));
        }
        ++group;
        len = 0;
      } else {
        digits.push_back(s[i]);
        ++len;
      }
    }
  } else if (s.size() == 32) {
    digits = std::string(s);
  } else {
    return std::unexpected("invalid length: found " + std::to_string(s.size()));
  }
  auto bytes = from_hex_array<16>(digits);
  if (!bytes)
    return std::unexpected(std::string("invalid length: found ") + std::to_string(s.size()));
  return Uuid{*bytes};
}

std::string Uuid::to_string() const {
  std::string h = to_hex(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace tarnwick::base
