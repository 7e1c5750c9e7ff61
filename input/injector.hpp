#pragma once
// Replays a viewer's keyboard and pointer events into the host's desktop.
//
// Use (host control loop): one injector per control session, from platform_injector() (or a
// RecordingTestInjector in headless test mode), called sequentially with each admitted and
// translated event and the host's current display list. Errors concern that one event only and
// leave the injector usable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "input/error.hpp"
#include "protocol/display.hpp"
#include "protocol/input.hpp"

namespace tarnwick::input {

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // One event; `displays` is the host's current display list (the target of move_absolute).
  virtual InputResult<void> inject(const protocol::InputEvent& event,
                                   std::span<const protocol::DisplayInfo> displays) = 0;
  // Whether the platform lets this process inject (X11: the XTEST extension is present).
  virtual bool has_accessibility_permission() = 0;
  // A three-valued state (0, 1 or 2) whose meaning is not fixed; the platform injector answers 2.
  virtual std::uint8_t reserved_state() const = 0;
};

// The platform's injector: X11 through XTest on $DISPLAY, connected on first use.
std::shared_ptr<InputInjector> platform_injector();

// A permission answer reused for 2 whole seconds, so granting it takes effect without a restart
// while a flood of events does not ask the system each time.
class TrustCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kReuseFor{2};

  // Reuses a stored answer younger than 2 whole seconds, else asks `probe`; `store` keeps the new
  // answer (inject stores, the permission query does not).
  bool check(Clock::time_point now, const std::function<bool()>& probe, bool store);

 private:
  std::optional<Clock::time_point> last_check_;
  bool last_result_ = false;
};

// Records what it is given (headless test mode and tests).
class RecordingTestInjector final : public InputInjector {
 public:
  // The oldest events are dropped beyond this many, so a flooding peer cannot grow it forever.
  static constexpr std::size_t kMaxEvents = 65536;

  explicit RecordingTestInjector(bool permission_granted = true, std::uint8_t reserved_flag = 2)
      : permission_granted_(permission_granted), reserved_flag_(reserved_flag) {}

  // PermissionDenied while permission is off; DisplayNotFound for a move_absolute to a display
  // not in a non-empty list. Everything else (send_sas, lock_screen included) is recorded.
  InputResult<void> inject(const protocol::InputEvent& event,
                           std::span<const protocol::DisplayInfo> displays) override;
  bool has_accessibility_permission() override { return permission_granted_; }
  std::uint8_t reserved_state() const override { return reserved_flag_; }

  void set_permission_granted(bool granted) { permission_granted_ = granted; }
  void set_reserved_flag(std::uint8_t flag) { reserved_flag_ = flag; }
  // Copies: a session's loop may be injecting while a test or a status reader looks.
  std::deque<protocol::InputEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::uint64_t sas_count() const { return sas_count_; }
  std::uint64_t lock_screen_count() const { return lock_screen_count_; }

 private:
  mutable std::mutex mutex_;
  std::deque<protocol::InputEvent> events_;  // under mutex_
  std::atomic<std::uint64_t> sas_count_{0};
  std::atomic<std::uint64_t> lock_screen_count_{0};
  std::atomic<bool> permission_granted_;
  std::atomic<std::uint8_t> reserved_flag_;
};

}  // namespace tarnwick::input
