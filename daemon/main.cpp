// tarnwickd: the host daemon.
#include <string>
#include <vector>

#include "daemon/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The lambda may hold args by reference because run_program blocks until the task ends.
  return tarnwick::daemon::run_program([&args] { return tarnwick::daemon::run_daemon(args); });
}
