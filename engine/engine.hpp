#pragma once
// LiveRemoteEngine: the one object per process that runs both sides of remote sessions. It keeps
// the host reachable (the direct QUIC endpoint, an optional second endpoint on the physical LAN
// interface, hub presence), accepts inbound sessions, makes outbound ones, and owns the services
// sessions use. Programs create it once with start() and keep the shared handle; tasks and
// sessions hold handles of their own, so the object lives until the last of them is gone.
//
// Who owns what. The engine keeps what is its own (configuration, identity, storage handles,
// endpoints, executor, services) and its operations; the host's state lives in components that
// own it behind their own locks, each in its own files:
//   session/credentials.hpp       temporary code and password, rotation, auth mode, assist,
//                                 unattended switch and passcode (the verifier is in the vault)
//   session/session_registry.hpp  inbound and outbound sessions, pending hub credentials,
//                                 upgrade tickets
//   hub/hub_slots.hpp             both published slots, the hub operations' lock, the
//                                 publisher's wake-up
//   services/tunnel_policy.hpp    inbound tunnel scope and allow-list
//   session/display_probe.hpp     the display probe's cache
//   session/input_recorder.hpp    test mode's input
//   hub/hub_presence.hpp          hub mode and active hub, signalling record, hub clock, TCP
//                                 signal listener, standby relays, punch tokens, claim memory
// The shutdown watch, LAN discovery and the trusted-peer count are the engine's own, private.
// What a program passes in is engine_config.hpp; the start-up steps are engine_startup.hpp.
//
// Operations by file (folders by concern: hub/, connect/, session/, services/): engine.cpp
// (start, shutdown, accept loops), startup.cpp (identity file, vault, endpoint binding, LAN
// interfaces, LAN discovery start), status.cpp (host status, credential and setting changes),
// device_book.cpp (stored lists); session/registry.cpp (session snapshots, disconnects),
// session/admission.cpp (what happens to an accepted connection), session/host_session.cpp and
// services/service_streams.cpp (an admitted session's tasks), session/viewer_session.cpp (an
// outbound session's tasks); services/host_files.cpp and services/remote_files.cpp (files over a
// session, both sides); connect/outbound.cpp (the viewer's handshake and direct connect),
// connect/relay_upgrade.cpp (a relayed session's move to a direct path); hub/hub_publish.cpp and
// hub/hub_receiver.cpp (registration and signalling at the hub), hub/hub_presence.cpp (hub
// listener, standby relays, slot revokes), hub/claim.cpp (punching and standby relay acceptors
// for a viewer's claim), hub/hub_choice.cpp (which hub, the hub clock).
//
// Take the locks one at a time; the fixed nestings are the status's (LAN-discovery mutex, then
// the auth mode's read lock, while reading the session maps) and the unattended slot's (its write
// lock, then the passcode's read lock, when a derived slot is installed).
//
// Threads: the engine runs on threads of its own (runtime.hpp), never on its caller's; every task
// runs on a strand of their context. Every asynchronous operation a program calls moves itself
// onto a new strand (its time limits and `||` races need one) and hands its result back on the
// caller's executor, whatever that is: a bare multi-threaded pool is fine. The synchronous ones
// take the components' own locks and may be called from any thread. shutdown() stops and joins
// the engine's threads, so once it returns nothing of the engine posts into the caller's
// executors any more.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "crypto/identity.hpp"
#include "crypto/security.hpp"
#include "engine/audit.hpp"
#include "engine/clock.hpp"
#include "engine/connect/connect_code.hpp"
#include "engine/connect/path_race.hpp"
#include "engine/connect/resolve.hpp"
#include "engine/engine_config.hpp"
#include "engine/engine_startup.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/hub/claim.hpp"
#include "engine/hub/hub_presence.hpp"
#include "engine/hub/hub_publish.hpp"
#include "engine/hub/hub_slots.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/runtime.hpp"
#include "engine/service.hpp"
#include "engine/services/files.hpp"
#include "engine/services/forward.hpp"
#include "engine/services/terminal.hpp"
#include "engine/services/tunnel.hpp"
#include "engine/services/tunnel_policy.hpp"
#include "engine/session/credentials.hpp"
#include "engine/session/display_probe.hpp"
#include "engine/session/input_recorder.hpp"
#include "engine/session/live_loops.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_registry.hpp"
#include "engine/session/session_tasks.hpp"
#include "engine/status.hpp"
#include "engine/sync.hpp"
#include "engine/timings.hpp"
#include "media/screen.hpp"
#include "protocol/input.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "services/discovery.hpp"
#include "services/file_transfer.hpp"
#include "services/pty.hpp"
#include "storage/db.hpp"
#include "storage/vault.hpp"
#include "transport/quic/quic.hpp"
#include "transport/relay/tls_stream.hpp"
#include "transport/session/async_queue.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::transport {
class TcpSignalingConn;
}  // namespace tarnwick::transport

namespace tarnwick::engine {

class LiveRemoteEngine : public std::enable_shared_from_this<LiveRemoteEngine> {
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

  // ---- shutdown (engine.cpp) ----
  // Synchronous and idempotent: shutdown watch, hub work, sessions, LAN discovery, terminals,
  // endpoints ("engine-shutdown"); then waits (kCloseWaitBudget at most) until the closes have
  // left the process and the ended inbound sessions have written their audit rows, and stops and
  // joins the engine's threads, so a program may exit or destroy its own pools when it returns.
  // Called on one of the engine's own threads, the wait and the stop happen on a thread of their
  // own. Operations called later run on the caller's executor and fail as the engine is closed.
  void shutdown();
  // Takes the published slots off the hub (2 s at most), then the same as shutdown().
  base::Task<void> shutdown_graceful();

  // ---- threading (engine.cpp) ----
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

  // ---- accept loops (engine.cpp) and the hand-off of one connection (admission.cpp) ----
  base::Task<void> run_inbound_accept_loop();
  base::Task<void> run_lan_bypass_accept_loop();
  // Admits, authenticates and serves one inbound connection; ends with the session.
  static base::Task<void> handle_inbound_connection(std::shared_ptr<LiveRemoteEngine> self,
                                                    ConnectionPtr connection);

  // ---- admission (admission.cpp), the viewer handshake and direct connect (outbound.cpp) ----
  // One failure under the peer key and, when given, the address key: the larger count and the
  // larger lock-out (seconds) of the two.
  std::pair<std::uint32_t, std::uint64_t> record_auth_failure(
      std::string_view peer_key, std::optional<std::string_view> ip_key);
  // Runs the viewer's half of the handshake on a fresh connection, registers the session and
  // starts its tasks. The connection is closed on every failure.
  base::Task<DaemonResult<LiveSessionSnapshot>> complete_outbound_spake2_session(
      OutboundHandshake handshake);
  // host:port, a direct link, a LAN peer or a saved device, with the host's temporary code and
  // password; one QUIC connect (8 s at most), then the handshake.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_to_peer(DirectConnectRequest request);

  // ---- connects through a hub (connect_code.cpp) ----
  // By the host's temporary code and password: the slot claimed at the hub, the paths raced, the
  // handshake with the slot's password. Code and password are checked before any traffic.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_by_code_internal(
      ConnectByCodeRequest request);
  // By the host's device id and unattended passcode: the id is parsed first and the passcode
  // checked before any traffic; the host's key must give that id before anything is dialled.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_by_unattended_id_internal(
      ConnectByUnattendedRequest request);
  // The claim of a slot: UDP first with its resends, then sealed TCP to the signal port. The
  // only state it leaves is what hub replies set (clock offset, cookies, legacy marks).
  base::Task<DaemonResult<ClaimResult>> claim_blind_slot_with_tcp_fallback(
      ActiveP2pServer hub, std::string hub_label, UdpEndpoint hub_addr,
      std::string lookup_tag_hex, std::string sealed_bundle,
      std::shared_ptr<const crypto::BlindCodeSecrets> secrets, bool unattended);
  // Bundle, claim, the host's bundle checked, punch token, race, handshake and quick LAN retry.
  base::Task<DaemonResult<LiveSessionSnapshot>> connect_via_slot(SlotConnect connect);
  void spawn_background_relay_to_p2p_upgrade(RelayUpgradeRequest request);

  // ---- the path race (path_race.cpp) ----
  // The first connection any of the punch, UDP-relay and TCP-443 attempts makes; the rest are
  // aborted. Fails with kRaceFailedText when none connects within the race limit.
  base::Task<DaemonResult<ConnectionPtr>> race_p2p_and_relay(PathRaceInputs inputs);

  // ---- registration at the hub (hub_publish.cpp) and hub signalling (hub_receiver.cpp) ----
  // Takes the slot out and, when there was one, revokes it at the hub.
  base::Task<void> revoke_published_temp_slot();
  base::Task<void> revoke_published_unattended_slot();
  // A signed revoke over UDP and TCP (each TCP send 2 s at most); no answer is awaited.
  base::Task<void> revoke_code_slot(PublishedCodeSlot slot);
  // A temporary slot used up (claimed at the hub, or its code used on the LAN) is revoked at the
  // hub in the background, under the hub operations' lock: a publish that read the slot before it
  // was taken may reach the hub after the claim and put it back, and the revoke then goes out
  // after it.
  void revoke_consumed_temp_slot(PublishedCodeSlot slot);
  // This device's candidates and the first public address seen (never fails in practice).
  base::Task<DaemonResult<GatheredCandidates>> gather_local_candidates(
      UdpEndpoint hub_signal, std::chrono::nanoseconds stun_wait);
  // Keeps the wanted slots published until shutdown, then revokes them.
  base::Task<void> run_p2p_code_publisher_loop();
  // One publish attempt under the hub operations' lock; false makes the publisher slow down.
  base::Task<bool> sync_published_code_slot_once();
  // Opens hub datagrams on the main socket and answers registered punch tokens (the LAN-bypass
  // socket has its own responder, live::run_punch_responder_loop).
  base::Task<void> run_p2p_signaling_and_punch_loop();
  void handle_inbound_signaling_msg(const protocol::SignalingMsg& msg, const UdpEndpoint& sender,
                                    const UdpEndpoint& hub_addr, bool via_tcp, bool calibrate);
  // The TCP fall-back of a publish attempt (hub_tcp.cpp): the entries one after the other on one
  // connection to the hub's signalling port, which then stays open as the TCP signal listener.
  base::Task<bool> publish_over_tcp(ActiveP2pServer hub, UdpEndpoint hub_addr,
                                    std::vector<PublishEntry> entries, bool v1_send_failed);
  // Keeps `conn` reading hub pushes, in place of the listener before it, until shutdown,
  // direct-only, a broken stream or stop_tcp_signal_listener.
  void start_tcp_signal_listener(transport::TcpSignalingConn conn, UdpEndpoint hub_addr,
                                 bool calibrate);
  static base::Task<void> run_tcp_signal_listener(
      std::shared_ptr<LiveRemoteEngine> self,
      std::shared_ptr<transport::TcpSignalingConn> conn, UdpEndpoint hub_addr, bool calibrate,
      base::Watch<bool> stop);
  // Solves a challenge the hub sent unprompted and, while that hub is still ours, stores the
  // answer and wakes the publisher.
  static base::Task<void> retry_host_pow_challenge(std::shared_ptr<LiveRemoteEngine> self,
                                                   std::string cookie, UdpEndpoint sender,
                                                   UdpEndpoint hub_addr,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   std::uint16_t expires_in_secs, bool via_tcp,
                                                   std::uint8_t bits);
  Resolver resolver() const;

  // ---- hub choice and the hub clock (hub_choice.cpp) ----
  Instant steady_now() const { return env.clock->now(); }
  std::int64_t unix_now() const { return env.clock->unix_now(); }
  // The hub's idea of the current Unix time: ours plus the calibrated offset.
  std::int64_t server_adjusted_unix_now() const;
  // Takes the hub's time from an authenticated reply; true when the stored offset changed.
  bool calibrate_server_clock(std::int64_t hub_unix);
  // The active hub, unless the engine runs in test mode and it is the built-in hub on an address
  // outside this machine: tests never reach the compiled-in hub.
  std::optional<ActiveP2pServer> operational_hub() const;
  // The hub one outbound connect goes through: an explicit node id, else the device's binding,
  // else the active hub.
  DaemonResult<ActiveP2pServer> resolve_hub_for_connect(
      const std::optional<protocol::DeviceId>& device_id,
      const std::optional<std::string>& hub_node_id);
  base::Task<DaemonResult<LiveHostStatus>> set_hub_mode(protocol::HubMode mode,
                                                        std::optional<std::string> region);
  base::Task<DaemonResult<LiveHostStatus>> configure_p2p_server_full(SelfHostedHubFields fields);

  // ---- unattended access (unattended.cpp) ----
  // Switches unattended access on or off and sets a new passcode (`passcode`, or a generated one
  // with `auto_generate`, which wins) or keeps the stored one: switching needs no passcode while
  // one is stored. The old passcode stays in force until the new one, its verifier and the
  // settings are written; then memory swaps and the old slot and the grants it made go. With
  // access on, a new passcode's slot is given a moment to be acknowledged at the hub.
  base::Task<DaemonResult<UnattendedAccessResult>> set_unattended_access(
      bool enabled, std::optional<base::Secret> passcode, bool auto_generate);
  // Until the unattended slot is acknowledged at the hub, at most the publisher's
  // `unattended_change_wait`; at once without a hub or with access off.
  base::Task<void> wait_for_unattended_slot_ack();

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
  // Displays and both permissions: fixed in the two headless modes, else cached for 10 s.
  DisplayProbe probe_displays();
  // The same when it needs no talk with the display server (headless, or cached); else nothing.
  std::optional<DisplayProbe> recent_display_probe();
  // Test mode keeps what the control loops would have injected (bounded, oldest dropped).
  std::vector<protocol::InputEvent> recorded_input_events() const;
  void record_input_event(const protocol::InputEvent& event);
  static constexpr std::size_t kMaxRecordedInputEvents = 65536;
  static constexpr std::chrono::seconds kDisplayCacheFor{10};

  // ---- session registry (registry.cpp) ----
  std::vector<LiveSessionSnapshot> list_sessions() const;
  std::optional<LiveSessionSnapshot> get_session_snapshot(const base::Uuid& session_id) const;
  LiveHostStatus disconnect_sessions(std::optional<base::Uuid> session_id);
  // disconnect_sessions without building the status (shutdown has no use for one).
  void close_sessions(std::optional<base::Uuid> session_id);
  // Removes one inbound session and closes it with `reason`; false when it was not there.
  bool close_inbound_session(const base::Uuid& session_id, std::string_view reason);
  bool close_outbound_session(const base::Uuid& session_id, std::string_view reason);
  // The outbound session's picture when it is newer than `last_frame_id` (viewer_video.cpp).
  // Picture ids are the host's frame ids + 1, so 0 (no picture yet) reaches the first one.
  std::optional<PolledFrame> poll_latest_frame(const base::Uuid& session_id,
                                               std::uint64_t last_frame_id) const;

  // ---- viewer input, quality and viewport waits (viewer_input.cpp) ----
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

  // ---- remote terminals (terminal.cpp) ----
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
  DaemonResult<PolledTerminalBytes> poll_remote_terminal_bytes(const base::Uuid& session_id,
                                                               const base::Uuid& term_id);
  DaemonResult<PolledTerminalText> poll_remote_terminal_output(const base::Uuid& session_id,
                                                               const base::Uuid& term_id);
  std::string quillton_handoff_uri_for_host() const;

  // ---- viewer port forwards (forward.cpp) ----
  // A local listener for `rule` whose clients are tunnelled through the session; a rule id
  // already running is replaced.
  base::Task<DaemonResult<LiveRemoteForward>> start_remote_port_forward(
      base::Uuid session_id, protocol::PortForwardRule rule);
  // Unknown ids do nothing.
  void stop_remote_port_forward(const base::Uuid& session_id, const base::Uuid& rule_id);
  std::vector<LiveRemoteForward> list_active_remote_forwards(const base::Uuid& session_id) const;

  // ---- inbound tunnel policy (tunnel.cpp) ----
  // Scope and allow-list of the tunnels viewers may open; the LAN scope needs the owner's
  // explicit confirmation. In force at once, then saved and audited.
  DaemonResult<LiveHostStatus> set_inbound_tunnel_policy(protocol::TunnelTargetScope scope,
                                                         const std::vector<std::string>& allowlist,
                                                         bool confirm_lan_bastion);
  // ---- files on a connected host (remote_files.cpp) ----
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
  // The LAN discovery service's UDP port while it runs.
  std::optional<std::uint16_t> lan_discovery_port();
  // Display enumerations since start (headless modes and cached answers make none).
  std::uint64_t display_enumerations() const { return display_cache_.enumerations(); }

 private:
  // The threads `executor` runs on; stopped by shutdown() or, at the latest, by the destructor.
  // The first field, so the last to go: sockets, timers and strands of the others are bound to
  // its context.
  const std::shared_ptr<EngineRuntime> runtime_;

 public:
  // ==== state ====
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

 private:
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

  struct Parts;
  explicit LiveRemoteEngine(Parts parts);
  // What shutdown's closes wait for.
  struct ClosesInFlight {
    std::vector<ConnectionPtr> connections;  // of the sessions closed
    std::vector<transport::KeloBeamEndpoint> endpoints;
    std::vector<base::Watch<bool>> teardowns;  // of the inbound sessions closed
  };
  // Every step of shutdown() but the wait.
  ClosesInFlight begin_shutdown();
  static base::Task<void> closes_sent(ClosesInFlight closes);
  base::Task<void> run_accept_loop(transport::KeloBeamEndpoint endpoint, std::string_view what);
  void spawn_background_tasks();
  // The publisher's periodic clean-up of expired credentials, tokens and hub state.
  void housekeeping();
  base::Task<void> on_hub_datagram(const transport::SignalDatagram& datagram);
  // The publish-ack branch of the hub handler; `calibrated_before` says the caller already moved
  // the hub clock for this ack.
  void on_publish_ack(const protocol::PublishCodeSlotAck& ack, bool via_tcp, bool calibrate,
                      bool calibrated_before);
  void on_hub_challenge(const protocol::ChallengeRequired& challenge, const UdpEndpoint& sender,
                        const UdpEndpoint& hub_addr, bool via_tcp);
  // Wakes the publisher for a challenge, within the per-period bound.
  void republish_if_due(const LastChallenge& challenge, bool via_tcp);
  // Hub datagrams and punch probes are read by one task each: racing the two receivers in one
  // task could drop an item that arrived just as the other won.
  base::Task<void> run_hub_datagram_loop();
  base::Task<void> run_punch_answer_loop();
};

}  // namespace tarnwick::engine
