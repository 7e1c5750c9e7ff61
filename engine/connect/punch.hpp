#pragma once
// The hole-punch sender: passes over the peer's targets on one shared UDP socket, so that the
// NATs on both sides open a path before QUIC tries it.
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/async.hpp"
#include "engine/connect/candidates.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine::p2p {

inline constexpr std::chrono::milliseconds kPunchTargetGap{15};
inline constexpr std::chrono::milliseconds kMinPunchPassGap{60};
inline constexpr std::uint32_t kMaxPunchPasses = 10;
// Bound on the packets of one burst task, whatever the passes and targets.
inline constexpr std::size_t kMaxPunchPackets = 48;

// Sends `passes` passes (0 counts as 1, at most 10) of punch packets (flag clear) over `targets`,
// 15 ms apart within a pass and max(interval, 60 ms) between passes, at most 48 packets in all.
// Send errors are ignored. Ends after its last packet.
base::Task<void> send_punch_bursts(std::vector<UdpEndpoint> targets,
                                   std::chrono::milliseconds interval,
                                   transport::MuxUdpHandle handle, PunchToken token,
                                   std::uint32_t passes);

}  // namespace tarnwick::engine::p2p
