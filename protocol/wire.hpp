#pragma once
// The session wire frame (18-byte big-endian header + payload) and the protocol library's error.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/json.hpp"

namespace tarnwick::protocol {

// Stream class of a frame; the transport labels its streams with the same values.
enum class ChannelId : std::uint8_t {
  Control = 0,
  Video = 1,
  AudioCursor = 2,
  Clipboard = 3,
  Terminal = 4,
  BulkData = 5,
};

// The enumerator name, as diagnostics show it ("AudioCursor").
std::string_view display_text(ChannelId id);

class ProtocolError {
 public:
  struct InvalidMagic {
    std::uint16_t magic = 0;
    bool operator==(const InvalidMagic&) const = default;
  };
  struct UnsupportedVersion {
    std::uint16_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnknownChannel {
    std::uint8_t id = 0;
    bool operator==(const UnknownChannel&) const = default;
  };
  struct PayloadTooLarge {
    std::uint64_t size = 0;
    std::uint64_t max = 0;
    bool operator==(const PayloadTooLarge&) const = default;
  };
  struct Truncated {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    bool operator==(const Truncated&) const = default;
  };
  struct InvalidDeviceId {
    std::string text;
    bool operator==(const InvalidDeviceId&) const = default;
  };
  struct InvalidUri {
    std::string text;
    bool operator==(const InvalidUri&) const = default;
  };
  struct Serialization {
    json::Error error;
    bool operator==(const Serialization&) const = default;
  };
  struct ViewOnlyForbidden {
    bool operator==(const ViewOnlyForbidden&) const = default;
  };
  using Variant =
      std::variant<InvalidMagic, UnsupportedVersion, UnknownChannel, PayloadTooLarge, Truncated,
                   InvalidDeviceId, InvalidUri, Serialization, ViewOnlyForbidden>;

  // From any of the variants above (or a Variant).
  template <class K>
  requires(!std::is_same_v<std::remove_cvref_t<K>, ProtocolError> &&
           std::is_constructible_v<Variant, K&&>) ProtocolError(K&& k)
      : v_(std::forward<K>(k)) {}  // NOLINT: every variant is an error

  static ProtocolError invalid_magic(std::uint16_t magic) { return InvalidMagic{magic}; }
  static ProtocolError unsupported_version(std::uint16_t version) {
    return UnsupportedVersion{version};
  }
  static ProtocolError unknown_channel(std::uint8_t id) { return UnknownChannel{id}; }
  static ProtocolError payload_too_large(std::uint64_t size, std::uint64_t max) {
    return PayloadTooLarge{size, max};
  }
  static ProtocolError truncated(std::uint64_t needed, std::uint64_t available) {
    return Truncated{needed, available};
  }
  static ProtocolError invalid_device_id(std::string text) {
    return InvalidDeviceId{std::move(text)};
  }
  static ProtocolError invalid_uri(std::string text) { return InvalidUri{std::move(text)}; }
  static ProtocolError serialization(json::Error error) { return Serialization{std::move(error)}; }
  static ProtocolError view_only_forbidden() { return ViewOnlyForbidden{}; }

  const Variant& variant() const { return v_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&v_);
  }
  // The fixed English display text.
  std::string message() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  Variant v_;
};

template <class T>
using ProtocolResult = base::Result<T, ProtocolError>;

// Reads a record from JSON with the library's error (Serialization).
template <class T>
ProtocolResult<T> from_json(base::ByteView bytes) {
  auto r = json::read<T>(bytes);
  if (!r) return std::unexpected(ProtocolError::serialization(std::move(r).error()));
  return std::move(*r);
}
template <class T>
ProtocolResult<T> from_json(std::string_view text) {
  return from_json<T>(base::as_bytes(text));
}

struct FrameHeader {
  ChannelId channel = ChannelId::Control;
  std::uint8_t flags = 0;
  std::uint16_t version = 1;
  std::uint64_t sequence = 0;
  std::uint32_t payload_len = 0;
  bool operator==(const FrameHeader&) const = default;
};

// One framed session message. Immutable; copies share the payload buffer.
class WireFrame {
 public:
  static constexpr std::uint16_t kMagic = 0x5457;  // "TW"
  static constexpr std::uint16_t kVersion = 1;
  static constexpr std::size_t kHeaderLen = 18;
  static constexpr std::uint32_t kMaxPayload = 16'777'216;

  // Takes the payload without copying it.
  static ProtocolResult<WireFrame> create(ChannelId channel, std::uint8_t flags,
                                          std::uint64_t sequence, base::Bytes&& payload);
  static ProtocolResult<WireFrame> create(ChannelId channel, std::uint8_t flags,
                                          std::uint64_t sequence, base::SharedBytes payload);

  // Header followed by the payload, in one buffer of exactly 18 + payload_len bytes.
  base::SharedBytes encode() const;
  // Checks the first 18 bytes only; a success guarantees payload_len <= kMaxPayload.
  static ProtocolResult<FrameHeader> decode_header(base::ByteView bytes);
  // One whole frame from the start of `bytes` (bytes after it are ignored); copies the payload.
  static ProtocolResult<WireFrame> decode(base::ByteView bytes);

  ChannelId channel() const { return channel_; }
  std::uint8_t flags() const { return flags_; }
  std::uint16_t version() const { return kVersion; }
  std::uint64_t sequence() const { return sequence_; }
  std::uint32_t payload_len() const { return static_cast<std::uint32_t>(payload_.size()); }
  const base::SharedBytes& payload() const { return payload_; }
  FrameHeader header() const {
    return FrameHeader{channel_, flags_, kVersion, sequence_, payload_len()};
  }

  bool operator==(const WireFrame&) const = default;

 private:
  WireFrame(ChannelId channel, std::uint8_t flags, std::uint64_t sequence,
            base::SharedBytes payload)
      : channel_(channel), flags_(flags), sequence_(sequence), payload_(std::move(payload)) {}

  ChannelId channel_;
  std::uint8_t flags_;
  std::uint64_t sequence_;
  base::SharedBytes payload_;
};

}  // namespace tarnwick::protocol
