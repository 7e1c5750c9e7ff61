#include "media/x11_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

#include "media/capture.hpp"
#include "tests/support/xvfb.hpp"

// Last: Xlib defines macros (None, Status ...) that clash with other headers.
#include <X11/Xlib.h>

namespace tarnwick::media {
namespace {

using test_support::Xvfb;

// Fills a rectangle of the root window with an RGB colour (24-bit TrueColor under Xvfb).
void fill(const std::string& display, int x, int y, int w, int h, unsigned long rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, root, gc, x, y, unsigned(w), unsigned(h));
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

std::array<int, 3> at(const LiveRgbFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.rgb.data() + (std::size_t{y} * f.width + x) * 3;
  return {p[0], p[1], p[2]};
}

TEST(X11Screen, CapturesADrawnRectangle) {
  Xvfb x(800, 600);
  ASSERT_TRUE(x.ok());
  fill(x.display(), 0, 0, 800, 600, 0x000000);
  fill(x.display(), 100, 50, 200, 120, 0x3366CC);
  X11ScreenSource source(x.display());

  auto displays = source.enumerate_displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_NE(displays[0].id, 0u);
  EXPECT_EQ(displays[0].name, "Linux Display 1 (Primary)");
  EXPECT_EQ(displays[0].width, 800u);
  EXPECT_EQ(displays[0].height, 600u);
  EXPECT_EQ(displays[0].scale_factor, 1.0f);
  EXPECT_EQ(displays[0].refresh_hz, 60u);
  EXPECT_TRUE(displays[0].is_primary);
  EXPECT_FALSE(displays[0].is_virtual);
  EXPECT_EQ(source.tool_environment(), std::vector<std::string>{"DISPLAY=" + x.display()});

  CaptureToolConfig no_tool;
  auto frame = live_capture::capture_live_rgb(source, no_tool, 0, 0);
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_EQ(frame->width, 800u);
  ASSERT_EQ(frame->height, 600u);
  EXPECT_EQ(at(*frame, 100, 50), (std::array<int, 3>{0x33, 0x66, 0xCC}));
  EXPECT_EQ(at(*frame, 299, 169), (std::array<int, 3>{0x33, 0x66, 0xCC}));
  EXPECT_EQ(at(*frame, 99, 50), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(at(*frame, 300, 169), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(at(*frame, 100, 170), (std::array<int, 3>{0, 0, 0}));

  // Downscaled by half: the rectangle lands at half the coordinates.
  auto half = live_capture::capture_live_rgb(source, no_tool, displays[0].id, 400);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 400u);
  EXPECT_EQ(half->height, 300u);
  EXPECT_EQ(at(*half, 60, 40), (std::array<int, 3>{0x33, 0x66, 0xCC}));
  EXPECT_EQ(at(*half, 200, 40), (std::array<int, 3>{0, 0, 0}));

  // Repeated captures see new content (the shared image is reused, not stale).
  fill(x.display(), 100, 50, 200, 120, 0xFF0000);
  auto again = live_capture::capture_live_rgb(source, no_tool, 0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(at(*again, 150, 100), (std::array<int, 3>{0xFF, 0, 0}));
}

// Each image says how it differs from the one before: that image itself (two buffers taken in
// turn) or the rectangles drawn since (the server's damage reports, when it has them). Either
// way a capturer works from it only while that image was its own.
TEST(X11Screen, EachImageShowsTheOneBeforeAndTheCapturerStaysExact) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  fill(x.display(), 0, 0, 320, 240, 0x000000);
  X11ScreenSource source(x.display());
  std::uint64_t last_serial = 0;
  base::Bytes last;
  int drawn = 0;
  for (unsigned long colour : {0xFF0000ul, 0x00FF00ul, 0x0000FFul, 0x808080ul}) {
    fill(x.display(), int(colour % 200), 10, 40, 30, colour);
    bool called = false;
    ASSERT_TRUE(source.capture_bgra(0, [&](const BgraView& v) {
      called = true;
      EXPECT_GT(v.serial, last_serial);
      EXPECT_EQ(v.previous_serial, last_serial);
      if (v.damage) {
        ++drawn;
        EXPECT_TRUE(v.previous.empty());
        int outside = 0;
        for (std::uint32_t y = 0; y < v.height; ++y) {
          for (std::uint32_t px = 0; px < v.width; ++px) {
            const std::size_t at = y * v.bytes_per_row + px * 4;
            if (std::equal(v.bytes.begin() + at, v.bytes.begin() + at + 3, last.begin() + at)) {
              continue;
            }
            outside += std::none_of(v.damage->begin(), v.damage->end(), [&](const ImageRect& r) {
              return px >= r.x && px < r.x + r.width && y >= r.y && y < r.y + r.height;
            });
          }
        }
        EXPECT_EQ(outside, 0);
      } else {
        EXPECT_TRUE(std::equal(v.previous.begin(), v.previous.end(), last.begin(), last.end()));
      }
      last_serial = v.serial;
      last.assign(v.bytes.begin(), v.bytes.end());
    }));
    EXPECT_TRUE(called);
  }
  // Xvfb reports damage: after the first whole image, the drawn rectangles alone are taken.
  EXPECT_GE(drawn, 1);

  CaptureToolConfig no_tool;
  LiveCapturer capturer;
  auto expect_screen = [&](const LiveCapturer::Picture& pic) {
    auto whole = live_capture::capture_live_rgb(source, no_tool, 0, 0);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(std::equal(pic.rgb.begin(), pic.rgb.end(), whole->rgb.begin(), whole->rgb.end()));
  };
  auto first = capturer.capture(source, no_tool, 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changed, nullptr);
  // Another capture of the same source in between (a second session): the image before is not
  // the capturer's, so it converts everything.
  expect_screen(*first);
  fill(x.display(), 200, 100, 64, 64, 0x3366CC);
  auto second = capturer.capture(source, no_tool, 0, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->changed, nullptr);
  // Its own image before: only what changed is converted, and the picture is still whole.
  fill(x.display(), 10, 150, 20, 20, 0xABCDEF);
  auto third = capturer.capture(source, no_tool, 0, 0);
  ASSERT_TRUE(third);
  ASSERT_NE(third->changed, nullptr);
  EXPECT_EQ(std::count(third->changed->begin(), third->changed->end(), 1), 1);
  EXPECT_EQ(at(LiveRgbFrame{third->width, third->height, base::to_bytes(third->rgb)}, 12, 152),
            (std::array<int, 3>{0xAB, 0xCD, 0xEF}));
  expect_screen(*third);
}

TEST(X11Screen, TwoMonitorsAreSeparateDisplays) {
  Xvfb x(1280, 480);
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "640/170x480/127+0+0", "none"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "*R", "640/170x480/127+640+0", "none"}), 0);
  fill(x.display(), 0, 0, 640, 480, 0x00FF00);
  fill(x.display(), 640, 0, 640, 480, 0x0000FF);
  fill(x.display(), 700, 100, 32, 32, 0xFFFFFF);
  X11ScreenSource source(x.display());

  auto displays = source.enumerate_displays();
  ASSERT_GE(displays.size(), 2u);
  const protocol::DisplayInfo* left = nullptr;
  const protocol::DisplayInfo* right = nullptr;
  int primaries = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    primaries += d.is_primary;
    std::string want =
        "Linux Display " + std::to_string(i + 1) + (d.is_primary ? " (Primary)" : "");
    EXPECT_EQ(d.name, want);
    if (d.width == 640 && d.origin_x == 0) left = &d;
    if (d.width == 640 && d.origin_x == 640) right = &d;
  }
  EXPECT_EQ(primaries, 1);
  ASSERT_TRUE(left && right);
  EXPECT_TRUE(right->is_primary);
  EXPECT_NE(left->id, right->id);

  CaptureToolConfig no_tool;
  auto l = live_capture::capture_live_rgb(source, no_tool, left->id, 0);
  auto r = live_capture::capture_live_rgb(source, no_tool, right->id, 0);
  auto main = live_capture::capture_live_rgb(source, no_tool, 0, 0);
  ASSERT_TRUE(l && r && main);
  EXPECT_EQ(l->width, 640u);
  EXPECT_EQ(at(*l, 10, 10), (std::array<int, 3>{0, 0xFF, 0}));
  EXPECT_EQ(r->width, 640u);
  EXPECT_EQ(at(*r, 10, 10), (std::array<int, 3>{0, 0, 0xFF}));
  EXPECT_EQ(at(*r, 60, 100), (std::array<int, 3>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(main->rgb, r->rgb);
}

TEST(X11Screen, NoServerIsThePermissionPathAndALostServerIsSurvived) {
  auto x = std::make_unique<Xvfb>(320, 240);
  ASSERT_TRUE(x->ok());
  X11ScreenSource source(x->display());
  CaptureToolConfig no_tool;
  ASSERT_TRUE(live_capture::capture_live_rgb(source, no_tool, 0, 0));
  x->crash_keeping_display();  // the server dies under an open connection

  auto lost = live_capture::capture_live_rgb(source, no_tool, 0, 0);
  ASSERT_FALSE(lost);
  // The broken connection is dropped; reopening fails, which is the permission path.
  auto again = live_capture::capture_live_rgb(source, no_tool, 0, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), MediaError::Kind::permission_denied);
  EXPECT_EQ(again.error().text(), live_capture::kPermissionText);
  EXPECT_TRUE(source.enumerate_displays().empty());
  EXPECT_FALSE(source.capture_permitted());
}

}  // namespace
}  // namespace tarnwick::media
