#include "app/lib/system_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "app/lib/testing.hpp"
#include "engine/service.hpp"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace service = engine::service;
using namespace std::chrono_literals;
using testing::AppTest;
using Clock = std::chrono::steady_clock;

using testing::kOpener;
constexpr std::string_view kLaunchctl = "/test/bin/launchctl";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SystemCommandsTest : public AppTest {
 protected:
  // A non-headless application with a clock the test moves.
  void start_app() {
    auto in = setup_input({"app"}, false);
    in.tools.now = [this] { return Clock::time_point(now_.load()); };
    for (auto* port :
         {&in.tools.probe_ports.ssh, &in.tools.probe_ports.vnc, &in.tools.probe_ports.rdp}) {
      *port = reserve_port();
    }
    ASSERT_TRUE(setup(std::move(in))) << setup_error_;
  }

  // A TCP port bound here but not listening: connections to it are refused until listen().
  std::uint16_t reserve_port() {
    auto& a = acceptors_.emplace_back(io_);
    a.open(asio::ip::tcp::v4());
    a.bind({asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  }

  service::LocalHostCapabilities capabilities() {
    const Reply r = invoke("get_local_host_capabilities");
    EXPECT_EQ(r.kind, Reply::Kind::json) << r.body;
    auto caps = protocol::json::read<service::LocalHostCapabilities>(r.body);
    EXPECT_TRUE(caps);
    return caps ? *caps : service::LocalHostCapabilities{};
  }

  bool cache_filled() {
    std::lock_guard lock(state_->host_capabilities_mutex);
    return state_->host_capabilities_cache.has_value();
  }

  fs::path agent_plist() const {
    return root_ / "home" / "Library" / "LaunchAgents" / service::kAgentPlistName;
  }

  std::atomic<Clock::duration> now_{Clock::duration(1h)};
  asio::io_context io_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
};

TEST_F(SystemCommandsTest, PaneTableRunsTheOpenerAndIgnoresItsExitStatus) {
  start_app();
  runner_->script(fs::path(kOpener), base::CommandOutput{1, 0, "", "no handler", false, false});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" SCREEN ", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"Local_Network",
       "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"
       "Privacy_LocalNetwork"},
      {"sharing", "x-apple.systempreferences:com.apple.Sharing-Settings.extension"},
      {"", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"camera", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
  };
  for (const auto& [kind, url] : cases) {
    EXPECT_EQ(macos_privacy_settings_url(kind), url);
    const Reply r =
        invoke("open_macos_privacy_settings", "{\"kind\":" + protocol::json::write(kind) + "}");
    EXPECT_EQ(r, Reply::nothing()) << kind;
    const auto runs = runner_->runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().program, kOpener);
    EXPECT_EQ(runs.back().args, std::vector<std::string>{url});
  }

  runner_->fail_to_start(fs::path(kOpener));
  const Reply failed = invoke("open_macos_privacy_settings", R"({"kind":"screen"})");
  EXPECT_TRUE(error_text(failed).starts_with("无法打开 macOS 系统设置: ")) << failed.body;

  // Through a real child process: an opener that is missing.
  state_->tools.runner = std::make_shared<base::ProcessCommandRunner>();
  state_->tools.opener = root_ / "no-such-opener";
  const Reply missing = invoke("open_macos_privacy_settings", R"({"kind":"screen"})");
  EXPECT_EQ(error_text(missing), "无法打开 macOS 系统设置: No such file or directory");
}

TEST_F(SystemCommandsTest, HeadlessModeProbesNothingAndRefusesTheAgent) {
  ASSERT_TRUE(setup({"app"}, true)) << setup_error_;
  EXPECT_EQ(invoke("open_macos_privacy_settings", R"({"kind":"screen"})"), Reply::nothing());
  EXPECT_EQ(capabilities(), service::headless_local_host_capabilities());
  EXPECT_FALSE(cache_filled());
  for (const char* args : {R"({"install":true})", R"({"install":false})"}) {
    EXPECT_EQ(error_text(invoke("toggle_macos_launch_agent", args)),
              "无头测试模式下禁止修改用户 LaunchAgents 目录");
  }
  EXPECT_TRUE(runner_->runs().empty());
  EXPECT_FALSE(fs::exists(agent_plist().parent_path()));
}

TEST_F(SystemCommandsTest, CapabilitiesAreCachedForFiveSecondsAndEmptiedByAToggle) {
  start_app();
  EXPECT_FALSE(capabilities().ssh_port_22_listening);
  acceptors_[0].listen();
  now_ = now_.load() + 4s;
  EXPECT_FALSE(capabilities().ssh_port_22_listening);  // the cached record
  now_ = now_.load() + 1s;
  const auto fresh = capabilities();
  EXPECT_TRUE(fresh.ssh_port_22_listening);
  EXPECT_FALSE(fresh.vnc_port_5900_listening);
  EXPECT_FALSE(fresh.launch_agent_installed);

  // A failed toggle keeps the cache; a successful one empties it.
  runner_->script(fs::path(kLaunchctl), base::CommandOutput{});
  runner_->script(fs::path(kLaunchctl), base::CommandOutput{3, 0, "", " boom\n", false, false});
  EXPECT_NE(invoke("toggle_macos_launch_agent", R"({"install":true})").kind, Reply::Kind::json);
  EXPECT_TRUE(cache_filled());
  EXPECT_EQ(invoke("toggle_macos_launch_agent", R"({"install":false})").kind, Reply::Kind::json);
  EXPECT_FALSE(cache_filled());
  EXPECT_FALSE(capabilities().launch_agent_installed);
}

TEST_F(SystemCommandsTest, LaunchAgentInstallWritesTheListAndBootstrapsIt) {
  start_app();
  const std::string uid = std::to_string(::geteuid());
  const std::string exe = fs::read_symlink("/proc/self/exe").string();

  const Reply on = invoke("toggle_macos_launch_agent", R"({"install":true})");
  ASSERT_EQ(on.kind, Reply::Kind::json) << on.body;
  auto result = protocol::json::read<LaunchAgentToggleResult>(on.body);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->plist_path, agent_plist().string());
  EXPECT_EQ(result->message, "已开启 macOS 后台登录自启（LaunchAgent），下次登录将自动静默启动");
  const std::string plist = read_file(agent_plist());
  EXPECT_EQ(plist, service::macos_launch_agent_plist_xml_with_args(exe, {"--minimized"}, false));
  EXPECT_NE(plist.find("    <string>" + exe +
                       "</string>\n    <string>--minimized</string>\n"
                       "  </array>\n"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>KeepAlive</key>\n  <false/>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(agent_plist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const auto runs = runner_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, kLaunchctl);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"bootout", "gui/" + uid + "/io.tarnwick.agent"}));
  EXPECT_EQ(runs[1].args,
            (std::vector<std::string>{"bootstrap", "gui/" + uid, agent_plist().string()}));
  // The next probe sees the agent.
  EXPECT_TRUE(capabilities().launch_agent_installed);
}

TEST_F(SystemCommandsTest, LaunchAgentFailuresKeepTheirTexts) {
  start_app();
  const std::string uid = std::to_string(::geteuid());
  runner_->script(fs::path(kLaunchctl), base::CommandOutput{});  // bootout
  runner_->script(fs::path(kLaunchctl), base::CommandOutput{3, 0, "out", " boom\n", false, false});
  EXPECT_EQ(error_text(invoke("toggle_macos_launch_agent", R"({"install":true})")),
            "launchctl bootstrap gui/" + uid + " 失败（退出码 Some(3)）: boom");
  EXPECT_TRUE(fs::exists(agent_plist()));  // the list stays

  // launchctl missing: the bootstrap cannot start.
  state_->tools.runner = std::make_shared<base::ProcessCommandRunner>();
  state_->tools.launchctl.path = root_ / "no-launchctl";
  EXPECT_EQ(error_text(invoke("toggle_macos_launch_agent", R"({"install":true})")),
            "执行 launchctl bootstrap 失败: No such file or directory");
  EXPECT_TRUE(fs::exists(agent_plist()));

  // Removing, twice: the second time there is nothing to remove, which is no error.
  state_->tools.runner = runner_;
  for (int i = 0; i < 2; ++i) {
    const Reply off = invoke("toggle_macos_launch_agent", R"({"install":false})");
    auto result = protocol::json::read<LaunchAgentToggleResult>(off.body);
    ASSERT_TRUE(result) << off.body;
    EXPECT_FALSE(result->installed);
    EXPECT_EQ(result->message, "已关闭 macOS 后台登录自启（LaunchAgent）");
    EXPECT_FALSE(fs::exists(agent_plist()));
  }
}

TEST_F(SystemCommandsTest, ServiceInstallIsGuidanceOnly) {
  ASSERT_TRUE(setup()) << setup_error_;
  EXPECT_EQ(invoke("install_windows_service").body,
            R"({"ok":true,"privilege_mode":"launch_daemon","message":"macOS 请通过 )"
            R"(platforms/macos/io.tarnwick.daemon.plist 安装 LaunchDaemon。"})");
}

}  // namespace
}  // namespace tarnwick::app
