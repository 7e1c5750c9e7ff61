// The message envelope: channels, flags, media payload and frame round trips.
#include "protocol/message.hpp"

#include <gtest/gtest.h>

namespace tarnwick::protocol {
namespace {

// Dereferenced unchecked, so the literal must parse. The JSON test repeats the same text in its
// expected term_id.
const base::Uuid kId = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Gives two shapes: a keyframe without a reference, or a delta frame that refers to frame 0. The
// zero makes sure a present 0 is not mistaken for an absent value.
VideoFrameMeta video_meta(bool key) {
  VideoFrameMeta m;
  m.frame_id = 3;
  m.display_id = 1;
  m.width = 64;
  m.height = 32;
  m.codec = CodecKind::KeloTile;
  m.pixel_format = PixelFormat::Rgba8;
  m.is_keyframe = key;
  m.is_ltr_reference = key;
  if (!key) m.reference_frame_id = 0;
  m.dirty_rects = {{0, 0, 64, 32}};
  return m;
}

// One value of every variant family.
std::vector<WireMessage> samples() {
  // The order matters, because ChannelsAndFlags matches these by index with its own table. Control
  // and video appear twice, the second video with no data, so the eight alternatives give ten
  // values.
  return {
      WireMessage(ControlMsg(Ping{7, 15})),
      WireMessage(ControlMsg(InputEvent(MouseEvent(MoveAbsolute{0, 0.5, 0.25})))),
      WireMessage(VideoMessage{video_meta(true), {1, 2, 3}}),
      WireMessage(VideoMessage{video_meta(false), {}}),
      WireMessage(AudioMessage{AudioFrameMeta{1, 2, 48000, 2, false}, {9, 9}}),
      WireMessage(CursorPacket{1, true, 0.5f, 0.25f, 0, 0, 0, 0, std::nullopt}),
      WireMessage(ClipboardMsg(ClipboardText{1, "hi"})),
      WireMessage(PtyMsg(PtyResize{kId, 120, 40})),
      WireMessage(FileTransferMsg(ListDir{1, "/"})),
      WireMessage(PortForwardMsg(TunnelClose{kId})),
  };
}

TEST(WireMessage, ChannelsAndFlags) {
  // The flags are written as numbers, so changing a constant fails here: 0x14 is the media bit
  // 0x10 plus the keyframe bit 0x04.
  struct Expect {
    ChannelId channel;
    std::uint8_t flags;
  } expected[] = {
      {ChannelId::Control, 0x08}, {ChannelId::Control, 0x08},     {ChannelId::Video, 0x14},
      {ChannelId::Video, 0x10},   {ChannelId::AudioCursor, 0x10}, {ChannelId::AudioCursor, 0},
      {ChannelId::Clipboard, 0},  {ChannelId::Terminal, 0},       {ChannelId::BulkData, 0},
      {ChannelId::BulkData, 0},
  };
  auto msgs = samples();
  // Stops the test before the loop could index past the shorter list.
  ASSERT_EQ(msgs.size(), std::size(expected));
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // A different sequence for each message shows that the number is passed through and not fixed.
    auto frame = msgs[i].to_wire_frame(100 + i);
    ASSERT_TRUE(frame) << i << ": " << frame.error().message();
    EXPECT_EQ(frame->channel(), expected[i].channel) << i;
    EXPECT_EQ(frame->flags(), expected[i].flags) << i;
    EXPECT_EQ(frame->sequence(), 100 + i);
  }
}

TEST(WireMessage, EveryVariantSurvivesFrameEncodeDecode) {
  for (const auto& msg : samples()) {
    auto frame = msg.to_wire_frame(9);
    ASSERT_TRUE(frame);
    // Goes through the encoded bytes, so the frame header is covered as well as the payload.
    auto decoded_frame = WireFrame::decode(frame->encode());
    ASSERT_TRUE(decoded_frame) << decoded_frame.error().message();
    auto back = WireMessage::from_wire_frame(*decoded_frame);
    ASSERT_TRUE(back) << back.error().message();
    // Exact comparison works for the float fields because 0.5 and 0.25 have exact binary forms.
    EXPECT_EQ(*back, msg) << json::write(msg);
  }
}

TEST(WireMessage, JsonEnvelopeRules) {
  // Pins the exact text: compact output, members in schema order, and null for the absent image.
  EXPECT_EQ(
      json::write(WireMessage(CursorPacket{1, true, 0.5f, 0.25f, 0, 0, 0, 0, std::nullopt})),
      R"({"ch":"cursor","body":{"cursor_id":1,"visible":true,"norm_x":0.5,"norm_y":0.25,"hotspot_x":0,"hotspot_y":0,"width":0,"height":0,"rgba_data":null}})");
  const std::string pty_body =
      R"({"kind":"resize","term_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":1,"rows":2})";
  // The body comes before its tag here, so it must be readable although its type is not yet known.
  auto body_first = json::read<WireMessage>(R"({"body":)" + pty_body + R"(,"ch":"pty"})");
  ASSERT_TRUE(body_first);
  EXPECT_EQ(*body_first, WireMessage(PtyMsg(PtyResize{kId, 1, 2})));
  // Once without the body and once without the tag: both are required.
  EXPECT_EQ(json::read<WireMessage>(R"({"ch":"pty"})").error().kind,
            json::ErrorKind::missing_field);
  EXPECT_EQ(json::read<WireMessage>(R"({"body":)" + pty_body + "}").error().kind,
            json::ErrorKind::missing_field);
  // Tags are case-sensitive, so "Pty" does not match "pty".
  EXPECT_EQ(json::read<WireMessage>(R"({"ch":"Pty","body":)" + pty_body + "}").error().kind,
            json::ErrorKind::unknown_variant);
}

// Builds frames directly, to allow channel and flag pairs that to_wire_frame() does not produce.
// The result is dereferenced unchecked, so the payload must be one that create() accepts.
WireFrame frame_of(ChannelId ch, std::uint8_t flags, base::Bytes payload) {
  return *WireFrame::create(ch, flags, 1, std::move(payload));
}

TEST(WireMessage, FrameReadingEdgeCases) {
  // A JSON "video" body is accepted from a JSON frame.
  std::string meta = json::write(video_meta(false));
  // to_wire_frame() sends video in the binary form; this is the JSON form, with the bytes as an
  // array of numbers.
  std::string text = R"({"ch":"video","body":{"meta":)" + meta + R"(,"encoded_bytes":[1,2,3]}})";
  auto v = WireMessage::from_wire_frame(frame_of(ChannelId::Video, 0, base::to_bytes(text)));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(std::get<VideoMessage>(*v).encoded_bytes, (base::Bytes{1, 2, 3}));

  // The channel byte does not decide the variant.
  auto c = WireMessage::from_wire_frame(
      frame_of(ChannelId::BulkData, 0,
               base::to_bytes(
                   R"({"ch":"control","body":{"ctrl":"ping","payload":{"seq":1,"sent_us":2}}})")));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, WireMessage(ControlMsg(Ping{1, 2})));

  // Media payload errors.
  auto unknown_kind = WireMessage::from_wire_frame(
      frame_of(ChannelId::Video, kFlagMedia, encode_media_payload(3, "{}", {})));
  // The kind is looked at before the metadata is parsed, so "{}" lacking the required fields does
  // not change the error.
  ASSERT_FALSE(unknown_kind);
  EXPECT_EQ(unknown_kind.error().message(), "unknown channel id: 3");
  auto short_payload =
      WireMessage::from_wire_frame(frame_of(ChannelId::Video, kFlagMedia, {1, 0, 0, 0}));
  // Four bytes, one short of the five-byte header.
  EXPECT_EQ(short_payload.error(), ProtocolError::truncated(5, 4));
  base::Bytes past_end = encode_media_payload(1, meta, {});
  // Overwrites the length in a well-formed payload to claim 10 bytes more than are there; the
  // error must give the claimed total and the real size.
  base::write_be32(past_end.data() + 1, static_cast<std::uint32_t>(meta.size() + 10));
  auto overrun = WireMessage::from_wire_frame(frame_of(ChannelId::Video, kFlagMedia, past_end));
  EXPECT_EQ(overrun.error(), ProtocolError::truncated(5 + meta.size() + 10, past_end.size()));
  // A bare header claiming the largest length. The total needed is 5 + 4294967295 = 4294967300,
  // which does not fit in 32 bits.
  base::Bytes huge_len = {1, 0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(WireMessage::from_wire_frame(frame_of(ChannelId::Video, kFlagMedia, huge_len))
                  .error()
                  .is<ProtocolError::Truncated>());

  // Media and control bits together: read as media; empty data is fine.
  auto both = WireMessage::from_wire_frame(
      frame_of(ChannelId::Control, kFlagMedia | kFlagControl, encode_media_payload(1, meta, {})));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_TRUE(std::get<VideoMessage>(*both).encoded_bytes.empty());

  // Bad metadata JSON is a serialization error.
  auto bad_meta = WireMessage::from_wire_frame(
      frame_of(ChannelId::Video, kFlagMedia, encode_media_payload(1, "{\"frame_id\":1}", {})));
  // The text is well-formed JSON but has only one of the fields, so the failure comes from the
  // record's rules and not from syntax.
  EXPECT_TRUE(bad_meta.error().is<ProtocolError::Serialization>());
}

TEST(WireMessage, OversizedVideoIsRefusedWhenFramed) {
  // The data alone fills the payload limit, so the header and metadata push it over. The error
  // appears when the frame is created, not when the message is built.
  WireMessage big(VideoMessage{video_meta(true), base::Bytes(WireFrame::kMaxPayload, 0)});
  auto frame = big.to_wire_frame(1);
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().is<ProtocolError::PayloadTooLarge>());
}

}  // namespace
}  // namespace tarnwick::protocol
