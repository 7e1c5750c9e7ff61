#pragma once
// Loss bookkeeping of a session connection: the send-side loss sampled from the path's cumulative
// packet counts, the loss and burst length the peer reports in its pongs, and what both feed into
// the forward error correction of outgoing video; plus the receive-side loss figure the engine
// reports back. A handful of float updates per call, run before every control and video send.
// Forms without path statistics (the TLS relay form) report no loss.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "transport/media/fec.hpp"
#include "transport/session/health.hpp"

namespace tarnwick::transport {

// A value behind its own short lock; never held across a wait.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// What the bookkeeping reads of the path: cumulative packet counts and the smoothed RTT.
struct PathSample {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  std::chrono::nanoseconds smoothed_rtt{};
};

struct LossState {
  std::uint64_t last_sent_packets = 0;
  std::uint64_t last_lost_packets = 0;
  float closed_loop_loss_pct = 0;
  float peer_loss_pct = 0;
  float peer_burst = 1.0F;
};

// Starting state from the handshake's packets, and the loss and burst the FEC controller starts
// with: a lossy handshake starts pessimistic (5 to 35 %), a clean one at zero.
struct LossSeed {
  LossState state;
  float fec_loss_pct = 0;
  float fec_burst = 1.0F;
};
LossSeed seed_loss(std::optional<PathSample> handshake);

struct LossRefresh {
  float effective_pct = 0;  // max(closed-loop loss, peer loss)
  float burst = 1.5F;       // burst length of this sample
  float peer_burst = 1.0F;
};
// Takes a sample from the packets sent and lost since the last one (when there are enough) and
// smooths it in: fast up, slow down.
LossRefresh refresh_loss(LossState& state, std::uint64_t packets_sent, std::uint64_t packets_lost);

// The peer's report, clamped to 0..100 % and a burst of 1..16, smoothed into the state; returns
// the clamped values.
std::pair<float, float> apply_peer_loss(LossState& state, float loss_pct, float burst);

class LossBookkeeping {
 public:
  // Loss below this does not steer the FEC controller.
  static constexpr float kFecLossFloorPct = 0.25F;
  static constexpr float kDefaultPeerBurst = 1.5F;

  // `handshake`: the path's figures at construction; nullopt on forms without them.
  explicit LossBookkeeping(std::optional<PathSample> handshake);

  // Effective loss in percent; 0 without path figures. Also feeds the FEC controller and the
  // health tracker's RTT.
  float refresh_closed_loop_loss(std::optional<PathSample> path);
  void report_peer_loss_and_burst(float loss_pct, float burst);
  void report_peer_loss_pct(float loss_pct) {
    report_peer_loss_and_burst(loss_pct, kDefaultPeerBurst);
  }
  // The larger of the reassembler's smoothed loss and the path's cumulative loss, 0..100; 0
  // without path figures.
  float observed_rx_loss_pct(std::optional<PathSample> path) const;

  LossState state() const {
    return loss_.with([](const LossState& s) { return s; });
  }

  // Shared with the video path, each behind its own lock.
  const std::shared_ptr<Locked<AdaptiveFecController>> fec_controller;
  const std::shared_ptr<Locked<FecBlockReassembler>> fec_reassembler;
  const std::shared_ptr<Locked<NetworkHealthTracker>> health;

 private:
  static std::shared_ptr<Locked<AdaptiveFecController>> make_controller(const LossSeed& seed);

  explicit LossBookkeeping(const LossSeed& seed);
  Locked<LossState> loss_;
};

}  // namespace tarnwick::transport
