#pragma once
// Bodies of the storage fuzz targets, shared by the libFuzzer program (db_fuzz.cpp) and the short
// seeded run in fuzz_smoke_test.cpp. Each aborts (a finding) when an invariant breaks.
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "protocol/json.hpp"
#include "storage/db.hpp"

namespace tarnwick::storage::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// One database for the whole run, in a fresh private folder, with a second raw connection that
// writes what an older or foreign writer might have left in a row.
struct RowFixture {
  std::filesystem::path dir;
  std::shared_ptr<StorageDb> db;
  sqlite3* raw = nullptr;

  RowFixture() {
    char name[] = "/tmp/tw-db-fuzz-XXXXXX";
    check(::mkdtemp(name) != nullptr);
    dir = name;
    auto opened = StorageDb::open(dir / "fuzz.db");
    check(opened.has_value());
    db = std::move(*opened);
    check(sqlite3_open((dir / "fuzz.db").c_str(), &raw) == SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    // Nothing here needs to survive a power cut.
    sqlite3_exec(raw, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  ~RowFixture() {
    sqlite3_close(raw);
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline RowFixture& row_fixture() {
  static RowFixture fixture;
  return fixture;
}

struct TableShape {
  const char* name;
  int columns;
};
inline constexpr std::array<TableShape, 5> kRowTables = {{
    {"devices", 15},
    {"trusted_peers", 8},
    {"relay_nodes", 14},
    {"audit_logs", 7},
    {"settings", 3},
}};

// Writes the row the input describes with the raw connection (see rows_read); false when SQLite
// refuses it (a constraint, a datatype mismatch).
inline bool insert_fuzz_row(const std::uint8_t* data, std::size_t size) {
  RowFixture& f = row_fixture();
  const TableShape& table = kRowTables[data[0] % kRowTables.size()];
  std::string sql = std::string("INSERT OR REPLACE INTO ") + table.name + " VALUES (";
  for (int i = 0; i < table.columns; ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(f.raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK);
  std::size_t at = 1;
  for (int col = 1; col <= table.columns; ++col) {
    if (table.columns == 3 && col == 1) {
      sqlite3_bind_text(st, col, kAppSettingsKey.data(), static_cast<int>(kAppSettingsKey.size()),
                        SQLITE_TRANSIENT);
      continue;
    }
    if (at >= size) {
      sqlite3_bind_null(st, col);
      continue;
    }
    const std::uint8_t kind = data[at++] % 5;
    const std::size_t left = size - at;
    switch (kind) {
      case 0:
        sqlite3_bind_null(st, col);
        break;
      case 1:
      case 2: {
        std::array<std::uint8_t, 8> raw{};
        const std::size_t n = std::min<std::size_t>(8, left);
        std::memcpy(raw.data(), data + at, n);
        at += n;
        if (kind == 1) {
          std::int64_t v = 0;
          std::memcpy(&v, raw.data(), 8);
          sqlite3_bind_int64(st, col, v);
        } else {
          double v = 0;
          std::memcpy(&v, raw.data(), 8);
          sqlite3_bind_double(st, col, v);
        }
        break;
      }
      default: {
        const std::size_t n = left == 0 ? 0 : std::min<std::size_t>(data[at] % 96, left - 1);
        if (left > 0) ++at;
        const char* p = reinterpret_cast<const char*>(data + at);
        if (kind == 3) {
          sqlite3_bind_text(st, col, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_blob(st, col, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
        }
        at += n;
      }
    }
  }
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

inline void clear_fuzz_rows(std::uint8_t table) {
  const std::string clear =
      std::string("DELETE FROM ") + kRowTables[table % kRowTables.size()].name;
  check(sqlite3_exec(row_fixture().raw, clear.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
}

// The storage row readers on hostile rows. The first byte picks the table; then each column's
// value is taken from the input: NULL, an integer, a real (NaN and infinities too), a text or a
// blob. The row is written with a raw connection and read back through the store, which gives
// records or a Db, Serialization or Protocol error; every record it gives writes as JSON.
inline int rows_read(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  RowFixture& f = row_fixture();
  if (insert_fuzz_row(data, size)) {
    auto fine = [](const auto& r) {
      if (r) {
        for (const auto& record : *r) (void)protocol::json::write(record);
        return;
      }
      const auto kind = r.error().kind();
      check(kind == StorageError::Kind::db || kind == StorageError::Kind::serialization ||
            kind == StorageError::Kind::protocol);
    };
    switch (data[0] % kRowTables.size()) {
      case 0:
        fine(f.db->list_devices());
        break;
      case 1:
        fine(f.db->list_trusted_peers());
        break;
      case 2:
        fine(f.db->list_relay_nodes());
        break;
      case 3:
        fine(f.db->list_audit_logs(1000));
        break;
      default: {
        auto settings = f.db->load_app_settings();
        if (settings) {
          (void)protocol::json::write(*settings);
        } else {
          const auto kind = settings.error().kind();
          check(kind == StorageError::Kind::db || kind == StorageError::Kind::serialization);
        }
      }
    }
  }
  clear_fuzz_rows(data[0]);
  return 0;
}

}  // namespace tarnwick::storage::fuzz
