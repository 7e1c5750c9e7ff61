#pragma once
// The per-session input policy the host's control loop applies before injecting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "protocol/types.hpp"

namespace tarnwick::input {

// Holds recent key presses within a time window. Created with each guard; nothing records presses
// in it or consults it yet.
class HostEscapeDetector {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::uint64_t kMinWindowMs = 250;
  static constexpr std::uint64_t kDefaultWindowMs = 2000;

  HostEscapeDetector() : HostEscapeDetector(kDefaultWindowMs) {}
  // Windows below 250 ms are raised to 250 ms.
  explicit HostEscapeDetector(std::uint64_t window_ms);

  std::uint64_t window_ms() const { return window_ms_; }
  const std::vector<Instant>& presses() const { return presses_; }

 private:
  std::vector<Instant> presses_;
  std::uint64_t window_ms_;
};

// Input is injected only in control sessions; every event refused in another mode is counted.
class InputPolicyGuard {
 public:
  explicit InputPolicyGuard(protocol::SessionMode mode) : mode_(mode) {}
  InputPolicyGuard(const InputPolicyGuard& o)
      : escape_detector_(o.escape_detector_), dropped_events_(o.dropped_events()), mode_(o.mode_) {}
  InputPolicyGuard& operator=(const InputPolicyGuard& o) {
    escape_detector_ = o.escape_detector_;
    dropped_events_.store(o.dropped_events(), std::memory_order_relaxed);
    mode_ = o.mode_;
    return *this;
  }

  // True when the event may be injected; otherwise counts it as dropped (saturating).
  bool admit_input();

  protocol::SessionMode mode() const { return mode_; }
  // Readable from any thread while the session's loop counts.
  std::uint64_t dropped_events() const { return dropped_events_.load(std::memory_order_relaxed); }
  const HostEscapeDetector& escape_detector() const { return escape_detector_; }

 private:
  HostEscapeDetector escape_detector_;
  std::atomic<std::uint64_t> dropped_events_{0};
  protocol::SessionMode mode_;
};

}  // namespace tarnwick::input
