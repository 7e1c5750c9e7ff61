/*
 * Generates random codes and passwords from one shared alphabet, checks and normalizes ones given
 * as text, and searches for a proof-of-work nonce. The three parts share no state. Generated and
 * accepted text is held in base::Secret, and refusals of text come back as CryptoError values with
 * a message; the nonce search returns nullopt for each way it can fail.
 */
#include "crypto/codes.hpp"

#include <blake3.h>
#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>

#include "crypto/labels.hpp"
#include "crypto/util.hpp"

namespace tarnwick::crypto::e2ee {
namespace {

base::Result<base::Secret, CryptoError> key_error(std::string message) {
  return std::unexpected(CryptoError::key_generation(std::move(message)));
}

// Whole zero bytes count 8 each and the first other byte adds its own: 00 00 1f gives 16 + 3 = 19.
// An all-zero hash gives 8 * size.
int leading_zero_bits(const std::uint8_t* hash, std::size_t size) {
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (hash[i] != 0) return bits + std::countl_zero(hash[i]);
    bits += 8;
  }
  return bits;
}

}  // namespace

namespace detail {

// Draws random bytes chunk by chunk until length characters are filled, so chunk must be above
// zero. Leftover bytes of the last chunk are dropped.
base::Secret generate_from_code_alphabet(std::size_t length, std::size_t chunk) {
  util::ensure_sodium();
  base::Secret text(length);
  base::Secret random(chunk);
  std::size_t filled = 0;
  while (filled < length) {
    randombytes_buf(random.data(), random.size());
    for (std::size_t i = 0; i < random.size() && filled < length; ++i) {
      const std::uint8_t b = random.data()[i];
      if (b > 247) continue;  // 248 = 8 * 31 keeps every character equally likely
      text.data()[filled++] = static_cast<std::uint8_t>(kCodeAlphabet[b % kCodeAlphabet.size()]);
    }
  }
  return text;
}

}  // namespace detail

base::Secret generate_ephemeral_code() {
  return detail::generate_from_code_alphabet(kEphemeralCodeLength, 16);
}

base::Secret generate_ephemeral_password() {
  return detail::generate_from_code_alphabet(kEphemeralPasswordLength, 16);
}

base::Result<base::Secret, CryptoError> validate_ephemeral_password(std::string_view password) {
  const std::string_view trimmed = util::trim_unicode_whitespace(password);
  // Text from outside may not be UTF-8 at all; characters cannot be counted then.
  if (!util::is_valid_utf8(trimmed)) {
    return key_error("temporary access password must be valid UTF-8");
  }
  const std::size_t chars = util::count_chars(trimmed);
  if (chars < kPasswordMinChars) {
    return key_error("temporary access password must be at least " +
                     std::to_string(kPasswordMinChars) + " characters");
  }
  if (trimmed.size() > kPasswordMaxBytes || chars > kPasswordMaxChars) {
    return key_error("temporary access password must be at most " +
                     std::to_string(kPasswordMaxChars) + " characters");
  }
  for (std::size_t pos = 0; pos < trimmed.size();) {
    // c is used without a test because the whole text passed is_valid_utf8 above; that check must
    // stay first. The refused ranges are U+0000 to U+001F and U+007F to U+009F.
    const auto c = util::decode_utf8(trimmed, pos);
    if (c->value < 0x20 || (c->value >= 0x7f && c->value <= 0x9f)) {
      return key_error("temporary access password cannot contain control characters");
    }
    pos += c->length;
  }
  return base::Secret(trimmed);
}

// Hyphens and Unicode spaces are skipped anywhere and letters raised to upper case: "ab-cd ef12"
// becomes ABCDEF12. Any ASCII letter or digit passes, not just those of the generator's alphabet.
base::Result<base::Secret, CryptoError> normalize_ephemeral_code_strict(std::string_view code) {
  const auto invalid = [] {
    return key_error("temporary code must be exactly 8 alphanumeric characters");
  };
  base::Secret out(kEphemeralCodeLength);
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < code.size();) {
    const auto c = util::decode_utf8(code, pos);
    if (c && (c->value == '-' || util::is_unicode_whitespace(c->value))) {
      pos += c->length;
      continue;
    }
    if (!c || c->length != 1 || n == kEphemeralCodeLength) return invalid();
    const char ch = util::ascii_upper(code[pos++]);
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return invalid();
    out.data()[n++] = static_cast<std::uint8_t>(ch);
  }
  if (n != kEphemeralCodeLength) return invalid();
  return out;
}

std::optional<std::uint64_t> solve_micro_pow_cancellable(base::ByteView challenge,
                                                         std::uint8_t difficulty_bits,
                                                         const std::atomic<bool>& cancel,
                                                         std::chrono::nanoseconds time_limit) {
  if (difficulty_bits == 0) return 0;
  if (challenge.empty() || challenge.size() > kMaxPowChallenge ||
      difficulty_bits > kMaxPowDifficulty) {
    return std::nullopt;
  }
  std::array<std::uint8_t, labels::kProofOfWork.size() + kMaxPowChallenge + 1 + 8> buffer{};
  std::memcpy(buffer.data(), labels::kProofOfWork.data(), labels::kProofOfWork.size());
  std::memcpy(buffer.data() + labels::kProofOfWork.size(), challenge.data(), challenge.size());
  const std::size_t nonce_at = labels::kProofOfWork.size() + challenge.size() + 1;
  buffer[nonce_at - 1] = ':';
  const std::size_t input_size = nonce_at + 8;
  const auto start = std::chrono::steady_clock::now();
  // A nonce passes with chance 1 in 2^difficulty_bits, so 64 times that many tries make a miss
  // very unlikely: 8 bits give 2^14 = 16384 tries. The shift needs difficulty_bits + 6 to stay
  // below 64.
  const std::uint64_t bound = std::uint64_t{1} << (difficulty_bits + 6);

  std::uint8_t hash[BLAKE3_OUT_LEN];
  for (std::uint64_t nonce = 0; nonce < bound; ++nonce) {
    // Reading the clock for each hash would be costly, so both stops are tested every 4096 tries.
    // The first test is at nonce 4096: a difficulty of 6 or less, with at most 4096 tries, runs
    // without one.
    if (nonce != 0 && nonce % 4096 == 0) {
      if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
      if (std::chrono::steady_clock::now() - start >= time_limit) return std::nullopt;
    }
    // The nonce goes in least significant byte first on every machine, so the hash input does not
    // depend on byte order.
    for (int i = 0; i < 8; ++i) buffer[nonce_at + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, buffer.data(), input_size);
    blake3_hasher_finalize(&hasher, hash, sizeof hash);
    if (leading_zero_bits(hash, sizeof hash) >= difficulty_bits) return nonce;
  }
  return std::nullopt;
}

}  // namespace tarnwick::crypto::e2ee
