/*
 * Builds the bad-frame error from its numbers and turns an error of any kind into display text,
 * assembled on each call.
 */
#include "media/error.hpp"

#include <fmt/format.h>

#include <limits>

namespace tarnwick::media {

MediaError MediaError::invalid_frame(std::uint32_t width, std::uint32_t height,
                                     std::uint64_t buffer_len) {
  MediaError e(Kind::invalid_frame, {});
  e.width_ = width;
  e.height_ = height;
  // Widened before multiplying: a width of 1431655766 gives 4294967298, which 32 bits would wrap
  // to 2; the clamp below stores 4294967295.
  std::uint64_t row = std::uint64_t{width} * 3;
  e.row_bytes_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(row, std::numeric_limits<std::uint32_t>::max()));
  e.buffer_len_ = buffer_len;
  return e;
}

std::string MediaError::message() const {
  switch (kind_) {
    case Kind::capture:
      return "screen capture error: " + text_;
    case Kind::permission_denied:
      return "screen capture permission denied: " + text_;
    case Kind::invalid_frame:
      return fmt::format("invalid frame: {}x{}, row bytes {}, buffer length {}", width_, height_,
                         row_bytes_, buffer_len_);
    case Kind::image:
      return "image error: " + text_;
    case Kind::payload:
      return "video payload error: " + text_;
  }
  // Every listed kind returns above, so only a value outside the enumerators gets here, as bare
  // text without a prefix.
  return text_;
}

}  // namespace tarnwick::media
