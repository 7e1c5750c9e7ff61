#pragma once
// The commands of tarnwick-cli that run without the daemon.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "daemon/program_error.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"

namespace tarnwick::cli {

using CommandResult = base::Result<void, daemon::ProgramError>;

CommandResult print_parsed_target(std::string_view target, protocol::SessionMode mode, bool json);
CommandResult print_direct_target(std::string_view address, protocol::SessionMode mode,
                                  const std::optional<std::string>& fingerprint_prefix, bool json);
boost::asio::awaitable<CommandResult> run_wol(std::string mac,
                                              boost::asio::ip::udp::endpoint broadcast, bool json);
boost::asio::awaitable<CommandResult> run_local_forward(std::string spec,
                                                        protocol::ForwardProto proto,
                                                        bool allow_lan, bool json);

}  // namespace tarnwick::cli
