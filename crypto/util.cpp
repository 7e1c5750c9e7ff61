/*
 * Starts libsodium once and provides the UTF-8 routines behind the passcode checks. decode_utf8 is
 * the base: validation and trimming both walk the text through it and advance by the length it
 * returns. count_chars does not decode, so callers validate first.
 */
#include "crypto/util.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tarnwick::crypto::util {

void ensure_sodium() {
  // sodium_init fails only when the system random source is unusable; nothing in this library can
  // be trusted then.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len = 0;
  char32_t value = 0;
  // Smallest value that needs this length. The bytes C0 80 decode to 0, which is below 0x80, and
  // are rejected as overlong.
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, value = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, value = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // pos is below the size here, so the subtraction cannot wrap.
  if (text.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3f);
  }
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  return Utf8Char{value, len};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto c = decode_utf8(text, begin);
    if (!c || !is_unicode_whitespace(c->value)) break;
    begin += c->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    auto c = decode_utf8(text, start);
    // The sequence must end exactly at end. In "a", space, 0x80 the step back lands on the space,
    // but 1 + 1 is not 3, so trimming stops and the stray byte stays.
    if (!c || start + c->length != end || !is_unicode_whitespace(c->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) {
    if ((b & 0xc0) != 0x80) ++n;
  }
  return n;
}

}  // namespace tarnwick::crypto::util
