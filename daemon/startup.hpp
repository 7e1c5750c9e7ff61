#pragma once
// Start-up of tarnwickd: the cross-option checks, the secrets named on the command line, the
// data folder and control-socket locations, and the process body that runs them in order.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/args.hpp"
#include "daemon/program.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "protocol/types.hpp"

namespace tarnwick::daemon {

// The installed system unit's control socket and data folder (daemon/tarnwickd.service.in).
inline constexpr std::string_view kSystemServiceIpcPath = "/run/tarnwick/tarnwickd.sock";
inline constexpr std::string_view kSystemServiceDataDir = "/var/lib/tarnwick";

// The control socket of this user: $XDG_RUNTIME_DIR/tarnwick/tarnwickd.sock when that variable is
// an absolute path, else tarnwickd.sock in the default data folder, and with no home folder
// <temporary folder>/tarnwick/tarnwickd.sock. Creates nothing.
std::string default_ipc_endpoint();

// True when a hub-import link puts an access key on the command line: the parsed link carries one,
// or its query has an `ak` or `access_key` piece (any letter case, blanks trimmed) with a value.
bool uri_carries_access_key(std::string_view uri);

// The message of the first refused combination of options, in the fixed order of the checks.
std::optional<std::string> cross_option_error(const Args& args);

inline constexpr std::string_view kLogTarget = "tarnwickd";
// The one line --generate-unattended prints: this, then the passcode.
inline constexpr std::string_view kPasscodeLinePrefix = "TARNWICK_UNATTENDED_PASSCODE=";

// Writes a hub mode, a disabled temporary code and an imported self-hosted hub (stored as the
// default node, which makes the mode self-hosted) into the folder before an engine starts on it,
// so its first hub choice is already the one asked for. An import that does not check out is
// skipped here. Nothing to do without any of them.
base::Result<void, engine::DaemonError> store_startup_settings(
    const std::filesystem::path& data_dir, std::optional<protocol::HubMode> hub_mode,
    bool disable_temp_code, const std::optional<engine::SelfHostedHubFields>& import = {});

// The self-hosted hub a hub-import link describes; a non-blank `access_key` from the command
// line or the environment replaces the link's own key.
engine::SelfHostedHubFields self_hosted_hub_from_link(engine::p2p::HubImportFields link,
                                                      const std::optional<base::Secret>& access_key);

// The whole life of the process after the runtime is built.
boost::asio::awaitable<RunResult> run_daemon(std::vector<std::string> argv);

}  // namespace tarnwick::daemon
