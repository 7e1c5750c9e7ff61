#include "daemon/startup.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "engine/service.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::daemon {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string default_ipc_endpoint() {
  namespace fs = std::filesystem;
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    return (fs::path(*runtime) / "tarnwick" / "tarnwickd.sock").string();
  }
  const bool xdg_data = env_text("XDG_DATA_HOME").value_or("").starts_with('/');
  const bool home = !env_text("HOME").value_or("").empty();
  if (!xdg_data && !home) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return (tmp / "tarnwick" / "tarnwickd.sock").string();
  }
  return (engine::service::default_data_dir() / "tarnwickd.sock").string();
}

bool uri_carries_access_key(std::string_view uri) {
  if (auto parsed = protocol::TarnwickUri::parse(uri)) {
    const auto* import = std::get_if<protocol::TarnwickUri::ServerImport>(&parsed->value);
    if (import != nullptr && import->access_key.has_value()) return true;
  }
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = uri.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const auto key = protocol::trim_unicode_whitespace(piece.substr(0, eq));
      const auto value = protocol::trim_unicode_whitespace(piece.substr(eq + 1));
      if ((iequals_ascii(key, "ak") || iequals_ascii(key, "access_key")) && !value.empty()) {
        return true;
      }
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string> cross_option_error(const Args& a) {
  if (a.unattended_passcode_env && a.generate_unattended) {
    return "--unattended-passcode-env and --generate-unattended cannot be used together";
  }
  if (a.tunnel_scope == TunnelScopeArg::lan && !a.allow_lan_bastion) {
    return "--tunnel-scope lan requires explicit --allow-lan-bastion confirmation";
  }
  if (a.allow_lan_bastion && a.tunnel_scope != TunnelScopeArg::lan) {
    return "--allow-lan-bastion can only be used together with --tunnel-scope lan";
  }
  if (!a.tunnel_allowlist.empty() && a.tunnel_scope != TunnelScopeArg::allowlist) {
    return "--tunnel-allow / --allowlist requires --tunnel-scope allowlist";
  }
  if (a.access_key_env && !a.p2p_uri) return "--access-key-env requires --p2p-uri";
  if (a.p2p_uri && uri_carries_access_key(*a.p2p_uri)) {
    return "security redline: do not embed `ak=` access key inside `--p2p-uri` process argv; "
           "remove `&ak=...` from the URI and supply it via `--access-key-env <ENV_VAR>` instead";
  }
  return std::nullopt;
}

boost::asio::awaitable<RunResult> run_daemon(std::vector<std::string> argv) {
  base::init_logging("info", base::LogStream::standard_output);
  auto parsed = parse_daemon_args(argv);
  if (auto* exit = std::get_if<cmdline::Exit>(&parsed)) co_return std::move(*exit);
  const Args& args = std::get<Args>(parsed);
  if (auto refused = cross_option_error(args)) co_return ProgramError(std::move(*refused));

  std::optional<base::Secret> access_key;
  if (args.access_key_env) {
    auto secret = read_named_env_secret(*args.access_key_env, "--access-key-env");
    if (!secret) co_return std::move(secret).error();
    access_key = std::move(*secret);
  }
  std::optional<base::Secret> passcode;
  if (args.unattended_passcode_env) {
    auto secret = read_named_env_secret(*args.unattended_passcode_env, "--unattended-passcode-env");
    if (!secret) co_return std::move(secret).error();
    passcode = std::move(*secret);
  }
  const std::filesystem::path data_dir =
      args.data_dir ? *args.data_dir : engine::service::default_data_dir();
  const std::string ipc_path = args.ipc_path ? *args.ipc_path : default_ipc_endpoint();
  (void)data_dir;
  (void)ipc_path;
  co_return ProgramError(
      "tarnwickd cannot serve yet: starting the live host engine, the daemon runtime and the "
      "control socket are not built into this version");
}

}  // namespace tarnwick::daemon
