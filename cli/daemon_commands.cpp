#include "cli/daemon_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/private_folder.hpp"
#include "cli/run.hpp"
#include "crypto/identity.hpp"
#include "daemon/ipc_results.hpp"
#include "daemon/startup.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/service.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::cli {
namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
namespace fs = std::filesystem;
using daemon::ProgramError;

constexpr std::uint16_t kDefaultDirectPort = 28418;

std::string status_line(std::string_view label, std::string_view value) {
  return fmt::format("  {:<12} : {}\n", label, value);
}

std::string diagnose_line(std::string_view label, std::string_view value) {
  return fmt::format("  {:<17} : {}\n", label, value);
}

// The loopback TCP test: every address "127.0.0.1:0" resolves to is tried until one binds.
bool loopback_tcp_bind_ok(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  const auto results = resolver.resolve(
      "127.0.0.1", "0",
      asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service, ec);
  if (ec) return false;
  for (const auto& entry : results) {
    asio::ip::tcp::acceptor acceptor(ex);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
  }
  return false;
}

bool direct_udp_port_free(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  asio::ip::udp::socket socket(ex);
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) {
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), kDefaultDirectPort), ec);
  }
  return !ec;
}

void text_or_null(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// What works for a daemon of `owner`. Root's daemon answers root; any other user's answers that
// user alone, as far as this program goes: it never takes a daemon of a user other than root or
// its own for real, root's run of it included.
std::string run_as(uid_t owner) {
  if (owner == 0) return std::string("run the command as root (sudo)");
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const bool named = ::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                     found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0';
  const std::string who = named ? std::string(found->pw_name) : fmt::format("'#{}'", owner);
  return fmt::format(
      "run the command as that user (sudo -u {}); it is refused as any other user, root included",
      who);
}

// Why this user was refused the socket, when the socket or a folder on its way belongs to another
// user (the system daemon's is root's): that daemon may well be running, and asking whether it
// runs would mislead. Nothing when neither is another user's.
std::optional<std::string> another_users_socket(const std::string& path) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (st.st_uid == me) return std::nullopt;
    return fmt::format("cannot use the control socket at '{}': it belongs to another user, {}; {}",
                       path, base::owner_text(st.st_uid), run_as(st.st_uid));
  }
  if (errno != EACCES) return std::nullopt;
  // The socket cannot even be looked at: the nearest folder this user may not pass through.
  for (fs::path folder = fs::path(path).parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) == 0 &&
        ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) {
      if (st.st_uid == me) return std::nullopt;
      return fmt::format(
          "cannot use the control socket at '{}': its folder {} belongs to another user, {}; {}",
          path, folder.string(), base::owner_text(st.st_uid), run_as(st.st_uid));
    }
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

// Why the request was refused when the socket is another user's: what to do then, not whether
// tarnwickd runs. Nothing for any other failure.
std::optional<std::string> refused_as_another_user(const std::string& path,
                                                   const engine::DaemonError& error) {
  if (error.kind() == engine::DaemonError::Kind::UnauthorizedPeer) {
    // Something answers there, so asking whether tarnwickd runs would mislead. Root reaches any
    // user's socket and is refused only here: the socket's owner says whose run works.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      return fmt::format(
          "refusing the control socket at '{}': it is served by another user, {}; {}", path,
          base::owner_text(st.st_uid), run_as(st.st_uid));
    }
    return fmt::format(
        "refusing the control socket at '{}': it is served by another user, neither root nor "
        "this one",
        path);
  }
  if (error.kind() == engine::DaemonError::Kind::Io &&
      (error.io_code().value() == EACCES || error.io_code().value() == EPERM)) {
    return another_users_socket(path);
  }
  return std::nullopt;
}

}  // namespace

fs::path data_dir_for(const std::string& ipc_path) {
  if (ipc_path == daemon::kSystemServiceIpcPath) return fs::path(daemon::kSystemServiceDataDir);
  return engine::service::default_data_dir();
}

DaemonPlace default_daemon_place() {
  if (::geteuid() == 0) {
    const std::string system(daemon::kSystemServiceIpcPath);
    struct stat st {};
    if (::lstat(system.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return {system, fs::path(daemon::kSystemServiceDataDir)};
    }
  }
  std::string own = daemon::default_ipc_endpoint();
  fs::path data = data_dir_for(own);
  return {std::move(own), std::move(data)};
}

asio::awaitable<CommandResult> run_status(std::string ipc_path, bool json,
                                          daemon::IpcClientLimits limits) {
  auto reply = co_await daemon::send_ipc_request(ipc_path, daemon::status_request(), limits);
  if (!reply) {
    if (auto whose = refused_as_another_user(ipc_path, reply.error())) {
      co_return std::unexpected(ProgramError(std::move(*whose), {reply.error().message()}));
    }
  }
  if (!reply) {
    co_return std::unexpected(ProgramError(
        fmt::format("unable to reach tarnwickd at '{}' (is tarnwickd running?)", ipc_path),
        {reply.error().message()}));
  }
  if (!reply->ok) {
    co_return std::unexpected(ProgramError(
        fmt::format("daemon returned error: {}", reply->error.value_or("unknown error"))));
  }
  const std::string result = reply->result ? reply->result->text : "null";
  if (json) {
    // Printed as the daemon sent it, unvalidated, members in byte order.
    auto text = json::reformat(result, json::WriteOptions{.sort_keys = true, .pretty = true});
    if (!text) co_return std::unexpected(ProgramError(text.error().message()));
    print_out(*text + "\n");
    co_return CommandResult{};
  }
  auto status = daemon::read_daemon_status(result);
  if (!status) co_return std::unexpected(ProgramError(status.error().message()));
  print_out("Tarnwick Daemon Status\n");
  print_out(status_line("Device ID", status->device_id_formatted));
  print_out(status_line("Hostname", status->hostname));
  print_out(status_line("OS", protocol::display_text(status->os)));
  print_out(status_line("Fingerprint", status->fingerprint));
  print_out(status_line("Runtime Mode",
                        engine::service::runtime_mode_display_name(status->runtime_mode)));
  print_out(status_line("Vault", status->vault_backend));
  print_out(status_line("Direct Port", std::to_string(status->direct_port)));
  print_out(status_line("Assist Ready", status->assist_enabled ? "true" : "false"));
  print_out(status_line("Auth Mode", protocol::display_text(status->auth_mode)));
  print_out(status_line("Sessions", std::to_string(status->active_sessions)));
  print_out(status_line("PortForwards", std::to_string(status->active_port_forwards)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_diagnose(std::string ipc_path, bool json, fs::path data_dir,
                                            daemon::IpcClientLimits limits) {
  // 1. The daemon: reachable only with a status record. A socket of another user's is a finding
  // of its own (that daemon may well run); any other outcome is simply "no".
  std::optional<daemon::DaemonStatus> status;
  std::optional<std::string> ipc_refused;
  if (auto reply = co_await daemon::send_ipc_request(ipc_path, daemon::status_request(), limits);
      reply && reply->ok && reply->result) {
    if (auto decoded = daemon::read_daemon_status(reply->result->text))
      status = std::move(*decoded);
  } else if (!reply) {
    ipc_refused = refused_as_another_user(ipc_path, reply.error());
  }
  const bool reachable = status.has_value();

  // 2. The identity: the daemon's. Without it, the one stored in that daemon's data folder, read
  // only, and shown only while a program serves the folder (a host then answers to it); an id
  // nothing serves is no host's, and a person could hand it out. A throw-away key pair would tell
  // nothing about this machine. Whatever is said names the folder it comes from.
  std::optional<std::string> device_id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> shown_dir;
  std::string folder_note;
  std::string_view source = "running_daemon";
  if (reachable) {
    device_id = protocol::DeviceId::from_text(status->device_id).formatted();
    fingerprint = status->fingerprint;
  } else if (ipc_refused) {
    source = "daemon_of_another_user";
  } else {
    shown_dir = data_dir.string();
    auto stored = engine::live::read_stored_identity(data_dir);
    if (!stored) {
      source = "stored_identity_unreadable_daemon_offline";
      folder_note = "its identity cannot be read";
    } else if (!*stored) {
      source = "no_stored_identity_daemon_offline";
      folder_note = "no identity stored yet";
    } else {
      const auto use = engine::DataFolderLock::in_use(data_dir);
      if (use.in_use) {
        source = "stored_identity_served_by_other_program";
        device_id = (*stored)->device_id().formatted();
        fingerprint = (*stored)->fingerprint();
        folder_note = use.holder
                          ? fmt::format("served by {} (pid {}), which answers to this id",
                                        use.holder->program, use.holder->pid)
                          : std::string("served by another program, which answers to this id");
      } else {
        source = "stored_identity_not_served";
        folder_note = fmt::format(
            "holds device id {}, which no host answers to: no program serves this folder",
            (*stored)->device_id().formatted());
      }
    }
  }

  // 3-5. The platform probe, then the loopback TCP and the direct UDP tests, one after the other.
  // The runtime mode is the daemon's, as its status reports it: the daemon detected it for itself
  // (its user, its --portable), which this program's own process cannot tell.
  auto platform = engine::service::probe_platform_service(!reachable);
  if (reachable) {
    platform.runtime_mode = status->runtime_mode;
    platform.can_control_uac_and_lockscreen =
        status->runtime_mode == protocol::RuntimePrivilegeMode::LaunchDaemon;
  }
  const auto ex = co_await asio::this_coro::executor;
  const bool loopback_ok = loopback_tcp_bind_ok(ex);
  const bool udp_free = direct_udp_port_free(ex);

  if (json) {
    std::string out;
    json::Writer w(out, json::WriteOptions{.pretty = true});
    w.begin_object();
    w.key("can_control_uac_and_lockscreen");
    w.boolean(platform.can_control_uac_and_lockscreen);
    w.key("daemon_reachable");
    w.boolean(reachable);
    w.key("data_dir");
    text_or_null(w, shown_dir);
    w.key("default_direct_port");
    w.u64(kDefaultDirectPort);
    w.key("default_direct_port_available");
    w.boolean(udp_free);
    w.key("device_id");
    text_or_null(w, device_id);
    w.key("fingerprint");
    text_or_null(w, fingerprint);
    w.key("hostname");
    w.string(engine::service::detect_hostname());
    w.key("identity_source");
    w.string(source);
    w.key("ipc_endpoint");
    w.string(ipc_path);
    w.key("ipc_refused");
    text_or_null(w, ipc_refused);
    w.key("loopback_bind_ok");
    w.boolean(loopback_ok);
    w.key("os");
    w.string(protocol::wire_text(platform.os));
    w.key("permissions");
    w.begin_array();
    for (const auto& p : platform.permissions) {
      w.begin_object();
      w.key("granted_hint");
      if (p.granted_hint) {
        w.boolean(*p.granted_hint);
      } else {
        w.null();
      }
      w.key("guidance");
      w.string(p.guidance);
      w.key("name");
      w.string(p.name);
      w.key("required_for");
      w.string(p.required_for);
      w.end_object();
    }
    w.end_array();
    w.key("runtime_mode");
    w.string(protocol::wire_text(platform.runtime_mode));
    w.key("service_installed");
    w.boolean(platform.service_installed);
    w.end_object();
    print_out(out + "\n");
    co_return CommandResult{};
  }
  print_out("Tarnwick Diagnostics\n");
  print_out(diagnose_line("Hostname", engine::service::detect_hostname()));
  print_out(diagnose_line("OS", protocol::display_text(platform.os)));
  print_out(diagnose_line("Device ID", fmt::format("{} ({})", device_id.value_or("-"), source)));
  print_out(diagnose_line("Ed25519 FP", fingerprint.value_or("-")));
  if (shown_dir)
    print_out(diagnose_line("Data Folder", fmt::format("{} ({})", *shown_dir, folder_note)));
  print_out(diagnose_line("Runtime Mode",
                          engine::service::runtime_mode_display_name(platform.runtime_mode)));
  print_out(diagnose_line("IPC Endpoint", fmt::format("{} (reachable={})", ipc_path, reachable)));
  if (ipc_refused) print_out(diagnose_line("IPC Refused", *ipc_refused));
  print_out(diagnose_line("Loopback Bind", loopback_ok ? "OK" : "FAILED"));
  print_out(diagnose_line(fmt::format("Direct UDP {}", kDefaultDirectPort),
                          udp_free ? "available" : "in use (daemon listening or occupied)"));
  co_return CommandResult{};
}

}  // namespace tarnwick::cli
