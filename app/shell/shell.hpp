#pragma once
// The window shell on Linux: one GtkApplication with the window "main" holding a WebKitGTK view.
// The page comes from a private URL scheme that serves the embedded assets with the page's
// content-security policy; a script of the shell, added before the page's own, gives the page its
// invoke, event and window interfaces. Invokes are POSTs to the same scheme, answered with JSON,
// raw bytes or an error status carrying the error value. Events queue up from any thread and
// reach the page in emission order.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/assets.hpp"
#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "base/result.hpp"

namespace tarnwick::app::shell {

inline constexpr std::string_view kApplicationId = "io.tarnwick.Tarnwick";
// Not "tarnwick": that scheme is the deep links'.
inline constexpr std::string_view kAssetScheme = "tarnwick-app";
inline constexpr std::string_view kAssetOrigin = "tarnwick-app://local";
inline constexpr std::string_view kWindowTitle = "Tarnwick";
// The title of the dialog a refused start shows in place of the window.
inline constexpr std::string_view kRefusalTitle = "Tarnwick cannot start";
inline constexpr int kWindowWidth = 1140;
inline constexpr int kWindowHeight = 740;
inline constexpr int kWindowMinWidth = 920;
inline constexpr int kWindowMinHeight = 600;
// A request body larger than this is refused before it reaches the dispatcher.
inline constexpr std::size_t kMaxRequestBody = 16u << 20;
// Events waiting for the main loop; beyond either bound new events are dropped (and counted).
// Terminal output ("tarnwick://pty-data") is neither counted nor dropped: its flow control
// bounds it.
inline constexpr std::size_t kMaxQueuedEvents = 50'000;
inline constexpr std::size_t kMaxQueuedEventBytes = 32u << 20;
// The exit status when an embedded asset does not decode.
inline constexpr int kAssetCheckStatus = 101;

struct Resource {
  std::string mime;
  std::string body;
};
// What the scheme serves for a GET of a path ("/index.html", "/" included); none means 404.
using ResourceLookup = std::function<std::optional<Resource>(std::string_view path)>;

// The embedded page, decompressed on every request.
ResourceLookup embedded_resources(std::span<const assets::Asset> table = assets::table());

// The path of the first asset that does not decode to its recorded size; none when all do.
std::optional<std::string> first_broken_asset(std::span<const assets::Asset> table);

// The script the shell adds at the start of every document of its origin.
std::string_view bridge_user_script();

struct ShellConfig {
  std::string application_id = std::string(kApplicationId);
  // Checked before anything else starts: a table whose files do not all decode ends the program
  // with one line on standard error and kAssetCheckStatus.
  std::span<const assets::Asset> asset_table = assets::table();
  ResourceLookup resources;
  std::string content_security_policy = assets::content_security_policy();
  // The set-up hook: called once, on a thread of its own while the page loads in the hidden
  // window, with the window's handle. Returns the dispatcher every invoke goes to (the page's
  // invokes wait for it), or the text that fails the start; the window and the tray appear only
  // after it succeeded.
  std::function<base::Result<std::shared_ptr<Dispatcher>, std::string>(
      const std::shared_ptr<AppHandle>&)>
      setup;
  // Called on the main thread before the window or the engine starts: the text of a refusal a
  // restart cannot mend (the data folder's), shown at once in a dialog, which ends the program
  // with status 1 when it is closed. A set-up that fails later is shown the same way.
  std::function<std::optional<std::string>()> precheck;
  // What a set-up that failed made before it failed, as the dialog says it (a sentence with its
  // full stop); empty when it made nothing. Called on the main thread once the set-up has ended.
  std::function<std::string()> made_by_failed_start;
  // The process's arguments, program path first. A second launch of the application hands its own
  // to the running one through the session bus, unchanged, and ends.
  std::vector<std::string> args;
  // The running application received a second launch's arguments (main thread).
  std::function<void(const std::shared_ptr<AppHandle>&, const std::vector<std::string>&)>
      on_second_launch;
  // Runs on the main thread before the loop returns, once, whichever way the application exits
  // (window closed, AppHandle::exit, SIGINT or SIGTERM).
  std::function<void()> on_exit;
  // The window first shows when the page says its first render is complete (the window operation
  // "ready"), not when the document has loaded: a page that fills itself from commands would
  // otherwise show its placeholders first. Either way the window shows at the latest
  // kFirstShowWaitMs after the engine started.
  bool wait_for_page_ready = false;
};

// How long a started engine waits for the page before the window shows anyway.
inline constexpr unsigned kFirstShowWaitMs = 10000;

// A second launch's arguments: the first link (stored, emitted, the window brought forward), else
// the window brought forward alone, so a window hidden by --minimized stays reachable on desktops
// without a tray.
void answer_second_launch(AppHandle& handle, AppState* state, const std::vector<std::string>& args);

// Runs the application until it exits; returns the process's exit status (the one given to
// AppHandle::exit, 0 for a closed window, kAssetCheckStatus for a broken asset table, 1 when the
// set-up fails or there is no display).
int run(ShellConfig config);

}  // namespace tarnwick::app::shell
