#pragma once
// The engine's audit-log and connection-close vocabulary, in one place. Every audit entry has an
// event type, an outcome ("ok" or "denied") and a message (templates take their values through
// fmt); connections are always closed with application code 0 and one of the reasons below.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tarnwick::engine {

namespace audit {

namespace event {
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kAssist = "assist";
inline constexpr std::string_view kPrivacy = "privacy";
inline constexpr std::string_view kTunnelPolicy = "tunnel_policy";
inline constexpr std::string_view kTrustPeer = "trust_peer";
inline constexpr std::string_view kUnattended = "unattended";
inline constexpr std::string_view kHubMode = "hub_mode";
inline constexpr std::string_view kP2pServer = "p2p_server";
inline constexpr std::string_view kHubNode = "hub_node";
inline constexpr std::string_view kPortForward = "port_forward";
inline constexpr std::string_view kPty = "pty";
inline constexpr std::string_view kFile = "file";
}  // namespace event

namespace outcome {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kDenied = "denied";
}  // namespace outcome

// Messages. Those with "{}" are fmt templates.
namespace msg {
// session / ok
inline constexpr std::string_view kAcceptedInbound =
    "accepted inbound session {} ({}, unattended={})";
inline constexpr std::string_view kConnectedOutbound = "connected outbound session {} ({})";
// Written by the teardown of every admitted inbound session: the session id and why it ended.
inline constexpr std::string_view kEndedInbound = "inbound session {} ended ({})";
inline constexpr std::string_view kHotUpgraded = "hot-upgraded session {} from Relay to {}";
// auth / denied (admission refusals)
inline constexpr std::string_view kAccessDisabled =
    "inbound access disabled (assist and unattended both off)";
inline constexpr std::string_view kRateLimited =
    "rate-limited lockout active (retry_after_secs={})";
inline constexpr std::string_view kInvalidPubkeyHex = "invalid client Ed25519 pubkey hex in Hello";
inline constexpr std::string_view kInvalidPubkeyLength =
    "invalid client Ed25519 pubkey length in Hello";
inline constexpr std::string_view kIdentityMismatch =
    "client Hello pubkey/device_id does not match TLS Ed25519 peer certificate";
inline constexpr std::string_view kDirectUnattendedRejected =
    "direct-unattended probe rejected (unattended disabled)";
inline constexpr std::string_view kUnattendedTagRejected =
    "unattended lookup tag rejected (disabled or mismatch)";
inline constexpr std::string_view kDirectAssistRejected =
    "direct temporary assist rejected (assist disabled)";
inline constexpr std::string_view kSpake2Failed = "SPAKE2 auth failed (attempt {})";
inline constexpr std::string_view kTrustedModeDenied =
    "trusted peer '{}' mode {} denied by allowed_modes policy";
inline constexpr std::string_view kAuthModeRejectsKind = "auth_mode {} rejects {} credentials";
inline constexpr std::string_view kAuthModeRejectsUntrusted =
    "auth_mode trusted_pubkey_only rejects untrusted peer";
inline constexpr std::string_view kAuthModeManualApprove =
    "auth_mode manual_approve has no approval step; new viewer refused";
inline constexpr std::string_view kDirectSecretUnavailable =
    "direct temporary secret derivation failed";
// auth, assist, privacy / ok (host settings)
inline constexpr std::string_view kTempCodeRotated = "temporary assist code rotated";
inline constexpr std::string_view kTempPasswordRotated = "temporary access password rotated";
inline constexpr std::string_view kCustomPasswordSet =
    "custom temporary access password configured";
inline constexpr std::string_view kAuthModeSet = "auth_mode={}";
inline constexpr std::string_view kAssistEnabledSet = "assist_enabled={}";
inline constexpr std::string_view kLanDiscoverySet = "lan_discovery_enabled={}";
// tunnel_policy / ok
inline constexpr std::string_view kTunnelPolicySet =
    "inbound_tunnel_scope={}, allowlist_entries={}";
// trust_peer / ok
inline constexpr std::string_view kEnrolledTrustedPeer =
    "enrolled trusted peer '{}' (fp={}, mode={})";
inline constexpr std::string_view kRevokedTrustedPeer =
    "revoked trusted peer pubkey_prefix={} (existed={})";
// unattended / ok
inline constexpr std::string_view kUnattendedSet = "unattended_enabled={}, rotated={}";
// hub_mode, p2p_server, hub_node / ok
inline constexpr std::string_view kHubModeSwitched = "switched hub_mode={}";
inline constexpr std::string_view kSelfHostedConfigured = "configured self-hosted Grellin node";
inline constexpr std::string_view kSelfHostedCleared =
    "cleared self-hosted Grellin node (DirectOnly)";
inline constexpr std::string_view kHubNodeSelected = "selected self-hosted Grellin node '{}'";
// port_forward
inline constexpr std::string_view kTunnelOpened = "opened tunnel to {} (scope={})";
inline constexpr std::string_view kTunnelUnsupportedProto = "unsupported tunnel protocol {}";
inline constexpr std::string_view kTunnelModeForbidden = "mode {} forbids port forwarding";
// pty
inline constexpr std::string_view kPtyOpened = "opened PTY shell={}";
inline constexpr std::string_view kPtyModeForbidden = "mode {} forbids PTY open (shell={})";
inline constexpr std::string_view kPtyOpenFailed = "failed to open PTY shell={}: {}";
// file
inline constexpr std::string_view kFileListed = "listed dir ({} entries)";
inline constexpr std::string_view kFileDownloadStarted =
    "started download (transfer_id={}, offset={})";
inline constexpr std::string_view kFileUploadCompleted =
    "completed upload (transfer_id={}, bytes={})";
inline constexpr std::string_view kFileModeForbidden = "mode {} forbids file transfer";
}  // namespace msg

}  // namespace audit

// Connection close reasons (application code 0).
namespace close_reason {
inline constexpr std::string_view kEngineShutdown = "engine-shutdown";
inline constexpr std::string_view kUserDisconnect = "user-disconnect";
inline constexpr std::string_view kUserDisconnectAll = "user-disconnect-all";
inline constexpr std::string_view kHostDisconnect = "host-disconnect";
inline constexpr std::string_view kHostDisconnectAll = "host-disconnect-all";
inline constexpr std::string_view kTrustedPeerRevoked = "trusted-peer-revoked";
// admission refusals
inline constexpr std::string_view kAccessDisabled = "access-disabled";
inline constexpr std::string_view kBadHello = "bad-hello";
inline constexpr std::string_view kRateLimited = "rate-limited";
inline constexpr std::string_view kInvalidPubkey = "invalid-pubkey";
inline constexpr std::string_view kIdentityMismatch = "identity-mismatch";
inline constexpr std::string_view kUnattendedDisabled = "unattended-disabled";
inline constexpr std::string_view kUnattendedDenied = "unattended-denied";
inline constexpr std::string_view kAssistDisabled = "assist-disabled";
inline constexpr std::string_view kMissingSpake2Client = "missing-spake2-client";
inline constexpr std::string_view kBadPasscode = "bad-passcode";
inline constexpr std::string_view kTrustedModeDenied = "trusted-mode-denied";
inline constexpr std::string_view kUpgradeTargetGone = "upgrade-target-gone";
inline constexpr std::string_view kAuthModeDenied = "auth-mode-denied";
inline constexpr std::string_view kCredentialsUnavailable = "credentials-unavailable";
// session ends and moves
inline constexpr std::string_view kSessionEnded = "session-ended";
inline constexpr std::string_view kHostUpgradedToP2p = "host-upgraded-to-p2p";
inline constexpr std::string_view kHandshakeFailed = "handshake-failed";
inline constexpr std::string_view kDeviceIdMismatch = "device-id-mismatch";
inline constexpr std::string_view kUpgradedToP2p = "upgraded-to-p2p";
inline constexpr std::string_view kUpgradeAuthFailed = "upgrade-auth-failed";
}  // namespace close_reason

// Why an inbound session ended, beside the close reasons above (which name a close this host
// made): the viewer's own end, or its connection's.
namespace end_reason {
inline constexpr std::string_view kPeerDisconnect = "peer-disconnect";  // + ": {its reason}"
inline constexpr std::string_view kPeerClosed = "peer-closed";          // + ": {its close reason}"
inline constexpr std::string_view kIdleTimeout = "idle-timeout";
inline constexpr std::string_view kStatelessReset = "stateless-reset";
inline constexpr std::string_view kConnectionLost = "connection-lost";  // + ": {the error}"
}  // namespace end_reason

namespace live {

// Appends on the blocking pool and returns at once; the result is dropped. For session tasks, so
// that a slow database never holds up a stream.
void spawn_audit_log(std::shared_ptr<storage::StorageDb> db, std::string_view event_type,
                     std::optional<std::string> peer_id, std::optional<std::string> path,
                     std::string_view outcome, std::string message);

}  // namespace live

}  // namespace tarnwick::engine
