#pragma once
// The commands of tarnwick-cli that ask the daemon over its control socket: `status` (fails when
// the daemon cannot be reached) and `diagnose` (an unreachable daemon is one of its findings).
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "cli/commands.hpp"
#include "daemon/ipc_client.hpp"

namespace tarnwick::cli {

boost::asio::awaitable<CommandResult> run_status(std::string ipc_path, bool json,
                                                 daemon::IpcClientLimits limits = {});
// `data_dir` is the folder of the daemon that `ipc_path` belongs to: with no daemon answering, the
// identity shown is the one stored there, and only while another program serves that folder.
boost::asio::awaitable<CommandResult> run_diagnose(std::string ipc_path, bool json,
                                                   std::filesystem::path data_dir,
                                                   daemon::IpcClientLimits limits = {});

// The daemon a command without --ipc-path means, and that daemon's data folder. Root's is the
// system service while its socket is there (the service removes it when it stops), else root's
// own; any other user's is their own.
struct DaemonPlace {
  std::string ipc_path;
  std::filesystem::path data_dir;
};
DaemonPlace default_daemon_place();
// The data folder of the daemon serving `ipc_path` as far as this user can tell.
std::filesystem::path data_dir_for(const std::string& ipc_path);

}  // namespace tarnwick::cli
