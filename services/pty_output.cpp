/*
 * Gathers terminal output in one buffer and hands it out in batches paced by the times its caller
 * passes in. A push appends, then asks whether the interval has run out. Timed and forced flushes
 * share one cutting step, but only the timed one restarts the interval. There is no lock, so two
 * threads must not use an object at once.
 */
#include "services/pty_output.hpp"

#include <algorithm>

namespace tarnwick::services::pty {

OutputCoalescer::OutputCoalescer(Clock::duration flush_interval, std::uint64_t max_bytes,
                                 Clock::time_point now)
    : flush_interval_(flush_interval),
      last_flush_(now),
      max_buffer_bytes_(std::max(max_bytes, kMinMaxBytes)) {
  buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_buffer_bytes_, 65'536)));
}

std::optional<base::Bytes> OutputCoalescer::push(base::ByteView data, Clock::time_point now) {
  if (!data.empty()) {
    ++push_count_;
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
  return flush_if_due(now);
}

bool OutputCoalescer::should_flush(Clock::time_point now) const {
  return !buffer_.empty() && now - last_flush_ >= flush_interval_;
}

std::optional<base::Bytes> OutputCoalescer::flush_if_due(Clock::time_point now) {
  if (!should_flush(now)) return std::nullopt;
  // Restarted only when bytes leave, so after a quiet spell the next push goes out at once.
  last_flush_ = now;
  return flush_force();
}

std::optional<base::Bytes> OutputCoalescer::flush_force() {
  if (buffer_.empty()) return std::nullopt;
  ++flush_count_;
  base::Bytes out;
  if (buffer_.size() <= max_buffer_bytes_) {
    out.swap(buffer_);
    return out;
  }
  const auto cut = buffer_.begin() + static_cast<std::ptrdiff_t>(max_buffer_bytes_);
  out.assign(buffer_.begin(), cut);
  // What is left moves to the front in its old order for the next flush.
  buffer_.erase(buffer_.begin(), cut);
  return out;
}

OutputCoalescer::Clock::duration OutputCoalescer::remaining_until_flush(
    Clock::time_point now) const {
  const auto elapsed = now - last_flush_;
  return elapsed >= flush_interval_ ? Clock::duration::zero() : flush_interval_ - elapsed;
}

}  // namespace tarnwick::services::pty
