#pragma once
// One captured frame of a display as packed RGB, the JPEG encoder for such frames, the diagnostic
// picture shown when capture is not possible, and the capture parameters chosen from the quality
// preset and the measured path. Everything here blocks: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/command.hpp"
#include "media/error.hpp"
#include "media/screen.hpp"
#include "protocol/types.hpp"

namespace tarnwick::media {

struct LiveRgbFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes rgb;               // width × height × 3, rows top to bottom, no padding
  bool plain_jpeg_only = false;  // send as a whole JPEG, not incrementally (never set here)
};

struct RgbFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes rgb;
};

struct DiagnosticJpeg {
  base::Bytes jpeg;
  std::uint64_t hash = 0;  // fast_frame_hash of the RGB picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_keyframe = true;
};

struct CaptureParams {
  std::uint32_t max_width = 0;
  std::uint32_t fps = 0;
  std::uint8_t jpeg_quality = 0;
  std::uint32_t keyframe_interval = 0;  // incremental frames allowed after a keyframe

  bool operator==(const CaptureParams&) const = default;
};

// The capture tool used when the screen source cannot take an image. It is run as
// `<command> -x -t jpg [-D <n>] <output.jpg>` (n: 1-based position of the display in the list),
// with the source's tool environment, in a private folder of its own.
struct CaptureToolConfig {
  std::shared_ptr<base::CommandRunner> runner;  // null: real child processes
  std::filesystem::path command;                // absolute; empty: no tool configured
  std::filesystem::path temp_root;              // empty: the system temporary directory
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

// Captures one display again and again into one picture it keeps. When the source shows the image
// the previous capture came from, only the 64 × 64 tiles of the new image that differ from it are
// converted (and scaled) again; the rest of the picture is already right. The picture is always
// what capture_live_rgb gives for the same image.
class LiveCapturer {
 public:
  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    base::ByteView rgb;  // width × height × 3; valid until the next capture
    // Per tile of the picture in the encoder's grid (row-major, non-zero: may differ), where it
    // can differ from the picture the previous capture gave; null when anywhere.
    const std::vector<std::uint8_t>* changed = nullptr;
    std::uint64_t number = 0;  // counts this capturer's pictures from 1
  };

  MediaResult<Picture> capture(ScreenSource& source, const CaptureToolConfig& tool,
                               std::uint32_t display_id, std::uint32_t max_width);

 private:
  bool convert_changes(const BgraView& v);
  void convert_all(const BgraView& v, std::uint32_t max_width);

  base::Bytes rgb_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t number_ = 0;
  // What the picture was made from: the source, its image and the request.
  const ScreenSource* source_ = nullptr;
  std::uint64_t serial_ = 0;  // 0: nothing to compare with
  std::uint32_t display_id_ = 0;
  std::uint32_t max_width_ = 0;
  std::uint32_t src_width_ = 0;
  std::uint32_t src_height_ = 0;
  std::size_t src_pitch_ = 0;
  std::vector<std::uint32_t> columns_, rows_;  // source column/row each picture pixel samples
  std::vector<std::uint8_t> src_dirty_, changed_;
};

namespace live_capture {

// The text of MediaError::permission_denied from capture_live_rgb.
inline constexpr std::string_view kPermissionText =
    "请在「图形桌面会话 → DISPLAY → 可访问的 X 显示」中运行 Tarnwick";

// display_id 0 = the main display; max_width < 64 or ≥ the display width keeps the native size.
// `reuse` may hand in a spent frame buffer (e.g. what the encoder gave back) to save an
// allocation and a clear.
MediaResult<LiveRgbFrame> capture_live_rgb(ScreenSource& source, const CaptureToolConfig& tool,
                                           std::uint32_t display_id, std::uint32_t max_width,
                                           base::Bytes reuse = {});

// width × height × bytes_per_pixel, or none when the product does not fit in 64 bits. Every size
// computed from a frame's header or dimensions goes through it, so a huge frame can never wrap
// around to a small size and pass a length check.
std::optional<std::uint64_t> frame_bytes(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bytes_per_pixel);

// Nearest-neighbour downscale while converting; a zero dimension, or an output size that does not
// fit in memory's address range, gives an empty 0 × 0 frame.
RgbFrame downscale_bgra_to_rgb(base::ByteView bgra, std::uint32_t width, std::uint32_t height,
                               std::size_t bytes_per_row, std::uint32_t max_width,
                               base::Bytes reuse = {});

// Quality is clamped to 30..95; exactly width × height × 3 bytes are encoded.
MediaResult<base::Bytes> encode_rgb_to_jpeg(std::uint32_t width, std::uint32_t height,
                                            base::ByteView rgb, std::uint8_t quality);

MediaResult<DiagnosticJpeg> render_diagnostic_jpeg(std::uint32_t width, std::uint32_t height,
                                                   std::uint64_t tick, bool diagnostic_mode);

// FNV-1a 64 over at most about 8 KiB of samples, XOR the length.
std::uint64_t fast_frame_hash(base::ByteView bytes);

CaptureParams relay_aware_capture_params(protocol::QualityPreset preset, bool relayed, float rtt_ms,
                                         float loss_percent);

}  // namespace live_capture
}  // namespace tarnwick::media
