#pragma once
// The display probe's answer (displays and both permissions) and the cache that keeps it for a
// while: enumeration talks to the display server, which admissions and status calls must not
// wait on every time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/clock.hpp"
#include "protocol/display.hpp"

namespace tarnwick::engine {

struct DisplayProbe {
  std::vector<protocol::DisplayInfo> displays;
  Instant taken_at{};
  bool screen_capture_granted = false;
  bool accessibility_granted = false;
};

class DisplayProbeCache {
 public:
  explicit DisplayProbeCache(std::chrono::seconds keep_for) : keep_for_(keep_for) {}
  DisplayProbeCache(const DisplayProbeCache&) = delete;
  DisplayProbeCache& operator=(const DisplayProbeCache&) = delete;

  // The stored answer while it is younger than the cache's time at `now` (whole seconds).
  std::optional<DisplayProbe> recent(Instant now) const {
    std::lock_guard lock(mutex_);
    if (probe_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - probe_->taken_at) < keep_for_) {
      return *probe_;
    }
    return std::nullopt;
  }
  // A fresh enumeration's answer; counted.
  void store(DisplayProbe probe) {
    enumerations_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
  }
  // How many enumerations were stored since start.
  std::uint64_t enumerations() const { return enumerations_.load(std::memory_order_relaxed); }

 private:
  const std::chrono::seconds keep_for_;
  mutable std::mutex mutex_;
  std::optional<DisplayProbe> probe_;
  std::atomic<std::uint64_t> enumerations_{0};
};

}  // namespace tarnwick::engine
