/*
 * Keeps the loss estimates of a connection and feeds them to the FEC controller. A handshake
 * sample seeds the state; afterwards refresh_closed_loop_loss turns the growth of the path's
 * packet counters into a smoothed figure, and report_peer_loss_and_burst adds what the peer
 * measured. Both estimates rise quickly and fall slowly, and the larger one is what a refresh
 * reports. The free functions do the arithmetic on plain state, while LossBookkeeping adds locking
 * and passes the results on.
 */
#include "transport/session/loss.hpp"

#include <algorithm>

namespace tarnwick::transport {

namespace {

constexpr float kSeedMinPct = 5.0F;
constexpr float kSeedMaxPct = 35.0F;

// Moves `smoothed` toward `value` with weight `up` when rising and `down` when falling.
void smooth_toward(float& smoothed, float value, float up, float down) {
  // With weights 0.5 and 0.12, going from 0 to 10 lands on 5, and a following 0 lowers that to
  // just 4.4.
  const float w = value >= smoothed ? up : down;
  smoothed += w * (value - smoothed);
}

}  // namespace

LossSeed seed_loss(std::optional<PathSample> handshake) {
  LossSeed seed;
  if (handshake && handshake->packets_lost > 0 && handshake->packets_sent > 0) {
    const float e = static_cast<float>(handshake->packets_lost) /
                    static_cast<float>(handshake->packets_sent) * 100.0F;
    // One packet lost of 100 is raised from 1 to 5 percent, and one of two is cut from 50 to 35.
    seed.state.closed_loop_loss_pct = std::clamp(e, kSeedMinPct, kSeedMaxPct);
    seed.state.peer_burst = 2.0F;
    // Storing the handshake's counts makes the first refresh measure later packets alone, so these
    // losses are not counted twice.
    seed.state.last_sent_packets = handshake->packets_sent;
    seed.state.last_lost_packets = handshake->packets_lost;
    seed.fec_loss_pct = seed.state.closed_loop_loss_pct;
    seed.fec_burst = 2.5F;
  }
  return seed;
}

LossRefresh refresh_loss(LossState& state, std::uint64_t packets_sent, std::uint64_t packets_lost) {
  // A counter below its last value yields 0; plain unsigned subtraction would wrap to a huge
  // number.
  const std::uint64_t ds =
      packets_sent > state.last_sent_packets ? packets_sent - state.last_sent_packets : 0;
  const std::uint64_t dl =
      packets_lost > state.last_lost_packets ? packets_lost - state.last_lost_packets : 0;
  LossRefresh r;
  // Too few packets since the last sample to say anything.
  if (dl > 1 || ds > 2) {
    // Losses can outnumber sends within one interval. Dividing by the larger keeps the sample
    // within 100 percent: 3 lost and 2 sent gives 100, not 150.
    const float sample = static_cast<float>(dl) / static_cast<float>(std::max(dl, ds)) * 100.0F;
    smooth_toward(state.closed_loop_loss_pct, sample, 0.5F, 0.12F);
    r.burst = dl <= 1 ? 1.5F : dl == 2 ? 2.5F : static_cast<float>(std::min<std::uint64_t>(dl, 5));
    // Moved on only when a sample was taken, so small steps add up across calls until there are
    // enough packets.
    state.last_sent_packets = packets_sent;
    state.last_lost_packets = packets_lost;
  }
  r.effective_pct = std::max(state.closed_loop_loss_pct, state.peer_loss_pct);
  r.peer_burst = state.peer_burst;
  return r;
}

std::pair<float, float> apply_peer_loss(LossState& state, float loss_pct, float burst) {
  loss_pct = std::clamp(loss_pct, 0.0F, 100.0F);
  burst = std::clamp(burst, 1.0F, 16.0F);
  smooth_toward(state.peer_loss_pct, loss_pct, 0.5F, 0.15F);
  smooth_toward(state.peer_burst, burst, 0.45F, 0.15F);
  // Returns the clamped report itself, not the smoothed values.
  return {loss_pct, burst};
}

std::shared_ptr<Locked<AdaptiveFecController>> LossBookkeeping::make_controller(
    const LossSeed& seed) {
  // Built just to read the default shard limit, which has to be passed explicitly after the custom
  // weights.
  const AdaptiveFecController defaults;
  return std::make_shared<Locked<AdaptiveFecController>>(seed.fec_loss_pct, seed.fec_burst, 0.45F,
                                                         0.12F, defaults.data_shard_limit());
}

LossBookkeeping::LossBookkeeping(std::optional<PathSample> handshake)
    : LossBookkeeping(seed_loss(handshake)) {}

LossBookkeeping::LossBookkeeping(const LossSeed& seed)
    : fec_controller(make_controller(seed)),
      fec_reassembler(std::make_shared<Locked<FecBlockReassembler>>()),
      health(std::make_shared<Locked<NetworkHealthTracker>>()),
      loss_(seed.state) {}

float LossBookkeeping::refresh_closed_loop_loss(std::optional<PathSample> path) {
  if (!path) return 0.0F;
  // One lock at a time: loss, then the reassembler, then the controller.
  const LossRefresh r = loss_.with(
      [&](LossState& s) { return refresh_loss(s, path->packets_sent, path->packets_lost); });
  const float reassembler_burst =
      fec_reassembler->with([](const FecBlockReassembler& f) { return f.smoothed_burst_len(); });
  fec_controller->with([&](AdaptiveFecController& c) {
    if (r.effective_pct >= kFecLossFloorPct) {
      c.observe_network(r.effective_pct, std::max({r.burst, r.peer_burst, reassembler_burst}));
    } else if (path->packets_sent >= 20 && c.smoothed_loss_pct() > 0.0F) {
      c.observe_network(0.0F, 1.0F);  // lets the controller settle back to no redundancy
    }
  });
  health->with([&](NetworkHealthTracker& h) { h.record_rtt(path->smoothed_rtt); });
  return r.effective_pct;
}

void LossBookkeeping::report_peer_loss_and_burst(float loss_pct, float burst) {
  const auto [loss, clamped_burst] =
      loss_.with([&](LossState& s) { return apply_peer_loss(s, loss_pct, burst); });
  // The loss state is already updated here, so even a report below the floor counts in the next
  // refresh.
  if (loss < kFecLossFloorPct) return;
  const float reassembler_burst =
      fec_reassembler->with([](const FecBlockReassembler& f) { return f.smoothed_burst_len(); });
  fec_controller->with([&](AdaptiveFecController& c) {
    c.observe_network(loss, std::max({reassembler_burst, clamped_burst, kDefaultPeerBurst}));
  });
}

float LossBookkeeping::observed_rx_loss_pct(std::optional<PathSample> path) const {
  if (!path) return 0.0F;
  const float reassembled =
      fec_reassembler->with([](const FecBlockReassembler& f) { return f.smoothed_loss_pct(); });
  // Covers the path's whole packet count, unlike the interval sample above; with fewer than four
  // packets sent, a single loss would weigh too much.
  const float cumulative = path->packets_sent < 4
                               ? 0.0F
                               : static_cast<float>(path->packets_lost) /
                                     static_cast<float>(path->packets_sent) * 100.0F;
  return std::clamp(std::max(reassembled, cumulative), 0.0F, 100.0F);
}

}  // namespace tarnwick::transport
