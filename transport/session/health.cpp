/*
 * Tracks a connection's smoothed and lowest round-trip time, the share of lost packets among
 * recent outcomes, and the pacing of key-frame requests. The smoothed RTT feeds the pacing, as it
 * sets how far apart two requests must be. A caller asks should_request_pli first and then reports
 * a request that went out through record_pli_sent, because asking alone books nothing.
 */
#include "transport/session/health.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::transport {

namespace {

constexpr std::array<std::uint32_t, 4> kPresetReference = {3500, 8000, 14000, 20000};

template <class D>
D not_negative(D d) {
  return std::max(d, D::zero());
}

}  // namespace

NetworkHealthTracker NetworkHealthTracker::create(std::size_t preset_index) {
  return NetworkHealthTracker(
      kPresetReference[preset_index < kPresetReference.size() ? preset_index : 1]);
}

void NetworkHealthTracker::record_rtt(std::chrono::nanoseconds sample) {
  const auto ms = static_cast<float>(static_cast<double>(sample.count()) / 1e6);
  // The first sample replaces the 20 ms starting value outright; averaging it in would let that
  // placeholder linger.
  if (!has_rtt_) {
    smoothed_rtt_ms_ = ms;
    min_rtt_ms_ = ms;
    has_rtt_ = true;
    return;
  }
  smoothed_rtt_ms_ = ms * 0.125F + smoothed_rtt_ms_ * 0.875F;
  min_rtt_ms_ = std::min(min_rtt_ms_, ms);
}

void NetworkHealthTracker::record_outcome(bool received) {
  outcomes_.push_back(received);
  while (outcomes_.size() > kWindowCapacity) outcomes_.pop_front();
}

void NetworkHealthTracker::record_pli_sent(Clock::time_point at) {
  last_pli_ = at;
  pli_sent_.push_back(at);
}

bool NetworkHealthTracker::should_request_pli(Clock::time_point now) {
  // Instants are appended as requests are recorded, so the front is the one to expire first.
  while (!pli_sent_.empty() && not_negative(now - pli_sent_.front()) >= kPliWindow) {
    pli_sent_.pop_front();
  }
  if (pli_sent_.size() >= kMaxPliPerWindow) return false;
  if (!last_pli_) return true;
  // Capped so that an absurd RTT sample cannot overflow the clock's integer duration.
  const float gap_s = std::clamp(smoothed_rtt_ms_ * 2.0F / 1000.0F, 0.0F, 1e6F);
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(gap_s));
  // A smoothed RTT of 200 ms demands 400 ms; below 125 ms the 250 ms minimum decides.
  return not_negative(now - *last_pli_) >= std::max<Clock::duration>(kMinPliSpacing, gap);
}

float NetworkHealthTracker::loss_pct() const {
  if (outcomes_.empty()) return 0.0F;
  const auto lost = std::count(outcomes_.begin(), outcomes_.end(), false);
  return static_cast<float>(lost) / static_cast<float>(outcomes_.size()) * 100.0F;
}

NetworkHealthSummary NetworkHealthTracker::summary() const {
  return {smoothed_rtt_ms_, has_rtt_ ? min_rtt_ms_ : smoothed_rtt_ms_, loss_pct(),
          preset_reference_};
}

}  // namespace tarnwick::transport
