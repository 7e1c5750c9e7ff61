/*
 * Builds the engine's error value from lower libraries' errors, system codes or plain text, and
 * renders it for display. Construction fixes the kind and the detail, and message() puts the
 * kind's prefix in front only when asked. Storage, service, crypto and protocol errors also keep a
 * shared copy of their source, I/O errors keep the system code, and JSON errors keep text alone.
 */
#include "engine/error.hpp"

#include <array>
#include <string_view>

#include "crypto/error.hpp"
#include "protocol/json.hpp"
#include "protocol/wire.hpp"
#include "services/error.hpp"
#include "storage/error.hpp"
#include "transport/error.hpp"

namespace tarnwick::engine {
namespace {

// One entry per Kind, in the enum's order. A new kind needs its entry at the same position and a
// larger array size.
constexpr std::array<std::string_view, 10> kPrefixes = {
    "storage error: ",
    "service error: ",
    "crypto error: ",
    "protocol error: ",
    "I/O error: ",
    "serialization error: ",
    "IPC error: ",
    "IPC unauthorized peer: ",
    "authentication denied: ",
    "not found: ",
};

}  // namespace

std::string_view display_prefix(DaemonError::Kind kind) {
  // The index is not checked: Protocol is 3 and picks the fourth entry, so a kind beyond the table
  // would read past its end.
  return kPrefixes[static_cast<std::size_t>(kind)];
}

DaemonError::DaemonError(const storage::StorageError& e)
    : kind_(Kind::Storage),
      detail_(e.message()),
      storage_(std::make_shared<const storage::StorageError>(e)) {}

DaemonError::DaemonError(const services::ServiceError& e)
    : kind_(Kind::Service),
      detail_(e.message()),
      service_(std::make_shared<const services::ServiceError>(e)) {}

DaemonError::DaemonError(const crypto::CryptoError& e)
    : kind_(Kind::Crypto),
      detail_(e.message()),
      crypto_(std::make_shared<const crypto::CryptoError>(e)) {}

DaemonError::DaemonError(const protocol::ProtocolError& e)
    : kind_(Kind::Protocol),
      detail_(e.message()),
      protocol_(std::make_shared<const protocol::ProtocolError>(e)) {}

DaemonError::DaemonError(const protocol::json::Error& e)
    : kind_(Kind::Serialization), detail_(e.message()) {}

// The text comes from the error itself and may differ from the code's own; the code is kept apart
// so callers can test it.
DaemonError::DaemonError(const transport::IoError& e) : kind_(Kind::Io), detail_(e.message()) {
  io_code_ = e.code;
}

DaemonError::DaemonError(std::error_code ec) : kind_(Kind::Io), detail_(ec.message()) {
  io_code_ = ec;
}

DaemonError::DaemonError(boost::system::error_code ec)
    : DaemonError(static_cast<std::error_code>(ec)) {}

// No source is attached, so service_error() is null although the kind is Service.
DaemonError DaemonError::service(std::string text) { return {Kind::Service, std::move(text)}; }

DaemonError DaemonError::io(std::error_code ec, std::string context) {
  std::string text = ec.message();
  // A context of "open" gives "open: " and the system text; without one the system text stands
  // alone.
  if (!context.empty()) text = context + ": " + text;
  DaemonError e(Kind::Io, std::move(text));
  e.io_code_ = ec;
  return e;
}

DaemonError DaemonError::serialization(std::string text) {
  return {Kind::Serialization, std::move(text)};
}

DaemonError DaemonError::ipc(std::string message) { return {Kind::Ipc, std::move(message)}; }

DaemonError DaemonError::unauthorized_peer(std::string message) {
  return {Kind::UnauthorizedPeer, std::move(message)};
}

DaemonError DaemonError::auth_denied(std::string message) {
  return {Kind::AuthDenied, std::move(message)};
}

DaemonError DaemonError::not_found(std::string message) {
  return {Kind::NotFound, std::move(message)};
}

std::string DaemonError::message() const {
  std::string out(display_prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace tarnwick::engine
