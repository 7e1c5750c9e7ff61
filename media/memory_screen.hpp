#pragma once
// A ScreenSource over pictures held in memory: the stand-in screen of tests and of hosts without
// a display server.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/screen.hpp"

namespace tarnwick::media {

struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  base::Bytes bytes;

  // A picture of one colour; `padding` extra bytes end every row.
  static BgraImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b, std::size_t padding = 0);
  BgraView view() const {
    BgraView v;
    v.width = width;
    v.height = height;
    v.bytes_per_row = bytes_per_row;
    v.bytes = bytes;
    return v;
  }
};

class MemoryScreenSource final : public ScreenSource {
 public:
  // Adds a display; its picture is what a capture returns (nullopt: the capture fails).
  void add_display(const protocol::DisplayInfo& info, std::optional<BgraImage> image);
  void set_image(std::uint32_t display_id, std::optional<BgraImage> image);
  void set_permitted(bool permitted);
  void set_tool_environment(std::vector<std::string> env);
  // How many capture_bgra calls were made.
  int capture_calls() const;

  std::vector<protocol::DisplayInfo> enumerate_displays() override;
  bool capture_permitted() override;
  bool capture_bgra(std::uint32_t display_id,
                    const std::function<void(const BgraView&)>& use) override;
  std::vector<std::string> tool_environment() override;

 private:
  mutable std::mutex mutex_;
  std::vector<protocol::DisplayInfo> displays_;
  // Shared with `handed_`, which shows the image handed out last as the next capture's previous.
  std::map<std::uint32_t, std::shared_ptr<const BgraImage>> images_;
  struct Handed {
    std::shared_ptr<const BgraImage> image;
    std::uint64_t serial = 0;
  };
  std::map<std::uint32_t, Handed> handed_;
  std::vector<std::string> env_;
  bool permitted_ = true;
  int capture_calls_ = 0;
};

}  // namespace tarnwick::media
