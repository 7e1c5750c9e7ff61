#pragma once
// SPAKE2 over Ristretto255 between viewer (party A, blinds with M) and host (party B, blinds with
// N), with both identity keys bound into the transcript and key confirmation in both directions.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tarnwick::crypto {

using Spake2Element = std::array<std::uint8_t, 32>;
using Spake2Mac = std::array<std::uint8_t, 32>;

struct Spake2Session {
  base::Secret session_key;                // 32 bytes
  Spake2Mac confirmation{};                // send this to the peer
  Spake2Mac expected_peer_confirmation{};  // the peer must send this

  // Constant-time; any other length is simply unequal. Spake2 "confirmation MAC mismatch (wrong
  // password)".
  base::Result<void, CryptoError> verify_peer_confirmation(base::ByteView received) const;
};

// A secret scalar x and x·B drawn ahead of an exchange, while its side waits on the network, so
// that start() does one scalar multiplication fewer once the password and identities are known.
// Good for one start(); wiped when dropped (with w·M or w·N, x·B gives the password away to an
// offline guess).
class Spake2Nonce {
 public:
  static Spake2Nonce draw();

 private:
  friend class Spake2State;
  Spake2Nonce() = default;
  base::Secret x_;
  base::Secret x_b_;
};

// One exchange in progress; used for exactly one finish(). w and x are wiped when finish() returns
// and whenever the state is dropped.
class Spake2State {
 public:
  struct Started;

  // Viewer: is_host false, identity A = own public key, identity B = the host's. Host: is_host
  // true, identity A = the key the viewer announced, identity B = own. The password is the derived
  // secret text's bytes.
  static Started start(bool is_host, base::ByteView password, base::ByteView identity_a,
                       base::ByteView identity_b);
  // The same with a nonce drawn earlier.
  static Started start(bool is_host, base::ByteView password, base::ByteView identity_a,
                       base::ByteView identity_b, Spake2Nonce nonce);

  // Does finish()'s multiplication that needs no peer message (w times the peer's blinding
  // point) now, for the wait between sending own message and receiving the peer's. Optional;
  // a second call does nothing.
  void prepare_finish();

  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;

  // Refuses a message that is not 32 bytes or not a canonical Ristretto255 encoding, and a peer
  // element that makes the shared element the identity.
  base::Result<Spake2Session, CryptoError> finish(base::ByteView peer_message) &&;

  bool is_host() const { return is_host_; }
  const Spake2Element& own_message() const { return own_message_; }

 private:
  Spake2State() = default;

  base::Bytes identity_a_;
  base::Bytes identity_b_;
  base::Secret w_;
  base::Secret x_;
  base::Secret peer_blind_;  // w·M or w·N once prepare_finish() ran
  Spake2Element own_message_{};
  bool is_host_ = false;
};

struct Spake2State::Started {
  Spake2State state;
  Spake2Element message;
};

namespace spake2 {
// The RFC 9496 element derived from SHA-512(label); gives the fixed points M and N.
Spake2Element element_from_label(std::string_view label);
// w: SHA-512 over the password label and the length-prefixed identities and password, reduced.
base::Secret password_scalar(base::ByteView password, base::ByteView identity_a,
                             base::ByteView identity_b);
}  // namespace spake2

}  // namespace tarnwick::crypto
