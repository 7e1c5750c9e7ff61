/*
 * Walks the targets pass by pass in one coroutine, pausing between sends, until the passes or the
 * packet budget run out.
 */
#include "engine/connect/punch.hpp"

#include <algorithm>

namespace tarnwick::engine::p2p {

base::Task<void> send_punch_bursts(std::vector<UdpEndpoint> targets,
                                   std::chrono::milliseconds interval,
                                   transport::MuxUdpHandle handle, PunchToken token,
                                   std::uint32_t passes) {
  if (targets.empty()) co_return;
  const std::uint32_t pass_count = passes == 0 ? 1 : std::min(passes, kMaxPunchPasses);
  const auto pass_gap = std::max(interval, kMinPunchPassGap);
  std::size_t sent = 0;
  for (std::uint32_t pass = 1; pass <= pass_count; ++pass) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The budget spans passes: 10 targets use it up after four passes and eight sends of the
      // fifth.
      if (sent >= kMaxPunchPackets) co_return;
      (void)co_await handle.send_punch(targets[i], token, false);
      ++sent;
      // Skipped after a pass's last target, where pass_gap alone applies.
      if (i + 1 < targets.size()) co_await base::sleep_for(kPunchTargetGap);
    }
    if (pass < pass_count && sent < kMaxPunchPackets) co_await base::sleep_for(pass_gap);
  }
}

}  // namespace tarnwick::engine::p2p
