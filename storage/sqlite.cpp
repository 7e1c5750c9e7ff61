/*
 * Wraps SQLite connections and prepared statements so that handles are released by destructors and
 * failures come back as StorageError values. A connection prepares statements that keep a pointer
 * to it, for their errors and, if cached, for their return; it must therefore stay alive and in
 * place while they exist. A cached statement leaves the cache while in use and goes back when
 * destroyed. Column readers check the stored type first and do not rely on SQLite's silent
 * conversions.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include "storage/utf8.hpp"

namespace tarnwick::storage::sqlite {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cache_key_(std::move(other.cache_key_)) {
  // Leaves the source without a handle, so its destructor returns early and the statement is not
  // released twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The cache key decides who owns the handle at the end: empty means it came from prepare() and
  // is finalized, otherwise it returns to the connection's cache.
  if (cache_key_.empty()) {
    sqlite3_finalize(stmt_);
  } else {
    conn_->give_back(std::move(cache_key_), stmt_);
  }
}

StorageError Statement::error() const { return conn_->last_error(); }

StorageError Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return StorageError::db(
      SQLITE_MISMATCH,
      "invalid column type " + std::string(type_name(sqlite3_column_type(stmt_, column))) +
          " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : "?"));
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view only has to last for this call.
// Parameter indexes start at 1, while the column numbers of the readers below start at 0.
StorageResult<void> Statement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

StorageResult<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

StorageResult<void> Statement::bind_real(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

StorageResult<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

StorageResult<void> Statement::bind_optional_text(int index,
                                                  const std::optional<std::string>& value) {
  return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

StorageResult<void> Statement::bind_optional_real(int index, std::optional<double> value) {
  return value ? bind_real(index, *value) : bind_null(index);
}

// True means a row is ready to read, false that the statement is done. The error is captured
// before the reset, because later calls on the connection can replace its message.
StorageResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  StorageError e = error();
  // A failed step leaves the statement needing a reset before its next use.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Steps to the end and discards any rows, so statements that return some also run to completion.
StorageResult<void> Statement::run() {
  for (;;) {
    TW_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

StorageResult<std::string> Statement::text(int column) const {
  // Must come before sqlite3_column_text, which would turn an integer 5 into the text "5" and hide
  // the wrong type.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(column));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text call, so it is the byte length of that UTF-8 text. Using it instead
  // of the terminator keeps embedded NUL characters.
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string out(data != nullptr ? data : "", static_cast<std::size_t>(size));
  if (auto bad = utf8_error(out)) {
    return std::unexpected(
        StorageError::db(SQLITE_MISMATCH, "column " + std::to_string(column) + ": " + *bad));
  }
  return out;
}

StorageResult<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL is handled first because text() reports it as a type error.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  TW_TRY_ASSIGN(std::string value, text(column));
  return std::optional<std::string>(std::move(value));
}

// Accepts only a stored integer: a real 1.0 or the text "1" is a type error.
StorageResult<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(column));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Any nonzero integer is true, so 2 reads as true; NULL is an error, not false.
StorageResult<bool> Statement::flag(int column) const {
  TW_TRY_ASSIGN(std::int64_t v, integer(column));
  return v != 0;
}

StorageResult<std::optional<double>> Statement::optional_real(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL:
      return std::optional<double>();
    case SQLITE_FLOAT:
    // SQLite may hold a whole number as an integer, so 3 is accepted and read as 3.0. Text and
    // blobs are errors.
    case SQLITE_INTEGER:
      return std::optional<double>(sqlite3_column_double(stmt_, column));
    default:
      return std::unexpected(column_type_error(column));
  }
}

// ---- Connection ----

StorageResult<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time. With URI, a path that starts with "file:" is read as a URI.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied first, since closing frees it.
    StorageError e = StorageError::db(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)) {
  // The source must keep neither the handle nor cache entries, or its destructor would release
  // them a second time.
  other.db_ = nullptr;
  other.cache_.clear();
}

Connection::~Connection() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  // Statements still alive would keep sqlite3_close from closing; close_v2 defers instead.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

StorageError Connection::last_error() const {
  return StorageError::db(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// Runs the statements in order and stops at the first failure; earlier ones stay in effect unless
// the batch opened a transaction. SQLite allocates the message, so it is copied and then freed.
StorageResult<void> Connection::execute_batch(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return std::unexpected(StorageError::db(rc, std::move(text)));
}

StorageResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  // SQL that is empty or only a comment compiles without error but gives no statement, so it is
  // turned into an error here.
  if (stmt == nullptr) {
    return std::unexpected(StorageError::db(SQLITE_MISUSE, "empty statement"));
  }
  return Statement(this, stmt, {});
}

StorageResult<Statement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // The entry is taken out of the cache, so two live uses of the same SQL never share one
      // handle; the second prepares its own.
      Statement s(this, it->second, std::move(it->first));
      cache_.erase(it);
      return s;
    }
  }
  TW_TRY_ASSIGN(Statement s, prepare(sql));
  // Setting the key is what sends this new statement to the cache when it is destroyed.
  s.cache_key_ = std::string(sql);
  return s;
}

// The reset ends any read still open, and clearing the bindings keeps old values from reaching the
// next user. Entries go in at the front and are dropped from the back, so the one returned longest
// ago is finalized first.
void Connection::give_back(std::string key, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  cache_.emplace_front(std::move(key), stmt);
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace tarnwick::storage::sqlite
