#include "crypto/security.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace tarnwick::crypto {

// --- AuthRateLimiter ------------------------------------------------------------------------

namespace {
constexpr std::size_t kEvictionSample = 32;
constexpr std::chrono::seconds kUnlockedIdleExpiry{600};
constexpr std::uint32_t kMaxExponent = 10;

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

AuthRateLimiter::AuthRateLimiter(std::uint32_t max_failures, Duration base_lockout,
                                 Duration max_lockout, ClockFn clock)
    : max_failures_(max_failures),
      base_lockout_(base_lockout),
      max_lockout_(max_lockout),
      clock_(std::move(clock)) {}

base::Result<void, CryptoError> AuthRateLimiter::check_allowed(std::string_view key) const {
  return check_allowed_at(key, now());
}

base::Result<void, CryptoError> AuthRateLimiter::check_allowed_at(std::string_view key,
                                                                  Instant now) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.locked_until || now >= *it->second.locked_until) {
    return {};
  }
  const std::uint64_t remaining = whole_seconds(*it->second.locked_until - now);
  return std::unexpected(CryptoError::rate_limited(std::max<std::uint64_t>(remaining, 1)));
}

AuthFailureOutcome AuthRateLimiter::record_failure(std::string_view key) {
  return record_failure_at(key, now());
}

AuthFailureOutcome AuthRateLimiter::record_failure_at(std::string_view key, Instant now) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    while (records_.size() >= kMaxTrackedPeers) evict_one(now);
    it = records_.emplace(std::string(key), PeerAttemptRecord{0, now, std::nullopt}).first;
  }
  PeerAttemptRecord& record = it->second;
  if (record.failures != UINT32_MAX) ++record.failures;
  record.last_failure = now;
  if (record.failures < max_failures_) return {0, record.failures, false};

  const std::uint32_t exponent = std::min(record.failures - max_failures_, kMaxExponent);
  const Duration lockout = std::min(base_lockout_ * (std::int64_t{1} << exponent), max_lockout_);
  record.locked_until = now + lockout;
  return {whole_seconds(lockout), record.failures, true};
}

void AuthRateLimiter::record_success(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(key); it != records_.end()) records_.erase(it);
}

void AuthRateLimiter::prune_expired() { prune_expired_at(now()); }

void AuthRateLimiter::prune_expired_at(Instant now) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const auto& entry) { return is_expired(entry.second, now); });
}

std::size_t AuthRateLimiter::tracked_peers() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::optional<PeerAttemptRecord> AuthRateLimiter::record_for(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// A key that has ever been locked out stays until it has been quiet for 2 * max_lockout: dropping
// it when the lock-out ends would let an attacker reset the doubling by waiting for a prune.
bool AuthRateLimiter::is_expired(const PeerAttemptRecord& record, Instant now) const {
  const Duration elapsed = std::max(Duration::zero(), now - record.last_failure);
  if (elapsed > 2 * max_lockout_) return true;
  if (!record.locked_until) return elapsed > kUnlockedIdleExpiry;
  return false;
}

// Bounded work even with a full table: rank only the first few entries, expired ones first, then
// the longest quiet.
void AuthRateLimiter::evict_one(Instant now) {
  auto victim = records_.begin();
  bool victim_live = true;
  std::size_t examined = 0;
  for (auto it = records_.begin(); it != records_.end() && examined < kEvictionSample;
       ++it, ++examined) {
    const bool live = !is_expired(it->second, now);
    if (examined == 0 || std::pair(live, it->second.last_failure) <
                             std::pair(victim_live, victim->second.last_failure)) {
      victim = it;
      victim_live = live;
    }
  }
  if (victim != records_.end()) records_.erase(victim);
}

// --- SecretRedactor ----------------------------------------------------------------------------

namespace {

// White space as Unicode defines it; RE2's \s is ASCII-only.
#define TW_WS \
  R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

struct Rule {
  const char* pattern;
  const char* rewrite;
};

// A PEM private-key block goes first: a secret-named key right before it ("private_key: -----BEGIN
// ...") would otherwise cut off the begin boundary at the first blank and leave the key body.
constexpr std::array<Rule, 4> kRules = {{
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.)*?-----END [A-Z ]*PRIVATE KEY-----)",
     "[REDACTED_PRIVATE_KEY]"},
    {R"((?i)(unattended_passcode|unattended_secret|unattended_key|temp_password|ephemeral_password|password|passwd|passcode|secret|token|access_key|temp_code|clipboard_text|private_key)["']?[)" TW_WS
     R"(]*[:=][)" TW_WS R"(]*(?:"(?:\\.|[^"\\\r\n])*"|'(?:\\.|[^'\\\r\n])*'|[^)" TW_WS
     R"("',;\}]+))",
     R"(\1=[REDACTED])"},
    {R"((?i)([?&]ak)=[^&)" TW_WS R"("']+)", R"(\1=[REDACTED])"},
    {R"((?i)bearer[)" TW_WS R"(]+[A-Za-z0-9\-._~+/]+=*)", "Bearer [REDACTED]"},
}};
#undef TW_WS

struct CompiledRule {
  std::unique_ptr<RE2> regex;
  std::string rewrite;
};

const std::vector<CompiledRule>& compiled_rules() {
  static const std::vector<CompiledRule> rules = [] {
    std::vector<CompiledRule> out;
    for (const Rule& rule : kRules) {
      auto regex = std::make_unique<RE2>(rule.pattern, RE2::Quiet);
      if (!regex->ok()) std::abort();  // fixed patterns; cannot happen
      out.push_back({std::move(regex), rule.rewrite});
    }
    return out;
  }();
  return rules;
}

// RE2 stops a match at a byte that is not UTF-8, which would leave the rest of a secret behind;
// such bytes become U+FFFD first.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    std::size_t good = len == 0 ? 0 : 1;
    for (std::size_t k = 1; k < len && i + k < n; ++k) {
      const unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

}  // namespace

std::string SecretRedactor::redact(std::string_view text) {
  std::string out = to_valid_utf8(text);
  for (const CompiledRule& rule : compiled_rules()) {
    RE2::GlobalReplace(&out, *rule.regex, rule.rewrite);
  }
  return out;
}

}  // namespace tarnwick::crypto
