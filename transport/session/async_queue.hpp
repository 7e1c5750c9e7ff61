#pragma once
// Small async primitives of the session connection. Asio's channels drop buffered items on close,
// but the connection's receivers must deliver everything their readers queued before reporting
// closed, and one receiver must wait on two queues at once without ever losing an item; so these
// are built on an event count (an epoch that waiters compare), which makes every wake-up
// impossible to miss and every wait safe to cancel.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.hpp"

namespace tarnwick::transport {

// Read epoch(), check your condition, then wait(seen): a notify in between is never missed.
class EventCount {
 public:
  EventCount();
  std::uint64_t epoch() const;
  void notify_all();
  // Returns once the epoch differs from `seen`.
  base::Task<void> wait(std::uint64_t seen) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Bounded queue with any number of producers and one consumer at a time. `ready` may be shared
// by several queues so that one consumer can wait for whichever has something.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::shared_ptr<EventCount> ready = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity),
        ready_(ready ? std::move(ready) : std::make_shared<EventCount>()) {}

  // Never waits: false (the item is dropped) when the queue is full or closed.
  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_->notify_all();
    return true;
  }
  // Waits for room; false when the queue is closed first.
  base::Task<bool> push(T item) {
    for (;;) {
      const std::uint64_t seen = room_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          break;
        }
      }
      co_await room_.wait(seen);
    }
    ready_->notify_all();
    co_return true;
  }
  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.notify_all();
    return item;
  }
  // The next item; nullopt once the queue is closed and everything queued was taken.
  base::Task<std::optional<T>> pop() {
    for (;;) {
      const std::uint64_t seen = ready_->epoch();
      if (auto item = try_pop()) co_return item;
      if (drained()) co_return std::nullopt;
      co_await ready_->wait(seen);
    }
  }
  // Closed and empty: nothing more will come.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  // No more items are accepted; queued ones can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_->notify_all();
    room_.notify_all();
  }
  // Producers waiting in push() go on at once when the new capacity has room for them.
  void set_capacity(std::size_t capacity) {
    {
      std::lock_guard lock(mutex_);
      capacity_ = capacity == 0 ? 1 : capacity;
    }
    room_.notify_all();
  }
  const std::shared_ptr<EventCount>& ready() const { return ready_; }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::shared_ptr<EventCount> ready_;  // an item arrived or the queue closed
  EventCount room_;                    // an item was taken or the queue closed
};

// Mutual exclusion across waits (a stream writer, a receiver held for a whole call).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  base::Task<Guard> lock();
  // Calls of lock() waiting for it now (tests see that a call has come as far as the lock).
  std::size_t waiting() const;

 private:
  void unlock();
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::size_t waiting_ = 0;  // under mutex_
  EventCount released_;
};

}  // namespace tarnwick::transport
