#pragma once
// DaemonError: the one error type of the engine library. Lower libraries' errors are wrapped
// (implicitly, keeping the source); five kinds carry a message of the engine's own. message() is
// the text a user finally sees: a fixed English prefix, then the payload's own display text.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace tarnwick::protocol {
class ProtocolError;
namespace json {
struct Error;
}
}  // namespace tarnwick::protocol
namespace tarnwick::crypto {
class CryptoError;
}
namespace tarnwick::storage {
class StorageError;
}
namespace tarnwick::transport {
struct IoError;
}
namespace tarnwick::services {
class ServiceError;
}

namespace tarnwick::engine {

class DaemonError {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    Storage,
    Service,
    Crypto,
    Protocol,
    Io,
    Serialization,
    Ipc,
    UnauthorizedPeer,
    AuthDenied,
    NotFound,
  };

  // Wrapped errors convert implicitly so that TW_TRY propagates them unchanged.
  DaemonError(const storage::StorageError& e);    // NOLINT(google-explicit-constructor)
  DaemonError(const services::ServiceError& e);   // NOLINT(google-explicit-constructor)
  DaemonError(const crypto::CryptoError& e);      // NOLINT(google-explicit-constructor)
  DaemonError(const protocol::ProtocolError& e);  // NOLINT(google-explicit-constructor)
  DaemonError(const protocol::json::Error& e);    // NOLINT(google-explicit-constructor)
  DaemonError(const transport::IoError& e);       // NOLINT(google-explicit-constructor)
  DaemonError(std::error_code ec);                // NOLINT(google-explicit-constructor)
  DaemonError(boost::system::error_code ec);      // NOLINT(google-explicit-constructor)

  // A service-level failure known only by its text.
  static DaemonError service(std::string text);
  // An I/O error with what was being done ("{context}: {os text}" when context is given).
  static DaemonError io(std::error_code ec, std::string context = {});
  static DaemonError serialization(std::string text);
  static DaemonError ipc(std::string message);
  static DaemonError unauthorized_peer(std::string message);
  static DaemonError auth_denied(std::string message);
  static DaemonError not_found(std::string message);

  Kind kind() const { return kind_; }
  // The message of the text kinds, or the display text of the wrapped error.
  const std::string& detail() const { return detail_; }
  // "storage error: …", "IPC error: …", …
  std::string message() const;

  // The wrapped source, or null when the error is of another kind (or was made from text only).
  const storage::StorageError* storage_error() const { return storage_.get(); }
  const services::ServiceError* service_error() const { return service_.get(); }
  const crypto::CryptoError* crypto_error() const { return crypto_.get(); }
  const protocol::ProtocolError* protocol_error() const { return protocol_.get(); }
  // The operating-system code of an Io error (empty otherwise).
  std::error_code io_code() const { return io_code_; }

  // Same kind and same text.
  friend bool operator==(const DaemonError& a, const DaemonError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.io_code_ == b.io_code_;
  }

 private:
  DaemonError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::error_code io_code_;
  // Shared: errors are copied between tasks and threads, the sources are immutable.
  std::shared_ptr<const storage::StorageError> storage_;
  std::shared_ptr<const services::ServiceError> service_;
  std::shared_ptr<const crypto::CryptoError> crypto_;
  std::shared_ptr<const protocol::ProtocolError> protocol_;
};

// The display prefix of a kind ("storage error: ").
std::string_view display_prefix(DaemonError::Kind kind);

template <class T>
using DaemonResult = base::Result<T, DaemonError>;

}  // namespace tarnwick::engine
