/*
 * Plain data records that describe a video frame, an audio frame and a cursor update. Each pairs
 * its members with a json_schema friend that binds them to JSON names, and the Tag parameter lets
 * generic JSON code find that friend by argument-dependent lookup. A member that has no field
 * entry would be left out of the JSON yet still count in the defaulted comparison, so the two must
 * be changed together.
 */
#pragma once
// Metadata of media frames and the host's cursor packets.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

// The type does not check that the rectangle lies inside the frame's width and height.
struct DirtyRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const DirtyRect&) const = default;
  friend constexpr auto json_schema(json::Tag<DirtyRect>) {
    using json::field;
    return json::record<DirtyRect>("DirtyRect", field("x", &DirtyRect::x),
                                   field("y", &DirtyRect::y), field("width", &DirtyRect::width),
                                   field("height", &DirtyRect::height));
  }
};

// Travels as JSON in front of the encoded bytes when a VideoMessage is framed.
struct VideoFrameMeta {
  std::uint64_t frame_id = 0;
  std::uint64_t capture_ts_us = 0;  // Unix microseconds; 0 when not time-stamped
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The braces value-initialise the member, so a default-constructed record has no indeterminate
  // value to compare or write.
  CodecKind codec{};
  PixelFormat pixel_format{};
  // WireMessage::flags() derives the frame's keyframe bit from this. On reading, the value comes
  // from the JSON and the bit is not compared with it.
  bool is_keyframe = false;
  bool is_ltr_reference = false;
  // Empty means no reference; a present 0 is a real reference to frame 0, so test for presence and
  // not for zero.
  std::optional<std::uint64_t> reference_frame_id;
  std::vector<DirtyRect> dirty_rects;

  bool operator==(const VideoFrameMeta&) const = default;
  friend constexpr auto json_schema(json::Tag<VideoFrameMeta>) {
    using json::field;
    using V = VideoFrameMeta;
    return json::record<V>(
        "VideoFrameMeta", field("frame_id", &V::frame_id),
        field("capture_ts_us", &V::capture_ts_us), field("display_id", &V::display_id),
        field("width", &V::width), field("height", &V::height), field("codec", &V::codec),
        field("pixel_format", &V::pixel_format), field("is_keyframe", &V::is_keyframe),
        field("is_ltr_reference", &V::is_ltr_reference),
        field("reference_frame_id", &V::reference_frame_id), field("dirty_rects", &V::dirty_rects));
  }
};

struct AudioFrameMeta {
  std::uint64_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  // Carried as metadata only: the frame conversion copies opus_bytes whatever this says.
  bool dtx_silence = false;

  bool operator==(const AudioFrameMeta&) const = default;
  friend constexpr auto json_schema(json::Tag<AudioFrameMeta>) {
    using json::field;
    using A = AudioFrameMeta;
    return json::record<A>("AudioFrameMeta", field("seq", &A::seq),
                           field("timestamp_us", &A::timestamp_us),
                           field("sample_rate", &A::sample_rate), field("channels", &A::channels),
                           field("dtx_silence", &A::dtx_silence));
  }
};

// Shares a channel with audio but travels as plain JSON, so its frame does not have the media
// flag.
struct CursorPacket {
  std::uint64_t cursor_id = 0;
  bool visible = false;
  float norm_x = 0;  // on the host's primary display, 0..1
  float norm_y = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // Written as null when absent, which differs from a present but empty buffer.
  std::optional<base::Bytes> rgba_data;

  // Compares the floats exactly, so a packet holding a NaN position is not equal to itself.
  bool operator==(const CursorPacket&) const = default;
  friend constexpr auto json_schema(json::Tag<CursorPacket>) {
    using json::field;
    using C = CursorPacket;
    return json::record<C>("CursorPacket", field("cursor_id", &C::cursor_id),
                           field("visible", &C::visible), field("norm_x", &C::norm_x),
                           field("norm_y", &C::norm_y), field("hotspot_x", &C::hotspot_x),
                           field("hotspot_y", &C::hotspot_y), field("width", &C::width),
                           field("height", &C::height), field("rgba_data", &C::rgba_data));
  }
};

}  // namespace tarnwick::protocol
