/*
 * Converts socket addresses between text and value and hands signaling messages to the JSON layer.
 * SocketAddr::parse and to_string are the two ends of one text form, and the JSON reader for
 * addresses calls parse and reports a refusal with the offending text quoted. to_json and
 * from_json follow the schema declared in the header, so no message field is named here. A
 * compile-time check ties the order of the schema's kinds to the variant, which kind() relies on.
 */
#include "protocol/signaling.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

namespace tarnwick::protocol {

namespace {

// Decimal digits only (leading zeros allowed), no sign, no overflow of T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot exceed T. For a 16-bit port, 6553
    // followed by 5 passes since (65535 - 5) / 10 is 6553, while 6553 followed by 6 fails since
    // (65535 - 6) / 10 is 6552.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

void append_v4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

void append_hex_group(std::string& out, std::uint16_t g) {
  char buf[8];
  // Four hex digits are the most a 16-bit value needs, so the buffer suffices and ec needs no
  // check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, g, 16);
  out.append(buf, end);
}

// RFC 5952: lower case, the longest run of two or more zero groups (the first on a tie) as
// "::", and IPv4-mapped addresses with the IPv4 part dotted.
void append_v6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMappedPrefix, 12) == 0) {
    out += "::ffff:";
    append_v4(out, b.data() + 12);
    return;
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A lone zero group stays "0". best_len is then 0 or 1, so best_start + best_len is -1 or 0 and
  // cannot suppress a colon below.
  if (best_len < 2) best_start = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon goes after "::", which already ends in one: groups 2001 db8 0 0 0 0 0 1 give
    // "2001:db8::1".
    if (i > 0 && i != best_start + best_len) out += ':';
    append_hex_group(out, groups[i]);
  }
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return SocketAddr{IpAddr::v4(ip), port, 0};
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                          std::uint32_t scope_id) {
  return SocketAddr{IpAddr::v6(ip), port, scope_id};
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The longest IPv6 text with scope and port stays well below this; it also bounds the copy
  // the address parser makes.
  if (text.size() > 64) return std::nullopt;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
      // Scope ids are numbers only, so "%eth0" and a bare "%" are refused.
      auto s = parse_decimal<std::uint32_t>(inner.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      inner = inner.substr(0, pct);
    }
    auto ip = IpAddr::parse(inner);
    auto port = parse_decimal<std::uint16_t>(text.substr(close + 2));
    if (!ip || ip->is_v4() || !port) return std::nullopt;
    return SocketAddr{*ip, *port, scope};
  }
  // An unbracketed IPv6 text is refused here: "::1:80" splits at its first colon into an empty
  // host and ":1:80", which is no decimal port.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse(text.substr(0, colon));
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return SocketAddr{*ip, *port, 0};
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (is_v4()) {
    append_v4(out, ip.bytes.data());
  } else {
    out += '[';
    append_v6(out, ip.bytes);
    if (scope_id != 0) out += '%' + std::to_string(scope_id);
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

bool json::Codec<SocketAddr>::read(Reader& r, SocketAddr& out) {
  std::string_view text;
  if (!r.read_str(text, Expected{"a socket address"})) return false;
  if (auto parsed = SocketAddr::parse(text)) {
    out = *parsed;
    return true;
  }
  std::string quoted;
  // The JSON writer adds the quotes and escapes, so control characters in the refused text do not
  // reach the error message raw.
  Writer(quoted, WriteOptions{}).string(text);
  return r.fail(ErrorKind::invalid_value,
                "invalid value: string " + quoted + ", expected a socket address");
}

base::Bytes SignalingMsg::to_json() const { return json::write_bytes(*this); }

base::Result<SignalingMsg, ProtocolError> SignalingMsg::from_json(base::ByteView bytes) {
  auto msg = json::read<SignalingMsg>(bytes);
  if (!msg) return std::unexpected(ProtocolError::serialization(std::move(msg).error()));
  return std::move(*msg);
}

// kind() indexes the kind strings by the variant's index: both lists must be in the same order.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  using Alts = std::remove_cvref_t<decltype(json::schema_of<SignalingMsg>.alts)>;
  return ((json::detail::variant_index<typename std::tuple_element_t<I, Alts>::Type,
                                       SignalingVariant>::value == I) &&
          ...);
}(std::make_index_sequence<std::variant_size_v<SignalingVariant>>{}));

std::string_view SignalingMsg::kind() const { return json::schema_of<SignalingMsg>.names[index()]; }

}  // namespace tarnwick::protocol
