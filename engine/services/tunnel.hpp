#pragma once
// Host TCP tunnels: the host end of a channel-5 stream whose first message is `open_tunnel`. The
// host checks the session and its owner's policy, connects to the target and relays raw bytes
// both ways until both directions have ended.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "engine/error.hpp"
#include "engine/session/session.hpp"
#include "engine/sync.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "storage/db.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::engine {

struct TunnelTiming {
  // The name lookup of a target.
  std::chrono::milliseconds resolve{8000};
  // The connect to a target, over all of its addresses.
  std::chrono::milliseconds connect{8000};
};

inline constexpr std::uint64_t kMaxTunnelsPerSession = 64;
// Name lookups one session may have running at once; the host has kTunnelLookupThreads for all.
inline constexpr std::size_t kTunnelLookupsPerSession = 2;
inline constexpr std::size_t kTunnelLookupThreads = 16;

// A tunnel target's addresses as the system resolver gives them, or its error text.
struct TunnelLookupResult {
  std::vector<boost::asio::ip::tcp::endpoint> addrs;
  std::string error;  // empty on success
};
// Blocks for as long as the resolver takes.
using TunnelNameLookup =
    std::function<TunnelLookupResult(const std::string& host, std::uint16_t port)>;
inline constexpr std::size_t kTunnelRelayBuffer = 65'536;
inline constexpr std::int32_t kTunnelSendPriority = 45;

// The allow-list entries trimmed, blanks dropped, each checked; the LAN scope only with the
// owner's explicit confirmation. What set_inbound_tunnel_policy stores.
DaemonResult<std::vector<std::string>> checked_tunnel_policy(
    protocol::TunnelTargetScope scope, const std::vector<std::string>& allowlist,
    bool confirm_lan_bastion);

namespace live {

// getaddrinfo for a stream socket, every address it gives.
TunnelLookupResult system_tunnel_lookup(const std::string& host, std::uint16_t port);

// The scope's variant name ("LoopbackOnly", "LanSubnet", "AllowlistOnly").
std::string_view scope_name(protocol::TunnelTargetScope scope);

// What the tunnel branch of a channel-5 stream is given besides the stream.
struct HostTunnelContext {
  protocol::SessionMode mode = protocol::SessionMode::View;
  std::string peer_id;
  std::shared_ptr<const RwLock<protocol::TunnelTargetScope>> scope;
  std::shared_ptr<const RwLock<std::vector<std::string>>> allowlist;
  bool allow_lan_bastion = false;
  Counter open_tunnels;
  std::vector<std::uint16_t> management_ports;
  std::shared_ptr<storage::StorageDb> db;
  base::Watch<bool> session_stop{false};
  std::shared_ptr<LookupSlots> lookups = std::make_shared<LookupSlots>();
  TunnelNameLookup name_lookup;  // empty: the system resolver
  TunnelTiming timing;
};

// Serves one tunnel request: a refusal reply, or the reply and the relay until both directions
// end (or the session does).
base::Task<void> handle_host_tunnel(transport::ServiceStream stream, protocol::OpenTunnel request,
                                    HostTunnelContext ctx);

// The hint sent when a target refuses the connection, for a host running `os`.
std::string format_tunnel_refused_guidance(protocol::OsKind os, std::string_view host,
                                           std::uint16_t port);

// Bytes each way, counted when given.
struct RelayCounters {
  Counter socket_to_stream;
  Counter stream_to_socket;
};
// Copies both ways, each through its own buffer, until both directions have ended or `stop`
// turns true: an end of file, or a failure, of one direction is passed on as a half-close and
// leaves the other running. On a QUIC stream the socket's descriptor moves to the connection's
// thread for the copies (`sock` is left closed), and the copies end by themselves or by `stop`,
// not by cancelling this.
base::Task<void> relay_socket_and_stream(boost::asio::ip::tcp::socket& sock,
                                         transport::ServiceStream& stream, RelayCounters counters,
                                         base::Watch<bool> stop);

// The operating system this host reports in its hints.
protocol::OsKind host_os_kind();

}  // namespace live
}  // namespace tarnwick::engine
