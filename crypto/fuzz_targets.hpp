#pragma once
// Bodies of the crypto fuzz targets, shared by the libFuzzer programs (*_fuzz.cpp) and the short
// seeded run in fuzz_smoke_test.cpp. Each aborts (a finding) when an invariant breaks.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/identity.hpp"
#include "crypto/labels.hpp"
#include "crypto/manifest.hpp"
#include "crypto/spake2.hpp"
#include "crypto/tls.hpp"
#include "crypto/unattended.hpp"
#include "protocol/hub.hpp"

namespace tarnwick::crypto::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void check_aead_or_value(const R& r) {
  check(r.has_value() || r.error().kind() == CryptoError::Kind::Aead);
}

// The key the envelope target seals with in its known-key mode.
inline constexpr std::array<std::uint8_t, 32> kFuzzKey{7};
inline constexpr std::string_view kFuzzAccessKey = "fuzz-access-key";

// A version-2 reply as the hub seals it: 0x02, then the sealed form under the reply key with the
// reply label and the request hash as associated data.
inline base::Bytes seal_v2_reply(base::ByteView plaintext, const SignalingV2ReplyKey& key) {
  std::string ad(labels::kSignalingV2ReplyAd);
  ad.append(reinterpret_cast<const char*>(key.request_hash().data()), key.request_hash().size());
  auto sealed = E2eeCipher(KeyView32(key.s2c_key().data(), 32)).encrypt(plaintext, base::as_bytes(ad));
  check(sealed.has_value());
  base::Bytes out{e2ee::kEnvelopeV2};
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Envelope, sealed-form and Base64 bundle openers, the SPAKE2 peer message and the credential
// text readers. The first byte picks the mode: odd bytes seal the rest with the known key first,
// so opening gets past authentication (the plaintext must come back whole) and a tampered copy
// (one bit flipped where the second byte says) must fail it. Every failure is the documented kind.
inline int envelope_open(const std::uint8_t* data, std::size_t size) {
  static const auto v1 = SignalingEnvelopeCipher::create(kFuzzAccessKey);
  static const SignalingV2ReplyKey reply_key(base::Secret(base::ByteView(kFuzzKey)), {});
  static const E2eeCipher cipher(kFuzzKey);
  static const BlindCodeSecrets slot = [] {
    BlindCodeSecrets s;
    s.signal_aead_key = base::Secret(base::ByteView(kFuzzKey));
    return s;
  }();
  const base::ByteView input(data, size);

  if (size >= 2 && (data[0] & 1) != 0) {
    const base::ByteView plain = input.subspan(2);
    const std::size_t flip = data[1];
    auto tampered = [&](base::Bytes sealed) {
      sealed[flip % sealed.size()] ^= static_cast<std::uint8_t>(1U << (data[1] % 8));
      return sealed;
    };
    auto same = [&](const base::Result<base::Bytes, CryptoError>& r) {
      check(r.has_value() && std::ranges::equal(*r, plain));
    };
    auto sealed_v1 = v1->seal(plain);
    check(sealed_v1.has_value());
    same(v1->open(*sealed_v1));
    same(e2ee::open_signaling_envelope(*sealed_v1, kFuzzAccessKey));
    check(!v1->open(tampered(*sealed_v1)));
    const base::Bytes reply = seal_v2_reply(plain, reply_key);
    same(reply_key.open_reply(reply));
    check(!reply_key.open_reply(tampered(reply)));
    auto sealed = cipher.encrypt(plain, input.first(1));
    check(sealed.has_value());
    same(cipher.decrypt(*sealed, input.first(1)));
    check(!cipher.decrypt(tampered(*sealed), input.first(1)));
    check(!cipher.decrypt(*sealed, input.first(2)));
    auto bundle = slot.encrypt_signal_bundle(plain);
    check(bundle.has_value());
    same(slot.decrypt_signal_bundle(*bundle));
    return 0;
  }

  check_aead_or_value(v1->open(input));
  check_aead_or_value(reply_key.open_reply(input));
  check_aead_or_value(cipher.decrypt(input, input.first(size / 2)));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)e2ee::validate_ephemeral_password(text);
  if (auto code = e2ee::normalize_ephemeral_code_strict(text)) check(code->size() == 8);
  (void)e2ee::seal_signaling_envelope_v2({}, text);
  (void)unattended::validate_unattended_passcode(text);
  check_aead_or_value(slot.decrypt_signal_bundle(text));
  auto spake = Spake2State::start(size % 2 == 0, input, input, input);
  auto r = std::move(spake.state).finish(input);
  check(r.has_value() || r.error().kind() == CryptoError::Kind::Spake2);
  return 0;
}

// The PKCS#8 reader: a key pair consistent with its own document, or KeyGeneration.
inline int pkcs8_read(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  auto kp = IdentityKeypair::from_pkcs8(input);
  if (kp) {
    auto again = IdentityKeypair::from_pkcs8(kp->pkcs8_v1_der().view());
    check(again && again->public_key_bytes() == kp->public_key_bytes());
    check(identity::verify_ed25519_signature(kp->public_key_bytes(), input, kp->sign(input))
              .has_value());
  } else {
    check(kp.error().kind() == CryptoError::Kind::KeyGeneration);
  }
  if (size >= 32) (void)identity::ed25519_pubkey_to_x25519(KeyView32(data, 32));
  return 0;
}

// The peer certificate's key reader (a strict DER walk over what the peer presents): a key or a
// Tls error, the two entry points agreeing; a key read from a certificate is 32 bytes that a
// valid certificate of ours carries.
inline int cert_key_read(const std::uint8_t* data, std::size_t size) {
  const base::ByteView der(data, size);
  auto key = tls::extract_ed25519_pubkey_from_cert_der(der);
  auto opt = tls::extract_ed25519_pubkey_from_cert(der);
  check(key.has_value() == opt.has_value());
  if (!key) {
    check(key.error().kind() == CryptoError::Kind::Tls && !key.error().detail().empty());
  } else {
    check(*key == *opt);
    (void)tls::TofuPinStore::verify_expected_prefix("00", *key);
  }
  return 0;
}

// A fixed root key pair for the manifest target's signing mode.
inline const IdentityKeypair& fuzz_manifest_root() {
  static const IdentityKeypair root = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return *IdentityKeypair::from_ed25519_seed(KeyView32(seed.data(), 32));
  }();
  return root;
}

// Signed hub manifests. Odd first byte: the rest is the payload, signed with the known root, so
// verification reaches the payload's JSON and content checks; even: the rest is the stored
// SignedHubManifest JSON as it comes from a hub or a file. Whatever verifies passes the checks
// the verifier promises.
inline int manifest_verify(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string root_hex = base::to_hex(fuzz_manifest_root().public_key_bytes());
  const std::string roots[] = {"not hex", root_hex};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  protocol::SignedHubManifest signed_manifest;
  if ((data[0] & 1) != 0) {
    signed_manifest.payload_json = std::string(rest);
    const base::Bytes message =
        protocol::hub::canonical_manifest_signing_bytes(signed_manifest.payload_json);
    signed_manifest.signature_hex = base::to_hex(fuzz_manifest_root().sign(message));
  } else {
    auto parsed = protocol::json::read<protocol::SignedHubManifest>(rest);
    if (!parsed) return 0;
    signed_manifest = std::move(*parsed);
  }
  const std::uint64_t min_seq = data[0] >> 4;
  auto m = manifest::verify_signed_hub_manifest_with_roots(signed_manifest, roots, min_seq,
                                                           1'700'000'000);
  if (!m) {
    const auto kind = m.error().kind();
    check(kind == CryptoError::Kind::KeyGeneration || kind == CryptoError::Kind::InvalidSignature);
    return 0;
  }
  check(m->schema_version == 1 && m->seq >= min_seq && !m->nodes.empty());
  check(protocol::hub::is_valid_ed25519_pubkey_hex(m->cluster_pubkey_hex));
  return 0;
}

}  // namespace tarnwick::crypto::fuzz
