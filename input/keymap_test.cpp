/*
 * Checks shortcut translation as whole events in and out, and the code lookups by running lists of
 * codes through them. Two small builders make the key events, and each translation check
 * constructs its own KeymapTranslator, so no state passes between tests and their order does not
 * matter. The last test feeds one list of codes to both lookup tables, which ties their coverage
 * together.
 */
#include "input/keymap.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnwick::input {
namespace {

using protocol::KeyEvent;
using protocol::KeymapMode;
using protocol::Modifiers;
using protocol::OsKind;

// Makes a press event; without a third argument the text stays absent, which is not the same as an
// empty string.
KeyEvent key(std::string code, Modifiers m, std::optional<std::string> text = std::nullopt) {
  KeyEvent e;
  e.code = std::move(code);
  e.modifiers = m;
  e.text = std::move(text);
  e.pressed = true;
  return e;
}

Modifiers mods(bool shift, bool ctrl, bool alt, bool meta) { return {shift, ctrl, alt, meta}; }

TEST(KeymapTranslator, ShortcutTranslation) {
  struct Case {
    const char* name;
    KeymapMode mode;
    OsKind from, to;
    bool context;
    KeyEvent in;
    KeyEvent want;
  };
  const auto smart = KeymapMode::SmartCrossPlatform;
  const auto mac = OsKind::Macos, win = OsKind::Windows, linux = OsKind::Linux;
  const Modifiers none{}, meta = mods(0, 0, 0, 1), ctrl = mods(0, 1, 0, 0);
  // A shortcut swaps only the modifier: Cmd+Shift+Alt+K goes from (1, 0, 1, 1) to (1, 1, 1, 0),
  // with shift and alt untouched. With Ctrl and Meta both held, the event passes unchanged. A lone
  // modifier key in context changes its code as well as its flag and keeps its side, so MetaRight
  // becomes ControlRight.
  const Case cases[] = {
      {"mac cmd+c", smart, mac, win, false, key("KeyC", meta, "c"), key("KeyC", ctrl, "c")},
      {"mac cmd+y", smart, mac, win, false, key("KeyY", meta), key("KeyY", ctrl)},
      {"mac cmd+q stays", smart, mac, win, false, key("KeyQ", meta), key("KeyQ", meta)},
      {"mac cmd+ctrl+c stays", smart, mac, win, false, key("KeyC", mods(0, 1, 0, 1)),
       key("KeyC", mods(0, 1, 0, 1))},
      {"mac cmd+shift+alt+k keeps shift and alt", smart, mac, win, false,
       key("KeyK", mods(1, 0, 1, 1)), key("KeyK", mods(1, 1, 1, 0))},
      {"mac lone command without context", smart, mac, win, false, key("MetaLeft", meta),
       key("MetaLeft", meta)},
      {"mac lone command in context", smart, mac, win, true, key("MetaRight", meta),
       key("ControlRight", ctrl)},
      {"mac command release in context", smart, mac, win, true, key("MetaLeft", none),
       key("ControlLeft", none)},
      {"win ctrl+y stays", smart, win, mac, false, key("KeyY", ctrl), key("KeyY", ctrl)},
      {"win ctrl+shift+s", smart, win, mac, false, key("KeyS", mods(1, 1, 0, 0)),
       key("KeyS", mods(1, 0, 0, 1))},
      {"win ctrl+cmd+c stays", smart, win, mac, false, key("KeyC", mods(0, 1, 0, 1)),
       key("KeyC", mods(0, 1, 0, 1))},
      {"win ctrl+k not in its set", smart, win, mac, false, key("KeyK", ctrl), key("KeyK", ctrl)},
      {"win lone control in context", smart, win, mac, true, key("ControlLeft", ctrl),
       key("MetaLeft", meta)},
      {"win lone control without context", smart, win, mac, false, key("ControlRight", ctrl),
       key("ControlRight", ctrl)},
      {"physical raw never changes", KeymapMode::PhysicalRaw, mac, win, true, key("MetaLeft", meta),
       key("MetaLeft", meta)},
      {"physical raw cmd+c", KeymapMode::PhysicalRaw, win, mac, false, key("KeyC", ctrl),
       key("KeyC", ctrl)},
      {"same system", smart, mac, mac, true, key("KeyC", meta), key("KeyC", meta)},
      {"other pair", smart, mac, linux, true, key("KeyC", meta), key("KeyC", meta)},
  };
  for (const auto& c : cases) {
    // Positional as well: mode, the two exemption flags, source system, target system. Both flags
    // are off here because they have their own test.
    const KeymapTranslator t{c.mode, false, false, c.from, c.to};
    EXPECT_EQ(t.translate_with_shortcut_context(c.in, c.context), c.want) << c.name;
    // translate takes no context and behaves as if it were false, so only the cases without
    // context can expect the same result from it.
    if (!c.context) {
      EXPECT_EQ(t.translate(c.in), c.want) << c.name;
    }
  }
}

// Either flag alone still turns Ctrl+C into Meta+C. With both set only Ctrl+C is spared, which the
// Ctrl+V check shows by still expecting Meta+V.
TEST(KeymapTranslator, CtrlCExemptionNeedsBothFlags) {
  const auto ctrl_c = key("KeyC", mods(0, 1, 0, 0));
  const auto meta_c = key("KeyC", mods(0, 0, 0, 1));
  const auto t = [](bool a, bool b) {
    return KeymapTranslator{KeymapMode::SmartCrossPlatform, a, b, OsKind::Windows, OsKind::Macos};
  };
  EXPECT_EQ(t(true, true).translate(ctrl_c), ctrl_c);
  EXPECT_EQ(t(true, false).translate(ctrl_c), meta_c);
  EXPECT_EQ(t(false, true).translate(ctrl_c), meta_c);
  EXPECT_EQ(t(true, true).translate(key("KeyV", mods(0, 1, 0, 0))), key("KeyV", mods(0, 0, 0, 1)));
}

TEST(Keymap, ShortcutSets) {
  // The sets are not mirror images: Y, L and K are translated from Mac to Windows only.
  const std::string mac_to_win = "CVXAZYFSWTRNPLK";
  const std::string win_to_mac = "CVXAZFSWTRNP";
  int in_mac = 0, in_win = 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string code = std::string("Key") + c;
    EXPECT_EQ(keymap::is_mac_to_win_shortcut(code), mac_to_win.find(c) != std::string::npos)
        << code;
    EXPECT_EQ(keymap::is_win_to_mac_shortcut(code), win_to_mac.find(c) != std::string::npos)
        << code;
    // Each bool adds 0 or 1, so the totals count the accepted letters out of all 26.
    in_mac += keymap::is_mac_to_win_shortcut(code);
    in_win += keymap::is_win_to_mac_shortcut(code);
  }
  EXPECT_EQ(in_mac, 15);
  EXPECT_EQ(in_win, 12);
  // Matching is case-sensitive, and digit keys are not shortcuts.
  EXPECT_FALSE(keymap::is_mac_to_win_shortcut("keyc"));
  EXPECT_FALSE(keymap::is_win_to_mac_shortcut("Digit1"));
}

TEST(Keymap, MacosKeyCodes) {
  // KeyA has key code 0, so zero is a valid result and a missing key has to be an empty optional
  // instead.
  const std::pair<const char*, int> known[] = {
      {"KeyA", 0},      {"KeyQ", 12},      {"KeyZ", 6},       {"Digit5", 23},   {"Digit0", 29},
      {"Enter", 36},    {"Backspace", 51}, {"Delete", 117},   {"Quote", 39},    {"Backquote", 50},
      {"CapsLock", 57}, {"MetaLeft", 55},  {"MetaRight", 54}, {"AltRight", 61}, {"PageDown", 121},
      {"ArrowUp", 126}, {"F1", 122},       {"F12", 111},
  };
  for (const auto& [code, want] : known) {
    EXPECT_EQ(keymap::dom_code_to_macos_keycode(code), want) << code;
  }
  // Besides keys outside the table, these cover near misses: wrong case, a trailing space and the
  // empty string. A lookup that matched prefixes or trimmed its input would fail here.
  for (const char* code : {"keyA", "NumpadEnter", "Numpad1", "F13", "AudioVolumeUp",
                           "IntlBackslash", "", "KeyA ", "Fn"}) {
    EXPECT_EQ(keymap::dom_code_to_macos_keycode(code), std::nullopt) << code;
    EXPECT_EQ(keymap::dom_code_to_x11_keysym(code), std::nullopt) << code;
  }
}

// The X11 injector accepts exactly the keys that have a macOS key code.
TEST(Keymap, X11TableCoversTheSameKeys) {
  // 26 letters, 10 digits, 12 function keys and 34 named keys make the 82 codes.
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Digit") + c);
  for (int f = 1; f <= 12; ++f) codes.push_back("F" + std::to_string(f));
  for (const char* c :
       {"Enter",      "Escape",      "Backspace",    "Tab",       "Space",     "Minus",
        "Equal",      "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote",
        "Backquote",  "Comma",       "Period",       "Slash",     "CapsLock",  "ShiftLeft",
        "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",   "AltRight",  "MetaLeft",
        "MetaRight",  "Delete",      "Home",         "End",       "PageUp",    "PageDown",
        "ArrowLeft",  "ArrowRight",  "ArrowDown",    "ArrowUp"}) {
    codes.push_back(c);
  }
  ASSERT_EQ(codes.size(), 82u);
  // Sets drop duplicates, so a final size of 82 means that every code got a value of its own.
  std::set<std::uint16_t> mac_codes;
  std::set<std::uint32_t> keysyms;
  for (const auto& code : codes) {
    const auto mac = keymap::dom_code_to_macos_keycode(code);
    const auto sym = keymap::dom_code_to_x11_keysym(code);
    // Has to be an ASSERT: it leaves the test before the lines below dereference an empty
    // optional.
    ASSERT_TRUE(mac && sym) << code;
    mac_codes.insert(*mac);
    keysyms.insert(*sym);
  }
  EXPECT_EQ(mac_codes.size(), 82u);  // no two keys share a key code
  EXPECT_EQ(keysyms.size(), 82u);
}

}  // namespace
}  // namespace tarnwick::input
