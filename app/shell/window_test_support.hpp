#pragma once
// What the window tests share: a private X server and session bus with a home of their own to
// start programs on, and the top-level windows and the screen of that X server as a test sees them.
#include <png.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/x11_screen.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>

namespace tarnwick::app::shell::window_testing {

namespace fs = std::filesystem;
using test_support::Process;
using test_support::ProcessOptions;

inline constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";

// A private display, session bus and home for one program.
class Desktop {
 public:
  Desktop() = default;
  Desktop(int width, int height) : xvfb_(width, height) {}
  bool usable() const { return xvfb_.ok() && fs::exists(kDbusRunSession); }
  const test_support::Xvfb& xvfb() const { return xvfb_; }
  const fs::path& home() const { return home_.path(); }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"DISPLAY", xvfb_.display()},
             {"HOME", home().string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
             {"NO_AT_BRIDGE", "1"},
             {"SPDLOG_LEVEL", std::nullopt}};
    return o;
  }

  std::unique_ptr<Process> start(const std::string& program, std::vector<std::string> args,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {"--", program});
    ProcessOptions o = options(std::move(args));
    for (auto& [k, v] : env) o.env[k] = v;
    o.stdin_data = "";
    return std::make_unique<Process>(kDbusRunSession, o);
  }

 private:
  test_support::Xvfb xvfb_{1400, 900};
  test_support::TempDir home_{"tw-shell-home"};
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window may go away between the tree walk and a question about it (a program that is ending);
// Xlib's default handler would end the test program for that.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The attributes of the top-level window titled `title`; none when there is none.
inline std::optional<XWindowAttributes> top_window(const std::string& display,
                                                   const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  std::optional<XWindowAttributes> found;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (XFetchName(dpy, children[i], &name) && name && title == name &&
          XGetWindowAttributes(dpy, children[i], &a)) {
        found = a;
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  XSetErrorHandler(previous_handler);
  return found;
}

// Whether the top-level window titled `title` is mapped and viewable; none when there is none.
inline std::optional<bool> window_viewable(const std::string& display, const std::string& title) {
  const auto a = top_window(display, title);
  if (!a) return std::nullopt;
  return a->map_state == IsViewable;
}

inline std::optional<Rect> window_rect(const std::string& display, const std::string& title) {
  const auto a = top_window(display, title);
  if (!a) return std::nullopt;
  return Rect{a->x, a->y, a->width, a->height};
}

// The X screen as a PNG in the test's working folder, for a developer to look at.
inline void screenshot(const std::string& display, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(TW_SCREENSHOT_DIR, ec);
  const std::string file = (std::filesystem::path(TW_SCREENSHOT_DIR) / name).string();
  media::X11ScreenSource screen(display);
  const auto displays = screen.enumerate_displays();
  if (displays.empty()) return;
  screen.capture_bgra(displays.front().id, [&](const media::BgraView& v) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = v.width;
    image.height = v.height;
    image.format = PNG_FORMAT_BGRA;
    png_image_write_to_file(&image, file.c_str(), 0, v.bytes.data(),
                            static_cast<png_int_32>(v.bytes_per_row), nullptr);
  });
}

}  // namespace tarnwick::app::shell::window_testing
