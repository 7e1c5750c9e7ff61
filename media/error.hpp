#pragma once
// The one error type of the media library (capture, JPEG coding, incremental payloads).
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace tarnwick::media {

class MediaError {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    capture,            // the capture tool path
    permission_denied,  // no screen-capture access (on Linux: no X display); callers show the
                        // diagnostic picture instead
    invalid_frame,      // a dimension is 0 or the buffer is too short
    image,              // JPEG encode failures, decode of the capture tool's JPEG
    payload,            // the compositor's input
  };

  static MediaError capture(std::string text) { return {Kind::capture, std::move(text)}; }
  static MediaError permission_denied(std::string text) {
    return {Kind::permission_denied, std::move(text)};
  }
  // row_bytes is width × 3 saturated at the u32 maximum.
  static MediaError invalid_frame(std::uint32_t width, std::uint32_t height,
                                  std::uint64_t buffer_len);
  static MediaError image(std::string text) { return {Kind::image, std::move(text)}; }
  static MediaError payload(std::string text) { return {Kind::payload, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried message (empty for invalid_frame).
  const std::string& text() const { return text_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t row_bytes() const { return row_bytes_; }
  std::uint64_t buffer_len() const { return buffer_len_; }
  // English display text, e.g. "image error: JPEG encode failed: ...".
  std::string message() const;

  bool operator==(const MediaError&) const = default;

 private:
  MediaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t row_bytes_ = 0;
  std::uint64_t buffer_len_ = 0;
};

template <class T>
using MediaResult = base::Result<T, MediaError>;

}  // namespace tarnwick::media
