/*
 * Checks HKDF and HMAC against published vectors and pins down the output limit. Each HKDF vector
 * runs extract and expand separately and then derive, so the combined call must give the same
 * bytes as the two steps.
 */
#include "crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace tarnwick::crypto {
namespace {

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The loop variable is an int because
// an 8-bit one could never exceed a last value of 0xff.
base::Bytes range(int first, int last) {
  base::Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    base::Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {base::Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {base::Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const base::Secret prk = hkdf::extract(c.salt, c.ikm);
    EXPECT_EQ(base::to_hex(prk.view()), c.prk);
    base::Bytes okm(c.length);
    // expand fills exactly the span it is given, so okm has its final length before the call.
    ASSERT_TRUE(hkdf::expand(prk.view(), c.info, okm));
    EXPECT_EQ(base::to_hex(okm), c.okm);
    auto derived = hkdf::derive(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(derived);
    EXPECT_EQ(base::to_hex(derived->view()), c.okm);
  }
}

TEST(Hkdf, OutputLimit) {
  const base::Secret prk = hkdf::extract({}, base::as_bytes("ikm"));
  // 255 * 32 = 8160 bytes is the longest accepted output; it is kept for the prefix comparison
  // below.
  base::Bytes max(hkdf::kMaxOutput);
  EXPECT_TRUE(hkdf::expand(prk.view(), {}, max));
  // One more byte would need a 256th block, which the one-byte counter cannot number.
  base::Bytes over(hkdf::kMaxOutput + 1);
  auto r = hkdf::expand(prk.view(), {}, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CryptoError::Kind::KeyGeneration);
  // A prefix of a longer output equals the shorter output.
  base::Bytes short_out(40);
  // 40 bytes cover one full block and 8 bytes of the second, so the comparison also reaches a
  // partly copied block.
  ASSERT_TRUE(hkdf::expand(prk.view(), {}, short_out));
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), max.begin()));
}

// RFC 4231 test case 2 (key shorter than the block).
TEST(Hmac, Rfc4231Case2) {
  const auto mac =
      hmac_sha256(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(base::to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tarnwick::crypto
