/*
 * Copies a forward's service figures into their reply record, and parses a get_status result back
 * into a DaemonStatus.
 */
#include "daemon/ipc_results.hpp"

namespace tarnwick::daemon {

ForwardStatsResult ForwardStatsResult::from(const services::ForwardStats& s) {
  // Designated initializers must follow the struct's declaration order, so fields reordered there
  // must be reordered here.
  return ForwardStatsResult{
      .rule_id = s.rule_id,
      .label = s.label,
      .proto = s.proto,
      .bound_addr = services::forward_address_text(s.bound_addr),
      .target_host = s.target_host,
      .target_port = s.target_port,
      .rx_bytes = s.rx_bytes,
      .tx_bytes = s.tx_bytes,
      .active_conns = s.active_conns,
      .total_conns = s.total_conns,
      .running = s.running,
  };
}

protocol::json::Result<DaemonStatus> read_daemon_status(std::string_view result_json) {
  auto status = protocol::json::read<DaemonStatus>(result_json);
  if (!status) {
    // A position could only count within result_json, not the reply around it; the error's other
    // members stay as read.
    status.error().line = 0;
    status.error().column = 0;
  }
  return status;
}

}  // namespace tarnwick::daemon
