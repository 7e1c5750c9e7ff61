/*
 * Supplies the engine's time: one shared clock that reads the machine on each call, and a manual
 * one that adds counted offsets to the two readings taken at its construction. Since those
 * readings are constant, the manual clock changes only through its atomics.
 */
#include "engine/clock.hpp"

#include "base/time.hpp"

namespace tarnwick::engine {
namespace {

class SystemClock final : public EngineClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_now() const override { return base::unix_seconds_now(); }
};

}  // namespace

std::shared_ptr<const EngineClock> system_engine_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock()
    : steady_base_(std::chrono::steady_clock::now()), unix_base_(base::unix_seconds_now()) {}

Instant ManualClock::now() const {
  return steady_base_ + std::chrono::nanoseconds(elapsed_ns_.load(std::memory_order_acquire));
}

std::int64_t ManualClock::unix_now() const {
  // Dividing the running total keeps fractions: two advances of 1.5 s give 3 s here, not 2.
  const std::int64_t elapsed_s = elapsed_ns_.load(std::memory_order_acquire) / 1'000'000'000;
  return unix_base_ + elapsed_s + unix_shift_.load(std::memory_order_acquire);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  elapsed_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

void ManualClock::shift_unix(std::int64_t secs) {
  unix_shift_.fetch_add(secs, std::memory_order_acq_rel);
}

}  // namespace tarnwick::engine
