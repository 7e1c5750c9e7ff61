#pragma once
// Probing a rendezvous hub: one hub_probe with a fresh nonce, over UDP from a fresh socket and,
// when UDP stays quiet, over the TCP signaling port; only an answer that echoes the nonce counts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "engine/connect/resolve.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "protocol/json.hpp"

namespace tarnwick::engine {

struct HubProbeResult {
  bool reachable = false;
  float rtt_ms = 0;  // from sending the answered request to its answer
  std::string signal_addr;
  std::optional<std::string> hub_version;
  std::optional<std::string> hub_mode;
  std::optional<std::string> region;
  std::optional<std::uint64_t> relay_rate_mbps;
  bool supports_ws443 = false;
  bool requires_access_key = false;
  std::optional<std::int64_t> server_time_unix;
  std::optional<std::string> error;

  bool operator==(const HubProbeResult&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<HubProbeResult>) {
    using protocol::json::field;
    using protocol::json::Presence;
    using R = HubProbeResult;
    return protocol::json::record<R>(
        "HubProbeResult", field("reachable", &R::reachable), field("rtt_ms", &R::rtt_ms),
        field("signal_addr", &R::signal_addr),
        field("hub_version", &R::hub_version, Presence::omitted),
        field("hub_mode", &R::hub_mode, Presence::omitted),
        field("region", &R::region, Presence::omitted),
        field("relay_rate_mbps", &R::relay_rate_mbps, Presence::omitted),
        field("supports_ws443", &R::supports_ws443),
        field("requires_access_key", &R::requires_access_key),
        field("server_time_unix", &R::server_time_unix, Presence::omitted),
        field("error", &R::error, Presence::omitted));
  }
};

namespace p2p {

// What the daemon gives a probe.
inline constexpr std::chrono::seconds kHubProbeTimeout{3};

// Probes `server` within `limit`: the UDP probe at once, the TCP exchange from half the limit on
// (both keep listening until the limit). No answer in time is a result with reachable false and
// the time-out text. Errors: those of resolve_socket_addr, Crypto when the probe cannot be sealed.
base::Task<DaemonResult<HubProbeResult>> probe_hub_server(ActiveP2pServer server,
                                                          std::chrono::nanoseconds limit,
                                                          Resolver resolve = system_resolver());

}  // namespace p2p
}  // namespace tarnwick::engine
