/*
 * Keeps two small stores, each under its own mutex: the pending deep link, which is handed out
 * once, and the recorder's list of calls, which its handle methods fill through record.
 */
#include "app/lib/app_state.hpp"

namespace tarnwick::app {

void AppState::set_pending_deep_link(protocol::TarnwickUri uri) {
  std::lock_guard lock(pending_deep_link_mutex);
  pending_deep_link = std::move(uri);
}

// Reads and clears under one lock, so two callers cannot both get the same link; nullopt when none
// is waiting.
std::optional<protocol::TarnwickUri> AppState::take_pending_deep_link() {
  std::lock_guard lock(pending_deep_link_mutex);
  return std::exchange(pending_deep_link, std::nullopt);
}

void RecordingAppHandle::record(std::string what, std::string_view name, std::string detail) {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(what), std::string(name), std::move(detail)});
}

void RecordingAppHandle::emit(std::string_view event, std::string_view payload_json) {
  record("emit", event, std::string(payload_json));
}
void RecordingAppHandle::exit(int status) { record("exit", {}, std::to_string(status)); }
void RecordingAppHandle::show_main_window() { record("show", {}, {}); }
void RecordingAppHandle::hide_main_window() { record("hide", {}, {}); }
void RecordingAppHandle::focus_main_window() { record("focus", {}, {}); }
void RecordingAppHandle::set_tray_tooltip(std::string_view text) { record("tooltip", text, {}); }

std::vector<RecordingAppHandle::Call> RecordingAppHandle::calls() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so callers can read it while other threads keep
  // recording.
  return calls_;
}

std::vector<std::string> RecordingAppHandle::emitted(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Call& c : calls_) {
    // Tooltip texts are stored in name too, so the kind must be compared as well.
    if (c.what == "emit" && c.name == event) out.push_back(c.detail);
  }
  return out;
}

}  // namespace tarnwick::app
