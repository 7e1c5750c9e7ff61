// The JSON reader: a strict pull parser with positions in its errors, bounded nesting, and the
// skipping, copying and variant helpers the codecs use.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.hpp"
#include "protocol/json.hpp"
#include "protocol/json_text.hpp"

namespace tarnwick::protocol::json {

using namespace text;

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader::Number {
  // kind says which one member holds the value. Non-negative integers that fit use u, negative
  // ones down to -2^63 use i, and everything else uses d: fractions, exponents, "-0" and integers
  // too large for their type.
  enum Kind { u64, i64, f64 } kind = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

Reader::Reader(std::string_view input) : in_(input) {}

// Skips white space for good, so pos_ then sits on the byte returned. The cast to unsigned char
// keeps bytes from 0x80 up positive, which leaves -1 free to mean end of input.
int Reader::peek() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

// The first error wins: later calls change nothing while failed_ is set, so an outer caller can't
// overwrite the cause found deeper down. The result is false on both paths, which lets callers
// write `return fail_at(...)`.
bool Reader::fail_at(ErrorKind kind, std::string text, std::size_t offset) {
  if (failed_) return false;
  failed_ = true;
  err_.kind = kind;
  err_.text = std::move(text);
  err_positioned_ = true;
  err_offset_ = offset;
  return false;
}

// An offset counts the bytes up to and including the offending one. With `peek` that byte is still
// unread at pos_, so one is added: a bad first byte has pos_ 0, offset 1 and column 1. The min
// keeps the offset inside the input when nothing is left to read.
bool Reader::syntax_error(ErrorKind kind, const char* text, bool peek) {
  return fail_at(kind, text, peek ? std::min(pos_ + 1, in_.size()) : pos_);
}

// Records an error without a position, for checks made on values already read. fix_position can
// add the place later; until then take_error leaves line and column unset.
bool Reader::fail(ErrorKind kind, std::string text) {
  if (failed_) return false;
  failed_ = true;
  err_.kind = kind;
  err_.text = std::move(text);
  err_positioned_ = false;
  return false;
}

bool Reader::fail_here(ErrorKind kind, std::string text) {
  fail(kind, std::move(text));
  fix_position();
  return false;
}

// Gives a pending error the current position, once: an error that already has one keeps it, and
// buffered content gets none. If `close` is given and is the next byte, it is consumed first, so
// the error points just past the closing bracket.
void Reader::fix_position(char close) {
  if (!failed_ || err_positioned_ || buffered_) return;
  if (close != 0 && peek() == static_cast<unsigned char>(close)) ++pos_;
  err_positioned_ = true;
  err_offset_ = pos_;
}

bool Reader::missing_field(std::string_view name) {
  return fail(ErrorKind::missing_field, "missing field `" + std::string(name) + "`");
}

bool Reader::duplicate_field(std::string_view name) {
  return fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(name) + "`");
}

bool Reader::invalid_length(std::size_t n, const Expected& e) {
  return fail(ErrorKind::invalid_length,
              "invalid length " + std::to_string(n) + ", expected " + e.render());
}

// The wording depends on how many names there are: none, one, two joined by "or", or a
// comma-separated list. Like fail, it sets no position.
bool Reader::unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + std::string(got) + "`, ";
  if (names.empty()) {
    text += "there are no variants";
  } else if (names.size() == 1) {
    text += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    text += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += "`" + std::string(names[i]) + "`";
    }
  }
  return fail(ErrorKind::unknown_variant, std::move(text));
}

// Call this after the top-level value. Only white space may remain, so "1 2" fails at the 2.
bool Reader::finish() {
  if (failed_) return false;
  if (peek() >= 0) return syntax_error(ErrorKind::trailing_characters, "trailing characters", true);
  return true;
}

Error Reader::take_error() {
  Error e = std::move(err_);
  if (err_positioned_) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < err_offset_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    e.line = line;
    e.column = column;
  }
  err_ = Error{};
  failed_ = false;
  return e;
}

// The caller has already consumed the first letter, and `rest` holds the others. A wrong letter is
// consumed before the error, so the position includes it. What follows the word is not looked at
// here: in "nullx" the x is left for the next read to refuse.
bool Reader::parse_ident(const char* rest) {
  for (; *rest != 0; ++rest) {
    if (pos_ >= in_.size()) return syntax_error(ErrorKind::eof, "EOF while parsing a value", false);
    if (in_[pos_++] != *rest) return syntax_error(ErrorKind::syntax, "expected ident", false);
  }
  return true;
}

// pos_ is just after the opening quote. With `keep`, the text is left in str_ and checked to be
// UTF-8; without, it is only checked for valid escapes and control characters.
bool Reader::scan_string(bool keep) {
  // A string with no escapes is returned as a view straight into the input. The first escape
  // switches to scratch_, which collects the decoded text. Such a view lasts only until the next
  // kept string, because that scan clears scratch_.
  const std::size_t start = pos_;
  bool copied = false;
  if (keep) scratch_.clear();
  // Moving pos_ to the end makes each unterminated string report the end of the input, wherever
  // the scan stopped.
  auto eof = [&] {
    pos_ = in_.size();
    return syntax_error(ErrorKind::eof, "EOF while parsing a string", false);
  };
  // Reads exactly four hex digits into n. Fewer than four remaining bytes count as end of input,
  // even if one of them is not a hex digit.
  auto hex4 = [&](std::uint32_t& n) {
    if (pos_ + 4 > in_.size()) return eof();
    n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(in_[pos_++]);
      if (v < 0) return syntax_error(ErrorKind::syntax, "invalid escape", false);
      n = n * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  };
  for (;;) {
    // Finds the run of plain bytes up to a quote, backslash or control character, so that it can
    // be taken in one piece. Bytes from 0x80 up pass here and are checked as UTF-8 once the string
    // is complete.
    std::size_t i = pos_;
    while (i < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    if (i >= in_.size()) return eof();
    const auto c = static_cast<unsigned char>(in_[i]);
    if (c == '"') {
      std::string_view s;
      // After an escape, the bytes since the last one are still missing from scratch_ and must be
      // added before it is used.
      if (copied) {
        scratch_.append(in_.data() + pos_, i - pos_);
        s = scratch_;
      } else {
        s = in_.substr(start, i - start);
      }
      pos_ = i + 1;
      if (keep) {
        if (!valid_utf8(s)) {
          return syntax_error(ErrorKind::syntax, "invalid unicode code point", false);
        }
        str_ = s;
      }
      return true;
    }
    if (c < 0x20) {
      // Step past the control character first, so the reported column is its own.
      pos_ = i + 1;
      return syntax_error(ErrorKind::syntax,
                          "control character (\\u0000-\\u001F) found while parsing a string",
                          false);
    }
    // Saves the plain run before pos_ moves past the backslash. copied is set even when the run is
    // empty, since from here on the result must come from scratch_.
    if (keep) {
      scratch_.append(in_.data() + pos_, i - pos_);
      copied = true;
    }
    pos_ = i + 1;
    if (pos_ >= in_.size()) return eof();
    const char esc = in_[pos_++];
    char simple = 0;
    switch (esc) {
      case '"':
      case '\\':
      case '/':
        simple = esc;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        // When the text is not kept, four hex digits are enough: surrogates are not paired up, so
        // a lone one passes in a skipped string.
        if (!keep) break;
        // A value in this range can only be the second half of a pair, so it is refused when it
        // comes first.
        if (n >= 0xDC00 && n <= 0xDFFF) {
          return syntax_error(ErrorKind::syntax, "lone leading surrogate in hex escape", false);
        }
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= in_.size()) return eof();
            if (in_[pos_++] != want) {
              return syntax_error(ErrorKind::syntax, "unexpected end of hex escape", false);
            }
          }
          std::uint32_t n2 = 0;
          if (!hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) {
            return syntax_error(ErrorKind::syntax, "lone leading surrogate in hex escape", false);
          }
          n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
        }
        append_utf8(scratch_, n);
        break;
      }
      default:
        return syntax_error(ErrorKind::syntax, "invalid escape", false);
    }
    if (simple != 0 && keep) scratch_ += simple;
  }
}

// pos_ at '-' or a digit. With n == nullptr only the syntax is checked.
bool Reader::parse_number(Number& n) { return parse_number_impl(&n); }
bool Reader::skip_number() { return parse_number_impl(nullptr); }

// Needs pos_ to be on an existing byte, as it is read without a bounds check. The JSON grammar is
// checked by hand and the scan stops at the first byte that can't continue the number; that byte
// is left for the caller.
bool Reader::parse_number_impl(Number* n) {
  const std::size_t start = pos_;
  const std::size_t size = in_.size();
  const bool neg = in_[pos_] == '-';
  if (neg) ++pos_;
  if (pos_ >= size) return syntax_error(ErrorKind::eof, "EOF while parsing a value", false);
  const char first = in_[pos_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // significant integer digits
  // A leading zero must stand alone, so "01" fails. int_digits stays 0 here, which the magnitude
  // estimate further down relies on.
  if (first == '0') {
    if (pos_ < size && is_digit(in_[pos_])) {
      return syntax_error(ErrorKind::syntax, "invalid number", true);
    }
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    int_digits = 1;
    while (pos_ < size && is_digit(in_[pos_])) {
      const auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tests before multiplying, so sig never wraps. The limit for d = 5 is 1844674407370955161,
      // which lets 18446744073709551615 through; for d = 6 it is one lower, so
      // 18446744073709551616 sets overflow. The remaining digits are still consumed.
      if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++int_digits;
      ++pos_;
    }
  } else {
    return syntax_error(ErrorKind::syntax, "invalid number", false);
  }
  // An integer too large for 64 bits is not an error: it is converted from its text as a double.
  bool is_float = overflow;
  std::size_t frac_zeros = 0;  // leading zeros of the fraction when the integer part is 0
  if (pos_ < size && in_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ >= size) return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
    if (!is_digit(in_[pos_])) return syntax_error(ErrorKind::syntax, "invalid number", true);
    bool leading = int_digits == 0;
    while (pos_ < size && is_digit(in_[pos_])) {
      if (leading && in_[pos_] == '0') {
        ++frac_zeros;
      } else {
        leading = false;
      }
      ++pos_;
    }
  }
  long long exp = 0;
  if (pos_ < size && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    bool exp_neg = false;
    if (pos_ < size && (in_[pos_] == '+' || in_[pos_] == '-')) exp_neg = in_[pos_++] == '-';
    if (pos_ >= size) return syntax_error(ErrorKind::eof, "EOF while parsing a value", false);
    if (!is_digit(in_[pos_++])) return syntax_error(ErrorKind::syntax, "invalid number", false);
    exp = in_[pos_ - 1] - '0';
    while (pos_ < size && is_digit(in_[pos_])) {
      // Stops growing once it reaches a billion, so a very long exponent can't overflow exp. The
      // largest value it can take is 9999999999, and the digits after that are only consumed.
      if (exp < 1'000'000'000) exp = exp * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    if (exp_neg) exp = -exp;
  }
  if (n == nullptr) return true;
  if (!is_float) {
    if (!neg) {
      n->kind = Number::u64;
      n->u = sig;
      return true;
    }
    if (sig == 0) {  // "-0" is a float, as in the reference reader
      n->kind = Number::f64;
      n->d = -0.0;
      return true;
    }
    // -2^63 fits but +2^63 doesn't, so that one value can't be made by negating and is set
    // directly. Negative numbers of larger size drop through to the double conversion.
    if (sig <= std::uint64_t{1} << 63) {
      n->kind = Number::i64;
      n->i = sig == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(sig);
      return true;
    }
  }
  double d = 0;
  // Converts exactly the text scanned above, sign included, so from_chars sees only what the
  // grammar check accepted.
  auto r = std::from_chars(in_.data() + start, in_.data() + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude: positive means too large, otherwise the value underflows to zero.
    const long long magnitude = (int_digits > 0 ? static_cast<long long>(int_digits)
                                                : -static_cast<long long>(frac_zeros)) +
                                exp;
    // from_chars reports too large and too small alike, so the size decides. 1e400 gives 1 + 400 =
    // 401 and fails; 1e-400 gives -399 and becomes zero; 0.001e-400 gives -2 - 400 = -402, also
    // zero. The sign is kept.
    if (magnitude > 0) return syntax_error(ErrorKind::syntax, "number out of range", false);
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return syntax_error(ErrorKind::syntax, "invalid number", false);
  }
  n->kind = Number::f64;
  n->d = d;
  return true;
}

// Reads the value that was found in order to name it in the message. Scalars are consumed, so the
// position falls after them, while arrays and objects stay unopened. A malformed value reports its
// own syntax error in place of the type error.
bool Reader::invalid_type(const Expected& e) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"':
      ++pos_;
      if (!scan_string(true)) return false;
      found = "string " + debug_quote(str_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case -1:
      return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe(n);
        break;
      }
      return syntax_error(ErrorKind::syntax, "expected value", true);
  }
  return fail_here(ErrorKind::invalid_type, "invalid type: " + found + ", expected " + e.render());
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::i64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::f64:
      break;
  }
  std::string s = "floating point `";
  format_float(s, n.d, false);
  return s + "`";
}

bool Reader::read_null(const Expected& e) {
  const int c = peek();
  if (c == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  return invalid_type(e);
}

// For optional values: when something other than null comes next, it is left unread for the
// caller. A word that starts with n but isn't null is an error.
bool Reader::consume_null_if_present(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return !failed_;
  ++pos_;
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// out is set before the rest of the word is checked, so it counts only when the result is true.
bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(Expected{"a boolean"});
}

// Accepts only integers up to max. With max 255, 300 and -1 are invalid values, while 1.0 is an
// invalid type. An integer above 64 bits was parsed as a double, so it is an invalid type too.
bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(Expected{type_name});
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::u64 && n.u <= max) {
    out = n.u;
    return true;
  }
  const ErrorKind kind = n.kind == Number::f64 ? ErrorKind::invalid_type : ErrorKind::invalid_value;
  return fail_here(
      kind, std::string(kind == ErrorKind::invalid_type ? "invalid type: " : "invalid value: ") +
                describe(n) + ", expected " + std::string(type_name));
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view type_name) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(Expected{type_name});
  Number n;
  if (!parse_number(n)) return false;
  // Needs min <= 0 <= max: a non-negative number is compared only with max, after a cast to
  // unsigned that would turn a negative max into a huge one. Negative numbers take the i64 branch
  // below.
  if (n.kind == Number::u64 && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::i64 && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  const ErrorKind kind = n.kind == Number::f64 ? ErrorKind::invalid_type : ErrorKind::invalid_value;
  return fail_here(
      kind, std::string(kind == ErrorKind::invalid_type ? "invalid type: " : "invalid value: ") +
                describe(n) + ", expected " + std::string(type_name));
}

// Integers are accepted as well, and those beyond 2^53 may be rounded: 9007199254740993 has no
// exact double.
bool Reader::read_f64(double& out, std::string_view type_name) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(Expected{type_name});
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::u64:
      out = static_cast<double>(n.u);
      break;
    case Number::i64:
      out = static_cast<double>(n.i);
      break;
    case Number::f64:
      out = n.d;
      break;
  }
  return true;
}

// The view points into the input or into scratch_, so copy it before reading another string if it
// has to last.
bool Reader::read_str(std::string_view& out, const Expected& e) {
  if (peek() != '"') return invalid_type(e);
  ++pos_;
  if (!scan_string(true)) return false;
  out = str_;
  return true;
}

bool Reader::enter() {
  // Only tests the limit; the caller raises depth_ itself once the bracket is consumed. Exactly
  // kMaxDepth open containers are allowed.
  if (depth_ + 1 > kMaxDepth) {
    return syntax_error(ErrorKind::recursion_limit, "recursion limit exceeded", true);
  }
  return true;
}

bool Reader::begin_object(const Expected& e) {
  if (peek() != '{') return invalid_type(e);
  if (!enter()) return false;
  ++pos_;
  ++depth_;
  // first_ holds one flag per container opened this way, true until its first entry. It tells
  // next_key whether a comma is required, and end_object removes it.
  first_.push_back(true);
  return true;
}

// Call in a loop: after each key come colon() and the value, and `has` false ends it. The closing
// brace is left for end_object to consume. The key may live in scratch_, so use it before reading
// a string value.
bool Reader::next_key(std::string_view& key, bool& has) {
  has = false;
  int c = peek();
  if (c == '}') return true;
  const bool first = first_.back();
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return syntax_error(ErrorKind::eof, "EOF while parsing an object", true);
  } else if (!first) {
    return syntax_error(ErrorKind::syntax, "expected `,` or `}`", true);
  }
  first_.back() = false;
  if (c == '"') {
    ++pos_;
    if (!scan_string(true)) return false;
    key = str_;
    has = true;
    return true;
  }
  // A brace can get here only after a comma, since one that directly follows '{' or a value has
  // already returned above.
  if (c == '}') return syntax_error(ErrorKind::syntax, "trailing comma", true);
  if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
  return syntax_error(ErrorKind::syntax, "key must be a string", true);
}

bool Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing an object", true);
  return syntax_error(ErrorKind::syntax, "expected `:`", true);
}

// Also catches a caller that stops before the last entry: a remaining comma or value is an error
// here.
bool Reader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return true;
  }
  if (c == ',') return syntax_error(ErrorKind::syntax, "trailing comma", true);
  if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing an object", true);
  return syntax_error(ErrorKind::trailing_characters, "trailing characters", true);
}

bool Reader::begin_array(const Expected& e) {
  if (peek() != '[') return invalid_type(e);
  if (!enter()) return false;
  ++pos_;
  ++depth_;
  first_.push_back(true);
  return true;
}

bool Reader::next_element(bool& has) {
  has = false;
  int c = peek();
  if (c == ']') return true;
  const bool first = first_.back();
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return syntax_error(ErrorKind::eof, "EOF while parsing a list", true);
  } else if (!first) {
    return syntax_error(ErrorKind::syntax, "expected `,` or `]`", true);
  }
  // In "[,1]" the comma is not taken as a separator, because no element came before it. `has`
  // becomes true and the value reader then refuses the comma.
  first_.back() = false;
  if (c == ']') return syntax_error(ErrorKind::syntax, "trailing comma", true);
  if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
  has = true;
  return true;
}

bool Reader::take_byte_elements(std::vector<std::uint8_t>& out) {
  // A quick path for arrays of small integers. It works on a local position and touches pos_ only
  // on success, leaving it on ']' for end_array. Otherwise the bytes added to out are removed and
  // false comes back with no error recorded, so the caller can read the same elements again one by
  // one.
  const std::size_t begin = out.size();
  const std::size_t n = in_.size();
  std::size_t p = pos_;
  const auto skip_ws = [&] {
    while (p < n && is_ws(in_[p])) ++p;
  };
  bool first = true;
  for (;;) {
    skip_ws();
    if (p >= n) break;
    if (in_[p] == ']') {  // after '[' or a number: a comma never gets here
      pos_ = p;
      return true;
    }
    if (!first) {
      if (in_[p] != ',') break;
      ++p;
      skip_ws();
      if (p >= n) break;
    }
    // One to three digits, no leading zero, at most 255, then white space, ',' or ']': anything
    // else (a sign, a fraction, an exponent, a larger number) goes the generic way.
    if (!is_digit(in_[p])) break;
    unsigned v = static_cast<unsigned>(in_[p++] - '0');
    if (v != 0) {
      for (int k = 0; k < 2 && p < n && is_digit(in_[p]); ++k) v = v * 10 + (in_[p++] - '0');
    }
    // This is where "01", "256" and "1234" leave the quick path: the first has a digit after its
    // zero, the second is above 255, and the third still has a digit after three were read.
    if (v > 255 || (p < n && (is_digit(in_[p]) || in_[p] == '.' || in_[p] == 'e' ||
                              in_[p] == 'E'))) {
      break;
    }
    out.push_back(static_cast<std::uint8_t>(v));
    first = false;
  }
  out.resize(begin);
  return false;
}

bool Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return true;
  }
  if (c == ',') {
    // The comma is consumed to see what follows: ']' means a trailing comma, anything else an
    // extra element the caller did not read.
    ++pos_;
    if (peek() == ']') return syntax_error(ErrorKind::syntax, "trailing comma", true);
    return syntax_error(ErrorKind::trailing_characters, "trailing characters", true);
  }
  if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing a list", true);
  return syntax_error(ErrorKind::trailing_characters, "trailing characters", true);
}

// Iterative, so nesting costs no stack; `count_skipped_` applies the depth limit to it.
bool Reader::skip_value() {
  std::string frames;  // '[' or '{' per open container
  // Each pass takes one scalar or one opening bracket. For [1,{"a":2}] frames grows to "[{", the 2
  // is skipped, then both closing brackets are popped in the inner loop and the empty frames ends
  // the call. depth_ and first_ are not changed.
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1:
        return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!scan_string(strict_strings_)) return false;
        break;
      case '[':
      case '{':
        if (count_skipped_ && depth_ + frames.size() + 1 > kMaxDepth) {
          return syntax_error(ErrorKind::recursion_limit, "recursion limit exceeded", true);
        }
        frames += static_cast<char>(c);
        ++pos_;
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return syntax_error(ErrorKind::syntax, "expected value", true);
    }
    // After a value (or an opening bracket): close containers or move to the next element.
    bool accept_comma = !opened;
    for (;;) {
      // Tested before the next peek, so pos_ stays right behind the value. raw_value relies on
      // this to leave out trailing white space.
      if (frames.empty()) return true;
      const char frame = frames.back();
      c = peek();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        frames.pop_back();
        // A closed container is itself a complete value of the one around it, so a comma may
        // follow.
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return syntax_error(
            ErrorKind::eof,
            frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object", true);
      }
      if (accept_comma) {
        return syntax_error(ErrorKind::syntax,
                            frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`", true);
      }
      break;
    }
    // In an object, a key and colon come before each value. After the comma in {"a":1,} the brace
    // is found where a key must start, so the error is about the key.
    if (frames.back() == '{') {
      c = peek();
      if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing an object", true);
      if (c != '"') return syntax_error(ErrorKind::syntax, "key must be a string", true);
      ++pos_;
      if (!scan_string(strict_strings_) || !colon()) return false;
    }
  }
}

bool Reader::raw_value(std::string_view& out) {
  if (peek() < 0) return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
  // peek has already skipped the white space, so the text kept for the first element of "[ 12 ,
  // 3]" is just "12".
  const std::size_t start = pos_;
  // Kept text is passed on, so its strings get the full check (UTF-8, surrogate pairs).
  strict_strings_ = true;
  const bool ok = skip_value();
  // Reset before the result is tested, so that after a failure too, later skips go back to the
  // looser string check.
  strict_strings_ = false;
  if (!ok) return false;
  out = in_.substr(start, pos_ - start);
  return true;
}

// Like raw_value, but returns no text and counts the nesting inside the value towards kMaxDepth,
// on top of the containers already open.
bool Reader::keep_value() {
  if (peek() < 0) return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
  strict_strings_ = true;
  count_skipped_ = true;
  const bool ok = skip_value();
  strict_strings_ = false;
  count_skipped_ = false;
  return ok;
}

bool Reader::read_variant_string(std::span<const std::string_view> names, std::size_t& index) {
  std::string_view s;
  if (!read_str(s, Expected{"variant identifier"})) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  // unknown_variant copies the name into its message but sets no position, so it is added here,
  // just after the string. index keeps its old value.
  unknown_variant(s, names);
  fix_position();
  return false;
}

bool Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  const int c = peek();
  // A variant is written either as "name" or as {"name": null}. With strict_forms_ only the plain
  // string is accepted.
  if (c == '"' || strict_forms_) return read_variant_string(names, index);
  if (c != '{') {
    if (buffered_) return invalid_type(Expected{"string or map"});
    if (c < 0) return syntax_error(ErrorKind::eof, "EOF while parsing a value", true);
    return syntax_error(ErrorKind::syntax, "expected value", true);
  }
  if (buffered_) {  // buffered content insists on exactly one entry before looking at it
    // A first pass counts the entries, then the reader goes back to the '{'. Going back needs only
    // pos_, because begin_object and end_object leave depth_ and first_ balanced. With
    // {"a":null,"b":null} the count is 2, so it fails before either name is looked up.
    const std::size_t save = pos_;
    std::size_t entries = 0;
    if (!begin_object(Expected{"map"})) return false;
    for (;;) {
      std::string_view key;
      bool has = false;
      if (!next_key(key, has)) return false;
      if (!has) break;
      ++entries;
      if (!colon() || !skip_value()) return false;
    }
    if (!end_object()) return false;
    if (entries != 1) {
      return fail_here(ErrorKind::invalid_value,
                       "invalid value: map, expected map with a single key");
    }
    pos_ = save;
  }
  if (!enter()) return false;
  ++pos_;
  // This object is opened by hand and gets no flag in first_. It must therefore be closed by hand
  // below as well, since end_object would pop the flag of an outer container.
  ++depth_;
  if (peek() != '"') return invalid_type(Expected{"variant identifier"});
  if (!read_variant_string(names, index) || !colon()) return false;
  if (buffered_ && kept_content_ && peek() == '{') {
    // Kept content's unit may also be an empty object.
    const std::size_t save = pos_;
    ++pos_;
    if (peek() != '}') {
      // Back to the '{', so that invalid_type sees the object again and reports a map.
      pos_ = save;
      return invalid_type(Expected{"unit"});
    }
    ++pos_;
  } else if (!read_null(Expected{"unit"})) {
    return false;
  }
  // Only one entry is allowed, so a comma here fails just as any other byte would.
  const int close = peek();
  if (close == '}') {
    ++pos_;
    --depth_;
    return true;
  }
  if (close < 0) return syntax_error(ErrorKind::eof, "EOF while parsing an object", false);
  return syntax_error(ErrorKind::syntax, "expected value", false);
}

// ---------------------------------------------------------------------------------------------
// reformat

bool Reader::copy(Reader& r, Writer& w) {
  // Reads one value and writes it again, so white space is dropped and escapes are decoded on the
  // way. Calls already made to w are not undone on failure, so its output counts only when the
  // result is true.
  const int c = r.peek();
  switch (c) {
    case 'n':
      if (!r.read_null(Expected{"unit"})) return false;
      w.null();
      return true;
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      w.boolean(b);
      return true;
    }
    case '"': {
      std::string_view s;
      if (!r.read_str(s, Expected{"a string"})) return false;
      w.string(s);
      return true;
    }
    case '[': {
      if (!r.begin_array(Expected{"a sequence"})) return false;
      w.begin_array();
      for (;;) {
        bool has = false;
        if (!r.next_element(has)) return false;
        if (!has) break;
        // The recursion is bounded, because begin_array and begin_object refuse to go deeper than
        // kMaxDepth.
        if (!Reader::copy(r, w)) return false;
      }
      w.end_array();
      return r.end_array();
    }
    case '{': {
      if (!r.begin_object(Expected{"a map"})) return false;
      w.begin_object();
      for (;;) {
        std::string_view key;
        bool has = false;
        if (!r.next_key(key, has)) return false;
        if (!has) break;
        // The key goes out before the value is read, since it may point into scratch_, which the
        // next string overwrites.
        w.key(key);
        if (!r.colon() || !Reader::copy(r, w)) return false;
      }
      w.end_object();
      return r.end_object();
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!r.parse_number(n)) return false;
        // Numbers are written from their parsed value, not their text: 1e2 was read as a double
        // and goes out through f64, while 100 goes out through u64.
        switch (n.kind) {
          case Number::u64:
            w.u64(n.u);
            break;
          case Number::i64:
            w.i64(n.i);
            break;
          case Number::f64:
            w.f64(n.d);
            break;
        }
        return true;
      }
      return r.invalid_type(Expected{"any valid JSON value"});
  }
}

}  // namespace tarnwick::protocol::json
