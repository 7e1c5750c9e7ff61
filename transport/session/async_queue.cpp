/*
 * Implements waiting for a change of an epoch number and, on top of it, a mutex that a coroutine
 * can hold while suspended. Unlocking raises the epoch and wakes the waiters, which then compete
 * again, so the lock is not handed over in any order.
 */
#include "transport/session/async_queue.hpp"

namespace tarnwick::transport {

struct EventCount::State {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::uint64_t epoch = 0;
  base::detail::WaiterList waiters;
};

EventCount::EventCount() : state_(std::make_shared<State>()) {}

std::uint64_t EventCount::epoch() const {
  std::lock_guard lock(*state_->mutex);
  return state_->epoch;
}

void EventCount::notify_all() {
  std::lock_guard lock(*state_->mutex);
  ++state_->epoch;
  state_->waiters.wake_all();
}

base::Task<void> EventCount::wait(std::uint64_t seen) const {
  // The copy keeps the mutex and the waiter list alive if the EventCount is destroyed during the
  // wait.
  auto state = state_;
  for (;;) {
    std::shared_ptr<base::detail::WakeChannel> ch;
    {
      std::lock_guard lock(*state->mutex);
      if (state->epoch != seen) co_return;
      ch = state->waiters.add(co_await base::asio::this_coro::executor);
    }
    co_await base::detail::park(state->mutex, &state->waiters, ch);
  }
}

base::Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // Counted as waiting from the first refusal until the lock is taken or the call is cancelled.
  struct Waiting {
    AsyncMutex* m = nullptr;
    // Also runs when the coroutine is cancelled. Taking the lock clears m first, so the count
    // drops only once.
    ~Waiting() {
      if (m == nullptr) return;
      std::lock_guard lock(m->mutex_);
      --m->waiting_;
    }
  };
  Waiting counted;
  for (;;) {
    // Read before locked_ is tested: an unlock() after the test changes the epoch, and the wait
    // returns at once.
    const std::uint64_t seen = released_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        if (counted.m != nullptr) {
          --waiting_;
          counted.m = nullptr;
        }
        co_return Guard(this);
      }
      if (counted.m == nullptr) {
        ++waiting_;
        counted.m = this;
      }
    }
    co_await released_.wait(seen);
  }
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void AsyncMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    locked_ = false;
  }
  released_.notify_all();
}

}  // namespace tarnwick::transport
