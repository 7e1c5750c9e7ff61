#pragma once
// The one authenticated cipher (ChaCha20-Poly1305, random nonce per message) and the hub
// signaling envelopes built on it: version 1 keyed by the hub access key, version 2 sealed to the
// hub's Ed25519 key with a per-message reply key. Also the access-key HMAC of hub requests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/blake3.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/codes.hpp"
#include "crypto/error.hpp"
#include "crypto/identity.hpp"

namespace tarnwick::crypto {

// Sealed form: 12-byte random nonce, ciphertext, 16-byte tag (always 28 bytes longer).
class E2eeCipher {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

  explicit E2eeCipher(KeyView32 key);

  base::Result<base::Bytes, CryptoError> encrypt(base::ByteView plaintext,
                                                 base::ByteView associated_data = {}) const;
  // The plaintext only after the tag has been checked; every failure is Aead. Callers holding
  // secret plaintext take it with base::Secret::adopt.
  base::Result<base::Bytes, CryptoError> decrypt(base::ByteView sealed,
                                                 base::ByteView associated_data = {}) const;

 private:
  base::Secret key_;
};

// Version-1 envelopes: 0x01 then the sealed form under a key derived from the access key.
//
// The key comes from the trimmed, lower-cased access key and the context only. With an empty
// access key anyone can derive it: such envelopes merely frame the traffic and protect nothing,
// so never treat that key, or a hub without an access key, as confidential.
class SignalingEnvelopeCipher {
 public:
  // An empty context and no context are the same.
  static base::Result<SignalingEnvelopeCipher, CryptoError> create(std::string_view access_key,
                                                                   base::ByteView context = {});

  base::Result<base::Bytes, CryptoError> seal(base::ByteView plaintext) const;
  base::Result<base::Bytes, CryptoError> open(base::ByteView envelope) const;

  // True when the access key was empty or blank (see above).
  bool keyed_by_public_inputs() const { return public_key_only_; }

 private:
  SignalingEnvelopeCipher(base::Secret key, bool public_key_only)
      : key_(std::move(key)), public_key_only_(public_key_only) {}
  base::ByteView cipher_key() const { return key_.view(); }

  base::Secret key_;
  bool public_key_only_;
};

// Opens the hub's answer to one version-2 envelope, and only that answer.
class SignalingV2ReplyKey {
 public:
  SignalingV2ReplyKey(base::Secret s2c_key, const base::Blake3Digest& request_hash)
      : s2c_key_(std::move(s2c_key)), request_hash_(request_hash) {}
  SignalingV2ReplyKey clone() const { return {s2c_key_.clone(), request_hash_}; }

  base::Result<base::Bytes, CryptoError> open_reply(base::ByteView reply) const;

  base::ByteView s2c_key() const { return s2c_key_.view(); }
  const base::Blake3Digest& request_hash() const { return request_hash_; }

 private:
  base::Secret s2c_key_;
  base::Blake3Digest request_hash_;
};

struct SignalingV2Envelope {
  base::Bytes envelope;
  SignalingV2ReplyKey reply_key;
};

// The secrets of one blind code slot, derived alike by host and viewer from the slot's
// credentials. The hub sees only the lookup tag, the slot public key, slot signatures and sealed
// bundles. Immutable once derived: share read-only (std::shared_ptr<const BlindCodeSecrets>).
// code, spake2_password, signal_aead_key and slot_auth_seed are wiped on drop.
struct BlindCodeSecrets {
  base::Secret code;                // normalised temporary code, or the trimmed passcode
  base::Secret spake2_password;     // 64 lower-case hex digits of the SPAKE2 secret
  std::string slot_public_key_hex;  // the slot signing key's public key
  std::array<std::uint8_t, 32> lookup_tag{};
  base::Secret signal_aead_key;  // E2eeCipher key of the reachability bundles
  base::Secret slot_auth_seed;   // Ed25519 seed of the slot signing key
  // Both peers hash it into the token of their hole-punch packets; the token goes out in the
  // clear, so the seed guards nothing but itself.
  std::array<std::uint8_t, 32> punch_seed{};

  std::string lookup_tag_hex() const;
  // Ed25519 signature (128 hex digits) over label | action | ':' | lookup tag hex | ':' |
  // timestamp (8 bytes big-endian) | ':' | BLAKE3(body). Deterministic.
  base::Result<std::string, CryptoError> sign_slot_action(std::string_view action,
                                                          std::uint64_t timestamp,
                                                          base::ByteView body) const;
  // Sealed under signal_aead_key with the raw lookup tag as associated data, as padded standard
  // Base64.
  base::Result<std::string, CryptoError> encrypt_signal_bundle(base::ByteView bundle) const;
  // Surrounding white space is ignored; anything else that is not canonical padded Base64, or
  // that fails authentication, is Aead.
  base::Result<base::Bytes, CryptoError> decrypt_signal_bundle(std::string_view text) const;
};

namespace e2ee {

inline constexpr std::uint8_t kEnvelopeV1 = 0x01;
inline constexpr std::uint8_t kEnvelopeV2 = 0x02;
inline constexpr std::size_t kArgon2MemoryKib = 19456;
inline constexpr unsigned long long kArgon2Passes = 2;

base::Result<base::Bytes, CryptoError> seal_signaling_envelope(base::ByteView plaintext,
                                                               std::string_view access_key,
                                                               base::ByteView context = {});
base::Result<base::Bytes, CryptoError> open_signaling_envelope(base::ByteView envelope,
                                                               std::string_view access_key,
                                                               base::ByteView context = {});

// Seals to the hub's Ed25519 public key (64 hex digits, either case, surrounding blanks ignored).
base::Result<SignalingV2Envelope, CryptoError> seal_signaling_envelope_v2(
    base::ByteView plaintext, std::string_view hub_public_key_hex, base::ByteView context = {});

// HMAC-SHA256 keyed with the access key exactly as given, as 64 lower-case hex digits.
std::string compute_access_key_hmac(std::string_view access_key, base::ByteView message);

// Argon2id v1.3, 19456 KiB, 2 passes, 1 lane, 32-byte output; the salt must be 16 bytes. Takes tens
// of milliseconds and 19 MiB: call it on the blocking pool. Failure: KeyGeneration "argon2 derive:
// <reason>".
base::Result<base::Secret, CryptoError> derive_sync_key(base::ByteView input, base::ByteView salt);

// Slot secrets of a temporary code and password under a hub's realm (trimmed, case-insensitive).
// Checks code and password first (their errors unchanged), then one Argon2id run.
base::Result<BlindCodeSecrets, CryptoError> derive_blind_code_secrets_with_password(
    std::string_view code, std::string_view password, std::string_view realm);

// SPAKE2 password of a direct connection (no hub, no Argon2id): 64 lower-case hex digits.
base::Result<base::Secret, CryptoError> derive_direct_ephemeral_spake2_secret(
    std::string_view code, std::string_view password);

namespace detail {
// Labels that separate the two kinds of slots.
struct SlotLabels {
  std::string_view hkdf_salt, lookup_info, bundle_info, spake2_info, slot_auth_info,
      punch_seed_info;
};
// HKDF from the Argon2id master into the four slot keys and the punch seed, then the slot public
// key.
base::Result<BlindCodeSecrets, CryptoError> finish_slot_secrets(const base::Secret& master,
                                                                const SlotLabels& labels,
                                                                base::Secret code);
}  // namespace detail

}  // namespace e2ee
}  // namespace tarnwick::crypto
