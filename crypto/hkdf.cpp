/*
 * Computes HMAC-SHA256 and builds HKDF's two steps on libsodium's streaming HMAC. derive condenses
 * salt and input key into a 32-byte PRK with extract, then has expand stretch that PRK to the
 * requested length. Of the two steps only expand can fail, on an output that is too long, and
 * derive passes that error on.
 */
#include "crypto/hkdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/util.hpp"

namespace tarnwick::crypto {

Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data) {
  util::ensure_sodium();
  crypto_auth_hmacsha256_state state;
  Sha256Digest out{};
  // libsodium declares the key non-null even when empty (HKDF's salt may be).
  static constexpr std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is cleared before the stack frame is given up.
  sodium_memzero(&state, sizeof state);
  return out;
}

namespace hkdf {

base::Secret extract(base::ByteView salt, base::ByteView ikm) {
  Sha256Digest prk = hmac_sha256(salt, ikm);
  base::Secret out(base::ByteView(prk.data(), prk.size()));
  base::secure_wipe(prk.data(), prk.size());
  return out;
}

base::Result<void, CryptoError> expand(base::ByteView prk, base::ByteView info,
                                       std::span<std::uint8_t> out) {
  if (out.size() > kMaxOutput)
    return std::unexpected(CryptoError::key_generation("hkdf output too long"));
  util::ensure_sodium();
  std::uint8_t block[kHashSize];
  std::size_t done = 0;
  // The counter is hashed as one byte, which is why the length is capped at 255 blocks: it wraps
  // to 0 only after the last block is done. For 42 bytes the loop runs twice, copying 32 and then
  // 10 bytes; for an empty out it does not run.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    // At counter 1 there is no previous block and the array is still uninitialised, so it must
    // stay out of the hash.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block, sizeof block);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block);
    sodium_memzero(&state, sizeof state);
    const std::size_t n = std::min(kHashSize, out.size() - done);
    std::copy_n(block, n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(block, sizeof block);
  return {};
}

base::Result<base::Secret, CryptoError> derive(base::ByteView salt, base::ByteView ikm,
                                               base::ByteView info, std::size_t length) {
  base::Secret prk = extract(salt, ikm);
  base::Secret out(length);
  TW_TRY(expand(prk.view(), info, std::span<std::uint8_t>(out.data(), out.size())));
  return out;
}

}  // namespace hkdf
}  // namespace tarnwick::crypto
