#pragma once
// Stateless facts about how this machine runs the host: host name, data folder, privilege mode,
// the permission and background-service report, the start-at-login agent (its property list,
// writing and removing it, switching it live through launchctl) and probes of local capabilities.
// Nothing is cached; the blocking calls (agent switch, file-system probe) belong on the blocking
// pool.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/command.hpp"
#include "base/result.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine::service {

inline constexpr std::string_view kDaemonLabel = "io.tarnwick.daemon";
inline constexpr std::string_view kAgentLabel = "io.tarnwick.agent";
inline constexpr std::string_view kDaemonPlistPath =
    "/Library/LaunchDaemons/io.tarnwick.daemon.plist";
inline constexpr std::string_view kAgentPlistName = "io.tarnwick.agent.plist";
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

struct PermissionGuidance {
  std::string name;
  std::string required_for;
  std::optional<bool> granted_hint;
  std::string guidance;

  bool operator==(const PermissionGuidance&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<PermissionGuidance>) {
    using protocol::json::field;
    using P = PermissionGuidance;
    return protocol::json::record<P>(
        "PermissionGuidance", field("name", &P::name), field("required_for", &P::required_for),
        field("granted_hint", &P::granted_hint), field("guidance", &P::guidance));
  }
};

struct PlatformServiceReport {
  protocol::OsKind os = protocol::OsKind::Linux;
  protocol::RuntimePrivilegeMode runtime_mode = protocol::RuntimePrivilegeMode::PortableUser;
  std::string service_name;
  bool service_installed = false;
  bool service_running = false;
  bool can_control_uac_and_lockscreen = false;
  std::vector<PermissionGuidance> permissions;
  std::string install_command_hint;
  std::string uninstall_command_hint;

  friend constexpr auto json_schema(protocol::json::Tag<PlatformServiceReport>) {
    using protocol::json::field;
    using R = PlatformServiceReport;
    return protocol::json::record<R>(
        "PlatformServiceReport", field("os", &R::os), field("runtime_mode", &R::runtime_mode),
        field("service_name", &R::service_name), field("service_installed", &R::service_installed),
        field("service_running", &R::service_running),
        field("can_control_uac_and_lockscreen", &R::can_control_uac_and_lockscreen),
        field("permissions", &R::permissions),
        field("install_command_hint", &R::install_command_hint),
        field("uninstall_command_hint", &R::uninstall_command_hint));
  }
};

struct LocalHostCapabilities {
  std::string os;
  std::vector<std::string> available_shells;
  bool ssh_port_22_listening = false;
  bool vnc_port_5900_listening = false;
  bool rdp_port_3389_listening = false;
  bool launch_daemon_installed = false;
  bool launch_agent_installed = false;
  std::string background_service_label;
  std::string daemon_install_cmd;

  bool operator==(const LocalHostCapabilities&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<LocalHostCapabilities>) {
    using protocol::json::field;
    using C = LocalHostCapabilities;
    return protocol::json::record<C>(
        "LocalHostCapabilities", field("os", &C::os),
        field("available_shells", &C::available_shells),
        field("ssh_port_22_listening", &C::ssh_port_22_listening),
        field("vnc_port_5900_listening", &C::vnc_port_5900_listening),
        field("rdp_port_3389_listening", &C::rdp_port_3389_listening),
        field("launch_daemon_installed", &C::launch_daemon_installed),
        field("launch_agent_installed", &C::launch_agent_installed),
        field("background_service_label", &C::background_service_label),
        field("daemon_install_cmd", &C::daemon_install_cmd));
  }
};

// An I/O failure with the text shown for it.
struct IoFailure {
  std::error_code code;
  std::string text;
};

std::string detect_hostname();
// $XDG_DATA_HOME/Tarnwick, else ~/.local/share/Tarnwick; ".tarnwick" without a home folder.
std::filesystem::path default_data_dir();
std::string current_os_string();
protocol::RuntimePrivilegeMode detect_runtime_mode(bool force_portable);
PlatformServiceReport probe_platform_service(bool force_portable);
std::string macos_daemon_install_command();
std::string default_background_service_label();

std::string xml_escape(std::string_view text);
std::string macos_launch_agent_plist_xml_with_args(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   bool keep_alive);
base::Result<std::filesystem::path, IoFailure> install_macos_launch_agent_at_with_args(
    const std::filesystem::path& dir, std::string_view program,
    const std::vector<std::string>& args, bool keep_alive);
base::Result<bool, IoFailure> uninstall_macos_launch_agent_at(const std::filesystem::path& dir);

// Where launchctl lives and how it is run; tests point it at a fake tool.
struct LaunchctlTool {
  base::CommandRunner* runner = nullptr;  // nullptr: real child processes
  std::filesystem::path path{kLaunchctlPath};
  std::optional<std::filesystem::path> home;  // nullopt: the user's home folder
};

// The agent's new state, or the text shown to the user. Blocks: run on the blocking pool.
base::Result<bool, std::string> toggle_macos_launch_agent_live(
    bool enable, std::string_view program, const std::vector<std::string>& args, bool keep_alive,
    bool headless_test_mode, const LaunchctlTool& tool = {});

LocalHostCapabilities headless_local_host_capabilities();

struct FsCapabilities {
  std::vector<std::string> shells;
  bool daemon_installed = false;
  bool agent_installed = false;
  std::string label;
};
FsCapabilities probe_local_host_fs_capabilities();

// True when a TCP connection to 127.0.0.1:port is established within `timeout`.
boost::asio::awaitable<bool> probe_loopback_tcp_port_async(std::uint16_t port,
                                                           std::chrono::milliseconds timeout);

// The three remote-access ports probed; tests point them at ports of their own.
struct ProbePorts {
  std::uint16_t ssh = 22;
  std::uint16_t vnc = 5900;
  std::uint16_t rdp = 3389;
};
inline constexpr std::chrono::milliseconds kLoopbackProbeTimeout{80};

// Runs the three port probes and the file-system probe concurrently. Awaitable operators inside:
// call it on a strand.
boost::asio::awaitable<LocalHostCapabilities> probe_local_host_capabilities_async(
    ProbePorts ports = {});

}  // namespace tarnwick::engine::service
