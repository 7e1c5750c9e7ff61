/*
 * Defines the messages that open, answer, feed and close a forwarded tunnel, together with the
 * forward rule and the enums they draw on. Each type has a json_schema overload beside it, found
 * by argument-dependent lookup through json::Tag, which ties its members to JSON keys. The tunnel
 * records share a `tunnel_id`, which links an open request to its answer, data and close, and
 * PortForwardMsg joins them into one tagged message. Only the shape of the data is settled here:
 * no state is kept, and the order of messages is not enforced.
 */
#pragma once
// Port forwarding: tunnel messages, forward rules and the host's tunnel policy values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"

namespace tarnwick::protocol {

enum class ForwardProto : std::uint8_t { Tcp, Udp };
// The strings are what goes over the wire, not the enumerator numbers, so enumerators may be
// reordered, but changing a string breaks peers. The overload must stay in the enum's namespace to
// be found.
constexpr auto json_schema(json::Tag<ForwardProto>) {
  return json::enumeration<ForwardProto>("ForwardProto",
                                         {{ForwardProto::Tcp, "tcp"}, {ForwardProto::Udp, "udp"}});
}

enum class TunnelErrorCode : std::uint8_t {
  PolicyDenied,
  LoopbackOnlyRestricted,
  ConnectionRefused,
  HostUnreachable,
  TimedOut,
  SessionModeForbidden,
};
constexpr auto json_schema(json::Tag<TunnelErrorCode>) {
  using E = TunnelErrorCode;
  return json::enumeration<E>("TunnelErrorCode",
                              {{E::PolicyDenied, "policy_denied"},
                               {E::LoopbackOnlyRestricted, "loopback_only_restricted"},
                               {E::ConnectionRefused, "connection_refused"},
                               {E::HostUnreachable, "host_unreachable"},
                               {E::TimedOut, "timed_out"},
                               {E::SessionModeForbidden, "session_mode_forbidden"}});
}

enum class ForwardDirection : std::uint8_t { Local, Remote };
constexpr auto json_schema(json::Tag<ForwardDirection>) {
  return json::enumeration<ForwardDirection>(
      "ForwardDirection",
      {{ForwardDirection::Local, "local"}, {ForwardDirection::Remote, "remote"}});
}

// No record in this header holds a scope; it is read and written on its own as a bare string such
// as "lan_subnet".
enum class TunnelTargetScope : std::uint8_t { LoopbackOnly, LanSubnet, AllowlistOnly };
constexpr auto json_schema(json::Tag<TunnelTargetScope>) {
  using S = TunnelTargetScope;
  return json::enumeration<S>("TunnelTargetScope", {{S::LoopbackOnly, "loopback_only"},
                                                    {S::LanSubnet, "lan_subnet"},
                                                    {S::AllowlistOnly, "allowlist_only"}});
}

// Checked by its users before running (target not blank, port not 0, LAN bind needs consent).
struct PortForwardRule {
  base::Uuid id;
  std::string label;
  ForwardDirection direction = ForwardDirection::Local;
  ForwardProto proto = ForwardProto::Tcp;
  std::string bind_host;
  // 0 marks a port that has not been set. The reader lets it through, as it fits 16 bits, so it is
  // left to the users' check.
  std::uint16_t bind_port = 0;
  std::string target_host;
  std::uint16_t target_port = 0;
  // Starts closed, so a rule built in code has to opt in to being reachable from the LAN.
  bool allow_lan_exposure = false;

  bool operator==(const PortForwardRule&) const = default;
  friend constexpr auto json_schema(json::Tag<PortForwardRule>) {
    using json::field;
    using R = PortForwardRule;
    // None of these fields is optional, so each key must be present when a rule is read; the
    // member defaults serve values built in code.
    return json::record<R>("PortForwardRule", field("id", &R::id), field("label", &R::label),
                           field("direction", &R::direction), field("proto", &R::proto),
                           field("bind_host", &R::bind_host), field("bind_port", &R::bind_port),
                           field("target_host", &R::target_host),
                           field("target_port", &R::target_port),
                           field("allow_lan_exposure", &R::allow_lan_exposure));
  }
};

struct OpenTunnel {
  base::Uuid tunnel_id;
  ForwardProto proto = ForwardProto::Tcp;
  std::string target_host;
  std::uint16_t target_port = 0;

  bool operator==(const OpenTunnel&) const = default;
  friend constexpr auto json_schema(json::Tag<OpenTunnel>) {
    using json::field;
    using O = OpenTunnel;
    return json::record<O>("OpenTunnel", field("tunnel_id", &O::tunnel_id),
                           field("proto", &O::proto), field("target_host", &O::target_host),
                           field("target_port", &O::target_port));
  }
};

// Answers an OpenTunnel with the same id. Nothing here ties `ok` to the two error members, so a
// reader must go by `ok` and treat either error as possibly absent.
struct TunnelOpened {
  base::Uuid tunnel_id;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<TunnelErrorCode> error_code;

  bool operator==(const TunnelOpened&) const = default;
  friend constexpr auto json_schema(json::Tag<TunnelOpened>) {
    using json::field;
    using T = TunnelOpened;
    // The two optional members differ when empty: `error` is written as null, `error_code` is left
    // out. It also stands last, which lets the array form stop before it; a field added after it
    // would change that.
    return json::record<T>("TunnelOpened", field("tunnel_id", &T::tunnel_id), field("ok", &T::ok),
                           field("error", &T::error),
                           field("error_code", &T::error_code, json::Presence::omitted));
  }
};

struct TunnelData {
  base::Uuid tunnel_id;
  base::Bytes payload;

  bool operator==(const TunnelData&) const = default;
  friend constexpr auto json_schema(json::Tag<TunnelData>) {
    using json::field;
    // The record is named "Data" here, but the tag that peers see is the "data" given in
    // PortForwardMsg.
    return json::record<TunnelData>("Data", field("tunnel_id", &TunnelData::tunnel_id),
                                    field("payload", &TunnelData::payload));
  }
};

struct TunnelClose {
  base::Uuid tunnel_id;

  bool operator==(const TunnelClose&) const = default;
  friend constexpr auto json_schema(json::Tag<TunnelClose>) {
    return json::record<TunnelClose>("Close", json::field("tunnel_id", &TunnelClose::tunnel_id));
  }
};

// Inherits the variant's constructors, so a record converts straight to a message. A default-built
// message holds an empty OpenTunnel, the first alternative.
struct PortForwardMsg : std::variant<OpenTunnel, TunnelOpened, TunnelData, TunnelClose> {
  using variant::variant;

  friend constexpr auto json_schema(json::Tag<PortForwardMsg>) {
    using json::fields;
    // Puts the tag among the record's own keys, as in `{"kind":"close","tunnel_id":"..."}`, so no
    // record may have a field called `kind`. The entries follow the order of the variant's
    // alternatives; extend both together.
    return json::internal<PortForwardMsg>("PortForwardMsg", "kind",
                                          fields<OpenTunnel>("open_tunnel"),
                                          fields<TunnelOpened>("tunnel_opened"),
                                          fields<TunnelData>("data"), fields<TunnelClose>("close"));
  }
};

}  // namespace tarnwick::protocol
