// A short, deterministic run of the compositor fuzz target: seeds plus random mutations.
// Under the sanitizer build this is the payload reader's memory-safety check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::media::fuzz {
namespace {

std::string text(const base::Bytes& b) { return {b.begin(), b.end()}; }

TEST(FuzzSmoke, CompositorApply) {
  // Seeds: a real TWJ1 payload and a keyframe from the encoder.
  base::Bytes rgb(128 * 96 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i / 7);
  IncrementalJpegEncoder enc;
  auto key = enc.encode_rgb_frame(128, 96, rgb, 60, false, 60).value().value();
  for (std::size_t i = 0; i < 64 * 3; ++i) rgb[(10 * 128) * 3 + i] ^= 0x5A;
  for (std::size_t i = 0; i < 16 * 3; ++i) rgb[(90 * 128 + 100) * 3 + i] ^= 0x33;
  auto inc = enc.encode_rgb_frame(128, 96, rgb, 60, false, 60).value().value();
  ASSERT_FALSE(inc.is_keyframe);
  ASSERT_EQ(inc.dirty_rects.size(), 2u);

  const std::vector<std::string> seeds = {text(inc.payload), text(key.payload),
                                          std::string("TWJ1\x80\x00\x60\x00\x00\x00", 10)};
  const std::vector<std::string> dictionary = {"TWJ1",
                                               std::string("\xFF\xD8", 2),
                                               std::string("\xFF\xC0", 2),
                                               std::string("\xFF\xD9", 2),
                                               std::string("\xFF\xFF\xFF\xFF", 4),
                                               std::string("\x40\x00", 2),
                                               std::string(12, '\0')};
  test_support::keep_seeds("media/codec_fuzz", seeds);
  test_support::TextMutator m(0x5EED);
  for (const auto& s : seeds) {
    EXPECT_EQ(compositor_apply(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 1);
  }
  int applied = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    const std::string s = m.mutate(seeds[m.next() % seeds.size()], dictionary);
    applied += compositor_apply(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // The mutations reach both the pasting and the refusing paths.
  EXPECT_GT(applied, 0);
  EXPECT_LT(applied, rounds);
}

TEST(FuzzSmoke, JpegDecode) {
  // Seed: a file with a restart marker per block row, which is decoded in pieces.
  // Smooth pictures, so the files stay a few KB: a gradient and a flat grey at another quality.
  const std::uint32_t side = kDecodeSide;
  base::Bytes rgb(std::size_t{side} * side * 3);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* px = &rgb[(std::size_t{y} * side + x) * 3];
      px[0] = static_cast<std::uint8_t>(x / 2);
      px[1] = static_cast<std::uint8_t>(y / 2);
      px[2] = static_cast<std::uint8_t>((x + y) / 4);
    }
  }
  auto rows = jpeg::encode_rgb(rgb.data(), side, side, std::size_t{side} * 3, 60);
  ASSERT_TRUE(rows);
  std::fill(rgb.begin(), rgb.end(), std::uint8_t{0x80});
  auto flat = jpeg::encode_rgb(rgb.data(), side, side, std::size_t{side} * 3, 90);
  ASSERT_TRUE(flat);
  const std::vector<std::string> seeds = {text(*rows), text(*flat)};
  test_support::keep_seeds("media/jpeg_fuzz", seeds);
  const std::vector<std::string> dictionary = {std::string("\xFF\xD0", 2),
                                               std::string("\xFF\xD7", 2),
                                               std::string("\xFF\xDD\x00\x04\x00\x20", 6),
                                               std::string("\xFF\xD9", 2),
                                               std::string("\x22", 1),
                                               std::string("\x11", 1),
                                               std::string(8, '\0')};
  for (const auto& s : seeds) {
    EXPECT_EQ(jpeg_decode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 1);
  }
  test_support::TextMutator m(0xDEC0);
  int decoded = 0;
  const int rounds = 1500;
  for (int round = 0; round < rounds; ++round) {
    const std::string s = m.mutate(seeds[m.next() % seeds.size()], dictionary);
    decoded += jpeg_decode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, rounds);
}

}  // namespace
}  // namespace tarnwick::media::fuzz
