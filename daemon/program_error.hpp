#pragma once
// The error value of tarnwickd and tarnwick-cli: a message and the ordered chain of its causes,
// outermost first, and the report both programs print on standard error before exiting with 1,
// with kUsageExitStatus for a command line refused, or with kConfigurationExitStatus for a
// setting that a restart cannot mend.
#include <string>
#include <vector>

#include "services/error.hpp"

namespace tarnwick::daemon {

// EX_CONFIG of sysexits.h: the units name it in RestartPreventExitStatus, so a service whose
// environment file, passcode or folder is wrong stops at once instead of failing every few seconds.
inline constexpr int kConfigurationExitStatus = 78;
// The parser's status for a command line it refuses: options that cannot go together, or a value
// the command cannot use, are refused with it too (the units never restart on it).
inline constexpr int kUsageExitStatus = 2;

class ProgramError {
 public:
  explicit ProgramError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // `context` becomes the message; the wrapped error's message becomes the first cause, followed
  // by its own causes.
  static ProgramError wrap(std::string context, const ProgramError& inner);
  // A service error passed on unchanged; an I/O failure carries its system error as the cause.
  static ProgramError from(const services::ServiceError& error);

  // The same error, ending the program with kConfigurationExitStatus.
  ProgramError configuration() && {
    exit_status_ = kConfigurationExitStatus;
    return std::move(*this);
  }
  // The same error, ending the program with kUsageExitStatus.
  ProgramError usage() && {
    exit_status_ = kUsageExitStatus;
    return std::move(*this);
  }
  int exit_status() const { return exit_status_; }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "Error: …", then "Caused by:" and the causes (four spaces for one, "    0: " numbering for
  // several; further lines of a cause indented to match). Ends with a newline.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int exit_status_ = 1;
};

}  // namespace tarnwick::daemon
