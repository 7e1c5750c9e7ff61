#pragma once
// Body of the command-line fuzz target, shared by command_line_fuzz.cpp and the smoke run in
// run_test.cpp: the input, split at NUL bytes, is the argument vector of either program. Any
// argument vector must end in a parse result or in a text with status 0 or 2, never a crash; each
// argument is also classified as a target and as a MAC address, as `parse` and `wol` would.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/definition.hpp"
#include "daemon/args.hpp"
#include "services/discovery.hpp"

namespace tarnwick::cli::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline int command_line(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"prog"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  argv.push_back(current);
  const auto cli = parse_cli(argv);
  if (const auto* exit = std::get_if<daemon::cmdline::Exit>(&cli)) {
    check((exit->status == 0 || exit->status == 2) && !exit->text.empty());
  }
  const auto d = daemon::parse_daemon_args(argv);
  if (const auto* exit = std::get_if<daemon::cmdline::Exit>(&d)) {
    check((exit->status == 0 || exit->status == 2) && !exit->text.empty());
  }
  for (const auto& arg : argv) {
    if (auto target = protocol::OmniTarget::parse(arg, protocol::SessionMode::Control)) {
      const std::string console = parsed_target_console(*target);
      check(console.starts_with("Route : ") && console.ends_with("\n"));
      check(parsed_target_json(*target).ends_with("}\n"));
    }
    if (auto mac = services::discovery::parse_mac_address(arg)) {
      check(services::discovery::magic_packet(*mac)[101] == (*mac)[5]);
    }
  }
  return 0;
}

}  // namespace tarnwick::cli::fuzz
