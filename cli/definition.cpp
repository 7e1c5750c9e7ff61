/*
 * Builds the declaration of the command line and turns a parsed argument list into the typed Cli
 * record. parse_cli hands the declaration from cli_command to the daemon's parser, then Converter
 * looks up the matches by argument id and picks a CliCommand alternative by subcommand name. The
 * two halves meet through plain strings, so an id, subcommand name or value name changed in the
 * declaration must change in the conversion too. Both also use parse_socket_addr, which lets the
 * conversion rely on text that the declaration's check accepted. Help and rejections come back as
 * an Exit instead of a Cli.
 */
#include "cli/definition.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace tarnwick::cli {
namespace {

using daemon::cmdline::Arg;
using daemon::cmdline::Command;
using daemon::cmdline::Exit;
using daemon::cmdline::Matches;
using daemon::cmdline::PossibleValue;

// The id is the key Converter looks up, while the long name is what the user types, so the two may
// differ. option() builds on this and adds a value name.
Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a = flag(std::move(id), std::move(long_name), std::move(help));
  a.value_name = std::move(value_name);
  return a;
}

// Sets no long name and marks the argument required. Converter still tests it with need() before
// dereferencing its value.
Arg positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.required = true;
  return a;
}

// Fills only the first field of each PossibleValue, the name itself, and leaves the other two
// empty.
std::vector<PossibleValue> plain_values(std::initializer_list<const char*> names) {
  std::vector<PossibleValue> out;
  for (const char* n : names) out.push_back({n, {}, {}});
  return out;
}

// Shared by `parse` and `direct`. Each name listed here, apart from control, needs a row in
// mode_from(); a name added only here would be converted to control without an error.
Arg mode_option(std::string help) {
  Arg a = option("mode", "mode", "MODE", std::move(help));
  a.default_value = "control";
  a.possible_values = plain_values({"control", "view", "file", "terminal", "forward"});
  return a;
}

Command sub(std::string name, std::string about, std::vector<Arg> args = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// Declared on both `check` and `apply`. Converter leaves the url empty when the option is absent,
// so the fallback named in the help text is not applied during conversion.
Arg update_url() {
  return option("update_url", "update-url", "URL",
                "Override update manifest URL (defaults to TARNWICK_UPDATE_URL or official HTTPS "
                "feed)");
}

Command serve_headless() {
  Arg data = option("data_dir", "data-dir", "PATH",
                    "Custom Tarnwick data directory (defaults to OS-standard Tarnwick data "
                    "directory)");
  data.any_bytes = true;
  Arg port = option("listen_port", "listen-port", "LISTEN_PORT", "Direct QUIC/UDP listener port");
  // Given as text because Converter reads defaults and typed values alike as strings. The number
  // matches the initial value of ServeHeadlessArgs::listen_port, and the two should change
  // together.
  port.default_value = "28418";
  port.check = daemon::cmdline::check_port;
  Arg hub = option("hub_mode", "hub-mode", "HUB_MODE",
                   "Grellin connectivity mode (`builtin`, `self-hosted`, or `direct`)");
  hub.possible_values = daemon::hub_mode_values(true);
  // The id is p2p_uri although the visible option is --hub-import. The two hidden long names
  // belong to the same argument, so the conversion has one id to look up whichever spelling was
  // used.
  Arg import = option("p2p_uri", "hub-import", "URI",
                      "Optional `grellin://node/import?...` (or legacy "
                      "`tarnwick://server/import?...`) URI to import and activate a self-hosted "
                      "Grellin node (never embed `ak=` in argv; pass access key via "
                      "`--access-key-env GRELLIN_ACCESS_KEY`)");
  import.hidden_longs = {"p2p-uri", "server-import"};
  Arg passcode = option("unattended_passcode_env", "unattended-passcode-env", "VAR",
                        "Environment variable name holding the unattended access passcode (>= 8 "
                        "chars, zero secrets in argv)");
  // Refers to the other argument by id, not by its long name. The conversion does not test this
  // pair again, so the declaration is the only place here that keeps the two passcode sources
  // apart.
  passcode.conflicts_with = {"generate_unattended"};
  Arg scope = option("tunnel_scope", "tunnel-scope", "TUNNEL_SCOPE",
                     "Inbound CH-5 port-forwarding target scope (`loopback`, `lan`, or "
                     "`allowlist`). Omit to preserve any previously persisted inbound tunnel "
                     "policy");
  // There is no default value, so an omitted scope reaches ServeHeadlessArgs as nullopt. Adding a
  // default would erase the difference between "not given" and a chosen scope, which the help text
  // promises to respect.
  scope.possible_values = daemon::tunnel_scope_values(true);
  Arg allow = option("allowlist", "allowlist", "HOST:PORT",
                     "Repeatable `HOST:PORT` entry allowed when `--tunnel-scope allowlist` is "
                     "selected");
  // Converter reads this argument with all() instead of value(), so that each entry given is kept.
  allow.repeatable = true;
  Command c = sub("serve-headless",
                  "Run a headless Tarnwick host engine (PTY / port-forwarding / unattended "
                  "Grellin access by 9-digit device id) for Linux servers without a GUI",
                  {data, port, hub, import,
                   option("access_key_env", "access-key-env", "VAR",
                          "Environment variable name holding the Grellin access key (e.g. "
                          "`GRELLIN_ACCESS_KEY` or `TARNWICK_ACCESS_KEY`; zero secrets in "
                          "process argv)"),
                   passcode,
                   flag("generate_unattended", "generate-unattended",
                        "Auto-generate a fresh 16-char high-entropy unattended passcode (printed "
                        "ONCE to stdout)"),
                   scope,
                   flag("allow_lan_bastion", "allow-lan-bastion",
                        "Explicit security confirmation required when `--tunnel-scope lan` is "
                        "selected"),
                   allow,
                   flag("disable_temp_code", "disable-temp-code",
                        "Disable the 8-character temporary assist code so only unattended "
                        "access (device id and passcode) is active")});
  // run() has no branch for `host`, so the alias depends on the parser reporting the declared name
  // `serve-headless` in Matches::command.
  c.hidden_aliases = {"host"};
  return c;
}

// Expects text already limited to the names in mode_option(). Control has no row in the table: it
// is the fallback, so "view" gives view while "control" and unknown text both give control.
SessionModeArg mode_from(const std::string& text) {
  static constexpr std::pair<std::string_view, SessionModeArg> kModes[] = {
      {"view", SessionModeArg::view},
      {"file", SessionModeArg::file},
      {"terminal", SessionModeArg::terminal},
      {"forward", SessionModeArg::forward}};
  for (const auto& [name, mode] : kModes) {
    if (text == name) return mode;
  }
  return SessionModeArg::control;
}

// Conversion of the parse result. The parser applies defaults, so a missing value only arises when
// the declaration and this conversion disagree; it is reported like a parser error.
class Converter {
 public:
  // Keeps a reference to root, not a copy, so the Command must outlive the converter.
  Converter(const Command& root, std::string bin) : root_(root), bin_(std::move(bin)) {}

  // Reads the global options from the top-level matches, then fills the alternative named by the
  // subcommand. Branches that dereference value() first call need() for those ids, because value()
  // can return null. Optional ids such as fp are left out of need() and tested on their own, since
  // their absence is legal. Strings are copied, so the returned Cli does not point into the
  // matches.
  std::variant<Cli, Exit> run(const Matches& m) {
    Cli cli;
    if (const auto* v = m.value("ipc_path")) cli.ipc_path = *v;
    // A flag must have a stored value even when the user did not give it; null therefore means a
    // mismatch with the declaration, not false.
    if (m.value("json") == nullptr) return fail({}, "json");
    cli.json = m.flag("json");
    if (!m.subcommand) return fail_message({}, "a subcommand is required but one was not provided");
    const Matches& s = *m.subcommand;
    // Tells error_exit which command the error belongs to. Errors about the program as a whole
    // pass an empty path instead.
    const std::vector<std::string> path{s.command};
    const std::string& name = s.command;
    if (name == "status") {
      cli.command.value = CliCommand::Status{};
    } else if (name == "parse") {
      if (!need(s, {"target", "mode"})) return fail(path, missing_);
      cli.command.value = CliCommand::Parse{*s.value("target"), mode_from(*s.value("mode"))};
    } else if (name == "direct") {
      if (!need(s, {"addr", "mode"})) return fail(path, missing_);
      CliCommand::Direct d{*s.value("addr"), mode_from(*s.value("mode")), std::nullopt};
      if (const auto* fp = s.value("fp")) d.fp = *fp;
      cli.command.value = std::move(d);
    } else if (name == "forward") {
      if (!need(s, {"spec", "proto", "allow_lan"})) return fail(path, missing_);
      // Text other than "udp" becomes tcp, which is sound only while the declaration offers just
      // these two values.
      cli.command.value = CliCommand::Forward{
          *s.value("spec"),
          *s.value("proto") == "udp" ? ForwardProtoArg::udp : ForwardProtoArg::tcp,
          s.flag("allow_lan")};
    } else if (name == "wol") {
      if (!need(s, {"mac", "broadcast"})) return fail(path, missing_);
      // The unchecked dereference of the endpoint relies on the check declared for broadcast,
      // which rejects text that this same function cannot parse. Loosening that check would make
      // this undefined behaviour.
      cli.command.value =
          CliCommand::Wol{*s.value("mac"), *parse_socket_addr(*s.value("broadcast"))};
    } else if (name == "diagnose") {
      cli.command.value = CliCommand::Diagnose{};
    } else if (name == "serve-headless") {
      if (!need(s,
                {"listen_port", "generate_unattended", "allow_lan_bastion", "disable_temp_code"})) {
        return fail(path, missing_);
      }
      cli.command.value = serve_headless_args(s);
    } else if (name == "update") {
      if (!s.subcommand) {
        return fail_message(path, "a subcommand is required but one was not provided");
      }
      const Matches& u = *s.subcommand;
      // For `update apply` this is {"update", "apply"}, so a missing value is reported against the
      // nested command and not against `update`.
      const std::vector<std::string> upath{"update", u.command};
      std::optional<std::string> url;
      if (const auto* v = u.value("update_url")) url = *v;
      if (u.command == "check") {
        cli.command.value = CliCommand::Update{{UpdateAction::Check{url}}};
      } else if (u.command == "apply") {
        if (!need(u, {"yes", "dry_run"})) return fail(upath, missing_);
        cli.command.value =
            CliCommand::Update{{UpdateAction::Apply{u.flag("yes"), u.flag("dry_run"), url}}};
      } else {
        return fail_message(path, fmt::format("the subcommand '{}' wasn't recognized", u.command));
      }
    } else {
      return fail_message({}, fmt::format("the subcommand '{}' wasn't recognized", name));
    }
    return cli;
  }

 private:
  // Stops at the first absent id and leaves it in missing_ for the fail() call that follows. Only
  // presence is tested, not content.
  bool need(const Matches& m, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      if (m.value(id) == nullptr) {
        missing_ = id;
        return false;
      }
    }
    return true;
  }

  Exit fail(const std::vector<std::string>& path, const std::string& field) const {
    return fail_message(path, "the following required argument was not provided: " + field);
  }

  Exit fail_message(const std::vector<std::string>& path, const std::string& message) const {
    return daemon::cmdline::error_exit(root_, bin_, path, message);
  }

  // Call only after need() has confirmed listen_port, which is dereferenced without a test.
  // Options with no default stay nullopt when omitted, so the command can tell them from given
  // ones.
  static ServeHeadlessArgs serve_headless_args(const Matches& s) {
    auto text = [&](const char* id) -> std::optional<std::string> {
      if (const auto* v = s.value(id)) return *v;
      return std::nullopt;
    };
    ServeHeadlessArgs a;
    if (auto d = text("data_dir")) a.data_dir = std::filesystem::path(*d);
    a.listen_port = daemon::parsed_port(*s.value("listen_port"));
    if (auto h = text("hub_mode")) a.hub_mode = daemon::hub_mode_from(*h);
    a.p2p_uri = text("p2p_uri");
    a.access_key_env = text("access_key_env");
    a.unattended_passcode_env = text("unattended_passcode_env");
    a.generate_unattended = s.flag("generate_unattended");
    if (auto t = text("tunnel_scope")) a.tunnel_scope = daemon::tunnel_scope_from(*t);
    a.allow_lan_bastion = s.flag("allow_lan_bastion");
    // A null result leaves the allowlist empty; it is not an error.
    if (const auto* all = s.all("allowlist")) a.allowlist = *all;
    a.disable_temp_code = s.flag("disable_temp_code");
    return a;
  }

  const Command& root_;
  std::string bin_;
  // Id of the argument the last failed need() stopped at; meaningful only right after need()
  // returned false.
  std::string missing_;
};

}  // namespace

protocol::SessionMode to_session_mode(SessionModeArg arg) {
  // Control leaves the switch and shares the final return, so there is a result even for a value
  // outside the enum. With no default label, compilers can warn when a new enumerator is not
  // handled.
  switch (arg) {
    case SessionModeArg::view:
      return protocol::SessionMode::View;
    case SessionModeArg::file:
      return protocol::SessionMode::File;
    case SessionModeArg::terminal:
      return protocol::SessionMode::Terminal;
    case SessionModeArg::forward:
      return protocol::SessionMode::Forward;
    case SessionModeArg::control:
      break;
  }
  return protocol::SessionMode::Control;
}

protocol::ForwardProto to_forward_proto(ForwardProtoArg arg) {
  return arg == ForwardProtoArg::udp ? protocol::ForwardProto::Udp : protocol::ForwardProto::Tcp;
}

std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // When ']' is the last character, substr(close + 1, 1) is empty rather than out of range, so
    // "[::1]" is rejected here. Past this test, close + 2 cannot exceed the text's length.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The first colon ends the host, so an unbracketed "::1:9" gives an empty host and the port
    // text ":1:9", which from_chars rejects.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  // Five digits reach at most 99999, which fits in unsigned, so the range test below sees the true
  // number: 65535 passes and 65536 fails. Port 0 is accepted.
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing ptr with the end rejects trailing text: for "80x" from_chars succeeds with 80 but
  // stops before the x.
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  boost::system::error_code bad;
  if (v6) {
    // The overload with an error code reports a bad literal without throwing, and no name lookup
    // takes place.
    auto address = boost::asio::ip::make_address_v6(std::string(host), bad);
    if (bad) return std::nullopt;
    return boost::asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(value));
  }
  auto address = boost::asio::ip::make_address_v4(std::string(host), bad);
  if (bad) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(value));
}

// The brackets keep the address's own colons apart from the one before the port: ::1 with port 9
// becomes "[::1]:9", a form parse_socket_addr can read back.
std::string socket_addr_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

Command cli_command() {
  Command root;
  root.name = "tarnwick-cli";
  root.version = std::string(daemon::kProgramVersion);
  root.about =
      "Tarnwick CLI \u2014 Built-in Grellin, Self-Hosted Grellin & Zero-Server Direct Remote "
      "Desktop Toolkit";
  root.subcommand_required = true;
  root.help_when_bare = true;
  root.help_subcommand = true;
  Arg ipc = option("ipc_path", "ipc-path", "IPC_PATH",
                   "Override local daemon IPC path (AF_UNIX socket)");
  // Converter reads ipc_path and json from the top-level matches only, never from those of the
  // subcommand.
  ipc.global = true;
  Arg json = flag("json", "json", "Emit machine-readable JSON output");
  json.global = true;
  root.args = {ipc, json};

  // The user types --local or -L, but the conversion looks the value up as "spec".
  Arg local = option("spec", "local", "BIND:PORT:TARGET:PORT",
                     "Forward specification (`127.0.0.1:18080:127.0.0.1:8080` or "
                     "`18080:127.0.0.1:8080`)");
  local.short_name = 'L';
  local.required = true;
  Arg proto = option("proto", "proto", "PROTO", "Protocol (`tcp` or `udp`)");
  proto.default_value = "tcp";
  proto.possible_values = plain_values({"tcp", "udp"});
  Arg broadcast = option("broadcast", "broadcast", "BROADCAST", "Broadcast destination address");
  broadcast.default_value = "255.255.255.255:9";
  // Returning nullopt means the text is accepted; a string is the reason for rejecting it.
  broadcast.check = [](std::string_view text) -> std::optional<std::string> {
    if (parse_socket_addr(text)) return std::nullopt;
    return "invalid socket address syntax";
  };
  Arg yes =
      flag("yes", "yes", "Skip interactive confirmation prompt before downloading and installing");
  yes.short_name = 'y';

  // Built apart from the list below because sub() sets only name, about and args, while this
  // command also needs nested subcommands and their settings.
  Command update =
      sub("update", "Check for or apply Tarnwick software updates (HTTPS + SHA-256 verified)");
  update.subcommand_required = true;
  update.help_when_bare = true;
  update.help_subcommand = true;
  update.subcommands = {
      sub("check", "Check the Ostermoor unified update feed for a newer Tarnwick release",
          {update_url()}),
      sub("apply", "Download, verify SHA-256, and stage/apply an available Tarnwick update",
          {yes,
           flag("dry_run", "dry-run",
                "Download, verify SHA-256, and stage without modifying the running installation"),
           update_url()}),
  };

  // These names are the strings Converter::run() compares. A new entry also needs a branch there,
  // an alternative in CliCommand and a case in the dispatcher; without the branch, run() answers
  // that the subcommand wasn't recognized.
  root.subcommands = {
      sub("status", "Query local tarnwickd status, Device ID, fingerprint, and active sessions"),
      sub("parse",
          "Classify an Omni-Connect target (9-digit ID, direct IP/IPv6/domain, or tarnwick:// URI)",
          {positional("target", "TARGET",
                      "Target string (e.g. \"613 293 305\", \"192.168.1.50:28418\", or "
                      "\"tarnwick://...\")"),
           mode_option("Default session mode if not embedded in URI")}),
      sub("direct", "Prepare or probe a zero-server direct connection endpoint",
          {positional("addr", "ADDR", "Direct host[:port] or [IPv6]:port (defaults to port 28418)"),
           mode_option("Requested session capability mode"),
           option("fp", "fp", "FP",
                  "Optional expected Ed25519 fingerprint prefix for MITM pinning")}),
      sub("forward",
          "Run a local loopback-guarded port forward (`-L [bind:]port:target:port`); with --json "
          "it prints two JSON documents: the start, then the statistics read at stop",
          {local, proto,
           flag("allow_lan", "allow-lan",
                "Explicit security confirmation required to bind non-loopback addresses (e.g. "
                "0.0.0.0)")}),
      sub("wol", "Send a 102-byte IEEE Wake-on-LAN magic packet to a sleeping host",
          {positional("mac", "MAC",
                      "Ethernet MAC address (e.g. AA:BB:CC:11:22:33 or AA-BB-CC-11-22-33)"),
           broadcast}),
      sub("diagnose",
          "Print local Device ID, Ed25519 fingerprint, OS, runtime privilege mode, and network "
          "checks"),
      serve_headless(),
      update,
  };
  return root;
}

std::variant<Cli, Exit> parse_cli(const std::vector<std::string>& argv) {
  const Command root = cli_command();
  auto parsed = daemon::cmdline::parse(root, argv);
  if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
  // The definition is built again for the conversion, as its errors carry the program's usage.
  const Command again = cli_command();
  // The converter refers to `again`, which lives until this function returns, so the error text is
  // finished before the Command is destroyed.
  Converter converter(again, daemon::cmdline::bin_name_of(argv, again.name));
  return converter.run(std::get<Matches>(parsed));
}

}  // namespace tarnwick::cli
