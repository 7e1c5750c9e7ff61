#pragma once
// Shared value enumerations, device ids and temporary codes.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::protocol {

// Each enumeration has one table: the JSON (wire) text and the enumerator name that logs and
// diagnostics show. JSON reads and writes the wire text only.
template <class E>
struct EnumText {
  E value;
  std::string_view wire;
  std::string_view display;
};

namespace detail {
template <class E, std::size_t N>
constexpr json::EnumSchema<E, N> enum_schema(std::string_view type_name,
                                             const std::array<EnumText<E>, N>& texts) {
  json::EnumSchema<E, N> s{type_name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    s.values[i] = texts[i].value;
    s.names[i] = texts[i].wire;
  }
  return s;
}
}  // namespace detail

// Declares, for an enumeration of any namespace (use it in the enumeration's namespace):
// the table k<Type>Texts, its JSON schema (wire texts), wire_text(v) and display_text(v).
//   TW_ENUM_TEXTS(NatType, EnumText<NatType>{NatType::FullCone, "full_cone", "FullCone"}, ...)
#define TW_ENUM_TEXTS(Type, ...)                                             \
  inline constexpr std::array k##Type##Texts{__VA_ARGS__};                   \
  constexpr auto json_schema(::tarnwick::protocol::json::Tag<Type>) {        \
    return ::tarnwick::protocol::detail::enum_schema(#Type, k##Type##Texts); \
  }                                                                          \
  constexpr std::string_view wire_text(Type v) {                             \
    for (const auto& t : k##Type##Texts)                                     \
      if (t.value == v) return t.wire;                                       \
    return {};                                                               \
  }                                                                          \
  constexpr std::string_view display_text(Type v) {                          \
    for (const auto& t : k##Type##Texts)                                     \
      if (t.value == v) return t.display;                                    \
    return {};                                                               \
  }

enum class OsKind : std::uint8_t { Windows, Macos, Linux, Ios, Unknown };
TW_ENUM_TEXTS(OsKind, EnumText<OsKind>{OsKind::Windows, "windows", "Windows"},
              EnumText<OsKind>{OsKind::Macos, "macos", "Macos"},
              EnumText<OsKind>{OsKind::Linux, "linux", "Linux"},
              EnumText<OsKind>{OsKind::Ios, "ios", "Ios"},
              EnumText<OsKind>{OsKind::Unknown, "unknown", "Unknown"})

enum class KeyframeReason : std::uint8_t { Initial, PacketLossPli, DisplayChange, PathMigration };
TW_ENUM_TEXTS(
    KeyframeReason, EnumText<KeyframeReason>{KeyframeReason::Initial, "initial", "Initial"},
    EnumText<KeyframeReason>{KeyframeReason::PacketLossPli, "packet_loss_pli", "PacketLossPli"},
    EnumText<KeyframeReason>{KeyframeReason::DisplayChange, "display_change", "DisplayChange"},
    EnumText<KeyframeReason>{KeyframeReason::PathMigration, "path_migration", "PathMigration"})

enum class SessionMode : std::uint8_t { Control, View, File, Terminal, Forward };
TW_ENUM_TEXTS(SessionMode, EnumText<SessionMode>{SessionMode::Control, "control", "Control"},
              EnumText<SessionMode>{SessionMode::View, "view", "View"},
              EnumText<SessionMode>{SessionMode::File, "file", "File"},
              EnumText<SessionMode>{SessionMode::Terminal, "terminal", "Terminal"},
              EnumText<SessionMode>{SessionMode::Forward, "forward", "Forward"})

enum class AuthMode : std::uint8_t {
  TempCodeOnly,
  PermanentPassword,
  TempOrPermanent,
  ManualApprove,
  TrustedPubkeyOnly,
};
TW_ENUM_TEXTS(
    AuthMode, EnumText<AuthMode>{AuthMode::TempCodeOnly, "temp_code_only", "TempCodeOnly"},
    EnumText<AuthMode>{AuthMode::PermanentPassword, "permanent_password", "PermanentPassword"},
    EnumText<AuthMode>{AuthMode::TempOrPermanent, "temp_or_permanent", "TempOrPermanent"},
    EnumText<AuthMode>{AuthMode::ManualApprove, "manual_approve", "ManualApprove"},
    EnumText<AuthMode>{AuthMode::TrustedPubkeyOnly, "trusted_pubkey_only", "TrustedPubkeyOnly"})

enum class ConnectionPath : std::uint8_t {
  LanDirect,
  Ipv6Direct,
  DirectUrl,
  P2pDirect,
  RelayQuic,
  RelayTcp443,
  ViaKeloProxy,
  Offline,
};
TW_ENUM_TEXTS(ConnectionPath,
              EnumText<ConnectionPath>{ConnectionPath::LanDirect, "lan_direct", "LanDirect"},
              EnumText<ConnectionPath>{ConnectionPath::Ipv6Direct, "ipv6_direct", "Ipv6Direct"},
              EnumText<ConnectionPath>{ConnectionPath::DirectUrl, "direct_url", "DirectUrl"},
              EnumText<ConnectionPath>{ConnectionPath::P2pDirect, "p2p_direct", "P2pDirect"},
              EnumText<ConnectionPath>{ConnectionPath::RelayQuic, "relay_quic", "RelayQuic"},
              EnumText<ConnectionPath>{ConnectionPath::RelayTcp443, "relay_tcp443", "RelayTcp443"},
              EnumText<ConnectionPath>{ConnectionPath::ViaKeloProxy, "via_kelo_proxy",
                                       "ViaKeloProxy"},
              EnumText<ConnectionPath>{ConnectionPath::Offline, "offline", "Offline"})

enum class CodecKind : std::uint8_t { Hevc, H264, Av1, KeloTile };
TW_ENUM_TEXTS(CodecKind, EnumText<CodecKind>{CodecKind::Hevc, "hevc", "Hevc"},
              EnumText<CodecKind>{CodecKind::H264, "h264", "H264"},
              EnumText<CodecKind>{CodecKind::Av1, "av1", "Av1"},
              EnumText<CodecKind>{CodecKind::KeloTile, "kelotile", "KeloTile"})

enum class PixelFormat : std::uint8_t { Rgba8, Bgra8, Nv12, P010, Yuv444 };
TW_ENUM_TEXTS(PixelFormat, EnumText<PixelFormat>{PixelFormat::Rgba8, "rgba8", "Rgba8"},
              EnumText<PixelFormat>{PixelFormat::Bgra8, "bgra8", "Bgra8"},
              EnumText<PixelFormat>{PixelFormat::Nv12, "nv12", "Nv12"},
              EnumText<PixelFormat>{PixelFormat::P010, "p010", "P010"},
              EnumText<PixelFormat>{PixelFormat::Yuv444, "yuv444", "Yuv444"})

enum class QualityPreset : std::uint8_t { Smooth60, Balanced60, LosslessText444, Ultra120 };
TW_ENUM_TEXTS(QualityPreset,
              EnumText<QualityPreset>{QualityPreset::Smooth60, "smooth60", "Smooth60"},
              EnumText<QualityPreset>{QualityPreset::Balanced60, "balanced60", "Balanced60"},
              EnumText<QualityPreset>{QualityPreset::LosslessText444, "lossless_text444",
                                      "LosslessText444"},
              EnumText<QualityPreset>{QualityPreset::Ultra120, "ultra120", "Ultra120"})

enum class KeymapMode : std::uint8_t { SmartCrossPlatform, PhysicalRaw };
TW_ENUM_TEXTS(KeymapMode,
              EnumText<KeymapMode>{KeymapMode::SmartCrossPlatform, "smart_cross_platform",
                                   "SmartCrossPlatform"},
              EnumText<KeymapMode>{KeymapMode::PhysicalRaw, "physical_raw", "PhysicalRaw"})

enum class HubMode : std::uint8_t { BuiltIn, SelfHosted, DirectOnly };
TW_ENUM_TEXTS(HubMode, EnumText<HubMode>{HubMode::BuiltIn, "built_in", "BuiltIn"},
              EnumText<HubMode>{HubMode::SelfHosted, "self_hosted", "SelfHosted"},
              EnumText<HubMode>{HubMode::DirectOnly, "direct_only", "DirectOnly"})

// Written as JSON; stored text is read back with hub_kind_from_str_lossy.
enum class HubKind : std::uint8_t { BuiltIn, SelfHosted };
TW_ENUM_TEXTS(HubKind, EnumText<HubKind>{HubKind::BuiltIn, "built_in", "BuiltIn"},
              EnumText<HubKind>{HubKind::SelfHosted, "self_hosted", "SelfHosted"})

// Only ever written.
enum class RuntimePrivilegeMode : std::uint8_t {
  SystemService,
  LaunchDaemon,
  PortableUser,
  ElevatedPortable,
};
TW_ENUM_TEXTS(RuntimePrivilegeMode,
              EnumText<RuntimePrivilegeMode>{RuntimePrivilegeMode::SystemService, "system_service",
                                             "SystemService"},
              EnumText<RuntimePrivilegeMode>{RuntimePrivilegeMode::LaunchDaemon, "launch_daemon",
                                             "LaunchDaemon"},
              EnumText<RuntimePrivilegeMode>{RuntimePrivilegeMode::PortableUser, "portable_user",
                                             "PortableUser"},
              EnumText<RuntimePrivilegeMode>{RuntimePrivilegeMode::ElevatedPortable,
                                             "elevated_portable", "ElevatedPortable"})

// Lenient parsers for link parameters and stored text: Unicode white space trimmed, ASCII
// letters folded to lower case, aliases accepted; nullopt for anything else.
std::optional<SessionMode> session_mode_from_str_lossy(std::string_view text);
std::optional<HubKind> hub_kind_from_str_lossy(std::string_view text);

// White space in the Unicode sense (the White_Space property), on UTF-8 text.
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view text);

// The permanent 9-digit id of a host, derived from its identity public key.
class DeviceId {
 public:
  DeviceId() = default;

  // FNV-1a 64 of the key, mod 900000000, plus 100000000.
  static DeviceId from_pubkey(const std::array<std::uint8_t, 32>& public_key);
  // Drops '-' and Unicode white space anywhere; then exactly 9 ASCII digits. The error carries
  // the input unchanged.
  static ProtocolResult<DeviceId> parse(std::string_view text);
  // The text as it is, unchecked: what the JSON reader does for a device id.
  static DeviceId from_text(std::string_view text) {
    DeviceId id;
    id.text_ = std::string(text);
    return id;
  }

  const std::string& as_str() const { return text_; }
  // "210 592 933"; an id of another shape (only possible from JSON) is returned unchanged.
  std::string formatted() const;

  auto operator<=>(const DeviceId&) const = default;

  friend constexpr auto json_schema(json::Tag<DeviceId>) {
    return json::transparent(&DeviceId::text_);
  }

 private:
  std::string text_;
};

// The canonical 8-character temporary code (digits and capitals), or nullopt. '-' and Unicode
// white space are dropped and a-z capitalised first.
std::optional<std::string> normalize_ephemeral_code(std::string_view text);
// "ABCD-2345" for a code that normalises; otherwise the input trimmed and with a-z capitalised.
std::string format_ephemeral_code(std::string_view text);

}  // namespace tarnwick::protocol
