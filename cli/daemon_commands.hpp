#pragma once
// The commands of tarnwick-cli that ask the daemon over its control socket: `status` (fails when
// the daemon cannot be reached) and `diagnose` (an unreachable daemon is one of its findings).
#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/commands.hpp"
#include "daemon/ipc_client.hpp"

namespace tarnwick::cli {

boost::asio::awaitable<CommandResult> run_status(std::string ipc_path, bool json,
                                                 daemon::IpcClientLimits limits = {});
boost::asio::awaitable<CommandResult> run_diagnose(std::string ipc_path, bool json,
                                                   daemon::IpcClientLimits limits = {});

}  // namespace tarnwick::cli
