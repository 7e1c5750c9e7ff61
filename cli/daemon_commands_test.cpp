// status and diagnose as a user runs them: the real tarnwick-cli against a scripted daemon on a
// Unix socket (one reply per run), the real control-socket server, and no daemon at all.
#include "cli/daemon_commands.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/private_folder.hpp"
#include "base/unique_fd.hpp"
#include "daemon/ipc_results.hpp"
#include "daemon/ipc_server.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessResult;

// Runs the built tarnwick-cli as a child process and compares its exit status, standard output and
// standard error with exact texts or single JSON members. A test puts something at a socket path
// (a scripted FakeDaemon, a server run by another user, the real IpcServer, or nothing), starts
// the program through the fixture or a helper of its own, and then looks at what the user would
// see. FakeDaemon answers on its own thread, so its reply must be scripted before the program
// starts; the requests it recorded show afterwards whether a connection got through. The expected
// outputs derive from one status record, so the record and its console and pretty forms have to
// change together.
constexpr std::string_view kStatusRequest = "{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n";

// The record as it travels, on one line and in the daemon's own key order. Tests edit it with
// replace(), so the exact spelling matters: `28418,` with the comma hits direct_port and not the
// port at the end of direct_uri.
const std::string kStatus =
    R"({"device_id":"123456789","device_id_formatted":"123 456 789","hostname":"build-host",)"
    R"("os":"linux","pubkey_hex":"aaaa","fingerprint":"bbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("direct_port":28418,"assist_enabled":true,"auth_mode":"temp_or_permanent",)"
    R"("temp_code":"ABCD2345","runtime_mode":"portable_user","vault_backend":"linux-file-vault",)"
    R"("biometric_available":false,"active_sessions":0,"active_port_forwards":2,)"
    R"("direct_uri":"tarnwick://direct/127.0.0.1:28418"})";

// What `status` prints for kStatus. Values are reworded on the way: `linux` becomes `Linux`,
// `portable_user` becomes `user` and `temp_or_permanent` becomes `TempOrPermanent`. The temporary
// code, the public key and the direct URI do not appear, and since the whole output is compared,
// printing one of them would fail the test.
const std::string kStatusConsole =
    "Tarnwick Daemon Status\n"
    "  Device ID    : 123 456 789\n"
    "  Hostname     : build-host\n"
    "  OS           : Linux\n"
    "  Fingerprint  : bbbbbbbbbbbbbbbbbbbbbbbb\n"
    "  Runtime Mode : user\n"
    "  Vault        : linux-file-vault\n"
    "  Direct Port  : 28418\n"
    "  Assist Ready : true\n"
    "  Auth Mode    : TempOrPermanent\n"
    "  Sessions     : 0\n"
    "  PortForwards : 2\n";

// The same record under --json: keys sorted by name whatever order they came in, two spaces of
// indent, and one final line feed.
const std::string kStatusPretty = R"({
  "active_port_forwards": 2,
  "active_sessions": 0,
  "assist_enabled": true,
  "auth_mode": "temp_or_permanent",
  "biometric_available": false,
  "device_id": "123456789",
  "device_id_formatted": "123 456 789",
  "direct_port": 28418,
  "direct_uri": "tarnwick://direct/127.0.0.1:28418",
  "fingerprint": "bbbbbbbbbbbbbbbbbbbbbbbb",
  "hostname": "build-host",
  "os": "linux",
  "pubkey_hex": "aaaa",
  "runtime_mode": "portable_user",
  "temp_code": "ABCD2345",
  "vault_backend": "linux-file-vault"
}
)";

// Puts `result` into the reply as raw text without checking it, so a test can pass a record with a
// bad value or a missing field. The closing line feed ends the reply line.
std::string ok_reply(const std::string& result) {
  return R"({"id":1,"ok":true,"result":)" + result + "}\n";
}

// Changes the first occurrence only. `from` must be present: otherwise find gives npos and
// std::string::replace throws std::out_of_range, so a needle that no longer matches the record
// stops the test instead of leaving the text unedited.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A daemon stand-in: answers each connection with the scripted bytes after reading its request
// line, and records what it was sent.
class FakeDaemon {
 public:
  // After the request, `reply` sends the scripted bytes and closes, `endless` sends a long run of
  // bytes without a line feed, and `silent` sends nothing and keeps the connection open.
  enum class Action { reply, endless, silent };

  // The socket is bound and listening before the constructor returns, so a client started right
  // after it can connect even if the thread has not run yet. A failure throws before the thread
  // exists, which leaves nothing to join.
  explicit FakeDaemon(const fs::path& path) : path_(path) {
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed, which supplies the terminating zero after the copied bytes. The
    // path has to leave room for it in sun_path, 108 bytes on Linux; the longest one used here has
    // 104.
    std::memcpy(addr.sun_path, path.c_str(), path.string().size());
    const bool bound = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::listen(fd_.get(), 8) == 0;
    if (!bound) throw std::runtime_error("bind " + path.string() + ": " + std::strerror(errno));
    // Started last, because the loop uses the listening socket at once.
    thread_ = std::thread([this] { loop(); });
  }
  // The thread is joined before the members it uses are destroyed. It notices stop_ in readable(),
  // within about one poll timeout, even while it is holding a silent client.
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    ::unlink(path_.c_str());
  }

  // Holds for the connections that follow until the next call. Leaving out `action` sets it back
  // to `reply`. The loop picks the script up after it has read a request, so a call made while a
  // client is being served may or may not affect that client.
  void script(std::string reply, Action action = Action::reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    action_ = action;
  }
  // Returns a copy, so the caller can walk it without the lock. A request is stored before its
  // reply is sent; once a client has its reply, its request is in here.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false when stopping.
  bool readable(int fd) {
    // The 20 ms timeout exists so that stop_ is looked at regularly. poll also reports a hang-up
    // or an error without being asked, so true may mean that the next recv returns 0 or fails; the
    // callers handle both.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time. A silent client therefore keeps later ones waiting, and a
  // test that needs two such clients at once needs two daemons.
  void loop() {
    while (readable(fd_.get())) {
      // Closed at the end of the iteration, which is the end of stream the client sees after its
      // reply. With an empty scripted reply that close is the entire answer.
      base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::string request;
      char buf[256];
      // The request may arrive in pieces, so it is collected until a line feed. A client that
      // closes early, a receive error or a stop ends the collecting with what has come so far.
      while (request.find('\n') == std::string::npos && readable(conn.get())) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      Action action;
      {
        // The script is copied out under the lock and sent after it is released; otherwise
        // script() and requests() would wait for a slow client.
        std::lock_guard lock(mu_);
        // A connection that sent nothing is stored too, as an empty string, so the list also shows
        // clients that connected and left.
        requests_.push_back(request);
        reply = reply_;
        action = action_;
      }
      if (action == Action::reply) {
        send_all(conn.get(), reply);
      } else if (action == Action::endless) {
        // At most 64 chunks of 65536 bytes, 4194304 in total, which is four times the client's
        // limit of 1048576. The loop ends sooner when the client hangs up and send_all fails.
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 64 && send_all(conn.get(), chunk); ++i) {
        }
      } else {
        // Silent: holds the connection until the client gives up.
        while (readable(conn.get()) && ::recv(conn.get(), buf, sizeof buf, 0) > 0) {
        }
      }
    }
  }

  // send may take fewer bytes than offered, so the rest is offered again until nothing is left.
  // MSG_NOSIGNAL turns a client that has gone into a false return; without it SIGPIPE would end
  // the test process.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  fs::path path_;
  base::UniqueFd fd_;
  // Atomic because the destructor sets it while the thread reads it, without mu_.
  std::atomic<bool> stop_{false};
  // Guards reply_, action_ and requests_, which the test thread and the serving thread share.
  std::mutex mu_;
  std::string reply_;
  Action action_ = Action::reply;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Gives each test a fresh temporary folder with its home and runtime folders under it, so neither
// a daemon nor an identity of the user running the tests is picked up through them.
class DaemonCommandsTest : public ::testing::Test {
 protected:
  // Runs the program to its end and returns its status and output. The tests depend on these
  // variables: the default socket is expected at run/tarnwick/tarnwickd.sock and the data folder
  // at home/.local/share/Tarnwick, both under the temporary folder.
  ProcessResult run(std::vector<std::string> args) {
    test_support::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"SPDLOG_LEVEL", std::nullopt},
             {"HOME", (tmp / "home").string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", (tmp / "run").string()}};
    return test_support::run_process(TW_TARNWICK_CLI, o);
  }
  // The command against `socket` (--ipc-path).
  ProcessResult ask(const fs::path& socket, std::vector<std::string> args) {
    args.insert(args.end(), {"--ipc-path", socket.string()});
    return run(std::move(args));
  }

  // The full standard error of a failed `status`, with the cause indented below it. Comparing the
  // full text also catches any extra line, such as log output.
  std::string unreachable(const fs::path& socket, std::string_view cause) {
    return "Error: unable to reach tarnwickd at '" + socket.string() +
           "' (is tarnwickd running?)\n\nCaused by:\n    " + std::string(cause) + "\n";
  }

  test_support::TempDir tmp{"tw-cli-ipc"};
  // Initialised from tmp, so it must stay declared after it. Nothing exists at the path until a
  // test binds a FakeDaemon there.
  fs::path socket = tmp / "d.sock";
};

TEST_F(DaemonCommandsTest, StatusPrintsWhatTheDaemonAnswers) {
  FakeDaemon daemon(socket);
  struct Case {
    std::string name;
    std::string reply;
    bool json;
    int status;
    std::string out;
    std::string err;
  };
  const std::string trusted = replace(kStatus, "temp_or_permanent", "trusted_pubkey_only");
  // The console form decodes the record and so rejects a wrong type, range or missing field, while
  // --json prints whatever result arrived, null included. A column counts characters from 1: in
  // the trailing value case the first object takes 19, the space is 20, and the second brace is
  // reported at 21.
  const std::vector<Case> cases = {
      {"console", ok_reply(kStatus), false, 0, kStatusConsole, ""},
      {"json", ok_reply(kStatus), true, 0, kStatusPretty, ""},
      // Unknown keys in the reply and in the record, a reply id other than the request's, white
      // space around the line, no final line feed.
      {"extra keys",
       R"(  {"id":9,"x":[{"y":null}],"ok":true,"result":)" +
           replace(kStatus, "{", R"({"z":{"q":[1,2]},)") + "}  ",
       false, 0, kStatusConsole, ""},
      {"trusted console", ok_reply(trusted), false, 0,
       replace(kStatusConsole, "TempOrPermanent", "TrustedPubkeyOnly"), ""},
      {"trusted json", ok_reply(trusted), true, 0,
       replace(kStatusPretty, "temp_or_permanent", "trusted_pubkey_only"), ""},
      // --json prints what came, unvalidated.
      {"json unvalidated", ok_reply(R"({"b":null,"a":[1,{"d":1.5,"c":-1}]})"), true, 0,
       "{\n  \"a\": [\n    1,\n    {\n      \"c\": -1,\n      \"d\": 1.5\n    }\n  ],\n"
       "  \"b\": null\n}\n",
       ""},
      {"no result json",
       R"({"id":1,"ok":true})"
       "\n",
       true, 0, "null\n", ""},
      {"null result json",
       R"({"id":1,"ok":true,"result":null,"error":null})"
       "\n",
       true, 0, "null\n", ""},
      {"no result console",
       R"({"id":1,"ok":true})"
       "\n",
       false, 1, "", "Error: invalid type: null, expected struct DaemonStatus\n"},
      {"port 70000", ok_reply(replace(kStatus, "28418,", "70000,")), false, 1, "",
       "Error: invalid value: integer `70000`, expected u16\n"},
      {"negative count",
       ok_reply(replace(kStatus, "\"active_sessions\":0", "\"active_sessions\":-1")), false, 1, "",
       "Error: invalid value: integer `-1`, expected u64\n"},
      {"missing field", ok_reply(replace(kStatus, R"("temp_code":"ABCD2345",)", "")), false, 1, "",
       "Error: missing field `temp_code`\n"},
      {"error",
       R"({"id":1,"ok":false,"error":"not found: x"})"
       "\n",
       true, 1, "", "Error: daemon returned error: not found: x\n"},
      {"error without text",
       R"({"id":1,"ok":false})"
       "\n",
       false, 1, "", "Error: daemon returned error: unknown error\n"},
      {"trailing value",
       R"({"id":1,"ok":false} {"id":2,"ok":true})"
       "\n",
       false, 1, "",
       unreachable(socket, "serialization error: trailing characters at line 1 column 21")},
      {"blank line", "  \n", false, 1, "",
       unreachable(socket, "serialization error: EOF while parsing a value at line 1 column 0")},
      {"closed", "", true, 1, "", unreachable(socket, "IPC error: IPC server closed connection")},
      {"not utf-8", "{\"id\":1,\"ok\":false,\"error\":\"\xC3\"}\n", false, 1, "",
       unreachable(socket, "I/O error: stream did not contain valid UTF-8")},
  };
  // One daemon serves the whole table. The script is set before the program starts, and ask()
  // waits for it to end, so the reply cannot mix with that of another case.
  for (const Case& c : cases) {
    daemon.script(c.reply);
    std::vector<std::string> args{"status"};
    if (c.json) args.emplace_back("--json");
    const auto r = ask(socket, args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // Every run sent exactly the one 38-byte request line.
  const auto requests = daemon.requests();
  // As many requests as cases means that no failed reply made the program ask again.
  EXPECT_EQ(requests.size(), cases.size());
  for (const auto& request : requests) EXPECT_EQ(request, kStatusRequest);
  EXPECT_EQ(kStatusRequest.size(), 38u);
}

TEST_F(DaemonCommandsTest, StatusWithoutDaemonAndBadPaths) {
  const std::string default_path = (tmp / "run" / "tarnwick" / "tarnwickd.sock").string();
  // The runtime folder was never created, so the connect fails with a missing file. With --json
  // the failure is still plain text on standard error, and standard output stays empty.
  for (const bool json : {false, true}) {
    const auto r = json ? run({"status", "--json"}) : run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, unreachable(default_path, "I/O error: No such file or directory"));
  }
  // A socket file nobody listens on.
  const base::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string dead_path = (tmp / "dead.sock").string();
  std::memcpy(addr.sun_path, dead_path.data(), dead_path.size());
  // Bound but never listening: the socket file exists, so the kernel answers a connect with a
  // refusal rather than with a missing file.
  ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(ask(dead_path, {"status"}).err,
            unreachable(dead_path, "I/O error: Connection refused"));

  // 103 path bytes are served; at 104 nothing is attempted, though the kernel would take it.
  const std::string base = (tmp / "").string();
  // The name is padded to an exact total length. With a folder of 20 bytes including the final
  // slash, 83 letters make 103 and 84 make 104. The temporary folder's own path has to be shorter
  // than 103 bytes for the subtraction to hold.
  const fs::path p103 = base + std::string(103 - base.size(), 's');
  const fs::path p104 = base + std::string(104 - base.size(), 'l');
  FakeDaemon at103(p103);
  at103.script(ok_reply(kStatus));
  const auto served = ask(p103, {"status"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, kStatusConsole);
  // A daemon with a good reply really listens here, so the refusal can only come from the client's
  // own length check. The empty request list below confirms that it was not asked.
  FakeDaemon at104(p104);
  at104.script(ok_reply(kStatus));
  const auto refused = ask(p104, {"status"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, unreachable(p104, "I/O error: path must be shorter than SUN_LEN"));
  EXPECT_TRUE(at104.requests().empty());
}

TEST_F(DaemonCommandsTest, EndlessAndSilentDaemonsEndInTime) {
  FakeDaemon endless(tmp / "endless.sock");
  endless.script("", FakeDaemon::Action::endless);
  const auto big = ask(tmp / "endless.sock", {"status"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, unreachable(tmp / "endless.sock",
                                 "serialization error: IPC reply exceeds 1048576 byte limit"));

  // Both commands at once against daemons that never answer: status fails, diagnose reports an
  // unreachable daemon; neither waits past the client's limit.
  FakeDaemon silent_a(tmp / "a.sock");
  // A second daemon, because one FakeDaemon would serve these two clients one after the other.
  // Started together, the two programs also spend their waiting time side by side.
  FakeDaemon silent_b(tmp / "b.sock");
  silent_a.script("", FakeDaemon::Action::silent);
  silent_b.script("", FakeDaemon::Action::silent);
  auto options = [&](std::vector<std::string> args) {
    test_support::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"SPDLOG_LEVEL", std::nullopt}};
    o.stdin_data = "";
    return o;
  };
  test_support::Process status(TW_TARNWICK_CLI,
                               options({"status", "--ipc-path", (tmp / "a.sock").string()}));
  test_support::Process diagnose(
      TW_TARNWICK_CLI, options({"diagnose", "--json", "--ipc-path", (tmp / "b.sock").string()}));
  // The 60 s are the test's own upper bound against a hang. The limit under test is the client's
  // 10 s, which the error text names.
  EXPECT_EQ(status.wait(60s), 1);
  EXPECT_EQ(status.err(),
            unreachable(tmp / "a.sock", "IPC error: no reply from tarnwickd within 10 s"));
  EXPECT_EQ(diagnose.wait(60s), 0);
  EXPECT_NE(diagnose.out().find("\"daemon_reachable\": false"), std::string::npos);
}

// The daemon's socket owned by another user is not trusted, whatever it answers.
TEST_F(DaemonCommandsTest, StatusRefusesASocketOfAnotherUser) {
  // Taking on another uid in the child needs root, and the expected message names uid 0 as the
  // program's own user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as nobody";
  const fs::path shared = tmp / "shared";
  // The temporary folder is opened for passing through and this one for writing, so that the child
  // can create its socket here after it has given up root.
  fs::create_directory(shared);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const fs::path path = shared / "d.sock";
  // Tells the parent when the child is listening. Without it the program could start before the
  // socket exists and report a missing file instead of the wrong owner.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never returns into the test runner and
  // does not run the parent's cleanup, such as removing the temporary folder.
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first: once the uid is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::strlen(path.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(11);
    }
    (void)!::write(ready[1], "r", 1);
    // The reply is written without reading a request. A complete, valid status is thus on offer,
    // and the program has to refuse it for the peer's uid alone.
    const int conn = ::accept(fd, nullptr, nullptr);
    const std::string reply = ok_reply(kStatus);
    (void)!::write(conn, reply.data(), reply.size());
    char buf[64];
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  const auto r = ask(path, {"status"});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Something answered: the refusal says whose it is, not that tarnwickd may not be running.
  // As root, which reaches the socket and is refused only by whose it is: that user's run works.
  const struct passwd* account = ::getpwuid(65534);
  // Without an account name the hint uses sudo's `#uid` form, quoted because a shell would take a
  // bare # as the start of a comment.
  const std::string sudo_user = account != nullptr ? std::string(account->pw_name) : "'#65534'";
  EXPECT_EQ(r.err, "Error: refusing the control socket at '" + path.string() +
                       "': it is served by another user, " + base::owner_text(65534) +
                       "; run the command as that user (sudo -u " + sudo_user +
                       "); it is refused as any other user, root included\n\nCaused "
                       "by:\n    IPC unauthorized peer: peer uid 65534 does not match expected "
                       "uid 0\n");
}

// The members of a pretty-printed object at the first level, in order.
std::vector<std::string> top_keys(const std::string& json) {
  std::vector<std::string> keys;
  // Exactly two spaces before the quote mark the first level; deeper members are indented further
  // and do not match. Names made of anything but lower-case letters and underscores would be
  // passed over.
  static const std::regex key(R"re(^  "([a-z_]+)":)re");
  std::istringstream in(json);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, key)) keys.push_back(m[1]);
  }
  return keys;
}

// Returns the raw JSON text after the key at the first level, without the trailing comma. Strings
// keep their quotes, so a null gives `null` and a string gives `"linux"` with its quotes. A value
// that spans lines gives just its first line. A missing key gives `<absent>`, which cannot be
// confused with null.
std::string member(const std::string& json, const std::string& key) {
  const std::regex re("\n  \"" + key + "\": ([^\n]*?),?\n");
  std::smatch m;
  return std::regex_search(json, m, re) ? m[1].str() : "<absent>";
}

// An ordinary user asking about root's daemon is told whose the socket is (or the folder it is
// in), not asked whether tarnwickd runs: it may well run, as root's system daemon.
TEST_F(DaemonCommandsTest, AnOrdinaryUserIsToldTheSocketIsAnotherUsers) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to ask as another user";
  }
  ::chmod(tmp.path().c_str(), 0755);
  // Two ways to be shut out. In `open` the user can see the socket but its mode 0600 refuses the
  // connect; in `closed` the folder's mode 0700 already stops the user, so the message has to name
  // the folder.
  const fs::path open = tmp / "open";
  const fs::path closed = tmp / "closed";
  fs::create_directory(open);
  fs::create_directory(closed);
  ::chmod(open.c_str(), 0755);
  ::chmod(closed.c_str(), 0700);
  FakeDaemon in_open(open / "d.sock");
  FakeDaemon in_closed(closed / "d.sock");
  ::chmod((open / "d.sock").c_str(), 0600);
  // setpriv drops to uid and gid 65534 without extra groups and then runs the program, so the
  // kernel's own permission checks apply. Everything after `--` belongs to the program.
  const auto as_nobody_run = [&](std::vector<std::string> args) {
    test_support::ProcessOptions o;
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TW_TARNWICK_CLI};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"SPDLOG_LEVEL", std::nullopt}, {"HOME", "/nonexistent"}};
    return test_support::run_process("/usr/bin/setpriv", o);
  };
  const auto as_nobody = [&](const fs::path& path) {
    return as_nobody_run({"status", "--ipc-path", path.string()});
  };
  // The build folder may be closed to this user. That says nothing about the messages under test,
  // so the test is skipped then rather than failed.
  const auto version = as_nobody_run({"--version"});
  if (version.status != 0) GTEST_SKIP() << "nobody cannot run the built program: " << version.err;
  const std::string then =
      "; run the command as root (sudo)\n\nCaused by:\n    I/O error: "
      "Permission denied\n";
  const auto socket_refused = as_nobody(open / "d.sock");
  EXPECT_EQ(socket_refused.status, 1);
  EXPECT_EQ(socket_refused.err, "Error: cannot use the control socket at '" +
                                    (open / "d.sock").string() +
                                    "': it belongs to another user, root (uid 0)" + then);
  const auto folder_refused = as_nobody(closed / "d.sock");
  EXPECT_EQ(folder_refused.status, 1);
  EXPECT_EQ(folder_refused.err, "Error: cannot use the control socket at '" +
                                    (closed / "d.sock").string() + "': its folder " +
                                    closed.string() + " belongs to another user, root (uid 0)" +
                                    then);
  // A third user's socket: only that user gets an answer (root's run of the program refuses a
  // daemon that is neither root's nor its own), so that is what the refusal says.
  FakeDaemon of_another(open / "theirs.sock");
  // Only the file changes hands; the listener is still this root process. The owner and mode of
  // the file decide who may connect, so this is enough to play a third user's daemon.
  ASSERT_EQ(::chown((open / "theirs.sock").c_str(), 65533, 65533), 0);
  ::chmod((open / "theirs.sock").c_str(), 0600);
  const struct passwd* account = ::getpwuid(65533);
  const std::string sudo_user = account != nullptr ? std::string(account->pw_name) : "'#65533'";
  const auto theirs_refused = as_nobody(open / "theirs.sock");
  EXPECT_EQ(theirs_refused.status, 1);
  EXPECT_EQ(theirs_refused.err,
            "Error: cannot use the control socket at '" + (open / "theirs.sock").string() +
                "': it belongs to another user, " + base::owner_text(65533) +
                "; run the command as that user (sudo -u " + sudo_user +
                "); it is refused as any other user, root included\n\nCaused by:\n    I/O "
                "error: Permission denied\n");
  EXPECT_TRUE(of_another.requests().empty());
  // diagnose finds the same, as a finding of its own: no "daemon offline", no identity of a
  // folder of this user's shown in its place.
  const auto diagnosed = as_nobody_run({"diagnose", "--ipc-path", (closed / "d.sock").string()});
  // `diagnose` succeeds where `status` fails, because a refused socket is one of its findings and
  // is printed as a line of the report.
  EXPECT_EQ(diagnosed.status, 0) << diagnosed.err;
  EXPECT_NE(diagnosed.out.find("  Device ID         : - (daemon_of_another_user)\n"),
            std::string::npos)
      << diagnosed.out;
  EXPECT_NE(diagnosed.out.find("  IPC Refused       : cannot use the control socket at '" +
                               (closed / "d.sock").string() + "': its folder " + closed.string() +
                               " belongs to another user, root (uid 0); run the command as root "
                               "(sudo)\n"),
            std::string::npos)
      << diagnosed.out;
  EXPECT_EQ(diagnosed.out.find("Data Folder"), std::string::npos) << diagnosed.out;
  const auto diagnosed_json =
      as_nobody_run({"diagnose", "--json", "--ipc-path", (open / "d.sock").string()});
  EXPECT_EQ(member(diagnosed_json.out, "identity_source"), "\"daemon_of_another_user\"");
  EXPECT_EQ(member(diagnosed_json.out, "data_dir"), "null");
  EXPECT_NE(member(diagnosed_json.out, "ipc_refused").find("it belongs to another user, root"),
            std::string::npos)
      << diagnosed_json.out;
  // The refused runs left no request behind, so none of the messages above can have come from an
  // answer of these daemons.
  EXPECT_TRUE(in_open.requests().empty());
  EXPECT_TRUE(in_closed.requests().empty());
  // Nothing at the path, in a folder this user may look into: whether tarnwickd runs is the
  // question.
  const auto missing = as_nobody(open / "none.sock");
  EXPECT_EQ(missing.err, unreachable(open / "none.sock", "I/O error: No such file or directory"));
}

// The control-socket server of the daemon library, answering get_status with a test status.
class StatusOperations : public daemon::IpcOperations {
 public:
  // Answers any method but GetStatus with a not-found error. The record is handed over as raw
  // JSON, so the program has to print the same text as with the scripted daemon.
  base::Task<daemon::IpcOperationResult> dispatch(daemon::IpcMethod method) override {
    if (!std::holds_alternative<daemon::ipc::GetStatus>(method)) {
      co_return std::unexpected(engine::DaemonError::not_found("operation"));
    }
    co_return protocol::json::RawJson{kStatus};
  }
};

TEST_F(DaemonCommandsTest, StatusAndDiagnoseAgainstTheControlServer) {
  boost::asio::io_context io;
  // Keeps io.run() from returning while the server has nothing pending, as before it is bound.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto server = daemon::IpcServer::bind_unix(io.get_executor(), tmp / "srv" / "tarnwickd.sock",
                                             std::make_shared<StatusOperations>());
  ASSERT_TRUE(server) << server.error().message();
  const fs::path path = tmp / "srv" / "tarnwickd.sock";
  const auto status = ask(path, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, kStatusConsole);
  const auto diagnose = ask(path, {"diagnose"});
  EXPECT_EQ(diagnose.status, 0) << diagnose.err;
  EXPECT_NE(diagnose.out.find("  Device ID         : 123 456 789 (running_daemon)\n"),
            std::string::npos)
      << diagnose.out;
  // The order matters: the server is stopped, then the guard is released so that run() can return,
  // and then the thread is joined. With the guard still held, the join would never end.
  server->shutdown();
  work.reset();
  runner.join();
}

// ---- diagnose ----

// With no daemon answering, the identity stored in the daemon's data folder, named with the folder
// it comes from, and shown as an id only while a program serves that folder: an id nothing serves
// is no host's, and a person could hand it out.
TEST_F(DaemonCommandsTest, DiagnoseWithoutDaemonReadsTheStoredIdentity) {
  const fs::path missing = tmp / "none.sock";
  // Follows from the HOME that run() sets. The test writes the identity here itself, so the path
  // must be the one the program works out.
  const fs::path data = tmp / "home" / ".local" / "share" / "Tarnwick";
  // No identity stored yet: said so, and nothing is created.
  const auto none = ask(missing, {"diagnose", "--json"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "");
  // The full list is compared, so a member that is added, dropped or renamed fails here. The names
  // come sorted, as in the JSON output of `status`.
  EXPECT_EQ(top_keys(none.out),
            (std::vector<std::string>{
                "can_control_uac_and_lockscreen", "daemon_reachable", "data_dir",
                "default_direct_port", "default_direct_port_available", "device_id", "fingerprint",
                "hostname", "identity_source", "ipc_endpoint", "ipc_refused", "loopback_bind_ok",
                "os", "permissions", "runtime_mode", "service_installed"}));
  EXPECT_EQ(member(none.out, "identity_source"), "\"no_stored_identity_daemon_offline\"");
  EXPECT_EQ(member(none.out, "data_dir"), "\"" + data.string() + "\"");
  EXPECT_EQ(member(none.out, "device_id"), "null");
  EXPECT_EQ(member(none.out, "fingerprint"), "null");
  EXPECT_EQ(member(none.out, "ipc_refused"), "null");
  EXPECT_EQ(member(none.out, "daemon_reachable"), "false");
  EXPECT_EQ(member(none.out, "runtime_mode"), "\"portable_user\"");
  EXPECT_EQ(member(none.out, "os"), "\"linux\"");
  EXPECT_EQ(member(none.out, "default_direct_port"), "28418");
  EXPECT_EQ(member(none.out, "loopback_bind_ok"), "true");
  EXPECT_EQ(member(none.out, "ipc_endpoint"), "\"" + missing.string() + "\"");
  EXPECT_NE(none.out.find("      \"granted_hint\": null,\n      \"guidance\": "),
            std::string::npos);
  // Asking must not leave a trace: a data folder created by `diagnose` would look like that of a
  // daemon that has run.
  EXPECT_FALSE(fs::exists(data));

  // An identity stored, and no program serving the folder: the folder is named with the id it
  // holds, and no id is shown as the host's.
  auto keys = engine::live::load_or_create_identity(data, false);
  ASSERT_TRUE(keys) << keys.error().message();
  const std::string id = keys->device_id().formatted();
  const auto idle = ask(missing, {"diagnose", "--json"});
  ASSERT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(member(idle.out, "identity_source"), "\"stored_identity_not_served\"");
  EXPECT_EQ(member(idle.out, "device_id"), "null");
  EXPECT_EQ(member(idle.out, "fingerprint"), "null");
  const auto idle_console = ask(missing, {"diagnose"});
  EXPECT_NE(idle_console.out.find("  Device ID         : - (stored_identity_not_served)\n"
                                  "  Ed25519 FP        : -\n"
                                  "  Data Folder       : " +
                                  data.string() + " (holds device id " + id +
                                  ", which no host answers to: no program serves this folder)\n"),
            std::string::npos)
      << idle_console.out;

  // A program serving the folder (the lock is this test's): its id, the same on every run.
  {
    // Held by the test process itself, which is why the console text below names this process id.
    // The lock lives as long as the block, so the broken-key run after it finds the folder
    // unserved.
    auto lock = engine::DataFolderLock::acquire(data, "tarnwick-app");
    ASSERT_TRUE(lock) << lock.error();
    // Twice, to show that reading the identity does not replace it.
    for (int run = 0; run < 2; ++run) {
      const auto r = ask(missing, {"diagnose", "--json"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(member(r.out, "identity_source"), "\"stored_identity_served_by_other_program\"");
      EXPECT_EQ(member(r.out, "device_id"), "\"" + id + "\"");
      EXPECT_EQ(member(r.out, "fingerprint"), "\"" + keys->fingerprint() + "\"");
      EXPECT_EQ(member(r.out, "data_dir"), "\"" + data.string() + "\"");
    }
    const auto console = ask(missing, {"diagnose"});
    ASSERT_EQ(console.status, 0);
    // The whole output has to match, so no line can be added or lost. Literal parentheses are
    // escaped; the paths go in as they are and must not contain characters special to a regex,
    // apart from dots, which match themselves too. The last line allows both outcomes because the
    // port may be in use on this machine.
    const std::regex block(
        "Tarnwick Diagnostics\n"
        "  Hostname          : [^\n]+\n"
        "  OS                : Linux\n"
        "  Device ID         : " +
        id +
        " \\(stored_identity_served_by_other_program\\)\n"
        "  Ed25519 FP        : " +
        keys->fingerprint() +
        "\n"
        "  Data Folder       : " +
        data.string() + " \\(served by tarnwick-app \\(pid " + std::to_string(::getpid()) +
        "\\), which answers to this id\\)\n"
        "  Runtime Mode      : user\n"
        "  IPC Endpoint      : " +
        missing.string() +
        " \\(reachable=false\\)\n"
        "  Loopback Bind     : OK\n"
        "  Direct UDP 28418  : (available|in use \\(daemon listening or occupied\\))\n");
    EXPECT_TRUE(std::regex_match(console.out, block)) << console.out;
  }

  // A file that is not a key is reported, never replaced.
  { std::ofstream(data / "identity.pk8", std::ios::trunc) << "not a key"; }
  const auto broken = ask(missing, {"diagnose"});
  ASSERT_EQ(broken.status, 0) << broken.err;
  EXPECT_NE(
      broken.out.find("  Device ID         : - (stored_identity_unreadable_daemon_offline)\n"),
      std::string::npos)
      << broken.out;
  // The file is read back because a program that made a new key in place of the bad one would lose
  // the stored identity for good.
  std::ifstream kept(data / "identity.pk8");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a key");
}

TEST_F(DaemonCommandsTest, DiagnoseWithADaemon) {
  FakeDaemon daemon(socket);
  // The id is formatted here, not taken from the daemon's own formatted field.
  daemon.script(ok_reply(replace(kStatus, "\"123 456 789\"", "\"elsewhere\"")));
  const auto r = ask(socket, {"diagnose", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(member(r.out, "identity_source"), "\"running_daemon\"");
  EXPECT_EQ(member(r.out, "daemon_reachable"), "true");
  EXPECT_EQ(member(r.out, "device_id"), "\"123 456 789\"");
  EXPECT_EQ(member(r.out, "fingerprint"), "\"bbbbbbbbbbbbbbbbbbbbbbbb\"");
  EXPECT_EQ(member(r.out, "ipc_endpoint"), "\"" + socket.string() + "\"");

  // An id that is not nine digits is shown as it came; the command still completes.
  daemon.script(ok_reply(replace(kStatus, "\"123456789\"", "\"12345\"")));
  // There is no nine-digit grouping to apply to `12345`, so it is expected unchanged, and the
  // daemon still counts as reachable.
  const auto short_id = ask(socket, {"diagnose"});
  ASSERT_EQ(short_id.status, 0);
  EXPECT_NE(short_id.out.find("  Device ID         : 12345 (running_daemon)\n"), std::string::npos);
  EXPECT_NE(short_id.out.find("(reachable=true)\n"), std::string::npos);

  // Anything short of a status record counts as no daemon.
  for (const std::string& reply :
       {std::string(R"({"id":1,"ok":false,"error":"x"})"
                    "\n"),
        std::string(R"({"id":1,"ok":true})"
                    "\n"),
        ok_reply(replace(kStatus, "28418,", "70000,")), std::string("\xFF\n"), std::string()}) {
    // In turn: an error reply, a reply without a result, a port beyond 65535, bytes that are not
    // UTF-8, and a close without a word. The stored identity is then looked for, and this test's
    // home folder has none, hence the expected source.
    daemon.script(reply);
    const auto offline = ask(socket, {"diagnose", "--json"});
    EXPECT_EQ(offline.status, 0);
    EXPECT_EQ(member(offline.out, "identity_source"), "\"no_stored_identity_daemon_offline\"")
        << reply;
    EXPECT_EQ(member(offline.out, "runtime_mode"), "\"portable_user\"");
  }
}

TEST_F(DaemonCommandsTest, DiagnoseSeesTheDirectPortTaken) {
  // Held here (or by whatever already holds it): either way the port is not free.
  boost::asio::io_context io;
  // Has to live until both runs are over, since closing it would free the port. The calls take an
  // error code because a bind to a port already in use would otherwise throw, and that case suits
  // the test just as well.
  boost::asio::ip::udp::socket holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::udp::v4(), ec);
  holder.bind({boost::asio::ip::address_v4::loopback(), 28418}, ec);
  const auto json = ask(tmp / "none.sock", {"diagnose", "--json"});
  EXPECT_EQ(member(json.out, "default_direct_port_available"), "false");
  const auto console = ask(tmp / "none.sock", {"diagnose"});
  EXPECT_NE(console.out.find("  Direct UDP 28418  : in use (daemon listening or occupied)\n"),
            std::string::npos)
      << console.out;
}

TEST_F(DaemonCommandsTest, DiagnoseFindsThePortFreeInAPrivateNetwork) {
  // A fresh network namespace has nothing on 28418; the program runs inside one.
  test_support::ProcessOptions check;
  // -r maps the user to root in a new user namespace and -n gives a new network namespace, where
  // the loopback device starts out down. Some systems forbid this, so it is tried first and the
  // test is skipped if it fails.
  check.args = {"-rn", "/bin/sh", "-c", "ip link set lo up"};
  const auto probe = test_support::run_process("/usr/bin/unshare", check);
  if (probe.status != 0) GTEST_SKIP() << "no private network namespace here: " << probe.err;
  test_support::ProcessOptions o;
  // The program and the socket path reach the shell as $0 and $1, so their characters need no
  // quoting inside the script. exec puts the program in the shell's place, which makes the exit
  // status checked below its own.
  o.args = {"-rn",
            "/bin/sh",
            "-c",
            "ip link set lo up && exec \"$0\" diagnose --ipc-path \"$1\"",
            TW_TARNWICK_CLI,
            (tmp / "none.sock").string()};
  o.env = {{"SPDLOG_LEVEL", std::nullopt}};
  const auto r = test_support::run_process("/usr/bin/unshare", o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Loopback Bind     : OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Direct UDP 28418  : available\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnwick::cli
