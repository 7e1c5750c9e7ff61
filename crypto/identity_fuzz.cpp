// libFuzzer target: the PKCS#8 reader. Any input must give a key pair consistent with its own
// document, or a KeyGeneration error; never a crash.
#include <cstdint>
#include <cstdlib>

#include "crypto/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::crypto::CryptoError;
  using tarnwick::crypto::IdentityKeypair;
  auto kp = IdentityKeypair::from_pkcs8(tarnwick::base::ByteView(data, size));
  if (kp) {
    // A parsed document always re-reads to the same key and signs verifiably.
    auto again = IdentityKeypair::from_pkcs8(kp->pkcs8_v1_der().view());
    if (!again || again->public_key_bytes() != kp->public_key_bytes()) std::abort();
    const auto sig = kp->sign(tarnwick::base::ByteView(data, size));
    if (!tarnwick::crypto::identity::verify_ed25519_signature(
            kp->public_key_bytes(), tarnwick::base::ByteView(data, size), sig)) {
      std::abort();
    }
  } else if (kp.error().kind() != CryptoError::Kind::KeyGeneration) {
    std::abort();
  }
  if (size >= 32) {
    (void)tarnwick::crypto::identity::ed25519_pubkey_to_x25519(
        tarnwick::crypto::KeyView32(data, 32));
  }
  return 0;
}
