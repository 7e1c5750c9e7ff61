// Capture and JPEG coding of a 1920 × 1080 screen (Xvfb), each against the encoder alone on the
// same frame in the same run: the pipeline's cost over the encoder ("ratio", bound ≤ 1.2), and
// the cost of a frame with one changed 64 × 64 tile next to a keyframe ("ratio", which should
// stay near the changed share of the screen, not near 1: bound ≤ 0.5; "unchanged_ms" is the part
// of it that is the whole-screen row comparison). In the brief CI run (a Debug build, where our
// own capture and comparison code is unoptimised and the system's JPEG library is not) the
// bounds are 8 and 1 (an incremental frame costs no more than a keyframe). A missed bound, or a
// one-tile change not sent incrementally, fails the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "bench/bounds.hpp"
#include "media/capture.hpp"
#include "media/codec.hpp"
#include "media/x11_screen.hpp"
#include "tests/support/xvfb.hpp"

// Last: Xlib's macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080;

// A desktop-like picture: gradients, flat panels and rows of high-contrast "text".
void paint_screen(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  Window root = DefaultRootWindow(dpy);
  XImage* img = XGetImage(dpy, root, 0, 0, kW, kH, AllPlanes, ZPixmap);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      unsigned long r = x * 255 / kW, g = y * 255 / kH, b = 160;
      if (x > 300 && x < 1500 && y > 200 && y < 900) r = g = b = 240;
      if (x > 320 && x < 1480 && y > 220 && y < 880 && (y / 2) % 12 < 7 &&
          ((x * 7919 + y * 104729) >> 3) % 5 < 2) {
        r = g = b = 20;
      }
      XPutPixel(img, int(x), int(y), (r << 16) | (g << 8) | b);
    }
  }
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XPutImage(dpy, root, gc, img, 0, 0, 0, 0, kW, kH);
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XCloseDisplay(dpy);
}

struct Screen {
  Screen() : xvfb(kW, kH) {
    if (!xvfb.ok()) return;
    paint_screen(xvfb.display());
    source = std::make_unique<media::X11ScreenSource>(xvfb.display());
  }
  test_support::Xvfb xvfb;
  std::unique_ptr<media::X11ScreenSource> source;
};

Screen& screen() {
  static Screen s;
  return s;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CaptureKeyframeVsEncoder(benchmark::State& state) {
  auto& s = screen();
  if (!s.source) return state.SkipWithError("Xvfb did not start");
  media::CaptureToolConfig no_tool;
  auto frame = media::live_capture::capture_live_rgb(*s.source, no_tool, 0, kW);
  if (!frame) return state.SkipWithError(frame.error().message().c_str());
  const auto params = media::live_capture::relay_aware_capture_params(
      protocol::QualityPreset::Balanced60, false, 10, 0);
  media::IncrementalJpegEncoder encoder;
  Clock::duration alone{}, pipeline{};
  std::size_t bytes = 0;
  base::Bytes spare;  // the encoder's old reference, recycled as the next capture buffer
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto jpeg = media::live_capture::encode_rgb_to_jpeg(kW, kH, frame->rgb, params.jpeg_quality);
    auto t1 = Clock::now();
    auto captured = media::live_capture::capture_live_rgb(*s.source, no_tool, 0, params.max_width,
                                                          std::move(spare));
    auto out = encoder.encode_rgb_frame(captured->width, captured->height, std::move(captured->rgb),
                                        params.jpeg_quality, true, params.keyframe_interval);
    auto t2 = Clock::now();
    spare = std::move(captured->rgb);
    benchmark::DoNotOptimize(jpeg);
    benchmark::DoNotOptimize(out);
    bytes = (*out)->payload.size();
    alone += t1 - t0;
    pipeline += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["encoder_ms"] = ms(alone) / n;
  state.counters["capture_keyframe_ms"] = ms(pipeline) / n;
  tarnwick::bench::at_most(state, "ratio", ms(pipeline) / ms(alone),
                           tarnwick::bench::limit_for(1.2, 8));
  state.counters["jpeg_kb"] = double(bytes) / 1024;
}
BENCHMARK(BM_CaptureKeyframeVsEncoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OneTileVsKeyframe(benchmark::State& state) {
  auto& s = screen();
  if (!s.source) return state.SkipWithError("Xvfb did not start");
  media::CaptureToolConfig no_tool;
  auto frame = media::live_capture::capture_live_rgb(*s.source, no_tool, 0, kW);
  if (!frame) return state.SkipWithError(frame.error().message().c_str());
  media::IncrementalJpegEncoder encoder;
  base::Bytes rgb = frame->rgb;
  (void)encoder.encode_rgb_frame(kW, kH, rgb, 65, true, 1u << 30);
  Clock::duration keyframes{}, tiles{}, scans{};
  std::uint8_t shade = 0;
  bool incremental = true;
  for (auto _ : state) {
    // One 64 × 64 tile in the middle of the screen changes.
    ++shade;
    for (std::uint32_t y = 512; y < 576; ++y) std::memset(&rgb[(y * kW + 960) * 3], shade, 64 * 3);
    auto t0 = Clock::now();
    auto key = media::live_capture::encode_rgb_to_jpeg(kW, kH, rgb, 65);
    auto t1 = Clock::now();
    auto inc = encoder.encode_rgb_frame(kW, kH, rgb, 65, false, 1u << 30);
    auto t2 = Clock::now();
    auto none = encoder.encode_rgb_frame(kW, kH, rgb, 65, false, 1u << 30);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(none);
    benchmark::DoNotOptimize(key);
    incremental &= inc && *inc && !(*inc)->is_keyframe && (*inc)->dirty_rects.size() == 1;
    keyframes += t1 - t0;
    tiles += t2 - t1;
    scans += t3 - t2;
  }
  if (!incremental)
    return tarnwick::bench::fail(state, "a one-tile change was not sent incrementally");
  const double n = double(state.iterations());
  state.counters["keyframe_ms"] = ms(keyframes) / n;
  state.counters["one_tile_ms"] = ms(tiles) / n;
  tarnwick::bench::at_most(state, "ratio", ms(tiles) / ms(keyframes),
                           tarnwick::bench::limit_for(0.5, 1));
  // The change scan alone (an unchanged frame): a row comparison over the whole screen.
  state.counters["unchanged_ms"] = ms(scans) / n;
  state.counters["changed_share"] = 64.0 * 64 / (kW * kH);
}
BENCHMARK(BM_OneTileVsKeyframe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
