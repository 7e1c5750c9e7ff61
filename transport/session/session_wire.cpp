/*
 * Decides how session traffic goes on the wire: which route a datagram takes by its first byte,
 * whether a control frame also gets a datagram copy and after what delays it is repeated, which
 * priority a channel's streams get, and how a message becomes encoded frame bytes. The functions
 * keep no mutable state, so they can be called in any order.
 */
#include "transport/session/session_wire.hpp"

#include <array>

namespace tarnwick::transport {

using namespace std::chrono_literals;

DatagramRoute route_datagram(base::ByteView datagram) {
  if (datagram.empty()) return DatagramRoute::drop;
  switch (datagram[0]) {
    case kVideoShardPrefix:
      return DatagramRoute::video_shard;
    case kAudioCursorPrefix:
      return DatagramRoute::audio_cursor;
    case kControlDatagramPrefix:
      return DatagramRoute::control;
    default:
      return DatagramRoute::drop;
  }
}

base::SharedBytes prefixed_datagram(std::uint8_t prefix, base::ByteView frame) {
  base::BytesBuilder b(frame.size() + 1);
  b.put_u8(prefix).append(frame);
  return std::move(b).freeze();
}

bool is_datagram_eligible(const protocol::ControlMsg& msg) {
  switch (msg.position()) {
    case protocol::ControlMsg::kInputPosition:
    case protocol::ControlMsg::kRequestKeyframePosition:
    case protocol::ControlMsg::kPingPosition:
    case protocol::ControlMsg::kPongPosition:
      return true;
    default:
      return false;
  }
}

bool wants_control_datagram_copy(float loss_pct, bool eligible, std::size_t frame_len,
                                 std::size_t max_datagram_size) {
  // The extra byte is the prefix: a 1199-byte frame fits a limit of 1200 and a 1200-byte frame
  // does not, whatever the loss. A limit of 0 refuses everything.
  return (loss_pct >= kCopyAllControlLossPct || eligible) && frame_len + 1 <= max_datagram_size;
}

std::span<const std::chrono::milliseconds> control_resend_delays(float loss_pct) {
  // The returned span points into these tables, so they need static storage.
  static constexpr std::array<std::chrono::milliseconds, 3> kHeavy{5ms, 8ms, 12ms};
  static constexpr std::array<std::chrono::milliseconds, 2> kMedium{6ms, 10ms};
  static constexpr std::array<std::chrono::milliseconds, 1> kLight{6ms};
  // Tested from the highest band down: 20.0 gets kHeavy, 19.99 gets kMedium.
  if (loss_pct >= 20.0F) return kHeavy;
  if (loss_pct >= 10.0F) return kMedium;
  if (loss_pct >= 3.0F) return kLight;
  return {};
}

std::int32_t channel_send_priority(protocol::ChannelId channel) {
  switch (channel) {
    case protocol::ChannelId::Control:
      return 100;
    case protocol::ChannelId::Video:
      return 70;
    case protocol::ChannelId::AudioCursor:
      return 80;
    case protocol::ChannelId::Clipboard:
      return 40;
    case protocol::ChannelId::Terminal:
      return 50;
    case protocol::ChannelId::BulkData:
      return 10;
  }
  // Reached by a value outside the enumerators, which then ranks with bulk data.
  return 10;
}

TransportResult<base::SharedBytes> encode_message(const protocol::WireMessage& msg,
                                                  std::uint64_t seq) {
  auto frame = msg.to_wire_frame(seq);
  if (!frame) return std::unexpected(TransportError(frame.error()));
  return frame->encode();
}

}  // namespace tarnwick::transport
