#include "media/jpeg.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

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
  // 1920 and 333 are cut into segments of 8 and 7 blocks, 200 (13 blocks) is not.
  for (const Case c : {Case{200, 150, 76}, Case{64, 16, 65}, Case{333, 97, 85}, Case{17, 5, 70},
                       Case{720, 500, 76}, Case{1920, 160, 76}}) {
    const std::size_t pitch = std::size_t{c.w} * 3;
    base::Bytes rgb = picture(c.w, c.h, c.w);
    BandedJpeg banded;
    ASSERT_TRUE(banded.encode(rgb.data(), c.w, c.h, pitch, c.quality));
    ASSERT_TRUE(banded.holds(c.w, c.h, c.quality));
    EXPECT_FALSE(banded.holds(c.w, c.h, c.quality + 1));
    auto plain = encode_rgb(rgb.data(), c.w, c.h, pitch, c.quality);
    ASSERT_TRUE(plain);
    EXPECT_EQ(decoded(banded.file(), c.w, c.h), decoded(*plain, c.w, c.h)) << c.w << "x" << c.h;

    // Change some rectangles (the last rows and columns included), re-code only those, compare
    // with a fresh coding.
    std::mt19937 rng(c.h);
    for (int step = 0; step < 10; ++step) {
      // Step 1 re-codes nearly all rows (in pieces when the picture is large), step 2 a corner,
      // the later ones rectangles anywhere, as narrow as one pixel.
      const std::uint32_t y0 = step == 0   ? c.h - 1
                               : step == 1 ? c.h / 16
                                           : static_cast<std::uint32_t>(rng() % c.h);
      const std::uint32_t y1 = step == 1 ? c.h : std::min<std::uint32_t>(c.h, y0 + 1 + rng() % 40);
      const std::uint32_t x0 = step < 2    ? 0
                               : step == 2 ? c.w - 1
                                           : static_cast<std::uint32_t>(rng() % c.w);
      const std::uint32_t x1 = step < 3 ? c.w : std::min<std::uint32_t>(c.w, x0 + 1 + rng() % 150);
      base::Bytes fresh = picture(c.w, y1 - y0, 1000 + step);
      for (std::uint32_t y = y0; y < y1; ++y) {
        std::copy_n(fresh.begin() + (y - y0) * pitch + x0 * 3, (x1 - x0) * 3,
                    rgb.begin() + y * pitch + x0 * 3);
      }
      ASSERT_TRUE(banded.update(rgb.data(), x0, y0, x1, y1, pitch));
      BandedJpeg whole;
      ASSERT_TRUE(whole.encode(rgb.data(), c.w, c.h, pitch, c.quality));
      EXPECT_EQ(banded.file(), whole.file())
          << c.w << "x" << c.h << " pixels " << x0 << ".." << x1 << " × " << y0 << ".." << y1;
      EXPECT_EQ(decoded(banded.file(), c.w, c.h), decoded(*encode_rgb(rgb.data(), c.w, c.h, pitch,
                                                                       c.quality),
                                                          c.w, c.h));
    }
  }
}

// A stream of tables only (or a broken one) is refused and leaves nothing behind for the next,
// good file on the same thread.
TEST(Jpeg, AFailedFileDoesNotSpoilTheNext) {
  const base::Bytes rgb = picture(40, 30, 5);
  auto good = encode_rgb(rgb.data(), 40, 30, 120, 70);
  ASSERT_TRUE(good);
  const base::Bytes bad[] = {{0xFF, 0xD8, 0xFF, 0xD9},
                             base::Bytes(good->begin(), good->begin() + 200),
                             {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9}};
  base::Bytes out(40 * 30 * 3);
  for (const auto& b : bad) {
    EXPECT_FALSE(decode_rgb_into(b, out.data(), 40, 30, 120));
    auto size = read_size(*good);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 40u);
    EXPECT_TRUE(decode_rgb_into(*good, out.data(), 40, 30, 120));
  }
}

// What TurboJPEG makes of a file in one pass.
base::Bytes decoded_in_one_pass(const base::Bytes& file, std::uint32_t w, std::uint32_t h) {
  base::Bytes out(std::size_t{w} * h * 3);
  tjhandle d = tjInitDecompress();
  EXPECT_EQ(tjDecompress2(d, file.data(), file.size(), out.data(), static_cast<int>(w), 0,
                          static_cast<int>(h), TJPF_RGB, 0),
            0);
  tjDestroy(d);
  return out;
}

// Large pictures are coded and decoded in pieces on several cores: the pixels are those of one
// pass, into padded rows too.
TEST(JpegPieces, CodeAndDecodeAsInOnePass) {
  for (const auto& [w, h] :
       {std::pair{1920u, 1080u}, std::pair{1000u, 601u}, std::pair{513u, 530u}}) {
    const base::Bytes rgb = picture(w, h, w + h);
    auto file = encode_rgb(rgb.data(), w, h, std::size_t{w} * 3, 68);
    ASSERT_TRUE(file) << file.error();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjhandle c = tjInitCompress();
    ASSERT_EQ(tjCompress2(c, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB,
                          &buf, &size, TJSAMP_420, 68, 0),
              0);
    const base::Bytes whole(buf, buf + size);
    tjFree(buf);
    tjDestroy(c);
    const base::Bytes expected = decoded_in_one_pass(whole, w, h);
    EXPECT_EQ(decoded_in_one_pass(*file, w, h), expected) << w << "x" << h;

    const std::size_t pitch = std::size_t{w} * 3 + 7;
    base::Bytes padded(pitch * h, 0xEE);
    ASSERT_TRUE(decode_rgb_into(*file, padded.data(), w, h, pitch));
    bool same = true, pads_kept = true;
    for (std::uint32_t y = 0; y < h; ++y) {
      same = same && std::equal(expected.begin() + y * w * 3, expected.begin() + (y + 1) * w * 3,
                                padded.begin() + y * pitch);
      pads_kept = pads_kept &&
                  std::all_of(padded.begin() + y * pitch + w * 3, padded.begin() + (y + 1) * pitch,
                              [](std::uint8_t b) { return b == 0xEE; });
    }
    EXPECT_TRUE(same) << w << "x" << h;
    EXPECT_TRUE(pads_kept) << w << "x" << h;
  }
}

TEST(JpegPieces, DamagedFilesFail) {
  const std::uint32_t w = 800, h = 400;
  const base::Bytes rgb = picture(w, h, 3);
  auto file = encode_rgb(rgb.data(), w, h, std::size_t{w} * 3, 70);
  ASSERT_TRUE(file);
  base::Bytes out(std::size_t{w} * h * 3);
  auto decodes = [&](const base::Bytes& f) {
    return decode_rgb_into(f, out.data(), w, h, std::size_t{w} * 3).has_value();
  };
  ASSERT_TRUE(decodes(*file));
  // Cut short inside a row, and without its end marker.
  EXPECT_FALSE(decodes(base::Bytes(file->begin(), file->begin() + file->size() / 2)));
  EXPECT_FALSE(decodes(base::Bytes(file->begin(), file->end() - 2)));
  // Restart markers out of order.
  base::Bytes swapped = *file;
  const std::uint8_t third[] = {0xFF, 0xD3};
  auto rst = std::search(swapped.begin() + 600, swapped.end(), std::begin(third), std::end(third));
  ASSERT_NE(rst, swapped.end());
  rst[1] = 0xD5;
  EXPECT_FALSE(decodes(swapped));
}

TEST(BandedJpeg, RefusesRowsItDoesNotHold) {
  BandedJpeg banded;
  base::Bytes rgb = picture(32, 32, 1);
  EXPECT_FALSE(banded.update(rgb.data(), 0, 0, 32, 16, 96));
  EXPECT_TRUE(banded.file().empty());
  ASSERT_TRUE(banded.encode(rgb.data(), 32, 32, 96, 76));
  EXPECT_FALSE(banded.update(rgb.data(), 0, 16, 32, 48, 96));
  EXPECT_TRUE(banded.file().empty());  // nothing half-kept
  ASSERT_TRUE(banded.encode(rgb.data(), 32, 32, 96, 76));
  EXPECT_FALSE(banded.update(rgb.data(), 16, 0, 33, 16, 96));
  EXPECT_TRUE(banded.file().empty());
  EXPECT_FALSE(banded.encode(rgb.data(), 0, 32, 96, 76));
}

}  // namespace
}  // namespace tarnwick::media::jpeg
