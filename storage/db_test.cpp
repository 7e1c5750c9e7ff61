#include "storage/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "protocol/json.hpp"
#include "protocol/wire.hpp"

#include "tests/support/temp_dir.hpp"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::UtcTime;
using base::Uuid;
using protocol::ConnectionPath;
using protocol::HubKind;
using protocol::HubMode;
using protocol::OsKind;
using protocol::SessionMode;

UtcTime at(const char* text) { return base::parse_rfc3339(text).value(); }

Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

DeviceRecord sample_device(const char* id, std::string name) {
  DeviceRecord r;
  r.id = uuid(id);
  r.name = std::move(name);
  r.os = OsKind::Linux;
  r.group_name = "我的设备";
  r.updated_at = at("2025-03-01T10:00:00Z");
  return r;
}

RelayNodeRecord sample_node(const char* id, std::string name) {
  RelayNodeRecord r;
  r.id = uuid(id);
  r.name = std::move(name);
  r.signal_addr = "hub.example.net:28416";
  r.relay_addr = "hub.example.net:28417";
  r.server_pubkey = std::string(64, 'a');
  r.updated_at = at("2025-03-01T10:00:00Z");
  return r;
}

TrustedPeerRecord sample_peer(std::string key, const char* added) {
  TrustedPeerRecord r;
  r.pubkey_hex = std::move(key);
  r.label = "laptop";
  r.fingerprint = "0123456789abcdef01234567";
  r.allowed_modes = {SessionMode::Control, SessionMode::View};
  r.added_at = at(added);
  return r;
}

using test_support::TempDir;

using test_support::mode_of;

// A second, independent connection for looking at (and tampering with) the file from outside.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
  }
  // First column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::vector<std::string> out;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto v = column(sql);
    return v.empty() ? "<no row>" : v.front();
  }
  std::set<std::string> columns_of(const std::string& table) {
    auto v = column("SELECT name FROM pragma_table_info('" + table + "')");
    return {v.begin(), v.end()};
  }

 private:
  sqlite3* db_ = nullptr;
};

class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = StorageDb::open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
  }
  TempDir tmp;
  fs::path path = tmp.path() / "tarnwick.db";
  std::shared_ptr<StorageDb> db;
};

// ---- errors ----

TEST(StorageErrorText, EveryKindShowsItsFixedText) {
  struct Case {
    StorageError error;
    StorageError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StorageError::db(5, "database is locked"), StorageError::Kind::db,
       "SQLite error: database is locked"},
      {StorageError(crypto::CryptoError::aead()), StorageError::Kind::crypto,
       "cryptography error: " + crypto::CryptoError::aead().message()},
      {StorageError::protocol("unknown channel id: 9"), StorageError::Kind::protocol,
       "protocol error: unknown channel id: 9"},
      {StorageError::serialization("expected value at line 1 column 1"),
       StorageError::Kind::serialization, "serialization error: expected value at line 1 column 1"},
      {StorageError::io(std::make_error_code(std::errc::permission_denied)), StorageError::Kind::io,
       "I/O error: " + std::make_error_code(std::errc::permission_denied).message()},
      {StorageError::vault("x"), StorageError::Kind::vault, "credential vault error: x"},
      {StorageError::plaintext_secret_rejected("why"),
       StorageError::Kind::plaintext_secret_rejected,
       "security redline: plaintext secret rejected from SQLite storage (why)"},
      {StorageError::not_found("device 1"), StorageError::Kind::not_found,
       "record not found: device 1"},
      {StorageError::sync_error("later"), StorageError::Kind::sync_error, "sync error: later"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  EXPECT_EQ(StorageError(crypto::CryptoError::aead()).crypto_error(), crypto::CryptoError::aead());
  const auto wire = protocol::ProtocolError::unknown_channel(9);
  const StorageError wrapped = wire;
  EXPECT_EQ(wrapped.kind(), StorageError::Kind::protocol);
  EXPECT_EQ(wrapped.message(), "protocol error: " + wire.message());
  ASSERT_NE(wrapped.protocol_error(), nullptr);
  EXPECT_EQ(*wrapped.protocol_error(), wire);
  const auto json_error = protocol::json::read<AppSettings>("[1]").error();
  const StorageError serialization = json_error;
  EXPECT_EQ(serialization.message(), "serialization error: " + json_error.message());
}

// ---- opening ----

TEST(DbOpen, CreatesMissingParentsPrivateAndTheFile0600) {
  TempDir tmp;
  const fs::path path = tmp.path() / "a" / "b" / "tarnwick.db";
  auto db = StorageDb::open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(DbOpen, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0751);
  ASSERT_TRUE(StorageDb::open(tmp.path() / "tarnwick.db"));
  EXPECT_EQ(mode_of(tmp.path()), 0751u);
  EXPECT_EQ(mode_of(tmp.path() / "tarnwick.db"), 0600u);
}

// Another connection holding the file's lock for a moment (an engine still closing, a second
// process) delays an open; it does not fail it.
TEST(DbOpen, WaitsForAMomentaryLockHeldByAnotherConnection) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tarnwick.db";
  RawDb other(path);
  other.exec("CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT;");
  });
  auto db = StorageDb::open(path);
  release.join();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE((*db)->get_setting_raw("anything"));
}

// Opened by name, the file is never reached through a symbolic link (one planted there would have
// its target made owner-only and written as a database), nor is anything but a regular file.
// A database and its side files already there are made owner-only.
TEST(DbOpen, NeverThroughALinkAndOwnerOnlyWithItsSideFiles) {
  TempDir tmp;
  const fs::path target = tmp.path() / "precious";
  std::ofstream(target) << "precious bytes";
  ::chmod(target.c_str(), 0644);
  fs::create_directory(tmp.path() / "linked");
  fs::create_symlink(target, tmp.path() / "linked" / "tarnwick.db");
  auto linked = StorageDb::open(tmp.path() / "linked" / "tarnwick.db");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), StorageError::Kind::io);
  EXPECT_EQ(linked.error().message(), "I/O error: database file " +
                                          (tmp.path() / "linked" / "tarnwick.db").string() +
                                          " is a symbolic link: Too many levels of symbolic links");
  EXPECT_EQ(mode_of(target), 0644u);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious bytes");

  fs::create_directory(tmp.path() / "fifo");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo" / "tarnwick.db").c_str(), 0600), 0);
  auto fifo = StorageDb::open(tmp.path() / "fifo" / "tarnwick.db");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "I/O error: database file " +
                                        (tmp.path() / "fifo" / "tarnwick.db").string() +
                                        " is not a regular file: Invalid argument");

  // Made by an older program under a wide file-creation mask.
  const fs::path path = tmp.path() / "tarnwick.db";
  ASSERT_TRUE(StorageDb::open(path));
  for (const char* side : {"", "-wal", "-shm"}) {
    std::ofstream(path.string() + side, std::ios::app).flush();
    ::chmod((path.string() + side).c_str(), 0644);
  }
  {
    auto db = StorageDb::open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE((*db)->get_setting_raw("anything"));
    for (const char* side : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path.string() + side), 0600u) << side;
    }
  }
  // A side file that is a link is not followed either: SQLite refuses the database instead.
  fs::create_symlink(target, path.string() + "-journal");
  EXPECT_FALSE(StorageDb::open(path));
  EXPECT_EQ(mode_of(target), 0644u);
  std::ifstream again(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "precious bytes");
}

TEST(DbOpen, FailuresAreIoOrDb) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain-file") << "x";
  auto no_dir = StorageDb::open(tmp.path() / "plain-file" / "sub" / "tarnwick.db");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), StorageError::Kind::io);

  std::ofstream(tmp.path() / "not-a-db") << std::string(4096, 'z');
  auto garbage = StorageDb::open(tmp.path() / "not-a-db");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), StorageError::Kind::db);
  EXPECT_EQ(garbage.error().message(), "SQLite error: file is not a database");
}

TEST_F(Db, SchemaIndexForeignKeyAndWal) {
  RawDb raw(path);
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  const std::vector<std::string> tables = raw.column(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY rowid");
  EXPECT_EQ(tables, (std::vector<std::string>{"devices", "trusted_peers", "port_forwards",
                                              "relay_nodes", "audit_logs", "settings"}));
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'idx_audit_logs_ts'"),
            "CREATE INDEX idx_audit_logs_ts ON audit_logs(timestamp)");
  EXPECT_EQ(raw.column("SELECT \"table\" || '.' || \"from\" || '->' || \"to\" || ' ' || "
                       "on_delete FROM pragma_foreign_key_list('port_forwards')"),
            (std::vector<std::string>{"devices.device_ref->id SET NULL"}));
  EXPECT_EQ(raw.columns_of("devices").size(), 15u);
  EXPECT_EQ(raw.columns_of("trusted_peers").size(), 8u);
  EXPECT_EQ(raw.columns_of("port_forwards").size(), 11u);
  EXPECT_EQ(raw.columns_of("relay_nodes").size(), 14u);
  EXPECT_EQ(raw.columns_of("audit_logs").size(), 7u);
  EXPECT_EQ(raw.columns_of("settings").size(), 3u);
  EXPECT_EQ(raw.one("SELECT dflt_value FROM pragma_table_info('devices') WHERE name = "
                    "'group_name'"),
            "'我的设备'");
}

TEST(DbMigrations, OldSchemaGainsExactlyTheMissingColumns) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tarnwick.db";
  {
    RawDb old(path);
    old.exec(
        "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, device_id TEXT, os TEXT "
        "NOT NULL, group_name TEXT NOT NULL DEFAULT '我的设备', is_favorite INTEGER NOT NULL "
        "DEFAULT 0, direct_addr TEXT, pubkey_fingerprint TEXT, mac_addr TEXT, credential_ref "
        "TEXT, last_path TEXT NOT NULL DEFAULT 'offline', last_rtt_ms REAL, last_seen_at TEXT, "
        "updated_at TEXT NOT NULL);"
        "CREATE TABLE trusted_peers (pubkey_hex TEXT PRIMARY KEY, device_id TEXT, label TEXT "
        "NOT NULL, fingerprint TEXT NOT NULL, allowed_modes_json TEXT NOT NULL, added_at TEXT "
        "NOT NULL);"
        "CREATE TABLE relay_nodes (id TEXT PRIMARY KEY, name TEXT NOT NULL, signal_addr TEXT "
        "NOT NULL, relay_addr TEXT NOT NULL, server_pubkey TEXT NOT NULL, access_key_ref TEXT, "
        "use_kelo_proxy INTEGER NOT NULL DEFAULT 0, kelo_proxy_addr TEXT, is_default INTEGER "
        "NOT NULL DEFAULT 0, last_latency_ms REAL, updated_at TEXT NOT NULL);"
        "INSERT INTO trusted_peers VALUES ('ab', NULL, 'old peer', 'fp', '[\"view\"]', "
        "'2024-01-01T00:00:00+00:00');"
        "INSERT INTO relay_nodes (id, name, signal_addr, relay_addr, server_pubkey, updated_at) "
        "VALUES ('00000000-0000-0000-0000-000000000001', 'old hub', 'h:1', 'h:2', 'k', "
        "'2024-01-01T00:00:00+00:00');");
  }
  ASSERT_TRUE(StorageDb::open(path));
  RawDb raw(path);
  EXPECT_TRUE(raw.columns_of("trusted_peers").contains("allow_lan_bastion"));
  EXPECT_TRUE(raw.columns_of("trusted_peers").contains("last_seen_at"));
  EXPECT_EQ(raw.columns_of("relay_nodes").size(), 14u);
  EXPECT_EQ(raw.columns_of("devices").size(), 15u);
  EXPECT_EQ(raw.one("SELECT allow_lan_bastion FROM trusted_peers"), "0");
  EXPECT_EQ(raw.one("SELECT last_seen_at FROM trusted_peers"), "NULL");
  EXPECT_EQ(raw.one("SELECT hub_kind FROM relay_nodes"), "self_hosted");
  EXPECT_EQ(raw.one("SELECT wss_url FROM relay_nodes"), "NULL");
  // Tables the old file lacked were created fresh.
  EXPECT_EQ(raw.columns_of("audit_logs").size(), 7u);

  // A second open must find nothing to add (an ALTER would fail on a duplicate column).
  const std::string schema_before = raw.one("SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_TRUE(StorageDb::open(path));
  EXPECT_EQ(raw.one("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
}

TEST(DbMigrations, PartlyMigratedFileIsCompleted) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tarnwick.db";
  {
    RawDb old(path);
    old.exec(
        "CREATE TABLE relay_nodes (id TEXT PRIMARY KEY, name TEXT NOT NULL, signal_addr TEXT "
        "NOT NULL, relay_addr TEXT NOT NULL, server_pubkey TEXT NOT NULL, access_key_ref TEXT, "
        "use_kelo_proxy INTEGER NOT NULL DEFAULT 0, kelo_proxy_addr TEXT, is_default INTEGER "
        "NOT NULL DEFAULT 0, last_latency_ms REAL, updated_at TEXT NOT NULL, hub_kind TEXT NOT "
        "NULL DEFAULT 'self_hosted', wss_url TEXT)");
  }
  ASSERT_TRUE(StorageDb::open(path));
  RawDb raw(path);
  const auto cols = raw.columns_of("relay_nodes");
  EXPECT_TRUE(cols.contains("region"));
  EXPECT_EQ(cols.size(), 14u);
}

TEST(DbConcurrency, TwoHandlesShareOneFileAndWaitForTheWriteLock) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tarnwick.db";
  auto a = StorageDb::open(path);
  auto b = StorageDb::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->set_setting_raw("theme_hint", "\"dark\""));
  EXPECT_EQ((*b)->get_setting_raw("theme_hint").value(), "\"dark\"");

  // Another connection holds the write lock for a moment: the write waits instead of failing.
  RawDb holder(path);
  holder.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder.exec("COMMIT");
  });
  auto waited = (*b)->set_setting_raw("theme_hint", "\"light\"");
  release.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ((*a)->get_setting_raw("theme_hint").value(), "\"light\"");
}

// ---- settings (raw) ----

TEST_F(Db, RawSettingsRoundTripWithTimestamp) {
  EXPECT_EQ(db->get_setting_raw("missing").value(), std::nullopt);
  ASSERT_TRUE(db->set_setting_raw("ui_layout", "{\"a\":1}"));
  ASSERT_TRUE(db->set_setting_raw("ui_layout", "{\"a\":2}"));
  EXPECT_EQ(db->get_setting_raw("ui_layout").value(), "{\"a\":2}");
  RawDb raw(path);
  const std::string updated = raw.one("SELECT updated_at FROM settings WHERE key = 'ui_layout'");
  EXPECT_TRUE(updated.ends_with("+00:00")) << updated;
  EXPECT_TRUE(base::parse_rfc3339(updated));
  EXPECT_EQ(raw.one("SELECT count(*) FROM settings"), "1");
}

TEST_F(Db, RawSettingsRefusePlaintextSecrets) {
  struct Case {
    std::string key;
    std::string value;
    std::string refusal;  // empty: accepted
  };
  auto key_refusal = [](const std::string& k) {
    return "setting key '" + k + "' cannot store plaintext secrets";
  };
  const std::vector<Case> cases = {
      {"db_password", "1", key_refusal("db_password")},
      {"token_refresh", "1", key_refusal("token_refresh")},
      {"  MY_PASSCODE ", "1", key_refusal("  MY_PASSCODE ")},
      {"clipboard_last", "1", key_refusal("clipboard_last")},
      {"hub_passphrase", "1", key_refusal("hub_passphrase")},
      {"temp_code", "1", key_refusal("temp_code")},
      {"private_key_hint", "1", key_refusal("private_key_hint")},
      {"secret_ref_backup", "1", key_refusal("secret_ref_backup")},
      {"  Access_Key_REF ", "\"vault:x\"", ""},
      {"unattended_secret_ref", "\"vault:unattended-secret\"", ""},
      {"theme", "\"-----BEGIN PRIVATE KEY-----\"", "PEM private key rejected from SQLite settings"},
      {"theme", "\"-----BEGIN OPENSSH PRIVATE KEY-----\\nabc\"",
       "PEM private key rejected from SQLite settings"},
      {"theme", "\"-----begin private key-----\"", ""},
      {"theme", "\"-----BEGIN CERTIFICATE-----\"", ""},
  };
  for (const auto& c : cases) {
    auto r = db->set_setting_raw(c.key, c.value);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.key << " " << r.error().message();
      EXPECT_EQ(db->get_setting_raw(c.key).value(), c.value);  // key stored exactly as given
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(
          r.error().message(),
          "security redline: plaintext secret rejected from SQLite storage (" + c.refusal + ")");
      if (c.key != "theme") {
        EXPECT_EQ(db->get_setting_raw(c.key).value(), std::nullopt);
      }
    }
  }
}

// ---- opaque references ----

TEST(OpaqueRef, Table) {
  const std::string length = "credential reference must be 1..=128 chars";
  const std::string prefix =
      "credential_ref must use an opaque vault prefix ('vault:', 'keychain:', or 'dpapi:')";
  const std::string chars = "credential_ref contains disallowed characters";
  auto marker = [](const char* m) {
    return std::string("ref contains forbidden plaintext marker '") + m + "'";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vault:p2p-ak-7f3a", ""},
      {"keychain:tarnwick.device", ""},
      {"dpapi:A_b.c-1", ""},
      {"  vault:padded  ", ""},  // judged trimmed
      {"vault:" + std::string(122, 'a'), ""},
      {"vault:" + std::string(123, 'a'), length},
      {"", length},
      {"   ", length},
      {"vault:password=hunter2", marker("password=")},
      {"vault:PASSWD=x", marker("passwd=")},
      {"vault:secret=x", marker("secret=")},
      {"vault:token=x", marker("token=")},
      {"vault:private_key=x", marker("private_key=")},
      {"-----BEGIN PRIVATE KEY-----", marker("-----begin")},
      {"Bearer abc", marker("bearer ")},
      {"vault:a token=b password=c", marker("password=")},  // list order decides
      {"plainname", prefix},
      {"Vault:x", prefix},
      {"vault:has space", chars},
      {"vault:a/b", chars},
      {"vault:ключ", chars},
  };
  for (const auto& [ref, want] : cases) {
    auto r = validate_opaque_secret_ref(ref);
    if (want.empty()) {
      EXPECT_TRUE(r) << ref << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << ref;
      EXPECT_EQ(r.error().kind(), StorageError::Kind::plaintext_secret_rejected);
      EXPECT_EQ(r.error().detail(), want) << ref;
    }
  }
}

// ---- devices ----

TEST_F(Db, DeviceRoundTripUpdateAndDelete) {
  DeviceRecord full = sample_device("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8", "studio-mac");
  full.device_id = "210592933";
  full.os = OsKind::Macos;
  full.group_name = "work";
  full.is_favorite = true;
  full.direct_addr = "192.0.2.10:28418";
  full.pubkey_fingerprint = "aabbccddeeff001122334455";
  full.mac_addr = "00:11:22:33:44:55";
  full.credential_ref = "vault:device-6f1c";
  full.last_path = ConnectionPath::RelayTcp443;
  full.last_rtt_ms = 12.25f;
  full.last_seen_at = at("2025-03-01T09:59:59.123456789Z");
  full.updated_at = at("2025-03-01T10:00:00.250Z");
  full.hub_node_id = "ostermoor-builtin";
  ASSERT_TRUE(db->upsert_device(full));
  DeviceRecord minimal = sample_device("00000000-0000-4000-8000-000000000002", "bare");
  ASSERT_TRUE(db->upsert_device(minimal));

  auto listed = db->list_devices();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], full);
  EXPECT_EQ((*listed)[1], minimal);

  RawDb raw(path);
  EXPECT_EQ(raw.one("SELECT os || '|' || last_path || '|' || is_favorite FROM devices WHERE "
                    "name = 'studio-mac'"),
            "macos|relay_tcp443|1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM devices WHERE device_id IS NULL AND direct_addr IS "
                    "NULL AND last_rtt_ms IS NULL AND last_seen_at IS NULL"),
            "1");

  // Every column follows an update, updated_at included.
  DeviceRecord changed = minimal;
  changed.name = "renamed";
  changed.device_id = "123456789";
  changed.os = OsKind::Windows;
  changed.last_path = ConnectionPath::LanDirect;
  changed.credential_ref = "keychain:x";
  changed.updated_at = at("2026-01-01T00:00:00Z");
  changed.hub_node_id = "n1";
  ASSERT_TRUE(db->upsert_device(changed));
  listed = db->list_devices();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1], changed);

  EXPECT_EQ(db->delete_device(changed.id).value(), true);
  EXPECT_EQ(db->delete_device(changed.id).value(), false);
  EXPECT_EQ(db->delete_device(Uuid::random_v4()).value(), false);
  EXPECT_EQ(db->list_devices()->size(), 1u);
}

TEST_F(Db, DevicesListFavouritesFirstThenNamesByBytes) {
  const std::vector<std::pair<const char*, bool>> rows = {
      {"beta", false}, {"Zulu", false}, {"alpha", false}, {"zeta", true}, {"Bravo", true}};
  int n = 0;
  for (const auto& [name, fav] : rows) {
    DeviceRecord r = sample_device("00000000-0000-4000-8000-000000000000", name);
    r.id.bytes[15] = static_cast<std::uint8_t>(++n);
    r.is_favorite = fav;
    ASSERT_TRUE(db->upsert_device(r));
  }
  std::vector<std::string> names;
  const auto listed = db->list_devices().value();
  for (const auto& r : listed) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bravo", "zeta", "Zulu", "alpha", "beta"}));
}

TEST_F(Db, DeletingADeviceDetachesItsPortForwards) {
  DeviceRecord d = sample_device("00000000-0000-4000-8000-0000000000aa", "host");
  ASSERT_TRUE(db->upsert_device(d));
  RawDb raw(path);
  raw.exec(
      "INSERT INTO port_forwards (id, device_ref, label, direction, proto, bind_port, "
      "target_host, target_port, updated_at) VALUES ('r1', '" +
      d.id.to_string() + "', 'ssh', 'local', 'tcp', 2222, '127.0.0.1', 22, 'x')");
  ASSERT_TRUE(db->delete_device(d.id).value());
  EXPECT_EQ(raw.one("SELECT coalesce(device_ref, 'NULL') || '|' || label FROM port_forwards"),
            "NULL|ssh");
}

TEST_F(Db, SecretReferencesAreCheckedBeforeWriting) {
  const std::string length = "credential reference must be 1..=128 chars";
  struct Case {
    std::optional<std::string> ref;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"vault:dev-42-abc", ""},
      {"vault:password=hunter2", "ref contains forbidden plaintext marker 'password='"},
      {"opaque-name",
       "credential_ref must use an opaque vault prefix ('vault:', 'keychain:', or 'dpapi:')"},
      {"vault:dev 42", "credential_ref contains disallowed characters"},
      {"", length},
      {"vault:" + std::string(123, 'x'), length},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    DeviceRecord d = sample_device("00000000-0000-4000-8000-000000000000", "d");
    d.id.bytes[15] = static_cast<std::uint8_t>(n);
    d.credential_ref = c.ref;
    RelayNodeRecord node = sample_node("00000000-0000-4000-8000-000000000000", "n");
    node.id.bytes[15] = static_cast<std::uint8_t>(n);
    node.access_key_ref = c.ref;
    auto rd = db->upsert_device(d);
    auto rn = db->upsert_relay_node(node);
    if (c.refusal.empty()) {
      EXPECT_TRUE(rd && rn) << n;
      continue;
    }
    ASSERT_FALSE(rd) << n;
    ASSERT_FALSE(rn) << n;
    const std::string shown =
        "security redline: plaintext secret rejected from SQLite storage (" + c.refusal + ")";
    EXPECT_EQ(rd.error().message(), shown);
    EXPECT_EQ(rn.error().message(), shown);
    EXPECT_FALSE(db->get_relay_node(node.id).value());
  }
  EXPECT_EQ(db->list_devices()->size(), 2u);
  EXPECT_EQ(db->list_relay_nodes()->size(), 2u);
}

TEST_F(Db, ForeignDeviceRowsFallBackOrFail) {
  RawDb raw(path);
  raw.exec(
      "INSERT INTO devices (id, name, os, last_path, updated_at) VALUES "
      "('not-a-uuid', 'a', 'beos', 'carrier_pigeon', 'yesterday'),"
      "('{6F1C2A3B-4D5E-4F60-8172-839405A6B7C8}', 'b', 'MACOS', 'offline', "
      "'2025-03-01T12:00:00+02:00')");
  const UtcTime before = base::utc_now();
  auto listed = db->list_devices();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  const DeviceRecord& a = (*listed)[0];
  EXPECT_TRUE(a.id.is_nil());
  EXPECT_EQ(a.os, OsKind::Unknown);
  EXPECT_EQ(a.last_path, ConnectionPath::Offline);
  EXPECT_GE(a.updated_at, before);  // an unreadable time reads as the moment of reading
  const DeviceRecord& b = (*listed)[1];
  EXPECT_EQ(b.id, uuid("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8"));
  EXPECT_EQ(b.os, OsKind::Unknown);  // names match exactly
  EXPECT_EQ(b.updated_at, at("2025-03-01T10:00:00Z"));

  // A wrong column type is an error for the whole listing, never a crash.
  raw.exec(
      "INSERT INTO devices (id, name, os, is_favorite, updated_at) VALUES ('c', 'c', 'linux', "
      "'yes', 'x')");
  auto bad = db->list_devices();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::db);
  raw.exec("DELETE FROM devices WHERE id = 'c'");
  raw.exec("INSERT INTO devices (id, name, os, updated_at) VALUES ('d', 'd', 'linux', x'3132')");
  EXPECT_FALSE(db->list_devices());
  raw.exec("DELETE FROM devices WHERE id = 'd'");
  raw.exec(
      "INSERT INTO devices (id, name, os, updated_at, last_rtt_ms) VALUES ('e', 'e', 'linux', "
      "'x', 'fast')");
  EXPECT_FALSE(db->list_devices());
  raw.exec("DELETE FROM devices WHERE id = 'e'");
  raw.exec(
      "INSERT INTO devices (id, name, os, updated_at, mac_addr) VALUES ('f', 'f', 'linux', "
      "'x', x'c328')");
  EXPECT_FALSE(db->list_devices());  // a blob (or invalid UTF-8) where text belongs
  raw.exec("DELETE FROM devices WHERE id = 'f'");
  EXPECT_TRUE(db->list_devices());
}

TEST_F(Db, TimesAreStoredWithTheFewestFractionDigitsAndPlusZero) {
  const std::vector<std::pair<UtcTime, std::string>> cases = {
      {at("2025-03-01T10:00:00Z"), "2025-03-01T10:00:00+00:00"},
      {at("2025-03-01T10:00:00Z") + 250ms, "2025-03-01T10:00:00.250+00:00"},
      {at("2025-03-01T10:00:00Z") + 250us, "2025-03-01T10:00:00.000250+00:00"},
      {at("2025-03-01T10:00:00Z") + 250ns, "2025-03-01T10:00:00.000000250+00:00"},
  };
  RawDb raw(path);
  for (const auto& [t, text] : cases) {
    DeviceRecord d = sample_device("00000000-0000-4000-8000-000000000001", "t");
    d.updated_at = t;
    ASSERT_TRUE(db->upsert_device(d));
    EXPECT_EQ(raw.one("SELECT updated_at FROM devices"), text);
    EXPECT_EQ(db->list_devices()->front().updated_at, t);
  }
}

// ---- trusted peers ----

TEST_F(Db, TrustedPeerKeysAreNormalisedAndFirstAddedAtKept) {
  const std::string upper = "\u3000 " + std::string(32, 'A') + std::string(32, 'f') + "\t";
  const std::string lower = std::string(32, 'a') + std::string(32, 'f');
  TrustedPeerRecord p = sample_peer(upper, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(db->upsert_trusted_peer(p));
  RawDb raw(path);
  EXPECT_EQ(raw.one("SELECT pubkey_hex FROM trusted_peers"), lower);
  EXPECT_EQ(raw.one("SELECT allowed_modes_json FROM trusted_peers"), "[\"control\",\"view\"]");

  auto got = db->get_trusted_peer(std::string(32, 'a') + std::string(32, 'F'));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->pubkey_hex, lower);
  EXPECT_EQ((*got)->allowed_modes, p.allowed_modes);
  EXPECT_EQ((*got)->last_seen_at, std::nullopt);

  // Second upsert: new added_at ignored, everything else replaced, last_seen kept when absent.
  TrustedPeerRecord again = sample_peer(lower, "2030-01-01T00:00:00Z");
  again.label = "renamed";
  again.allowed_modes = {};
  again.allow_lan_bastion = true;
  again.last_seen_at = at("2025-02-02T02:02:02Z");
  ASSERT_TRUE(db->upsert_trusted_peer(again));
  again.last_seen_at.reset();
  ASSERT_TRUE(db->upsert_trusted_peer(again));
  got = db->get_trusted_peer(lower);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->added_at, at("2025-01-01T00:00:00Z"));
  EXPECT_EQ((*got)->label, "renamed");
  EXPECT_TRUE((*got)->allowed_modes.empty());
  EXPECT_TRUE((*got)->allow_lan_bastion);
  EXPECT_EQ((*got)->last_seen_at, at("2025-02-02T02:02:02Z"));
  EXPECT_EQ(raw.one("SELECT allowed_modes_json FROM trusted_peers"), "[]");
  again.last_seen_at = at("2025-03-03T03:03:03Z");
  ASSERT_TRUE(db->upsert_trusted_peer(again));
  EXPECT_EQ(db->get_trusted_peer(lower).value()->last_seen_at, at("2025-03-03T03:03:03Z"));
  EXPECT_EQ(db->count_trusted_peers().value(), 1u);
}

TEST_F(Db, TrustedPeersListTouchCountDelete) {
  ASSERT_TRUE(db->upsert_trusted_peer(sample_peer("aa", "2025-01-01T00:00:00Z")));
  ASSERT_TRUE(db->upsert_trusted_peer(sample_peer("bb", "2025-06-01T00:00:00Z")));
  ASSERT_TRUE(db->upsert_trusted_peer(sample_peer("cc", "2025-03-01T00:00:00Z")));
  std::vector<std::string> keys;
  const auto listed = db->list_trusted_peers().value();
  for (const auto& p : listed) keys.push_back(p.pubkey_hex);
  EXPECT_EQ(keys, (std::vector<std::string>{"bb", "cc", "aa"}));
  EXPECT_EQ(db->count_trusted_peers().value(), 3u);

  const UtcTime before = base::utc_now();
  ASSERT_TRUE(db->touch_trusted_peer_last_seen(" CC "));
  ASSERT_TRUE(db->touch_trusted_peer_last_seen("unknown"));
  auto seen = db->get_trusted_peer("cc").value()->last_seen_at;
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen + 1ms, before);
  EXPECT_LE(*seen, base::utc_now());

  EXPECT_TRUE(db->delete_trusted_peer("BB").value());
  EXPECT_FALSE(db->delete_trusted_peer("bb").value());
  EXPECT_EQ(db->get_trusted_peer("bb").value(), std::nullopt);
  EXPECT_EQ(db->count_trusted_peers().value(), 2u);
}

TEST_F(Db, UnreadableAllowedModesReadAsEmpty) {
  RawDb raw(path);
  const std::vector<std::string> stored = {"not json",      "{\"a\":1}", "[\"control\",\"fly\"]",
                                           "[\"Control\"]", "\"view\"",  "[1]"};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    raw.exec(
        "INSERT INTO trusted_peers (pubkey_hex, label, fingerprint, allowed_modes_json, "
        "added_at) VALUES ('k" +
        std::to_string(i) + "', 'l', 'f', '" + stored[i] + "', '2025-01-01T00:00:00+00:00')");
  }
  auto peers = db->list_trusted_peers();
  ASSERT_TRUE(peers) << peers.error().message();
  ASSERT_EQ(peers->size(), stored.size());
  for (const auto& p : *peers) EXPECT_TRUE(p.allowed_modes.empty()) << p.pubkey_hex;
}

// ---- hub and relay nodes ----

TEST_F(Db, RelayNodesRoundTripOrderAndDelete) {
  RelayNodeRecord full = sample_node("11111111-2222-4333-8444-555555555555", "home hub");
  full.access_key_ref = "vault:p2p-ak-11111111";
  full.use_kelo_proxy = true;
  full.kelo_proxy_addr = "127.0.0.1:18080";
  full.last_latency_ms = 33.5f;
  full.hub_kind = HubKind::BuiltIn;
  full.wss_url = "wss://hub.example.net/ws/relay";
  full.region = "eu";
  ASSERT_TRUE(db->upsert_relay_node(full));
  auto got = db->get_relay_node(full.id);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_EQ(**got, full);
  EXPECT_EQ(db->get_relay_node(Uuid::random_v4()).value(), std::nullopt);

  RelayNodeRecord b = sample_node("00000000-0000-4000-8000-000000000001", "beta");
  RelayNodeRecord z = sample_node("00000000-0000-4000-8000-000000000002", "Zeta");
  RelayNodeRecord d = sample_node("00000000-0000-4000-8000-000000000003", "zz default");
  d.is_default = true;
  for (const auto* r : {&b, &z, &d}) ASSERT_TRUE(db->upsert_relay_node(*r));
  std::vector<std::string> names;
  const auto listed = db->list_relay_nodes().value();
  for (const auto& r : listed) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zz default", "Zeta", "beta", "home hub"}));

  full.name = "renamed";
  full.hub_kind = HubKind::SelfHosted;
  full.access_key_ref.reset();
  full.last_latency_ms.reset();
  ASSERT_TRUE(db->upsert_relay_node(full));
  EXPECT_EQ(db->get_relay_node(full.id).value(), full);

  EXPECT_TRUE(db->delete_relay_node(full.id).value());
  EXPECT_FALSE(db->delete_relay_node(full.id).value());
  EXPECT_EQ(db->list_relay_nodes()->size(), 3u);
}

TEST_F(Db, StoredHubKindTextIsReadLeniently) {
  RawDb raw(path);
  const std::vector<std::pair<std::string, HubKind>> cases = {
      {"self_hosted", HubKind::SelfHosted}, {"Official", HubKind::BuiltIn},
      {" BUILTIN ", HubKind::BuiltIn},      {"managed", HubKind::BuiltIn},
      {"built_in", HubKind::BuiltIn},       {"custom", HubKind::SelfHosted},
      {"satellite", HubKind::SelfHosted},   {"", HubKind::SelfHosted},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    raw.exec(
        "INSERT INTO relay_nodes (id, name, signal_addr, relay_addr, server_pubkey, "
        "updated_at, hub_kind) VALUES ('00000000-0000-4000-8000-00000000000" +
        std::to_string(i) + "', 'n" + std::to_string(i) + "', 's', 'r', 'k', 'x', '" +
        cases[i].first + "')");
  }
  auto nodes = db->list_relay_nodes();
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*nodes)[i].hub_kind, cases[i].second) << cases[i].first;
  }
}

// ---- audit log ----

TEST_F(Db, AuditAppendRedactsAndNumbersRows) {
  const UtcTime before = base::utc_now();
  auto first = db->append_audit_log("login", std::nullopt, std::nullopt, "ok", "plain text");
  ASSERT_TRUE(first) << first.error().message();
  auto second =
      db->append_audit_log("hub_probe", "peer password=hunter2", "/connect?ak=topsecret&x=1",
                           "fail", "Authorization: Bearer abc.def-ghi token=zzz done");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 1);

  auto entries = db->list_audit_logs(10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  const AuditLogEntry& e = (*entries)[0];
  EXPECT_EQ(e.id, *second);
  EXPECT_EQ(e.event_type, "hub_probe");
  EXPECT_EQ(e.outcome, "fail");
  for (const std::string* text : {&e.message, &*e.peer_id, &*e.path}) {
    for (const char* secret : {"hunter2", "topsecret", "abc.def-ghi", "zzz"}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    }
  }
  EXPECT_NE(e.message.find("[REDACTED]"), std::string::npos);
  EXPECT_TRUE(e.message.ends_with(" done"));
  EXPECT_EQ((*entries)[1].message, "plain text");
  EXPECT_EQ((*entries)[1].peer_id, std::nullopt);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, base::utc_now());
  RawDb raw(path);
  EXPECT_TRUE(raw.one("SELECT timestamp FROM audit_logs LIMIT 1").ends_with("+00:00"));
}

TEST_F(Db, AuditListingIsClampedAndNewestFirst) {
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(db->append_audit_log("e", std::nullopt, std::nullopt, "ok", std::to_string(i)));
  }
  auto zero = db->list_audit_logs(0);
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ(zero->front().message, "1004");
  EXPECT_EQ(db->list_audit_logs(5000)->size(), 1000u);
  EXPECT_EQ(db->list_audit_logs(UINT64_MAX)->size(), 1000u);
  auto three = db->list_audit_logs(3).value();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].message, "1004");
  EXPECT_EQ(three[2].message, "1002");
  EXPECT_GT(three[0].id, three[1].id);
}

TEST_F(Db, OneHandleIsSafeAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = db->append_audit_log("e", std::nullopt, std::nullopt, "ok", "m");
        ASSERT_TRUE(id) << id.error().message();
        ids[t].push_back(*id);
        ASSERT_TRUE(db->list_audit_logs(5));
        ASSERT_TRUE(db->count_trusted_peers());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> unique;
  for (const auto& v : ids) unique.insert(v.begin(), v.end());
  EXPECT_EQ(unique.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*unique.rbegin() - *unique.begin() + 1, kThreads * kEach);
}

TEST_F(Db, LookupStatementsAreCachedAndReused) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(db->list_devices());
    ASSERT_TRUE(db->list_trusted_peers());
    ASSERT_TRUE(db->count_trusted_peers());
    ASSERT_TRUE(db->get_trusted_peer("x"));
    ASSERT_TRUE(db->get_relay_node(Uuid{}));
    ASSERT_TRUE(db->list_audit_logs(1));
    ASSERT_TRUE(db->get_setting_raw("k"));
  }
  EXPECT_EQ(db->cached_statement_count(), 7u);  // one per cached statement text, reused
  ASSERT_TRUE(db->list_relay_nodes());          // prepared on each call, not cached
  ASSERT_TRUE(db->upsert_device(sample_device("00000000-0000-4000-8000-000000000001", "x")));
  EXPECT_EQ(db->cached_statement_count(), 7u);
}

TEST(SqliteConnection, CacheKeepsTheSixteenMostRecentlyUsed) {
  TempDir tmp;
  auto conn = sqlite::Connection::open(tmp.path() / "c.db");
  ASSERT_TRUE(conn);
  auto select = [&](int n) {
    auto st = conn->prepare_cached("SELECT " + std::to_string(n));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->integer(0).value(), n);
  };
  for (int n = 0; n < 20; ++n) select(n);
  EXPECT_EQ(conn->cached_statement_count(), 16u);
  // A statement handed back is reset with its bindings cleared, ready for the next caller.
  for (int round = 0; round < 2; ++round) {
    auto st = conn->prepare_cached("SELECT ?1");
    ASSERT_TRUE(st);
    if (round == 0) {
      ASSERT_TRUE(st->bind_int(1, 5));
    }
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->optional_real(0).value(), round == 0 ? std::optional<double>(5) : std::nullopt);
  }
  EXPECT_EQ(conn->cached_statement_count(), 16u);
}

// ---- application settings ----

TEST_F(Db, SettingsDefaultAndLegacyHubModeRule) {
  auto empty = db->load_app_settings();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, AppSettings{});
  EXPECT_EQ(empty->hub_mode, HubMode::BuiltIn);

  RelayNodeRecord builtin = sample_node("00000000-0000-4000-8000-000000000001", "b");
  builtin.hub_kind = HubKind::BuiltIn;
  ASSERT_TRUE(db->upsert_relay_node(builtin));
  EXPECT_EQ(db->load_app_settings()->hub_mode, HubMode::BuiltIn);
  ASSERT_TRUE(db->upsert_relay_node(sample_node("00000000-0000-4000-8000-000000000002", "s")));
  EXPECT_EQ(db->load_app_settings()->hub_mode, HubMode::SelfHosted);
  EXPECT_EQ(db->get_setting_raw(kAppSettingsKey).value(), std::nullopt);  // nothing written

  ASSERT_TRUE(db->set_setting_raw(kAppSettingsKey, "{}"));
  AppSettings expected;
  expected.hub_mode = HubMode::SelfHosted;
  EXPECT_EQ(db->load_app_settings().value(), expected);
  ASSERT_TRUE(db->set_setting_raw(kAppSettingsKey, "{\"hub_mode\":\"built_in\",\"max_fps\":30}"));
  auto explicit_mode = db->load_app_settings();
  EXPECT_EQ(explicit_mode->hub_mode, HubMode::BuiltIn);
  EXPECT_EQ(explicit_mode->max_fps, 30u);
}

TEST_F(Db, UnreadableStoredSettingsAreSerializationErrors) {
  const std::vector<std::string> bad = {"null",
                                        "\"text\"",
                                        "7",
                                        "not json",
                                        "{\"max_fps\":-1}",
                                        "{\"direct_listen_port\":70000}",
                                        "{\"hub_mode\":\"BUILT_IN\"}",
                                        "{\"theme\":null}",
                                        "{\"theme\":\"a\",\"theme\":\"b\"}",
                                        "{\"start_on_login\":\"true\"}",
                                        "{} trailing"};
  for (const auto& text : bad) {
    ASSERT_TRUE(db->set_setting_raw(kAppSettingsKey, text));
    auto r = db->load_app_settings();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::serialization) << text;
    EXPECT_TRUE(r.error().message().starts_with("serialization error: ")) << text;
  }
  // Present optionals may be null; unknown keys are ignored.
  ASSERT_TRUE(db->set_setting_raw(kAppSettingsKey,
                                  "{\"sync_endpoint\":null,\"future_option\":[1,{\"x\":2}]}"));
  EXPECT_TRUE(db->load_app_settings());
}

TEST_F(Db, SettingsSaveWritesCompactJsonAndChecksTheReference) {
  AppSettings s;
  s.unattended_enabled = true;
  s.unattended_secret_ref = "vault:unattended-secret";
  s.inbound_tunnel_allowlist = {"10.0.0.5:22", "db.lan:5432"};
  s.default_quality = protocol::QualityPreset::Ultra120;
  ASSERT_TRUE(db->save_app_settings(s));
  EXPECT_EQ(db->load_app_settings().value(), s);

  const std::string stored = db->get_setting_raw(kAppSettingsKey).value().value();
  EXPECT_EQ(stored.find(' '), std::string::npos);
  EXPECT_TRUE(
      stored.starts_with("{\"theme\":\"system\",\"language\":\"zh-CN\","
                         "\"start_on_login\":false,\"minimize_to_tray\":true,"
                         "\"hub_mode\":\"built_in\",\"preferred_builtin_region\":null,"
                         "\"direct_listen_port\":28418,"))
      << stored;
  EXPECT_TRUE(
      stored.ends_with("\"cached_update_manifest_json\":null,"
                       "\"last_update_checked_at\":null}"))
      << stored;

  AppSettings bad_ref = s;
  bad_ref.unattended_secret_ref = "secret123";
  bad_ref.theme = "dark";
  auto refused = db->save_app_settings(bad_ref);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::plaintext_secret_rejected);
  AppSettings pem = s;
  pem.cached_update_manifest_json = "-----BEGIN RSA PRIVATE KEY-----";
  ASSERT_FALSE(db->save_app_settings(pem));
  EXPECT_EQ(db->get_setting_raw(kAppSettingsKey).value().value(), stored);  // unchanged
}

TEST_F(Db, UnknownSettingsKeysDoNotSurviveASave) {
  ASSERT_TRUE(db->set_setting_raw(kAppSettingsKey, "{\"hub_mode\":\"direct_only\",\"zz\":1}"));
  auto loaded = db->load_app_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->hub_mode, HubMode::DirectOnly);
  ASSERT_TRUE(db->save_app_settings(*loaded));
  EXPECT_EQ(db->get_setting_raw(kAppSettingsKey).value()->find("zz"), std::string::npos);
}

// ---- record JSON (as the control socket and the user interface carry it) ----

TEST(RecordJson, DeviceWrittenWithEveryKeyAndReadWithOptionalsLeftOut) {
  DeviceRecord d = sample_device("6F1C2A3B-4D5E-4F60-8172-839405A6B7C8", "pc");
  d.last_rtt_ms = std::numeric_limits<float>::quiet_NaN();
  d.updated_at = at("2025-03-01T10:00:00.250+02:00");
  EXPECT_EQ(protocol::json::write(d),
            "{\"id\":\"6f1c2a3b-4d5e-4f60-8172-839405a6b7c8\",\"name\":\"pc\","
            "\"device_id\":null,\"os\":\"linux\",\"group_name\":\"我的设备\","
            "\"is_favorite\":false,\"direct_addr\":null,\"pubkey_fingerprint\":null,"
            "\"mac_addr\":null,\"credential_ref\":null,\"last_path\":\"offline\","
            "\"last_rtt_ms\":null,\"last_seen_at\":null,"
            "\"updated_at\":\"2025-03-01T08:00:00.250Z\",\"hub_node_id\":null}");

  auto read = protocol::json::read<DeviceRecord>(
      "{\"id\":\"6f1c2a3b4d5e4f608172839405a6b7c8\",\"name\":\"pc\",\"os\":\"linux\","
      "\"group_name\":\"g\",\"is_favorite\":true,\"last_path\":\"p2p_direct\","
      "\"updated_at\":\"2025-03-01T10:00:00Z\",\"last_rtt_ms\":1.5,\"extra\":{}}");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, uuid("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8"));
  EXPECT_EQ(read->last_path, ConnectionPath::P2pDirect);
  EXPECT_EQ(read->last_rtt_ms, 1.5f);
  EXPECT_EQ(read->credential_ref, std::nullopt);

  auto missing =
      protocol::json::read<DeviceRecord>("{\"id\":\"6f1c2a3b4d5e4f608172839405a6b7c8\"}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `name`"))
      << missing.error().message();
  auto bad_os = protocol::json::read<DeviceRecord>(
      "{\"id\":\"6f1c2a3b4d5e4f608172839405a6b7c8\",\"name\":\"pc\",\"os\":\"beos\","
      "\"group_name\":\"g\",\"is_favorite\":true,\"last_path\":\"offline\","
      "\"updated_at\":\"2025-03-01T10:00:00Z\"}");
  ASSERT_FALSE(bad_os);
  EXPECT_TRUE(bad_os.error().message().starts_with("unknown variant `beos`"));
  auto short_array = protocol::json::read<DeviceRecord>("[\"6f1c2a3b4d5e4f608172839405a6b7c8\"]");
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().message().starts_with(
      "invalid length 1, expected struct DeviceRecord with 15 elements"))
      << short_array.error().message();

  // Round trip through the writer, including the array form.
  DeviceRecord full = sample_device("00000000-0000-4000-8000-000000000009", "x");
  full.last_seen_at = at("2025-01-01T00:00:00.000001Z");
  full.last_rtt_ms = 0.1f;
  EXPECT_EQ(protocol::json::read<DeviceRecord>(protocol::json::write(full)).value(), full);
}

TEST(RecordJson, RelayNodeHubKindIsRequired) {
  RelayNodeRecord n = sample_node("11111111-2222-4333-8444-555555555555", "n");
  n.hub_kind = HubKind::BuiltIn;
  const std::string text = protocol::json::write(n);
  EXPECT_NE(text.find("\"hub_kind\":\"built_in\""), std::string::npos);
  EXPECT_EQ(protocol::json::read<RelayNodeRecord>(text).value(), n);

  auto without = protocol::json::read<RelayNodeRecord>(
      "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"n\",\"signal_addr\":\"s\","
      "\"relay_addr\":\"r\",\"server_pubkey\":\"k\",\"use_kelo_proxy\":false,"
      "\"is_default\":false,\"updated_at\":\"2025-03-01T10:00:00Z\"}");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind, protocol::json::ErrorKind::missing_field);
  EXPECT_NE(without.error().text.find("`hub_kind`"), std::string::npos) << without.error().text;
}

TEST(RecordJson, AuditAndPeerRecordsWriteEveryKey) {
  AuditLogEntry e{7, at("2025-03-01T10:00:00Z"), "login", std::nullopt, "/x", "ok", "m"};
  EXPECT_EQ(protocol::json::write(e),
            "{\"id\":7,\"timestamp\":\"2025-03-01T10:00:00Z\",\"event_type\":\"login\","
            "\"peer_id\":null,\"path\":\"/x\",\"outcome\":\"ok\",\"message\":\"m\"}");
  TrustedPeerRecord p = sample_peer("ab", "2025-03-01T10:00:00Z");
  EXPECT_EQ(protocol::json::write(p),
            "{\"pubkey_hex\":\"ab\",\"device_id\":null,\"label\":\"laptop\","
            "\"fingerprint\":\"0123456789abcdef01234567\",\"allowed_modes\":[\"control\",\"view\"],"
            "\"added_at\":\"2025-03-01T10:00:00Z\",\"allow_lan_bastion\":false,"
            "\"last_seen_at\":null}");
}

TEST(RecordJson, SettingsReadFromAnyPartialObjectOrShortArray) {
  auto partial = protocol::json::read<AppSettings>("{\"language\":\"en-US\"}");
  ASSERT_TRUE(partial);
  AppSettings expected;
  expected.language = "en-US";
  EXPECT_EQ(*partial, expected);
  auto arr = protocol::json::read<AppSettings>("[\"dark\"]");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->theme, "dark");
  EXPECT_EQ(arr->language, "zh-CN");
  EXPECT_EQ(protocol::json::read<AppSettings>(protocol::json::write(AppSettings{})).value(),
            AppSettings{});
}


// ---- port-forward rules ----

PortForwardRecord sample_forward(const char* id, std::string label) {
  PortForwardRecord r;
  r.id = uuid(id);
  r.label = std::move(label);
  r.direction = protocol::ForwardDirection::Remote;
  r.proto = protocol::ForwardProto::Udp;
  r.bind_host = "127.0.0.1";
  r.bind_port = 5353;
  r.target_host = "10.0.0.2";
  r.target_port = 53;
  r.allow_lan_exposure = true;
  r.updated_at = at("2024-05-01T10:00:00Z");
  return r;
}

TEST_F(Db, PortForwardsListByLabelReplaceAndDelete) {
  EXPECT_TRUE(db->list_port_forwards().value().empty());
  PortForwardRecord a = sample_forward("00000000-0000-4000-8000-000000000001", "a");
  PortForwardRecord b = sample_forward("00000000-0000-4000-8000-000000000002", "b");
  PortForwardRecord z = sample_forward("00000000-0000-4000-8000-000000000003", "Z");
  for (const auto* r : {&b, &a, &z}) ASSERT_TRUE(db->upsert_port_forward(*r));
  std::vector<std::string> labels;
  const auto stored = db->list_port_forwards().value();
  for (const auto& r : stored) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Z", "a", "b"}));
  RawDb raw(path);
  EXPECT_EQ(raw.one("SELECT updated_at FROM port_forwards WHERE label = 'a'"),
            "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(raw.one("SELECT direction || '|' || proto || '|' || allow_lan_exposure || '|' || "
                    "coalesce(device_ref, 'NULL') FROM port_forwards WHERE label = 'a'"),
            "remote|udp|1|NULL");

  // Replacing keeps the row count and changes every other column, device_ref included.
  DeviceRecord d = sample_device("00000000-0000-4000-8000-0000000000aa", "host");
  ASSERT_TRUE(db->upsert_device(d));
  PortForwardRecord a2 = a;
  a2.label = "c";
  a2.device_ref = d.id;
  a2.direction = protocol::ForwardDirection::Local;
  a2.proto = protocol::ForwardProto::Tcp;
  a2.bind_host = "0.0.0.0";
  a2.bind_port = 2222;
  a2.target_host = "db.internal";
  a2.target_port = 22;
  a2.allow_lan_exposure = false;
  a2.updated_at = at("2024-05-02T11:30:00.120Z");
  ASSERT_TRUE(db->upsert_port_forward(a2));
  const auto listed = db->list_port_forwards().value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back(), a2);

  EXPECT_TRUE(db->delete_port_forward(a.id).value());
  EXPECT_FALSE(db->delete_port_forward(a.id).value());
  EXPECT_EQ(db->list_port_forwards().value().size(), 2u);

  // A device_ref naming no saved device is refused by the foreign key; nothing is stored.
  PortForwardRecord orphan = sample_forward("00000000-0000-4000-8000-000000000009", "orphan");
  orphan.device_ref = uuid("00000000-0000-4000-8000-0000000000ff");
  auto refused = db->upsert_port_forward(orphan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("SQLite error: FOREIGN KEY"))
      << refused.error().message();
  EXPECT_EQ(db->list_port_forwards().value().size(), 2u);

  const protocol::PortForwardRule rule = a2.to_rule();
  EXPECT_EQ(rule, (protocol::PortForwardRule{a2.id, "c", protocol::ForwardDirection::Local,
                                             protocol::ForwardProto::Tcp, "0.0.0.0", 2222,
                                             "db.internal", 22, false}));
}

// Rows from other writers: unknown words, bad ids and dates take fall-backs, a port out of range
// or a wrongly typed column fails the listing.
TEST_F(Db, PortForwardRowRules) {
  RawDb raw(path);
  raw.exec(
      "INSERT INTO port_forwards (id, device_ref, label, direction, proto, bind_host, bind_port, "
      "target_host, target_port, allow_lan_exposure, updated_at) VALUES "
      "('not-a-uuid', 'nor-this', 'odd', 'Remote', 'sctp', '::1', 1, 'h', 2, 7, 'yesterday'), "
      "('00000000-0000-4000-8000-000000000001', NULL, 'plus', 'remote', 'udp', 'h', 3, 'h', 4, 0, "
      "'2024-05-01T12:00:00+02:00')");
  const auto before = base::utc_now();
  const auto rows = db->list_port_forwards().value();
  ASSERT_EQ(rows.size(), 2u);
  const PortForwardRecord& odd = rows[0];
  EXPECT_TRUE(odd.id.is_nil());
  EXPECT_FALSE(odd.device_ref);
  EXPECT_EQ(odd.direction, protocol::ForwardDirection::Local);
  EXPECT_EQ(odd.proto, protocol::ForwardProto::Tcp);
  EXPECT_TRUE(odd.allow_lan_exposure);
  EXPECT_GE(odd.updated_at, before);
  EXPECT_EQ(rows[1].updated_at, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(rows[1].direction, protocol::ForwardDirection::Remote);

  for (const char* bad : {"UPDATE port_forwards SET bind_port = 70000 WHERE label = 'odd'",
                          "UPDATE port_forwards SET target_port = -1 WHERE label = 'odd'",
                          "UPDATE port_forwards SET target_port = 1.5 WHERE label = 'odd'",
                          "UPDATE port_forwards SET bind_port = 'abc' WHERE label = 'odd'",
                          "UPDATE port_forwards SET updated_at = X'41' WHERE label = 'odd'"}) {
    RawDb fresh(path);
    fresh.exec(bad);
    auto listed = db->list_port_forwards();
    ASSERT_FALSE(listed) << bad;
    EXPECT_TRUE(listed.error().message().starts_with("SQLite error: ")) << bad;
    fresh.exec("DELETE FROM port_forwards WHERE id = 'not-a-uuid'");
    fresh.exec(
        "INSERT INTO port_forwards (id, device_ref, label, direction, proto, bind_host, "
        "bind_port, target_host, target_port, allow_lan_exposure, updated_at) VALUES "
        "('not-a-uuid', 'nor-this', 'odd', 'Remote', 'sctp', '::1', 1, 'h', 2, 7, 'yesterday')");
  }
}

TEST(PortForwardRecordJson, AllKeysWrittenDeviceRefOptionalArrayForm) {
  PortForwardRecord r = sample_forward("00000000-0000-4000-8000-000000000001", "dns");
  const std::string text = protocol::json::write(r);
  EXPECT_EQ(text,
            R"({"id":"00000000-0000-4000-8000-000000000001","device_ref":null,"label":"dns",)"
            R"("direction":"remote","proto":"udp","bind_host":"127.0.0.1","bind_port":5353,)"
            R"("target_host":"10.0.0.2","target_port":53,"allow_lan_exposure":true,)"
            R"("updated_at":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(protocol::json::read<PortForwardRecord>(text).value(), r);
  // device_ref may be left out; updated_at takes any offset; the array form has 11 values.
  std::string no_ref = text;
  no_ref.replace(no_ref.find(R"("device_ref":null,)"), 18, "");
  no_ref.replace(no_ref.find("10:00:00Z"), 9, "12:00:00+02:00");
  EXPECT_EQ(protocol::json::read<PortForwardRecord>(no_ref).value(), r);
  EXPECT_EQ(protocol::json::read<PortForwardRecord>(std::string_view(
                R"(["00000000-0000-4000-8000-000000000001",null,"dns","remote","udp",)"
                R"("127.0.0.1",5353,"10.0.0.2",53,true,"2024-05-01T10:00:00Z"])"))
                .value(),
            r);
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"(["00000000-0000-4000-8000-000000000001",null,"dns"])",
            "invalid length 3, expected struct PortForwardRecord with 11 elements"},
           {R"({"id":"00000000-0000-4000-8000-000000000001","label":"x"})",
            "missing field `direction`"},
           {R"({"label":"x","label":"y"})", "duplicate field `label`"},
           {std::string(text).replace(text.find(R"("udp")"), 5, R"("UDP")"),
            "unknown variant `UDP`, expected `tcp` or `udp`"},
           {std::string(text).replace(text.find("5353"), 4, "65536"),
            "invalid value: integer `65536`, expected u16"},
       }) {
    auto read = protocol::json::read<PortForwardRecord>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().text.starts_with(c.error)) << read.error().message();
  }
}

}  // namespace
}  // namespace tarnwick::storage
