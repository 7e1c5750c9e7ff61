#pragma once
// Small helpers shared by the crypto modules: libsodium start-up and the Unicode text rules that
// credential checks use (white space, characters, control characters).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::crypto::util {

// libsodium must be initialised before use; cheap after the first call, safe from any thread.
void ensure_sodium();

// One decoded UTF-8 sequence: the scalar value and its byte length. nullopt for an invalid
// sequence (overlong, surrogate, beyond U+10FFFF, truncated).
struct Utf8Char {
  char32_t value;
  std::size_t length;
};
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Removes leading and trailing Unicode white space. Bytes that do not decode stop the trimming
// (they are kept), so this never fails.
std::string_view trim_unicode_whitespace(std::string_view text);
// Number of scalar values; only meaningful for valid UTF-8.
std::size_t count_chars(std::string_view text);

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace tarnwick::crypto::util
