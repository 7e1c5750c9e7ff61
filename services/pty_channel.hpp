#pragma once
// Bounded channel between plain threads (a terminal's reader and output pump) and a consumer
// that is either a thread or a coroutine. Senders wait for room, so a consumer that falls behind
// holds its producer back instead of growing memory; nothing is dropped. Room is counted in items
// and, where the channel is given a weight, in bytes too: what waits between a flooding shell and
// its viewer is what an interrupt has to wait behind. Either side may leave: a sender's end is
// seen after everything it queued was taken, a receiver's end makes further sends fail at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.hpp"

namespace tarnwick::services::pty {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  // The bytes an item holds.
  using Weigh = std::function<std::size_t(const T&)>;

  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // At most `capacity` items and `max_bytes` bytes by `weigh`; an item heavier than `max_bytes`
  // still goes in alone, so nothing is too big to pass.
  Channel(std::size_t capacity, std::size_t max_bytes, Weigh weigh)
      : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes), weigh_(std::move(weigh)) {}

  // Waits while the channel is full; false (the item is dropped) once the receiver is gone or
  // the sender side was closed.
  bool send(T item) {
    const std::size_t weight = weigh_ ? weigh_(item) : 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] {
        return receiver_closed_ || sender_closed_ || items_.empty() ||
               (items_.size() < capacity_ && bytes_ + weight <= max_bytes_);
      });
      if (receiver_closed_ || sender_closed_) return false;
      items_.push_back(std::move(item));
      bytes_ += weight;
    }
    wake_receiver();
    return true;
  }
  // No more items will come; the receiver still gets everything queued.
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    wake_receiver();
  }
  // The receiver leaves: queued items are discarded and every sender, waiting or not, fails.
  void close_receiver() {
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      discarded.swap(items_);
      bytes_ = 0;
    }
    room_.notify_all();
  }

  std::optional<T> try_recv() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(pop_front_locked());
    }
    room_.notify_all();
    return item;
  }

  enum class Wait { item, timed_out, ended };
  // Blocks until an item arrives (moved into `out`), the deadline passes, or the sender has
  // ended and everything queued was taken.
  Wait recv_until(std::optional<Clock::time_point> deadline, std::optional<T>& out) {
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return !items_.empty() || sender_closed_; };
      if (deadline) {
        if (!items_ready_.wait_until(lock, *deadline, ready)) return Wait::timed_out;
      } else {
        items_ready_.wait(lock, ready);
      }
      if (items_.empty()) return Wait::ended;
      out.emplace(pop_front_locked());
    }
    room_.notify_all();
    return Wait::item;
  }

  // The next item, nullopt once the sender has ended and everything queued was taken. For one
  // consuming coroutine at a time; cancelling the wait loses nothing.
  // The coroutine holds `self`, so the channel outlives a wait whose receiver went away.
  static base::Task<std::optional<T>> recv(std::shared_ptr<Channel> self) {
    for (;;) {
      if (auto item = self->try_recv()) co_return item;
      {
        std::lock_guard lock(self->mutex_);
        if (self->items_.empty() && self->sender_closed_) co_return std::nullopt;
      }
      co_await self->notify_.notified();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // By the weight the channel was given (0 without one).
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  T pop_front_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    if (weigh_) bytes_ -= std::min(bytes_, weigh_(item));
    return item;
  }

  void wake_receiver() {
    items_ready_.notify_all();
    notify_.notify_one();
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_ = std::numeric_limits<std::size_t>::max();
  const Weigh weigh_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable items_ready_;
  base::Notify notify_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The receiving end handed to a channel's consumer; dropping it closes the receiver side.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      channel_ = std::move(o.channel_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Async: the next item, nullopt at the end.
  base::Task<std::optional<T>> recv() { return Channel<T>::recv(channel_); }
  std::optional<T> try_recv() { return channel_->try_recv(); }
  // Blocking: the next item within `timeout`; nullopt on time-out or at the end (see ended()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    const auto deadline = Channel<T>::Clock::now() + timeout;
    ended_ = channel_->recv_until(deadline, out) == Channel<T>::Wait::ended;
    return out;
  }
  // True once a recv_for() found the sender gone and nothing left.
  bool ended() const { return ended_; }

 private:
  void reset() {
    if (channel_) channel_->close_receiver();
    channel_.reset();
  }
  std::shared_ptr<Channel<T>> channel_;
  bool ended_ = false;
};

}  // namespace tarnwick::services::pty
