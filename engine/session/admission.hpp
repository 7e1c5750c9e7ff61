#pragma once
// The host's admission of an inbound connection (admission.cpp): hello, limiter, identity
// binding, the SPAKE2 exchange, trusted-peer policy, registration and the session's life.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async.hpp"
#include "engine/session/session.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}  // namespace tarnwick::engine

namespace tarnwick::engine::admission {

// Admits, authenticates and serves one inbound connection; ends with the session.
base::Task<void> handle_inbound_connection(std::shared_ptr<LiveRemoteEngine> self,
                                           ConnectionPtr connection);
// One failure under the peer key and, when given, the address key: the larger count and the
// larger lock-out (seconds) of the two.
std::pair<std::uint32_t, std::uint64_t> record_auth_failure(LiveRemoteEngine& e,
                                                            std::string_view peer_key,
                                                            std::optional<std::string_view> ip_key);

}  // namespace tarnwick::engine::admission
