#pragma once
// Verification of the signed hub bootstrap manifest: trusted root signature, schema, rollback
// floor, validity window, cluster keys and node list. Pure: the caller passes the time, the
// roots and the highest sequence number it has seen.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crypto/error.hpp"
#include "protocol/hub.hpp"

namespace tarnwick::crypto::manifest {

// The compiled-in trusted manifest root key (64 hex digits), set by the build setting
// TARNWICK_MANIFEST_ROOT_PUBKEY_HEX; empty when the build names none.
std::string_view builtin_manifest_root_pubkey_hex();
// The compiled-in root as a list: one key, or none (verification then refuses every manifest).
std::vector<std::string> builtin_manifest_root_keys();

// The parsed manifest when it is signed by one of `trusted_root_keys` (hex, tried in order) and
// passes every content check; the first failure otherwise.
base::Result<protocol::HubBootstrapManifest, CryptoError> verify_signed_hub_manifest_with_roots(
    const protocol::SignedHubManifest& signed_manifest,
    std::span<const std::string> trusted_root_keys, std::uint64_t min_seq,
    std::int64_t now_unix_secs);

base::Result<protocol::HubBootstrapManifest, CryptoError> verify_signed_hub_manifest(
    const protocol::SignedHubManifest& signed_manifest, std::string_view trusted_root_key,
    std::uint64_t min_seq, std::int64_t now_unix_secs);

}  // namespace tarnwick::crypto::manifest
