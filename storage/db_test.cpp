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

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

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

}  // namespace
}  // namespace tarnwick::storage
