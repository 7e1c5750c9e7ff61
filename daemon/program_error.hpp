#pragma once
// The error value of tarnwickd and tarnwick-cli: a message and the ordered chain of its causes,
// outermost first, and the report both programs print on standard error before exiting with 1.
#include <string>
#include <vector>

#include "services/error.hpp"

namespace tarnwick::daemon {

class ProgramError {
 public:
  explicit ProgramError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // `context` becomes the message; the wrapped error's message becomes the first cause, followed
  // by its own causes.
  static ProgramError wrap(std::string context, const ProgramError& inner);
  // A service error passed on unchanged; an I/O failure carries its system error as the cause.
  static ProgramError from(const services::ServiceError& error);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "Error: …", then "Caused by:" and the causes (four spaces for one, "    0: " numbering for
  // several; further lines of a cause indented to match). Ends with a newline.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace tarnwick::daemon
