// serve-headless as a user runs it: the built program on temporary folders (direct-only or the
// local test hub, never the compiled-in hub), its refusals, both reports, signals, what persists
// between runs, and a viewer engine of this process holding a session with it.
#include "cli/serve_headless.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/async.hpp"
#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "base/private_folder.hpp"
#include "engine/testing.hpp"
#include "protocol/wire.hpp"
#include "services/console_user.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_hub.hpp"
#include "tests/support/write_throttle.hpp"

namespace tarnwick::cli {
namespace {

using test_support::Process;
using test_support::ProcessOptions;
using test_support::read_text;
using test_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

// Variables of the caller that would change what the program reads.
Env clean_env(Env more = {}) {
  Env env{{"SPDLOG_LEVEL", std::nullopt},
          {"GRELLIN_ACCESS_KEY", std::nullopt},
          {"TARNWICK_ACCESS_KEY", std::nullopt},
          {"TW_PASS", std::nullopt},
          {"TW_AK", std::nullopt}};
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

std::vector<std::string> headless(const fs::path& data, std::vector<std::string> more) {
  std::vector<std::string> args{"serve-headless", "--data-dir", data.string(), "--listen-port",
                                "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::unique_ptr<Process> launch(std::vector<std::string> args, Env env = {}) {
  ProcessOptions o;
  o.args = std::move(args);
  o.env = clean_env(std::move(env));
  return std::make_unique<Process>(TW_TARNWICK_CLI, o);
}

constexpr std::string_view kReady = "Press Ctrl-C (or send SIGTERM) to shut down cleanly.\n";

// The JSON report once it is complete; the program is then waiting for a signal.
nlohmann::ordered_json json_report(Process& p) {
  EXPECT_TRUE(p.wait_for_out("\n}\n", 20s)) << p.err();
  EXPECT_TRUE(p.wait_until_catching(SIGTERM, 5s));
  return nlohmann::ordered_json::parse(p.out());
}

// Stops the program with `sig`; its exit status.
int stop(Process& p, int sig) {
  EXPECT_TRUE(p.wait_until_catching(sig, 10s));
  p.signal(sig);
  return p.wait(20s).value_or(-1);
}

TEST(ServeHeadlessRefusals, NothingIsReadOrStarted) {
  TempDir tmp("tw-headless");
  const fs::path data = tmp / "data";
  const std::string lan_redline =
      "security redline: `--tunnel-scope lan` enables LAN bastion forwarding to private "
      "RFC1918/ULA subnets and requires explicit confirmation via `--allow-lan-bastion` (use "
      "`--tunnel-scope loopback` to restrict inbound tunnels to 127.0.0.1 / ::1)";
  EXPECT_EQ(lan_redline.size(), 240u);
  const std::string ak_redline =
      "security redline: do not embed `ak=` access key inside `--hub-import`/`--p2p-uri` process "
      "argv; remove `&ak=...` from the URI and supply it via `--access-key-env GRELLIN_ACCESS_KEY` "
      "instead";
  const std::string import = "grellin://node/import?host=127.0.0.1:9&key=" + std::string(64, 'a');
  // Options that cannot go together are a command line refused (2); a secret that cannot be had,
  // an error of the run (1).
  const struct {
    std::vector<std::string> args;
    Env env;
    std::string message;
    int status = 1;
  } cases[] = {
      {{"--tunnel-scope", "lan"}, {}, lan_redline, 2},
      {{"--tunnel-scope", "lan", "--allowlist", "a:1"}, {}, lan_redline, 2},
      {{"--allow-lan-bastion"}, {}, "`--allow-lan-bastion` requires `--tunnel-scope lan`", 2},
      {{"--allow-lan-bastion", "--tunnel-scope", "allowlist"},
       {},
       "`--allow-lan-bastion` requires `--tunnel-scope lan`",
       2},
      {{"--allowlist", "127.0.0.1:22", "--tunnel-scope", "loopback"},
       {},
       "`--allowlist` requires `--tunnel-scope allowlist`",
       2},
      {{"--allowlist", "127.0.0.1:22"}, {}, "`--allowlist` requires `--tunnel-scope allowlist`", 2},
      // The variable is never read without an import link.
      {{"--access-key-env", "TW_AK"},
       {},
       "`--access-key-env` requires `--hub-import` (or `--p2p-uri`)",
       2},
      {{"--hub-import", import + "&AK=s3cret"}, {}, ak_redline, 2},
      {{"--p2p-uri", import + "& access_key = s3cret "}, {}, ak_redline, 2},
      {{"--hub-import", import + "&ak=s3cret", "--access-key-env", "TW_AK"}, {}, ak_redline, 2},
      {{"--hub-import", import, "--access-key-env", "TW_AK"},
       {},
       "environment variable 'TW_AK' specified by --access-key-env is not set"},
      {{"--hub-import", import, "--access-key-env", "TW_AK"},
       {{"TW_AK", "  \t"}},
       "environment variable 'TW_AK' specified by --access-key-env is empty"},
      {{"--unattended-passcode-env", "TW_PASS"},
       {},
       "environment variable 'TW_PASS' specified by --unattended-passcode-env is not set"},
      {{"--unattended-passcode-env", "TW_PASS"},
       {{"TW_PASS", "\xff\xfe-not-utf8"}},
       "environment variable 'TW_PASS' specified by --unattended-passcode-env is not set"},
      {{"--unattended-passcode-env", " TW_PASS "},
       {{"TW_PASS", "zzzzzzzz"}},
       "invalid unattended passcode in environment variable ' TW_PASS ': unattended passcode "
       "must not consist of a single repeated character"},
      {{"--unattended-passcode-env", "TW_PASS"},
       {{"TW_PASS", "short"}},
       "invalid unattended passcode in environment variable 'TW_PASS': unattended passcode must "
       "be at least 8 characters"},
      {{"--unattended-passcode-env", "TW_PASS"},
       {{"TW_PASS", std::string(1025, 'a') + "b"}},
       "invalid unattended passcode in environment variable 'TW_PASS': unattended passcode must "
       "be at most 1024 UTF-8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto args = headless(data, {"--hub-mode", "direct", "--disable-temp-code"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = launch(args, c.env);
    EXPECT_EQ(p->wait(20s), c.status);
    EXPECT_EQ(p->out(), "");
    EXPECT_EQ(p->err(), "Error: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(data));
  }
  // The parser itself refuses a generated passcode beside one from the environment.
  auto both =
      launch(headless(data, {"--generate-unattended", "--unattended-passcode-env", "TW_PASS"}));
  EXPECT_EQ(both->wait(20s), 2);
  EXPECT_THAT(both->err(), ::testing::StartsWith("error: the argument '--unattended-passcode-env"))
      << both->err();
  EXPECT_FALSE(fs::exists(data));
}

TEST(ServeHeadlessRefusals, AccessKeyPiecesOfTheImportLink) {
  const std::string base = "grellin://node/import?host=h:1&key=k";
  const struct {
    std::string query;
    bool refused;
  } cases[] = {
      {"&ak=s3cret", true},   {"&AK=s3cret", true},    {"&Access_Key=x", true}, {"& ak = x ", true},
      {"&ak=", false},        {"&ak=  ", false},       {"&ak", false},          {"&akx=1", false},
      {"&access_key", false}, {"&name=ak%3Dx", false},
  };
  for (const auto& c : cases) {
    ServeHeadlessArgs a;
    a.p2p_uri = base + c.query;
    EXPECT_EQ(serve_headless_refusal(a).has_value(), c.refused) << c.query;
  }
  ServeHeadlessArgs no_query;
  no_query.p2p_uri = "ak=1";
  EXPECT_FALSE(serve_headless_refusal(no_query));
}

TEST(ServeHeadless, AnUnwritableDataFolderFailsBeforeServing) {
  TempDir tmp("tw-headless");
  { std::ofstream(tmp / "file") << "x"; }
  auto p = launch(headless(tmp / "file" / "data", {"--hub-mode", "direct"}));
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->out(), "");
  EXPECT_THAT(p->err(),
              ::testing::StartsWith(
                  "Error: failed to start headless Tarnwick host engine\n\nCaused by:\n    "));
}

TEST(ServeHeadless, RootRefusesADataFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir tmp("tw-headless");
  const fs::path data = tmp / "theirs";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  auto p = launch(headless(data, {"--hub-mode", "direct"}));
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->out(), "");
  EXPECT_THAT(p->err(), HasSubstr("data folder " + data.string() +
                                  " belongs to another user (mode 0755, owner " +
                                  base::owner_text(65534) + "); use a folder of root"));
  EXPECT_TRUE(fs::is_empty(data));
}

std::string regex_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A root host without a desktop user to act as says what it refuses and how to run it instead:
// the same command line as another user. Any other host says nothing of it. (Test machines run as
// root with no desktop login, or as a person.)
std::string root_warning(const std::vector<std::string>& args) {
  if (::geteuid() != 0 || services::console_person_account(services::logind_console_user_probe())) {
    return "";
  }
  // Root's data folder is no folder the user could use: the command leaves it out.
  std::string words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      ++i;
    } else if (!args[i].starts_with("--data-dir=")) {
      words += " " + args[i];
    }
  }
  // This program when every user can run it; from a build in a folder others cannot enter (a
  // checkout under /root), an installed one on PATH, or the install step first.
  const std::string program = "(?:" + regex_escaped(TW_TARNWICK_CLI) + "|/\\S+/tarnwick-cli)";
  return "\n"
         "  Warning: Running as root with no desktop user logged in: terminals and file access are "
         "refused \\(they never run as root\\)\\. Run it as a normal user: (?:sudo make install "
         "\\(in the source folder; \\S+ lies where other users cannot run it\\), then )?`sudo -u "
         "<user> " +
         program + regex_escaped(words) + "`\\.\n";
}

TEST(ServeHeadless, ConsoleReportInDirectModeAndSigint) {
  TempDir tmp("tw-headless");
  const auto args = headless(tmp / "data", {"--hub-mode", "direct", "--disable-temp-code"});
  auto p = launch(args);
  ASSERT_TRUE(p->wait_for_out(kReady, 20s)) << p->err();
  const std::regex report(
      "Tarnwick Headless Host Running\n"
      "  Ed25519 FP        : [0-9a-f:]+\n"
      "  Data Dir          : " +
      (tmp / "data").string() +
      "\n"
      "  Direct Listen     : [0-9.]+:([0-9]+) \\(UDP port \\1\\)\n"
      "  Temp Code Assist  : disabled\n"
      "  Unattended Access : disabled \\(slot_online=false\\)\n"
      "  Tunnel Scope      : loopback_only \\(127\\.0\\.0\\.1 / ::1 only\\)\n"
      "\n"
      "================ Quillton Quick Connect ================\n"
      "  Device ID         : ([0-9]{3}) ([0-9]{3}) ([0-9]{3})  \\(compact: \\2\\3\\4\\)\n"
      "  Quillton URI      : quillton://tarnwick/pty\\?[^\n]*mode=terminal[^\n]*\n"
      "  Grellin Status    : DirectOnly \\(LAN / Direct IP only\\)\n"
      "  Grellin Tip       : Use `--hub-mode builtin` or `--hub-import "
      "\"grellin://node/import\\?host=<HOST>:28416&key=<PUBKEY>\" --access-key-env "
      "GRELLIN_ACCESS_KEY`\n"
      "========================================================\n"
      "\n"
      "  Warning: Both temporary assist code and unattended access are disabled\\. Re-run with "
      "`--generate-unattended` or `--unattended-passcode-env <VAR>`\\.\n" +
      root_warning(args) +
      "\n"
      "Press Ctrl-C \\(or send SIGTERM\\) to shut down cleanly\\.\n");
  EXPECT_TRUE(std::regex_match(p->out(), report)) << p->out();
  const std::string before = p->out();
  EXPECT_EQ(stop(*p, SIGINT), 0) << p->err();
  EXPECT_EQ(p->out(), before + "Received SIGINT; Tarnwick headless host shut down cleanly.\n");
}

TEST(ServeHeadless, JsonReportsThenPersistsAcrossRuns) {
  TempDir tmp("tw-headless");
  const fs::path data = tmp / "data";
  std::string device_id, fingerprint;
  {
    auto p = launch(headless(data, {"--json", "--hub-mode", "direct", "--generate-unattended",
                                    "--tunnel-scope", "allowlist", "--allowlist", "127.0.0.1:22"}));
    const auto j = json_report(*p);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::vector<std::string> hub_keys;
    for (const auto& [k, v] : j["p2p_server"].items()) hub_keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(hub_keys.begin(), hub_keys.end()));
    EXPECT_EQ(j["status"], "running");
    EXPECT_EQ(j["mode"], "headless_host");
    EXPECT_EQ(j["unattended_source"], "generated");
    EXPECT_EQ(j["unattended_enabled"], true);
    EXPECT_EQ(j["unattended_configured"], true);
    const std::string passcode = j["generated_unattended_passcode"];
    EXPECT_EQ(passcode.size(), 19u);
    EXPECT_THAT(std::string(j["generated_unattended_passcode_note"]), HasSubstr("Shown once only"));
    EXPECT_EQ(j["p2p_server"]["configured"], false);
    EXPECT_EQ(j["p2p_server"]["hub_mode"], "direct_only");
    EXPECT_TRUE(j["p2p_server"]["last_error"].is_null());
    EXPECT_EQ(j["assist_enabled"], true);
    EXPECT_EQ(std::string(j["temp_code_formatted"]).size(), 9u);
    EXPECT_EQ(j["tunnel_scope"], "allowlist_only");
    EXPECT_EQ(j["tunnel_allowlist"], nlohmann::ordered_json::array({"127.0.0.1:22"}));
    EXPECT_EQ(j["data_dir"], data.string());
    device_id = j["device_id"];
    fingerprint = j["ed25519_fingerprint"];
    EXPECT_EQ(std::string(j["device_id_compact"]).size(), 9u);
    // The passcode reached standard output only, never a log line.
    EXPECT_THAT(p->err(), ::testing::Not(HasSubstr(passcode)));
    const std::string before = p->out();
    EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
    EXPECT_EQ(p->out(), before);
  }
  {
    // The stored passcode, tunnel policy and identity; the temporary code switched off.
    auto p = launch(headless(data, {"--json", "--disable-temp-code"}));
    const auto j = json_report(*p);
    EXPECT_EQ(j["unattended_source"], "persisted");
    EXPECT_EQ(j["unattended_enabled"], true);
    EXPECT_FALSE(j.contains("generated_unattended_passcode"));
    EXPECT_EQ(j["device_id"], device_id);
    EXPECT_EQ(j["ed25519_fingerprint"], fingerprint);
    EXPECT_EQ(j["tunnel_scope"], "allowlist_only");
    EXPECT_EQ(j["p2p_server"]["hub_mode"], "direct_only");
    EXPECT_EQ(j["assist_enabled"], false);
    EXPECT_FALSE(j.contains("temp_password"));
    EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
  }
  {
    // Still off without the flag: the command never switches the temporary code back on.
    auto p = launch(headless(data, {}));
    ASSERT_TRUE(p->wait_for_out(kReady, 20s)) << p->err();
    EXPECT_THAT(p->out(), HasSubstr("  Temp Code Assist  : disabled\n"));
    EXPECT_THAT(p->out(), HasSubstr("  Unattended Access : active (persisted in vault)"));
    EXPECT_THAT(p->out(), HasSubstr("  Tunnel Allowlist  : 127.0.0.1:22\n"));
    EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("Passcode (ONCE)")));
    EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
    EXPECT_THAT(p->out(),
                HasSubstr("Received SIGTERM; Tarnwick headless host shut down cleanly.\n"));
  }
}

TEST(ServeHeadless, EachGeneratedPasscodeIsShownOnceOnTheConsole) {
  TempDir tmp("tw-headless");
  const std::regex shown(
      "  Passcode \\(ONCE\\)   : ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})\n"
      "  Note              : Shown ONCE — save in Quillton now \\(stored encrypted in local "
      "vault\\)\\.\n");
  std::vector<std::string> passcodes;
  for (int run = 0; run < 2; ++run) {
    auto p = launch(headless(tmp / "data", {"--hub-mode", "direct", "--generate-unattended"}));
    ASSERT_TRUE(p->wait_for_out(kReady, 20s)) << p->err();
    EXPECT_THAT(p->out(), HasSubstr("  Unattended Access : active (freshly generated) "
                                    "(slot_online=false)\n"));
    std::smatch m;
    const std::string out = p->out();
    ASSERT_TRUE(std::regex_search(out, m, shown)) << out;
    passcodes.push_back(m[1]);
    EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
    EXPECT_THAT(p->err(), ::testing::Not(HasSubstr(passcodes.back())));
  }
  EXPECT_NE(passcodes[0], passcodes[1]);
}

TEST(ServeHeadless, PasscodeFromTheEnvironment) {
  TempDir tmp("tw-headless");
  auto p = launch(headless(tmp / "data", {"--hub-mode", "direct", "--unattended-passcode-env",
                                          "TW_PASS", "--tunnel-scope", "allowlist"}),
                  {{"TW_PASS", "  correct-horse-42  "}});
  ASSERT_TRUE(p->wait_for_out(kReady, 20s)) << p->err();
  EXPECT_THAT(p->out(), HasSubstr("  Unattended Access : active (configured via env) "
                                  "(slot_online=false)\n"));
  EXPECT_THAT(p->out(), HasSubstr("  Tunnel Allowlist  : (empty — all inbound tunnels denied)\n"));
  EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("correct-horse-42")));
  EXPECT_THAT(p->err(), ::testing::Not(HasSubstr("correct-horse-42")));
  EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
}

constexpr std::string_view kHubAccessKey = "hub-access-key-1";

// The local test hub, with an access key.
std::unique_ptr<test_support::TestHub> keyed_hub() {
  test_support::TestHubConfig config;
  config.access_key = std::string(kHubAccessKey);
  auto hub = test_support::TestHub::start(config);
  EXPECT_TRUE(hub) << hub.error();
  return hub ? std::move(*hub) : nullptr;
}

std::string import_link(const test_support::TestHub& hub) {
  return "grellin://node/import?host=" + hub.signal_addr() + "&relay=" + hub.relay_addr() +
         "&key=" + hub.server_pubkey_hex() + "&name=local-test";
}

TEST(ServeHeadless, ImportOfTheLocalHubComesOnline) {
  auto hub = keyed_hub();
  ASSERT_TRUE(hub);
  TempDir tmp("tw-headless");
  const std::string link = import_link(*hub);
  // Direct first, then the import: the import wins and the hub is used from then on.
  auto p = launch(headless(tmp / "data", {"--hub-mode", "direct", "--hub-import", link}),
                  {{"GRELLIN_ACCESS_KEY", "  " + std::string(kHubAccessKey) + " "},
                   {"TARNWICK_ACCESS_KEY", "wrong-key"}});
  ASSERT_TRUE(p->wait_for_out(kReady, 20s)) << p->err();
  EXPECT_THAT(p->out(), HasSubstr("  Grellin Status    : ONLINE (SelfHosted / SelfHosted, signal=" +
                                  hub->signal_addr() + ", relay=" + hub->relay_addr() +
                                  ", connected=true, nat="));
  EXPECT_THAT(p->out(), HasSubstr("has_access_key=true)\n"));
  EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("Grellin Error")));
  EXPECT_GT(hub->counters().publishes_accepted, 0u);
  EXPECT_EQ(hub->counters().publishes_refused, 0u);
  // The graceful stop takes the slot off the hub.
  EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
  EXPECT_TRUE(
      hub->wait_until([](const test_support::TestHub& h) { return h.slots().empty(); }, 5s));
}

TEST(ServeHeadless, BlankFallbackKeyMeansNoKey) {
  auto hub = keyed_hub();
  ASSERT_TRUE(hub);
  TempDir tmp("tw-headless");
  const std::string link = import_link(*hub);
  // Blank GRELLIN_ACCESS_KEY decides: TARNWICK_ACCESS_KEY, although right, is not read.
  auto p =
      launch(headless(tmp / "data", {"--json", "--hub-mode", "direct", "--hub-import", link}),
             {{"GRELLIN_ACCESS_KEY", "   "}, {"TARNWICK_ACCESS_KEY", std::string(kHubAccessKey)}});
  const auto j = json_report(*p);
  EXPECT_EQ(j["p2p_server"]["configured"], true);
  EXPECT_EQ(j["p2p_server"]["hub_mode"], "self_hosted");
  EXPECT_EQ(j["p2p_server"]["has_access_key"], false);
  EXPECT_EQ(stop(*p, SIGTERM), 0) << p->err();
}

TEST(ServeHeadless, AnImportLinkOfAnotherKindFailsAfterTheEarlierSteps) {
  TempDir tmp("tw-headless");
  const fs::path data = tmp / "data";
  auto p = launch(headless(data, {"--hub-mode", "direct", "--disable-temp-code", "--hub-import",
                                  "tarnwick://direct/127.0.0.1:9"}));
  EXPECT_EQ(p->wait(20s), 2);
  EXPECT_EQ(p->out(), "");
  EXPECT_THAT(p->err(), ::testing::StartsWith(
                            "Error: failed to import Grellin node URI\n\nCaused by:\n    "));
  // The earlier steps took effect and stay.
  auto again = launch(headless(data, {"--json"}));
  const auto j = json_report(*again);
  EXPECT_EQ(j["assist_enabled"], false);
  EXPECT_EQ(j["p2p_server"]["hub_mode"], "direct_only");
  EXPECT_EQ(stop(*again, SIGTERM), 0) << again->err();
}

// On a fresh folder an engine started before the import failed would have published at the
// compiled-in hub; the run must end before any engine starts, so nothing is created.
TEST(ServeHeadless, ABadImportLinkEndsTheRunBeforeTheEngineStarts) {
  TempDir tmp("tw-headless");
  for (const std::string link :
       {"tarnwick://direct/127.0.0.1:9", "grellin://node/import?host=127.0.0.1:9&key=zz"}) {
    const fs::path data = tmp / "fresh";
    auto p = launch(headless(data, {"--hub-import", link}));
    EXPECT_EQ(p->wait(20s), 2) << link;
    EXPECT_EQ(p->out(), "") << link;
    EXPECT_THAT(p->err(), ::testing::StartsWith(
                              "Error: failed to import Grellin node URI\n\nCaused by:\n    "))
        << link;
    EXPECT_FALSE(fs::exists(data)) << link;
  }
}

class ServeHeadlessSession : public engine::testing::EngineTest {};

TEST_F(ServeHeadlessSession, AViewerConnectsAndSeesTheHostShutDown) {
  TempDir tmp("tw-headless");
  // At info level the host logs when it has admitted the session.
  auto host = launch(headless(tmp / "data", {"--json", "--hub-mode", "direct"}),
                     {{"SPDLOG_LEVEL", "info"}});
  const auto j = json_report(*host);
  ASSERT_TRUE(j.contains("temp_password")) << host->out();
  // Loopback at the reported port: direct_addr names the machine's LAN address.
  const std::uint16_t port = j["listen_port"];
  std::string code = j["temp_code_formatted"];
  std::erase(code, '-');

  auto viewer = start(config(true));
  ASSERT_TRUE(viewer);
  engine::DirectConnectRequest req;
  req.target = "127.0.0.1:" + std::to_string(port);
  req.passcode = code;
  req.temp_password = j["temp_password"];
  req.mode = protocol::SessionMode::Control;
  auto snap = run(viewer->connect_to_peer(req), 20s);
  ASSERT_TRUE(snap && *snap) << (snap ? snap->error().message() : "connect timed out");
  EXPECT_EQ((*snap)->peer_device_id, std::string(j["device_id"]));
  auto session = viewer->sessions().outbound().get((*snap)->session_id);
  ASSERT_TRUE(session);
  const engine::ConnectionPtr conn = (*session)->current_connection();
  // The viewer is in once it has the host's verdict, which the host sends just before it
  // registers the session: a stop in between would find no session to close.
  ASSERT_TRUE(host->wait_for_err("accepted inbound session", 20s)) << host->err();

  EXPECT_EQ(stop(*host, SIGTERM), 0) << host->err();
  EXPECT_EQ(close_reason_of(conn), "host-disconnect-all");
}

// A fresh host with a generated passcode at the local test hub is reached by its device id and
// that passcode: switching unattended access on opened the default temporary-only mode to it.
TEST_F(ServeHeadlessSession, AFreshHostIsReachedByIdAndGeneratedPasscode) {
  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  TempDir tmp("tw-headless");
  auto host = launch(headless(tmp / "data", {"--json", "--generate-unattended", "--hub-import",
                                             "grellin://node/import?host=" + (*hub)->signal_addr() +
                                                 "&relay=" + (*hub)->relay_addr() +
                                                 "&key=" + (*hub)->server_pubkey_hex()}));
  const auto j = json_report(*host);
  ASSERT_TRUE(j.contains("generated_unattended_passcode")) << host->out() << host->err();

  auto viewer = start_on_hub(**hub);
  ASSERT_TRUE(viewer);
  auto snap = connect_by_unattended_id(*viewer, **hub, j["device_id_compact"],
                                       j["generated_unattended_passcode"]);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->peer_device_id, std::string(j["device_id"]));
  EXPECT_EQ(stop(*host, SIGTERM), 0) << host->err();
}

// The pair the console last showed: the banner's, or the newest one printed after a change.
std::pair<std::string, std::string> last_pair(const std::string& out) {
  static const std::regex line(
      "  Temp Code Assist  : enabled \\(([0-9A-Z]{4})-([0-9A-Z]{4})\\)\n"
      "  Temp Access Pass  : ([^\n]+)\n");
  std::pair<std::string, std::string> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    found = {(*it)[1].str() + (*it)[2].str(), (*it)[3].str()};
  }
  return found;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The banner's direct port on loopback (its direct address names the LAN); empty when missing.
std::string loopback_target(const std::string& banner) {
  static const std::regex port_line("UDP port ([0-9]+)\\)");
  std::smatch m;
  if (!std::regex_search(banner, m, port_line)) return {};
  return "127.0.0.1:" + m[1].str();
}

TEST_F(ServeHeadlessSession, TheConsoleShowsEachNewPairAndOnlyItWorks) {
  TempDir tmp("tw-headless");
  auto host = launch(headless(tmp / "data", {"--hub-mode", "direct"}), {{"SPDLOG_LEVEL", "info"}});
  ASSERT_TRUE(host->wait_for_out(kReady, 20s)) << host->err();
  const std::string banner = host->out();
  const std::string target = loopback_target(banner);
  ASSERT_FALSE(target.empty()) << banner;
  std::pair<std::string, std::string> pair = last_pair(banner);
  ASSERT_FALSE(pair.first.empty()) << banner;

  auto viewer = start(config(true));
  ASSERT_TRUE(viewer);
  auto connect = [&](const std::pair<std::string, std::string>& credentials) {
    engine::DirectConnectRequest req;
    req.target = target;
    req.passcode = credentials.first;
    req.temp_password = credentials.second;
    req.mode = protocol::SessionMode::Terminal;
    auto r = run(viewer->connect_to_peer(req), 20s);
    EXPECT_TRUE(r) << "connect timed out";
    return r && *r ? std::optional((*r)->session_id) : std::nullopt;
  };
  const std::string heading =
      "Temporary code and password changed; the previous ones no longer work:\n";
  const std::string pass_label = "  Temp Access Pass  : ";
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto session = connect(pair);
    ASSERT_TRUE(session);
    ASSERT_TRUE(host->wait_until(
        [&] { return count_of(host->err(), "accepted inbound session") == round; }, 20s))
        << host->err();
    EXPECT_TRUE(viewer->close_outbound_session(*session, "viewer-done"));
    // The host's session ends, the pair rotates, and the console shows the new one at once.
    ASSERT_TRUE(host->wait_until(
        [&] {
          const std::string& out = host->out();
          return count_of(out, heading) == round && count_of(out, pass_label) == round + 1 &&
                 out.ends_with("\n");
        },
        20s))
        << host->out();
    const auto next = last_pair(host->out());
    EXPECT_NE(next.first, pair.first);
    EXPECT_NE(next.second, pair.second);
    // The old pair no longer works.
    EXPECT_FALSE(connect(pair));
    pair = next;
  }
  EXPECT_EQ(stop(*host, SIGTERM), 0) << host->err();
  // A refused pair changes nothing, so each change was shown once; secrets never reach the log.
  EXPECT_EQ(count_of(host->out(), heading), 2u);
  EXPECT_THAT(host->err(), ::testing::Not(HasSubstr(pair.second)));
}

// Two viewers handshake with the same pair at once, while the end of the sessions changes it:
// each is admitted or refused as any wrong pair is, never another error and never a hang; once
// the change is shown the old pair is refused, and no pair is ever shown twice.
TEST_F(ServeHeadlessSession, HandshakesRacingAChangeOfPairEndCleanly) {
  TempDir tmp("tw-headless");
  auto host = launch(headless(tmp / "data", {"--hub-mode", "direct"}), {{"SPDLOG_LEVEL", "info"}});
  ASSERT_TRUE(host->wait_for_out(kReady, 20s)) << host->err();
  const std::string banner = host->out();
  const std::string target = loopback_target(banner);
  ASSERT_FALSE(target.empty()) << banner;
  std::array<std::shared_ptr<engine::LiveRemoteEngine>, 2> viewers{start(config(true)),
                                                                   start(config(true))};
  ASSERT_TRUE(viewers[0] && viewers[1]);
  auto request = [&](const std::pair<std::string, std::string>& pair) {
    engine::DirectConnectRequest req;
    req.target = target;
    req.passcode = pair.first;
    req.temp_password = pair.second;
    req.mode = protocol::SessionMode::Terminal;
    return req;
  };
  const std::string refused = "访问验证码、临时密码或无人值守密钥错误";
  const std::string heading =
      "Temporary code and password changed; the previous ones no longer work:\n";
  // The banner's pair: no change can be on its way to the console yet. (One round: refusals
  // from one address soon lock it out.)
  const auto pair = last_pair(banner);
  std::array<std::optional<engine::DaemonResult<engine::LiveSessionSnapshot>>, 2> results;
  {
    std::jthread a([&] { results[0] = run(viewers[0]->connect_to_peer(request(pair)), 20s); });
    std::jthread b([&] { results[1] = run(viewers[1]->connect_to_peer(request(pair)), 20s); });
  }
  std::size_t admitted = 0;
  for (std::size_t v = 0; v < 2; ++v) {
    ASSERT_TRUE(results[v]) << "a connect hung";
    if (*results[v]) {
      ++admitted;
      EXPECT_TRUE(viewers[v]->close_outbound_session((*results[v])->session_id, "done"));
    } else {
      EXPECT_THAT(results[v]->error().message(), HasSubstr(refused));
    }
  }
  ASSERT_GE(admitted, 1u);
  ASSERT_TRUE(host->wait_until(
      [&] { return count_of(host->out(), heading) >= 1 && host->out().ends_with("\n"); }, 20s))
      << host->out();
  auto old = run(viewers[0]->connect_to_peer(request(pair)), 20s);
  ASSERT_TRUE(old);
  ASSERT_FALSE(*old);
  EXPECT_THAT(old->error().message(), HasSubstr(refused));
  EXPECT_EQ(stop(*host, SIGTERM), 0) << host->err();
  std::set<std::string> shown;
  const std::regex pass_line("  Temp Access Pass  : ([^\\n]+)\n");
  const std::string out = host->out();
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pass_line);
       it != std::sregex_iterator(); ++it, ++lines) {
    shown.insert((*it)[1].str());
  }
  EXPECT_EQ(lines, count_of(out, heading) + 1);
  EXPECT_EQ(shown.size(), lines) << out;
}

// ---- a stop while an upload is written into the file it replaces, on a slow disk

constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

bool put_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

class ServeHeadlessFiles : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    // The viewers' data folders are the test's own, not one in the working folder that tests
    // run at once would share.
    engine::testing::EngineTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a cgroup, and a user to act as)";
    ::chmod(tmp_.path().c_str(), 0755);
    user_dir_ = tmp_ / "user";
    home_ = user_dir_ / "home";
    fs::create_directories(home_);
    for (const fs::path& p : {user_dir_, home_}) ASSERT_EQ(::chown(p.c_str(), kUid, kGid), 0);
  }

  // The host as the user runs it, its writes throttled; its JSON report.
  std::optional<nlohmann::ordered_json> launch_host(const test_support::WriteThrottle& slow) {
    host_ = user_host(user_dir_ / "data");
    if (!slow.enter(host_->pid())) return std::nullopt;
    return json_report(*host_);
  }

  // serve-headless as the user runs it, on the data folder `data`.
  std::unique_ptr<Process> user_host(const fs::path& data) const {
    ProcessOptions o;
    o.args = {"--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid),
              "--clear-groups", "--", TW_TARNWICK_CLI};
    const auto more = headless(data, {"--json", "--hub-mode", "direct"});
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = clean_env({{"HOME", home_.string()}, {"SPDLOG_LEVEL", "info"}});
    return std::make_unique<Process>("/usr/bin/setpriv", o);
  }

  // A file session with the host of `report`.
  engine::ConnectionPtr file_session(const nlohmann::ordered_json& report) {
    return file_session(report, viewer_);
  }
  // The same from the viewer engine `viewer`, started here.
  engine::ConnectionPtr file_session(const nlohmann::ordered_json& report,
                                     std::shared_ptr<engine::LiveRemoteEngine>& viewer) {
    viewer = start(config(true));
    if (!viewer) return nullptr;
    std::string code = report["temp_code_formatted"];
    std::erase(code, '-');
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(static_cast<int>(report["listen_port"]));
    req.passcode = code;
    req.temp_password = report["temp_password"];
    req.mode = protocol::SessionMode::File;
    auto snap = run(viewer->connect_to_peer(req), 20s);
    if (!snap || !*snap) return nullptr;
    auto session = viewer->sessions().outbound().get((*snap)->session_id);
    return session ? (*session)->current_connection() : nullptr;
  }

  // Viewers that send their uploads' last message together: each has sent all its chunks.
  struct Together {
    std::atomic<int> sent{0};
    base::Watch<bool> changed{false};
  };

  // Sends a whole upload of `text` to `target` on one stream and reads the host's answer until
  // the stream ends: the verdict's text ("complete" or the error), or nothing. With `together`,
  // the complete goes once every upload of it has sent its chunks.
  static base::Task<std::string> upload(engine::ConnectionPtr conn, fs::path target,
                                        std::string text,
                                        std::shared_ptr<Together> together = nullptr) {
    auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
    if (!s) co_return "";
    const base::Uuid id = base::Uuid::random_v4();
    std::uint64_t seq = 1;
    const auto send = [&](protocol::FileTransferMsg m) -> base::Task<bool> {
      co_return static_cast<bool>(
          co_await s->send_message(protocol::WireMessage{std::move(m)}, seq++));
    };
    const std::string digest = base::to_hex(base::blake3(base::as_bytes(text)));
    // Each message is built into a named value first: g++ 12 destroys the members of an aggregate
    // built inside a co_await expression a second time.
    protocol::FileTransferMsg start =
        protocol::StartUpload{id, target.string(), text.size(), 0, digest, false};
    if (!co_await send(std::move(start))) co_return "";
    constexpr std::size_t kChunk = 256 * 1024;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      const std::string_view piece = std::string_view(text).substr(at, kChunk);
      protocol::FileTransferMsg chunk =
          protocol::FileChunk{id, at, false, base::Bytes(piece.begin(), piece.end()), std::nullopt};
      if (!co_await send(std::move(chunk))) co_return "";
    }
    if (together) {
      ++together->sent;
      together->changed.send(true);
      (void)co_await together->changed.wait_for([&](bool) { return together->sent.load() >= 2; });
    }
    protocol::FileTransferMsg complete = protocol::FileComplete{id, "", 0};
    if (!co_await send(std::move(complete))) co_return "";
    std::string verdict;
    while (auto f = co_await transport::recv_service_frame(s->recv)) {
      auto msg = protocol::WireMessage::from_wire_frame(*f);
      const auto* file = msg ? std::get_if<protocol::FileTransferMsg>(&*msg) : nullptr;
      if (file == nullptr) continue;
      if (std::holds_alternative<protocol::FileComplete>(*file)) verdict = "complete";
      if (const auto* e = std::get_if<protocol::FileError>(file)) verdict = e->message;
    }
    co_return verdict;
  }

  TempDir tmp_{"tw-headless-files"};
  fs::path user_dir_;
  fs::path home_;
  std::unique_ptr<Process> host_;
  std::shared_ptr<engine::LiveRemoteEngine> viewer_;
};

// SIGTERM while the old bytes are being saved, and once the copy has written about half the
// file: the host ends with the file whole (old or new), nothing left beside it, and exits 0.
TEST_F(ServeHeadlessFiles, ASigtermDuringAnInPlaceUploadLeavesTheFileWhole) {
  // 6 MiB at 2 MB/s: about 3 s to save the old bytes and 3 s to write the new.
  test_support::WriteThrottle slow(home_, 2'000'000);
  if (!slow.valid()) GTEST_SKIP() << "no block device or cgroup to throttle writes with here";
  const std::string old = pattern(6 << 20, 'o');
  const std::string fresh = pattern(6 << 20, 'n');
  for (const bool in_backup : {true, false}) {
    SCOPED_TRACE(in_backup ? "while saving the old bytes" : "halfway through the copy");
    const fs::path target = home_ / "linked";
    ASSERT_TRUE(put_text(target, old));
    fs::create_hard_link(target, home_ / "other-name");
    ASSERT_EQ(::chown(target.c_str(), kUid, kGid), 0);
    ::sync();
    const auto report = launch_host(slow);
    ASSERT_TRUE(report) << host_->err();
    auto conn = file_session(*report);
    ASSERT_TRUE(conn) << host_->err();
    std::optional<std::string> verdict;
    // Joined however the case ends: an assertion that returns early must not leave it running.
    std::jthread viewer(
        [&] { verdict = run(upload(conn, target, fresh), 60s).value_or("timed out"); });
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t half = static_cast<off_t>(fresh.size() / 2);
    bool reached = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !reached && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (in_backup) {
        for (const auto& e : fs::directory_iterator(home_)) {
          std::error_code ec;
          reached = reached || (e.path().filename().string().ends_with(".tarnwick.old") &&
                                fs::file_size(e.path(), ec) > 0);
        }
      } else {
        char byte = 0;
        reached = ::pread(fd, &byte, 1, half) == 1 && byte == fresh[static_cast<std::size_t>(half)];
      }
    }
    ::close(fd);
    ASSERT_TRUE(reached) << host_->err();
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(50s).value_or(-1), 0) << host_->err();
    viewer.join();
    const std::string now = read_text(target);
    EXPECT_TRUE(now == old || now == fresh) << "the file is mixed; the viewer heard: " << *verdict;
    if (in_backup) {
      EXPECT_TRUE(now == old) << "the stop did not end the saving of the old bytes";
    }
    EXPECT_TRUE(read_text(home_ / "other-name") == now);
    EXPECT_THAT(host_->err(), ::testing::Not(HasSubstr("partly written")));
    for (const auto& e : fs::directory_iterator(home_)) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tarnwick.")));
    }
    fs::remove(target);
    fs::remove(home_ / "other-name");
    viewer_.reset();
  }
}

// Two hosts of one user on one machine, each with its own data folder, and a viewer of each
// replacing one hard-linked file at once (by either of its names, or through a folder link):
// every time the file ends wholly one upload, and each viewer is told a clear outcome.
TEST_F(ServeHeadlessFiles, TwoHostsReplacingOneFileAtOnceNeverMixIt) {
  // Writes slow enough (8 MiB at 4 MB/s: about 2 s to save the old bytes, 2 s for the new) that
  // two copies at once would overlap.
  test_support::WriteThrottle slow(home_, 4'000'000);
  if (!slow.valid()) GTEST_SKIP() << "no block device or cgroup to throttle writes with here";
  const fs::path target = home_ / "linked";
  ASSERT_TRUE(put_text(target, pattern(1 << 20, 'o')));
  fs::create_hard_link(target, home_ / "other-name");
  fs::create_directory_symlink(home_, user_dir_ / "home-link");
  for (const fs::path& p : {target, user_dir_ / "home-link"}) {
    ASSERT_EQ(::lchown(p.c_str(), kUid, kGid), 0);
  }
  std::array<std::unique_ptr<Process>, 2> hosts;
  std::array<std::shared_ptr<engine::LiveRemoteEngine>, 2> viewers;
  std::array<engine::ConnectionPtr, 2> conns;
  for (std::size_t h = 0; h < 2; ++h) {
    hosts[h] = user_host(user_dir_ / fmt::format("data-{}", h));
    ASSERT_TRUE(slow.enter(hosts[h]->pid()));
    const auto report = json_report(*hosts[h]);
    conns[h] = file_session(report, viewers[h]);
    ASSERT_TRUE(conns[h]) << hosts[h]->err();
  }
  const std::array<std::string, 2> texts{pattern(8 << 20, 'A'), pattern(8 << 20, 'b')};
  const std::array<fs::path, 3> second{home_ / "other-name", target,
                                       user_dir_ / "home-link" / "linked"};
  for (int round = 0; round < 4; ++round) {
    const std::array<fs::path, 2> paths{target, second[static_cast<std::size_t>(round) % 3]};
    SCOPED_TRACE(fmt::format("round {}: {} and {}", round, paths[0].string(), paths[1].string()));
    auto together = std::make_shared<Together>();
    std::array<std::string, 2> heard;
    {
      std::array<std::jthread, 2> viewer;
      for (std::size_t v = 0; v < 2; ++v) {
        viewer[v] = std::jthread([&, v] {
          heard[v] =
              run(upload(conns[v], paths[v], texts[v], together), 120s).value_or("timed out");
        });
      }
    }
    const std::string now = read_text(target);
    const bool whole_a = now == texts[0];
    const bool whole_b = now == texts[1];
    EXPECT_TRUE(whole_a || whole_b)
        << "the file mixes both uploads; the viewers heard: " << heard[0] << " / " << heard[1];
    for (std::size_t v = 0; v < 2; ++v) {
      // The upload the file holds completed; the other one completed before it, or was refused
      // for waiting too long.
      if (v == 0 ? whole_a : whole_b) {
        EXPECT_EQ(heard[v], "complete");
      } else if (heard[v] != "complete") {
        EXPECT_THAT(heard[v], HasSubstr("is being replaced by another upload"));
      }
    }
    EXPECT_TRUE(read_text(home_ / "other-name") == now);
    for (const auto& e : fs::directory_iterator(home_)) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tarnwick.")));
    }
  }
  for (auto& host : hosts) EXPECT_EQ(stop(*host, SIGTERM), 0) << host->err();
}

// The service units' stop timeout (TimeoutStopSec), the shorter of the two.
std::optional<std::chrono::seconds> units_stop_timeout() {
  const char* source = std::getenv("TW_SOURCE_DIR");
  if (source == nullptr) return std::nullopt;
  std::optional<std::chrono::seconds> shortest;
  const std::regex line("(^|\n)TimeoutStopSec=([0-9]+)\n");
  for (const char* unit : {"daemon/tarnwickd.service.in", "daemon/tarnwickd-user.service.in"}) {
    const std::string text = read_text(fs::path(source) / unit);
    std::smatch m;
    if (!std::regex_search(text, m, line)) return std::nullopt;
    const std::chrono::seconds t(std::stoi(m[2].str()));
    shortest = std::min(shortest.value_or(t), t);
  }
  return shortest;
}

// Another writer on the same disk until killed: 8 MiB at a time, each flushed.
pid_t start_busy_writer(const fs::path& file) {
  static const char block[1 << 20] = {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (;;) {
      for (off_t i = 0; i < 8; ++i) (void)::pwrite(fd, block, sizeof block, i << 20);
      (void)::fdatasync(fd);
    }
  }
  return pid;
}

// SIGTERM while an upload is being written into the file it replaces, on a disk that turns slow
// and that another writer shares, so that neither finishing nor putting back fits the stop's
// wait: the host still ends within the service units' stop timeout with room to spare, naming
// the file it may leave partly written and where its old bytes are.
TEST_F(ServeHeadlessFiles, ASigtermOnASlowSharedDiskEndsWithinTheUnitsStopTimeout) {
  const auto timeout = units_stop_timeout();
  ASSERT_TRUE(timeout) << "no TimeoutStopSec in the units (TW_SOURCE_DIR unset?)";
  test_support::WriteThrottle fast(home_, 64'000'000);
  test_support::WriteThrottle slow(home_, 512 * 1024);
  if (!fast.valid() || !slow.valid()) {
    GTEST_SKIP() << "no block device or cgroup to throttle writes with here";
  }
  // 16 MiB to finish or to put back at half a MiB a second, shared: twice the stop's wait.
  const std::string old = pattern(32 << 20, 'o');
  const std::string fresh = pattern(32 << 20, 'n');
  const fs::path target = home_ / "linked";
  ASSERT_TRUE(put_text(target, old));
  fs::create_hard_link(target, home_ / "other-name");
  ASSERT_EQ(::chown(target.c_str(), kUid, kGid), 0);
  ::sync();
  const auto report = launch_host(fast);
  ASSERT_TRUE(report) << host_->err();
  auto conn = file_session(*report);
  ASSERT_TRUE(conn) << host_->err();
  std::string verdict;
  std::jthread viewer(
      [&] { verdict = run(upload(conn, target, fresh), 120s).value_or("timed out"); });
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t half = static_cast<off_t>(fresh.size() / 2);
  bool reached = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !reached && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    char byte = 0;
    reached = ::pread(fd, &byte, 1, half) == 1 && byte == fresh[static_cast<std::size_t>(half)];
  }
  ::close(fd);
  ASSERT_TRUE(reached) << host_->err();
  const pid_t writer = start_busy_writer(home_ / "busy-writer");
  ASSERT_GT(writer, 0);
  const bool slowed = slow.enter(writer) && slow.enter(host_->pid());
  const auto signalled = std::chrono::steady_clock::now();
  host_->signal(SIGTERM);
  const auto code = host_->wait(*timeout + 60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(slowed);
  ASSERT_TRUE(code) << host_->err();
  EXPECT_LE(took + 5s, *timeout) << "the stop took " << std::chrono::duration<double>(took).count()
                                 << " s";
  viewer.join();
  const std::string now = read_text(target);
  EXPECT_TRUE(read_text(home_ / "other-name") == now);
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home_)) {
    if (e.path().filename().string().ends_with(".tarnwick.old")) backups.push_back(e.path());
  }
  if (*code == 0) {
    EXPECT_TRUE(now == old || now == fresh) << "the file is mixed; the viewer heard: " << verdict;
    EXPECT_THAT(backups, ::testing::IsEmpty());
  } else {
    EXPECT_EQ(*code, 1) << host_->err();
    EXPECT_THAT(host_->err(),
                HasSubstr(fmt::format("the host stopped while {} was being replaced in place: it "
                                      "may be left partly written; what it held from byte 0 on is "
                                      "in {}/.linked.",
                                      target.string(), home_.string())));
    // The old bytes are all in the backup, or (where the write the exit waited for was the last)
    // the file is whole and the backup gone.
    if (backups.empty()) {
      EXPECT_TRUE(now == old || now == fresh) << "the file is mixed and its backup gone";
    } else {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_TRUE(read_text(backups[0]) == old) << "the old bytes are not all in the backup";
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli
