#pragma once
// The hub-node operations of the application: choosing, probing, deleting, clearing and importing
// self-hosted hubs. Each holds the engine for as long as it runs; they sit beside the engine class
// rather than in it so that the engine header (read by every engine unit) stays as it is.
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_probe.hpp"

namespace tarnwick::engine {

// "ostermoor-builtin" (trimmed) switches to the built-in hub as set_hub_mode does; a stored
// node's UUID makes it the default self-hosted hub (slots revoked, signalling reset, audited).
base::Task<DaemonResult<LiveHostStatus>> select_hub_node(std::shared_ptr<LiveRemoteEngine> engine,
                                                         std::string node_id);
// One sealed probe of the hub a connect would use (3 s). Silence is a result with reachable false;
// a reachable hub in use calibrates the hub clock, a reachable stored node keeps its latency.
base::Task<DaemonResult<HubProbeResult>> probe_hub_node(std::shared_ptr<LiveRemoteEngine> engine,
                                                        std::optional<std::string> node_id);
// Deletes a stored node and its access key; when it was in use, the next default takes over. The
// hub mode stays.
base::Task<DaemonResult<LiveHostStatus>> delete_relay_node(std::shared_ptr<LiveRemoteEngine> engine,
                                                           base::Uuid id);
// Forgets the self-hosted hub (the stored self-hosted nodes and their keys) and switches to
// direct-only.
base::Task<DaemonResult<LiveHostStatus>> clear_p2p_server(std::shared_ptr<LiveRemoteEngine> engine);
// Configures the hub of an import link; a non-blank `access_key` replaces the link's.
base::Task<DaemonResult<LiveHostStatus>> import_p2p_server_uri(
    std::shared_ptr<LiveRemoteEngine> engine, std::string uri,
    std::optional<std::string> access_key);

}  // namespace tarnwick::engine
