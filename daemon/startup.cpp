#include "daemon/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/private_folder.hpp"
#include "crypto/unattended.hpp"
#include "daemon/ipc_server.hpp"
#include "daemon/runtime.hpp"
#include "engine/audit.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/service.hpp"
#include "engine/services/tunnel.hpp"
#include "protocol/uri.hpp"
#include "storage/db.hpp"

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

engine::SelfHostedHubFields self_hosted_hub_from_link(
    engine::p2p::HubImportFields link, const std::optional<base::Secret>& access_key) {
  engine::SelfHostedHubFields hub;
  hub.signal_addr = std::move(link.signal_addr);
  hub.relay_addr = std::move(link.relay_addr);
  hub.server_pubkey_hex = std::move(link.server_pubkey_hex);
  hub.name = std::move(link.name);
  hub.wss_url = std::move(link.wss_url);
  if (access_key && !protocol::trim_unicode_whitespace(access_key->str()).empty()) {
    hub.access_key.emplace(access_key->str());
  } else {
    hub.access_key = std::move(link.access_key);
  }
  return hub;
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

base::Result<void, engine::DaemonError> store_startup_settings(
    const std::filesystem::path& data_dir, std::optional<protocol::HubMode> hub_mode,
    bool disable_temp_code, const std::optional<engine::SelfHostedHubFields>& import) {
  // The caller checked the import's fields; one that still fails here is reported.
  std::optional<engine::ActiveP2pServer> hub;
  if (import) {
    TW_TRY_ASSIGN(auto checked, engine::self_hosted_hub_from_fields(*import));
    hub = std::move(checked);
  }
  if (!hub_mode && !disable_temp_code && !hub) return {};
  TW_TRY(engine::live::create_data_dir(data_dir));
  auto db = storage::StorageDb::open(data_dir / engine::kDatabaseFile);
  if (!db) return std::unexpected(engine::DaemonError(db.error()));
  std::shared_ptr<storage::StorageDb> shared_db = std::move(*db);
  auto settings = shared_db->load_app_settings();
  if (!settings) return std::unexpected(engine::DaemonError(settings.error()));
  const bool mode_changed = hub_mode && settings->hub_mode != *hub_mode;
  if (hub_mode) settings->hub_mode = *hub_mode;
  if (disable_temp_code) settings->assist_enabled = false;
  if (auto saved = shared_db->save_app_settings(*settings); !saved) {
    return std::unexpected(engine::DaemonError(saved.error()));
  }
  // The audit log tells of a change as the running engine's operations would (never of the
  // same setting given again at every start); a row that cannot be written is not an error.
  if (mode_changed) {
    (void)shared_db->append_audit_log(
        engine::audit::event::kHubMode, std::nullopt, std::nullopt, engine::audit::outcome::kOk,
        fmt::format(fmt::runtime(engine::audit::msg::kHubModeSwitched),
                    protocol::wire_text(*hub_mode)));
  }
  // The import comes after the mode, as on the running engine: it wins.
  if (hub) {
    const engine::p2p::HubStore store{shared_db, engine::live::create_engine_vault(data_dir, false),
                                      data_dir, false};
    const bool known = [&] {
      const auto nodes = shared_db->list_relay_nodes();
      return nodes && std::any_of(nodes->begin(), nodes->end(), [&](const auto& n) {
               return n.signal_addr == hub->signal_addr &&
                      n.server_pubkey == hub->server_pubkey_hex;
             });
    }();
    TW_TRY(engine::store_self_hosted_hub(store, *hub));
    if (!known) {
      (void)shared_db->append_audit_log(engine::audit::event::kP2pServer, std::nullopt,
                                        hub->signal_addr, engine::audit::outcome::kOk,
                                        engine::audit::msg::kSelfHostedConfigured);
    }
  }
  return {};
}

namespace {

namespace asio = boost::asio;

ProgramError engine_error(const engine::DaemonError& e) { return ProgramError(e.message()); }

// Straight to the descriptor, after what stdio holds: the line must not wait in a buffer, and
// stdio would keep a copy of the passcode there. A failed write is not an error.
void write_stdout_now(std::string_view text) {
  std::fflush(stdout);
  while (!text.empty()) {
    const auto n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The IPC server's connections run on the runtime's threads, not on the strand run_daemon runs on.
asio::any_io_executor worker_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// Steps 7 to 11: the host settings of the command line, applied to the running engine. The hub
// mode, the hub import and the switched-off code were stored before the engine started, which
// began with them: applied again they would take the host off its hub and register it anew. The
// passcode is consumed here and wiped on every path.
asio::awaitable<base::Result<void, ProgramError>> apply_host_settings(
    engine::LiveRemoteEngine& engine, const Args& args, std::optional<base::Secret> passcode) {
  using Out = base::Result<void, ProgramError>;
  if (args.tunnel_scope) {
    const std::vector<std::string> allowlist = args.tunnel_allowlist;
    auto applied = engine.set_inbound_tunnel_policy(to_tunnel_scope(*args.tunnel_scope), allowlist,
                                                    args.allow_lan_bastion);
    if (!applied) co_return Out(std::unexpect, engine_error(applied.error()));
  }
  if (args.generate_unattended) {
    auto r = co_await engine.set_unattended_access(true, std::nullopt, true);
    if (!r) co_return Out(std::unexpect, engine_error(r.error()));
    if (r->generated_passcode) {
      // Built in place (no temporaries holding the passcode) and wiped once written.
      const std::string_view code = r->generated_passcode->str();
      std::string line;
      line.reserve(kPasscodeLinePrefix.size() + code.size() + 1);
      line.append(kPasscodeLinePrefix).append(code).push_back('\n');
      r->generated_passcode.reset();
      write_stdout_now(line);
      base::secure_wipe(line.data(), line.size());
    }
  } else if (passcode) {
    auto r = co_await engine.set_unattended_access(true, std::move(passcode), false);
    if (!r) co_return Out(std::unexpect, engine_error(r.error()));
    r->generated_passcode.reset();
  }
  co_return Out();
}

// A socket path that names one of the files the engine keeps in the data folder would be refused
// only once the engine had made that file: after the folder, the lock and the device's identity
// were made. Judged by the folders' paths, links resolved as far as they are there.
std::optional<std::string> socket_on_a_kept_file(const std::filesystem::path& data_dir,
                                                 const std::string& ipc_path) {
  namespace fs = std::filesystem;
  const auto folder_of = [](const fs::path& path) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
  };
  std::error_code ec;
  const fs::path socket = fs::absolute(ipc_path, ec);
  if (ec) return std::nullopt;
  const std::string name = socket.filename().string();
  const auto socket_folder = folder_of(socket.parent_path());
  const auto data_folder = folder_of(data_dir);
  if (!socket_folder || !data_folder || *socket_folder != *data_folder) return std::nullopt;
  const std::string db(engine::kDatabaseFile);
  for (const std::string& kept :
       {db, db + "-wal", db + "-shm", db + "-journal", std::string(engine::kDataFolderLockFile),
        std::string(engine::kIdentityFile), std::string(engine::p2p::kBootstrapFile)}) {
    if (name == kept) {
      return "control socket path " + ipc_path + " names " + name +
             ", a file Tarnwick keeps in its data folder " + data_dir.string() +
             "; use another path for the socket";
    }
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<RunResult> run_daemon(std::vector<std::string> argv) {
  // 1-2.
  base::init_logging("info", base::LogStream::standard_output);
  auto parsed = parse_daemon_args(argv);
  if (auto* exit = std::get_if<cmdline::Exit>(&parsed)) co_return std::move(*exit);
  const Args& args = std::get<Args>(parsed);
  // 3.
  if (auto refused = cross_option_error(args)) co_return ProgramError(std::move(*refused)).usage();

  // 4. Secrets, wiped when they go out of scope on every path.
  std::optional<base::Secret> access_key;
  if (args.access_key_env) {
    auto secret = read_named_env_secret(*args.access_key_env, "--access-key-env");
    if (!secret) co_return std::move(secret).error().configuration();
    access_key = std::move(*secret);
  }
  std::optional<base::Secret> passcode;
  if (args.unattended_passcode_env) {
    auto secret = read_named_env_secret(*args.unattended_passcode_env, "--unattended-passcode-env");
    if (!secret) co_return std::move(secret).error().configuration();
    // Judged here, before anything starts or is stored, and named by its variable: a service
    // whose environment file holds a weak passcode says which setting to mend.
    auto valid = crypto::unattended::validate_unattended_passcode(secret->str());
    if (!valid) {
      co_return ProgramError(
          fmt::format("invalid unattended passcode in environment variable '{}': {}",
                      *args.unattended_passcode_env, valid.error().message()))
          .configuration();
    }
    passcode = std::move(*valid);
  }
  // 5.
  const std::filesystem::path data_dir =
      args.data_dir ? *args.data_dir : engine::service::default_data_dir();
  const std::string ipc_path = args.ipc_path ? *args.ipc_path : default_ipc_endpoint();
  // Both folders are judged before either is made: a refused data folder (unsafe, one that could
  // not be made, holding what the engine cannot use, or served by another program) leaves no
  // socket folder behind, and a refused socket no data folder.
  if (auto refused = engine::live::data_folder_refusal(data_dir)) {
    co_return ProgramError(std::move(*refused)).configuration();
  }
  if (auto taken = socket_on_a_kept_file(data_dir, ipc_path)) {
    co_return ProgramError(std::move(*taken)).configuration();
  }
  // A control socket that cannot be had (too long a path, an unsafe folder, another daemon on it)
  // ends the run before the engine starts and publishes a host nobody could then manage.
  if (auto unusable = check_socket_path(ipc_path)) {
    co_return ProgramError(std::move(unusable->text)).configuration();
  }

  // 6. The mode and hub asked for are stored first, so the engine's first hub choice is already
  // that one (a direct-only or self-hosted host never talks to the compiled-in hub) and a disabled
  // code is never published.
  const std::optional<protocol::HubMode> wanted_mode =
      args.hub_mode ? std::optional(to_hub_mode(*args.hub_mode)) : std::nullopt;
  std::optional<engine::SelfHostedHubFields> import;
  std::optional<engine::DaemonError> import_error;
  if (args.p2p_uri) {
    if (auto link = engine::p2p::parse_hub_import_uri(*args.p2p_uri)) {
      import = self_hosted_hub_from_link(std::move(*link), access_key);
      if (auto checked = engine::self_hosted_hub_from_fields(*import); !checked) {
        import_error = std::move(checked).error();
        if (import->access_key) {
          base::secure_wipe(import->access_key->data(), import->access_key->size());
        }
        import.reset();
      }
    } else {
      import_error = std::move(link).error();
    }
  }
  // A link that does not check out, with nothing else to store, ends the run with nothing made.
  if (import_error && !wanted_mode && !args.disable_temp_code) {
    co_return engine_error(*import_error).usage();
  }
  const auto forget_key = [&] {
    if (import && import->access_key) {
      base::secure_wipe(import->access_key->data(), import->access_key->size());
    }
  };
  // Nothing is written to a folder another program serves from; the lock is held to the end.
  if (auto made = engine::live::create_data_dir(data_dir); !made) {
    forget_key();
    co_return ProgramError(made.error().detail()).configuration();
  }
  auto folder_lock = engine::DataFolderLock::acquire(data_dir);
  if (!folder_lock) {
    forget_key();
    // Another program serves from the folder: starting again a few seconds later changes nothing.
    co_return ProgramError(std::move(folder_lock).error()).configuration();
  }
  // The socket's folder, judged with the data folder, is made once the data folder is had.
  if (auto unusable = make_socket_folder(ipc_path)) {
    forget_key();
    co_return ProgramError(std::move(unusable->text)).configuration();
  }
  // Where the socket is, as whoever reads the log or the status can find it from anywhere (its
  // folder exists by now).
  const std::string ipc_shown = [&] {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(ipc_path, ec);
    if (!ec) absolute = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? ipc_path : absolute.string();
  }();
  auto stored = store_startup_settings(data_dir, wanted_mode, args.disable_temp_code, import);
  forget_key();
  if (!stored) {
    co_return engine_error(stored.error());
  }
  // The earlier settings stay stored; a link that does not check out ends the run before the
  // engine starts, which on a fresh folder would otherwise reach the compiled-in hub first.
  if (import_error) co_return engine_error(*import_error).usage();
  engine::LiveEngineConfig config;
  config.data_dir = data_dir;
  config.listen_port = args.listen_port;
  config.lan_discovery = false;
  config.headless_test_mode = false;
  config.headless_host = args.headless_host;
  auto started = engine::LiveRemoteEngine::launch(config);
  if (!started) co_return engine_error(started.error());
  std::shared_ptr<engine::LiveRemoteEngine> engine = std::move(*started);

  // 7-11.
  access_key.reset();
  auto applied = co_await apply_host_settings(*engine, args, std::move(passcode));
  if (!applied) co_return std::move(applied).error();

  // 12-13.
  const engine::LiveHostStatus snapshot = engine->status();
  DaemonRuntimeConfig runtime_config;
  runtime_config.data_dir = data_dir;
  runtime_config.ipc_path = ipc_shown;
  runtime_config.hostname = engine::service::detect_hostname();
  runtime_config.direct_port = snapshot.listen_port;
  runtime_config.portable = args.portable;
  auto runtime_started = DaemonRuntime::start_with_default_vault(runtime_config, engine);
  if (!runtime_started) co_return engine_error(runtime_started.error());
  std::shared_ptr<DaemonRuntime> runtime = std::move(*runtime_started);

  // 14.
  base::log_event(
      std::string(kLogTarget), spdlog::level::info,
      base::format_fields(
          "tarnwickd live host started",
          {{"device_id", snapshot.device_id},
           {"direct_addr", snapshot.direct_addr},
           {"fingerprint", snapshot.ed25519_fingerprint},
           {"os", protocol::display_text(snapshot.os)},
           {"privilege_mode",
            std::string(engine::service::runtime_mode_display_name(runtime->runtime_mode()))},
           {"headless_host", args.headless_host},
           {"assist_enabled", snapshot.assist_enabled},
           {"unattended_enabled", snapshot.unattended_enabled},
           {"tunnel_scope", engine::live::scope_name(snapshot.inbound_tunnel_scope)},
           {"ipc", ipc_shown}}));

  // 15.
  const asio::any_io_executor workers = worker_executor(co_await asio::this_coro::executor);
  auto bound = IpcServer::bind_unix(workers, ipc_path, runtime);
  if (!bound) {
    // Another daemon that took the socket while this one started is refused as at the start: the
    // same words, and a status that says starting again changes nothing.
    if (auto unusable = check_socket_path(ipc_path)) {
      co_return ProgramError(std::move(unusable->text)).configuration();
    }
    co_return engine_error(bound.error());
  }
  IpcServerHandle server = std::move(*bound);

  // 16.
  auto signal = co_await wait_for_shutdown_signal();
  if (!signal) co_return std::move(signal).error();

  // 17.
  base::log_event(
      std::string(kLogTarget), spdlog::level::info,
      base::format_fields("tarnwickd shutting down gracefully...", {{"signal", *signal}}));
  server.shutdown();
  (void)runtime->disconnect_all();
  runtime->port_forwards().stop_all();
  runtime->pty().close_all();
  co_await engine->shutdown_graceful();
  runtime.reset();
  engine.reset();
  co_return std::monostate{};
}

}  // namespace tarnwick::daemon
