#pragma once
// The hub in use, and the built-in hosted hub: a compiled-in preset that a signed manifest cached
// in the data folder may replace. The cache counts only after it verifies against the trusted
// root and a rollback floor that only rises; every failure quietly means the compiled-in preset.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "protocol/hub.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

struct ActiveP2pServer {
  base::Uuid id;
  std::string name;
  std::string signal_addr;
  std::string relay_addr;
  std::string server_pubkey_hex;
  std::optional<std::string> wss_url;
  std::optional<std::string> region;
  std::optional<std::string> realm_id;
  std::optional<std::string> access_key;
  protocol::HubKind hub_kind = protocol::HubKind::BuiltIn;

  // The realm code slots are published under: the trimmed realm when it is not blank, else the
  // server key.
  std::string blind_slot_realm() const;
  bool operator==(const ActiveP2pServer&) const = default;
};

namespace builtin_hub {

// "GRELLIN", eight zero bytes, then 1.
base::Uuid builtin_hub_id();

inline constexpr std::string_view kCachedManifestName = "bootstrap.v1.json";
inline constexpr std::string_view kSeqStateName = "bootstrap.v1.seq";
inline constexpr std::string_view kLegacySeqStateName = "manifest-seq.state";

std::filesystem::path cached_manifest_path(const std::filesystem::path& dir);
std::filesystem::path manifest_seq_state_path(const std::filesystem::path& dir);
// The larger of both floor files, at least 1.
std::uint64_t load_highest_seen_manifest_seq(const std::filesystem::path& dir);
// The cached manifest when it verifies (root key, at least `min_seq` and the stored floor, valid
// at `now_unix`); raises the stored floor to its sequence (a failed write is ignored).
std::optional<protocol::HubBootstrapManifest> load_verified_cached_manifest_at(
    const std::filesystem::path& dir, std::string_view root_key_hex, std::uint64_t min_seq,
    std::int64_t now_unix);
protocol::BuiltinHubPreset resolve_builtin_hub_preset_with_root(
    const std::filesystem::path& dir, const std::optional<std::string>& preferred_region,
    std::string_view root_key_hex, std::int64_t now_unix);
ActiveP2pServer preset_to_active_server(const protocol::BuiltinHubPreset& preset);
// With the compiled-in root and the current time.
ActiveP2pServer resolve_builtin_hub_server(const std::filesystem::path& dir,
                                           const std::optional<std::string>& preferred_region);

}  // namespace builtin_hub

}  // namespace tarnwick::engine
