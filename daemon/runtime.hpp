#pragma once
// DaemonRuntime: what the control socket's operations act on. It works on the daemon's live
// engine (its identity, credentials, sessions, hub and database handle and vault), so what a local
// client sees and changes is what peers meet; beside it the runtime keeps its own port-forward
// service for the saved forwards it starts. Every connection of the control socket holds a
// reference to it.
//
// Setters save the settings first and change the engine only after a successful save, so a
// storage failure is reported and nothing changes. Each operation that changes something writes
// its own audit row (outcome "ok"; a failed audit write never fails the operation) beside the
// engine's rows.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/uuid.hpp"
#include "daemon/ipc_messages.hpp"
#include "daemon/ipc_results.hpp"
#include "daemon/ipc_server.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_probe.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/service.hpp"
#include "services/forward_service.hpp"

namespace tarnwick::daemon {

struct DaemonRuntimeConfig {
  std::filesystem::path data_dir;
  std::filesystem::path ipc_path;  // kept for reference
  std::string hostname;            // reported by the status
  std::uint16_t direct_port = 0;   // the engine's direct port, reported by the status
  bool portable = false;           // input of the runtime-mode detection
};

// Audit event types of the runtime.
namespace runtime_audit {
inline constexpr std::string_view kDaemonStart = "daemon_start";
inline constexpr std::string_view kAssistToggle = "assist_toggle";
inline constexpr std::string_view kAuthModeChanged = "auth_mode_changed";
inline constexpr std::string_view kTempCodeRotated = "temp_code_rotated";
inline constexpr std::string_view kHubMode = "hub_mode";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kPortForwardStarted = "port_forward_started";
}  // namespace runtime_audit

// Texts of the hub-node operations.
inline constexpr std::string_view kBuiltinHubNodeId = "ostermoor-builtin";
inline constexpr std::string_view kBadHubNodeIdText = "无效的 Grellin 节点 ID: {}";
inline constexpr std::string_view kDirectOnlyProbeText =
    "当前处于仅直连模式（零服务端），未启用 Grellin 节点";
inline constexpr std::string_view kHubNodeNotFoundText = "未找到 Grellin 节点 {}";
inline constexpr std::string_view kNoSelfHostedNodeText = "尚未配置自建 Grellin 节点";
inline constexpr std::string_view kBuiltinUnresolvedText = "无法解析内置 Grellin 配置";

class DaemonRuntime : public IpcOperations {
 public:
  using Engine = std::shared_ptr<engine::LiveRemoteEngine>;
  template <class T>
  using Result = engine::DaemonResult<T>;

  // The engine's vault (on Linux its encrypted file vault).
  static Result<std::shared_ptr<DaemonRuntime>> start_with_default_vault(DaemonRuntimeConfig config,
                                                                         Engine engine);
  // Takes the engine's identity, device id and database; records "daemon_start".
  static Result<std::shared_ptr<DaemonRuntime>> start(
      DaemonRuntimeConfig config, Engine engine, std::shared_ptr<storage::SecretVault> vault,
      services::ForwardLimits forward_limits = {});

  DaemonRuntime(const DaemonRuntime&) = delete;
  DaemonRuntime& operator=(const DaemonRuntime&) = delete;

  // Reads only the engine's state in memory, the vault's flags and the forward service.
  DaemonStatus status() const;
  Result<bool> set_assist_enabled(bool enabled);
  std::string rotate_temp_code();
  Result<protocol::AuthMode> set_auth_mode(protocol::AuthMode mode);
  // A blank region clears the preferred region, an absent one keeps it.
  base::Task<Result<storage::AppSettings>> set_hub_mode(protocol::HubMode mode,
                                                        std::optional<std::string> region);
  base::Task<Result<storage::AppSettings>> select_hub_node(std::string node_id);
  Result<storage::AppSettings> get_settings();
  // The given members over the stored settings, read strictly, saved, then applied to the engine.
  base::Task<Result<storage::AppSettings>> update_settings(ipc::SettingsPatch patch);
  Result<std::vector<storage::DeviceRecord>> list_devices();
  Result<std::vector<storage::RelayNodeRecord>> list_relay_nodes();
  Result<std::vector<storage::AuditLogEntry>> list_audit_logs(std::uint64_t limit);
  // The engine's sessions, earliest first.
  std::vector<ActiveSession> list_sessions() const;
  bool disconnect_session(const base::Uuid& session_id);
  std::uint64_t disconnect_all();
  Result<PortForwardList> list_port_forwards();
  base::Task<Result<UpsertPortForwardResult>> upsert_port_forward(storage::PortForwardRecord record,
                                                                  bool start_immediately);
  Result<bool> delete_port_forward(const base::Uuid& id);
  // Nothing is stored: neither the settings nor the node's latency change.
  base::Task<Result<engine::HubProbeResult>> probe_hub_node(std::optional<std::string> node_id);
  engine::service::PlatformServiceReport get_runtime_mode() const;

  base::Task<IpcOperationResult> dispatch(IpcMethod method) override;

  const DaemonRuntimeConfig& config() const { return config_; }
  services::PortForwardService& port_forwards() { return *port_forwards_; }
  services::RemotePtyService& pty() { return *engine_->pty_service; }
  protocol::RuntimePrivilegeMode runtime_mode() const { return runtime_mode_; }

 private:
  DaemonRuntime(DaemonRuntimeConfig config, Engine engine,
                std::shared_ptr<storage::SecretVault> vault, services::ForwardLimits limits);
  void audit(std::string_view event, std::optional<std::string_view> peer,
             std::optional<std::string_view> path, std::string_view message);
  engine::p2p::HubStore hub_store() const;

  const DaemonRuntimeConfig config_;
  const Engine engine_;
  const std::shared_ptr<storage::SecretVault> vault_;
  const std::shared_ptr<storage::StorageDb> db_;
  const std::shared_ptr<services::PortForwardService> port_forwards_;
  const protocol::RuntimePrivilegeMode runtime_mode_;
};

}  // namespace tarnwick::daemon
