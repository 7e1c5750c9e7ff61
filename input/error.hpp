/*
 * Holds one of six kinds of input failure in a variant and supplies the error side of InputResult.
 * Errors are built by the static makers or by implicit conversion from one of the nested structs.
 * Callers tell them apart with is or get_if, and equality compares both the kind and its payload.
 */
#pragma once
// The one error type of the input library. Injection errors are reported per event; the engine
// drops them after each event, so the texts are for logs and tests only.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "base/result.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::input {

class InputError {
 public:
  struct Protocol {
    protocol::ProtocolError error;
    bool operator==(const Protocol&) const = default;
  };
  struct PermissionDenied {
    std::string message;
    bool operator==(const PermissionDenied&) const = default;
  };
  struct UnmappedKey {
    std::string code;
    bool operator==(const UnmappedKey&) const = default;
  };
  struct DisplayNotFound {
    std::uint32_t display_id = 0;
    bool operator==(const DisplayNotFound&) const = default;
  };
  struct Platform {
    std::string message;
    bool operator==(const Platform&) const = default;
  };
  struct Unsupported {
    std::string message;
    bool operator==(const Unsupported&) const = default;
  };
  using Variant =
      std::variant<Protocol, PermissionDenied, UnmappedKey, DisplayNotFound, Platform, Unsupported>;

  // The first condition leaves copies and moves of InputError to the implicit constructors, which
  // this template would otherwise outrank for a non-const lvalue. The constructor is not explicit,
  // so the makers below can return a nested struct directly.
  template <class K>
  requires(!std::is_same_v<std::remove_cvref_t<K>, InputError> &&
           std::is_constructible_v<Variant, K&&>) InputError(K&& k)
      : v_(std::forward<K>(k)) {}  // NOLINT: every variant is an error

  static InputError protocol(protocol::ProtocolError e) { return Protocol{std::move(e)}; }
  static InputError permission_denied(std::string m) { return PermissionDenied{std::move(m)}; }
  static InputError unmapped_key(std::string code) { return UnmappedKey{std::move(code)}; }
  static InputError display_not_found(std::uint32_t id) { return DisplayNotFound{id}; }
  static InputError platform(std::string m) { return Platform{std::move(m)}; }
  static InputError unsupported(std::string m) { return Unsupported{std::move(m)}; }

  const Variant& variant() const { return v_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  template <class K>
  const K* get_if() const {
    // Null when another kind is held. The pointer refers into this object, so it must not outlive
    // it.
    return std::get_if<K>(&v_);
  }
  std::string message() const;

  bool operator==(const InputError&) const = default;

 private:
  Variant v_;
};

template <class T>
using InputResult = base::Result<T, InputError>;

}  // namespace tarnwick::input
