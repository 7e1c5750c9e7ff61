/*
 * Builds storage errors from plain text, system error codes or errors of the crypto, protocol and
 * JSON layers, and renders them for display. Factories and converting constructors set a kind and
 * a bare detail text; the fixed prefix is added only when message() is called, so detail() stays
 * free of it.
 */
#include "storage/error.hpp"

#include <array>
#include <string_view>

#include "protocol/json.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::storage {
namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum. A new kind needs its
// entry at the same position.
constexpr std::array<std::string_view, 9> kPrefixes = {
    "SQLite error: ",
    "cryptography error: ",
    "protocol error: ",
    "serialization error: ",
    "I/O error: ",
    "credential vault error: ",
    "security redline: plaintext secret rejected from SQLite storage (",
    "record not found: ",
    "sync error: ",
};

}  // namespace

StorageError StorageError::db(int code, std::string text) {
  StorageError e(Kind::db, std::move(text));
  e.sqlite_code_ = code;
  return e;
}

StorageError::StorageError(const crypto::CryptoError& e)
    : kind_(Kind::crypto), detail_(e.message()), crypto_(e) {}

// The header only forward-declares ProtocolError, so the copy is held through a shared pointer,
// which copies of this error then share.
StorageError::StorageError(const protocol::ProtocolError& e)
    : kind_(Kind::protocol),
      detail_(e.message()),
      protocol_(std::make_shared<const protocol::ProtocolError>(e)) {}

StorageError::StorageError(const protocol::json::Error& e)
    : kind_(Kind::serialization), detail_(e.message()) {}

StorageError StorageError::protocol(std::string text) { return {Kind::protocol, std::move(text)}; }

StorageError StorageError::serialization(std::string text) {
  return {Kind::serialization, std::move(text)};
}

// With context "create directory /a" the detail reads "create directory /a: " followed by the
// system's text.
StorageError StorageError::io(std::error_code ec, std::string context) {
  std::string text = ec.message();
  if (!context.empty()) text = context + ": " + text;
  StorageError e(Kind::io, std::move(text));
  e.io_code_ = ec;
  return e;
}

StorageError StorageError::vault(std::string text) { return {Kind::vault, std::move(text)}; }

StorageError StorageError::plaintext_secret_rejected(std::string text) {
  return {Kind::plaintext_secret_rejected, std::move(text)};
}

StorageError StorageError::not_found(std::string text) {
  return {Kind::not_found, std::move(text)};
}

StorageError StorageError::sync_error(std::string text) {
  return {Kind::sync_error, std::move(text)};
}

std::string StorageError::message() const {
  std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
  out += detail_;
  // Closes the parenthesis that this kind's prefix opens.
  if (kind_ == Kind::plaintext_secret_rejected) out += ')';
  return out;
}

}  // namespace tarnwick::storage
