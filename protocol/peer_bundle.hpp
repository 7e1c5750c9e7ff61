#pragma once
// The reachability bundle a host seals into each code slot it publishes: the hub relays it, still
// sealed, to the viewer that claims the slot, and the viewer sends its own back the same way.
#include <string>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/signaling.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

// How a peer reaches a device.
struct BlindPeerBundle {
  std::string pubkey_hex;
  std::string device_id;
  OsKind os = OsKind::Linux;
  std::string hostname;
  std::vector<IceCandidate> candidates;
  NatType nat_type = NatType::Unknown;

  friend bool operator==(const BlindPeerBundle&, const BlindPeerBundle&) = default;
  friend constexpr auto json_schema(json::Tag<BlindPeerBundle>) {
    using json::field;
    using B = BlindPeerBundle;
    return json::record<B>("BlindPeerBundle", field("pubkey_hex", &B::pubkey_hex),
                           field("device_id", &B::device_id), field("os", &B::os),
                           field("hostname", &B::hostname), field("candidates", &B::candidates),
                           field("nat_type", &B::nat_type));
  }
};

}  // namespace tarnwick::protocol
