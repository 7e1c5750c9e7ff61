// The host's video pump and sender. The pump paces and runs one blocking capture job at a time;
// the sender puts each frame on the session's current connection. Between them is a queue of one
// frame: the pump waits while the sender still holds an unsent frame, so capture follows the link
// and only the newest picture is ever in flight.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/session/live_loops.hpp"
#include "media/capture.hpp"
#include "media/codec.hpp"
#include "transport/session/async_queue.hpp"

namespace tarnwick::engine::live {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds frame_interval(std::uint32_t fps) {
  return std::chrono::milliseconds(1000 / std::max(fps, kMinCaptureFps));
}

void CapturePacer::started(Clock::time_point at, std::chrono::milliseconds interval) {
  interval_ = interval;
  // A turn that starts up to half an interval late (its timer or thread woke late, as on a busy
  // machine) keeps the turns after it where they were due: such delays would otherwise add up,
  // every turn, and lower the rate below the preset's. A later one starts the count anew, so no
  // burst of turns catches up.
  next_ = at < next_ + interval / 2 ? next_ + interval : at + interval;
}

namespace {

struct HandOver {
  protocol::VideoFrameMeta meta;
  base::SharedBytes bytes;
};
using HandOverQueue = transport::BoundedQueue<HandOver>;

struct JobResult {
  base::Bytes payload;
  std::vector<protocol::DirtyRect> dirty_rects;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_keyframe = false;
  bool whole_jpeg = false;
};

// The capturer and the encoder, shared with the blocking job. The encoder is told where a picture
// can have changed only when it saw the capturer's picture before.
struct EncoderState {
  std::mutex mutex;
  media::LiveCapturer capturer;
  media::IncrementalJpegEncoder encoder;
  std::uint64_t encoded_picture = 0;
};

struct JobArgs {
  std::uint64_t tick = 0;
  std::uint32_t display_id = 0;
  std::uint32_t max_width = 0;
  std::uint8_t quality = 0;
  std::uint32_t keyframe_interval = 0;
  bool force_keyframe = false;
  bool headless_test = false;
};

std::optional<JobResult> diagnostic_frame(std::uint64_t tick, bool diagnostic_mode) {
  auto pic = media::live_capture::render_diagnostic_jpeg(kDiagnosticWidth, kDiagnosticHeight, tick,
                                                         diagnostic_mode);
  if (!pic) return std::nullopt;
  JobResult r;
  r.payload = std::move(pic->jpeg);
  r.width = pic->width;
  r.height = pic->height;
  r.is_keyframe = true;
  r.whole_jpeg = true;
  return r;
}

// Runs on the blocking pool. Failures send nothing this tick.
std::optional<JobResult> capture_job(const JobArgs& a, media::ScreenSource* screen,
                                     const std::shared_ptr<EncoderState>& state,
                                     HostVideoCounters& counters) {
  if (a.headless_test || screen == nullptr) return diagnostic_frame(a.tick, true);
  std::lock_guard lock(state->mutex);
  // The encoder's copy of the last keyframe is made now, after that frame went out, and before
  // the capturer draws over it.
  state->encoder.keep_reference();
  auto pic =
      state->capturer.capture(*screen, media::CaptureToolConfig{}, a.display_id, a.max_width);
  if (!pic) {
    if (pic.error().kind() == media::MediaError::Kind::permission_denied) {
      return diagnostic_frame(a.tick, false);
    }
    ++counters.failed;
    return std::nullopt;
  }
  const bool follows = state->encoded_picture + 1 == pic->number;
  state->encoded_picture = pic->number;
  auto encoded = state->encoder.encode_rgb_frame(pic->width, pic->height, pic->rgb, a.quality,
                                                 a.force_keyframe, a.keyframe_interval,
                                                 follows ? pic->changed : nullptr, true);
  if (!encoded || !*encoded) {
    ++(encoded ? counters.unchanged : counters.failed);
    return std::nullopt;
  }
  JobResult r;
  r.payload = std::move((*encoded)->payload);
  r.dirty_rects = std::move((*encoded)->dirty_rects);
  r.width = (*encoded)->width;
  r.height = (*encoded)->height;
  r.is_keyframe = (*encoded)->is_keyframe;
  return r;
}

std::uint64_t unix_micros_now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(us, 1);
}

bool is_relayed(protocol::ConnectionPath path) {
  return path == protocol::ConnectionPath::RelayQuic ||
         path == protocol::ConnectionPath::RelayTcp443;
}

base::Task<void> run_host_video_sender(std::shared_ptr<HandOverQueue> queue,
                                       std::shared_ptr<InboundSession> session,
                                       base::Watch<bool> stop,
                                       std::shared_ptr<std::atomic<bool>> sender_stopped) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t seen = stop.version();
  for (;;) {
    if (stop.get()) break;
    auto next = co_await (stop.changed(seen) || queue->pop());
    if (next.index() == 0) {
      const auto& v = std::get<0>(next);
      if (!v || *v) break;
      continue;
    }
    auto item = std::move(std::get<1>(next));
    if (!item) break;  // the pump is gone
    ConnectionPtr conn = session->current_connection();
    if (!conn) break;
    auto sent = co_await conn->send_video_frame(std::move(item->meta), std::move(item->bytes));
    if (!sent && session->current_connection() == conn) {
      base::logger(std::string(kEngineLogger))
          ->debug("video send failed, video stops: {}", sent.error().message());
      sender_stopped->store(true);
      break;
    }
  }
  // Frees a pump waiting for room.
  queue->close();
}

}  // namespace

base::Task<void> run_host_video_pump(EnginePtr self, std::shared_ptr<InboundSession> session,
                                     std::uint32_t display_id) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::make_shared<EncoderState>();
  auto queue = std::make_shared<HandOverQueue>(1);
  auto sender_stopped = std::make_shared<std::atomic<bool>>(false);
  base::Watch<bool> stop = session->stop;
  asio::co_spawn(asio::make_strand(self->executor),
                 run_host_video_sender(queue, session, stop, sender_stopped), asio::detached);

  const bool headless_test = self->config.headless_test_mode;
  media::ScreenSource* screen = self->screen.get();
  const std::shared_ptr<HostVideoCounters> counters = session->video_counters;
  std::uint64_t frame_counter = 0;
  std::optional<std::uint64_t> last_keyframe;
  Clock::time_point last_frame_at = Clock::now() - std::chrono::seconds(10);
  CapturePacer pacer(Clock::now());
  std::uint64_t seen = stop.version();
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    if (stop.get() || sender_stopped->load()) break;
    ConnectionPtr conn = session->current_connection();
    if (!conn) break;
    const protocol::QualityPreset preset = session->preset->get();
    const float rtt_ms = conn->stats().rtt_ms;
    const float loss = conn->refresh_closed_loop_loss();
    const auto params = media::live_capture::relay_aware_capture_params(
        preset, is_relayed(conn->path()), rtt_ms, loss);
    const auto interval = frame_interval(params.fps);
    const Clock::time_point capture_start = Clock::now();
    pacer.started(capture_start, interval);

    const bool requested = session->keyframe_request->exchange(false);
    const bool idle = std::chrono::duration_cast<std::chrono::seconds>(
                          capture_start - last_frame_at) >= kKeyframeAfterIdle;
    JobArgs args{.tick = frame_counter,
                 .display_id = display_id,
                 .max_width = params.max_width,
                 .quality = params.jpeg_quality,
                 .keyframe_interval = params.keyframe_interval,
                 .force_keyframe = requested || frame_counter == 0 || idle,
                 .headless_test = headless_test};
    auto job = [args, screen, state, counters]() -> std::optional<JobResult> {
      ++counters->captures;
      try {
        return capture_job(args, screen, state, *counters);
      } catch (...) {
        ++counters->failed;
        return std::nullopt;
      }
    };
    std::optional<JobResult> result = co_await base::spawn_blocking(std::move(job));
    if (result) {
      last_frame_at = Clock::now();
      if (result->is_keyframe) last_keyframe = frame_counter;
      protocol::VideoFrameMeta meta;
      meta.frame_id = frame_counter;
      meta.capture_ts_us = result->whole_jpeg ? 0 : unix_micros_now();
      meta.display_id = display_id;
      meta.width = result->width;
      meta.height = result->height;
      meta.codec = protocol::CodecKind::KeloTile;
      meta.pixel_format = protocol::PixelFormat::Rgba8;
      meta.is_keyframe = result->is_keyframe;
      meta.is_ltr_reference = result->is_keyframe;
      if (!result->is_keyframe) meta.reference_frame_id = last_keyframe;
      meta.dirty_rects = std::move(result->dirty_rects);
      HandOver item{std::move(meta), base::SharedBytes(std::move(result->payload))};
      if (!queue->try_push(item)) {
        // The sender still holds the frame before: the link is slower than the pacing.
        auto pushed = co_await (stop.changed(seen) || queue->push(std::move(item)));
        if (pushed.index() == 0) {
          const auto& v = std::get<0>(pushed);
          if (!v || *v) break;
          // A change to false: the frame was not handed over; capture again.
          continue;
        }
        if (!std::get<1>(pushed)) break;  // the sender is gone
        ++counters->sender_busy;
      }
      ++counters->handed_over;
      ++frame_counter;
    }

    // Pacing: the rest of the interval, cut short by a wake (at most one turn ahead).
    for (;;) {
      const auto now = Clock::now();
      if (now >= pacer.next_regular()) break;
      timer.expires_at(pacer.next_regular());
      auto woke = co_await (timer.async_wait(asio::use_awaitable) ||
                            session->video_wake.notified() || stop.changed(seen));
      if (woke.index() == 0) break;
      if (woke.index() == 2) {
        const auto& v = std::get<2>(woke);
        if (!v || *v) {
          queue->close();
          co_return;
        }
        continue;
      }
      const auto earliest = pacer.earliest_woken();
      if (Clock::now() >= earliest) break;
      // Too early for another turn: hold the wake until one is due.
      timer.expires_at(earliest);
      auto held = co_await (timer.async_wait(asio::use_awaitable) || stop.changed(seen));
      if (held.index() == 1) {
        const auto& v = std::get<1>(held);
        if (!v || *v) {
          queue->close();
          co_return;
        }
        continue;
      }
      break;
    }
  }
  queue->close();
}

}  // namespace tarnwick::engine::live
