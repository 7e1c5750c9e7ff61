// The tasks of one outbound session: its start, the control loop that owns its end, and the
// video and cursor loops beside it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "engine/engine.hpp"
#include "engine/session_tasks.hpp"

namespace tarnwick::engine::live {
namespace {

namespace asio = boost::asio;

bool is_true(bool v) { return v; }

base::Task<void> until_stopped(std::shared_ptr<OutboundSession> session) {
  base::Watch<bool> stop = session->stop;
  (void)co_await stop.wait_for(is_true);
}

}  // namespace

void start_viewer_session_tasks(const EnginePtr& self, std::shared_ptr<OutboundSession> session) {
  auto spawn = [&](base::Task<void> task) {
    asio::co_spawn(asio::make_strand(self->executor), std::move(task), asio::detached);
  };
  // Every session needs its control loop: it is what ends the session.
  if (session->mode == protocol::SessionMode::Control ||
      session->mode == protocol::SessionMode::View) {
    spawn(run_viewer_video_loop(self, session));
  }
  spawn(run_viewer_cursor_loop(self, session));
  spawn(run_viewer_control_loop(self, std::move(session)));
}

// Frame reassembly, decoding and the latest-frame slot belong to the viewer video work; until it
// is part of the engine the loop ends with the session.
base::Task<void> run_viewer_video_loop(EnginePtr self, std::shared_ptr<OutboundSession> session) {
  (void)self;
  co_await until_stopped(std::move(session));
}

// Keeping the host's newest cursor belongs to the viewer cursor work; until then the loop ends
// with the session.
base::Task<void> run_viewer_cursor_loop(EnginePtr self, std::shared_ptr<OutboundSession> session) {
  (void)self;
  co_await until_stopped(std::move(session));
}

base::Task<void> run_viewer_control_loop(EnginePtr self, std::shared_ptr<OutboundSession> session) {
  using namespace asio::experimental::awaitable_operators;
  base::Watch<bool> stop = session->stop;
  for (;;) {
    if (stop.get()) break;
    ConnectionPtr conn = session->current_connection();
    if (!conn) break;
    // Pings, loss reports and path-upgrade notices join here with the viewer control work.
    auto next = co_await (stop.wait_for(is_true) || session->conn_changed.notified() ||
                          conn->recv_control());
    if (next.index() == 0) break;
    if (next.index() == 1) continue;
    auto& received = std::get<2>(next);
    if (!received) {
      if (session->current_connection() == conn) break;
      continue;
    }
    if (std::holds_alternative<protocol::Disconnect>(*received)) break;
  }
  // The session leaves the engine; its other loops and the user interface's waiters follow.
  self->outbound_sessions.remove_if(
      [&](const base::Uuid& id, const std::shared_ptr<OutboundSession>& s) {
        return id == session->session_id && s == session;
      });
  session->stop.send(true);
  session->frame_ready.notify_waiters();
  session->cursor_ready.notify_waiters();
}

}  // namespace tarnwick::engine::live
