/*
 * Decides whether a signed hub manifest may be used and returns its parsed form. The signature
 * over the raw payload text is checked first, then the text is parsed as JSON, then the content is
 * checked against the caller's sequence floor and clock. The first failure ends the work and
 * becomes the result. No state is kept between calls, so a caller that wants rollback protection
 * must remember the highest sequence number and pass it in.
 */
#include "crypto/manifest.hpp"

#include <chrono>
#include <optional>
#include <unordered_set>

#include "base/hex.hpp"
#include "base/time.hpp"
#include "crypto/identity.hpp"
#include "crypto/util.hpp"
#include "protocol/json.hpp"

#ifndef TARNWICK_MANIFEST_ROOT_PUBKEY_HEX
// The build setting must expand to a quoted string literal, since it is returned directly as text.
#define TARNWICK_MANIFEST_ROOT_PUBKEY_HEX ""
#endif

namespace tarnwick::crypto::manifest {
namespace {

using protocol::HubBootstrapManifest;

// Content failures share the KeyGeneration kind, and only the text tells them apart. A failed
// signature has its own kind.
CryptoError content_error(std::string message) {
  return CryptoError::key_generation(std::move(message));
}

// Checks the form alone, in either letter case; whether the digits name a usable key shows later,
// when the signature is verified.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool blank(std::string_view text) { return util::trim_unicode_whitespace(text).empty(); }

// Whole Unix seconds, the fraction dropped (towards the past, also before 1970).
std::int64_t unix_seconds(base::UtcTime t) {
  // Floor and a plain cast differ before 1970: half a second before the epoch becomes -1 here,
  // where a cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The signature's shape is checked before any root is looked at, so a damaged signature is
// reported as such even when the roots are malformed too.
base::Result<void, CryptoError> check_signature(const protocol::SignedHubManifest& manifest,
                                                std::span<const std::string> roots) {
  if (roots.empty()) return std::unexpected(content_error("no trusted manifest root public keys"));
  const auto signature = base::from_hex(util::trim_unicode_whitespace(manifest.signature_hex));
  if (!signature || signature->size() != kEd25519SignatureSize) {
    return std::unexpected(CryptoError::invalid_signature());
  }
  const base::Bytes message =
      protocol::hub::canonical_manifest_signing_bytes(manifest.payload_json);
  std::optional<CryptoError> malformed_root;
  for (const std::string& root : roots) {
    const std::string_view trimmed = util::trim_unicode_whitespace(root);
    if (!is_hex64(trimmed)) {
      // A malformed root does not end the search, because a later one may still match. The first
      // such error is kept for the end.
      if (!malformed_root) {
        malformed_root = content_error("expected 64-character hex Ed25519 public key");
      }
      continue;
    }
    // Dereferenced below without a check; is_hex64 has already made sure of 64 hex digits.
    const auto key = base::from_hex(trimmed);
    if (identity::verify_ed25519_signature(*key, message, *signature)) return {};
  }
  // When no root matched, a malformed one outranks the failed signature: roots {"abc", wrong key}
  // report the key format, which points at the configuration.
  return std::unexpected(malformed_root ? *malformed_root : CryptoError::invalid_signature());
}

base::Result<void, CryptoError> check_content(const HubBootstrapManifest& m, std::uint64_t min_seq,
                                              std::int64_t now) {
  if (m.schema_version != 1) {
    return std::unexpected(
        content_error("unsupported manifest schema_version " + std::to_string(m.schema_version)));
  }
  // Equality passes, so the manifest last seen can be verified again: with a floor of 9, seq 9 is
  // accepted and seq 8 refused.
  if (m.seq < min_seq) {
    return std::unexpected(content_error("manifest rollback rejected: seq " +
                                         std::to_string(m.seq) + " < min_seq " +
                                         std::to_string(min_seq)));
  }
  const auto issued = base::parse_rfc3339(m.issued_at);
  if (!issued)
    return std::unexpected(content_error("invalid manifest issued_at: " + issued.error()));
  const auto expires = base::parse_rfc3339(m.expires_at);
  if (!expires) {
    return std::unexpected(content_error("invalid manifest expires_at: " + expires.error()));
  }
  const std::int64_t issued_secs = unix_seconds(*issued);
  const std::int64_t expires_secs = unix_seconds(*expires);
  // Compares whole seconds, so 00:00:00.1 and 00:00:00.9 count as equal and are refused.
  if (expires_secs <= issued_secs) {
    return std::unexpected(content_error("manifest expires_at must be strictly after issued_at"));
  }
  // A manifest is already expired in the second it names. issued_at is not compared with `now`, so
  // one issued in the future passes.
  if (expires_secs <= now) return std::unexpected(content_error("manifest expired"));
  if (!protocol::hub::is_valid_ed25519_pubkey_hex(m.cluster_pubkey_hex)) {
    return std::unexpected(content_error("invalid cluster_pubkey_hex in manifest"));
  }
  if (m.previous_cluster_pubkey_hex &&
      !protocol::hub::is_valid_ed25519_pubkey_hex(*m.previous_cluster_pubkey_hex)) {
    return std::unexpected(content_error("invalid previous_cluster_pubkey_hex in manifest"));
  }
  // One blank field in any node refuses the whole manifest, not just that node.
  bool usable = !m.nodes.empty();
  for (const auto& node : m.nodes) {
    usable = usable && !blank(node.id) && !blank(node.signal_addr) && !blank(node.relay_addr);
  }
  if (!usable)
    return std::unexpected(content_error("manifest must contain at least one valid node"));
  // Holds views into the ids of `m`, which outlives it. Ids are compared trimmed but
  // case-sensitively: " n1 " clashes with "n1", "N1" does not.
  std::unordered_set<std::string_view> ids;
  for (const auto& node : m.nodes) {
    if (!ids.insert(util::trim_unicode_whitespace(node.id)).second) {
      return std::unexpected(content_error("duplicate node id '" + node.id + "' in manifest"));
    }
  }
  return {};
}

}  // namespace

std::string_view builtin_manifest_root_pubkey_hex() { return TARNWICK_MANIFEST_ROOT_PUBKEY_HEX; }

std::vector<std::string> builtin_manifest_root_keys() {
  const std::string_view key = builtin_manifest_root_pubkey_hex();
  // An empty list makes verification report missing roots; a list holding an empty string would
  // report a malformed key.
  if (key.empty()) return {};
  return {std::string(key)};
}

base::Result<HubBootstrapManifest, CryptoError> verify_signed_hub_manifest_with_roots(
    const protocol::SignedHubManifest& signed_manifest,
    std::span<const std::string> trusted_root_keys, std::uint64_t min_seq,
    std::int64_t now_unix_secs) {
  // Must stay ahead of the parser, so that JSON without a valid signature is never parsed.
  TW_TRY(check_signature(signed_manifest, trusted_root_keys));
  auto manifest = protocol::json::read<HubBootstrapManifest>(signed_manifest.payload_json);
  if (!manifest) {
    return std::unexpected(
        content_error("invalid manifest payload JSON: " + manifest.error().message()));
  }
  TW_TRY(check_content(*manifest, min_seq, now_unix_secs));
  return std::move(*manifest);
}

base::Result<HubBootstrapManifest, CryptoError> verify_signed_hub_manifest(
    const protocol::SignedHubManifest& signed_manifest, std::string_view trusted_root_key,
    std::uint64_t min_seq, std::int64_t now_unix_secs) {
  // An empty key becomes one malformed root here, not an empty list, and gives the key format
  // error.
  const std::string roots[] = {std::string(trusted_root_key)};
  return verify_signed_hub_manifest_with_roots(signed_manifest, roots, min_seq, now_unix_secs);
}

}  // namespace tarnwick::crypto::manifest
