#pragma once
// The X11 injector: XTest events on an X display. "Trust" is the XTEST extension being present
// on a reachable display. X root coordinates are this platform's global display points (the X11
// display list reports scale 1).
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/dpi.hpp"
#include "input/injector.hpp"

struct _XDisplay;

namespace tarnwick::input {

class XTestInjector final : public InputInjector {
 public:
  // Pixel wheel deltas turn into one X wheel click (buttons 4-7) per this many pixels.
  static constexpr std::int64_t kWheelPixelsPerClick = 40;
  // At most this many clicks per axis and event: a hostile delta must not turn into millions of
  // X requests.
  static constexpr std::int64_t kMaxWheelClicks = 64;
  // Text longer than this (code points) is not typed; the key itself is pressed instead.
  static constexpr std::size_t kMaxTextCodePoints = 32;
  // Spare key codes borrowed to type characters the keymap lacks.
  static constexpr std::size_t kMaxScratchKeys = 8;

  // `display_name` is an X display such as ":1"; empty means $DISPLAY. Nothing connects until the
  // first trust check.
  explicit XTestInjector(std::string display_name = {});
  // Releases the keys and buttons it still holds and returns borrowed key codes to NoSymbol, so an
  // ended session leaves nothing pressed on the host.
  ~XTestInjector() override;
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  InputResult<void> inject(const protocol::InputEvent& event,
                           std::span<const protocol::DisplayInfo> displays) override;
  bool has_accessibility_permission() override;
  std::uint8_t reserved_state() const override { return 2 - reserved_state_; }

  // Last pointer position in global points (as posted, before X clamps it to the screen).
  double cursor_x() const { return cursor_x_; }
  double cursor_y() const { return cursor_y_; }
  // Bit 0 left, 1 right, 2 middle, 3 back, 4 forward.
  std::uint8_t buttons_down() const { return buttons_down_; }

 private:
  struct ScratchKey {
    unsigned keycode = 0;
    std::uint32_t keysym = 0;  // 0: not mapped yet
    std::uint64_t last_use = 0;
  };

  bool probe();
  bool connect();
  void disconnect();
  bool connection_lost() const;
  InputResult<void> finish();

  InputResult<void> inject_key(const protocol::KeyEvent& event);
  InputResult<void> inject_mouse(const protocol::MouseEvent& event,
                                 std::span<const protocol::DisplayInfo> displays);
  InputResult<void> move_to(double x, double y);
  InputResult<void> press_button(protocol::MouseButton button, bool pressed);
  InputResult<void> wheel(const protocol::Wheel& w);
  InputResult<void> lock_screen();

  InputResult<unsigned> keycode_for(std::uint32_t keysym);
  // The key codes of a modifier's left and right keys (0 where the keymap has none).
  std::array<unsigned, 2> modifier_keycodes(std::uint32_t left, std::uint32_t right);
  // Lets go of held modifier keys whose modifier `mods` does not hold, other than `key` itself.
  InputResult<void> release_modifiers_outside(const protocol::Modifiers& mods, unsigned key);
  bool key_state(unsigned keycode, bool pressed);
  bool produces(unsigned keycode, bool shift, const std::vector<char32_t>& text);
  InputResult<void> type_text(const std::vector<char32_t>& text);
  InputResult<unsigned> scratch_keycode_for(std::uint32_t keysym);
  void release_everything();

  std::string display_name_;
  _XDisplay* display_ = nullptr;
  bool xtest_ = false;
  TrustCache trust_;

  std::optional<std::vector<protocol::DisplayInfo>> cached_displays_;
  DpiCoordinateMapper cached_mapper_;
  double cursor_x_ = 0;
  double cursor_y_ = 0;
  std::uint8_t reserved_state_ = 0;
  std::uint8_t buttons_down_ = 0;

  std::bitset<256> held_keys_;
  // Key code each held web key was pressed on; kTypedAsText when its press was typed as text.
  static constexpr unsigned kTypedAsText = 0;
  std::map<std::string, unsigned, std::less<>> keys_down_;
  std::vector<ScratchKey> scratch_;
  std::uint64_t scratch_clock_ = 0;
  std::int64_t wheel_rest_x_ = 0;  // pixels not yet worth a click
  std::int64_t wheel_rest_y_ = 0;
};

}  // namespace tarnwick::input
