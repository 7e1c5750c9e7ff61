/*
 * Turns link text and typed targets into tagged values, and writes them back as links or JSON.
 * TarnwickUri::parse splits the text with url::parse, picks an alternative by scheme, action and
 * path, and reads the options through Query. OmniTarget::parse tries a link first, then a
 * nine-digit id, then host and port, and shares parse_host_port with direct links. Failures come
 * back as ProtocolError values, mostly built by fail. The functions keep no state between calls.
 */
#include "protocol/uri.hpp"

#include <algorithm>
#include <initializer_list>

#include "protocol/url.hpp"

namespace tarnwick::protocol {
namespace {

// The bare std::unexpected converts to the result type of each caller, so one helper serves
// functions that return different values.
std::unexpected<ProtocolError> fail(std::string reason) {
  return std::unexpected(ProtocolError::invalid_uri(std::move(reason)));
}

// The sizes must be compared first, because std::equal reads b for as long as a lasts. Bytes
// outside A-Z have to match exactly, whatever the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Works on code points, since white space such as U+3000 takes three bytes in UTF-8 and a byte
// test would miss it.
bool contains_whitespace(std::string_view s) {
  const std::u32string cps = url::decode_utf8_lossy(s);
  return std::any_of(cps.begin(), cps.end(), [](char32_t c) { return is_unicode_whitespace(c); });
}

// Decoded query parameters; names compare without regard to ASCII case, the first piece wins.
class Query {
 public:
  // A URI without a query behaves like one with an empty query.
  explicit Query(const std::optional<std::string>& query)
      : pairs_(url::parse_form_urlencoded(query.value_or(""))) {}

  // For "mode=view&MODE=file" the result for "mode" is "view".
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [k, v] : pairs_) {
      if (ascii_iequals(k, name)) return v;
    }
    return std::nullopt;
  }
  // The first name that is present at all decides, even when its value is blank.
  std::optional<std::string> get_first(std::initializer_list<std::string_view> names) const {
    // The order of names decides, not the order in the query. With "host=&signal=a" the result is
    // the empty host, and parse_import then reports a missing host.
    for (auto name : names) {
      if (auto v = get(name)) return v;
    }
    return std::nullopt;
  }
  // Only a truly empty value counts as absent here; one made of spaces is kept, unlike in
  // not_blank.
  std::optional<std::string> non_empty(std::string_view name) const {
    auto v = get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  // A missing or unrecognised mode gives Control, so a bad mode does not reject the link.
  SessionMode mode() const {
    auto v = get("mode");
    if (!v) return SessionMode::Control;
    return session_mode_from_str_lossy(*v).value_or(SessionMode::Control);
  }

 private:
  url::FormPairs pairs_;
};

// Only tests for white space: a value with text in it passes on untrimmed.
std::optional<std::string> not_blank(std::optional<std::string> v) {
  if (v && is_blank(*v)) return std::nullopt;
  return v;
}

// Host and key are required, and a blank value counts as missing. The other three fields become
// nullopt when blank or absent.
base::Result<TarnwickUri, ProtocolError> parse_import(const Query& q) {
  auto host = not_blank(q.get_first({"host", "signal"}));
  if (!host) return fail("node/import requires host (or signal)");
  auto key = not_blank(q.get_first({"key", "pk", "pubkey"}));
  if (!key) return fail("node/import requires key (or pk)");
  return TarnwickUri{TarnwickUri::ServerImport{
      .host = std::move(*host),
      .server_pubkey = std::move(*key),
      .relay_addr = not_blank(q.get("relay")),
      .wss_url = not_blank(q.get("wss")),
      .access_key = not_blank(q.get_first({"ak", "access_key"})),
  }};
}

// Port text: an optional '+', then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One sign at most is removed, so "+" alone is refused as empty and "++80" fails at the second
  // sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so the value before the test is at most 65535 * 10 + 9 = 655359 and
    // long input cannot wrap. Leading zeros are harmless: "00080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Everything but ASCII letters, digits and "-./:[]_~" becomes %XX, per UTF-8 byte.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would give a negative index into kHex. The byte C3
  // becomes "%C3" and '&' becomes "%26", so a value cannot end its own parameter.
  for (unsigned char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-./:[]_~").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Empty options are left out when writing, just as Query::non_empty drops them when reading.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

base::Result<TarnwickUri, ProtocolError> TarnwickUri::parse(std::string_view text) {
  auto parsed = url::parse(trim_unicode_whitespace(text));
  if (!parsed) return fail(std::string(url::message(parsed.error())));
  const url::Url& u = *parsed;
  if (u.scheme != "grellin" && u.scheme != "tarnwick") {
    return fail("expected scheme grellin:// or tarnwick://, got " + u.scheme);
  }
  const std::string action = u.host.value_or("");
  std::string_view path = u.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const Query q(u.query);
  const bool import = (action == "node" || action == "server") && path == "import";

  // This scheme carries imports only; its other actions end here and do not reach the branches
  // below.
  if (u.scheme == "grellin") {
    if (import) return parse_import(q);
    return fail("unsupported grellin:// action '" + action + "/" + std::string(path) + "'");
  }
  if (action == "connect") {
    TW_TRY_ASSIGN(DeviceId id, DeviceId::parse(path));
    return TarnwickUri{
        Connect{std::move(id), q.mode(), q.non_empty("target"), q.non_empty("shell")}};
  }
  if (action == "direct") {
    // Tested before parse_host_port, which would report an empty path as an invalid host.
    if (path.empty()) return fail("missing direct host:port");
    TW_TRY_ASSIGN(uri::HostPort hp, uri::parse_host_port(path, uri::kDefaultDirectPort));
    return TarnwickUri{Direct{std::move(hp.host), hp.port, q.non_empty("fp"), q.mode(),
                              q.non_empty("target"), q.non_empty("shell")}};
  }
  if (action == "assist") {
    TW_TRY_ASSIGN(DeviceId id, DeviceId::parse(path));
    // An empty token counts as missing. Mode, target and shell are not read for this action.
    auto token = q.non_empty("token");
    if (!token) return fail("assist URI requires ephemeral token");
    return TarnwickUri{Assist{std::move(id), std::move(*token)}};
  }
  if (import) return parse_import(q);
  return fail("unsupported action '" + action + "'");
}

std::string TarnwickUri::to_uri_string() const {
  struct Writer {
    std::string operator()(const Connect& c) const {
      std::string out = "tarnwick://connect/" + c.device_id.as_str() +
                        "?mode=" + std::string(json::enum_name(c.mode));
      if (present(c.target)) out += "&target=" + encode_component(*c.target);
      if (present(c.shell)) out += "&shell=" + encode_component(*c.shell);
      return out;
    }
    std::string operator()(const Direct& d) const {
      // parse_host_port stores an IPv6 host without brackets. They are put back so that the port
      // can be told apart: "::1" and 80 give "[::1]:80", while "::1:80" would be read as a host
      // alone.
      const bool bracket = d.host.find(':') != std::string::npos && !d.host.starts_with('[');
      std::string out = "tarnwick://direct/" + (bracket ? "[" + d.host + "]" : d.host) + ":" +
                        std::to_string(d.port);
      // The first parameter that is written takes '?' and later ones '&', as any of them may be
      // left out.
      char sep = '?';
      auto add = [&](std::string_view name, const std::string& value) {
        out += sep;
        out += name;
        out += '=';
        out += value;
        sep = '&';
      };
      if (present(d.fingerprint_prefix)) add("fp", encode_component(*d.fingerprint_prefix));
      // Control is what the reader assumes without a mode, so leaving it out loses nothing.
      // Connect links write the mode in each case.
      if (d.mode != SessionMode::Control) add("mode", std::string(json::enum_name(d.mode)));
      if (present(d.target)) add("target", encode_component(*d.target));
      if (present(d.shell)) add("shell", encode_component(*d.shell));
      return out;
    }
    std::string operator()(const Assist& a) const {
      return "tarnwick://assist/" + a.device_id.as_str() +
             "?token=" + encode_component(a.ephemeral_token);
    }
    std::string operator()(const ServerImport& s) const {
      std::string out = "tarnwick://server/import?host=" + encode_component(s.host) +
                        "&key=" + encode_component(s.server_pubkey);
      if (present(s.relay_addr)) out += "&relay=" + encode_component(*s.relay_addr);
      if (present(s.wss_url)) out += "&wss=" + encode_component(*s.wss_url);
      if (present(s.access_key)) out += "&ak=" + encode_component(*s.access_key);
      return out;
    }
  };
  return std::visit(Writer{}, value);
}

// The order matters: nine digits would also pass as a host name, so the id test comes before the
// host. default_mode applies only to typed ids and hosts, because a link brings its own mode.
base::Result<OmniTarget, ProtocolError> OmniTarget::parse(std::string_view text,
                                                          SessionMode default_mode) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return fail("empty target");

  if (t.starts_with("tarnwick://") || t.starts_with("grellin://")) {
    TW_TRY_ASSIGN(TarnwickUri link, TarnwickUri::parse(t));
    // A link is reduced to a plain id or address only if it has neither target nor shell.
    // Otherwise the whole link is kept, so these options survive; assist and import links are kept
    // whole too.
    if (auto* c = std::get_if<TarnwickUri::Connect>(&link.value); c && !c->target && !c->shell) {
      return OmniTarget{DeviceId{std::move(c->device_id), c->mode}};
    }
    if (auto* d = std::get_if<TarnwickUri::Direct>(&link.value); d && !d->target && !d->shell) {
      return OmniTarget{
          Direct{std::move(d->host), d->port, std::move(d->fingerprint_prefix), d->mode}};
    }
    return OmniTarget{Uri{std::move(link)}};
  }

  std::string digits;
  bool only_digits = true;
  // "123 456-789" leaves nine digits and is an id. "123456789:80" has a ':' that clears the flag,
  // so it is read as host and port, and eight digits also become a host.
  for (char32_t c : url::decode_utf8_lossy(t)) {
    if (c == '-' || is_unicode_whitespace(c)) continue;
    if (c < '0' || c > '9') only_digits = false;
    url::append_utf8(digits, c);
  }
  if (only_digits && digits.size() == 9) {
    // Inside OmniTarget the plain name DeviceId means its own alternative, hence the qualified
    // protocol::DeviceId.
    TW_TRY_ASSIGN(protocol::DeviceId id, protocol::DeviceId::parse(digits));
    return OmniTarget{DeviceId{std::move(id), default_mode}};
  }

  TW_TRY_ASSIGN(uri::HostPort hp, uri::parse_host_port(t, uri::kDefaultDirectPort));
  return OmniTarget{Direct{std::move(hp.host), hp.port, std::nullopt, default_mode}};
}

namespace uri {

// Brackets are handled first, then the number of colons decides. The port is default_port where
// the text gives none, but a colon with nothing after it is an error.
base::Result<HostPort, ProtocolError> parse_host_port(std::string_view text,
                                                      std::uint16_t default_port) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.starts_with('[')) {
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 bracket: " + std::string(t));
    // Position 1 means that the text starts with "[]".
    if (close == 1) return fail("empty IPv6 address");
    std::string host(t.substr(1, close - 1));
    // "[::1]" takes the default port, "[::1]:80" gives "::1" and 80, and "[::1]80" is refused.
    const std::string_view rest = t.substr(close + 1);
    if (rest.empty()) return HostPort{std::move(host), default_port};
    if (rest.front() != ':') return fail("expected :port after ]: " + std::string(t));
    auto port = parse_port(rest.substr(1));
    if (!port) return fail("invalid port: " + std::string(rest.substr(1)));
    return HostPort{std::move(host), *port};
  }
  const auto colons = std::count(t.begin(), t.end(), ':');
  // Two or more colons without brackets mean a bare IPv6 address. The last group is not split off
  // as a port: "fe80::1:80" is all host.
  if (colons >= 2) return HostPort{std::string(t), default_port};
  if (colons == 1) {
    const std::size_t colon = t.find(':');
    if (colon == 0) return fail("missing host in " + std::string(t));
    auto port = parse_port(t.substr(colon + 1));
    if (!port) return fail("invalid port: " + std::string(t.substr(colon + 1)));
    return HostPort{std::string(t.substr(0, colon)), *port};
  }
  // The outer white space is already gone, so any found here lies inside the name, as in "my
  // host".
  if (t.empty() || contains_whitespace(t)) return fail("invalid host: " + std::string(t));
  return HostPort{std::string(t), default_port};
}

std::optional<std::string> extract_import_uri_label(std::string_view text) {
  auto parsed = url::parse(trim_unicode_whitespace(text));
  if (!parsed) return std::nullopt;
  // Takes the first value that is not blank in query order, so "name=&label=Home" gives "Home".
  // Query would stop at the first match for a name. Neither scheme nor action is checked, and text
  // that is no URL gives nullopt.
  for (const auto& [name, value] : url::parse_form_urlencoded(parsed->query.value_or(""))) {
    if (!ascii_iequals(name, "name") && !ascii_iequals(name, "label")) continue;
    const std::string_view trimmed = trim_unicode_whitespace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace uri
}  // namespace tarnwick::protocol

namespace tarnwick::protocol::json {
namespace {

// {"<name>":<value>}: the one-key object form of the link and target unions.
template <class A>
void write_named(Writer& w, std::string_view name, const A& value) {
  w.begin_object();
  w.key(name);
  Codec<A>::write(w, value);
  w.end_object();
}

}  // namespace

// The key is the type_name in the schema of the alternative, so changing that name changes the
// JSON. The decay strips const and the reference to get the type that schema_of and Codec are
// looked up by.
void Codec<TarnwickUri>::write(Writer& w, const TarnwickUri& v) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        write_named(w, schema_of<A>.type_name, alt);
      },
      v.value);
}

void Codec<OmniTarget>::write(Writer& w, const OmniTarget& v) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        // This alternative wraps a whole link, so the link's own codec writes the value: a one-key
        // object inside the "Uri" object.
        if constexpr (std::is_same_v<A, OmniTarget::Uri>) {
          write_named(w, "Uri", alt.uri);
        } else {
          write_named(w, schema_of<A>.type_name, alt);
        }
      },
      v.value);
}

}  // namespace tarnwick::protocol::json
