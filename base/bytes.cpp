/*
 * Implements shared, sliceable byte storage and a bounded pool of reusable buffers. The pool hands
 * out plain vectors; share() wraps one in a shared pointer whose deleter offers the storage back
 * once the last slice is gone. The pool handle and those deleters co-own one State, so buffers can
 * outlive the handle.
 */
#include "base/bytes.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <mutex>

namespace tarnwick::base {

SharedBytes::SharedBytes(Bytes&& bytes)
    : buf_(std::make_shared<const Bytes>(std::move(bytes))), offset_(0), size_(buf_->size()) {}

SharedBytes SharedBytes::copy_from(ByteView view) {
  return SharedBytes(Bytes(view.begin(), view.end()));
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const {
  SharedBytes out;
  offset = std::min(offset, size_);
  out.buf_ = buf_;
  out.offset_ = offset_ + offset;
  // Clamping offset first keeps this subtraction from wrapping. On 10 bytes, slice(4, 100) gives 6
  // bytes at offset 4, and slice(2, 3) of that gives 3 bytes at offset 6.
  out.size_ = std::min(length, size_ - offset);
  return out;
}

struct BufferPool::State {
  std::size_t buffer_size;
  std::size_t max_free;
  mutable std::mutex mutex;
  std::vector<Bytes> free;
  std::atomic<std::size_t> in_use{0};

  // Kept with its bytes: take() clears, take_full() reads over them.
  void give_back(Bytes&& b) {
    // A buffer that grew past its class would pin more memory than the pool accounts for.
    if (b.capacity() < buffer_size || b.capacity() > 2 * buffer_size) return;
    std::lock_guard lock(mutex);
    // With the list full, b keeps its storage and the caller frees it.
    if (free.size() < max_free) free.push_back(std::move(b));
  }
  std::optional<Bytes> pop() {
    std::lock_guard lock(mutex);
    if (free.empty()) return std::nullopt;
    Bytes b = std::move(free.back());
    free.pop_back();
    return b;
  }
};

BufferPool::BufferPool(std::size_t buffer_size, std::size_t max_free)
    : state_(std::make_shared<State>()) {
  state_->buffer_size = buffer_size;
  state_->max_free = max_free;
  // Reserved up front so that push_back in give_back() need not allocate inside a deleter.
  state_->free.reserve(max_free);
}

std::size_t BufferPool::buffer_size() const { return state_->buffer_size; }

Bytes BufferPool::take() {
  if (auto b = state_->pop()) {
    b->clear();
    return std::move(*b);
  }
  Bytes b;
  b.reserve(state_->buffer_size);
  return b;
}

Bytes BufferPool::take_full() {
  Bytes b = state_->pop().value_or(Bytes());
  // Only bytes past the current size are zeroed: a buffer returned holding 100 bytes keeps those
  // and gets zeros after them.
  b.resize(state_->buffer_size);
  return b;
}

SharedBytes BufferPool::share(Bytes&& bytes) {
  struct Return {
    std::shared_ptr<State> state;
    void operator()(const Bytes* p) const {
      // Only this deleter ever sees the buffer again, so taking its storage back is safe.
      state->give_back(std::move(*const_cast<Bytes*>(p)));
      delete p;
      state->in_use.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  state_->in_use.fetch_add(1, std::memory_order_relaxed);
  return SharedBytes(
      std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), Return{state_}));
}

SharedBytes BufferPool::copy(ByteView view) {
  Bytes b = take();
  const auto n = static_cast<std::ptrdiff_t>(std::min(view.size(), state_->buffer_size));
  // Cut to buffer_size, the data fits the capacity take() guarantees, so the insert does not
  // reallocate.
  b.insert(b.end(), view.begin(), view.begin() + n);
  return share(std::move(b));
}

std::size_t BufferPool::free_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->free.size();
}

std::size_t BufferPool::in_use() const {
  return state_->in_use.load(std::memory_order_relaxed);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  // The size test keeps memcmp away from the null data() of a default-constructed object.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace tarnwick::base
