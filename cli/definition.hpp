#pragma once
// The command line of tarnwick-cli: its declaration for the parser and the typed record a
// successful parse becomes.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/args.hpp"
#include "daemon/command_line.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"

namespace tarnwick::cli {

using daemon::HubModeArg;
using daemon::TunnelScopeArg;

enum class SessionModeArg { control, view, file, terminal, forward };
enum class ForwardProtoArg { tcp, udp };

protocol::SessionMode to_session_mode(SessionModeArg arg);
protocol::ForwardProto to_forward_proto(ForwardProtoArg arg);

struct ServeHeadlessArgs {
  std::optional<std::filesystem::path> data_dir;
  std::uint16_t listen_port = 28418;
  std::optional<HubModeArg> hub_mode;
  std::optional<std::string> p2p_uri;
  std::optional<std::string> access_key_env;
  std::optional<std::string> unattended_passcode_env;
  bool generate_unattended = false;
  std::optional<TunnelScopeArg> tunnel_scope;
  bool allow_lan_bastion = false;
  std::vector<std::string> allowlist;
  bool disable_temp_code = false;
};

struct UpdateAction {
  struct Check {
    std::optional<std::string> update_url;
  };
  struct Apply {
    bool yes = false;
    bool dry_run = false;
    std::optional<std::string> update_url;
  };
  std::variant<Check, Apply> value;
};

struct CliCommand {
  struct Status {};
  struct Parse {
    std::string target;
    SessionModeArg mode = SessionModeArg::control;
  };
  struct Direct {
    std::string addr;
    SessionModeArg mode = SessionModeArg::control;
    std::optional<std::string> fp;
  };
  struct Forward {
    std::string spec;
    ForwardProtoArg proto = ForwardProtoArg::tcp;
    bool allow_lan = false;
  };
  struct Wol {
    std::string mac;
    boost::asio::ip::udp::endpoint broadcast;
  };
  struct Diagnose {};
  struct Update {
    UpdateAction action;
  };
  std::variant<Status, Parse, Direct, Forward, Wol, Diagnose, ServeHeadlessArgs, Update> value;
};

struct Cli {
  std::optional<std::string> ipc_path;
  bool json = false;
  CliCommand command;
};

daemon::cmdline::Command cli_command();
// Cli, or what to print and the status to exit with (help, version, rejection).
std::variant<Cli, daemon::cmdline::Exit> parse_cli(const std::vector<std::string>& argv);
// A dotted IPv4 or bracketed IPv6 address with a port; no names.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);
// "a.b.c.d:port" or "[v6]:port".
std::string socket_addr_text(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace tarnwick::cli
