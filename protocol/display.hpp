/*
 * Declares two plain value records, each carrying its own JSON description beside its fields. Both
 * follow one pattern: member initializers give a usable empty record, a defaulted comparison
 * covers the members, and a friend `json_schema` ties JSON keys to member pointers for the JSON
 * layer. Nothing here validates values or keeps state.
 */
#pragma once
// A host's displays and a session's statistics snapshot.
#include <cstdint>
#include <string>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  // Origins are in points but sizes are in pixels, so `origin_x + width` is a right edge only
  // where the two units coincide.
  std::int32_t origin_x = 0;  // points, global desktop space; negative left of the main display
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  float scale_factor = 1.0f;
  std::uint32_t refresh_hz = 60;
  bool is_primary = false;
  bool is_virtual = false;

  // Field by field; the scale compares as a float.
  bool operator==(const DisplayInfo&) const = default;

  // Defined inside the class, so it is found only by argument-dependent lookup through
  // `Tag<DisplayInfo>`. A member added above but not listed here would still be compared, yet
  // would never reach the JSON.
  friend constexpr auto json_schema(json::Tag<DisplayInfo>) {
    using json::field;
    using D = DisplayInfo;
    return json::record<D>("DisplayInfo", field("id", &D::id), field("name", &D::name),
                           field("origin_x", &D::origin_x), field("origin_y", &D::origin_y),
                           field("width", &D::width), field("height", &D::height),
                           field("scale_factor", &D::scale_factor),
                           field("refresh_hz", &D::refresh_hz), field("is_primary", &D::is_primary),
                           field("is_virtual", &D::is_virtual));
  }
};

struct TelemetrySnapshot {
  base::Uuid session_id;
  ConnectionPath path = ConnectionPath::Offline;
  float rtt_ms = 0;
  float jitter_ms = 0;
  float packet_loss_pct = 0;
  float fec_redundancy_pct = 0;
  std::uint64_t fec_recovered_packets = 0;
  // The braces value-initialise both enums, so a fresh snapshot never compares or writes an
  // indeterminate value.
  CodecKind codec{};
  PixelFormat pixel_format{};
  float fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool is_idle_static = false;
  std::string peer_fingerprint;
  bool upgraded_from_relay = false;
  base::UtcTime timestamp{};

  // Floats compare exactly, so a snapshot holding a NaN is unequal even to itself.
  bool operator==(const TelemetrySnapshot&) const = default;

  friend constexpr auto json_schema(json::Tag<TelemetrySnapshot>) {
    using json::field;
    using T = TelemetrySnapshot;
    return json::record<T>(
        "TelemetrySnapshot", field("session_id", &T::session_id), field("path", &T::path),
        field("rtt_ms", &T::rtt_ms), field("jitter_ms", &T::jitter_ms),
        field("packet_loss_pct", &T::packet_loss_pct),
        field("fec_redundancy_pct", &T::fec_redundancy_pct),
        field("fec_recovered_packets", &T::fec_recovered_packets), field("codec", &T::codec),
        field("pixel_format", &T::pixel_format), field("fps", &T::fps),
        field("bitrate_kbps", &T::bitrate_kbps), field("is_idle_static", &T::is_idle_static),
        field("peer_fingerprint", &T::peer_fingerprint),
        field("upgraded_from_relay", &T::upgraded_from_relay), field("timestamp", &T::timestamp));
  }
};

}  // namespace tarnwick::protocol
