#pragma once
// Per-connection round-trip tracking and key-frame request (PLI) pacing. Not synchronised: the
// connection keeps it behind its own mutex.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace tarnwick::transport {

struct NetworkHealthSummary {
  float smoothed_rtt_ms = 0;
  float min_rtt_ms = 0;  // the smoothed RTT until the first sample
  float loss_pct = 0;
  std::uint32_t preset_reference = 0;
};

class NetworkHealthTracker {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kWindowCapacity = 256;
  static constexpr auto kMinPliSpacing = std::chrono::milliseconds(250);
  static constexpr auto kPliWindow = std::chrono::seconds(2);
  static constexpr std::size_t kMaxPliPerWindow = 3;

  // balanced60
  NetworkHealthTracker() : NetworkHealthTracker(create(1)) {}
  // `preset_index` is the QualityPreset's index: smooth60 0, balanced60 1, lossless_text444 2,
  // ultra120 3; anything else is taken as balanced60.
  static NetworkHealthTracker create(std::size_t preset_index);

  void record_rtt(std::chrono::nanoseconds sample);
  // Outcome of one packet, oldest dropped beyond the window capacity. Nothing in the session
  // path records outcomes today, so loss_pct() stays 0 there.
  void record_outcome(bool received);
  void record_pli_sent(Clock::time_point at);
  // Also forgets request instants that have left the request window.
  bool should_request_pli(Clock::time_point now);
  float loss_pct() const;
  NetworkHealthSummary summary() const;

 private:
  explicit NetworkHealthTracker(std::uint32_t preset_reference)
      : preset_reference_(preset_reference) {}

  std::deque<bool> outcomes_;
  std::deque<Clock::time_point> pli_sent_;
  std::optional<Clock::time_point> last_pli_;
  float smoothed_rtt_ms_ = 20.0F;
  float min_rtt_ms_ = std::numeric_limits<float>::max();
  std::uint32_t preset_reference_;
  bool has_rtt_ = false;
};

}  // namespace tarnwick::transport
