#include "crypto/security.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::crypto {
namespace {

using namespace std::chrono_literals;
using Instant = AuthRateLimiter::Instant;

const Instant kT0 = Instant{} + 1000h;

AuthRateLimiter defaults() { return AuthRateLimiter::default_(); }

void fail_times(AuthRateLimiter& limiter, std::string_view key, int n, Instant at) {
  for (int i = 0; i < n; ++i) limiter.record_failure_at(key, at);
}

TEST(AuthRateLimiter, NewLimiterAllowsEveryKey) {
  auto limiter = defaults();
  EXPECT_TRUE(limiter.check_allowed_at("peer", kT0));
  EXPECT_TRUE(limiter.check_allowed_at("", kT0));
}

TEST(AuthRateLimiter, DoublingScheduleUpToCeiling) {
  auto limiter = defaults();
  const std::vector<AuthFailureOutcome> expected = {
      {0, 1, false},    {0, 2, false},    {0, 3, false},    {0, 4, false},  {30, 5, true},
      {60, 6, true},    {120, 7, true},   {240, 8, true},   {480, 9, true}, {960, 10, true},
      {1920, 11, true}, {3600, 12, true}, {3600, 13, true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(limiter.record_failure_at("k", kT0 + i * 1s), expected[i]) << "failure " << i + 1;
  }
}

TEST(AuthRateLimiter, CheckReportsRemainingWholeSecondsNeverZero) {
  auto limiter = defaults();
  fail_times(limiter, "k", 4, kT0);
  EXPECT_TRUE(limiter.check_allowed_at("k", kT0));
  EXPECT_EQ(limiter.record_failure_at("k", kT0), (AuthFailureOutcome{30, 5, true}));

  auto refused = limiter.check_allowed_at("k", kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::rate_limited(30));
  EXPECT_EQ(refused.error().message(), "authentication rate limited: locked for 30s");
  EXPECT_EQ(limiter.check_allowed_at("k", kT0 + 29500ms).error(), CryptoError::rate_limited(1));
  EXPECT_TRUE(limiter.check_allowed_at("k", kT0 + 30s));
  // The check changes nothing: the next failure still doubles.
  EXPECT_EQ(limiter.record_failure_at("k", kT0 + 31s), (AuthFailureOutcome{60, 6, true}));
}

TEST(AuthRateLimiter, SuccessForgetsEvenWhileLocked) {
  auto limiter = defaults();
  fail_times(limiter, "k", 6, kT0);
  ASSERT_FALSE(limiter.check_allowed_at("k", kT0 + 1s));
  limiter.record_success("k");
  EXPECT_TRUE(limiter.check_allowed_at("k", kT0 + 1s));
  EXPECT_EQ(limiter.record_failure_at("k", kT0 + 2s), (AuthFailureOutcome{0, 1, false}));
}

TEST(AuthRateLimiter, KeysAreExactText) {
  auto limiter = defaults();
  fail_times(limiter, "Peer", 5, kT0);
  EXPECT_FALSE(limiter.check_allowed_at("Peer", kT0));
  EXPECT_TRUE(limiter.check_allowed_at("peer", kT0));
}

TEST(AuthRateLimiter, PruneDropsIdleUnlockedRecordsAfterTenMinutes) {
  auto limiter = defaults();
  fail_times(limiter, "k", 3, kT0);
  limiter.prune_expired_at(kT0 + 600s);
  EXPECT_EQ(limiter.tracked_peers(), 1u);
  limiter.prune_expired_at(kT0 + 600s + 1ns);
  EXPECT_EQ(limiter.tracked_peers(), 0u);
}

// Pruning at the end of a lock-out would let an attacker reset the doubling by waiting: a locked
// record is kept until it has been quiet for twice the ceiling.
TEST(AuthRateLimiter, PruneKeepsLockoutHistoryUntilTwiceTheCeiling) {
  auto limiter = defaults();
  fail_times(limiter, "k", 5, kT0);
  limiter.prune_expired_at(kT0 + 31s);
  EXPECT_TRUE(limiter.check_allowed_at("k", kT0 + 31s));
  EXPECT_EQ(limiter.record_failure_at("k", kT0 + 31s), (AuthFailureOutcome{60, 6, true}));

  limiter.prune_expired_at(kT0 + 31s + 7200s);
  EXPECT_EQ(limiter.tracked_peers(), 1u);
  limiter.prune_expired_at(kT0 + 31s + 7200s + 1ns);
  EXPECT_EQ(limiter.tracked_peers(), 0u);
}

TEST(AuthRateLimiter, InjectedClockDrivesTheImplicitForms) {
  Instant now = kT0;
  auto limiter = AuthRateLimiter::default_([&] { return now; });
  for (int i = 0; i < 5; ++i) limiter.record_failure("k");
  EXPECT_EQ(limiter.check_allowed("k").error(), CryptoError::rate_limited(30));
  now += 30s;
  EXPECT_TRUE(limiter.check_allowed("k"));
  now += 2h;
  limiter.prune_expired();
  EXPECT_EQ(limiter.tracked_peers(), 0u);
}

TEST(AuthRateLimiter, FullTablePrefersEvictingExpiredRecords) {
  auto limiter = defaults();
  const std::size_t n = AuthRateLimiter::kMaxTrackedPeers;
  for (std::size_t i = 0; i < n; ++i) limiter.record_failure_at("key-" + std::to_string(i), kT0);
  // Odd keys are refreshed; even keys are now idle for more than 600 s, i.e. expired.
  const Instant later = kT0 + 601s;
  for (std::size_t i = 1; i < n; i += 2) {
    limiter.record_failure_at("key-" + std::to_string(i), later);
  }
  ASSERT_EQ(limiter.tracked_peers(), n);

  limiter.record_failure_at("key-1", later);  // already held: nothing evicted
  EXPECT_EQ(limiter.tracked_peers(), n);

  limiter.record_failure_at("newcomer", later);
  EXPECT_EQ(limiter.tracked_peers(), n);
  EXPECT_TRUE(limiter.record_for("newcomer"));
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (!limiter.record_for("key-" + std::to_string(i))) missing.push_back(i);
  }
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0] % 2, 0u) << "evicted a live record while expired ones were sampled";
}

struct RedactCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(SecretRedactor, Table) {
  const std::vector<RedactCase> cases = {
      {"no markers", "user bob logged in from 10.0.0.1", "user bob logged in from 10.0.0.1"},
      {"bare value", "login password=hunter2 ok", "login password=[REDACTED] ok"},
      {"upper-case name, colon, quoted value", R"(PASSWORD: "a b c" next)",
       "PASSWORD=[REDACTED] next"},
      {"json key keeps its opening quote", R"({"password":"x y","user":"bob"})",
       R"({"password=[REDACTED],"user":"bob"})"},
      {"bare value stops at semicolon", "token=abc;user=bob", "token=[REDACTED];user=bob"},
      {"bare value stops at comma and brace", "{secret=abc,x=1}", "{secret=[REDACTED],x=1}"},
      {"name not followed by separator", "tokens=abc", "tokens=abc"},
      {"longer name ending in a secret name", "refresh_token=abc", "refresh_token=[REDACTED]"},
      {"leftmost-first alternatives", "temp_password=1 unattended_passcode=2",
       "temp_password=[REDACTED] unattended_passcode=[REDACTED]"},
      {"single-quoted with escape", R"(secret='it\'s' tail)", "secret=[REDACTED] tail"},
      {"quoted value may not span lines", "password=\"abc\ndef\"", "password=\"abc\ndef\""},
      {"access key in a link", "tarnwick://connect?id=1&AK=s3cr3t&x=2",
       "tarnwick://connect?id=1&AK=[REDACTED]&x=2"},
      {"access key first parameter", "grellin://node/import?ak=abc",
       "grellin://node/import?ak=[REDACTED]"},
      {"bearer token",
       "Authorization: bearer abc.def-ghi_~+/x==", "Authorization: Bearer [REDACTED]"},
      {"unicode blanks around the separator", "password\u3000:\u00a0hunter2",
       "password=[REDACTED]"},
      {"unicode blank ends a bare value", "passcode=1234\u2003rest",
       "passcode=[REDACTED]\u2003rest"},
      {"bytes that are not UTF-8 do not cut the match short",
       "password=ab\xff"
       "cd rest",
       "password=[REDACTED] rest"},
      {"rsa private key block",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[REDACTED_PRIVATE_KEY]\nb"},
      {"encrypted private key block",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nQUJD\n-----END ENCRYPTED PRIVATE KEY-----",
       "[REDACTED_PRIVATE_KEY]"},
      {"public key block stays",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----"},
      {"two blocks separately",
       "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY----- mid "
       "-----BEGIN PRIVATE KEY-----\nBB\n-----END PRIVATE KEY-----",
       "[REDACTED_PRIVATE_KEY] mid [REDACTED_PRIVATE_KEY]"},
      {"lower-case boundary is not a block",
       "-----begin private key-----\nAA\n-----end private key-----",
       "-----begin private key-----\nAA\n-----end private key-----"},
      {"private_key label before a block leaves no key material",
       "private_key: -----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE "
       "KEY-----\ndone",
       "private_key=[REDACTED]\ndone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretRedactor::redact(c.input), c.expected) << c.name;
  }
}

TEST(SecretRedactor, UnterminatedBlockIsLeftAsIs) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "-----BEGIN PRIVATE KEY-----\n";
  EXPECT_EQ(SecretRedactor::redact(text), text);
}

}  // namespace
}  // namespace tarnwick::crypto
