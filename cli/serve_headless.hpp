#pragma once
// serve-headless: a complete host engine inside tarnwick-cli, configured from the command line,
// reported once (console banner or one JSON document) and served until SIGINT or SIGTERM.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/commands.hpp"
#include "cli/definition.hpp"
#include "daemon/program_error.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}

namespace tarnwick::cli {

// What the set-up says about unattended access.
struct HeadlessHostSetup {
  std::optional<base::Secret> generated_unattended_passcode;  // only with --generate-unattended
  std::string unattended_source;  // "generated", "env", "persisted" or "disabled"
  bool unattended_enabled = false;
  bool unattended_configured = false;
};

// The message of the first refused flag combination or hub link, in the fixed order of the checks;
// nothing is read or started before these pass.
std::optional<std::string> serve_headless_refusal(const ServeHeadlessArgs& args);

// The hub access key: --access-key-env's variable, else with a hub import GRELLIN_ACCESS_KEY then
// TARNWICK_ACCESS_KEY (the first that is set and UTF-8 decides; blank means no key).
base::Result<std::optional<base::Secret>, daemon::ProgramError> headless_access_key(
    const ServeHeadlessArgs& args);

// Applies the command line to a started engine: temporary code off, tunnel policy, hub mode, hub
// import, unattended access. Both secrets are consumed and wiped on every path.
boost::asio::awaitable<base::Result<HeadlessHostSetup, daemon::ProgramError>>
configure_headless_host(std::optional<base::Secret> access_key,
                        std::optional<base::Secret> passcode,
                        std::shared_ptr<engine::LiveRemoteEngine> engine,
                        const ServeHeadlessArgs& args);

boost::asio::awaitable<CommandResult> run_serve_headless(ServeHeadlessArgs args, bool json);

}  // namespace tarnwick::cli
