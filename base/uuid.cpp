#include "base/uuid.hpp"

#include <sodium.h>

#include "base/hex.hpp"

namespace tarnwick::base {

Uuid Uuid::random_v4() {
  Uuid u;
  randombytes_buf(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  if (s.size() >= 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{') {
    if (s.back() != '}')
      return std::unexpected(std::string("invalid group count: missing closing brace"));
    s = s.substr(1, s.size() - 2);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos != (s[i] == '-')) {
        return std::unexpected("invalid character at position " + std::to_string(i + 1));
      }
      if (!dash_pos) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits = std::string(s);
  } else {
    return std::unexpected("invalid length: expected length 32 or 36, found " +
                           std::to_string(s.size()));
  }
  auto bytes = from_hex_array<16>(digits);
  if (!bytes) return std::unexpected(std::string("invalid character: expected [0-9a-fA-F-]"));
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
