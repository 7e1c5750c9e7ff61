#pragma once
// Registers the body of every command family that has one with the dispatcher.
#include "app/lib/dispatcher.hpp"

namespace tarnwick::app {

void register_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
