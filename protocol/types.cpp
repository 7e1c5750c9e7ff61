/*
 * Turns text typed by people into device ids, one-time codes, session modes and hub kinds, and
 * formats ids and codes for display. Input is first cleaned by shared helpers that decode UTF-8
 * and drop or trim separators, then held to a strict check or looked up in an alias table. Nothing
 * is kept between calls.
 */
#include "protocol/types.hpp"

#include <algorithm>

namespace tarnwick::protocol {

namespace {

// Decodes the UTF-8 character at s[i]; an invalid byte decodes to itself with length 1 and
// is never white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // `char` may be signed, and a byte above 0x7F would then be negative and pass the ASCII test
  // below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // A stray continuation byte or a character cut off by the end of the text gives a value that is
  // not white space. `len` is still 1, so callers move on by one byte.
  if (n == 0 || i + n > s.size()) return 0xFFFFFFFF;
  // The mask keeps the payload bits of the lead byte. For E3 80 80, n is 3, the mask is 0x0F, and
  // the value grows from 3 to 0xC0 to 0x3000, the ideographic space.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest value allowed for each length. C0 A0 would decode to 0x20, which is below 0x80, so it
  // does not pass as a space.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF) return 0xFFFFFFFF;  // overlong or out of range
  len = n;
  return cp;
}

// Removes '-' and white space anywhere; optionally capitalises a-z.
std::string strip_separators(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, i, len);
    // Other characters are kept, so the callers' length checks can reject them: eight digits and
    // one two-byte letter make ten bytes, not nine.
    if (c != '-' && !is_unicode_whitespace(c)) {
      char ch = text[i];
      if (upper && len == 1 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (len == 1) {
        out += ch;
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of longer characters
// alone.
std::string fold_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_whitespace(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 1;
    const char32_t c = decode_at(text, start, len);
    // The decoded character must reach exactly to `end`. In "a", space, 0x80, the step back lands
    // on the space, but its length of 1 leaves the stray byte over, so trimming stops.
    if (start + len != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Case and outer white space are ignored, inner separators are not: " Desktop " gives Control,
// while "view only" matches no alias and gives an empty result.
std::optional<SessionMode> session_mode_from_str_lossy(std::string_view text) {
  const std::string t = fold_ascii_lower(trim_unicode_whitespace(text));
  struct Alias {
    std::string_view text;
    SessionMode mode;
  };
  static constexpr Alias kAliases[] = {
      {"control", SessionMode::Control}, {"desktop", SessionMode::Control},
      {"view", SessionMode::View},       {"view_only", SessionMode::View},
      {"view-only", SessionMode::View},  {"file", SessionMode::File},
      {"files", SessionMode::File},      {"terminal", SessionMode::Terminal},
      {"pty", SessionMode::Terminal},    {"term", SessionMode::Terminal},
      {"forward", SessionMode::Forward}, {"port_forward", SessionMode::Forward},
      {"tunnel", SessionMode::Forward},
  };
  for (const auto& a : kAliases) {
    if (a.text == t) return a.mode;
  }
  return std::nullopt;
}

std::optional<HubKind> hub_kind_from_str_lossy(std::string_view text) {
  const std::string t = fold_ascii_lower(trim_unicode_whitespace(text));
  struct Alias {
    std::string_view text;
    HubKind kind;
  };
  static constexpr Alias kAliases[] = {
      {"built_in", HubKind::BuiltIn},       {"builtin", HubKind::BuiltIn},
      {"official", HubKind::BuiltIn},       {"managed", HubKind::BuiltIn},
      {"self_hosted", HubKind::SelfHosted}, {"self-hosted", HubKind::SelfHosted},
      {"selfhosted", HubKind::SelfHosted},  {"custom", HubKind::SelfHosted},
  };
  for (const auto& a : kAliases) {
    if (a.text == t) return a.kind;
  }
  return std::nullopt;
}

// A 64-bit FNV-1a hash over the key bytes, relying on unsigned wrap-around. The same key gives the
// same id, so changing a constant or the order of steps changes existing ids.
DeviceId DeviceId::from_pubkey(const std::array<std::uint8_t, 32>& public_key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : public_key) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  // The remainder is at most 899,999,999, so the sum lies between 100,000,000 and 999,999,999:
  // nine digits with no leading zero.
  const std::uint64_t value = hash % 900'000'000ULL + 100'000'000ULL;
  return from_text(std::to_string(value));
}

// "123-456 789" becomes "123456789". On failure the error carries the text as it was typed, not
// the stripped form.
ProtocolResult<DeviceId> DeviceId::parse(std::string_view text) {
  std::string digits = strip_separators(text, false);
  if (digits.size() == 9 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    DeviceId id;
    id.text_ = std::move(digits);
    return id;
  }
  return std::unexpected(ProtocolError::invalid_device_id(std::string(text)));
}

// An id made by `from_text` may not be nine digits, in which case it is returned unchanged.
// Otherwise "123456789" becomes "123 456 789", which `parse` accepts again.
std::string DeviceId::formatted() const {
  const bool nine_digits = text_.size() == 9 && std::all_of(text_.begin(), text_.end(), [](char c) {
                             return c >= '0' && c <= '9';
                           });
  if (!nine_digits) return text_;
  return text_.substr(0, 3) + " " + text_.substr(3, 3) + " " + text_.substr(6, 3);
}

std::optional<std::string> normalize_ephemeral_code(std::string_view text) {
  std::string code = strip_separators(text, true);
  const bool ok = code.size() == 8 && std::all_of(code.begin(), code.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
                  });
  if (!ok) return std::nullopt;
  return code;
}

// "ab12cd34" gives "AB12-CD34". Text that is not a valid code is only trimmed and capitalised, so
// " ab-1 " gives "AB-1" with its dash kept.
std::string format_ephemeral_code(std::string_view text) {
  if (auto code = normalize_ephemeral_code(text)) {
    return code->substr(0, 4) + "-" + code->substr(4);
  }
  std::string out(trim_unicode_whitespace(text));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tarnwick::protocol
