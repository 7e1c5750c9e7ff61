#pragma once
// The device's Ed25519 identity and the raw-key helpers built on it (fingerprint, signature check,
// Ed25519 -> X25519 conversion, X25519 agreement).
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"
#include "protocol/types.hpp"

namespace tarnwick::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using KeyView32 = std::span<const std::uint8_t, 32>;

// An Ed25519 key pair together with the PKCS#8 document it was built from. Immutable; owners share
// one instance read-only (std::shared_ptr<const IdentityKeypair>). Move-only because it holds the
// private key; clone() copies deliberately.
class IdentityKeypair {
 public:
  // Fresh random key pair, written as a PKCS#8 version-2 document (seed and public key).
  static base::Result<IdentityKeypair, CryptoError> generate();
  // Accepts an unencrypted Ed25519 PKCS#8 document, version 1 (seed only) or version 2 (seed and
  // public key, which must match the seed). Keeps the bytes as given.
  static base::Result<IdentityKeypair, CryptoError> from_pkcs8(base::ByteView document);
  // Builds the 48-byte version-1 document around the seed, then from_pkcs8.
  static base::Result<IdentityKeypair, CryptoError> from_ed25519_seed(KeyView32 seed);

  IdentityKeypair(IdentityKeypair&&) noexcept = default;
  IdentityKeypair& operator=(IdentityKeypair&&) noexcept = default;
  IdentityKeypair clone() const;

  // The document exactly as loaded or generated: what the engine writes to identity.pk8. Secret.
  base::ByteView pkcs8_der() const { return pkcs8_.view(); }
  // The same key as a 48-byte version-1 document (readable by GnuTLS). Secret.
  base::Secret pkcs8_v1_der() const;
  // The 32-byte RFC 8032 private key (seed). Secret.
  KeyView32 seed() const { return KeyView32(secret_key_.data(), kEd25519SeedSize); }

  Ed25519Signature sign(base::ByteView message) const;
  std::string sign_hex(base::ByteView message) const;

  const Ed25519PublicKey& public_key_bytes() const { return public_key_; }
  std::string public_key_hex() const;
  // identity::pubkey_fingerprint of the own public key.
  std::string fingerprint() const;
  // DeviceId::from_pubkey of the own public key.
  protocol::DeviceId device_id() const;

 private:
  IdentityKeypair() = default;

  base::Secret pkcs8_;
  base::Secret secret_key_;  // libsodium's 64-byte form: seed followed by the public key
  Ed25519PublicKey public_key_{};
};

namespace identity {

// 24 lower-case hex digits: the first 12 bytes of BLAKE3(public key).
std::string pubkey_fingerprint(KeyView32 public_key);

// Success, or InvalidSignature for any failure, malformed key or signature length included.
base::Result<void, CryptoError> verify_ed25519_signature(base::ByteView public_key,
                                                         base::ByteView message,
                                                         base::ByteView signature);

// Montgomery u-coordinate of an Ed25519 public key. Accepts every valid point that is not of small
// order (mixed-order points included). KeyGeneration with one of: "invalid Ed25519 public key
// point", "rejected small-order Ed25519 public key", "degenerate X25519 public key point".
base::Result<X25519PublicKey, CryptoError> ed25519_pubkey_to_x25519(KeyView32 ed25519_public_key);

// RFC 7748 X25519 (the secret is clamped). An all-zero result (low-order peer key) is Aead.
base::Result<base::Secret, CryptoError> x25519_diffie_hellman(KeyView32 own_secret,
                                                              KeyView32 peer_public_key);

}  // namespace identity
}  // namespace tarnwick::crypto
