#include "base/bytes.hpp"

#include <algorithm>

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

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace tarnwick::base
