// The host's control loop (the viewer's input, quality and keyframe requests, pings, farewell)
// and its cursor loop.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <type_traits>

#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/session/live_loops.hpp"
#include "transport/session/connection_quic.hpp"

namespace tarnwick::engine::live {

namespace asio = boost::asio;

// NaN, zero, negatives and minus infinity give 0; plus infinity gives `max`.
std::uint64_t round_clamped(double value, std::uint64_t max) {
  if (!std::isfinite(value) && value > 0) return max;
  // Written as a negation because NaN fails every comparison and so lands here too.
  if (!(value > 0)) return 0;
  const double r = std::round(value);  // halves away from zero
  // Checked before the cast, since converting a double that is out of the integer's range is
  // undefined behaviour.
  if (r >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(r);
}

// Loss travels as hundredths of a percent in 16 bits: 2.5 becomes 250, and 655.35 or more stays at
// 65535 instead of wrapping.
protocol::Pong pong_for_ping(const protocol::Ping& ping, float rx_loss_pct) {
  return protocol::Pong{.seq = ping.seq,
                        .sent_us = ping.sent_us,
                        .recv_us = ping.sent_us,
                        .loss_pct_x100 = static_cast<std::uint16_t>(
                            round_clamped(static_cast<double>(rx_loss_pct) * 100.0, 65535))};
}

void handle_host_input(LiveRemoteEngine& engine, HostSessionInput& input,
                       const std::vector<protocol::DisplayInfo>& displays,
                       protocol::InputEvent event) {
  // The guard comes first, so a refused event is neither translated, recorded nor injected.
  if (!input.guard.admit_input()) return;
  if (auto* key = std::get_if<protocol::KeyEvent>(&event)) {
    *key = input.translator.translate(*key);
  } else if (auto* mouse = std::get_if<protocol::MouseEvent>(&event)) {
    if (auto* move = std::get_if<protocol::MoveAbsolute>(mouse)) {
      // Id 0 or an id missing from `displays` is redirected to the session's default display;
      // other kinds of mouse event pass unchanged.
      const bool announced =
          move->display_id != 0 &&
          std::ranges::any_of(displays, [&](const auto& d) { return d.id == move->display_id; });
      if (!announced) move->display_id = input.default_display;
    }
  }
  // Recorded after translation and redirection, so tests see the same event the injector is given.
  if (engine.config.headless_test_mode) engine.record_input_event(event);
  if (input.injector) (void)input.injector->inject(event, displays);
}

// Peer text is untrusted, so just printable ASCII is kept, up to kMaxPeerReasonBytes: "bye\n"
// yields "what: bye", and text with nothing printable yields `what` alone.
std::string with_peer_text(std::string_view what, std::string_view peer_text) {
  std::string clean;
  for (const char c : peer_text) {
    if (clean.size() == kMaxPeerReasonBytes) break;
    // Bytes from 0x80 up fail one of the two tests whether char is signed or not.
    if (c >= 0x20 && c < 0x7f) clean += c;
  }
  if (clean.empty()) return std::string(what);
  return fmt::format("{}: {}", what, clean);
}

// Prefers the QUIC close reason, which tells a peer's close from a timeout or a reset; without
// one, the receive error's message is used.
std::string connection_end_reason(const transport::KeloBeamConnection& conn,
                                  const transport::TransportError& error) {
  using R = transport::QuicConnectionError::Reason;
  if (auto* quic = conn.quic_parts()) {
    if (const auto closed = quic->quic().close_reason()) {
      switch (closed->reason) {
        case R::application_closed:
          return with_peer_text(end_reason::kPeerClosed, closed->detail);
        case R::timed_out:
          return std::string(end_reason::kIdleTimeout);
        case R::reset:
          return std::string(end_reason::kStatelessReset);
        default:
          return with_peer_text(end_reason::kConnectionLost, closed->message());
      }
    }
  }
  return with_peer_text(end_reason::kConnectionLost, error.message());
}

namespace {

// Acts on one control message; false when the loop is to end.
bool handle_host_control(LiveRemoteEngine& engine, InboundSession& session, HostSessionInput& input,
                         const std::vector<protocol::DisplayInfo>& displays,
                         const ConnectionPtr& conn, protocol::ControlMsg msg,
                         std::optional<protocol::Pong>& reply) {
  // Message types without a branch here are ignored and the loop goes on.
  return std::visit(
      [&](auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::InputEvent>) {
          handle_host_input(engine, input, displays, std::move(m));
        } else if constexpr (std::is_same_v<M, protocol::SetQuality>) {
          // Preset and keyframe flag are set before the notify, so whoever wakes on video_wake
          // finds both in place.
          session.preset->set(m.preset);
          session.keyframe_request->store(true);
          session.video_wake.notify_one();
        } else if constexpr (std::is_same_v<M, protocol::RequestKeyframe>) {
          session.keyframe_request->store(true);
          session.video_wake.notify_one();
        } else if constexpr (std::is_same_v<M, protocol::Ping>) {
          // Handed back to the loop, because this visitor is not a coroutine and cannot await the
          // send.
          reply = pong_for_ping(m, conn->observed_rx_loss_pct());
        } else if constexpr (std::is_same_v<M, protocol::Disconnect>) {
          // The reason is noted here because the loop returns on false without noting one.
          session.note_end(with_peer_text(end_reason::kPeerDisconnect, m.reason));
          return false;
        }
        return true;
      },
      static_cast<protocol::ControlMsg::variant&>(msg));
}

}  // namespace

// `input` is held by reference across suspensions, so the caller must keep it alive until the task
// ends; `displays` is the task's own copy.
base::Task<void> run_host_control_loop(EnginePtr self, std::shared_ptr<InboundSession> session,
                                       HostSessionInput& input,
                                       std::vector<protocol::DisplayInfo> displays) {
  using namespace asio::experimental::awaitable_operators;
  base::Watch<bool> stop = session->stop;
  // Version is read before the value is tested below, so a stop that arrives in between still ends
  // the wait.
  std::uint64_t seen = stop.version();
  ConnectionPtr conn = session->current_connection();
  for (;;) {
    if (stop.get()) co_return;
    if (auto now = session->current_connection(); now != conn) conn = std::move(now);
    if (!conn) co_return;
    // The first to finish cancels the other two, and index() follows the operand order: stop,
    // connection change, message.
    auto next =
        co_await (stop.changed(seen) || session->conn_changed.notified() || conn->recv_control());
    if (next.index() == 0) {
      const auto& v = std::get<0>(next);
      // An empty result or a true value ends the loop; a change to false just resumes it.
      if (!v || *v) co_return;
      continue;
    }
    if (next.index() == 1) continue;  // re-read at the top
    auto msg = std::move(std::get<2>(next));
    if (!msg) {
      // An error ends the session only if this connection is still the current one. If it was
      // replaced meanwhile, the loop goes round and receives on the new one.
      if (session->current_connection() == conn) {
        session->note_end(connection_end_reason(*conn, msg.error()));
        co_return;
      }
      continue;
    }
    std::optional<protocol::Pong> reply;
    if (!handle_host_control(*self, *session, input, displays, conn, std::move(*msg), reply)) {
      co_return;
    }
    // Answers on the connection the ping came in on; a failed send is ignored here.
    if (reply) (void)co_await conn->send_control(protocol::ControlMsg{*reply});
  }
}

// ---- cursor ----

std::optional<protocol::DisplayInfo> cursor_display(const std::vector<protocol::DisplayInfo>& d) {
  auto it = std::ranges::find_if(d, [](const auto& x) { return x.is_primary; });
  if (it != d.end()) return *it;
  // Must precede front(), which is undefined on an empty vector.
  if (d.empty()) return std::nullopt;
  return d.front();
}

// Maps a pointer position to 0..1 within the display, dividing the pixel size by the scale. At
// width 3840, scale 2 and origin 0, x = 960 gives 960 / 1920 = 0.5.
std::pair<float, float> normalize_pointer(double x, double y,
                                          const protocol::DisplayInfo& display) {
  const double s = std::isfinite(display.scale_factor) && display.scale_factor > 0
                       ? static_cast<double>(display.scale_factor)
                       : 1.0;
  // The floor of 1 keeps a zero-sized display from causing a division by zero.
  const double w = std::max(static_cast<double>(display.width) / s, 1.0);
  const double h = std::max(static_cast<double>(display.height) / s, 1.0);
  // A pointer outside this display is pinned to its nearest edge.
  const double nx = std::clamp((x - display.origin_x) / w, 0.0, 1.0);
  const double ny = std::clamp((y - display.origin_y) / h, 0.0, 1.0);
  return {static_cast<float>(nx), static_cast<float>(ny)};
}

std::optional<protocol::CursorPacket> poll_host_cursor_packet(
    HostPointer& pointer, const std::vector<protocol::DisplayInfo>& displays) {
  const auto display = cursor_display(displays);
  // Tested before position(), so the pointer is not queried when there is no display to map it to.
  if (!display) return std::nullopt;
  const auto pos = pointer.position();
  if (!pos) return std::nullopt;
  const auto [nx, ny] = normalize_pointer(pos->first, pos->second, *display);
  protocol::CursorPacket p;
  p.cursor_id = 1;
  p.visible = true;
  p.norm_x = nx;
  p.norm_y = ny;
  return p;
}

base::Task<void> run_host_cursor_audio_loop(EnginePtr self, std::shared_ptr<InboundSession> session,
                                            std::vector<protocol::DisplayInfo> displays) {
  using namespace asio::experimental::awaitable_operators;
  (void)self;
  base::Watch<bool> stop = session->stop;
  std::uint64_t seen = stop.version();
  HostPointer pointer;
  // Position in steps of 1/2000 of the display, so tiny moves send nothing: 0.5 and 0.5001 both
  // round to 1000, while 0.5003 gives 1001.
  struct Sent {
    bool visible;
    std::uint64_t cursor_id;
    std::int64_t x;
    std::int64_t y;
    bool operator==(const Sent&) const = default;
  };
  std::optional<Sent> last;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.get()) co_return;
    timer.expires_at(deadline);
    auto next = co_await (timer.async_wait(asio::use_awaitable) || stop.changed(seen));
    if (next.index() == 1) {
      const auto& v = std::get<1>(next);
      if (!v || *v) co_return;
      // The deadline is untouched, so the interrupted tick still comes at its time.
      continue;
    }
    // Counted from the previous deadline rather than from now, so the time spent polling does not
    // add up as drift.
    deadline += kHostCursorInterval;
    auto packet = poll_host_cursor_packet(pointer, displays);
    if (!packet) continue;
    const Sent now{packet->visible, packet->cursor_id, std::llround(packet->norm_x * 2000.0),
                   std::llround(packet->norm_y * 2000.0)};
    if (last && *last == now) continue;
    last = now;
    if (ConnectionPtr conn = session->current_connection()) {
      (void)conn->send_audio_cursor(protocol::WireMessage{std::move(*packet)});
    }
  }
}

}  // namespace tarnwick::engine::live
