/*
 * Meters work per source address with token buckets that refill lazily: no timer runs, and a
 * bucket's balance is brought up to date only when an address that hashes to it asks for a unit.
 */
#include "transport/udp/receive_limits.hpp"

#include <sodium.h>

#include <algorithm>

#include "transport/udp/udp.hpp"

namespace tarnwick::transport {

// At least one bucket is kept because index_of takes the hash modulo the table size.
SourceBudget::SourceBudget(double per_second, double burst, std::size_t buckets)
    : per_ns_(per_second / 1e9), burst_(burst), buckets_(std::max<std::size_t>(buckets, 1)) {
  randombytes_buf(key_.data(), key_.size());
}

std::size_t SourceBudget::index_of(const boost::asio::ip::address& source) const {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t len = 4;
  const auto addr = unmap_v4(source);
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    const auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
    len = 16;
  }
  std::array<std::uint8_t, crypto_shorthash_BYTES> h{};
  crypto_shorthash(h.data(), bytes.data(), len, key_.data());
  std::uint64_t v = 0;
  for (std::uint8_t b : h) v = (v << 8) | b;
  return static_cast<std::size_t>(v % buckets_.size());
}

bool SourceBudget::take(const boost::asio::ip::address& source, std::uint64_t now_ns) {
  Bucket& b = buckets_[index_of(source)];
  if (b.at == 0) {
    b.tokens = burst_;
  } else if (now_ns > b.at) {
    // At 2000 units a second, a call 1 ms after the last adds 1,000,000 * 0.000002 = 2 tokens.
    b.tokens = std::min(burst_, b.tokens + static_cast<double>(now_ns - b.at) * per_ns_);
  }
  // Zero marks an unused bucket, so a clock reading of 0 is stored as 1; otherwise the next call
  // would refill it to the full burst.
  b.at = std::max<std::uint64_t>(now_ns, 1);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace tarnwick::transport
