// The viewer's control loop (pings, loss reports, round trip, path notices, end of session) and
// its cursor loop.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <type_traits>

#include "engine/engine.hpp"
#include "engine/session/live_loops.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine::live {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs two coroutines for a viewer session: one trades control messages with the host and ends the
// session, the other stores cursor packets. Both wait at once on the stop watch, the
// connection-change signal and a receive on the current connection, and the control loop adds a
// ping timer. After a wake that does not end them, they return to the top and read the connection
// again, so a path switch needs no restart. Replies to pings feed the session's round trip and the
// connection's health tracker.
protocol::Pong make_loss_report(float rx_loss_pct, float burst_len) {
  // The burst length travels in hundredths in recv_us: 2.5 becomes 250, 0 is raised to 100, and
  // anything above 32 stays at 3200.
  const auto burst = std::clamp<std::uint64_t>(
      round_clamped(static_cast<double>(burst_len) * 100.0, 3200), 100, 3200);
  // A zero sent_us marks this Pong as a report and not as the echo of a ping. Loss is in
  // hundredths of a percent, so 1.25 becomes 125.
  return protocol::Pong{.seq = 0,
                        .sent_us = 0,
                        .recv_us = burst,
                        .loss_pct_x100 = static_cast<std::uint16_t>(
                            round_clamped(static_cast<double>(rx_loss_pct) * 100.0, 65535))};
}

// At or above the loss threshold a report follows each ping; below it only pings 4, 8, 12 and so
// on carry one.
bool loss_report_due(protocol::SessionMode mode, float rx_loss_pct, std::uint64_t seq) {
  if (mode != protocol::SessionMode::Control && mode != protocol::SessionMode::View) return false;
  return rx_loss_pct >= kLossReportEveryPingPct || seq % 4 == 0;
}

// With 20 ms stored and a 30 ms sample the result is 14 + 9 = 23 ms. The 0.2 floor keeps the
// stored value above 0.1, which stands for "no sample yet", so a very fast link does not restart
// the average.
float smoothed_rtt(float old_ms, float rtt_ms) {
  const float r = std::max(rtt_ms, 0.2F);
  if (old_ms <= 0.1F) return r;
  return 0.7F * old_ms + 0.3F * r;
}

namespace {

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Acts on one message from the host; false ends the session.
bool handle_viewer_control(OutboundSession& session, const ConnectionPtr& conn,
                           Clock::time_point start, protocol::ControlMsg& msg) {
  return std::visit(
      [&](auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::Pong>) {
          if (m.sent_us != 0) {
            const std::uint64_t now_us = micros_since(start);
            // A stamp later than now cannot come from our clock, and the unsigned subtraction
            // below would wrap to an enormous round trip.
            if (m.sent_us > now_us) return true;
            const auto rtt = std::chrono::microseconds(now_us - m.sent_us);
            conn->loss().health->with(
                [&](transport::NetworkHealthTracker& h) { h.record_rtt(rtt); });
            const float ms = std::chrono::duration<float, std::milli>(rtt).count();
            session.rtt_ms->write([&](float& v) { v = smoothed_rtt(v, ms); });
          } else {
            session.rtt_ms->set(conn->stats().rtt_ms);
          }
        } else if constexpr (std::is_same_v<M, protocol::PathUpgradeNotice>) {
          // The new path's value replaces the average instead of being blended with samples from
          // the old path.
          if (m.new_rtt_ms > 0) session.rtt_ms->set(m.new_rtt_ms);
        } else if constexpr (std::is_same_v<M, protocol::Disconnect>) {
          return false;
        }
        return true;
      },
      static_cast<protocol::ControlMsg::variant&>(msg));
}

}  // namespace

base::Task<void> run_viewer_control_loop(EnginePtr self, std::shared_ptr<OutboundSession> session) {
  using namespace asio::experimental::awaitable_operators;
  base::Watch<bool> stop = session->stop;
  // Taken before the loop first reads the value, so a stop sent in between still wakes the wait.
  std::uint64_t seen = stop.version();
  const Clock::time_point start = Clock::now();
  std::uint64_t seq = 1;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next_ping = start;
  ConnectionPtr conn = session->current_connection();
  for (;;) {
    if (stop.get()) break;
    if (auto now = session->current_connection(); now != conn) conn = std::move(now);
    if (!conn) break;
    // The deadline is absolute, so re-arming it after each received message does not push the next
    // ping back.
    timer.expires_at(next_ping);
    // The first operand to finish cancels the rest, and index() follows their order: 0 stop, 1
    // connection change, 2 ping tick, 3 message.
    auto next = co_await (stop.changed(seen) || session->conn_changed.notified() ||
                          timer.async_wait(asio::use_awaitable) || conn->recv_control());
    if (next.index() == 0) {
      const auto& v = std::get<0>(next);
      if (!v || *v) break;
      continue;
    }
    if (next.index() == 1) continue;
    if (next.index() == 2) {
      // A late tick fires once; the schedule does not try to catch up.
      next_ping = std::max(next_ping + kViewerPingInterval, Clock::now());
      // The stamp is at least 1, because a reply with sent_us 0 is read as carrying no stamp.
      const protocol::Ping ping{seq, std::max<std::uint64_t>(micros_since(start), 1)};
      auto sent = co_await conn->send_control(protocol::ControlMsg{ping});
      // A failed send ends the session only if this connection is still the current one; otherwise
      // the next round picks up its replacement.
      if (!sent && session->current_connection() == conn) break;
      if (sent) {
        const float loss = conn->observed_rx_loss_pct();
        if (loss_report_due(session->mode, loss, seq)) {
          const float burst = conn->loss().fec_reassembler->with(
              [](const transport::FecBlockReassembler& r) { return r.smoothed_burst_len(); });
          (void)co_await conn->send_control(protocol::ControlMsg{make_loss_report(loss, burst)});
        }
      }
      ++seq;
      continue;
    }
    auto msg = std::move(std::get<3>(next));
    if (!msg) {
      if (session->current_connection() == conn) break;
      continue;
    }
    if (!handle_viewer_control(*session, conn, start, *msg)) break;
  }
  // The session ends with this loop: it leaves the engine, its other tasks and its forwards
  // stop, and the application's waiters see that it is gone.
  const base::Uuid id = session->session_id;
  self->sessions().keep_ended_terminals(*session);
  (void)self->sessions().outbound().remove_if(
      [&](const base::Uuid& key, const std::shared_ptr<OutboundSession>& s) {
        // The pointer is compared as well as the id, so a different session stored under the same
        // id is left in place.
        return key == id && s == session;
      });
  end_outbound_session(*session);
}

base::Task<void> run_viewer_cursor_loop(EnginePtr self, std::shared_ptr<OutboundSession> session) {
  using namespace asio::experimental::awaitable_operators;
  (void)self;
  base::Watch<bool> stop = session->stop;
  std::uint64_t seen = stop.version();
  ConnectionPtr conn = session->current_connection();
  for (;;) {
    if (stop.get()) co_return;
    if (auto now = session->current_connection(); now != conn) conn = std::move(now);
    if (!conn) co_return;
    auto next = co_await (stop.changed(seen) || session->conn_changed.notified() ||
                          conn->recv_audio_cursor());
    if (next.index() == 0) {
      const auto& v = std::get<0>(next);
      if (!v || *v) co_return;
      continue;
    }
    if (next.index() == 1) continue;
    auto msg = std::move(std::get<2>(next));
    if (!msg) {
      if (session->current_connection() == conn) co_return;
      continue;
    }
    if (auto* cursor = std::get_if<protocol::CursorPacket>(&*msg)) {
      // The packet is stored before the count rises. wait_for_cursor_update reads them the other
      // way round, so a count it sees already has its packet in place.
      session.get()->latest_cursor->set(std::move(*cursor));
      // Reading and then sending is not one atomic step, so the count relies on this loop being
      // its only writer.
      session->cursor_stored.send(session->cursor_stored.get() + 1);
      session->cursor_ready.notify_waiters();
    }
  }
}

}  // namespace tarnwick::engine::live
