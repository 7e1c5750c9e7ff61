#pragma once
// The application's one state record, read by every command, and the handle through which
// commands reach the window, the tray and the page's event listeners.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/records.hpp"
#include "app/lib/terminal_flow.hpp"
#include "base/command.hpp"
#include "engine/service.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}

namespace tarnwick::app {

class AppHandle;
struct AppState;
class UpdaterRuntime;

// The outside programs and probes the commands reach, replaceable by tests and development
// programs. Fixed before the state is registered.
struct SystemTools {
  // Runs the opener (real child processes unless replaced).
  std::shared_ptr<base::CommandRunner> runner = std::make_shared<base::ProcessCommandRunner>();
  // The one program every command that opens a link, a folder or a settings pane runs. Never a
  // name looked up on PATH: Debian's "open" opens files by MIME type, not links.
  std::filesystem::path opener = "/usr/bin/xdg-open";
  std::chrono::milliseconds opener_timeout{15000};
  // The folder of the start-at-login entry; nullopt: $XDG_CONFIG_HOME/autostart.
  std::optional<std::filesystem::path> autostart_dir;
  // The program the start-at-login entry starts; nullopt: the running program. A program that
  // is not the application itself (the development shell) names the application here.
  std::optional<std::filesystem::path> autostart_program;
  engine::service::ProbePorts probe_ports;
  // The instants of the capability cache.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Work the in-application updater plugs in; empty members do nothing.
struct UpdaterHooks {
  // The background update check, started at the end of the set-up hook; must not block.
  std::function<void(const std::shared_ptr<AppHandle>&, const std::shared_ptr<AppState>&)>
      start_background_check;
  // Pushes a fresh update status to the page (after a hub-mode change).
  std::function<void(AppHandle&, const AppState&)> emit_status;
};

struct AppState {
  PlatformInfo platform;
  std::shared_ptr<engine::LiveRemoteEngine> engine;
  std::shared_ptr<UpdaterRuntime> updater;
  // The application's own multi-threaded runtime, which its background tasks run on (the engine
  // runs on threads of its own).
  boost::asio::any_io_executor runtime;

  // The last deep link handed to the application; replaced by every new one.
  std::mutex pending_deep_link_mutex;
  std::optional<protocol::TarnwickUri> pending_deep_link;

  std::mutex host_capabilities_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point,
                          engine::service::LocalHostCapabilities>>
      host_capabilities_cache;

  bool headless_test_mode = false;

  // What the page has acknowledged of each terminal's output (terminal_commands.hpp).
  const std::shared_ptr<TerminalFlows> terminal_flows = std::make_shared<TerminalFlows>();

  SystemTools tools;
  UpdaterHooks updater_hooks;

  void set_pending_deep_link(protocol::TarnwickUri uri);
  std::optional<protocol::TarnwickUri> take_pending_deep_link();
};

// What commands may do to the application around them. Implemented by the window shell and, for
// tests, by RecordingAppHandle. Every method may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // To every listener of the page; a failed emission is ignored. `payload_json` is one JSON value.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual void exit(int status) = 0;
  // Un-minimises and shows the window "main" (nothing when there is none).
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void focus_main_window() = 0;
  virtual void set_tray_tooltip(std::string_view text) = 0;

  template <class T>
  void emit_record(std::string_view event, const T& payload) {
    emit(event, json::write(payload));
  }
};

// Keeps every call in order, for tests.
class RecordingAppHandle final : public AppHandle {
 public:
  struct Call {
    std::string what;    // "emit", "exit", "show", "hide", "focus", "tooltip"
    std::string name;    // event name or tooltip text
    std::string detail;  // payload JSON or exit status
    bool operator==(const Call&) const = default;
  };

  void emit(std::string_view event, std::string_view payload_json) override;
  void exit(int status) override;
  void show_main_window() override;
  void hide_main_window() override;
  void focus_main_window() override;
  void set_tray_tooltip(std::string_view text) override;

  std::vector<Call> calls() const;
  // The payloads emitted under `event`, oldest first.
  std::vector<std::string> emitted(std::string_view event) const;

 private:
  void record(std::string what, std::string_view name, std::string detail);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tarnwick::app
