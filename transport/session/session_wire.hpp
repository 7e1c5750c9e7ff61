#pragma once
// Wire facts of a session connection that need no socket: the one-byte datagram prefixes, which
// control frames also travel as datagram copies and how often they are repeated under loss, the
// send priority of each channel's streams, and the frame encoding of messages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "protocol/message.hpp"
#include "transport/error.hpp"
#include "transport/media/fec.hpp"

namespace tarnwick::transport {

// Datagram prefixes (the video shard prefix, 1, is the FEC module's kVideoShardPrefix).
inline constexpr std::uint8_t kAudioCursorPrefix = 2;
inline constexpr std::uint8_t kControlDatagramPrefix = 3;

enum class DatagramRoute : std::uint8_t { video_shard, audio_cursor, control, drop };
// Empty datagrams and unknown prefixes are dropped.
DatagramRoute route_datagram(base::ByteView datagram);
// prefix followed by the frame, in one buffer.
base::SharedBytes prefixed_datagram(std::uint8_t prefix, base::ByteView frame);

// Urgent control messages (input, request_keyframe, ping, pong) always get a datagram copy when
// it fits; under loss (from 0.5 %) every message does.
inline constexpr float kCopyAllControlLossPct = 0.5F;
bool is_datagram_eligible(const protocol::ControlMsg& msg);
bool wants_control_datagram_copy(float loss_pct, bool eligible, std::size_t frame_len,
                                 std::size_t max_datagram_size);
// Timed repeats of a control datagram copy, one after the other: none below 3 %, then 6 ms;
// from 10 % 6 and 10 ms; from 20 % 5, 8 and 12 ms.
std::span<const std::chrono::milliseconds> control_resend_delays(float loss_pct);

// Input events go as datagrams only when the path takes at least this much.
inline constexpr std::size_t kMinInputDatagramSize = 33;

// Send priority of a stream of `channel`: higher goes first when streams compete.
std::int32_t channel_send_priority(protocol::ChannelId channel);

// The message as a frame numbered `seq`, encoded (18-byte header and payload). Failure: Protocol.
TransportResult<base::SharedBytes> encode_message(const protocol::WireMessage& msg,
                                                  std::uint64_t seq);

}  // namespace tarnwick::transport
