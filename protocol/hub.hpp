#pragma once
// Hub bootstrap records: the compiled-in preset of the hosted hub, the signed bootstrap manifest
// that can re-point it, the choice of one node from a verified manifest, and the address rules
// applied to what hubs report. Pure values and functions; verification lives in crypto.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/json.hpp"

namespace tarnwick::protocol {

// One hub node of a bootstrap manifest.
struct HubBootstrapNode {
  std::string id;
  std::string region;
  std::string label_zh;
  std::string label_en;
  std::string signal_addr;  // host:port
  std::string relay_addr;   // host:port
  std::optional<std::string> wss_url;
  std::uint16_t priority = 100;  // higher wins

  friend bool operator==(const HubBootstrapNode&, const HubBootstrapNode&) = default;
  friend constexpr auto json_schema(json::Tag<HubBootstrapNode>) {
    using json::field;
    using N = HubBootstrapNode;
    return json::record<N>("HubBootstrapNode", field("id", &N::id), field("region", &N::region),
                           field("label_zh", &N::label_zh), field("label_en", &N::label_en),
                           field("signal_addr", &N::signal_addr),
                           field("relay_addr", &N::relay_addr), field("wss_url", &N::wss_url),
                           field("priority", &N::priority, json::Presence::defaulted));
  }
};

// The manifest payload, read only; checked by crypto's manifest verification.
struct HubBootstrapManifest {
  std::uint16_t schema_version = 0;
  std::uint64_t seq = 0;
  std::string issued_at;   // RFC 3339
  std::string expires_at;  // RFC 3339
  std::string cluster_pubkey_hex;
  std::optional<std::string> previous_cluster_pubkey_hex;
  std::optional<std::string> realm_id;
  std::vector<std::string> revoked_jti_hashes;
  std::vector<HubBootstrapNode> nodes;

  friend bool operator==(const HubBootstrapManifest&, const HubBootstrapManifest&) = default;
  friend constexpr auto json_schema(json::Tag<HubBootstrapManifest>) {
    using json::field;
    using M = HubBootstrapManifest;
    return json::record<M>(
        "HubBootstrapManifest", field("schema_version", &M::schema_version), field("seq", &M::seq),
        field("issued_at", &M::issued_at), field("expires_at", &M::expires_at),
        field("cluster_pubkey_hex", &M::cluster_pubkey_hex),
        field("previous_cluster_pubkey_hex", &M::previous_cluster_pubkey_hex),
        field("realm_id", &M::realm_id),
        field("revoked_jti_hashes", &M::revoked_jti_hashes, json::Presence::defaulted),
        field("nodes", &M::nodes));
  }
};

// The envelope a manifest is stored and transported in.
struct SignedHubManifest {
  std::string payload_json;  // exactly the signed text
  std::string signature_hex;
  std::optional<std::string> root_key_id;  // informational only

  friend bool operator==(const SignedHubManifest&, const SignedHubManifest&) = default;
  friend constexpr auto json_schema(json::Tag<SignedHubManifest>) {
    using json::field;
    using S = SignedHubManifest;
    return json::record<S>("SignedHubManifest", field("payload_json", &S::payload_json),
                           field("signature_hex", &S::signature_hex),
                           field("root_key_id", &S::root_key_id));
  }
};

// The hub the programs use when the built-in hosted hub is selected.
struct BuiltinHubPreset {
  std::string id;
  std::string label;
  std::string region;
  std::string signal_addr;
  std::string relay_addr;
  std::string cluster_pubkey_hex;  // lower case
  std::optional<std::string> wss_url;
  std::optional<std::string> realm_id;
  std::uint16_t priority = 100;

  friend bool operator==(const BuiltinHubPreset&, const BuiltinHubPreset&) = default;
};

// An IP address by value: IPv4 uses the first four bytes, the rest stay zero.
struct IpAddr {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(const std::array<std::uint8_t, 16>& b);
  // Dotted IPv4 or textual IPv6, nothing else (no brackets, port or scope).
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return family == Family::v4; }
  // ::ffff:a.b.c.d becomes a.b.c.d; everything else is returned unchanged.
  IpAddr canonical() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

namespace hub {

inline constexpr std::uint16_t kDefaultSignalPort = 28416;
inline constexpr std::uint16_t kDefaultRelayPort = 28417;

inline constexpr std::string_view kBuiltinPresetId = "ostermoor-builtin";
inline constexpr std::string_view kBuiltinPresetLabel = "Ostermoor 内置 Grellin";
// Deployment values of the hosted hub: its host name and its cluster's Ed25519 public key.
inline constexpr std::string_view kHostedHubHost = "grellin.ostermoor.net";
inline constexpr std::string_view kHostedHubClusterPubkeyHex =
    "6c6d1dfb7ddb3fd70a809a5e319b1fb4928c9a632dc12d001ccd5f974d1b816f";
// Binds manifest signatures to this manifest format; shared with the hub operator's signer.
inline constexpr std::string_view kManifestSigningDomain = "tarnwick-hub-mfst-v1";
static_assert(kManifestSigningDomain.size() == 20);

// The preset of a hosted hub at `host` with the given cluster key (lower-cased here).
BuiltinHubPreset default_builtin_hub_preset_with(std::string_view host,
                                                 std::string_view cluster_pubkey_hex);
// The compiled-in preset; a fresh, equal record on every call.
BuiltinHubPreset default_builtin_hub_preset();

// The domain prefix followed by the payload bytes, unchanged.
base::Bytes canonical_manifest_signing_bytes(std::string_view payload_json);

// The node for a preferred region (ASCII case-insensitive), else the highest priority (the
// last among equals); none only for an empty node list.
std::optional<BuiltinHubPreset> select_builtin_preset_from_manifest(
    const HubBootstrapManifest& manifest, std::optional<std::string_view> preferred_region);

// 64 hex digits after trimming surrounding white space.
bool is_valid_ed25519_pubkey_hex(std::string_view text);

// Loopback, private, link-local, carrier-grade NAT, documentation, multicast, broadcast,
// unique-local and unspecified addresses (IPv4-mapped IPv6 judged as IPv4).
bool is_non_public_ip(const IpAddr& ip);

// Whether a relay address reported by a hub may be used: never port 0, unspecified or
// multicast; with an empty allow list only public addresses, otherwise only listed ones.
bool is_allowed_reported_relay_addr(const IpAddr& ip, std::uint16_t port,
                                    std::span<const IpAddr> allowed);

}  // namespace hub
}  // namespace tarnwick::protocol
