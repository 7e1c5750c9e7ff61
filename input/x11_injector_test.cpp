// The XTest injector against a private Xvfb: pointer effects read back with XQueryPointer, key and
// wheel events seen by a window of the test's own.
#include "input/x11_injector.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) collide with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tarnwick::input {
namespace {

using namespace protocol;

DisplayInfo display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h) {
  DisplayInfo d;
  d.id = id;
  d.origin_x = x;
  d.origin_y = y;
  d.width = w;
  d.height = h;
  return d;
}

// The 1920x1080 screen seen as two monitors side by side.
const std::vector<DisplayInfo> kDisplays{display(1, 0, 0, 1280, 1080),
                                         display(2, 1280, 0, 640, 1080)};

InputEvent key(std::string code, bool pressed, Modifiers m = {},
               std::optional<std::string> text = std::nullopt) {
  KeyEvent k;
  k.code = std::move(code);
  k.pressed = pressed;
  k.modifiers = m;
  k.text = std::move(text);
  return k;
}
InputEvent move_abs(std::uint32_t id, double x, double y) {
  return MouseEvent{MoveAbsolute{id, x, y}};
}
InputEvent move_rel(double dx, double dy) { return MouseEvent{MoveRelative{dx, dy}}; }
InputEvent button(MouseButton b, bool pressed) { return MouseEvent{MouseButtonEvent{b, pressed}}; }
InputEvent wheel(double dx, double dy, bool precise) { return MouseEvent{Wheel{dx, dy, precise}}; }

// A full-screen window that holds the focus and logs what reaches it, as
// "press a +shift +mod4" / "release Super_L" / "button 4".
class EventLog {
 public:
  explicit EventLog(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) return;
    const Window root = DefaultRootWindow(d_);
    w_ = XCreateSimpleWindow(d_, root, 0, 0, 1920, 1080, 0, 0, 0);
    XSelectInput(
        d_, w_,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    XEvent e;
    do XNextEvent(d_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~EventLog() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  // The next `n` logged events (fewer when none arrive within a generous deadline).
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress || e.type == KeyRelease) {
        out.push_back((e.type == KeyPress ? "press " : "release ") + symbol(e.xkey.keycode) +
                      state(e.xkey.state));
      } else if (e.type == ButtonPress) {
        out.push_back("button " + std::to_string(e.xbutton.button));
      }
    }
    return out;
  }

  struct Pointer {
    int x = 0, y = 0;
    unsigned mask = 0;
  };
  Pointer pointer() const {
    Window root_ret, child;
    int wx, wy;
    Pointer p;
    XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  }

 private:
  // Read fresh each time: borrowed key codes change their symbol while the test runs.
  std::string symbol(unsigned keycode) const {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(keycode), 1, &per);
    std::string name = "?";
    if (syms && per > 0 && (syms[0] & 0xff000000) == 0x01000000) {
      // Xlib allocates (and never frees) the names of Unicode keysyms; spell them here.
      char buf[16];
      std::snprintf(buf, sizeof buf, "U%04lX", syms[0] & 0xffffff);
      name = buf;
    } else if (syms && per > 0 && syms[0] != NoSymbol) {
      const char* s = XKeysymToString(syms[0]);
      name = s ? s : "?";
    }
    if (syms) XFree(syms);
    return name;
  }
  static std::string state(unsigned s) {
    std::string out;
    if (s & ShiftMask) out += " +shift";
    if (s & ControlMask) out += " +ctrl";
    if (s & Mod1Mask) out += " +alt";
    if (s & Mod4Mask) out += " +mod4";
    return out;
  }

  Display* d_;
  Window w_ = 0;
};

class XTestInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    log_ = std::make_unique<EventLog>(xvfb_.display());
    ASSERT_TRUE(log_->ok());
    injector_ = std::make_unique<XTestInjector>(xvfb_.display());
  }
  void inject_ok(const InputEvent& e) {
    const auto r = injector_->inject(e, kDisplays);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A marker key: the first event after something that must have produced nothing.
  void expect_nothing_before_marker() {
    inject_ok(key("F12", true));
    inject_ok(key("F12", false));
    EXPECT_EQ(log_->next(1), std::vector<std::string>{"press F12"});
    log_->next(1);
  }

  test_support::Xvfb xvfb_{1920, 1080};
  std::unique_ptr<EventLog> log_;
  std::unique_ptr<XTestInjector> injector_;
};

TEST_F(XTestInjectorTest, TrustIsTheXtestExtension) {
  EXPECT_TRUE(injector_->has_accessibility_permission());
  EXPECT_EQ(injector_->reserved_state(), 2);
  EXPECT_TRUE(platform_injector()->reserved_state() == 2);
}

TEST_F(XTestInjectorTest, AbsoluteAndRelativeMoves) {
  struct Step {
    InputEvent event;
    int x, y;
  };
  const Step steps[] = {
      {move_abs(1, 0.5, 0.5), 640, 540},  // 0.5 × 1279 = 639.5 rounds up
      {move_abs(2, 0, 0), 1280, 0},       // the second monitor's origin
      {move_abs(2, 1, 1), 1919, 1079},    // its far corner
      {move_abs(2, -3, 7), 1280, 1079},   // norms clamped
      {move_rel(-100, -50), 1180, 1029},
      {move_rel(std::nan(""), 1), 1180, 1030},  // a non-finite delta moves nothing
  };
  for (const auto& s : steps) {
    inject_ok(s.event);
    const auto p = log_->pointer();
    EXPECT_EQ(p.x, s.x);
    EXPECT_EQ(p.y, s.y);
  }
  // Relative moves are not clamped to the screen; X keeps the pointer on it.
  inject_ok(move_abs(1, 0, 0));
  inject_ok(move_rel(-5, 0));
  EXPECT_EQ(injector_->cursor_x(), -5);
  EXPECT_EQ(log_->pointer().x, 0);
  // Far beyond X's 16-bit coordinates: pinned to the edge, not wrapped around.
  inject_ok(move_rel(70000 + 5, 0));
  EXPECT_EQ(log_->pointer().x, 1919);
}

TEST_F(XTestInjectorTest, BadDisplayAndKeyFailThatEventOnly) {
  inject_ok(move_abs(2, 0.5, 0.5));
  EXPECT_EQ(injector_->inject(move_abs(9, 0.5, 0.5), kDisplays).error(),
            InputError::display_not_found(9));
  EXPECT_EQ(injector_->inject(move_abs(1, 0.5, 0.5), {}).error(), InputError::display_not_found(1));
  EXPECT_EQ(injector_->inject(key("NumpadEnter", true), kDisplays).error(),
            InputError::unmapped_key("NumpadEnter"));
  EXPECT_EQ(injector_->inject(key("keya", true), kDisplays).error(),
            InputError::unmapped_key("keya"));
  EXPECT_TRUE(injector_->inject(SendSas{}, kDisplays).error().is<InputError::Unsupported>());
  inject_ok(MouseEvent{Pinch{2.0}});
  EXPECT_EQ(log_->pointer().x, 1280 + 320);
  expect_nothing_before_marker();
}

TEST_F(XTestInjectorTest, ButtonsHoldAndRelease) {
  inject_ok(move_abs(1, 0.5, 0.5));
  const std::pair<MouseButton, unsigned> held[] = {{MouseButton::Left, Button1Mask},
                                                   {MouseButton::Right, Button3Mask},
                                                   {MouseButton::Middle, Button2Mask}};
  for (const auto& [b, mask] : held) {
    inject_ok(button(b, true));
    EXPECT_EQ(log_->pointer().mask & (Button1Mask | Button2Mask | Button3Mask), mask);
    // A drag carries the button along.
    inject_ok(move_rel(10, 0));
    EXPECT_EQ(log_->pointer().mask & mask, mask);
    inject_ok(button(b, false));
    EXPECT_EQ(log_->pointer().mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
  }
  EXPECT_EQ(log_->next(3), (std::vector<std::string>{"button 1", "button 3", "button 2"}));
  inject_ok(button(MouseButton::Back, true));
  EXPECT_EQ(injector_->buttons_down(), 0b01000);
  inject_ok(button(MouseButton::Forward, true));
  EXPECT_EQ(injector_->buttons_down(), 0b11000);
  inject_ok(button(MouseButton::Back, false));
  inject_ok(button(MouseButton::Forward, false));
  EXPECT_EQ(injector_->buttons_down(), 0);
  EXPECT_EQ(log_->next(2), (std::vector<std::string>{"button 8", "button 9"}));
}

TEST_F(XTestInjectorTest, WheelClicks) {
  inject_ok(move_abs(1, 0.5, 0.5));
  inject_ok(wheel(0, 2.5, false));  // lines, halves away from zero: 3 up
  inject_ok(wheel(0, -1, false));   // 1 down
  inject_ok(wheel(1.4, 0, false));  // 1 left
  inject_ok(wheel(-1, 0, false));   // 1 right
  EXPECT_EQ(log_->next(6), (std::vector<std::string>{"button 4", "button 4", "button 4", "button 5",
                                                     "button 6", "button 7"}));
  // Pixels accumulate: 100 px is two clicks with 20 left over, and 20 more is the third.
  inject_ok(wheel(0, 100, true));
  EXPECT_EQ(log_->next(2), (std::vector<std::string>{"button 4", "button 4"}));
  inject_ok(wheel(0, 20, true));
  EXPECT_EQ(log_->next(1), (std::vector<std::string>{"button 4"}));
  inject_ok(wheel(0, 10, true));  // not yet worth a click
  // A hostile delta is capped.
  inject_ok(wheel(0, -1e300, false));
  const auto clicks = log_->next(XTestInjector::kMaxWheelClicks);
  EXPECT_EQ(clicks.size(), static_cast<std::size_t>(XTestInjector::kMaxWheelClicks));
  for (const auto& c : clicks) EXPECT_EQ(c, "button 5");
  inject_ok(wheel(std::nan(""), 0, true));
  expect_nothing_before_marker();
}

TEST_F(XTestInjectorTest, KeysWithTheirModifiers) {
  const Modifiers shift_meta{true, false, false, true};
  inject_ok(key("KeyA", true, shift_meta, "A"));
  inject_ok(key("KeyA", false, shift_meta));
  EXPECT_EQ(log_->next(10), (std::vector<std::string>{
                                "press Shift_L", "press Super_L +shift", "press a +shift +mod4",
                                "release Super_L +shift +mod4", "release Shift_L +shift",
                                "press Shift_L", "press Super_L +shift", "release a +shift +mod4",
                                "release Super_L +shift +mod4", "release Shift_L +shift"}));

  // A held modifier key is not pressed again around the keys typed while it is held.
  const Modifiers ctrl{false, true, false, false};
  inject_ok(key("ControlRight", true, ctrl));
  inject_ok(key("KeyC", true, ctrl, "c"));
  inject_ok(key("KeyC", false, ctrl));
  inject_ok(key("ControlRight", false));
  EXPECT_EQ(log_->next(4),
            (std::vector<std::string>{"press Control_R", "press c +ctrl", "release c +ctrl",
                                      "release Control_R +ctrl"}));

  inject_ok(key("Enter", true));
  inject_ok(key("Enter", false));
  inject_ok(key("Backquote", true));
  EXPECT_EQ(log_->next(3),
            (std::vector<std::string>{"press Return", "release Return", "press grave"}));
}

// The held modifiers are exactly the event's: a modifier key an earlier event left down is let go
// before a key whose event no longer holds it, whether the key is pressed or typed as text.
TEST_F(XTestInjectorTest, ModifiersLeftDownByEarlierEventsAreLetGo) {
  const Modifiers ctrl{false, true, false, false};
  inject_ok(key("ControlLeft", true, ctrl));
  inject_ok(key("KeyA", true, {}, "a"));
  inject_ok(key("KeyA", false));
  EXPECT_EQ(log_->next(4), (std::vector<std::string>{"press Control_L", "release Control_L +ctrl",
                                                     "press a", "release a"}));
  // Its own late release finds nothing held.
  inject_ok(key("ControlLeft", false));
  expect_nothing_before_marker();

  const Modifiers meta{false, false, false, true};
  const Modifiers shift{true, false, false, false};
  inject_ok(key("MetaLeft", true, meta));
  inject_ok(key("KeyB", true, shift, "B"));
  inject_ok(key("KeyB", false, shift));
  EXPECT_EQ(log_->next(6), (std::vector<std::string>{"press Super_L", "release Super_L +mod4",
                                                     "press Shift_L", "press b +shift",
                                                     "release Shift_L +shift", "press Shift_L"}));
  log_->next(2);
  // A modifier the event still holds stays down; releasing the key itself is the key's own event.
  inject_ok(key("ShiftRight", true, shift));
  inject_ok(key("KeyC", true, shift, "C"));
  inject_ok(key("ShiftRight", false));
  EXPECT_EQ(log_->next(3), (std::vector<std::string>{"press Shift_R", "press c +shift",
                                                     "release Shift_R +shift"}));
}

TEST_F(XTestInjectorTest, TextTypedWhenTheHostLayoutDiffers) {
  // The same character the key makes here: the key itself.
  inject_ok(key("KeyA", true, {}, "a"));
  inject_ok(key("KeyA", false));
  EXPECT_EQ(log_->next(2), (std::vector<std::string>{"press a", "release a"}));
  // A viewer whose layout puts "y" on this key: "y" is typed and the key's release is dropped.
  inject_ok(key("KeyZ", true, {}, "y"));
  inject_ok(key("KeyZ", false));
  EXPECT_EQ(log_->next(2), (std::vector<std::string>{"press y", "release y"}));
  // A character this keymap lacks goes through a borrowed key code.
  inject_ok(key("Quote", true, {}, "\xc3\xa9"));  // é
  inject_ok(key("Quote", false));
  inject_ok(key("Digit2", true, {}, "\xe2\x82\xac"));  // €
  EXPECT_EQ(log_->next(4), (std::vector<std::string>{"press eacute", "release eacute",
                                                     "press U20AC", "release U20AC"}));
  // Shortcuts use the key; control characters and malformed text are not typed.
  inject_ok(key("KeyZ", true, {false, true, false, false}, "y"));
  inject_ok(key("KeyX", true, {}, "\x07"));
  inject_ok(key("KeyV", true, {}, "\xff"));
  EXPECT_EQ(log_->next(4), (std::vector<std::string>{"press Control_L", "press z +ctrl",
                                                     "release Control_L +ctrl", "press x"}));
  EXPECT_EQ(log_->next(1), (std::vector<std::string>{"press v"}));
}

// The host's keymap changes under a running session (a layout switch): new presses follow it, and
// a held key is released on the key code it was pressed on.
TEST_F(XTestInjectorTest, FollowsKeymapChanges) {
  Display* d = log_->display();
  const KeyCode alt_r = XKeysymToKeycode(d, XK_Alt_R);
  const KeyCode a = XKeysymToKeycode(d, XK_a);
  ASSERT_NE(alt_r, 0);
  inject_ok(key("KeyA", true));
  EXPECT_EQ(log_->next(1), (std::vector<std::string>{"press a"}));

  // A layout whose right Alt is AltGr (no Alt_R anywhere), and with "b" where "a" was.
  KeySym level3[2] = {XK_ISO_Level3_Shift, XK_ISO_Level3_Shift};
  XChangeKeyboardMapping(d, alt_r, 2, level3, 1);
  KeySym b[2] = {XK_b, XK_B};
  XChangeKeyboardMapping(d, a, 2, b, 1);
  XSync(d, False);

  inject_ok(key("KeyA", false));
  inject_ok(key("AltRight", true));
  inject_ok(key("AltRight", false));
  inject_ok(key("KeyB", true));
  inject_ok(key("KeyB", false));
  auto events = log_->next(5);
  for (auto& e : events)
    e = e.substr(0, e.find(" +"));  // which modifier AltGr sets is the keymap's
  EXPECT_EQ(events, (std::vector<std::string>{"release b", "press ISO_Level3_Shift",
                                              "release ISO_Level3_Shift", "press b", "release b"}));
  char keys[32];
  XQueryKeymap(d, keys);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "a key is still held near code " << i * 8;
}

TEST_F(XTestInjectorTest, LockScreenIsSuperL) {
  inject_ok(LockScreen{});
  EXPECT_EQ(log_->next(6), (std::vector<std::string>{"press Super_L", "press l +mod4",
                                                     "release Super_L +mod4", "press Super_L",
                                                     "release l +mod4", "release Super_L +mod4"}));
}

TEST_F(XTestInjectorTest, EndingASessionReleasesWhatItHolds) {
  inject_ok(move_abs(1, 0.5, 0.5));
  inject_ok(button(MouseButton::Left, true));
  inject_ok(key("ShiftLeft", true, {true, false, false, false}));
  inject_ok(key("KeyQ", true, {true, false, false, false}, "\xc3\xa9"));
  EXPECT_EQ(log_->pointer().mask & (Button1Mask | ShiftMask),
            static_cast<unsigned>(Button1Mask | ShiftMask));
  EXPECT_EQ(log_->next(4),
            (std::vector<std::string>{"button 1", "press Shift_L", "press eacute +shift",
                                      "release eacute +shift"}));
  injector_.reset();
  EXPECT_EQ(log_->pointer().mask & (Button1Mask | ShiftMask), 0u);
  EXPECT_EQ(log_->next(1), (std::vector<std::string>{"release Shift_L +shift"}));
  // The borrowed key code is returned to no symbol: é is no longer on any key.
  EXPECT_EQ(XKeysymToKeycode(log_->display(), XStringToKeysym("eacute")), 0);
}

// Whatever a viewer sends, each event ends in success or an error, the injector stays usable and
// nothing stays held once the session ends.
TEST_F(XTestInjectorTest, SurvivesHostileEvents) {
  std::uint64_t state = 0x1234567;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const double numbers[] = {0.5, -1, 2, 1e300, -1e300, std::nan(""), INFINITY, -INFINITY, 3.7, 0};
  const char* codes[] = {"KeyA",  "ShiftLeft", "MetaRight",   "AltRight", "ControlLeft", "CapsLock",
                         "Enter", "F5",        "NumpadEnter", "",         "Key\xff"};
  const auto number = [&] { return numbers[next() % std::size(numbers)]; };
  for (int i = 0; i < 3000; ++i) {
    InputEvent e;
    switch (next() % 6) {
      case 0: {
        std::string text;
        for (std::uint64_t n = next() % 5; n > 0; --n) text += static_cast<char>(next());
        const std::uint64_t bits = next();
        e = key(codes[next() % std::size(codes)], bits & 1,
                {(bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0},
                bits & 32 ? std::optional<std::string>(text) : std::nullopt);
        break;
      }
      case 1:
        e = move_abs(static_cast<std::uint32_t>(next() % 4), number(), number());
        break;
      case 2:
        e = move_rel(number(), number());
        break;
      case 3:
        e = button(static_cast<MouseButton>(next() % 5), next() & 1);
        break;
      case 4:
        e = wheel(number(), number(), next() & 1);
        break;
      default:
        e = next() & 1 ? InputEvent(LockScreen{}) : InputEvent(SendSas{});
    }
    (void)injector_->inject(e, kDisplays);
  }
  inject_ok(move_abs(1, 0.25, 0.5));
  EXPECT_EQ(log_->pointer().x, 320);
  injector_.reset();
  EXPECT_EQ(log_->pointer().mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask |
                                    ControlMask | Mod1Mask | Mod4Mask),
            0u);
}

TEST(XTestInjectorWithoutServer, NoDisplayMeansNoPermission) {
  XTestInjector injector(":65000");
  EXPECT_FALSE(injector.has_accessibility_permission());
  const auto r = injector.inject(move_rel(1, 1), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<InputError::PermissionDenied>());
}

TEST(XTestInjectorWithoutServer, ALostServerFailsEventsAndNothingElse) {
  auto xvfb = std::make_unique<test_support::Xvfb>(800, 600);
  ASSERT_TRUE(xvfb->ok());
  XTestInjector injector(xvfb->display());
  ASSERT_TRUE(injector.inject(move_rel(10, 10), {}));
  ASSERT_TRUE(injector.inject(key("ShiftLeft", true), {}));
  xvfb.reset();
  const auto r = injector.inject(move_rel(10, 10), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<InputError::Platform>()) << r.error().message();
  // Still alive: the process was not ended by Xlib, and the injector can be destroyed.
}

}  // namespace
}  // namespace tarnwick::input
