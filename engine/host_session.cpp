// The tasks of one admitted inbound session: its start, the control loop that owns its end, and
// the video pump and cursor loop beside it.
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

// Ends when the session's stop watch holds true.
base::Task<void> until_stopped(std::shared_ptr<InboundSession> session) {
  base::Watch<bool> stop = session->stop;
  (void)co_await stop.wait_for(is_true);
}

}  // namespace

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

// The capture, encoding and sending of frames belong to the video pipeline; until it is part of
// the engine the pump holds its place in the session and ends with it.
base::Task<void> run_host_video_pump(EnginePtr self, std::shared_ptr<InboundSession> session,
                                     std::uint32_t display_id) {
  (void)self;
  (void)display_id;
  co_await until_stopped(std::move(session));
}

// Pointer reports belong to the cursor work; until then the loop ends with the session.
base::Task<void> run_host_cursor_audio_loop(EnginePtr self, std::shared_ptr<InboundSession> session,
                                            std::vector<protocol::DisplayInfo> displays) {
  (void)self;
  (void)displays;
  co_await until_stopped(std::move(session));
}

base::Task<void> run_host_control_loop(EnginePtr self, std::shared_ptr<InboundSession> session,
                                       HostSessionInput& input,
                                       std::vector<protocol::DisplayInfo> displays) {
  using namespace asio::experimental::awaitable_operators;
  (void)self;
  (void)input;
  (void)displays;
  base::Watch<bool> stop = session->stop;
  for (;;) {
    if (stop.get()) co_return;
    ConnectionPtr conn = session->current_connection();
    if (!conn) co_return;
    auto next = co_await (stop.wait_for(is_true) || session->conn_changed.notified() ||
                          conn->recv_control());
    if (next.index() == 0) co_return;  // stopped (or the watch closed)
    if (next.index() == 1) continue;   // an upgrade replaced the connection
    auto& received = std::get<2>(next);
    if (!received) {
      // A late failure of a replaced connection does not end the session.
      if (session->current_connection() == conn) co_return;
      continue;
    }
    if (std::holds_alternative<protocol::Disconnect>(*received)) co_return;
    // Input, quality, keyframe and ping handling join here with the host control work.
  }
}

}  // namespace tarnwick::engine::live
