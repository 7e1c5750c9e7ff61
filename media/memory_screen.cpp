#include "media/memory_screen.hpp"

#include <algorithm>

namespace tarnwick::media {

BgraImage BgraImage::solid(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                           std::uint8_t g, std::uint8_t b, std::size_t padding) {
  BgraImage img{width, height, std::size_t{width} * 4 + padding, {}};
  img.bytes.assign(img.bytes_per_row * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = img.bytes.data() + y * img.bytes_per_row;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4] = b;
      row[x * 4 + 1] = g;
      row[x * 4 + 2] = r;
      row[x * 4 + 3] = 255;
    }
  }
  return img;
}

void MemoryScreenSource::add_display(const protocol::DisplayInfo& info,
                                     std::optional<BgraImage> image) {
  std::lock_guard lock(mutex_);
  displays_.push_back(info);
  images_[info.id] = image ? std::make_shared<const BgraImage>(std::move(*image)) : nullptr;
}

void MemoryScreenSource::set_image(std::uint32_t display_id, std::optional<BgraImage> image) {
  std::lock_guard lock(mutex_);
  images_[display_id] = image ? std::make_shared<const BgraImage>(std::move(*image)) : nullptr;
}

void MemoryScreenSource::set_permitted(bool permitted) {
  std::lock_guard lock(mutex_);
  permitted_ = permitted;
}

void MemoryScreenSource::set_tool_environment(std::vector<std::string> env) {
  std::lock_guard lock(mutex_);
  env_ = std::move(env);
}

int MemoryScreenSource::capture_calls() const {
  std::lock_guard lock(mutex_);
  return capture_calls_;
}

std::vector<protocol::DisplayInfo> MemoryScreenSource::enumerate_displays() {
  std::lock_guard lock(mutex_);
  return displays_;
}

bool MemoryScreenSource::capture_permitted() {
  std::lock_guard lock(mutex_);
  return permitted_;
}

bool MemoryScreenSource::capture_bgra(std::uint32_t display_id,
                                      const std::function<void(const BgraView&)>& use) {
  std::lock_guard lock(mutex_);
  ++capture_calls_;
  if (display_id == 0) {
    auto main = std::find_if(displays_.begin(), displays_.end(),
                             [](const auto& d) { return d.is_primary; });
    if (main == displays_.end()) return false;
    display_id = main->id;
  }
  auto it = images_.find(display_id);
  if (it == images_.end() || !it->second) return false;
  BgraView view = it->second->view();
  view.serial = next_image_serial();
  Handed& last = handed_[display_id];
  if (last.image && last.image->width == view.width && last.image->height == view.height &&
      last.image->bytes_per_row == view.bytes_per_row) {
    view.previous = last.image->bytes;
    view.previous_serial = last.serial;
  }
  use(view);
  last = {it->second, view.serial};
  return true;
}

std::vector<std::string> MemoryScreenSource::tool_environment() {
  std::lock_guard lock(mutex_);
  return env_;
}

}  // namespace tarnwick::media
