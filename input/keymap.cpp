/*
 * Looks up DOM key codes in one table that gives both the macOS keycode and the X11 keysym, and
 * rewrites key events when viewer and host run different systems. The translator works on a copy
 * of the event and swaps Meta and Ctrl for known shortcut letters. When the caller reports a
 * shortcut context, it also swaps the modifier keys themselves. An event that no rule matches is
 * returned unchanged.
 */
#include "input/keymap.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <string>

namespace tarnwick::input {
namespace keymap {
namespace {

// One row of the lookup table. A macOS keycode of 0 is valid, since KeyA has it, so a missing key
// must be reported as an empty optional and not as 0. The size of kKeys is written out, so adding
// a row means raising it too.
struct Key {
  std::string_view code;
  std::uint16_t macos;
  std::uint32_t keysym;
};

// clang-format off
constexpr std::array<Key, 82> kKeys{{
    {"KeyA", 0, XK_a}, {"KeyB", 11, XK_b}, {"KeyC", 8, XK_c}, {"KeyD", 2, XK_d},
    {"KeyE", 14, XK_e}, {"KeyF", 3, XK_f}, {"KeyG", 5, XK_g}, {"KeyH", 4, XK_h},
    {"KeyI", 34, XK_i}, {"KeyJ", 38, XK_j}, {"KeyK", 40, XK_k}, {"KeyL", 37, XK_l},
    {"KeyM", 46, XK_m}, {"KeyN", 45, XK_n}, {"KeyO", 31, XK_o}, {"KeyP", 35, XK_p},
    {"KeyQ", 12, XK_q}, {"KeyR", 15, XK_r}, {"KeyS", 1, XK_s}, {"KeyT", 17, XK_t},
    {"KeyU", 32, XK_u}, {"KeyV", 9, XK_v}, {"KeyW", 13, XK_w}, {"KeyX", 7, XK_x},
    {"KeyY", 16, XK_y}, {"KeyZ", 6, XK_z},
    {"Digit1", 18, XK_1}, {"Digit2", 19, XK_2}, {"Digit3", 20, XK_3}, {"Digit4", 21, XK_4},
    {"Digit5", 23, XK_5}, {"Digit6", 22, XK_6}, {"Digit7", 26, XK_7}, {"Digit8", 28, XK_8},
    {"Digit9", 25, XK_9}, {"Digit0", 29, XK_0},
    {"Enter", 36, XK_Return}, {"Escape", 53, XK_Escape}, {"Backspace", 51, XK_BackSpace},
    {"Tab", 48, XK_Tab}, {"Space", 49, XK_space}, {"Minus", 27, XK_minus},
    {"Equal", 24, XK_equal}, {"BracketLeft", 33, XK_bracketleft},
    {"BracketRight", 30, XK_bracketright}, {"Backslash", 42, XK_backslash},
    {"Semicolon", 41, XK_semicolon}, {"Quote", 39, XK_apostrophe}, {"Backquote", 50, XK_grave},
    {"Comma", 43, XK_comma}, {"Period", 47, XK_period}, {"Slash", 44, XK_slash},
    {"CapsLock", 57, XK_Caps_Lock},
    {"ShiftLeft", 56, XK_Shift_L}, {"ShiftRight", 60, XK_Shift_R},
    {"ControlLeft", 59, XK_Control_L}, {"ControlRight", 62, XK_Control_R},
    {"AltLeft", 58, XK_Alt_L}, {"AltRight", 61, XK_Alt_R},
    {"MetaLeft", 55, XK_Super_L}, {"MetaRight", 54, XK_Super_R},
    {"Delete", 117, XK_Delete}, {"Home", 115, XK_Home}, {"End", 119, XK_End},
    {"PageUp", 116, XK_Prior}, {"PageDown", 121, XK_Next},
    {"ArrowLeft", 123, XK_Left}, {"ArrowRight", 124, XK_Right},
    {"ArrowDown", 125, XK_Down}, {"ArrowUp", 126, XK_Up},
    {"F1", 122, XK_F1}, {"F2", 120, XK_F2}, {"F3", 99, XK_F3}, {"F4", 118, XK_F4},
    {"F5", 96, XK_F5}, {"F6", 97, XK_F6}, {"F7", 98, XK_F7}, {"F8", 100, XK_F8},
    {"F9", 101, XK_F9}, {"F10", 109, XK_F10}, {"F11", 103, XK_F11}, {"F12", 111, XK_F12},
}};
// clang-format on

constexpr std::array<std::string_view, 15> kMacToWin{"KeyC", "KeyV", "KeyX", "KeyA", "KeyZ",
                                                     "KeyY", "KeyF", "KeyS", "KeyW", "KeyT",
                                                     "KeyR", "KeyN", "KeyP", "KeyL", "KeyK"};
// Shorter than kMacToWin: KeyY, KeyL and KeyK are absent. Meta+L from macOS becomes Ctrl+L on
// Windows, but Ctrl+L from Windows stays Ctrl+L on macOS.
constexpr std::array<std::string_view, 12> kWinToMac{
    "KeyC", "KeyV", "KeyX", "KeyA", "KeyZ", "KeyF", "KeyS", "KeyW", "KeyT", "KeyR", "KeyN", "KeyP"};

// Compares the exact, case-sensitive code. The result points into the constant table, so it stays
// valid, and it is null for an unknown code.
const Key* find_key(std::string_view code) {
  const auto it =
      std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& k) { return k.code == code; });
  return it == kKeys.end() ? nullptr : &*it;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

}  // namespace

bool is_mac_to_win_shortcut(std::string_view code) { return contains(kMacToWin, code); }
bool is_win_to_mac_shortcut(std::string_view code) { return contains(kWinToMac, code); }

std::optional<std::uint16_t> dom_code_to_macos_keycode(std::string_view code) {
  const Key* k = find_key(code);
  if (!k) return std::nullopt;
  return k->macos;
}

std::optional<std::uint32_t> dom_code_to_x11_keysym(std::string_view code) {
  const Key* k = find_key(code);
  if (!k) return std::nullopt;
  return k->keysym;
}

}  // namespace keymap

// Without the shortcut context, a lone Meta or Control key event keeps its code, while shortcut
// letters are still rewritten.
protocol::KeyEvent KeymapTranslator::translate(const protocol::KeyEvent& event) const {
  return translate_with_shortcut_context(event, false);
}

protocol::KeyEvent KeymapTranslator::translate_with_shortcut_context(
    const protocol::KeyEvent& event, bool shortcut_context) const {
  using protocol::OsKind;
  protocol::KeyEvent out = event;
  // Past this point the systems differ. A pair that includes Linux matches neither branch below
  // and also returns the plain copy.
  if (mode == protocol::KeymapMode::PhysicalRaw || source_os == target_os) return out;
  auto& m = out.modifiers;

  if (source_os == OsKind::Macos && target_os == OsKind::Windows) {
    // KeyC with meta set becomes KeyC with ctrl set. If ctrl is already held as well, the event is
    // left alone, so a combination using both modifiers keeps its meaning.
    if (keymap::is_mac_to_win_shortcut(out.code) && m.meta && !m.ctrl) {
      m.meta = false;
      m.ctrl = true;
    } else if (shortcut_context && (out.code == "MetaLeft" || out.code == "MetaRight")) {
      // The key code changes even when the meta flag is clear, as it can be on release. Press and
      // release need the same shortcut_context: a press sent as ControlLeft and a release sent as
      // MetaLeft would leave Control held down.
      out.code = out.code == "MetaLeft" ? "ControlLeft" : "ControlRight";
      if (m.meta) {
        m.meta = false;
        m.ctrl = true;
      }
    }
  } else if (source_os == OsKind::Windows && target_os == OsKind::Macos) {
    // Both flags must be set for Ctrl+C to stay Ctrl+C on a macOS host; with one of them off it
    // becomes Meta+C like the other letters.
    const bool exempt = out.code == "KeyC" && ctrl_c_exempt_a && ctrl_c_exempt_b;
    if (keymap::is_win_to_mac_shortcut(out.code) && m.ctrl && !m.meta && !exempt) {
      m.ctrl = false;
      m.meta = true;
    } else if (shortcut_context && (out.code == "ControlLeft" || out.code == "ControlRight")) {
      // Mirrors the macOS branch and keeps the side of the keyboard: ControlRight becomes
      // MetaRight.
      out.code = out.code == "ControlLeft" ? "MetaLeft" : "MetaRight";
      if (m.ctrl) {
        m.ctrl = false;
        m.meta = true;
      }
    }
  }
  return out;
}

}  // namespace tarnwick::input
