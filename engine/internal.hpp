#pragma once
// Helpers the engine's own sources share. A library's sources are compiled in batches, so these
// live here once instead of as file-local copies that would collide; tests and other libraries
// do not include this header.
#include <memory>
#include <string>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/hub/builtin_hub.hpp"

namespace tarnwick::engine {

inline std::shared_ptr<spdlog::logger> log() { return base::logger(std::string(kEngineLogger)); }

// The predicate that waits on a Watch<bool> until it is set.
inline bool is_true(bool v) { return v; }

inline bool self_hosted(const ActiveP2pServer& hub) {
  return hub.hub_kind == protocol::HubKind::SelfHosted;
}

}  // namespace tarnwick::engine
