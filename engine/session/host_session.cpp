// The start of an admitted inbound session's tasks: the video pump and cursor loop
// (host_video.cpp, host_control.cpp) and the service-stream acceptor; the control loop that owns
// the session's end runs in the admitting task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/engine.hpp"
#include "engine/session/session_tasks.hpp"

namespace tarnwick::engine::live {
namespace asio = boost::asio;

void start_host_session_tasks(const EnginePtr& self, const HostServiceStreamContext& streams,
                              const std::vector<protocol::DisplayInfo>& displays) {
  const auto mode = streams.mode;
  const bool picture =
      mode == protocol::SessionMode::Control || mode == protocol::SessionMode::View;
  auto spawn = [&](base::Task<void> task) {
    asio::co_spawn(asio::make_strand(self->executor), std::move(task), asio::detached);
  };
  if (picture && !self->config.headless_host) {
    const std::uint32_t display_id = displays.empty() ? 0 : displays.front().id;
    spawn(run_host_video_pump(self, streams.session, display_id));
  }
  if (picture && !self->config.headless_test_mode && !self->config.headless_host) {
    spawn(run_host_cursor_audio_loop(self, streams.session, displays));
  }
  spawn(run_host_service_stream_acceptor(self, streams));
}

}  // namespace tarnwick::engine::live
