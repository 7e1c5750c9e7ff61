#include "storage/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/time.hpp"
#include "crypto/security.hpp"
#include "storage/files.hpp"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

// The busy time-out comes first: switching to WAL takes a lock, and another connection to the
// same file (an engine still closing, a second process) may hold it for a moment.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = NORMAL;";

// Each statement is IF NOT EXISTS, so the whole text runs on every open and leaves existing tables
// as they are. A column added here therefore reaches new databases only; existing ones need a
// matching entry in `kMigrations`. Deleting a device clears `port_forwards.device_ref` through the
// foreign key, whereas `devices.hub_node_id` is plain text with no such link.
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

// The switch has no default, which lets a compiler warn when a new enumerator lacks its case.
constexpr const char* table_name(MigratedTable t) {
  switch (t) {
    case MigratedTable::trusted_peers:
      return "trusted_peers";
    case MigratedTable::relay_nodes:
      return "relay_nodes";
    case MigratedTable::devices:
      return "devices";
  }
  // Reached only if `t` holds a value outside the enumerators.
  return "";
}

StorageResult<std::set<std::string>> table_columns(sqlite::Connection& conn, MigratedTable t) {
  TW_TRY_ASSIGN(auto stmt, conn.prepare(std::string("PRAGMA table_info(") + table_name(t) + ")"));
  std::set<std::string> names;
  for (;;) {
    TW_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    // In the rows of `table_info`, column 0 is the position and column 1 the column's name.
    TW_TRY_ASSIGN(std::string name, stmt.text(1));
    names.insert(std::move(name));
  }
  return names;
}

// One column that older databases may lack. `column` is what is looked up and `sql` what is run
// when it is missing, so both must name the same column of `table`. SQLite adds a NOT NULL column
// only with a non-null default, which is also the value existing rows then show.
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

// SQLite has no ADD COLUMN IF NOT EXISTS, so the present columns are read first and only missing
// ones added. There is no surrounding transaction: if the third ALTER fails, the first two stay,
// and the next open skips them and resumes at the third.
StorageResult<void> run_migrations(sqlite::Connection& conn) {
  std::optional<MigratedTable> current;
  std::set<std::string> columns;
  for (const auto& m : kMigrations) {
    // Columns are read again only when the table changes, giving three reads for the six entries.
    // The set is not updated after an ALTER, which is fine while each column is listed once.
    if (current != m.table) {
      TW_TRY_ASSIGN(columns, table_columns(conn, m.table));
      current = m.table;
    }
    if (columns.contains(m.column)) continue;
    TW_TRY(conn.execute_batch(m.sql));
  }
  return {};
}

// Makes the directory only when it is missing; one that already exists keeps its mode. An empty
// `dir` comes from a bare file name such as `app.db`, where there is nothing to create.
StorageResult<void> create_private_parent(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return {};
  // If `fs::exists` failed with an error it returned false, so control arrives here too and the
  // creation attempt reports the trouble.
  TW_TRY(create_private_dirs(dir));
  ::chmod(dir.c_str(), 0700);  // the umask may have narrowed it further; failure is harmless
  return {};
}

// The database file, made or checked before SQLite opens it by name: never through a symbolic
// link (whose target would be made owner-only and written as a database), never anything but a
// regular file, and owner-only whatever the file-creation mask gave it. (SQLite's own refusal of
// links would refuse a link anywhere on the path, a linked home folder included; its side files
// it opens without following links.)
StorageResult<void> prepare_database_file(const fs::path& path) {
  // O_CREAT without O_EXCL accepts a file that is already there. A new one starts empty, which
  // SQLite takes as a fresh database. O_NONBLOCK keeps the open from hanging when the name belongs
  // to a FIFO with no writer; the type check below then refuses it.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  // Builds the error from an explicit code, because the wrong-type case has no failed system call
  // and so no `errno` of its own.
  const auto failed = [&](int err, std::string_view what) {
    return std::unexpected(StorageError::io(std::error_code(err, std::generic_category()),
                                            "database file " + path.string() + std::string(what)));
  };
  // ELOOP is how Linux reports that O_NOFOLLOW met a link as the last part of the path.
  if (!fd.valid()) return failed(errno, errno == ELOOP ? " is a symbolic link" : "");
  struct stat st {};
  // Type and mode are handled through the open descriptor, not the name, so both apply to the very
  // file that was opened even if the name is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed(errno, "");
  if (!S_ISREG(st.st_mode)) return failed(EINVAL, " is not a regular file");
  (void)::fchmod(fd.get(), 0600);  // another owner's file stays as it is; SQLite then decides
  return {};
}

// SQLite's side files of the database that are already there, owner-only like it (those it makes
// later take its mode). It never follows a link to one, and neither does this.
void restrict_side_files(const fs::path& path) {
  // `-wal` and `-shm` belong to WAL mode, `-journal` to the rollback journal in use before the
  // switch to WAL. For `app.db` the first name tried is `app.db-wal`.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path.string() + suffix;
    // No O_CREAT here: a side file that is absent must stay absent, and the failed open just moves
    // on to the next suffix.
    base::UniqueFd fd(::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      (void)::fchmod(fd.get(), 0600);
    }
  }
}

// Shares its UTC suffix with `db_time`. Times are stored as text and SQLite compares them as text,
// for instance in ORDER BY added_at, so mixing `Z` and `+00:00` would disturb comparisons.
std::string now_text() { return base::format_rfc3339(base::utc_now(), base::UtcSuffix::plus_zero); }

// White space in the Unicode sense, as every trimming rule of the stored records means it.
std::string_view trim(std::string_view s) { return protocol::trim_unicode_whitespace(s); }

using base::ascii_lower;

// Must be lower case, since `validate_opaque_secret_ref` searches a lowered copy of the reference.
constexpr std::array<std::string_view, 7> kRefMarkers = {
    "password=", "passwd=", "secret=", "token=", "private_key=", "-----begin", "bearer ",
};

// Lower case as well, and matched anywhere within a setting key, so a key like `clipboard_sync` is
// refused along with `clipboard`.
constexpr std::array<std::string_view, 10> kSecretKeyWords = {
    "password", "passwd",    "passcode",   "private_key", "secret",
    "token",    "temp_code", "access_key", "passphrase",  "clipboard",
};

// Whether `text` is a JSON object with `key` among its top-level keys (a probe; the record reader
// has already judged the text).
bool object_has_key(std::string_view text, std::string_view key) {
  // Walks the top level only, as `skip_value` passes over nested content: in {"a":{"hub_mode":1}}
  // the key `hub_mode` is not found. The walk stops at the first match, so whatever follows it is
  // not read.
  protocol::json::Reader r(text);
  if (r.peek() != '{' || !r.begin_object({"object"})) return false;
  for (;;) {
    std::string_view k;
    bool has = false;
    if (!r.next_key(k, has) || !has) return false;
    if (k == key) return true;
    if (!r.colon() || !r.skip_value()) return false;
  }
}

// ---- row mapping ----
// Rows may come from an older or foreign writer: unreadable values fall back instead of failing,
// except a NULL or wrongly typed column that the record needs, which is a Db error.

base::Uuid uuid_or_nil(const std::string& text) {
  // A damaged id gives the nil UUID, which keeps the row in listings. Several such rows would all
  // show the same nil id, so it does not identify a row.
  auto parsed = base::Uuid::parse(text);
  return parsed ? *parsed : base::Uuid{};
}

// An unreadable time reads as the moment of the call, so the same damaged row can give a different
// value on each read.
base::UtcTime time_or_now(const std::string& text) {
  auto parsed = base::parse_rfc3339(text);
  return parsed ? *parsed : base::utc_now();
}

std::string db_time(base::UtcTime t) { return base::format_rfc3339(t, base::UtcSuffix::plus_zero); }

// Overload for optional times: an empty one becomes NULL in the bound column. The inner call gets
// a plain `UtcTime` and so picks the overload above rather than itself.
std::optional<std::string> db_time(const std::optional<base::UtcTime>& t) {
  if (!t) return std::nullopt;
  return db_time(*t);
}

// SQLite stores REAL as a double. Every float is exactly representable as one, so a value written
// through this and read back through `narrow` is the same float.
std::optional<double> widen(std::optional<float> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// May round when another writer stored a double with more precision than a float holds.
std::optional<float> narrow(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// Keeps NULL and unreadable text apart: NULL gives an empty optional, while text that does not
// parse gives the current time through `time_or_now`.
StorageResult<std::optional<base::UtcTime>> optional_time(const sqlite::Statement& st, int col) {
  TW_TRY_ASSIGN(auto text, st.optional_text(col));
  if (!text) return std::optional<base::UtcTime>();
  return std::optional<base::UtcTime>(time_or_now(*text));
}

// A NULL fails the row here, because the column is read as required text; only text that does not
// parse falls back.
StorageResult<base::UtcTime> required_time(const sqlite::Statement& st, int col) {
  TW_TRY_ASSIGN(auto text, st.text(col));
  return time_or_now(text);
}

// Reads back the names the upserts write with `enum_name`. A name this build does not know,
// perhaps from a newer writer, gives `fallback` instead of losing the row.
template <class E>
E enum_or(const std::string& text, E fallback) {
  auto parsed = protocol::json::enum_from_name<E>(text);
  return parsed ? *parsed : fallback;
}

// The form in which peer keys are both stored and looked up: ` AB12 ` becomes `ab12`. Each method
// taking a peer key has to go through this, or it would miss the row that `upsert_trusted_peer`
// wrote.
std::string lower_key(std::string_view pubkey_hex) { return ascii_lower(trim(pubkey_hex)); }

// The indexes are positions in `kDeviceColumns`, not in the table, so a column inserted in the
// middle of that list shifts every index after it. Any column read that fails returns from the
// mapper at once and discards the partly filled record.
StorageResult<DeviceRecord> row_to_device(const sqlite::Statement& st) {
  DeviceRecord r;
  TW_TRY_ASSIGN(auto id, st.text(0));
  r.id = uuid_or_nil(id);
  TW_TRY_ASSIGN(r.name, st.text(1));
  TW_TRY_ASSIGN(r.device_id, st.optional_text(2));
  TW_TRY_ASSIGN(auto os, st.text(3));
  r.os = enum_or(os, protocol::OsKind::Unknown);
  TW_TRY_ASSIGN(r.group_name, st.text(4));
  TW_TRY_ASSIGN(r.is_favorite, st.flag(5));
  TW_TRY_ASSIGN(r.direct_addr, st.optional_text(6));
  TW_TRY_ASSIGN(r.pubkey_fingerprint, st.optional_text(7));
  TW_TRY_ASSIGN(r.mac_addr, st.optional_text(8));
  TW_TRY_ASSIGN(r.credential_ref, st.optional_text(9));
  TW_TRY_ASSIGN(auto last_path, st.text(10));
  r.last_path = enum_or(last_path, protocol::ConnectionPath::Offline);
  TW_TRY_ASSIGN(auto rtt, st.optional_real(11));
  r.last_rtt_ms = narrow(rtt);
  TW_TRY_ASSIGN(r.last_seen_at, optional_time(st, 12));
  TW_TRY_ASSIGN(r.updated_at, required_time(st, 13));
  TW_TRY_ASSIGN(r.hub_node_id, st.optional_text(14));
  return r;
}

// Indexes follow `kPeerColumns`.
StorageResult<TrustedPeerRecord> row_to_trusted_peer(const sqlite::Statement& st) {
  TrustedPeerRecord r;
  TW_TRY_ASSIGN(r.pubkey_hex, st.text(0));
  TW_TRY_ASSIGN(r.device_id, st.optional_text(1));
  TW_TRY_ASSIGN(r.label, st.text(2));
  TW_TRY_ASSIGN(r.fingerprint, st.text(3));
  TW_TRY_ASSIGN(auto modes, st.text(4));
  // The column itself must hold text, but text that is not a valid mode list is tolerated and
  // leaves `allowed_modes` as a new record has it.
  auto parsed = protocol::json::read<std::vector<protocol::SessionMode>>(modes);
  if (parsed) r.allowed_modes = std::move(*parsed);
  TW_TRY_ASSIGN(r.added_at, required_time(st, 5));
  TW_TRY_ASSIGN(r.allow_lan_bastion, st.flag(6));
  TW_TRY_ASSIGN(r.last_seen_at, optional_time(st, 7));
  return r;
}

// Indexes follow `kRelayColumns`. The columns that migrations add sit at the end of that list, at
// 11 to 13.
StorageResult<RelayNodeRecord> row_to_relay_node(const sqlite::Statement& st) {
  RelayNodeRecord r;
  TW_TRY_ASSIGN(auto id, st.text(0));
  r.id = uuid_or_nil(id);
  TW_TRY_ASSIGN(r.name, st.text(1));
  TW_TRY_ASSIGN(r.signal_addr, st.text(2));
  TW_TRY_ASSIGN(r.relay_addr, st.text(3));
  TW_TRY_ASSIGN(r.server_pubkey, st.text(4));
  TW_TRY_ASSIGN(r.access_key_ref, st.optional_text(5));
  TW_TRY_ASSIGN(r.use_kelo_proxy, st.flag(6));
  TW_TRY_ASSIGN(r.kelo_proxy_addr, st.optional_text(7));
  TW_TRY_ASSIGN(r.is_default, st.flag(8));
  TW_TRY_ASSIGN(auto latency, st.optional_real(9));
  r.last_latency_ms = narrow(latency);
  TW_TRY_ASSIGN(r.updated_at, required_time(st, 10));
  TW_TRY_ASSIGN(auto kind, st.optional_text(11));
  // Only a text that reads as built-in gives built_in; NULL and everything else self_hosted.
  r.hub_kind = kind && protocol::hub_kind_from_str_lossy(*kind) == protocol::HubKind::BuiltIn
                   ? protocol::HubKind::BuiltIn
                   : protocol::HubKind::SelfHosted;
  TW_TRY_ASSIGN(r.wss_url, st.optional_text(12));
  TW_TRY_ASSIGN(r.region, st.optional_text(13));
  return r;
}

// Indexes follow the SELECT in `list_audit_logs`, which is written out there rather than kept as a
// shared constant.
StorageResult<AuditLogEntry> row_to_audit_entry(const sqlite::Statement& st) {
  AuditLogEntry r;
  TW_TRY_ASSIGN(r.id, st.integer(0));
  TW_TRY_ASSIGN(r.timestamp, required_time(st, 1));
  TW_TRY_ASSIGN(r.event_type, st.text(2));
  TW_TRY_ASSIGN(r.peer_id, st.optional_text(3));
  TW_TRY_ASSIGN(r.path, st.optional_text(4));
  TW_TRY_ASSIGN(r.outcome, st.text(5));
  TW_TRY_ASSIGN(r.message, st.text(6));
  return r;
}

// Steps through every row of a bound statement.
template <class T, class Map>
StorageResult<std::vector<T>> collect(sqlite::Statement& st, Map map) {
  // One row that fails to map fails the whole call and the rows gathered so far are dropped. This
  // is why the mappers fall back on odd values wherever a record can do without the exact one.
  std::vector<T> out;
  for (;;) {
    TW_TRY_ASSIGN(bool row, st.step());
    if (!row) return out;
    TW_TRY_ASSIGN(T value, map(st));
    out.push_back(std::move(value));
  }
}

// Steps once only and ignores further rows, which suits lookups by primary key. A missing row is a
// success with an empty optional; an error means the query or the mapping failed.
template <class T, class Map>
StorageResult<std::optional<T>> first_row(sqlite::Statement& st, Map map) {
  TW_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<T>();
  TW_TRY_ASSIGN(T value, map(st));
  return std::optional<T>(std::move(value));
}

// A port column: an integer that fits 0..=65535, else the row fails.
StorageResult<std::uint16_t> port_column(const sqlite::Statement& st, int col) {
  // SQLite integers have 64 bits, so the range is checked before the cast. Without that, 70000
  // would wrap to 4464 and the rule would quietly use another port.
  TW_TRY_ASSIGN(std::int64_t v, st.integer(col));
  if (v < 0 || v > 65535) {
    constexpr int kSqliteMismatch = 20;  // SQLITE_MISMATCH
    return std::unexpected(StorageError::db(
        kSqliteMismatch,
        "Integer " + std::to_string(v) + " out of range at index " + std::to_string(col)));
  }
  return static_cast<std::uint16_t>(v);
}

// Indexes follow `kListPortForwards`. Unknown words for direction and protocol have a fallback,
// but the two ports have none: a wrong port fails the row.
StorageResult<PortForwardRecord> row_to_port_forward(const sqlite::Statement& st) {
  PortForwardRecord r;
  TW_TRY_ASSIGN(auto id, st.text(0));
  r.id = uuid_or_nil(id);
  TW_TRY_ASSIGN(auto device_ref, st.optional_text(1));
  if (device_ref) {
    // A reference that is not a UUID leaves `device_ref` empty, so the rule reads as one tied to
    // no device.
    if (auto parsed = base::Uuid::parse(*device_ref)) r.device_ref = *parsed;
  }
  TW_TRY_ASSIGN(r.label, st.text(2));
  TW_TRY_ASSIGN(auto direction, st.text(3));
  // Exact, case-sensitive match: only `remote` gives Remote, and `Remote` or any other text gives
  // Local.
  r.direction = direction == "remote" ? protocol::ForwardDirection::Remote
                                      : protocol::ForwardDirection::Local;
  TW_TRY_ASSIGN(auto proto, st.text(4));
  r.proto = proto == "udp" ? protocol::ForwardProto::Udp : protocol::ForwardProto::Tcp;
  TW_TRY_ASSIGN(r.bind_host, st.text(5));
  TW_TRY_ASSIGN(r.bind_port, port_column(st, 6));
  TW_TRY_ASSIGN(r.target_host, st.text(7));
  TW_TRY_ASSIGN(r.target_port, port_column(st, 8));
  TW_TRY_ASSIGN(r.allow_lan_exposure, st.flag(9));
  TW_TRY_ASSIGN(r.updated_at, required_time(st, 10));
  return r;
}

// Select head for devices, with columns in the order `row_to_device` reads them. The space at the
// end matters, because `sql` appends the tail directly.
constexpr const char* kDeviceColumns =
    "SELECT id, name, device_id, os, group_name, is_favorite, direct_addr, pubkey_fingerprint, "
    "mac_addr, credential_ref, last_path, last_rtt_ms, last_seen_at, updated_at, hub_node_id "
    "FROM devices ";

// Same scheme for `row_to_trusted_peer`: order and trailing space both count.
constexpr const char* kPeerColumns =
    "SELECT pubkey_hex, device_id, label, fingerprint, allowed_modes_json, added_at, "
    "allow_lan_bastion, last_seen_at FROM trusted_peers ";

// Same scheme for `row_to_relay_node`; `list_relay_nodes` and `get_relay_node` share it, so a
// change of order affects both.
constexpr const char* kRelayColumns =
    "SELECT id, name, signal_addr, relay_addr, server_pubkey, access_key_ref, use_kelo_proxy, "
    "kelo_proxy_addr, is_default, last_latency_ms, updated_at, hub_kind, wss_url, region "
    "FROM relay_nodes ";

// Joins a select head to a fixed tail such as `WHERE id = ?1`. Callers pass literals only; values
// go in through binding, not through this text.
std::string sql(const char* select, const char* tail) { return std::string(select) + tail; }

}  // namespace

// Checks the form of a reference, not whether the entry it names exists. `vault:hub-1` passes,
// `vault:token=abc` fails on its marker, `hub-1` on its prefix and `vault:a/b` on the slash. Error
// texts name the broken rule or the marker but do not repeat the reference, which might itself be
// a secret.
StorageResult<void> validate_opaque_secret_ref(std::string_view ref) {
  const std::string_view t = trim(ref);
  auto reject = [](std::string text) {
    return std::unexpected(StorageError::plaintext_secret_rejected(std::move(text)));
  };
  // The limit counts bytes after trimming, so 128 bytes pass and 129 do not.
  if (t.empty() || t.size() > 128) return reject("credential reference must be 1..=128 chars");
  const std::string lower = ascii_lower(t);
  // Runs before the character check, which would also refuse `=` and spaces, so that a pasted
  // secret gets the more telling message.
  for (std::string_view marker : kRefMarkers) {
    if (lower.find(marker) != std::string::npos) {
      return reject("ref contains forbidden plaintext marker '" + std::string(marker) + "'");
    }
  }
  // Compared with the original text, not the lowered copy, so prefixes are case-sensitive:
  // `Vault:x` is refused.
  if (!t.starts_with("vault:") && !t.starts_with("keychain:") && !t.starts_with("dpapi:")) {
    return reject(
        "credential_ref must use an opaque vault prefix ('vault:', 'keychain:', or 'dpapi:')");
  }
  // ASCII ranges are spelled out so that the result does not depend on the locale, as `isalnum`
  // would.
  const bool allowed = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
  if (!allowed) return reject("credential_ref contains disallowed characters");
  return {};
}

// ---- opening ----

StorageResult<std::shared_ptr<StorageDb>> StorageDb::open(const std::filesystem::path& path) {
  // The order matters. The directory must exist before the file can be made in it, and modes are
  // tightened before SQLite opens anything, because side files it creates later take the database
  // file's mode.
  TW_TRY(create_private_parent(path.parent_path()));
  TW_TRY(prepare_database_file(path));
  restrict_side_files(path);
  TW_TRY_ASSIGN(auto conn, sqlite::Connection::open(path));
  std::shared_ptr<StorageDb> db(new StorageDb(std::move(conn)));
  // The object is returned only once this has succeeded, so a caller never holds a database
  // without its schema. On failure the shared pointer goes out of scope and destroys the object
  // along with its connection.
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
  // Locals are destroyed in reverse order, so a statement declared after the lock is released
  // while the mutex is still held. Keep that order in each method here, since finishing a
  // statement touches the shared connection.
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto stmt, conn_.prepare_cached("SELECT value_json FROM settings WHERE key = ?1"));
  TW_TRY(stmt.bind_text(1, key));
  TW_TRY_ASSIGN(bool row, stmt.step());
  // An unset key is an empty optional, not an error.
  if (!row) return std::optional<std::string>();
  TW_TRY_ASSIGN(std::string value, stmt.text(0));
  return std::optional<std::string>(std::move(value));
}

// Refuses likely secrets before storing anything. The key is judged in trimmed, lowered form, but
// the row is written under the key exactly as passed, which is also how `get_setting_raw` looks it
// up.
StorageResult<void> StorageDb::set_setting_raw(std::string_view key, std::string_view value_json) {
  const std::string normalized = ascii_lower(trim(key));
  // Keys ending in `_ref` hold references and skip the word list: `access_key_ref` is accepted
  // although it contains `access_key`, while `Hub_Token` is lowered to `hub_token` and refused for
  // `token`.
  if (!normalized.ends_with("_ref")) {
    for (std::string_view word : kSecretKeyWords) {
      if (normalized.find(word) != std::string::npos) {
        return std::unexpected(StorageError::plaintext_secret_rejected(
            "setting key '" + std::string(key) + "' cannot store plaintext secrets"));
      }
    }
  }
  // Both fragments are required, so a PEM certificate, which has the BEGIN line but no private key
  // label, is still accepted.
  if (value_json.find("-----BEGIN") != std::string_view::npos &&
      value_json.find("PRIVATE KEY") != std::string_view::npos) {
    return std::unexpected(
        StorageError::plaintext_secret_rejected("PEM private key rejected from SQLite settings"));
  }
  std::lock_guard lock(mu_);
  // A second write to the same key updates its row in place, so each key has one value and one
  // update time.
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

// Without a stored row the result starts from a default `AppSettings`, whereas a stored text that
// does not parse is an error and not a silent reset. The mode derived below is only returned, not
// saved, so it is worked out again on each load until settings containing `hub_mode` are stored.
StorageResult<AppSettings> StorageDb::load_app_settings() {
  TW_TRY_ASSIGN(auto stored, get_setting_raw(kAppSettingsKey));
  AppSettings settings;
  bool has_hub_mode = false;
  if (stored) {
    auto parsed = protocol::json::read<AppSettings>(*stored);
    if (!parsed) return std::unexpected(StorageError(parsed.error()));
    settings = std::move(*parsed);
    // Looks at the raw text, since what matters is whether the key was actually stored, not which
    // value the parsed struct ended up with.
    has_hub_mode = object_has_key(*stored, "hub_mode");
  }
  if (has_hub_mode) return settings;

  // Databases from before hub_mode existed: a stored self-hosted hub means that mode.
  std::lock_guard lock(mu_);
  // Any relay row whose kind is not `built_in` counts. With one `built_in` and one `self_hosted`
  // row the count is 1 and the mode becomes SelfHosted.
  auto count = [&]() -> StorageResult<std::int64_t> {
    TW_TRY_ASSIGN(auto stmt,
                  conn_.prepare("SELECT COUNT(*) FROM relay_nodes WHERE hub_kind != 'built_in'"));
    TW_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return 0;
    return stmt.integer(0);
  }();
  // A failed count is deliberately not returned as an error: the settings were read, and
  // `hub_mode` simply stays as it was.
  if (count && *count >= 1) settings.hub_mode = protocol::HubMode::SelfHosted;
  return settings;
}

// The reference is checked here because `set_setting_raw` sees just one JSON text and its key. No
// lock is taken in this method; the call at the end takes it.
StorageResult<void> StorageDb::save_app_settings(const AppSettings& settings) {
  if (settings.unattended_secret_ref) {
    TW_TRY(validate_opaque_secret_ref(*settings.unattended_secret_ref));
  }
  return set_setting_raw(kAppSettingsKey, protocol::json::write(settings));
}

// ---- devices ----

StorageResult<std::vector<DeviceRecord>> StorageDb::list_devices() {
  std::lock_guard lock(mu_);
  // Favourites are stored as 1 and sort before 0. Names compare by SQLite's default binary
  // collation, so `Zed` comes before `alpha`.
  TW_TRY_ASSIGN(auto st,
                conn_.prepare_cached(sql(kDeviceColumns, "ORDER BY is_favorite DESC, name ASC")));
  return collect<DeviceRecord>(st, row_to_device);
}

// Replaces the whole record: an empty optional is bound as NULL and clears the stored value,
// unlike `last_seen_at` in `upsert_trusted_peer`. Callers changing one field must pass the other
// fields filled in too.
StorageResult<void> StorageDb::upsert_device(const DeviceRecord& r) {
  // Done before the lock and the statement, so a refused reference leaves the row untouched.
  if (r.credential_ref) TW_TRY(validate_opaque_secret_ref(*r.credential_ref));
  std::lock_guard lock(mu_);
  // DO UPDATE keeps the existing row. INSERT OR REPLACE would delete and reinsert it, and that
  // delete would set `device_ref` to NULL in every port-forward rule of the device.
  TW_TRY_ASSIGN(auto st,
                conn_.prepare("INSERT INTO devices (id, name, device_id, os, group_name, "
                              "is_favorite, direct_addr, pubkey_fingerprint, mac_addr, "
                              "credential_ref, last_path, last_rtt_ms, last_seen_at, updated_at, "
                              "hub_node_id) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                              "?14, ?15) "
                              "ON CONFLICT(id) DO UPDATE SET "
                              "name = excluded.name, device_id = excluded.device_id, "
                              "os = excluded.os, group_name = excluded.group_name, "
                              "is_favorite = excluded.is_favorite, "
                              "direct_addr = excluded.direct_addr, "
                              "pubkey_fingerprint = excluded.pubkey_fingerprint, "
                              "mac_addr = excluded.mac_addr, "
                              "credential_ref = excluded.credential_ref, "
                              "last_path = excluded.last_path, "
                              "last_rtt_ms = excluded.last_rtt_ms, "
                              "last_seen_at = excluded.last_seen_at, "
                              "updated_at = excluded.updated_at, "
                              "hub_node_id = excluded.hub_node_id"));
  TW_TRY(st.bind_text(1, r.id.to_string()));
  TW_TRY(st.bind_text(2, r.name));
  TW_TRY(st.bind_optional_text(3, r.device_id));
  TW_TRY(st.bind_text(4, protocol::json::enum_name(r.os)));
  TW_TRY(st.bind_text(5, r.group_name));
  TW_TRY(st.bind_int(6, r.is_favorite ? 1 : 0));
  TW_TRY(st.bind_optional_text(7, r.direct_addr));
  TW_TRY(st.bind_optional_text(8, r.pubkey_fingerprint));
  TW_TRY(st.bind_optional_text(9, r.mac_addr));
  TW_TRY(st.bind_optional_text(10, r.credential_ref));
  TW_TRY(st.bind_text(11, protocol::json::enum_name(r.last_path)));
  TW_TRY(st.bind_optional_real(12, widen(r.last_rtt_ms)));
  TW_TRY(st.bind_optional_text(13, db_time(r.last_seen_at)));
  TW_TRY(st.bind_text(14, db_time(r.updated_at)));
  TW_TRY(st.bind_optional_text(15, r.hub_node_id));
  return st.run();
}

// Rules that pointed to the device survive with a NULL `device_ref`, through the foreign key's ON
// DELETE SET NULL.
StorageResult<bool> StorageDb::delete_device(const base::Uuid& id) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare("DELETE FROM devices WHERE id = ?1"));
  TW_TRY(st.bind_text(1, id.to_string()));
  TW_TRY(st.run());
  // Counts rows deleted by the statement itself, not those altered by foreign-key actions, so true
  // means the device existed. The count belongs to the connection and must be read under the same
  // lock as the delete.
  return conn_.changes() > 0;
}

// ---- trusted peers ----

StorageResult<std::optional<TrustedPeerRecord>> StorageDb::get_trusted_peer(
    std::string_view pubkey_hex) {
  // Normalised as in `upsert_trusted_peer`, so callers may pass the key in any letter case or with
  // surrounding white space.
  const std::string key = lower_key(pubkey_hex);
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare_cached(sql(kPeerColumns, "WHERE pubkey_hex = ?1")));
  TW_TRY(st.bind_text(1, key));
  return first_row<TrustedPeerRecord>(st, row_to_trusted_peer);
}

StorageResult<std::vector<TrustedPeerRecord>> StorageDb::list_trusted_peers() {
  std::lock_guard lock(mu_);
  // Newest first, by comparing the stored time texts.
  TW_TRY_ASSIGN(auto st, conn_.prepare_cached(sql(kPeerColumns, "ORDER BY added_at DESC")));
  return collect<TrustedPeerRecord>(st, row_to_trusted_peer);
}

StorageResult<std::uint64_t> StorageDb::count_trusted_peers() {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare_cached("SELECT COUNT(*) FROM trusted_peers"));
  TW_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::uint64_t{0};
  TW_TRY_ASSIGN(std::int64_t n, st.integer(0));
  // The floor at zero guards the cast, as a negative number would turn into a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

// Adds a peer or refreshes a known one. On conflict `added_at` is left out of the update, so the
// time of first trust survives; the value in `r` counts only for a new row.
StorageResult<void> StorageDb::upsert_trusted_peer(const TrustedPeerRecord& r) {
  const std::string key = lower_key(r.pubkey_hex);
  std::lock_guard lock(mu_);
  const std::string modes = protocol::json::write(r.allowed_modes);
  // COALESCE keeps the stored `last_seen_at` when the record has none: with 10:00 stored, an empty
  // value leaves 10:00 and 11:00 replaces it. Editing a label therefore does not erase when the
  // peer was last seen.
  TW_TRY_ASSIGN(auto st,
                conn_.prepare("INSERT INTO trusted_peers (pubkey_hex, device_id, label, "
                              "fingerprint, allowed_modes_json, added_at, allow_lan_bastion, "
                              "last_seen_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                              "ON CONFLICT(pubkey_hex) DO UPDATE SET "
                              "device_id = excluded.device_id, label = excluded.label, "
                              "fingerprint = excluded.fingerprint, "
                              "allowed_modes_json = excluded.allowed_modes_json, "
                              "allow_lan_bastion = excluded.allow_lan_bastion, "
                              "last_seen_at = COALESCE(excluded.last_seen_at, "
                              "trusted_peers.last_seen_at)"));
  TW_TRY(st.bind_text(1, key));
  TW_TRY(st.bind_optional_text(2, r.device_id));
  TW_TRY(st.bind_text(3, r.label));
  TW_TRY(st.bind_text(4, r.fingerprint));
  TW_TRY(st.bind_text(5, modes));
  TW_TRY(st.bind_text(6, db_time(r.added_at)));
  TW_TRY(st.bind_int(7, r.allow_lan_bastion ? 1 : 0));
  TW_TRY(st.bind_optional_text(8, db_time(r.last_seen_at)));
  return st.run();
}

// An unknown key matches no row and still returns success; this call never creates a peer.
StorageResult<void> StorageDb::touch_trusted_peer_last_seen(std::string_view pubkey_hex) {
  const std::string key = lower_key(pubkey_hex);
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st,
                conn_.prepare("UPDATE trusted_peers SET last_seen_at = ?1 WHERE pubkey_hex = ?2"));
  TW_TRY(st.bind_text(1, now_text()));
  TW_TRY(st.bind_text(2, key));
  return st.run();
}

StorageResult<bool> StorageDb::delete_trusted_peer(std::string_view pubkey_hex) {
  const std::string key = lower_key(pubkey_hex);
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare("DELETE FROM trusted_peers WHERE pubkey_hex = ?1"));
  TW_TRY(st.bind_text(1, key));
  TW_TRY(st.run());
  // False means no peer had that key, which is not an error.
  return conn_.changes() > 0;
}

// ---- hub and relay nodes ----

StorageResult<std::vector<RelayNodeRecord>> StorageDb::list_relay_nodes() {
  std::lock_guard lock(mu_);
  // Rows marked as default come first, then the rest by name.
  TW_TRY_ASSIGN(auto st, conn_.prepare(sql(kRelayColumns, "ORDER BY is_default DESC, name ASC")));
  return collect<RelayNodeRecord>(st, row_to_relay_node);
}

StorageResult<std::optional<RelayNodeRecord>> StorageDb::get_relay_node(const base::Uuid& id) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare_cached(sql(kRelayColumns, "WHERE id = ?1")));
  TW_TRY(st.bind_text(1, id.to_string()));
  return first_row<RelayNodeRecord>(st, row_to_relay_node);
}

// The single-row form: with no explicit transaction open, SQLite commits the statement by itself.
StorageResult<void> StorageDb::upsert_relay_node(const RelayNodeRecord& r) {
  if (r.access_key_ref) TW_TRY(validate_opaque_secret_ref(*r.access_key_ref));
  std::lock_guard lock(mu_);
  return upsert_relay_node_locked(r);
}

// Stores all records or none. If the same id occurs twice, the later record wins, as each is an
// upsert in list order.
StorageResult<void> StorageDb::upsert_relay_nodes(std::span<const RelayNodeRecord> records) {
  // All references are checked before the transaction starts, so a bad one in the last record
  // costs no rollback.
  for (const auto& r : records) {
    if (r.access_key_ref) TW_TRY(validate_opaque_secret_ref(*r.access_key_ref));
  }
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at once. Waiting for another writer, or giving up on it, thus
  // happens here rather than after some rows are already written.
  TW_TRY(conn_.execute_batch("BEGIN IMMEDIATE"));
  for (const auto& r : records) {
    // The caller gets the upsert's error; the outcome of the rollback is dropped so that it cannot
    // hide the cause.
    if (auto done = upsert_relay_node_locked(r); !done) {
      (void)conn_.execute_batch("ROLLBACK");
      return done;
    }
  }
  // A COMMIT refused because the database is busy leaves the transaction open. Without the
  // rollback, the next BEGIN on this shared connection would fail.
  if (auto committed = conn_.execute_batch("COMMIT"); !committed) {
    (void)conn_.execute_batch("ROLLBACK");
    return committed;
  }
  return {};
}

// The caller must hold `mu_` and have checked `access_key_ref`; neither is done here. It opens no
// transaction, so it serves both the single upsert and the batch.
StorageResult<void> StorageDb::upsert_relay_node_locked(const RelayNodeRecord& r) {
  TW_TRY_ASSIGN(auto st,
                conn_.prepare("INSERT INTO relay_nodes (id, name, signal_addr, relay_addr, "
                              "server_pubkey, access_key_ref, use_kelo_proxy, kelo_proxy_addr, "
                              "is_default, last_latency_ms, updated_at, hub_kind, wss_url, region) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                              "?14) "
                              "ON CONFLICT(id) DO UPDATE SET "
                              "name = excluded.name, signal_addr = excluded.signal_addr, "
                              "relay_addr = excluded.relay_addr, "
                              "server_pubkey = excluded.server_pubkey, "
                              "access_key_ref = excluded.access_key_ref, "
                              "use_kelo_proxy = excluded.use_kelo_proxy, "
                              "kelo_proxy_addr = excluded.kelo_proxy_addr, "
                              "is_default = excluded.is_default, "
                              "last_latency_ms = excluded.last_latency_ms, "
                              "updated_at = excluded.updated_at, hub_kind = excluded.hub_kind, "
                              "wss_url = excluded.wss_url, region = excluded.region"));
  TW_TRY(st.bind_text(1, r.id.to_string()));
  TW_TRY(st.bind_text(2, r.name));
  TW_TRY(st.bind_text(3, r.signal_addr));
  TW_TRY(st.bind_text(4, r.relay_addr));
  TW_TRY(st.bind_text(5, r.server_pubkey));
  TW_TRY(st.bind_optional_text(6, r.access_key_ref));
  TW_TRY(st.bind_int(7, r.use_kelo_proxy ? 1 : 0));
  TW_TRY(st.bind_optional_text(8, r.kelo_proxy_addr));
  TW_TRY(st.bind_int(9, r.is_default ? 1 : 0));
  TW_TRY(st.bind_optional_real(10, widen(r.last_latency_ms)));
  TW_TRY(st.bind_text(11, db_time(r.updated_at)));
  // `load_app_settings` compares this column with the literal `built_in`, so the enum's name and
  // that literal have to stay in step.
  TW_TRY(st.bind_text(12, protocol::json::enum_name(r.hub_kind)));
  TW_TRY(st.bind_optional_text(13, r.wss_url));
  TW_TRY(st.bind_optional_text(14, r.region));
  return st.run();
}

// Devices whose `hub_node_id` names this node are not touched, as that column has no foreign key.
StorageResult<bool> StorageDb::delete_relay_node(const base::Uuid& id) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare("DELETE FROM relay_nodes WHERE id = ?1"));
  TW_TRY(st.bind_text(1, id.to_string()));
  TW_TRY(st.run());
  return conn_.changes() > 0;
}

// ---- port-forward rules ----

// Statement texts kept as the daemon has always sent them (line breaks and indentation too).
constexpr const char* kListPortForwards =
    R"(SELECT id, device_ref, label, direction, proto, bind_host, bind_port,
                    target_host, target_port, allow_lan_exposure, updated_at
             FROM port_forwards ORDER BY label ASC)";
// Parameters ?1 to ?11 follow the column list, and `upsert_port_forward` binds them by those
// numbers. A new column must be added to the list, the values, the update part and the binds
// together.
constexpr const char* kUpsertPortForward = R"(INSERT INTO port_forwards (
                id, device_ref, label, direction, proto, bind_host, bind_port,
                target_host, target_port, allow_lan_exposure, updated_at
             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
             ON CONFLICT(id) DO UPDATE SET
                device_ref = excluded.device_ref,
                label = excluded.label,
                direction = excluded.direction,
                proto = excluded.proto,
                bind_host = excluded.bind_host,
                bind_port = excluded.bind_port,
                target_host = excluded.target_host,
                target_port = excluded.target_port,
                allow_lan_exposure = excluded.allow_lan_exposure,
                updated_at = excluded.updated_at)";

// A single rule with a port outside 0..=65535 fails the whole listing, as `row_to_port_forward`
// does not replace bad ports.
StorageResult<std::vector<PortForwardRecord>> StorageDb::list_port_forwards() {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare(kListPortForwards));
  return collect<PortForwardRecord>(st, row_to_port_forward);
}

// With foreign keys enforced, a `device_ref` naming no row in `devices` makes `run` fail. The
// device has to be stored before its rules.
StorageResult<void> StorageDb::upsert_port_forward(const PortForwardRecord& r) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare(kUpsertPortForward));
  TW_TRY(st.bind_text(1, r.id.to_string()));
  if (r.device_ref) {
    TW_TRY(st.bind_text(2, r.device_ref->to_string()));
  } else {
    TW_TRY(st.bind_null(2));
  }
  TW_TRY(st.bind_text(3, r.label));
  // `row_to_port_forward` recognises just `remote` and `udp`, so a changed enum name would read
  // back as Local or Tcp without an error.
  TW_TRY(st.bind_text(4, protocol::json::enum_name(r.direction)));
  TW_TRY(st.bind_text(5, protocol::json::enum_name(r.proto)));
  TW_TRY(st.bind_text(6, r.bind_host));
  TW_TRY(st.bind_int(7, r.bind_port));
  TW_TRY(st.bind_text(8, r.target_host));
  TW_TRY(st.bind_int(9, r.target_port));
  TW_TRY(st.bind_int(10, r.allow_lan_exposure ? 1 : 0));
  TW_TRY(st.bind_text(11, db_time(r.updated_at)));
  return st.run();
}

StorageResult<bool> StorageDb::delete_port_forward(const base::Uuid& id) {
  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st, conn_.prepare("DELETE FROM port_forwards WHERE id = ?1"));
  TW_TRY(st.bind_text(1, id.to_string()));
  TW_TRY(st.run());
  // True only if a rule with this id was there.
  return conn_.changes() > 0;
}

// ---- audit log ----

StorageResult<std::int64_t> StorageDb::append_audit_log(std::string_view event_type,
                                                        std::optional<std::string_view> peer_id,
                                                        std::optional<std::string_view> path,
                                                        std::string_view outcome,
                                                        std::string_view message) {
  // Keeps an absent value absent, so it is stored as NULL rather than as redacted text.
  auto redact = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return crypto::SecretRedactor::redact(*v);
  };
  // Redaction covers the message, peer and path, and runs before the lock so that other callers
  // are not held up by it. `event_type` and `outcome` are stored as given, so callers should pass
  // fixed words there.
  const std::string clean_message = crypto::SecretRedactor::redact(message);
  const std::optional<std::string> clean_peer = redact(peer_id);
  const std::optional<std::string> clean_path = redact(path);
  // Taken before waiting for the lock, so two threads may store times slightly out of step with
  // their ids. The id gives the order of insertion.
  const std::string timestamp = now_text();

  std::lock_guard lock(mu_);
  TW_TRY_ASSIGN(auto st,
                conn_.prepare("INSERT INTO audit_logs (timestamp, event_type, peer_id, path, "
                              "outcome, message) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TW_TRY(st.bind_text(1, timestamp));
  TW_TRY(st.bind_text(2, event_type));
  TW_TRY(st.bind_optional_text(3, clean_peer));
  TW_TRY(st.bind_optional_text(4, clean_path));
  TW_TRY(st.bind_text(5, outcome));
  TW_TRY(st.bind_text(6, clean_message));
  TW_TRY(st.run());
  // The last row id belongs to the connection; read after unlocking, it could be that of another
  // thread's insert.
  return conn_.last_insert_rowid();
}

StorageResult<std::vector<AuditLogEntry>> StorageDb::list_audit_logs(std::uint64_t limit) {
  // 0 becomes 1 and 5000 becomes 1000. Clamping comes before the cast because a huge unsigned
  // value would turn negative, and SQLite treats a negative LIMIT as no limit.
  const std::int64_t clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 1000));
  std::lock_guard lock(mu_);
  // AUTOINCREMENT never reuses ids, so descending id means newest insertion first, even if the
  // clock was set back.
  TW_TRY_ASSIGN(auto st, conn_.prepare_cached(
                             "SELECT id, timestamp, event_type, peer_id, path, outcome, message "
                             "FROM audit_logs ORDER BY id DESC LIMIT ?1"));
  TW_TRY(st.bind_int(1, clamped));
  return collect<AuditLogEntry>(st, row_to_audit_entry);
}

// Leaves out `device_ref` and `updated_at`, which matter to storage and not to the rule itself.
// Designated initialisers must follow the declaration order of `PortForwardRule`, so reordering
// its members breaks this at compile time.
protocol::PortForwardRule PortForwardRecord::to_rule() const {
  return protocol::PortForwardRule{
      .id = id,
      .label = label,
      .direction = direction,
      .proto = proto,
      .bind_host = bind_host,
      .bind_port = bind_port,
      .target_host = target_host,
      .target_port = target_port,
      .allow_lan_exposure = allow_lan_exposure,
  };
}

}  // namespace tarnwick::storage
