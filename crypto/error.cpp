/*
 * Builds error values through one factory per kind and renders them as English text. Each factory
 * fills only the fields its kind uses, and message() picks the wording by kind, so a new kind
 * needs both a factory and a case there.
 */
#include "crypto/error.hpp"

#include <utility>

namespace tarnwick::crypto {

CryptoError CryptoError::key_generation(std::string message) {
  CryptoError e(Kind::KeyGeneration);
  e.text_ = std::move(message);
  return e;
}

CryptoError CryptoError::invalid_signature() { return CryptoError(Kind::InvalidSignature); }

CryptoError CryptoError::spake2(std::string message) {
  CryptoError e(Kind::Spake2);
  e.text_ = std::move(message);
  return e;
}

CryptoError CryptoError::aead() { return CryptoError(Kind::Aead); }

CryptoError CryptoError::tofu_mismatch(std::string expected, std::string got) {
  CryptoError e(Kind::TofuMismatch);
  // The expected value shares text_ with the other kinds' message, so only the received one needs
  // its own field.
  e.text_ = std::move(expected);
  e.got_ = std::move(got);
  return e;
}

CryptoError CryptoError::tls(std::string message) {
  CryptoError e(Kind::Tls);
  e.text_ = std::move(message);
  return e;
}

CryptoError CryptoError::rate_limited(std::uint64_t seconds) {
  CryptoError e(Kind::RateLimited);
  e.seconds_ = seconds;
  return e;
}

CryptoError CryptoError::weak_passcode(std::string reason) {
  CryptoError e(Kind::WeakPasscode);
  e.text_ = std::move(reason);
  return e;
}

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::KeyGeneration:
      return "key generation or parsing failed: " + text_;
    case Kind::InvalidSignature:
      return "invalid signature";
    case Kind::Spake2:
      return "SPAKE2 authentication failed: " + text_;
    case Kind::Aead:
      return "AEAD encryption or decryption failed";
    case Kind::TofuMismatch:
      return "TOFU fingerprint mismatch: expected " + text_ + ", got " + got_;
    case Kind::Tls:
      return "TLS configuration error: " + text_;
    case Kind::RateLimited:
      // A lock of 30 seconds reads "authentication rate limited: locked for 30s".
      return "authentication rate limited: locked for " + std::to_string(seconds_) + "s";
    case Kind::WeakPasscode:
      return text_;
  }
  // Reached only if kind_ holds none of the listed values; without a default case, compilers can
  // warn about an unhandled kind.
  return {};
}

}  // namespace tarnwick::crypto
