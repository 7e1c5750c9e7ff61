#include "protocol/wire.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::protocol {
namespace {

base::Bytes header(std::uint16_t magic, std::uint16_t version, std::uint8_t channel,
                   std::uint8_t flags, std::uint64_t sequence, std::uint32_t length) {
  base::BytesBuilder b;
  b.put_be16(magic).put_be16(version).put_u8(channel).put_u8(flags).put_be64(sequence).put_be32(
      length);
  return std::move(b).take();
}

TEST(WireFrame, EncodeLayoutIsBigEndian) {
  auto f = WireFrame::create(ChannelId::Terminal, 0xA5, 0x0102030405060708ULL,
                             base::to_bytes(std::string_view("hi")));
  ASSERT_TRUE(f);
  auto bytes = f->encode();
  const base::Bytes expected = {0x54, 0x57, 0x00, 0x01, 0x04, 0xA5, 0x01, 0x02, 0x03, 0x04,
                                0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x02, 'h',  'i'};
  EXPECT_EQ(bytes.to_vector(), expected);
}

TEST(WireFrame, RoundTripKeepsEveryField) {
  for (std::uint64_t seq :
       {std::uint64_t{0}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    for (std::uint8_t ch = 0; ch <= 5; ++ch) {
      base::Bytes payload(ch * 100 + 1, static_cast<std::uint8_t>(ch + 7));
      auto f = WireFrame::create(static_cast<ChannelId>(ch), ch ^ 0xFF, seq, base::Bytes(payload));
      ASSERT_TRUE(f);
      auto d = WireFrame::decode(f->encode());
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->channel(), static_cast<ChannelId>(ch));
      EXPECT_EQ(d->flags(), ch ^ 0xFF);
      EXPECT_EQ(d->sequence(), seq);
      EXPECT_EQ(d->version(), 1);
      EXPECT_EQ(d->payload().to_vector(), payload);
      EXPECT_EQ(*d, *f);
    }
  }
}

TEST(WireFrame, CreateTakesPayloadWithoutCopy) {
  base::Bytes payload(1000, 1);
  const std::uint8_t* data = payload.data();
  auto f = WireFrame::create(ChannelId::Video, 0, 1, std::move(payload));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload().data(), data);
  base::SharedBytes shared = base::SharedBytes::copy_from(base::Bytes(10, 2));
  auto g = WireFrame::create(ChannelId::Video, 0, 1, shared);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->payload().data(), shared.data());
  EXPECT_EQ(g->payload_len(), 10u);
}

TEST(WireFrame, PayloadLimitOnCreate) {
  auto ok = WireFrame::create(ChannelId::BulkData, 0, 0, base::Bytes(WireFrame::kMaxPayload));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->encode().size(), 16'777'234u);
  auto big = WireFrame::create(ChannelId::BulkData, 0, 0, base::Bytes(WireFrame::kMaxPayload + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ProtocolError::payload_too_large(16'777'217, 16'777'216));
  EXPECT_EQ(big.error().message(), "frame payload too large: 16777217 bytes (max 16777216)");
}

TEST(WireFrame, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "truncated frame: needed 18 bytes, got 0"},
      {"17 bytes", base::Bytes(17, 0x54), "truncated frame: needed 18 bytes, got 17"},
      {"magic 0001", header(0x0001, 1, 0, 0, 0, 0),
       "invalid frame magic: expected 0x5457 ('TW'), got 0x0001"},
      {"magic before version", header(0xABCD, 9, 9, 0, 0, 0),
       "invalid frame magic: expected 0x5457 ('TW'), got 0xabcd"},
      {"version 0", header(0x5457, 0, 0, 0, 0, 0), "unsupported protocol version: 0"},
      {"version 2", header(0x5457, 2, 9, 0, 0, 0xFFFFFFFF), "unsupported protocol version: 2"},
      {"channel 6", header(0x5457, 1, 6, 0, 0, 0), "unknown channel id: 6"},
      {"channel 255", header(0x5457, 1, 255, 0, 0, 0), "unknown channel id: 255"},
      {"length over", header(0x5457, 1, 5, 0, 0, 16'777'217),
       "frame payload too large: 16777217 bytes (max 16777216)"},
  };
  for (const auto& c : cases) {
    auto h = WireFrame::decode_header(c.bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), c.message) << c.name;
    auto d = WireFrame::decode(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), h.error()) << c.name;
  }
  auto h = WireFrame::decode_header(header(0x5457, 1, 5, 0x81, 42, 16'777'216));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (FrameHeader{ChannelId::BulkData, 0x81, 1, 42, 16'777'216}));
}

TEST(WireFrame, DecodeLengths) {
  // Exactly 18 bytes with length 0: empty payload.
  auto empty = WireFrame::decode(header(0x5457, 1, 0, 0, 3, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload().empty());
  // One byte short of 18 + length.
  base::Bytes short_frame = header(0x5457, 1, 1, 0, 0, 5);
  short_frame.insert(short_frame.end(), 4, 0xEE);
  auto t = WireFrame::decode(short_frame);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), ProtocolError::truncated(23, 22));
  // Extra bytes after the frame are ignored.
  short_frame.push_back(0xEE);
  short_frame.push_back(0x99);
  auto f = WireFrame::decode(short_frame);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload().to_vector(), base::Bytes(5, 0xEE));
  // The decoded payload is its own copy.
  EXPECT_NE(f->payload().data(), short_frame.data() + 18);
}

TEST(ProtocolError, Texts) {
  EXPECT_EQ(ProtocolError::invalid_device_id(" 12 ").message(), "invalid 9-digit device id:  12 ");
  EXPECT_EQ(ProtocolError::invalid_uri("x").message(), "invalid tarnwick:// URI: x");
  EXPECT_EQ(ProtocolError::view_only_forbidden().message(),
            "view-only session forbids input or clipboard writes");
  auto bad = from_json<std::uint8_t>(std::string_view("300"));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<ProtocolError::Serialization>());
  EXPECT_EQ(bad.error().message(),
            "serialization error: invalid value: integer `300`, expected u8 at line 1 column 3");
  EXPECT_EQ(display_text(ChannelId::AudioCursor), "AudioCursor");
}

}  // namespace
}  // namespace tarnwick::protocol
