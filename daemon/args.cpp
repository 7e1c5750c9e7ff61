/*
 * Describes the daemon's command line as a table and turns a parsed one into Args. daemon_command
 * builds the table, cmdline::parse applies it to argv, and parse_daemon_args copies the matches
 * into typed fields. The id strings are the link between the two functions: an id renamed in the
 * table must be renamed in the lookups as well. The enum helpers go in two steps, from text to an
 * argument enum and from there to the protocol enum.
 */
#include "daemon/args.hpp"

#include <charconv>

namespace tarnwick::daemon {
namespace {

using cmdline::Arg;

Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

// Builds on flag(); the value name is the one thing that sets an option apart from a flag.
Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a = flag(std::move(id), std::move(long_name), std::move(help));
  a.value_name = std::move(value_name);
  return a;
}

}  // namespace

// The first string of an entry is the name hub_mode_from compares with, so the two must be changed
// together. The inner list holds other spellings of the same mode.
std::vector<cmdline::PossibleValue> hub_mode_values(bool with_descriptions) {
  std::vector<cmdline::PossibleValue> v{
      {"builtin",
       {"built_in", "official"},
       "Out-of-the-box Ostermoor official built-in Grellin (zero-config)"},
      {"self-hosted",
       {"self_hosted", "custom"},
       "User-deployed private self-hosted Grellin VPS node"},
      {"direct",
       {"direct-only", "direct_only"},
       "Pure zero-server direct link only (LAN / IPv6 / DDNS; zero external hub traffic)"},
  };
  if (!with_descriptions) {
    for (auto& e : v) e.help.clear();
  }
  return v;
}

// The names here are the ones tunnel_scope_from compares with.
std::vector<cmdline::PossibleValue> tunnel_scope_values(bool with_descriptions) {
  std::vector<cmdline::PossibleValue> v{
      {"loopback", {}, "Restrict inbound CH-5 tunnels to loopback only (127.0.0.1 / ::1)"},
      {"lan", {}, "Allow loopback and private LAN subnets (requires --allow-lan-bastion)"},
      {"allowlist", {}, "Allow only explicitly listed host:port targets (--allowlist)"},
  };
  if (!with_descriptions) {
    for (auto& e : v) e.help.clear();
  }
  return v;
}

// Expects the main name, not an alias: "custom" would end in the fallback and give builtin, as
// would any unknown text. The permitted values therefore have to be enforced before this call.
HubModeArg hub_mode_from(std::string_view text) {
  if (text == "self-hosted") return HubModeArg::self_hosted;
  if (text == "direct") return HubModeArg::direct;
  return HubModeArg::builtin;
}

// Unknown text falls back to loopback, the narrowest of the three scopes.
TunnelScopeArg tunnel_scope_from(std::string_view text) {
  if (text == "lan") return TunnelScopeArg::lan;
  if (text == "allowlist") return TunnelScopeArg::allowlist;
  return TunnelScopeArg::loopback;
}

// The switch has no default, so compilers that warn about unhandled enumerators can point here
// when a mode is added. The return after it serves builtin and any value outside the enumerators.
protocol::HubMode to_hub_mode(HubModeArg arg) {
  switch (arg) {
    case HubModeArg::self_hosted:
      return protocol::HubMode::SelfHosted;
    case HubModeArg::direct:
      return protocol::HubMode::DirectOnly;
    case HubModeArg::builtin:
      break;
  }
  return protocol::HubMode::BuiltIn;
}

// Built like to_hub_mode, with loopback as the case that reaches the final return.
protocol::TunnelTargetScope to_tunnel_scope(TunnelScopeArg arg) {
  switch (arg) {
    case TunnelScopeArg::lan:
      return protocol::TunnelTargetScope::LanSubnet;
    case TunnelScopeArg::allowlist:
      return protocol::TunnelTargetScope::AllowlistOnly;
    case TunnelScopeArg::loopback:
      break;
  }
  return protocol::TunnelTargetScope::LoopbackOnly;
}

// Converts without reporting errors, so the text has to be checked beforehand. Text without
// leading digits gives 0, and 70000 would be cut to 70000 - 65536 = 4464 by the cast.
std::uint16_t parsed_port(std::string_view text) {
  // std::from_chars does not accept a plus sign; with it removed, "+8080" gives 8080.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

// Arguments that need more than the helpers set are built as locals first and then placed in
// c.args with the rest. A new argument needs an entry there and a matching lookup in
// parse_daemon_args.
cmdline::Command daemon_command() {
  cmdline::Command c;
  c.name = "tarnwickd";
  c.version = std::string(kProgramVersion);
  c.about =
      "Tarnwick background daemon (systemd service / systemd user unit / Linux Headless / "
      "Portable)";
  Arg ipc = option("ipc_path", "ipc-path", "IPC_PATH",
                   "Local IPC socket path (AF_UNIX)");
  ipc.hidden_longs = {"ipc-socket"};
  Arg data = option("data_dir", "data-dir", "DATA_DIR",
                    "Data directory for SQLite WAL database and encrypted vault metadata");
  // Set for this argument alone; its value becomes a filesystem path.
  data.any_bytes = true;
  Arg service = flag("service", "service",
                     "Hidden compatibility flag for legacy systemd service units (service mode is "
                     "auto-detected)");
  // Hidden but still part of the table, and its state still reaches Args::service.
  service.hidden = true;
  Arg port =
      option("listen_port", "listen-port", "LISTEN_PORT", "Direct-link QUIC/UDP listen port");
  // parse_daemon_args dereferences the value of listen_port without a null test and so depends on
  // this default.
  port.default_value = "28418";
  port.check = cmdline::check_port;
  Arg hub = option("hub_mode", "hub-mode", "HUB_MODE",
                   "Grellin connectivity mode (`builtin`, `self-hosted`, or `direct`)");
  // Descriptions are left out here; the argument's own help text already names the three modes.
  hub.possible_values = hub_mode_values(false);
  Arg uri = option("p2p_uri", "p2p-uri", "P2P_URI",
                   "Self-hosted Grellin onboarding URI (`grellin://node/import?...` or legacy "
                   "`tarnwick://server/import?...`, without `ak=`)");
  uri.hidden_longs = {"hub-import", "server-import"};
  Arg scope = option("tunnel_scope", "tunnel-scope", "TUNNEL_SCOPE",
                     "Inbound CH-5 port-forwarding target scope policy (`loopback`, `lan`, or "
                     "`allowlist`)");
  scope.possible_values = tunnel_scope_values(false);
  Arg allow = option("tunnel_allowlist", "tunnel-allow", "RULE",
                     "Allowlist target rules (`host:port` or `cidr:port`) when `--tunnel-scope "
                     "allowlist` is used");
  allow.hidden_longs = {"allowlist"};
  // Goes with the lookup through m.all() in parse_daemon_args, which takes over the whole list of
  // rules instead of a single value.
  allow.repeatable = true;
  c.args = {
      ipc,
      data,
      flag("portable", "portable",
           "Run in unprivileged portable user mode (no service install required)"),
      service,
      port,
      flag("headless_host", "headless-host",
           "Run in headless pure-service host mode (skips GUI display enumeration, capture, and "
           "X display access)"),
      hub,
      uri,
      option("access_key_env", "access-key-env", "ENV_VAR",
             "Name of the environment variable containing the Grellin access key (e.g. "
             "`GRELLIN_ACCESS_KEY` or `TARNWICK_ACCESS_KEY`; read from env rather than process "
             "argv)"),
      option("unattended_passcode_env", "unattended-passcode-env", "ENV_VAR",
             "Name of the environment variable containing the unattended access passcode (at "
             "least 8 characters; a generated one has 16; read from env rather than process argv "
             "to avoid leaking secrets in `ps`)"),
      flag("generate_unattended", "generate-unattended",
           "Auto-generate a high-entropy 16-character unattended passcode and print it ONCE to "
           "stdout"),
      scope,
      allow,
      flag("allow_lan_bastion", "allow-lan-bastion",
           "Explicit secondary security confirmation required when `--tunnel-scope lan` is "
           "enabled"),
      flag("disable_temp_code", "disable-temp-code",
           "Disable the 8-character ephemeral assist code (e.g. unattended-only headless "
           "servers)"),
  };
  return c;
}

// Returns either filled Args or the Exit that cmdline::parse produced, so the caller has to test
// which one it holds. The fields are set independently of each other: tunnel_scope can be lan
// while allow_lan_bastion is false.
std::variant<Args, cmdline::Exit> parse_daemon_args(const std::vector<std::string>& argv) {
  const auto command = daemon_command();
  auto parsed = cmdline::parse(command, argv);
  if (auto* exit = std::get_if<cmdline::Exit>(&parsed)) return std::move(*exit);
  // Refers into parsed, which must stay alive and unmoved while the fields are read.
  const auto& m = std::get<cmdline::Matches>(parsed);
  // Turns a null pointer for a missing value into nullopt, so optional fields can be assigned
  // directly.
  auto text = [&](const char* id) -> std::optional<std::string> {
    if (const auto* v = m.value(id)) return *v;
    return std::nullopt;
  };
  Args args;
  args.ipc_path = text("ipc_path");
  if (auto d = text("data_dir")) args.data_dir = std::filesystem::path(*d);
  args.portable = m.flag("portable");
  args.service = m.flag("service");
  args.listen_port = parsed_port(*m.value("listen_port"));
  args.headless_host = m.flag("headless_host");
  // Without a value the field keeps the default it has in Args; the data directory, tunnel scope
  // and allowlist work the same way.
  if (auto h = text("hub_mode")) args.hub_mode = hub_mode_from(*h);
  args.p2p_uri = text("p2p_uri");
  // Holds the name of an environment variable, not the key itself; the environment is not read
  // here. The passcode variable below is handled alike.
  args.access_key_env = text("access_key_env");
  args.unattended_passcode_env = text("unattended_passcode_env");
  args.generate_unattended = m.flag("generate_unattended");
  if (auto s = text("tunnel_scope")) args.tunnel_scope = tunnel_scope_from(*s);
  if (const auto* all = m.all("tunnel_allowlist")) args.tunnel_allowlist = *all;
  args.allow_lan_bastion = m.flag("allow_lan_bastion");
  args.disable_temp_code = m.flag("disable_temp_code");
  return args;
}

}  // namespace tarnwick::daemon
