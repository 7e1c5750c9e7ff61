/*
 * Defines the input messages and how each maps to JSON. An `InputEvent` is the outer message: its
 * tag says whether it is a key event, a mouse event or one of two commands without data, and a
 * mouse event carries a second tag of its own for the kind of action. The structs hold plain data,
 * and their schemas are read by the generic JSON code, so member names, key strings and tags
 * together fix the wire format.
 */
#pragma once
// Remote input events a viewer sends to the host it controls.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/json.hpp"

namespace tarnwick::protocol {

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;

  bool operator==(const Modifiers&) const = default;
  friend constexpr auto json_schema(json::Tag<Modifiers>) {
    using json::field;
    // Plain members are required by default, so an object such as {"shift":true} is refused for
    // its missing keys. The `= false` initialisers serve C++ code, not the reader.
    return json::record<Modifiers>("Modifiers", field("shift", &Modifiers::shift),
                                   field("ctrl", &Modifiers::ctrl), field("alt", &Modifiers::alt),
                                   field("meta", &Modifiers::meta));
  }
};

struct KeyEvent {
  std::string code;                 // web keyboard code name: "KeyA", "Enter", ...
  // Being optional, this is the one key that may be absent or null when read; when empty it is
  // written as null.
  std::optional<std::string> text;  // produced character, on presses only
  bool pressed = false;
  bool repeat = false;
  Modifiers modifiers;

  bool operator==(const KeyEvent&) const = default;
  friend constexpr auto json_schema(json::Tag<KeyEvent>) {
    using json::field;
    return json::record<KeyEvent>(
        "KeyEvent", field("code", &KeyEvent::code), field("text", &KeyEvent::text),
        field("pressed", &KeyEvent::pressed), field("repeat", &KeyEvent::repeat),
        field("modifiers", &KeyEvent::modifiers));
  }
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };
constexpr auto json_schema(json::Tag<MouseButton>) {
  // The wire carries these names, not the enumerator numbers. Their order here is the order in
  // which an "unknown variant" error lists them.
  return json::enumeration<MouseButton>("MouseButton", {{MouseButton::Left, "left"},
                                                        {MouseButton::Right, "right"},
                                                        {MouseButton::Middle, "middle"},
                                                        {MouseButton::Back, "back"},
                                                        {MouseButton::Forward, "forward"}});
}

// Variants of MouseEvent, one struct each.
struct MoveAbsolute {
  std::uint32_t display_id = 0;
  double norm_x = 0;  // 0 = left edge, 1 = right edge of that display
  double norm_y = 0;  // 0 = top edge, 1 = bottom edge

  bool operator==(const MoveAbsolute&) const = default;
  friend constexpr auto json_schema(json::Tag<MoveAbsolute>) {
    using json::field;
    return json::record<MoveAbsolute>(
        "MoveAbsolute", field("display_id", &MoveAbsolute::display_id),
        field("norm_x", &MoveAbsolute::norm_x), field("norm_y", &MoveAbsolute::norm_y));
  }
};

struct MoveRelative {
  double dx = 0;  // screen points, positive to the right
  double dy = 0;  // positive downwards

  bool operator==(const MoveRelative&) const = default;
  friend constexpr auto json_schema(json::Tag<MoveRelative>) {
    using json::field;
    return json::record<MoveRelative>("MoveRelative", field("dx", &MoveRelative::dx),
                                      field("dy", &MoveRelative::dy));
  }
};

struct MouseButtonEvent {
  MouseButton button = MouseButton::Left;
  bool pressed = false;

  bool operator==(const MouseButtonEvent&) const = default;
  friend constexpr auto json_schema(json::Tag<MouseButtonEvent>) {
    using json::field;
    // "Button" is the type name for error texts; the tag on the wire, "button", is set in the
    // `MouseEvent` schema.
    return json::record<MouseButtonEvent>("Button", field("button", &MouseButtonEvent::button),
                                          field("pressed", &MouseButtonEvent::pressed));
  }
};

struct Wheel {
  double delta_x = 0;    // positive scrolls left
  double delta_y = 0;    // positive scrolls up
  // One flag covers both deltas, so a single event cannot mix pixels and lines.
  bool precise = false;  // pixels rather than lines

  bool operator==(const Wheel&) const = default;
  friend constexpr auto json_schema(json::Tag<Wheel>) {
    using json::field;
    return json::record<Wheel>("Wheel", field("delta_x", &Wheel::delta_x),
                               field("delta_y", &Wheel::delta_y),
                               field("precise", &Wheel::precise));
  }
};

struct Pinch {
  double magnification = 0;

  bool operator==(const Pinch&) const = default;
  friend constexpr auto json_schema(json::Tag<Pinch>) {
    return json::record<Pinch>("Pinch", json::field("magnification", &Pinch::magnification));
  }
};

// The tag sits beside the fields of the chosen alternative, as in
// {"kind":"move_relative","dx":3,"dy":-1}. An alternative must therefore have no field called
// "kind", and each needs a type of its own, because the type tells which one is held.
struct MouseEvent : std::variant<MoveAbsolute, MoveRelative, MouseButtonEvent, Wheel, Pinch> {
  using variant::variant;

  friend constexpr auto json_schema(json::Tag<MouseEvent>) {
    return json::internal<MouseEvent>(
        "MouseEvent", "kind", json::fields<MoveAbsolute>("move_absolute"),
        json::fields<MoveRelative>("move_relative"), json::fields<MouseButtonEvent>("button"),
        json::fields<Wheel>("wheel"), json::fields<Pinch>("pinch"));
  }
};

// Empty, since the type itself is the whole message; it needs no schema because a `unit`
// alternative writes only its tag.
struct SendSas {
  bool operator==(const SendSas&) const = default;
};
struct LockScreen {
  bool operator==(const LockScreen&) const = default;
};

// Here the content has its own key, which lets a mouse event keep its inner tag:
// {"input_kind":"mouse","data":{"kind":"button","button":"left","pressed":true}}. The commands
// without data are just {"input_kind":"lock_screen"} and the like.
struct InputEvent : std::variant<KeyEvent, MouseEvent, SendSas, LockScreen> {
  using variant::variant;

  friend constexpr auto json_schema(json::Tag<InputEvent>) {
    return json::adjacent<InputEvent>(
        "InputEvent", "input_kind", "data", json::newtype<KeyEvent>("key"),
        json::newtype<MouseEvent>("mouse"), json::unit<SendSas>("send_sas"),
        json::unit<LockScreen>("lock_screen"));
  }
};

}  // namespace tarnwick::protocol
