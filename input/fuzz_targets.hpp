/*
 * Feeds arbitrary bytes to the text decoder and to the input event path, and checks what comes
 * out. Input that does not decode ends the run early as a normal result; after that, a broken
 * property aborts. A decoded key event goes through the translators and a move_absolute through
 * the mapper, and every decoded event is finally given to a recorder.
 */
#pragma once
// Bodies of the input library's fuzz targets, shared by the libFuzzer programs (*_fuzz.cpp) and
// the short sanitizer run in fuzz_smoke_test.cpp. Each aborts (a finding) when what must hold for
// any input does not.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/dpi.hpp"
#include "input/injector.hpp"
#include "input/keymap.hpp"
#include "input/text.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::input::fuzz {

// Unlike assert, this still works in builds that define NDEBUG.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// Writes the shortest UTF-8 form. U+20AC, for example, takes the three-byte branch and becomes e2
// 82 ac.
inline std::string encode_utf8(const std::vector<char32_t>& points) {
  std::string out;
  for (const char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Key text: what decodes is printable, bounded, and exactly the input.
inline int text_decode(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kMax = 32;
  const auto points = decode_typeable_text(text, kMax);
  if (!points) return 0;
  check(points->size() <= kMax);
  for (const char32_t c : *points) {
    // Rules out C0 controls, DEL and C1 controls, surrogates, and values above the Unicode range.
    check(c >= 0x20 && !(c >= 0x7f && c < 0xa0) && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff));
  }
  // The round trip catches overlong forms: c1 81 decoded as 'A' would be encoded again as the
  // single byte 41 and differ from the input.
  check(encode_utf8(*points) == text);
  return 0;
}

// A viewer's input event (JSON) through everything the host does with it before posting.
inline int input_event(const std::uint8_t* data, std::size_t size) {
  auto event = protocol::from_json<protocol::InputEvent>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event) return 0;
  // Built once and shared by later runs. The second and third entries hold edge values: origins
  // near the i32 limits, zero sizes, a tiny scale and a NaN scale.
  static const std::vector<protocol::DisplayInfo> displays = [] {
    std::vector<protocol::DisplayInfo> d(3);
    d[0] = {1, "main", 0, 0, 2880, 1800, 2.0f, 60, true, false};
    d[1] = {2, "side", -2147483647, 2147483647, 4294967295u, 0, 1e-30f, 60, false, false};
    d[2] = {3, "odd", 5, 5, 0, 7, std::nanf(""), 0, false, true};
    return d;
  }();

  if (const auto* key = std::get_if<protocol::KeyEvent>(&*event)) {
    using protocol::KeymapMode;
    using protocol::OsKind;
    for (const auto mode : {KeymapMode::SmartCrossPlatform, KeymapMode::PhysicalRaw}) {
      for (const auto from : {OsKind::Macos, OsKind::Windows, OsKind::Linux}) {
        for (const auto to : {OsKind::Macos, OsKind::Windows}) {
          const KeymapTranslator t{mode, true, false, from, to};
          for (const bool context : {false, true}) {
            const auto out = t.translate_with_shortcut_context(*key, context);
            // Translation may change the code and the ctrl and meta flags, so those are left out;
            // everything compared here must pass through untouched.
            check(out.text == key->text && out.pressed == key->pressed &&
                  out.repeat == key->repeat && out.modifiers.shift == key->modifiers.shift &&
                  out.modifiers.alt == key->modifiers.alt);
          }
        }
      }
    }
    (void)keymap::dom_code_to_macos_keycode(key->code);
    if (key->text) (void)decode_typeable_text(*key->text, 32);
  }
  if (const auto* mouse = std::get_if<protocol::MouseEvent>(&*event)) {
    if (const auto* move = std::get_if<protocol::MoveAbsolute>(mouse)) {
      for (const bool points : {false, true}) {
        const DpiCoordinateMapper mapper(displays, points);
        const auto p = mapper.map_normalized(move->display_id, move->norm_x, move->norm_y);
        // Mapping must succeed for exactly the three listed ids, whatever the norms are.
        check(p.has_value() == (move->display_id >= 1 && move->display_id <= 3));
        if (p) {
          check(std::isfinite(p->physical_x) && std::isfinite(p->physical_y) &&
                std::isfinite(p->logical_x) && std::isfinite(p->logical_y));
          check(p->absolute_x <= 65535 && p->absolute_y <= 65535);
        }
      }
    }
  }
  // The result is ignored because refusing an unlisted display is a correct answer.
  RecordingTestInjector recorder;
  (void)recorder.inject(*event, displays);
  return 0;
}

}  // namespace tarnwick::input::fuzz
