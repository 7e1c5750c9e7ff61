#pragma once
// The engine's two clocks in one replaceable object: the steady clock every hub and credential
// instant is stored and compared on, and UTC Unix seconds for what the hub checks. Tests put a
// manual clock in their place to step over lifetimes without waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnwick::engine {

using Instant = std::chrono::steady_clock::time_point;

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual Instant now() const = 0;
  virtual std::int64_t unix_now() const = 0;
};

// The machine's clocks.
std::shared_ptr<const EngineClock> system_engine_clock();

// Starts at the machine's clocks and then moves only when told; safe from any thread.
class ManualClock final : public EngineClock {
 public:
  ManualClock();
  Instant now() const override;
  std::int64_t unix_now() const override;
  // Both clocks move forward by `d` (whole seconds of it for the Unix clock).
  void advance(std::chrono::nanoseconds d);
  // The Unix clock alone moves by `secs` (either way), as a machine whose clock is set wrong.
  void shift_unix(std::int64_t secs);

 private:
  const Instant steady_base_;
  const std::int64_t unix_base_;
  std::atomic<std::int64_t> elapsed_ns_{0};
  std::atomic<std::int64_t> unix_shift_{0};
};

}  // namespace tarnwick::engine
