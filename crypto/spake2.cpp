#include "crypto/spake2.hpp"

#include <sodium.h>

#include <cstring>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/util.hpp"

namespace tarnwick::crypto {
namespace {

constexpr std::size_t kScalarSize = crypto_core_ristretto255_SCALARBYTES;

void put_length(std::uint8_t out[8], std::size_t n) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (56 - 8 * i));
}

void sha512_prefixed(crypto_hash_sha512_state& state, base::ByteView item) {
  std::uint8_t length[8];
  put_length(length, item.size());
  crypto_hash_sha512_update(&state, length, sizeof length);
  crypto_hash_sha512_update(&state, item.data(), item.size());
}

void sha256_prefixed(crypto_hash_sha256_state& state, base::ByteView item) {
  std::uint8_t length[8];
  put_length(length, item.size());
  crypto_hash_sha256_update(&state, length, sizeof length);
  crypto_hash_sha256_update(&state, item.data(), item.size());
}

const Spake2Element& point_m() {
  static const Spake2Element m = spake2::element_from_label(labels::kSpake2MLabel);
  return m;
}
const Spake2Element& point_n() {
  static const Spake2Element n = spake2::element_from_label(labels::kSpake2NLabel);
  return n;
}

// scalar * element for a valid element. libsodium reports an identity result as failure; here
// that result is the identity encoding (32 zero bytes) and the caller decides what it means.
Spake2Element multiply(const std::uint8_t* scalar, const Spake2Element& element, bool& identity) {
  Spake2Element out{};
  identity = crypto_scalarmult_ristretto255(out.data(), scalar, element.data()) != 0;
  if (identity) out.fill(0);
  return out;
}

CryptoError spake2_error(std::string text) { return CryptoError::spake2(std::move(text)); }

}  // namespace

namespace spake2 {

Spake2Element element_from_label(std::string_view label) {
  util::ensure_sodium();
  std::uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  Spake2Element out{};
  crypto_core_ristretto255_from_hash(out.data(), digest);
  return out;
}

base::Secret password_scalar(base::ByteView password, base::ByteView identity_a,
                             base::ByteView identity_b) {
  util::ensure_sodium();
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(
      &state, reinterpret_cast<const std::uint8_t*>(labels::kSpake2PasswordLabel.data()),
      labels::kSpake2PasswordLabel.size());
  sha512_prefixed(state, identity_a);
  sha512_prefixed(state, identity_b);
  sha512_prefixed(state, password);
  std::uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, digest);
  base::Secret w(kScalarSize);
  crypto_core_ristretto255_scalar_reduce(w.data(), digest);
  sodium_memzero(digest, sizeof digest);
  sodium_memzero(&state, sizeof state);
  return w;
}

}  // namespace spake2

Spake2Nonce Spake2Nonce::draw() {
  util::ensure_sodium();
  Spake2Nonce n;
  n.x_ = base::Secret(kScalarSize);
  n.x_b_ = base::Secret(kScalarSize);
  // x·B is the identity only for x = 0; draw again in that (astronomically unlikely) case.
  std::uint8_t wide[crypto_core_ristretto255_NONREDUCEDSCALARBYTES];
  do {
    randombytes_buf(wide, sizeof wide);
    crypto_core_ristretto255_scalar_reduce(n.x_.data(), wide);
  } while (crypto_scalarmult_ristretto255_base(n.x_b_.data(), n.x_.data()) != 0);
  sodium_memzero(wide, sizeof wide);
  return n;
}

Spake2State::Started Spake2State::start(bool is_host, base::ByteView password,
                                        base::ByteView identity_a, base::ByteView identity_b) {
  return start(is_host, password, identity_a, identity_b, Spake2Nonce::draw());
}

Spake2State::Started Spake2State::start(bool is_host, base::ByteView password,
                                        base::ByteView identity_a, base::ByteView identity_b,
                                        Spake2Nonce nonce) {
  util::ensure_sodium();
  if (nonce.x_.size() != kScalarSize || nonce.x_b_.size() != kScalarSize) {
    nonce = Spake2Nonce::draw();  // a nonce used already or moved from
  }
  Spake2State state;
  state.is_host_ = is_host;
  state.identity_a_.assign(identity_a.begin(), identity_a.end());
  state.identity_b_.assign(identity_b.begin(), identity_b.end());
  state.w_ = spake2::password_scalar(password, identity_a, identity_b);
  state.x_ = std::move(nonce.x_);
  const base::Secret x_b = std::move(nonce.x_b_);

  // message = x·B + w·M (viewer) or x·B + w·N (host); w = 0 makes w·M the identity, which adds
  // nothing.
  bool w_identity = false;
  Spake2Element w_blind = multiply(state.w_.data(), is_host ? point_n() : point_m(), w_identity);
  crypto_core_ristretto255_add(state.own_message_.data(), x_b.data(), w_blind.data());
  sodium_memzero(w_blind.data(), w_blind.size());
  const Spake2Element message = state.own_message_;
  return Started{std::move(state), message};
}

void Spake2State::prepare_finish() {
  if (w_.size() != kScalarSize || peer_blind_.size() == kScalarSize) return;
  bool unused = false;
  Spake2Element w_blind = multiply(w_.data(), is_host_ ? point_m() : point_n(), unused);
  peer_blind_ = base::Secret(base::ByteView(w_blind.data(), w_blind.size()));
  sodium_memzero(w_blind.data(), w_blind.size());
}

base::Result<Spake2Session, CryptoError> Spake2State::finish(base::ByteView peer_message) && {
  // Take the secrets out so they are wiped on every return path.
  const base::Secret w = std::move(w_);
  const base::Secret x = std::move(x_);
  if (w.size() != kScalarSize || x.size() != kScalarSize) {
    return std::unexpected(spake2_error("exchange already finished"));
  }
  if (peer_message.size() != 32) {
    return std::unexpected(
        spake2_error("expected 32-byte message, got " + std::to_string(peer_message.size())));
  }
  if (crypto_core_ristretto255_is_valid_point(peer_message.data()) != 1) {
    return std::unexpected(spake2_error("invalid Ristretto255 point"));
  }
  Spake2Element peer{};
  std::memcpy(peer.data(), peer_message.data(), peer.size());

  // K = x·(peer − w·N) for the viewer, x·(peer − w·M) for the host.
  const base::Secret prepared = std::move(peer_blind_);
  Spake2Element w_blind{};
  if (prepared.size() == w_blind.size()) {
    std::memcpy(w_blind.data(), prepared.data(), w_blind.size());
  } else {
    bool unused = false;
    w_blind = multiply(w.data(), is_host_ ? point_m() : point_n(), unused);
  }
  Spake2Element unblinded{};
  crypto_core_ristretto255_sub(unblinded.data(), peer.data(), w_blind.data());
  sodium_memzero(w_blind.data(), w_blind.size());
  bool k_identity = false;
  Spake2Element k = multiply(x.data(), unblinded, k_identity);
  sodium_memzero(unblinded.data(), unblinded.size());
  if (k_identity) {
    // The peer sent exactly the blinding element: SPAKE2 (RFC 9382) requires aborting.
    return std::unexpected(spake2_error("shared element is the identity"));
  }

  const Spake2Element& viewer_message = is_host_ ? peer : own_message_;
  const Spake2Element& host_message = is_host_ ? own_message_ : peer;
  crypto_hash_sha256_state tt_state;
  crypto_hash_sha256_init(&tt_state);
  sha256_prefixed(tt_state, identity_a_);
  sha256_prefixed(tt_state, identity_b_);
  sha256_prefixed(tt_state, viewer_message);
  sha256_prefixed(tt_state, host_message);
  sha256_prefixed(tt_state, k);
  sha256_prefixed(tt_state, w.view());
  std::array<std::uint8_t, 32> tt{};
  crypto_hash_sha256_final(&tt_state, tt.data());
  sodium_memzero(&tt_state, sizeof tt_state);
  sodium_memzero(k.data(), k.size());

  auto okm = hkdf::derive(base::as_bytes(labels::kSpake2KdfSalt), tt,
                          base::as_bytes(labels::kSpake2KdfInfo), 96);
  if (!okm) {
    sodium_memzero(tt.data(), tt.size());
    return std::unexpected(okm.error());
  }
  Spake2Session session;
  session.session_key = base::Secret(base::ByteView(okm->data(), 32));
  const Spake2Mac mac_a = hmac_sha256(base::ByteView(okm->data() + 32, 32), tt);
  const Spake2Mac mac_b = hmac_sha256(base::ByteView(okm->data() + 64, 32), tt);
  sodium_memzero(tt.data(), tt.size());
  session.confirmation = is_host_ ? mac_b : mac_a;
  session.expected_peer_confirmation = is_host_ ? mac_a : mac_b;
  return session;
}

base::Result<void, CryptoError> Spake2Session::verify_peer_confirmation(
    base::ByteView received) const {
  if (!base::constant_time_equal(received, expected_peer_confirmation)) {
    return std::unexpected(spake2_error("confirmation MAC mismatch (wrong password)"));
  }
  return {};
}

}  // namespace tarnwick::crypto
