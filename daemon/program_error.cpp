/*
 * Builds the error chain that ends a program and renders it as text: wrapping puts a context in
 * front of one flat list of causes, and the report indents the further lines of each cause.
 */
#include "daemon/program_error.hpp"

#include <fmt/format.h>

namespace tarnwick::daemon {
namespace {

// A two-line text "a", "b" with a four-space continuation comes out as "a", then "    b", then a
// final newline; an empty text still adds that newline.
void append_indented(std::string& out, std::string_view text, std::string_view continuation) {
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    out += '\n';
    out += continuation;
    start = nl + 1;
  }
  out += '\n';
}

}  // namespace

ProgramError ProgramError::wrap(std::string context, const ProgramError& inner) {
  std::vector<std::string> causes{inner.message_};
  causes.insert(causes.end(), inner.causes_.begin(), inner.causes_.end());
  ProgramError wrapped(std::move(context), std::move(causes));
  // Carried over so that added context does not turn a configuration or usage status back into 1.
  wrapped.exit_status_ = inner.exit_status_;
  return wrapped;
}

ProgramError ProgramError::from(const services::ServiceError& error) {
  std::vector<std::string> causes;
  if (const auto* io = error.io_error()) causes.push_back(io->text);
  return ProgramError(error.message(), std::move(causes));
}

std::string ProgramError::report() const {
  std::string out = "Error: ";
  append_indented(out, message_, "");
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += "    ";
    append_indented(out, causes_.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    // An index right-aligned in five columns plus ": " fills seven columns, the width of the
    // continuation below.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes_[i], "       ");
  }
  return out;
}

}  // namespace tarnwick::daemon
