/*
 * Stateless inline helpers that classify characters, check UTF-8 and build text, with no order of
 * calls to keep. valid_utf8 walks a whole string and hands each non-ASCII byte to utf8_sequence,
 * whose 0 result marks malformed input. format_float lets std::to_chars find the shortest digits,
 * then places the decimal point or exponent itself.
 */
#pragma once
// Text rules the JSON layer's reader, writer and codecs share (json_reader.cpp, json_writer.cpp,
// json.cpp): nesting depth, white space and digits, UTF-8 sequences, names and float format.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwick::protocol::json::text {

inline constexpr std::size_t kMaxDepth = 127;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int, so a negative end marker can be passed and is simply not a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a Unicode scalar value, since surrogates are encoded like other code points. U+20AC
// takes the three-byte branch and gives E2 82 AC.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] (non-ASCII lead), or 0 when invalid.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  std::uint32_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // A lower second byte would encode a value under 0x800, which already fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    // F4 90 would be the first sequence past U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which index up to i + n - 1.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Capitalises the first letter of each part and drops underscores: "frame_id" becomes "FrameId".
inline std::string camel_case(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

// Shortest round-trip text in the usual JSON style: 1.0, 0.5, 1e-7, 1.5e300.
inline void format_float(std::string& out, double v, bool single) {
  char buf[64];
  // Narrowing to float first gives the shortest digits for a float: 0.1f yields 1e-01, not the 17
  // digits of its double value.
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                             std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign is taken off before the zero test, so negative zero comes out as "-0.0".
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  // Number of zeros to add after the digits when not negative. 1500 has digits "15" and exp10 3,
  // so kk is 4, k is 2 and the text is "1500.0".
  const int k = kk - length;
  const int max_kk = single ? 13 : 16;
  const int min_kk = single ? -6 : -5;
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // For a double, 1e16 has kk 17 and 1e-6 has kk -5; both fall outside the plain ranges and keep
    // an exponent.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace tarnwick::protocol::json::text
