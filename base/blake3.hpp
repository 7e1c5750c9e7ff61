/*
 * Hashes bytes with BLAKE3, in one call or piece by piece through a move-only hasher.
 */
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"

namespace tarnwick::base {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(ByteView data);

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  Blake3Hasher& update(ByteView data);
  Blake3Digest finalize() const;
  // Extendable output of any length.
  Bytes finalize(std::size_t length) const;

 private:
  // Defined in the source file, which keeps the C library's header out of this one.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::base
