#pragma once
// What the control loops would have injected, kept in test mode so tests can see it: the newest
// events up to a bound, the oldest dropped first.
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "protocol/input.hpp"

namespace tarnwick::engine {

class InputRecorder {
 public:
  explicit InputRecorder(std::size_t capacity) : capacity_(capacity) {}
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  void record(const protocol::InputEvent& event) {
    std::lock_guard lock(mutex_);
    if (events_.size() >= capacity_) events_.pop_front();
    events_.push_back(event);
  }
  std::vector<protocol::InputEvent> events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<protocol::InputEvent> events_;
};

}  // namespace tarnwick::engine
