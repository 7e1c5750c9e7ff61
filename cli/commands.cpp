#include "cli/commands.hpp"

#include <fmt/format.h>

namespace tarnwick::cli {
namespace {

daemon::ProgramError not_built(std::string_view command) {
  return daemon::ProgramError(
      fmt::format("`{}` is not built into this version of tarnwick-cli yet", command));
}

}  // namespace

CommandResult print_parsed_target(std::string_view, protocol::SessionMode, bool) {
  return std::unexpected(not_built("parse"));
}

CommandResult print_direct_target(std::string_view, protocol::SessionMode,
                                  const std::optional<std::string>&, bool) {
  return std::unexpected(not_built("direct"));
}

boost::asio::awaitable<CommandResult> run_wol(std::string, boost::asio::ip::udp::endpoint, bool) {
  co_return std::unexpected(not_built("wol"));
}

boost::asio::awaitable<CommandResult> run_local_forward(std::string, protocol::ForwardProto, bool,
                                                        bool) {
  co_return std::unexpected(not_built("forward"));
}

}  // namespace tarnwick::cli
