#pragma once
// The one error type of the crypto library. Each kind has a fixed English text; message() renders
// it with the kind's fields.
#include <cstdint>
#include <string>

namespace tarnwick::crypto {

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    KeyGeneration,
    InvalidSignature,
    Spake2,
    Aead,
    TofuMismatch,
    Tls,
    RateLimited,
    // A passcode that its rules refuse: the reason alone is the message, and it names the rule.
    WeakPasscode,
  };

  static CryptoError key_generation(std::string message);
  static CryptoError invalid_signature();
  static CryptoError spake2(std::string message);
  static CryptoError aead();
  static CryptoError tofu_mismatch(std::string expected, std::string got);
  static CryptoError tls(std::string message);
  static CryptoError rate_limited(std::uint64_t seconds);
  static CryptoError weak_passcode(std::string reason);

  Kind kind() const { return kind_; }
  // The text field of KeyGeneration, Spake2, Tls and WeakPasscode; empty for the other kinds.
  const std::string& detail() const { return text_; }
  // TofuMismatch fields.
  const std::string& expected() const { return text_; }
  const std::string& got() const { return got_; }
  // RateLimited field.
  std::uint64_t seconds() const { return seconds_; }

  std::string message() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string got_;
  std::uint64_t seconds_ = 0;
};

}  // namespace tarnwick::crypto
