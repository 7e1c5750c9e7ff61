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
#include "protocol/uri.hpp"

namespace tarnwick::cli {

using CommandResult = base::Result<void, daemon::ProgramError>;

// The text in double quotes as a diagnostic value: \0 \t \r \n \" \\ escaped, every other control,
// non-printable (general categories C and Z but the space) and combining (Grapheme_Extend)
// character as \u{hex}.
std::string debug_quoted(std::string_view text);
// A parsed link in its one-line diagnostic form: `Assist { device_id: DeviceId("…"), … }`.
std::string debug_value(const protocol::TarnwickUri& uri);
// The console lines and the JSON document of `parse` (a newline after each). An import link's
// access key is shown as "***".
std::string parsed_target_console(const protocol::OmniTarget& target);
std::string parsed_target_json(const protocol::OmniTarget& target);

CommandResult print_parsed_target(std::string_view target, protocol::SessionMode mode, bool json);
CommandResult print_direct_target(std::string_view address, protocol::SessionMode mode,
                                  const std::optional<std::string>& fingerprint_prefix, bool json);
boost::asio::awaitable<CommandResult> run_wol(std::string mac,
                                              boost::asio::ip::udp::endpoint broadcast, bool json);
boost::asio::awaitable<CommandResult> run_local_forward(std::string spec,
                                                        protocol::ForwardProto proto,
                                                        bool allow_lan, bool json);

}  // namespace tarnwick::cli
