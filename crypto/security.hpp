#pragma once
// Failed-authentication limiter (per-key doubling lock-out) and the secret redactor applied to
// audit texts before they are stored.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "crypto/error.hpp"

namespace tarnwick::crypto {

struct PeerAttemptRecord {
  using Instant = std::chrono::steady_clock::time_point;
  std::uint32_t failures = 0;
  Instant last_failure{};
  std::optional<Instant> locked_until;
};

struct AuthFailureOutcome {
  std::uint64_t lockout_secs = 0;  // whole seconds of the lock-out just imposed, 0 when none
  std::uint32_t failures = 0;      // the key's count after this failure
  bool locked_out = false;         // whether this failure imposed a lock-out
  friend bool operator==(const AuthFailureOutcome&, const AuthFailureOutcome&) = default;
};

// Counts failed authentications per opaque key (exact, case-sensitive text) and, from
// `max_failures` on, locks the key out for base_lockout * 2^(failures - max_failures), capped at
// max_lockout. Thread-safe; every operation holds one mutex. Nothing is persisted.
class AuthRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  using Duration = std::chrono::nanoseconds;
  // Source of "now" for the forms without an explicit instant; tests inject their own.
  using ClockFn = std::function<Instant()>;

  static constexpr std::size_t kMaxTrackedPeers = 65536;

  AuthRateLimiter(std::uint32_t max_failures, Duration base_lockout, Duration max_lockout,
                  ClockFn clock = {});
  static AuthRateLimiter create(std::uint32_t max_failures, Duration base_lockout,
                                Duration max_lockout) {
    return AuthRateLimiter(max_failures, base_lockout, max_lockout);
  }
  // 5 failures, 30 s, 3600 s.
  static AuthRateLimiter default_(ClockFn clock = {}) {
    return AuthRateLimiter(5, std::chrono::seconds(30), std::chrono::seconds(3600),
                           std::move(clock));
  }

  AuthRateLimiter(const AuthRateLimiter&) = delete;
  AuthRateLimiter& operator=(const AuthRateLimiter&) = delete;

  // RateLimited with the remaining whole seconds (at least 1) while the key is locked out. Changes
  // nothing.
  base::Result<void, CryptoError> check_allowed(std::string_view key) const;
  base::Result<void, CryptoError> check_allowed_at(std::string_view key, Instant now) const;

  AuthFailureOutcome record_failure(std::string_view key);
  AuthFailureOutcome record_failure_at(std::string_view key, Instant now);

  // Forgets the key, lock-out included.
  void record_success(std::string_view key);

  // Drops expired records: unlocked ones 600 s after their last failure, any record more than
  // 2 * max_lockout after its last failure. A record that has been locked out is kept until then,
  // so waiting for a prune does not reset the doubling.
  void prune_expired();
  void prune_expired_at(Instant now);

  std::size_t tracked_peers() const;
  std::optional<PeerAttemptRecord> record_for(std::string_view key) const;

 private:
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, PeerAttemptRecord, TransparentHash, std::equal_to<>>;

  bool is_expired(const PeerAttemptRecord& record, Instant now) const;
  void evict_one(Instant now);
  Instant now() const { return clock_ ? clock_() : Clock::now(); }

  std::uint32_t max_failures_;
  Duration base_lockout_;
  Duration max_lockout_;
  ClockFn clock_;
  mutable std::mutex mutex_;
  Map records_;
};

// Removes passwords, passcodes, tokens and keys in key=value / key: value form, the hub access
// key of a link's query ("ak"), bearer tokens and whole PEM private-key blocks. Pure; safe from
// any thread; the patterns are compiled once per process.
class SecretRedactor {
 public:
  static std::string redact(std::string_view text);
};

}  // namespace tarnwick::crypto
