#pragma once
// The command line of tarnwickd (fifteen long options, no subcommands, no positional arguments,
// no environment fall-backs) and the two value enumerations it shares with tarnwick-cli.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/command_line.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"

namespace tarnwick::daemon {

inline constexpr std::string_view kProgramVersion = "0.8.1";

enum class HubModeArg { builtin, self_hosted, direct };
enum class TunnelScopeArg { loopback, lan, allowlist };

// Possible values with their hidden aliases; tarnwick-cli shows the descriptions, tarnwickd not.
std::vector<cmdline::PossibleValue> hub_mode_values(bool with_descriptions);
std::vector<cmdline::PossibleValue> tunnel_scope_values(bool with_descriptions);
// From the canonical value text the parser stores.
HubModeArg hub_mode_from(std::string_view text);
TunnelScopeArg tunnel_scope_from(std::string_view text);
protocol::HubMode to_hub_mode(HubModeArg arg);
protocol::TunnelTargetScope to_tunnel_scope(TunnelScopeArg arg);

struct Args {
  std::optional<std::string> ipc_path;
  std::optional<std::filesystem::path> data_dir;
  bool portable = false;
  bool service = false;
  std::uint16_t listen_port = 28418;
  bool headless_host = false;
  std::optional<HubModeArg> hub_mode;
  std::optional<std::string> p2p_uri;
  std::optional<std::string> access_key_env;
  std::optional<std::string> unattended_passcode_env;
  bool generate_unattended = false;
  std::optional<TunnelScopeArg> tunnel_scope;
  std::vector<std::string> tunnel_allowlist;
  bool allow_lan_bastion = false;
  bool disable_temp_code = false;
};

cmdline::Command daemon_command();
// Args, or what to print and the status to exit with (help, version, rejection).
std::variant<Args, cmdline::Exit> parse_daemon_args(const std::vector<std::string>& argv);

// A port the parser has accepted ("+80" included).
std::uint16_t parsed_port(std::string_view text);

}  // namespace tarnwick::daemon
