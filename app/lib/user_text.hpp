#pragma once
// Small text helpers the command bodies share: the page text of a library error, Base64 of
// terminal output and the hexadecimal digit value used by the hand-off link builder.
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnwick::app {

// The page text of an error's display text: the English prefixes the libraries put in front are
// removed (repeatedly, white space trimmed around them), and the known validation texts are
// replaced by their Chinese page texts. Any other text comes back trimmed, its case unchanged.
std::string format_user_error(std::string_view display_text);

template <class E>
requires requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
}
std::string format_user_error(const E& error) { return format_user_error(error.message()); }

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encode_base64(base::ByteView bytes);

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', 0 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace tarnwick::app
