#include "input/x11_injector.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/log.hpp"
#include "input/keymap.hpp"
#include "input/text.hpp"

namespace tarnwick::input {
namespace {

// Xlib's default handlers end the process on any protocol error or lost connection. For our own
// connections an error fails the event and a lost server fails events until a reconnect; other
// connections keep whatever handler was installed before.
struct ConnectionFlags {
  Display* display = nullptr;
  int error_code = 0;
  bool io_failed = false;
};

struct HandlerRegistry {
  std::mutex mu;
  std::vector<ConnectionFlags> connections;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;

  ConnectionFlags* find(Display* d) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [&](const auto& c) { return c.display == d; });
    return it == connections.end() ? nullptr : &*it;
  }
};

HandlerRegistry& registry() {
  static HandlerRegistry r;
  return r;
}

int on_x_error(Display* d, XErrorEvent* e) {
  auto& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mu);
    if (auto* c = r.find(d)) {
      c->error_code = e->error_code;
      return 0;
    }
    previous = r.previous_error;
  }
  return previous ? previous(d, e) : 0;
}

int on_x_io_error(Display* d) {
  auto& r = registry();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mu);
    if (auto* c = r.find(d)) {
      c->io_failed = true;
      return 0;
    }
    previous = r.previous_io;
  }
  return previous ? previous(d) : 0;
}

// Returning instead of exiting leaves the connection dead but the process alive.
void on_x_io_exit(Display* d, void*) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto* c = r.find(d)) c->io_failed = true;
}

void register_connection(Display* d) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.previous_error = XSetErrorHandler(on_x_error);
    r.previous_io = XSetIOErrorHandler(on_x_io_error);
  });
  XSetIOErrorExitHandler(d, on_x_io_exit, nullptr);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.connections.push_back({d, 0, false});
}

void unregister_connection(Display* d) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.connections, [&](const auto& c) { return c.display == d; });
}

bool io_failed(Display* d) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto* c = r.find(d);
  return c && c->io_failed;
}

int take_error(Display* d) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto* c = r.find(d);
  if (!c) return 0;
  return std::exchange(c->error_code, 0);
}

void log_debug(std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::log_event("tarnwick_input", spdlog::level::debug, message, fields);
}

// Modifier flags of an event and the keys that hold them (left key first: the one pressed).
struct ModifierKeys {
  bool protocol::Modifiers::*flag;
  KeySym left;
  KeySym right;
};
constexpr std::array<ModifierKeys, 4> kModifierKeys{{
    {&protocol::Modifiers::shift, XK_Shift_L, XK_Shift_R},
    {&protocol::Modifiers::ctrl, XK_Control_L, XK_Control_R},
    {&protocol::Modifiers::alt, XK_Alt_L, XK_Alt_R},
    {&protocol::Modifiers::meta, XK_Super_L, XK_Super_R},
}};

// left, right, middle, back, forward.
constexpr std::array<unsigned, 5> kXButtons{1, 3, 2, 8, 9};

// The desktop's usual lock shortcut on Linux: Super+L.
protocol::KeyEvent lock_key(bool pressed) {
  protocol::KeyEvent k;
  k.code = "KeyL";
  k.pressed = pressed;
  k.modifiers.meta = true;
  return k;
}

// X request coordinates are 16-bit; larger values would wrap to a different place.
int to_x_coordinate(double v) {
  if (!(v >= -32768)) return -32768;
  if (v > 32767) return 32767;
  return static_cast<int>(std::lround(v));
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0; }

// Nearest integer, halves away from zero, saturated to 32 bits (NaN gives 0).
std::int64_t round_saturate32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(r);
}

KeySym keysym_for(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 | cp;
}

}  // namespace

XTestInjector::XTestInjector(std::string display_name) : display_name_(std::move(display_name)) {}

XTestInjector::~XTestInjector() {
  if (display_ && xtest_ && !connection_lost()) {
    release_everything();
    XSync(display_, False);
  }
  disconnect();
}

bool XTestInjector::connection_lost() const { return display_ && io_failed(display_); }

bool XTestInjector::connect() {
  if (display_ && !connection_lost()) return true;
  disconnect();
  display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  if (!display_) return false;
  register_connection(display_);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) == True;
  if (xtest_) XTestGrabControl(display_, True);  // keep injecting while another client grabs

  // Key codes without any symbol can be borrowed to type characters the keymap lacks; taken from
  // the top, where keyboards rarely have keys.
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  scratch_.clear();
  if (KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code),
                                        max_code - min_code + 1, &per_code)) {
    for (int code = max_code; code > min_code && scratch_.size() < kMaxScratchKeys; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        scratch_.push_back({static_cast<unsigned>(code), 0, 0});
      }
    }
    XFree(map);
  }
  return true;
}

void XTestInjector::disconnect() {
  if (!display_) return;
  XCloseDisplay(display_);
  unregister_connection(display_);
  display_ = nullptr;
  xtest_ = false;
  held_keys_.reset();
  keys_down_.clear();
  scratch_.clear();
}

bool XTestInjector::probe() { return connect() && xtest_; }

bool XTestInjector::has_accessibility_permission() {
  return trust_.check(
      TrustCache::Clock::now(), [this] { return probe(); }, false);
}

InputResult<void> XTestInjector::finish() {
  XSync(display_, False);
  if (connection_lost()) return std::unexpected(InputError::platform("X display connection lost"));
  if (const int code = take_error(display_)) {
    return std::unexpected(
        InputError::platform("X request failed with error " + std::to_string(code)));
  }
  return {};
}

InputResult<void> XTestInjector::inject(const protocol::InputEvent& event,
                                        std::span<const protocol::DisplayInfo> displays) {
  if (!trust_.check(
          TrustCache::Clock::now(), [this] { return probe(); }, true)) {
    return std::unexpected(InputError::permission_denied(
        "X11 XTEST extension not available (no display or extension missing)"));
  }
  if (connection_lost() || !display_) {
    return std::unexpected(InputError::platform("X display connection lost"));
  }
  take_error(display_);
  // Nothing is selected, but keymap notifications always arrive: taking them in keeps key lookups
  // current after a layout change and keeps the queue from growing.
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
  }
  return std::visit(
      [&](const auto& e) -> InputResult<void> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, protocol::KeyEvent>) {
          return inject_key(e);
        } else if constexpr (std::is_same_v<E, protocol::MouseEvent>) {
          return inject_mouse(e, displays);
        } else if constexpr (std::is_same_v<E, protocol::SendSas>) {
          return std::unexpected(
              InputError::unsupported("SendSAS (Ctrl+Alt+Del) is Windows-specific"));
        } else {
          return lock_screen();
        }
      },
      static_cast<const protocol::InputEvent::variant&>(event));
}

// ---- keys ----

InputResult<unsigned> XTestInjector::keycode_for(std::uint32_t keysym) {
  KeyCode code = XKeysymToKeycode(display_, keysym);
  // Layouts without a right-hand modifier symbol: the key most keymaps put there instead.
  constexpr std::pair<KeySym, KeySym> kStandIns[] = {{XK_Alt_R, XK_ISO_Level3_Shift},
                                                     {XK_Super_R, XK_Super_L},
                                                     {XK_Control_R, XK_Control_L},
                                                     {XK_Shift_R, XK_Shift_L}};
  for (const auto& [wanted, stand_in] : kStandIns) {
    if (code == 0 && keysym == wanted) code = XKeysymToKeycode(display_, stand_in);
  }
  if (code == 0) {
    const char* name = XKeysymToString(keysym);
    return std::unexpected(
        InputError::platform(std::string("no X key code for keysym ") + (name ? name : "?")));
  }
  return static_cast<unsigned>(code);
}

std::array<unsigned, 2> XTestInjector::modifier_keycodes(std::uint32_t left, std::uint32_t right) {
  const auto r = keycode_for(right);  // with its stand-in
  return {XKeysymToKeycode(display_, left), r ? *r : 0u};
}

InputResult<void> XTestInjector::release_modifiers_outside(const protocol::Modifiers& mods,
                                                           unsigned key) {
  for (const auto& m : kModifierKeys) {
    if (mods.*m.flag) continue;
    for (const unsigned c : modifier_keycodes(m.left, m.right)) {
      if (c == 0 || c == key || !held_keys_.test(c)) continue;
      if (!key_state(c, false))
        return std::unexpected(InputError::platform("XTestFakeKeyEvent failed"));
      // Its own release event, when it comes, finds nothing held.
      std::erase_if(keys_down_, [&](const auto& entry) { return entry.second == c; });
    }
  }
  return {};
}

bool XTestInjector::key_state(unsigned keycode, bool pressed) {
  if (!XTestFakeKeyEvent(display_, keycode, pressed ? True : False, CurrentTime)) return false;
  held_keys_.set(keycode, pressed);
  return true;
}

bool XTestInjector::produces(unsigned keycode, bool shift, const std::vector<char32_t>& text) {
  if (text.size() != 1) return false;
  const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, shift ? 1 : 0);
  return sym == keysym_for(text[0]);
}

InputResult<unsigned> XTestInjector::scratch_keycode_for(std::uint32_t keysym) {
  if (scratch_.empty()) {
    return std::unexpected(InputError::platform("no spare X key code to type text"));
  }
  ++scratch_clock_;
  for (auto& s : scratch_) {
    if (s.keysym == keysym) {
      s.last_use = scratch_clock_;
      return s.keycode;
    }
  }
  // The least recently used one: an application still reading an earlier character typed on it
  // would see the new symbol.
  auto& s = *std::min_element(scratch_.begin(), scratch_.end(),
                              [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
  // Same symbol on both levels, so a held Shift does not change what it types.
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(display_, static_cast<int>(s.keycode), 2, syms, 1);
  XSync(display_, False);
  s.keysym = keysym;
  s.last_use = scratch_clock_;
  return s.keycode;
}

InputResult<void> XTestInjector::type_text(const std::vector<char32_t>& text) {
  for (const char32_t cp : text) {
    TW_TRY_ASSIGN(const unsigned code,
                  scratch_keycode_for(static_cast<std::uint32_t>(keysym_for(cp))));
    if (!key_state(code, true) || !key_state(code, false)) {
      return std::unexpected(InputError::platform("XTestFakeKeyEvent failed"));
    }
  }
  return {};
}

InputResult<void> XTestInjector::inject_key(const protocol::KeyEvent& event) {
  const auto keysym = keymap::dom_code_to_x11_keysym(event.code);
  if (!keysym) return std::unexpected(InputError::unmapped_key(event.code));
  const auto& mods = event.modifiers;

  // A release goes to the key code its press went to, even when the keymap changed since.
  const auto down = keys_down_.find(event.code);
  const bool known_release = !event.pressed && down != keys_down_.end();
  if (known_release && down->second == kTypedAsText) {
    keys_down_.erase(down);
    return {};
  }
  unsigned code = 0;
  if (known_release) {
    code = down->second;
  } else {
    TW_TRY_ASSIGN(code, keycode_for(*keysym));
  }

  // The held modifiers become exactly the event's: one that an earlier event left down (its
  // release got lost, or the viewer's window lost the focus) is let go before the key, so that
  // neither the key nor typed text turns into a shortcut the viewer never held.
  TW_TRY(release_modifiers_outside(mods, code));

  // The text is what the viewer's layout made of the key. When the host's layout would make
  // something else of it, type the text instead; shortcuts (Ctrl, Alt, Meta) always use the key.
  if (event.pressed && event.text && !event.text->empty() && !mods.ctrl && !mods.alt &&
      !mods.meta) {
    const auto text = decode_typeable_text(*event.text, kMaxTextCodePoints);
    if (text && !text->empty() && !produces(code, mods.shift, *text)) {
      TW_TRY(type_text(*text));
      keys_down_.insert_or_assign(event.code, kTypedAsText);
      return finish();
    }
  }

  // The event's modifiers that are not held yet are held around the key (the key itself counts).
  std::vector<unsigned> around;
  for (const auto& m : kModifierKeys) {
    if (!(mods.*m.flag)) continue;
    const auto codes = modifier_keycodes(m.left, m.right);
    if (codes[0] == 0 || std::ranges::any_of(codes, [&](unsigned c) {
          return c != 0 && (held_keys_.test(c) || c == code);
        })) {
      continue;
    }
    around.push_back(codes[0]);
  }
  bool ok = true;
  std::size_t pressed_around = 0;
  for (; pressed_around < around.size() && ok; ++pressed_around) {
    ok = key_state(around[pressed_around], true);
  }
  if (ok) ok = key_state(code, event.pressed);
  for (std::size_t i = pressed_around; i-- > 0;) key_state(around[i], false);
  if (!ok) return std::unexpected(InputError::platform("XTestFakeKeyEvent failed"));
  TW_TRY(finish());
  if (event.pressed) {
    keys_down_.insert_or_assign(event.code, code);
  } else if (known_release) {
    keys_down_.erase(event.code);
  }
  return {};
}

InputResult<void> XTestInjector::lock_screen() {
  TW_TRY(inject_key(lock_key(true)));
  return inject_key(lock_key(false));
}

// ---- pointer ----

InputResult<void> XTestInjector::inject_mouse(const protocol::MouseEvent& event,
                                              std::span<const protocol::DisplayInfo> displays) {
  if (const auto* m = std::get_if<protocol::MoveAbsolute>(&event)) {
    if (!cached_displays_ || !std::equal(cached_displays_->begin(), cached_displays_->end(),
                                         displays.begin(), displays.end())) {
      cached_displays_.emplace(displays.begin(), displays.end());
      cached_mapper_ = DpiCoordinateMapper(*cached_displays_, true);
    }
    TW_TRY_ASSIGN(const auto point,
                  cached_mapper_.map_normalized(m->display_id, m->norm_x, m->norm_y));
    return move_to(point.logical_x, point.logical_y);
  }
  if (const auto* m = std::get_if<protocol::MoveRelative>(&event)) {
    // Not clamped to the screen; a non-finite delta moves nothing and the position stays finite.
    constexpr double kLimit = 1e9;
    return move_to(std::clamp(cursor_x_ + finite_or_zero(m->dx), -kLimit, kLimit),
                   std::clamp(cursor_y_ + finite_or_zero(m->dy), -kLimit, kLimit));
  }
  if (const auto* b = std::get_if<protocol::MouseButtonEvent>(&event)) {
    return press_button(b->button, b->pressed);
  }
  if (const auto* w = std::get_if<protocol::Wheel>(&event)) return wheel(*w);
  return {};  // pinch: nothing to do on this platform
}

InputResult<void> XTestInjector::move_to(double x, double y) {
  cursor_x_ = x;
  cursor_y_ = y;
  if (!XTestFakeMotionEvent(display_, -1, to_x_coordinate(x), to_x_coordinate(y), CurrentTime)) {
    return std::unexpected(InputError::platform("XTestFakeMotionEvent failed"));
  }
  return finish();
}

InputResult<void> XTestInjector::press_button(protocol::MouseButton button, bool pressed) {
  const auto index = static_cast<std::size_t>(button);
  if (index >= kXButtons.size()) return std::unexpected(InputError::unsupported("unknown button"));
  if (!XTestFakeButtonEvent(display_, kXButtons[index], pressed ? True : False, CurrentTime)) {
    return std::unexpected(InputError::platform("XTestFakeButtonEvent failed"));
  }
  TW_TRY(finish());
  const auto bit = static_cast<std::uint8_t>(1u << index);
  buttons_down_ = pressed ? (buttons_down_ | bit) : (buttons_down_ & ~bit);
  return {};
}

InputResult<void> XTestInjector::wheel(const protocol::Wheel& w) {
  // Positive y scrolls up (button 4, else 5); positive x scrolls left (button 6, else 7).
  const auto clicks = [&](double delta, std::int64_t& rest) {
    std::int64_t n = round_saturate32(delta);
    if (w.precise) {
      rest += n;
      n = rest / kWheelPixelsPerClick;
      rest %= kWheelPixelsPerClick;
    }
    if (n > kMaxWheelClicks || n < -kMaxWheelClicks) rest = 0;
    return std::clamp(n, -kMaxWheelClicks, kMaxWheelClicks);
  };
  const std::int64_t dy = clicks(w.delta_y, wheel_rest_y_);
  const std::int64_t dx = clicks(w.delta_x, wheel_rest_x_);
  const auto click = [&](unsigned button, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
      if (!XTestFakeButtonEvent(display_, button, True, CurrentTime) ||
          !XTestFakeButtonEvent(display_, button, False, CurrentTime)) {
        return false;
      }
    }
    return true;
  };
  const bool ok =
      click(dy > 0 ? 4 : 5, dy > 0 ? dy : -dy) && click(dx > 0 ? 6 : 7, dx > 0 ? dx : -dx);
  if (!ok) return std::unexpected(InputError::platform("XTestFakeButtonEvent failed"));
  return finish();
}

void XTestInjector::release_everything() {
  keys_down_.clear();
  for (std::size_t code = 0; code < held_keys_.size(); ++code) {
    if (held_keys_.test(code))
      XTestFakeKeyEvent(display_, static_cast<unsigned>(code), False, CurrentTime);
  }
  held_keys_.reset();
  for (std::size_t i = 0; i < kXButtons.size(); ++i) {
    if (buttons_down_ & (1u << i)) XTestFakeButtonEvent(display_, kXButtons[i], False, CurrentTime);
  }
  buttons_down_ = 0;
  for (auto& s : scratch_) {
    if (s.keysym == 0) continue;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, static_cast<int>(s.keycode), 1, &none, 1);
    s.keysym = 0;
  }
  log_debug("input injector released its keys and buttons");
}

}  // namespace tarnwick::input
