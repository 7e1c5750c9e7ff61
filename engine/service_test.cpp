/*
 * Exercises host name lookup, data folders, daemon units, login autostart entries and capability
 * probes, mostly against inputs the tests set up themselves. ScopedEnv swaps environment variables
 * for a block, TempDir gives the toggles folders to write into, and FakeLaunchctl answers in place
 * of launchctl while logging what it was asked. The install tests run in a fixed order: refused
 * input that must leave no folder, then a written entry, then its removal, then a second removal
 * that reports false. The environment belongs to the whole process, so these tests count on no
 * other thread using it while they change it.
 */
#include "engine/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::engine::service {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace fs = std::filesystem;

// Changes one environment variable for a scope and puts the earlier state back at its end. Two
// objects on the same variable must end in reverse order of their creation, as nested scopes do,
// since each restores what it found when it started.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // go stale once setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while an empty string leaves it set but blank; the tests
    // below need both cases.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // No saved value means the variable was absent, so it is removed again and not set to an empty
    // string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept for the destructor, so the name must outlive the object; the string
  // literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PlatformService, HostNameFallsThroughBlankVariables) {
  {
    // A variable holding only white space is passed over, and the next one is returned trimmed: "
    // desk-7 " gives "desk-7".
    ScopedEnv h("HOSTNAME", " \t ");
    ScopedEnv c("COMPUTERNAME", "  desk-7 ");
    EXPECT_EQ(detect_hostname(), "desk-7");
  }
  {
    ScopedEnv h("HOSTNAME", "\xff\xfe");  // not UTF-8: skipped
    // With this one absent as well, the lookup has to come down to the system's own name.
    ScopedEnv c("COMPUTERNAME", nullptr);
    // Filled with zeros, so a failed call that writes nothing leaves an empty string, and the
    // fixed fallback name is then expected.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf);
    const std::string system_name = buf;
    EXPECT_EQ(detect_hostname(), system_name.empty() ? "Tarnwick-Host" : system_name);
  }
}

TEST(PlatformService, DataDirFollowsXdg) {
  {
    // The variable stands in for the whole $HOME/.local/share part; the application's folder is
    // appended in both cases.
    ScopedEnv x("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(default_data_dir(), fs::path("/srv/data/Tarnwick"));
  }
  // The block above has ended, so its object has restored the variable before this one saves it.
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  ScopedEnv h("HOME", "/home/someone");
  EXPECT_EQ(default_data_dir(), fs::path("/home/someone/.local/share/Tarnwick"));
}

TEST(PlatformService, RuntimeModeAndReport) {
  using M = protocol::RuntimePrivilegeMode;
  // With true the expected mode does not depend on the effective user, so this holds when the
  // tests run as root too.
  EXPECT_EQ(detect_runtime_mode(true), M::PortableUser);
  {
    // "true" does not count as the flag: the mode then follows the effective user, daemon for root
    // and user mode for others. The value "1" in the next block gives daemon mode for either.
    ScopedEnv l("TARNWICK_LAUNCHD", "true");
    EXPECT_EQ(detect_runtime_mode(false), ::geteuid() == 0 ? M::LaunchDaemon : M::PortableUser);
  }
  {
    ScopedEnv l("TARNWICK_LAUNCHD", "1");
    EXPECT_EQ(detect_runtime_mode(false), M::LaunchDaemon);
  }
  EXPECT_EQ(runtime_mode_display_name(M::LaunchDaemon), "system daemon");
  EXPECT_EQ(runtime_mode_display_name(M::PortableUser), "user");

  // The report on this system: a systemd unit in place of the macOS daemon, X11 and XTest in
  // place of the macOS privacy panes; the record's keys stay.
  TempDir units;
  // These folders are not created, so units installed on the machine that runs the test cannot
  // change service_installed.
  const SystemdUnitDirs none{{units / "system"}, {units / "user"}};
  const auto report = probe_platform_service(true, none);
  const std::string json = protocol::json::write(report);
  // The JSON text itself is compared, not parsed fields, so a renamed or reordered key fails here.
  // The comparison stops at the first permission's name.
  EXPECT_TRUE(json.starts_with(
      R"x({"os":"linux","runtime_mode":"portable_user","service_name":"tarnwickd.service",)x"
      R"x("service_installed":false,"service_running":false,"can_control_uac_and_lockscreen":false,)x"
      R"x("permissions":[{"name":"X Display (屏幕采集)",)x"))
      << json;
  // A permission without a hint is written with an explicit null; the key is not dropped.
  EXPECT_NE(json.find(R"("granted_hint":null)"), std::string::npos);
  EXPECT_EQ(report.permissions.size(), 3U);
  // Order counts as well as length: the JSON prefix above fixes the first permission, this line
  // the second.
  EXPECT_EQ(report.permissions[1].name, "XTest (输入注入)");
  // It stops and removes both units from where `make install` put them.
  EXPECT_EQ(report.uninstall_command_hint,
            "systemctl --user disable --now tarnwickd.service; sudo systemctl disable --now "
            "tarnwickd.service && sudo rm -f " TW_INSTALL_PREFIX
            "/lib/systemd/system/tarnwickd.service " TW_INSTALL_PREFIX
            "/lib/systemd/user/tarnwickd.service && sudo systemctl daemon-reload");
  // The units `make install` puts under the prefix, which systemd finds by name there.
  EXPECT_EQ(shipped_system_unit_path(),
            fs::path(TW_INSTALL_PREFIX) / "lib/systemd/system/tarnwickd.service");
  EXPECT_EQ(shipped_user_unit_path(), fs::path(TW_INSTALL_PREFIX) / "lib/systemd/user/tarnwickd.service");
  // systemd searches /usr/local/lib by itself, so the bare unit name is enough there; for another
  // prefix the hint must carry the full path, as /opt/x gives
  // /opt/x/lib/systemd/system/tarnwickd.service. The std::string on the right makes this a
  // comparison of text and not of two literals' addresses.
  const std::string unit = TW_INSTALL_PREFIX == std::string("/usr/local")
                               ? std::string("tarnwickd.service")
                               : shipped_system_unit_path().string();
  EXPECT_EQ(report.install_command_hint,
            "sudo systemctl daemon-reload && sudo systemctl enable --now " + unit);

  // Either unit counts as installed.
  for (const bool user : {false, true}) {
    // New folders for each round, so the unit written in the first round cannot be found in the
    // second.
    TempDir dirs;
    const SystemdUnitDirs d{{dirs / "etc", dirs / "lib"}, {dirs / "config", dirs / "share"}};
    // The unit goes into the second folder of its list while the first does not exist, so the
    // search must carry on past a missing folder.
    const fs::path where = user ? dirs / "share" : dirs / "lib";
    fs::create_directories(where);
    write_text(where / "tarnwickd.service", "[Unit]\n");
    const auto found = detect_daemon_units(d);
    // Exactly one flag may be set in each round: a user unit must not be reported as a system
    // unit, nor the other way round.
    EXPECT_EQ(found.system, !user);
    EXPECT_EQ(found.user, user);
    EXPECT_TRUE(probe_platform_service(true, d).service_installed);
  }
}

TEST(PlatformService, XdgFoldersAndUnitSearchPath) {
  ScopedEnv h("HOME", "/home/ann");
  {
    ScopedEnv d("XDG_DATA_HOME", nullptr);
    ScopedEnv c("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    // An empty value counts as unset, so the cache folder falls back to .cache under HOME.
    ScopedEnv k("XDG_CACHE_HOME", "");
    ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(xdg_data_home(), fs::path("/home/ann/.local/share"));
    EXPECT_EQ(xdg_config_home(), fs::path("/home/ann/.config"));
    EXPECT_EQ(xdg_cache_home(), fs::path("/home/ann/.cache"));
    // The runtime folder has no fallback under HOME. Callers get an empty optional and have to
    // deal with it.
    EXPECT_FALSE(xdg_runtime_dir().has_value());
    // The autostart folder is built on the config folder, so ignoring the relative value above
    // moves it to .config as well.
    EXPECT_EQ(xdg_autostart_dir(), fs::path("/home/ann/.config/autostart"));
  }
  ScopedEnv d("XDG_DATA_HOME", "/d");
  ScopedEnv c("XDG_CONFIG_HOME", "/c");
  ScopedEnv k("XDG_CACHE_HOME", "/k");
  ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(xdg_data_home(), fs::path("/d"));
  EXPECT_EQ(xdg_cache_home(), fs::path("/k"));
  EXPECT_EQ(xdg_runtime_dir(), fs::path("/run/user/7"));
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/c/autostart"));
  const auto dirs = default_systemd_unit_dirs();
  // Position matters for these two: /etc leads the system list and the user's config folder leads
  // the user list. The data folder below only has to be somewhere in its list.
  EXPECT_EQ(dirs.system.front(), fs::path("/etc/systemd/system"));
  EXPECT_EQ(dirs.user.front(), fs::path("/c/systemd/user"));
  EXPECT_NE(std::find(dirs.user.begin(), dirs.user.end(), fs::path("/d/systemd/user")),
            dirs.user.end());
}

// In the argument a"b`c$d\e%f the quote becomes \" by the first rule and \\" by the second, the
// single backslash becomes two and then four, and the percent sign becomes %%. The program path is
// trimmed before it is quoted.
TEST(PlatformService, AutostartEntryQuotesExecAndSwitchesOnAndOff) {
  // Every argument quoted; " ` $ \ escaped for the quoting rule and then backslashes doubled for
  // the string rule; % doubled.
  EXPECT_EQ(xdg_autostart_entry("  /opt/my app/tw ", {"--minimized", "a\"b`c$d\\e%f"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tarnwick\n"
            "Comment=Start Tarnwick hidden at login\n"
            "Exec=\"/opt/my app/tw\" \"--minimized\" \"a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\"\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");

  TempDir tmp;
  const fs::path dir = tmp / "config" / "autostart";
  // Empty, relative, and two with a line break, which would otherwise split the Exec line of the
  // entry in two.
  for (const char* bad : {"", "relative/tw", "/bin/tw\nevil", "/bin/tw\rx"}) {
    const auto r = toggle_xdg_autostart_live(true, bad, {}, false, dir);
    // The assertion ends the test on an unexpected success, because error() may only be read from
    // a result that holds no value.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "写入 autostart 配置失败: invalid autostart executable path");
  }
  // Refusal comes before any change on disk, so not even the folder was made.
  EXPECT_FALSE(fs::exists(dir));

  // The autostart folder does not exist at this point, so switching on has to create it.
  const auto on = toggle_xdg_autostart_live(true, "/usr/bin/tarnwick-app", {"--minimized"}, false,
                                            dir);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  const fs::path entry = dir / "io.tarnwick.Tarnwick.desktop";
  EXPECT_EQ(read_text(entry), xdg_autostart_entry("/usr/bin/tarnwick-app", {"--minimized"}));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  // A count of one shows that the write left no second file beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_TRUE(probe_local_host_fs_capabilities(dir).agent_installed);
  // The unit folders are given here and hold no units, so the label must come from the autostart
  // entry.
  EXPECT_EQ(probe_local_host_fs_capabilities(dir, {{tmp / "none"}, {}}).label,
            "io.tarnwick.Tarnwick.desktop");

  // Switching off takes an empty program path: the path check applies to switching on only.
  const auto off = toggle_xdg_autostart_live(false, "", {}, false, dir);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(toggle_xdg_autostart_live(false, "", {}, false, dir), false);  // nothing to remove
  EXPECT_FALSE(probe_local_host_fs_capabilities(dir).agent_installed);

  // The path is valid and the folder is writable, so the headless flag alone causes this refusal.
  const auto headless = toggle_xdg_autostart_live(true, "/usr/bin/tw", {}, true, dir);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error(),
            "无头测试模式下禁止修改用户 autostart 目录 (refusing autostart mutation in "
            "headless_test_mode)");
  EXPECT_FALSE(fs::exists(dir / "io.tarnwick.Tarnwick.desktop"));

  // A folder that cannot be written: the failure text carries the system's reason.
  fs::create_directories(tmp.path());
  // A plain file where the folder should be makes the write fail for root as well, which a folder
  // without write permission would not do.
  write_text(tmp / "blocked", "a file, not a folder");
  const auto blocked = toggle_xdg_autostart_live(true, "/usr/bin/tw", {}, false, tmp / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("写入 autostart 配置失败: ")) << blocked.error();
}

// The property list is compared as a whole text, so key order, indentation and the final newline
// are all part of what is kept.
TEST(PlatformService, AgentPropertyListGolden) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>io.tarnwick.agent</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/opt/A&amp;B/&lt;tw&gt;</string>\n"
      "    <string> --minimized</string>\n"
      "    <string>&quot;x&apos;</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <false/>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>5</integer>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Interactive</string>\n"
      "  <key>LimitLoadToSessionType</key>\n"
      "  <string>Aqua</string>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>TARNWICK_LAUNCHAGENT</key>\n"
      "    <string>1</string>\n"
      "  </dict>\n"
      "</dict>\n"
      "</plist>\n";
  // The program path is trimmed, but arguments are passed on as they are: " --minimized" keeps its
  // leading space. The characters & < > " ' come out as XML entities.
  EXPECT_EQ(
      macos_launch_agent_plist_xml_with_args("  /opt/A&B/<tw> ", {" --minimized", "\"x'"}, false),
      expected);
  // With true, KeepAlive turns from a plain false into a dictionary, by which launchd restarts the
  // program after a crash or a failed exit but not after a successful one.
  const std::string kept = macos_launch_agent_plist_xml_with_args("/a", {}, true);
  EXPECT_NE(kept.find("  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n"
                      "    <false/>\n    <key>Crashed</key>\n    <true/>\n  </dict>\n"),
            std::string::npos);
}

TEST(PlatformService, AgentInstallChecksPathsAndWritesAtomically) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "LaunchAgents";
  // Each pair is a program path and the error text it must give. The bare /Volumes is refused just
  // like a path below it.
  const std::pair<const char*, const char*> refused[] = {
      {"", "invalid LaunchAgent executable path"},
      {"relative/tw", "invalid LaunchAgent executable path"},
      {"/bin/tw\nevil", "invalid LaunchAgent executable path"},
      {"/Volumes",
       "请先将 Tarnwick.app 拷贝至 /Applications 后再开启开机自启（拒绝挂载卷 /Volumes/ 路径）"},
      {"/Volumes/Disk/tw",
       "请先将 Tarnwick.app 拷贝至 /Applications 后再开启开机自启（拒绝挂载卷 /Volumes/ 路径）"},
      {"/private/var/AppTranslocation/x/tw",
       "检测到 macOS Gatekeeper AppTranslocation 临时路径，请先将 Tarnwick.app 移至 /Applications "
       "目录后再开启开机自启"},
  };
  for (const auto& [program, text] : refused) {
    const auto r = install_macos_launch_agent_at_with_args(dir, program, {}, false);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().text, text);
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  // None of the refused paths may have created the folder.
  EXPECT_FALSE(fs::exists(dir));

  // /VolumesX begins with the same letters as /Volumes but lies outside it, so the check must
  // compare whole path components. The spaces around the path are trimmed.
  const auto written =
      install_macos_launch_agent_at_with_args(dir, " /VolumesX/tw ", {"-m"}, false);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, dir / "io.tarnwick.agent.plist");
  EXPECT_EQ(read_text(*written),
            macos_launch_agent_plist_xml_with_args("/VolumesX/tw", {"-m"}, false));
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  // Both calls succeed: true says a file was removed, false that there was none.
  EXPECT_EQ(uninstall_macos_launch_agent_at(dir), true);
  EXPECT_EQ(uninstall_macos_launch_agent_at(dir), false);
}

// A stand-in for launchctl: logs its arguments and answers with a chosen status and text.
class FakeLaunchctl {
 public:
  // The texts and the folder path are placed inside single quotes in the script, so they must not
  // contain a single quote. Only bootstrap answers with the chosen status; other commands are
  // logged and then exit with 3.
  explicit FakeLaunchctl(const fs::path& dir, int bootstrap_status, std::string stderr_text = "",
                         std::string stdout_text = "")
      : path_(dir / "launchctl"), log_(dir / "calls.log") {
    std::ofstream script(path_);
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> '" << log_.string() << "'\n"
           << "[ \"$1\" = bootstrap ] || exit 3\n"
           << "printf '%s' '" << stdout_text << "'\n"
           << "printf '%s' '" << stderr_text << "' >&2\n"
           << "exit " << bootstrap_status << "\n";
    // The script must be closed before it is run: its text may still sit in the stream's buffer,
    // and Linux refuses to execute a file that is open for writing.
    script.close();
    // A newly created file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(path_, fs::perms::owner_all);
  }
  const fs::path& path() const { return path_; }
  std::string calls() const { return read_text(log_); }

 private:
  fs::path path_;
  // The script appends to this log. A later fake in the same folder replaces the script but adds
  // to the same log, so only the first one's calls are compared.
  fs::path log_;
};

TEST(PlatformService, AgentToggleThroughLaunchctl) {
  TempDir tmp;
  const std::string uid = std::to_string(::geteuid());
  // The toggle finds this folder through the last member of the tool, which each case sets to the
  // temporary folder.
  const fs::path agents = tmp.path() / "Library" / "LaunchAgents";
  const std::string plist = (agents / "io.tarnwick.agent.plist").string();

  {
    FakeLaunchctl fake(tmp.path(), 0);
    LaunchctlTool tool{nullptr, fake.path(), tmp.path()};
    const auto on =
        toggle_macos_launch_agent_live(true, "/usr/bin/tw", {"--minimized"}, false, false, tool);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_TRUE(fs::exists(plist));
    // bootout runs first, to clear an agent loaded earlier. The fake answers it with 3, so this
    // also shows that a failed bootout does not stop the bootstrap.
    EXPECT_EQ(fake.calls(), "bootout gui/" + uid + "/io.tarnwick.agent\nbootstrap gui/" + uid +
                                " " + plist + "\n");
    const auto off = toggle_macos_launch_agent_live(false, "", {}, false, false, tool);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(plist));
    // The plist is already gone, and switching off again still succeeds with false.
    EXPECT_EQ(toggle_macos_launch_agent_live(false, "", {}, false, false, tool), false);
  }
  {
    // Standard error is trimmed before it goes into the message, and the exit status 5 appears
    // there as Some(5).
    FakeLaunchctl fake(tmp.path(), 5, "  service already loaded \n");
    LaunchctlTool tool{nullptr, fake.path(), tmp.path()};
    const auto r = toggle_macos_launch_agent_live(true, "/usr/bin/tw", {}, false, false, tool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "launchctl bootstrap gui/" + uid + " 失败（退出码 Some(5)）: service already loaded");
    EXPECT_TRUE(fs::exists(plist));  // a failed bootstrap leaves the written plist
  }
  {
    // Standard error is empty here, so the message takes its reason from standard output.
    FakeLaunchctl fake(tmp.path(), 1, "", "only stdout");
    LaunchctlTool tool{nullptr, fake.path(), tmp.path()};
    const auto r = toggle_macos_launch_agent_live(true, "/usr/bin/tw", {}, false, false, tool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "launchctl bootstrap gui/" + uid + " 失败（退出码 Some(1)）: only stdout");
  }
  // A program that cannot be started gives a text of its own, without an exit status.
  LaunchctlTool missing{nullptr, tmp.path() / "no-such-launchctl", tmp.path()};
  const auto r = toggle_macos_launch_agent_live(true, "/usr/bin/tw", {}, false, false, missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("执行 launchctl bootstrap 失败: ")) << r.error();

  // The tool is still the missing one, so getting the headless text and not a start failure shows
  // that the refusal comes before launchctl is tried.
  const auto headless =
      toggle_macos_launch_agent_live(true, "/usr/bin/tw", {}, false, true, missing);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error(),
            "无头测试模式下禁止修改用户 LaunchAgents 目录 (refusing LaunchAgent mutation in "
            "headless_test_mode)");
}

TEST(PlatformService, CapabilityProbes) {
  const auto headless = headless_local_host_capabilities();
  const std::string json = protocol::json::write(headless);
  EXPECT_TRUE(json.starts_with(
      R"({"os":"linux","available_shells":["zsh","bash","sh"],"ssh_port_22_listening":false,)"
      R"("vnc_port_5900_listening":false,"rdp_port_3389_listening":false,)"
      R"("launch_daemon_installed":false,"launch_agent_installed":false,)"
      R"("background_service_label":"tarnwickd.service","daemon_install_cmd":"sudo systemctl )"))
      << json;
  // Reading the text back must give an equal value, which catches a field that is written under
  // one key and read under another.
  EXPECT_EQ(protocol::json::read<LocalHostCapabilities>(json), headless);

  // An autostart entry in a config folder of the test's own.
  TempDir home;
  fs::create_directories(home / ".config/autostart");
  write_text(home / ".config/autostart/io.tarnwick.Tarnwick.desktop", "x");
  // Declared after the folder, so HOME is restored before the folder's own object ends.
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  const auto caps = base::block_on([]() -> base::Task<LocalHostCapabilities> {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. Nothing needs to call accept, since the kernel
    // completes connections to a listening socket by itself.
    asio::ip::tcp::acceptor open_port(ex, {asio::ip::address_v4::loopback(), 0});
    // A port that was just free: nothing listens there.
    std::uint16_t closed_port = 0;
    {
      asio::ip::tcp::acceptor tmp(ex, {asio::ip::address_v4::loopback(), 0});
      closed_port = tmp.local_endpoint().port();
    }
    // The fields of the result are named after the usual ports, but these numbers are what gets
    // probed: the open one in the SSH place, the closed one in the other two.
    ProbePorts ports{open_port.local_endpoint().port(), closed_port, closed_port};
    co_return co_await probe_local_host_capabilities_async(ports);
  }());
  EXPECT_TRUE(caps.ssh_port_22_listening);
  EXPECT_FALSE(caps.vnc_port_5900_listening);
  EXPECT_FALSE(caps.rdp_port_3389_listening);
  EXPECT_EQ(caps.os, "linux");
  EXPECT_FALSE(caps.available_shells.empty());  // this machine has at least sh
  EXPECT_TRUE(caps.launch_agent_installed);
  // The machine running the test may have a real unit installed, which would change both values,
  // so they are checked only when there is none.
  if (!detect_daemon_units().any()) {
    EXPECT_FALSE(caps.launch_daemon_installed);
    EXPECT_EQ(caps.background_service_label, "io.tarnwick.Tarnwick.desktop");
  }
}

}  // namespace
}  // namespace tarnwick::engine::service
