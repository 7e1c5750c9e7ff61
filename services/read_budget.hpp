#pragma once
// A count of bytes that reads may hold in memory at once (one session's, or the whole host's).
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::services {

class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t limit) : limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Takes `n` bytes when they fit beside what is held; false (nothing taken) otherwise.
  bool try_take(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    if (n > limit_ - held_) return false;
    held_ += n;
    return true;
  }
  void give_back(std::uint64_t n) noexcept {
    std::lock_guard lock(mutex_);
    held_ -= n < held_ ? n : held_;
  }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  const std::uint64_t limit_;
  std::uint64_t held_ = 0;  // under mutex_, never above limit_
};

// Bytes taken from a session's budget and the host's together, given back to both on
// destruction.
class ReadHold {
 public:
  ReadHold() = default;
  ReadHold(std::shared_ptr<ReadBudget> session, std::shared_ptr<ReadBudget> host)
      : session_(std::move(session)), host_(std::move(host)) {}
  ReadHold(ReadHold&& o) noexcept
      : session_(std::move(o.session_)), host_(std::move(o.host_)), n_(std::exchange(o.n_, 0)) {}
  ReadHold& operator=(ReadHold&& o) noexcept {
    if (this != &o) {
      release(n_);
      session_ = std::move(o.session_);
      host_ = std::move(o.host_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ReadHold() { release(n_); }

  // Both budgets or neither.
  bool grow(std::uint64_t n) {
    if (session_ && !session_->try_take(n)) return false;
    if (host_ && !host_->try_take(n)) {
      if (session_) session_->give_back(n);
      return false;
    }
    n_ += n;
    return true;
  }
  void release(std::uint64_t n) noexcept {
    n = n < n_ ? n : n_;
    if (session_) session_->give_back(n);
    if (host_) host_->give_back(n);
    n_ -= n;
  }
  std::uint64_t held() const { return n_; }

 private:
  std::shared_ptr<ReadBudget> session_;
  std::shared_ptr<ReadBudget> host_;
  std::uint64_t n_ = 0;
};

}  // namespace tarnwick::services
