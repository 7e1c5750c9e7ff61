#include "engine/engine.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <set>

#include "base/private_folder.hpp"
#include "engine/engine_startup.hpp"
#include "engine/testing.hpp"

namespace tarnwick::engine {
namespace {

using testing::EngineTest;
namespace asio = boost::asio;
using protocol::SessionMode;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST_F(EngineTest, FirstStartWritesAnOwnerOnlyIdentityAndKeepsItAcrossRestarts) {
  auto engine = start(config(/*test_mode=*/false));
  ASSERT_TRUE(engine);
  const fs::path id_file = data_dir() / "identity.pk8";
  ASSERT_TRUE(fs::exists(id_file));
  EXPECT_EQ(mode_of(id_file), 0600u);
  for (const auto& name : names_in(data_dir()))
    EXPECT_THAT(name, ::testing::Not(HasSubstr(".tmp.")));
  EXPECT_EQ(engine->device_id, engine->identity->device_id());
  EXPECT_NE(engine->bound_port, 0);
  EXPECT_THAT(log_text(),
              HasSubstr("Tarnwick LiveRemoteEngine started: id=" + engine->device_id.formatted() +
                        " addr=" + engine->lan_ipv4 + ":" + std::to_string(engine->bound_port) +
                        " lan_discovery=false"));
  const auto first_id = engine->device_id;
  const std::string bytes = read_all(id_file);
  engine->shutdown();

  auto again = try_start(config(false));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->device_id, first_id);
  EXPECT_EQ(read_all(id_file), bytes);
}

TEST_F(EngineTest, DesktopPresetUsesTheUserDataFolderAndTheDirectPort) {
  const auto c = LiveEngineConfig::desktop_default();
  EXPECT_EQ(c.data_dir, root_ / "xdg" / "Tarnwick");
  EXPECT_EQ(c.listen_port, 28418);
  EXPECT_FALSE(c.lan_discovery || c.headless_test_mode || c.headless_host);
}

TEST_F(EngineTest, DataFolderMadeHereIsOwnerOnly) {
  const fs::path dir = root_ / "a" / "b" / "data";
  ASSERT_TRUE(live::create_data_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // An existing folder keeps the permissions its owner chose.
  fs::create_directories(root_ / "mine");
  fs::permissions(root_ / "mine", fs::perms(0755));
  ASSERT_TRUE(live::create_data_dir(root_ / "mine"));
  EXPECT_EQ(mode_of(root_ / "mine"), 0755u);
  // One that others can write to is refused, and left as it is; so is an engine's start on it.
  fs::create_directories(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0777));
  auto refused = live::create_data_dir(root_ / "open");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "I/O error: data folder " + (root_ / "open").string() +
                " can be written by every user (mode 0777, owner " + base::owner_text(::geteuid()) +
                "); make it writable by its owner only, which keeps what is in it: chmod 700 " +
                (root_ / "open").string());
  auto c = config(false);
  c.data_dir = root_ / "open";
  auto engine = try_start(c);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), refused.error().message());
  EXPECT_EQ(mode_of(root_ / "open"), 0777u);
  EXPECT_TRUE(fs::is_empty(root_ / "open"));
}

TEST_F(EngineTest, UnusableIdentityFilesAreRefusedAndLeftAlone) {
  auto kp = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  const auto der = kp->pkcs8_der();
  const std::string whole(reinterpret_cast<const char*>(der.data()), der.size());
  const struct {
    const char* name;
    std::string contents;
  } cases[] = {{"garbage", "not a key document"},
               {"truncated", whole.substr(0, whole.size() / 2)},
               {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    prepare_direct_only(data_dir());
    {
      std::ofstream out(data_dir() / "identity.pk8", std::ios::binary);
      out << c.contents;
    }
    auto r = try_start(config(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Ipc);
    EXPECT_THAT(r.error().message(), HasSubstr("无法解析现有设备身份密钥文件"));
    EXPECT_THAT(r.error().message(), HasSubstr("已拒绝自动覆盖以保护设备 ID"));
    EXPECT_EQ(read_all(data_dir() / "identity.pk8"), c.contents);
  }
  // Unreadable: a folder in its place.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir() / "identity.pk8");
  auto r = live::load_or_create_identity(data_dir(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Ipc);
  EXPECT_THAT(r.error().message(), HasSubstr("无法读取现有设备身份密钥文件"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "identity.pk8"));
}

// What the folder holds is judged before anything is written in it: a folder where the database,
// the lock file or the identity should be, or a link in place of the database, stops the start
// with its name and what it is, and nothing is made beside it. A database that is a file but no
// database stops it too, later.
TEST_F(EngineTest, FilesTheEngineCannotUseStopTheStartBeforeAnythingIsWritten) {
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir())) {
      names.insert(e.path().filename().string());
    }
    return names;
  };
  const auto refusal = [&](std::string_view name, std::string_view what, std::string_view role) {
    return "I/O error: data folder " + data_dir().string() + " holds " + std::string(name) +
           ", which is " + std::string(what) + ": " + std::string(role) +
           " must be a file of its own; move it out of the folder, or use another data folder";
  };
  const struct {
    const char* name;
    const char* role;
  } kept[] = {{"tarnwick.db", "the database"},
              {"engine.lock", "the lock file"},
              {"identity.pk8", "the device's identity"}};
  for (const auto& k : kept) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir() / k.name);
    auto r = try_start(config(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal(k.name, "a folder", k.role));
    EXPECT_EQ(entries(), std::set<std::string>{k.name});
  }
  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  { std::ofstream(root_ / "elsewhere.db") << ""; }
  fs::create_symlink(root_ / "elsewhere.db", data_dir() / "tarnwick.db");
  auto linked = try_start(config(false));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), refusal("tarnwick.db", "a symbolic link", "the database"));
  EXPECT_EQ(entries(), std::set<std::string>{"tarnwick.db"});

  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  { std::ofstream(data_dir() / "tarnwick.db") << std::string(4096, 'x'); }
  auto r = try_start(config(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Storage);
}

TEST_F(EngineTest, HeadlessTestModeKeepsIdentityAndVaultInMemory) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  EXPECT_FALSE(fs::exists(data_dir() / "identity.pk8"));
  EXPECT_FALSE(fs::exists(data_dir() / "vault"));
  EXPECT_FALSE(engine->lan_bypass.has_value());
  EXPECT_EQ(engine->vault->backend_name(), "memory-test-vault");
  EXPECT_THAT(log_text(), HasSubstr("Tarnwick LiveRemoteEngine started: id="));
  EXPECT_FALSE(engine->hub().active().get().has_value());
}

TEST_F(EngineTest, StoredUnattendedSecretIsLoadedOnlyWhenValid) {
  const struct {
    const char* secret;
    bool configured;
  } cases[] = {{"correct-horse-battery", true}, {"short", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    fs::remove_all(data_dir());
    prepare_direct_only(data_dir());
    {
      auto db = storage::StorageDb::open(data_dir() / kDatabaseFile);
      ASSERT_TRUE(db);
      auto s = (*db)->load_app_settings();
      s->unattended_secret_ref = "vault:unattended-secret";
      ASSERT_TRUE((*db)->save_app_settings(*s));
      storage::UnixFileVault vault(data_dir() / "vault");
      ASSERT_TRUE(vault.store_utf8("vault:unattended-secret", c.secret));
    }
    auto r = try_start(config(false));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->status().unattended_configured, c.configured);
    if (!c.configured) {
      EXPECT_THAT(log_text(), HasSubstr("ignoring invalid stored unattended passcode in vault"));
    }
    (*r)->shutdown();
  }
}

TEST(CandidatePorts, FallBackThroughTenCappedPortsThenAny) {
  EXPECT_EQ(live::candidate_ports(0), std::vector<std::uint16_t>{0});
  EXPECT_EQ(live::candidate_ports(28418),
            (std::vector<std::uint16_t>{28418, 28419, 28420, 28421, 28422, 28423, 28424, 28425,
                                        28426, 28427, 28428, 0}));
  EXPECT_EQ(live::candidate_ports(65530),
            (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535, 65535, 65535,
                                        65535, 65535, 65535, 0}));
}

// Eleven consecutive free ports, held; chosen at run time.
std::vector<transport::StdUdpSocket> hold_free_run(std::uint16_t& base) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    base = static_cast<std::uint16_t>(pick(rng));
    std::vector<transport::StdUdpSocket> held;
    for (int i = 0; i <= 10; ++i) {
      auto s = transport::bind_dual_stack_udp_std(static_cast<std::uint16_t>(base + i));
      if (!s) break;
      held.push_back(std::move(*s));
    }
    if (held.size() == 11) return held;
  }
  ADD_FAILURE() << "no run of free ports";
  return {};
}

TEST_F(EngineTest, BindFallsBackPortByPortThenToAnyPort) {
  auto kp = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*kp));
  std::uint16_t base = 0;
  auto held = hold_free_run(base);
  ASSERT_EQ(held.size(), 11u);
  // Release the ports one at a time from the top: each time the lowest free one is taken.
  for (int free_from = 10; free_from >= 1; free_from -= 3) {
    SCOPED_TRACE(free_from);
    held.resize(static_cast<std::size_t>(free_from));
    auto r = live::bind_quic_mux_with_fallback(identity, base, pool_.get_executor());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->port, base + free_from);
    r->endpoint.endpoint.close({});
  }
  held = hold_free_run(base);
  ASSERT_EQ(held.size(), 11u);
  auto any = live::bind_quic_mux_with_fallback(identity, base, pool_.get_executor());
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_NE(any->port, 0);
  EXPECT_TRUE(any->port < base || any->port > base + 10) << any->port << " base " << base;
  any->endpoint.endpoint.close({});
}

TEST_F(EngineTest, EngineReportsThePortItReallyHolds) {
  std::uint16_t base = 0;
  auto held = hold_free_run(base);
  ASSERT_EQ(held.size(), 11u);
  held.resize(1);  // only the requested port is taken
  auto c = config(true);
  c.listen_port = base;
  auto engine = start(c);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->bound_port, base + 1);
  EXPECT_EQ(engine->status().listen_port, base + 1);
  EXPECT_THAT(log_text(), HasSubstr(":" + std::to_string(base + 1) + " lan_discovery=false"));
}

TEST(LanInterfaces, PhysicalInterfacesRankedAndVirtualOnesSkipped) {
  using boost::asio::ip::make_address_v4;
  auto itf = [](std::string name, const char* addr, std::uint32_t index = 0) {
    live::InterfaceAddr a;
    a.name = std::move(name);
    a.addr = make_address_v4(addr);
    a.if_index = index;
    return a;
  };
  auto down = itf("eth9", "192.168.9.9");
  down.up_and_running = false;
  auto p2p = itf("eth8", "192.168.8.8");
  p2p.point_to_point = true;
  const std::vector<live::InterfaceAddr> all = {itf("utun3", "10.8.0.2"),
                                                itf("Docker0", "172.17.0.1"),
                                                itf("vethab", "10.1.1.1"),
                                                itf("tailscale0", "100.64.0.1"),
                                                itf("lo", "127.0.0.1"),
                                                itf("wlan0", "8.8.4.4", 4),
                                                itf("foo1", "192.168.5.5", 5),
                                                itf("eth0", "10.0.0.5", 2),
                                                itf("en0", "192.168.1.2", 3),
                                                itf("eth1", "169.254.3.3"),
                                                itf("eth2", "10.0.0.5", 6),
                                                down,
                                                p2p,
                                                itf("bar", "9.9.9.9")};
  const auto ranked = live::rank_physical_lan_ipv4s(all);
  std::vector<std::string> addrs;
  for (const auto& r : ranked) addrs.push_back(r.addr.to_string());
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.168.1.2", "10.0.0.5", "192.168.5.5", "8.8.4.4",
                                             "9.9.9.9"}));
  EXPECT_EQ(ranked[0].if_index, 3u);
  EXPECT_EQ(ranked[1].if_index, 2u);  // the first of two interfaces with one address wins
  EXPECT_EQ(ranked[4].if_index, std::nullopt);

  // A tunnel and a public "en" address: the "en" address is used, no route probing needed.
  const auto en_only =
      live::rank_physical_lan_ipv4s({itf("utun0", "10.9.0.1"), itf("en5", "8.8.8.8")});
  ASSERT_EQ(en_only.size(), 1u);
  EXPECT_EQ(en_only[0].addr.to_string(), "8.8.8.8");
  EXPECT_TRUE(live::rank_physical_lan_ipv4s({itf("utun0", "10.9.0.1")}).empty());
}

TEST_F(EngineTest, ShutdownClosesEverySessionAndConnectionOnceAndForAll) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  auto server = make_endpoint();
  // An outbound session of the engine and a bare connection made on its endpoint.
  auto [out_conn, out_peer] = connect(engine->endpoint.endpoint, server);
  auto [bare_conn, bare_peer] = connect(engine->endpoint.endpoint, server);
  ASSERT_TRUE(out_conn && bare_conn);
  auto outbound = std::make_shared<OutboundSession>();
  outbound->session_id = base::Uuid::random_v4();
  outbound->connection.set(out_conn);
  engine->sessions().outbound().insert(outbound->session_id, outbound);
  // An inbound session registered on the host side of a pair of the test's own.
  auto viewer_ep = make_endpoint();
  auto host_ep = make_endpoint();
  auto [viewer_conn, host_conn] = connect(viewer_ep, host_ep);
  auto inbound = std::make_shared<InboundSession>();
  inbound->session_id = base::Uuid::random_v4();
  inbound->connection.set(host_conn);
  engine->sessions().inbound().insert(inbound->session_id, inbound);

  // An open terminal (the test acts as a plain user, not as the console user root would pick).
  ASSERT_TRUE(engine->pty_service->open_session(base::Uuid::random_v4(), 80, 24, "sh"));
  ASSERT_EQ(engine->pty_service->session_count(), 1u);

  engine->shutdown();
  EXPECT_TRUE(engine->shutting_down());
  EXPECT_EQ(engine->pty_service->session_count(), 0u);
  EXPECT_TRUE(inbound->stop.get());
  EXPECT_TRUE(outbound->stop.get());
  EXPECT_EQ(close_reason_of(out_peer), "user-disconnect-all");
  EXPECT_EQ(close_reason_of(viewer_conn), "host-disconnect-all");
  EXPECT_EQ(close_reason_of(bare_peer), "engine-shutdown");

  // Idempotent; the status still answers.
  engine->shutdown();
  const auto st = engine->status();
  EXPECT_TRUE(st.active_sessions.empty());
  EXPECT_FALSE(st.lan_discovery_enabled);
}

TEST_F(EngineTest, AcceptedConnectionsGoToAdmissionUntilShutdown) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  auto viewer = make_endpoint();
  const auto port = engine->bound_port;
  auto conn = run(transport::connect_session(viewer, loopback(port), std::nullopt,
                                             protocol::ConnectionPath::LanDirect));
  ASSERT_TRUE(conn && *conn);
  // Anything but a hello first is refused at once.
  ASSERT_TRUE(run((**conn)->send_control(protocol::ControlMsg{protocol::Ping{}})));
  EXPECT_EQ(close_reason_of(**conn), "bad-hello");

  // Graceful shutdown with no hub: nothing to revoke, then the endpoint is closed.
  ASSERT_TRUE(run_void(engine->shutdown_graceful()));
  EXPECT_TRUE(engine->shutting_down());
  auto late = run(transport::connect_session(viewer, loopback(port), std::nullopt,
                                             protocol::ConnectionPath::LanDirect),
                  std::chrono::milliseconds(1500));
  EXPECT_TRUE(!late || !*late);
}

TEST_F(EngineTest, GracefulShutdownGivesUpOnABusyHubAndStillShutsDown) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  // A hub pass that never ends holds the hub lock: the revokes wait for it at most 2 s.
  auto held = run(engine->hub_slots().lock_operations());
  ASSERT_TRUE(held);
  auto server = make_endpoint();
  auto [mine, peer] = connect(engine->endpoint.endpoint, server);
  ASSERT_TRUE(run_void(engine->shutdown_graceful(), std::chrono::seconds(30)));
  EXPECT_TRUE(engine->shutting_down());
  EXPECT_EQ(close_reason_of(peer), "engine-shutdown");
}

// ---- the engine's own threads: operations called from a program's bare multi-threaded pool run
// on the engine and resume on that pool, and once shutdown() returns the program may join and
// destroy its pool at once (the sanitizer builds see any late post into it) ----

TEST(EngineRuntime, StopFromOutsideJoinsAndDropsWhatWasQueuedStopFromInsideLeavesItToTheThreads) {
  auto runtime = EngineRuntime::start(2);
  EXPECT_FALSE(runtime->running_in_this_thread());
  EXPECT_FALSE(runtime->is_own_strand(runtime->executor())) << "the bare context is no strand";
  EXPECT_TRUE(runtime->is_own_strand(asio::make_strand(runtime->executor())));
  asio::thread_pool other(1);
  EXPECT_FALSE(runtime->is_own_strand(asio::make_strand(other.get_executor())));

  // A handler parked behind a timer holds a token: stop() lets go of it before it returns.
  auto token = std::make_shared<int>(0);
  auto timer = std::make_shared<asio::steady_timer>(runtime->executor(), 1h);
  timer->async_wait([token](boost::system::error_code) {});
  std::weak_ptr<int> watched = token;
  token.reset();
  runtime->stop();
  EXPECT_TRUE(runtime->stopped());
  EXPECT_TRUE(watched.expired()) << "the parked handler was destroyed";
  runtime->stop();  // idempotent

  // Stopped from one of its own threads, the runtime frees itself once the threads are out.
  auto inner = EngineRuntime::start(2);
  std::promise<bool> stopped;
  asio::post(inner->executor(), [&stopped, r = inner] {
    r->stop();
    stopped.set_value(r->stopped());
  });
  EXPECT_TRUE(stopped.get_future().get());
  inner.reset();
  other.join();
}

class EngineThreadsTest : public testing::TwoEngineTest {
 protected:
  // `op` spawned straight on `pool` (no strand), waited for; also whether the caller resumed on
  // one of the pool's threads.
  template <class T>
  std::pair<T, bool> from_bare_pool(asio::thread_pool& pool, base::Task<T> op) {
    auto ex = pool.get_executor();
    auto task = [](base::Task<T> op, asio::thread_pool::executor_type ex)
        -> base::Task<std::pair<T, bool>> {
      T out = co_await std::move(op);
      co_return std::pair<T, bool>{std::move(out), ex.running_in_this_thread()};
    };
    auto f = asio::co_spawn(ex, task(std::move(op), ex), asio::use_future);
    // Far beyond a connect on loopback (a second or two under the sanitizers).
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << "the operation did not finish";
    return f.get();
  }

  DirectConnectRequest direct_request(SessionMode mode) {
    const auto st = host_->status();
    DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(host_->bound_port);
    req.passcode = st.temp_code;
    req.temp_password = st.temp_password;
    req.mode = mode;
    return req;
  }
};

TEST_F(EngineThreadsTest, AfterShutdownTheCallersPoolJoinsAtOnceEveryTime) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  // 50 rounds in the suite; TW_SHUTDOWN_ROUNDS=200 for a sanitizer run that hunts the race.
  const char* asked = std::getenv("TW_SHUTDOWN_ROUNDS");
  const int rounds = asked != nullptr ? std::max(1, std::atoi(asked)) : 50;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto pool = std::make_unique<asio::thread_pool>(4);
    auto viewer = start_named("viewer");
    ASSERT_TRUE(viewer);
    auto [snap, resumed_here] =
        from_bare_pool(*pool, viewer->connect_to_peer(direct_request(SessionMode::Terminal)));
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_TRUE(resumed_here);
    auto [term, term_resumed_here] = from_bare_pool(
        *pool,
        viewer->open_remote_terminal_with_shell(snap->session_id, 80, 24, std::nullopt));
    ASSERT_TRUE(term) << term.error().message();
    EXPECT_TRUE(term_resumed_here);
    viewer->shutdown();
    // Nothing of the engine is left on the pool: joining and destroying it ends at once. A hang
    // here is the fault; the limit is only there to report it (far beyond any loaded machine).
    auto joined = std::async(std::launch::async, [&pool] {
      pool->join();
      pool.reset();
    });
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready) << "the pool did not join";
    std::erase(engines_, viewer);
    viewer.reset();
    std::error_code ec;
    fs::remove_all(root_ / "viewer", ec);
  }
}

// How many of `tids` are still threads of this process.
std::size_t threads_alive(const std::vector<pid_t>& tids) {
  std::size_t n = 0;
  for (pid_t tid : tids) n += fs::exists(fs::path("/proc/self/task") / std::to_string(tid)) ? 1 : 0;
  return n;
}

// Two threads of a program call shutdown() at once, one of them while a hub switch towards a
// silent hub is under way on its pool, and each destroys its pool as soon as its call returns:
// whichever call stops the threads, the other returns only once they are out (the sanitizer
// builds see any post into a destroyed pool).
TEST_F(EngineTest, ShutdownFromTwoThreadsAtOnceReturnsOnlyOnceTheThreadsAreStopped) {
  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto engine = start_on_hub(**hub);
    ASSERT_TRUE(engine);
    (*hub)->set_faults({.silent = true});
    // Each engine thread tells who it is (none leaves before all have: one job per thread), then
    // stays busy a moment, which a caller that did not wait for the threads to stop would see.
    const std::size_t count = EngineRuntime::default_threads();
    std::vector<pid_t> tids(count);
    std::latch all_in(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      asio::post(engine->executor, [&tids, &all_in, i] {
        tids[i] = ::gettid();
        all_in.arrive_and_wait();
        std::this_thread::sleep_for(100ms);
      });
    }
    all_in.wait();
    ASSERT_EQ(threads_alive(tids), count);
    std::atomic<int> ready{0};
    std::atomic<std::size_t> alive_after[2] = {99, 99};
    auto caller = [&](int index) {
      auto pool = std::make_unique<asio::thread_pool>(2);
      if (index == 0) {
        asio::co_spawn(*pool, engine->set_hub_mode(protocol::HubMode::DirectOnly, std::nullopt),
                       asio::detached);
      }
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      engine->shutdown();
      alive_after[index] = threads_alive(tids);
      pool->join();
      pool.reset();
    };
    auto first = std::async(std::launch::async, caller, 0);
    auto second = std::async(std::launch::async, caller, 1);
    // A hang is the fault; the limit only reports it (far beyond any loaded machine).
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(alive_after[0].load(), 0u);
    EXPECT_EQ(alive_after[1].load(), 0u);
    EXPECT_TRUE(engine->shutting_down());
    engine->shutdown();  // and once more, when all is over
    std::erase(engines_, engine);
    (*hub)->set_faults({});
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
  }
}

}  // namespace
}  // namespace tarnwick::engine
