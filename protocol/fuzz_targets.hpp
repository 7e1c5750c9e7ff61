#pragma once
// Bodies of the decoder fuzz targets, shared by the libFuzzer programs (*_fuzz.cpp) and the
// short sanitizer run in fuzz_smoke_test.cpp. Each checks what must hold for any input and
// aborts (a finding) when it does not.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/hub.hpp"
#include "protocol/json.hpp"
#include "protocol/message.hpp"
#include "protocol/peer_bundle.hpp"
#include "protocol/signaling.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::protocol::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline int wire_decode(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  auto header = WireFrame::decode_header(in);
  auto frame = WireFrame::decode(in);
  if (!header) {
    check(!frame && frame.error() == header.error());
    return 0;
  }
  check(header->payload_len <= WireFrame::kMaxPayload);
  if (!frame) {
    check(frame.error().is<ProtocolError::Truncated>());
    return 0;
  }
  // What decodes re-encodes to the same bytes.
  base::SharedBytes again = frame->encode();
  check(again.size() == WireFrame::kHeaderLen + header->payload_len);
  check(std::memcmp(again.data(), data, again.size()) == 0);
  return 0;
}

// A record touching every codec path of the JSON layer.
struct FuzzPoint {
  std::int16_t x = 0;
  std::uint64_t y = 0;
  bool operator==(const FuzzPoint&) const = default;
  friend constexpr auto json_schema(json::Tag<FuzzPoint>) {
    return json::record<FuzzPoint>("FuzzPoint", json::field("x", &FuzzPoint::x),
                                   json::field("y", &FuzzPoint::y));
  }
};
struct FuzzUnit {
  bool operator==(const FuzzUnit&) const = default;
};
struct FuzzText {
  std::string text;
  bool operator==(const FuzzText&) const = default;
  friend constexpr auto json_schema(json::Tag<FuzzText>) {
    return json::transparent(&FuzzText::text);
  }
};
struct FuzzAdjacent : std::variant<FuzzUnit, FuzzPoint, FuzzText> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<FuzzAdjacent>) {
    return json::adjacent<FuzzAdjacent>("FuzzAdjacent", "t", "c", json::unit<FuzzUnit>("u"),
                                        json::fields<FuzzPoint>("p"), json::newtype<FuzzText>("s"));
  }
};
struct FuzzInternal : std::variant<FuzzUnit, FuzzPoint> {
  using variant::variant;
  friend constexpr auto json_schema(json::Tag<FuzzInternal>) {
    return json::internal<FuzzInternal>("FuzzInternal", "kind", json::unit<FuzzUnit>("u"),
                                        json::fields<FuzzPoint>("p"));
  }
};
struct FuzzRecord {
  std::string name;
  std::optional<std::string> note;
  std::optional<double> ratio;
  std::optional<float> f;  // a float beyond its range reads as infinity, written as null
  std::uint8_t level = 7;
  base::Bytes bytes;
  std::array<std::uint8_t, 4> key_hex{};
  std::optional<base::Uuid> id;
  std::optional<base::UtcTime> at;
  SessionMode mode = SessionMode::Control;
  std::vector<FuzzAdjacent> adjacent;
  std::vector<FuzzInternal> internal;
  std::optional<json::RawJson> raw;
  std::optional<DeviceId> device;
  friend constexpr auto json_schema(json::Tag<FuzzRecord>) {
    using json::field;
    using json::Presence;
    return json::record<FuzzRecord>(
        "FuzzRecord", field("name", &FuzzRecord::name), field("note", &FuzzRecord::note),
        field("ratio", &FuzzRecord::ratio, Presence::omitted),
        field("f", &FuzzRecord::f, Presence::defaulted),
        field("level", &FuzzRecord::level, Presence::defaulted),
        field("bytes", &FuzzRecord::bytes, Presence::defaulted),
        field("key_hex", &FuzzRecord::key_hex, Presence::defaulted), field("id", &FuzzRecord::id),
        field("at", &FuzzRecord::at), field("mode", &FuzzRecord::mode, Presence::defaulted),
        field("adjacent", &FuzzRecord::adjacent, Presence::defaulted),
        field("internal", &FuzzRecord::internal, Presence::defaulted),
        field("raw", &FuzzRecord::raw), field("device", &FuzzRecord::device));
  }
};

// What reads as T writes as JSON that reads back and writes the same again (unless writing lost
// something on purpose: an out-of-range float read as infinity is written as null).
template <class T>
void json_round_trip(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) {
    check(!value.error().text.empty());
    return;
  }
  const std::string once = json::write(*value);
  if (auto again = json::read<T>(once)) check(json::write(*again) == once);
}

// A session message from one frame, as a peer sends it: the first byte is the frame's flags (the
// media bit picks the binary media form), the rest its payload. Whatever decodes re-encodes to a
// frame that decodes and encodes to the same bytes.
inline int message_decode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto frame = WireFrame::create(ChannelId::Control, data[0], 1, base::Bytes(data + 1, data + size));
  if (!frame) return 0;
  auto msg = WireMessage::from_wire_frame(*frame);
  if (!msg) {
    check(!msg.error().message().empty());
    return 0;
  }
  auto again = msg->to_wire_frame(2);
  if (!again) return 0;  // larger than a frame once written out
  auto back = WireMessage::from_wire_frame(*again);
  if (!back) return 0;  // an infinity written as null
  auto third = back->to_wire_frame(2);
  check(third.has_value());
  check(std::ranges::equal(third->payload().view(), again->payload().view()));
  return 0;
}

// A byte read element by element, as the one-pass byte-array reader must agree with.
struct FuzzOctet {
  std::uint8_t v = 0;
};

}  // namespace tarnwick::protocol::fuzz

namespace tarnwick::protocol::json {
template <>
struct Codec<fuzz::FuzzOctet> {
  static void write(Writer& w, fuzz::FuzzOctet o) { Codec<std::uint8_t>::write(w, o.v); }
  static bool read(Reader& r, fuzz::FuzzOctet& o) { return Codec<std::uint8_t>::read(r, o.v); }
};
}  // namespace tarnwick::protocol::json

namespace tarnwick::protocol::fuzz {

// Bytes read in one pass give the element-by-element answer, error text included, and write
// back as that way writes them.
inline void json_bytes(std::string_view text) {
  const auto bytes = json::read<base::Bytes>(text);
  const auto octets = json::read<std::vector<FuzzOctet>>(text);
  check(bytes.has_value() == octets.has_value());
  if (!octets) {
    check(bytes.error().message() == octets.error().message());
    return;
  }
  check(bytes->size() == octets->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) check((*bytes)[i] == (*octets)[i].v);
  check(json::write(*bytes) == json::write(*octets));
}

inline int json_read(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = json::read<FuzzRecord>(text);
  if (record) {
    // Whatever is read is written as valid JSON that reads back to the same text.
    std::string once = json::write(*record);
    auto again = json::read<FuzzRecord>(once);
    check(again.has_value());
    check(json::write(*again) == once);
    check(json::reformat(once, {.sort_keys = true, .pretty = true}).has_value());
  } else {
    check(!record.error().text.empty());
  }
  auto any = json::reformat(text, {.sort_keys = true});
  if (any) check(json::reformat(*any, {}).has_value());
  (void)json::read<std::vector<FuzzAdjacent>>(text);
  (void)json::read<FuzzInternal>(text);
  json_bytes(text);
  // The real records a peer, a hub or a file hands us.
  json_round_trip<WireMessage>(text);
  json_round_trip<ControlMsg>(text);
  json_round_trip<SignalingMsg>(text);
  json_round_trip<SignedHubManifest>(text);
  json_round_trip<HubBootstrapManifest>(text);
  json_round_trip<BlindPeerBundle>(text);  // relayed by the hub, sealed
  return 0;
}

}  // namespace tarnwick::protocol::fuzz
