#pragma once
// Batching of terminal output: at most one message per interval and at most max_buffer_bytes per
// message. Nothing is ever dropped: a caller that finds the buffer full() stops feeding it until
// the next flush, so a burst that outruns the viewer holds its producer back instead.
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tarnwick::services::pty {

class OutputCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kDefaultInterval{16};
  static constexpr std::uint64_t kDefaultMaxBytes = 262'144;
  static constexpr std::uint64_t kMinMaxBytes = 1024;

  // 16 ms, 256 KiB.
  OutputCoalescer() : OutputCoalescer(kDefaultInterval, kDefaultMaxBytes) {}
  // `max_bytes` below 1024 counts as 1024.
  OutputCoalescer(Clock::duration flush_interval, std::uint64_t max_bytes,
                  Clock::time_point now = Clock::now());
  static OutputCoalescer with_config(Clock::duration flush_interval, std::uint64_t max_bytes) {
    return OutputCoalescer(flush_interval, max_bytes);
  }

  // Buffers all of `data` and hands out a batch when the interval since the last flush has
  // passed. The buffer exceeds max_buffer_bytes() by less than one push as long as the caller
  // stops pushing once full().
  std::optional<base::Bytes> push(base::ByteView data, Clock::time_point now);
  // A whole batch waits: push nothing more until a flush.
  bool full() const { return buffer_.size() >= max_buffer_bytes_; }
  bool should_flush(Clock::time_point now) const;
  std::optional<base::Bytes> flush_if_due(Clock::time_point now);
  // The oldest max_buffer_bytes() of the buffer (all of it when it holds fewer), whatever the
  // time; nothing when empty. Leaves last_flush alone.
  std::optional<base::Bytes> flush_force();
  // Zero when a flush is already due.
  Clock::duration remaining_until_flush(Clock::time_point now) const;

  bool has_pending() const { return !buffer_.empty(); }
  std::size_t pending_bytes() const { return buffer_.size(); }
  std::uint64_t max_buffer_bytes() const { return max_buffer_bytes_; }
  std::uint64_t push_count() const { return push_count_; }
  std::uint64_t flush_count() const { return flush_count_; }
  // Always 0: kept for the counters' readers, nothing is dropped any more.
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }

 private:
  base::Bytes buffer_;
  Clock::duration flush_interval_;
  Clock::time_point last_flush_;
  std::uint64_t max_buffer_bytes_;
  std::uint64_t push_count_ = 0;
  std::uint64_t flush_count_ = 0;
  std::uint64_t dropped_bytes_ = 0;
};

}  // namespace tarnwick::services::pty
