#pragma once
// Secret material lives in these containers: wiped on destruction, never implicitly copied.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tarnwick::base {

void secure_wipe(void* data, std::size_t size);
// Constant-time comparison of equal-length inputs; false when the lengths differ.
bool constant_time_equal(ByteView a, ByteView b);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size, 0) {}
  explicit Secret(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit Secret(std::string_view text) : Secret(as_bytes(text)) {}
  // Takes the vector's storage; the caller's vector is left empty.
  static Secret adopt(Bytes&& bytes);
  ~Secret() { wipe(); }

  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret clone() const { return Secret(view()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  std::string_view str() const { return as_chars(view()); }

  friend bool operator==(const Secret& a, const Secret& b) {
    return constant_time_equal(a.view(), b.view());
  }

 private:
  void wipe();
  Bytes bytes_;
};

}  // namespace tarnwick::base
