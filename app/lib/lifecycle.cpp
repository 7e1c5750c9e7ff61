/*
 * Takes the application from start-up to exit around a window it reaches only through AppHandle.
 * run_setup_hook collects the platform facts, launches the engine, builds the shared AppState and
 * then answers the command line; the later entry points for URLs, tray, drags and exit work on
 * that handle and state. Links from the command line and links handed over later share one parser
 * and handle_deep_link, and differ in whether the window gets focus. handle_exit belongs at the
 * very end, since it stops the in-place uploads as well as the engine.
 */
#include "app/lib/lifecycle.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/lib/updater_commands.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "protocol/url.hpp"
#include "services/file_transfer.hpp"
#include "services/updater_constants.hpp"
#include "services/updater_version.hpp"
#include "storage/utf8.hpp"

namespace tarnwick::app {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

bool is_text(std::string_view bytes) { return !storage::utf8_error(bytes); }

// Paths are raw bytes here, while the page's records hold UTF-8. A stray byte becomes U+FFFD, so
// the result is for showing and may no longer open the file.
std::string lossy_path(const fs::path& p) { return protocol::url::to_utf8_lossy(p.native()); }

using base::ascii_lower;

// Asks the user database for the effective user's shell. A failed lookup, a missing entry and an
// empty shell field all give nullopt, which sends the caller on to its next source.
std::optional<std::string> passwd_shell() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // getpwuid_r returns 0 with a null `out` when the user has no entry, so both have to be checked.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr ||
      out->pw_shell == nullptr || *out->pw_shell == '\0') {
    return std::nullopt;
  }
  // pw_shell points into `buf`, so the text must be copied before the buffer goes out of scope.
  return std::string(out->pw_shell);
}

// The name of the user's login shell ("bash"), as the page shows it.
std::string login_shell_name() {
  std::optional<std::string> shell = passwd_shell();
  if (!shell) {
    // SHELL counts only when the user database gave nothing.
    if (const char* env = std::getenv("SHELL"); env != nullptr && *env != '\0') shell = env;
  }
  if (!shell) return "sh";
  // "/usr/bin/zsh" gives "zsh"; a path that ends in a slash has no file name and falls back to
  // "sh".
  const std::string name = lossy_path(fs::path(*shell).filename());
  return name.empty() ? "sh" : name;
}

// The order of the candidates is the order of preference, and one that is unset or empty is passed
// over. Whether the folder exists is not checked here.
std::string first_folder(std::initializer_list<const std::optional<fs::path>*> candidates) {
  for (const auto* c : candidates) {
    if (*c && !(*c)->empty()) return lossy_path(**c);
  }
  std::error_code ec;
  // The error_code form does not throw: when no temporary folder can be found, the result is an
  // empty string.
  return lossy_path(fs::temp_directory_path(ec));
}

// Shared by all four drag events. "over" and "leave" pass no paths, so they never touch the file
// system.
OsDragEventPayload drag_payload(std::string kind, const std::vector<fs::path>& paths, double x,
                                double y) {
  DragSummary summary = summarize_os_drag_paths(paths);
  OsDragEventPayload p;
  p.kind = std::move(kind);
  p.x = x;
  p.y = y;
  p.paths = std::move(summary.paths);
  p.items = std::move(summary.items);
  return p;
}

}  // namespace

// The lookup reads the environment when it is called, not when it is made. An unset variable gives
// nullopt and one set to nothing gives "".
EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// An empty function counts as an unset variable. The bytes are checked to be UTF-8 before they are
// trimmed and lowered, so " Yes " passes as "yes" while "true1" stays off.
bool headless_test_mode_from(const EnvLookup& environment) {
  const std::optional<std::string> value =
      environment ? environment(kHeadlessTestModeVariable) : std::nullopt;
  if (!value || !is_text(*value)) return false;
  const std::string v = ascii_lower(protocol::trim_unicode_whitespace(*value));
  return v == "1" || v == "true" || v == "yes";
}

PlatformInfo collect_platform_info() {
  // Filled from inside the callback, whose outcome is dropped. A folder left unset is no error:
  // first_folder moves on to the next candidate and finally to the temporary folder.
  services::UserFolders folders;
  (void)services::process_file_identity()->run(
      [&](const services::UserFolders& f) { folders = f; });
  PlatformInfo p;
  p.os = protocol::OsKind::Linux;
  p.arch = std::string(services::updater::kArchName);
  p.version = std::string(services::updater::kAppVersion);
  p.build = services::updater::current_build();
  p.privilege_mode = engine::service::detect_runtime_mode(false);
  p.is_portable = false;
  std::error_code ec;
  p.service_installed = engine::service::detect_daemon_units().any();
  p.uac_ready = true;
  p.backdrop = "none";
  p.default_shell = login_shell_name();
  p.gpu_backend = "WebKitGTK / Canvas2D";
  p.credential_vault = "Linux Local 0600 Vault (encrypted file)";
  p.default_downloads_dir = first_folder({&folders.downloads, &folders.home});
  // The desktop named in user-dirs.dirs (what xdg-user-dir DESKTOP reads), else ~/Desktop when it
  // is there, else the home folder.
  std::optional<fs::path> plain_desktop;
  // With `ec`, a home that cannot be examined counts as having no Desktop instead of throwing out
  // of the set-up.
  if (folders.home && fs::is_directory(*folders.home / "Desktop", ec)) {
    plain_desktop = *folders.home / "Desktop";
  }
  p.default_desktop_dir = first_folder({&folders.desktop, &plain_desktop, &folders.home});
  p.default_documents_dir = first_folder({&folders.documents, &folders.home});
  p.default_home_dir = first_folder({&folders.home});
  return p;
}

base::Result<std::shared_ptr<AppState>, std::string> run_setup_hook(
    const std::shared_ptr<AppHandle>& handle, const boost::asio::any_io_executor& runtime,
    AppSetupInput input) {
  PlatformInfo platform = collect_platform_info();

  auto engine =
      engine::LiveRemoteEngine::launch(std::move(input.engine_config), std::move(input.engine_env));
  if (!engine)
    return std::unexpected(std::string(kEngineStartFailedText) + engine.error().message());
  // Read before the engine pointer is moved into the state below; the tooltip needs it afterwards.
  const engine::LiveHostStatus status = (*engine)->status();

  auto state = std::make_shared<AppState>();
  state->platform = std::move(platform);
  state->engine = std::move(*engine);
  state->runtime = runtime;
  state->headless_test_mode = headless_test_mode_from(input.environment);
  state->tools = std::move(input.tools);
  state->updater_hooks = std::move(input.updater_hooks);
  state->updater = input.updater ? std::move(input.updater) : std::make_shared<UpdaterRuntime>();

  // No window effect on this platform; the shell built the tray before calling the hook.
  refresh_tray_tooltip(*handle, status);

  // A link takes precedence over "--minimized", which is then not looked at. It is delivered even
  // in headless test mode, but that mode returns before the update check.
  if (auto link = parse_startup_deep_link_from_args(input.args)) {
    handle_deep_link(*handle, state.get(), *link, false);
    if (state->headless_test_mode) return state;
  } else {
    // Returning before the loop keeps headless test mode from hiding the window.
    if (state->headless_test_mode) return state;
    for (const std::string& a : input.args) {
      if (a == kMinimizedArgument) {
        handle->hide_main_window();
        break;
      }
    }
  }
  if (state->updater_hooks.start_background_check) {
    state->updater_hooks.start_background_check(handle, state);
  }
  return state;
}

std::optional<protocol::TarnwickUri> parse_startup_deep_link_from_args(
    const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // The scheme must open the argument, in lower case; the program path in front simply fails
    // this test.
    if (!a.starts_with("tarnwick://") && !a.starts_with("grellin://")) continue;
    if (!is_text(a)) continue;
    // A link that does not parse does not end the search, so a good one after it still wins.
    if (auto uri = protocol::TarnwickUri::parse(a)) return std::move(*uri);
  }
  return std::nullopt;
}

void handle_deep_link(AppHandle& handle, AppState* state, const protocol::TarnwickUri& link,
                      bool focus) {
  // Stored before the event goes out, so whoever reacts to it already finds the link pending.
  if (state != nullptr) state->set_pending_deep_link(link);
  handle.emit_record(kDeepLinkEvent, link);
  if (focus) bring_main_window_forward(handle);
}

void handle_open_urls(AppHandle& handle, AppState* state, const std::vector<std::string>& urls) {
  if (auto link = parse_startup_deep_link_from_args(urls)) {
    handle_deep_link(handle, state, *link, true);
  }
}

void refresh_tray_tooltip(AppHandle& handle, const engine::LiveHostStatus& status) {
  // Only LanSubnet gets the warning text; every other scope shows the plain one.
  handle.set_tray_tooltip(status.inbound_tunnel_scope == protocol::TunnelTargetScope::LanSubnet
                              ? kTrayTooltipLanBastion
                              : kTrayTooltip);
}

void bring_main_window_forward(AppHandle& handle) {
  // Shown first, because a hidden window cannot take the focus.
  handle.show_main_window();
  handle.focus_main_window();
}

// Unknown ids are ignored.
void handle_tray_menu_event(AppHandle& handle, std::string_view item_id) {
  if (item_id == "show") {
    bring_main_window_forward(handle);
  } else if (item_id == "quit") {
    handle.exit(0);
  }
}

void handle_tray_icon_event(AppHandle& handle, TrayIconEvent event) {
  if (event == TrayIconEvent::left_click_released) bring_main_window_forward(handle);
}

bool handle_exit(const std::shared_ptr<AppState>& state) {
  if (!state || !state->engine) return true;
  // Uploads being copied into the files they replace end, or put the files back, while the
  // engine stops; the exit waits for them by the stop's deadline.
  services::stop_in_place_replacements(std::chrono::steady_clock::now() +
                                       services::kInPlaceStopWait);
  // An own reference keeps the engine alive until the shutdown coroutine has finished, whatever
  // happens to the state meanwhile.
  const std::shared_ptr<engine::LiveRemoteEngine> engine = state->engine;
  try {
    // On a context of this thread's own: the engine's last steps run on its threads, and the
    // stop of those threads must not be waited for on one of them.
    asio::io_context here;
    auto done = asio::co_spawn(here, engine->shutdown_graceful(), asio::use_future);
    // Runs the coroutine on the calling thread and returns once it has ended.
    here.run();
    // The future holds any exception of the coroutine; get() rethrows it here, so that the handler
    // below sees it.
    done.get();
  } catch (const std::exception& e) {
    // The process is ending either way; the engine's own shutdown still closes what it can.
    base::logger("tarnwick_app")
        ->warn(base::format_fields("graceful engine shutdown failed", {{"error", e.what()}}));
    engine->shutdown();
  }
  // Each file left partly written is named in a warning.
  return services::settle_in_place_replacements(services::kInPlaceStopWait);
}

// Every path is listed, but only the first kMaxDragItems are examined on disk: 120 dragged paths
// give 120 texts and 50 items.
DragSummary summarize_os_drag_paths(const std::vector<fs::path>& paths) {
  DragSummary out;
  out.paths.reserve(paths.size());
  for (const fs::path& p : paths) out.paths.push_back(lossy_path(p));
  const std::size_t n = std::min(paths.size(), kMaxDragItems);
  out.items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& p = paths[i];
    OsDragItemMeta item;
    item.path = out.paths[i];
    const std::string last = p.filename().native();  // filename() is a temporary
    // The last part is empty for "/" or a path ending in a slash; the whole path then serves as
    // the name.
    item.name = !last.empty() && is_text(last) ? last : item.path;
    struct stat st {};
    // Uses the original bytes, not the lossy text, and follows symbolic links. A path that cannot
    // be read keeps the item's default values and is still listed.
    if (::stat(p.c_str(), &st) == 0) {
      item.is_dir = S_ISDIR(st.st_mode);
      item.size = item.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

OsDragEventPayload os_drag_enter(const std::vector<fs::path>& paths, double x, double y) {
  return drag_payload("enter", paths, x, y);
}
OsDragEventPayload os_drag_over(double x, double y) { return drag_payload("over", {}, x, y); }
OsDragEventPayload os_drag_drop(const std::vector<fs::path>& paths, double x, double y) {
  return drag_payload("drop", paths, x, y);
}
OsDragEventPayload os_drag_leave() { return drag_payload("leave", {}, 0, 0); }

void emit_os_drag(AppHandle& handle, const OsDragEventPayload& payload) {
  handle.emit_record(kOsDragEvent, payload);
}

}  // namespace tarnwick::app
