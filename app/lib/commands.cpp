#include "app/lib/commands.hpp"

#include "app/lib/system_commands.hpp"

namespace tarnwick::app {

void register_commands(Dispatcher& dispatcher) { register_system_commands(dispatcher); }

}  // namespace tarnwick::app
