#include "crypto/e2ee.hpp"

#include <sodium.h>

#include <cstring>

#include "base/hex.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/util.hpp"

namespace tarnwick::crypto {
namespace {

base::ByteView bytes_of(std::string_view s) { return base::as_bytes(s); }

// `prefix` followed by nonce, ciphertext and tag, in one allocation.
base::Result<base::Bytes, CryptoError> seal_with_prefix(base::ByteView key, base::ByteView prefix,
                                                        base::ByteView plaintext,
                                                        base::ByteView associated_data) {
  util::ensure_sodium();
  if (plaintext.size() >
      crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - E2eeCipher::kOverhead) {
    return std::unexpected(CryptoError::aead());
  }
  base::Bytes out(prefix.size() + E2eeCipher::kOverhead + plaintext.size());
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  std::uint8_t* nonce = out.data() + prefix.size();
  randombytes_buf(nonce, E2eeCipher::kNonceSize);
  static const std::uint8_t kEmpty = 0;
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          nonce + E2eeCipher::kNonceSize, &written, plaintext.empty() ? &kEmpty : plaintext.data(),
          plaintext.size(), associated_data.empty() ? &kEmpty : associated_data.data(),
          associated_data.size(), nullptr, nonce, key.data()) != 0) {
    return std::unexpected(CryptoError::aead());
  }
  return out;
}

base::Result<base::Bytes, CryptoError> open_sealed(base::ByteView key, base::ByteView sealed,
                                                   base::ByteView associated_data) {
  util::ensure_sodium();
  if (sealed.size() < E2eeCipher::kOverhead) return std::unexpected(CryptoError::aead());
  base::Bytes out(sealed.size() - E2eeCipher::kOverhead);
  std::uint8_t empty_out = 0;
  static const std::uint8_t kEmpty = 0;
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          out.empty() ? &empty_out : out.data(), &written, nullptr,
          sealed.data() + E2eeCipher::kNonceSize, sealed.size() - E2eeCipher::kNonceSize,
          associated_data.empty() ? &kEmpty : associated_data.data(), associated_data.size(),
          sealed.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::aead());
  }
  return out;
}

base::Secret derive_v1_key(std::string_view access_key, base::ByteView context) {
  const std::string_view trimmed = util::trim_unicode_whitespace(access_key);
  // access key (trimmed, ASCII lower case), 0x00, context
  base::Secret ikm(trimmed.size() + 1 + context.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    ikm.data()[i] = static_cast<std::uint8_t>(util::ascii_lower(trimmed[i]));
  }
  ikm.data()[trimmed.size()] = 0;
  if (!context.empty())
    std::memcpy(ikm.data() + trimmed.size() + 1, context.data(), context.size());
  const base::Secret prk = hkdf::extract(bytes_of(labels::kSignalingV1Salt), ikm.view());
  base::Secret key(E2eeCipher::kKeySize);
  (void)hkdf::expand(prk.view(), bytes_of(labels::kSignalingV1Info),
                     std::span<std::uint8_t>(key.data(), key.size()));
  return key;
}

KeyView32 key32(const base::Secret& key) { return KeyView32(key.data(), E2eeCipher::kKeySize); }

}  // namespace

// --- E2eeCipher
// -----------------------------------------------------------------------------------

E2eeCipher::E2eeCipher(KeyView32 key) : key_(base::ByteView(key)) {}

base::Result<base::Bytes, CryptoError> E2eeCipher::encrypt(base::ByteView plaintext,
                                                           base::ByteView associated_data) const {
  return seal_with_prefix(key_.view(), {}, plaintext, associated_data);
}

base::Result<base::Bytes, CryptoError> E2eeCipher::decrypt(base::ByteView sealed,
                                                           base::ByteView associated_data) const {
  return open_sealed(key_.view(), sealed, associated_data);
}

// --- Version 1
// ------------------------------------------------------------------------------------

base::Result<SignalingEnvelopeCipher, CryptoError> SignalingEnvelopeCipher::create(
    std::string_view access_key, base::ByteView context) {
  return SignalingEnvelopeCipher(derive_v1_key(access_key, context),
                                 util::trim_unicode_whitespace(access_key).empty());
}

base::Result<base::Bytes, CryptoError> SignalingEnvelopeCipher::seal(
    base::ByteView plaintext) const {
  const std::uint8_t version = e2ee::kEnvelopeV1;
  return seal_with_prefix(cipher_key(), base::ByteView(&version, 1), plaintext,
                          bytes_of(labels::kSignalingV1Ad));
}

base::Result<base::Bytes, CryptoError> SignalingEnvelopeCipher::open(
    base::ByteView envelope) const {
  if (envelope.size() <= E2eeCipher::kOverhead || envelope[0] != e2ee::kEnvelopeV1) {
    return std::unexpected(CryptoError::aead());
  }
  return open_sealed(cipher_key(), envelope.subspan(1), bytes_of(labels::kSignalingV1Ad));
}

// --- Version 2
// ------------------------------------------------------------------------------------

base::Result<base::Bytes, CryptoError> SignalingV2ReplyKey::open_reply(base::ByteView reply) const {
  if (reply.size() <= E2eeCipher::kOverhead || reply[0] != e2ee::kEnvelopeV2) {
    return std::unexpected(CryptoError::aead());
  }
  std::array<std::uint8_t, labels::kSignalingV2ReplyAd.size() + 32> ad{};
  std::memcpy(ad.data(), labels::kSignalingV2ReplyAd.data(), labels::kSignalingV2ReplyAd.size());
  std::memcpy(ad.data() + labels::kSignalingV2ReplyAd.size(), request_hash_.data(), 32);
  return open_sealed(s2c_key_.view(), reply.subspan(1), ad);
}

namespace e2ee {

base::Result<base::Bytes, CryptoError> seal_signaling_envelope(base::ByteView plaintext,
                                                               std::string_view access_key,
                                                               base::ByteView context) {
  TW_TRY_ASSIGN(auto cipher, SignalingEnvelopeCipher::create(access_key, context));
  return cipher.seal(plaintext);
}

base::Result<base::Bytes, CryptoError> open_signaling_envelope(base::ByteView envelope,
                                                               std::string_view access_key,
                                                               base::ByteView context) {
  TW_TRY_ASSIGN(auto cipher, SignalingEnvelopeCipher::create(access_key, context));
  return cipher.open(envelope);
}

base::Result<SignalingV2Envelope, CryptoError> seal_signaling_envelope_v2(
    base::ByteView plaintext, std::string_view hub_public_key_hex, base::ByteView context) {
  const std::string_view hex_text = util::trim_unicode_whitespace(hub_public_key_hex);
  if (hex_text.size() != 64) {
    return std::unexpected(
        CryptoError::key_generation("v2 envelope requires 64-hex Ed25519 server public key"));
  }
  const auto hub_key = base::from_hex_array<32>(hex_text);
  if (!hub_key) return std::unexpected(CryptoError::key_generation("invalid hex pubkey"));
  TW_TRY_ASSIGN(const X25519PublicKey hub_x25519, identity::ed25519_pubkey_to_x25519(*hub_key));

  util::ensure_sodium();
  base::Secret ephemeral(kX25519KeySize);
  randombytes_buf(ephemeral.data(), ephemeral.size());
  X25519PublicKey ephemeral_public{};
  crypto_scalarmult_curve25519_base(ephemeral_public.data(), ephemeral.data());
  TW_TRY_ASSIGN(const base::Secret shared,
                identity::x25519_diffie_hellman(key32(ephemeral), hub_x25519));

  // salt = prefix | ephemeral public key | hub Ed25519 key; ikm = shared | 0x00 | context
  base::BytesBuilder salt(79);
  salt.append(labels::kSignalingV2SaltPrefix).append(ephemeral_public).append(*hub_key);
  base::Secret ikm(shared.size() + 1 + context.size());
  std::memcpy(ikm.data(), shared.data(), shared.size());
  ikm.data()[shared.size()] = 0;
  if (!context.empty()) std::memcpy(ikm.data() + shared.size() + 1, context.data(), context.size());
  const base::Secret prk = hkdf::extract(salt.raw(), ikm.view());
  base::Secret c2s(E2eeCipher::kKeySize);
  base::Secret s2c(E2eeCipher::kKeySize);
  TW_TRY(hkdf::expand(prk.view(), bytes_of(labels::kSignalingV2C2sInfo),
                      std::span<std::uint8_t>(c2s.data(), c2s.size())));
  TW_TRY(hkdf::expand(prk.view(), bytes_of(labels::kSignalingV2S2cInfo),
                      std::span<std::uint8_t>(s2c.data(), s2c.size())));

  std::array<std::uint8_t, 1 + kX25519KeySize> head{kEnvelopeV2};
  std::memcpy(head.data() + 1, ephemeral_public.data(), ephemeral_public.size());
  TW_TRY_ASSIGN(base::Bytes envelope, seal_with_prefix(c2s.view(), head, plaintext,
                                                       bytes_of(labels::kSignalingV2RequestAd)));
  const base::Blake3Digest request_hash = base::blake3(envelope);
  return SignalingV2Envelope{std::move(envelope),
                             SignalingV2ReplyKey(std::move(s2c), request_hash)};
}

std::string compute_access_key_hmac(std::string_view access_key, base::ByteView message) {
  return base::to_hex(hmac_sha256(bytes_of(access_key), message));
}

}  // namespace e2ee
}  // namespace tarnwick::crypto
