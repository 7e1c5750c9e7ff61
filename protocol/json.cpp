// The JSON layer's error texts, the codecs of base types (UUIDs, times, hex) and the reformat of
// whole documents.
#include "protocol/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.hpp"
#include "protocol/json_text.hpp"

namespace tarnwick::protocol::json {

using namespace text;

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string Error::message() const {
  // Lines count from 1, so 0 marks an error that has no position.
  if (line == 0) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Expected::render() const {
  std::string s(prefix);
  s += type_name;
  if (!variant.empty()) {
    s += "::";
    s += camel_case(variant);
  }
  // The largest `size_t` stands for "no count given"; 0 is a real count and gives " with 0
  // elements".
  if (elements != std::numeric_limits<std::size_t>::max()) {
    s += " with " + std::to_string(elements) + (elements == 1 ? " element" : " elements");
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Codecs defined out of line

bool Codec<base::Uuid>::read(Reader& r, base::Uuid& out) {
  std::string_view s;
  if (!r.read_str(s, Expected{"a formatted UUID string"})) return false;
  auto u = base::Uuid::parse(s);
  // `out` is assigned only after parsing succeeds, so a failed read leaves the caller's value as
  // it was.
  if (!u) return r.fail_here(ErrorKind::custom, "UUID parsing failed: " + u.error());
  out = *u;
  return true;
}

void Codec<base::UtcTime>::write(Writer& w, const base::UtcTime& v) {
  w.string(base::format_rfc3339(v, base::UtcSuffix::z));
}

bool Codec<base::UtcTime>::read(Reader& r, base::UtcTime& out) {
  std::string_view s;
  if (!r.read_str(s, Expected{"a formatted date and time string or a unix timestamp"})) {
    return false;
  }
  // UtcTime counts nanoseconds in 64 bits (years 1677 to 2262); years beyond would wrap.
  int year = 0;
  // Only the first four characters are looked at, and the check applies only if all of them parse
  // as a number; other text is left for `parse_rfc3339` to refuse. The years 1677 and 2262 fit in
  // part, so they are refused whole: 2261 passes, 2262 does not.
  auto [end, ec] = std::from_chars(s.data(), s.data() + std::min<std::size_t>(s.size(), 4), year);
  if (ec == std::errc() && end == s.data() + 4 && (year < 1678 || year > 2261)) {
    return r.fail_here(ErrorKind::custom, "input is out of range");
  }
  auto t = base::parse_rfc3339(s);
  if (!t) return r.fail_here(ErrorKind::custom, t.error());
  out = *t;
  return true;
}

namespace detail {

void schema_error(const char*) {}

void write_hex(Writer& w, const std::uint8_t* data, std::size_t n) {
  w.string(base::to_hex(base::ByteView(data, n)));
}

bool read_hex(Reader& r, std::uint8_t* data, std::size_t n) {
  std::string_view s;
  if (!r.read_str(s, Expected{"a hex string"})) return false;
  // The length is checked before any digit is read, which keeps the index 2 * i + 1 inside the
  // text. A bad digit stops the loop, but the bytes before it are already in `data`, so the
  // contents must not be used after a false return.
  bool ok = s.size() == 2 * n;
  for (std::size_t i = 0; ok && i < n; ++i) {
    const int hi = hex_value(s[2 * i]);
    const int lo = hex_value(s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
    if (ok) data[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (ok) return true;
  return r.fail_here(ErrorKind::invalid_value, "invalid value: string " + debug_quote(s) +
                                                   ", expected " + std::to_string(2 * n) +
                                                   " hex digits");
}

}  // namespace detail

Result<std::string> reformat(std::string_view text, const WriteOptions& options) {
  Reader r(text);
  std::string out;
  Writer w(out, options);
  // `finish` runs only if the copy succeeded, and refuses anything but white space after the
  // value. On failure the partly written `out` is dropped and only the error is returned.
  if (!Reader::copy(r, w) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace tarnwick::protocol::json
