/*
 * Builds service errors and turns them into display text. Each constructor or factory fills one
 * numbered alternative of the variant, and that number is the error's Kind, so the enum, the
 * variant's type list and the indices used here must stay in the same order. The accessors hand
 * out pointers into the stored payload, and message() uses them to word the text for each kind.
 * Equality compares kind and message, so a change of wording can also change which errors count as
 * equal.
 */
#include "services/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "protocol/json.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::services {

// The index is spelled out because Text and Id occur several times in the variant, which rules out
// choosing an alternative by type.
ServiceError::ServiceError(std::error_code ec)
    : value_(std::in_place_index<0>, Io{ec, ec.message()}) {}

// Keeps what(), which can include the context given when the exception was made, instead of the
// bare code description.
ServiceError::ServiceError(const std::system_error& e)
    : value_(std::in_place_index<0>, Io{e.code(), e.what()}) {}

// The error is copied to the heap, and copies of this ServiceError share that one object. Its
// message is stored beside it for message().
ServiceError::ServiceError(const protocol::ProtocolError& e)
    : value_(std::in_place_index<1>,
             Nested{std::make_shared<const protocol::ProtocolError>(e), e.message()}) {}

// Only the message text is kept; the json error object is not stored.
ServiceError::ServiceError(const protocol::json::Error& e)
    : value_(std::in_place_index<2>, Text{e.message()}) {}

ServiceError ServiceError::io(std::error_code ec, std::string text) {
  return make<0>(Io{ec, std::move(text)});
}
// The generic category makes the code comparable with std::errc values: EIO equals
// std::errc::io_error.
ServiceError ServiceError::io_errno(int err, std::string_view what) {
  const std::error_code ec(err, std::generic_category());
  return io(ec, fmt::format("{}: {}", what, ec.message()));
}
ServiceError ServiceError::serialization(std::string text) {
  return make<2>(Text{std::move(text)});
}
// Carries just the host; message() adds the sentence around it.
ServiceError ServiceError::loopback_guard_violation(std::string bind_host) {
  return make<3>(Text{std::move(bind_host)});
}
ServiceError ServiceError::path_traversal(std::string text) {
  return make<4>(Text{std::move(text)});
}
ServiceError ServiceError::invalid_path(std::string text) { return make<5>(Text{std::move(text)}); }
// Both arguments are strings, so swapping them would compile and merely report them the wrong way
// round.
ServiceError ServiceError::checksum_mismatch(std::string expected, std::string actual) {
  return make<6>(Checksum{std::move(expected), std::move(actual)});
}
ServiceError ServiceError::compression(std::string text) { return make<7>(Text{std::move(text)}); }
ServiceError ServiceError::pty(std::string text) { return make<8>(Text{std::move(text)}); }
ServiceError ServiceError::invalid_mac_address(std::string text) {
  return make<9>(Text{std::move(text)});
}
ServiceError ServiceError::invalid_forward_spec(std::string text) {
  return make<10>(Text{std::move(text)});
}
ServiceError ServiceError::forward_not_found(const base::Uuid& rule_id) {
  return make<11>(Id{rule_id});
}
ServiceError ServiceError::transfer_not_found(const base::Uuid& transfer_id) {
  return make<12>(Id{transfer_id});
}
ServiceError ServiceError::offset_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return make<13>(Offsets{expected, actual});
}

// The pointer is owned by the stored shared_ptr, so it must not outlive the last ServiceError
// holding it.
const protocol::ProtocolError* ServiceError::protocol_error() const {
  const auto* n = std::get_if<1>(&value_);
  return n ? n->value.get() : nullptr;
}

// Chooses by payload type, which covers all eight Text kinds at once. Io and Nested also have a
// text member but yield null here.
const std::string* ServiceError::text() const {
  return std::visit(
      [](const auto& v) -> const std::string* {
        using V = std::decay_t<decltype(v)>;
        // Has to be if constexpr: Checksum, Id and Offsets have no text member, and an ordinary if
        // would not compile for them.
        if constexpr (std::is_same_v<V, Text>) return &v.text;
        return nullptr;
      },
      value_);
}

const base::Uuid* ServiceError::id() const {
  if (const auto* v = std::get_if<11>(&value_)) return &v->id;
  if (const auto* v = std::get_if<12>(&value_)) return &v->id;
  return nullptr;
}

std::string ServiceError::message() const {
  // Null for the kinds without a Text payload; the cases below dereference it just where the
  // alternative is Text.
  const std::string* t = text();
  switch (kind()) {
    case Kind::io:
      return "I/O error: " + io_error()->text;
    case Kind::protocol:
      return "protocol error: " + std::get<1>(value_).text;
    case Kind::serialization:
      return "serialization error: " + *t;
    case Kind::loopback_guard_violation:
      return fmt::format(
          "security redline: non-loopback bind host '{}' rejected without explicit "
          "allow_lan_exposure=true",
          *t);
    case Kind::path_traversal:
      return "path traversal rejected: " + *t;
    case Kind::invalid_path:
      return "invalid path: " + *t;
    case Kind::checksum_mismatch:
      return fmt::format("BLAKE3 checksum mismatch: expected {}, actual {}", checksum()->expected,
                         checksum()->actual);
    case Kind::compression:
      return "zstd compression/decompression failed: " + *t;
    case Kind::pty:
      return "PTY error: " + *t;
    case Kind::invalid_mac_address:
      return "invalid MAC address: " + *t;
    case Kind::invalid_forward_spec:
      return "invalid port-forward specification: " + *t;
    case Kind::forward_not_found:
      return "port forward rule not found: " + id()->to_string();
    case Kind::transfer_not_found:
      return "file transfer not found: " + id()->to_string();
    case Kind::offset_mismatch:
      return fmt::format("transfer offset mismatch: expected {}, got {}", offsets()->expected,
                         offsets()->actual);
  }
  // Reached when kind() matches no enumerator, as with a valueless variant, whose index narrows to
  // 255.
  return {};
}

}  // namespace tarnwick::services
