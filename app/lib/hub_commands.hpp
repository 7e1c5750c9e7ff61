#pragma once
// How this host reaches its hub (built-in, a self-hosted node, or none) and whether it accepts
// unattended connections. The two commands that may enter or leave direct-only mode by name push
// a fresh update status afterwards, since direct-only mode pauses the background update check.
#include "app/lib/dispatcher.hpp"

namespace tarnwick::app {

void register_hub_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
