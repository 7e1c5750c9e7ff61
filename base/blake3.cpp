/*
 * Wraps the BLAKE3 C library's init, update and finalize calls around a heap-held state.
 */
#include "base/blake3.hpp"

#include <blake3.h>

namespace tarnwick::base {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
// Defaulted here because unique_ptr can delete State only where the type is complete.
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

Blake3Hasher& Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
  return *this;
}

// Finalizing leaves the state unchanged, so more input may follow and a later call covers all of
// it.
Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

Bytes Blake3Hasher::finalize(std::size_t length) const {
  Bytes out(length);
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

Blake3Digest blake3(ByteView data) { return Blake3Hasher().update(data).finalize(); }

}  // namespace tarnwick::base
