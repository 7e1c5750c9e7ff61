// Glass to glass on loopback under Xvfb (1920 × 1080): a change drawn on the host's screen until
// the composed picture that shows it is in the viewer's latest-frame slot, through the real host
// video pump, QUIC session and viewer video loop.
//
// Each case runs on Ultra120 (full 1920 width) and on the default Balanced60, and is measured
// twice: "total" as a user sees it (the change, drawn at a random point of the pump's interval,
// waits for its next paced capture), and "pipeline" with the pump woken right after drawing, so
// capture starts at once: capture, encoding, sending, receiving and composing. "wait_ms" is the
// difference of the medians: what pacing adds. Goals: pipeline within one 60 Hz frame (16 ms) for
// a full-screen change and at most 5 ms for one changed tile. Beside them, in the same run,
// capture + encode alone of the same changes ("ratio" = pipeline ÷ capture+encode), and frames per
// second while the whole screen keeps changing. The goals are bounds: a pipeline median over its
// goal fails the run; in the brief CI run (a Debug build on a busy machine) the bound is the goal
// plus three times capture + encode of the same run, which the build and the load slow alike, plus
// 2 s for the threads' turns on the busy cores (the brief run's median is of two changes, and one
// stall of up to 0.8 s seen on a loaded 2-core machine is its whole figure): a change arrives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/uuid.hpp"
#include "bench/bounds.hpp"
#include "bench/stats.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/session/live_loops.hpp"
#include "media/capture.hpp"
#include "media/codec.hpp"
#include "media/x11_screen.hpp"
#include "storage/db.hpp"
#include "tests/support/xvfb.hpp"
#include "transport/media/video.hpp"
#include "transport/session/connection.hpp"
#include "transport/udp/udp.hpp"

// Last: Xlib's macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using tarnwick::bench::percentile;

using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kW = 1920, kH = 1080;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Draws on the root window: two prepared full-screen pictures (a desktop-like one and its
// inverse), and single tiles.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    for (int v = 0; v < 2; ++v) pix_[v] = desktop(kW, v == 1);
    full(0);
  }
  ~Painter() {
    if (dpy_ == nullptr) return;
    XFreePixmap(dpy_, pix_[0]);
    XFreePixmap(dpy_, pix_[1]);
    if (wide_ != 0) XFreePixmap(dpy_, wide_);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // The whole screen becomes picture v; returns once the server has drawn it.
  void full(int v) {
    XCopyArea(dpy_, pix_[v & 1], root_, gc_, 0, 0, kW, kH, 0, 0);
    XSync(dpy_, False);
  }
  // The whole screen scrolls sideways by 7 more pixels, in a picture 1000 pixels wider than the
  // screen: each of 1000 steps in turn is a picture of its own. (Two pictures in turn would show
  // a capture that follows an even number of them nothing new.)
  void scroll(int step) {
    if (wide_ == 0) wide_ = desktop(kW + kScroll, false);
    XCopyArea(dpy_, wide_, root_, gc_, (step * 7) % kScroll, 0, kW, kH, 0, 0);
    XSync(dpy_, False);
  }
  // One 64 × 64 tile in the middle of the screen gets a new shade.
  void tile() {
    shade_ = (shade_ + 37) & 0xFF;
    XSetForeground(dpy_, gc_, (shade_ << 16) | (shade_ << 8) | (255 - shade_));
    XFillRectangle(dpy_, root_, gc_, 960, 512, 64, 64);
    XSync(dpy_, False);
  }

 private:
  static constexpr int kScroll = 1000;

  // A desktop-like picture (a window of text-like specks on a gradient), or its inverse.
  Pixmap desktop(int width, bool inverse) {
    Pixmap pix = XCreatePixmap(dpy_, root_, width, kH, 24);
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                               static_cast<char*>(std::malloc(std::size_t(width) * kH * 4)), width,
                               kH, 32, 0);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long r = x * 255 / width, g = y * 255 / kH, b = 160;
        if (x > 300 && x < width - 420 && y > 200 && y < 900) r = g = b = 240;
        if (x > 320 && x < width - 440 && y > 220 && y < 880 && (y / 2) % 12 < 7 &&
            ((x * 7919 + y * 104729) >> 3) % 5 < 2) {
          r = g = b = 20;
        }
        if (inverse) r = 255 - r, g = 255 - g, b = 255 - b;
        XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
      }
    }
    XPutImage(dpy_, pix, gc_, img, 0, 0, 0, 0, width, kH);
    XDestroyImage(img);
    return pix;
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  Pixmap pix_[2] = {0, 0};
  Pixmap wide_ = 0;
  unsigned long shade_ = 0;
};

// One engine on the Xvfb screen, a loopback QUIC session to itself, the host's video pump and
// the viewer's video loop.
struct Glass {
  Glass() : xvfb(kW, kH) {
    // The blocking pool (capture jobs) must outlive this object, which is destroyed at exit while
    // the pump may still be capturing: made first, it is destroyed after.
    (void)base::blocking_pool();
    if (!xvfb.ok()) return;
    painter = std::make_unique<Painter>(xvfb.display());
    if (!painter->ok()) return;
    root = fs::temp_directory_path() / ("tw-glass-" + base::Uuid::random_v4().to_string());
    fs::create_directories(root);
    if (!engine::store_direct_only_hub(root)) return;
    engine::LiveEngineConfig config;
    config.data_dir = root;
    config.listen_port = 0;
    engine::LiveEngineEnv env;
    env.screen = std::make_shared<media::X11ScreenSource>(xvfb.display());
    env.accessibility_probe = [] { return true; };
    env.lan_discovery_port = 0;
    auto started = engine::LiveRemoteEngine::launch(config, env);
    if (!started) return;
    eng = *started;

    // Endpoints of the bench's own: the engine's would hand the connection to admission.
    for (int i = 0; i < 2; ++i) {
      auto id = crypto::IdentityKeypair::generate();
      auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
      auto sock = transport::bind_dual_stack_udp_std(0);
      auto ep = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
          std::move(*sock), identity, transport::KeloBeamConfig{}, pool.get_executor());
      if (!ep) return;
      endpoints.push_back(ep->first);
    }
    const auto port = endpoints[1].local_addr()->port();
    auto pair = asio::co_spawn(
                    asio::make_strand(pool),
                    [&]() -> base::Task<std::pair<engine::ConnectionPtr, engine::ConnectionPtr>> {
                      using namespace asio::experimental::awaitable_operators;
                      auto [c, s] =
                          co_await (transport::connect_session(
                                        endpoints[0], {asio::ip::make_address("127.0.0.1"), port},
                                        std::nullopt, protocol::ConnectionPath::LanDirect) &&
                                    transport::accept_session(endpoints[1]));
                      using P = std::pair<engine::ConnectionPtr, engine::ConnectionPtr>;
                      if (!c || !s || !*s) co_return P{};
                      (**s)->mark_admitted();  // as the host does before its verdict
                      co_return P{*c, **s};
                    }(),
                    asio::use_future)
                    .get();
    if (!pair.first || !pair.second) return;

    host = std::make_shared<engine::InboundSession>();
    host->session_id = base::Uuid::random_v4();
    host->connection.set(pair.second);
    host->preset->set(protocol::QualityPreset::Ultra120);  // full 1920 width
    viewer = std::make_shared<engine::OutboundSession>();
    viewer->session_id = base::Uuid::random_v4();
    viewer->connection.set(pair.first);
    eng->sessions().outbound().insert(viewer->session_id, viewer);
    // Both loops are the engine's work, on its threads: its shutdown stops them.
    asio::co_spawn(asio::make_strand(eng->executor),
                   engine::live::run_host_video_pump(eng, host, 0), asio::detached);
    asio::co_spawn(asio::make_strand(eng->executor),
                   engine::live::run_viewer_video_loop(eng, viewer), asio::detached);
    ready = true;
  }
  ~Glass() {
    if (host) host->stop.send(true);
    if (viewer) viewer->stop.send(true);
    if (eng) eng->shutdown();
    for (auto& ep : endpoints) ep.close({});
    pool.join();
    eng.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  std::uint64_t newest() const { return viewer->latest_frame->get().frame_id; }
  // Waits for a picture newer than `after`; false after 5 s.
  bool wait_newer(std::uint64_t after) const {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (newest() > after) return true;
      std::this_thread::sleep_for(50us);
    }
    return false;
  }
  // Lets the pipeline go quiet: no new picture for 150 ms.
  void settle() const {
    for (int i = 0; i < 40; ++i) {
      const auto before = newest();
      std::this_thread::sleep_for(150ms);
      if (newest() == before) return;
    }
  }

  test_support::Xvfb xvfb;
  std::unique_ptr<Painter> painter;
  asio::thread_pool pool{4};
  fs::path root;
  std::shared_ptr<engine::LiveRemoteEngine> eng;
  std::vector<transport::KeloBeamEndpoint> endpoints;
  std::shared_ptr<engine::InboundSession> host;
  std::shared_ptr<engine::OutboundSession> viewer;
  bool ready = false;
};

Glass& glass() {
  static Glass g;
  return g;
}

// Capture + encode of the same change, without the session (the baseline).
double capture_encode_ms(Glass& g, bool full_screen, int rounds, protocol::QualityPreset preset) {
  const auto params = media::live_capture::relay_aware_capture_params(preset, false, 1, 0);
  media::X11ScreenSource source(g.xvfb.display());
  media::LiveCapturer capturer;
  media::IncrementalJpegEncoder encoder;
  media::CaptureToolConfig no_tool;
  // As in the host's video pump, a keyframe's reference copy is made before the next capture
  // (there: an idle turn of the pump; here: before the next change).
  auto once = [&] {
    auto pic = capturer.capture(source, no_tool, 0, params.max_width);
    if (!pic) return;
    auto out = encoder.encode_rgb_frame(pic->width, pic->height, pic->rgb, params.jpeg_quality,
                                        false, params.keyframe_interval, pic->changed, true);
    benchmark::DoNotOptimize(out);
  };
  once();
  encoder.keep_reference();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    if (full_screen) {
      g.painter->full(i + 1);
    } else {
      g.painter->tile();
    }
    const auto t0 = Clock::now();
    once();
    times.push_back(ms(Clock::now() - t0));
    encoder.keep_reference();
  }
  return percentile(times, 0.5);
}

// The benchmark's argument: 0 Ultra120, 1 Balanced60 (the default preset).
protocol::QualityPreset preset_arg(const benchmark::State& state) {
  return state.range(0) == 0 ? protocol::QualityPreset::Ultra120
                             : protocol::QualityPreset::Balanced60;
}

void glass_case(benchmark::State& state, bool full_screen) {
  auto& g = glass();
  if (!g.ready) return state.SkipWithError("Xvfb, the engine or the session did not start");
  const auto preset = preset_arg(state);
  g.host->preset->set(preset);
  if (!g.wait_newer(0)) return tarnwick::bench::fail(state, "no picture reached the viewer");
  // settle() ends a fixed time after the last picture, so without this a change would be drawn at
  // about the same point of the pump's interval every time and "total" would show that point's
  // wait instead of the average one (half an interval).
  const auto interval = engine::live::frame_interval(
      media::live_capture::relay_aware_capture_params(preset, false, 1, 0).fps);
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> phase_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(interval).count() - 1);
  std::vector<double> total, pipeline;
  int v = 0;
  for (auto _ : state) {
    for (bool woken : {false, true}) {
      g.settle();
      if (!woken) std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
      const auto before = g.newest();
      if (full_screen) {
        g.painter->full(++v);
      } else {
        g.painter->tile();
      }
      const auto t0 = Clock::now();
      if (woken) g.host->video_wake.notify_one();
      if (!g.wait_newer(before)) return tarnwick::bench::fail(state, "the change never arrived");
      const double t = ms(Clock::now() - t0);
      (woken ? pipeline : total).push_back(t);
      state.SetIterationTime(t / 1000.0);
    }
  }
  const double base = capture_encode_ms(g, full_screen, 20, preset);
  const double pipe_median = percentile(pipeline, 0.5);
  state.counters["total_median_ms"] = percentile(total, 0.5);
  state.counters["total_p95_ms"] = percentile(total, 0.95);
  const double goal_ms = full_screen ? 16 : 5;
  tarnwick::bench::at_most(state, "pipeline_median_ms", pipe_median,
                           tarnwick::bench::limit_for(goal_ms, goal_ms + 3 * base + 2000));
  state.counters["pipeline_p95_ms"] = percentile(pipeline, 0.95);
  state.counters["wait_ms"] = percentile(total, 0.5) - pipe_median;
  state.counters["capture_encode_ms"] = base;
  state.counters["ratio"] = base > 0 ? pipe_median / base : 0;
  state.counters["goal_ms"] = goal_ms;
}

void BM_GlassFullScreenChange(benchmark::State& state) { glass_case(state, true); }
BENCHMARK(BM_GlassFullScreenChange)
    ->ArgName("balanced60")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarnwick::bench::iterations(30));

void BM_GlassOneTile(benchmark::State& state) { glass_case(state, false); }
BENCHMARK(BM_GlassOneTile)
    ->ArgName("balanced60")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarnwick::bench::iterations(60));

// The viewer composing full-screen changes alone, as its video loop does with each frame it
// receives: the median milliseconds of one frame.
double compose_ms(Glass& g, protocol::QualityPreset preset) {
  const auto params = media::live_capture::relay_aware_capture_params(preset, false, 1, 0);
  media::X11ScreenSource source(g.xvfb.display());
  media::LiveCapturer capturer;
  media::IncrementalJpegEncoder encoder;
  std::vector<base::Bytes> frames;
  for (int i = 0; i < 21; ++i) {
    g.painter->full(i);
    auto pic = capturer.capture(source, media::CaptureToolConfig{}, 0, params.max_width);
    if (!pic) return 0;
    auto out = encoder.encode_rgb_frame(pic->width, pic->height, pic->rgb, params.jpeg_quality,
                                        i == 0, params.keyframe_interval);
    if (!out || !*out) return 0;
    frames.push_back(std::move((*out)->payload));
  }
  media::IncrementalJpegCompositor comp;
  std::vector<double> times;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto t0 = Clock::now();
    auto composed = comp.apply_frame(i, 0, 0, frames[i], engine::live::kComposeQuality);
    if (!composed || !*composed) return 0;
    if (i > 0) times.push_back(ms(Clock::now() - t0));
  }
  return percentile(times, 0.5);
}

// Frames per second reaching the viewer while the whole screen changes continuously (it scrolls),
// on Ultra120 (arg 0) and Balanced60 (arg 1), beside the rate the host's pacing allows for the
// preset ("paced_fps") and capture + encode alone of such frames. Where frames go missing shows in
// the stages' rates, from the screen to the application:
// - "capture_fps": the host pump's captures; "unchanged" and "capture_failed": captures that gave
//   nothing to send; "handed_fps": frames given to the sender; "sender_busy": of those, frames
//   that waited for the sender to finish the one before (the link slower than the pacing);
// - "sent_fps": frames the host's connection sent; "arrived_fps": whole frames the viewer's
//   connection passed on; "dropped_streams": frame streams a newer frame reset before the viewer
//   read them;
// - "taken_fps": frames the viewer's video loop took; "not_composed": those it could not compose;
//   "viewer_fps": pictures published in the latest-frame slot; "compose_ms": the viewer composing
//   one such frame, alone;
// - "polled_fps": pictures fetched as the application does (wait for a newer picture, then poll
//   it); pictures the slot replaced before they were fetched are lost here.
void BM_GlassFullScreenFps(benchmark::State& state) {
  auto& g = glass();
  if (!g.ready) return state.SkipWithError("Xvfb, the engine or the session did not start");
  const auto preset = preset_arg(state);
  g.host->preset->set(preset);
  std::atomic<bool> drawing{true};
  Painter painter(g.xvfb.display());
  std::thread artist([&] {
    for (int v = 0; drawing; ++v) painter.scroll(v);
  });
  std::atomic<bool> polling{true};
  std::atomic<std::uint64_t> polled{0};
  // What the poller uses comes in as parameters, which live in its coroutine frame: the frame of
  // a lambda coroutine reaches its captures through the lambda object, a temporary gone once
  // this statement ends while the poller runs on.
  auto poll = [](Glass& g, std::atomic<bool>& polling,
                 std::atomic<std::uint64_t>& polled) -> base::Task<void> {
    std::uint64_t last = g.newest();
    while (polling) {
      auto id = co_await base::with_timeout(
          g.eng->wait_for_newer_frame(g.viewer->session_id, last), 100ms);
      if (!id || !*id) continue;
      if (auto f = g.eng->poll_latest_frame(g.viewer->session_id, last)) {
        last = f->frame_id;
        ++polled;
      }
    }
  };
  auto poller = asio::co_spawn(g.pool, poll(g, polling, polled), asio::use_future);
  const auto sender = g.host->current_connection();
  const auto receiver = g.viewer->current_connection();
  const auto& pump = *g.host->video_counters;
  const auto& loop = *g.viewer->video_counters;
  struct Snapshot {
    std::uint64_t captures, unchanged, failed, handed, busy, sent, arrived, dropped, taken,
        not_composed, shown, polled;
  };
  auto snapshot = [&] {
    const auto tx = sender->video_counters();
    const auto rx = receiver->video_counters();
    return Snapshot{pump.captures,
                    pump.unchanged,
                    pump.failed,
                    pump.handed_over,
                    pump.sender_busy,
                    tx.fec_frames + tx.stream_frames,
                    rx.frames_from_shards + rx.frames_from_streams,
                    rx.dropped_streams,
                    loop.frames_in,
                    loop.not_composed,
                    g.viewer->frames_received->load(),
                    polled};
  };
  Snapshot a{}, b{};
  double secs = 0;
  std::this_thread::sleep_for(500ms);  // past the preset change and the first keyframe
  for (auto _ : state) {
    a = snapshot();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(tarnwick::bench::quick_run() ? 500ms : 3s);
    b = snapshot();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
  }
  drawing = false;
  artist.join();
  polling = false;
  poller.get();
  auto rate = [&](std::uint64_t Snapshot::*f) { return static_cast<double>(b.*f - a.*f) / secs; };
  auto count = [&](std::uint64_t Snapshot::*f) { return static_cast<double>(b.*f - a.*f); };
  const double base = capture_encode_ms(g, true, 20, preset);
  const double paced =
      1000.0 / static_cast<double>(
                   engine::live::frame_interval(
                       media::live_capture::relay_aware_capture_params(preset, false, 1, 0).fps)
                       .count());
  const double fps = rate(&Snapshot::shown);
  state.counters["capture_fps"] = rate(&Snapshot::captures);
  state.counters["unchanged"] = count(&Snapshot::unchanged);
  state.counters["capture_failed"] = count(&Snapshot::failed);
  state.counters["handed_fps"] = rate(&Snapshot::handed);
  state.counters["sender_busy"] = count(&Snapshot::busy);
  state.counters["sent_fps"] = rate(&Snapshot::sent);
  state.counters["arrived_fps"] = rate(&Snapshot::arrived);
  state.counters["dropped_streams"] = count(&Snapshot::dropped);
  state.counters["taken_fps"] = rate(&Snapshot::taken);
  state.counters["not_composed"] = count(&Snapshot::not_composed);
  state.counters["viewer_fps"] = fps;
  state.counters["polled_fps"] = rate(&Snapshot::polled);
  state.counters["capture_encode_fps"] = base > 0 ? 1000.0 / base : 0;
  state.counters["paced_fps"] = paced;
  state.counters["viewer_over_paced"] = fps / paced;
  state.counters["compose_ms"] = compose_ms(g, preset);
}
BENCHMARK(BM_GlassFullScreenFps)
    ->ArgName("balanced60")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
