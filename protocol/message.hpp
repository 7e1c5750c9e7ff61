#pragma once
// The session message envelope: what one frame carries, its channel and flags, and the
// conversions message <-> frame (video and audio in the binary media payload, the rest as JSON).
#include <cstdint>
#include <variant>

#include "base/bytes.hpp"
#include "protocol/clipboard.hpp"
#include "protocol/control.hpp"
#include "protocol/file_transfer.hpp"
#include "protocol/json.hpp"
#include "protocol/media.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/pty.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::protocol {

// Frame flag bits. Readers look only at kFlagMedia.
inline constexpr std::uint8_t kFlagKeyframe = 0x04;
inline constexpr std::uint8_t kFlagControl = 0x08;
inline constexpr std::uint8_t kFlagMedia = 0x10;

// Media payload kinds (first byte of a media payload).
inline constexpr std::uint8_t kMediaKindVideo = 1;
inline constexpr std::uint8_t kMediaKindAudio = 2;
inline constexpr std::size_t kMediaHeaderLen = 5;

struct VideoMessage {
  VideoFrameMeta meta;
  base::Bytes encoded_bytes;

  bool operator==(const VideoMessage&) const = default;
  friend constexpr auto json_schema(json::Tag<VideoMessage>) {
    using json::field;
    return json::record<VideoMessage>("Video", field("meta", &VideoMessage::meta),
                                      field("encoded_bytes", &VideoMessage::encoded_bytes));
  }
};

struct AudioMessage {
  AudioFrameMeta meta;
  base::Bytes opus_bytes;

  bool operator==(const AudioMessage&) const = default;
  friend constexpr auto json_schema(json::Tag<AudioMessage>) {
    using json::field;
    return json::record<AudioMessage>("Audio", field("meta", &AudioMessage::meta),
                                      field("opus_bytes", &AudioMessage::opus_bytes));
  }
};

struct WireMessage : std::variant<ControlMsg, VideoMessage, AudioMessage, CursorPacket,
                                  ClipboardMsg, PtyMsg, FileTransferMsg, PortForwardMsg> {
  using variant::variant;

  ChannelId channel() const;
  // Flags byte the frame writer uses for this message.
  std::uint8_t flags() const;

  // `sequence` is the transport's per-connection counter.
  ProtocolResult<WireFrame> to_wire_frame(std::uint64_t sequence) const;
  static ProtocolResult<WireMessage> from_wire_frame(const WireFrame& frame);

  friend constexpr auto json_schema(json::Tag<WireMessage>) {
    using json::newtype;
    return json::adjacent<WireMessage>(
        "WireMessage", "ch", "body", newtype<ControlMsg>("control"),
        json::fields<VideoMessage>("video"), json::fields<AudioMessage>("audio"),
        newtype<CursorPacket>("cursor"), newtype<ClipboardMsg>("clipboard"), newtype<PtyMsg>("pty"),
        newtype<FileTransferMsg>("file"), newtype<PortForwardMsg>("port_forward"));
  }
};

// The binary media payload: kind byte, big-endian u32 metadata length, metadata JSON, data.
// Built with one allocation of its exact size.
base::Bytes encode_media_payload(std::uint8_t kind, std::string_view meta_json,
                                 base::ByteView data);

}  // namespace tarnwick::protocol
