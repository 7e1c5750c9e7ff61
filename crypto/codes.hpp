#pragma once
// Temporary codes and passwords (generation and typed-input checks) and the hub's proof of work.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tarnwick::crypto::e2ee {

// Digits 2-9 and upper-case letters without I, L and O; index 0 is '2'.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kEphemeralCodeLength = 8;
inline constexpr std::size_t kEphemeralPasswordLength = 6;
inline constexpr std::size_t kPasswordMinChars = 4;
inline constexpr std::size_t kPasswordMaxChars = 64;
inline constexpr std::size_t kPasswordMaxBytes = 256;
inline constexpr std::uint8_t kMaxPowDifficulty = 24;
inline constexpr std::size_t kMaxPowChallenge = 128;

// Credentials are returned as Secret text (wiped on drop); .str() gives the characters.
base::Secret generate_ephemeral_code();
base::Secret generate_ephemeral_password();

// The password with surrounding white space removed, or KeyGeneration with the reason.
base::Result<base::Secret, CryptoError> validate_ephemeral_password(std::string_view password);
// White space and '-' dropped, a-z upper-cased; must then be 8 ASCII letters or digits.
base::Result<base::Secret, CryptoError> normalize_ephemeral_code_strict(std::string_view code);

// Smallest nonce whose BLAKE3(label | challenge | ':' | nonce LE64) starts with `difficulty_bits`
// zero bits, or nullopt when the input is out of range, the search bound (2^(difficulty+6)) is
// exhausted, the cancel flag is set or the time limit has passed (both looked at every 4096
// attempts). CPU-bound: run it on the blocking pool.
std::optional<std::uint64_t> solve_micro_pow_cancellable(base::ByteView challenge,
                                                         std::uint8_t difficulty_bits,
                                                         const std::atomic<bool>& cancel,
                                                         std::chrono::nanoseconds time_limit);

namespace detail {
// The alphabet rule shared with the unattended passcode: random bytes are drawn `chunk` at a time,
// a byte above 247 is skipped, any other byte b picks kCodeAlphabet[b % 31].
base::Secret generate_from_code_alphabet(std::size_t length, std::size_t chunk);
}  // namespace detail

}  // namespace tarnwick::crypto::e2ee
