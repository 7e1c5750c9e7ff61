#pragma once
// The one error type of local storage (database, records, settings, secret vault).
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "crypto/error.hpp"

namespace tarnwick::storage {

class StorageError {
 public:
  // Declaration order is part of the contract (callers switch on it).
  enum class Kind : std::uint8_t {
    db,
    crypto,
    protocol,
    serialization,
    io,
    vault,
    plaintext_secret_rejected,
    not_found,
    sync_error,
  };

  // Wrapped as Kind::crypto, keeping the source.
  StorageError(const crypto::CryptoError& e);  // NOLINT(google-explicit-constructor)

  // `code` is SQLite's (extended) result code; `text` its message.
  static StorageError db(int code, std::string text);
  static StorageError protocol(std::string text);
  static StorageError serialization(std::string text);
  static StorageError io(std::error_code ec, std::string context = {});
  static StorageError vault(std::string text);
  static StorageError plaintext_secret_rejected(std::string text);
  static StorageError not_found(std::string text);
  static StorageError sync_error(std::string text);

  Kind kind() const { return kind_; }
  // The carried text, or the display text of the wrapped error.
  const std::string& detail() const { return detail_; }
  int sqlite_code() const { return sqlite_code_; }
  std::error_code io_code() const { return io_code_; }
  const std::optional<crypto::CryptoError>& crypto_error() const { return crypto_; }
  // The fixed English display text, e.g. "SQLite error: database is locked".
  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
  std::error_code io_code_;
  std::optional<crypto::CryptoError> crypto_;
};

template <class T>
using StorageResult = base::Result<T, StorageError>;

}  // namespace tarnwick::storage
