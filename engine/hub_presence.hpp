#pragma once
// The engine's own state of its presence at a hub that has no place in the signalling record: the
// preferred region of the built-in hub.
#include <optional>
#include <string>

#include "engine/sync.hpp"

namespace tarnwick::engine {

struct HubPresence {
  explicit HubPresence(std::optional<std::string> region) : preferred_region(std::move(region)) {}

  RwLock<std::optional<std::string>> preferred_region;
};

}  // namespace tarnwick::engine
