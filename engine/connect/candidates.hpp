#pragma once
// What a host offers a peer and where it punches: address classes, the prioritised local
// candidate list, the punch token and the punch target order. All pure.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/hub.hpp"
#include "protocol/signaling.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::crypto {
struct BlindCodeSecrets;
}  // namespace tarnwick::crypto

namespace tarnwick::engine {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;

// Between the hub messages' address form and the sockets'.
UdpEndpoint to_endpoint(const protocol::SocketAddr& addr);
protocol::SocketAddr to_socket_addr(const UdpEndpoint& ep);
protocol::IpAddr to_ip_addr(const IpAddress& ip);

namespace live {
// a.b.c.d:port for ::ffff:a.b.c.d:port; applied before a received address is compared with a
// configured or reported one.
using transport::unmap_v4;
}  // namespace live

namespace net_optimize {
// A global unicast IPv6 address a peer elsewhere can reach (not Teredo, 6to4, documentation,
// benchmarking or an embedded 198.18.0.0/15).
bool is_routable_global_ipv6(const boost::asio::ip::address_v6& ip);
}  // namespace net_optimize

namespace p2p {

using protocol::hub::kDefaultRelayPort;  // 28417

// Loopback, unspecified, broadcast, multicast, link-local and the 198.18.0.0/15 range that
// tunnelling tools hand out.
bool is_unroutable_virtual_ipv4(const boost::asio::ip::address_v4& ip);
// RFC 1918 IPv4, or unique-local IPv6 (fc00::/7) except fdfe::/16.
bool is_rfc1918_lan(const UdpEndpoint& addr);
// Worth a direct attempt first: private LAN, or routable global IPv6.
bool is_fast_direct_candidate(const UdpEndpoint& addr);

// Priority schedule of the candidate kinds: first value, step down, floor.
struct PrioritySchedule {
  std::uint32_t first;
  std::uint32_t step;
  std::uint32_t floor;
};
inline constexpr PrioritySchedule kLanPriority{1200, 25, 900};
inline constexpr PrioritySchedule kIpv6GlobalPriority{1120, 20, 900};
inline constexpr PrioritySchedule kReflexivePriority{850, 50, 600};

// Interface addresses, then global IPv6 addresses, then reflexive addresses, as lan,
// ipv6_global and server_reflexive candidates; repeats of a socket address are dropped without
// using up a priority. Sorted by priority, highest first (stable).
std::vector<protocol::IceCandidate> build_local_candidates_full(
    std::span<const UdpEndpoint> interface_addrs, std::span<const UdpEndpoint> ipv6_addrs,
    std::span<const UdpEndpoint> reflexive_addrs);

using PunchToken = std::array<std::uint8_t, 8>;

// The first 8 bytes of BLAKE3(seed): both peers derive it from the same code-slot secrets.
PunchToken derive_punch_nonce(const std::array<std::uint8_t, 32>& seed);
// The token of a claim of `slot`: the host and the viewer each take it from their own derivation
// of the slot's secrets.
PunchToken slot_punch_token(const crypto::BlindCodeSecrets& slot);

// Number of ports guessed for a peer behind a symmetric NAT.
inline constexpr std::size_t kPredictedPortCount = 8;

// The peer's candidates by priority (stable), then the peer's hub-seen address, then (symmetric
// NAT only) predicted ports on that address; unspecified addresses and repeats are dropped.
std::vector<UdpEndpoint> build_punch_targets(const UdpEndpoint& peer_addr,
                                             std::span<const protocol::IceCandidate> candidates,
                                             protocol::NatType peer_nat);

}  // namespace p2p
}  // namespace tarnwick::engine
