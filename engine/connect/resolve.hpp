#pragma once
// Name resolution for hub, relay and STUN addresses, and the checks on a relay address the hub
// reports.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/error.hpp"

namespace tarnwick::engine {

// The addresses of (host, port) in the resolver's order, or the resolver's error text.
using ResolveResult = base::Result<std::vector<UdpEndpoint>, std::string>;
using Resolver = std::function<base::Task<ResolveResult>(std::string host, std::uint16_t port)>;

// The system resolver (getaddrinfo on the blocking pool). A caller that stops waiting (time-out,
// cancellation) returns at once; the lookup finishes on its own.
Resolver system_resolver();

namespace p2p {

// An IPv4 socket address or a bracketed IPv6 one (after trimming), else host[:port] resolved;
// the first resolved address. Errors: Protocol for text that is no host:port, Ipc with
// "无法解析服务器地址 {host}:{port}: {reason}" or "服务器地址 {host}:{port} 无可用 IP".
base::Task<DaemonResult<UdpEndpoint>> resolve_socket_addr(std::string text,
                                                          std::uint16_t default_port,
                                                          Resolver resolve = system_resolver());

// The relay to use: the hub-reported one when it is the hub's or a configured relay's address,
// else the configured relay (the first resolved address of `configured`, default port 28417, or
// the hub's address on 28417). A reported 0.0.0.0:port keeps its port on the fallback's address.
// Never fails.
base::Task<UdpEndpoint> select_reported_relay_addrs(UdpEndpoint reported, UdpEndpoint hub_addr,
                                                    std::string configured,
                                                    Resolver resolve = system_resolver());

}  // namespace p2p
}  // namespace tarnwick::engine
