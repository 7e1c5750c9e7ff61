#pragma once
// Outside tools run through one interface: an absolute program path and an argument vector (never
// a shell, never a PATH search), a time limit, and captured, bounded output. Callers keep the
// tool's path in their own configuration so tests can point it at a fake program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::base {

struct CommandSpec {
  std::filesystem::path program;  // must be absolute
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<std::filesystem::path> working_dir;
  // "NAME=value" entries set on top of the inherited environment.
  std::vector<std::string> env;
  // Written to the child's standard input, which is then closed (empty: closed at once).
  std::string stdin_data;
  // Puts all of stdin_data into the pipe and closes it before the child starts, so the child
  // reads either the whole input or nothing, even when this process dies during the run (a tool
  // that acts on what it has read at end of input must never see half a command). Input larger
  // than a pipe can hold is refused.
  bool stdin_before_start = false;
  // Per stream; the rest is read and dropped so the child never blocks on a full pipe.
  std::size_t max_output_bytes = 4 * 1024 * 1024;
};

struct CommandOutput {
  int exit_code = 0;    // valid when term_signal is 0
  int term_signal = 0;  // the signal that ended the child, 0 when it exited
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool success() const { return term_signal == 0 && exit_code == 0; }
};

class CommandError {
 public:
  enum class Kind : std::uint8_t {
    not_absolute,  // the program path is relative
    spawn,         // the program could not be started (code says why)
    timed_out,     // killed (with its process group) after the time limit
    io,            // pipe or wait failure
  };

  CommandError(Kind kind, std::error_code code, std::string context)
      : kind_(kind), code_(code), context_(std::move(context)) {}

  Kind kind() const { return kind_; }
  std::error_code code() const { return code_; }
  // "No such file or directory", "timed out after 500 ms", ...
  std::string message() const;

 private:
  Kind kind_;
  std::error_code code_;
  std::string context_;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Blocks until the child ends or the time limit passes: call it on the blocking pool.
  // A non-zero exit status is an output, not an error.
  virtual Result<CommandOutput, CommandError> run(const CommandSpec& spec) = 0;
  // Starts the program in a new session with its standard streams on the null device and does
  // not wait for it; it outlives the caller and leaves no zombie behind. Only the program and
  // the arguments of `spec` apply. Runners that cannot do this refuse.
  virtual Result<void, CommandError> start_detached(const CommandSpec& spec);
};

// Runs real child processes (posix_spawn; own process group; default signal dispositions).
class ProcessCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput, CommandError> run(const CommandSpec& spec) override;
  Result<void, CommandError> start_detached(const CommandSpec& spec) override;
};

}  // namespace tarnwick::base
