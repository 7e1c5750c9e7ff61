#include "base/bytes.hpp"

#include <algorithm>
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
  out.size_ = std::min(length, size_ - offset);
  return out;
}

struct BufferPool::State {
  std::size_t buffer_size;
  std::size_t max_free;
  mutable std::mutex mutex;
  std::vector<Bytes> free;

  void give_back(Bytes&& b) {
    // A buffer that grew past its class would pin more memory than the pool accounts for.
    if (b.capacity() < buffer_size || b.capacity() > 2 * buffer_size) return;
    b.clear();
    std::lock_guard lock(mutex);
    if (free.size() < max_free) free.push_back(std::move(b));
  }
};

BufferPool::BufferPool(std::size_t buffer_size, std::size_t max_free)
    : state_(std::make_shared<State>()) {
  state_->buffer_size = buffer_size;
  state_->max_free = max_free;
  state_->free.reserve(max_free);
}

std::size_t BufferPool::buffer_size() const { return state_->buffer_size; }

Bytes BufferPool::take() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->free.empty()) {
      Bytes b = std::move(state_->free.back());
      state_->free.pop_back();
      return b;
    }
  }
  Bytes b;
  b.reserve(state_->buffer_size);
  return b;
}

SharedBytes BufferPool::share(Bytes&& bytes) {
  struct Return {
    std::shared_ptr<State> state;
    void operator()(const Bytes* p) const {
      // Only this deleter ever sees the buffer again, so taking its storage back is safe.
      state->give_back(std::move(*const_cast<Bytes*>(p)));
      delete p;
    }
  };
  return SharedBytes(
      std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), Return{state_}));
}

SharedBytes BufferPool::copy(ByteView view) {
  Bytes b = take();
  const auto n = static_cast<std::ptrdiff_t>(std::min(view.size(), state_->buffer_size));
  b.insert(b.end(), view.begin(), view.begin() + n);
  return share(std::move(b));
}

std::size_t BufferPool::free_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->free.size();
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace tarnwick::base
