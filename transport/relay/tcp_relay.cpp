// The relay's plain operations: tokens, URLs, the upgrade request and the verdict on its answer.
#include "transport/relay/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>

#include "crypto/util.hpp"

namespace tarnwick::transport {

namespace {

// The fixed GUID that RFC 6455 has both ends append to the key; changing it would make the answers
// of conforming servers mismatch.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kUrlPrefix = "invalid WSS relay URL: ";

TransportError url_error(std::string_view what) {
  return TransportError::unexpected_message(std::string(kUrlPrefix) + std::string(what));
}

// The copy gives inet_pton the terminating zero that a string_view lacks. Only the full four-part
// form counts, so "127.1" is not an address here.
bool is_ipv4(std::string_view text) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}
// Takes the bare literal; callers strip the brackets first.
bool is_ipv6(std::string_view text) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}
bool is_ip(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

// ASCII only and independent of the locale, so bytes of non-ASCII letters are refused in tokens
// and host names.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return crypto::util::ascii_lower(x) == crypto::util::ascii_lower(y);
         });
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // A valid sequence is copied whole. Otherwise one replacement is written and only one byte
    // skipped, so decoding resumes at the very next byte and two stray bytes give two
    // replacements.
    if (auto c = crypto::util::decode_utf8(in, i)) {
      out.append(in.substr(i, c->length));
      i += c->length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Accepts plain decimal digits only, so signs and blanks are refused while leading zeros pass:
// "0443" is 443.
TransportResult<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(url_error(fmt::format("invalid port '{}'", text)));
  }
  std::uint64_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so a very long run of digits stops here before `v` can overflow.
    if (v > 65535) return std::unexpected(url_error(fmt::format("port out of range '{}'", text)));
  }
  if (v == 0) return std::unexpected(url_error("port must be 1..=65535"));
  return static_cast<std::uint16_t>(v);
}

// Returns the host in the form the endpoint stores: an IP literal as written, a name in lower
// case. A name may have 253 bytes in all and 63 in a label, and a label may not start or end with
// '-'.
TransportResult<std::string> check_hostname(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return std::unexpected(url_error("empty or overly long host"));
  }
  if (is_ip(host)) return std::string(host);
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return std::unexpected(url_error(fmt::format("malformed hostname '{}'", host)));
  }
  std::size_t start = 0;
  // For "a.bc" the labels start at 0 and 2; then `start` becomes 5, past the size of 4, and the
  // loop ends.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    const bool ok =
        !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
        std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
    if (!ok) return std::unexpected(url_error(fmt::format("invalid hostname label '{}'", label)));
    start = end + 1;
  }
  std::string lower(host);
  for (char& c : lower) c = crypto::util::ascii_lower(c);
  return lower;
}

}  // namespace

// Returns an owned copy without the surrounding white space; the length limit applies to the
// trimmed text. The characters allowed need no escaping in a URL path, which is why upgrade_path
// can append the token as it is.
TransportResult<std::string> validate_relay_session_token(std::string_view token) {
  const std::string_view t = crypto::util::trim_unicode_whitespace(token);
  if (t.empty() || t.size() > kMaxRelayTokenLen) {
    return std::unexpected(
        TransportError::unexpected_message("invalid blind relay session token length"));
  }
  if (!std::all_of(t.begin(), t.end(),
                   [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) {
    return std::unexpected(TransportError::unexpected_message(
        "blind relay session token contains invalid characters"));
  }
  return std::string(t);
}

std::string WssRelayEndpoint::host_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += fmt::format(":{}", port);
  return out;
}

// Relies on base_path having no trailing slash: "/ws/relay" and token "abc" give "/ws/relay/abc".
// A refused token's error is passed on unchanged.
TransportResult<std::string> WssRelayEndpoint::upgrade_path(std::string_view token) const {
  TW_TRY_ASSIGN(std::string t, validate_relay_session_token(token));
  return base_path + "/" + t;
}

// Works from left to right: scheme, authority, then path. The scheme sets the default port and an
// explicit port replaces it later. The first problem found decides the error text.
TransportResult<WssRelayEndpoint> parse_wss_relay_endpoint(std::string_view url) {
  const std::string_view text = crypto::util::trim_unicode_whitespace(url);
  if (text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
        // Unsigned, since a plain char may be negative and bytes above 0x7F would then count as
        // control characters. Refusing CR and LF here also keeps them out of the request line,
        // where the base path ends up.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
      })) {
    return std::unexpected(url_error("empty or contains whitespace/control characters"));
  }
  WssRelayEndpoint ep;
  std::string_view rest;
  if (text.size() >= 6 && iequals(text.substr(0, 6), "wss://")) {
    ep.tls = true;
    ep.port = 443;
    rest = text.substr(6);
  } else if (text.size() >= 5 && iequals(text.substr(0, 5), "ws://")) {
    ep.tls = false;
    ep.port = 80;
    rest = text.substr(5);
  } else {
    return std::unexpected(url_error("scheme must be wss:// or ws://"));
  }
  if (rest.empty()) return std::unexpected(url_error("missing host"));

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // The authority runs to the first '/', so a query or fragment written directly after the host is
  // caught here; '@' refuses user information.
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos) {
    return std::unexpected(url_error("invalid authority component"));
  }

  // The colons of an IPv6 literal are not port separators, so the closing bracket is found first.
  // "[::1]:8443" gives "::1" inside and ":8443" after; a ':' with nothing behind it is refused as
  // an invalid port.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error("unclosed IPv6 bracket"));
    const std::string_view inside = authority.substr(1, close - 1);
    if (!is_ipv6(inside)) {
      return std::unexpected(url_error(fmt::format("invalid IPv6 host '{}'", inside)));
    }
    ep.host = std::string(inside);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::unexpected(url_error("unexpected characters after IPv6 literal"));
      }
      TW_TRY_ASSIGN(ep.port, parse_port(after.substr(1)));
    }
  } else {
    // Without a colon, substr with npos takes the whole authority as the host and the scheme's
    // port stays.
    const std::size_t colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, colon);
    TW_TRY_ASSIGN(ep.host, check_hostname(host));
    if (colon != std::string_view::npos) {
      TW_TRY_ASSIGN(ep.port, parse_port(authority.substr(colon + 1)));
    }
  }

  if (path.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(url_error("query strings and fragments are not permitted"));
  }
  // Trailing slashes go first, so "/relay//" becomes "/relay", and a lone "/" becomes empty and
  // selects the default path. What is kept begins with '/', since the path was cut at the slash.
  std::string_view base = path;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    ep.base_path = std::string(kDefaultWssBasePath);
  } else if (base.find("..") != std::string_view::npos ||
             base.find("//") != std::string_view::npos) {
    return std::unexpected(url_error("malformed base path"));
  } else {
    ep.base_path = std::string(base);
  }
  return ep;
}

std::string encode_base64(base::ByteView bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 20 bytes give 22 / 3 * 4 = 28.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes are left. They go to the top of the 24 bits with zeros below, and '='
    // stands for the missing bytes: "Ma" becomes "TWE=" and "M" becomes "TQ==".
    const std::uint32_t v = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The result is what check_upgrade_response expects as `expected_accept`, so it must be computed
// from the same key that went into the request. It has 28 characters, the last being '='.
std::string compute_websocket_accept(std::string_view key) {
  std::string input(crypto::util::trim_unicode_whitespace(key));
  input.append(kWebSocketGuid);
  std::array<std::uint8_t, 20> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), digest.data());
  return encode_base64(digest);
}

// The values are inserted without escaping. A CR LF in one of them would start a new header line,
// so callers must keep such bytes out.
std::string build_upgrade_request(std::string_view path, std::string_view host,
                                  std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, host, key);
}

TransportResult<void> check_upgrade_response(std::string_view header,
                                             std::string_view expected_accept) {
  // The lines and tokens below are views into this string, so it must outlive them. Replacing
  // invalid bytes also keeps the error texts that quote the answer valid UTF-8.
  const std::string text = utf8_lossy(header);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      // The rest after the last CR LF is added even when empty, so `lines` has at least one entry
      // and front() may be called.
      lines.push_back(std::string_view(text).substr(at));
      break;
    }
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 2;
  }
  const std::string_view status = lines.front();
  std::vector<std::string_view> tokens;
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t start = status.find_first_not_of(" \t\r\n\f\v", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(status.find_first_of(" \t\r\n\f\v", start), status.size());
    tokens.push_back(status.substr(start, end - start));
    at = end;
  }
  // The code is compared as a whole token: "HTTP/1.1 101 Switching Protocols" passes whatever the
  // reason phrase, while "HTTP/1.1 200 OK" is rejected and quoted in the error.
  if (tokens.size() < 2 || !tokens[0].starts_with("HTTP/1.") || tokens[1] != "101") {
    return std::unexpected(TransportError::unexpected_message(
        fmt::format("WebSocket blind relay upgrade rejected: {}", status)));
  }
  // Starts after the status line and stops at the empty line that ends the header. Lines without a
  // colon are skipped.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!iequals(trim_ascii(lines[i].substr(0, colon)), "sec-websocket-accept")) continue;
    const std::string_view value = trim_ascii(lines[i].substr(colon + 1));
    // Header names ignore case, but the value must match exactly because case matters in Base64.
    // The first such header decides; a second one is not looked at.
    if (value == expected_accept) return {};
    return std::unexpected(TransportError::unexpected_message(
        fmt::format("WebSocket blind relay Sec-WebSocket-Accept mismatch: got '{}'", value)));
  }
  return std::unexpected(TransportError::unexpected_message(
      "WebSocket blind relay response missing Sec-WebSocket-Accept header"));
}

// One trailing dot, the fully qualified form, is allowed and ignored. Unlike check_hostname this
// accepts '_' in labels and refuses IP addresses.
bool is_valid_dns_server_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253 || is_ip(name)) return false;
  std::string_view last;
  // Running while start <= size visits the empty label behind a final dot, so "a.." is refused
  // after its one permitted dot is removed.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) {
      return false;
    }
    last = label;
    start = end + 1;
  }
  // An all-digit last label would make the name look like an address.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Finds the host part of the text and returns it unchanged if it can serve as a DNS name. Empty
// text, addresses and unusable names give the built-in name, so the result does not tell the
// caller that a fallback took place.
std::string resolve_tls_server_name(std::string_view relay_addr) {
  const std::string_view text = crypto::util::trim_unicode_whitespace(relay_addr);
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    host = text.substr(
        1, text.find(']') == std::string_view::npos ? std::string_view::npos : text.find(']') - 1);
  } else {
    // Exactly one colon separates a port, as in "relay.example:443". With more, the text is taken
    // for a bare IPv6 address and kept whole, so that the address check below can recognise it.
    const auto colons = std::count(text.begin(), text.end(), ':');
    host = colons == 1 ? text.substr(0, text.find(':')) : text;
  }
  if (!host.empty() && !is_ip(host) && is_valid_dns_server_name(host)) return std::string(host);
  return std::string(crypto::tls::kEdgeServerName);
}

}  // namespace tarnwick::transport
