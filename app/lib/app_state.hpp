#pragma once
// The application's one state record, read by every command, and the handle through which
// commands reach the window, the tray and the page's event listeners.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/records.hpp"
#include "engine/service.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}

namespace tarnwick::app {

struct AppState {
  PlatformInfo platform;
  std::shared_ptr<engine::LiveRemoteEngine> engine;

  // The last deep link handed to the application; replaced by every new one.
  std::mutex pending_deep_link_mutex;
  std::optional<protocol::TarnwickUri> pending_deep_link;

  std::mutex host_capabilities_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point,
                          engine::service::LocalHostCapabilities>>
      host_capabilities_cache;

  bool headless_test_mode = false;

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
