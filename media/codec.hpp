#pragma once
// Incremental JPEG video: the host's encoder compares each frame with the previous one in 64 × 64
// tiles and sends either a whole-frame JPEG (keyframe) or a "TWJ1" payload of at most 8 changed
// rectangles, each its own JPEG; the viewer's compositor pastes them into its picture and hands
// out one complete JPEG per frame. Each object is used by one task at a time.
//
// TWJ1 (little-endian): "TWJ1", width u16, height u16, count u16, then per rectangle
// x u16, y u16, w u16, h u16, length u32 and a baseline JPEG of exactly w × h pixels.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "media/jpeg.hpp"
#include "media/error.hpp"
#include "protocol/media.hpp"

namespace tarnwick::media {

struct EncodedVideoFrame {
  base::Bytes payload;                           // a JPEG file or a TWJ1 payload
  std::vector<protocol::DirtyRect> dirty_rects;  // empty for a keyframe
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_keyframe = false;
};

struct ComposedJpegFrame {
  base::Bytes jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool recomposed = false;  // false: the keyframe's own bytes, passed through
};

inline constexpr std::uint32_t kTileSize = 64;
inline constexpr std::size_t kMaxRects = 8;
inline constexpr std::uint8_t kTwj1Magic[4] = {'T', 'W', 'J', '1'};

class IncrementalJpegEncoder {
 public:
  // nullopt: the frame equals the previous one and nothing is to be sent. On an error the
  // encoder's state is unchanged. `changed` (per tile, row-major, non-zero: may differ) may say
  // where alone the frame can differ from the one given in the previous call; only those tiles
  // are compared then. It is not relied on after a call that failed.
  // With `rgb_stays` the caller keeps `rgb` as it is until it calls keep_reference() (or encodes
  // the next frame): a keyframe's copy of it as the reference picture is made then, after the
  // frame has gone out, instead of on its way.
  MediaResult<std::optional<EncodedVideoFrame>> encode_rgb_frame(
      std::uint32_t width, std::uint32_t height, base::ByteView rgb, std::uint8_t quality,
      bool force_keyframe, std::uint32_t keyframe_interval,
      const std::vector<std::uint8_t>* changed = nullptr, bool rgb_stays = false);
  // The same, taking the frame: on success it becomes the reference picture without a copy and
  // `rgb` receives the previous reference buffer, which the next capture can reuse. On an error
  // `rgb` is left as it was.
  MediaResult<std::optional<EncodedVideoFrame>> encode_rgb_frame(
      std::uint32_t width, std::uint32_t height, base::Bytes&& rgb, std::uint8_t quality,
      bool force_keyframe, std::uint32_t keyframe_interval);

  // Copies a frame left with `rgb_stays` into the reference picture, if one is waiting; call it
  // before that frame's memory changes.
  void keep_reference();

  std::uint32_t frames_since_keyframe() const { return frames_since_keyframe_; }

 private:
  MediaResult<std::optional<EncodedVideoFrame>> encode(std::uint32_t width, std::uint32_t height,
                                                       base::ByteView rgb, base::Bytes* owned,
                                                       std::uint8_t quality, bool force_keyframe,
                                                       std::uint32_t keyframe_interval,
                                                       const std::vector<std::uint8_t>* changed,
                                                       bool rgb_stays);
  MediaResult<std::optional<EncodedVideoFrame>> keyframe(std::uint32_t width, std::uint32_t height,
                                                         base::ByteView rgb, base::Bytes* owned,
                                                         std::uint8_t quality, bool rgb_stays);
  // The new frame becomes the reference: moved in when owned, else copied (all of it, later
  // when it stays, or only the changed rectangles, which are the only places it differs).
  void keep(base::ByteView rgb, base::Bytes* owned, std::size_t need,
            const std::vector<protocol::DirtyRect>* rects, bool rgb_stays);

  base::Bytes previous_;
  base::ByteView waiting_;  // a whole frame to become `previous_` (rgb_stays)
  std::vector<std::uint8_t> dirty_;  // per tile, reused between frames
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t frames_since_keyframe_ = 0;
  bool last_call_failed_ = true;  // the reference is not the frame of the previous call
};

class IncrementalJpegCompositor {
 public:
  // quality is the re-encoding quality (clamped to 65..85). nullopt: the payload does not apply
  // to the current picture (gap in frame ids, other size, no picture yet); the caller asks for
  // a keyframe. A bad payload is an error that leaves the picture and frame id untouched.
  MediaResult<std::optional<ComposedJpegFrame>> apply_frame(std::uint64_t frame_id,
                                                            std::uint32_t meta_width,
                                                            std::uint32_t meta_height,
                                                            base::ByteView payload,
                                                            std::uint8_t quality);

  // The size of a keyframe payload: a JPEG file whose header apply_frame accepts. Nothing for
  // anything else (it may still fail to decode).
  static std::optional<jpeg::Size> keyframe_size(base::ByteView payload);

  bool base_valid() const { return base_valid_; }
  std::optional<std::uint64_t> last_frame_id() const { return last_frame_id_; }
  // The composed picture, packed RGB.
  const base::Bytes& composed() const { return composed_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  std::optional<std::uint64_t> last_frame_id_;
  base::Bytes composed_;
  base::Bytes scratch_;  // where a payload's rectangles are decoded before they are pasted
  jpeg::BandedJpeg coded_;  // the composed picture, coded
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool base_valid_ = false;
};

namespace live_capture {

// Dirty tiles (row-major, `columns` × `rows`, non-zero = dirty) to at most 8 pixel rectangles
// of a width × height frame, in payload order.
std::vector<protocol::DirtyRect> coalesce_dirty_tiles(const std::vector<std::uint8_t>& dirty,
                                                      std::uint32_t columns, std::uint32_t rows,
                                                      std::uint32_t width, std::uint32_t height);

}  // namespace live_capture
}  // namespace tarnwick::media
