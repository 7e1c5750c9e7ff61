#pragma once
// How this host looks from outside: reflexive addresses and the NAT's mapping behaviour from
// several STUN answers, the routable IPv6 addresses, and a second endpoint that leaves through
// the physical network card when a VPN or tunnel holds the default route.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "crypto/identity.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/connect/resolve.hpp"
#include "protocol/uri.hpp"
#include "transport/quic/quic.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine::net_optimize {

// A public STUN server, by name.
struct StunServerName {
  std::string host;
  std::uint16_t port = 3478;
};

// Two public servers of different operators. Configuration, not protocol: tests and
// deployments that must not leave the network replace or empty the list.
std::vector<StunServerName> default_public_stun_servers();

struct NatProbeConfig {
  // The port the engine's main socket is bound to: with the local address unreadable,
  // classification takes the unspecified address on this port.
  std::uint16_t bound_port = protocol::uri::kDefaultDirectPort;
  std::vector<StunServerName> public_servers = default_public_stun_servers();
  std::chrono::milliseconds public_resolve_timeout{350};
  std::chrono::milliseconds public_stun_timeout{450};
  Resolver resolve = system_resolver();
};

// One STUN server's view: the server's IP address and the address it saw.
struct StunObservation {
  IpAddress server_ip;
  UdpEndpoint mapped;
  friend bool operator==(const StunObservation&, const StunObservation&) = default;
};

struct NatClassification {
  protocol::NatType nat_type = protocol::NatType::Unknown;
  std::vector<std::uint16_t> observed_ports;
  friend bool operator==(const NatClassification&, const NatClassification&) = default;
};

struct NatProbeOutcome {
  std::vector<UdpEndpoint> reflexive_addrs;
  protocol::NatType nat_type = protocol::NatType::Unknown;
  std::vector<std::uint16_t> observed_ports;
  std::optional<UdpEndpoint> first_reflexive;
};

// Not unspecified, port not 0, and (unless loopback answers are allowed) not loopback or an
// unroutable virtual IPv4 address.
bool is_valid_reflexive_candidate(const UdpEndpoint& addr, bool allow_loopback);
void push_unique_reflexive(std::vector<UdpEndpoint>& list, const UdpEndpoint& addr,
                           bool allow_loopback);
// One observation per server IP address: the first recorded wins.
void record_distinct_server_obs(std::vector<StunObservation>& obs, const IpAddress& server_ip,
                                const UdpEndpoint& mapped);
NatClassification classify_multi_stun_observations(const std::optional<UdpEndpoint>& local,
                                                   std::span<const StunObservation> obs);

// Which resolved address of a public STUN server is probed: the first public IPv4 address, else
// the first global-looking IPv6 address or (without a bypass socket) virtual IPv4 address.
std::optional<UdpEndpoint> choose_public_stun_target(std::span<const UdpEndpoint> resolved,
                                                     bool bypass);

// One public server through `handle`: resolution bounded by 350 ms, the exchange by 450 ms.
base::Task<std::optional<transport::StunProbeResult>> probe_named_domestic_stun(
    std::string host, std::uint16_t port, transport::MuxUdpHandle handle, bool bypass,
    NatProbeConfig config = {});

// The hub's STUN answer through the main socket (and the bypass socket when given) and, when
// allowed, the public servers' answers through the bypass socket if any, else the main one; all
// at once. Never fails: what did not answer contributes nothing. Await it on a strand.
// The local address classification compares with: the socket's own, else the unspecified
// address on the engine's bound port.
UdpEndpoint classification_local_addr(const std::optional<UdpEndpoint>& read,
                                      std::uint16_t bound_port);

base::Task<NatProbeOutcome> probe_domestic_stun_and_classify(
    transport::MuxUdpHandle main, std::optional<transport::MuxUdpHandle> bypass,
    UdpEndpoint hub_stun, std::chrono::nanoseconds timeout, bool allow_external_stun,
    NatProbeConfig config = {});

// --- routable IPv6 addresses

// One interface address as the system lists it.
struct InterfaceAddr {
  std::string name;
  unsigned flags = 0;                // IFF_*
  boost::asio::ip::address_v6 addr;  // with its scope id
};

// 0 for en0; 1 for en*, eth*, wl*; 2 for the rest.
int interface_rank(std::string_view name);
// Tunnels, bridges, containers, VPNs and loopback.
bool is_excluded_interface(std::string_view name);
// The routable addresses of up, running, non-loopback, non-point-to-point, non-excluded
// interfaces with scope 0, best interface first, each address once.
std::vector<boost::asio::ip::address_v6> select_global_ipv6(std::span<const InterfaceAddr> addrs);
// The same on the system's interface list; empty when it cannot be read.
std::vector<boost::asio::ip::address_v6> enumerate_global_ipv6_addrs();

// --- physical-interface bypass

struct LanInterface {
  boost::asio::ip::address_v4 addr;
  std::optional<unsigned> if_index;
};

struct NicBypass {
  transport::KeloBeamEndpoint endpoint;
  transport::MuxUdpHandle handle;
  UdpEndpoint lan_addr;  // the chosen LAN address with the bypass socket's port
};

// The local IPv4 address the system would send from towards `target` (a UDP connect: nothing is
// sent); nothing when there is no route.
std::optional<boost::asio::ip::address_v4> route_probe_local_addr(const UdpEndpoint& target);

struct BypassOptions {
  // Where the default route's source address is learnt.
  std::function<std::optional<boost::asio::ip::address_v4>()> route_probe = [] {
    return route_probe_local_addr(UdpEndpoint(boost::asio::ip::make_address_v4("8.8.8.8"), 80));
  };
};

// A second QUIC endpoint whose traffic leaves through the first private LAN interface, when the
// default route goes elsewhere: bound to the device (SO_BINDTODEVICE). Nothing when no bypass is
// needed or the socket cannot be bound to the device (a warning is logged then).
std::optional<NicBypass> try_bind_physical_nic_bypass(
    std::shared_ptr<const crypto::IdentityKeypair> identity, std::span<const LanInterface> lan,
    const boost::asio::any_io_executor& ex, BypassOptions options = {});

}  // namespace tarnwick::engine::net_optimize
