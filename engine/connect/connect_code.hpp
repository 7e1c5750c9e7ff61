#pragma once
// engine/connect/: the viewer's way to a host. The handshake and direct connect, connects by code
// and by unattended id through a hub, the path race, the relayed session's move to a direct path,
// and what they build on: candidates, NAT behaviour, hole punching, name resolution.
//
// The viewer's connects through a hub: claiming the host's blind code slot (UDP first, then TCP),
// checking the host's sealed bundle, racing the paths and running the handshake with the slot's
// password. The connect by temporary code and the connect by unattended id share all of it but
// the slot derivation and a few texts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "crypto/e2ee.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "protocol/signaling.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

// What a user gives to connect by a host's temporary code.
struct ConnectByCodeRequest {
  std::string code;
  std::string password;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
};

// What a user gives to connect by a host's device id and unattended passcode. The id is the text
// as typed (dashes and blanks are ignored).
struct ConnectByUnattendedRequest {
  std::string device_id;
  std::string passcode;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  bool trust_device = false;  // ask the host to enrol this device as a trusted peer
  std::optional<std::string> hub_node_id;
};

// The hub's match of a claim, and whether it came through the TCP fall-back.
struct ClaimResult {
  protocol::CodeSlotMatched matched;
  bool via_tcp = false;
};

// A claimed slot's way to a session: everything after the slot's secrets are known.
struct SlotConnect {
  ActiveP2pServer hub;
  std::string hub_label;
  UdpEndpoint hub_addr;  // resolved signal address
  std::shared_ptr<const crypto::BlindCodeSecrets> secrets;
  bool unattended = false;  // the refusal texts and the lookup tag the handshake carries
  // The id the host's key must give (unattended connects), checked before any dial.
  std::optional<protocol::DeviceId> target_id;
  bool trust_device = false;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  std::string lan_retry_failed_text;
};

// What the background move of a relayed session to a direct path is given.
struct RelayUpgradeRequest {
  base::Uuid session_id;
  std::vector<UdpEndpoint> host_candidates;
  p2p::PunchToken punch_token{};
  std::string expected_fingerprint;
  base::Secret password;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
};

namespace live {

inline constexpr std::string_view kBadCodeText = "请输入完整的 8 位临时验证码（如 XXXX-XXXX）";
inline constexpr std::string_view kBadPasswordText = "请输入有效的临时访问密码（4-64 位字符）";
inline constexpr std::string_view kCodeDeriveJoinText = "密钥派生任务异常: {}";
inline constexpr std::string_view kBundleOpenText = "对端候选信息端到端解密校验失败";
inline constexpr std::string_view kBundleFormatText = "对端连接信息格式无效: {}";
inline constexpr std::string_view kBundleKeyText = "对端 Ed25519 公钥无效";
inline constexpr std::string_view kBundleKeyLengthText = "对端 Ed25519 公钥长度无效";
inline constexpr std::string_view kLanRetryFailedText = "快速局域网握手重连失败，请重新点击连接";
inline constexpr std::string_view kBadUnattendedPasscodeText = "无人值守访问密钥格式无效: {}";
inline constexpr std::string_view kUnattendedDeriveJoinText = "无人值守密钥派生任务异常: {}";
inline constexpr std::string_view kUnattendedLanRetryFailedText =
    "快速局域网无人值守握手重连失败，请重试";
inline constexpr std::string_view kTargetKeyMismatchText =
    "安全拦截：对端 Ed25519 公钥与目标 9 位设备 ID 不匹配";
inline constexpr std::string_view kClockSkewText = "本机与节点时钟偏差过大，请检查系统时间同步";
inline constexpr std::string_view kFloodCheckText = "Grellin 防洪校验未通过（当前使用：{}），请稍后重试";
inline constexpr std::string_view kClaimPowText =
    "Grellin 反滥用计算校验超时或难度超限（当前使用：{}），请稍后重试";
inline constexpr std::string_view kClaimUnreachableText =
    "等待 Grellin 节点 {}（当前使用：{}）响应超时（UDP 与 TCP {} 均不可达: {}）";
inline constexpr std::string_view kClaimUnexpectedText =
    "Grellin TCP 信令返回意外消息（当前使用：{}）: {}";
inline constexpr std::string_view kClaimUdpSilentLog =
    "UDP ClaimCodeSlot did not respond; falling back to TCP 28416 encrypted signaling";
// Handshake refusals that a second try on the same LAN path cannot change.
inline constexpr std::string_view kTrustPolicyMarker = "受信任设备策略不允许";
inline constexpr std::string_view kLockoutMarker = "防爆破锁定";

// The user's text for a hub's code_slot_unavailable: the reason with the hub's label and, for
// the known "no such slot" reasons, the hint for the kind of slot; the lock-out appended.
std::string claim_refusal_text(const protocol::CodeSlotUnavailable& refusal,
                               std::string_view hub_label, bool unattended);

}  // namespace live
}  // namespace tarnwick::engine
