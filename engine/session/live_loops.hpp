#pragma once
// The loops of a live session once it runs.
//
// Host (host_video.cpp, host_control.cpp): the video pump captures and encodes one frame at a
// time on the blocking pool and hands it to the video sender through a one-frame hand-over, so
// capture follows the link; the control loop injects the viewer's input and answers its quality,
// keyframe and ping messages; the cursor loop reports the pointer when it moved.
// Viewer (viewer_video.cpp, viewer_control.cpp): the video loop composes received frames into the
// session's LatestFrameSlot; the control loop pings, reports receive loss, tracks the round trip
// and owns the end of the session; the cursor loop keeps the host's newest cursor packet.
//
// Every loop follows a replaced connection (relay-to-direct move): it re-reads the session's
// connection when `conn_changed` wakes it and before each wait, and an error of a connection that
// is no longer the session's is dropped. Every loop ends once the session's stop watch holds true.
// The loops themselves are declared with the session's other tasks (session_tasks.hpp); the
// pieces here are their rules, exposed for tests and the benchmark.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_tasks.hpp"
#include "input/guard.hpp"
#include "input/injector.hpp"
#include "input/keymap.hpp"
#include "protocol/control.hpp"
#include "protocol/display.hpp"
#include "protocol/media.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

// What LiveRemoteEngine::poll_latest_frame hands out: a copy of the slot's picture.
struct PolledFrame {
  std::uint64_t frame_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes jpeg;
};

namespace live {

// ---- host video (host_video.cpp) ----
inline constexpr std::chrono::seconds kKeyframeAfterIdle{3};
inline constexpr std::uint32_t kMinCaptureFps = 5;
inline constexpr std::uint32_t kDiagnosticWidth = 960;
inline constexpr std::uint32_t kDiagnosticHeight = 540;

// 1000 ÷ max(fps, 5) milliseconds.
std::chrono::milliseconds frame_interval(std::uint32_t fps);

// When the pump may start its next capture. A capture normally starts one interval after the
// previous one was due (one that started less than half an interval late does not delay the ones
// after it); a wake (keyframe request, quality change) starts it at once, but an early start uses
// up the next interval's turn and at most one turn can be taken ahead, so a peer that floods
// requests cannot make the host capture and encode faster than its pacing.
class CapturePacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CapturePacer(Clock::time_point start) : next_(start) {}
  // Records a capture starting at `at` under `interval`.
  void started(Clock::time_point at, std::chrono::milliseconds interval);
  // The regular start of the next capture.
  Clock::time_point next_regular() const { return next_; }
  // The earliest a woken capture may start.
  Clock::time_point earliest_woken() const { return next_ - interval_; }

 private:
  Clock::time_point next_;
  Clock::duration interval_{};
};

// ---- host control and cursor (host_control.cpp) ----
inline constexpr std::chrono::milliseconds kHostCursorInterval{40};
inline constexpr std::size_t kMaxPeerReasonBytes = 64;

// "{what}: {text}" with the peer's text cut to printable ASCII and at most 64 bytes (it goes into
// the audit log); `what` alone when nothing is left of it.
std::string with_peer_text(std::string_view what, std::string_view peer_text);
// Why a session's connection ended under its control loop: the peer's close and its reason, an
// idle time-out, a stateless reset, or the error.
std::string connection_end_reason(const transport::KeloBeamConnection& conn,
                                  const transport::TransportError& error);

// One input event: dropped and counted outside control sessions, else translated, aimed at a
// display the host announced, recorded in headless test mode and injected.
void handle_host_input(LiveRemoteEngine& engine, HostSessionInput& input,
                       const std::vector<protocol::DisplayInfo>& displays,
                       protocol::InputEvent event);
// The pong a ping gets: its sent_us twice and the receive loss × 100 (rounded, 0..65535).
protocol::Pong pong_for_ping(const protocol::Ping& ping, float rx_loss_pct);
// Round half away from zero, clamped to 0..max; NaN and negatives give 0.
std::uint64_t round_clamped(double value, std::uint64_t max);

// The primary display, else the first; none for an empty list.
std::optional<protocol::DisplayInfo> cursor_display(const std::vector<protocol::DisplayInfo>& d);
// A global pointer position as fractions of `display` (its size in points is pixels ÷ scale).
std::pair<float, float> normalize_pointer(double x, double y, const protocol::DisplayInfo& display);

// The pointer of the X display in $DISPLAY, read with one round trip.
class HostPointer {
 public:
  HostPointer();
  ~HostPointer();
  HostPointer(const HostPointer&) = delete;
  HostPointer& operator=(const HostPointer&) = delete;
  // Global position in pixels; none without a display.
  std::optional<std::pair<double, double>> position();

 private:
  void* display_ = nullptr;  // Display*
};

// The cursor packet for the pointer's place on the cursor display; none without one.
std::optional<protocol::CursorPacket> poll_host_cursor_packet(
    HostPointer& pointer, const std::vector<protocol::DisplayInfo>& displays);

// ---- viewer video (viewer_video.cpp) ----
inline constexpr std::uint8_t kComposeQuality = 76;
inline constexpr std::chrono::milliseconds kStatsWindow{800};
inline constexpr float kMaxReportedFps = 120.0F;
inline constexpr std::string_view kStatusPictureNotice =
    "被控端 Linux 尚未取得「X 显示」访问权限；当前已显示状态画面，终端/文件/端口映射可正常使用。";

// The host's "capture not permitted" picture: a keyframe without dirty rectangles or time stamp.
bool is_status_picture(const protocol::VideoFrameMeta& meta);
// The id a host frame's picture has in the slot (and for poll_latest_frame): the host's + 1.
std::uint64_t picture_id(std::uint64_t host_frame_id);
// The slot's picture when it is newer than `last_frame_id`.
std::optional<PolledFrame> latest_frame_after(const LatestFrameSlot& slot,
                                              std::uint64_t last_frame_id);

// ---- viewer control and cursor (viewer_control.cpp) ----
inline constexpr std::chrono::milliseconds kViewerPingInterval{250};
inline constexpr float kLossReportEveryPingPct = 0.2F;

// The viewer's own pong that carries its receive loss and burst length to the host.
protocol::Pong make_loss_report(float rx_loss_pct, float burst_len);
// Whether the ping numbered `seq` is followed by a loss report.
bool loss_report_due(protocol::SessionMode mode, float rx_loss_pct, std::uint64_t seq);
// The session's round-trip figure after a measured `rtt_ms`.
float smoothed_rtt(float old_ms, float rtt_ms);

}  // namespace live
}  // namespace tarnwick::engine
