// tarnwick-cli: the command-line program.
#include <string>
#include <vector>

#include "cli/run.hpp"

// The lambda borrows args, which stays alive until run_program returns the exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tarnwick::daemon::run_program([&args] { return tarnwick::cli::run_cli_command(args); });
}
