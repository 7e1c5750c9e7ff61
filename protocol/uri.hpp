/*
 * Gives links, connect-field input and host[:port] text their in-memory forms. TarnwickUri::parse
 * turns link text into one of four variants, and to_uri_string writes a variant as text for that
 * parser to read again. OmniTarget::parse takes bare ids and hosts as well as links; it reduces a
 * link to its own DeviceId or Direct form when that form can hold all of it and otherwise keeps
 * the link whole as Uri. The json_schema friends name the fields for JSON output, which the two
 * Codec specialisations wrap under the variant name.
 */
#pragma once
// Links of the tarnwick:// and grellin:// schemes, connect targets as users type them, and
// host[:port] splitting. Every input here comes from a user, a clipboard or a web page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

// A parsed link.
struct TarnwickUri {
  // tarnwick://connect/<device id>?mode=&target=&shell=
  struct Connect {
    DeviceId device_id;
    // A link without mode=, or with a value that is no known mode such as mode=bogus, parses to
    // this default rather than to an error.
    SessionMode mode = SessionMode::Control;
    std::optional<std::string> target;
    std::optional<std::string> shell;

    friend bool operator==(const Connect&, const Connect&) = default;
    friend constexpr auto json_schema(json::Tag<Connect>) {
      using json::field;
      // With Presence::omitted an unset target or shell leaves its key out of the JSON instead of
      // writing null.
      return json::record<Connect>("Connect", field("device_id", &Connect::device_id),
                                   field("mode", &Connect::mode),
                                   field("target", &Connect::target, json::Presence::omitted),
                                   field("shell", &Connect::shell, json::Presence::omitted));
    }
  };
  // tarnwick://direct/<host[:port]>?fp=&mode=&target=&shell=
  struct Direct {
    std::string host;
    // Zero is a port a link can carry, not a mark for "unset": the parser fills in
    // kDefaultDirectPort when the text names no port.
    std::uint16_t port = 0;
    std::optional<std::string> fingerprint_prefix;
    SessionMode mode = SessionMode::Control;
    std::optional<std::string> target;
    std::optional<std::string> shell;

    friend bool operator==(const Direct&, const Direct&) = default;
    friend constexpr auto json_schema(json::Tag<Direct>) {
      using json::field;
      // An unset fingerprint_prefix is written as null, unlike target and shell, whose keys
      // disappear.
      return json::record<Direct>(
          "Direct", field("host", &Direct::host), field("port", &Direct::port),
          field("fingerprint_prefix", &Direct::fingerprint_prefix), field("mode", &Direct::mode),
          field("target", &Direct::target, json::Presence::omitted),
          field("shell", &Direct::shell, json::Presence::omitted));
    }
  };
  // tarnwick://assist/<device id>?token=
  struct Assist {
    DeviceId device_id;
    // Parsing refuses a link whose token is missing or empty, but keeps blanks: token=%20t%2B
    // gives " t+".
    std::string ephemeral_token;

    friend bool operator==(const Assist&, const Assist&) = default;
    friend constexpr auto json_schema(json::Tag<Assist>) {
      using json::field;
      return json::record<Assist>("Assist", field("device_id", &Assist::device_id),
                                  field("ephemeral_token", &Assist::ephemeral_token));
    }
  };
  // {tarnwick,grellin}://{server,node}/import?host=&key=&relay=&wss=&ak=
  struct ServerImport {
    // Kept as written, with any port still inside: host=h:1 is stored as "h:1" and not split.
    std::string host;
    std::string server_pubkey;
    std::optional<std::string> relay_addr;
    std::optional<std::string> wss_url;
    std::optional<std::string> access_key;

    friend bool operator==(const ServerImport&, const ServerImport&) = default;
    friend constexpr auto json_schema(json::Tag<ServerImport>) {
      using json::field;
      using S = ServerImport;
      return json::record<S>("ServerImport", field("host", &S::host),
                             field("server_pubkey", &S::server_pubkey),
                             field("relay_addr", &S::relay_addr), field("wss_url", &S::wss_url),
                             field("access_key", &S::access_key));
    }
  };

  std::variant<Connect, Direct, Assist, ServerImport> value;

  static base::Result<TarnwickUri, ProtocolError> parse(std::string_view text);
  // The link text; always with the tarnwick:// scheme.
  std::string to_uri_string() const;

  friend bool operator==(const TarnwickUri&, const TarnwickUri&) = default;
};

// What a user typed into a connect field.
struct OmniTarget {
  struct DeviceId {
    // Needs the protocol:: qualifier, because inside this struct the plain name DeviceId means the
    // struct itself.
    protocol::DeviceId id;
    SessionMode mode = SessionMode::Control;

    friend bool operator==(const DeviceId&, const DeviceId&) = default;
    friend constexpr auto json_schema(json::Tag<DeviceId>) {
      using json::field;
      return json::record<DeviceId>("DeviceId", field("id", &DeviceId::id),
                                    field("mode", &DeviceId::mode));
    }
  };
  // Has no target or shell, so a direct link that sets either one is kept as Uri instead.
  struct Direct {
    std::string host;  // an IPv6 address without brackets
    std::uint16_t port = 0;
    std::optional<std::string> fingerprint_prefix;
    SessionMode mode = SessionMode::Control;

    friend bool operator==(const Direct&, const Direct&) = default;
    friend constexpr auto json_schema(json::Tag<Direct>) {
      using json::field;
      return json::record<Direct>(
          "Direct", field("host", &Direct::host), field("port", &Direct::port),
          field("fingerprint_prefix", &Direct::fingerprint_prefix), field("mode", &Direct::mode));
    }
  };
  // A link the two forms above cannot express.
  struct Uri {
    TarnwickUri uri;

    friend bool operator==(const Uri&, const Uri&) = default;
  };

  std::variant<DeviceId, Direct, Uri> value;

  // default_mode applies to a bare id or host. A link brings its own mode, which is Control when
  // it names none, whatever default_mode says.
  static base::Result<OmniTarget, ProtocolError> parse(std::string_view text,
                                                       SessionMode default_mode);

  friend bool operator==(const OmniTarget&, const OmniTarget&) = default;
};

namespace uri {

// Fills in for a missing port in direct links and in typed hosts: "example.com" becomes port
// 28418.
inline constexpr std::uint16_t kDefaultDirectPort = 28418;

// A successful parse has a non-empty host; the text inside brackets is not checked to be an IPv6
// address, so "[not v6]:1" gives "not v6".
struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// host, host:port, [v6], [v6]:port, or a bare IPv6 address (two or more ':').
base::Result<HostPort, ProtocolError> parse_host_port(std::string_view text,
                                                      std::uint16_t default_port);

// The first non-blank name= or label= query value of a link, trimmed.
std::optional<std::string> extract_import_uri_label(std::string_view text);

}  // namespace uri
}  // namespace tarnwick::protocol

// JSON (written only): {"<Variant>":{fields...}}.
namespace tarnwick::protocol::json {
template <>
struct Codec<TarnwickUri> {
  static void write(Writer& w, const TarnwickUri& v);
};
template <>
struct Codec<OmniTarget> {
  static void write(Writer& w, const OmniTarget& v);
};
}  // namespace tarnwick::protocol::json
