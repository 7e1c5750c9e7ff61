#pragma once
// Which stored hub node answers fastest from here: per node, a STUN round trip to its signaling
// address raced against a TCP connect to its relay address (directly or through its local SOCKS5
// proxy). Nothing here fails: a node that cannot be measured gives no result.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/connect/resolve.hpp"
#include "protocol/hub.hpp"
#include "storage/db.hpp"

namespace tarnwick::engine::net_optimize {

using protocol::hub::kDefaultSignalPort;  // 28416
inline constexpr std::chrono::seconds kRelayMeasureTimeout{3};
inline constexpr std::chrono::milliseconds kMinPerNodeLimit{50};

struct RelayProbeResult {
  storage::RelayNodeRecord node;     // with last_latency_ms set
  UdpEndpoint relay_addr;            // the address that was measured
  std::chrono::nanoseconds score{};  // round trip + a quarter of the name-resolution time
};

// The probe of every node at once, each bounded by max(limit, 50 ms); the lowest score wins, and
// on equal scores the node whose probe finished first.
base::Task<std::optional<RelayProbeResult>> probe_fastest_relay_node(
    std::vector<storage::RelayNodeRecord> nodes, std::chrono::nanoseconds per_node_limit,
    std::uint16_t default_relay_port, Resolver resolve = system_resolver());

base::Task<std::optional<RelayProbeResult>> probe_single_relay_node(
    storage::RelayNodeRecord node, std::uint16_t default_relay_port,
    Resolver resolve = system_resolver());

// Time to open a TCP connection to `addr` (closed at once), directly or through the SOCKS5 proxy
// (`proxy_addr` when not blank, else the default local one).
base::Task<std::optional<std::chrono::nanoseconds>> probe_tcp_rtt_once(
    UdpEndpoint addr, std::chrono::nanoseconds timeout, bool use_proxy,
    std::optional<std::string> proxy_addr);

// Round trip of one STUN Binding exchange on a fresh socket.
base::Task<std::optional<std::chrono::nanoseconds>> probe_stun_rtt_once(
    std::optional<UdpEndpoint> server, std::chrono::nanoseconds timeout);

}  // namespace tarnwick::engine::net_optimize
