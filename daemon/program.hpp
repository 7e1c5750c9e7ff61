#pragma once
// The frame both programs share: the asynchronous runtime the command body runs on, how a run
// ends (success, an error report with status 1, or the command-line parser's exit), and the two
// start-up helpers of long-running commands: secrets named by an option and the shutdown signal.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "daemon/command_line.hpp"
#include "daemon/program_error.hpp"

namespace tarnwick::daemon {

using RunResult = std::variant<std::monostate, ProgramError, cmdline::Exit>;
using Body = std::function<boost::asio::awaitable<RunResult>()>;

// Raises glibc's trim threshold, builds one multi-threaded runtime (one worker per core; status
// 101 with "Failed building the Runtime" when it cannot be built), blocks on `body`, drops the
// tasks it left behind, prints what the outcome asks for and returns the exit status.
int run_program(const Body& body);

// Prints the parser's text or the error report; returns 0, 1 or the parser's status.
int finish(const RunResult& result);
// The outcome of a stop that could not wait for every file being replaced in place.
ProgramError files_left_mixed();

// Takes the variable `name` out of the environment and overwrites every "name=value" entry of it
// with zeros, in the process's initial environment block too (/proc/PID/environ), however many
// times it was given.
void erase_environment_variable(std::string_view name);

// The trimmed value of the environment variable `variable_name` names (the name trimmed first).
// Errors: "{label} requires a non-empty environment variable name", "environment variable '{name}'
// specified by {label} is not set" (also when not UTF-8), "... is empty". Every copy of the value
// is wiped, and the variable is taken out of the environment once read.
base::Result<base::Secret, ProgramError> read_named_env_secret(std::string_view variable_name,
                                                               std::string_view option_label);

// "SIGINT" or "SIGTERM", whichever arrives first after the call. The SIGTERM listener is installed
// first; once installed, both signals stay caught for the rest of the process (a second Ctrl-C
// cannot interrupt a shutdown).
boost::asio::awaitable<base::Result<std::string, ProgramError>> wait_for_shutdown_signal();

}  // namespace tarnwick::daemon
