/*
 * Creates the XTest injector, caches permission answers, and implements the recorder that stands
 * in for real injection. The recorder checks permission, then the target display, and stores the
 * event last, so a refused event leaves no trace.
 */
#include "input/injector.hpp"

#include <algorithm>

#include "input/x11_injector.hpp"

namespace tarnwick::input {

std::shared_ptr<InputInjector> platform_injector() { return std::make_shared<XTestInjector>(); }

bool TrustCache::check(Clock::time_point now, const std::function<bool()>& probe, bool store) {
  // The cast drops fractions, so an answer 1999 ms old counts as 1 second and is reused, while one
  // of 2000 ms is not. A time before the stored one asks again.
  if (last_check_ && now >= *last_check_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_) < kReuseFor) {
    return last_result_;
  }
  const bool result = probe();
  if (store) {
    last_check_ = now;
    last_result_ = result;
  }
  return result;
}

InputResult<void> RecordingTestInjector::inject(const protocol::InputEvent& event,
                                                std::span<const protocol::DisplayInfo> displays) {
  if (!permission_granted_) {
    return std::unexpected(InputError::permission_denied("test injector permission disabled"));
  }
  if (const auto* mouse = std::get_if<protocol::MouseEvent>(&event)) {
    if (const auto* move = std::get_if<protocol::MoveAbsolute>(mouse); move && !displays.empty()) {
      const bool known = std::any_of(displays.begin(), displays.end(),
                                     [&](const auto& d) { return d.id == move->display_id; });
      if (!known) return std::unexpected(InputError::display_not_found(move->display_id));
    }
  }
  if (std::holds_alternative<protocol::SendSas>(event)) ++sas_count_;
  if (std::holds_alternative<protocol::LockScreen>(event)) ++lock_screen_count_;
  std::lock_guard lock(mutex_);
  // Making room first keeps the size within kMaxEvents. The counters above are not reduced when an
  // old event is dropped.
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(event);
  return {};
}

}  // namespace tarnwick::input
