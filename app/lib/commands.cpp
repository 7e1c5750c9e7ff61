/*
 * Hands one dispatcher to the registration function of each command family in turn.
 */
#include "app/lib/commands.hpp"

#include "app/lib/file_commands.hpp"
#include "app/lib/forward_commands.hpp"
#include "app/lib/host_commands.hpp"
#include "app/lib/hub_commands.hpp"
#include "app/lib/session_commands.hpp"
#include "app/lib/system_commands.hpp"
#include "app/lib/terminal_commands.hpp"
#include "app/lib/updater_commands.hpp"

namespace tarnwick::app {

// Call this before commands are dispatched, since the dispatcher's table has no lock. A name
// registered twice keeps the later body, so the order would then matter.
void register_commands(Dispatcher& dispatcher) {
  register_host_commands(dispatcher);
  register_file_commands(dispatcher);
  register_forward_commands(dispatcher);
  register_hub_commands(dispatcher);
  register_session_commands(dispatcher);
  register_system_commands(dispatcher);
  register_terminal_commands(dispatcher);
  register_updater_commands(dispatcher);
}

}  // namespace tarnwick::app
