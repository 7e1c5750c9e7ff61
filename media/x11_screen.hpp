#pragma once
// ScreenSource on an X server: XRandR monitors as displays (scale 1.0), XShm images of the root
// window region of a monitor (XGetImage when shared memory is unavailable). Losing the server
// never ends the process: the connection is dropped and opened again on the next call.
#include <memory>
#include <string>

#include "media/screen.hpp"

namespace tarnwick::media {

class X11ScreenSource final : public ScreenSource {
 public:
  // display_name: ":N"; empty means $DISPLAY. Nothing is opened until first use.
  explicit X11ScreenSource(std::string display_name = {});
  ~X11ScreenSource() override;
  X11ScreenSource(const X11ScreenSource&) = delete;
  X11ScreenSource& operator=(const X11ScreenSource&) = delete;

  // Display ids are the monitors' name atoms (stable while the server runs); the primary monitor
  // (else the first) is the main display; names "Linux Display {n}" with " (Primary)".
  std::vector<protocol::DisplayInfo> enumerate_displays() override;
  // True when the X display can be opened.
  bool capture_permitted() override;
  bool capture_bgra(std::uint32_t display_id,
                    const std::function<void(const BgraView&)>& use) override;
  // DISPLAY of the server this source captures.
  std::vector<std::string> tool_environment() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::media
