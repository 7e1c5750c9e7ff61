// The viewer's video loop: frames from the connection, composed into one picture, published in
// the session's latest-frame slot.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "engine/engine.hpp"
#include "engine/session/live_loops.hpp"
#include "media/codec.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine {

namespace live {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool is_status_picture(const protocol::VideoFrameMeta& meta) {
  return meta.is_ltr_reference && meta.dirty_rects.empty() && meta.capture_ts_us == 0;
}

std::uint64_t picture_id(std::uint64_t host_frame_id) {
  // The last id stays itself rather than wrapping to 0, which no caller would see as newer.
  return host_frame_id == std::numeric_limits<std::uint64_t>::max() ? host_frame_id
                                                                    : host_frame_id + 1;
}

std::optional<PolledFrame> latest_frame_after(const LatestFrameSlot& slot,
                                              std::uint64_t last_frame_id) {
  if (slot.jpeg.empty() || slot.frame_id <= last_frame_id) return std::nullopt;
  return PolledFrame{slot.frame_id, slot.width, slot.height, slot.jpeg};
}

namespace {

struct VideoStats {
  Clock::time_point window_start = Clock::now();
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;

  void maybe_publish(OutboundSession& session, Clock::time_point now) {
    const auto elapsed = now - window_start;
    if (elapsed < kStatsWindow) return;
    const double secs = std::chrono::duration<double>(elapsed).count();
    session.fps->set(std::min(static_cast<float>(frames / secs), kMaxReportedFps));
    session.bitrate_mbps->set(static_cast<float>(static_cast<double>(bytes) * 8.0 / (secs * 1e6)));
    window_start = now;
    frames = 0;
    bytes = 0;
  }
};

base::Task<void> ask_keyframe(const ConnectionPtr& conn, protocol::KeyframeReason reason,
                              std::optional<std::uint64_t> last_good) {
  (void)co_await conn->send_control(
      protocol::ControlMsg{protocol::RequestKeyframe{reason, last_good}});
}

// Stores a picture in the slot and tells the waiters.
void publish(OutboundSession& session, LatestFrameSlot next) {
  const bool status = next.status_picture;
  const std::uint64_t id = next.frame_id;
  // The old picture is freed outside the lock.
  LatestFrameSlot old = session.latest_frame->replace(std::move(next));
  session.frames_received->fetch_add(1);
  session.picture_stored.send(id);
  session.frame_ready.notify_waiters();
  session.permission_warning->set(status ? std::optional<std::string>(kStatusPictureNotice)
                                         : std::nullopt);
}

// Composes one frame; a frame that does not apply asks for a keyframe as often as the
// connection's health tracker allows. A keyframe is shown as it came before it is decoded into
// the picture later updates are pasted on, so that decoding a whole picture is not on its way to
// the screen; one that then fails to decode is followed by a keyframe request like any other
// failure, and the requested keyframe replaces it.
base::Task<void> process_frame(OutboundSession& session, media::IncrementalJpegCompositor& comp,
                               VideoStats& stats, const ConnectionPtr& conn,
                               protocol::VideoMessage video) {
  const auto& meta = video.meta;
  ViewerVideoCounters& counters = *session.video_counters;
  ++counters.frames_in;
  stats.bytes += video.encoded_bytes.size();
  const bool status = is_status_picture(meta);
  const auto key = media::IncrementalJpegCompositor::keyframe_size(video.encoded_bytes);
  if (key) {
    ++stats.frames;
    publish(session, LatestFrameSlot{base::to_bytes(video.encoded_bytes), picture_id(meta.frame_id),
                                     key->width, key->height, status});
  }
  auto composed = comp.apply_frame(meta.frame_id, meta.width, meta.height, video.encoded_bytes,
                                   kComposeQuality);
  if (composed && *composed) {
    if (!key) {
      ++stats.frames;
      auto& pic = **composed;
      publish(session, LatestFrameSlot{std::move(pic.jpeg), picture_id(meta.frame_id), pic.width,
                                       pic.height, status});
    }
  } else {
    ++counters.not_composed;
    const auto now = Clock::now();
    const bool ask = conn->loss().health->with([&](transport::NetworkHealthTracker& h) {
      if (!h.should_request_pli(now)) return false;
      h.record_pli_sent(now);
      return true;
    });
    if (ask) {
      ++counters.keyframe_requests;
      co_await ask_keyframe(conn, protocol::KeyframeReason::PacketLossPli, comp.last_frame_id());
    }
  }
  stats.maybe_publish(session, Clock::now());
}

}  // namespace

base::Task<void> run_viewer_video_loop(EnginePtr self, std::shared_ptr<OutboundSession> session) {
  using namespace asio::experimental::awaitable_operators;
  (void)self;
  base::Watch<bool> stop = session->stop;
  std::uint64_t seen = stop.version();
  media::IncrementalJpegCompositor comp;
  VideoStats stats;
  ConnectionPtr conn = session->current_connection();
  for (;;) {
    if (stop.get()) co_return;
    if (auto now = session->current_connection(); now != conn) {
      conn = std::move(now);
      if (!conn) co_return;
      // The new path starts from a keyframe.
      comp = media::IncrementalJpegCompositor{};
      co_await ask_keyframe(conn, protocol::KeyframeReason::PathMigration, std::nullopt);
      continue;
    }
    if (!conn) co_return;
    auto next = co_await (stop.changed(seen) || session->conn_changed.notified() ||
                          conn->recv_video_frame());
    if (next.index() == 0) {
      const auto& v = std::get<0>(next);
      if (!v || *v) co_return;
      continue;
    }
    if (next.index() == 1) continue;  // the connection is re-read at the top
    auto frame = std::move(std::get<2>(next));
    if (!frame) {
      if (session->current_connection() == conn) co_return;
      continue;
    }
    auto msg = protocol::WireMessage::from_wire_frame(*frame);
    if (!msg) continue;
    auto* video = std::get_if<protocol::VideoMessage>(&*msg);
    if (video == nullptr) continue;
    co_await process_frame(*session, comp, stats, conn, std::move(*video));
  }
}

}  // namespace live

std::optional<PolledFrame> LiveRemoteEngine::poll_latest_frame(const base::Uuid& session_id,
                                                               std::uint64_t last_frame_id) const {
  auto session = sessions().outbound().get(session_id);
  if (!session) return std::nullopt;
  return (*session)->latest_frame->read(
      [&](const LatestFrameSlot& slot) { return live::latest_frame_after(slot, last_frame_id); });
}

}  // namespace tarnwick::engine
