#pragma once
// The operating-system integration commands: settings panes, this machine's remote-access
// readiness (cached for 5 s), the start-at-login agent and the service-install guidance; and the
// one system opener every command that opens a link, a folder or a pane goes through.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "base/async.hpp"
#include "base/command.hpp"

namespace tarnwick::app {

inline constexpr std::chrono::seconds kHostCapabilitiesCacheFor{5};

// Runs the configured opener with `target` as its only argument on the blocking pool and waits
// for it (within the tools' time limit). A non-zero exit is an output, not an error.
base::Task<base::Result<base::CommandOutput, base::CommandError>> run_system_opener(
    const SystemTools& tools, std::string target);

// The macOS settings pane's address for `kind` (trimmed, any ASCII case); the accessibility pane
// for any other kind.
std::string macos_privacy_settings_url(std::string_view kind);
// What to check on Linux in place of the pane for `kind` (same lookup).
std::string linux_privacy_guidance(std::string_view kind);
// The start-at-login entry: the tools' folder, else $XDG_CONFIG_HOME/autostart; none without a
// home folder.
std::optional<std::filesystem::path> autostart_entry_path(const SystemTools& tools);

// open_macos_privacy_settings, get_local_host_capabilities, toggle_macos_launch_agent,
// install_windows_service.
void register_system_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
