#include "cli/serve_headless.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/log.hpp"
#include "cli/run.hpp"
#include "crypto/unattended.hpp"
#include "crypto/util.hpp"
#include "daemon/program.hpp"
#include "daemon/startup.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/service.hpp"
#include "protocol/json.hpp"
#include "services/console_user.hpp"
#include "services/file_transfer.hpp"
#include "storage/db.hpp"

namespace tarnwick::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using daemon::ProgramError;
using engine::LiveHostStatus;
using engine::LiveRemoteEngine;
using namespace std::chrono_literals;

constexpr std::string_view kAccessKeyInLinkText =
    "security redline: do not embed `ak=` access key inside `--hub-import`/`--p2p-uri` process "
    "argv; remove `&ak=...` from the URI and supply it via `--access-key-env GRELLIN_ACCESS_KEY` "
    "instead";
constexpr std::string_view kEngineStartFailedText = "failed to start headless Tarnwick host engine";
constexpr std::string_view kImportFailedText = "failed to import Grellin node URI";
constexpr auto kReadinessLimit = 2500ms;
constexpr auto kReadinessPoll = 50ms;
// Large enough that building a report never reallocates: every byte of it is wiped afterwards,
// and a reallocation would leave an unwiped copy behind.
constexpr std::size_t kReportReserve = 64 * 1024;

std::string_view scope_wire(protocol::TunnelTargetScope s) {
  switch (s) {
    case protocol::TunnelTargetScope::LoopbackOnly:
      return "loopback_only";
    case protocol::TunnelTargetScope::LanSubnet:
      return "lan_subnet";
    case protocol::TunnelTargetScope::AllowlistOnly:
      return "allowlist_only";
  }
  return "loopback_only";
}

std::string_view scope_console(protocol::TunnelTargetScope s) {
  switch (s) {
    case protocol::TunnelTargetScope::LoopbackOnly:
      return "loopback_only (127.0.0.1 / ::1 only)";
    case protocol::TunnelTargetScope::LanSubnet:
      return "lan_subnet (LAN bastion confirmed)";
    case protocol::TunnelTargetScope::AllowlistOnly:
      return "allowlist_only (explicit host:port allowlist)";
  }
  return "loopback_only (127.0.0.1 / ::1 only)";
}

ProgramError wrap(std::string message, const engine::DaemonError& cause) {
  return ProgramError(std::move(message), {cause.message()});
}

// Writes into `out` without temporaries, so secrets formatted into it live only there.
template <class... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Straight to the descriptor: stdio would keep a copy of the report in its buffer. A failed write
// is not an error here.
void write_report(std::string_view text) {
  std::fflush(stdout);
  while (!text.empty()) {
    const auto n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void wipe(std::string& text) {
  base::secure_wipe(text.data(), text.size());
  text.clear();
}

// What was last shown, to compare with: code and password, one secret.
base::Secret credential_pair(std::string_view code, std::string_view password) {
  std::string joined;
  joined.reserve(code.size() + password.size() + 1);
  joined.append(code).push_back('\n');
  joined.append(password);
  base::Secret pair{std::string_view(joined)};
  wipe(joined);
  return pair;
}

// --hub-mode, --hub-import and --disable-temp-code reach the stored settings before the engine
// starts, so its first hub choice is already the one asked for (a fresh folder never contacts the
// compiled-in hub when the user asked for another or none) and the engine starts with them. The
// result is the folder's lock, held from before the first write to the end of the run.
base::Result<std::shared_ptr<engine::DataFolderLock>, ProgramError> store_startup_settings(
    const fs::path& dir, const ServeHeadlessArgs& args,
    const std::optional<base::Secret>& access_key) {
  const std::optional<protocol::HubMode> mode =
      args.hub_mode ? std::optional(daemon::to_hub_mode(*args.hub_mode)) : std::nullopt;
  std::optional<engine::SelfHostedHubFields> import;
  std::optional<engine::DaemonError> import_error;
  if (args.p2p_uri) {
    if (auto link = engine::p2p::parse_hub_import_uri(*args.p2p_uri)) {
      import = daemon::self_hosted_hub_from_link(std::move(*link), access_key);
      if (auto checked = engine::self_hosted_hub_from_fields(*import); !checked) {
        import_error = std::move(checked).error();
        if (import->access_key) wipe(*import->access_key);
        import.reset();
      }
    } else {
      import_error = std::move(link).error();
    }
  }
  // A link that does not check out, with nothing else to store, ends the run with nothing made.
  if (import_error && !mode && !args.disable_temp_code) {
    return std::unexpected(wrap(std::string(kImportFailedText), *import_error).usage());
  }
  auto forget_key = [&] {
    if (import && import->access_key) wipe(*import->access_key);
  };
  // Nothing is written to a folder another program serves from.
  if (auto made = engine::live::create_data_dir(dir); !made) {
    forget_key();
    return std::unexpected(wrap(std::string(kEngineStartFailedText), made.error()));
  }
  auto folder_lock = engine::DataFolderLock::acquire(dir);
  if (!folder_lock) {
    forget_key();
    return std::unexpected(ProgramError(std::move(folder_lock).error()));
  }
  auto stored = daemon::store_startup_settings(dir, mode, args.disable_temp_code, import);
  forget_key();
  if (!stored) return std::unexpected(wrap(std::string(kEngineStartFailedText), stored.error()));
  // The earlier settings stay stored; a link that does not check out ends the run before the
  // engine starts, which on a fresh folder would otherwise reach the compiled-in hub first.
  if (import_error) {
    return std::unexpected(wrap(std::string(kImportFailedText), *import_error).usage());
  }
  return std::move(*folder_lock);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A configured hub gets up to 2.5 s to connect (and to take the unattended slot when that is on)
// before the report, so the report can say "ONLINE".
asio::awaitable<void> wait_for_hub(LiveRemoteEngine& engine) {
  if (!engine.status().p2p_server.configured) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kReadinessLimit;
  while (true) {
    const LiveHostStatus st = engine.status();
    if (st.p2p_server.connected && (!st.unattended_enabled || st.unattended_slot_online)) break;
    if (st.p2p_server.last_error) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(kReadinessPoll);
  }
}

struct Report {
  const LiveHostStatus& status;
  const fs::path& data_dir;
  std::string_view device_id_compact;
  std::string_view handoff_uri;
  const HeadlessHostSetup& setup;
  std::string_view source;
  bool unattended_enabled;
  bool unattended_configured;
  // A root host opens terminals and files only as the desktop's logged-in user: with nobody
  // logged in there, the command that runs this host as a user instead.
  std::optional<std::string> as_user_command;
};

// One word for a POSIX shell: as it is when nothing in it is special, else single-quoted.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_@%+=:,./-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Whether a user other than root may run `file`: it lets others run it (`library`: read it)
// and every folder above it lets others through. A checkout under /root (0700, the usual place
// in a container) fails this: an ordinary user gets "Permission denied" before the program starts.
bool others_can_use(const fs::path& file, bool library) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (library ? S_IROTH : S_IXOTH)) == 0) {
    return false;
  }
  for (fs::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) break;
  }
  return true;
}

// The project's libraries this process loaded (a Debug build's lie in the build tree).
int collect_own_library(dl_phdr_info* info, std::size_t, void* out) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("/libtarnwick_") != std::string_view::npos) {
    static_cast<std::vector<fs::path>*>(out)->emplace_back(name);
  }
  return 0;
}

bool others_can_run_this_program(const fs::path& self) {
  if (!others_can_use(self, false)) return false;
  std::vector<fs::path> libraries;
  ::dl_iterate_phdr(&collect_own_library, &libraries);
  for (const auto& library : libraries) {
    if (!others_can_use(library, true)) return false;
  }
  return true;
}

// An installed tarnwick-cli on root's PATH that every user may run.
std::optional<fs::path> installed_program_others_can_run() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (folder.starts_with('/')) {
      const fs::path candidate = fs::path(folder) / "tarnwick-cli";
      if (others_can_use(candidate, false)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// This very command, run as the user whose account it is: under root the host would need a
// desktop login to act as. The user's own arguments, so the suggestion starts the host they asked
// for; none of them is a secret (secrets come from the environment, and a link carrying one was
// refused before anything ran). sudo starts the command with a fresh environment: the variables
// the secrets come from are named for it to keep (their values stay out of every command line).
// The program is one the user can run: this one, else an installed one, else the install step
// comes first.
std::string as_user_command(const ServeHeadlessArgs& args) {
  std::string sudo = "sudo -u <user>";
  std::vector<std::string> kept;
  if (args.unattended_passcode_env) kept.push_back(*args.unattended_passcode_env);
  if (args.access_key_env) kept.push_back(*args.access_key_env);
  if (!kept.empty())
    sudo += " --preserve-env=" + shell_word(fmt::format("{}", fmt::join(kept, ",")));
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::string before;
  fs::path program = ec ? fs::path("tarnwick-cli") : self;
  if (!ec && !others_can_run_this_program(self)) {
    if (auto installed = installed_program_others_can_run()) {
      program = *installed;
    } else {
      // Nowhere every user can run it yet: the install puts it there.
      program = engine::service::installed_program_path("tarnwick-cli");
      before = "sudo make install (in the source folder; " + shell_word(self.string()) +
               " lies where other users cannot run it), then ";
    }
  }
  std::string command = sudo + " " + shell_word(program.string());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string_view> words;
  for (std::string_view rest = line; !rest.empty();) {
    const auto end = rest.find('\0');
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (words.size() < 2) {
    command += " serve-headless";
  } else {
    // Root's data folder stays out: it is root's (root serves only from a folder of its own), so
    // the user could not use it; run as the user, the host takes the user's own default folder.
    bool options = true;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (options && words[i] == "--") options = false;
      if (options && words[i] == "--data-dir") {
        ++i;
        continue;
      }
      if (options && words[i].starts_with("--data-dir=")) continue;
      command += " " + shell_word(words[i]);
    }
  }
  return before.empty() ? "`" + command + "`" : before + "`" + command + "`";
}

std::string_view unattended_text(const Report& r) {
  if (r.unattended_enabled) {
    if (r.source == "env") return "active (configured via env)";
    if (r.source == "generated") return "active (freshly generated)";
    return "active (persisted in vault)";
  }
  if (r.unattended_configured) return "disabled (secret stored in vault)";
  return "disabled";
}

void console_report(std::string& out, const Report& r) {
  const LiveHostStatus& st = r.status;
  const auto& hub = st.p2p_server;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  out += "Tarnwick Headless Host Running\n";
  put(out, "  Ed25519 FP        : {}\n", st.ed25519_fingerprint);
  put(out, "  Data Dir          : {}\n", r.data_dir.string());
  put(out, "  Direct Listen     : {} (UDP port {})\n", st.direct_addr, st.listen_port);
  if (st.assist_enabled) {
    put(out, "  Temp Code Assist  : enabled ({})\n", st.temp_code_formatted);
    put(out, "  Temp Access Pass  : {}\n", st.temp_password);
  } else {
    out += "  Temp Code Assist  : disabled\n";
  }
  put(out, "  Unattended Access : {} (slot_online={})\n", unattended_text(r),
      flag(st.unattended_slot_online));
  put(out, "  Tunnel Scope      : {}\n", scope_console(st.inbound_tunnel_scope));
  if (st.inbound_tunnel_scope == protocol::TunnelTargetScope::AllowlistOnly) {
    if (st.inbound_tunnel_allowlist.empty()) {
      out += "  Tunnel Allowlist  : (empty — all inbound tunnels denied)\n";
    } else {
      put(out, "  Tunnel Allowlist  : {}\n", fmt::join(st.inbound_tunnel_allowlist, ", "));
    }
  }
  out += "\n";
  out += "================ Quillton Quick Connect ================\n";
  put(out, "  Device ID         : {}  (compact: {})\n", st.device_id, r.device_id_compact);
  if (r.setup.generated_unattended_passcode) {
    put(out, "  Passcode (ONCE)   : {}\n", r.setup.generated_unattended_passcode->str());
    out +=
        "  Note              : Shown ONCE — save in Quillton now (stored encrypted in local "
        "vault).\n";
  }
  put(out, "  Quillton URI      : {}\n", r.handoff_uri);
  if (hub.configured) {
    put(out,
        "  Grellin Status    : {} ({} / {}, signal={}, relay={}, connected={}, nat={}, "
        "has_access_key={})\n",
        hub.connected ? "ONLINE" : "CONNECTING/OFFLINE", protocol::display_text(hub.hub_mode),
        protocol::display_text(hub.hub_kind), hub.signal_addr, hub.relay_addr, flag(hub.connected),
        protocol::display_text(hub.nat_type), flag(hub.has_access_key));
    if (hub.last_error) put(out, "  Grellin Error     : {}\n", *hub.last_error);
  } else {
    put(out, "  Grellin Status    : {} (LAN / Direct IP only)\n",
        protocol::display_text(hub.hub_mode));
    out +=
        "  Grellin Tip       : Use `--hub-mode builtin` or `--hub-import "
        "\"grellin://node/import?host=<HOST>:28416&key=<PUBKEY>\" --access-key-env "
        "GRELLIN_ACCESS_KEY`\n";
  }
  out += "========================================================\n";
  if (!st.assist_enabled && !r.unattended_enabled) {
    out += "\n";
    out +=
        "  Warning: Both temporary assist code and unattended access are disabled. Re-run with "
        "`--generate-unattended` or `--unattended-passcode-env <VAR>`.\n";
  }
  if (r.as_user_command) {
    out += "\n";
    put(out,
        "  Warning: Running as root with no desktop user logged in: terminals and file access are "
        "refused (they never run as root). Run it as a normal user: {}.\n",
        *r.as_user_command);
  }
  out += "\n";
  out += "Press Ctrl-C (or send SIGTERM) to shut down cleanly.\n";
}

void optional_text(protocol::json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Keys in ascending byte order, written in that order (not sorted afterwards, which would copy).
void json_report(std::string& out, const Report& r) {
  const LiveHostStatus& st = r.status;
  const auto& hub = st.p2p_server;
  protocol::json::Writer w(out, protocol::json::WriteOptions{.pretty = true});
  w.begin_object();
  w.key("assist_enabled");
  w.boolean(st.assist_enabled);
  w.key("data_dir");
  w.string(r.data_dir.string());  // invalid UTF-8 becomes U+FFFD
  w.key("device_id");
  w.string(st.device_id);
  w.key("device_id_compact");
  w.string(r.device_id_compact);
  w.key("direct_addr");
  w.string(st.direct_addr);
  w.key("ed25519_fingerprint");
  w.string(st.ed25519_fingerprint);
  if (r.setup.generated_unattended_passcode) {
    w.key("generated_unattended_passcode");
    w.string(r.setup.generated_unattended_passcode->str());
    w.key("generated_unattended_passcode_note");
    w.string(
        "Shown once only — save this passcode in Quillton; it is stored encrypted in the local "
        "vault and will not be printed again.");
  }
  w.key("listen_port");
  w.u64(st.listen_port);
  w.key("mode");
  w.string("headless_host");
  w.key("p2p_server");
  w.begin_object();
  w.key("code_expires_in_secs");
  w.u64(hub.code_expires_in_secs);
  w.key("code_published");
  w.boolean(hub.code_published);
  w.key("configured");
  w.boolean(hub.configured);
  w.key("connected");
  w.boolean(hub.connected);
  w.key("has_access_key");
  w.boolean(hub.has_access_key);
  w.key("hub_kind");
  w.string(protocol::wire_text(hub.hub_kind));
  w.key("hub_mode");
  w.string(protocol::wire_text(hub.hub_mode));
  if (hub.hub_version) {
    w.key("hub_version");
    w.string(*hub.hub_version);
  }
  w.key("last_error");
  optional_text(w, hub.last_error);
  w.key("name");
  w.string(hub.name);
  w.key("nat_type");
  w.string(protocol::wire_text(hub.nat_type));
  w.key("reflexive_addr");
  optional_text(w, hub.reflexive_addr);
  w.key("relay_addr");
  w.string(hub.relay_addr);
  if (hub.relay_rate_mbps) {
    w.key("relay_rate_mbps");
    w.u64(*hub.relay_rate_mbps);
  }
  w.key("server_pubkey_hex");
  w.string(hub.server_pubkey_hex);
  w.key("signal_addr");
  w.string(hub.signal_addr);
  if (hub.wss_url) {
    w.key("wss_url");
    w.string(*hub.wss_url);
  }
  w.end_object();
  w.key("quillton_handoff_uri");
  w.string(r.handoff_uri);
  w.key("status");
  w.string("running");
  if (st.assist_enabled) {
    w.key("temp_code_formatted");
    w.string(st.temp_code_formatted);
    w.key("temp_password");
    w.string(st.temp_password);
  }
  w.key("tunnel_allowlist");
  w.begin_array();
  for (const auto& entry : st.inbound_tunnel_allowlist) w.string(entry);
  w.end_array();
  w.key("tunnel_scope");
  w.string(scope_wire(st.inbound_tunnel_scope));
  w.key("unattended_configured");
  w.boolean(r.unattended_configured);
  w.key("unattended_enabled");
  w.boolean(r.unattended_enabled);
  w.key("unattended_slot_online");
  w.boolean(st.unattended_slot_online);
  w.key("unattended_source");
  w.string(r.source);
  w.end_object();
  out += "\n";
}

// The temporary pair is one-time: a session that used it, an expired slot or a rotation at the
// hub replaces it. A console host shows each new pair at once, in the banner's own lines, so the
// next viewer is not left with a pair that no longer works. Several changes in a row show only
// the pair current when this task wakes, and a pair already shown is never shown again.
asio::awaitable<void> show_changed_credentials(std::shared_ptr<LiveRemoteEngine> engine,
                                               std::uint64_t seen, base::Secret shown) {
  while (true) {
    if (!co_await engine->credentials().wait_changed(seen)) co_return;
    if (!engine->credentials().assist_enabled()) continue;
    // One read, so the pair shown is one that admits a viewer.
    const auto current = engine->credentials().temp_pair();
    std::string code = protocol::format_ephemeral_code(current.code.str());
    const base::Secret& password = current.password;
    base::Secret pair = credential_pair(code, password.str());
    if (pair == shown) {
      wipe(code);
      continue;
    }
    shown = std::move(pair);
    std::string out;
    out.reserve(kReportReserve);
    out += "Temporary code and password changed; the previous ones no longer work:\n";
    put(out, "  Temp Code Assist  : enabled ({})\n", code);
    put(out, "  Temp Access Pass  : {}\n", password.str());
    wipe(code);
    write_report(out);
    wipe(out);
  }
}

std::optional<base::Secret> fallback_access_key() {
  for (const char* name : {"GRELLIN_ACCESS_KEY", "TARNWICK_ACCESS_KEY"}) {
    char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    const base::Secret value{std::string_view(raw)};
    if (!crypto::util::is_valid_utf8(value.str())) continue;
    // Like a named variable: out of the environment that terminals and tools inherit.
    daemon::erase_environment_variable(name);
    const std::string_view trimmed = protocol::trim_unicode_whitespace(value.str());
    if (trimmed.empty()) return std::nullopt;
    return base::Secret(trimmed);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> serve_headless_refusal(const ServeHeadlessArgs& a) {
  const bool lan = a.tunnel_scope == TunnelScopeArg::lan;
  if (lan && !a.allow_lan_bastion) {
    return "security redline: `--tunnel-scope lan` enables LAN bastion forwarding to private "
           "RFC1918/ULA subnets and requires explicit confirmation via `--allow-lan-bastion` "
           "(use `--tunnel-scope loopback` to restrict inbound tunnels to 127.0.0.1 / ::1)";
  }
  if (a.allow_lan_bastion && !lan) return "`--allow-lan-bastion` requires `--tunnel-scope lan`";
  if (!a.allowlist.empty() && a.tunnel_scope != TunnelScopeArg::allowlist) {
    return "`--allowlist` requires `--tunnel-scope allowlist`";
  }
  if (a.access_key_env && !a.p2p_uri) {
    return "`--access-key-env` requires `--hub-import` (or `--p2p-uri`)";
  }
  if (a.p2p_uri && daemon::uri_carries_access_key(*a.p2p_uri)) {
    return std::string(kAccessKeyInLinkText);
  }
  return std::nullopt;
}

base::Result<std::optional<base::Secret>, ProgramError> headless_access_key(
    const ServeHeadlessArgs& args) {
  if (args.access_key_env) {
    auto secret = daemon::read_named_env_secret(*args.access_key_env, "--access-key-env");
    if (!secret) return std::unexpected(std::move(secret).error());
    return std::optional<base::Secret>(std::move(*secret));
  }
  if (args.p2p_uri) return fallback_access_key();
  return std::optional<base::Secret>();
}

asio::awaitable<base::Result<HeadlessHostSetup, ProgramError>> configure_headless_host(
    std::optional<base::Secret> access_key, std::optional<base::Secret> passcode,
    std::shared_ptr<LiveRemoteEngine> engine, const ServeHeadlessArgs& args) {
  using Out = base::Result<HeadlessHostSetup, ProgramError>;
  // The switched-off code, the hub mode and the hub import were stored before the engine started,
  // which began with them: applied again they would take the host off its hub and register it
  // anew. The access key went into the vault with the import.
  access_key.reset();

  // 2. Inbound tunnel policy.
  if (args.tunnel_scope) {
    const std::vector<std::string> allowlist = args.allowlist;
    auto applied = engine->set_inbound_tunnel_policy(daemon::to_tunnel_scope(*args.tunnel_scope),
                                                     allowlist, args.allow_lan_bastion);
    if (!applied)
      co_return Out(std::unexpect, wrap("failed to apply inbound tunnel policy", applied.error()));
  }

  // 5. Unattended access.
  HeadlessHostSetup setup;
  if (args.generate_unattended) {
    // A passcode read alongside cannot happen (the parser refuses the pair); it is wiped unused.
    passcode.reset();
    auto r = co_await engine->set_unattended_access(true, std::nullopt, true);
    if (!r)
      co_return Out(std::unexpect,
                    wrap("failed to enable auto-generated unattended access", r.error()));
    setup.generated_unattended_passcode = std::move(r->generated_passcode);
    setup.unattended_source = "generated";
    setup.unattended_enabled = true;
    setup.unattended_configured = true;
  } else if (passcode) {
    auto r = co_await engine->set_unattended_access(true, std::move(passcode), false);
    passcode.reset();
    if (!r) {
      co_return Out(
          std::unexpect,
          wrap("failed to configure unattended access from environment variable", r.error()));
    }
    r->generated_passcode.reset();
    setup.unattended_source = "env";
    setup.unattended_enabled = true;
    setup.unattended_configured = true;
  } else {
    auto settings = engine->db->load_app_settings();
    if (!settings) {
      co_return Out(std::unexpect, ProgramError("failed to load persisted Tarnwick settings",
                                                {settings.error().message()}));
    }
    setup.unattended_configured = settings->unattended_secret_ref.has_value();
    setup.unattended_enabled = setup.unattended_configured && settings->unattended_enabled;
    setup.unattended_source = setup.unattended_enabled ? "persisted" : "disabled";
  }
  co_return Out(std::move(setup));
}

asio::awaitable<CommandResult> run_serve_headless(ServeHeadlessArgs args, bool json) {
  // 1-2. Flag combinations and an access key on the command line: nothing read or started yet.
  if (auto refused = serve_headless_refusal(args)) {
    co_return std::unexpected(ProgramError(std::move(*refused)).usage());
  }
  // 3. The hub access key.
  auto key = headless_access_key(args);
  if (!key) co_return std::unexpected(std::move(key).error());
  std::optional<base::Secret> access_key = std::move(*key);
  // 4. The unattended passcode from the environment, checked before anything starts.
  std::optional<base::Secret> passcode;
  if (args.unattended_passcode_env) {
    auto secret =
        daemon::read_named_env_secret(*args.unattended_passcode_env, "--unattended-passcode-env");
    if (!secret) {
      access_key.reset();
      co_return std::unexpected(std::move(secret).error());
    }
    auto valid = crypto::unattended::validate_unattended_passcode(secret->str());
    if (!valid) {
      access_key.reset();
      co_return std::unexpected(
          ProgramError(fmt::format("invalid unattended passcode in environment variable '{}': {}",
                                   *args.unattended_passcode_env, valid.error().message())));
    }
    passcode = std::move(*valid);
  }
  // 5. The data folder.
  const fs::path data_dir = args.data_dir ? *args.data_dir : engine::service::default_data_dir();

  // 6. The engine: a headless host with its secrets in the folder's vault.
  auto folder_lock = store_startup_settings(data_dir, args, access_key);
  if (!folder_lock) co_return std::unexpected(std::move(folder_lock).error());
  engine::LiveEngineConfig config;
  config.data_dir = data_dir;
  config.listen_port = args.listen_port;
  config.lan_discovery = false;
  config.headless_test_mode = false;
  config.headless_host = true;
  auto started = LiveRemoteEngine::launch(config);
  if (!started) {
    co_return std::unexpected(wrap(std::string(kEngineStartFailedText), started.error()));
  }
  std::shared_ptr<LiveRemoteEngine> engine = std::move(*started);

  // 7. Host configuration; a failure stops the engine gracefully first.
  auto setup =
      co_await configure_headless_host(std::move(access_key), std::move(passcode), engine, args);
  if (!setup) {
    co_await engine->shutdown_graceful();
    co_return std::unexpected(std::move(setup).error());
  }

  // 8. A configured hub gets a moment to come online.
  co_await wait_for_hub(*engine);

  // 9. The report. A source of "disabled" with access switched on means it came from the store.
  // The change counter is read first: a change after it is shown again below.
  const std::uint64_t credentials_seen = engine->credentials().changes_seen();
  base::Secret credentials_shown;
  {
    const LiveHostStatus st = engine->status();
    if (st.assist_enabled) {
      credentials_shown = credential_pair(st.temp_code_formatted, st.temp_password);
    }
    std::string source = setup->unattended_source;
    if (source == "disabled" && (st.unattended_enabled || setup->unattended_enabled)) {
      source = "persisted";
    }
    const std::string compact = engine->device_id.as_str();
    const std::string handoff = engine->quillton_handoff_uri_for_host();
    const Report report{
        st,
        data_dir,
        compact,
        handoff,
        *setup,
        source,
        st.unattended_enabled || setup->unattended_enabled,
        st.unattended_configured || setup->unattended_configured,
        ::geteuid() == 0 && !services::console_person_account(services::logind_console_user_probe())
            ? std::optional(as_user_command(args))
            : std::nullopt};
    std::string out;
    out.reserve(kReportReserve);
    if (json) {
      json_report(out, report);
    } else {
      console_report(out, report);
    }
    write_report(out);
    wipe(out);
  }
  // 10. The generated passcode has been shown; it goes.
  setup->generated_unattended_passcode.reset();

  // 11-12. Serve until a signal, then stop gracefully. The JSON report stays one document:
  // scripts that need lasting credentials use unattended access.
  base::Result<std::string, ProgramError> signal;
  if (json) {
    signal = co_await daemon::wait_for_shutdown_signal();
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (daemon::wait_for_shutdown_signal() ||
                           show_changed_credentials(engine, credentials_seen,
                                                    std::move(credentials_shown)));
    if (first.index() == 0) {
      signal = std::move(std::get<0>(first));
    } else {
      signal = co_await daemon::wait_for_shutdown_signal();
    }
  }
  if (!signal) co_return std::unexpected(std::move(signal).error());
  co_await engine->shutdown_graceful();
  // Files being replaced in place are whole again first: no clean stop is reported over one
  // that may be left partly written.
  auto settle = [] { return services::settle_in_place_replacements(services::kInPlaceStopWait); };
  if (!co_await base::spawn_blocking(std::move(settle))) {
    co_return std::unexpected(daemon::files_left_mixed());
  }
  // 13.
  if (!json) {
    print_out(fmt::format("Received {}; Tarnwick headless host shut down cleanly.\n", *signal));
  }
  co_return CommandResult{};
}

}  // namespace tarnwick::cli
