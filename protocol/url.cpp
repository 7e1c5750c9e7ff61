/*
 * Parses URLs by the WHATWG state machine, writes them back and decodes form-encoded queries.
 * parse_impl decodes the input to code points, strips blanks and line breaks, and hands the rest
 * to a Parser, which runs once and collects the parts in a Url. Its states call parse_host for the
 * authority, which picks IPv6, IPv4, domain or opaque host rules. Path segments are gathered apart
 * and joined after the last step. Special schemes such as http follow stricter host rules and
 * treat a backslash as a slash.
 */
#include "protocol/url.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tarnwick::protocol::url {
namespace {

// Lies far above the last Unicode code point, 0x10FFFF, so no decoded input can be mistaken for
// the end.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// One step of the WHATWG UTF-8 decoder: the code point at `i` and the bytes it takes. An invalid
// sequence yields U+FFFD for its maximal valid prefix, so the offending byte starts the next step.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the first one, and the
  // loop then restores the full range.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0 a smaller byte would be an overlong form; after 0xED a larger one would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After 0xF0 this bars overlong forms, and after 0xF4 code points above 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The text ends inside the sequence. The k bytes read so far give one replacement, so the
    // caller still moves on by at least one byte.
    if (i + k >= s.size()) return {kReplacement, k};
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < lo || b > hi) return {kReplacement, k};
    lo = 0x80;
    hi = 0xBF;
    // Each byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Expects a character that is_ascii_hex has accepted; for anything else the result has no meaning.
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Percent-encode sets of the standard, as predicates.
bool c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
// The sets from here on all include c0_control_set, and so every code point above 0x7E.
// percent_encode relies on that.
bool fragment_set(char32_t c) { return c0_control_set(c) || in(c, U" \"<>`"); }
bool query_set(char32_t c) { return c0_control_set(c) || in(c, U" \"#<>"); }
bool special_query_set(char32_t c) { return query_set(c) || c == '\''; }
bool path_set(char32_t c) { return query_set(c) || in(c, U"?`{}"); }
bool userinfo_set(char32_t c) { return path_set(c) || in(c, U"/:;=@[\\]^|"); }

// A code point outside the set is copied as one byte, which is right only because each set holds
// everything beyond ASCII. Others are encoded byte by byte from their UTF-8 form: é becomes
// %C3%A9. A '%' is in none of the sets, so existing escapes pass through and are not encoded
// twice.
void percent_encode(std::string& out, char32_t c, bool (*set)(char32_t)) {
  if (!set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

bool is_forbidden_host_code_point(char32_t c) {
  // The length is given because the set starts with a NUL, at which a plain literal would end.
  return in(c, std::u32string_view(U"\0\t\n\r #/:<>?@[\\]^|", 17));
}
// Domains also refuse '%': they are checked after decoding, so one that is left is not part of an
// escape.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// file is special but has no default port, hence the separate test.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// Replaces only complete escapes: "%41" gives "A", while "%2" at the end and "%zz" stay as they
// are. The result is raw bytes and may not be valid UTF-8.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex(bytes[i + 1]) &&
        is_ascii_hex(bytes[i + 2])) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// ---- hosts ----

std::optional<std::string> parse_ipv6(std::u32string_view in) {
  // Starts as all zeros, which supplies the pieces that "::" stands for.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the first piece after "::"; unset as long as none was seen.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    // A single leading colon is not an address; only "::" may open one.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros on each side open.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits read as hex belong to a dotted IPv4 tail, so the pointer goes back to read them
      // again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a zero means a leading zero, which is refused here.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1.2 gives 1 * 0x100 + 2 = 0x0102. The piece index
        // moves on after the second and fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece or by the second colon of "::".
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end. For "::1" the 1 is in address[1] with compress at 1,
    // so one swap puts it into address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8;
  // Starts at 1, so that a lone zero piece is not shortened, and the strict comparison below keeps
  // the first of two equal runs.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // In the middle, the piece before has already written one colon, so 1:0:0:0:0:0:0:2 comes
      // out as "1::2". Only a run at the start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = address[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// IPv4 number: decimal, 0x hex or 0-prefixed octal. Saturates so that huge inputs stay cheap;
// anything above 2^32 is refused by the caller anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Nothing may be left after "0x"; the loop then does not run and the number is 0.
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Returns at least one part, possibly empty, so callers may use back() on the result.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is ignored, as in "1.2.3.4.".
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts short forms, in which the last number fills all the bytes that remain: 127.1 gives 1 +
// (127 << 24), which is 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  // The limit depends on the number of parts: 2^32 for a single number, 2^8 for the last of four.
  // The check also keeps the saturated value out of the sum.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

base::Result<std::string, UrlError> parse_host(std::u32string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // The front of a lone "[" is also its back, so the test for the closing bracket fails and
    // substr is not reached.
    if (input.back() != ']' || input.size() < 2) {
      return std::unexpected(UrlError::InvalidIpv6Address);
    }
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(UrlError::InvalidIpv6Address);
    return *v6;
  }
  if (!special) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) {
        return std::unexpected(UrlError::InvalidDomainCharacter);
      }
      percent_encode(out, c, c0_control_set);
    }
    return out;
  }
  // Domain: percent-decode, read as UTF-8, lower-case ASCII. International names are kept as
  // decoded (no IDNA mapping).
  const std::string decoded = percent_decode(to_utf8(input));
  std::string domain;
  // Lower-casing comes after percent-decoding, so "%41" ends up as "a" just like "A".
  for (char32_t c : decode_utf8_lossy(decoded)) append_utf8(domain, ascii_lower(c));
  if (domain.empty()) return std::unexpected(UrlError::EmptyHost);
  for (char32_t c : decode_utf8_lossy(domain)) {
    // Has to look at the decoded text; otherwise "%2F" would bring a slash into the host.
    if (is_forbidden_domain_code_point(c)) {
      return std::unexpected(UrlError::InvalidDomainCharacter);
    }
  }
  // A host whose last label is a number must be a valid IPv4 address; it does not fall back to a
  // domain name.
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(UrlError::InvalidIpv4Address);
    return *v4;
  }
  return domain;
}

// ---- the state machine ----

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Accepts '|' as well as ':'. The Path state turns the '|' into ':' before it stores the segment.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(static_cast<unsigned char>(x)) ==
                  ascii_lower(static_cast<unsigned char>(y));
         });
}
// Escaped dots count too, so "%2e" cannot slip past the removal of dot segments.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

// "Starts with a Windows drive letter": a drive letter followed by the end or a separator.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || in(s[2], U"/\\?#"));
}

// The reverse of finish_path: "/a/b" gives "a" and "b", and "/" gives one empty segment. It must
// not be given an opaque path, which has no leading slash; a base with one is dealt with in
// NoScheme.
std::vector<std::string> path_segments(const Url& url) {
  std::vector<std::string> segments;
  if (url.path.empty()) return segments;
  std::size_t start = 1;  // a hierarchical path always begins with '/'
  for (;;) {
    const std::size_t slash = url.path.find('/', start);
    if (slash == std::string::npos) {
      segments.push_back(url.path.substr(start));
      return segments;
    }
    segments.push_back(url.path.substr(start, slash - start));
    start = slash + 1;
  }
}

class Parser {
 public:
  // Keeps only a pointer to the base, which must outlive run(). The result is moved out there, so
  // each Parser is used once.
  Parser(std::u32string input, const Url* base) : in_(std::move(input)), base_(base) {}

  base::Result<Url, UrlError> run() {
    // A state may step back one code point and have it (or the end) read again, so the loop
    // ends only when a step leaves the pointer at the end. `p_` may reach -1, hence signed.
    const auto end = static_cast<std::ptrdiff_t>(in_.size());
    for (p_ = 0;; ++p_) {
      if (auto err = step(at(p_))) return std::unexpected(*err);
      // Compared after the step, so the end itself is handed to a state before the loop stops.
      if (p_ >= end) break;
    }
    finish_path();
    return std::move(url_);
  }

 private:
  // Returns the end mark on both sides of the text, so looking ahead needs no bounds check.
  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? in_[i] : kEof;
  }
  bool remaining_starts_with(char32_t c) const { return at(p_ + 1) == c; }
  bool special() const { return special_; }
  bool is_slash(char32_t c) const { return c == '/' || (special_ && c == '\\'); }
  std::u32string_view rest() const {
    return p_ >= 0 && static_cast<std::size_t>(p_) < in_.size()
               ? std::u32string_view(in_).substr(static_cast<std::size_t>(p_))
               : std::u32string_view();
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Joins each segment with a slash in front, so no segments give an empty path and one empty
  // segment gives "/".
  void finish_path() {
    url_.path.clear();
    if (url_.opaque_path) {
      url_.path = opaque_;
      return;
    }
    for (const auto& seg : segments_) {
      url_.path += '/';
      url_.path += seg;
    }
  }

  void shorten_path() {
    // A file path keeps its drive: ".." on "/C:" leaves it there. Only ':' is tested, because
    // segments are stored with '|' already replaced.
    if (url_.scheme == "file" && segments_.size() == 1 && segments_[0].size() == 2 &&
        is_ascii_alpha(static_cast<unsigned char>(segments_[0][0])) && segments_[0][1] == ':') {
      return;
    }
    if (!segments_.empty()) segments_.pop_back();
  }

  std::optional<UrlError> step(char32_t c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state_ = State::Scheme;
          return std::nullopt;
        }
        state_ = State::NoScheme;
        // Stepping back cancels the increment in run(), so the next state reads the same code
        // point. The states below use this idiom throughout.
        --p_;
        return std::nullopt;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
          return std::nullopt;
        }
        if (c != ':') {
          // Not a scheme after all: start over as a relative reference.
          buffer_.clear();
          state_ = State::NoScheme;
          // The increment in run() turns this into 0, the start of the text.
          p_ = -1;
          return std::nullopt;
        }
        url_.scheme = to_utf8(buffer_);
        buffer_.clear();
        // Must be set before the later states run, since it decides on backslashes, empty hosts
        // and the host rules.
        special_ = is_special_scheme(url_.scheme);
        if (url_.scheme == "file") {
          state_ = State::File;
        } else if (special_ && base_ != nullptr && base_->scheme == url_.scheme) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special_) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::PathOrAuthority;
          // Skips the first slash, so that PathOrAuthority looks at the one that may follow it.
          ++p_;
        } else {
          url_.opaque_path = true;
          state_ = State::OpaquePath;
        }
        return std::nullopt;

      case State::NoScheme:
        // An opaque base has no segments to resolve against, so only a reference that starts with
        // '#' can use it.
        if (base_ == nullptr || (base_->opaque_path && c != '#')) {
          return UrlError::RelativeUrlWithoutBase;
        }
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          opaque_ = base_->path;
          url_.query = base_->query;
          url_.fragment = "";
          state_ = State::Fragment;
          return std::nullopt;
        }
        state_ = base_->scheme == "file" ? State::File : State::Relative;
        --p_;
        return std::nullopt;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return std::nullopt;

      case State::Relative:
        // Reached only with a base, which NoScheme or the scheme comparison has checked, so base_
        // is not null here.
        url_.scheme = base_->scheme;
        special_ = is_special_scheme(url_.scheme);
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::RelativeSlash;
          return std::nullopt;
        }
        copy_authority_from_base();
        segments_ = path_segments(*base_);
        url_.query = base_->query;
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          // A reference with its own path drops the base's query and last segment: "c" on /a/b?q
          // gives /a/c. An empty reference keeps both.
          url_.query.reset();
          shorten_path();
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          // Steps over the first slash, and the loop over the second. A missing slash is
          // tolerated, as the next state skips however many there are.
          ++p_;
        } else {
          --p_;
        }
        state_ = State::SpecialAuthorityIgnoreSlashes;
        return std::nullopt;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return std::nullopt;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::Authority:
        if (c == '@') {
          // Everything before the last '@' is user information; an earlier '@' stays in it.
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t u : buffer_) {
            // Only the first colon separates name and password; later ones are encoded, so a:b:c@
            // gives the password b%3Ac.
            if (u == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password : url_.username, u, userinfo_set);
          }
          buffer_.clear();
          return std::nullopt;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          // User information with nothing after the '@' is refused for every scheme, even those
          // that allow an empty host.
          if (at_sign_seen_ && buffer_.empty()) return UrlError::EmptyHost;
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
          return std::nullopt;
        }
        buffer_.push_back(c);
        return std::nullopt;

      case State::Host:
        // A colon between brackets belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return UrlError::EmptyHost;
          auto host = parse_host(buffer_, special_);
          if (!host) return host.error();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
          return std::nullopt;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          --p_;
          if (special_ && buffer_.empty()) return UrlError::EmptyHost;
          auto host = parse_host(buffer_, special_);
          if (!host) return host.error();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
          return std::nullopt;
        }
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(c);
        return std::nullopt;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(c);
          return std::nullopt;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + (d - '0');
              // Checked after each digit, so a long row of digits cannot overflow the 32-bit
              // value.
              if (port > 65535) return UrlError::InvalidPort;
            }
            if (default_port(url_.scheme) != port) url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
          return std::nullopt;
        }
        return UrlError::InvalidPort;

      case State::File:
        url_.scheme = "file";
        special_ = true;
        url_.host = "";
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          segments_ = path_segments(*base_);
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // A reference with its own drive replaces the base path; otherwise it only drops the
            // last segment.
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path();
            } else {
              segments_.clear();
            }
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            const auto base_segments = path_segments(*base_);
            if (!starts_with_windows_drive_letter(rest()) && !base_segments.empty() &&
                base_segments[0].size() == 2 &&
                is_ascii_alpha(static_cast<unsigned char>(base_segments[0][0])) &&
                base_segments[0][1] == ':') {
              segments_.push_back(base_segments[0]);
            }
          }
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter starts the path instead.
            path_buffer_ = to_utf8(buffer_);
            buffer_.clear();
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, true);
            if (!host) return host.error();
            // localhost and an empty host mean the same in a file URL and are stored alike.
            url_.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
          return std::nullopt;
        }
        buffer_.push_back(c);
        return std::nullopt;

      case State::PathStart:
        if (special_) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return std::nullopt;

      case State::Path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          if (is_double_dot(path_buffer_)) {
            shorten_path();
            // With no slash after it, a final ".." still leaves a trailing slash: /a/b/.. becomes
            // /a/.
            if (!slash) segments_.emplace_back();
          } else if (is_single_dot(path_buffer_) && !slash) {
            segments_.emplace_back();
          } else if (!is_single_dot(path_buffer_)) {
            if (url_.scheme == "file" && segments_.empty() &&
                is_windows_drive_letter(path_buffer_)) {
              path_buffer_[1] = ':';
            }
            // A "." followed by a slash does not get here and adds nothing, while an empty
            // segment, as in "a//b", is kept.
            segments_.push_back(std::move(path_buffer_));
          }
          path_buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
          return std::nullopt;
        }
        percent_encode(path_buffer_, c, path_set);
        return std::nullopt;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          percent_encode(opaque_, c, c0_control_set);
        }
        return std::nullopt;

      case State::Query:
        if (c == '#' || c == kEof) {
          for (char32_t q : buffer_) {
            // The quote is encoded for special schemes only, so the same query can come out
            // differently under another scheme.
            percent_encode(*url_.query, q, special_ ? special_query_set : query_set);
          }
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
          return std::nullopt;
        }
        buffer_.push_back(c);
        return std::nullopt;

      case State::Fragment:
        if (c != kEof) percent_encode(*url_.fragment, c, fragment_set);
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::u32string in_;
  const Url* base_ = nullptr;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  // Holds raw code points of the scheme, user information, host, port or query in turn. Each state
  // empties it before handing on, as the next one expects it to be empty.
  std::u32string buffer_;
  // Collects the current segment already percent-encoded, which is why the dot tests also look for
  // "%2e".
  std::string path_buffer_;
  std::vector<std::string> segments_;
  std::string opaque_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  Url url_;
};

}  // namespace

// The texts become part of the errors for links, where tests compare them word for word.
std::string_view message(UrlError error) {
  switch (error) {
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

namespace {

base::Result<Url, UrlError> parse_impl(std::string_view input, const Url* base) {
  // Tested before decoding, which would otherwise expand the input to four bytes per code point.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(UrlError::Overflow);
  }
  std::u32string cps = decode_utf8_lossy(input);
  // Leading and trailing C0 controls and blanks go; tabs and line breaks go everywhere.
  auto not_c0_or_space = [](char32_t c) { return c > 0x20; };
  auto first = std::find_if(cps.begin(), cps.end(), not_c0_or_space);
  // base() points just past the last code point kept. For text of nothing but blanks it lies
  // before first, so cleaned stays empty.
  auto last = std::find_if(cps.rbegin(), cps.rend(), not_c0_or_space).base();
  std::u32string cleaned;
  if (first < last) {
    cleaned.reserve(static_cast<std::size_t>(last - first));
    std::copy_if(first, last, std::back_inserter(cleaned),
                 [](char32_t c) { return c != '\t' && c != '\n' && c != '\r'; });
  }
  return Parser(std::move(cleaned), base).run();
}

}  // namespace

base::Result<Url, UrlError> parse(std::string_view input) { return parse_impl(input, nullptr); }

base::Result<Url, UrlError> parse(std::string_view input, const Url& base) {
  return parse_impl(input, &base);
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (has_credentials(url)) {
      out += url.username;
      // The password is already encoded and holds no bare ':' or '@', so it can be joined without
      // further escaping.
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    // Without a host, a path that starts with "//" would be read back as an authority. The "/." in
    // front is a dot segment, which vanishes when the text is parsed.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

FormPairs parse_form_urlencoded(std::string_view query) {
  auto decode = [](std::string_view bytes) {
    std::string plus_as_blank(bytes);
    // Has to come before percent-decoding, so that only a literal + turns into a blank: "a+b%2Bc"
    // gives "a b+c".
    std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
    std::string out;
    for (char32_t c : decode_utf8_lossy(percent_decode(plus_as_blank))) append_utf8(out, c);
    return out;
  };
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // Empty pieces, as between "&&", give no pair, but "=" alone gives a pair of empty strings.
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        // Splits at the first '=', so later ones stay in the value: a=b=c gives "a" and "b=c".
        // Splitting before decoding keeps an escaped %3D or %26 from acting as a separator.
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    // Steps past the '&'. After the last piece this exceeds the size and ends the loop.
    start = end + 1;
  }
  return pairs;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto [cp, len] = next_code_point(bytes, i);
    out.push_back(cp);
    // At least 1 each time, so the loop reaches the end on any bytes.
    i += len;
  }
  return out;
}

// Chooses the length by value: é, 0xE9, becomes C3 A9. It does not check its input, so callers
// must pass a real code point and not the end mark.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Makes any bytes valid UTF-8: good sequences come back unchanged and bad ones become U+FFFD, so
// the result can be longer than the input.
std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : decode_utf8_lossy(bytes)) append_utf8(out, c);
  return out;
}

}  // namespace tarnwick::protocol::url
