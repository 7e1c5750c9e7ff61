#include "daemon/ipc_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "base/testing.hpp"
#include "daemon/ipc_client.hpp"
#include "daemon/ipc_results.hpp"
#include "daemon/ipc_test_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::daemon {
namespace {

using ipc_testing::Client;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers every operation with its wire name; "fail" as a hub node fails, "sleep" waits 300 ms
// (after saying so).
class EchoOperations : public IpcOperations {
 public:
  base::Task<IpcOperationResult> dispatch(IpcMethod method) override {
    if (const auto* select = std::get_if<ipc::SelectHubNode>(&method)) {
      if (select->node_id == "fail") {
        co_return std::unexpected(engine::DaemonError::not_found("node fail"));
      }
      if (select->node_id == "sleep") {
        in_sleep.store(true);
        co_await base::sleep_for(300ms);
      }
    }
    co_return to_result(std::string(method.op()));
  }
  std::atomic<bool> in_sleep{false};
};

// The server's io threads.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

std::string reply(std::uint64_t id, std::string_view op) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":\"" + std::string(op) + "\"}\n";
}

// Captures the control socket's log lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    auto l = base::logger("tarnwick_daemon::ipc");
    previous_ = l->level();
    l->set_level(spdlog::level::debug);
    l->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto l = base::logger("tarnwick_daemon::ipc");
    std::erase(l->sinks(), sink_);
    l->set_level(previous_);
  }
  // Waits until a line holding the text appears (up to 3 s).
  bool saw(std::string_view text) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& line : sink_->last_formatted()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class IpcServerTest : public ::testing::Test {
 protected:
  base::Result<IpcServerHandle, engine::DaemonError> bind(const fs::path& path,
                                                          IpcServerTiming timing = {}) {
    return IpcServer::bind_unix(runtime.executor(), path, ops, timing);
  }
  test_support::TempDir tmp{"tw-ipc"};
  std::shared_ptr<EchoOperations> ops = std::make_shared<EchoOperations>();
  Runtime runtime;
};

TEST_F(IpcServerTest, FolderAndSocketModesAndPathChecks) {
  const fs::path nested = tmp / "a" / "b" / "tarnwickd.sock";
  auto server = bind(nested);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->endpoint(), nested.string());
  EXPECT_EQ(mode_of(nested), 0600u);
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  server->shutdown();
  EXPECT_FALSE(fs::exists(nested));

  // An existing folder is used as it is or refused with its mode and owner named; it is never
  // changed either way (a shared folder such as /tmp must keep its mode for everyone else).
  struct FolderCase {
    mode_t mode;
    uid_t owner;  // nobody's folder only when we are root
    std::string refusal;  // empty: accepted
  };
  std::vector<FolderCase> cases = {
      {0700, ::geteuid(), ""},
      {0755, ::geteuid(), ""},
      {01777, ::geteuid(), "can be written by every user (mode 1777, owner "},
      {0777, ::geteuid(), "can be written by every user (mode 0777, owner "},
      {0770, ::geteuid(), "can be written by the members of its group "},
  };
  if (::geteuid() == 0) {
    cases.push_back({0700, 65534, "belongs to another user (mode 0700, owner "});
    cases.push_back({01777, 65534, "belongs to another user (mode 1777, owner "});
  }
  for (const auto& c : cases) {
    const fs::path folder = tmp / fmt::format("mode{:o}-{}", c.mode, c.owner);
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    }
    auto served = bind(folder / "s.sock");
    EXPECT_EQ(mode_of(folder), c.mode) << folder;
    if (c.refusal.empty()) {
      ASSERT_TRUE(served) << served.error().message();
      EXPECT_EQ(mode_of(folder / "s.sock"), 0600u);
      EXPECT_FALSE(check_socket_path(folder / "other.sock"));
      continue;
    }
    ASSERT_FALSE(served) << folder;
    const std::string text = served.error().message();
    EXPECT_TRUE(text.starts_with("I/O error: control socket folder " + folder.string() + " " +
                                 c.refusal))
        << text;
    EXPECT_NE(text.find(c.owner == 0 ? "root (uid 0)" : "uid " + std::to_string(c.owner)),
              std::string::npos)
        << text;
    auto checked = check_socket_path(folder / "s.sock");
    ASSERT_TRUE(checked);
    EXPECT_EQ("I/O error: " + checked->text, text);
    EXPECT_FALSE(fs::exists(folder / "s.sock"));
    // Whose folder would do: root's alone when root runs it, else ours or root's.
    if (c.refusal.starts_with("belongs")) {
      EXPECT_TRUE(text.ends_with("; use a folder of root")) << text;
    }
  }
  // A relative path is the working folder's: checked like any other, and bound there.
  {
    struct Cwd {
      fs::path saved = fs::current_path();
      ~Cwd() { fs::current_path(saved); }
    } restore;
    fs::current_path(tmp / ("mode1777-" + std::to_string(::geteuid())));
    auto relative = check_socket_path("tarnwickd.sock");
    ASSERT_TRUE(relative) << "a relative path in a folder anyone can write to passed";
    EXPECT_TRUE(relative->text.starts_with(
        "control socket folder " + (tmp / ("mode1777-" + std::to_string(::geteuid()))).string() +
        " can be written by every user"))
        << relative->text;
    ASSERT_FALSE(bind("tarnwickd.sock"));
    EXPECT_FALSE(fs::exists("tarnwickd.sock"));
    fs::current_path(tmp / ("mode700-" + std::to_string(::geteuid())));
    auto here = bind("r.sock");
    ASSERT_TRUE(here) << here.error().message();
    EXPECT_EQ(here->endpoint(), "r.sock");
    EXPECT_EQ(mode_of(tmp / ("mode700-" + std::to_string(::geteuid())) / "r.sock"), 0600u);
    here->shutdown();
    EXPECT_FALSE(fs::exists(tmp / ("mode700-" + std::to_string(::geteuid())) / "r.sock"));
  }
  // /tmp itself, as whoever runs the test.
  auto shared = check_socket_path("/tmp/tw-ipc-shared-folder-test.sock");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->text.starts_with("control socket folder /tmp can be written by every user"))
      << shared->text;
  EXPECT_EQ(mode_of("/tmp") & 01777, 01777u);

  // A symbolic link leads to the folder it names, which must pass the same rules; a link that
  // leads nowhere, or one of another user, is refused.
  fs::create_directory(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0700);
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  auto linked = bind(tmp / "link" / "s.sock");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(fs::is_socket(tmp / "real" / "s.sock"));
  fs::create_directory_symlink(tmp / ("mode1777-" + std::to_string(::geteuid())),
                               tmp / "link-to-shared");
  auto to_shared = check_socket_path(tmp / "link-to-shared" / "s.sock");
  ASSERT_TRUE(to_shared);
  EXPECT_TRUE(to_shared->text.starts_with("control socket folder " +
                                          (tmp / "link-to-shared").string() +
                                          " can be written by every user (mode 1777"))
      << to_shared->text;
  fs::create_directory_symlink(tmp / "missing", tmp / "dangling");
  auto dangling = check_socket_path(tmp / "dangling" / "s.sock");
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->text.starts_with("control socket folder " + (tmp / "dangling").string() +
                                         " is a symbolic link that leads nowhere"))
      << dangling->text;
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  if (::geteuid() == 0) {
    fs::create_directory_symlink(tmp / "real", tmp / "their-link");
    ASSERT_EQ(::lchown((tmp / "their-link").c_str(), 65534, 65534), 0);
    auto theirs = check_socket_path(tmp / "their-link" / "t.sock");
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirs->text.starts_with("control socket folder " + (tmp / "their-link").string() +
                                         " is a symbolic link of another user"))
        << theirs->text;
  }
  // The socket path itself a link to a folder: neither followed nor removed.
  fs::create_directory_symlink(tmp / "real", tmp / "real" / "to-folder.sock");
  auto link_path = bind(tmp / "real" / "to-folder.sock");
  ASSERT_FALSE(link_path);
  EXPECT_EQ(link_path.error().message(), "I/O error: control socket path " +
                                             (tmp / "real" / "to-folder.sock").string() +
                                             " is taken by something that is not a socket");
  EXPECT_TRUE(fs::is_symlink(tmp / "real" / "to-folder.sock"));

  // 103 bytes bind, 104 do not; a NUL is refused before anything is touched.
  const std::string dir = tmp.path().string() + "/";
  const fs::path p103 = dir + std::string(103 - dir.size(), 'x');
  auto ok = bind(p103);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(Client(p103).connected());
  auto long_path = bind(dir + std::string(104 - dir.size(), 'y'));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().message(), "I/O error: path must be shorter than SUN_LEN");
  const std::string p104 = dir + std::string(104 - dir.size(), 'y');
  auto named = check_socket_path(p104);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->text, "control socket path " + p104 +
                             " is 104 bytes long; a Unix socket path may have at most 103 bytes");
  auto nul = bind(tmp.path() / std::string("n\0x", 3) / "s.sock");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "I/O error: paths must not contain interior null bytes");
  EXPECT_FALSE(fs::exists(tmp / "n"));
}

TEST_F(IpcServerTest, StaleSocketTakenOverLiveOneAndOtherFilesKept) {
  const fs::path path = tmp / "tarnwickd.sock";
  // A server killed without cleaning up leaves its socket file behind.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto first = bind(path);
  ASSERT_TRUE(first) << first.error().message();
  Client a(path);
  ASSERT_TRUE(a.send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n"));
  EXPECT_EQ(a.line(), reply(1, "get_status"));

  auto second = bind(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "I/O error: control socket " + path.string() + " is already in use");
  ASSERT_TRUE(check_socket_path(path));
  EXPECT_EQ(check_socket_path(path)->text, "control socket " + path.string() + " is already in use");
  Client b(path);
  ASSERT_TRUE(b.send("{\"id\":2,\"method\":{\"op\":\"list_sessions\"}}\n"));
  EXPECT_EQ(b.line(), reply(2, "list_sessions"));

  const fs::path plain = tmp / "plain";
  test_support::write_text(plain, "keep me");
  EXPECT_FALSE(bind(plain));
  EXPECT_EQ(test_support::read_text(plain), "keep me");
}

TEST_F(IpcServerTest, LinesAnsweredInOrderAndConnectionsInParallel) {
  const fs::path path = tmp / "s.sock";
  auto server = bind(path);
  ASSERT_TRUE(server);
  Client a(path);
  // A blank line fails to decode and the connection goes on.
  ASSERT_TRUE(a.send(" \r\n"));
  EXPECT_EQ(a.line(),
            "{\"id\":0,\"ok\":false,\"error\":\"invalid JSON-RPC request: EOF while parsing a "
            "value at line 1 column 0\"}\n");
  // Pipelined requests, one of them failing, answered in order.
  ASSERT_TRUE(a.send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n"
                     "[2,[\"select_hub_node\",{\"node_id\":\"fail\"}]]\n"
                     "\xE3\x80\x80{\"id\":3,\"method\":{\"op\":\"disconnect_all\"}}\n"));
  EXPECT_EQ(a.line(), reply(1, "get_status"));
  EXPECT_EQ(a.line(), "{\"id\":2,\"ok\":false,\"error\":\"not found: node fail\"}\n");
  EXPECT_EQ(a.line(), reply(3, "disconnect_all"));
  // While `a` sits inside a line, `b` is served.
  ASSERT_TRUE(a.send("{\"id\":4,\"method\":"));
  Client b(path);
  ASSERT_TRUE(b.send("{\"id\":5,\"method\":{\"op\":\"get_settings\"}}\n"));
  EXPECT_EQ(b.line(), reply(5, "get_settings"));
  // A last request without a line feed is answered, then the connection ends.
  ASSERT_TRUE(a.send("{\"op\":\"list_devices\"}}"));
  a.shutdown_write();
  EXPECT_EQ(a.line(), reply(4, "list_devices"));
  EXPECT_EQ(a.line(), "");
}

TEST_F(IpcServerTest, LineLimitAndBytesThatAreNotText) {
  const fs::path path = tmp / "s.sock";
  LogCapture log;
  auto server = bind(path);
  ASSERT_TRUE(server);
  auto line_of = [](std::size_t total) {  // a select_hub_node line of `total` bytes with its LF
    const std::string head = "{\"id\":9,\"method\":{\"op\":\"select_hub_node\",\"params\":{\"node_id\":\"";
    const std::string tail = "\"}}}\n";
    return head + std::string(total - head.size() - tail.size(), 'n') + tail;
  };
  Client a(path, 10s);
  ASSERT_TRUE(a.send(line_of(1 << 20)));
  EXPECT_EQ(a.line(), reply(9, "select_hub_node"));
  ASSERT_TRUE(a.send(line_of((1 << 20) + 1)));
  EXPECT_EQ(a.line(), "{\"id\":0,\"ok\":false,\"error\":\"IPC payload exceeds 1 MiB limit\"}\n");
  EXPECT_EQ(a.line(), "");
  // An endless line without a line feed gets the same answer once it passes the limit.
  Client b(path, 10s);
  std::thread writer([&] { b.send(std::string(3 << 20, '[')); });
  EXPECT_EQ(b.line(), "{\"id\":0,\"ok\":false,\"error\":\"IPC payload exceeds 1 MiB limit\"}\n");
  b.shutdown_both();
  writer.join();

  Client c(path);
  ASSERT_TRUE(c.send("{\"id\":1,\"method\":{\"op\":\"get_status\",\"x\":\"\xFF\"}}\n"));
  EXPECT_EQ(c.line(), "");
  EXPECT_TRUE(log.saw("AF_UNIX IPC stream ended: I/O error: stream did not contain valid UTF-8"));
}

TEST_F(IpcServerTest, PeersOfOtherUsersClosedWithoutABye) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const fs::path path = tmp / "s.sock";
  LogCapture log;
  auto server = bind(path);
  ASSERT_TRUE(server);
  // Relaxed for the test, so that `nobody` can reach the socket at all.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    Client nobody(path);
    if (!nobody.connected()) ::_exit(11);
    nobody.send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n");
    const std::string got = nobody.line();
    ::_exit(got.empty() || got == "<reset>" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(
      log.saw("rejected unauthorized AF_UNIX IPC client: IPC unauthorized peer: peer uid 65534 "
              "does not match expected uid 0"));
  Client root(path);
  ASSERT_TRUE(root.send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n"));
  EXPECT_EQ(root.line(), reply(1, "get_status"));
}

TEST_F(IpcServerTest, StalledPeersHoldOnlyTheirSlots) {
  const fs::path path = tmp / "s.sock";
  LogCapture log;
  IpcServerTiming timing;
  timing.max_connections = 4;
  timing.unfinished_line = 600ms;
  timing.write = 300ms;
  auto server = bind(path, timing);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(path));
    ASSERT_TRUE(stalled.back()->send("{\"id\":"));
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 4; }));
  // One beyond the limit is told why and closed.
  Client refused(path);
  EXPECT_EQ(refused.line(),
            "{\"id\":0,\"ok\":false,\"error\":\"tarnwickd is busy: all 4 control connections are "
            "in use; try again shortly\"}\n");
  EXPECT_TRUE(log.saw("rejected AF_UNIX IPC client: 4 connections already open"));
  // A freed slot serves the next peer; stalled lines end after their limit.
  stalled.front()->close();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 3; }));
  Client next(path);
  ASSERT_TRUE(next.send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n"));
  EXPECT_EQ(next.line(), reply(1, "get_status"));
  EXPECT_EQ(stalled.back()->line(), "");
  EXPECT_TRUE(log.saw("AF_UNIX IPC stream ended: I/O error: request line not finished in time"));

  // A peer that never reads its replies is dropped once a reply cannot be written in time.
  Client hog(path);
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += "{\"id\":1,\"method\":{\"op\":\"list_port_forwards\"}}\n";
  std::thread writer([&] { hog.send(burst); });
  EXPECT_TRUE(log.saw("AF_UNIX IPC stream ended: I/O error: reply not written within 300 ms"));
  Client other(path);
  ASSERT_TRUE(other.send("{\"id\":2,\"method\":{\"op\":\"get_status\"}}\n"));
  EXPECT_EQ(other.line(), reply(2, "get_status"));
  hog.close();
  writer.join();
}

TEST_F(IpcServerTest, SilentPeersLoseTheirSlotsAfterTheFirstLineLimit) {
  const fs::path path = tmp / "s.sock";
  LogCapture log;
  IpcServerTiming timing;
  timing.max_connections = 4;
  timing.first_line = 3s;  // far longer than filling the slots and asking takes
  auto server = bind(path, timing);
  ASSERT_TRUE(server);
  // Silent peers fill every slot: the status client is turned away with the busy text.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>(path));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 4; }));
  auto busy = base::testing::run(runtime.executor(),
                                 send_ipc_request(path.string(), status_request()), 10s);
  ASSERT_TRUE(busy && *busy) << (busy ? busy->error().message() : "timed out");
  EXPECT_FALSE((*busy)->ok);
  EXPECT_EQ((*busy)->error, "tarnwickd is busy: all 4 control connections are in use; try again "
                            "shortly");
  // Past the first-line limit they are closed and the client gets its answer.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }, 10s));
  EXPECT_TRUE(log.saw("AF_UNIX IPC stream ended: I/O error: first request line not sent in time"));
  for (auto& c : silent) EXPECT_EQ(c->line(), "");
  auto served = base::testing::run(runtime.executor(),
                                   send_ipc_request(path.string(), status_request()), 10s);
  ASSERT_TRUE(served && *served) << (served ? served->error().message() : "timed out");
  EXPECT_TRUE((*served)->ok);
}

TEST_F(IpcServerTest, ShutdownRemovesTheSocketWhileAnOpenRequestCompletes) {
  const fs::path path = tmp / "s.sock";
  auto server = bind(path);
  ASSERT_TRUE(server);
  Client a(path);
  ASSERT_TRUE(a.send("{\"id\":3,\"method\":{\"op\":\"select_hub_node\",\"params\":{\"node_id\":"
                     "\"sleep\"}}}\n"));
  ASSERT_TRUE(eventually([&] { return ops->in_sleep.load(); }));
  server->shutdown();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Client(path).connected());
  EXPECT_EQ(a.line(), reply(3, "select_hub_node"));
  server->shutdown();  // a second call does nothing
}

// Accepting fails while the process has no descriptor left; the server keeps going and serves
// again once descriptors are free. Runs in a child process with a low descriptor limit, forked
// while this process runs no other thread.
TEST(IpcServer, AcceptFailuresPass) {
  test_support::TempDir tmp("tw-ipc");
  const fs::path path = tmp / "s.sock";
  {
    // The sanitizer build checks the dynamic type of each object kind once, through a pipe that
    // cannot be made once descriptors run out. Here, before the fork, the server's paths meet
    // every kind the child will, so the child inherits the checks done.
    Runtime rt;
    auto server = IpcServer::bind_unix(rt.executor(), tmp / "warm.sock",
                                       std::make_shared<EchoOperations>());
    ASSERT_TRUE(server);
    Client warm(tmp / "warm.sock");
    ASSERT_TRUE(warm.send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n"));
    ASSERT_EQ(warm.line(), reply(1, "get_status"));
  }
  int log_pipe[2];
  ASSERT_EQ(::pipe(log_pipe), 0);
  // The child tells when its descriptors are taken: before that a connection is simply served,
  // and on a loaded machine the child may take a while to get there.
  int ready_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(log_pipe[1], STDOUT_FILENO);
    base::init_logging("warn", base::LogStream::standard_output);
    // The warning of a failed accept, written once while the sanitizer can still make its pipe.
    const boost::system::error_code emfile(EMFILE, boost::system::system_category());
    base::log_event("tarnwick_daemon::ipc", spdlog::level::warn, "warm-up: " + emfile.message());
    boost::asio::io_context io;
    auto server = IpcServer::bind_unix(io.get_executor(), path, std::make_shared<EchoOperations>());
    if (!server) ::_exit(1);
    // Room for the descriptors in use and two connections.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lim{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> fillers;  // take every free number below the limit, then give two back
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 2 && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    if (::write(ready_pipe[1], "r", 1) != 1) ::_exit(1);
    io.run();
    ::_exit(0);
  }
  ::close(log_pipe[1]);
  ::close(ready_pipe[1]);
  pollfd ready{ready_pipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the child never got ready";
  ::close(ready_pipe[0]);
  ASSERT_TRUE(fs::exists(path));
  std::vector<std::unique_ptr<Client>> clients;
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(path, 1s));
    clients.back()->send("{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n");
    answered += clients.back()->line() == reply(1, "get_status") ? 1 : 0;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, 5);
  clients.clear();  // frees the child's descriptors
  Client later(path, 3s);
  ASSERT_TRUE(later.send("{\"id\":2,\"method\":{\"op\":\"get_status\"}}\n"));
  EXPECT_EQ(later.line(), reply(2, "get_status"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(log_pipe[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
  ::close(log_pipe[0]);
  EXPECT_NE(log.find("AF_UNIX IPC accept error: Too many open files"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwick::daemon
