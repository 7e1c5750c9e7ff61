#pragma once
// The session commands (connects by code, unattended id and direct target, snapshot, disconnect, input, quality) and the viewport:
// the frame-ready and cursor-update event tasks of a session and raw frame polling.
#include <memory>
#include <string>

#include "app/lib/dispatcher.hpp"
#include "base/uuid.hpp"
#include "engine/session/live_loops.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}

namespace tarnwick::app {

void register_session_commands(Dispatcher& dispatcher);

// Starts the frame and cursor event tasks of a control or view session on `executor` (a strand
// each); nothing for other modes. The tasks end once the session has left the engine.
void spawn_session_viewport_events(const base::asio::any_io_executor& executor,
                                   std::shared_ptr<AppHandle> app,
                                   std::shared_ptr<engine::LiveRemoteEngine> engine,
                                   base::Uuid session_id, protocol::SessionMode mode);

// The reply of poll_latest_frame: frame id (u64), width and height (u16, clamped at 65535), all
// little-endian, then the JPEG; built in one allocation of the exact size.
std::string encode_polled_frame(const engine::PolledFrame& frame);

}  // namespace tarnwick::app
