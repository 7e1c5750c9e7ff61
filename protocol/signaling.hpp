/*
 * Declares each message as a plain struct whose json_schema friend pairs JSON keys with member
 * pointers, so one table drives both writing and reading. SignalingMsg joins the structs into one
 * variant and gives each a kind string; to_json and from_json work on that whole. Addresses and
 * the two enums have their own text forms, which the messages use through their field types. A new
 * message needs its struct, a place in SignalingVariant and a fields entry at the same position in
 * SignalingMsg's schema. Changing a key, a kind string or a Presence changes what peers see on the
 * wire.
 */
#pragma once
// The hub signaling message set: the closed set of messages that devices and the rendezvous hub
// exchange inside sealed envelopes, with their JSON text. Pure values, no I/O.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/hub.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::protocol {

// An IP socket address in the textual form the hub messages use: "1.2.3.4:80" and
// "[2001:db8::1]:80", with "%<scope id>" inside the brackets when the scope id is not zero.
struct SocketAddr {
  // For IPv4 the text is made from the first four of the address bytes, for IPv6 from all sixteen.
  IpAddr ip;
  std::uint16_t port = 0;
  // Zero stands for no scope, so "[fe80::1%0]:80" reads the same as "[fe80::1]:80" and is written
  // back without the "%". The v4 factory and the IPv4 branch of parse set it to 0, and to_string
  // leaves it out for IPv4.
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                       std::uint32_t scope_id = 0);
  // The forms above only: no surrounding white space, no host names, port at most 65535.
  static std::optional<SocketAddr> parse(std::string_view text);
  // IPv6 in RFC 5952 form (IPv4-mapped addresses with a dotted tail).
  std::string to_string() const;

  bool is_v4() const { return ip.is_v4(); }

  // Compares scope_id as well, so the same link-local address and port under scopes 2 and 3 are
  // two different values.
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

namespace json {
// Socket addresses travel as their text; any other text is refused.
template <>
struct Codec<SocketAddr> {
  static void write(Writer& w, const SocketAddr& v) { w.string(v.to_string()); }
  // Assigns out only when the whole text parses; on failure out keeps its former value and the
  // reader holds the error.
  static bool read(Reader& r, SocketAddr& out);
};
}  // namespace json

// How a candidate address was found.
enum class CandidateKind : std::uint8_t {
  // The numeric values count up from 0 and serve as indexes into kCandidateKindTexts, so a new
  // kind goes at the same position in both lists.
  Lan,
  Ipv6Global,
  ServerReflexive,
  PortPredicted,
  UpnpMapped,
  Relay,
};
// Each row holds the value, its wire text and its display text. The wire text is what peers
// exchange, so changing the second column breaks them, while the third is only what display_text
// returns.
inline constexpr std::array kCandidateKindTexts{
    EnumText<CandidateKind>{CandidateKind::Lan, "lan", "Lan"},
    EnumText<CandidateKind>{CandidateKind::Ipv6Global, "ipv6_global", "Ipv6Global"},
    EnumText<CandidateKind>{CandidateKind::ServerReflexive, "server_reflexive", "ServerReflexive"},
    EnumText<CandidateKind>{CandidateKind::PortPredicted, "port_predicted", "PortPredicted"},
    EnumText<CandidateKind>{CandidateKind::UpnpMapped, "upnp_mapped", "UpnpMapped"},
    EnumText<CandidateKind>{CandidateKind::Relay, "relay", "Relay"},
};

// NAT behaviour of a device, as classified locally or assumed by the hub.
enum class NatType : std::uint8_t {
  // As with CandidateKind, these values are row numbers of the text table below: Symmetric is 4
  // and its texts are in row 4.
  OpenInternet,
  FullCone,
  RestrictedCone,
  PortRestrictedCone,
  Symmetric,
  UdpBlocked,
  Unknown,
};
inline constexpr std::array kNatTypeTexts{
    EnumText<NatType>{NatType::OpenInternet, "open_internet", "OpenInternet"},
    EnumText<NatType>{NatType::FullCone, "full_cone", "FullCone"},
    EnumText<NatType>{NatType::RestrictedCone, "restricted_cone", "RestrictedCone"},
    EnumText<NatType>{NatType::PortRestrictedCone, "port_restricted_cone", "PortRestrictedCone"},
    EnumText<NatType>{NatType::Symmetric, "symmetric", "Symmetric"},
    EnumText<NatType>{NatType::UdpBlocked, "udp_blocked", "UdpBlocked"},
    EnumText<NatType>{NatType::Unknown, "unknown", "Unknown"},
};

// The strict mark restricts the value to its name string, as the note at SignalingMsg's schema
// explains. The enums and IceCandidate carry the mark themselves because they are nested inside
// messages.
constexpr auto json_schema(json::Tag<CandidateKind>) {
  return detail::enum_schema("CandidateKind", kCandidateKindTexts).strict();
}
constexpr auto json_schema(json::Tag<NatType>) {
  return detail::enum_schema("NatType", kNatTypeTexts).strict();
}
// Stops the build when a row is out of place. With the rows of UpnpMapped (4) and Relay (5)
// swapped, display_text(UpnpMapped) would return "Relay". The loops run over the rows and not over
// the enumerators, so a new enumerator at the end has to get its row by hand.
static_assert([] {
  for (std::size_t i = 0; i < kCandidateKindTexts.size(); ++i) {
    if (static_cast<std::size_t>(kCandidateKindTexts[i].value) != i) return false;
  }
  for (std::size_t i = 0; i < kNatTypeTexts.size(); ++i) {
    if (static_cast<std::size_t>(kNatTypeTexts[i].value) != i) return false;
  }
  return true;
}());
// The wire text ("server_reflexive") and the enumerator name ("ServerReflexive").
constexpr std::string_view wire_text(CandidateKind v) { return json::enum_name(v); }
constexpr std::string_view wire_text(NatType v) { return json::enum_name(v); }
// Looks the row up by the numeric value without a bounds check, so v must be one of the declared
// enumerators and not a number cast from elsewhere.
constexpr std::string_view display_text(CandidateKind v) {
  return kCandidateKindTexts[static_cast<std::size_t>(v)].display;
}
constexpr std::string_view display_text(NatType v) {
  return kNatTypeTexts[static_cast<std::size_t>(v)].display;
}

// One address at which a device can be reached.
struct IceCandidate {
  SocketAddr addr;
  // The defaults here and in the messages below serve values built in code. They do not make a key
  // optional: a candidate read without "kind" is refused and does not become Lan.
  CandidateKind kind = CandidateKind::Lan;
  // Read at its exact width: 4294967295 is the largest priority accepted, and a negative number is
  // refused.
  std::uint32_t priority = 0;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  friend constexpr auto json_schema(json::Tag<IceCandidate>) {
    using json::field;
    return json::record<IceCandidate>("IceCandidate", field("addr", &IceCandidate::addr),
                                      field("kind", &IceCandidate::kind),
                                      field("priority", &IceCandidate::priority))
        .strict();
  }
};

// The messages. Fields are in wire order. Presence: plain members are required; std::optional
// members are written as null when empty unless marked `omitted` (left out when empty); both
// read a missing key or null as empty.

struct Register {
  DeviceId device_id;
  // Fields ending in _hex or _b64 are ordinary strings to the schema. Reading checks neither their
  // digits nor their length, so whoever decodes them must do so and handle a failure.
  std::string pubkey_hex;
  OsKind os = OsKind::Unknown;
  // Has no omitted mark, so an empty value still puts "access_key_hmac_hex":null on the wire.
  // Adding the mark would drop the key from the text.
  std::optional<std::string> access_key_hmac_hex;
  // The key is required even when there is nothing to offer: a device without candidates sends an
  // empty list, since a message lacking the key is refused.
  std::vector<IceCandidate> candidates;
  std::string signature_hex;
  std::int64_t timestamp_unix = 0;

  friend bool operator==(const Register&, const Register&) = default;
  friend constexpr auto json_schema(json::Tag<Register>) {
    using json::field;
    using R = Register;
    return json::record<R>(
        "Register", field("device_id", &R::device_id), field("pubkey_hex", &R::pubkey_hex),
        field("os", &R::os), field("access_key_hmac_hex", &R::access_key_hmac_hex),
        field("candidates", &R::candidates), field("signature_hex", &R::signature_hex),
        field("timestamp_unix", &R::timestamp_unix));
  }
};

// reflexive_addr and nat_hint are plain members, so they must be present and valid even in a reply
// with ok false. PublishCodeSlotAck is the looser counterpart, where both may be missing.
struct RegisterAck {
  bool ok = false;
  SocketAddr reflexive_addr;
  NatType nat_hint = NatType::Unknown;
  std::optional<std::string> error;
  // Marked omitted in the schema, unlike error: with both empty the text has "error":null and no
  // "server_time_unix" key at all.
  std::optional<std::int64_t> server_time_unix;

  friend bool operator==(const RegisterAck&, const RegisterAck&) = default;
  friend constexpr auto json_schema(json::Tag<RegisterAck>) {
    using json::field;
    using R = RegisterAck;
    return json::record<R>(
        "RegisterAck", field("ok", &R::ok), field("reflexive_addr", &R::reflexive_addr),
        field("nat_hint", &R::nat_hint), field("error", &R::error),
        field("server_time_unix", &R::server_time_unix, json::Presence::omitted));
  }
};

// Every member is required, and none of the strings has a meaning for empty at this level. An
// empty nonce or signature therefore reads without error and is left to the receiver to judge.
struct QueryPeer {
  DeviceId target_id;
  DeviceId requester_id;
  std::string requester_pubkey_hex;
  std::vector<IceCandidate> requester_candidates;
  std::string nonce_hex;
  std::string signature_hex;

  friend bool operator==(const QueryPeer&, const QueryPeer&) = default;
  friend constexpr auto json_schema(json::Tag<QueryPeer>) {
    using json::field;
    using R = QueryPeer;
    return json::record<R>(
        "QueryPeer", field("target_id", &R::target_id), field("requester_id", &R::requester_id),
        field("requester_pubkey_hex", &R::requester_pubkey_hex),
        field("requester_candidates", &R::requester_candidates), field("nonce_hex", &R::nonce_hex),
        field("signature_hex", &R::signature_hex));
  }
};

// Names only the sender. PunchAnswer below has the same fields after a leading to_id, so the two
// differ on the wire by that key and by the kind string.
struct PunchOffer {
  DeviceId from_id;
  std::string from_pubkey_hex;
  std::vector<IceCandidate> candidates;
  std::string nonce_hex;
  std::string signature_hex;

  friend bool operator==(const PunchOffer&, const PunchOffer&) = default;
  friend constexpr auto json_schema(json::Tag<PunchOffer>) {
    using json::field;
    using R = PunchOffer;
    return json::record<R>("PunchOffer", field("from_id", &R::from_id),
                           field("from_pubkey_hex", &R::from_pubkey_hex),
                           field("candidates", &R::candidates), field("nonce_hex", &R::nonce_hex),
                           field("signature_hex", &R::signature_hex));
  }
};

// to_id comes first in the schema and thus in the text. Both ids have the same type, so swapping
// them in an aggregate initialiser compiles without complaint.
struct PunchAnswer {
  DeviceId to_id;
  DeviceId from_id;
  std::string from_pubkey_hex;
  std::vector<IceCandidate> candidates;
  std::string nonce_hex;
  std::string signature_hex;

  friend bool operator==(const PunchAnswer&, const PunchAnswer&) = default;
  friend constexpr auto json_schema(json::Tag<PunchAnswer>) {
    using json::field;
    using R = PunchAnswer;
    return json::record<R>("PunchAnswer", field("to_id", &R::to_id), field("from_id", &R::from_id),
                           field("from_pubkey_hex", &R::from_pubkey_hex),
                           field("candidates", &R::candidates), field("nonce_hex", &R::nonce_hex),
                           field("signature_hex", &R::signature_hex));
  }
};

// reason is free text as far as reading goes; a value unknown to the receiver is no error here.
struct PeerOffline {
  DeviceId target_id;
  std::string reason;

  friend bool operator==(const PeerOffline&, const PeerOffline&) = default;
  friend constexpr auto json_schema(json::Tag<PeerOffline>) {
    using json::field;
    using R = PeerOffline;
    return json::record<R>("PeerOffline", field("target_id", &R::target_id),
                           field("reason", &R::reason));
  }
};

// peer_a and peer_b are told apart only by position and key, and equality respects that: the same
// two devices in the other order make a different message.
struct RelayAllocate {
  std::string session_token;
  DeviceId peer_a;
  DeviceId peer_b;
  std::optional<std::string> access_key_hmac_hex;

  friend bool operator==(const RelayAllocate&, const RelayAllocate&) = default;
  friend constexpr auto json_schema(json::Tag<RelayAllocate>) {
    using json::field;
    using R = RelayAllocate;
    return json::record<R>("RelayAllocate", field("session_token", &R::session_token),
                           field("peer_a", &R::peer_a), field("peer_b", &R::peer_b),
                           field("access_key_hmac_hex", &R::access_key_hmac_hex));
  }
};

// Both addresses are required and must parse. An empty string is refused, because
// SocketAddr::parse finds no colon in it, so there is no way to announce just one of the two.
struct RelayReady {
  std::string session_token;
  SocketAddr relay_udp_addr;
  SocketAddr relay_tcp_addr;

  friend bool operator==(const RelayReady&, const RelayReady&) = default;
  friend constexpr auto json_schema(json::Tag<RelayReady>) {
    using json::field;
    using R = RelayReady;
    return json::record<R>("RelayReady", field("session_token", &R::session_token),
                           field("relay_udp_addr", &R::relay_udp_addr),
                           field("relay_tcp_addr", &R::relay_tcp_addr));
  }
};

// timestamp_unix is signed and 64 bits wide, as in the other messages, so times before 1970 and
// after 2038 both fit.
struct Heartbeat {
  DeviceId device_id;
  std::int64_t timestamp_unix = 0;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  friend constexpr auto json_schema(json::Tag<Heartbeat>) {
    using json::field;
    using R = Heartbeat;
    return json::record<R>("Heartbeat", field("device_id", &R::device_id),
                           field("timestamp_unix", &R::timestamp_unix));
  }
};

// Shows all the presence styles at once. The plain members must be there, access_key_hmac_hex is
// null when empty, reusable is always written but may be missing when read, and the last four
// members vanish from the text when empty.
struct PublishCodeSlot {
  std::string lookup_tag_hex;
  std::string encrypted_bundle_b64;
  std::uint32_t ttl_secs = 0;
  std::optional<std::string> access_key_hmac_hex;
  std::int64_t timestamp_unix = 0;
  bool reusable = false;  // a missing key reads as false
  std::optional<std::string> challenge_cookie;
  std::optional<std::string> slot_auth_pk_hex;
  std::optional<std::string> slot_auth_sig_hex;
  // Uses the full 64 bits as a JSON number. A peer that reads numbers as doubles loses exact
  // values above 2^53, for example 9007199254740993, so it needs an integer reader for this key.
  std::optional<std::uint64_t> pow_nonce;

  friend bool operator==(const PublishCodeSlot&, const PublishCodeSlot&) = default;
  friend constexpr auto json_schema(json::Tag<PublishCodeSlot>) {
    using json::field;
    using R = PublishCodeSlot;
    constexpr auto omitted = json::Presence::omitted;
    // Only reusable is defaulted. With omitted in its place the wire behaviour would follow the
    // rule for empty optionals, which a bool does not have.
    return json::record<R>("PublishCodeSlot", field("lookup_tag_hex", &R::lookup_tag_hex),
                           field("encrypted_bundle_b64", &R::encrypted_bundle_b64),
                           field("ttl_secs", &R::ttl_secs),
                           field("access_key_hmac_hex", &R::access_key_hmac_hex),
                           field("timestamp_unix", &R::timestamp_unix),
                           field("reusable", &R::reusable, json::Presence::defaulted),
                           field("challenge_cookie", &R::challenge_cookie, omitted),
                           field("slot_auth_pk_hex", &R::slot_auth_pk_hex, omitted),
                           field("slot_auth_sig_hex", &R::slot_auth_sig_hex, omitted),
                           field("pow_nonce", &R::pow_nonce, omitted));
  }
};

// The hub is an outside service that may leave out `reflexive_addr` and `nat_hint`: a missing
// key reads as empty. They are always written (null only when empty).
struct PublishCodeSlotAck {
  bool ok = false;
  // Empty means that the hub did not say, and that is distinct from a NatType::Unknown it did send
  // in nat_hint. Test both optionals before use.
  std::optional<SocketAddr> reflexive_addr;
  std::optional<NatType> nat_hint;
  std::string server_pubkey_hex;
  // The relay addresses have no such leeway: a reply that lacks one, or gives null or "" for it,
  // fails to read as a whole, whatever ok says.
  SocketAddr relay_udp_addr;
  SocketAddr relay_tcp_addr;
  std::optional<std::string> error;
  std::optional<std::int64_t> server_time_unix;
  std::optional<std::string> lookup_tag_hex;

  friend bool operator==(const PublishCodeSlotAck&, const PublishCodeSlotAck&) = default;
  friend constexpr auto json_schema(json::Tag<PublishCodeSlotAck>) {
    using json::field;
    using R = PublishCodeSlotAck;
    constexpr auto omitted = json::Presence::omitted;
    return json::record<R>(
        "PublishCodeSlotAck", field("ok", &R::ok), field("reflexive_addr", &R::reflexive_addr),
        field("nat_hint", &R::nat_hint), field("server_pubkey_hex", &R::server_pubkey_hex),
        field("relay_udp_addr", &R::relay_udp_addr), field("relay_tcp_addr", &R::relay_tcp_addr),
        field("error", &R::error), field("server_time_unix", &R::server_time_unix, omitted),
        field("lookup_tag_hex", &R::lookup_tag_hex, omitted));
  }
};

// Carries a slot signature but, unlike PublishCodeSlot, neither the public key nor a pow_nonce.
// Unknown keys are skipped, so a sender that adds them gets no error from the reader and no
// effect.
struct RevokeCodeSlot {
  std::string lookup_tag_hex;
  std::optional<std::string> access_key_hmac_hex;
  std::int64_t timestamp_unix = 0;
  std::optional<std::string> challenge_cookie;
  std::optional<std::string> slot_auth_sig_hex;

  friend bool operator==(const RevokeCodeSlot&, const RevokeCodeSlot&) = default;
  friend constexpr auto json_schema(json::Tag<RevokeCodeSlot>) {
    using json::field;
    using R = RevokeCodeSlot;
    constexpr auto omitted = json::Presence::omitted;
    return json::record<R>("RevokeCodeSlot", field("lookup_tag_hex", &R::lookup_tag_hex),
                           field("access_key_hmac_hex", &R::access_key_hmac_hex),
                           field("timestamp_unix", &R::timestamp_unix),
                           field("challenge_cookie", &R::challenge_cookie, omitted),
                           field("slot_auth_sig_hex", &R::slot_auth_sig_hex, omitted));
  }
};

// Shares most fields with PublishCodeSlot but has no ttl_secs, reusable or slot_auth_pk_hex. The
// structs are separate types with separate schemas, so a field added to one does not appear in the
// other.
struct ClaimCodeSlot {
  std::string lookup_tag_hex;
  std::string encrypted_bundle_b64;
  std::optional<std::string> access_key_hmac_hex;
  std::int64_t timestamp_unix = 0;
  std::optional<std::string> challenge_cookie;
  std::optional<std::string> slot_auth_sig_hex;
  std::optional<std::uint64_t> pow_nonce;

  friend bool operator==(const ClaimCodeSlot&, const ClaimCodeSlot&) = default;
  friend constexpr auto json_schema(json::Tag<ClaimCodeSlot>) {
    using json::field;
    using R = ClaimCodeSlot;
    constexpr auto omitted = json::Presence::omitted;
    return json::record<R>("ClaimCodeSlot", field("lookup_tag_hex", &R::lookup_tag_hex),
                           field("encrypted_bundle_b64", &R::encrypted_bundle_b64),
                           field("access_key_hmac_hex", &R::access_key_hmac_hex),
                           field("timestamp_unix", &R::timestamp_unix),
                           field("challenge_cookie", &R::challenge_cookie, omitted),
                           field("slot_auth_sig_hex", &R::slot_auth_sig_hex, omitted),
                           field("pow_nonce", &R::pow_nonce, omitted));
  }
};

// The hub may leave out the peer's address and the relay fields: a missing address reads as
// empty and a missing token as "" (no relay was allocated). All are always written.
struct CodeSlotMatched {
  std::string lookup_tag_hex;
  std::string peer_encrypted_bundle_b64;
  // Empty for a missing key or null only. An address that is present but malformed, such as one
  // without a port, fails the whole message instead of reading as empty.
  std::optional<SocketAddr> peer_reflexive_addr;
  std::string relay_session_token;
  std::optional<SocketAddr> relay_udp_addr;
  std::optional<SocketAddr> relay_tcp_addr;
  // Left out when empty, while the two relay addresses above are then written as null, so a match
  // without relay still shows those keys.
  std::optional<std::string> relay_role_token;

  friend bool operator==(const CodeSlotMatched&, const CodeSlotMatched&) = default;
  friend constexpr auto json_schema(json::Tag<CodeSlotMatched>) {
    using json::field;
    using R = CodeSlotMatched;
    return json::record<R>(
        "CodeSlotMatched", field("lookup_tag_hex", &R::lookup_tag_hex),
        field("peer_encrypted_bundle_b64", &R::peer_encrypted_bundle_b64),
        field("peer_reflexive_addr", &R::peer_reflexive_addr),
        field("relay_session_token", &R::relay_session_token, json::Presence::defaulted),
        field("relay_udp_addr", &R::relay_udp_addr), field("relay_tcp_addr", &R::relay_tcp_addr),
        field("relay_role_token", &R::relay_role_token, json::Presence::omitted));
  }
};

struct CodeSlotUnavailable {
  std::string reason;
  // Empty gives null here, whereas an empty server_time_unix leaves no key. An empty value is also
  // different from 0, which is a number the sender chose.
  std::optional<std::uint64_t> retry_after_secs;
  std::optional<std::int64_t> server_time_unix;

  friend bool operator==(const CodeSlotUnavailable&, const CodeSlotUnavailable&) = default;
  friend constexpr auto json_schema(json::Tag<CodeSlotUnavailable>) {
    using json::field;
    using R = CodeSlotUnavailable;
    return json::record<R>(
        "CodeSlotUnavailable", field("reason", &R::reason),
        field("retry_after_secs", &R::retry_after_secs),
        field("server_time_unix", &R::server_time_unix, json::Presence::omitted));
  }
};

// HubProbeAck has a client_nonce too, by which a reply can be matched to its probe; nothing in
// these types compares the two.
struct HubProbe {
  std::string client_nonce;

  friend bool operator==(const HubProbe&, const HubProbe&) = default;
  friend constexpr auto json_schema(json::Tag<HubProbe>) {
    return json::record<HubProbe>("HubProbe", json::field("client_nonce", &HubProbe::client_nonce));
  }
};

// The flags and the rate are required despite their initialisers: a hub that leaves out
// supports_ws443 makes the reply unreadable and does not count as false. Only region may be
// missing.
struct HubProbeAck {
  std::string client_nonce;
  std::string hub_version;
  std::string hub_mode;
  std::optional<std::string> region;
  std::uint64_t relay_rate_mbps = 0;
  bool supports_ws443 = false;
  bool requires_access_key = false;
  std::int64_t server_time_unix = 0;

  friend bool operator==(const HubProbeAck&, const HubProbeAck&) = default;
  friend constexpr auto json_schema(json::Tag<HubProbeAck>) {
    using json::field;
    using R = HubProbeAck;
    return json::record<R>("HubProbeAck", field("client_nonce", &R::client_nonce),
                           field("hub_version", &R::hub_version), field("hub_mode", &R::hub_mode),
                           field("region", &R::region, json::Presence::omitted),
                           field("relay_rate_mbps", &R::relay_rate_mbps),
                           field("supports_ws443", &R::supports_ws443),
                           field("requires_access_key", &R::requires_access_key),
                           field("server_time_unix", &R::server_time_unix));
  }
};

struct ChallengeRequired {
  std::string cookie_hex;
  // Sixteen bits allow at most 65535 seconds, a little over 18 hours; a larger number on the wire
  // is refused and not cut down.
  std::uint16_t expires_in_secs = 0;
  // An 8-bit count, so 256 is refused on reading. Empty and 0 are different values: empty drops
  // the key, 0 is written out.
  std::optional<std::uint8_t> pow_bits;

  friend bool operator==(const ChallengeRequired&, const ChallengeRequired&) = default;
  friend constexpr auto json_schema(json::Tag<ChallengeRequired>) {
    using json::field;
    using R = ChallengeRequired;
    return json::record<R>("ChallengeRequired", field("cookie_hex", &R::cookie_hex),
                           field("expires_in_secs", &R::expires_in_secs),
                           field("pow_bits", &R::pow_bits, json::Presence::omitted));
  }
};

using SignalingVariant =
    std::variant<Register, RegisterAck, QueryPeer, PunchOffer, PunchAnswer, PeerOffline,
                 RelayAllocate, RelayReady, Heartbeat, PublishCodeSlot, PublishCodeSlotAck,
                 RevokeCodeSlot, ClaimCodeSlot, CodeSlotMatched, CodeSlotUnavailable, HubProbe,
                 HubProbeAck, ChallengeRequired>;

// One hub message: a variant of the 18 kinds, in wire declaration order (which is also the
// order in which an unknown kind's error lists the accepted kind strings).
struct SignalingMsg : SignalingVariant {
  using SignalingVariant::SignalingVariant;
  // Inherited constructors do not include the default one, so it is declared here. It yields the
  // variant's first alternative, a Register with its default members; putting another type first
  // in SignalingVariant changes that.
  SignalingMsg() = default;

  // Compact JSON, `kind` first, fields in table order. Never fails.
  base::Bytes to_json() const;
  // Strict reading: one object (or the array form), `kind` once with an exact kind string,
  // known keys at most once, unknown keys skipped, integer widths, names and socket-address
  // texts checked; the error is ProtocolError::Serialization naming the offence.
  static base::Result<SignalingMsg, ProtocolError> from_json(base::ByteView bytes);

  // The kind string of the alternative held, e.g. "hub_probe".
  std::string_view kind() const;

  // Compares the variant base: two messages are equal when they hold the same alternative and its
  // members are equal. PunchOffer and PunchAnswer with the same contents are thus never equal.
  friend bool operator==(const SignalingMsg&, const SignalingMsg&) = default;
  friend constexpr auto json_schema(json::Tag<SignalingMsg>) {
    using json::fields;
    // The position of each entry must match its type's position in SignalingVariant, since kind()
    // uses the variant index to pick a name: HubProbe is alternative 15, so names[15] has to be
    // "hub_probe". A static_assert in the source file compares the types, but it cannot notice a
    // wrong kind string beside the right type.
    return json::internal<SignalingMsg>(
        "SignalingMsg", "kind", fields<Register>("register"), fields<RegisterAck>("register_ack"),
        fields<QueryPeer>("query_peer"), fields<PunchOffer>("punch_offer"),
        fields<PunchAnswer>("punch_answer"), fields<PeerOffline>("peer_offline"),
        fields<RelayAllocate>("relay_allocate"), fields<RelayReady>("relay_ready"),
        fields<Heartbeat>("heartbeat"), fields<PublishCodeSlot>("publish_code_slot"),
        fields<PublishCodeSlotAck>("publish_code_slot_ack"),
        fields<RevokeCodeSlot>("revoke_code_slot"), fields<ClaimCodeSlot>("claim_code_slot"),
        fields<CodeSlotMatched>("code_slot_matched"),
        fields<CodeSlotUnavailable>("code_slot_unavailable"), fields<HubProbe>("hub_probe"),
        fields<HubProbeAck>("hub_probe_ack"), fields<ChallengeRequired>("challenge_required"))
        // Hub messages are objects with name strings only; nothing inside takes the array or
        // one-key object forms that session records allow.
        .strict();
  }
};

}  // namespace tarnwick::protocol
