#pragma once
// The viewer's port-forward commands (start, list, stop) and the opening of a forward's local end
// in the system's handler, limited to this machine's loopback addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/dispatcher.hpp"
#include "base/result.hpp"
#include "protocol/port_forward.hpp"

namespace tarnwick::app {

// The page's own check of a rule before the engine sees it: nothing, or the text to show. The
// bind port is not checked (0 lets the system pick).
std::optional<std::string> validate_port_forward_rule(const protocol::PortForwardRule& rule);

// "scheme://host:port" of a forward's local end, or the text refusing it: vnc, http or https to
// 127.0.0.0/8 or [::1] only.
base::Result<std::string, std::string> validate_local_forward_endpoint_url(
    std::string_view scheme, std::string_view bind_addr, std::uint16_t port);

// start_remote_port_forward, list_active_remote_forwards, stop_remote_port_forward,
// open_local_forward_endpoint.
void register_forward_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
