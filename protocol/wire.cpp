#include "protocol/wire.hpp"

#include <cstdio>
#include <cstring>

namespace tarnwick::protocol {

std::string_view display_text(ChannelId id) {
  switch (id) {
    case ChannelId::Control:
      return "Control";
    case ChannelId::Video:
      return "Video";
    case ChannelId::AudioCursor:
      return "AudioCursor";
    case ChannelId::Clipboard:
      return "Clipboard";
    case ChannelId::Terminal:
      return "Terminal";
    case ChannelId::BulkData:
      return "BulkData";
  }
  return "Unknown";
}

std::string ProtocolError::message() const {
  struct Text {
    std::string operator()(const InvalidMagic& e) const {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", e.magic);
      return std::string("invalid frame magic: expected 0x5457 ('TW'), got 0x") + hex;
    }
    std::string operator()(const UnsupportedVersion& e) const {
      return "unsupported protocol version: " + std::to_string(e.version);
    }
    std::string operator()(const UnknownChannel& e) const {
      return "unknown channel id: " + std::to_string(e.id);
    }
    std::string operator()(const PayloadTooLarge& e) const {
      return "frame payload too large: " + std::to_string(e.size) + " bytes (max " +
             std::to_string(e.max) + ")";
    }
    std::string operator()(const Truncated& e) const {
      return "truncated frame: needed " + std::to_string(e.needed) + " bytes, got " +
             std::to_string(e.available);
    }
    std::string operator()(const InvalidDeviceId& e) const {
      return "invalid 9-digit device id: " + e.text;
    }
    std::string operator()(const InvalidUri& e) const {
      return "invalid tarnwick:// URI: " + e.text;
    }
    std::string operator()(const Serialization& e) const {
      return "serialization error: " + e.error.message();
    }
    std::string operator()(const ViewOnlyForbidden&) const {
      return "view-only session forbids input or clipboard writes";
    }
  };
  return std::visit(Text{}, v_);
}

ProtocolResult<WireFrame> WireFrame::create(ChannelId channel, std::uint8_t flags,
                                            std::uint64_t sequence, base::Bytes&& payload) {
  if (payload.size() > kMaxPayload) {
    const std::uint64_t size = payload.size();
    base::Bytes().swap(payload);  // released, as a refused frame keeps nothing
    return std::unexpected(ProtocolError::payload_too_large(size, kMaxPayload));
  }
  return WireFrame(channel, flags, sequence, base::SharedBytes(std::move(payload)));
}

ProtocolResult<WireFrame> WireFrame::create(ChannelId channel, std::uint8_t flags,
                                            std::uint64_t sequence, base::SharedBytes payload) {
  if (payload.size() > kMaxPayload) {
    return std::unexpected(ProtocolError::payload_too_large(payload.size(), kMaxPayload));
  }
  return WireFrame(channel, flags, sequence, std::move(payload));
}

base::SharedBytes WireFrame::encode() const {
  base::BytesBuilder b(kHeaderLen + payload_.size());
  b.put_be16(kMagic)
      .put_be16(kVersion)
      .put_u8(static_cast<std::uint8_t>(channel_))
      .put_u8(flags_)
      .put_be64(sequence_)
      .put_be32(payload_len())
      .append(payload_.view());
  return std::move(b).freeze();
}

ProtocolResult<FrameHeader> WireFrame::decode_header(base::ByteView bytes) {
  if (bytes.size() < kHeaderLen) {
    return std::unexpected(ProtocolError::truncated(kHeaderLen, bytes.size()));
  }
  const std::uint8_t* p = bytes.data();
  const std::uint16_t magic = base::read_be16(p);
  if (magic != kMagic) return std::unexpected(ProtocolError::invalid_magic(magic));
  const std::uint16_t version = base::read_be16(p + 2);
  if (version != kVersion) return std::unexpected(ProtocolError::unsupported_version(version));
  if (p[4] > static_cast<std::uint8_t>(ChannelId::BulkData)) {
    return std::unexpected(ProtocolError::unknown_channel(p[4]));
  }
  FrameHeader h;
  h.channel = static_cast<ChannelId>(p[4]);
  h.flags = p[5];
  h.version = kVersion;
  h.sequence = base::read_be64(p + 6);
  h.payload_len = base::read_be32(p + 14);
  if (h.payload_len > kMaxPayload) {
    return std::unexpected(ProtocolError::payload_too_large(h.payload_len, kMaxPayload));
  }
  return h;
}

ProtocolResult<WireFrame> WireFrame::decode(base::ByteView bytes) {
  auto h = decode_header(bytes);
  if (!h) return std::unexpected(std::move(h).error());
  const std::uint64_t needed = kHeaderLen + std::uint64_t{h->payload_len};
  if (bytes.size() < needed) return std::unexpected(ProtocolError::truncated(needed, bytes.size()));
  return WireFrame(h->channel, h->flags, h->sequence,
                   base::SharedBytes::copy_from(bytes.subspan(kHeaderLen, h->payload_len)));
}

}  // namespace tarnwick::protocol
