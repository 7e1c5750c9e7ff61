/*
 * Builds hub presets, picks a node from a bootstrap manifest and judges IP addresses. Address
 * checks first reduce an address to canonical form, then compare its leading bits with tables of
 * reserved blocks, so an IPv4 address wrapped in IPv6 is judged by the IPv4 rules. Node selection
 * starts from the compiled-in preset and overwrites it with the chosen node's values. The
 * functions share only constant tables and keep no state between calls.
 */
#include "protocol/hub.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {
namespace {

using base::ascii_lower;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Address blocks as (first bytes, prefix length in bits).
struct Block {
  std::array<std::uint8_t, 16> prefix;
  unsigned bits;
};

// Compares bit by bit from the top of each byte. For 172.16/12, 172.31.x.x matches because 31 and
// 16 share their top four bits, while 172.32.x.x fails at bit 10. The family is not examined, so
// the caller must pick a block of the right one, and `bits` must not exceed 128.
bool in_block(const std::array<std::uint8_t, 16>& bytes, const Block& block) {
  for (unsigned i = 0; i < block.bits; ++i) {
    const unsigned byte = i / 8;
    const unsigned mask = 0x80u >> (i % 8);
    if ((bytes[byte] & mask) != (block.prefix[byte] & mask)) return false;
  }
  return true;
}

// Prefix bytes left out are zero, and bits past the prefix length are never read.
constexpr Block kNonPublicV4[] = {
    {{0, 0, 0, 0}, 32},          // unspecified only, not all of 0.0.0.0/8
    {{127}, 8},                  // loopback
    {{10}, 8},                   // private
    {{172, 16}, 12},             // private
    {{192, 168}, 16},            // private
    {{169, 254}, 16},            // link-local
    {{224}, 4},                  // multicast
    {{255, 255, 255, 255}, 32},  // broadcast
    {{192, 0, 2}, 24},           // documentation
    {{198, 51, 100}, 24},        // documentation
    {{203, 0, 113}, 24},         // documentation
    {{100, 64}, 10},             // carrier-grade NAT
};

// A 7-bit `fc` prefix also covers `fd`, and the 10-bit link-local prefix runs from `fe80` to
// `febf`.
constexpr Block kNonPublicV6[] = {
    {{}, 128},                                                // ::
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // ::1
    {{0xfc}, 7},                                              // unique local
    {{0xfe, 0x80}, 10},                                       // link-local
    {{0xff}, 8},                                              // multicast
};

bool matches_any(const IpAddr& ip, std::span<const Block> blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const Block& b) { return in_block(ip.bytes, b); });
}

bool is_unspecified(const IpAddr& ip) {
  return std::all_of(ip.bytes.begin(), ip.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_multicast(const IpAddr& ip) {
  return ip.is_v4() ? in_block(ip.bytes, {{224}, 4}) : in_block(ip.bytes, {{0xff}, 8});
}

}  // namespace

// The twelve unused bytes must stay zero, because equality and `is_unspecified` look at all
// sixteen.
IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  IpAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr ip;
  ip.family = Family::v6;
  ip.bytes = b;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  const std::string s(text);
  // `inet_pton` reads a C string and would stop at an embedded NUL, accepting a valid address
  // followed by hidden text.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

IpAddr IpAddr::canonical() const {
  if (is_v4()) return *this;
  constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) return *this;
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

namespace hub {

// The host is joined to the ports and the URL as given, so an IPv6 literal must arrive already
// bracketed.
BuiltinHubPreset default_builtin_hub_preset_with(std::string_view host,
                                                 std::string_view cluster_pubkey_hex) {
  const std::string h(host);
  return BuiltinHubPreset{
      .id = std::string(kBuiltinPresetId),
      .label = std::string(kBuiltinPresetLabel),
      .region = "global",
      .signal_addr = h + ":" + std::to_string(kDefaultSignalPort),
      .relay_addr = h + ":" + std::to_string(kDefaultRelayPort),
      .cluster_pubkey_hex = ascii_lower(cluster_pubkey_hex),
      .wss_url = "wss://" + h + "/ws/relay",
      .realm_id = std::nullopt,
      .priority = 100,
  };
}

BuiltinHubPreset default_builtin_hub_preset() {
  return default_builtin_hub_preset_with(kHostedHubHost, kHostedHubClusterPubkeyHex);
}

// The payload must be the exact signed text: parsing and rewriting the JSON could change spacing
// or key order and so the signature input. A payload of `{}` gives 20 + 2 = 22 bytes.
base::Bytes canonical_manifest_signing_bytes(std::string_view payload_json) {
  // Sized up front: g++ 12 at -O3 misreads insert-after-reserve as an overflow.
  base::Bytes out(kManifestSigningDomain.size() + payload_json.size());
  std::copy(kManifestSigningDomain.begin(), kManifestSigningDomain.end(), out.begin());
  std::copy(payload_json.begin(), payload_json.end(),
            out.begin() + static_cast<std::ptrdiff_t>(kManifestSigningDomain.size()));
  return out;
}

// Reads neither signature nor expiry, so the manifest must be verified before this call.
std::optional<BuiltinHubPreset> select_builtin_preset_from_manifest(
    const HubBootstrapManifest& manifest, std::optional<std::string_view> preferred_region) {
  const HubBootstrapNode* chosen = nullptr;
  if (preferred_region) {
    const std::string wanted = ascii_lower(trim_unicode_whitespace(*preferred_region));
    if (!wanted.empty()) {
      // The first node in the region wins whatever its priority. A blank or unmatched region falls
      // through to the priority choice.
      auto it = std::find_if(manifest.nodes.begin(), manifest.nodes.end(),
                             [&](const auto& n) { return ascii_lower(n.region) == wanted; });
      if (it != manifest.nodes.end()) chosen = &*it;
    }
  }
  if (chosen == nullptr) {
    for (const auto& node : manifest.nodes) {
      // `>=` lets a later equal replace an earlier one: priorities 100, 200, 200 choose the third
      // node.
      if (chosen == nullptr || node.priority >= chosen->priority) chosen = &node;
    }
  }
  if (chosen == nullptr) return std::nullopt;

  // The preset keeps its built-in id, and its built-in label if the node's is blank. An absent
  // `wss_url` or `realm_id` clears the field, so no built-in URL is paired with another node.
  BuiltinHubPreset preset = default_builtin_hub_preset();
  if (!trim_unicode_whitespace(chosen->label_zh).empty()) preset.label = chosen->label_zh;
  preset.region = chosen->region;
  preset.signal_addr = chosen->signal_addr;
  preset.relay_addr = chosen->relay_addr;
  preset.cluster_pubkey_hex = ascii_lower(manifest.cluster_pubkey_hex);
  preset.wss_url = chosen->wss_url;
  preset.realm_id = manifest.realm_id;
  preset.priority = chosen->priority;
  return preset;
}

// Checks form only, in either letter case; the caller's text is left untrimmed.
bool is_valid_ed25519_pubkey_hex(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  return t.size() == 64 && std::all_of(t.begin(), t.end(), is_hex_digit);
}

bool is_non_public_ip(const IpAddr& ip) {
  const IpAddr c = ip.canonical();
  return c.is_v4() ? matches_any(c, kNonPublicV4) : matches_any(c, kNonPublicV6);
}

bool is_allowed_reported_relay_addr(const IpAddr& ip, std::uint16_t port,
                                    std::span<const IpAddr> allowed) {
  if (port == 0) return false;
  const IpAddr c = ip.canonical();
  // Comes before the allow list, so listing such an address cannot admit it.
  if (is_unspecified(c) || is_multicast(c)) return false;
  if (allowed.empty()) return !is_non_public_ip(c);
  // A listed private address is accepted, while an unlisted public one is refused. Both sides are
  // canonical, so a mapped entry matches its plain IPv4 form.
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const IpAddr& a) { return a.canonical() == c; });
}

}  // namespace hub
}  // namespace tarnwick::protocol
