#pragma once
// Bodies of the media fuzz targets, shared by the libFuzzer programs (codec_fuzz.cpp,
// jpeg_fuzz.cpp) and the short sanitizer runs in fuzz_smoke_test.cpp. Aborts (a finding) when an
// invariant breaks.
#include <cstdint>
#include <cstdlib>

#include "media/capture.hpp"
#include "media/codec.hpp"
#include "media/jpeg.hpp"

namespace tarnwick::media::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A compositor holding a 128 × 96 picture at frame id 1.
inline const IncrementalJpegCompositor& based_compositor() {
  static const IncrementalJpegCompositor base = [] {
    base::Bytes rgb(128 * 96 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i / 7);
    IncrementalJpegCompositor c;
    auto key = live_capture::encode_rgb_to_jpeg(128, 96, rgb, 80);
    check(key.has_value());
    check(c.apply_frame(1, 128, 96, *key, 76).has_value());
    return c;
  }();
  return base;
}

// Any bytes as the next frame's payload: a failure leaves the picture and the frame id as they
// were; a success keeps a consistent picture. The viewer shows a keyframe as soon as
// keyframe_size() accepts it, before apply_frame decodes it: a payload it turns down never
// decodes, and one that decodes has the size it gave. Returns 1 when the payload was applied.
inline int compositor_apply(const std::uint8_t* data, std::size_t size) {
  IncrementalJpegCompositor c = based_compositor();
  const base::Bytes before = c.composed();
  const base::ByteView payload(data, size);
  const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
  const auto key = IncrementalJpegCompositor::keyframe_size(payload);
  check(jpeg || !key);
  auto r = c.apply_frame(2, 0, 0, payload, 76);
  if (jpeg && r && *r) check(key && key->width == c.width() && key->height == c.height());
  if (jpeg && !key) check(!r);
  if (!r) {
    check(c.composed() == before);
    check(c.last_frame_id() == 1u);
    check(c.base_valid());
    return 0;
  }
  if (!*r) {
    check(!c.base_valid());
    return 0;
  }
  check(c.composed().size() == std::size_t{c.width()} * c.height() * 3);
  check((*r)->width == c.width() && (*r)->height == c.height());
  check(c.last_frame_id() == 2u);
  return 1;
}

// Any bytes as a whole-picture JPEG of 512 × 512 (large enough to be decoded in pieces when it
// has a restart marker per block row): a failure is reported, never a crash. Returns 1 when
// decoded.
inline constexpr std::uint32_t kDecodeSide = 512;
inline int jpeg_decode(const std::uint8_t* data, std::size_t size) {
  const base::ByteView file(data, size);
  auto dims = jpeg::read_size(file);
  if (!dims || dims->width != kDecodeSide || dims->height != kDecodeSide) return 0;
  thread_local base::Bytes out(std::size_t{kDecodeSide} * kDecodeSide * 3);
  return jpeg::decode_rgb_into(file, out.data(), kDecodeSide, kDecodeSide, kDecodeSide * 3) ? 1 : 0;
}

}  // namespace tarnwick::media::fuzz
