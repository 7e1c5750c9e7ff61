/*
 * Reads and writes Ed25519 keys as PKCS#8, signs and verifies with them, and turns Ed25519 public
 * keys into X25519 ones for key agreement. generate and from_ed25519_seed both build a document
 * and pass it to from_pkcs8, so these routes share one parser and one place where the key pair is
 * derived. The parser copies the seed out, and from_pkcs8 recomputes the public key from it. The
 * field arithmetic serves the conversion alone, which must refuse bad and small-order points
 * before it divides. Functions that call libsodium without an existing key pair first make sure it
 * is initialised.
 */
#include "crypto/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "crypto/util.hpp"

namespace tarnwick::crypto {
namespace {

// --- PKCS#8 (RFC 5208 / RFC 5958 / RFC 8410), Ed25519 only -------------------------------------
// Our own strict DER code: the system's TLS library cannot read the version-2 form.

constexpr std::uint8_t kV1Header[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};  // 1.3.101.112

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagAttributes = 0xa0;        // [0] IMPLICIT SET OF Attribute
constexpr std::uint8_t kTagPublicKey = 0x81;         // [1] IMPLICIT BIT STRING (RFC 5958)
constexpr std::uint8_t kTagPublicKeyWrapped = 0xa1;  // [1] around a BIT STRING, as some tools write

struct Tlv {
  std::uint8_t tag;
  base::ByteView content;
};

// Walks the elements of one nesting level; to go deeper, callers open another reader on an
// element's content. The returned contents are views into the input, so they must not outlive it.
// The position moves only when next succeeds.
class DerReader {
 public:
  explicit DerReader(base::ByteView in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (done()) return std::nullopt;
    return in_[pos_];
  }

  // One TLV with a definite, minimally encoded length that fits the input.
  std::optional<Tlv> next(std::string& error) {
    // pos_ never passes the end of the input, so the subtraction cannot wrap. Two bytes are the
    // least an element takes: tag and length.
    if (in_.size() - pos_ < 2) return fail(error, "truncated element");
    const std::uint8_t tag = in_[pos_];
    // Five set low bits announce a tag number that continues in further bytes, a form this reader
    // does not handle.
    if ((tag & 0x1f) == 0x1f) return fail(error, "unsupported tag");
    std::size_t p = pos_ + 1;
    const std::uint8_t first = in_[p++];
    std::size_t length = 0;
    if (first < 0x80) {
      length = first;
    } else {
      // In the long form the low seven bits say how many length bytes follow. 81 80 is accepted as
      // 128, while 81 7f is refused because 127 fits the short form, and 82 00 ff because 255 fits
      // one byte. One length therefore has one accepted spelling.
      const std::size_t n = first & 0x7f;
      if (n == 0) return fail(error, "indefinite length");
      if (n > 2) return fail(error, "element too long");
      if (in_.size() - p < n) return fail(error, "truncated length");
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | in_[p++];
      if (length < 0x80 || (n == 2 && length < 0x100)) return fail(error, "non-minimal length");
    }
    // Comparing with what remains, not adding length to p first, keeps the test free of overflow.
    if (in_.size() - p < length) return fail(error, "truncated element");
    pos_ = p + length;
    return Tlv{tag, in_.subspan(p, length)};
  }

 private:
  static std::optional<Tlv> fail(std::string& error, const char* why) {
    error = why;
    return std::nullopt;
  }
  base::ByteView in_;
  std::size_t pos_ = 0;
};

struct ParsedPkcs8 {
  std::array<std::uint8_t, kEd25519SeedSize> seed{};
  // Stays empty when the document carries no public key, which is how the version rules and the
  // later comparison tell the cases apart.
  std::optional<Ed25519PublicKey> public_key;
};

// On a wrong tag the reader has already moved past the element, so a mismatch ends the parse;
// optional elements are tested with peek_tag instead.
std::optional<Tlv> expect(DerReader& r, std::uint8_t tag, std::string& error) {
  auto tlv = r.next(error);
  if (!tlv) return std::nullopt;
  if (tlv->tag != tag) {
    error = "unexpected element";
    return std::nullopt;
  }
  return tlv;
}

bool equal(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Returns false with `error` set; on success `out` holds the seed (caller wipes it).
bool parse_pkcs8(base::ByteView doc, ParsedPkcs8& out, std::string& error) {
  DerReader outer(doc);
  auto top = expect(outer, kTagSequence, error);
  if (!top) return false;
  // The outer sequence must span the whole input, so bytes appended to a valid key are refused.
  if (!outer.done()) {
    error = "trailing data";
    return false;
  }
  DerReader r(top->content);

  auto version = expect(r, kTagInteger, error);
  if (!version) return false;
  // The number stored is one less than the version's name: 0 means version 1 and 1 means version
  // 2.
  if (version->content.size() != 1 || version->content[0] > 1) {
    error = "unsupported version";
    return false;
  }
  const bool v2 = version->content[0] == 1;

  auto algorithm = expect(r, kTagSequence, error);
  if (!algorithm) return false;
  {
    DerReader a(algorithm->content);
    auto oid = expect(a, kTagOid, error);
    if (!oid) return false;
    if (!equal(oid->content, kEd25519Oid)) {
      error = "not an Ed25519 key";
      return false;
    }
    // Nothing may follow the identifier, not even an explicit NULL.
    if (!a.done()) {
      error = "algorithm parameters must be absent";
      return false;
    }
  }

  auto private_key = expect(r, kTagOctetString, error);
  if (!private_key) return false;
  {
    // The key is wrapped twice: the outer octet string holds another one, which holds the seed. In
    // bytes that is 04 22 04 20 and then the seed, where 0x22 = 34 counts the inner two-byte
    // header plus 32.
    DerReader p(private_key->content);
    auto seed = expect(p, kTagOctetString, error);
    if (!seed) return false;
    if (!p.done() || seed->content.size() != kEd25519SeedSize) {
      error = "private key must be 32 bytes";
      return false;
    }
    std::copy(seed->content.begin(), seed->content.end(), out.seed.begin());
  }

  // At the end of the input peek_tag returns nullopt, which equals no tag, so absent optional
  // parts are simply passed over. Attributes are stepped over without looking at their content.
  if (r.peek_tag() == kTagAttributes) {
    if (!r.next(error)) return false;
  }

  if (auto tag = r.peek_tag(); tag == kTagPublicKey || tag == kTagPublicKeyWrapped) {
    auto element = r.next(error);
    if (!element) return false;
    base::ByteView bits = element->content;
    if (*tag == kTagPublicKeyWrapped) {
      DerReader w(element->content);
      auto inner = expect(w, kTagBitString, error);
      if (!inner) return false;
      if (!w.done()) {
        error = "trailing data in public key";
        return false;
      }
      bits = inner->content;
    }
    // A bit string starts with the number of unused bits in its last byte. A key is whole bytes,
    // so that number must be 0 and the content is 33 bytes long.
    if (bits.size() != 1 + kEd25519PublicKeySize || bits[0] != 0) {
      error = "public key must be 32 bytes";
      return false;
    }
    Ed25519PublicKey pk{};
    std::copy(bits.begin() + 1, bits.end(), pk.begin());
    out.public_key = pk;
  }
  if (!r.done()) {
    error = "unexpected trailing element";
    return false;
  }
  // Version and public key must agree both ways: version 2 requires the key and version 1 forbids
  // it.
  if (v2 && !out.public_key) {
    error = "version 2 document without public key";
    return false;
  }
  if (!v2 && out.public_key) {
    error = "version 1 document with public key";
    return false;
  }
  return true;
}

// The header's outer length 0x2e = 46 covers everything after its own two bytes: 16 + 32 - 2. The
// fixed header is correct only for a 32-byte seed.
base::Secret build_v1(KeyView32 seed) {
  base::Secret doc(sizeof kV1Header + kEd25519SeedSize);
  std::memcpy(doc.data(), kV1Header, sizeof kV1Header);
  std::memcpy(doc.data() + sizeof kV1Header, seed.data(), seed.size());
  return doc;
}

// RFC 5958 OneAsymmetricKey, version 2, with the public key as [1] IMPLICIT BIT STRING (83 bytes).
base::Secret build_v2(KeyView32 seed, KeyView32 public_key) {
  // 83 = 16 header bytes + 32 seed + 3 public key header + 32 public key. The lengths in the
  // headers follow from this: 0x51 = 81 leaves out the first two bytes, and 0x21 = 33 is the
  // unused-bits byte plus the key. A change to one part has to be carried into them.
  base::Secret doc(83);
  std::uint8_t* p = doc.data();
  const std::uint8_t head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                               0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  std::memcpy(p, seed.data(), seed.size());
  p += seed.size();
  const std::uint8_t pk_head[] = {kTagPublicKey, 0x21, 0x00};
  std::memcpy(p, pk_head, sizeof pk_head);
  p += sizeof pk_head;
  std::memcpy(p, public_key.data(), public_key.size());
  return doc;
}

// --- Field arithmetic mod 2^255 - 19, radix 2^51 -------------------------------------------------
// Only for the public Edwards -> Montgomery map, which libsodium offers solely for prime-order
// points; variable time is fine for public keys.

struct Fe {
  // The value is v[0] + v[1] * 2^51 + ... + v[4] * 2^204. Limbs may be wider than 51 bits between
  // operations, so one value has several representations until fe_to_bytes reduces it.
  std::uint64_t v[5];
};
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

// Little-endian on any host; it reads eight bytes, so p must have that many left.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

Fe fe_from_bytes(const std::uint8_t* s) {
  // Limb i starts at bit 51 * i: limb 1 at bit 51 is byte 6 shifted by 3. The last limb starts at
  // bit 204 and is loaded from byte 24 with a shift of 12, because a load from byte 25 would run
  // past the 32 bytes. Its mask also drops bit 255, the sign of x.
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

Fe fe_one() { return Fe{{1, 0, 0, 0, 0}}; }

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  // No carry is made here; the limbs grow by a bit at most, which fe_mul has room for.
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// a - b computed as a + 2p - b; b's limbs stay below 2^52.
Fe fe_sub(const Fe& a, const Fe& b) {
  // These are the limbs of 2p: 2 * (2^51 - 19) and, for the other four, 2 * (2^51 - 1). Adding
  // them first keeps each unsigned limb from going below zero without changing the value mod p.
  constexpr std::uint64_t two_p0 = 0xfffffffffffdaULL;
  constexpr std::uint64_t two_pi = 0xffffffffffffeULL;
  Fe r;
  r.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + two_pi - b.v[i];
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  // A product of limbs i and j with i + j >= 5 has a weight of 2^255 or more, and 2^255 is 19 mod
  // p. So x[1] * y[4] goes into r0 multiplied by 19; the factor is applied to y once, in advance.
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 =
      (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 =
      (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 =
      (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  // The carries must run upwards in this order, since each sum has to include the carry from below
  // before its own is taken.
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  // Fold the part above 2^255 back in (2^255 = 19 mod p); kept in 128 bits so it cannot wrap.
  u128 low = (r0 & kMask51) + (r4 >> 51) * 19;
  Fe r{{static_cast<std::uint64_t>(low) & kMask51,
        (static_cast<std::uint64_t>(r1) & kMask51) + static_cast<std::uint64_t>(low >> 51),
        static_cast<std::uint64_t>(r2) & kMask51, static_cast<std::uint64_t>(r3) & kMask51,
        static_cast<std::uint64_t>(r4) & kMask51}};
  // v[1] may still be slightly above 51 bits, which the next multiplication tolerates and
  // fe_to_bytes clears.
  return r;
}

// z^(p-2); p - 2 = 2^255 - 21, whose bits are all set except bits 2 and 4.
Fe fe_invert(const Fe& z) {
  // Square and multiply from the top bit down. Zero has no inverse and gives zero here instead of
  // an error, so the caller has to exclude it.
  Fe r = fe_one();
  for (int bit = 254; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if (bit != 2 && bit != 4) r = fe_mul(r, z);
  }
  return r;
}

void fe_to_bytes(std::uint8_t* out, Fe h) {
  // The first pass can push v[0] over 51 bits again when it folds the top carry back in, so a
  // second one follows.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
  // Now h < 2^255; subtract p once if h >= p.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  // q ends as the carry of h + 19 out of bit 255, which is 1 exactly when h >= p. For h = p the
  // carry runs through all limbs; adding 19 and dropping bit 255 then leaves 0.
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  // Repacks five 51-bit limbs into four 64-bit words: the first takes all of v[0] and 13 bits of
  // v[1], the second the other 38 bits of v[1], and so on. This needs fully masked limbs, or
  // neighbouring bits would mix.
  const std::uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38),
                              (h.v[2] >> 26) | (h.v[3] << 25), (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
}

// y (sign bit cleared) is below p = 2^255 - 19.
bool y_is_canonical(KeyView32 s) {
  // In little-endian bytes p is ed, thirty times ff, then 7f. Any smaller byte above the lowest
  // settles the matter; otherwise the lowest decides, so ec (p - 1) passes and ed (p itself) does
  // not.
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// y = 1 or y = p - 1, the two points with x = 0.
bool x_is_zero(KeyView32 s) {
  // The ranges cover bytes 1 to 30. Byte 31 is tested separately because its top bit is the sign
  // and has to be masked off.
  const bool high_zero = std::all_of(s.begin() + 1, s.begin() + 31, [](auto b) { return b == 0; });
  const bool high_ff = std::all_of(s.begin() + 1, s.begin() + 31, [](auto b) { return b == 0xff; });
  if (high_zero && (s[31] & 0x7f) == 0 && s[0] == 1) return true;
  return high_ff && (s[31] & 0x7f) == 0x7f && s[0] == 0xec;
}

// The neutral point (0, 1) is encoded as y = 1 with a clear sign bit.
const std::uint8_t kEdwardsIdentity[32] = {1};

}  // namespace

// --- IdentityKeypair
// ------------------------------------------------------------------------------

base::Result<IdentityKeypair, CryptoError> IdentityKeypair::generate() {
  util::ensure_sodium();
  std::uint8_t seed[kEd25519SeedSize];
  std::uint8_t pk[kEd25519PublicKeySize];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  const bool ok = crypto_sign_seed_keypair(pk, sk, seed) == 0;
  // The document is built and the stack copies are wiped before ok is examined, so the failure
  // path leaves neither seed nor secret key behind.
  base::Secret doc = build_v2(KeyView32(seed, 32), KeyView32(pk, 32));
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  if (!ok) return std::unexpected(CryptoError::key_generation("Ed25519 keygen failed"));
  auto kp = from_pkcs8(doc.view());
  if (!kp) return std::unexpected(CryptoError::key_generation("Ed25519 keygen failed"));
  return kp;
}

base::Result<IdentityKeypair, CryptoError> IdentityKeypair::from_pkcs8(base::ByteView document) {
  util::ensure_sodium();
  ParsedPkcs8 parsed;
  std::string error;
  const bool ok = parse_pkcs8(document, parsed, error);
  IdentityKeypair kp;
  kp.secret_key_ = base::Secret(crypto_sign_SECRETKEYBYTES);
  // Both halves come from the seed. A public key in the document is only compared with the result,
  // so a mismatched pair cannot get into an instance.
  if (ok)
    crypto_sign_seed_keypair(kp.public_key_.data(), kp.secret_key_.data(), parsed.seed.data());
  // This has to come before the error return, because parsing can fail after the seed was copied,
  // for example on a trailing element.
  sodium_memzero(parsed.seed.data(), parsed.seed.size());
  if (!ok) return std::unexpected(CryptoError::key_generation("invalid Ed25519 PKCS#8: " + error));
  if (parsed.public_key &&
      sodium_memcmp(parsed.public_key->data(), kp.public_key_.data(), kEd25519PublicKeySize) != 0) {
    return std::unexpected(CryptoError::key_generation(
        "invalid Ed25519 PKCS#8: public key does not match the private key"));
  }
  kp.pkcs8_ = base::Secret(document);
  return kp;
}

base::Result<IdentityKeypair, CryptoError> IdentityKeypair::from_ed25519_seed(KeyView32 seed) {
  base::Secret doc = build_v1(seed);
  return from_pkcs8(doc.view());
}

IdentityKeypair IdentityKeypair::clone() const {
  IdentityKeypair kp;
  kp.pkcs8_ = pkcs8_.clone();
  kp.secret_key_ = secret_key_.clone();
  kp.public_key_ = public_key_;
  return kp;
}

// Rebuilt from the seed, so it works whichever version was loaded; attributes and a stored public
// key are not carried over.
base::Secret IdentityKeypair::pkcs8_v1_der() const { return build_v1(seed()); }

Ed25519Signature IdentityKeypair::sign(base::ByteView message) const {
  Ed25519Signature sig{};
  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes. The
  // length pointer is null because that size is fixed.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

std::string IdentityKeypair::sign_hex(base::ByteView message) const {
  const Ed25519Signature sig = sign(message);
  return base::to_hex(sig);
}

std::string IdentityKeypair::public_key_hex() const { return base::to_hex(public_key_); }

std::string IdentityKeypair::fingerprint() const {
  return identity::pubkey_fingerprint(public_key_);
}

protocol::DeviceId IdentityKeypair::device_id() const {
  return protocol::DeviceId::from_pubkey(public_key_);
}

// --- Free functions ------------------------------------------------------------------------------

namespace identity {

std::string pubkey_fingerprint(KeyView32 public_key) {
  const base::Blake3Digest digest = base::blake3(public_key);
  return base::to_hex(base::ByteView(digest.data(), 12));
}

base::Result<void, CryptoError> verify_ed25519_signature(base::ByteView public_key,
                                                         base::ByteView message,
                                                         base::ByteView signature) {
  util::ensure_sodium();
  // libsodium receives bare pointers and reads 32 and 64 bytes from them, so the sizes must be
  // checked before the call.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return std::unexpected(CryptoError::invalid_signature());
  }
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) != 0) {
    return std::unexpected(CryptoError::invalid_signature());
  }
  return {};
}

base::Result<X25519PublicKey, CryptoError> ed25519_pubkey_to_x25519(KeyView32 ed25519_public_key) {
  util::ensure_sodium();
  const auto fail = [](const char* why) {
    return std::unexpected(CryptoError::key_generation(why));
  };
  // 1. RFC 8032 decoding: canonical y, a square root for x, and no "negative zero" x. libsodium's
  //    point addition decodes its inputs without the subgroup checks of its other entry points.
  const std::uint8_t* p = ed25519_public_key.data();
  std::uint8_t t1[32], t2[32];
  // Refused here are, for example, y = p, a second spelling of 0, and y = 1 with the sign bit set.
  // Adding the identity does not change the point; the call is made for its return value, which is
  // nonzero when the bytes do not decode.
  if (!y_is_canonical(ed25519_public_key) || ((p[31] & 0x80) && x_is_zero(ed25519_public_key)) ||
      crypto_core_ed25519_add(t1, p, kEdwardsIdentity) != 0) {
    return fail("invalid Ed25519 public key point");
  }
  // 2. Small order: 8P is the identity.
  crypto_core_ed25519_add(t2, p, p);
  // Three doublings give 2P, 4P and 8P. The curve's cofactor is 8, so 8P is the identity exactly
  // when the order of P divides 8. A mixed-order point keeps its prime-order part and passes.
  crypto_core_ed25519_add(t1, t2, t2);
  crypto_core_ed25519_add(t2, t1, t1);
  if (std::memcmp(t2, kEdwardsIdentity, 32) == 0) {
    return fail("rejected small-order Ed25519 public key");
  }
  // 3. u = (1 + y) / (1 - y).
  const Fe y = fe_from_bytes(p);
  // The divisor is zero only for y = 1, which is the identity and was refused in step 2. The sign
  // of x is not used, so P and -P give the same u.
  const Fe u = fe_mul(fe_add(fe_one(), y), fe_invert(fe_sub(fe_one(), y)));
  X25519PublicKey out{};
  fe_to_bytes(out.data(), u);
  // 4. Unreachable after the small-order check (u = 0 only for y = -1), kept as a guard.
  if (sodium_is_zero(out.data(), out.size())) return fail("degenerate X25519 public key point");
  return out;
}

base::Result<base::Secret, CryptoError> x25519_diffie_hellman(KeyView32 own_secret,
                                                              KeyView32 peer_public_key) {
  util::ensure_sodium();
  base::Secret shared(kX25519KeySize);
  // With a low-order peer key the product is zero whatever the own secret is, so the result would
  // not depend on that secret and must not be used as a key.
  const int rc =
      crypto_scalarmult_curve25519(shared.data(), own_secret.data(), peer_public_key.data());
  // libsodium reports an all-zero result as failure; the explicit constant-time check keeps the
  // rule independent of that.
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size())) {
    return std::unexpected(CryptoError::aead());
  }
  return shared;
}

}  // namespace identity
}  // namespace tarnwick::crypto
