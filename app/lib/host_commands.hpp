#pragma once
// The host's status and settings commands: platform facts, the pending deep link, assist, LAN
// discovery, the inbound tunnel policy, trusted peers, the temporary code and password, the
// access mode, connect-target parsing, LAN peers, the device book, hub nodes and the audit log.
// Each is a thin layer over one engine operation.
#include "app/lib/dispatcher.hpp"

namespace tarnwick::app {

void register_host_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
