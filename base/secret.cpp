/*
 * Wipes and compares through libsodium, so the compiler cannot drop the clearing and a
 * comparison's time does not tell where equally long inputs differ.
 */
#include "base/secret.hpp"

#include <sodium.h>

namespace tarnwick::base {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Secret Secret::adopt(Bytes&& bytes) {
  Secret s;
  s.bytes_ = std::move(bytes);
  return s;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The old contents must go first: the move below would release their storage unwiped.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void Secret::wipe() {
  // Wipe the full capacity: earlier contents may sit past size() after shrinking.
  secure_wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

}  // namespace tarnwick::base
