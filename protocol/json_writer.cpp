// The JSON writer: compact or pretty output, escaped strings, numbers as the reader reads them.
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
// Writer

Writer::Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Runs before a value's text to put the separator in place. A value after a key needs none,
// because key() or end_object() deals with the member's comma and indentation; a top-level value
// needs none either. What remains is an array element, which gets a comma unless it is the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) out_ += ',';
  f.empty = false;
  if (options_.pretty) newline_indent(stack_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars has room to spare.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  // JSON has no spelling for NaN or infinity, so both become null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  format_float(out_, v, false);
}

void Writer::f32(float v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // With widen_f32 the float is formatted as a double, so 0.1f prints as 0.10000000149011612
  // instead of 0.1.
  format_float(out_, v, !options_.widen_f32);
}

namespace {
// Bytes that need no change only advance i; the run is copied in one append when a byte must be
// replaced, and once more at the end.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence joins the run whole. An invalid byte falls through to the default case
      // and i moves on by one, so a cut-off E2 82 becomes two replacement characters.
      std::size_t n = utf8_sequence(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    out.append(s, run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // invalid UTF-8 byte
        }
    }
    ++i;
    run = i;
  }
  out.append(s, run, s.size() - run);
  out += '"';
}
}  // namespace

void Writer::string(std::string_view v) {
  before_value();
  write_escaped(out_, v);
}

// The text is copied unparsed, so the caller must pass one complete JSON value. Object keys inside
// it are not recorded and sort_keys leaves them in place.
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // entries_ is shared by all open objects; the saved size marks where this object's own entries
  // start.
  stack_.push_back(Frame{true, true, entries_.size()});
}

// Needs an open object on the stack and must be followed by one value. With sort_keys the comma
// and indentation are held back, since the member's final place is known only in end_object(); the
// entry keeps the offset where its text starts.
void Writer::key(std::string_view k) {
  Frame& f = stack_.back();
  if (options_.sort_keys) {
    entries_.push_back(Entry{std::string(k), out_.size()});
  } else {
    if (!f.empty) out_ += ',';
    if (options_.pretty) newline_indent(stack_.size());
  }
  f.empty = false;
  write_escaped(out_, k);
  out_ += options_.pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Copied, because pop_back() would leave a reference dangling.
  const Frame f = stack_.back();
  stack_.pop_back();
  if (options_.sort_keys && entries_.size() > f.entries_begin) {
    const std::size_t begin = f.entries_begin;
    const std::size_t n = entries_.size() - begin;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Compares the keys before escaping; the stable sort keeps duplicate keys in the order they
    // were written.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries_[begin + a].key < entries_[begin + b].key;
    });
    // A member runs up to the start of the next one written. After keys b and a, the buffer holds
    // {"b":1"a":2 with starts 1 and 6, and the rebuilt body is "a":2,"b":1.
    auto seg_end = [&](std::size_t i) {
      return i + 1 < n ? entries_[begin + i + 1].start : out_.size();
    };
    std::string body;
    // Room per member for a comma, a newline and the indentation; the stack is already popped, so
    // members sit one level deeper than its size.
    body.reserve(out_.size() - entries_[begin].start + n * (2 + 2 * stack_.size() + 2));
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = order[j];
      if (j > 0) body += ',';
      if (options_.pretty) {
        body += '\n';
        body.append(2 * (stack_.size() + 1), ' ');
      }
      const std::size_t start = entries_[begin + i].start;
      body.append(out_, start, seg_end(i) - start);
    }
    out_.resize(entries_[begin].start);
    out_ += body;
    // Dropping these entries leaves the enclosing object's own entries adjacent again, which
    // seg_end relies on.
    entries_.resize(begin);
  }
  if (options_.pretty && !f.empty) newline_indent(stack_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{false, true, entries_.size()});
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
  if (options_.pretty) {
    begin_array();
    for (const std::uint8_t b : bytes) u64(b);
    end_array();
    return;
  }
  before_value();
  // At most "255," per byte, written in place.
  const std::size_t start = out_.size();
  // Sized for the worst case and trimmed at the end: bytes 7 and 255 reserve 10 characters, and
  // "[7,255]" keeps 7.
  out_.resize(start + 2 + 4 * bytes.size());
  char* p = out_.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *p++ = ',';
    const unsigned v = bytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so the middle zero of 205 is written.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

void Writer::end_array() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (options_.pretty && !f.empty) newline_indent(stack_.size());
  out_ += ']';
}

}  // namespace tarnwick::protocol::json
