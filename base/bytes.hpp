#pragma once
// Byte containers. SharedBytes is immutable and reference counted, so frames, datagrams and
// media payloads move between tasks and get sliced without copying.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes to_bytes(ByteView b) { return Bytes(b.begin(), b.end()); }

class BufferPool;

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes ownership of the vector; no copy.
  explicit SharedBytes(Bytes&& bytes);
  static SharedBytes copy_from(ByteView view);

  const std::uint8_t* data() const { return buf_ ? buf_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data(), size_}; }
  operator ByteView() const { return view(); }  // NOLINT: implicit view is the point
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // Shares the storage. The range is clamped to this buffer's bounds.
  SharedBytes slice(std::size_t offset, std::size_t length) const;
  SharedBytes slice(std::size_t offset) const { return slice(offset, size_); }
  Bytes to_vector() const { return Bytes(begin(), end()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  friend class BufferPool;
  explicit SharedBytes(std::shared_ptr<const Bytes> buf)
      : buf_(std::move(buf)), size_(buf_ ? buf_->size() : 0) {}

  std::shared_ptr<const Bytes> buf_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Buffers of one size handed out again once their last user drops them (a bounded free list), so
// a steady flow of packet-sized buffers costs no allocation each and does not touch fresh heap
// pages. Thread-safe: buffers may go back from any thread and outlive the pool handle.
class BufferPool {
 public:
  BufferPool(std::size_t buffer_size, std::size_t max_free);

  std::size_t buffer_size() const;
  // An empty buffer with room for buffer_size() bytes.
  Bytes take();
  // A buffer of exactly buffer_size() bytes to read into: one that comes back keeps its old
  // bytes (no zero fill), so only a new one costs a clear.
  Bytes take_full();
  // Frozen without a copy; the storage comes back to the pool when the last share is dropped.
  SharedBytes share(Bytes&& bytes);
  // At most buffer_size() bytes of `view` in a pooled buffer (the rest is left out).
  SharedBytes copy(ByteView view);
  // Buffers waiting in the free list (never above max_free).
  std::size_t free_count() const;
  // Buffers handed out by share() or copy() whose last share is still alive.
  std::size_t in_use() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Growable buffer that is frozen into SharedBytes without copying.
class BytesBuilder {
 public:
  BytesBuilder() = default;
  explicit BytesBuilder(std::size_t reserve) { bytes_.reserve(reserve); }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  std::size_t size() const { return bytes_.size(); }
  BytesBuilder& append(ByteView v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
  }
  BytesBuilder& append(std::string_view s) { return append(as_bytes(s)); }
  BytesBuilder& put_u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  BytesBuilder& put_be16(std::uint16_t v) { return put_be(v, 2); }
  BytesBuilder& put_be32(std::uint32_t v) { return put_be(v, 4); }
  BytesBuilder& put_be64(std::uint64_t v) { return put_be(v, 8); }
  Bytes& raw() { return bytes_; }
  SharedBytes freeze() && { return SharedBytes(std::move(bytes_)); }
  Bytes take() && { return std::move(bytes_); }

 private:
  BytesBuilder& put_be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

inline std::uint16_t read_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t read_be64(const std::uint8_t* p) {
  return (std::uint64_t{read_be32(p)} << 32) | read_be32(p + 4);
}
inline void write_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void write_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void write_be64(std::uint8_t* p, std::uint64_t v) {
  write_be32(p, static_cast<std::uint32_t>(v >> 32));
  write_be32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace tarnwick::base
