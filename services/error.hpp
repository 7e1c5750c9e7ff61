#pragma once
// ServiceError: the one error type of the services library (terminals, shell selection, file
// transfer, forward policy, local forwards). message() gives the fixed English display text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/result.hpp"
#include "base/uuid.hpp"

namespace tarnwick::protocol {
class ProtocolError;
namespace json {
struct Error;
}
}  // namespace tarnwick::protocol

namespace tarnwick::services {

class ServiceError {
 public:
  // Declaration order is part of the contract (callers switch on it).
  enum class Kind : std::uint8_t {
    io,
    protocol,
    serialization,
    loopback_guard_violation,
    path_traversal,
    invalid_path,
    checksum_mismatch,
    compression,
    pty,
    invalid_mac_address,
    invalid_forward_spec,
    forward_not_found,
    transfer_not_found,
    offset_mismatch,
  };

  // An operating-system I/O failure: the code gives its kind, `text` what is shown.
  struct Io {
    std::error_code code;
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Checksum {
    std::string expected;
    std::string actual;
    bool operator==(const Checksum&) const = default;
  };
  struct Offsets {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const Offsets&) const = default;
  };

  // Conversions: each keeps its source.
  ServiceError(std::error_code ec);                // NOLINT(google-explicit-constructor)
  ServiceError(const std::system_error& e);        // NOLINT(google-explicit-constructor)
  ServiceError(const protocol::ProtocolError& e);  // NOLINT(google-explicit-constructor)
  ServiceError(const protocol::json::Error& e);    // NOLINT(google-explicit-constructor)

  // `text` replaces the system's description of `ec` (for example with the failing call).
  static ServiceError io(std::error_code ec, std::string text);
  // errno of the failed call, described as "<what>: <strerror>".
  static ServiceError io_errno(int err, std::string_view what);
  static ServiceError serialization(std::string text);
  static ServiceError loopback_guard_violation(std::string bind_host);
  static ServiceError path_traversal(std::string text);
  static ServiceError invalid_path(std::string text);
  static ServiceError checksum_mismatch(std::string expected, std::string actual);
  static ServiceError compression(std::string text);
  static ServiceError pty(std::string text);
  static ServiceError invalid_mac_address(std::string text);
  static ServiceError invalid_forward_spec(std::string text);
  static ServiceError forward_not_found(const base::Uuid& rule_id);
  static ServiceError transfer_not_found(const base::Uuid& transfer_id);
  static ServiceError offset_mismatch(std::uint64_t expected, std::uint64_t actual);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The fixed English display text, e.g. "PTY error: terminal session ... not found".
  std::string message() const;

  // Payload access: null when the error is of another kind.
  const Io* io_error() const { return std::get_if<0>(&value_); }
  const protocol::ProtocolError* protocol_error() const;
  // The carried text of serialization, path_traversal, invalid_path, compression, pty,
  // invalid_mac_address, invalid_forward_spec, and the bind host of loopback_guard_violation.
  const std::string* text() const;
  const Checksum* checksum() const { return std::get_if<6>(&value_); }
  // The rule id of forward_not_found or the transfer id of transfer_not_found.
  const base::Uuid* id() const;
  const Offsets* offsets() const { return std::get_if<13>(&value_); }

  friend bool operator==(const ServiceError& a, const ServiceError& b) {
    return a.kind() == b.kind() && a.message() == b.message();
  }

 private:
  struct Nested {
    std::shared_ptr<const protocol::ProtocolError> value;
    std::string text;
  };
  struct Text {
    std::string text;
  };
  struct Id {
    base::Uuid id;
  };
  using Value = std::variant<Io, Nested, Text, Text, Text, Text, Checksum, Text, Text, Text, Text,
                             Id, Id, Offsets>;

  template <std::size_t I, class... A>
  static ServiceError make(A&&... a) {
    return ServiceError(Value(std::in_place_index<I>, std::forward<A>(a)...));
  }
  explicit ServiceError(Value v) : value_(std::move(v)) {}

  Value value_;
};

template <class T>
using ServiceResult = base::Result<T, ServiceError>;

}  // namespace tarnwick::services
