#pragma once
// Thin RAII layer over the SQLite C API for the storage database. Not thread-safe: the owner
// (StorageDb) serialises every use behind its own mutex. Values are always bound, never formatted
// into statement text.
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::storage::sqlite {

class Connection;

// One prepared statement. A statement taken from the connection's cache goes back to it (reset,
// bindings cleared) when this handle is dropped; others are finalised.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameter indexes start at 1, as in "?1".
  StorageResult<void> bind_text(int index, std::string_view value);
  StorageResult<void> bind_int(int index, std::int64_t value);
  StorageResult<void> bind_real(int index, double value);
  StorageResult<void> bind_null(int index);
  StorageResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  StorageResult<void> bind_optional_real(int index, std::optional<double> value);

  // True when a row is ready, false when the statement is done.
  StorageResult<bool> step();
  // Steps to completion, ignoring rows.
  StorageResult<void> run();

  // Column readers. A NULL where a value is required, or a stored type that does not convert,
  // is a Db error naming the column.
  StorageResult<std::string> text(int column) const;
  StorageResult<std::optional<std::string>> optional_text(int column) const;
  StorageResult<std::int64_t> integer(int column) const;
  StorageResult<bool> flag(int column) const;
  StorageResult<std::optional<double>> optional_real(int column) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string cache_key)
      : conn_(conn), stmt_(stmt), cache_key_(std::move(cache_key)) {}

  StorageError error() const;
  StorageError column_type_error(int column) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string cache_key_;  // empty: not cached
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 16;

  // Read-write, create, URI names allowed, no library mutex.
  static StorageResult<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements that takes no parameters.
  StorageResult<void> execute_batch(const char* sql);
  // Prepared on each call.
  StorageResult<Statement> prepare(std::string_view sql);
  // Kept in the least-recently-used cache of kStatementCacheCapacity statements.
  StorageResult<Statement> prepare_cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::size_t cached_statement_count() const { return cache_.size(); }

  StorageError last_error() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string key, sqlite3_stmt* stmt);

  sqlite3* db_;
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

}  // namespace tarnwick::storage::sqlite
