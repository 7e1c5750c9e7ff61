#pragma once
// The control socket's messages: one JSON request per line from a local client, one JSON reply
// per line from the daemon. The daemon decodes request lines and encodes replies; tarnwick-cli
// encodes requests and reads replies. Operation names and parameter names are wire names; the
// variant names below appear in the decoder's texts ("unit variant IpcMethod::GetStatus").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"
#include "storage/db.hpp"

namespace tarnwick::daemon {

namespace ipc {

// An unsigned machine word: the same number as a u64, named "usize" in the reader's texts.
struct Usize {
  std::uint64_t value = 0;
  bool operator==(const Usize&) const = default;
};

// Operations without parameters.
struct GetStatus {
  bool operator==(const GetStatus&) const = default;
};
struct RotateTempCode {
  bool operator==(const RotateTempCode&) const = default;
};
struct ListDevices {
  bool operator==(const ListDevices&) const = default;
};
struct ListSessions {
  bool operator==(const ListSessions&) const = default;
};
struct DisconnectAll {
  bool operator==(const DisconnectAll&) const = default;
};
struct ListPortForwards {
  bool operator==(const ListPortForwards&) const = default;
};
struct ListRelayNodes {
  bool operator==(const ListRelayNodes&) const = default;
};
struct GetSettings {
  bool operator==(const GetSettings&) const = default;
};
struct GetRuntimeMode {
  bool operator==(const GetRuntimeMode&) const = default;
};

// Operations with parameters.
struct SetAssistEnabled {
  bool enabled = false;
  bool operator==(const SetAssistEnabled&) const = default;
};
struct SetAuthMode {
  protocol::AuthMode mode = protocol::AuthMode::TempCodeOnly;
  bool operator==(const SetAuthMode&) const = default;
};
struct UpsertDevice {
  storage::DeviceRecord device;
  bool operator==(const UpsertDevice&) const = default;
};
struct DeleteDevice {
  base::Uuid id;
  bool operator==(const DeleteDevice&) const = default;
};
struct DisconnectSession {
  base::Uuid session_id;
  bool operator==(const DisconnectSession&) const = default;
};
struct UpsertPortForward {
  storage::PortForwardRecord record;
  bool start_immediately = false;
  bool operator==(const UpsertPortForward&) const = default;
};
struct DeletePortForward {
  base::Uuid id;
  bool operator==(const DeletePortForward&) const = default;
};
struct UpsertRelayNode {
  storage::RelayNodeRecord node;
  bool operator==(const UpsertRelayNode&) const = default;
};
struct SetHubMode {
  protocol::HubMode mode = protocol::HubMode::BuiltIn;
  std::optional<std::string> preferred_region;
  bool operator==(const SetHubMode&) const = default;
};
struct SelectHubNode {
  std::string node_id;
  bool operator==(const SelectHubNode&) const = default;
};
struct ProbeHubNode {
  std::optional<std::string> node_id;
  bool operator==(const ProbeHubNode&) const = default;
};
// The settings of update_settings: the record (members left out at their defaults) and the
// value as the request sent it, so the runtime can tell which members were given. Equal when the
// records are.
struct SettingsPatch {
  storage::AppSettings value;
  protocol::json::RawJson sent;  // empty when not read from a request

  SettingsPatch() = default;
  SettingsPatch(storage::AppSettings v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const SettingsPatch& other) const { return value == other.value; }
};
struct UpdateSettings {
  SettingsPatch settings;
  bool operator==(const UpdateSettings&) const = default;
};
struct ParseOmniTarget {
  std::string target;
  std::optional<protocol::SessionMode> default_mode;
  bool operator==(const ParseOmniTarget&) const = default;
};
struct ListAuditLogs {
  Usize limit{100};
  bool operator==(const ListAuditLogs&) const = default;
};

}  // namespace ipc

// The operation with its parameters; the alternatives in wire order.
struct IpcMethod
    : std::variant<ipc::GetStatus, ipc::SetAssistEnabled, ipc::RotateTempCode, ipc::SetAuthMode,
                   ipc::ListDevices, ipc::UpsertDevice, ipc::DeleteDevice, ipc::ListSessions,
                   ipc::DisconnectSession, ipc::DisconnectAll, ipc::ListPortForwards,
                   ipc::UpsertPortForward, ipc::DeletePortForward, ipc::ListRelayNodes,
                   ipc::UpsertRelayNode, ipc::SetHubMode, ipc::SelectHubNode, ipc::ProbeHubNode,
                   ipc::GetSettings, ipc::UpdateSettings, ipc::ParseOmniTarget,
                   ipc::ListAuditLogs, ipc::GetRuntimeMode> {
  using variant::variant;
  // The operation's wire name ("get_status").
  std::string_view op() const;
};

struct IpcRequest {
  std::uint64_t id = 0;
  IpcMethod method;
  bool operator==(const IpcRequest&) const = default;
};

// A reply. `result` (already encoded, see ipc_results.hpp) is present exactly when ok is true
// and `error` exactly when it is false; the reader takes null for either as absent.
struct IpcResponse {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<protocol::json::RawJson> result;
  std::optional<std::string> error;
  bool operator==(const IpcResponse&) const = default;

  static IpcResponse success(std::uint64_t id, protocol::json::RawJson result);
  static IpcResponse failure(std::uint64_t id, std::string error);
};

// Unicode White_Space removed from both ends (UTF-8 input).
std::string_view trim_unicode_space(std::string_view text);

// Decodes one request line (line feed removed, white space trimmed). The error is the reader's
// text with its place, "... at line 1 column N".
base::Result<IpcRequest, std::string> decode_ipc_request(std::string_view line);

// {"id":N,"ok":...,"result":...|"error":"..."} and a line feed, no other white space.
std::string encode_ipc_reply(const IpcResponse& reply);

// {"id":N,"method":{"op":"...","params":{...}}} and a line feed; no "params" for operations
// without parameters.
std::string encode_ipc_request(const IpcRequest& request);

// Reads one reply line (the client's side; white space around it is allowed).
protocol::json::Result<IpcResponse> read_ipc_response(std::string_view line);

}  // namespace tarnwick::daemon
