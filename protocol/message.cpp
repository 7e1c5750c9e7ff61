/*
 * Turns session messages into frames and back. Going out, the active variant alternative fixes
 * channel and flags; video and audio are packed as metadata JSON plus raw bytes, and the rest
 * become JSON whole. Coming in, the media flag alone picks which of the two forms is parsed.
 * Failures to build or parse come back as the error side of the result.
 */
#include "protocol/message.hpp"

namespace tarnwick::protocol {
ChannelId WireMessage::channel() const {
  static constexpr ChannelId kByIndex[] = {
      ChannelId::Control,   ChannelId::Video,    ChannelId::AudioCursor, ChannelId::AudioCursor,
      ChannelId::Clipboard, ChannelId::Terminal, ChannelId::BulkData,    ChannelId::BulkData,
  };
  // Checks the length only: the entries must also follow the order of the variant's alternatives,
  // because index() selects them.
  static_assert(std::size(kByIndex) == std::variant_size_v<WireMessage::variant>);
  return kByIndex[index()];
}

std::uint8_t WireMessage::flags() const {
  if (const auto* v = std::get_if<VideoMessage>(this)) {
    return v->meta.is_keyframe ? (kFlagMedia | kFlagKeyframe) : kFlagMedia;
  }
  if (std::holds_alternative<AudioMessage>(*this)) return kFlagMedia;
  if (std::holds_alternative<ControlMsg>(*this)) return kFlagControl;
  return 0;
}

base::Bytes encode_media_payload(std::uint8_t kind, std::string_view meta_json,
                                 base::ByteView data) {
  // Metadata "{}" with no data gives 7 bytes: the kind, 00 00 00 02, and the two braces.
  base::Bytes out(kMediaHeaderLen + meta_json.size() + data.size());
  out[0] = kind;
  base::write_be32(out.data() + 1, static_cast<std::uint32_t>(meta_json.size()));
  std::memcpy(out.data() + kMediaHeaderLen, meta_json.data(), meta_json.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) {
    std::memcpy(out.data() + kMediaHeaderLen + meta_json.size(), data.data(), data.size());
  }
  return out;
}

ProtocolResult<WireFrame> WireMessage::to_wire_frame(std::uint64_t sequence) const {
  base::Bytes payload;
  if (const auto* v = std::get_if<VideoMessage>(this)) {
    payload = encode_media_payload(kMediaKindVideo, json::write(v->meta), v->encoded_bytes);
  } else if (const auto* a = std::get_if<AudioMessage>(this)) {
    payload = encode_media_payload(kMediaKindAudio, json::write(a->meta), a->opus_bytes);
  } else {
    payload = json::write_bytes(*this);
  }
  return WireFrame::create(channel(), flags(), sequence, std::move(payload));
}

ProtocolResult<WireMessage> WireMessage::from_wire_frame(const WireFrame& frame) {
  base::ByteView p = frame.payload().view();
  // The channel byte is not consulted: the message's own tag (or media kind) decides.
  if ((frame.flags() & kFlagMedia) == 0) return from_json<WireMessage>(p);

  if (p.size() < kMediaHeaderLen)
    return std::unexpected(ProtocolError::truncated(kMediaHeaderLen, p.size()));
  // Held in 64 bits so that adding the header length to 0xFFFFFFFF cannot wrap in the check below.
  const std::uint64_t meta_len = base::read_be32(p.data() + 1);
  if (p.size() < kMediaHeaderLen + meta_len) {
    return std::unexpected(ProtocolError::truncated(kMediaHeaderLen + meta_len, p.size()));
  }
  const std::uint8_t kind = p[0];
  // Both views point into the frame's payload; the data is copied into the message, which can then
  // outlive the frame.
  base::ByteView meta = p.subspan(kMediaHeaderLen, meta_len);
  base::ByteView data = p.subspan(kMediaHeaderLen + meta_len);
  switch (kind) {
    case kMediaKindVideo: {
      TW_TRY_ASSIGN(auto m, from_json<VideoFrameMeta>(meta));
      return WireMessage(VideoMessage{std::move(m), base::Bytes(data.begin(), data.end())});
    }
    case kMediaKindAudio: {
      TW_TRY_ASSIGN(auto m, from_json<AudioFrameMeta>(meta));
      return WireMessage(AudioMessage{std::move(m), base::Bytes(data.begin(), data.end())});
    }
    default:
      // An unknown media kind is reported through the channel error, with the kind as its number.
      return std::unexpected(ProtocolError::unknown_channel(kind));
  }
}

}  // namespace tarnwick::protocol
