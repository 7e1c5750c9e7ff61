#pragma once
// The application's start-up and life around its window: the set-up hook (engine, state,
// tray tooltip, the deep link or "--minimized" of the command line), deep links handed over later,
// the tray's answers, drag-and-drop payloads and the exit handler. The window system itself is the
// shell's, reached through AppHandle; everything here runs headless.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/app_state.hpp"
#include "app/lib/records.hpp"
#include "app/lib/registry.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::app {

inline constexpr std::string_view kTrayTooltip = "Tarnwick — 直连顺风，远控如临";
inline constexpr std::string_view kTrayTooltipLanBastion = "Tarnwick — ⚠ 局域网跳板机已开启";
inline constexpr std::string_view kHeadlessTestModeVariable = "TARNWICK_HEADLESS_TEST_MODE";
inline constexpr std::string_view kMinimizedArgument = "--minimized";
// The page shows at most this many dragged items with their details.
inline constexpr std::size_t kMaxDragItems = 50;

// One environment variable's value as the process has it (bytes, not necessarily text).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

struct AppSetupInput {
  // The product passes LiveEngineConfig::desktop_default(); test and development programs their
  // own (headless test mode leaves it alone).
  engine::LiveEngineConfig engine_config;
  engine::LiveEngineEnv engine_env;
  // The process's arguments, program path first, as bytes.
  std::vector<std::string> args;
  EnvLookup environment = process_environment();
  SystemTools tools;
  UpdaterHooks updater_hooks;
  // Absent: an updater in its initial state with the product's settings.
  std::shared_ptr<UpdaterRuntime> updater;
};

// What the text of a failed engine start begins with; the engine error's text follows.
inline constexpr std::string_view kEngineStartFailedText = "LiveRemoteEngine start failed: ";

// The set-up hook: starts the engine on `runtime` (blocking until it runs), builds the state and
// answers the command line. On failure, the text that fails the application's start
// ("LiveRemoteEngine start failed: {}"), and nothing after the engine start has happened.
base::Result<std::shared_ptr<AppState>, std::string> run_setup_hook(
    const std::shared_ptr<AppHandle>& handle, const boost::asio::any_io_executor& runtime,
    AppSetupInput input);

// "1", "true" or "yes" (trimmed, any ASCII case) switch headless test mode on.
bool headless_test_mode_from(const EnvLookup& environment);

// The platform facts of this build and machine, with the user's default folders.
PlatformInfo collect_platform_info();

// The first text that starts with "tarnwick://" or "grellin://" and parses; texts that are not
// UTF-8 or do not parse are skipped.
std::optional<protocol::TarnwickUri> parse_startup_deep_link_from_args(
    const std::vector<std::string>& args);

// Stores the link as the pending one (when a state is registered), emits it to the page and, with
// `focus`, brings the main window forward.
void handle_deep_link(AppHandle& handle, AppState* state, const protocol::TarnwickUri& link,
                      bool focus);

// The system handed the running application URLs: the first that qualifies, with focus.
void handle_open_urls(AppHandle& handle, AppState* state, const std::vector<std::string>& urls);

void refresh_tray_tooltip(AppHandle& handle, const engine::LiveHostStatus& status);
void bring_main_window_forward(AppHandle& handle);

// The tray's menu ("show", "quit") and its icon (a released left click shows the window).
void handle_tray_menu_event(AppHandle& handle, std::string_view item_id);
enum class TrayIconEvent { left_click_released, other };
void handle_tray_icon_event(AppHandle& handle, TrayIconEvent event);

// The exit event: waits for the engine's graceful shutdown when a state is registered, and for
// uploads being copied into the files they replace to end or put them back (at most the stop's
// wait). False when one was still at it (a warning names each file). Must not run on one of the
// engine's threads.
bool handle_exit(const std::shared_ptr<AppState>& state);

struct DragSummary {
  std::vector<std::string> paths;
  std::vector<OsDragItemMeta> items;  // the first kMaxDragItems paths
};
DragSummary summarize_os_drag_paths(const std::vector<std::filesystem::path>& paths);

// The four drag events of the window, as the page receives them on "tarnwick://os-drag".
OsDragEventPayload os_drag_enter(const std::vector<std::filesystem::path>& paths, double x,
                                 double y);
OsDragEventPayload os_drag_over(double x, double y);
OsDragEventPayload os_drag_drop(const std::vector<std::filesystem::path>& paths, double x,
                                double y);
OsDragEventPayload os_drag_leave();
void emit_os_drag(AppHandle& handle, const OsDragEventPayload& payload);

}  // namespace tarnwick::app
