#pragma once
// The built tarnwick-cli run as a user runs it (the test program names it in TW_TARNWICK_CLI).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tarnwick::cli::testing {

// Runs the program with `args`; the log level stays unset unless `env` sets SPDLOG_LEVEL.
inline test_support::ProcessResult run(std::vector<std::string> args,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
  test_support::ProcessOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  if (!o.env.contains("SPDLOG_LEVEL")) o.env["SPDLOG_LEVEL"] = std::nullopt;
  return test_support::run_process(TW_TARNWICK_CLI, o);
}

}  // namespace tarnwick::cli::testing
