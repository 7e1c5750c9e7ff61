/*
 * Checks the session's wire rules with tables of inputs placed around the thresholds, then encodes
 * a message and decodes it again. The functions are called directly, without a socket or an
 * executor.
 */
#include "transport/session/session_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::transport {
namespace {

using namespace std::chrono_literals;
using protocol::ChannelId;
using protocol::ControlMsg;

TEST(SessionWire, RoutesDatagramsByPrefix) {
  struct Case {
    base::Bytes datagram;
    DatagramRoute route;
  };
  // {0, 1} and {4, 9} lie just outside the known prefixes 1 to 3. The lone {1} shows that a prefix
  // without a body is still routed.
  const Case cases[] = {
      {{}, DatagramRoute::drop},         {{0, 1}, DatagramRoute::drop},
      {{1}, DatagramRoute::video_shard}, {{2, 9}, DatagramRoute::audio_cursor},
      {{3, 9}, DatagramRoute::control},  {{4, 9}, DatagramRoute::drop},
      {{255}, DatagramRoute::drop},
  };
  for (const auto& c : cases) EXPECT_EQ(route_datagram(c.datagram), c.route);
  const base::Bytes frame{7, 8, 9};
  EXPECT_EQ(prefixed_datagram(kControlDatagramPrefix, frame).to_vector(),
            (base::Bytes{3, 7, 8, 9}));
}

TEST(SessionWire, ControlDatagramCopiesAndResendsFollowLoss) {
  const ControlMsg select = protocol::SelectDisplay{1};
  const ControlMsg ping = protocol::Ping{1, 2};
  EXPECT_FALSE(is_datagram_eligible(select));
  EXPECT_TRUE(is_datagram_eligible(ping));
  EXPECT_TRUE(is_datagram_eligible(ControlMsg{protocol::Pong{}}));
  EXPECT_TRUE(is_datagram_eligible(ControlMsg{protocol::RequestKeyframe{}}));
  EXPECT_TRUE(is_datagram_eligible(ControlMsg{protocol::InputEvent{protocol::SendSas{}}}));
  EXPECT_FALSE(is_datagram_eligible(ControlMsg{protocol::Disconnect{"bye"}}));

  struct Case {
    float loss;
    bool eligible;
    std::size_t len, max;
    bool copy;
  };
  // The rows pin the limits: loss 0.5 copies an ineligible message and 0.49 does not; 1199 + 1
  // just fits into 1200, while 1200 + 1 does not even at 50 % loss.
  const Case cases[] = {
      {0.5F, false, 100, 1200, true},   {0.49F, false, 100, 1200, false},
      {0.0F, true, 100, 1200, true},    {50.0F, true, 1200, 1200, false},  // len + 1 > max
      {50.0F, false, 1199, 1200, true}, {10.0F, true, 10, 0, false},       // no datagrams
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_control_datagram_copy(c.loss, c.eligible, c.len, c.max), c.copy)
        << c.loss << " " << c.len;
  }

  struct Delays {
    float loss;
    std::vector<std::chrono::milliseconds> delays;
  };
  // A band includes its lower limit: 20.0 and 3.0 belong to the band they open, 19.99 and 2.9 to
  // the one below. An empty list means no repeats.
  const Delays bands[] = {
      {100.0F, {5ms, 8ms, 12ms}},
      {20.0F, {5ms, 8ms, 12ms}},
      {19.99F, {6ms, 10ms}},
      {10.0F, {6ms, 10ms}},
      {3.0F, {6ms}},
      {2.9F, {}},
      {0.0F, {}},
  };
  for (const auto& b : bands) {
    const auto d = control_resend_delays(b.loss);
    // Copied into a vector because std::span has no equality operator.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(d.begin(), d.end()), b.delays) << b.loss;
  }
}

TEST(SessionWire, ChannelPrioritiesAndMessageEncoding) {
  // When streams compete, the order is control, audio and cursor, video, terminal, clipboard, bulk
  // data.
  EXPECT_EQ(channel_send_priority(ChannelId::Control), 100);
  EXPECT_EQ(channel_send_priority(ChannelId::Video), 70);
  EXPECT_EQ(channel_send_priority(ChannelId::AudioCursor), 80);
  EXPECT_EQ(channel_send_priority(ChannelId::Clipboard), 40);
  EXPECT_EQ(channel_send_priority(ChannelId::Terminal), 50);
  EXPECT_EQ(channel_send_priority(ChannelId::BulkData), 10);

  auto bytes = encode_message(protocol::WireMessage{ControlMsg{protocol::Ping{4, 5}}}, 42);
  ASSERT_TRUE(bytes.has_value());
  // Decoding checks the bytes as a receiver would see them: the sequence number comes from the
  // argument, the channel and the flag from the kind of message.
  auto frame = protocol::WireFrame::decode(*bytes);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->sequence(), 42u);
  EXPECT_EQ(frame->channel(), ChannelId::Control);
  EXPECT_EQ(frame->flags(), protocol::kFlagControl);
  EXPECT_EQ(bytes->size(), protocol::WireFrame::kHeaderLen + frame->payload_len());
}

}  // namespace
}  // namespace tarnwick::transport
