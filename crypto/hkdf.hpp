#pragma once
// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869) on libsodium's HMAC.
#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tarnwick::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Any key length (an empty key included).
Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data);

namespace hkdf {

inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMaxOutput = 255 * kHashSize;

// PRK = HMAC(salt, ikm); an empty salt acts as 32 zero bytes, as the RFC says.
base::Secret extract(base::ByteView salt, base::ByteView ikm);
// Fills `out` (at most kMaxOutput bytes, else KeyGeneration) from the PRK and info.
base::Result<void, CryptoError> expand(base::ByteView prk, base::ByteView info,
                                       std::span<std::uint8_t> out);
// extract then expand to `length` bytes.
base::Result<base::Secret, CryptoError> derive(base::ByteView salt, base::ByteView ikm,
                                               base::ByteView info, std::size_t length);

}  // namespace hkdf
}  // namespace tarnwick::crypto
