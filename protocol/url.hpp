#pragma once
// A small URL parser following the WHATWG URL Standard (optionally against a base URL), plus the
// application/x-www-form-urlencoded decoder. Links and pasted import texts come from users and
// web pages, so the parser must agree with browsers on what a link means; tests compare it with
// a browser-grade implementation.
//
// Non-special schemes (tarnwick, grellin, ...) are parsed exactly. Special schemes (http, https,
// ws, wss, ftp, file) get their slash, port, IPv4 and IPv6 rules; their domains are ASCII
// lower-cased and checked for forbidden code points, but no international-domain mapping is done
// (a non-ASCII domain is kept as written).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::protocol::url {

enum class UrlError : std::uint8_t {
  RelativeUrlWithoutBase,
  InvalidPort,
  InvalidIpv6Address,
  InvalidIpv4Address,
  InvalidDomainCharacter,
  EmptyHost,
  Overflow,
};

// The fixed English description, e.g. "relative URL without a base".
std::string_view message(UrlError error);

struct Url {
  std::string scheme;                 // lower case, without the ':'
  std::string username;               // percent-encoded; empty when absent
  std::string password;               // percent-encoded; empty when absent
  std::optional<std::string> host;    // serialized: IPv6 in brackets, opaque hosts percent-encoded
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialized path (pathname), percent-encoded, not decoded
  std::optional<std::string> query;   // without the '?', percent-encoded
  std::optional<std::string> fragment;
  bool opaque_path = false;

  friend bool operator==(const Url&, const Url&) = default;
};

base::Result<Url, UrlError> parse(std::string_view input);
// Parses `input` as a reference relative to `base` (a redirect's Location, a link in a page).
base::Result<Url, UrlError> parse(std::string_view input, const Url& base);

// The URL's serialisation (the `href` of browsers), fragment included.
std::string serialize(const Url& url);
inline bool has_credentials(const Url& url) {
  return !url.username.empty() || !url.password.empty();
}

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at '&', skips empty pieces, splits each at its first '=', turns '+' into a blank,
// percent-decodes, and replaces bytes that are not UTF-8 by U+FFFD.
FormPairs parse_form_urlencoded(std::string_view query);

// UTF-8 helpers. Invalid UTF-8 is read as U+FFFD, one per maximal invalid subpart (WHATWG).
std::u32string decode_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// `bytes` as UTF-8 text with every invalid subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::protocol::url
