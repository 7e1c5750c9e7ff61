/*
 * Raises short detector windows to the minimum, and admits input in Control mode while counting
 * what it refuses.
 */
#include "input/guard.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick::input {

HostEscapeDetector::HostEscapeDetector(std::uint64_t window_ms)
    : window_ms_(std::max(window_ms, kMinWindowMs)) {
  presses_.reserve(4);
}

bool InputPolicyGuard::admit_input() {
  if (mode_ == protocol::SessionMode::Control) return true;
  // Stops at the maximum, where another increment would wrap to zero.
  if (dropped_events_ < std::numeric_limits<std::uint64_t>::max()) ++dropped_events_;
  return false;
}

}  // namespace tarnwick::input
