#pragma once
// Host TCP tunnels: the host end of a channel-5 stream whose first message is `open_tunnel`. The
// host checks the session and its owner's policy, connects to the target and relays raw bytes
// both ways until both directions have ended.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "engine/error.hpp"
#include "engine/session.hpp"
#include "engine/sync.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "storage/db.hpp"
#include "transport/service_stream.hpp"

namespace tarnwick::engine {

struct TunnelTiming {
  // The name lookup of a target.
  std::chrono::milliseconds resolve{8000};
  // The connect to a target, over all of its addresses.
  std::chrono::milliseconds connect{8000};
};

inline constexpr std::uint64_t kMaxTunnelsPerSession = 64;
inline constexpr std::size_t kTunnelRelayBuffer = 65'536;
inline constexpr std::int32_t kTunnelSendPriority = 45;

// The allow-list entries trimmed, blanks dropped, each checked; the LAN scope only with the
// owner's explicit confirmation. What set_inbound_tunnel_policy stores.
DaemonResult<std::vector<std::string>> checked_tunnel_policy(
    protocol::TunnelTargetScope scope, const std::vector<std::string>& allowlist,
    bool confirm_lan_bastion);

namespace live {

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
// Copies both ways, each through its own buffer, until both directions have ended: an end of
// file is passed on as a half-close, a failure of one direction closes the socket and so ends the
// other. Cancelling it (a race) drops nothing but the copies in flight.
base::Task<void> relay_socket_and_stream(boost::asio::ip::tcp::socket& sock,
                                         transport::ServiceStream& stream, RelayCounters counters);

// The operating system this host reports in its hints.
protocol::OsKind host_os_kind();

}  // namespace live
}  // namespace tarnwick::engine
