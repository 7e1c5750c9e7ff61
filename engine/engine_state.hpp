#pragma once
// What an engine holds, apart from what it does (engine.hpp, whose LiveRemoteEngine derives from
// this): its own records, fixed at start (configuration, identity, storage handles, endpoints,
// executor, services), the components that own the host's state behind their own locks, and what
// only the engine core touches (its threads, the shutdown watch, LAN discovery, the trusted-peer
// count). Built once from the results of the start steps (engine.cpp) and never copied.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "crypto/identity.hpp"
#include "crypto/security.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine_config.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/hub/hub_presence.hpp"
#include "engine/hub/hub_slots.hpp"
#include "engine/runtime.hpp"
#include "engine/service.hpp"
#include "engine/services/tunnel_policy.hpp"
#include "engine/session/credentials.hpp"
#include "engine/session/display_probe.hpp"
#include "engine/session/input_recorder.hpp"
#include "engine/session/session_registry.hpp"
#include "media/screen.hpp"
#include "protocol/types.hpp"
#include "services/file_transfer.hpp"
#include "services/pty.hpp"
#include "storage/db.hpp"
#include "storage/vault.hpp"

namespace tarnwick::engine {

class EngineState {
 public:
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // ==== components ====
  HostCredentials& credentials() { return credentials_; }
  const HostCredentials& credentials() const { return credentials_; }
  SessionRegistry& sessions() { return sessions_; }
  const SessionRegistry& sessions() const { return sessions_; }
  HubPresence& hub() { return hub_; }
  const HubPresence& hub() const { return hub_; }
  HubSlots& hub_slots() { return hub_slots_; }
  const HubSlots& hub_slots() const { return hub_slots_; }
  TunnelPolicy& tunnel_policy() { return tunnel_policy_; }
  const TunnelPolicy& tunnel_policy() const { return tunnel_policy_; }
  // True from the start of shutdown; its watch wakes every background and session task then.
  bool shutting_down() const { return shutdown_tx_.get(); }
  base::Watch<bool> shutdown_watch() const { return shutdown_tx_; }
  std::uint64_t trusted_peer_count() const { return trusted_peers_.load(); }
  // After a peer was trusted: the stored count.
  void note_trusted_peers(std::uint64_t count) { trusted_peers_.store(count); }
  // Display enumerations since start (headless modes and cached answers make none).
  std::uint64_t display_enumerations() const { return display_cache_.enumerations(); }
  static constexpr std::size_t kMaxRecordedInputEvents = 65536;
  static constexpr std::chrono::seconds kDisplayCacheFor{10};

 protected:
  // What the start steps produced.
  struct Parts {
    LiveEngineConfig config;
    LiveEngineEnv env;
    std::shared_ptr<EngineRuntime> runtime;
    std::shared_ptr<DataFolderLock> folder_lock;
    std::shared_ptr<const crypto::IdentityKeypair> identity;
    std::string hostname;
    std::string lan_ipv4;
    std::uint16_t bound_port = 0;
    service::PlatformServiceReport platform_report;
    std::shared_ptr<storage::StorageDb> db;
    std::shared_ptr<storage::SecretVault> vault;
    std::optional<EngineEndpoint> endpoint;
    std::optional<EngineEndpoint> lan_bypass;
    std::shared_ptr<services::FileTransferService> file_service;
    std::shared_ptr<services::BandwidthYieldPacer> pacer;
    std::shared_ptr<services::RemotePtyService> pty_service;
    std::optional<LanDiscoveryPair> lan_discovery;
    storage::AppSettings settings;
    std::uint64_t trusted_peers_count = 0;
    std::optional<base::Secret> unattended_secret;
    std::optional<ActiveP2pServer> active_hub;
  };
  explicit EngineState(Parts parts);
  ~EngineState() = default;

  // The threads `executor` runs on; stopped by shutdown() or, at the latest, by the destructor.
  // The first field, so the last to go: sockets, timers and strands of the others are bound to
  // its context.
  const std::shared_ptr<EngineRuntime> runtime_;
  // Held while anything of the engine may still write to the data folder.
  const std::shared_ptr<DataFolderLock> folder_lock_;

 public:
  const LiveEngineConfig config;
  const LiveEngineEnv env;
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<const crypto::IdentityKeypair> identity;
  const std::string fingerprint;
  const protocol::DeviceId device_id;
  const std::string hostname;
  const std::string lan_ipv4;
  const std::uint16_t bound_port;
  const protocol::RuntimePrivilegeMode privilege_mode;
  // The platform report taken at start (privilege_mode is its runtime mode).
  const service::PlatformServiceReport platform_report;
  const std::shared_ptr<storage::StorageDb> db;
  const std::shared_ptr<storage::SecretVault> vault;
  const EngineEndpoint endpoint;
  const std::optional<EngineEndpoint> lan_bypass;
  const std::shared_ptr<services::BandwidthYieldPacer> pacer;
  const std::shared_ptr<services::FileTransferService> file_service;
  const std::shared_ptr<services::RemotePtyService> pty_service;
  // The screen the display probe asks (env.screen, else X11); unused for headless hosts.
  const std::shared_ptr<media::ScreenSource> screen;
  const std::shared_ptr<crypto::AuthRateLimiter> rate_limiter;

 protected:
  std::mutex lan_mutex_;
  std::optional<LanDiscoveryPair> lan_discovery_;  // under lan_mutex_
  std::atomic<std::uint64_t> trusted_peers_;
  // False until shutdown; every background and session task watches it.
  base::Watch<bool> shutdown_tx_{false};
  HubPresence hub_;
  HostCredentials credentials_;
  SessionRegistry sessions_;
  HubSlots hub_slots_;
  TunnelPolicy tunnel_policy_;
  DisplayProbeCache display_cache_;
  InputRecorder recorded_input_;
};

}  // namespace tarnwick::engine
