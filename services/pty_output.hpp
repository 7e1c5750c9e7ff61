#pragma once
// Batching of terminal output: at most one message per interval, and a bounded buffer that keeps
// the newest bytes when a burst outruns the viewer.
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

  // Buffers `data` (dropping the oldest bytes beyond the bound) and hands out the buffer when
  // the interval since the last flush has passed.
  std::optional<base::Bytes> push(base::ByteView data, Clock::time_point now);
  bool should_flush(Clock::time_point now) const;
  std::optional<base::Bytes> flush_if_due(Clock::time_point now);
  // The whole buffer, whatever the time; nothing when empty. Leaves last_flush alone.
  std::optional<base::Bytes> flush_force();
  // Zero when a flush is already due.
  Clock::duration remaining_until_flush(Clock::time_point now) const;

  bool has_pending() const { return !buffer_.empty(); }
  std::size_t pending_bytes() const { return buffer_.size(); }
  std::uint64_t max_buffer_bytes() const { return max_buffer_bytes_; }
  std::uint64_t push_count() const { return push_count_; }
  std::uint64_t flush_count() const { return flush_count_; }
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
