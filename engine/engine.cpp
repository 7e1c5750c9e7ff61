// Engine state, start, shutdown and the accept loops.
#include "engine/engine.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "base/private_folder.hpp"
#include "crypto/codes.hpp"
#include "crypto/unattended.hpp"
#include "engine/audit.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine_startup.hpp"
#include "engine/hub/claim.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/internal.hpp"
#include "engine/service.hpp"
#include "engine/session/admission.hpp"
#include "transport/session/connection_quic.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A valid stored unattended secret, or none (with the warning the cause deserves).
std::optional<base::Secret> load_unattended_secret(storage::SecretVault& vault,
                                                   const storage::AppSettings& settings) {
  if (!settings.unattended_secret_ref) return std::nullopt;
  const std::string& ref = *settings.unattended_secret_ref;
  auto loaded = vault.load_utf8(ref);
  if (!loaded) {
    log()->warn("failed to load unattended secret ref '{}' from vault: {}", ref,
                loaded.error().message());
    return std::nullopt;
  }
  if (!*loaded) return std::nullopt;
  auto valid = crypto::unattended::validate_unattended_passcode((*loaded)->str());
  if (!valid) {
    log()->warn("ignoring invalid stored unattended passcode in vault: {}",
                valid.error().message());
    return std::nullopt;
  }
  return std::move(*valid);
}

std::optional<ActiveP2pServer> resolve_active_hub(
    const LiveEngineConfig& config, const storage::AppSettings& settings,
    const std::shared_ptr<storage::StorageDb>& db,
    const std::shared_ptr<storage::SecretVault>& vault) {
  switch (settings.hub_mode) {
    case protocol::HubMode::BuiltIn:
      return builtin_hub::resolve_builtin_hub_server(config.data_dir,
                                                     settings.preferred_builtin_region);
    case protocol::HubMode::SelfHosted: {
      auto hub = p2p::load_default_p2p_server(
          p2p::HubStore{db, vault, config.data_dir, config.headless_test_mode});
      if (!hub) return std::nullopt;
      return std::move(*hub);
    }
    case protocol::HubMode::DirectOnly:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> live::data_folder_contents_problem(const fs::path& dir) {
  // What each file the engine keeps there must be: the database a regular file of its own (it is
  // never opened through a link), the lock file too (it is opened without following one), the
  // identity and the database's write-ahead log and its index files wherever their names lead.
  struct Kept {
    std::string name;
    bool follow;
    std::string_view what;
  };
  const std::string db(kDatabaseFile);
  const Kept all[] = {{db, false, "the database"},
                      {std::string(kDataFolderLockFile), false, "the lock file"},
                      {std::string(kIdentityFile), true, "the device's identity"},
                      {db + "-wal", true, "the database's write-ahead log"},
                      {db + "-shm", true, "the index of the database's write-ahead log"}};
  for (const Kept& kept : all) {
    const fs::path path = dir / kept.name;
    struct stat st {};
    if ((kept.follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) continue;
    if (S_ISREG(st.st_mode)) continue;
    const std::string_view what = S_ISDIR(st.st_mode)   ? "a folder"
                                  : S_ISLNK(st.st_mode) ? "a symbolic link"
                                                        : "no regular file";
    return fmt::format(
        "data folder {} holds {}, which is {}: {} must be a file of its own; move it out of the "
        "folder, or use another data folder",
        dir.string(), kept.name, what, kept.what);
  }
  return std::nullopt;
}

std::optional<std::string> live::data_folder_refusal(const fs::path& dir) {
  auto folder = base::look_at_private_folder(dir, "data folder");
  if (!folder) return std::move(folder.error().text);
  // A folder not there yet holds nothing and nobody serves from it.
  if (!*folder) return std::nullopt;
  if (auto problem = data_folder_contents_problem(dir)) return problem;
  const auto use = DataFolderLock::in_use(dir);
  if (use.in_use) return data_folder_in_use_text(dir, use.holder);
  return std::nullopt;
}

DaemonResult<void> live::create_data_dir(const fs::path& dir) {
  // Its files are opened by name: in a folder someone else can write to (or owns), that user
  // could put links there to files of ours, or of root's. Nor does root take over a user's folder,
  // whose files would then be root's.
  auto folder = base::open_private_folder(dir, "data folder");
  if (!folder) {
    return std::unexpected(DaemonError(
        transport::IoError(std::make_error_code(folder.error().code), folder.error().text)));
  }
  // Judged before anything in it is written: a start that fails on what the folder holds leaves
  // no lock file or new identity behind.
  if (auto problem = data_folder_contents_problem(dir)) {
    return std::unexpected(DaemonError(
        transport::IoError(std::make_error_code(std::errc::invalid_argument), *problem)));
  }
  return {};
}

LiveEngineConfig LiveEngineConfig::desktop_default() {
  return LiveEngineConfig{service::default_data_dir(), kDefaultDirectPort, false, false, false};
}

LiveRemoteEngine::LiveRemoteEngine(Parts p) : EngineState(std::move(p)) {}

LiveRemoteEngine::~LiveRemoteEngine() { runtime_->stop(); }

base::Task<DaemonResult<std::shared_ptr<LiveRemoteEngine>>> LiveRemoteEngine::start(
    LiveEngineConfig config, LiveEngineEnv env) {
  co_return launch(std::move(config), std::move(env));
}

DaemonResult<std::shared_ptr<LiveRemoteEngine>> LiveRemoteEngine::launch(LiveEngineConfig config,
                                                                         LiveEngineEnv env) {
  Parts p;
  // Every step that fails below stops these threads again as `p` goes.
  p.runtime = EngineRuntime::start(EngineRuntime::default_threads());
  const asio::any_io_executor executor = p.runtime->executor();
  if (!env.clock) env.clock = system_engine_clock();
  // 1-3: data folder and identity.
  if (auto made = live::create_data_dir(config.data_dir); !made)
    return std::unexpected(made.error());
  // Before anything in the folder is read or written: another engine may be serving from it.
  auto folder_lock = DataFolderLock::acquire(config.data_dir);
  if (!folder_lock) return std::unexpected(DaemonError::service(std::move(folder_lock).error()));
  p.folder_lock = std::move(*folder_lock);
  auto kp = live::load_or_create_identity(config.data_dir, config.headless_test_mode);
  if (!kp) return std::unexpected(kp.error());
  p.identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*kp));
  // 4: the mode this process really runs in (a forced "portable" would misreport a root daemon).
  p.platform_report = service::probe_platform_service(false);
  // 5
  p.hostname = service::detect_hostname();
  p.lan_ipv4 = env.lan_ipv4 ? *env.lan_ipv4 : live::detect_local_lan_ipv4();
  // 6-10: database, vault, stored state.
  auto db = storage::StorageDb::open(config.data_dir / kDatabaseFile);
  if (!db) return std::unexpected(DaemonError(db.error()));
  p.db = std::move(*db);
  p.vault = live::create_engine_vault(config.data_dir, config.headless_test_mode);
  p.trusted_peers_count = p.db->count_trusted_peers().value_or(0);
  p.settings = p.db->load_app_settings().value_or(storage::AppSettings{});
  p.unattended_secret = load_unattended_secret(*p.vault, p.settings);
  // 11-12: endpoints.
  auto bound = live::bind_quic_mux_with_fallback(p.identity, config.listen_port, executor);
  if (!bound) return std::unexpected(bound.error());
  p.endpoint = std::move(bound->endpoint);
  p.bound_port = bound->port;
  if (!config.headless_test_mode) {
    p.lan_bypass = live::try_bind_lan_bypass_transport(p.identity, executor);
  }
  // 13: services.
  p.pacer = std::make_shared<services::BandwidthYieldPacer>();
  p.file_service = env.file_identity
                       ? std::make_shared<services::FileTransferService>(p.pacer, env.file_identity)
                       : std::make_shared<services::FileTransferService>(p.pacer);
  p.pty_service = std::make_shared<services::RemotePtyService>(env.pty);
  // 14: hub and the bootstrap metadata other programs read.
  p.active_hub = resolve_active_hub(config, p.settings, p.db, p.vault);
  (void)p2p::write_hub_bootstrap_metadata(config.data_dir, p.settings.hub_mode, p.active_hub,
                                          config.headless_test_mode);
  // 15
  if (config.lan_discovery) {
    p.lan_discovery =
        live::start_lan_discovery_pair(p.identity->device_id(), p.hostname, p.bound_port,
                                       p.identity->fingerprint(), env, executor);
  }
  // 16
  p.config = std::move(config);
  p.env = std::move(env);
  auto engine = std::shared_ptr<LiveRemoteEngine>(new LiveRemoteEngine(std::move(p)));
  // 17-18: background tasks, then the registration kick, so the host registers at once.
  engine->spawn_background_tasks();
  if (hub_ops::operational_hub(*engine)) engine->hub_slots().wake_publisher();
  // 19
  log()->info("Tarnwick LiveRemoteEngine started: id={} addr={}:{} lan_discovery={}",
              engine->device_id.formatted(), engine->lan_ipv4, engine->bound_port,
              engine->lan_discovery_running());
  return engine;
}

void LiveRemoteEngine::spawn_background_tasks() {
  auto self = shared_from_this();
  asio::co_spawn(
      asio::make_strand(executor),
      [self]() -> base::Task<void> { co_await self->run_inbound_accept_loop(); }, asio::detached);
  if (lan_bypass) {
    asio::co_spawn(
        asio::make_strand(executor),
        [self]() -> base::Task<void> { co_await self->run_lan_bypass_accept_loop(); },
        asio::detached);
    asio::co_spawn(asio::make_strand(executor),
                   live::run_punch_responder_loop(self, lan_bypass->mux), asio::detached);
  }
  asio::co_spawn(
      asio::make_strand(executor),
      [self]() -> base::Task<void> { co_await hub_ops::run_p2p_signaling_and_punch_loop(*self); },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(executor),
      [self]() -> base::Task<void> { co_await hub_ops::run_p2p_code_publisher_loop(*self); },
      asio::detached);
}

base::Task<void> LiveRemoteEngine::run_inbound_accept_loop() {
  return run_accept_loop(endpoint.endpoint, "inbound QUIC accept error");
}

base::Task<void> LiveRemoteEngine::run_lan_bypass_accept_loop() {
  if (!lan_bypass) return []() -> base::Task<void> { co_return; }();
  return run_accept_loop(lan_bypass->endpoint, "inbound lan_bypass QUIC accept error");
}

base::Task<void> LiveRemoteEngine::run_accept_loop(transport::KeloBeamEndpoint ep,
                                                   std::string_view what) {
  base::Watch<bool> stop = shutdown_watch();
  const std::string what_text(what);
  if (stop.get()) co_return;
  // Shutdown closes the endpoint, which ends the wait: racing the stop signal here would cost
  // every admission a few more thread hops before it starts.
  for (;;) {
    auto accepted = co_await ep.accept();
    if (stop.get()) {
      if (accepted && *accepted) {
        (*accepted)->connection.close(0, base::as_bytes(close_reason::kEngineShutdown));
      }
      co_return;
    }
    if (!accepted) {
      log()->warn("{}: {}", what_text, accepted.error().message());
      continue;
    }
    if (!*accepted) co_return;  // the endpoint closed
    // The admission runs its exchange on the connection's own strand, where the control reader
    // is too (see admit); the rest of the session runs on this one.
    auto strand = asio::make_strand(executor);
    auto conn = transport::KeloBeamConnection::create(std::move(**accepted), ep.config(), strand);
    asio::co_spawn(strand,
                   admission::handle_inbound_connection(shared_from_this(), std::move(conn)),
                   asio::detached);
  }
}

LiveRemoteEngine::ClosesInFlight LiveRemoteEngine::begin_shutdown() {
  shutdown_tx_.send(true);
  hub_.signalling().write([](P2pRuntimeState& s) { s.cancel_in_flight_host_pow(); });
  hub_.stop_tcp_listener();
  hub_.cancel_all_standby_relays();
  ClosesInFlight closes;
  for (const auto& [id, s] : sessions().outbound().entries()) {
    if (auto conn = s->current_connection()) closes.connections.push_back(std::move(conn));
  }
  for (const auto& [id, s] : sessions().inbound().entries()) {
    if (auto conn = s->current_connection()) closes.connections.push_back(std::move(conn));
    closes.teardowns.push_back(s->torn_down);
  }
  close_sessions(std::nullopt);
  std::optional<LanDiscoveryPair> pair;
  {
    std::lock_guard lock(lan_mutex_);
    pair.swap(lan_discovery_);
  }
  if (pair) pair->handle.stop();
  pty_service->close_all();
  const base::ByteView reason = base::as_bytes(close_reason::kEngineShutdown);
  if (lan_bypass) {
    lan_bypass->endpoint.close(reason);
    closes.endpoints.push_back(lan_bypass->endpoint);
  }
  endpoint.endpoint.close(reason);
  closes.endpoints.push_back(endpoint.endpoint);
  return closes;
}

base::Task<void> LiveRemoteEngine::closes_sent(ClosesInFlight closes) {
  // A QUIC connection leaves its open state only once its close has been written to the socket.
  for (const auto& conn : closes.connections) {
    if (auto* quic = conn->quic_parts()) (void)co_await quic->quic().closed();
  }
  // The endpoint's close runs on its strand before this accept, which then finds it closed: the
  // closes of connections still being admitted have been written too.
  for (const auto& ep : closes.endpoints) (void)co_await ep.accept();
  // Ended inbound sessions write their audit row.
  for (const auto& done : closes.teardowns) (void)co_await done.wait_for([](bool v) { return v; });
}

bool LiveRemoteEngine::must_enter(const asio::any_io_executor& ex) const {
  return !runtime_->is_own_strand(ex) && !runtime_->stopped();
}

namespace {

// Until the closes have left (kCloseWaitBudget at most), then the engine's threads stop.
void finish_shutdown(const std::shared_ptr<LiveRemoteEngine>& engine,
                     const std::shared_ptr<EngineRuntime>& runtime, auto closes_sent) {
  auto wait = [](auto sent) -> base::Task<bool> {
    co_return co_await base::with_timeout(std::move(sent), LiveRemoteEngine::kCloseWaitBudget);
  };
  auto done = asio::co_spawn(asio::make_strand(engine->executor), wait(std::move(closes_sent)),
                             asio::use_future);
  // The margin covers a context that no longer runs anything.
  (void)done.wait_for(LiveRemoteEngine::kCloseWaitBudget + std::chrono::milliseconds(200));
  runtime->stop();
}

}  // namespace

void LiveRemoteEngine::shutdown() {
  // One caller closes and stops the threads; any other returns only once they are stopped, for
  // it may destroy its own pools next (on an engine thread it returns at once: that caller joins
  // this very thread). Once stopped, nothing is left to close and nothing would run the wait.
  if (shutdown_claimed_.exchange(true) || runtime_->stopped()) {
    runtime_->wait_stopped();
    return;
  }
  auto closes = begin_shutdown();
  // A program may exit as soon as this returns: give the closes the moment they need to leave,
  // or the peers hold their sessions until their idle time-out.
  auto self = shared_from_this();
  if (!runtime_->running_in_this_thread()) {
    finish_shutdown(self, runtime_, closes_sent(std::move(closes)));
    return;
  }
  // On one of the engine's own threads that wait would block what it waits for.
  std::thread([self, closes = std::move(closes)]() mutable {
    finish_shutdown(self, self->runtime_, closes_sent(std::move(closes)));
  }).detach();
}

base::Task<void> LiveRemoteEngine::shutdown_graceful() {
  if (runtime_->stopped()) co_return;
  auto steps = [](std::shared_ptr<LiveRemoteEngine> e) -> base::Task<void> {
    e->shutdown_tx_.send(true);
    auto revoke = [](std::shared_ptr<LiveRemoteEngine> e) -> base::Task<void> {
      auto guard = co_await e->hub_slots().lock_operations();
      co_await hub_ops::revoke_published_temp_slot(*e);
      co_await hub_ops::revoke_published_unattended_slot(*e);
    };
    (void)co_await base::with_timeout(revoke(e), kGracefulRevokeBudget);
    auto closes = e->begin_shutdown();
    (void)co_await base::with_timeout(closes_sent(std::move(closes)), kCloseWaitBudget);
  }(shared_from_this());
  // Called on one of the engine's strands, the threads are left to shutdown() or the destructor.
  if (!must_enter(co_await asio::this_coro::executor)) {
    co_await std::move(steps);
    co_return;
  }
  co_await enter(std::move(steps));
  // The closes have been waited for: this only stops the threads.
  shutdown();
}

}  // namespace tarnwick::engine
