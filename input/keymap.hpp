#pragma once
// Key translation: shortcut adaptation between the viewer's and the host's systems, and the key
// tables that name a host key for a web keyboard code.
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/input.hpp"
#include "protocol/types.hpp"

namespace tarnwick::input {

namespace keymap {

// The two shortcut key sets (exact, case-sensitive codes).
bool is_mac_to_win_shortcut(std::string_view code);
bool is_win_to_mac_shortcut(std::string_view code);

// macOS virtual key code of a web keyboard code; none outside the fixed 82-key table (numeric
// keypad, F13 and up, media and international keys).
std::optional<std::uint16_t> dom_code_to_macos_keycode(std::string_view code);

// X keysym (US layout) of the same 82 keys; the X11 injector resolves it to a key code of the
// running keymap. Exactly the codes dom_code_to_macos_keycode knows.
std::optional<std::uint32_t> dom_code_to_x11_keysym(std::string_view code);

}  // namespace keymap

// Immutable per-session value. The engine builds it with the session's keymap mode, both
// exemption flags false, the viewer's system as source and the host's as target.
struct KeymapTranslator {
  protocol::KeymapMode mode = protocol::KeymapMode::SmartCrossPlatform;
  bool ctrl_c_exempt_a = false;
  bool ctrl_c_exempt_b = false;
  protocol::OsKind source_os = protocol::OsKind::Unknown;
  protocol::OsKind target_os = protocol::OsKind::Macos;

  // translate_with_shortcut_context(event, false).
  protocol::KeyEvent translate(const protocol::KeyEvent& event) const;
  // With the context flag, a lone Command (Mac viewer → Windows host) or Control key
  // (Windows viewer → Mac host) becomes the other system's shortcut modifier key too.
  protocol::KeyEvent translate_with_shortcut_context(const protocol::KeyEvent& event,
                                                     bool shortcut_context) const;
};

}  // namespace tarnwick::input
