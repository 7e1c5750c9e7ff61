#pragma once
// The hub's side of the signaling cryptography, for tests and the local test hub: opening
// version-2 envelopes with the hub's identity key, sealing replies, checking proofs of work and
// slot-action signatures.
// Version-1 envelopes and the access-key HMAC are symmetric: the hub uses the crypto library's
// own functions for them.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/blake3.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/identity.hpp"
#include "crypto/labels.hpp"

namespace tarnwick::test_support::hub {

struct HubV2Request {
  base::Bytes plaintext;
  base::Secret s2c_key;
  base::Blake3Digest request_hash{};
};

// Opens a device's version-2 envelope with the hub's Ed25519 identity. Any failure is Aead.
inline base::Result<HubV2Request, crypto::CryptoError> open_signaling_envelope_v2(
    base::ByteView envelope, const crypto::IdentityKeypair& hub, base::ByteView context = {}) {
  using crypto::CryptoError;
  constexpr std::size_t kHead = 1 + 32;
  if (envelope.size() < kHead + crypto::E2eeCipher::kOverhead ||
      envelope[0] != crypto::e2ee::kEnvelopeV2) {
    return std::unexpected(CryptoError::aead());
  }
  const auto ephemeral_public = envelope.subspan(1, 32);

  // The X25519 form of the hub's private key: SHA-512 of the seed, clamped.
  std::uint8_t ed_pk[32];
  base::Secret ed_sk(64);
  base::Secret x_sk(32);
  crypto_sign_seed_keypair(ed_pk, ed_sk.data(), hub.seed().data());
  crypto_sign_ed25519_sk_to_curve25519(x_sk.data(), ed_sk.data());
  auto shared = crypto::identity::x25519_diffie_hellman(
      crypto::KeyView32(x_sk.data(), 32), crypto::KeyView32(ephemeral_public.data(), 32));
  if (!shared) return std::unexpected(shared.error());

  base::BytesBuilder salt;
  salt.append(crypto::labels::kSignalingV2SaltPrefix)
      .append(ephemeral_public)
      .append(hub.public_key_bytes());
  base::BytesBuilder ikm;
  ikm.append(shared->view()).put_u8(0).append(context);
  const base::Secret ikm_secret = base::Secret::adopt(std::move(ikm).take());
  const base::Secret prk = crypto::hkdf::extract(salt.raw(), ikm_secret.view());
  std::array<std::uint8_t, 32> c2s{};
  base::Secret s2c(32);
  (void)crypto::hkdf::expand(prk.view(), base::as_bytes(crypto::labels::kSignalingV2C2sInfo), c2s);
  (void)crypto::hkdf::expand(prk.view(), base::as_bytes(crypto::labels::kSignalingV2S2cInfo),
                             std::span<std::uint8_t>(s2c.data(), s2c.size()));
  const crypto::E2eeCipher cipher(c2s);
  base::secure_wipe(c2s.data(), c2s.size());
  auto plaintext = cipher.decrypt(envelope.subspan(kHead),
                                  base::as_bytes(crypto::labels::kSignalingV2RequestAd));
  if (!plaintext) return std::unexpected(plaintext.error());
  return HubV2Request{std::move(*plaintext), std::move(s2c), base::blake3(envelope)};
}

// The hub's reply to one opened request: 0x02 then the sealed reply, bound to the request hash.
inline base::Result<base::Bytes, crypto::CryptoError> seal_signaling_reply_v2(
    const HubV2Request& request, base::ByteView reply) {
  const crypto::E2eeCipher cipher(crypto::KeyView32(request.s2c_key.data(), 32));
  base::BytesBuilder ad;
  ad.append(crypto::labels::kSignalingV2ReplyAd).append(request.request_hash);
  auto sealed = cipher.encrypt(reply, ad.raw());
  if (!sealed) return sealed;
  sealed->insert(sealed->begin(), crypto::e2ee::kEnvelopeV2);
  return sealed;
}

// Checks one proof-of-work answer the way the hub does.
inline bool verify_micro_pow(base::ByteView challenge, std::uint8_t difficulty_bits,
                             std::uint64_t nonce) {
  if (difficulty_bits == 0) return true;
  base::BytesBuilder input;
  input.append(crypto::labels::kProofOfWork).append(challenge).put_u8(':');
  for (int i = 0; i < 8; ++i) input.put_u8(static_cast<std::uint8_t>(nonce >> (8 * i)));
  const base::Blake3Digest hash = base::blake3(input.raw());
  int bits = 0;
  for (std::uint8_t byte : hash) {
    if (byte != 0) {
      for (int i = 7; i >= 0 && !(byte & (1 << i)); --i) ++bits;
      break;
    }
    bits += 8;
  }
  return bits >= difficulty_bits;
}

// Checks a slot-action signature against the slot public key registered with the slot.
inline bool verify_slot_action(std::string_view slot_public_key_hex, std::string_view action,
                               std::string_view lookup_tag_hex, std::uint64_t timestamp,
                               base::ByteView body, std::string_view signature_hex) {
  const auto public_key = base::from_hex(slot_public_key_hex);
  const auto signature = base::from_hex(signature_hex);
  if (!public_key || !signature) return false;
  base::BytesBuilder message;
  message.append(crypto::labels::kSlotActionLabel)
      .append(action)
      .put_u8(':')
      .append(lookup_tag_hex)
      .put_u8(':')
      .put_be64(timestamp)
      .put_u8(':')
      .append(base::blake3(body));
  return crypto::identity::verify_ed25519_signature(*public_key, message.raw(), *signature)
      .has_value();
}

}  // namespace tarnwick::test_support::hub
