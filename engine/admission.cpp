// What happens to one accepted inbound connection.
#include "base/log.hpp"
#include "engine/engine.hpp"

namespace tarnwick::engine {

// Until host admission exists no viewer can be authenticated, so every connection is refused
// with a reason the viewer can show.
base::Task<void> LiveRemoteEngine::handle_inbound_connection(std::shared_ptr<LiveRemoteEngine> self,
                                                             ConnectionPtr connection) {
  base::logger(std::string(kEngineLogger))
      ->info("refusing inbound connection from {}: host admission is not available",
             transport::format_socket_addr(transport::unmap_v4(connection->remote_address())));
  connection->close(close_reason::kAdmissionUnavailable);
  (void)self;
  co_return;
}

}  // namespace tarnwick::engine
