#pragma once
// Stateless facts about how this machine runs the host: host name, XDG folders, privilege mode,
// the permission and background-service report (systemd units), start at login (an XDG autostart
// entry; the macOS property list and its launchctl switch are kept for that platform) and probes
// of local capabilities. Nothing is cached; the blocking calls (autostart switch, file-system
// probe) belong on the blocking pool.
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

// The daemon's systemd unit, system-wide and per user alike, and the start-at-login entry.
inline constexpr std::string_view kDaemonUnitName = "tarnwickd.service";
inline constexpr std::string_view kAutostartEntryName = "io.tarnwick.Tarnwick.desktop";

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
// The user's home folder: $HOME, else the account's; none when neither is known.
std::optional<std::filesystem::path> home_dir();
// The XDG base folders: the variable when it holds an absolute path, else its documented
// fall-back under the home folder (~/.local/share, ~/.config, ~/.cache); none without a home.
// The runtime folder has no fall-back.
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_cache_home();
std::optional<std::filesystem::path> xdg_runtime_dir();
// $XDG_DATA_HOME/Tarnwick, else ~/.local/share/Tarnwick; ".tarnwick" without a home folder.
std::filesystem::path default_data_dir();
std::string current_os_string();
protocol::RuntimePrivilegeMode detect_runtime_mode(bool force_portable);
// How a runtime mode is named to a person on this system ("systemd service", "user"); the wire
// values stay as they are.
std::string_view runtime_mode_display_name(protocol::RuntimePrivilegeMode mode);

// Where systemd keeps unit files, system-wide and for this user; tests point them elsewhere.
struct SystemdUnitDirs {
  std::vector<std::filesystem::path> system;
  std::vector<std::filesystem::path> user;
};
// /etc, /run, /usr/local/lib, /usr/lib and /lib for the system; $XDG_CONFIG_HOME/systemd/user,
// /etc/systemd/user, $XDG_DATA_HOME/systemd/user and the library folders for the user.
SystemdUnitDirs default_systemd_unit_dirs();
struct DaemonUnits {
  bool system = false;  // a system unit file of the daemon exists
  bool user = false;    // a user unit file of the daemon exists
  bool any() const { return system || user; }
};
DaemonUnits detect_daemon_units(const SystemdUnitDirs& dirs = default_systemd_unit_dirs());
// Where `make install` puts the daemon's units (under the prefix the build was configured with).
std::filesystem::path shipped_system_unit_path();
std::filesystem::path shipped_user_unit_path();
// Where `make install` puts the program `name`: the prefix's bin folder.
std::filesystem::path installed_program_path(std::string_view name);

PlatformServiceReport probe_platform_service(bool force_portable,
                                             const SystemdUnitDirs& dirs = default_systemd_unit_dirs());
// The shell command lines that enable and remove the daemon's installed system unit, and enable
// the per-user unit; shown to the user, never run. Units in a folder systemd does not search
// (another prefix) are named by their path.
std::string daemon_install_command();
std::string daemon_uninstall_command();
std::string user_unit_install_command();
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

// The start-at-login entry: a desktop entry that starts `program` with `args` at login. Exec
// values are quoted as desktop entries require.
std::string xdg_autostart_entry(std::string_view program, const std::vector<std::string>& args);
// $XDG_CONFIG_HOME/autostart; none without a home folder.
std::optional<std::filesystem::path> xdg_autostart_dir();
base::Result<std::filesystem::path, IoFailure> install_xdg_autostart_at(
    const std::filesystem::path& dir, std::string_view program,
    const std::vector<std::string>& args);
base::Result<bool, IoFailure> uninstall_xdg_autostart_at(const std::filesystem::path& dir);
// The entry's new state, or the text shown to the user. `dir` (nullopt: xdg_autostart_dir())
// is where the entry goes. Blocks: run on the blocking pool.
base::Result<bool, std::string> toggle_xdg_autostart_live(
    bool enable, std::string_view program, const std::vector<std::string>& args,
    bool headless_test_mode, const std::optional<std::filesystem::path>& dir = std::nullopt);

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
// Shells, the daemon's units and the autostart entry in `autostart_dir` (nullopt: the user's).
FsCapabilities probe_local_host_fs_capabilities(
    const std::optional<std::filesystem::path>& autostart_dir = std::nullopt,
    const SystemdUnitDirs& units = default_systemd_unit_dirs());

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
    ProbePorts ports = {}, std::optional<std::filesystem::path> autostart_dir = std::nullopt);

}  // namespace tarnwick::engine::service
