#include "storage/db.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/time.hpp"
#include "storage/files.hpp"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA busy_timeout = 5000;";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  device_id TEXT,
  os TEXT NOT NULL,
  group_name TEXT NOT NULL DEFAULT '我的设备',
  is_favorite INTEGER NOT NULL DEFAULT 0,
  direct_addr TEXT,
  pubkey_fingerprint TEXT,
  mac_addr TEXT,
  credential_ref TEXT,
  last_path TEXT NOT NULL DEFAULT 'offline',
  last_rtt_ms REAL,
  last_seen_at TEXT,
  updated_at TEXT NOT NULL,
  hub_node_id TEXT
);
CREATE TABLE IF NOT EXISTS trusted_peers (
  pubkey_hex TEXT PRIMARY KEY,
  device_id TEXT,
  label TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  allowed_modes_json TEXT NOT NULL,
  added_at TEXT NOT NULL,
  allow_lan_bastion INTEGER NOT NULL DEFAULT 0,
  last_seen_at TEXT
);
CREATE TABLE IF NOT EXISTS port_forwards (
  id TEXT PRIMARY KEY,
  device_ref TEXT,
  label TEXT NOT NULL,
  direction TEXT NOT NULL,
  proto TEXT NOT NULL,
  bind_host TEXT NOT NULL DEFAULT '127.0.0.1',
  bind_port INTEGER NOT NULL,
  target_host TEXT NOT NULL,
  target_port INTEGER NOT NULL,
  allow_lan_exposure INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(device_ref) REFERENCES devices(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS relay_nodes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  signal_addr TEXT NOT NULL,
  relay_addr TEXT NOT NULL,
  server_pubkey TEXT NOT NULL,
  access_key_ref TEXT,
  use_kelo_proxy INTEGER NOT NULL DEFAULT 0,
  kelo_proxy_addr TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  last_latency_ms REAL,
  updated_at TEXT NOT NULL,
  hub_kind TEXT NOT NULL DEFAULT 'self_hosted',
  wss_url TEXT,
  region TEXT
);
CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  event_type TEXT NOT NULL,
  peer_id TEXT,
  path TEXT,
  outcome TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_logs_ts ON audit_logs(timestamp);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The only tables whose columns are ever inspected. Callers name one of these, never a text, so
// the one identifier formatted into SQL is always a fixed literal.
enum class MigratedTable { trusted_peers, relay_nodes, devices };

constexpr const char* table_name(MigratedTable t) {
  switch (t) {
    case MigratedTable::trusted_peers:
      return "trusted_peers";
    case MigratedTable::relay_nodes:
      return "relay_nodes";
    case MigratedTable::devices:
      return "devices";
  }
  return "";
}

StorageResult<std::set<std::string>> table_columns(sqlite::Connection& conn, MigratedTable t) {
  TW_TRY_ASSIGN(auto stmt, conn.prepare(std::string("PRAGMA table_info(") + table_name(t) + ")"));
  std::set<std::string> names;
  for (;;) {
    TW_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TW_TRY_ASSIGN(std::string name, stmt.text(1));
    names.insert(std::move(name));
  }
  return names;
}

struct ColumnMigration {
  MigratedTable table;
  const char* column;
  const char* sql;
};

// Grouped by table, in the order they are applied.
constexpr std::array<ColumnMigration, 6> kMigrations = {{
    {MigratedTable::trusted_peers, "allow_lan_bastion",
     "ALTER TABLE trusted_peers ADD COLUMN allow_lan_bastion INTEGER NOT NULL DEFAULT 0"},
    {MigratedTable::trusted_peers, "last_seen_at",
     "ALTER TABLE trusted_peers ADD COLUMN last_seen_at TEXT"},
    {MigratedTable::relay_nodes, "hub_kind",
     "ALTER TABLE relay_nodes ADD COLUMN hub_kind TEXT NOT NULL DEFAULT 'self_hosted'"},
    {MigratedTable::relay_nodes, "wss_url", "ALTER TABLE relay_nodes ADD COLUMN wss_url TEXT"},
    {MigratedTable::relay_nodes, "region", "ALTER TABLE relay_nodes ADD COLUMN region TEXT"},
    {MigratedTable::devices, "hub_node_id", "ALTER TABLE devices ADD COLUMN hub_node_id TEXT"},
}};

StorageResult<void> run_migrations(sqlite::Connection& conn) {
  std::optional<MigratedTable> current;
  std::set<std::string> columns;
  for (const auto& m : kMigrations) {
    if (current != m.table) {
      TW_TRY_ASSIGN(columns, table_columns(conn, m.table));
      current = m.table;
    }
    if (columns.contains(m.column)) continue;
    TW_TRY(conn.execute_batch(m.sql));
  }
  return {};
}

StorageResult<void> create_private_parent(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return {};
  TW_TRY(create_private_dirs(dir));
  ::chmod(dir.c_str(), 0700);  // the umask may have narrowed it further; failure is harmless
  return {};
}

std::string now_text() { return base::format_rfc3339(base::utc_now(), base::UtcSuffix::plus_zero); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 7> kRefMarkers = {
    "password=", "passwd=", "secret=", "token=", "private_key=", "-----begin", "bearer ",
};

constexpr std::array<std::string_view, 10> kSecretKeyWords = {
    "password", "passwd",    "passcode",   "private_key", "secret",
    "token",    "temp_code", "access_key", "passphrase",  "clipboard",
};

}  // namespace

StorageResult<void> validate_opaque_secret_ref(std::string_view ref) {
  const std::string_view t = trim(ref);
  auto reject = [](std::string text) {
    return std::unexpected(StorageError::plaintext_secret_rejected(std::move(text)));
  };
  if (t.empty() || t.size() > 128) return reject("credential reference must be 1..=128 chars");
  const std::string lower = ascii_lower(t);
  for (std::string_view marker : kRefMarkers) {
    if (lower.find(marker) != std::string::npos) {
      return reject("ref contains forbidden plaintext marker '" + std::string(marker) + "'");
    }
  }
  if (!t.starts_with("vault:") && !t.starts_with("keychain:") && !t.starts_with("dpapi:")) {
    return reject(
        "credential_ref must use an opaque vault prefix ('vault:', 'keychain:', or 'dpapi:')");
  }
  const bool allowed = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
  if (!allowed) return reject("credential_ref contains disallowed characters");
  return {};
}

// ---- opening ----

StorageResult<std::shared_ptr<StorageDb>> StorageDb::open(const std::filesystem::path& path) {
  TW_TRY(create_private_parent(path.parent_path()));
  TW_TRY_ASSIGN(auto conn, sqlite::Connection::open(path));
  ::chmod(path.c_str(), 0600);  // WAL side files keep SQLite's modes
  std::shared_ptr<StorageDb> db(new StorageDb(std::move(conn)));
  TW_TRY(db->initialize());
  return db;
}

StorageResult<void> StorageDb::initialize() {
  std::lock_guard lock(mu_);
  TW_TRY(conn_.execute_batch(kPragmas));
  TW_TRY(conn_.execute_batch(kSchema));
  return run_migrations(conn_);
}

std::size_t StorageDb::cached_statement_count() {
  std::lock_guard lock(mu_);
  return conn_.cached_statement_count();
}

// ---- settings ----

StorageResult<std::optional<std::string>> StorageDb::get_setting_raw(std::string_view key) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto stmt, conn_.prepare_cached("SELECT value_json FROM settings WHERE key = ?1"));
  TW_TRY(stmt.bind_text(1, key));
  TW_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  TW_TRY_ASSIGN(std::string value, stmt.text(0));
  return std::optional<std::string>(std::move(value));
}

StorageResult<void> StorageDb::set_setting_raw(std::string_view key, std::string_view value_json) {
  const std::string normalized = ascii_lower(trim(key));
  if (!normalized.ends_with("_ref")) {
    for (std::string_view word : kSecretKeyWords) {
      if (normalized.find(word) != std::string::npos) {
        return std::unexpected(StorageError::plaintext_secret_rejected(
            "setting key '" + std::string(key) + "' cannot store plaintext secrets"));
      }
    }
  }
  if (value_json.find("-----BEGIN") != std::string_view::npos &&
      value_json.find("PRIVATE KEY") != std::string_view::npos) {
    return std::unexpected(
        StorageError::plaintext_secret_rejected("PEM private key rejected from SQLite settings"));
  }
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto stmt, conn_.prepare("INSERT INTO settings (key, value_json, updated_at) "
                                         "VALUES (?1, ?2, ?3) "
                                         "ON CONFLICT(key) DO UPDATE SET "
                                         "value_json = excluded.value_json, "
                                         "updated_at = excluded.updated_at"));
  TW_TRY(stmt.bind_text(1, key));
  TW_TRY(stmt.bind_text(2, value_json));
  TW_TRY(stmt.bind_text(3, now_text()));
  return stmt.run();
}

}  // namespace tarnwick::storage
