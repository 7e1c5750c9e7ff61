/*
 * Seals and opens messages with ChaCha20-Poly1305 and derives the keys for them. Sealing and
 * opening meet in seal_with_prefix and open_sealed; the callers differ in key, leading bytes and
 * associated data. Version 1 derives its key from the access key, while version 2 agrees on fresh
 * keys with the hub's public key and hands back a reply key tied to the request. For code slots,
 * the code and password are checked, stretched with Argon2id and expanded by finish_slot_secrets
 * into the fields that the BlindCodeSecrets methods later sign and seal with.
 */
#include "crypto/e2ee.hpp"

#include <blake3.h>
#include <sodium.h>

#include <cerrno>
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
  // libsodium aborts the process when a message exceeds its limit, so an oversized plaintext
  // becomes an ordinary error here. The check also comes before the size sum below, which it keeps
  // from being reached with such a length.
  if (plaintext.size() >
      crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - E2eeCipher::kOverhead) {
    return std::unexpected(CryptoError::aead());
  }
  // With a 1-byte prefix and 5 bytes of plaintext this is 1 + 28 + 5 = 34 bytes: prefix at 0,
  // nonce at 1, ciphertext at 13, tag at 18.
  base::Bytes out(prefix.size() + E2eeCipher::kOverhead + plaintext.size());
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  std::uint8_t* nonce = out.data() + prefix.size();
  // The version-1 and bundle keys are the same for the same inputs, so many messages can share one
  // key. A fresh nonce for each is essential: repeating one under the same key exposes relations
  // between plaintexts and breaks authentication.
  randombytes_buf(nonce, E2eeCipher::kNonceSize);
  // An empty view may hold a null pointer. This byte gives the library a valid address; with
  // length 0 it is not read.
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

// Expects the nonce at the front, so callers strip any version byte first. The associated data
// must equal what was used for sealing, as it is not carried in the message.
base::Result<base::Bytes, CryptoError> open_sealed(base::ByteView key, base::ByteView sealed,
                                                   base::ByteView associated_data) {
  util::ensure_sodium();
  // Without this the subtraction below would wrap for short input. Exactly 28 bytes is allowed and
  // stands for an empty plaintext.
  if (sealed.size() < E2eeCipher::kOverhead) return std::unexpected(CryptoError::aead());
  base::Bytes out(sealed.size() - E2eeCipher::kOverhead);
  std::uint8_t empty_out = 0;
  static const std::uint8_t kEmpty = 0;
  unsigned long long written = 0;
  // The length passed covers ciphertext and tag: 33 sealed bytes leave 21 after the nonce, 5 of
  // text and 16 of tag. If the tag does not match, the buffer is dropped and the caller gets only
  // the error.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          out.empty() ? &empty_out : out.data(), &written, nullptr,
          sealed.data() + E2eeCipher::kNonceSize, sealed.size() - E2eeCipher::kNonceSize,
          associated_data.empty() ? &kEmpty : associated_data.data(), associated_data.size(),
          sealed.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::aead());
  }
  return out;
}

// Trimming and ASCII lower-casing let " KEY " and "key" reach the same key. Both ends must apply
// the same rule, or their envelopes will not open.
base::Secret derive_v1_key(std::string_view access_key, base::ByteView context) {
  const std::string_view trimmed = util::trim_unicode_whitespace(access_key);
  // access key (trimmed, ASCII lower case), 0x00, context
  base::Secret ikm(trimmed.size() + 1 + context.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    ikm.data()[i] = static_cast<std::uint8_t>(util::ascii_lower(trimmed[i]));
  }
  // The zero byte marks where the access key ends. Without it, key "ab" with context "c" and key
  // "a" with context "bc" would produce the same input.
  ikm.data()[trimmed.size()] = 0;
  if (!context.empty())
    std::memcpy(ikm.data() + trimmed.size() + 1, context.data(), context.size());
  const base::Secret prk = hkdf::extract(bytes_of(labels::kSignalingV1Salt), ikm.view());
  // The expand result below is dropped because 32 bytes is far under HKDF's limit of 255 hash
  // blocks.
  base::Secret key(E2eeCipher::kKeySize);
  (void)hkdf::expand(prk.view(), bytes_of(labels::kSignalingV1Info),
                     std::span<std::uint8_t>(key.data(), key.size()));
  return key;
}

// BLAKE3(label | secret part | ':' | tail); the hasher state holds the secret and is wiped.
base::Blake3Digest salt_digest(std::string_view label, base::ByteView secret_part,
                               std::string_view tail) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, label.data(), label.size());
  blake3_hasher_update(&hasher, secret_part.data(), secret_part.size());
  blake3_hasher_update(&hasher, ":", 1);
  blake3_hasher_update(&hasher, tail.data(), tail.size());
  base::Blake3Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  // A plain memset on an object that is not used again may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(&hasher, sizeof hasher);
  return digest;
}

// Lower-case hex of a secret, itself kept as a secret.
base::Secret hex_secret(const base::Secret& bytes) {
  // Digits go straight into the secret buffer, so no ordinary string holds a copy. Byte i fills
  // positions 2i and 2i + 1, high half first: 0x3c at index 1 puts '3' at 2 and 'c' at 3.
  static constexpr char kDigits[] = "0123456789abcdef";
  base::Secret out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.data()[2 * i] = static_cast<std::uint8_t>(kDigits[bytes.data()[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[bytes.data()[i] & 0x0f]);
  }
  return out;
}

// The secret must hold at least 32 bytes; the length is taken for granted here.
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
  // The flag uses the same trimming as the key derivation, so an access key of blanks counts as
  // empty in both places.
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
  // One version byte plus 28 bytes of overhead makes 29 the shortest valid envelope, hence "<=".
  // The size test must come first so that an empty envelope is not indexed. A wrong version gives
  // the same error as a failed tag.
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
  // The associated data is the reply label followed by the hash of the request envelope, so a
  // reply made for another request fails the tag check.
  std::array<std::uint8_t, labels::kSignalingV2ReplyAd.size() + 32> ad{};
  std::memcpy(ad.data(), labels::kSignalingV2ReplyAd.data(), labels::kSignalingV2ReplyAd.size());
  std::memcpy(ad.data() + labels::kSignalingV2ReplyAd.size(), request_hash_.data(), 32);
  return open_sealed(s2c_key_.view(), reply.subspan(1), ad);
}

// --- Code slots ----------------------------------------------------------------------------------

std::string BlindCodeSecrets::lookup_tag_hex() const { return base::to_hex(lookup_tag); }

base::Result<std::string, CryptoError> BlindCodeSecrets::sign_slot_action(
    std::string_view action, std::uint64_t timestamp, base::ByteView body) const {
  // The fields are public and a default-constructed object has no derived seed, so the size is
  // checked before 32 bytes are viewed.
  if (slot_auth_seed.size() != kEd25519SeedSize) {
    return std::unexpected(CryptoError::key_generation("slot seed must be 32 bytes"));
  }
  TW_TRY_ASSIGN(const IdentityKeypair slot_key,
                IdentityKeypair::from_ed25519_seed(KeyView32(slot_auth_seed.data(), 32)));
  // Signing the hash instead of the body keeps the message small: apart from label and action it
  // is 64 + 8 + 32 + 3 = 107 bytes whatever the body's length.
  const base::Blake3Digest body_hash = base::blake3(body);
  base::BytesBuilder message(labels::kSlotActionLabel.size() + action.size() + 64 + 8 + 32 + 3);
  message.append(labels::kSlotActionLabel)
      .append(action)
      .put_u8(':')
      .append(lookup_tag_hex())
      .put_u8(':')
      .put_be64(timestamp)
      .put_u8(':')
      .append(body_hash);
  return slot_key.sign_hex(message.raw());
}

base::Result<std::string, CryptoError> BlindCodeSecrets::encrypt_signal_bundle(
    base::ByteView bundle) const {
  if (signal_aead_key.size() != E2eeCipher::kKeySize) return std::unexpected(CryptoError::aead());
  // Using the lookup tag as associated data ties the bundle to its slot; under another slot's tag
  // it does not open.
  TW_TRY_ASSIGN(const base::Bytes sealed,
                seal_with_prefix(signal_aead_key.view(), {}, bundle, lookup_tag));
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The macro counts the terminating NUL. A 5-byte bundle seals to 33 bytes, which need 44
  // characters, so the string starts at 45 and is cut to 44 below.
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kVariant);
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  return text;
}

base::Result<base::Bytes, CryptoError> BlindCodeSecrets::decrypt_signal_bundle(
    std::string_view text) const {
  if (signal_aead_key.size() != E2eeCipher::kKeySize) return std::unexpected(CryptoError::aead());
  const std::string_view b64 = util::trim_unicode_whitespace(text);
  // An upper bound on the decoded size: 44 characters give room for 36 bytes where 33 are needed.
  // The extra 3 cover a partial last group.
  base::Bytes sealed(b64.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // When given an end pointer, libsodium reports where it stopped instead of failing on leftover
  // text, so the comparison with the end of the text is needed to refuse trailing characters.
  const char* end = nullptr;
  // No ignored characters: padding must be present and canonical, the whole text consumed.
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return std::unexpected(CryptoError::aead());
  }
  // The tag is read from the end of the buffer, so spare bytes must go before opening.
  sealed.resize(length);
  return open_sealed(signal_aead_key.view(), sealed, lookup_tag);
}

namespace e2ee {

// The key is derived anew on each call; a caller with many messages under one access key can keep
// a SignalingEnvelopeCipher instead.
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
  // Key agreement needs the X25519 form of the hub's signing key. The conversion can fail, in
  // which case nothing is sealed.
  TW_TRY_ASSIGN(const X25519PublicKey hub_x25519, identity::ed25519_pubkey_to_x25519(*hub_key));

  util::ensure_sodium();
  // This private key exists only during the call. Afterwards the caller holds just the reply key
  // and cannot reopen its own request.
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
  // Separate info labels give each direction its own key from the same exchange, so a request
  // cannot pass as a reply.
  base::Secret c2s(E2eeCipher::kKeySize);
  base::Secret s2c(E2eeCipher::kKeySize);
  TW_TRY(hkdf::expand(prk.view(), bytes_of(labels::kSignalingV2C2sInfo),
                      std::span<std::uint8_t>(c2s.data(), c2s.size())));
  TW_TRY(hkdf::expand(prk.view(), bytes_of(labels::kSignalingV2S2cInfo),
                      std::span<std::uint8_t>(s2c.data(), s2c.size())));

  // The hub needs the ephemeral public key to compute the same shared secret, so it travels in
  // clear after the version byte. With this 33-byte head, 5 bytes of plaintext make a 66-byte
  // envelope.
  std::array<std::uint8_t, 1 + kX25519KeySize> head{kEnvelopeV2};
  std::memcpy(head.data() + 1, ephemeral_public.data(), ephemeral_public.size());
  TW_TRY_ASSIGN(base::Bytes envelope, seal_with_prefix(c2s.view(), head, plaintext,
                                                       bytes_of(labels::kSignalingV2RequestAd)));
  // Covers the whole envelope, head included, and must be taken before the envelope is moved into
  // the result.
  const base::Blake3Digest request_hash = base::blake3(envelope);
  return SignalingV2Envelope{std::move(envelope),
                             SignalingV2ReplyKey(std::move(s2c), request_hash)};
}

// Unlike the version-1 key, the access key is neither trimmed nor lower-cased here, so "Key" and
// "key" give different results.
std::string compute_access_key_hmac(std::string_view access_key, base::ByteView message) {
  return base::to_hex(hmac_sha256(bytes_of(access_key), message));
}

base::Result<base::Secret, CryptoError> derive_sync_key(base::ByteView input, base::ByteView salt) {
  util::ensure_sodium();
  // crypto_pwhash takes the salt as a bare pointer and reads 16 bytes, so the length has to be
  // checked here.
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    return std::unexpected(CryptoError::key_generation("argon2 derive: salt must be 16 bytes"));
  }
  base::Secret out(32);
  // The library takes memory in bytes: 19456 * 1024 = 19922944. Changing this or the pass count
  // changes every derived key, so both peers must use the same values.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(input.data()),
                    input.size(), salt.data(), kArgon2Passes, kArgon2MemoryKib * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(
        CryptoError::key_generation(errno == ENOMEM ? "argon2 derive: Memory allocation error"
                                                    : "argon2 derive: Argon2 failed"));
  }
  return out;
}

base::Result<BlindCodeSecrets, CryptoError> derive_blind_code_secrets_with_password(
    std::string_view code, std::string_view password, std::string_view realm) {
  // Mistyped input is refused before the costly Argon2id run. The code is not const because it is
  // moved into the result at the end.
  TW_TRY_ASSIGN(base::Secret normalized, normalize_ephemeral_code_strict(code));
  TW_TRY_ASSIGN(const base::Secret checked, validate_ephemeral_password(password));

  // Argon2 salt = BLAKE3(label | code | ':' | realm)[0..16]
  std::string realm_text(util::trim_unicode_whitespace(realm));
  // Host and viewer may write the realm in different letter case; lowering ASCII letters brings
  // them to the same salt and so to the same slot.
  for (char& c : realm_text) c = util::ascii_lower(c);
  base::Blake3Digest digest = salt_digest(labels::kCodeSaltLabel, normalized.view(), realm_text);

  // Argon2 input = code | 0x00 | password
  base::Secret input(normalized.size() + 1 + checked.size());
  // Code "AB2CD3EF" with password "abcd" makes 8 + 1 + 4 = 13 bytes, with the zero at index 8.
  std::memcpy(input.data(), normalized.data(), normalized.size());
  input.data()[normalized.size()] = 0;
  std::memcpy(input.data() + normalized.size() + 1, checked.data(), checked.size());

  // The result is held rather than returned at once on error, so that the digest, which depends on
  // the code, is wiped on both paths.
  auto master = derive_sync_key(input.view(), base::ByteView(digest.data(), 16));
  base::secure_wipe(digest.data(), digest.size());
  if (!master) return std::unexpected(master.error());
  return detail::finish_slot_secrets(
      *master,
      {labels::kCodeHkdfSalt, labels::kCodeLookupInfo, labels::kCodeBundleInfo,
       labels::kCodeSpake2Info, labels::kCodeSlotAuthInfo, labels::kCodePunchSeedInfo},
      std::move(normalized));
}

base::Result<base::Secret, CryptoError> derive_direct_ephemeral_spake2_secret(
    std::string_view code, std::string_view password) {
  // Applies the same input rules as the hub slots, but takes no realm, so the result depends on
  // code and password alone.
  TW_TRY_ASSIGN(const base::Secret normalized, normalize_ephemeral_code_strict(code));
  TW_TRY_ASSIGN(const base::Secret checked, validate_ephemeral_password(password));
  base::Secret ikm(normalized.size() + 1 + checked.size());
  std::memcpy(ikm.data(), normalized.data(), normalized.size());
  ikm.data()[normalized.size()] = 0;
  std::memcpy(ikm.data() + normalized.size() + 1, checked.data(), checked.size());
  TW_TRY_ASSIGN(const base::Secret secret, hkdf::derive(bytes_of(labels::kDirectSalt), ikm.view(),
                                                        bytes_of(labels::kDirectInfo), 32));
  return hex_secret(secret);
}

namespace detail {

base::Result<BlindCodeSecrets, CryptoError> finish_slot_secrets(const base::Secret& master,
                                                                const SlotLabels& slot_labels,
                                                                base::Secret code) {
  const base::Secret prk = hkdf::extract(bytes_of(slot_labels.hkdf_salt), master.view());
  BlindCodeSecrets out;
  // Only the hex form goes into the result; the raw secret stays local and is wiped when the
  // function returns.
  base::Secret spake2_secret(32);
  // These buffers must have their size before the expansions, which write 32 bytes through a bare
  // pointer.
  out.signal_aead_key = base::Secret(32);
  out.slot_auth_seed = base::Secret(32);
  const auto expand = [&](std::string_view info, std::uint8_t* dst) {
    return hkdf::expand(prk.view(), bytes_of(info), std::span<std::uint8_t>(dst, 32));
  };
  // Each label yields a separate value from the same key, so the order of these calls does not
  // matter, and showing the hub the lookup tag does not reveal the other keys.
  TW_TRY(expand(slot_labels.lookup_info, out.lookup_tag.data()));
  TW_TRY(expand(slot_labels.bundle_info, out.signal_aead_key.data()));
  TW_TRY(expand(slot_labels.spake2_info, spake2_secret.data()));
  TW_TRY(expand(slot_labels.slot_auth_info, out.slot_auth_seed.data()));
  TW_TRY(expand(slot_labels.punch_seed_info, out.punch_seed.data()));
  // Built here just to publish the public key; sign_slot_action rebuilds the same pair from the
  // stored seed.
  TW_TRY_ASSIGN(const IdentityKeypair slot_key,
                IdentityKeypair::from_ed25519_seed(KeyView32(out.slot_auth_seed.data(), 32)));
  out.slot_public_key_hex = slot_key.public_key_hex();
  out.spake2_password = hex_secret(spake2_secret);
  out.code = std::move(code);
  return out;
}

}  // namespace detail
}  // namespace e2ee
}  // namespace tarnwick::crypto
