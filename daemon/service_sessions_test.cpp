// A remote terminal of the installed system daemon, as close to its unit as this machine allows:
// the unit's own ExecStart from an installed tree (tests/install_test.sh installs one and runs
// this test with TW_INSTALLED_PREFIX naming it), as root, with the passcode from the environment,
// its state in /var/lib/tarnwick and its socket in /run/tarnwick, and nothing else around it,
// because the unit keeps no sandbox. A viewer reaches it by device id and passcode through the
// local test hub and opens a terminal: the shell runs as the console's user and can write that
// user's home and the machine's /tmp with the user's own umask, and sudo works as far as the
// user's sudoers allows.
//
// What the test needs of the machine stays inside a mount namespace of the daemon's own: the
// person (a passwd, shadow and sudoers.d of its own), logind's record naming them the console's
// user, and the unit's state and runtime folders. /tmp and the person's home are the real ones.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/testing.hpp"
#include "tests/support/process.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPasscode = "installed-unit-passcode-7";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// The words of the unit's ExecStart (it quotes nothing).
std::vector<std::string> exec_start(const fs::path& unit) {
  std::istringstream in(read_all(unit));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ExecStart=")) continue;
    std::istringstream words(line.substr(10));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

class InstalledServiceTerminal : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    const char* prefix = std::getenv("TW_INSTALLED_PREFIX");
    if (prefix == nullptr || *prefix == '\0') {
      GTEST_SKIP() << "run by the install_tree test, on the tree it installs";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the unit runs the daemon as root)";
    struct stat sudo {};
    if (::stat("/usr/bin/sudo", &sudo) != 0 || sudo.st_uid != 0 || (sudo.st_mode & S_ISUID) == 0) {
      GTEST_SKIP() << "no setuid sudo here";
    }
    test_support::ProcessOptions probe;
    probe.args = {"-m", "true"};
    if (test_support::run_process("/usr/bin/unshare", probe, 10s).status != 0) {
      GTEST_SKIP() << "no mount namespace can be made here";
    }
    EngineTest::SetUp();
    unit_ = fs::path(prefix) / "lib/systemd/system/tarnwickd.service";
    ASSERT_TRUE(fs::exists(unit_));
    // A person id nobody on this machine has.
    for (uid_ = 61000 + static_cast<uid_t>(::getpid() % 1000); ::getpwuid(uid_) != nullptr;) ++uid_;
    name_ = "twsess" + std::to_string(uid_);
    home_ = root_ / "people" / name_;
    fs::create_directories(home_);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(home_.c_str(), uid_, 100), 0);
    tmp_probe_ = fs::path("/tmp") / ("tw-session-probe-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGKILL);
      (void)daemon_->wait(10s);
    }
    std::error_code ec;
    fs::remove(tmp_probe_, ec);
    if (!root_.empty()) EngineTest::TearDown();
  }

  // The mount namespace's set-up, then the daemon in place of the shell.
  std::string namespace_script(const fs::path& etc, const fs::path& logind) {
    return "set -e\n"
           "umask 022\n"  // systemd's default for a unit that sets no UMask=
           "mount --bind " + (etc / "passwd").string() + " /etc/passwd\n"
           "mount --bind " + (etc / "shadow").string() + " /etc/shadow\n"
           "mount --bind " + (etc / "sudoers.d").string() + " /etc/sudoers.d\n"
           "mount -t tmpfs -o mode=0755 tmpfs /run\n"
           "mkdir -p /run/systemd && mount --bind " + logind.string() + " /run/systemd\n"
           "mkdir -m 0700 /run/tarnwick\n"
           "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
           "mkdir -m 0700 /var/lib/tarnwick\n"
           "exec \"$@\"\n";
  }

  fs::path unit_;
  uid_t uid_ = 0;
  std::string name_;
  fs::path home_;
  fs::path tmp_probe_;
  std::unique_ptr<test_support::Process> daemon_;
};

TEST_F(InstalledServiceTerminal, AShellWritesHomeAndTmpAndUsesSudoAsTheSudoersAllow) {
  // The person, the console's user by logind's record, allowed `true` (only) through sudo.
  const fs::path etc = root_ / "etc";
  const fs::path logind = root_ / "logind";
  fs::create_directories(etc / "sudoers.d");
  fs::create_directories(logind / "seats");
  fs::create_directories(logind / "sessions");
  write_file(etc / "passwd",
             read_all("/etc/passwd") + name_ + ":x:" + std::to_string(uid_) + ":100::" +
                 home_.string() + ":/bin/sh\n",
             fs::perms(0644));
  write_file(etc / "shadow", read_all("/etc/shadow") + name_ + ":*:19000:0:99999:7:::\n",
             fs::perms(0640));
  write_file(etc / "sudoers.d" / "tarnwick-test", name_ + " ALL=(root) NOPASSWD: /usr/bin/true\n",
             fs::perms(0440));
  write_file(logind / "seats" / "seat0", "ACTIVE=c9\n", fs::perms(0644));
  write_file(logind / "sessions" / "c9",
             "UID=" + std::to_string(uid_) + "\nTYPE=x11\nREMOTE=0\nACTIVE=1\n", fs::perms(0644));

  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  const std::string link = "grellin://node/import?host=" + (*hub)->signal_addr() +
                           "&relay=" + (*hub)->relay_addr() + "&key=" + (*hub)->server_pubkey_hex();
  test_support::ProcessOptions o;
  o.args = {"-m", "--propagation", "private", "--", "/bin/sh", "-c",
            namespace_script(etc, logind), "sh"};
  for (auto& w : exec_start(unit_)) o.args.push_back(std::move(w));
  ASSERT_GT(o.args.size(), 8u) << "no ExecStart in " << unit_;
  o.args.insert(o.args.end(), {"--p2p-uri", link, "--listen-port", "0"});
  o.env = {{"TARNWICK_UNATTENDED_PASSCODE", std::string(kPasscode)},
           {"HOME", "/root"},
           {"XDG_DATA_HOME", std::nullopt},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"XDG_CACHE_HOME", std::nullopt},
           {"XDG_RUNTIME_DIR", std::nullopt},
           {"SPDLOG_LEVEL", std::nullopt}};
  daemon_ = std::make_unique<test_support::Process>("/usr/bin/unshare", o);
  ASSERT_TRUE(daemon_->wait_for_out("tarnwickd live host started", 60s))
      << daemon_->out() << daemon_->err();
  std::smatch id;
  const std::string out = daemon_->out();
  ASSERT_TRUE(std::regex_search(out, id, std::regex(R"re(device_id="(\d{3} \d{3} \d{3})")re")))
      << out;

  auto viewer = start_on_hub(**hub);
  ASSERT_TRUE(viewer);
  auto session = connect_by_unattended_id(*viewer, **hub, id[1].str(), std::string(kPasscode));
  ASSERT_TRUE(session) << session.error().message();
  auto opened = run(viewer->open_remote_terminal_with_shell(session->session_id, 120, 40,
                                                            std::nullopt),
                    30s);
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().message() : "timed out");
  const base::Uuid term = (*opened)->term_id;
  // Each result is printed in two parts, so the echo of the typed line never matches it. One
  // line: sudo relays the terminal's input to its command, so nothing may be typed ahead of it.
  const std::string script =
      "id -u; umask; "
      "{ echo home > ~/tw-home-probe && printf '%s-%s\\n' home written; }; "
      "{ echo tmp > " + tmp_probe_.string() + " && printf '%s-%s\\n' tmp written; }; "
      "{ sudo -n true && printf '%s-%s\\n' sudo allowed; }; "
      "{ sudo -n /usr/bin/id >/dev/null 2>&1 || printf '%s-%s\\n' sudo refused; }; "
      "printf '%s-%s\\n' script done\n";
  auto written = run(viewer->write_remote_terminal(session->session_id, term, script), 10s);
  ASSERT_TRUE(written && *written);
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (shown.find("script-done") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    auto polled = viewer->poll_remote_terminal_output(session->session_id, term);
    ASSERT_TRUE(polled) << polled.error().message();
    shown += polled->text;
    if (polled->closed) break;
    if (polled->text.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(shown.find("script-done"), std::string::npos) << shown;
  // The console's user, with the user's umask rather than a service's.
  EXPECT_NE(shown.find("\n" + std::to_string(uid_) + "\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("0022"), std::string::npos) << shown;
  for (const char* line : {"home-written", "tmp-written", "sudo-allowed", "sudo-refused"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << " missing from:\n" << shown;
  }
  // Both files are where the machine (not a private view of it) keeps them, the user's.
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "tw-home-probe").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  ASSERT_EQ(::stat(tmp_probe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(30s).value_or(-1), 0) << daemon_->err();
  daemon_.reset();
  EXPECT_EQ(out.find(kPasscode), std::string::npos) << "the passcode reached the output";
}

}  // namespace
}  // namespace tarnwick::daemon
