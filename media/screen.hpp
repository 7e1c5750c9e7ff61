#pragma once
// The platform layer of capture: one interface, an X11 backend (x11_screen.hpp) and an in-memory
// backend (memory_screen.hpp) for tests.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/display.hpp"

namespace tarnwick::media {

// Numbers for the images sources keep, unique in the process, so that no two sources' images (one
// gone and another in its place included) are ever taken for each other.
inline std::uint64_t next_image_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A rectangle of an image, in its pixels.
struct ImageRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 32-bit pixels in memory order B, G, R, A/X; rows start `bytes_per_row` bytes apart.
struct BgraView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  base::ByteView bytes;
  // Images a source keeps are numbered by next_image_serial() (0: not kept). A source that takes
  // images into two buffers in turn also shows the image it took before this one, with its
  // number, while that is of the same display, size and row pitch: a caller that kept what it
  // made of that image need only look at what differs. Empty when there is none.
  std::uint64_t serial = 0;
  std::uint64_t previous_serial = 0;
  base::ByteView previous;
  // Or, from a source that follows what the display server reports as drawn: the rectangles
  // outside which this image equals image `previous_serial` (`previous` then stays empty).
  const std::vector<ImageRect>* damage = nullptr;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // At most 16 displays; the main display is the one with is_primary. Never fails: degrades to
  // the whole screen alone or to an empty list.
  virtual std::vector<protocol::DisplayInfo> enumerate_displays() = 0;

  // Whether the screen may be captured at all (on Linux: an X display can be opened).
  virtual bool capture_permitted() = 0;

  // Takes one image of the display (0 = the main display) and hands it to `use`; the view is
  // valid only during that call. False when no image could be taken (the caller then falls back
  // to the capture tool). Safe to call from several threads; calls are serialised.
  virtual bool capture_bgra(std::uint32_t display_id,
                            const std::function<void(const BgraView&)>& use) = 0;

  // "NAME=value" entries the capture tool needs to reach the same screen (e.g. DISPLAY).
  virtual std::vector<std::string> tool_environment() { return {}; }
};

}  // namespace tarnwick::media
