// The texts a person reads on a Linux host or application: each names this system's facility
// (X display, XTest, systemd, XDG autostart, the file manager) in the sentence the other systems'
// texts use, never a macOS or Windows one.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/lib/system_commands.hpp"
#include "engine/service.hpp"
#include "engine/session/live_loops.hpp"
#include "media/capture.hpp"
#include "protocol/types.hpp"
#include "services/pty.hpp"
#include "services/shell.hpp"

namespace tarnwick::app {
namespace {

namespace service = engine::service;

const std::regex kForeign(
    "macOS|LaunchDaemon|LaunchAgent|launchctl|ScreenCaptureKit|CGEvent|TCC|System Settings|"
    "系统设置 →|隐私与安全性|访达|资源管理器|Finder|\\.app\\b|\\.exe\\b|~/Library|/Library/|plist");

template <class T>
std::string error_of(const services::ServiceResult<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

TEST(LinuxWording, KnownTextsNameLinuxFacilities) {
  std::vector<std::pair<std::string, std::string>> texts;
  const auto add = [&texts](std::string where, std::string text) {
    texts.emplace_back(std::move(where), std::move(text));
  };

  // The platform report (diagnose, get_runtime_mode) and the capability probe.
  const auto report = service::probe_platform_service(false);
  for (const auto& p : report.permissions) {
    add("permission name", p.name);
    add("permission use", p.required_for);
    add("permission guidance", p.guidance);
  }
  add("service name", report.service_name);
  add("install hint", report.install_command_hint);
  add("uninstall hint", report.uninstall_command_hint);
  add("user unit hint", service::user_unit_install_command());
  const auto caps = service::headless_local_host_capabilities();
  add("capability label", caps.background_service_label);
  add("capability install", caps.daemon_install_cmd);
  using M = protocol::RuntimePrivilegeMode;
  for (const M mode : {M::SystemService, M::LaunchDaemon, M::PortableUser, M::ElevatedPortable}) {
    add("runtime mode", std::string(service::runtime_mode_display_name(mode)));
  }

  // Start at login and the settings panes.
  add("autostart headless",
      service::toggle_xdg_autostart_live(true, "/bin/tw", {}, true, "/nonexistent").error());
  add("autostart path",
      service::toggle_xdg_autostart_live(true, "relative", {}, false, "/nonexistent").error());
  for (const char* kind : {"screen", "accessibility", "sharing", "local_network", "other"}) {
    add(std::string("privacy ") + kind, linux_privacy_guidance(kind));
  }

  // The host's refusals and notices.
  add("root without console user",
      error_of(services::pty::decide_macos_root_session_policy(true, false, 0)));
  add("root to system uid", error_of(services::pty::decide_macos_root_session_policy(true, true, 5)));
  add("non-login shell", error_of(services::pty::validate_macos_console_account("/bin/false", "/h")));
  add("empty home", error_of(services::pty::validate_macos_console_account("/bin/sh", "/var/empty")));
  const auto none = [](const std::string&) { return false; };
  // The shell the viewer asked for is quoted back; the rest names this host's system.
  const std::string windows_shell =
      error_of(services::pty::resolve_unix_shell_with_probe("cmd.exe", {}, {}, none));
  EXPECT_NE(windows_shell.find("Linux/Unix"), std::string::npos) << windows_shell;
  add("windows shell", std::regex_replace(windows_shell, std::regex("'cmd\\.exe'"), "''"));
  add("no shell", error_of(services::pty::resolve_unix_shell_with_probe({}, {}, {}, none)));
  add("no picture", std::string(engine::live::kStatusPictureNotice));
  add("capture refused", std::string(media::live_capture::kPermissionText));

  for (const auto& [where, text] : texts) {
    EXPECT_FALSE(text.empty()) << where;
    std::smatch m;
    EXPECT_FALSE(std::regex_search(text, m, kForeign)) << where << ": " << text;
  }
}

}  // namespace
}  // namespace tarnwick::app
