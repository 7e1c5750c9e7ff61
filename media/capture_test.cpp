/*
 * Checks live capture from raw BGRA pixels through to JPEG bytes, comparing results with
 * hand-computed values or with a second, independent computation. The helpers decode JPEGs, pick
 * out pixels and build images whose colours encode their position, so a wrong sample shows up as a
 * wrong colour. The conversion and capturer tests run in memory. The fixture at the end puts a
 * shell script in place of the capture tool and takes images away from an in-memory source to
 * force the fallback. That script leaves its arguments, environment and folder mode in files,
 * which the tests read back after the capture returns.
 */
#include "media/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <tuple>

#include "media/codec.hpp"
#include "media/jpeg.hpp"
#include "media/memory_screen.hpp"

namespace tarnwick::media {
namespace {

namespace fs = std::filesystem;
using namespace live_capture;
using protocol::QualityPreset;

// Reads the size from the header first, because decode_rgb_into writes into a buffer the caller
// has already sized: rows of width × 3 bytes without padding. EXPECT is used since gtest's ASSERT
// macros cannot return from a function that has a result; an unreadable header gives a 0 × 0
// frame.
RgbFrame decode(base::ByteView jpeg) {
  auto size = jpeg::read_size(jpeg);
  EXPECT_TRUE(size) << size.error();
  if (!size) return {};
  RgbFrame out{size->width, size->height, base::Bytes(std::size_t{size->width} * size->height * 3)};
  EXPECT_TRUE(jpeg::decode_rgb_into(jpeg, out.rgb.data(), out.width, out.height, out.width * 3));
  return out;
}

// No bounds check: x and y must lie inside the frame. y is widened before the multiplication so
// the offset is computed in size_t. In a 64-wide frame, pixel (5, 20) starts at byte (20 × 64 + 5)
// × 3 = 3855.
const std::uint8_t* pixel(const RgbFrame& f, std::uint32_t x, std::uint32_t y) {
  return f.rgb.data() + (std::size_t{y} * f.width + x) * 3;
}

// Tolerance 0 is for pixels that were just converted; pixels that went through JPEG, which is
// lossy, need some slack.
void expect_near_rgb(const std::uint8_t* px, int r, int g, int b, int tolerance) {
  EXPECT_NEAR(px[0], r, tolerance);
  EXPECT_NEAR(px[1], g, tolerance);
  EXPECT_NEAR(px[2], b, tolerance);
}

TEST(FrameHash, SamplesAtMostAboutEightKibibytes) {
  // With no input the FNV-1a offset basis is left as it is, and XOR with length 0 does not change
  // it.
  EXPECT_EQ(fast_frame_hash({}), 0xcbf29ce484222325ull);
  // FNV-1a-64("a") = 0xaf63dc4c8601ec8c, then XOR the length 1.
  EXPECT_EQ(fast_frame_hash(base::as_bytes("a")), 0xaf63dc4c8601ec8dull);

  // Below 16,384 bytes every byte counts; from 16,384 only every second one.
  for (std::size_t len : {16383u, 16384u}) {
    // The two lengths sit on either side of the sampling change. Byte 1 falls between samples once
    // the step is 2, while byte 2 is sampled at either step, so changing b[1] may go unnoticed at
    // 16,384 but changing c[2] may not.
    base::Bytes a(len, 7);
    base::Bytes b = a;
    b[1] = 8;
    base::Bytes c = a;
    c[2] = 8;
    // One expectation covers both directions: the hashes must differ at 16,383 bytes and must be
    // equal at 16,384.
    EXPECT_EQ(fast_frame_hash(a) == fast_frame_hash(b), len == 16384) << len;
    EXPECT_NE(fast_frame_hash(a), fast_frame_hash(c)) << len;
  }
  base::Bytes longer(16385, 7);
  EXPECT_NE(fast_frame_hash(longer), fast_frame_hash(base::Bytes(16384, 7)));  // length mixed in
}

TEST(CaptureParams, PresetTablesAndPathAdjustments) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    QualityPreset preset;
    bool relayed;
    float rtt, loss;
    CaptureParams want;
  };
  // Some rows belong together. A NaN round trip on a direct Balanced60 path gives what 20 ms
  // gives, and on a relayed path -5/-3 and NaN/NaN give the same result. The keyframe interval is
  // 120 in the relayed rows. In the direct ones it follows the round trip: 35 ms gives 60 and 36
  // ms gives 90, while 12 % loss at 20 ms still gives 60.
  const Case cases[] = {
      {QualityPreset::Balanced60, false, 20, 0, {1600, 30, 65, 60}},
      {QualityPreset::Balanced60, false, 100, 5, {1600, 30, 59, 90}},
      {QualityPreset::Balanced60, false, nan, 0, {1600, 30, 65, 60}},
      {QualityPreset::Smooth60, false, 35, 0, {1280, 24, 48, 60}},
      {QualityPreset::Ultra120, false, 20, 12, {1920, 30, 62, 60}},
      {QualityPreset::Ultra120, false, 140, 0, {1366, 24, 62, 90}},
      {QualityPreset::Ultra120, false, 36, 0, {1600, 30, 65, 90}},
      {QualityPreset::LosslessText444, false, 50, 0, {1920, 20, 78, 90}},
      {QualityPreset::LosslessText444, false, 50, 10, {1600, 20, 74, 90}},
      {QualityPreset::Smooth60, false, 200, 50, {1280, 24, 44, 90}},
      {QualityPreset::LosslessText444, true, 200, 25, {1366, 20, 44, 120}},
      {QualityPreset::LosslessText444, true, 10, 12, {1600, 20, 53, 120}},
      {QualityPreset::Smooth60, true, 0, 0, {1280, 22, 48, 120}},
      {QualityPreset::Smooth60, true, 300, 30, {1280, 20, 42, 120}},
      {QualityPreset::Balanced60, true, 120, 7, {1366, 22, 45, 120}},
      {QualityPreset::Balanced60, true, -5, -3, {1366, 24, 54, 120}},
      {QualityPreset::Balanced60, true, nan, nan, {1366, 24, 54, 120}},
      {QualityPreset::Ultra120, true, 80, 0.5f, {1366, 24, 53, 120}},
      {QualityPreset::Ultra120, true, 0, 150, {1280, 20, 47, 120}},
  };
  for (const auto& c : cases) {
    auto got = relay_aware_capture_params(c.preset, c.relayed, c.rtt, c.loss);
    // The comparison covers all four fields through the defaulted operator==. Quality is cast to
    // int for the message because a uint8_t would be printed as a character.
    EXPECT_EQ(got, c.want) << static_cast<int>(c.preset) << " relayed=" << c.relayed
                           << " rtt=" << c.rtt << " loss=" << c.loss << " got " << got.max_width
                           << "/" << got.fps << "/" << int(got.jpeg_quality) << "/"
                           << got.keyframe_interval;
  }
}

// A BGRA picture whose pixel (x, y) is B = x, G = y, R = x + y (mod 256), with row padding.
protocol::DisplayInfo test_display(std::uint32_t id, std::uint32_t w, std::uint32_t h,
                                   bool primary = true) {
  // Name and origin keep their defaults; the in-memory tests that use this helper do not check
  // them.
  protocol::DisplayInfo d;
  d.id = id;
  d.width = w;
  d.height = h;
  d.is_primary = primary;
  return d;
}

// Pixel (100, 50) holds B = 100, G = 50, R = 150. The three channels follow different formulas, so
// swapped channels or a shifted row show up in the expected values.
BgraImage pattern(std::uint32_t w, std::uint32_t h, std::size_t padding) {
  BgraImage img{w, h, std::size_t{w} * 4 + padding, {}};
  // The whole buffer is filled first, so padding keeps 0xEE and a converter that steps by width ×
  // 4 instead of the row stride picks up wrong colours.
  img.bytes.assign(img.bytes_per_row * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.bytes.data() + y * img.bytes_per_row + x * 4;
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = std::uint8_t(x + y);
      p[3] = 0x55;
    }
  }
  return img;
}

TEST(Downscale, OutputSizes) {
  struct Case {
    std::uint32_t w, h, max_width, want_w, want_h;
  };
  // Limits of 63, 2560 and 4000 keep the native 2560 × 1600. Otherwise the results are even: a
  // limit of 1281 gives 1280. Heights are also at least 2: for 4000-wide images scaled to 100,
  // source heights 10, 60, 100 and 140 scale exactly to 0.25, 1.5, 2.5 and 3.5 and must come out
  // as 2, 2, 2 and 4.
  const Case cases[] = {
      {2560, 1600, 1280, 1280, 800},
      {2560, 1600, 63, 2560, 1600},
      {2560, 1600, 2560, 2560, 1600},
      {2560, 1600, 4000, 2560, 1600},
      {2560, 1600, 1281, 1280, 800},
      {4000, 10, 100, 100, 2},
      {4000, 60, 100, 100, 2},
      {4000, 100, 100, 100, 2},
      {4000, 140, 100, 100, 4},
      {0, 10, 1280, 0, 0},
      {10, 0, 1280, 0, 0},
  };
  for (const auto& c : cases) {
    BgraImage img = BgraImage::solid(c.w, c.h, 1, 2, 3);
    auto out = downscale_bgra_to_rgb(img.bytes, c.w, c.h, img.bytes_per_row, c.max_width);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h << " max " << c.max_width;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << " max " << c.max_width;
    EXPECT_EQ(out.rgb.size(), std::size_t{c.want_w} * c.want_h * 3);
    // The zero-dimension cases give an empty buffer with no first pixel to read. For the others,
    // 1, 2, 3 in this order also shows that BGRA became RGB.
    if (!out.rgb.empty()) expect_near_rgb(out.rgb.data(), 1, 2, 3, 0);
  }
}

TEST(Downscale, SamplesNearestPixelsAcrossPaddedRowsAndDropsAlpha) {
  BgraImage img = pattern(128, 64, 12);
  // A limit of 0 keeps the native size, so output and source coordinates are the same here. The
  // row stride is 128 × 4 + 12 = 524 bytes.
  auto same = downscale_bgra_to_rgb(img.bytes, 128, 64, img.bytes_per_row, 0);
  RgbFrame s{same.width, same.height, same.rgb};
  expect_near_rgb(pixel(s, 100, 50), 150, 50, 100, 0);

  auto half = downscale_bgra_to_rgb(img.bytes, 128, 64, img.bytes_per_row, 64);
  ASSERT_EQ(half.width, 64u);
  ASSERT_EQ(half.height, 32u);
  RgbFrame f{half.width, half.height, half.rgb};
  expect_near_rgb(pixel(f, 5, 3), 16, 6, 10, 0);  // source pixel (10, 6)
  // The last output pixel samples source (126, 62), so R = 126 + 62 = 188. Sampling stays inside
  // the image at the far corner.
  expect_near_rgb(pixel(f, 63, 31), 188, 62, 126, 0);

  // A buffer that ends inside row 40 fills output rows up to source row 39 and leaves the rest
  // black.
  base::ByteView cut(img.bytes.data(), img.bytes_per_row * 40 + 100);
  // The view holds 524 × 40 + 100 = 21,060 bytes, so source row 40 has only its first 25 pixels. A
  // row that is not complete must be left out entirely, not converted in part.
  auto part = downscale_bgra_to_rgb(cut, 128, 64, img.bytes_per_row, 64);
  RgbFrame p{part.width, part.height, part.rgb};
  expect_near_rgb(pixel(p, 5, 19), 48, 38, 10, 0);  // source row 38
  expect_near_rgb(pixel(p, 5, 20), 0, 0, 0, 0);     // would be source row 40

  // Sizes whose byte counts do not fit in 64 bits give an empty frame, never a wrapped one.
  for (const auto& [w, h, stride] : {std::tuple{0xFFFFFFFFu, 0xFFFFFFFFu, std::size_t{1} << 34},
                                     std::tuple{2007567422u, 3062868337u, std::size_t{1} << 33}}) {
    // Both strides are large enough for a row of their width (2^34 is just above 0xFFFFFFFF × 4),
    // so a short stride is not what rules these frames out. The second pair is the subtle one:
    // width × height × 3 is 2^64 + 26, which would wrap to a plausible 26 bytes.
    auto huge = downscale_bgra_to_rgb(cut, w, h, stride, 0);
    EXPECT_EQ(huge.width, 0u);
    EXPECT_TRUE(huge.rgb.empty());
  }

  // The same into a recycled buffer full of old pixels: the unfilled rows are still black.
  auto recycled =
      downscale_bgra_to_rgb(cut, 128, 64, img.bytes_per_row, 64, base::Bytes(64 * 32 * 3, 0xAB));
  // The recycled buffer already has the output size, 64 × 32 × 3 = 6144 bytes, so resizing it
  // would overwrite nothing. The black rows have to be cleared explicitly.
  EXPECT_EQ(recycled.rgb, part.rgb);
}

// Full-size frames are converted in bands on several cores. Each source pixel carries its own
// coordinates, so every output pixel shows where it was sampled from.
TEST(Downscale, LargeFramesSampleEveryRowAndColumnInOrder) {
  const std::uint32_t w = 1920, h = 1080;
  const std::size_t stride = std::size_t{w} * 4 + 64;
  base::Bytes bgra(stride * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Coordinates need more than 8 bits, so G carries the high bits of both: x in its low
      // nibble, y in its high one. Pixel (1000, 600) becomes R = 232, G = 0x23, B = 88. This works
      // while both stay below 4096.
      std::uint8_t* p = bgra.data() + y * stride + std::size_t{x} * 4;
      p[2] = static_cast<std::uint8_t>(x);                         // R
      p[1] = static_cast<std::uint8_t>((x >> 8) | (y >> 8 << 4));  // G
      p[0] = static_cast<std::uint8_t>(y);                         // B
    }
  }
  for (std::uint32_t max_width : {0u, 1600u, 1366u}) {
    // The buffer ends inside source row 700: later rows come out black.
    const base::ByteView cut(bgra.data(), stride * 700 + 40);
    // The 7-byte buffer is far too small, so here the conversion has to grow the buffer it was
    // given, unlike the recycled one of exactly the right size above.
    auto out = downscale_bgra_to_rgb(cut, w, h, stride, max_width, base::Bytes(7, 0xAB));
    const std::uint32_t ow = out.width, oh = out.height;
    ASSERT_EQ(ow, max_width == 0 ? w : max_width);
    // Mismatches are counted and checked once per width, since an expectation per pixel could
    // print up to 1920 × 1080 failures.
    int wrong = 0;
    std::uint32_t last_y = 0;
    for (std::uint32_t j = 0; j < oh; ++j) {
      // The ideal source row for output row j, before rounding. At a width of 1600 the height is
      // 900, so row 100 maps to 120.
      const double sy = double(j) * h / oh;
      const std::uint8_t* row = out.rgb.data() + std::size_t{j} * ow * 3;
      // A converted row cannot be entirely black, because R is the low byte of x and differs from
      // zero in most columns.
      const bool black = std::all_of(row, row + std::size_t{ow} * 3, [](auto v) { return v == 0; });
      // Rounding may move the sampled row slightly away from sy, so from 698 to 701 either outcome
      // is accepted: black, or a real row that passes the checks below. Beyond 701 the row must be
      // black.
      if (sy > 701 || (sy >= 698 && black)) {
        wrong += !black;
        continue;
      }
      // The first pixel tells which source row was used; the inner loop then requires the same row
      // from the other pixels, so a row stitched together from two source rows is counted as
      // wrong.
      const std::uint32_t row_y = row[2] | ((row[1] >> 4) << 8);
      for (std::uint32_t i = 0; i < ow; ++i) {
        const std::uint8_t* p = row + std::size_t{i} * 3;
        const std::uint32_t x = p[0] | ((p[1] & 0x0F) << 8), y = p[2] | ((p[1] >> 4) << 8);
        wrong += std::abs(double(x) - double(i) * w / ow) > 1.5 || y != row_y;
      }
      // Rows must not run backwards, which would reveal bands written in the wrong place, and must
      // stay below 700, the first row the cut buffer does not hold completely.
      wrong += std::abs(double(row_y) - sy) > 1.5 || row_y < last_y || row_y >= 700;
      last_y = row_y;
    }
    EXPECT_EQ(wrong, 0) << max_width;
  }
}

// The capturer converts only the tiles that differ from the image before; every picture must
// still be the whole conversion of its image, `changed` must cover every tile that differs from
// the picture before, and an encoder told so must code exactly what one comparing everything does
// (also when, as in the host's pump, it copies a keyframe as its reference only before the next
// capture draws over the picture).
TEST(LiveCapturer, ConvertsOnlyChangesYetGivesWholeConversions) {
  struct Case {
    std::uint32_t w, h;
    std::size_t padding;
    std::uint32_t max_width;
  };
  // The sizes cover native and scaled output, with and without padding. 300 × 200 and 1000 × 700
  // are not multiples of 64, so they also exercise partial tiles at the right and bottom edges.
  for (const Case c : {Case{300, 200, 8, 0}, Case{1000, 700, 4, 640}, Case{1920, 1080, 0, 1600},
                       Case{1920, 1080, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.max_width);
    MemoryScreenSource source;
    BgraImage img = pattern(c.w, c.h, c.padding);
    source.add_display(test_display(1, c.w, c.h), img);
    source.add_display(test_display(2, 320, 240, false), pattern(320, 240, 0));
    LiveCapturer capturer;
    // Both encoders see the same pictures. One is given `changed` and puts off copying its
    // reference; the other gets neither hint and serves as the yardstick.
    IncrementalJpegEncoder told, untold;
    CaptureToolConfig no_tool;
    base::Bytes before;
    std::uint32_t changed_pictures = 0;
    // Each edit changes the image (or not) before the next capture; `full` says the capturer
    // cannot compare with the image before.
    auto set = [&](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, int byte,
                   std::uint8_t v) {
      // The rectangle is clipped to the image, so edits written for large frames also fit the
      // small one. `byte` picks the channel: 0 = B, 1 = G, 2 = R, 3 = alpha.
      for (std::uint32_t yy = y; yy < std::min(c.h, y + h); ++yy) {
        for (std::uint32_t xx = x; xx < std::min(c.w, x + w); ++xx) {
          img.bytes[yy * img.bytes_per_row + xx * 4 + byte] = v;
        }
      }
    };
    struct Edit {
      std::function<void()> apply;
      bool full = false;
      std::uint32_t max_width = 0;
      std::uint32_t display = 1;
    };
    const std::uint32_t mw = c.max_width;
    // The order matters, since each edit builds on the image and request left by the one before.
    // The size change expects a full conversion, and the next edit repeats that request so it can
    // be compared again. In the 300-wide case a limit of 320 still gives the native size, yet a
    // full conversion is expected: what counts is the request, not the resulting size.
    const std::vector<Edit> edits = {
        {[] {}, true, mw},
        {[&] { set(c.w / 2, c.h / 2, 1, 1, 2, 7); }, false, mw},           // one pixel
        {[&] { set(60, 60, 150, 9, 0, 1); }, false, mw},                   // across tiles
        {[&] { set(c.w - 1, c.h - 1, 1, 1, 1, 3); }, false, mw},           // the last pixel
        {[&] { set(0, c.h - 3, c.w, 3, 1, 200); }, false, mw},             // the bottom rows
        {[] {}, false, mw},                                                // nothing
        {[&] { set(5, 5, 40, 40, 3, 0); }, false, mw},                     // alpha alone
        {[&] { set(100, 20, 64, 64, 2, 99); }, true, mw == 0 ? 320u : 0},  // other size
        {[&] { set(10, 30, 20, 20, 0, 42); }, false, mw == 0 ? 320u : 0},
        {[] {}, true, mw, 2},                                 // other display
        {[&] { set(0, 0, c.w, c.h, 0, 5); }, true, mw},       // back, all changed
        {[&] { set(c.w / 3, 0, 2, c.h, 2, 1); }, false, mw},  // a column
    };
    for (std::size_t n = 0; n < edits.size(); ++n) {
      SCOPED_TRACE(n);
      const Edit& e = edits[n];
      e.apply();
      source.set_image(1, img);
      // This has to come before capture(), which draws over the bytes the last picture's view
      // points to. With the two calls swapped, the encoder would take the new picture as its
      // reference and miss the changes.
      told.keep_reference();
      auto pic = capturer.capture(source, no_tool, e.display, e.max_width);
      ASSERT_TRUE(pic) << pic.error().message();
      // The number goes up by one per capture, including those where the image, the size or the
      // display changed.
      EXPECT_EQ(pic->number, n + 1);
      const BgraImage shown = e.display == 1 ? img : pattern(320, 240, 0);
      // The reference result is converted from scratch, without any state from earlier captures.
      auto whole = downscale_bgra_to_rgb(shown.bytes, shown.width, shown.height,
                                         shown.bytes_per_row, e.max_width);
      ASSERT_EQ(pic->width, whole.width);
      ASSERT_EQ(pic->height, whole.height);
      ASSERT_TRUE(std::equal(pic->rgb.begin(), pic->rgb.end(), whole.rgb.begin(), whole.rgb.end()));
      EXPECT_EQ(pic->changed == nullptr, e.full);
      if (pic->changed) {
        // Rounded up so that partial tiles at the edges get an entry too. With 64-pixel tiles, 300
        // × 200 gives 5 × 4 = 20.
        const std::uint32_t cols = (pic->width + kTileSize - 1) / kTileSize;
        ASSERT_EQ(pic->changed->size(), cols * ((pic->height + kTileSize - 1) / kTileSize));
        int missed = 0;
        for (std::uint32_t y = 0; y < pic->height; ++y) {
          for (std::uint32_t x = 0; x < pic->width; ++x) {
            const std::size_t at = (std::size_t{y} * pic->width + x) * 3;
            // Only one direction is checked: a pixel that differs must lie in a flagged tile. A
            // flagged tile whose pixels are all equal is allowed, as after an edit of alpha alone.
            if (!std::equal(pic->rgb.begin() + at, pic->rgb.begin() + at + 3, before.begin() + at))
              missed += (*pic->changed)[(y / kTileSize) * cols + x / kTileSize] == 0;
          }
        }
        EXPECT_EQ(missed, 0);
      }
      // A copy is needed because the view in pic->rgb is valid only until the next capture.
      before.assign(pic->rgb.begin(), pic->rgb.end());
      auto a = told.encode_rgb_frame(pic->width, pic->height, pic->rgb, 60, false, 1000,
                                     pic->changed, true);
      auto b = untold.encode_rgb_frame(pic->width, pic->height, pic->rgb, 60, false, 1000);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->has_value(), b->has_value());
      if (*a) {
        changed_pictures += !(*a)->is_keyframe;
        EXPECT_EQ((*a)->payload, (*b)->payload);
        EXPECT_EQ((*a)->dirty_rects, (*b)->dirty_rects);
      }
    }
    // Guards against an empty comparison: had the encoders produced nothing but keyframes, the
    // payloads could match without `changed` having been put to use.
    EXPECT_GE(changed_pictures, 4u);
  }
}

TEST(JpegEncode, QualityIsClampedAndBadFramesRejected) {
  RgbFrame img{64, 48, base::Bytes(64 * 48 * 3)};
  for (std::size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = std::uint8_t(i * 7 + i / 97);
  // A failed encode returns empty bytes. Two empty results would compare equal below, but the
  // EXPECT_TRUE here has already failed the test by then.
  auto at = [&](std::uint8_t q) {
    auto j = encode_rgb_to_jpeg(img.width, img.height, img.rgb, q);
    EXPECT_TRUE(j);
    return j ? *j : base::Bytes{};
  };
  EXPECT_EQ(at(10), at(30));
  EXPECT_EQ(at(0), at(30));
  EXPECT_EQ(at(100), at(95));
  // Together with the line after the next comparison's limit, this shows that the range is not
  // narrower than 30..95: values just inside both ends still make a difference.
  EXPECT_NE(at(31), at(30));
  EXPECT_NE(at(94), at(95));
  auto decoded = decode(at(80));
  EXPECT_EQ(decoded.width, 64u);
  EXPECT_EQ(decoded.height, 48u);

  struct Bad {
    std::uint32_t w, h;
    std::size_t len;
    std::uint32_t row_bytes;
  };
  // The last column is the row size the error reports: width × 3, so 64 gives 192 even when the
  // height is 0. Where that does not fit in 32 bits it is capped: 0x60000000 × 3 is 0x120000000
  // and becomes 0xFFFFFFFF. The third row is a single byte short of the 9216 needed.
  const Bad bad[] = {{0, 48, 100, 0},
                     {64, 0, 100, 192},
                     {64, 48, 64 * 48 * 3 - 1, 192},
                     {0x60000000u, 1, 16, 0xFFFFFFFFu},
                     // width × height × 3 wraps a 64-bit count around to 26
                     {2007567422u, 3062868337u, 26, 0xFFFFFFFFu}};
  for (const auto& b : bad) {
    base::Bytes buf(b.len);
    auto r = encode_rgb_to_jpeg(b.w, b.h, buf, 75);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaError::invalid_frame(b.w, b.h, b.len));
    EXPECT_EQ(r.error().kind(), MediaError::Kind::invalid_frame);
    // Checked against the table as well, because the expected error above comes from the same
    // factory function and would share a wrong row size.
    EXPECT_EQ(r.error().row_bytes(), b.row_bytes);
    EXPECT_EQ(r.error().buffer_len(), b.len);
  }
  // A longer buffer is fine: exactly width × height × 3 bytes are encoded.
  base::Bytes longer = img.rgb;
  // The 50 extra bytes must leave no trace: the result has to match the encoding of the exact
  // buffer byte for byte.
  longer.resize(longer.size() + 50, 0xFF);
  EXPECT_EQ(encode_rgb_to_jpeg(64, 48, longer, 75).value(), at(75));
}

TEST(Diagnostic, SizeClampsBackgroundAndBar) {
  // Width and height are clamped separately, so a square request comes out as 320 × 180 at the low
  // end and 1280 × 720 at the high end.
  auto small = render_diagnostic_jpeg(100, 100, 0, true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 320u);
  EXPECT_EQ(small->height, 180u);
  EXPECT_TRUE(small->is_keyframe);
  auto big = render_diagnostic_jpeg(5000, 5000, 0, true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 1280u);
  EXPECT_EQ(big->height, 720u);

  // Bar at x = (tick × 7) mod W around the middle row; colour by mode.
  auto diag = render_diagnostic_jpeg(960, 540, 100, true);
  auto denied = render_diagnostic_jpeg(960, 540, 100, false);
  ASSERT_TRUE(diag && denied);
  auto d = decode(diag->jpeg);
  auto n = decode(denied->jpeg);
  ASSERT_EQ(d.width, 960u);
  ASSERT_EQ(d.height, 540u);
  // Tick 100 puts the bar at 700 mod 960 = 700, and row 270 is the middle of 540. The tolerance is
  // wider here than for the background, since JPEG smears the edges of a narrow bar.
  expect_near_rgb(pixel(d, 700, 270), 46, 211, 196, 12);
  expect_near_rgb(pixel(n, 700, 270), 240, 165, 50, 12);
  // Background: R = (1 − y/H)·18 + 12, G = (1 − 0.5·x/W)·42 + 30, B = (1 − 0.4·y/H)·75 + 56.
  expect_near_rgb(pixel(d, 0, 0), 30, 72, 131, 6);
  // At x = 900, y = 500 the formulas give about 13.3, 52.3 and 103.2.
  expect_near_rgb(pixel(d, 900, 500), 13, 52, 103, 6);
  expect_near_rgb(pixel(d, 700, 100), 26, 56, 125, 6);  // bar rows only
  EXPECT_NE(diag->hash, denied->hash);
  // One tick moves the bar by 7 pixels, which has to be enough to change the hash. The next line
  // shows that the same arguments give the same picture again.
  EXPECT_NE(diag->hash, render_diagnostic_jpeg(960, 540, 101, true)->hash);
  EXPECT_EQ(diag->hash, render_diagnostic_jpeg(960, 540, 100, true)->hash);
  // (tick × 7) wraps in 32 bits.
  EXPECT_EQ(render_diagnostic_jpeg(960, 540, 0x1'0000'0000ull + 100, true)->hash, diag->hash);
}

// A fake capture tool: a real script that records its arguments, its DISPLAY and its output
// folder's mode, then does what the test asks.
class CaptureToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // folders. Leftovers under the same name are removed before use.
    dir_ = fs::temp_directory_path() /
           ("tw-media-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    tool_.command = dir_ / "capture-tool";
    // The tool's private folders are created under this directory, so a test can tell that they
    // were cleaned up by finding it empty.
    tool_.temp_root = dir_ / "tmp";
    // The order of registration matters: display 7 is first and display 9 second in the list, and
    // the tool is given that position, not the id.
    source_.add_display(display(7, "Main", 0, 2560, 1600, true),
                        BgraImage::solid(2560, 1600, 200, 100, 50, 16));
    source_.add_display(display(9, "Side", 2560, 640, 480, false),
                        BgraImage::solid(640, 480, 10, 20, 30));
    source_.set_tool_environment({"DISPLAY=:77"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static protocol::DisplayInfo display(std::uint32_t id, std::string name, std::int32_t x,
                                       std::uint32_t w, std::uint32_t h, bool primary) {
    protocol::DisplayInfo d;
    d.id = id;
    d.name = std::move(name);
    d.origin_x = x;
    d.width = w;
    d.height = h;
    d.is_primary = primary;
    return d;
  }

  // `action` runs with $out set to the output path.
  void write_tool(const std::string& action) {
    std::ofstream f(tool_.command);
    // The loop leaves the last argument in $out, which is the output path. The records are written
    // before `action` runs, so they exist even when the action fails or kills the shell.
    f << "#!/bin/sh\nfor a; do out=$a; done\n"
      << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
      << "echo \"$DISPLAY\" > '" << (dir_ / "env").string() << "'\n"
      << "stat -c %a \"$(dirname \"$out\")\" > '" << (dir_ / "mode").string() << "'\n"
      << action << "\n";
    // Closing flushes the script and ends the write access; Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    fs::permissions(tool_.command, fs::perms::owner_all);
  }

  void write_picture(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                     std::uint8_t b) {
    base::Bytes rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = r;
      rgb[i + 1] = g;
      rgb[i + 2] = b;
    }
    auto jpeg = encode_rgb_to_jpeg(w, h, rgb, 90).value();
    // The temporary stream is closed at the end of the statement, so the picture is complete on
    // disk before a tool copies it.
    std::ofstream(dir_ / "picture.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  }

  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name);
    // A file that does not exist reads as an empty string, so a comparison with expected text
    // fails instead of throwing.
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // The script writes `args` on every run, so the file's existence shows that it was started at
  // some point since SetUp or since the file was last removed.
  bool tool_ran() { return fs::exists(dir_ / "args"); }
  bool temp_empty() { return fs::is_empty(dir_ / "tmp"); }
  std::string copy_picture() { return "cp '" + (dir_ / "picture.jpg").string() + "' \"$out\""; }

  fs::path dir_;
  CaptureToolConfig tool_;
  MemoryScreenSource source_;
};

TEST_F(CaptureToolTest, SourceImageIsConvertedAndDownscaled) {
  // A tool that can only fail: if the capture fell back to it, the result would be an error
  // instead of a picture.
  write_tool("exit 1");
  auto main = capture_live_rgb(source_, tool_, 0, 1280);
  ASSERT_TRUE(main) << main.error().message();
  EXPECT_EQ(main->width, 1280u);
  EXPECT_EQ(main->height, 800u);
  EXPECT_FALSE(main->plain_jpeg_only);
  EXPECT_EQ(main->rgb.size(), 1280u * 800 * 3);
  expect_near_rgb(main->rgb.data() + main->rgb.size() - 3, 200, 100, 50, 0);

  auto side = capture_live_rgb(source_, tool_, 9, 1280);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->width, 640u);
  expect_near_rgb(side->rgb.data(), 10, 20, 30, 0);
  EXPECT_FALSE(tool_ran());
}

TEST_F(CaptureToolTest, NoPermissionFailsAtOnceWithoutTheTool) {
  // Tool and picture would both work and the size matches the main display, so the missing
  // permission is the only thing that can make this capture fail.
  write_tool(copy_picture());
  write_picture(2560, 1600, 1, 2, 3);
  source_.set_permitted(false);
  auto r = capture_live_rgb(source_, tool_, 0, 1280);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MediaError::Kind::permission_denied);
  EXPECT_EQ(r.error().text(), kPermissionText);
  EXPECT_EQ(source_.capture_calls(), 0);
  EXPECT_FALSE(tool_ran());
}

TEST_F(CaptureToolTest, FallbackRunsTheToolForTheRequestedDisplayInAPrivateFolder) {
  write_tool(copy_picture());
  write_picture(640, 480, 90, 160, 30);
  // The display stays listed but has no image, which is what sends the capture to the tool.
  source_.set_image(9, std::nullopt);
  auto r = capture_live_rgb(source_, tool_, 9, 320);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->width, 320u);
  EXPECT_EQ(r->height, 240u);
  // The centre pixel (160, 120) of the 320 × 240 result, with slack for the JPEG the picture came
  // through.
  expect_near_rgb(r->rgb.data() + 3 * (120 * 320 + 160), 90, 160, 30, 6);

  std::string args = read("args");
  EXPECT_TRUE(args.starts_with("-x\n-t\njpg\n-D\n2\n")) << args;
  // The first "2" followed by a line break is the value of -D; the output path comes right after
  // it, and the next line cuts off its final line break.
  fs::path out = args.substr(args.find("2\n") + 2);
  out = out.string().substr(0, out.string().size() - 1);
  EXPECT_EQ(out.parent_path().parent_path(), tool_.temp_root);
  EXPECT_TRUE(out.parent_path().filename().string().starts_with("tarnwick-cap-"));
  EXPECT_TRUE(
      out.filename().string().starts_with("tarnwick-cap-" + std::to_string(::getpid()) + "-"));
  // The script noted the mode while it was running, because the folder no longer exists once the
  // capture has returned.
  EXPECT_EQ(read("mode"), "700\n");
  EXPECT_EQ(read("env"), ":77\n");
  EXPECT_TRUE(temp_empty());

  // The main display is asked for by its place in the list too; its size is not checked.
  write_picture(1000, 500, 1, 2, 3);
  // The 1000 × 500 picture does not match the 2560 × 1600 display, yet it is accepted for id 0.
  source_.set_image(7, std::nullopt);
  auto m = capture_live_rgb(source_, tool_, 0, 0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->width, 1000u);
  EXPECT_TRUE(read("args").starts_with("-x\n-t\njpg\n-D\n1\n"));
}

TEST_F(CaptureToolTest, FallbackNeverPassesAnotherDisplayOffAsTheRequestedOne) {
  write_tool(copy_picture());
  write_picture(2560, 1600, 1, 2, 3);  // what a tool that ignores -D returns: the main display
  source_.set_image(9, std::nullopt);
  auto r = capture_live_rgb(source_, tool_, 9, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MediaError::Kind::capture);
  EXPECT_EQ(r.error().text(), "screencapture picture is 2560x1600, display 9 is 640x480");

  // Without removing the record of the first run, tool_ran() below could not show that the unknown
  // id was turned down before the tool was started.
  std::filesystem::remove(dir_ / "args");
  auto unknown = capture_live_rgb(source_, tool_, 12345, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "display 12345 not found");
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(temp_empty());
}

TEST_F(CaptureToolTest, ToolFailuresAndTheirTexts) {
  source_.set_image(7, std::nullopt);
  struct Case {
    std::string action;
    MediaError::Kind kind;
    std::string text_prefix;
  };
  // The first action leaves a partial file and exits with 3, and the status decides before the
  // file is read. Death by signal is reported like a non-zero exit. Success without a file is a
  // read error, and a file that is not a JPEG is the one case of kind `image`.
  const Case cases[] = {
      {"echo partial > \"$out\"; exit 3", MediaError::Kind::capture,
       "screencapture exited with non-zero status"},
      {"kill -KILL $$", MediaError::Kind::capture, "screencapture exited with non-zero status"},
      {"exit 0", MediaError::Kind::capture, "read screencapture output: "},
      {"echo 'not a jpeg' > \"$out\"", MediaError::Kind::image, "decode screencapture jpeg: "},
  };
  for (const auto& c : cases) {
    write_tool(c.action);
    auto r = capture_live_rgb(source_, tool_, 0, 1280);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().kind(), c.kind) << c.action;
    // Only the start is compared, as the rest of some texts comes from the system or the JPEG
    // decoder.
    EXPECT_TRUE(r.error().text().starts_with(c.text_prefix)) << r.error().text();
    EXPECT_TRUE(temp_empty()) << c.action;
  }

  tool_.command = dir_ / "missing-tool";
  auto missing = capture_live_rgb(source_, tool_, 0, 1280);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "screencapture launch failed: No such file or directory");

  // An empty path means that no tool is configured, which has its own text, different from a path
  // that does not exist.
  tool_.command.clear();
  auto none = capture_live_rgb(source_, tool_, 0, 1280);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "screencapture launch failed: no capture command configured");

  // The path has to be restored before write_tool(), which writes the script to tool_.command.
  tool_.command = dir_ / "capture-tool";
  tool_.timeout = std::chrono::milliseconds(300);
  write_tool("sleep 30");
  auto slow = capture_live_rgb(source_, tool_, 0, 1280);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "screencapture timed out after 300 ms");
  // The folder must also be gone when the tool had to be stopped after 300 ms of its 30-second
  // sleep.
  EXPECT_TRUE(temp_empty());
}

}  // namespace
}  // namespace tarnwick::media
