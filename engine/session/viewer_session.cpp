// The start of an outbound session's tasks: the control loop that owns its end, and the video and
// cursor loops beside it (viewer_control.cpp, viewer_video.cpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/engine.hpp"
#include "engine/session/session_tasks.hpp"

namespace tarnwick::engine::live {
namespace asio = boost::asio;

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

}  // namespace tarnwick::engine::live
