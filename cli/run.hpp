#pragma once
// The body of tarnwick-cli: logging, the command line, the control-socket path and the dispatch
// of the one command of this run. Results go to standard output, log lines to standard error, so
// `--json` output stays one parseable document.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/program.hpp"

namespace tarnwick::cli {

boost::asio::awaitable<daemon::RunResult> run_cli_command(std::vector<std::string> argv);

// Writes `text` to standard output at once (lines appear as each is ready).
void print_out(std::string_view text);

}  // namespace tarnwick::cli
