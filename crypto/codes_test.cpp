/*
 * Checks temporary codes, passwords and the proof-of-work solver against fixed tables and a
 * second, plain computation of the puzzle hash. The text checks run input rows through the
 * validators and compare either the resulting text or the exact error message. The solver tests
 * recount zero bits with pow_bits, so they don't depend on the solver's own arithmetic, and then
 * probe its limits, cancel flag and clock.
 */
#include "crypto/codes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/blake3.hpp"
#include "crypto/labels.hpp"

namespace tarnwick::crypto::e2ee {
namespace {

using namespace std::chrono_literals;

TEST(Codes, GeneratedCodesAndPasswordsUseTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    const base::Secret code = generate_ephemeral_code();
    const base::Secret password = generate_ephemeral_password();
    ASSERT_EQ(code.size(), 8u);
    ASSERT_EQ(password.size(), 6u);
    for (char c : std::string(code.str()) + std::string(password.str())) {
      ASSERT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  // 7000 draws from 31 characters: every one shows up.
  EXPECT_EQ(seen.size(), kCodeAlphabet.size());
  // The chunk is larger than the requested length here, so one draw can supply more usable bytes
  // than needed and the result must still stop at 16.
  EXPECT_EQ(detail::generate_from_code_alphabet(16, 32).size(), 16u);
}

TEST(Codes, PasswordCheck) {
  struct Case {
    std::string input;
    std::string result;  // trimmed password, or the error message
  };
  const std::string at_least =
      "key generation or parsing failed: temporary access password must "
      "be at least 4 characters";
  const std::string at_most =
      "key generation or parsing failed: temporary access password must "
      "be at most 64 characters";
  const std::string control =
      "key generation or parsing failed: temporary access password cannot "
      "contain control characters";
  const Case cases[] = {
      {"  abcd  ", "abcd"},
      {"\tabcd\t", "abcd"},
      {"\xC2\xA0"
       "abcd"
       "\xE3\x80\x80",
       "abcd"},  // no-break and ideographic space trimmed
      {"abc", at_least},
      {"  abc  ", at_least},
      {"", at_least},
      {"\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81",
       "\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), at_most},
      {[] {  // 64 four-byte characters are exactly 256 bytes
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       ""},
      {"ab\tcd", control},
      {"ab\x7f"
       "cd",
       control},
      {"ab\xC2\x85"
       "cd",
       control},  // U+0085 inside is a control character
      {"a b c", "a b c"},
      {"ab\xff"
       "cd",
       "key generation or parsing failed: temporary access password must be valid UTF-8"},
  };
  // A row's expected text doubles as its kind: the error prefix marks a refusal, and an empty
  // string means the input must come back unchanged. The 256-byte row uses the latter.
  for (const auto& c : cases) {
    auto r = validate_ephemeral_password(c.input);
    if (c.result.starts_with("key generation")) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message(), c.result);
    } else {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
      EXPECT_EQ(r->str(), c.result.empty() ? c.input : c.result);
    }
  }
}

TEST(Codes, CodeNormalisation) {
  struct Case {
    std::string input;
    std::string result;  // empty: refused
  };
  const Case cases[] = {
      {"ab2c-d3e f", "AB2CD3EF"},
      {"AB2CD3EF", "AB2CD3EF"},
      {" abcd\xE3\x80\x80"
       "efgh\t",
       "ABCDEFGH"},
      {"O0O0-1I1L", "O0O01I1L"},
      {"abcd-efg", ""},
      {"abcdefghj", ""},
      {"ABCD_EFG", ""},
      {"ABCDEFG\xC3\xA9", ""},  // accented letter: not ASCII
      {"ABCDEFG\xff", ""},
      {"", ""},
      {"--------", ""},
  };
  for (const auto& c : cases) {
    auto r = normalize_ephemeral_code_strict(c.input);
    if (c.result.empty()) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message(),
                "key generation or parsing failed: temporary code must be exactly 8 alphanumeric "
                "characters");
    } else {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(r->str(), c.result);
    }
  }
}

// Counts zero bits from the top bit of the first digest byte until the first set bit. A digest
// starting 00 1f gives 8 + 3 = 11.
int pow_bits(base::ByteView challenge, std::uint64_t nonce) {
  base::BytesBuilder b;
  b.append(labels::kProofOfWork).append(challenge).put_u8(':');
  // Low byte first: nonce 0x0102 is appended as 02 01 and six zero bytes. Another order would hash
  // a different message than the solver does.
  for (int i = 0; i < 8; ++i) b.put_u8(static_cast<std::uint8_t>(nonce >> (8 * i)));
  const auto hash = base::blake3(b.raw());
  int bits = 0;
  for (auto byte : hash) {
    for (int i = 7; i >= 0; --i) {
      if (byte & (1 << i)) return bits;
      ++bits;
    }
  }
  return bits;
}

TEST(ProofOfWork, FindsTheSmallestNonce) {
  std::atomic<bool> cancel{false};
  // The search bound is 2^(difficulty+6), so these rows allow 128, 1024 and 65536 attempts, each
  // 64 times the average number needed.
  for (std::uint8_t difficulty : {1, 4, 10}) {
    for (const char* text : {"a", "challenge-0123", "xyz"}) {
      const auto challenge = base::as_bytes(text);
      auto nonce = solve_micro_pow_cancellable(challenge, difficulty, cancel, 10s);
      ASSERT_TRUE(nonce.has_value());
      EXPECT_GE(pow_bits(challenge, *nonce), difficulty);
      // Meeting the difficulty is not enough: every lower nonce must miss it, which proves the
      // answer is the smallest.
      for (std::uint64_t smaller = 0; smaller < *nonce; ++smaller) {
        ASSERT_LT(pow_bits(challenge, smaller), difficulty) << smaller;
      }
    }
  }
  // The longest accepted challenge; OutOfRangeInput checks that one byte more is refused.
  const base::Bytes longest(kMaxPowChallenge, 0x5a);
  auto nonce = solve_micro_pow_cancellable(longest, 12, cancel, 10s);
  ASSERT_TRUE(nonce);
  EXPECT_GE(pow_bits(longest, *nonce), 12);
}

TEST(ProofOfWork, OutOfRangeInput) {
  std::atomic<bool> cancel{false};
  // Difficulty 0 is met by nonce 0 whatever the challenge, even an empty or overlong one. From
  // difficulty 1 on, the same empty challenge is refused.
  EXPECT_EQ(solve_micro_pow_cancellable({}, 0, cancel, 1s), 0u);
  EXPECT_EQ(solve_micro_pow_cancellable(base::Bytes(500, 1), 0, cancel, 1s), 0u);
  EXPECT_FALSE(solve_micro_pow_cancellable(base::as_bytes("c"), 25, cancel, 1s));
  EXPECT_FALSE(solve_micro_pow_cancellable(base::Bytes(kMaxPowChallenge + 1, 1), 1, cancel, 1s));
  EXPECT_FALSE(solve_micro_pow_cancellable({}, 1, cancel, 1s));
}

TEST(ProofOfWork, CancelAndTimeLimitAreSeenEvery4096Attempts) {
  // Difficulty 24 needs ~16 million attempts: only the flag or the clock ends it this fast.
  std::atomic<bool> cancel{true};
  const auto challenge = base::as_bytes("slow");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(solve_micro_pow_cancellable(challenge, 24, cancel, 10s));
  std::atomic<bool> clear{false};
  EXPECT_FALSE(solve_micro_pow_cancellable(challenge, 24, clear, 0ns));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A solution among the first 4096 nonces is returned even though the flag is already set and
  // the time limit is zero.
  for (const char* text : {"a", "b", "c", "d"}) {
    const auto c = base::as_bytes(text);
    auto expected = solve_micro_pow_cancellable(c, 4, clear, 10s);
    ASSERT_TRUE(expected);
    // At difficulty 4 the search bound is 2^10 = 1024, so a found nonce lies before the first look
    // at the flag and clock.
    ASSERT_LT(*expected, 4096u);
    EXPECT_EQ(solve_micro_pow_cancellable(c, 4, cancel, 0ns), expected);
  }
}

}  // namespace
}  // namespace tarnwick::crypto::e2ee
