#include "transport/session/loss.hpp"

#include <gtest/gtest.h>

namespace tarnwick::transport {
namespace {

using namespace std::chrono_literals;

TEST(LossState, RefreshSamplesOnlyWhenEnoughPacketsPassed) {
  struct Step {
    std::uint64_t sent, lost;
    float closed_pct, burst;
    std::uint64_t stored_sent, stored_lost;
  };
  // Cumulative counts, one refresh each, on one state.
  const Step steps[] = {
      {2, 1, 0.0F, 1.5F, 0, 0},           // 1 lost of 2: no sample, nothing stored
      {40, 2, 2.5F, 2.5F, 40, 2},         // 2 of 40: 5 %, up with weight 0.5
      {50, 11, 46.25F, 5.0F, 50, 11},     // 9 of 10: 90 %, burst capped at 5
      {150, 11, 40.7F, 1.5F, 150, 11},    // 0 of 100: down with weight 0.12
      {100, 5, 40.7F, 1.5F, 150, 11},     // counts going backwards give no sample
      {158, 14, 40.316F, 3.0F, 158, 14},  // 3 of 8: 37.5 % is below, weight 0.12
  };
  LossState s;
  for (const auto& st : steps) {
    const LossRefresh r = refresh_loss(s, st.sent, st.lost);
    EXPECT_NEAR(s.closed_loop_loss_pct, st.closed_pct, 0.01) << st.sent;
    EXPECT_FLOAT_EQ(r.burst, st.burst) << st.sent;
    EXPECT_EQ(s.last_sent_packets, st.stored_sent) << st.sent;
    EXPECT_EQ(s.last_lost_packets, st.stored_lost) << st.sent;
    EXPECT_FLOAT_EQ(r.effective_pct, s.closed_loop_loss_pct);
  }
}

TEST(LossState, PeerReportsAreClampedAndSmoothed) {
  LossState s;
  auto [loss, burst] = apply_peer_loss(s, 150.0F, 0.5F);
  EXPECT_FLOAT_EQ(loss, 100.0F);
  EXPECT_FLOAT_EQ(burst, 1.0F);
  EXPECT_FLOAT_EQ(s.peer_loss_pct, 50.0F);  // up with weight 0.5
  EXPECT_FLOAT_EQ(s.peer_burst, 1.0F);
  apply_peer_loss(s, 10.0F, 40.0F);
  EXPECT_FLOAT_EQ(s.peer_loss_pct, 50.0F - 0.15F * 40.0F);  // down with weight 0.15
  EXPECT_FLOAT_EQ(s.peer_burst, 1.0F + 0.45F * 15.0F);      // burst capped at 16
  // The peer's loss wins when above the closed-loop figure.
  EXPECT_FLOAT_EQ(refresh_loss(s, 0, 0).effective_pct, s.peer_loss_pct);
}

TEST(LossSeed, HandshakeLossStartsWithinFiveToThirtyFivePercent) {
  struct Case {
    std::optional<PathSample> handshake;
    float pct, peer_burst, fec_burst;
  };
  const Case cases[] = {
      {PathSample{100, 1, {}}, 5.0F, 2.0F, 2.5F},
      {PathSample{100, 20, {}}, 20.0F, 2.0F, 2.5F},
      {PathSample{100, 50, {}}, 35.0F, 2.0F, 2.5F},
      {PathSample{100, 0, {}}, 0.0F, 1.0F, 1.0F},
      {std::nullopt, 0.0F, 1.0F, 1.0F},
  };
  for (const auto& c : cases) {
    LossBookkeeping book(c.handshake);
    const LossState s = book.state();
    EXPECT_FLOAT_EQ(s.closed_loop_loss_pct, c.pct);
    EXPECT_FLOAT_EQ(s.peer_burst, c.peer_burst);
    EXPECT_FLOAT_EQ(s.peer_loss_pct, 0.0F);
    EXPECT_EQ(s.last_sent_packets, c.pct > 0 ? 100u : 0u);
    book.fec_controller->with([&](const AdaptiveFecController& f) {
      EXPECT_FLOAT_EQ(f.smoothed_loss_pct(), c.pct);
      EXPECT_FLOAT_EQ(f.smoothed_burst_len(), c.fec_burst);
    });
  }
}

float controller_loss(const LossBookkeeping& b) {
  return b.fec_controller->with(
      [](const AdaptiveFecController& f) { return f.smoothed_loss_pct(); });
}

TEST(LossBookkeeping, FeedsTheFecControllerFromPathAndPeer) {
  LossBookkeeping book(PathSample{10, 0, 1ms});
  // Without path figures (the relay form) nothing moves.
  EXPECT_EQ(book.refresh_closed_loop_loss(std::nullopt), 0.0F);
  EXPECT_EQ(controller_loss(book), 0.0F);

  // 2 of 40 lost: effective 2.5 %, burst max(2.5, peer 1, reassembler 1) reaches the controller.
  EXPECT_FLOAT_EQ(book.refresh_closed_loop_loss(PathSample{40, 2, 30ms}), 2.5F);
  book.fec_controller->with([](const AdaptiveFecController& f) {
    EXPECT_FLOAT_EQ(f.smoothed_loss_pct(), 2.5F * 0.45F);
    EXPECT_FLOAT_EQ(f.smoothed_burst_len(), 1.0F + 0.45F * 1.5F);
  });
  book.health->with([](const NetworkHealthTracker& h) {
    EXPECT_NE(h.summary().smoothed_rtt_ms, 20.0F);  // the path's RTT was recorded
  });
}

TEST(LossBookkeeping, SmallLossesUpdateStateButNotTheControllerUntilItSettles) {
  LossBookkeeping book(std::nullopt);
  book.report_peer_loss_pct(0.2F);
  EXPECT_FLOAT_EQ(book.state().peer_loss_pct, 0.1F);
  EXPECT_EQ(controller_loss(book), 0.0F);

  book.report_peer_loss_and_burst(0.3F, 2.0F);
  const float raised = controller_loss(book);
  EXPECT_GT(raised, 0.0F);
  // Effective loss below 0.25 %: the controller is walked back toward zero, but only once the
  // path has sent 20 packets.
  EXPECT_LT(book.refresh_closed_loop_loss(PathSample{19, 0, 1ms}), 0.25F);
  EXPECT_FLOAT_EQ(controller_loss(book), raised);
  book.refresh_closed_loop_loss(PathSample{20, 0, 1ms});
  EXPECT_LT(controller_loss(book), raised);
}

TEST(LossBookkeeping, ObservedReceiveLoss) {
  LossBookkeeping book(std::nullopt);
  EXPECT_EQ(book.observed_rx_loss_pct(std::nullopt), 0.0F);
  EXPECT_EQ(book.observed_rx_loss_pct(PathSample{3, 3, {}}), 0.0F);  // too few packets
  EXPECT_FLOAT_EQ(book.observed_rx_loss_pct(PathSample{100, 7, {}}), 7.0F);
  EXPECT_FLOAT_EQ(book.observed_rx_loss_pct(PathSample{10, 30, {}}), 100.0F);
  book.fec_reassembler->with([](FecBlockReassembler& r) { r.record_block_loss(10, 5, 5); });
  EXPECT_GT(book.observed_rx_loss_pct(PathSample{100, 0, {}}), 0.0F);
}

}  // namespace
}  // namespace tarnwick::transport
