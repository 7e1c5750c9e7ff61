#pragma once
// Self-hosted hubs: import links, rows of kind self_hosted in the relay-node table with their
// access keys in the vault (never in the database), the default hub, the bootstrap metadata files
// that describe the hub in use to outside readers (without the key), and the access-key proof
// code-slot messages carry.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "protocol/types.hpp"
#include "storage/db.hpp"
#include "storage/vault.hpp"

namespace tarnwick::engine::p2p {

using protocol::hub::kDefaultSignalPort;  // 28416
using protocol::hub::kDefaultRelayPort;  // 28417
inline constexpr std::string_view kSharedBootstrapIdentifier = "io.tarnwick.shared";
inline constexpr std::string_view kBootstrapFile = "grellin-bootstrap.json";
inline constexpr std::string_view kP2pBootstrapFile = "p2p-bootstrap.json";

struct HubImportFields {
  std::optional<std::string> name;
  std::string signal_addr;
  std::string relay_addr;
  std::string server_pubkey_hex;
  std::optional<std::string> wss_url;
  std::optional<std::string> access_key;
  bool operator==(const HubImportFields&) const = default;
};

// Everything these operations touch; `skip_legacy_and_shared` leaves the legacy key files and the
// shared metadata copy alone.
struct HubStore {
  std::shared_ptr<storage::StorageDb> db;
  std::shared_ptr<storage::SecretVault> vault;
  std::filesystem::path data_dir;
  bool skip_legacy_and_shared = false;
};

std::string format_host_port(std::string_view host, std::uint16_t port);
DaemonResult<HubImportFields> parse_hub_import_uri(std::string_view link);
bool is_loopback_addr_spec(std::string_view addr);
// Keeps ASCII letters, digits and '-'; every other byte becomes '_'.
std::string safe_secret_filename(std::string_view ref);
std::string access_key_ref_for(const base::Uuid& id);

DaemonResult<ActiveP2pServer> load_relay_node_as_active(const storage::RelayNodeRecord& record,
                                                        storage::SecretVault& vault,
                                                        const std::filesystem::path& data_dir,
                                                        bool skip_legacy_and_shared);
DaemonResult<std::optional<ActiveP2pServer>> load_p2p_server_by_id(const HubStore& store,
                                                                   const base::Uuid& id);
DaemonResult<std::optional<ActiveP2pServer>> load_default_p2p_server(const HubStore& store);
// The hub becomes the only default; the row changes are one transaction.
DaemonResult<void> save_default_p2p_server(const HubStore& store, const ActiveP2pServer& hub);
DaemonResult<ActiveP2pServer> select_default_p2p_server(const HubStore& store,
                                                        const base::Uuid& id);
// The default afterwards (the next self-hosted row is promoted), if any.
DaemonResult<std::optional<ActiveP2pServer>> delete_p2p_server_by_id(const HubStore& store,
                                                                     const base::Uuid& id);
DaemonResult<void> clear_default_p2p_server(const HubStore& store);

DaemonResult<void> write_hub_bootstrap_metadata(const std::filesystem::path& data_dir,
                                                protocol::HubMode mode,
                                                const std::optional<ActiveP2pServer>& hub,
                                                bool skip_legacy_and_shared);
void remove_p2p_bootstrap_metadata(const std::filesystem::path& data_dir);
// $XDG_DATA_HOME (else ~/.local/share) / the shared identifier; none without a home folder.
std::optional<std::filesystem::path> shared_grellin_bootstrap_dir();
// Where older builds put the shared copy (under ~/Library); none without a home folder.
std::optional<std::filesystem::path> legacy_shared_grellin_bootstrap_dir();
// Moves a shared copy left at the old place into `shared_dir` (an existing new copy wins) and
// removes the old folders it leaves empty. Failures leave things as they were.
void migrate_legacy_shared_bootstrap(const std::filesystem::path& shared_dir);

std::string slot_access_key_context(std::string_view label, std::string_view lookup,
                                    std::int64_t unix_time);
std::optional<std::string> compute_slot_hmac(const std::optional<std::string>& access_key,
                                             std::string_view label, std::string_view lookup,
                                             std::int64_t unix_time);

}  // namespace tarnwick::engine::p2p
