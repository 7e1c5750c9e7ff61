#pragma once
// Body of the compositor fuzz target, shared by the libFuzzer program (codec_fuzz.cpp) and the
// short sanitizer run in fuzz_smoke_test.cpp. Aborts (a finding) when an invariant breaks.
#include <cstdint>
#include <cstdlib>

#include "media/capture.hpp"
#include "media/codec.hpp"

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
// were; a success keeps a consistent picture. Returns 1 when the payload was applied.
inline int compositor_apply(const std::uint8_t* data, std::size_t size) {
  IncrementalJpegCompositor c = based_compositor();
  const base::Bytes before = c.composed();
  auto r = c.apply_frame(2, 0, 0, base::ByteView(data, size), 76);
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

}  // namespace tarnwick::media::fuzz
