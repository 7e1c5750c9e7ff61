/*
 * Fixtures for tests that run real engines inside one process, each test in its own temporary
 * folder tree with its own log capture. The start helpers seed a database with direct-only mode,
 * build a config and an environment, launch the engine and record it so that teardown can shut it
 * down. Hub tests shorten the timings and point the engine at the hub once it is running. The
 * two-engine fixture starts a host and a viewer from the same pieces and connects them over
 * loopback. Coroutines are driven from the test thread through run, whose empty result is treated
 * as a timeout.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/testing.hpp"

namespace tarnwick::engine::testing {

void EngineTest::SetUp() {
  // The random part keeps tests that run side by side, even in separate processes, out of each
  // other's files.
  root_ = fs::temp_directory_path() / ("tw-engine-" + base::Uuid::random_v4().to_string());
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "xdg");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  // Nothing a test writes outside its data folder may land in the real user's folders.
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  log_.emplace(std::string(kEngineLogger));
}

// The order matters: engines stop while the endpoints, pool and log they may use still exist, and
// the folder goes last. Joining the pool waits for its remaining work, so the endpoints are closed
// first to let pending operations end.
void EngineTest::TearDown() {
  // Dropping the references would not be enough, because a test or a derived fixture may still
  // hold the same engine.
  for (auto& e : engines_) e->shutdown();
  engines_.clear();
  for (const auto& ep : endpoints_) ep.close({});
  endpoints_.clear();
  pool_.join();
  log_.reset();
  // With an error code, a folder that cannot be removed does not throw out of teardown.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Must run before the engine is launched on this folder. It loads, changes one field and saves, so
// the other settings keep their values. A failed ASSERT leaves only this function; the caller
// still goes on to launch.
void EngineTest::prepare_direct_only(const fs::path& dir) {
  auto db = storage::StorageDb::open(dir / kDatabaseFile);
  ASSERT_TRUE(db) << db.error().message();
  auto settings = (*db)->load_app_settings();
  ASSERT_TRUE(settings);
  settings->hub_mode = protocol::HubMode::DirectOnly;
  ASSERT_TRUE((*db)->save_app_settings(*settings));
}

LiveEngineConfig EngineTest::config(bool test_mode) {
  LiveEngineConfig c;
  c.data_dir = data_dir();
  // Port 0 lets the system choose a free port, so several engines can run at once; connect_session
  // reads the chosen one from bound_port.
  c.listen_port = 0;
  c.headless_test_mode = test_mode;
  return c;
}

// Each call replaces screen_, so after two engines are started it refers to the source given to
// the second one.
LiveEngineEnv EngineTest::env() {
  LiveEngineEnv e;
  screen_ = std::make_shared<media::MemoryScreenSource>();
  e.screen = screen_;
  e.accessibility_probe = [] { return true; };
  e.file_identity = services::process_file_identity();
  e.lan_discovery_port = 0;  // never the fixed discovery port another test may hold
  // Reports uid 1000 whoever runs the tests, so a run as root does not look like root here.
  e.pty.effective_uid = [] { return static_cast<uid_t>(1000); };  // shells run as the test runs
  // A shell starting on a loaded machine can take longer than the few seconds a person is given;
  // the tests that time that reply set their own.
  e.terminal_timing.open_reply = 60s;
  return e;
}

DaemonResult<std::shared_ptr<LiveRemoteEngine>> EngineTest::try_start(LiveEngineConfig c) {
  return try_start(std::move(c), env());
}

// Does not seed the database; a caller that wants direct-only mode prepares the folder first. A
// failed launch is returned and not recorded, so tests can also examine expected errors.
DaemonResult<std::shared_ptr<LiveRemoteEngine>> EngineTest::try_start(LiveEngineConfig c,
                                                                      LiveEngineEnv e) {
  auto r = LiveRemoteEngine::launch(std::move(c), std::move(e));
  if (r) engines_.push_back(*r);
  return r;
}

std::shared_ptr<LiveRemoteEngine> EngineTest::start(LiveEngineConfig c) {
  prepare_direct_only(c.data_dir);
  auto r = try_start(std::move(c));
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

// Waits and polls shrink together: a 10 ms poll still fits about fifteen times into a 150 ms wait.
EngineTimings EngineTest::short_hub_timings() {
  EngineTimings t;
  auto& p = t.publisher;
  p.intervals = {300ms, 600ms, 1200ms, 3600ms};
  p.resolve_limit = 500ms;
  p.stun_wait = 150ms;
  p.v2_pass_wait = 150ms;
  p.v2_poll = 10ms;
  p.v1_wait = 150ms;
  p.v1_wait_alone = 300ms;
  p.v1_poll = 10ms;
  auto& h = t.hub_signal;
  h.tcp_connect_limit = 1s;
  h.tcp_write_limit = 1s;
  h.tcp_read_v2_limit = 250ms;
  h.tcp_read_v1_limit = 400ms;
  return t;
}

// The engine launches in direct-only mode and learns of the hub only through the configure call at
// the end. If that call fails, the test is marked failed but the running engine is still returned;
// null means the launch itself failed.
std::shared_ptr<LiveRemoteEngine> EngineTest::start_on_hub(const test_support::TestHub& hub,
                                                           std::optional<LiveEngineEnv> e,
                                                           std::optional<std::string> signal_addr,
                                                           std::optional<fs::path> dir) {
  LiveEngineConfig c = config(true);
  if (dir) c.data_dir = *dir;
  prepare_direct_only(c.data_dir);
  LiveEngineEnv en = e ? std::move(*e) : env();
  // An environment passed in keeps its own timings; only the default one gets the short set. The
  // loopback address below fills a gap in either.
  if (!e) en.timings = short_hub_timings();
  if (!en.lan_ipv4) en.lan_ipv4 = "127.0.0.1";
  auto r = try_start(std::move(c), std::move(en));
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return nullptr;
  SelfHostedHubFields f;
  // The override changes the signal address alone; the public key and relay address still come
  // from the hub.
  f.signal_addr = signal_addr ? *signal_addr : hub.signal_addr();
  f.server_pubkey_hex = hub.server_pubkey_hex();
  f.relay_addr = hub.relay_addr();
  if (!hub.access_key().empty()) f.access_key = hub.access_key();
  auto st = run((*r)->configure_p2p_server_full(std::move(f)));
  // Two layers can fail: an empty st means the time ran out, and a filled one may still hold the
  // engine's error.
  EXPECT_TRUE(st && *st) << (st && !*st ? st->error().message() : "timed out");
  return *r;
}

// The endpoint is also kept in endpoints_, so teardown closes it even if the test never does. A
// null identity gets a freshly generated key.
transport::KeloBeamEndpoint EngineTest::make_endpoint(
    std::shared_ptr<const crypto::IdentityKeypair> identity) {
  if (!identity) {
    auto id = crypto::IdentityKeypair::generate();
    EXPECT_TRUE(id);
    identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
  }
  auto sock = transport::bind_dual_stack_udp_std(0);
  EXPECT_TRUE(sock);
  auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
      std::move(*sock), identity, transport::KeloBeamConfig{}, pool_.get_executor());
  EXPECT_TRUE(bound);
  endpoints_.push_back(bound->first);
  return bound->first;
}

std::pair<ConnectionPtr, ConnectionPtr> EngineTest::connect(
    const transport::KeloBeamEndpoint& client, const transport::KeloBeamEndpoint& server) {
  const auto port = server.local_addr()->port();
  auto r = run([&]() -> base::Task<std::pair<ConnectionPtr, ConnectionPtr>> {
    using namespace asio::experimental::awaitable_operators;
    // Both halves have to run at the same time, since connecting needs the other side to answer.
    // The operator waits for both, and an error returned as a value does not cancel the other
    // half.
    auto [c, s] = co_await (transport::connect_session(client, loopback(port), std::nullopt,
                                                       protocol::ConnectionPath::LanDirect) &&
                            transport::accept_session(server));
    // Accepting can succeed and still yield no session, hence the extra check on s.
    if (!c || !s || !*s) co_return std::pair<ConnectionPtr, ConnectionPtr>{};
    // A pair for the session's own loops: the host's side is past admission.
    (**s)->mark_admitted();
    co_return std::pair<ConnectionPtr, ConnectionPtr>{*c, **s};
  }());
  EXPECT_TRUE(r && r->first && r->second);
  return r ? *r : std::pair<ConnectionPtr, ConnectionPtr>{};
}

// Waits for the connection to close, so call it after something should have closed it; a wait that
// runs out gives the still-open text.
std::string EngineTest::close_reason_of(const ConnectionPtr& conn) {
  auto* parts = conn->quic_parts();
  if (parts == nullptr) return "<not quic>";
  transport::QuicConnection quic = parts->quic();
  auto r = run([quic]() -> base::Task<transport::QuicConnectionError> {
    co_return co_await quic.closed();
  }());
  return r ? r->detail : "<still open>";
}

DaemonResult<LiveSessionSnapshot> EngineTest::connect_by_unattended_id(
    LiveRemoteEngine& viewer, const test_support::TestHub& hub, const std::string& device_id,
    const std::string& passcode) {
  // Connecting before a slot is published would race the host's registration. Any reusable slot
  // ends the wait; its owner is not compared with device_id.
  const bool published = hub.wait_until(
      [](const test_support::TestHub& h) {
        const auto slots = h.slots();
        return std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.reusable; });
      },
      20s);
  if (!published) return std::unexpected(DaemonError::ipc("no unattended slot at the hub"));
  ConnectByUnattendedRequest r;
  r.device_id = device_id;
  r.passcode = passcode;
  r.mode = protocol::SessionMode::Terminal;
  auto out = run(viewer.connect_by_unattended_id_internal(std::move(r)), 40s);
  if (!out) return std::unexpected(DaemonError::ipc("the connect did not finish"));
  return std::move(*out);
}

std::string EngineTest::log_text() {
  return log_->text();
}

// The name picks the data folder, so engines that run together need different names. The tweak
// runs last and can override any default of the environment. With headless_host set, a picture
// session starts neither the video pump nor the cursor loop.
std::shared_ptr<LiveRemoteEngine> TwoEngineTest::start_named(
    const std::string& name, const std::function<void(LiveEngineEnv&)>& tweak) {
  auto c = config(true);
  c.data_dir = root_ / name;
  c.headless_host = true;
  prepare_direct_only(c.data_dir);
  auto e = env();
  if (tweak) tweak(e);
  auto r = try_start(std::move(c), std::move(e));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

void TwoEngineTest::start_pair() {
  host_ = start_named("host");
  viewer_ = start_named("viewer");
  ASSERT_TRUE(host_ && viewer_);
}

// Reads the temporary credentials straight from the host engine, so start_pair must have
// succeeded. A failed connect marks the test failed and returns a default Uuid.
base::Uuid TwoEngineTest::connect_session(protocol::SessionMode mode) {
  auto text = [](const base::Secret& s) { return std::string(s.str()); };
  DirectConnectRequest req;
  req.target = "127.0.0.1:" + std::to_string(host_->bound_port);
  req.passcode = text(host_->credentials().temp_code());
  req.temp_password = text(host_->credentials().temp_password());
  req.mode = mode;
  auto snap = run(viewer_->connect_to_peer(req), 20s);
  EXPECT_TRUE(snap && *snap) << (snap ? snap->error().message() : "connect did not finish");
  return snap && *snap ? (*snap)->session_id : base::Uuid{};
}

// False also covers an audit log that could not be read. An empty prefix matches any message.
bool TwoEngineTest::host_audited(std::string_view event, std::string_view outcome,
                                 std::string_view prefix) {
  auto rows = host_->list_audit_logs(1000);
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [&](const storage::AuditLogEntry& r) {
    return r.event_type == event && r.outcome == outcome && r.message.starts_with(prefix);
  });
}

}  // namespace tarnwick::engine::testing
