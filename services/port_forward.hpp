#pragma once
// Which targets a host may open tunnels to, and which local forward rules may be bound. Pure and
// synchronous: callers resolve names and connect. Every address is judged after IPv4-mapped IPv6
// is reduced to IPv4, so ::ffff:169.254.169.254 cannot slip past the IPv4 deny list.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/port_forward.hpp"
#include "services/error.hpp"

namespace tarnwick::services::port_forward {

using IpAddress = boost::asio::ip::address;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// ::ffff:a.b.c.d → a.b.c.d; anything else unchanged.
IpAddress canonicalize_ip(const IpAddress& ip);
// Fixed deny ranges: unspecified, broadcast, multicast, link-local, cloud metadata, and the IPv6
// forms that embed an IPv4 address. Loopback is not denied here.
bool is_forbidden_tunnel_ip(const IpAddress& ip);
// Loopback and private ranges (RFC 1918, shared CGNAT space, ULA); never a forbidden address.
bool is_lan_subnet_ip(const IpAddress& ip);
// "localhost", 127.x.y.z or exactly ::1, with brackets and white space tolerated. Mapped forms
// are not loopback here: a bind host is taken literally.
bool is_loopback_host(std::string_view host);

struct IpNetwork {
  IpAddress network;  // host bits cleared
  unsigned prefix = 0;
  bool operator==(const IpNetwork&) const = default;
};

// One parsed allow-list entry: `port` nullopt means any port.
struct AllowlistRule {
  std::variant<IpAddress, IpNetwork, std::string> target;  // exact address, network, host name
  std::optional<std::uint16_t> port;
  bool operator==(const AllowlistRule&) const = default;
};

// The owner-facing message of the first problem, or the parsed rule.
base::Result<AllowlistRule, std::string> parse_allowlist_entry(std::string_view entry);
base::Result<void, std::string> validate_allowlist_entry(std::string_view entry);

base::Result<void, ServiceError> validate_port_forward_rule(const protocol::PortForwardRule& rule);

// "[bind:]port:target:port" (IPv6 hosts in brackets; the bind host defaults to 127.0.0.1) as a
// checked local rule with a new id and the label "bind:port -> target:port".
ServiceResult<protocol::PortForwardRule> parse_local_forward_spec(std::string_view spec,
                                                                  protocol::ForwardProto proto,
                                                                  bool allow_lan_exposure);

struct TunnelRefusal {
  protocol::TunnelErrorCode code;
  std::string message;
};

// The addresses to try (canonicalised, first occurrence kept, resolution order), or the refusal of
// the first address that fails: deny list, own management ports on loopback, then the scope.
base::Result<std::vector<TcpEndpoint>, TunnelRefusal> validate_resolved_tunnel_addrs(
    protocol::TunnelTargetScope scope, const std::vector<std::string>& allowlist,
    std::string_view target_host, std::uint16_t target_port,
    const std::vector<TcpEndpoint>& resolved, const std::vector<std::uint16_t>& management_ports);

}  // namespace tarnwick::services::port_forward
