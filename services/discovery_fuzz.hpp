#pragma once
// Body of the LAN announcement fuzz target, shared by discovery_fuzz.cpp and the seeded smoke run
// in discovery_test.cpp: any datagram decodes or is refused, and what decodes re-encodes to a
// datagram that decodes to the same announcement.
#include <cstdint>
#include <cstdlib>

#include "services/discovery.hpp"

namespace tarnwick::services::fuzz {

inline int lan_announcement(const std::uint8_t* data, std::size_t size) {
  const auto a = LanDiscoveryService::decode_announcement({data, size});
  if (!a) return 0;
  const auto again = LanDiscoveryService::encode_announcement(*a);
  if (!again) std::abort();
  const auto back = LanDiscoveryService::decode_announcement(*again);
  if (!back || !(*back == *a)) std::abort();
  return 0;
}

}  // namespace tarnwick::services::fuzz
