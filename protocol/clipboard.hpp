/*
 * Defines four plain message structs and the variant that carries one of them, each with a JSON
 * schema beside its fields. An image travels in steps: an offer gives its size and hash, a pull
 * names a seq, and chunks carry the bytes; text fits in a single message. The seq field is what
 * ties an offer, its pull and its chunks together. These types hold values and compare them, so
 * order and limits are left to the code that uses them.
 */
#pragma once
// Clipboard items between the two ends of a session (message set only; nothing applies them).
#include <cstdint>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "protocol/json.hpp"

namespace tarnwick::protocol {

struct ClipboardText {
  std::uint64_t seq = 0;
  std::string utf8;

  bool operator==(const ClipboardText&) const = default;
  // Being a friend defined inside the class, this is found through the Tag argument alone, so it
  // must stay a friend taking Tag of its own type.
  friend constexpr auto json_schema(json::Tag<ClipboardText>) {
    using json::field;
    return json::record<ClipboardText>("Text", field("seq", &ClipboardText::seq),
                                       field("utf8", &ClipboardText::utf8));
  }
};

struct ClipboardImageOffer {
  std::uint64_t seq = 0;
  std::string mime;
  std::uint64_t byte_len = 0;
  std::string blake3_hex;

  bool operator==(const ClipboardImageOffer&) const = default;
  friend constexpr auto json_schema(json::Tag<ClipboardImageOffer>) {
    using json::field;
    using C = ClipboardImageOffer;
    return json::record<C>("ImageOffer", field("seq", &C::seq), field("mime", &C::mime),
                           field("byte_len", &C::byte_len), field("blake3_hex", &C::blake3_hex));
  }
};

struct ClipboardImagePull {
  std::uint64_t seq = 0;

  bool operator==(const ClipboardImagePull&) const = default;
  friend constexpr auto json_schema(json::Tag<ClipboardImagePull>) {
    return json::record<ClipboardImagePull>("ImagePull",
                                            json::field("seq", &ClipboardImagePull::seq));
  }
};

// Each chunk states its own place: with total_len 100, a chunk at offset 64 holding 36 bytes
// reaches the end.
struct ClipboardImageChunk {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t total_len = 0;
  base::Bytes data;

  bool operator==(const ClipboardImageChunk&) const = default;
  friend constexpr auto json_schema(json::Tag<ClipboardImageChunk>) {
    using json::field;
    using C = ClipboardImageChunk;
    return json::record<C>("ImageChunk", field("seq", &C::seq), field("offset", &C::offset),
                           field("total_len", &C::total_len), field("data", &C::data));
  }
};

// A default-built message holds the first alternative, an empty ClipboardText with seq 0.
struct ClipboardMsg
    : std::variant<ClipboardText, ClipboardImageOffer, ClipboardImagePull, ClipboardImageChunk> {
  using variant::variant;

  friend constexpr auto json_schema(json::Tag<ClipboardMsg>) {
    using json::fields;
    // The tag key "kind" is passed without a payload key, so no alternative should have a field of
    // that name.
    return json::internal<ClipboardMsg>("ClipboardMsg", "kind", fields<ClipboardText>("text"),
                                        fields<ClipboardImageOffer>("image_offer"),
                                        fields<ClipboardImagePull>("image_pull"),
                                        fields<ClipboardImageChunk>("image_chunk"));
  }
};

}  // namespace tarnwick::protocol
