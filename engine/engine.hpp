#pragma once
// LiveRemoteEngine: the one object per process that runs both sides of remote sessions. It keeps
// the host reachable (the direct QUIC endpoint, an optional second endpoint on the physical LAN
// interface, hub presence), accepts inbound sessions, makes outbound ones, and owns the services
// sessions use. Programs create it once with start() and keep the shared handle; tasks and
// sessions hold handles of their own, so the object lives until the last of them is gone.
//
// Who owns what. The engine keeps what is its own (configuration, identity, storage handles,
// endpoints, executor, services; held in EngineState, engine_state.hpp) and the operations
// programs call; the host's state lives in components behind their own locks:
// session/credentials.hpp (temporary code and password, rotation, auth mode, assist, unattended
// switch and passcode; the verifier is in the vault), session/session_registry.hpp (inbound and
// outbound sessions, pending hub credentials, upgrade tickets), hub/hub_slots.hpp (both published
// slots, the hub operations' lock, the publisher's wake-up), hub/hub_presence.hpp (hub mode and
// active hub, signalling record, hub clock, TCP signal listener, standby relays, punch tokens,
// claim memory), services/tunnel_policy.hpp, session/display_probe.hpp and
// session/input_recorder.hpp. The shutdown watch, LAN discovery and the trusted-peer count are the
// engine's own. What a program passes in is engine_config.hpp.
//
// Which file holds which concern. Here: engine.cpp (start, shutdown, accept loops), startup.cpp
// and engine_startup.hpp (identity file, vault, endpoint binding, LAN interfaces and discovery),
// status.cpp (status, credential and setting changes), device_book.cpp (stored lists). hub/: the
// host at its hub, its steps in hub_ops.hpp (hub_publish.cpp registration, hub_receiver.cpp
// signalling, hub_tcp.cpp the TCP fall-back, hub_choice.cpp which hub and the hub clock,
// claim.cpp the paths for a viewer's claim). connect/: the viewer's connects, their steps in
// connect_ops.hpp (outbound.cpp handshake and direct connect, connect_code.cpp through a hub,
// path_race.cpp, relay_upgrade.cpp). session/: admission.hpp (an accepted connection's life),
// registry.cpp, the host's and the viewer's session loops, unattended.cpp. services/: terminals,
// tunnels, forwards and files over a session (service_streams.cpp dispatches the host's streams).
//
// Take the locks one at a time; the fixed nestings are the status's (LAN-discovery mutex, then
// the auth mode's read lock, while reading the session maps) and the unattended slot's (its write
// lock, then the passcode's read lock, when a derived slot is installed).
//
// Threads: the engine runs on threads of its own (runtime.hpp), never on its caller's; every task
// runs on a strand of their context. Every asynchronous operation a program calls moves itself
// onto a new strand (must_enter/enter: its time limits and `||` races need one) and hands its
// result back on the caller's executor, whatever that is. The synchronous ones take the
// components' own locks and may be called from any thread. shutdown() stops and joins the
// engine's threads: once it returns nothing of the engine posts into the caller's executors.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "engine/clock.hpp"
#include "engine/connect/connect_code.hpp"
#include "engine/connect/resolve.hpp"
#include "engine/engine_config.hpp"
#include "engine/engine_state.hpp"
#include "engine/error.hpp"
#include "engine/services/files.hpp"
#include "engine/services/forward.hpp"
#include "engine/services/terminal.hpp"
#include "engine/session/live_loops.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_tasks.hpp"
#include "engine/status.hpp"
#include "protocol/input.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "storage/db.hpp"
#include "transport/quic/quic.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::engine {

// What the engine holds (components, its own records) is EngineState's (engine_state.hpp).
class LiveRemoteEngine : public std::enable_shared_from_this<LiveRemoteEngine>, public EngineState {
 public:
  // Runs every start step in the calling thread without waiting on the network, then starts the
  // engine's own threads and its background tasks on them.
  static DaemonResult<std::shared_ptr<LiveRemoteEngine>> launch(LiveEngineConfig config,
                                                                LiveEngineEnv env = {});
  // The same from a coroutine.
  static base::Task<DaemonResult<std::shared_ptr<LiveRemoteEngine>>> start(LiveEngineConfig config,
                                                                           LiveEngineEnv env = {});
  LiveRemoteEngine(const LiveRemoteEngine&) = delete;
  LiveRemoteEngine& operator=(const LiveRemoteEngine&) = delete;
  ~LiveRemoteEngine();

  // ---- shutdown and threading (engine.cpp) ----
  // Synchronous and idempotent: shutdown watch, hub work, sessions, LAN discovery, terminals,
  // endpoints ("engine-shutdown"); then waits (kCloseWaitBudget at most) until the closes have
  // left the process and the ended inbound sessions have written their audit rows, and stops and
  // joins the engine's threads, so a program may exit or destroy its own pools when it returns.
  // Called on one of the engine's own threads, the wait and the stop happen on a thread of their
  // own. Any other call while one is under way (from another thread, or again) returns only once
  // the threads are stopped, except on an engine thread, where it returns at once. Operations
  // called later run on the caller's executor and fail as the engine is closed.
  void shutdown();
  // Takes the published slots off the hub (2 s at most), then the same as shutdown().
  base::Task<void> shutdown_graceful();
  // Whether an operation called on `ex` must first move onto a strand of the engine: not when it
  // already runs on one, nor once the engine's threads were stopped.
  bool must_enter(const boost::asio::any_io_executor& ex) const;
  // Runs `op` on a new strand of the engine and resumes the caller on its own executor; the
  // caller's cancellations reach `op`.
  template <class T>
  base::Task<T> enter(base::Task<T> op) const {
    return base::call_on(boost::asio::make_strand(executor), std::move(op));
  }
  static constexpr std::chrono::seconds kGracefulRevokeBudget{2};
  static constexpr std::chrono::milliseconds kCloseWaitBudget{500};

  // ---- connects (connect/outbound.cpp, connect/connect_code.cpp) ----
  // host:port, a direct link, a LAN peer or a saved device, with the host's temporary code and
  // password; one QUIC connect (8 s at most), then the handshake.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_to_peer(DirectConnectRequest request);
  // By the host's temporary code and password: the slot claimed at the hub, the paths raced, the
  // handshake with the slot's password. Code and password are checked before any traffic.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_by_code_internal(
      ConnectByCodeRequest request);
  // By the host's device id and unattended passcode: the id is parsed first and the passcode
  // checked before any traffic; the host's key must give that id before anything is dialled.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_by_unattended_id_internal(
      ConnectByUnattendedRequest request);
  Resolver resolver() const;

  // ---- hub choice (hub/hub_choice.cpp), unattended access (session/unattended.cpp) ----
  Instant steady_now() const { return env.clock->now(); }
  std::int64_t unix_now() const { return env.clock->unix_now(); }
  base::Task<DaemonResult<LiveHostStatus>> set_hub_mode(protocol::HubMode mode,
                                                        std::optional<std::string> region);
  base::Task<DaemonResult<LiveHostStatus>> configure_p2p_server_full(SelfHostedHubFields fields);
  // Switches unattended access on or off and sets a new passcode (`passcode`, or a generated one
  // with `auto_generate`, which wins) or keeps the stored one: switching needs no passcode while
  // one is stored. The old passcode stays in force until the new one, its verifier and the
  // settings are written; then memory swaps and the old slot and the grants it made go. With
  // access on, a new passcode's slot is given a moment to be acknowledged at the hub.
  base::Task<DaemonResult<UnattendedAccessResult>> set_unattended_access(
      bool enabled, std::optional<base::Secret> passcode, bool auto_generate);

  // ---- host status, credentials and settings (status.cpp) ----
  LiveHostStatus status();
  protocol::HubMode hub_mode_now() const { return hub_.mode().get(); }
  P2pServerStatus p2p_server_status() const;
  // After a temporary-code session (or a claim of the code at the hub): new credentials unless
  // the stored auto_rotate_temp_code is off, and the publisher woken either way.
  void rotate_after_temp_code_use();
  LiveHostStatus rotate_temp_code();
  LiveHostStatus rotate_temp_password();
  DaemonResult<LiveHostStatus> set_temp_password(std::string_view password);
  LiveHostStatus set_auth_mode(protocol::AuthMode mode);
  LiveHostStatus set_assist_enabled(bool enabled);
  LiveHostStatus set_lan_discovery_enabled(bool enabled);
  bool lan_discovery_running();
  // Displays and both permissions: fixed in the two headless modes, else cached for 10 s; the
  // recent one only when that needs no talk with the display server.
  DisplayProbe probe_displays();
  std::optional<DisplayProbe> recent_display_probe();
  // Test mode keeps what the control loops would have injected (bounded, oldest dropped).
  std::vector<protocol::InputEvent> recorded_input_events() const;
  void record_input_event(const protocol::InputEvent& event);

  // ---- session registry (session/registry.cpp) ----
  std::vector<LiveSessionSnapshot> list_sessions() const;
  std::optional<LiveSessionSnapshot> get_session_snapshot(const base::Uuid& session_id) const;
  LiveHostStatus disconnect_sessions(std::optional<base::Uuid> session_id);
  // disconnect_sessions without building the status (shutdown has no use for one).
  void close_sessions(std::optional<base::Uuid> session_id);
  // Removes one session and closes it with `reason`; false when it was not there.
  bool close_inbound_session(const base::Uuid& session_id, std::string_view reason);
  bool close_outbound_session(const base::Uuid& session_id, std::string_view reason);
  // The outbound session's picture when newer than `last_frame_id` (ids are the host's frame
  // ids + 1, so 0 reaches the first one).
  std::optional<PolledFrame> poll_latest_frame(const base::Uuid& session_id,
                                               std::uint64_t last_frame_id) const;

  // ---- viewer input, quality and viewport waits (session/viewer_input.cpp) ----
  // An absolute pointer move as a datagram when it fits, every other event on the control
  // stream. View sessions refuse every kind.
  base::Task<DaemonResult<void>> send_remote_input(base::Uuid session_id,
                                                   protocol::InputEvent event);
  // [] succeeds at once (even for an unknown id); one absolute move is one datagram; otherwise
  // the events go in order on the control stream, stopping at the first failure.
  base::Task<DaemonResult<void>> send_remote_input_batch(base::Uuid session_id,
                                                         std::vector<protocol::InputEvent> events);
  // Stored in the session (later snapshots show it), then sent to the host.
  base::Task<DaemonResult<void>> set_session_quality(base::Uuid session_id,
                                                     protocol::QualityPreset preset);
  // The id of the session's picture once it is newer than `after`; none once the session is gone.
  base::Task<std::optional<std::uint64_t>> wait_for_newer_frame(base::Uuid session_id,
                                                                std::uint64_t after);
  struct CursorUpdate {
    std::uint64_t seq = 0;  // packets stored up to this one; pass it back as `after_seq`
    protocol::CursorPacket packet;
  };
  // The latest cursor packet once more than `after_seq` packets were stored (at once when that
  // has happened already); none once the session is gone.
  base::Task<std::optional<CursorUpdate>> wait_for_cursor_update(base::Uuid session_id,
                                                                 std::uint64_t after_seq);

  // ---- remote terminals (services/terminal.cpp) ----
  // A terminal of cols x rows (at least 10 x 4) on the outbound session's host.
  base::Task<DaemonResult<OpenedRemoteTerminal>> open_remote_terminal_with_shell(
      base::Uuid session_id, std::uint16_t cols, std::uint16_t rows,
      std::optional<std::string> shell);
  base::Task<DaemonResult<void>> write_remote_terminal(base::Uuid session_id, base::Uuid term_id,
                                                       std::string data);
  base::Task<DaemonResult<void>> resize_remote_terminal(base::Uuid session_id, base::Uuid term_id,
                                                        std::uint16_t cols, std::uint16_t rows);
  // An unknown term id is no error.
  base::Task<DaemonResult<void>> close_remote_terminal(base::Uuid session_id, base::Uuid term_id);
  // Takes the buffered output; the poll that reports closed takes the terminal out of the list.
  // A terminal whose session ended answers until then too, with what it had received.
  DaemonResult<PolledTerminalBytes> poll_remote_terminal_bytes(const base::Uuid& session_id,
                                                               const base::Uuid& term_id);
  // The terminal a poll would find (its output notification wakes a drainer), or null.
  std::shared_ptr<RemotePtyHandle> remote_terminal(const base::Uuid& session_id,
                                                   const base::Uuid& term_id) const;
  DaemonResult<PolledTerminalText> poll_remote_terminal_output(const base::Uuid& session_id,
                                                               const base::Uuid& term_id);
  std::string quillton_handoff_uri_for_host() const;

  // ---- port forwards (services/forward.cpp), inbound tunnel policy (services/tunnel.cpp) ----
  // A local listener for `rule` whose clients are tunnelled through the session; a rule id
  // already running is replaced. Stopping unknown ids does nothing.
  base::Task<DaemonResult<LiveRemoteForward>> start_remote_port_forward(
      base::Uuid session_id, protocol::PortForwardRule rule);
  void stop_remote_port_forward(const base::Uuid& session_id, const base::Uuid& rule_id);
  std::vector<LiveRemoteForward> list_active_remote_forwards(const base::Uuid& session_id) const;
  // Scope and allow-list of the tunnels viewers may open; the LAN scope needs the owner's
  // explicit confirmation. In force at once, then saved and audited.
  DaemonResult<LiveHostStatus> set_inbound_tunnel_policy(protocol::TunnelTargetScope scope,
                                                         const std::vector<std::string>& allowlist,
                                                         bool confirm_lan_bastion);

  // ---- files on a connected host (services/remote_files.cpp) ----
  // One directory: the path the host reports ("~" answered by the parent of the first entry).
  base::Task<DaemonResult<RemoteDirListing>> remote_list_dir_info(base::Uuid session_id,
                                                                  std::string path);
  base::Task<DaemonResult<std::vector<protocol::FileEntry>>> remote_list_dir(base::Uuid session_id,
                                                                             std::string path);
  // Files and trees into `local_dir`, one file at a time; planning failures end the call, per-file
  // failures are reported and the next file is tried. Names the host chose never replace a file.
  base::Task<DaemonResult<BatchTransferSummary>> download_remote_items(
      base::Uuid session_id, std::vector<RemoteDownloadSpec> items,
      std::filesystem::path local_dir, FileProgressCallback progress);
  // One file to `local_path`, verified before it takes that name.
  base::Task<DaemonResult<TransferredFile>> remote_download_file(
      base::Uuid session_id, std::string remote_path, std::filesystem::path local_path,
      ExistingLocalFile existing = ExistingLocalFile::replace);
  // Dropped files and folders under `remote_dir` ("~/Desktop" when empty), one file at a time.
  base::Task<DaemonResult<BatchTransferSummary>> remote_upload_paths(
      base::Uuid session_id, std::vector<std::filesystem::path> local_paths,
      std::string remote_dir, FileProgressCallback progress);
  base::Task<DaemonResult<TransferredFile>> remote_upload_file(base::Uuid session_id,
                                                               std::filesystem::path local_path,
                                                               std::string remote_path);
  base::Task<DaemonResult<TransferredFile>> remote_upload_file_with_progress(
      base::Uuid session_id, std::filesystem::path local_path, std::string remote_path,
      UploadProgressCallback progress);

  // ---- stored lists (device_book.cpp) ----
  DaemonResult<std::vector<storage::DeviceRecord>> list_saved_devices();
  DaemonResult<std::vector<storage::DeviceRecord>> upsert_saved_device(
      const storage::DeviceRecord& record);
  DaemonResult<std::vector<storage::DeviceRecord>> delete_saved_device(std::string_view id);
  DaemonResult<std::vector<storage::TrustedPeerRecord>> list_trusted_peers();
  DaemonResult<std::vector<storage::TrustedPeerRecord>> revoke_trusted_peer(
      std::string_view pubkey_hex);
  DaemonResult<std::vector<storage::RelayNodeRecord>> list_relay_nodes();
  DaemonResult<std::vector<storage::RelayNodeRecord>> upsert_relay_node(
      const storage::RelayNodeRecord& record);
  DaemonResult<std::vector<storage::AuditLogEntry>> list_audit_logs(std::uint64_t limit);
  std::vector<LiveLanPeer> list_lan_peers();
  // Synchronous append with no peer and no path; a failure is ignored.
  void audit_now(std::string_view event_type, std::string_view outcome, std::string_view message);

  // The LAN discovery service's UDP port while it runs.
  std::optional<std::uint16_t> lan_discovery_port();

 private:
  explicit LiveRemoteEngine(Parts parts);
  // What shutdown's closes wait for.
  struct ClosesInFlight {
    std::vector<ConnectionPtr> connections;  // of the sessions closed
    std::vector<transport::KeloBeamEndpoint> endpoints;
    std::vector<base::Watch<bool>> teardowns;  // of the inbound sessions closed
  };
  // Every step of shutdown() but the wait.
  ClosesInFlight begin_shutdown();
  // Set by the shutdown() call that closes and stops the threads.
  std::atomic<bool> shutdown_claimed_{false};
  static base::Task<void> closes_sent(ClosesInFlight closes);
  base::Task<void> run_accept_loop(transport::KeloBeamEndpoint endpoint, std::string_view what);
  base::Task<void> run_inbound_accept_loop();
  base::Task<void> run_lan_bypass_accept_loop();
  void spawn_background_tasks();
};

}  // namespace tarnwick::engine
