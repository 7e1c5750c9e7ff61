/*
 * Checks Ed25519 identity keys against published vectors, hand-built PKCS#8 documents and
 * libsodium. Hex literals are turned into bytes by two small helpers, then go through key
 * creation, signing, fingerprinting and conversion to X25519, and the results are compared as hex
 * text or as exact error details. Document tests work from one known seed, so a changed length,
 * tag or key byte can be traced to a single expected reason. Tests on generated keys compare two
 * routes to the same value, since no fixed answer exists for a random key. Nothing is shared
 * between tests except constants, so they can run in any order.
 */
#include "crypto/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "base/hex.hpp"

namespace tarnwick::crypto {
namespace {

using base::Bytes;

// The result is dereferenced without a check, so pass well-formed hex only. Empty text is fine and
// gives no bytes, which the first RFC vector relies on for its empty message.
Bytes hex(std::string_view text) { return *base::from_hex(text); }

// N counts bytes, not digits: arr<32> needs exactly 64 hex digits. As in hex(), a malformed
// literal is not reported here.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
  return *base::from_hex_array<N>(text);
}

// A wrong kind is recorded with EXPECT rather than ASSERT, so the detail is still returned and the
// caller's own comparison also shows up in the log.
std::string key_error(const CryptoError& e) {
  EXPECT_EQ(e.kind(), CryptoError::Kind::KeyGeneration);
  return e.detail();
}

TEST(CryptoError, DisplayTexts) {
  EXPECT_EQ(CryptoError::key_generation("x").message(), "key generation or parsing failed: x");
  EXPECT_EQ(CryptoError::invalid_signature().message(), "invalid signature");
  EXPECT_EQ(CryptoError::spake2("y").message(), "SPAKE2 authentication failed: y");
  EXPECT_EQ(CryptoError::aead().message(), "AEAD encryption or decryption failed");
  EXPECT_EQ(CryptoError::tofu_mismatch("abc", "def").message(),
            "TOFU fingerprint mismatch: expected abc, got def");
  EXPECT_EQ(CryptoError::tls("z").message(), "TLS configuration error: z");
  EXPECT_EQ(CryptoError::rate_limited(30).message(), "authentication rate limited: locked for 30s");
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(IdentityKeypair, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The messages are zero, one and two bytes long. Each signature is 128 digits, split over two
  // adjacent literals that the compiler joins.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Ed25519 signing is deterministic, so the signature can be compared digit by digit with the RFC
  // and not merely verified. The public key is checked first, which tells a wrong derivation from
  // a wrong signature.
  for (const auto& c : cases) {
    auto kp = IdentityKeypair::from_ed25519_seed(arr<32>(c.seed));
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(kp->public_key_hex(), c.public_key);
    EXPECT_EQ(kp->sign_hex(hex(c.message)), c.signature);
    EXPECT_TRUE(identity::verify_ed25519_signature(kp->public_key_bytes(), hex(c.message),
                                                   hex(c.signature)));
  }
}

// Pins the exact bytes written for a seed: a 16-byte header plus the 32-byte seed makes 48. The
// outer length 0x2e is 46, the 48 bytes less the tag and length byte themselves. Stored keys
// depend on this layout, so a change here is a format change.
TEST(IdentityKeypair, SeedFormIsTheFixedV1Document) {
  const auto seed = arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto a = IdentityKeypair::from_ed25519_seed(seed);
  auto b = IdentityKeypair::from_ed25519_seed(seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key_bytes(), b->public_key_bytes());
  const Bytes doc(a->pkcs8_der().begin(), a->pkcs8_der().end());
  EXPECT_EQ(doc.size(), 48u);
  EXPECT_EQ(base::to_hex(doc),
            "302e020100300506032b657004220420"
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_TRUE(std::equal(doc.begin(), doc.end(), b->pkcs8_der().begin()));
  // A key made from a seed already holds the v1 form, so asking for v1 must give the same bytes
  // again.
  EXPECT_EQ(base::to_hex(a->pkcs8_v1_der().view()), base::to_hex(doc));
  EXPECT_EQ(base::to_hex(a->seed()), base::to_hex(seed));
}

TEST(IdentityKeypair, GenerateWritesV2ThatReadsBack) {
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp.has_value());
  const Bytes doc(kp->pkcs8_der().begin(), kp->pkcs8_der().end());
  // 16 header bytes, 32 of seed, 3 of public key header and 32 of public key add up to 83.
  ASSERT_EQ(doc.size(), 83u);
  // Bytes 0 and 1 are the outer SEQUENCE header, 2 and 3 the INTEGER header, so byte 4 is the
  // version value. The encoding counts from zero, hence 0x01 for version 2.
  EXPECT_EQ(doc[4], 0x01);  // version 2
  // The public key sits at the end, after [1] IMPLICIT BIT STRING with no unused bits.
  EXPECT_EQ(base::to_hex(Bytes(doc.begin() + 48, doc.begin() + 51)), "812100");
  EXPECT_EQ(base::to_hex(Bytes(doc.begin() + 51, doc.end())), kp->public_key_hex());

  auto again = IdentityKeypair::from_pkcs8(doc);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key_bytes(), kp->public_key_bytes());
  // The document is kept as it was read; a key read from v2 must not come back as v1.
  EXPECT_EQ(base::to_hex(again->pkcs8_der()), base::to_hex(doc));
  // The v1 form of the same key reads back to the same key.
  auto v1 = IdentityKeypair::from_pkcs8(kp->pkcs8_v1_der().view());
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->public_key_bytes(), kp->public_key_bytes());

  // Two calls must draw fresh randomness; equal keys would mean a fixed or reused seed.
  auto other = IdentityKeypair::generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->public_key_bytes(), kp->public_key_bytes());

  auto copy = kp->clone();
  // With deterministic signatures, equal output for the same message shows that the clone holds
  // the same private key.
  EXPECT_EQ(copy.sign_hex(base::as_bytes("m")), kp->sign_hex(base::as_bytes("m")));
}

// Documents built by hand around RFC 8032 test 1.
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kSeed1.
constexpr std::string_view kPub1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The public key of RFC test 2. It is a valid key but does not belong to kSeed1, so a document
// carrying it is well formed and fails on the key match alone.
constexpr std::string_view kPub2 =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The outer length is fixed at 0x51, or 81: 46 bytes as in v1, 3 for the public key header and 32
// for the key. `pub` must therefore be 64 digits, or the document breaks on its lengths instead of
// on what the test is after.
std::string v2_doc(std::string_view pub) {
  return std::string("3051020101300506032b657004220420") + std::string(kSeed1) + "812100" +
         std::string(pub);
}

TEST(IdentityKeypair, AcceptedDocumentForms) {
  // Each outer length follows its extra elements. The wrapped key adds 5 + 32 bytes to the 46 of
  // v1, giving 83 (0x53); the attributes add 4 to the 81 of plain v2, giving 85 (0x55).
  const std::string forms[] = {
      // v1
      "302e020100300506032b657004220420" + std::string(kSeed1),
      // v2, RFC 5958 form
      v2_doc(kPub1),
      // v2 with the public key wrapped in a constructed [1]
      "3053020101300506032b657004220420" + std::string(kSeed1) + "a123032100" + std::string(kPub1),
      // v2 with an attributes element before the public key
      "3055020101300506032b657004220420" + std::string(kSeed1) + "a0020500" + "812100" +
          std::string(kPub1),
  };
  for (const auto& form : forms) {
    auto kp = IdentityKeypair::from_pkcs8(hex(form));
    ASSERT_TRUE(kp.has_value()) << form << ": " << kp.error().message();
    EXPECT_EQ(kp->public_key_hex(), kPub1);
    // Accepted variants are not normalised: the wrapper and the attributes must survive in the
    // stored document.
    EXPECT_EQ(base::to_hex(kp->pkcs8_der()), form);
  }
}

// Breaks one rule per case and expects the exact reason. Where a defect changes the size, the
// enclosing lengths are adjusted too, so the reader gets as far as the intended defect and does
// not stop at a length error.
TEST(IdentityKeypair, RejectedDocuments) {
  const std::string v1 = "302e020100300506032b657004220420" + std::string(kSeed1);
  const std::string v2 = v2_doc(kPub1);
  struct Case {
    std::string doc;
    std::string reason;
  };
  // substr(10) drops ten digits, the five bytes up to and including the version value, so another
  // opening can be put in front. The two-byte version also drops the last seed byte: 6 new bytes
  // plus 42 kept ones are again 48, and the outer length 0x2e still fits.
  const Case cases[] = {
      {"", "truncated element"},
      {v1.substr(0, v1.size() - 2), "truncated element"},
      {v1 + "00", "trailing data"},
      {"302e020102" + v1.substr(10), "unsupported version"},
      {"302e02020000" + v1.substr(10, v1.size() - 12), "unsupported version"},
      // Ed448 OID
      {"302e020100300506032b657104220420" + std::string(kSeed1), "not an Ed25519 key"},
      // parameters present (NULL)
      {"3030020100300706032b65700500"
       "04220420" +
           std::string(kSeed1),
       "algorithm parameters must be absent"},
      // 31-byte seed
      {"302d020100300506032b65700421041f" + std::string(kSeed1.substr(2)),
       "private key must be 32 bytes"},
      // long-form length where short form is required
      {"30812e020100300506032b657004220420" + std::string(kSeed1), "non-minimal length"},
      {"3080020100300506032b657004220420" + std::string(kSeed1) + "0000", "indefinite length"},
      {v2_doc(kPub2), "public key does not match the private key"},
      // v2 without public key, v1 with one
      {"302e020101" + v1.substr(10), "version 2 document without public key"},
      {"3051020100" + v2.substr(10), "version 1 document with public key"},
      // BIT STRING with unused bits
      {"3051020101300506032b657004220420" + std::string(kSeed1) + "812101" + std::string(kPub1),
       "public key must be 32 bytes"},
      // unknown trailing element inside the sequence
      {"3030020100300506032b657004220420" + std::string(kSeed1) + "0500",
       "unexpected trailing element"},
      {"04" + v1.substr(2), "unexpected element"},
  };
  for (const auto& c : cases) {
    auto kp = IdentityKeypair::from_pkcs8(hex(c.doc));
    ASSERT_FALSE(kp.has_value()) << c.doc;
    // The reasons in the table leave out the common prefix, which is added here. Comparing the
    // full text also fixes the order of the checks when a document has more than one thing wrong.
    EXPECT_EQ(key_error(kp.error()), "invalid Ed25519 PKCS#8: " + c.reason) << c.doc;
  }
  // Every truncation and every single-bit flip of a valid document is refused or, if it still
  // parses, yields a key consistent with its seed: never a crash.
  const Bytes doc = hex(v2);
  // Runs from the empty document up to one byte short of the full 83, so the complete, valid
  // document is not among them.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(IdentityKeypair::from_pkcs8(Bytes(doc.begin(), doc.begin() + n)));
  }
  // Covers 83 * 8 = 664 flips. Bit 13, for example, is mask 0x20 in byte 1 and turns the outer
  // length 0x51 into 0x71. A flip in the seed or the public key leaves the structure whole and
  // must be caught by comparing the stored public key with the derived one.
  for (std::size_t i = 0; i < doc.size() * 8; ++i) {
    Bytes flipped = doc;
    flipped[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(IdentityKeypair::from_pkcs8(flipped)) << "bit " << i;
  }
}

// One pinned value guards the hash and its truncation against change; the second half states the
// rule itself: the first 12 bytes of the BLAKE3 digest, written as 24 hex digits.
TEST(Identity, Fingerprint) {
  const Ed25519PublicKey zero{};
  EXPECT_EQ(identity::pubkey_fingerprint(zero), "2ada83c1819a5372dae1238f");
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  const std::string fp = kp->fingerprint();
  EXPECT_EQ(fp.size(), 24u);
  const auto digest = base::blake3(kp->public_key_bytes());
  EXPECT_EQ(fp, base::to_hex(base::ByteView(digest.data(), 12)));
}

// The id has to be a function of the public key alone, so that a peer who knows just the public
// key computes the same one.
TEST(IdentityKeypair, DeviceIdFollowsThePublicKey) {
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->device_id(), protocol::DeviceId::from_pubkey(kp->public_key_bytes()));
  EXPECT_EQ(kp->device_id().as_str().size(), 9u);
}

TEST(Identity, VerifyRejectsMalformedInput) {
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  const auto msg = base::as_bytes("hello");
  const auto sig = kp->sign(msg);
  EXPECT_TRUE(identity::verify_ed25519_signature(kp->public_key_bytes(), msg, sig));

  // ASSERT_FALSE needs a function returning void and leaves just this lambda, so the cases after a
  // failing one still run.
  const auto expect_invalid = [](const base::Result<void, CryptoError>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidSignature);
  };
  // Wrong lengths must be reported as an invalid signature like a failed check, without reading
  // past the shorter buffer. The key and signature are passed as views, so the type does not
  // enforce their size.
  expect_invalid(identity::verify_ed25519_signature(kp->public_key_bytes(), msg,
                                                    base::ByteView(sig.data(), 63)));
  expect_invalid(identity::verify_ed25519_signature(kp->public_key_bytes(), msg, Bytes(65, 0)));
  expect_invalid(identity::verify_ed25519_signature(
      base::ByteView(kp->public_key_bytes()).first(31), msg, sig));
  // The two messages differ in a single bit: 'o' is 0x6f and 'O' is 0x4f.
  expect_invalid(
      identity::verify_ed25519_signature(kp->public_key_bytes(), base::as_bytes("hellO"), sig));
  auto bad_sig = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R; the scalar S in the
  // second half stays intact.
  bad_sig[10] ^= 1;
  expect_invalid(identity::verify_ed25519_signature(kp->public_key_bytes(), msg, bad_sig));
  // A public key that is no curve point.
  expect_invalid(identity::verify_ed25519_signature(
      hex("0200000000000000000000000000000000000000000000000000000000000000"), msg, sig));
}

// Generated public keys are multiples of the base point and so lie in the prime-order subgroup,
// the case libsodium's converter accepts. There both converters must agree; the next test covers
// where they part.
TEST(Identity, ConversionMatchesLibsodiumForPrimeOrderKeys) {
  for (int i = 0; i < 32; ++i) {
    auto kp = IdentityKeypair::generate();
    ASSERT_TRUE(kp);
    X25519PublicKey expected{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(expected.data(), kp->public_key_bytes().data()),
              0);
    auto got = identity::ed25519_pubkey_to_x25519(kp->public_key_bytes());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

TEST(Identity, ConversionAcceptsMixedOrderKeys) {
  // P + T with T of order 8: libsodium's own converter refuses it, this one must not. X25519 with
  // a clamped scalar (a multiple of 8) cancels T, so both u-coordinates give the same shared key.
  const auto t8 = arr<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  Ed25519PublicKey mixed{};
  // The sum is a valid curve point outside the prime-order subgroup. The addition must succeed, or
  // the rest would test a zero buffer.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), kp->public_key_bytes().data(), t8.data()), 0);
  X25519PublicKey sodium_u{};
  // Confirms the setup: libsodium's refusal shows that the point really has a small-order part.
  ASSERT_NE(crypto_sign_ed25519_pk_to_curve25519(sodium_u.data(), mixed.data()), 0);

  auto u_mixed = identity::ed25519_pubkey_to_x25519(mixed);
  auto u_plain = identity::ed25519_pubkey_to_x25519(kp->public_key_bytes());
  ASSERT_TRUE(u_mixed && u_plain);
  // The coordinates have to differ, otherwise the equal shared keys below would prove nothing.
  EXPECT_NE(*u_mixed, *u_plain);
  std::array<std::uint8_t, 32> scalar{};
  randombytes_buf(scalar.data(), scalar.size());
  auto a = identity::x25519_diffie_hellman(scalar, *u_mixed);
  auto b = identity::x25519_diffie_hellman(scalar, *u_plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(base::to_hex(a->view()), base::to_hex(b->view()));
}

// Two texts separate two failures: a point that decodes but has small order, and bytes that do not
// decode to a point at all.
TEST(Identity, ConversionErrors) {
  struct Case {
    const char* key;
    const char* error;
  };
  // Keys are little-endian y with the sign of x in the top bit of the last byte. That is why the
  // first and last entries differ only in their final 00 and 80 yet expect different errors.
  const Case cases[] = {
      // identity point, and the other small-order points (orders 2, 4, 8)
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "rejected small-order Ed25519 public key"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "rejected small-order Ed25519 public key"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "rejected small-order Ed25519 public key"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "rejected small-order Ed25519 public key"},
      // y = 2 has no x
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "invalid Ed25519 public key point"},
      // y = p (non-canonical encoding of y = 0)
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "invalid Ed25519 public key point"},
      // x = 0 with the sign bit set
      {"0100000000000000000000000000000000000000000000000000000000000080",
       "invalid Ed25519 public key point"},
  };
  for (const auto& c : cases) {
    auto r = identity::ed25519_pubkey_to_x25519(arr<32>(c.key));
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(key_error(r.error()), c.error) << c.key;
  }
}

TEST(Identity, X25519) {
  // RFC 7748 section 6.1.
  auto shared = identity::x25519_diffie_hellman(
      arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
      arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(base::to_hex(shared->view()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // The remaining 29 bytes are zero. The choice of secret does not matter, because a clamped
  // scalar sends these low-order points to the same result.
  const std::array<std::uint8_t, 32> secret{1, 2, 3};
  for (const char* low_order :
       {"0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    auto r = identity::x25519_diffie_hellman(secret, arr<32>(low_order));
    ASSERT_FALSE(r.has_value());
    // The refusal carries the Aead kind, unlike the KeyGeneration errors of the conversion above,
    // so callers that switch on the kind see the two steps differently.
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::Aead);
  }
}

}  // namespace
}  // namespace tarnwick::crypto
