#pragma once
// The one error type of local storage (database, records, settings, secret vault).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "crypto/error.hpp"

namespace tarnwick::protocol {
class ProtocolError;
namespace json {
struct Error;
}
}  // namespace tarnwick::protocol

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

  // Wrapped errors convert implicitly, keeping the source; the detail is its display text.
  StorageError(const crypto::CryptoError& e);      // NOLINT(google-explicit-constructor)
  StorageError(const protocol::ProtocolError& e);  // NOLINT(google-explicit-constructor)
  // A JSON reading or writing error (Kind::serialization).
  StorageError(const protocol::json::Error& e);  // NOLINT(google-explicit-constructor)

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
  // Null unless kind() is protocol and the error came from a ProtocolError.
  const protocol::ProtocolError* protocol_error() const { return protocol_.get(); }
  // The fixed English display text, e.g. "SQLite error: database is locked".
  std::string message() const;

  // Same kind, same text, same codes.
  friend bool operator==(const StorageError& a, const StorageError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.sqlite_code_ == b.sqlite_code_ &&
           a.io_code_ == b.io_code_;
  }

 private:
  StorageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
  std::error_code io_code_;
  std::optional<crypto::CryptoError> crypto_;
  std::shared_ptr<const protocol::ProtocolError> protocol_;
};

template <class T>
using StorageResult = base::Result<T, StorageError>;

}  // namespace tarnwick::storage
