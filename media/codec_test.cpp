/*
 * Drives the encoder, the compositor and the tile merging with synthetic pictures and compares the
 * results with hand-worked rectangles, payload bytes and pixels. Pictures come from Frame, go
 * through the encode helper into TWJ1 or JPEG payloads, and in the round trip on into a compositor
 * whose picture is measured against the source. Both codec objects carry state from call to call,
 * so the order of calls within a test is part of what it checks: a reference picture must exist
 * before an incremental payload can, and frame ids must follow each other. The compositor's error
 * tests build payloads by hand, so that one field at a time can be wrong.
 */
#include "media/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "media/capture.hpp"
#include "media/jpeg.hpp"

namespace tarnwick::media {
namespace {

using live_capture::coalesce_dirty_tiles;
using protocol::DirtyRect;

// A packed RGB picture with three bytes per pixel and no padding between rows, so rgb holds
// exactly width × height × 3 bytes.
struct Frame {
  std::uint32_t width, height;
  base::Bytes rgb;

  // A smooth picture (small JPEG error) that differs per seed.
  static Frame gradient(std::uint32_t w, std::uint32_t h, int seed = 0) {
    Frame f{w, h, base::Bytes(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        auto* p = f.at(x, y);
        // The casts keep the low eight bits, so on a 1920-pixel frame red falls from 255 back to 0
        // at x = 1024. Blue is the same everywhere, 128 for seed 0, so painting a block with any
        // value but 128 changes every pixel in it.
        p[0] = std::uint8_t(x / 4 + seed);
        p[1] = std::uint8_t(y / 4 + 2 * seed);
        p[2] = std::uint8_t(128 + seed);
      }
    }
    return f;
  }
  // Points at the red byte of a pixel. Nothing is range-checked, so x and y must lie inside the
  // frame.
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
    return rgb.data() + (std::size_t{y} * width + x) * 3;
  }
  // Paints a tile-aligned block of tiles with a colour.
  void paint(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    // Both ends are clipped to the frame, so a block may hang over the right or bottom edge: on a
    // 100-pixel-wide frame the tile at x = 64 is painted 36 pixels wide. The corner need not lie
    // on a tile boundary.
    for (std::uint32_t j = y; j < std::min(height, y + h); ++j) {
      for (std::uint32_t i = x; i < std::min(width, x + w); ++i) std::memset(at(i, j), v, 3);
    }
  }
  // Takes tile indices, not pixels; the 64 must stay equal to kTileSize or the expected rectangles
  // no longer match.
  void tile(std::uint32_t tx, std::uint32_t ty, std::uint8_t v) {
    paint(tx * 64, ty * 64, 64, 64, v);
  }
};

// Little-endian reads, as TWJ1 stores its fields. They do not check the length, so callers assert
// the payload size first.
std::uint32_t u16(const base::Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t u32(const base::Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because a value of 128 or more shifted
  // by 24 does not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// For calls that must produce a frame: an error and an "unchanged" answer both fail the test, and
// an empty frame is returned so that it can run on. The const frame selects the copying overload,
// so the caller's pixels stay usable for the next step.
EncodedVideoFrame encode(IncrementalJpegEncoder& enc, const Frame& f, bool force = false,
                         std::uint32_t interval = 60) {
  auto r = enc.encode_rgb_frame(f.width, f.height, f.rgb, 70, force, interval);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r && *r) << "expected a frame";
  return r && *r ? **r : EncodedVideoFrame{};
}

TEST(Coalesce, RunsMergeVerticallyAndExtraRectsMergeByLeastWaste) {
  // The flags in dirty are row-major, columns × rows of them, while width and height are in pixels
  // and may end inside the last tile.
  struct Case {
    std::uint32_t columns, rows;
    std::vector<std::uint8_t> dirty;
    std::uint32_t width, height;
    std::vector<DirtyRect> want;
  };
  // clang-format off
  const Case cases[] = {
      // One 2×2 block: one rectangle.
      {4, 4, {0,0,0,0, 0,1,1,0, 0,1,1,0, 0,0,0,0}, 256, 256, {{64, 64, 128, 128}}},
      // A run that stops extending is written out after its row; the extended one at the end.
      {3, 2, {1,0,1, 0,0,1}, 192, 128, {{0, 0, 64, 64}, {128, 0, 64, 128}}},
      // Different column spans never merge vertically.
      {3, 2, {1,1,0, 1,0,0}, 192, 128, {{0, 0, 128, 64}, {0, 64, 64, 64}}},
      // Partial last tiles are cut to the frame.
      {2, 2, {0,0, 0,1}, 100, 70, {{64, 64, 36, 6}}},
      // Nine runs in one row: the first pair with the least waste (columns 0 and 2) merges;
      // the removals move the list's last elements into their places.
      {17, 2, {1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}, 1088, 128,
       {{896, 0, 64, 64}, {1024, 0, 64, 64}, {256, 0, 64, 64}, {384, 0, 64, 64},
        {512, 0, 64, 64}, {640, 0, 64, 64}, {768, 0, 64, 64}, {0, 0, 192, 64}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Comparing the vectors also pins the order of the rectangles, which is the order they take in
    // the payload.
    EXPECT_EQ(coalesce_dirty_tiles(c.dirty, c.columns, c.rows, c.width, c.height), c.want)
        << c.columns << "x" << c.rows;
  }

  // A merged box swallows every rectangle it comes to overlap.
  // clang-format off
  std::vector<std::uint8_t> many = {
      1,0,1,0,1,0,1,0,1,
      0,0,0,0,0,0,0,0,0,
      1,0,1,0,1,0,1,0,1};
  // clang-format on
  auto rects = coalesce_dirty_tiles(many, 9, 3, 576, 192);
  // The grid has ten separate dirty tiles, five in row 0 and five in row 2, so merging is needed
  // to get down to eight.
  EXPECT_LE(rects.size(), 8u);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      const auto &a = rects[i], &b = rects[j];
      // Strict comparisons make the rectangles half-open: one spanning 0 to 64 and one starting at
      // 64 touch but do not overlap.
      bool overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                     b.y < a.y + a.height;
      EXPECT_FALSE(overlap) << i << " " << j;
    }
  }
  std::uint64_t covered = 0;
  // With no overlaps the sum is the true covered area, which cannot be less than the ten dirty
  // tiles, 10 × 4096 = 40,960 pixels.
  for (const auto& r : rects) covered += std::uint64_t{r.width} * r.height;
  EXPECT_GE(covered, 10u * 64 * 64);
}

TEST(Encoder, FirstFrameIsKeyframeAndUnchangedFramesSendNothing) {
  IncrementalJpegEncoder enc;
  Frame f = Frame::gradient(100, 70);
  auto key = encode(enc, f);
  EXPECT_TRUE(key.is_keyframe);
  EXPECT_TRUE(key.dirty_rects.empty());
  EXPECT_EQ(key.payload[0], 0xFF);
  EXPECT_EQ(key.payload[1], 0xD8);
  EXPECT_EQ(key.width, 100u);

  auto same = enc.encode_rgb_frame(100, 70, f.rgb, 70, false, 60);
  ASSERT_TRUE(same);
  // The call succeeded but holds no frame; the outer result and the inner optional are checked
  // separately. Such a call does not advance the keyframe counter either.
  EXPECT_FALSE(*same);
  EXPECT_EQ(enc.frames_since_keyframe(), 0u);

  // Bottom-right pixel of a 2 × 2 tile frame.
  f.at(99, 69)[0] ^= 0xFF;
  auto inc = encode(enc, f);
  EXPECT_FALSE(inc.is_keyframe);
  // One changed byte sends its whole tile, cut to the frame: tile (1, 1) starts at 64, leaving 100
  // - 64 = 36 by 70 - 64 = 6 pixels.
  ASSERT_EQ(inc.dirty_rects, (std::vector<DirtyRect>{{64, 64, 36, 6}}));
  const auto& p = inc.payload;
  // Ten header bytes and twelve for one rectangle make 22, so the fixed-offset reads below stay in
  // bounds.
  ASSERT_GE(p.size(), 22u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "TWJ1");
  EXPECT_EQ(u16(p, 4), 100u);
  EXPECT_EQ(u16(p, 6), 70u);
  EXPECT_EQ(u16(p, 8), 1u);
  EXPECT_EQ(u16(p, 10), 64u);
  EXPECT_EQ(u16(p, 12), 64u);
  EXPECT_EQ(u16(p, 14), 36u);
  EXPECT_EQ(u16(p, 16), 6u);
  const std::uint32_t len = u32(p, 18);
  ASSERT_EQ(p.size(), 22u + len);
  // The crop's own JPEG header must agree with its record, since the compositor refuses a payload
  // where the two differ.
  auto size = jpeg::read_size(base::ByteView(p).subspan(22));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 36u);
  EXPECT_EQ(size->height, 6u);
  EXPECT_EQ(enc.frames_since_keyframe(), 1u);
  // The incremental frame has become the reference, so sending the same pixels again yields
  // nothing.
  EXPECT_FALSE(*enc.encode_rgb_frame(100, 70, f.rgb, 70, false, 60));
}

TEST(Encoder, KeyframeRules) {
  // 5 × 4 tiles: 11 dirty tiles make a keyframe, 10 an incremental payload.
  for (int dirty : {10, 11}) {
    IncrementalJpegEncoder enc;
    Frame f = Frame::gradient(320, 256);
    encode(enc, f);
    // Fills tiles row by row: 10 makes two full rows of five (50 %), and 11 adds the first tile of
    // the third row (55 %).
    for (int t = 0; t < dirty; ++t) f.tile(t % 5, t / 5, 1);
    auto out = encode(enc, f);
    EXPECT_EQ(out.is_keyframe, dirty == 11) << dirty;
  }

  // The 61st changed frame after a keyframe is a keyframe when the interval is 60.
  IncrementalJpegEncoder enc;
  Frame f = Frame::gradient(256, 256);
  encode(enc, f);
  for (int i = 1; i <= 61; ++i) {
    // The colour is different each time, so every pass really changes a tile; an unchanged frame
    // would yield nothing and not count towards the interval. One tile of 16 is far too little to
    // cause a keyframe by area.
    f.tile(i % 4, 0, std::uint8_t(i));
    auto out = encode(enc, f);
    EXPECT_EQ(out.is_keyframe, i == 61) << i;
  }
  EXPECT_EQ(enc.frames_since_keyframe(), 0u);

  // Forced, resized.
  EXPECT_TRUE(encode(enc, f, true).is_keyframe);
  // Half the width of the previous frame, so there is no comparable reference and a keyframe is
  // due without being forced.
  Frame g = Frame::gradient(128, 256);
  EXPECT_TRUE(encode(enc, g).is_keyframe);
  EXPECT_FALSE(*enc.encode_rgb_frame(g.width, g.height, g.rgb, 70, false, 60));

  // 9 of 17 tiles is under 55 %, but the merge that brings them to 8 rectangles adds a tile:
  // 10 of 17 tiles' area is covered, their bounding box is the whole frame, so a keyframe.
  IncrementalJpegEncoder wide;
  Frame w = Frame::gradient(1088, 64);
  encode(wide, w);
  for (int c = 0; c < 17; c += 2) w.tile(c, 0, 9);
  // The shares are 9 / 17 = 53 % before the merge and 10 / 17 = 59 % after it, on either side of
  // the limit.
  EXPECT_TRUE(encode(wide, w).is_keyframe);
  // The same pattern on a frame twice as tall stays incremental.
  IncrementalJpegEncoder tall;
  Frame t = Frame::gradient(1088, 128);
  encode(tall, t);
  for (int c = 0; c < 17; c += 2) t.tile(c, 0, 9);
  // Now there are 34 tiles: the merged rectangles cover 10 of them (29 %) and their bounding box
  // 17 (50 %).
  EXPECT_FALSE(encode(tall, t).is_keyframe);
}

TEST(Encoder, NinePatchesBecomeEightRectsInPayloadOrder) {
  IncrementalJpegEncoder enc;
  Frame f = Frame::gradient(1088, 128);
  encode(enc, f);
  for (int c = 0; c < 17; c += 2) f.tile(c, 0, std::uint8_t(c * 10));
  auto out = encode(enc, f);
  ASSERT_FALSE(out.is_keyframe);
  // Nine single tiles are one too many, so columns 0 and 2 merge into a box 192 wide. Taking out
  // column 2 moves the last entry, 1024, into its place; taking out column 0 moves 896 to the
  // front; the merged box is appended at the end.
  const std::vector<DirtyRect> want = {{896, 0, 64, 64}, {1024, 0, 64, 64}, {256, 0, 64, 64},
                                       {384, 0, 64, 64}, {512, 0, 64, 64},  {640, 0, 64, 64},
                                       {768, 0, 64, 64}, {0, 0, 192, 64}};
  EXPECT_EQ(out.dirty_rects, want);
  const auto& p = out.payload;
  EXPECT_EQ(u16(p, 8), 8u);
  std::size_t at = 10;
  for (const auto& r : want) {
    // Stops the test before the field reads can run past the payload if an earlier length was
    // wrong.
    ASSERT_LE(at + 12, p.size());
    EXPECT_EQ((DirtyRect{u16(p, at), u16(p, at + 2), u16(p, at + 4), u16(p, at + 6)}), r);
    at += 12 + u32(p, at + 8);
  }
  // Each step skips 12 header bytes plus the stated JPEG length, so landing exactly on the end
  // shows that the lengths add up and nothing trails the last crop.
  EXPECT_EQ(at, p.size());
}

TEST(Encoder, BadFramesAndHugeSizes) {
  IncrementalJpegEncoder enc;
  Frame f = Frame::gradient(64, 64);
  encode(enc, f);
  auto zero = enc.encode_rgb_frame(0, 64, f.rgb, 70, false, 60);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), MediaError::invalid_frame(0, 64, f.rgb.size()));
  // A 64 × 64 frame needs 12,288 bytes and only 100 are given.
  auto shorter = enc.encode_rgb_frame(64, 64, base::ByteView(f.rgb).first(100), 70, false, 60);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind(), MediaError::Kind::invalid_frame);
  // A header whose byte count wraps around 64 bits to 26 is still far larger than 26 bytes.
  auto wrapped =
      enc.encode_rgb_frame(2007567422u, 3062868337u, base::ByteView(f.rgb).first(26), 70, true, 60);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), MediaError::invalid_frame(2007567422u, 3062868337u, 26));
  // The failures left the reference picture alone.
  EXPECT_FALSE(*enc.encode_rgb_frame(64, 64, f.rgb, 70, false, 60));

  // 65,536 pixels wide never goes incremental (TWJ1 sizes are 16-bit): every frame is a keyframe
  // attempt, which a baseline JPEG cannot hold either.
  base::Bytes wide(65536 * 3, 5);
  // The same frame is tried twice: a failed attempt must not become the reference, or the second
  // call would report "unchanged" instead of the error. Stored in 16 bits, a width of 65,536 would
  // read as 0.
  for (int i = 0; i < 2; ++i) {
    auto r = enc.encode_rgb_frame(65536, 1, wide, 70, false, 60);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MediaError::Kind::image);
    EXPECT_TRUE(r.error().text().starts_with("JPEG encode failed: ")) << r.error().text();
  }
}

// Average difference per colour byte, in levels from 0 to 255. The bytes are promoted to int
// before the subtraction, so 3 - 5 gives -2 and not 254. The first picture must not be empty, as
// its size is the divisor.
double mean_abs_diff(const base::Bytes& a, const base::Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(a[i] - b[i]);
  return sum / double(a.size());
}

// The buffer is sized for the expected picture, with rows of w × 3 bytes. The parameter does not
// hide the jpeg namespace, because a name before :: is looked up without regard to variables.
base::Bytes decode_all(const base::Bytes& jpeg, std::uint32_t w, std::uint32_t h) {
  base::Bytes out(std::size_t{w} * h * 3);
  EXPECT_TRUE(jpeg::decode_rgb_into(jpeg, out.data(), w, h, w * 3));
  return out;
}

TEST(Compositor, EncodeComposeRoundTripReproducesThePicture) {
  IncrementalJpegEncoder enc;
  IncrementalJpegCompositor comp;
  Frame f = Frame::gradient(400, 300);
  std::uint64_t id = 1;
  auto key = encode(enc, f);
  auto first = comp.apply_frame(id, 400, 300, key.payload, 76);
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->recomposed);
  EXPECT_EQ((*first)->jpeg, key.payload);
  EXPECT_EQ((*first)->width, 400u);

  for (int step = 1; step <= 12; ++step) {
    // The remainders keep the 50 × 40 block inside the frame, while its corner moves freely across
    // tile borders. Step 1 paints x 37 to 86 and y 23 to 62, which touches two tiles.
    f.paint((step * 37) % 350, (step * 23) % 250, 50, 40, std::uint8_t(step * 20));
    auto out = encode(enc, f);
    auto composed = comp.apply_frame(++id, 400, 300, out.payload, 76);
    ASSERT_TRUE(composed) << composed.error().message();
    ASSERT_TRUE(*composed);
    EXPECT_EQ((*composed)->recomposed, !out.is_keyframe);
    EXPECT_LT(mean_abs_diff(comp.composed(), f.rgb), 3.0) << step;
    // The composed picture has been through JPEG once, in the encoder's crops. A recomposed output
    // file is coded a second time, so its limit is looser than the one above.
    EXPECT_LT(mean_abs_diff(decode_all((*composed)->jpeg, 400, 300), f.rgb), 5.0) << step;
    // Only changed rows are coded again, yet the picture reads as the whole one coded afresh.
    if ((*composed)->recomposed) {
      // Quality 76 lies inside the 65 to 85 clamp, so both files use the same setting. Decoded
      // pixels are compared, and must match exactly, because the two files need not be equal byte
      // for byte.
      auto whole = jpeg::encode_rgb(comp.composed().data(), 400, 300, 400 * 3, 76);
      ASSERT_TRUE(whole);
      EXPECT_EQ(decode_all((*composed)->jpeg, 400, 300), decode_all(*whole, 400, 300)) << step;
    }
  }
  EXPECT_EQ(comp.last_frame_id(), id);
}

// Gives each test its own compositor holding a 128 × 128 picture as frame 10, so the next
// incremental frame has to be 11.
class CompositorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Frame::gradient(128, 128);
    auto key = live_capture::encode_rgb_to_jpeg(128, 128, base_.rgb, 90).value();
    // A metadata size of 0 × 0 states no size and is accepted with a keyframe of any dimensions
    // the header allows.
    ASSERT_TRUE(comp_.apply_frame(10, 0, 0, key, 76).value());
  }

  // Builds the ten-byte TWJ1 header. The count is only a claim and need not match the records that
  // follow.
  static base::Bytes header(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
    base::Bytes p = {'T', 'W', 'J', '1'};
    for (auto v : {w, h, n}) {
      p.push_back(std::uint8_t(v));
      p.push_back(std::uint8_t(v >> 8));
    }
    return p;
  }
  // Appends one rectangle record. Passing len makes the length field lie while the real JPEG bytes
  // are still appended whole.
  static void record(base::Bytes& p, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h, const base::Bytes& jpeg,
                     std::optional<std::uint32_t> len = {}) {
    for (auto v : {x, y, w, h}) {
      p.push_back(std::uint8_t(v));
      p.push_back(std::uint8_t(v >> 8));
    }
    std::uint32_t l = len.value_or(std::uint32_t(jpeg.size()));
    // Lowest byte first: a length of 300 is written as 44, 1, 0, 0.
    for (int s = 0; s < 32; s += 8) p.push_back(std::uint8_t(l >> s));
    p.insert(p.end(), jpeg.begin(), jpeg.end());
  }
  // A plain grey picture decodes to nearly the value given, which lets tests tell by a single
  // pixel which record was pasted.
  static base::Bytes solid_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return live_capture::encode_rgb_to_jpeg(w, h, base::Bytes(std::size_t{w} * h * 3, v), 90)
        .value();
  }

  Frame base_;
  IncrementalJpegCompositor comp_;
};

TEST_F(CompositorTest, BadRecordsLeaveThePictureUntouched) {
  const base::Bytes good = solid_jpeg(64, 64, 200);
  struct Case {
    std::string name;
    base::Bytes payload;
    std::string error;
  };
  std::vector<Case> cases;
  // Here n is the count claimed in the header, and fill adds whatever follows the first record, so
  // each case breaks the payload only after one valid rectangle.
  auto with = [&](std::uint32_t n, auto&& fill) {
    base::Bytes p = header(128, 128, n);
    record(p, 0, 0, 64, 64, good);  // a good record first: must not be pasted either
    fill(p);
    return p;
  };
  // Nine bytes, one short of the header.
  cases.push_back({"short header", base::Bytes{'T', 'W', 'J', '1', 128, 0, 128, 0, 1},
                   "truncated TWJ1 header"});
  // Eleven bytes, one short of a record's fixed part.
  cases.push_back({"short record", with(2, [](auto& p) { p.insert(p.end(), 11, 0); }),
                   "truncated TWJ1 rect header"});
  cases.push_back({"count beyond the data",
                   with(3, [&](auto& p) { record(p, 64, 0, 64, 64, good); }),
                   "truncated TWJ1 rect header"});
  // The record claims one byte more than the payload has left.
  cases.push_back({"short JPEG",
                   with(2, [&](auto& p) { record(p, 64, 0, 64, 64, good, good.size() + 1); }),
                   "truncated TWJ1 crop JPEG payload"});
  // Adding this length to an offset in 32 bits would wrap round to a small number, so the case
  // catches a bounds check written that way.
  cases.push_back({"huge length",
                   with(2, [&](auto& p) { record(p, 64, 0, 64, 64, good, 0xFFFFFFFFu); }),
                   "truncated TWJ1 crop JPEG payload"});
  // 65 + 64 = 129, one pixel past the right edge.
  cases.push_back({"right edge", with(2, [&](auto& p) { record(p, 65, 0, 64, 64, good); }),
                   "TWJ1 rect out of bounds: (65,0) 64x64 on 128x128"});
  cases.push_back({"zero width", with(2, [&](auto& p) { record(p, 0, 0, 0, 64, good); }),
                   "TWJ1 rect out of bounds: (0,0) 0x64 on 128x128"});
  // 65,535 + 64 is 65,599, but would be 63 in 16-bit arithmetic and then seem to fit in 128 rows.
  cases.push_back({"wrapping", with(2, [&](auto& p) { record(p, 0, 65535, 64, 64, good); }),
                   "TWJ1 rect out of bounds: (0,65535) 64x64 on 128x128"});
  cases.push_back({"size mismatch",
                   with(2, [&](auto& p) { record(p, 64, 64, 64, 64, solid_jpeg(63, 64, 9)); }),
                   "TWJ1 crop JPEG dimensions 63x64 mismatch header 64x64"});
  base::Bytes cut = good;
  // The record states the shortened length, so the length check passes and it is the decoder that
  // has to report the failure.
  cut.resize(cut.size() / 2);
  cases.push_back({"cut JPEG", with(2, [&](auto& p) { record(p, 64, 64, 64, 64, cut); }),
                   "TWJ1 crop JPEG decode failed: "});
  cases.push_back({"garbage JPEG",
                   with(2, [&](auto& p) { record(p, 64, 64, 64, 64, base::Bytes(40, 0xAB)); }),
                   "TWJ1 crop JPEG decode failed: "});

  const base::Bytes before = comp_.composed();
  for (const auto& c : cases) {
    // All cases run against the same compositor with the same id, which works only because a
    // refused payload leaves frame 10 as the last one.
    auto r = comp_.apply_frame(11, 128, 128, c.payload, 76);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), MediaError::Kind::payload) << c.name;
    // Only the start is compared, as decode failures append the decoder's own message.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    EXPECT_EQ(comp_.composed(), before) << c.name;
    EXPECT_TRUE(comp_.base_valid()) << c.name;
    EXPECT_EQ(comp_.last_frame_id(), 10u) << c.name;
  }

  // The same frame id still applies afterwards; overlapping records paste in order.
  base::Bytes p = header(128, 128, 2);
  record(p, 0, 0, 64, 64, good);
  record(p, 32, 0, 64, 64, solid_jpeg(64, 64, 40));
  auto ok = comp_.apply_frame(11, 128, 128, p, 76);
  ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().message());
  EXPECT_TRUE((*ok)->recomposed);
  const auto& pic = comp_.composed();
  // The second record covers x 32 to 95. Pixel (10, 10) lies only in the first and keeps 200, and
  // (40, 10) lies in both and takes the later 40.
  EXPECT_NEAR(pic[(10 * 128 + 10) * 3], 200, 3);
  EXPECT_NEAR(pic[(10 * 128 + 40) * 3], 40, 3);
  // Pixel (100, 100) is in neither rectangle, so it must be exactly equal: pasting does not touch
  // pixels outside the records.
  EXPECT_EQ(pic[(100 * 128 + 100) * 3], before[(100 * 128 + 100) * 3]);
}

TEST_F(CompositorTest, OnlyTheNextFrameOnTheSameBaseApplies) {
  const base::Bytes before = comp_.composed();
  // An empty payload with the next id re-encodes the same picture.
  auto empty = comp_.apply_frame(11, 128, 128, header(128, 128, 0), 76);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(comp_.composed(), before);
  EXPECT_LT(mean_abs_diff(decode_all((*empty)->jpeg, 128, 128), before), 3.0);

  // The empty payload above moved the compositor to frame 11, so 12 is the next id. The first two
  // cases have a wrong id, the others a right id with one wrong dimension; a metadata value of 0
  // is not compared.
  struct Case {
    std::string name;
    std::uint64_t id;
    std::uint32_t meta_w, meta_h, header_w, header_h;
  };
  const Case cases[] = {
      {"skipped id", 13, 0, 0, 128, 128},  {"same id", 11, 0, 0, 128, 128},
      {"meta width", 12, 64, 0, 128, 128}, {"meta height", 12, 0, 64, 128, 128},
      {"header size", 12, 0, 0, 128, 64},
  };
  for (const auto& c : cases) {
    // Each case works on a copy, because a mismatch invalidates the picture and would spoil the
    // cases after it.
    IncrementalJpegCompositor fresh = comp_;
    auto r = fresh.apply_frame(c.id, c.meta_w, c.meta_h, header(c.header_w, c.header_h, 0), 76);
    ASSERT_TRUE(r) << c.name;
    // A mismatch is a success without a value, the sign to ask for a keyframe, and not an error.
    EXPECT_FALSE(*r) << c.name;
    EXPECT_FALSE(fresh.base_valid()) << c.name;
    // Even the frame that would have followed is refused until a keyframe.
    EXPECT_FALSE(*fresh.apply_frame(12, 0, 0, header(128, 128, 0), 76)) << c.name;
    auto key = live_capture::encode_rgb_to_jpeg(128, 128, base_.rgb, 90).value();
    // A keyframe need not follow the last id: it jumps to 20 here, and counting goes on from
    // there.
    EXPECT_TRUE(*fresh.apply_frame(20, 0, 0, key, 76));
    EXPECT_TRUE(*fresh.apply_frame(21, 0, 0, header(128, 128, 0), 76)) << c.name;
  }

  IncrementalJpegCompositor none;
  EXPECT_FALSE(*none.apply_frame(1, 0, 0, header(128, 128, 0), 76));
}

TEST_F(CompositorTest, UnknownAndHostileKeyframes) {
  auto unknown = comp_.apply_frame(11, 0, 0, base::to_bytes("GIF89a"), 76);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unrecognized video payload format (expected JPEG or TWJ1)");
  EXPECT_FALSE(comp_.apply_frame(11, 0, 0, base::Bytes{}, 76));

  // A keyframe header claiming 60000 × 60000 is refused before any allocation.
  base::Bytes key = solid_jpeg(16, 16, 1);
  // Finds the baseline frame header, marker FF C0. After the marker come a two-byte length and one
  // precision byte, so the height is at offset 5 and the width at 7, both big-endian; 0xEA60 is
  // 60,000. The loop bound keeps all four writes inside the file.
  for (std::size_t i = 0; i + 8 < key.size(); ++i) {
    if (key[i] == 0xFF && key[i + 1] == 0xC0) {
      key[i + 5] = 0xEA;
      key[i + 6] = 0x60;
      key[i + 7] = 0xEA;
      key[i + 8] = 0x60;
      break;
    }
  }
  auto big = comp_.apply_frame(11, 0, 0, key, 76);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "JPEG keyframe decode failed: picture too large: 60000x60000");
  // The first two bytes mark it as a JPEG, so it gets past the format check that stopped the GIF
  // and fails in the keyframe path.
  base::Bytes broken = {0xFF, 0xD8, 0xFF, 0x00};
  auto bad = comp_.apply_frame(11, 0, 0, broken, 76);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("JPEG keyframe decode failed: "));
  // The base survived both.
  EXPECT_TRUE(*comp_.apply_frame(11, 0, 0, header(128, 128, 0), 76));
}

}  // namespace
}  // namespace tarnwick::media

namespace tarnwick::media {
namespace {

TEST(Encoder, TakingTheFrameGivesTheSameStreamAsCopyingIt) {
  IncrementalJpegEncoder copying, taking;
  Frame f = Frame::gradient(300, 200);
  base::Bytes last;
  for (int step = 0; step < 8; ++step) {
    // Seed 9 shifts red and blue by 9 and green by 18, so every pixel differs from the previous
    // frame.
    if (step == 3) f = Frame::gradient(300, 200, 9);  // most of the screen: a keyframe
    // Steps 0 and 5 paint nothing; step 5 therefore repeats the frame of step 4, and both encoders
    // must report it as unchanged.
    if (step > 0 && step != 5) f.paint(step * 30, step * 20, 40, 30, std::uint8_t(step * 25));
    auto a = copying.encode_rgb_frame(300, 200, f.rgb, 70, false, 60);
    base::Bytes owned = f.rgb;
    owned.resize(owned.size() + 7);  // a longer buffer than the frame is fine
    // The buffer is read again after the move on purpose: on success the encoder hands its
    // previous reference back through it.
    auto b = taking.encode_rgb_frame(300, 200, std::move(owned), 70, false, 60);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->has_value(), b->has_value()) << step;
    if (!*a) continue;
    // The frame was taken; the old reference came back for reuse.
    EXPECT_EQ(owned.size(), step == 0 ? 0u : 300u * 200 * 3) << step;
    if (step > 0) {
      // The returned buffer must hold the last frame that was sent, byte for byte and without the
      // seven extra bytes. The first frame has no predecessor, so it is left out.
      EXPECT_EQ(owned, last) << step;
    }
    last = f.rgb;
    EXPECT_EQ((*a)->payload, (*b)->payload) << step;
    EXPECT_EQ((*a)->is_keyframe, (*b)->is_keyframe) << step;
  }
}

// A full-size frame is scanned in bands on several cores: changes in the first, a middle and the
// last (partial) tile row and column are all found, and nothing else.
TEST(Encoder, ScansLargeFramesInBands) {
  IncrementalJpegEncoder enc;
  Frame f = Frame::gradient(1920, 1080);
  ASSERT_TRUE(encode(enc, f).is_keyframe);
  // A change of one level in one channel is enough to mark a tile, since pixels are compared
  // exactly.
  f.at(0, 0)[2] ^= 1;
  f.at(1919, 1079)[0] ^= 1;
  f.tile(15, 8, 9);
  // Row 575 is the last of tile row 8 (512 to 575) and 700 / 64 gives column 10, hence the
  // rectangle at (640, 512). It is not next to column 15, so the two stay separate.
  f.at(700, 575)[1] ^= 0x80;
  auto inc = encode(enc, f);
  ASSERT_FALSE(inc.is_keyframe);
  std::vector<DirtyRect> expected = {
      {0, 0, 64, 64}, {960, 512, 64, 64}, {640, 512, 64, 64}, {1856, 1024, 64, 56}};
  // Sorting by row and then column keeps the test independent of the order in which the rectangles
  // come out.
  auto sorted = [](std::vector<DirtyRect> v) {
    std::sort(v.begin(), v.end(), [](const DirtyRect& a, const DirtyRect& b) {
      return std::tie(a.y, a.x) < std::tie(b.y, b.x);
    });
    return v;
  };
  EXPECT_EQ(sorted(inc.dirty_rects), sorted(expected));
}

}  // namespace
}  // namespace tarnwick::media
