#pragma once
// The storage database: one SQLite file (tarnwick.db) holding saved devices, trusted peers, hub
// and relay nodes, port-forward rules, the audit log and the settings. No secret is ever written
// here; records carry opaque vault references instead.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "storage/error.hpp"
#include "storage/sqlite.hpp"

namespace tarnwick::storage {

// One saved remote device (table `devices`). Its JSON also travels over the control socket and
// to the user interface: every key written, empty optionals as null, times in UTC with "Z".
struct DeviceRecord {
  base::Uuid id;
  std::string name;
  std::optional<std::string> device_id;
  protocol::OsKind os = protocol::OsKind::Unknown;
  std::string group_name;
  bool is_favorite = false;
  std::optional<std::string> direct_addr;
  std::optional<std::string> pubkey_fingerprint;
  std::optional<std::string> mac_addr;
  // Opaque vault reference, never the credential (checked before every write).
  std::optional<std::string> credential_ref;
  protocol::ConnectionPath last_path = protocol::ConnectionPath::Offline;
  std::optional<float> last_rtt_ms;
  std::optional<base::UtcTime> last_seen_at;
  base::UtcTime updated_at;
  // "ostermoor-builtin" or the id of a RelayNodeRecord.
  std::optional<std::string> hub_node_id;

  bool operator==(const DeviceRecord&) const = default;

  friend constexpr auto json_schema(protocol::json::Tag<DeviceRecord>) {
    using protocol::json::field;
    using R = DeviceRecord;
    return protocol::json::record<R>(
        "DeviceRecord", field("id", &R::id), field("name", &R::name),
        field("device_id", &R::device_id), field("os", &R::os), field("group_name", &R::group_name),
        field("is_favorite", &R::is_favorite), field("direct_addr", &R::direct_addr),
        field("pubkey_fingerprint", &R::pubkey_fingerprint), field("mac_addr", &R::mac_addr),
        field("credential_ref", &R::credential_ref), field("last_path", &R::last_path),
        field("last_rtt_ms", &R::last_rtt_ms), field("last_seen_at", &R::last_seen_at),
        field("updated_at", &R::updated_at), field("hub_node_id", &R::hub_node_id));
  }
};

// One trusted peer key (table `trusted_peers`). The key is stored trimmed and lower-cased.
struct TrustedPeerRecord {
  std::string pubkey_hex;
  std::optional<std::string> device_id;
  std::string label;
  std::string fingerprint;
  std::vector<protocol::SessionMode> allowed_modes;  // column allowed_modes_json
  base::UtcTime added_at;                            // kept from the first insertion
  bool allow_lan_bastion = false;
  std::optional<base::UtcTime> last_seen_at;

  bool operator==(const TrustedPeerRecord&) const = default;

  friend constexpr auto json_schema(protocol::json::Tag<TrustedPeerRecord>) {
    using protocol::json::field;
    using R = TrustedPeerRecord;
    return protocol::json::record<R>(
        "TrustedPeerRecord", field("pubkey_hex", &R::pubkey_hex), field("device_id", &R::device_id),
        field("label", &R::label), field("fingerprint", &R::fingerprint),
        field("allowed_modes", &R::allowed_modes), field("added_at", &R::added_at),
        field("allow_lan_bastion", &R::allow_lan_bastion), field("last_seen_at", &R::last_seen_at));
  }
};

// One hub or relay node (table `relay_nodes`).
struct RelayNodeRecord {
  base::Uuid id;
  std::string name;
  std::string signal_addr;
  std::string relay_addr;
  std::string server_pubkey;
  // Opaque vault reference to the hub access key (checked before every write).
  std::optional<std::string> access_key_ref;
  bool use_kelo_proxy = false;
  std::optional<std::string> kelo_proxy_addr;
  bool is_default = false;
  std::optional<float> last_latency_ms;
  base::UtcTime updated_at;
  protocol::HubKind hub_kind = protocol::HubKind::SelfHosted;
  std::optional<std::string> wss_url;
  std::optional<std::string> region;

  bool operator==(const RelayNodeRecord&) const = default;

  friend constexpr auto json_schema(protocol::json::Tag<RelayNodeRecord>) {
    using protocol::json::field;
    using R = RelayNodeRecord;
    return protocol::json::record<R>(
        "RelayNodeRecord", field("id", &R::id), field("name", &R::name),
        field("signal_addr", &R::signal_addr), field("relay_addr", &R::relay_addr),
        field("server_pubkey", &R::server_pubkey), field("access_key_ref", &R::access_key_ref),
        field("use_kelo_proxy", &R::use_kelo_proxy), field("kelo_proxy_addr", &R::kelo_proxy_addr),
        field("is_default", &R::is_default), field("last_latency_ms", &R::last_latency_ms),
        field("updated_at", &R::updated_at), field("hub_kind", &R::hub_kind),
        field("wss_url", &R::wss_url), field("region", &R::region));
  }
};

// One audit event (table `audit_logs`); peer_id, path and message are redacted on append.
struct AuditLogEntry {
  std::int64_t id = 0;
  base::UtcTime timestamp;
  std::string event_type;
  std::optional<std::string> peer_id;
  std::optional<std::string> path;
  std::string outcome;
  std::string message;

  bool operator==(const AuditLogEntry&) const = default;

  friend constexpr auto json_schema(protocol::json::Tag<AuditLogEntry>) {
    using protocol::json::field;
    using R = AuditLogEntry;
    return protocol::json::record<R>(
        "AuditLogEntry", field("id", &R::id), field("timestamp", &R::timestamp),
        field("event_type", &R::event_type), field("peer_id", &R::peer_id), field("path", &R::path),
        field("outcome", &R::outcome), field("message", &R::message));
  }
};

// The preferences record, stored as JSON under the settings key "app_settings". Every key is
// written; on reading a missing key takes the default below, a present one must be valid.
struct AppSettings {
  std::string theme = "system";
  std::string language = "zh-CN";
  bool start_on_login = false;
  bool minimize_to_tray = true;
  protocol::HubMode hub_mode = protocol::HubMode::BuiltIn;
  std::optional<std::string> preferred_builtin_region;
  std::uint16_t direct_listen_port = 28418;
  bool enable_mdns_discovery = true;
  bool enable_p2p_hot_upgrade = true;
  bool enable_adaptive_fec = true;
  std::string default_kelo_proxy_addr = "127.0.0.1:18080";
  protocol::CodecKind preferred_codec = protocol::CodecKind::Hevc;
  protocol::QualityPreset default_quality = protocol::QualityPreset::Balanced60;
  std::uint32_t max_fps = 60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  bool enable_virtual_display = true;
  bool enable_audio_stream = true;
  bool enable_clipboard_sync = true;
  bool assist_enabled = true;
  protocol::AuthMode auth_mode = protocol::AuthMode::TempCodeOnly;
  bool auto_rotate_temp_code = true;
  bool require_confirm_lan_forward = true;
  protocol::TunnelTargetScope inbound_tunnel_scope = protocol::TunnelTargetScope::LoopbackOnly;
  std::vector<std::string> inbound_tunnel_allowlist;
  bool unattended_enabled = false;
  // Opaque vault reference to the unattended secret; the only field that refers to a secret.
  std::optional<std::string> unattended_secret_ref;
  bool sync_enabled = false;
  std::string sync_backend = "grellin";
  std::optional<std::string> sync_endpoint;
  bool auto_check_updates = true;
  std::optional<std::string> skipped_update_version;
  std::optional<std::string> last_update_etag;
  std::optional<std::string> last_update_feed_url;
  std::optional<std::string> cached_update_manifest_json;
  std::optional<std::string> last_update_checked_at;

  bool operator==(const AppSettings&) const = default;

  friend constexpr auto json_schema(protocol::json::Tag<AppSettings>) {
    using protocol::json::Presence;
    using R = AppSettings;
    auto f = [](std::string_view key, auto member) {
      return protocol::json::field(key, member, Presence::defaulted);
    };
    return protocol::json::record<R>(
        "AppSettings", f("theme", &R::theme), f("language", &R::language),
        f("start_on_login", &R::start_on_login), f("minimize_to_tray", &R::minimize_to_tray),
        f("hub_mode", &R::hub_mode), f("preferred_builtin_region", &R::preferred_builtin_region),
        f("direct_listen_port", &R::direct_listen_port),
        f("enable_mdns_discovery", &R::enable_mdns_discovery),
        f("enable_p2p_hot_upgrade", &R::enable_p2p_hot_upgrade),
        f("enable_adaptive_fec", &R::enable_adaptive_fec),
        f("default_kelo_proxy_addr", &R::default_kelo_proxy_addr),
        f("preferred_codec", &R::preferred_codec), f("default_quality", &R::default_quality),
        f("max_fps", &R::max_fps), f("keymap_mode", &R::keymap_mode),
        f("enable_virtual_display", &R::enable_virtual_display),
        f("enable_audio_stream", &R::enable_audio_stream),
        f("enable_clipboard_sync", &R::enable_clipboard_sync),
        f("assist_enabled", &R::assist_enabled), f("auth_mode", &R::auth_mode),
        f("auto_rotate_temp_code", &R::auto_rotate_temp_code),
        f("require_confirm_lan_forward", &R::require_confirm_lan_forward),
        f("inbound_tunnel_scope", &R::inbound_tunnel_scope),
        f("inbound_tunnel_allowlist", &R::inbound_tunnel_allowlist),
        f("unattended_enabled", &R::unattended_enabled),
        f("unattended_secret_ref", &R::unattended_secret_ref), f("sync_enabled", &R::sync_enabled),
        f("sync_backend", &R::sync_backend), f("sync_endpoint", &R::sync_endpoint),
        f("auto_check_updates", &R::auto_check_updates),
        f("skipped_update_version", &R::skipped_update_version),
        f("last_update_etag", &R::last_update_etag),
        f("last_update_feed_url", &R::last_update_feed_url),
        f("cached_update_manifest_json", &R::cached_update_manifest_json),
        f("last_update_checked_at", &R::last_update_checked_at));
  }
};

// One saved port-forward rule of the daemon (table `port_forwards`). The column form writes
// times with "+00:00", the JSON form with "Z"; JSON always carries all eleven keys, and a
// missing `device_ref` reads as none.
struct PortForwardRecord {
  base::Uuid id;
  std::optional<base::Uuid> device_ref;  // the saved device the rule belongs to
  std::string label;
  protocol::ForwardDirection direction = protocol::ForwardDirection::Local;
  protocol::ForwardProto proto = protocol::ForwardProto::Tcp;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string target_host;
  std::uint16_t target_port = 0;
  bool allow_lan_exposure = false;
  base::UtcTime updated_at;

  // The rule it describes (without device_ref and updated_at).
  protocol::PortForwardRule to_rule() const;

  bool operator==(const PortForwardRecord&) const = default;

  friend constexpr auto json_schema(protocol::json::Tag<PortForwardRecord>) {
    using protocol::json::field;
    using R = PortForwardRecord;
    return protocol::json::record<R>(
        "PortForwardRecord", field("id", &R::id), field("device_ref", &R::device_ref),
        field("label", &R::label), field("direction", &R::direction), field("proto", &R::proto),
        field("bind_host", &R::bind_host), field("bind_port", &R::bind_port),
        field("target_host", &R::target_host), field("target_port", &R::target_port),
        field("allow_lan_exposure", &R::allow_lan_exposure), field("updated_at", &R::updated_at));
  }
};

// The settings key of the AppSettings record.
inline constexpr std::string_view kAppSettingsKey = "app_settings";

// Judges an opaque secret reference (credential_ref, access_key_ref, unattended_secret_ref):
// 1..=128 bytes once trimmed, no plaintext marker, a "vault:" / "keychain:" / "dpapi:" prefix,
// only [A-Za-z0-9-.:_]. Refusals are PlaintextSecretRejected.
StorageResult<void> validate_opaque_secret_ref(std::string_view ref);

// One connection behind one plain mutex, shared by reference counting. Every operation is a
// blocking call that holds the mutex for its whole duration; input checks run before it.
class StorageDb {
 public:
  // Creates a missing parent directory (0700), opens or creates the file (0600), applies the
  // pragmas, the schema and the column migrations.
  static StorageResult<std::shared_ptr<StorageDb>> open(const std::filesystem::path& path);

  StorageDb(const StorageDb&) = delete;
  StorageDb& operator=(const StorageDb&) = delete;

  // ---- devices ----
  // Favourites first, then by name in byte order.
  StorageResult<std::vector<DeviceRecord>> list_devices();
  // Refuses a credential_ref that is not an opaque reference before touching the database.
  StorageResult<void> upsert_device(const DeviceRecord& record);
  // Whether a row was deleted. Port-forward rules of the device stay, detached.
  StorageResult<bool> delete_device(const base::Uuid& id);

  // ---- trusted peers (keys matched trimmed and ASCII lower-cased) ----
  StorageResult<std::optional<TrustedPeerRecord>> get_trusted_peer(std::string_view pubkey_hex);
  // Newest added first.
  StorageResult<std::vector<TrustedPeerRecord>> list_trusted_peers();
  StorageResult<std::uint64_t> count_trusted_peers();
  // Keeps the first insertion's added_at, and the stored last_seen_at when the record has none.
  StorageResult<void> upsert_trusted_peer(const TrustedPeerRecord& record);
  StorageResult<void> touch_trusted_peer_last_seen(std::string_view pubkey_hex);
  StorageResult<bool> delete_trusted_peer(std::string_view pubkey_hex);

  // ---- hub and relay nodes ----
  // The default node first, then by name in byte order.
  StorageResult<std::vector<RelayNodeRecord>> list_relay_nodes();
  StorageResult<std::optional<RelayNodeRecord>> get_relay_node(const base::Uuid& id);
  // Refuses an access_key_ref that is not an opaque reference before touching the database.
  StorageResult<void> upsert_relay_node(const RelayNodeRecord& record);
  // All rows or none: one transaction, rolled back at the first failure.
  StorageResult<void> upsert_relay_nodes(std::span<const RelayNodeRecord> records);
  StorageResult<bool> delete_relay_node(const base::Uuid& id);

  // ---- port-forward rules ----
  // By label in byte order. Unknown words, bad UUIDs and dates in a row take fall-backs; a
  // wrongly typed column or a port outside 0..=65535 fails the whole listing.
  StorageResult<std::vector<PortForwardRecord>> list_port_forwards();
  // Inserts or replaces the row with the record's id, unchecked and with its own updated_at.
  StorageResult<void> upsert_port_forward(const PortForwardRecord& record);
  StorageResult<bool> delete_port_forward(const base::Uuid& id);

  // ---- audit log ----
  // Redacts message, peer id and path, stamps the current time; returns the new row id.
  StorageResult<std::int64_t> append_audit_log(std::string_view event_type,
                                               std::optional<std::string_view> peer_id,
                                               std::optional<std::string_view> path,
                                               std::string_view outcome, std::string_view message);
  // Newest first; the limit is clamped to 1..=1000.
  StorageResult<std::vector<AuditLogEntry>> list_audit_logs(std::uint64_t limit);

  // ---- settings ----
  // The stored record, or the defaults when none is stored. Without a stored hub_mode, stored
  // self-hosted hub nodes make it self_hosted (databases from before the setting existed).
  StorageResult<AppSettings> load_app_settings();
  StorageResult<void> save_app_settings(const AppSettings& settings);

  // ---- settings (raw) ----
  StorageResult<std::optional<std::string>> get_setting_raw(std::string_view key);
  // Refuses secret-looking keys (unless they end in "_ref") and PEM private keys in the value.
  StorageResult<void> set_setting_raw(std::string_view key, std::string_view value_json);

  // Number of statements currently kept by the connection's cache (at most 16).
  std::size_t cached_statement_count();

 private:
  explicit StorageDb(sqlite::Connection conn) : conn_(std::move(conn)) {}
  StorageResult<void> initialize();
  StorageResult<void> upsert_relay_node_locked(const RelayNodeRecord& record);

  std::mutex mu_;
  sqlite::Connection conn_;
};

}  // namespace tarnwick::storage
