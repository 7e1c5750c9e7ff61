// tarnwickd's frame: the error report, the command line, the start-up checks in order, the
// secrets named by options and the shutdown signal; the program is run as a real process.
#include "daemon/startup.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "base/private_folder.hpp"
#include "daemon/ipc_server.hpp"
#include "daemon/ipc_test_client.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/testing.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessOptions;
using test_support::run_process;
using test_support::TempDir;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ProgramErrorReport, OneCauseIndentedSeveralNumbered) {
  EXPECT_EQ(ProgramError("no socket").report(), "Error: no socket\n");
  EXPECT_EQ(ProgramError::wrap("could not start", ProgramError("bind failed")).report(),
            "Error: could not start\n\nCaused by:\n    bind failed\n");
  const auto inner = ProgramError("bind failed", {"address in use\nsecond line", "os error 98"});
  EXPECT_EQ(ProgramError::wrap("could not start", inner).report(),
            "Error: could not start\n\nCaused by:\n"
            "    0: bind failed\n"
            "    1: address in use\n"
            "       second line\n"
            "    2: os error 98\n");
  EXPECT_EQ(ProgramError("top", {"one\ntwo"}).report(),
            "Error: top\n\nCaused by:\n    one\n    two\n");
  const auto io = ProgramError::from(
      services::ServiceError::io(std::make_error_code(std::errc::permission_denied), "denied"));
  EXPECT_EQ(io.report(), "Error: I/O error: denied\n\nCaused by:\n    denied\n");
}

TEST(DaemonArgs, DefaultsAliasesAndRepeatedRules) {
  auto parse = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "tarnwickd");
    auto r = parse_daemon_args(argv);
    EXPECT_TRUE(std::holds_alternative<Args>(r)) << std::get<cmdline::Exit>(r).text;
    return std::get<Args>(r);
  };
  const Args none = parse({});
  EXPECT_EQ(none.listen_port, 28418);
  EXPECT_FALSE(none.portable || none.service || none.headless_host || none.generate_unattended ||
               none.allow_lan_bastion || none.disable_temp_code);
  EXPECT_FALSE(none.hub_mode || none.tunnel_scope || none.ipc_path || none.data_dir);
  EXPECT_TRUE(none.tunnel_allowlist.empty());

  EXPECT_EQ(parse({"--ipc-socket", "/run/x.sock"}).ipc_path, "/run/x.sock");
  EXPECT_EQ(parse({"--ipc-path=/run/y.sock"}).ipc_path, "/run/y.sock");
  EXPECT_EQ(parse({"--hub-import", "u1"}).p2p_uri, "u1");
  EXPECT_EQ(parse({"--server-import", "u2"}).p2p_uri, "u2");
  EXPECT_EQ(parse({"--tunnel-allow", "a:1", "--allowlist", "b:2,c:3"}).tunnel_allowlist,
            (std::vector<std::string>{"a:1", "b:2,c:3"}));
  for (const auto& [text, mode] :
       std::vector<std::pair<std::string, HubModeArg>>{{"official", HubModeArg::builtin},
                                                       {"built_in", HubModeArg::builtin},
                                                       {"custom", HubModeArg::self_hosted},
                                                       {"self_hosted", HubModeArg::self_hosted},
                                                       {"direct-only", HubModeArg::direct},
                                                       {"direct_only", HubModeArg::direct}}) {
    EXPECT_EQ(parse({"--hub-mode", text}).hub_mode, mode) << text;
  }
  EXPECT_EQ(parse({"--listen-port", "0"}).listen_port, 0);
  EXPECT_EQ(parse({"--listen-port", "+80"}).listen_port, 80);
  EXPECT_TRUE(parse({"--service"}).service);
  EXPECT_EQ(parse({"--data-dir", "/d\xff"}).data_dir, fs::path("/d\xff"));
}

class Daemon : public ::testing::Test {
 protected:
  // A home of its own, so that nothing the daemon might create lands outside it.
  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", home_.path().string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt}};
    return o;
  }
  test_support::ProcessResult run(std::vector<std::string> args,
                                  std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o = options(std::move(args));
    for (auto& [k, v] : env) o.env[k] = v;
    return run_process(TW_TARNWICKD, o);
  }
  bool home_empty() const { return fs::is_empty(home_.path()); }

  TempDir home_{"tw-daemon-home"};
};

TEST_F(Daemon, HelpAndVersionOnStandardOutput) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(
      "Tarnwick background daemon (systemd service / systemd user unit / Linux Headless / "
      "Portable)\n\nUsage: tarnwickd [OPTIONS]\n\nOptions:\n"));
  for (const char* shown : {"--listen-port <LISTEN_PORT>", "[default: 28418]",
                            "[possible values: builtin, self-hosted, direct]",
                            "[possible values: loopback, lan, allowlist]", "--tunnel-allow <RULE>",
                            "--access-key-env <ENV_VAR>", "-h, --help", "-V, --version"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"--service", "ipc-socket", "hub-import", "server-import",
                             "--allowlist", "official", "custom", "direct_only", "built_in"}) {
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(run({"-h"}).out, help.out);
  // The passcode as it is, and no other platform's facilities, in every help text on Linux.
  EXPECT_NE(help.out.find("unattended access passcode (at least 8 characters; a generated one has "
                          "16;"),
            std::string::npos)
      << help.out;
  const std::regex foreign("Windows|Named Pipe|macOS|LaunchDaemon|9-digit (access )?passcode",
                           std::regex::icase);
  EXPECT_FALSE(std::regex_search(help.out, foreign)) << help.out;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"serve-headless", "--help"},
                                             {"status", "--help"},
                                             {"diagnose", "--help"},
                                             {"parse", "--help"},
                                             {"forward", "--help"},
                                             {"direct", "--help"},
                                             {"wol", "--help"},
                                             {"update", "--help"}}) {
    ProcessOptions o = options(args);
    const auto cli = run_process(TW_TARNWICK_CLI, o);
    EXPECT_EQ(cli.status, 0) << args[0] << cli.err;
    EXPECT_FALSE(std::regex_search(cli.out, foreign)) << cli.out;
  }
  const auto version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarnwickd 0.8.1\n");
  EXPECT_EQ(run({"--version"}).out, "tarnwickd 0.8.1\n");

  // The usage line names the program as it was started.
  ProcessOptions renamed = options({"--bogus"});
  renamed.argv0 = "/opt/x/my-daemon";
  renamed.stdin_data = "";
  const auto r = run_process(TW_TARNWICKD, renamed);
  EXPECT_NE(r.err.find("\nUsage: my-daemon [OPTIONS]\n"), std::string::npos) << r.err;
  EXPECT_TRUE(home_empty());
}

TEST_F(Daemon, RejectedCommandLinesExitTwoWithTheParsersWords) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string more = {};
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"--portabel"},
       "error: unexpected argument '--portabel' found",
       "\n  tip: a similar argument exists: '--portable'\n"},
      {{"extra"}, "error: unexpected argument 'extra' found"},
      {{"--listen-port"},
       "error: a value is required for '--listen-port <LISTEN_PORT>' but none "
       "was supplied"},
      {{"--listen-port", "65536"},
       "error: invalid value '65536' for '--listen-port <LISTEN_PORT>': 65536 is not in 0..=65535"},
      {{"--listen-port", "-1"},
       "error: invalid value '-1' for '--listen-port <LISTEN_PORT>': -1 is not in 0..=65535"},
      {{"--listen-port=abc"},
       "error: invalid value 'abc' for '--listen-port <LISTEN_PORT>': invalid digit found in "
       "string"},
      {{"--hub-mode", "Builtin"},
       "error: invalid value 'Builtin' for '--hub-mode <HUB_MODE>'",
       "\n  [possible values: builtin, self-hosted, direct]\n\n  tip: a similar value exists: "
       "'builtin'\n"},
      {{"--tunnel-scope", "LAN"},
       "error: invalid value 'LAN' for '--tunnel-scope <TUNNEL_SCOPE>'",
       "\n  [possible values: loopback, lan, allowlist]\n"},
      {{"--portable", "--portable"},
       "error: the argument '--portable' cannot be used multiple times"},
      {{"--ipc-path", "a", "--ipc-socket", "b"},
       "error: the argument '--ipc-path <IPC_PATH>' cannot be used multiple times"},
      {{"--portable=true"},
       "error: unexpected value 'true' for '--portable' found; no more were expected"},
      {{"--p2p-uri", "tarnwick://\xff"},
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--service", "--headless-host", "-x"}, "error: unexpected argument '-x' found"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err), c.first_line);
    EXPECT_NE(r.err.find(c.more), std::string::npos) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("\n\nUsage: tarnwickd [OPTIONS]\n\nFor more information, try "
                        "'--help'.\n"))
        << r.err;
  }
  std::vector<std::string> many(3000, "--tunnel-allow=x:1");
  many.push_back("--nope");
  EXPECT_EQ(run(many).status, 2);
  EXPECT_TRUE(home_empty());
}

TEST_F(Daemon, CrossOptionChecksRunInOrderBeforeAnythingIsCreated) {
  const std::string redline =
      "Error: security redline: do not embed `ak=` access key inside `--p2p-uri` process argv; "
      "remove `&ak=...` from the URI and supply it via `--access-key-env <ENV_VAR>` instead\n";
  const std::string import = "grellin://node/import?host=h.example:28416&key=abc";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--unattended-passcode-env", "V", "--generate-unattended", "--tunnel-scope", "lan"},
       "Error: --unattended-passcode-env and --generate-unattended cannot be used together\n"},
      {{"--tunnel-scope", "lan", "--tunnel-allow", "x:1"},
       "Error: --tunnel-scope lan requires explicit --allow-lan-bastion confirmation\n"},
      {{"--allow-lan-bastion"},
       "Error: --allow-lan-bastion can only be used together with --tunnel-scope lan\n"},
      {{"--allow-lan-bastion", "--tunnel-scope", "loopback"},
       "Error: --allow-lan-bastion can only be used together with --tunnel-scope lan\n"},
      {{"--tunnel-allow", "x:1", "--access-key-env", "K"},
       "Error: --tunnel-allow / --allowlist requires --tunnel-scope allowlist\n"},
      {{"--allowlist", "x:1", "--tunnel-scope", "loopback"},
       "Error: --tunnel-allow / --allowlist requires --tunnel-scope allowlist\n"},
      // The variable is not looked at before the check refuses.
      {{"--access-key-env", "UNSET_TW_VAR"}, "Error: --access-key-env requires --p2p-uri\n"},
      {{"--p2p-uri", import + "&ak=x"}, redline},
      {{"--p2p-uri", import + "&AK=x"}, redline},
      {{"--p2p-uri", import + "& Ak = x"}, redline},
      {{"--p2p-uri", import + "&access_key=x"}, redline},
      {{"--p2p-uri", "not a link?x=1&ACCESS_KEY=%20"}, redline},
  };
  // A command line refused, like the parser's refusals: the units do not restart on it.
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(home_empty());
  // Accepted by every check: an import link that does not check out then ends the run before the
  // engine starts (a command line refused as well); so does, for the others, a control socket's
  // path too long to bind.
  TempDir data("tw-daemon-data");
  const std::string long_path = "/tmp/" + std::string(120, 's');
  for (auto args :
       std::vector<std::vector<std::string>>{{"--p2p-uri", import + "&ak="},
                                             {"--p2p-uri", import + "&ak"},
                                             {"--p2p-uri", import + "&akey=x"},
                                             {"--p2p-uri", "grellin://node/import"},
                                             {"--p2p-uri", "notauri"},
                                             {"--tunnel-scope", "lan", "--allow-lan-bastion"},
                                             {"--tunnel-scope", "allowlist"}}) {
    const bool import = args[0] == "--p2p-uri";
    const std::string first = args[1];
    const std::string ipc = import ? (data.path() / "d.sock").string() : long_path;
    for (const std::string& more :
         {std::string("--data-dir"), data.path().string(), std::string("--listen-port"),
          std::string("0"), std::string("--hub-mode"), std::string("direct"),
          std::string("--ipc-path"), ipc}) {
      args.push_back(more);
    }
    const auto r = run(args);
    // A link that does not check out is 2; a socket path a restart cannot mend, 78.
    EXPECT_EQ(r.status, import ? 2 : 78) << first;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << first << r.err;
    for (const auto& c : cases) EXPECT_NE(r.err, c.err) << first;
    if (!import) {
      EXPECT_EQ(r.err, "Error: control socket path " + long_path +
                           " is 125 bytes long; a Unix socket path may have at most 103 bytes\n");
    }
    EXPECT_EQ(r.out.find("Tarnwick LiveRemoteEngine started"), std::string::npos) << first << r.out;
  }
}

TEST_F(Daemon, SecretsFromNamedVariables) {
  const std::string import = "grellin://node/import?host=h.example:28416&key=abc";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--unattended-passcode-env", "   "},
       {},
       "Error: --unattended-passcode-env requires a non-empty environment variable name\n"},
      {{"--unattended-passcode-env", " TW_PASS\t"},
       {{"TW_PASS", std::nullopt}},
       "Error: environment variable 'TW_PASS' specified by --unattended-passcode-env is not set\n"},
      {{"--unattended-passcode-env", "TW_PASS"},
       {{"TW_PASS", " \t "}},
       "Error: environment variable 'TW_PASS' specified by --unattended-passcode-env is empty\n"},
      {{"--unattended-passcode-env", "TW_PASS"},
       {{"TW_PASS", "\xff\xfe"}},
       "Error: environment variable 'TW_PASS' specified by --unattended-passcode-env is not set\n"},
      {{"--unattended-passcode-env", "TW_PASS=x"},
       {{"TW_PASS", "x=y"}},
       "Error: environment variable 'TW_PASS=x' specified by --unattended-passcode-env is not "
       "set\n"},
      // Both unusable: only the access key is reported.
      {{"--p2p-uri", import, "--access-key-env", "TW_AK", "--unattended-passcode-env", "TW_PASS"},
       {{"TW_AK", ""}, {"TW_PASS", std::nullopt}},
       "Error: environment variable 'TW_AK' specified by --access-key-env is empty\n"},
  };
  // A setting a restart cannot mend: the units' RestartPreventExitStatus names the status.
  for (const auto& c : cases) {
    const auto r = run(c.args, c.env);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(home_empty());
  // A passcode the rules refuse (what a service's environment file may hold) ends the run before
  // the engine starts or anything is stored, naming the variable.
  TempDir data("tw-daemon-data");
  const std::vector<std::pair<std::string, std::string>> weak_cases = {
      {"  s3cret  ", "unattended passcode must be at least 8 characters"},
      {"aaaaaaaaaa", "unattended passcode must not consist of a single repeated character"},
  };
  for (const auto& [value, why] : weak_cases) {
    const auto weak =
        run({"--unattended-passcode-env", "TW_PASS", "--data-dir", (data.path() / "d").string(),
             "--listen-port", "0", "--hub-mode", "direct"},
            {{"TW_PASS", value}});
    EXPECT_EQ(weak.status, 78);
    EXPECT_EQ(weak.err, "Error: invalid unattended passcode in environment variable 'TW_PASS': " +
                            why + "\n");
    EXPECT_EQ(weak.out.find("LiveRemoteEngine started"), std::string::npos) << weak.out;
    EXPECT_EQ(weak.out.find(value), std::string::npos);
    EXPECT_FALSE(fs::exists(data.path() / "d")) << "something was stored";
  }
  EXPECT_TRUE(home_empty());
}

TEST(ReadNamedEnvSecret, TrimsTheValue) {
  ::setenv("TW_TEST_SECRET", "\u3000 value with inner space \n", 1);
  auto s = read_named_env_secret(" TW_TEST_SECRET ", "--x");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->str(), "value with inner space");
  // Read once, the variable is gone: nothing started later inherits it.
  EXPECT_EQ(std::getenv("TW_TEST_SECRET"), nullptr);
  auto again = read_named_env_secret("TW_TEST_SECRET", "--x");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "environment variable 'TW_TEST_SECRET' specified by --x is not set");
}

TEST(DefaultIpcEndpoint, RuntimeFolderElseDataFolderElseTemporaryFolder) {
  struct Case {
    std::optional<std::string> runtime, data, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/run/user/7", "/d", "/h", "/run/user/7/tarnwick/tarnwickd.sock"},
      {"relative", "/d", "/h", "/d/Tarnwick/tarnwickd.sock"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/Tarnwick/tarnwickd.sock"},
      {std::nullopt, std::nullopt, std::nullopt,
       (fs::temp_directory_path() / "tarnwick/tarnwickd.sock").string()},
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const auto saved_home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  for (const auto& c : cases) {
    set("XDG_RUNTIME_DIR", c.runtime);
    set("XDG_DATA_HOME", c.data);
    set("HOME", c.home);
    EXPECT_EQ(default_ipc_endpoint(), c.expected);
  }
  set("XDG_RUNTIME_DIR", std::nullopt);
  set("XDG_DATA_HOME", std::nullopt);
  set("HOME", saved_home);
}

// In a child process: the signal is raised while blocked, so it is pending before the wait starts
// listening, and delivered once the listener is in place. A second signal after the wait must not
// end the child: the signals stay caught.
int child_wait_for(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::raise(sig);
  boost::asio::io_context io;
  std::string got;
  auto wait = [](std::string* out) -> boost::asio::awaitable<void> {
    auto r = co_await wait_for_shutdown_signal();
    *out = r ? *r : "error: " + r.error().message();
  };
  boost::asio::co_spawn(io, wait(&got), boost::asio::detached);
  io.poll();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  io.run();
  ::raise(SIGINT);
  ::raise(SIGTERM);
  const bool ok = got == (sig == SIGINT ? "SIGINT" : "SIGTERM");
  return ok ? 0 : 3;
}

TEST(WaitForShutdownSignal, ReturnsTheSignalNameAndKeepsSignalsCaught) {
  for (int sig : {SIGINT, SIGTERM}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child_wait_for(sig));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
  }
}

// tarnwickd as a real process: a direct-only headless host on any port with its own data folder
// and control socket, asked over the socket; a viewer engine in this process connects to it.
class LiveDaemon : public engine::testing::EngineTest {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  fs::path daemon_data() const { return root_ / "daemon-data"; }
  fs::path socket_path() const { return socket_.empty() ? root_ / "ipc" / "d.sock" : socket_; }

  std::unique_ptr<test_support::Process> launch(std::vector<std::string> more = {}, Env env = {},
                                                std::vector<std::string> raw_env = {}) {
    ProcessOptions o;
    o.raw_env = std::move(raw_env);
    o.args = {
        "--data-dir", daemon_data().string(), "--ipc-path", socket_path().string(), "--listen-port",
        "0",          "--hub-mode",           "direct",     "--headless-host"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = {{"HOME", (root_ / "home").string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt},
             {"TARNWICK_LAUNCHD", std::nullopt}};
    for (auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<test_support::Process>(TW_TARNWICKD, o);
  }

  // The start record's fields, once the socket answers; empty when it never does.
  std::smatch started(test_support::Process& p) {
    std::smatch m;
    if (!p.wait_for_out("tarnwickd live host started", 30s)) {
      ADD_FAILURE() << "no start record\n" << p.out() << p.err();
      return m;
    }
    EXPECT_TRUE(eventually([&] { return ipc_testing::Client(socket_path()).connected(); }));
    EXPECT_TRUE(p.wait_until_catching(SIGTERM, 10s));
    out_ = p.out();
    static const std::regex record(
        R"re(info tarnwickd: tarnwickd live host started device_id="(\d{3} \d{3} \d{3})" )re"
        R"re(direct_addr=(\S+):(\d+) fingerprint=([0-9a-f]{24}) os=Linux privilege_mode=("[^"]*"|\w+) )re"
        R"re(headless_host=true assist_enabled=(true|false) unattended_enabled=(true|false) )re"
        R"re(tunnel_scope=(\w+) ipc=(\S+)\n)re");
    EXPECT_TRUE(std::regex_search(out_, m, record)) << out_;
    return m;
  }

  nlohmann::json ask(const std::string& line) {
    ipc_testing::Client c(socket_path(), 10s);
    EXPECT_TRUE(c.connected());
    const std::string reply = c.call(line);
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_TRUE(!parsed.is_discarded() && parsed.value("ok", false)) << line << " -> " << reply;
    return parsed.is_discarded() ? nlohmann::json() : parsed["result"];
  }
  nlohmann::json status() { return ask(R"({"id":1,"method":{"op":"get_status"}})"); }

  test_support::ProcessResult cli(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    return test_support::run_process(TW_TARNWICK_CLI, o, 60s);
  }

  int stop(test_support::Process& p, int sig, int times = 1) {
    for (int i = 0; i < times; ++i) p.signal(sig);
    return p.wait(30s).value_or(-1);
  }

  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Every file of the data folder, as bytes.
  std::string data_folder_bytes() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(daemon_data())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::string out_;
  fs::path socket_;
};

TEST_F(LiveDaemon, ServesUntilASignalThenStopsInOrderAndKeepsItsIdentity) {
  // A stale socket file from a daemon that died is taken over.
  fs::create_directories(socket_path().parent_path());
  {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Named as this system names it; the wire value stays.
  const std::string privileged = ::geteuid() == 0 ? "\"system daemon\"" : "user";
  struct Run {
    int sig;
    std::string name;
    std::vector<std::string> more;
    std::string mode_name;
    std::string mode_wire;
  };
  const std::vector<Run> runs = {
      {SIGTERM, "SIGTERM", {}, privileged, ::geteuid() == 0 ? "launch_daemon" : "portable_user"},
      {SIGINT, "SIGINT", {"--portable"}, "user", "portable_user"},
  };
  std::string device_id;
  std::string fingerprint;
  std::string code;
  for (const auto& r : runs) {
    auto p = launch(r.more);
    const std::smatch m = started(*p);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[5].str(), r.mode_name);
    EXPECT_EQ(m[6].str(), "true");
    EXPECT_EQ(m[7].str(), "false");
    EXPECT_EQ(m[8].str(), "LoopbackOnly");
    EXPECT_EQ(m[9].str(), socket_path().string());
    const nlohmann::json st = status();
    EXPECT_EQ(st["device_id_formatted"], m[1].str());
    EXPECT_EQ(st["fingerprint"], m[4].str());
    EXPECT_EQ(std::to_string(st["direct_port"].get<int>()), m[3].str());
    EXPECT_EQ(st["runtime_mode"], r.mode_wire);
    EXPECT_EQ(st["os"], "linux");
    EXPECT_EQ(st["active_sessions"], 0);
    // The command-line client sees the same identity, the one peers reach.
    const auto cli_status = cli({"status", "--json", "--ipc-path", socket_path().string()});
    ASSERT_EQ(cli_status.status, 0) << cli_status.err;
    const auto printed = nlohmann::json::parse(cli_status.out, nullptr, false);
    EXPECT_EQ(printed.value("device_id", ""), st["device_id"].get<std::string>()) << cli_status.out;
    EXPECT_EQ(printed.value("fingerprint", ""), m[4].str());
    EXPECT_EQ(printed.value("runtime_mode", ""), r.mode_wire);
    const auto diagnosed = cli({"diagnose", "--json", "--ipc-path", socket_path().string()});
    ASSERT_EQ(diagnosed.status, 0) << diagnosed.err;
    const auto report = nlohmann::json::parse(diagnosed.out, nullptr, false);
    EXPECT_EQ(report.value("identity_source", ""), "running_daemon") << diagnosed.out;
    EXPECT_EQ(report.value("device_id", ""), m[1].str());
    if (device_id.empty()) {
      device_id = m[1].str();
      fingerprint = m[4].str();
    } else {
      EXPECT_EQ(m[1].str(), device_id) << "a restart changed the device id";
      EXPECT_EQ(m[4].str(), fingerprint) << "a restart changed the fingerprint";
      EXPECT_NE(st["temp_code"], code) << "a restart kept the temporary code";
      const nlohmann::json rows =
          ask(R"({"id":2,"method":{"op":"list_audit_logs","params":{"limit":1000}}})");
      EXPECT_EQ(
          std::count_if(rows.begin(), rows.end(),
                        [](const nlohmann::json& r) { return r["event_type"] == "daemon_start"; }),
          2)
          << rows.dump();
    }
    code = st["temp_code"];
    // A second signal during the stop does not interrupt it.
    EXPECT_EQ(stop(*p, r.sig, r.sig == SIGINT ? 2 : 1), 0) << p->err();
    EXPECT_NE(p->out().find(
                  "info tarnwickd: tarnwickd shutting down gracefully... signal=" + r.name + "\n"),
              std::string::npos)
        << p->out();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path()))) << "the socket file stayed";
    EXPECT_EQ(p->err(), "");
  }
}

// The daemon's status and the command line's diagnosis name one runtime mode: the one the daemon
// detected for itself, its --portable included, whatever the diagnosing process would detect.
TEST_F(LiveDaemon, StatusAndDiagnoseAgreeOnTheRuntimeMode) {
  struct Case {
    std::vector<std::string> daemon_args;
    std::optional<std::string> cli_launchd;
    std::string mode;
  };
  // TARNWICK_LAUNCHD=1 makes a process detect the service mode, as root would.
  const std::vector<Case> cases = {
      {{"--portable"}, "1", "portable_user"},
      {{}, std::nullopt, "launch_daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto p = launch(c.daemon_args, {{"TARNWICK_LAUNCHD", "1"}});
    ASSERT_FALSE(started(*p).empty());
    EXPECT_EQ(status()["runtime_mode"], c.mode);
    ProcessOptions o;
    o.args = {"diagnose", "--json", "--ipc-path", socket_path().string()};
    o.env = {{"HOME", (root_ / "home").string()},
             {"SPDLOG_LEVEL", std::nullopt},
             {"TARNWICK_LAUNCHD", c.cli_launchd}};
    const auto diagnosed = test_support::run_process(TW_TARNWICK_CLI, o, 60s);
    ASSERT_EQ(diagnosed.status, 0) << diagnosed.err;
    const auto report = nlohmann::json::parse(diagnosed.out, nullptr, false);
    EXPECT_EQ(report.value("runtime_mode", ""), c.mode) << diagnosed.out;
    EXPECT_EQ(report.value("can_control_uac_and_lockscreen", false), c.mode == "launch_daemon");
    EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
  }
}

TEST_F(LiveDaemon, FollowsXdgFoldersAndReportsItsSystemdUnitsInLinuxWords) {
  const fs::path home = root_ / "xdg-home";
  const fs::path config = root_ / "xdg-config";
  const fs::path data = root_ / "xdg-data";
  // What an older build left in this home, and a user unit of the daemon.
  const fs::path old_shared = home / "Library" / "Application Support" / "io.tarnwick.shared";
  fs::create_directories(old_shared);
  std::ofstream(old_shared / "grellin-bootstrap.json") << "{}";
  fs::create_directories(config / "systemd" / "user");
  std::ofstream(config / "systemd" / "user" / "tarnwickd.service") << "[Service]\n";

  const Env env = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", config.string()},
                   {"XDG_DATA_HOME", data.string()}};
  auto p = launch({}, env);
  ASSERT_FALSE(started(*p).empty());
  const std::regex foreign(
      "macOS|LaunchDaemon|LaunchAgent|launchctl|ScreenCaptureKit|CGEvent|TCC|系统设置|访达|"
      "Finder|\\.app\\b|\\.plist|/Library/");
  const nlohmann::json mode = ask(R"({"id":3,"method":{"op":"get_runtime_mode"}})");
  EXPECT_EQ(mode["service_name"], "tarnwickd.service");
  EXPECT_EQ(mode["service_installed"], true);
  EXPECT_NE(mode.value("install_command_hint", "").find("systemctl enable --now tarnwickd.service"),
            std::string::npos)
      << mode.dump();
  EXPECT_FALSE(std::regex_search(mode.dump(), foreign)) << mode.dump();

  // What the programs print: the daemon's help and the command-line diagnosis.
  ProcessOptions help;
  help.args = {"--help"};
  const auto helped = run_process(TW_TARNWICKD, help, 60s);
  EXPECT_EQ(helped.status, 0);
  EXPECT_FALSE(std::regex_search(helped.out, foreign)) << helped.out;
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"diagnose", "--ipc-path", socket_path().string()};
    if (json) args.emplace_back("--json");
    const auto diagnosed = cli(args);
    ASSERT_EQ(diagnosed.status, 0) << diagnosed.err;
    EXPECT_FALSE(std::regex_search(diagnosed.out, foreign)) << diagnosed.out;
    if (!json) {
      EXPECT_NE(diagnosed.out.find(::geteuid() == 0 ? "system daemon" : ": user\n"),
                std::string::npos)
          << diagnosed.out;
    }
  }
  EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();

  // The shared copy moved to the XDG data folder; nothing is left under ~/Library.
  EXPECT_TRUE(fs::exists(data / "io.tarnwick.shared" / "grellin-bootstrap.json"));
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(LiveDaemon, GeneratedPasscodeIsPrintedOnceBeforeTheStartRecordAndNowhereElse) {
  auto p = launch({"--generate-unattended"});
  const std::smatch m = started(*p);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[7].str(), "true");
  const std::string out = p->out();
  static const std::regex line(
      R"((^|\n)TARNWICK_UNATTENDED_PASSCODE=([A-Z0-9]{4}(-[A-Z0-9]{4}){3})\n)");
  std::smatch pm;
  ASSERT_TRUE(std::regex_search(out, pm, line)) << out;
  const std::string passcode = pm[2].str();
  EXPECT_LT(out.find("TARNWICK_UNATTENDED_PASSCODE="), out.find("tarnwickd live host started"));
  EXPECT_EQ(
      out.find("TARNWICK_UNATTENDED_PASSCODE=", out.find("TARNWICK_UNATTENDED_PASSCODE=") + 1),
      std::string::npos);
  EXPECT_EQ(out.find(passcode), out.find("TARNWICK_UNATTENDED_PASSCODE=") + 29) << "shown twice";
  EXPECT_EQ(stop(*p, SIGTERM), 0);
  EXPECT_EQ(p->out().find(passcode, out.find(passcode) + 1), std::string::npos);
  EXPECT_EQ(p->err().find(passcode), std::string::npos);
  EXPECT_EQ(data_folder_bytes().find(passcode), std::string::npos)
      << "the passcode is stored in the clear";
}

TEST_F(LiveDaemon, ImportsTheTestHubWithTheKeyFromTheEnvironment) {
  constexpr std::string_view kKey = "hub-access-key-for-the-daemon";
  test_support::TestHubConfig config;
  config.access_key = std::string(kKey);
  auto hub = test_support::TestHub::start(config);
  ASSERT_TRUE(hub) << hub.error();
  const std::string link = "grellin://node/import?host=" + (*hub)->signal_addr() +
                           "&relay=" + (*hub)->relay_addr() +
                           "&key=" + (*hub)->server_pubkey_hex() + "&name=lab";
  auto p = launch({"--p2p-uri", link, "--access-key-env", "TW_AK"}, {{"TW_AK", std::string(kKey)}});
  ASSERT_FALSE(started(*p).empty());
  const nlohmann::json settings = ask(R"({"id":1,"method":{"op":"get_settings"}})");
  EXPECT_EQ(settings["hub_mode"], "self_hosted") << "the import runs after the mode switch";
  const nlohmann::json nodes = ask(R"({"id":2,"method":{"op":"list_relay_nodes"}})");
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["signal_addr"], (*hub)->signal_addr());
  EXPECT_EQ(nodes[0]["name"], "lab");
  // The engine registers at the hub with the key.
  EXPECT_TRUE(eventually([&] { return !(*hub)->slots().empty(); }, 20s));
  EXPECT_EQ(stop(*p, SIGTERM), 0);
  for (const std::string& text : {p->out(), p->err(), settings.dump(), nodes.dump()}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
}

TEST_F(LiveDaemon, AnImportStoredBeforeStartIsTheFirstHubTheEngineContacts) {
  test_support::TestHubConfig hub_config;
  hub_config.access_key = "pre-start-key";
  auto hub = test_support::TestHub::start(hub_config);
  ASSERT_TRUE(hub) << hub.error();
  const std::uint16_t port = (*hub)->signal_udp().port();
  engine::SelfHostedHubFields import;
  import.signal_addr = "hub.test:" + std::to_string(port);
  import.server_pubkey_hex = (*hub)->server_pubkey_hex();
  import.access_key = "pre-start-key";
  ASSERT_TRUE(store_startup_settings(data_dir(), protocol::HubMode::DirectOnly, false, import));

  // Not a test-mode engine: one of those never uses the compiled-in hub anyway. Every name it
  // resolves is recorded; only the imported hub's may be asked for.
  auto names = std::make_shared<std::vector<std::string>>();
  auto names_mutex = std::make_shared<std::mutex>();
  auto e = env();
  e.timings = short_hub_timings();
  e.resolver = [names, names_mutex, port](std::string host,
                                          std::uint16_t) -> base::Task<engine::ResolveResult> {
    {
      std::lock_guard lock(*names_mutex);
      names->push_back(host);
    }
    if (host != "hub.test") co_return std::unexpected(std::string("unknown host"));
    co_return std::vector<engine::UdpEndpoint>{
        engine::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port)};
  };
  auto engine = try_start(config(false), std::move(e));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_TRUE((*hub)->wait_until(
      [](const test_support::TestHub& h) { return h.counters().publishes_accepted > 0; }, 20s));
  EXPECT_TRUE((*engine)->p2p_server_status().has_access_key);
  std::lock_guard lock(*names_mutex);
  ASSERT_FALSE(names->empty());
  for (const auto& name : *names) EXPECT_EQ(name, "hub.test");
}

TEST_F(LiveDaemon, ASecondDaemonOnALiveSocketFailsAndTheFirstServesOn) {
  auto first = launch();
  ASSERT_FALSE(started(*first).empty());
  const nlohmann::json before = status();
  ProcessOptions o;
  o.args = {"--data-dir",     (root_ / "second").string(),
            "--ipc-path",     socket_path().string(),
            "--listen-port",  "0",
            "--hub-mode",     "direct",
            "--headless-host"};
  o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
  const auto second = test_support::run_process(TW_TARNWICKD, o, 60s);
  EXPECT_EQ(second.status, 78);
  EXPECT_EQ(second.err, "Error: control socket " + socket_path().string() + " is already in use\n");
  EXPECT_EQ(second.out.find("live host started"), std::string::npos) << "its engine started";
  EXPECT_FALSE(fs::exists(root_ / "second"));
  EXPECT_EQ(status()["device_id"], before["device_id"]);
  EXPECT_EQ(stop(*first, SIGTERM), 0);
}

mode_t lmode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A control socket that cannot be had ends the run before the engine starts (nothing published,
// no data folder made), naming the path and what is wrong; an existing folder keeps its mode.
TEST_F(LiveDaemon, AnUnusableControlSocketEndsTheRunBeforeTheEngineStarts) {
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string dir = root_.string() + "/";
  ASSERT_LT(dir.size(), 100u);
  const std::string too_long = dir + std::string(104 - dir.size(), 'x');
  const std::string owner = ::geteuid() == 0 ? "root (uid 0)" : "";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {too_long, "Error: control socket path " + too_long +
                     " is 104 bytes long; a Unix socket path may have at most 103 bytes\n"},
      {(shared / "x.sock").string(), "Error: control socket folder " + shared.string() +
                                         " can be written by every user (mode 1777, owner " +
                                         owner},
  };
  for (const auto& [ipc, error] : cases) {
    ProcessOptions o;
    o.args = {"--data-dir", daemon_data().string(), "--ipc-path", ipc, "--listen-port",
              "0",          "--hub-mode",           "direct"};
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    const auto r = run_process(TW_TARNWICKD, o, 60s);
    EXPECT_EQ(r.status, 78) << ipc;
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
    EXPECT_EQ(r.out.find("live host started"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(daemon_data())) << "the engine started";
  }
  EXPECT_EQ(lmode_of(shared), 01777u);
  EXPECT_FALSE(fs::exists(shared / "x.sock"));
}

// A data folder someone else can write to (or that is someone else's) is refused before anything
// starts, in the socket folder's words and with 78: a link planted in it would otherwise have root
// make the link's target owner-only and write a database into it. The target stays as it was.
TEST_F(LiveDaemon, AnUnsafeDataFolderIsRefusedBeforeAnythingStarts) {
  const fs::path target = root_ / "precious";
  { std::ofstream(target) << "precious bytes"; }
  ::chmod(target.c_str(), 0644);
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  fs::create_symlink(target, open / "tarnwick.db");
  if (::geteuid() == 0) (void)::lchown((open / "tarnwick.db").c_str(), 65534, 65534);
  const fs::path group = root_ / "group";
  fs::create_directories(group);
  ::chmod(group.c_str(), 0770);
  const std::string me = base::owner_text(::geteuid());
  const auto mend = [](const fs::path& folder) {
    return "); make it writable by its owner only, which keeps what is in it: chmod 700 " +
           folder.string() + "\n";
  };
  // Who can write it is named: every user, or only the members of the folder's group.
  const std::string group_name = [] {
    const struct group* g = ::getgrgid(::getegid());
    return fmt::format("{} (gid {})", g != nullptr ? g->gr_name : "", ::getegid());
  }();
  std::vector<std::pair<fs::path, std::string>> cases = {
      {open, "Error: data folder " + open.string() +
                 " can be written by every user (mode 0777, owner " + me + mend(open)},
      {group, "Error: data folder " + group.string() +
                  " can be written by the members of its group " + group_name +
                  " (mode 0770, owner " + me + mend(group)},
  };
  if (::geteuid() == 0) {
    const fs::path theirs = root_ / "theirs";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({theirs, "Error: data folder " + theirs.string() +
                                 " belongs to another user (mode 0700, owner " +
                                 base::owner_text(65534) + "); use a folder of root\n"});
  }
  for (const auto& [folder, error] : cases) {
    ProcessOptions o;
    o.args = {"--data-dir", folder.string(), "--ipc-path", socket_path().string(), "--listen-port",
              "0",          "--hub-mode",    "direct",     "--headless-host"};
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    const auto r = run_process(TW_TARNWICKD, o, 60s);
    EXPECT_EQ(r.status, 78) << folder;
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(r.out.find("LiveRemoteEngine started"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path()))) << folder;
    // Both folders are judged before either is made: no socket folder either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path().parent_path()))) << folder;
  }
  // The headless host of the command line refuses it the same way.
  ProcessOptions o;
  o.args = {"serve-headless", "--data-dir", open.string(), "--listen-port", "0",
            "--hub-mode",     "direct"};
  o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
  const auto headless = run_process(TW_TARNWICK_CLI, o, 60s);
  EXPECT_EQ(headless.status, 1);
  EXPECT_NE(headless.err.find("data folder " + open.string() + " can be written by every user"),
            std::string::npos)
      << headless.err;
  // Nothing was made, changed or written, through the link or beside it.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious bytes");
  EXPECT_EQ(lmode_of(target), 0644u);
  EXPECT_EQ(lmode_of(open), 0777u);
  EXPECT_EQ(std::distance(fs::directory_iterator(open), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(group));
}

// The socket at paths of every allowed shape serves, and the start record names where it is: a
// name that takes the whole allowed length (bound under a short name and then linked, since a
// socket address holds fewer bytes than the path through the folder's descriptor), and a relative
// path, shown absolute. The socket goes with the daemon, and nothing else is left in its folder.
TEST_F(LiveDaemon, SocketPathsOfEveryAllowedShapeServe) {
  char short_folder[] = "/tmp/XXXXXX";
  ASSERT_NE(::mkdtemp(short_folder), nullptr);
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } remove{short_folder};
  const std::string dir = std::string(short_folder) + "/";
  const std::string longest = dir + std::string(kMaxSocketPathBytes - dir.size(), 's');
  ASSERT_GE(fs::path(longest).filename().string().size(), 91u);
  fs::create_directories(root_ / "ipc");
  ::chmod((root_ / "ipc").c_str(), 0700);
  struct Case {
    std::string given;
    fs::path where;
  };
  for (const Case& c : {Case{longest, longest}, Case{"ipc/rel.sock", root_ / "ipc" / "rel.sock"}}) {
    SCOPED_TRACE(c.given);
    socket_ = c.where;
    ProcessOptions o;
    o.args = {"-C",         root_.string(),   TW_TARNWICKD,    "--data-dir", daemon_data().string(),
              "--ipc-path", c.given,          "--listen-port", "0",          "--hub-mode",
              "direct",     "--headless-host"};
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    test_support::Process p("/usr/bin/env", o);
    const std::smatch m = started(p);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[9].str(), c.where.string());
    const auto cli_status = cli({"status", "--ipc-path", c.where.string()});
    EXPECT_EQ(cli_status.status, 0) << cli_status.err;
    EXPECT_EQ(lmode_of(c.where), 0600u);
    // A second daemon finds it in use, however long its name.
    ProcessOptions second;
    second.args = {"--data-dir",    (root_ / "second").string(),
                   "--ipc-path",    c.where.string(),
                   "--listen-port", "0",
                   "--hub-mode",    "direct"};
    second.env = o.env;
    const auto refused = run_process(TW_TARNWICKD, second, 60s);
    EXPECT_EQ(refused.status, 78);
    EXPECT_EQ(refused.err, "Error: control socket " + c.where.string() + " is already in use\n");
    EXPECT_EQ(stop(p, SIGTERM), 0) << p.err();
    EXPECT_TRUE(fs::is_empty(c.where.parent_path()));
  }
}

// Where the two units put the socket: the user unit in $XDG_RUNTIME_DIR/tarnwick (made 0700), the
// system unit in the folder systemd made for it (RuntimeDirectory=, root's, 0700), used as it is.
TEST_F(LiveDaemon, TheUnitsSocketFoldersServe) {
  const fs::path runtime = root_ / "user-runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path run = root_ / "run" / "tarnwick";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const std::vector<std::pair<std::vector<std::string>, fs::path>> units = {
      {{}, runtime / "tarnwick" / "tarnwickd.sock"},
      {{"--ipc-path", (run / "tarnwickd.sock").string()}, run / "tarnwickd.sock"},
  };
  for (const auto& [more, socket] : units) {
    ProcessOptions o;
    o.args = {"--data-dir", daemon_data().string(), "--listen-port", "0", "--hub-mode",
              "direct",     "--headless-host"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = {{"HOME", (root_ / "home").string()},
             {"XDG_RUNTIME_DIR", runtime.string()},
             {"SPDLOG_LEVEL", std::nullopt}};
    test_support::Process p(TW_TARNWICKD, o);
    ASSERT_TRUE(p.wait_for_out("tarnwickd live host started", 30s)) << p.out() << p.err();
    EXPECT_TRUE(eventually([&] { return ipc_testing::Client(socket).connected(); })) << socket;
    EXPECT_EQ(lmode_of(socket.parent_path()), 0700u);
    EXPECT_EQ(lmode_of(socket), 0600u);
    ASSERT_TRUE(p.wait_until_catching(SIGTERM, 10s));
    EXPECT_EQ(stop(p, SIGTERM), 0) << p.err();
  }
}

// The same rules for a daemon that is not root: run as nobody, it refuses a shared folder (which
// keeps its mode) and makes a new folder of its own 0700.
TEST_F(LiveDaemon, AsAnUnprivilegedUserTheFolderRulesHold) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  }
  ::chmod(root_.c_str(), 0755);
  const fs::path own = root_ / "nobody";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ::chmod(own.c_str(), 0700);
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  auto as_nobody = [&](std::vector<std::string> args) {
    ProcessOptions o;
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TW_TARNWICKD};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"HOME", own.string()},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt}};
    return o;
  };
  const auto version = run_process("/usr/bin/setpriv", as_nobody({"--version"}), 60s);
  if (version.status != 0) GTEST_SKIP() << "nobody cannot run the built daemon: " << version.err;
  const std::vector<std::string> common = {
      "--data-dir", (own / "data").string(), "--listen-port", "0", "--hub-mode",
      "direct",     "--headless-host"};
  auto with = [&](std::string ipc) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--ipc-path", std::move(ipc)});
    return as_nobody(args);
  };
  const auto refused = run_process("/usr/bin/setpriv", with((shared / "x.sock").string()), 60s);
  EXPECT_EQ(refused.status, 78);
  EXPECT_TRUE(refused.err.starts_with("Error: control socket folder " + shared.string() +
                                      " can be written by every user (mode 1777, owner root "
                                      "(uid 0)); use a folder only its owner can write to"))
      << refused.err;
  EXPECT_EQ(lmode_of(shared), 01777u);
  // Root's folders that nobody may read but not write: found before anything starts (no data
  // folder, so no audit row), each named.
  const fs::path roots = root_ / "roots";
  fs::create_directories(roots);
  ::chmod(roots.c_str(), 0755);
  const std::string unwritable = " cannot be written by " + base::owner_text(65534) +
                                 " (mode 0755, owner root (uid 0)); use a folder of " +
                                 base::owner_text(65534) + "\n";
  const auto socket_refused =
      run_process("/usr/bin/setpriv", with((roots / "x.sock").string()), 60s);
  EXPECT_EQ(socket_refused.status, 78);
  EXPECT_EQ(socket_refused.err, "Error: control socket folder " + roots.string() + unwritable);
  EXPECT_FALSE(fs::exists(own / "data"));
  std::vector<std::string> in_roots = {
      "--data-dir", roots.string(), "--listen-port", "0",
      "--hub-mode", "direct",       "--ipc-path",    (own / "run" / "d.sock").string()};
  const auto data_refused = run_process("/usr/bin/setpriv", as_nobody(in_roots), 60s);
  EXPECT_EQ(data_refused.status, 78);
  EXPECT_EQ(data_refused.err, "Error: data folder " + roots.string() + unwritable);
  EXPECT_TRUE(fs::is_empty(roots));

  const fs::path socket = own / "run" / "d.sock";
  test_support::Process p("/usr/bin/setpriv", with(socket.string()));
  ASSERT_TRUE(p.wait_for_out("tarnwickd live host started", 30s)) << p.out() << p.err();
  EXPECT_TRUE(eventually([&] { return fs::is_socket(socket); }));
  struct stat st {};
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_TRUE(p.wait_until_catching(SIGTERM, 10s));
  EXPECT_EQ(stop(p, SIGTERM), 0) << p.err();
}

// Every path under `folder` (relative, links not followed), sorted: what a refusal must leave as
// it found it.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each refusal of a start comes before either folder is made: a data folder another program
// serves, one that cannot be made, and one holding a folder where the database should be end the
// run with 78 and the reason, and the test's folder holds afterwards exactly what it held before
// (no socket folder, no lock file, no identity).
TEST_F(LiveDaemon, ARefusedStartMakesNeitherFolder) {
  const fs::path held = root_ / "held";
  fs::create_directories(held);
  ::chmod(held.c_str(), 0700);
  auto lock = engine::DataFolderLock::acquire(held, "tarnwick-app");
  ASSERT_TRUE(lock) << lock.error();
  { std::ofstream(root_ / "a-file") << "x"; }
  const fs::path holding = root_ / "holding";
  fs::create_directories(holding / "tarnwick.db");
  ::chmod(holding.c_str(), 0700);
  const fs::path holding_log = root_ / "holding-log";
  fs::create_directories(holding_log / "tarnwick.db-wal");
  ::chmod(holding_log.c_str(), 0700);
  const struct {
    fs::path data;
    std::string error;
  } cases[] = {
      {held, "data folder " + held.string() + " is in use by tarnwick-app (pid " +
                 std::to_string(::getpid()) + ")"},
      {root_ / "a-file" / "data", "data folder " + (root_ / "a-file" / "data").string() +
                                      " cannot be made: " + (root_ / "a-file").string() +
                                      " is not a folder"},
      {holding, "data folder " + holding.string() +
                    " holds tarnwick.db, which is a folder: the database must be a file of its "
                    "own; move it out of the folder, or use another data folder"},
      {holding_log, "data folder " + holding_log.string() +
                        " holds tarnwick.db-wal, which is a folder: the database's write-ahead "
                        "log must be a file of its own; move it out of the folder, or use "
                        "another data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto before = tree(root_);
    ProcessOptions o;
    o.args = {"--data-dir",           c.data.string(),
              "--ipc-path",           (root_ / "run" / "deep" / "d.sock").string(),
              "--listen-port",        "0",
              "--hub-mode",           "direct",
              "--generate-unattended"};
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    const auto r = run_process(TW_TARNWICKD, o, 60s);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out.find("TARNWICK_UNATTENDED_PASSCODE"), std::string::npos) << r.out;
    EXPECT_EQ(tree(root_), before);
    EXPECT_FALSE(fs::exists(root_ / "run"));
  }
}

// A control socket path naming a file the engine keeps in the data folder is refused before the
// data folder is made, however the folder is written (relative, a trailing slash, through a link).
TEST_F(LiveDaemon, ASocketPathNamingAFileOfTheDataFolderIsRefusedBeforeItIsMade) {
  fs::create_directory_symlink(root_, root_ / "here");
  const fs::path data = root_ / "fresh";
  const struct {
    std::string data;
    std::string ipc;
    std::string name;
  } cases[] = {
      {data.string(), (data / "engine.lock").string(), "engine.lock"},
      {data.string() + "/", (root_ / "here" / "fresh" / "tarnwick.db").string(), "tarnwick.db"},
      {"fresh", "./fresh/identity.pk8", "identity.pk8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipc);
    const auto before = tree(root_);
    ProcessOptions o;
    o.args = {"-C",  root_.string(),  TW_TARNWICKD, "--data-dir", c.data,  "--ipc-path",
              c.ipc, "--listen-port", "0",          "--hub-mode", "direct"};
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    const auto r = run_process("/usr/bin/env", o, 60s);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.err, "Error: control socket path " + c.ipc + " names " + c.name +
                         ", a file Tarnwick keeps in its data folder " + c.data +
                         "; use another path for the socket\n");
    EXPECT_EQ(tree(root_), before);
  }
}

// Two daemons started at once on one control socket, each with its own data folder: one serves,
// and the other is refused as a daemon started later is, with 78 and the same words, whether it
// saw the socket taken at its start or lost it while its engine started.
TEST_F(LiveDaemon, TwoDaemonsStartedAtOnceOnOneSocketRefuseTheSecondAsALaterStart) {
  const fs::path socket = root_ / "run" / "d.sock";
  auto options = [&](const std::string& data) {
    ProcessOptions o;
    o.args = {"--data-dir",    (root_ / data).string(),
              "--ipc-path",    socket.string(),
              "--listen-port", "0",
              "--hub-mode",    "direct"};
    o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    return o;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    test_support::Process a(TW_TARNWICKD, options("a" + std::to_string(round)));
    test_support::Process b(TW_TARNWICKD, options("b" + std::to_string(round)));
    std::optional<int> a_status, b_status;
    ASSERT_TRUE(eventually(
        [&] {
          if (!a_status) a_status = a.wait(0ms);
          if (!b_status) b_status = b.wait(0ms);
          return a_status.has_value() != b_status.has_value();
        },
        60s));
    test_support::Process& left = a_status ? a : b;
    test_support::Process& serving = a_status ? b : a;
    EXPECT_EQ(a_status ? *a_status : *b_status, 78) << left.err();
    EXPECT_EQ(left.err(), "Error: control socket " + socket.string() + " is already in use\n");
    EXPECT_TRUE(eventually([&] { return ipc_testing::Client(socket).connected(); }));
    ASSERT_TRUE(serving.wait_until_catching(SIGTERM, 10s));
    EXPECT_EQ(stop(serving, SIGTERM), 0) << serving.err();
  }
}

// As a user who is not root, a folder of another user that this one cannot even open (0700), and
// a folder inside one, are refused with whose folder stands in the way and its mode, as one that
// could be looked into is; one in root's folder that this user cannot write to is refused before
// it is made. Nothing is made, the socket folder included.
TEST_F(LiveDaemon, AsAnotherUserRefusalsNameTheOwnerAndMakeNothing) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  }
  ::chmod(root_.c_str(), 0755);
  const fs::path own = root_ / "nobody";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ::chmod(own.c_str(), 0700);
  // A third user's private folder, with a folder inside it.
  const fs::path theirs = root_ / "theirs";
  fs::create_directories(theirs / "data");
  ASSERT_EQ(::chown(theirs.c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chown((theirs / "data").c_str(), 65533, 65533), 0);
  ::chmod(theirs.c_str(), 0700);
  const fs::path roots = root_ / "roots";
  fs::create_directories(roots);
  ::chmod(roots.c_str(), 0755);
  auto as_nobody = [&](const fs::path& data, const fs::path& ipc) {
    ProcessOptions o;
    o.args = {"--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              "--",
              TW_TARNWICKD,
              "--data-dir",
              data.string(),
              "--ipc-path",
              ipc.string(),
              "--listen-port",
              "0",
              "--hub-mode",
              "direct"};
    o.env = {{"HOME", own.string()},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt}};
    return run_process("/usr/bin/setpriv", o, 60s);
  };
  ProcessOptions version;
  version.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  TW_TARNWICKD,    "--version"};
  if (run_process("/usr/bin/setpriv", version, 60s).status != 0) {
    GTEST_SKIP() << "nobody cannot run the built daemon";
  }
  const std::string theirs_named = "(mode 0700, owner " + base::owner_text(65533) +
                                   "); use a folder of " + base::owner_text(65534) + " or root\n";
  const fs::path socket = own / "run" / "deep" / "d.sock";
  // A link of this user's own to a folder inside the other user's private one: the folder that
  // stands in the way is on the way to where the link leads.
  const fs::path link = own / "link";
  fs::create_directory_symlink(theirs / "data", link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const struct {
    fs::path data;
    fs::path ipc;
    std::string error;
  } cases[] = {
      {theirs, socket,
       "Error: data folder " + theirs.string() + " belongs to another user " + theirs_named},
      {theirs / "data", socket,
       "Error: data folder " + (theirs / "data").string() + " cannot be reached: the folder " +
           theirs.string() + " on its way belongs to another user " + theirs_named},
      {link, socket,
       "Error: data folder " + link.string() + " cannot be reached: the folder " + theirs.string() +
           " on its way belongs to another user " + theirs_named},
      {own / "data", theirs / "run" / "d.sock",
       "Error: control socket folder " + (theirs / "run").string() +
           " cannot be reached: the folder " + theirs.string() +
           " on its way belongs to another user " + theirs_named},
      {roots / "deep" / "data", socket,
       "Error: data folder " + (roots / "deep" / "data").string() + " cannot be made: the folder " +
           roots.string() + " above it cannot be written by " + base::owner_text(65534) +
           " (mode 0755, owner root (uid 0)); use a folder of " + base::owner_text(65534) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto before = tree(root_);
    const auto r = as_nobody(c.data, c.ipc);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(tree(root_), before);
  }
}

// A fresh daemon started as README says, with a passcode from the environment and the local test
// hub, is reached by its device id and that passcode; once the owner narrows the mode to temporary
// credentials the same connect is refused with the mode's words.
TEST_F(LiveDaemon, AFreshHostIsReachedByIdAndPasscodeUntilTheModeIsNarrowed) {
  constexpr std::string_view kPasscode = "correct-horse-42";
  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  const std::string link = "grellin://node/import?host=" + (*hub)->signal_addr() +
                           "&relay=" + (*hub)->relay_addr() + "&key=" + (*hub)->server_pubkey_hex();
  // The variable given twice, as a hand-built environment may have it: the first counts.
  auto p = launch({"--p2p-uri", link, "--unattended-passcode-env", "TW_PASS"},
                  {{"TW_PASS", std::string(kPasscode)}}, {"TW_PASS=second-copy-77"});
  ASSERT_FALSE(started(*p).empty());
  // Read once, the variable is gone, every copy of it: from the environment its shells and tools
  // inherit, and from the process's own environment block.
  std::ifstream environ_file("/proc/" + std::to_string(p->pid()) + "/environ", std::ios::binary);
  const std::string environ_block{std::istreambuf_iterator<char>(environ_file), {}};
  EXPECT_FALSE(environ_block.empty());
  EXPECT_EQ(environ_block.find("TW_PASS"), std::string::npos);
  EXPECT_EQ(environ_block.find(kPasscode), std::string::npos);
  EXPECT_EQ(environ_block.find("second-copy-77"), std::string::npos);
  const nlohmann::json st = status();
  EXPECT_EQ(st["auth_mode"], "temp_or_permanent");
  const nlohmann::json rows =
      ask(R"({"id":2,"method":{"op":"list_audit_logs","params":{"limit":1000}}})");
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const nlohmann::json& r) {
    return r["message"] == "auth_mode=TempOrPermanent";
  })) << rows.dump();

  auto viewer = start_on_hub(**hub);
  ASSERT_TRUE(viewer);
  const std::string id = st["device_id"];
  auto admitted = connect_by_unattended_id(*viewer, **hub, id, std::string(kPasscode));
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(admitted->peer_device_id, st["device_id_formatted"].get<std::string>());

  EXPECT_EQ(ask(R"({"id":3,"method":{"op":"set_auth_mode","params":{"mode":"temp_code_only"}}})"),
            "temp_code_only");
  auto refused = connect_by_unattended_id(*viewer, **hub, id, std::string(kPasscode));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("对方仅允许使用临时验证码和临时密码连接"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
}

// One engine per data folder: whatever comes second on a served folder (another daemon, a
// headless host, an engine in a program) is refused before it writes anything, naming the
// holder; the holder serves on; its lock goes with its process, even killed, though the file
// stays.
TEST_F(LiveDaemon, ASecondProgramOnTheDataFolderIsRefusedUntilTheFirstEnds) {
  auto first = launch();
  ASSERT_FALSE(started(*first).empty());
  const nlohmann::json before = status();
  const nlohmann::json settings_before = ask(R"({"id":1,"method":{"op":"get_settings"}})");
  const std::string refusal = "Error: data folder " + daemon_data().string() +
                              " is in use by tarnwickd (pid " + std::to_string(first->pid()) +
                              ")\n";
  ProcessOptions o;
  o.env = {{"HOME", (root_ / "home").string()},
           {"SPDLOG_LEVEL", std::nullopt},
           {"TARNWICK_LAUNCHD", std::nullopt}};
  // Each would store a setting, or print a passcode, before its engine starts.
  o.args = {"--data-dir",
            daemon_data().string(),
            "--ipc-path",
            (root_ / "second.sock").string(),
            "--listen-port",
            "0",
            "--hub-mode",
            "builtin",
            "--generate-unattended",
            "--disable-temp-code"};
  const auto daemon = test_support::run_process(TW_TARNWICKD, o, 60s);
  EXPECT_EQ(daemon.status, 78);
  EXPECT_EQ(daemon.err, refusal);
  EXPECT_EQ(daemon.out.find("TARNWICK_UNATTENDED_PASSCODE"), std::string::npos) << daemon.out;
  o.args = {"serve-headless", "--data-dir", daemon_data().string(), "--listen-port", "0",
            "--hub-mode",     "builtin",    "--disable-temp-code"};
  const auto headless = test_support::run_process(TW_TARNWICK_CLI, o, 60s);
  EXPECT_EQ(headless.status, 1);
  EXPECT_EQ(headless.err, refusal);
  EXPECT_EQ(headless.out, "");
  // An engine started in a program of its own, as the windowed application starts one.
  auto c = config(true);
  c.data_dir = daemon_data();
  auto engine = try_start(c);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message().find(refusal.substr(7, refusal.size() - 8)), std::string::npos)
      << engine.error().message();

  EXPECT_EQ(status()["device_id"], before["device_id"]);
  EXPECT_EQ(ask(R"({"id":2,"method":{"op":"get_settings"}})"), settings_before);

  // Killed, the holder leaves its lock file behind; the next program takes the folder all the same.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(30s), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(daemon_data() / "engine.lock"));
  auto next = launch();
  ASSERT_FALSE(started(*next).empty()) << next->err();
  EXPECT_EQ(status()["device_id"], before["device_id"]);
  EXPECT_EQ(stop(*next, SIGTERM), 0) << next->err();
  // Ended in order, it leaves the folder free at once.
  auto in_process = try_start(c);
  ASSERT_TRUE(in_process) << in_process.error().message();
}

// Two programs started at once on a fresh folder: one serves, the other is refused.
TEST_F(LiveDaemon, TwoProgramsRacingForAFreshFolder) {
  ProcessOptions o;
  o.env = {{"HOME", (root_ / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
  o.args = {"serve-headless", "--data-dir", (root_ / "raced").string(),
            "--listen-port",  "0",          "--hub-mode",
            "direct",         "--json"};
  std::vector<std::unique_ptr<test_support::Process>> runs;
  for (int i = 0; i < 2; ++i)
    runs.push_back(std::make_unique<test_support::Process>(TW_TARNWICK_CLI, o));
  // The refused one ends on its own.
  ASSERT_TRUE(eventually(
      [&] {
        return std::any_of(runs.begin(), runs.end(),
                           [](auto& p) { return p->wait(0ms).has_value(); });
      },
      30s));
  const bool first_refused = runs[0]->wait(0ms).has_value();
  auto& refused = first_refused ? runs[0] : runs[1];
  auto& serving = first_refused ? runs[1] : runs[0];
  EXPECT_EQ(refused->wait(0ms), 1);
  EXPECT_EQ(refused->err(), "Error: data folder " + (root_ / "raced").string() +
                                " is in use by tarnwick-cli (pid " +
                                std::to_string(serving->pid()) + ")\n");
  ASSERT_TRUE(serving->wait_for_out("\n}\n", 30s)) << serving->err();
  ASSERT_TRUE(serving->wait_until_catching(SIGTERM, 10s));
  EXPECT_EQ(stop(*serving, SIGTERM), 0) << serving->err();
}

// What the command line stored before the engine started is where the engine starts: the host
// registers at its hub without revoking anything, and its slots, once there, stay there (a fresh
// folder, then the same folder again).
TEST_F(LiveDaemon, AStartRegistersWithoutChurnAtTheHub) {
  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  const std::string link = "grellin://node/import?host=" + (*hub)->signal_addr() +
                           "&relay=" + (*hub)->relay_addr() + "&key=" + (*hub)->server_pubkey_hex();
  auto both_slots = [](const test_support::TestHub& h) {
    const auto slots = h.slots();
    const auto reusable =
        std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.reusable; });
    return reusable == 1 && slots.size() == 2;
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::size_t before = (*hub)->received_requests().size();
    auto p = launch({"--p2p-uri", link, "--unattended-passcode-env", "TW_PASS"},
                    {{"TW_PASS", "correct-horse-42"}});
    ASSERT_FALSE(started(*p).empty());
    // The temporary code's slot and the unattended one.
    ASSERT_TRUE((*hub)->wait_until(both_slots, 20s));
    // The churn came within 1.5 s of the start.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(both_slots(**hub)) << "a slot left the hub during the start";
      std::this_thread::sleep_for(10ms);
    }
    const auto requests = (*hub)->received_requests();
    ASSERT_GE(requests.size(), before);
    const auto revokes =
        std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                      [](const auto& r) { return r.kind == "revoke_code_slot"; });
    EXPECT_EQ(revokes, 0);
    EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
    // The graceful stop takes the slot off the hub.
    EXPECT_TRUE(
        (*hub)->wait_until([](const test_support::TestHub& h) { return h.slots().empty(); }, 10s));
  }
}

TEST_F(LiveDaemon, AViewerPinsTheStatusLinkAndAWrongPasswordIsRefused) {
  auto p = launch();
  ASSERT_FALSE(started(*p).empty());
  const nlohmann::json st = status();
  prepare_direct_only(data_dir());
  auto viewer = try_start(config(true));
  ASSERT_TRUE(viewer) << viewer.error().message();
  engine::DirectConnectRequest req;
  req.target = st["direct_uri"];
  req.passcode = st["temp_code"];
  req.temp_password = "not-the-password";
  auto refused = run((*viewer)->connect_to_peer(req), 20s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_NE(refused->error().message().find("访问验证码、临时密码或无人值守密钥错误"),
            std::string::npos)
      << refused->error().message();
  // A pin that does not match the host's certificate ends the connect before admission.
  std::string wrong_pin = req.target;
  const auto fp = wrong_pin.find("fp=");
  ASSERT_NE(fp, std::string::npos);
  wrong_pin.replace(
      fp + 3, 12, wrong_pin.substr(fp + 3, 12) == "000000000000" ? "111111111111" : "000000000000");
  req.target = wrong_pin;
  auto mismatched = run((*viewer)->connect_to_peer(req), 20s);
  ASSERT_TRUE(mismatched);
  ASSERT_FALSE(*mismatched);
  EXPECT_EQ(mismatched->error().message().find("访问验证码、临时密码或无人值守密钥错误"),
            std::string::npos)
      << mismatched->error().message();
  EXPECT_EQ(stop(*p, SIGTERM), 0);
}

}  // namespace
}  // namespace tarnwick::daemon
