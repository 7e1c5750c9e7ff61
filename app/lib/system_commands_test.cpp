/*
 * Drives the commands by name through a test application and checks the replies, the files left
 * behind and the programs run. The fixture swaps in a clock the tests move and loopback ports they
 * hold, so cache age and port readiness change only when a test says so. Autostart entries land
 * under the fixture's own root folder. An application has to be set up, by start_app or setup,
 * before the first invoke.
 */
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


// Reads raw bytes for exact comparison; a file that cannot be opened gives an empty string.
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
    // Reserved in the order SSH, VNC, RDP, so acceptors_[0] holds the SSH port.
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
    // Port 0 lets the system pick a free one, which local_endpoint then reports.
    a.bind({asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  }

  // Uses EXPECT because ASSERT needs a void function; an unreadable reply records the failure and
  // yields a default record.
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

  // Under the fixture's XDG_CONFIG_HOME.
  fs::path autostart_entry() const {
    return root_ / "config" / "autostart" / service::kAutostartEntryName;
  }

  // Atomic, so the application may read the clock from another thread while a test moves it.
  std::atomic<Clock::duration> now_{Clock::duration(1h)};
  // Declared before acceptors_, so it is destroyed after the sockets that depend on it. It is
  // never run: listen() alone lets the system complete incoming connections.
  asio::io_context io_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
};

TEST_F(SystemCommandsTest, PrivacyPanesOpenNothingAndSayWhatToCheck) {
  start_app();
  // The macOS addresses stay as they are, for that platform.
  EXPECT_EQ(macos_privacy_settings_url(" SCREEN "),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(macos_privacy_settings_url("camera"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  // On Linux there is no pane: the answer is an error naming what to check, never a success.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" SCREEN ", "DISPLAY"},
      {"accessibility", "XTEST"},
      {"", "XTEST"},
      {"Sharing", "OpenSSH"},
      {"local_network", "UDP 28419"},
  };
  // Each pair holds a kind and a word found only in the guidance expected for it; the empty kind
  // expects the accessibility text.
  for (const auto& [kind, names] : cases) {
    const Reply r =
        invoke("open_macos_privacy_settings", "{\"kind\":" + protocol::json::write(kind) + "}");
    const std::string text = error_text(r);
    EXPECT_TRUE(text.starts_with("无法打开 Linux 系统设置: Linux 没有")) << kind << ": " << r.body;
    EXPECT_NE(text.find(names), std::string::npos) << kind << ": " << text;
  }
  EXPECT_TRUE(runner_->runs().empty());
}

TEST_F(SystemCommandsTest, HeadlessModeProbesNothingAndRefusesTheAgent) {
  ASSERT_TRUE(setup({"app"}, true)) << setup_error_;
  EXPECT_EQ(invoke("open_macos_privacy_settings", R"({"kind":"screen"})"), Reply::nothing());
  EXPECT_EQ(capabilities(), service::headless_local_host_capabilities());
  // The headless record is returned before the cache is touched.
  EXPECT_FALSE(cache_filled());
  for (const char* args : {R"({"install":true})", R"({"install":false})"}) {
    EXPECT_EQ(error_text(invoke("toggle_macos_launch_agent", args)),
              "无头测试模式下禁止修改用户 autostart 目录");
  }
  EXPECT_TRUE(runner_->runs().empty());
  EXPECT_FALSE(fs::exists(autostart_entry().parent_path()));
}

// Ages in seconds: the first record is stored at 0, still answers at 4 although the port now
// listens, and is replaced at 5.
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
  fs::create_directories(root_ / "config");
  // A plain file at the folder's path makes the install fail. The unnamed stream closes at the end
  // of this statement, so the text is on disk before the command runs.
  std::ofstream(root_ / "config" / "autostart") << "a file where the folder goes";
  EXPECT_NE(invoke("toggle_macos_launch_agent", R"({"install":true})").kind, Reply::Kind::json);
  EXPECT_TRUE(cache_filled());
  fs::remove(root_ / "config" / "autostart");
  EXPECT_EQ(invoke("toggle_macos_launch_agent", R"({"install":false})").kind, Reply::Kind::json);
  EXPECT_FALSE(cache_filled());
  EXPECT_FALSE(capabilities().launch_agent_installed);
}

TEST_F(SystemCommandsTest, StartAtLoginWritesAnAutostartEntryAndRemovesIt) {
  start_app();
  // The command reads the same link from inside this test program, so both see one path.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();

  const Reply on = invoke("toggle_macos_launch_agent", R"({"install":true})");
  ASSERT_EQ(on.kind, Reply::Kind::json) << on.body;
  auto result = protocol::json::read<LaunchAgentToggleResult>(on.body);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->plist_path, autostart_entry().string());
  EXPECT_EQ(result->message, "已开启 Linux 后台登录自启（XDG autostart），下次登录将自动静默启动");
  const std::string entry = read_file(autostart_entry());
  EXPECT_EQ(entry, service::xdg_autostart_entry(exe, {"--minimized"}));
  EXPECT_NE(entry.find("\nExec=\"" + exe + "\" \"--minimized\"\n"), std::string::npos) << entry;
  struct stat st {};
  ASSERT_EQ(::stat(autostart_entry().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so any of them would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(runner_->runs().empty());  // nothing is run: the session reads it at login
  EXPECT_TRUE(capabilities().launch_agent_installed);  // the next probe sees it
  EXPECT_FALSE(fs::exists(root_ / "home" / "Library"));

  // Removing, twice: the second time there is nothing to remove, which is no error.
  for (int i = 0; i < 2; ++i) {
    const Reply off = invoke("toggle_macos_launch_agent", R"({"install":false})");
    auto removed = protocol::json::read<LaunchAgentToggleResult>(off.body);
    ASSERT_TRUE(removed) << off.body;
    EXPECT_FALSE(removed->installed);
    EXPECT_EQ(removed->message, "已关闭 Linux 后台登录自启（XDG autostart）");
    EXPECT_FALSE(fs::exists(autostart_entry()));
  }
  // The clock has not moved since the probe that saw the entry, so that record would still be
  // served had the toggles not emptied the cache.
  EXPECT_FALSE(capabilities().launch_agent_installed);
}

// A program that is not the application (the development shell) writes an entry that starts the
// application, and none when that program is missing.
TEST_F(SystemCommandsTest, StartAtLoginRunsTheNamedApplication) {
  // Nothing exists at this path yet, so the first install is refused and writes no entry.
  const fs::path app = root_ / "bin" / "tarnwick-app";
  auto in = setup_input({"app"}, false);
  in.tools.autostart_program = app;
  ASSERT_TRUE(setup(std::move(in))) << setup_error_;
  EXPECT_EQ(error_text(invoke("toggle_macos_launch_agent", R"({"install":true})")),
            "找不到登录自启要运行的程序: " + app.string());
  EXPECT_FALSE(fs::exists(autostart_entry()));
  fs::create_directories(app.parent_path());
  // Being a regular file is all the command checks, so this one needs no execute permission.
  std::ofstream(app) << "#!/bin/sh\n";
  ASSERT_EQ(invoke("toggle_macos_launch_agent", R"({"install":true})").kind, Reply::Kind::json);
  EXPECT_EQ(read_file(autostart_entry()),
            service::xdg_autostart_entry(app.string(), {"--minimized"}));
  // Turning it off skips the program check, which applies only to an install.
  ASSERT_EQ(invoke("toggle_macos_launch_agent", R"({"install":false})").kind, Reply::Kind::json);
  EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(SystemCommandsTest, ServiceInstallIsGuidanceOnly) {
  ASSERT_TRUE(setup()) << setup_error_;
  // The whole body is compared, so field names, their order and the text are all pinned.
  EXPECT_EQ(invoke("install_windows_service").body,
            R"({"ok":true,"privilege_mode":"launch_daemon","message":"Linux 请通过 )"
            R"(make install 安装的 tarnwickd.service 启用 systemd 服务。"})");
}

}  // namespace
}  // namespace tarnwick::app
