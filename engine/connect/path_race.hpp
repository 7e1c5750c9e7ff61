#pragma once
// The viewer's path race: hole punching with direct QUIC connects, QUIC through the hub's UDP
// blind relay and TLS through its TCP-443 blind relay, side by side; the first connection wins.
// Every path pins the host's certificate, so a relay can carry the bytes but never stand in for
// the host.
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/session/session.hpp"
#include "transport/quic/tuning.hpp"

namespace tarnwick::engine {

inline constexpr std::size_t kRaceFastTargets = 6;
inline constexpr std::size_t kRaceOtherTargets = 8;
inline constexpr std::size_t kRaceChannelCapacity = 4;
inline constexpr std::string_view kRaceFailedText =
    "P2P 打洞、UDP 盲中继与 TLS-443 盲中继均未能在 14 秒内连通，请检查网络或防火墙策略";

// What the viewer knows of the host once the hub has answered.
struct PathRaceInputs {
  std::vector<UdpEndpoint> punch_targets;  // in order; IPv6 ones are dialled, never punched
  p2p::PunchToken punch_token{};
  std::string relay_session_token;  // empty: no relay attempt
  std::optional<UdpEndpoint> udp_relay_addr;
  std::optional<boost::asio::ip::tcp::endpoint> tcp_relay_addr;
  std::optional<std::string> wss_relay_url;
  std::optional<std::string> expected_fingerprint;  // pinned on every path
  bool skip_udp_relay = false;                      // the hub was reachable over TCP only
};

namespace live {

// The race's QUIC configuration: `base` with the server name taken from the hub's signal host
// when that host is a DNS name (not an IP literal, with a '.').
transport::KeloBeamConfig race_quic_config(transport::KeloBeamConfig base,
                                           const std::optional<ActiveP2pServer>& hub);

}  // namespace live

}  // namespace tarnwick::engine
