#include "media/jpeg.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarnwick::media::jpeg {
namespace {

// Noise over a gradient: coded rows differ in length, and every block row has its own content.
base::Bytes picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<std::uint8_t>((i / 3 % w) / 2 + (rng() % 48));
  }
  return rgb;
}

base::Bytes decoded(const base::Bytes& file, std::uint32_t w, std::uint32_t h) {
  base::Bytes out(std::size_t{w} * h * 3);
  auto ok = decode_rgb_into(file, out.data(), w, h, std::size_t{w} * 3);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  return out;
}

// Widths and heights off the 16-pixel block grid exercise the padded right and bottom edges.
TEST(BandedJpeg, DecodesAsTheWholePictureAndSplicesAsCodingItAgain) {
  struct Case {
    std::uint32_t w, h;
    int quality;
  };
  for (const Case c : {Case{200, 150, 76}, Case{64, 16, 65}, Case{333, 97, 85}, Case{17, 5, 70}}) {
    const std::size_t pitch = std::size_t{c.w} * 3;
    base::Bytes rgb = picture(c.w, c.h, c.w);
    BandedJpeg banded;
    ASSERT_TRUE(banded.encode(rgb.data(), c.w, c.h, pitch, c.quality));
    ASSERT_TRUE(banded.holds(c.w, c.h, c.quality));
    EXPECT_FALSE(banded.holds(c.w, c.h, c.quality + 1));
    auto plain = encode_rgb(rgb.data(), c.w, c.h, pitch, c.quality);
    ASSERT_TRUE(plain);
    EXPECT_EQ(decoded(banded.file(), c.w, c.h), decoded(*plain, c.w, c.h)) << c.w << "x" << c.h;

    // Change some rows (the last ones included), re-code only those, compare with a fresh coding.
    std::mt19937 rng(c.h);
    for (int step = 0; step < 6; ++step) {
      const std::uint32_t y0 = step == 0 ? c.h - 1 : static_cast<std::uint32_t>(rng() % c.h);
      const std::uint32_t y1 = std::min<std::uint32_t>(c.h, y0 + 1 + rng() % 40);
      base::Bytes fresh_rows = picture(c.w, y1 - y0, 1000 + step);
      std::copy(fresh_rows.begin(), fresh_rows.end(), rgb.begin() + y0 * pitch);
      ASSERT_TRUE(banded.update(rgb.data(), y0, y1, pitch));
      BandedJpeg whole;
      ASSERT_TRUE(whole.encode(rgb.data(), c.w, c.h, pitch, c.quality));
      EXPECT_EQ(banded.file(), whole.file()) << c.w << "x" << c.h << " rows " << y0 << ".." << y1;
    }
  }
}

TEST(BandedJpeg, RefusesRowsItDoesNotHold) {
  BandedJpeg banded;
  base::Bytes rgb = picture(32, 32, 1);
  EXPECT_FALSE(banded.update(rgb.data(), 0, 16, 96));
  EXPECT_TRUE(banded.file().empty());
  ASSERT_TRUE(banded.encode(rgb.data(), 32, 32, 96, 76));
  EXPECT_FALSE(banded.update(rgb.data(), 16, 48, 96));
  EXPECT_TRUE(banded.file().empty());  // nothing half-kept
  EXPECT_FALSE(banded.encode(rgb.data(), 0, 32, 96, 76));
}

}  // namespace
}  // namespace tarnwick::media::jpeg
