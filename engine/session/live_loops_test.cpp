#include "engine/session/live_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "engine/engine.hpp"
#include "engine/sync.hpp"
#include "engine/testing.hpp"
#include "input/injector.hpp"
#include "media/capture.hpp"
#include "media/codec.hpp"
#include "media/jpeg.hpp"
#include "media/x11_screen.hpp"
#include "protocol/message.hpp"
#include "tests/support/xvfb.hpp"
#include "transport/media/video.hpp"

// Last: Xlib's macros clash with other headers.
#include <X11/Xlib.h>

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using protocol::SessionMode;
namespace asio = boost::asio;

// ---- the rules, as tables ----

TEST(LiveRules, FrameIntervalNeverBelowFiveFps) {
  struct Case {
    std::uint32_t fps;
    long ms;
  };
  for (const auto& c :
       {Case{0, 200}, Case{4, 200}, Case{5, 200}, Case{30, 33}, Case{60, 16}, Case{120, 8}}) {
    EXPECT_EQ(live::frame_interval(c.fps).count(), c.ms) << c.fps;
  }
}

TEST(LiveRules, WakesCannotRaiseTheCaptureRateAbovePacing) {
  using Clock = live::CapturePacer::Clock;
  const auto t0 = Clock::time_point{} + 1h;
  const auto i = 100ms;
  live::CapturePacer p(t0);
  p.started(t0, i);
  EXPECT_EQ(p.next_regular(), t0 + i);
  // One request right after a capture starts the next one at once ...
  EXPECT_LE(p.earliest_woken(), t0 + 1ms);
  p.started(t0 + 1ms, i);
  // ... but it took the next turn: a flood of further requests waits for the regular one.
  EXPECT_EQ(p.earliest_woken(), t0 + i);
  EXPECT_EQ(p.next_regular(), t0 + 2 * i);
  p.started(t0 + i, i);
  EXPECT_EQ(p.earliest_woken(), t0 + 2 * i);
  // Over a flood of 20 woken starts, never more than one capture per interval plus one.
  live::CapturePacer q(t0);
  auto now = t0;
  int captures = 0;
  q.started(now, i);
  ++captures;
  while (now < t0 + 10 * i) {
    now = std::max(now + 1ms, q.earliest_woken());
    q.started(now, i);
    ++captures;
  }
  EXPECT_LE(captures, 12);
  // A capture slower than its interval: the next one may start at once.
  live::CapturePacer r(t0);
  r.started(t0, i);
  r.started(t0 + 3 * i, i);
  EXPECT_EQ(r.next_regular(), t0 + 4 * i);
}

TEST(LiveRules, TurnsStartingALittleLateKeepThePacingRate) {
  using Clock = live::CapturePacer::Clock;
  const auto t0 = Clock::time_point{} + 1h;
  const auto i = 100ms;
  // Every turn starts 30 ms after it was due: the turns stay due every 100 ms, so ten of them
  // take ten intervals, not 13.
  live::CapturePacer p(t0);
  for (int n = 0; n < 10; ++n) p.started(p.next_regular() + 30ms, i);
  EXPECT_EQ(p.next_regular(), t0 + 10 * i);
  // Half an interval late or more: the count starts anew from that turn, so the next one is not
  // started right after it.
  for (auto late : {50ms, 70ms}) {
    live::CapturePacer q(t0);
    q.started(t0, i);
    q.started(t0 + i + late, i);
    EXPECT_EQ(q.next_regular(), t0 + 2 * i + late) << late.count();
  }
}

TEST(LiveRules, PongAndLossReportFigures) {
  const auto pong = live::pong_for_ping(protocol::Ping{7, 123456}, 2.5F);
  EXPECT_EQ(pong, (protocol::Pong{7, 123456, 123456, 250}));
  EXPECT_EQ(live::pong_for_ping({1, 1}, -3.0F).loss_pct_x100, 0);
  EXPECT_EQ(live::pong_for_ping({1, 1}, std::nanf("")).loss_pct_x100, 0);
  EXPECT_EQ(live::pong_for_ping({1, 1}, 1000.0F).loss_pct_x100, 65535);
  EXPECT_EQ(live::pong_for_ping({1, 1}, 0.125F).loss_pct_x100, 13);  // half rounds up

  struct Burst {
    float burst;
    std::uint64_t recv_us;
  };
  for (const auto& c : {Burst{0.0F, 100}, Burst{0.5F, 100}, Burst{1.0F, 100}, Burst{2.345F, 235},
                        Burst{32.0F, 3200}, Burst{40.0F, 3200}}) {
    const auto r = live::make_loss_report(1.5F, c.burst);
    EXPECT_EQ(r.recv_us, c.recv_us) << c.burst;
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.sent_us, 0u);
    EXPECT_EQ(r.loss_pct_x100, 150);
  }

  EXPECT_TRUE(live::loss_report_due(SessionMode::View, 0, 4));
  EXPECT_TRUE(live::loss_report_due(SessionMode::Control, 0, 8));
  EXPECT_FALSE(live::loss_report_due(SessionMode::Control, 0.19F, 5));
  EXPECT_TRUE(live::loss_report_due(SessionMode::Control, 0.2F, 5));
  for (auto mode : {SessionMode::Terminal, SessionMode::File, SessionMode::Forward}) {
    EXPECT_FALSE(live::loss_report_due(mode, 50.0F, 4));
  }

  EXPECT_FLOAT_EQ(live::smoothed_rtt(0, 12), 12);
  EXPECT_FLOAT_EQ(live::smoothed_rtt(0.1F, 0.01F), 0.2F);
  EXPECT_FLOAT_EQ(live::smoothed_rtt(10, 20), 13);
}

TEST(LiveRules, PointerNormalisation) {
  auto display = [](std::uint32_t id, std::int32_t origin_x, std::uint32_t w, std::uint32_t h,
                    float scale) {
    protocol::DisplayInfo d;
    d.id = id;
    d.origin_x = origin_x;
    d.width = w;
    d.height = h;
    d.scale_factor = scale;
    return d;
  };
  auto retina = display(1, 0, 2880, 1800, 2.0F);
  auto plain = display(2, 0, 1920, 1080, 1.0F);
  auto odd = display(3, -1920, 1920, 1080, std::nanf(""));
  struct Case {
    const protocol::DisplayInfo* d;
    double x, y;
    float nx, ny;
  };
  for (const auto& c : {Case{&retina, 720, 450, 0.5F, 0.5F}, Case{&retina, 1440, 900, 1, 1},
                        Case{&plain, 960, 540, 0.5F, 0.5F}, Case{&plain, -50, 5000, 0, 1},
                        Case{&odd, -960, 270, 0.5F, 0.25F}}) {
    auto [nx, ny] = live::normalize_pointer(c.x, c.y, *c.d);
    EXPECT_FLOAT_EQ(nx, c.nx) << c.d->id << " " << c.x;
    EXPECT_FLOAT_EQ(ny, c.ny) << c.d->id << " " << c.y;
  }
  EXPECT_FALSE(live::cursor_display({}));
  plain.is_primary = true;
  EXPECT_EQ(live::cursor_display({retina, plain})->id, 2u);
  retina.is_primary = plain.is_primary = false;
  EXPECT_EQ(live::cursor_display({retina, plain})->id, 1u);
}

TEST(LiveRules, LatestFrameAndStatusPicture) {
  LatestFrameSlot slot;
  EXPECT_FALSE(live::latest_frame_after(slot, 0));
  slot.jpeg = {1, 2, 3};
  slot.frame_id = 5;
  slot.width = 10;
  slot.height = 20;
  EXPECT_FALSE(live::latest_frame_after(slot, 5));
  EXPECT_FALSE(live::latest_frame_after(slot, 6));
  auto got = live::latest_frame_after(slot, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame_id, 5u);
  EXPECT_EQ(got->width, 10u);
  EXPECT_EQ(got->jpeg, slot.jpeg);

  // Host frame 0 is picture 1, newer than the 0 of a caller without a picture; the last id does
  // not wrap around to 0.
  EXPECT_EQ(live::picture_id(0), 1u);
  EXPECT_EQ(live::picture_id(41), 42u);
  EXPECT_EQ(live::picture_id(UINT64_MAX), UINT64_MAX);

  protocol::VideoFrameMeta m;
  m.is_keyframe = true;
  m.is_ltr_reference = true;
  EXPECT_TRUE(live::is_status_picture(m));
  m.capture_ts_us = 1;
  EXPECT_FALSE(live::is_status_picture(m));
  m.capture_ts_us = 0;
  m.dirty_rects.push_back({0, 0, 64, 64});
  EXPECT_FALSE(live::is_status_picture(m));
}

// ---- the loops over a loopback QUIC session ----

class LiveLoopsTest : public testing::EngineTest {
 protected:
  void TearDown() override {
    stop_all();
    testing::EngineTest::TearDown();
  }

  // Ends every loop of the test (before its X server goes away).
  void stop_all() {
    for (auto& s : stops_) s.send(true);
    for (auto& f : tasks_) {
      if (f.wait_for(15s) != std::future_status::ready) ADD_FAILURE() << "a loop did not end";
    }
    tasks_.clear();
  }

  // (viewer side, host side)
  std::pair<ConnectionPtr, ConnectionPtr> session_pair() {
    auto viewer_ep = make_endpoint();
    auto host_ep = make_endpoint();
    return connect(viewer_ep, host_ep);
  }

  std::shared_ptr<InboundSession> inbound(ConnectionPtr conn, SessionMode mode) {
    auto s = std::make_shared<InboundSession>();
    s->session_id = base::Uuid::random_v4();
    s->mode = mode;
    s->connection.set(std::move(conn));
    stops_.push_back(s->stop);
    return s;
  }

  std::shared_ptr<OutboundSession> outbound(const EnginePtr& engine, ConnectionPtr conn,
                                            SessionMode mode) {
    auto s = std::make_shared<OutboundSession>();
    s->session_id = base::Uuid::random_v4();
    s->mode = mode;
    s->connection.set(std::move(conn));
    engine->sessions().outbound().insert(s->session_id, s);
    stops_.push_back(s->stop);
    return s;
  }

  // A view session over a pair of the test's own: the host's video pump on `engine` and the
  // viewer's video loop; gives both sides (none when the pair did not connect).
  std::pair<std::shared_ptr<InboundSession>, std::shared_ptr<OutboundSession>> stream_sides(
      const std::shared_ptr<LiveRemoteEngine>& engine) {
    auto [vconn, hconn] = session_pair();
    EXPECT_TRUE(vconn && hconn);
    if (!vconn || !hconn) return {};
    auto host = inbound(hconn, SessionMode::View);
    auto viewer = outbound(engine, vconn, SessionMode::View);
    spawn(live::run_host_video_pump(engine, host, 0));
    spawn(live::run_viewer_video_loop(engine, viewer));
    return {host, viewer};
  }
  // The same; gives the viewer's side.
  std::shared_ptr<OutboundSession> stream_view(const std::shared_ptr<LiveRemoteEngine>& engine) {
    return stream_sides(engine).second;
  }

  std::shared_future<void> spawn(base::Task<void> task) {
    auto f = asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future).share();
    tasks_.push_back(f);
    return f;
  }

  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  static bool ended(const std::shared_future<void>& f, std::chrono::milliseconds limit = 15s) {
    return f.wait_for(limit) == std::future_status::ready;
  }

  std::vector<base::Watch<bool>> stops_;
  std::vector<std::shared_future<void>> tasks_;
};

TEST_F(LiveLoopsTest, HeadlessTestModeDeliversDiagnosticFramesWithRisingIds) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  auto viewer = stream_view(engine);
  ASSERT_TRUE(viewer);

  std::vector<std::uint64_t> ids;
  std::uint64_t last = 0;
  ASSERT_TRUE(eventually([&] {
    if (auto f = engine->poll_latest_frame(viewer->session_id, last)) {
      EXPECT_EQ(f->width, 960u);
      EXPECT_EQ(f->height, 540u);
      auto size = media::jpeg::read_size(f->jpeg);
      EXPECT_TRUE(size && size->width == 960 && size->height == 540);
      ids.push_back(f->frame_id);
      last = f->frame_id;
    }
    return ids.size() >= 4;
  }));
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
  // The same picture is never handed out twice, and an unknown session has none.
  EXPECT_FALSE(engine->poll_latest_frame(viewer->session_id, last + 1000));
  EXPECT_FALSE(engine->poll_latest_frame(base::Uuid::random_v4(), 0));
  // The diagnostic picture is the host's status picture.
  EXPECT_TRUE(viewer->latest_frame->get().status_picture);
  EXPECT_EQ(viewer->permission_warning->get(), std::string(live::kStatusPictureNotice));
  EXPECT_GE(viewer->frames_received->load(), 4u);
  EXPECT_TRUE(
      eventually([&] { return viewer->fps->get() > 0 && viewer->bitrate_mbps->get() > 0; }));
  EXPECT_LE(viewer->fps->get(), live::kMaxReportedFps);
}

// The next control message of `kind` that `conn` receives (others are skipped).
template <class M>
base::Task<std::optional<M>> next_of(ConnectionPtr conn) {
  for (;;) {
    auto m = co_await conn->recv_control();
    if (!m) co_return std::nullopt;
    if (auto* hit = std::get_if<M>(&*m)) co_return *hit;
  }
}

TEST_F(LiveLoopsTest, ViewerAsksForKeyframesOnGapsAndAfterAPathChange) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  auto [vconn, hconn] = session_pair();
  auto viewer = outbound(engine, vconn, SessionMode::View);
  spawn(live::run_viewer_video_loop(engine, viewer));

  auto pic = media::live_capture::render_diagnostic_jpeg(960, 540, 1, true);
  ASSERT_TRUE(pic);
  const base::SharedBytes key_bytes(base::Bytes(pic->jpeg));
  auto meta = [](std::uint64_t id, bool key) {
    protocol::VideoFrameMeta m;
    m.frame_id = id;
    m.capture_ts_us = 1;  // a real picture, not the status picture
    m.width = 960;
    m.height = 540;
    m.is_keyframe = m.is_ltr_reference = key;
    if (!key) m.dirty_rects.push_back({0, 0, 64, 64});
    return m;
  };
  auto send_frame = [&](const ConnectionPtr& c, protocol::VideoFrameMeta m, base::SharedBytes b) {
    auto r = run(c->send_video_frame(std::move(m), std::move(b)));
    ASSERT_TRUE(r && *r);
  };
  send_frame(hconn, meta(0, true), key_bytes);
  ASSERT_TRUE(eventually([&] { return viewer->frames_received->load() == 1; }));
  EXPECT_FALSE(viewer->permission_warning->get());

  // Frames 5.. follow a gap: no picture, and a paced request naming the last good frame.
  const base::SharedBytes junk(base::Bytes{'T', 'W', 'J', '1', 1, 2, 3});
  for (std::uint64_t id = 5; id < 15; ++id) send_frame(hconn, meta(id, false), junk);
  auto ask = run(next_of<protocol::RequestKeyframe>(hconn), 10s);
  ASSERT_TRUE(ask && *ask);
  EXPECT_EQ((*ask)->reason, protocol::KeyframeReason::PacketLossPli);
  EXPECT_EQ((*ask)->last_good_frame_id, std::optional<std::uint64_t>(0));
  // Ten failures in a burst ask at most as often as the health tracker allows.
  const auto& counted = *viewer->video_counters;
  ASSERT_TRUE(eventually([&] { return counted.frames_in == 11; }));
  int more = 0;
  while (run(next_of<protocol::RequestKeyframe>(hconn), 400ms).value_or(std::nullopt)) ++more;
  EXPECT_LT(more, 3);
  EXPECT_EQ(viewer->frames_received->load(), 1u);
  // Every frame taken shows in the counters: one composed, ten not, and each request counted.
  EXPECT_EQ(counted.not_composed, 10u);
  EXPECT_EQ(counted.keyframe_requests, static_cast<std::uint64_t>(more) + 1);
  EXPECT_EQ(viewer->latest_frame->get().frame_id, live::picture_id(0));

  // The session moves to another connection: a keyframe is asked for there at once, and the
  // composition starts again from it.
  auto [vconn2, hconn2] = session_pair();
  viewer->connection.set(vconn2);
  viewer->conn_changed.notify_waiters();
  auto moved = run(next_of<protocol::RequestKeyframe>(hconn2), 10s);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->reason, protocol::KeyframeReason::PathMigration);
  EXPECT_FALSE((*moved)->last_good_frame_id);
  send_frame(hconn2, meta(20, true), key_bytes);
  ASSERT_TRUE(
      eventually([&] { return viewer->latest_frame->get().frame_id == live::picture_id(20); }));
  // A late failure of the old connection does not end the loop.
  hconn->close("gone");
  send_frame(hconn2, meta(21, true), key_bytes);
  EXPECT_TRUE(
      eventually([&] { return viewer->latest_frame->get().frame_id == live::picture_id(21); }));
}

// A viewer flooding keyframe requests gets keyframes, but no more frames than the pacing allows.
TEST_F(LiveLoopsTest, KeyframeRequestFloodDoesNotOutrunThePacing) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  auto [vconn, hconn] = session_pair();
  auto host = inbound(hconn, SessionMode::View);
  auto viewer = outbound(engine, vconn, SessionMode::View);
  HostSessionInput in{input::InputPolicyGuard(SessionMode::View), input::KeymapTranslator{},
                      nullptr, 1};
  spawn(live::run_host_control_loop(engine, host, in, {}));
  spawn(live::run_host_video_pump(engine, host, 0));
  spawn(live::run_viewer_video_loop(engine, viewer));
  ASSERT_TRUE(eventually([&] { return viewer->frames_received->load() >= 2; }));

  const auto interval = live::frame_interval(media::live_capture::relay_aware_capture_params(
                                                 protocol::QualityPreset::Balanced60, false, 1, 0)
                                                 .fps);
  const std::uint64_t first = viewer->latest_frame->get().frame_id;
  const auto t0 = std::chrono::steady_clock::now();
  auto flood = run(
      [](ConnectionPtr c) -> base::Task<int> {
        int sent = 0;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
          auto r = co_await c->send_control(protocol::ControlMsg{
              protocol::RequestKeyframe{protocol::KeyframeReason::PacketLossPli, std::nullopt}});
          if (!r) break;
          ++sent;
          if (sent % 20 == 0) co_await base::sleep_for(1ms);
        }
        co_return sent;
      }(vconn),
      20s);
  ASSERT_TRUE(flood);
  EXPECT_GT(*flood, 200);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  std::this_thread::sleep_for(300ms);
  const std::uint64_t last = viewer->latest_frame->get().frame_id;
  // Frames begun during the flood (plus the one turn the pacing lets a request take ahead,
  // and the ones still in flight around its edges).
  const auto allowed = static_cast<std::uint64_t>((elapsed + 300ms) / interval) + 4;
  EXPECT_LE(last - first, allowed) << "interval " << interval.count() << " ms";
  EXPECT_GT(last, first);
}

// Through admission and the viewer's handshake: the loops as the engine starts them.
TEST_F(LiveLoopsTest, AdmittedHeadlessSessionRunsEndToEnd) {
  auto start_named = [&](const char* name) {
    auto c = config(true);
    c.data_dir = root_ / name;
    return start(std::move(c));
  };
  auto host = start_named("host");
  auto viewer = start_named("viewer");
  ASSERT_TRUE(host && viewer);
  auto text = [](const base::Secret& s) { return std::string(s.str()); };
  DirectConnectRequest req;
  req.target = "127.0.0.1:" + std::to_string(host->bound_port);
  req.passcode = text(host->credentials().temp_code());
  req.temp_password = text(host->credentials().temp_password());
  req.mode = SessionMode::Control;
  auto snap = run(viewer->connect_to_peer(req), 20s);
  ASSERT_TRUE(snap && *snap) << (snap ? snap->error().message() : "connect did not finish");
  const auto id = (*snap)->session_id;
  auto session = *viewer->sessions().outbound().get(id);

  // Diagnostic frames with rising ids reach poll_latest_frame.
  std::vector<std::uint64_t> ids;
  ASSERT_TRUE(eventually([&] {
    if (auto f = viewer->poll_latest_frame(id, ids.empty() ? 0 : ids.back())) {
      EXPECT_EQ(f->width, 960u);
      EXPECT_EQ(f->height, 540u);
      ids.push_back(f->frame_id);
    }
    return ids.size() >= 3;
  }));
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  // Input is recorded by the host's test mode; pings measure the round trip.
  ASSERT_TRUE(run(session->current_connection()->send_control(protocol::ControlMsg{
      protocol::InputEvent{protocol::MouseEvent{protocol::MoveAbsolute{0, 0.5, 0.5}}}})));
  EXPECT_TRUE(eventually([&] { return host->recorded_input_events().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return session->rtt_ms->get() > 0; }));

  // The viewer leaves: the host's session ends too.
  ASSERT_TRUE(eventually([&] { return host->sessions().inbound().size() == 1; }));
  viewer->disconnect_sessions(std::nullopt);
  EXPECT_TRUE(eventually([&] { return host->sessions().inbound().empty(); }));
  EXPECT_FALSE(viewer->poll_latest_frame(id, 0));
}

// Fills a rectangle of the root window with an RGB colour (24-bit TrueColor under Xvfb).
void fill(const std::string& display, int x, int y, int w, int h, unsigned long rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, root, gc, x, y, unsigned(w), unsigned(h));
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

std::array<int, 3> pixel(const PolledFrame& f, std::uint32_t x, std::uint32_t y) {
  base::Bytes rgb(std::size_t{f.width} * f.height * 3);
  if (!media::jpeg::decode_rgb_into(f.jpeg, rgb.data(), f.width, f.height, f.width * 3)) {
    return {-1, -1, -1};
  }
  const auto* p = rgb.data() + (std::size_t{y} * f.width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> a, std::array<int, 3> b) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > 40) return false;
  }
  return true;
}

class LiveLoopsXvfbTest : public LiveLoopsTest {
 protected:
  std::shared_ptr<LiveRemoteEngine> start_on_screen(const test_support::Xvfb& x) {
    prepare_direct_only(data_dir());
    auto e = env();
    e.screen = std::make_shared<media::X11ScreenSource>(x.display());
    auto r = try_start(config(false), std::move(e));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  struct Streaming {
    std::shared_ptr<LiveRemoteEngine> engine;
    std::shared_ptr<InboundSession> host;
    std::shared_ptr<OutboundSession> viewer;  // null when anything failed
  };
  // The screen filled with `rgb`, an engine capturing it and a view session of it.
  Streaming stream_screen(const test_support::Xvfb& x, int width, int height, unsigned long rgb) {
    Streaming s;
    if (!x.ok()) return s;
    fill(x.display(), 0, 0, width, height, rgb);
    s.engine = start_on_screen(x);
    if (s.engine) std::tie(s.host, s.viewer) = stream_sides(s.engine);
    return s;
  }
};

TEST_F(LiveLoopsXvfbTest, DrawnRectangleReachesTheViewersPicture) {
  test_support::Xvfb x(640, 480);
  auto [engine, host, viewer] = stream_screen(x, 640, 480, 0x000000);
  ASSERT_TRUE(viewer);

  std::optional<PolledFrame> first;
  ASSERT_TRUE(eventually([&] {
    first = engine->poll_latest_frame(viewer->session_id, 0);
    return first.has_value();
  }));
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 480u);
  EXPECT_TRUE(near(pixel(*first, 200, 150), {0, 0, 0}));
  EXPECT_FALSE(viewer->latest_frame->get().status_picture);
  EXPECT_FALSE(viewer->permission_warning->get());

  fill(x.display(), 160, 100, 120, 90, 0xE02020);
  std::optional<PolledFrame> later;
  ASSERT_TRUE(eventually([&] {
    auto f = engine->poll_latest_frame(viewer->session_id, first->frame_id);
    if (f && near(pixel(*f, 200, 150), {0xE0, 0x20, 0x20})) later = std::move(f);
    return later.has_value();
  }));
  EXPECT_TRUE(near(pixel(*later, 20, 20), {0, 0, 0}));
  EXPECT_TRUE(near(pixel(*later, 400, 300), {0, 0, 0}));
  stop_all();
}

// A still screen sends its first picture and then nothing until the next forced keyframe: that
// first picture must be what a caller without a picture gets.
TEST_F(LiveLoopsXvfbTest, FirstPictureOfAStillScreenIsReachable) {
  test_support::Xvfb x(320, 240);
  auto [engine, host, viewer] = stream_screen(x, 320, 240, 0x3060A0);
  ASSERT_TRUE(viewer);

  ASSERT_TRUE(eventually([&] { return viewer->frames_received->load() >= 1; }));
  auto first = engine->poll_latest_frame(viewer->session_id, 0);
  ASSERT_TRUE(first) << "the first picture is not reachable";
  EXPECT_EQ(first->frame_id, live::picture_id(0));
  EXPECT_EQ(first->width, 320u);
  EXPECT_TRUE(near(pixel(*first, 100, 100), {0x30, 0x60, 0xA0}));
  // Delivered once: the same id asks for something newer.
  if (viewer->frames_received->load() == 1) {
    EXPECT_FALSE(engine->poll_latest_frame(viewer->session_id, first->frame_id));
  }
  stop_all();
}

// The pump's counters tell a still screen (captures with nothing new) from frames handed over, and
// the viewer's that every frame it took was composed.
TEST_F(LiveLoopsXvfbTest, VideoCountersFollowEachFrameFromCaptureToPicture) {
  test_support::Xvfb x(320, 240);
  auto [engine, host, viewer] = stream_screen(x, 320, 240, 0x3060A0);
  ASSERT_TRUE(viewer);
  const auto& pump = *host->video_counters;
  const auto& loop = *viewer->video_counters;

  ASSERT_TRUE(
      eventually([&] { return pump.unchanged >= 2 && viewer->frames_received->load() >= 1; }));
  const std::uint64_t handed = pump.handed_over;
  EXPECT_GE(handed, 1u);
  fill(x.display(), 40, 40, 50, 50, 0xF0F0F0);
  // The pump counts a frame once its send has returned, which may be after the viewer took it.
  ASSERT_TRUE(eventually([&] { return loop.frames_in > handed; }));
  EXPECT_TRUE(eventually([&] { return pump.handed_over > handed; }));
  stop_all();
  // The loops have ended: every capture is accounted for (one may have ended with the stop
  // before it was handed over).
  const std::uint64_t settled = pump.unchanged + pump.failed + pump.handed_over;
  EXPECT_EQ(pump.failed, 0u);
  EXPECT_GE(pump.captures, settled);
  EXPECT_LE(pump.captures, settled + 1);
  EXPECT_LE(loop.frames_in, pump.handed_over);
  EXPECT_EQ(loop.not_composed, 0u);
  EXPECT_EQ(loop.keyframe_requests, 0u);
  EXPECT_EQ(viewer->frames_received->load(), loop.frames_in);
}

TEST_F(LiveLoopsXvfbTest, IncrementalPayloadCoversOnlyTheChangedRegion) {
  test_support::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok());
  fill(x.display(), 0, 0, 640, 480, 0x204060);
  auto engine = start_on_screen(x);
  ASSERT_TRUE(engine);
  auto [vconn, hconn] = session_pair();
  ASSERT_TRUE(vconn && hconn);
  auto host = inbound(hconn, SessionMode::View);
  spawn(live::run_host_video_pump(engine, host, 0));

  auto next_video = [&]() -> std::optional<protocol::VideoMessage> {
    auto r = run(
        [](ConnectionPtr c) -> base::Task<std::optional<protocol::VideoMessage>> {
          auto frame = co_await c->recv_video_frame();
          if (!frame) co_return std::nullopt;
          auto msg = protocol::WireMessage::from_wire_frame(*frame);
          if (!msg || !std::holds_alternative<protocol::VideoMessage>(*msg)) co_return std::nullopt;
          co_return std::get<protocol::VideoMessage>(std::move(*msg));
        }(vconn),
        20s);
    return r ? std::move(*r) : std::nullopt;
  };
  auto key = next_video();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->meta.frame_id, 0u);
  EXPECT_TRUE(key->meta.is_keyframe);
  EXPECT_GT(key->meta.capture_ts_us, 0u);
  EXPECT_EQ(key->meta.codec, protocol::CodecKind::KeloTile);
  media::IncrementalJpegCompositor comp;
  ASSERT_TRUE(comp.apply_frame(0, key->meta.width, key->meta.height, key->encoded_bytes, 76));

  // A rectangle inside the tiles x 128..255, y 64..191.
  fill(x.display(), 140, 70, 100, 100, 0xF0F0F0);
  auto delta = next_video();
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->meta.frame_id, 1u);
  EXPECT_FALSE(delta->meta.is_keyframe);
  EXPECT_EQ(delta->meta.reference_frame_id, std::optional<std::uint64_t>(0));
  ASSERT_FALSE(delta->meta.dirty_rects.empty());
  for (const auto& r : delta->meta.dirty_rects) {
    EXPECT_GE(r.x, 128u);
    EXPECT_GE(r.y, 64u);
    EXPECT_LE(r.x + r.width, 256u);
    EXPECT_LE(r.y + r.height, 192u);
  }
  ASSERT_GE(delta->encoded_bytes.size(), 10u);
  EXPECT_EQ(std::memcmp(delta->encoded_bytes.data(), "TWJ1", 4), 0);
  EXPECT_LT(delta->encoded_bytes.size(), key->encoded_bytes.size());
  auto composed =
      comp.apply_frame(1, delta->meta.width, delta->meta.height, delta->encoded_bytes, 76);
  EXPECT_TRUE(composed && *composed);
  stop_all();
}

TEST_F(LiveLoopsXvfbTest, ControlSessionMovesThePointerAndViewSessionInputIsDropped) {
  test_support::Xvfb x(800, 600);
  ASSERT_TRUE(x.ok());
  x.export_display();
  auto engine = start_on_screen(x);
  ASSERT_TRUE(engine);
  const auto displays = engine->screen->enumerate_displays();
  ASSERT_FALSE(displays.empty());

  auto query_pointer = [&]() -> std::pair<int, int> {
    Display* dpy = XOpenDisplay(x.display().c_str());
    if (dpy == nullptr) return {-1, -1};
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return {rx, ry};
  };

  // View session first: nothing moves, every event is counted.
  {
    auto [vconn, hconn] = session_pair();
    auto host = inbound(hconn, SessionMode::View);
    HostSessionInput in{input::InputPolicyGuard(SessionMode::View), input::KeymapTranslator{},
                        nullptr, displays.front().id};
    auto loop = spawn(live::run_host_control_loop(engine, host, in, displays));
    const auto before = query_pointer();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(run(vconn->send_control(protocol::ControlMsg{
          protocol::InputEvent{protocol::MouseEvent{protocol::MoveAbsolute{0, 0.25, 0.75}}}})));
    }
    EXPECT_TRUE(eventually([&] { return in.guard.dropped_events() == 5; }));
    EXPECT_EQ(query_pointer(), before);
    ASSERT_TRUE(run(vconn->send_control(protocol::ControlMsg{protocol::Disconnect{"bye"}})));
    EXPECT_TRUE(ended(loop));
  }
  // Control session: the platform injector moves the pointer; an unknown display id falls back
  // to the session's default display.
  auto [vconn, hconn] = session_pair();
  auto host = inbound(hconn, SessionMode::Control);
  HostSessionInput in{input::InputPolicyGuard(SessionMode::Control), input::KeymapTranslator{},
                      input::platform_injector(), displays.front().id};
  spawn(live::run_host_control_loop(engine, host, in, displays));
  ASSERT_TRUE(run(vconn->send_control(protocol::ControlMsg{
      protocol::InputEvent{protocol::MouseEvent{protocol::MoveAbsolute{4242, 0.25, 0.75}}}})));
  // 0.25 × 800 and 0.75 × 600, give or take the mapper's rounding to the last pixel.
  EXPECT_TRUE(eventually([&] {
    auto [px, py] = query_pointer();
    return std::abs(px - 200) <= 1 && std::abs(py - 450) <= 1;
  })) << query_pointer().first
      << "," << query_pointer().second;
  EXPECT_EQ(in.guard.dropped_events(), 0u);

  // The cursor loop reports the new place to the viewer, once while it does not move.
  auto viewer = outbound(engine, vconn, SessionMode::Control);
  spawn(live::run_host_cursor_audio_loop(engine, host, displays));
  spawn(live::run_viewer_cursor_loop(engine, viewer));
  ASSERT_TRUE(eventually([&] { return viewer->latest_cursor->get().has_value(); }));
  auto c = *viewer->latest_cursor->get();
  EXPECT_EQ(c.cursor_id, 1u);
  EXPECT_TRUE(c.visible);
  EXPECT_NEAR(c.norm_x, 0.25, 0.002);
  EXPECT_NEAR(c.norm_y, 0.75, 0.002);
  stop_all();
}

protocol::KeyEvent key_a() {
  protocol::KeyEvent k;
  k.code = "KeyA";
  k.pressed = true;
  return k;
}

TEST(HostPointer, FollowsTheDisplayAndSurvivesItsServer) {
  auto x = std::make_unique<test_support::Xvfb>(320, 200);
  ASSERT_TRUE(x->ok());
  x->export_display();
  live::HostPointer pointer;
  ASSERT_TRUE(pointer.position());
  x.reset();
  // Tests running beside this one may start a server under the freed display number, so the
  // reconnection is pointed at no display at all; the open connection still finds its server gone.
  ::unsetenv("DISPLAY");
  // The server is gone: no position, and the process is still here.
  EXPECT_FALSE(pointer.position());
  EXPECT_FALSE(pointer.position());
  test_support::Xvfb again(320, 200);
  ASSERT_TRUE(again.ok());
  again.export_display();
  EXPECT_TRUE(pointer.position());
}

TEST_F(LiveLoopsTest, HeadlessControlSessionRecordsInputAndAnswersRequests) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  auto [vconn, hconn] = session_pair();
  auto host = inbound(hconn, SessionMode::Control);
  host->keyframe_request->store(false);
  std::vector<protocol::DisplayInfo> displays(2);
  displays[0].id = 7;
  displays[0].width = 1280;
  displays[0].height = 720;
  displays[1].id = 9;
  displays[1].width = 1920;
  displays[1].height = 1080;
  displays[1].is_primary = true;
  auto recorder = std::make_shared<input::RecordingTestInjector>();
  HostSessionInput in{input::InputPolicyGuard(SessionMode::Control), input::KeymapTranslator{},
                      recorder, 9};
  auto loop = spawn(live::run_host_control_loop(engine, host, in, displays));

  auto send = [&](protocol::ControlMsg m) { ASSERT_TRUE(run(vconn->send_control(std::move(m)))); };
  send(protocol::InputEvent{protocol::MouseEvent{protocol::MoveAbsolute{0, 0.5, 0.5}}});
  send(protocol::InputEvent{protocol::MouseEvent{protocol::MoveAbsolute{7, 0.1, 0.2}}});
  send(protocol::InputEvent{protocol::MouseEvent{protocol::MoveAbsolute{3, 0.3, 0.4}}});
  send(protocol::InputEvent{key_a()});
  send(protocol::SelectDisplay{7});
  ASSERT_TRUE(eventually([&] { return engine->recorded_input_events().size() == 4; }));
  auto recorded = engine->recorded_input_events();
  auto target = [&](std::size_t i) {
    return std::get<protocol::MoveAbsolute>(std::get<protocol::MouseEvent>(recorded[i])).display_id;
  };
  EXPECT_EQ(target(0), 9u);
  EXPECT_EQ(target(1), 7u);
  EXPECT_EQ(target(2), 9u);
  // The engine records an event before it injects it.
  EXPECT_TRUE(eventually([&] { return recorder->events().size() == 4u; }));

  // A keyframe request and a quality change each force a keyframe.
  send(protocol::RequestKeyframe{protocol::KeyframeReason::PacketLossPli, 3});
  EXPECT_TRUE(eventually([&] { return host->keyframe_request->load(); }));
  host->keyframe_request->store(false);
  send(protocol::SetQuality{protocol::QualityPreset::Smooth60, std::nullopt});
  EXPECT_TRUE(eventually([&] {
    return host->keyframe_request->load() &&
           host->preset->get() == protocol::QualityPreset::Smooth60;
  }));

  // A ping comes back as a pong with its sent_us twice.
  send(protocol::Ping{41, 987654});
  auto pong = run([](ConnectionPtr c) -> base::Task<std::optional<protocol::Pong>> {
    for (;;) {
      auto m = co_await c->recv_control();
      if (!m) co_return std::nullopt;
      if (auto* p = std::get_if<protocol::Pong>(&*m)) co_return *p;
    }
  }(vconn));
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ((*pong)->seq, 41u);
  EXPECT_EQ((*pong)->sent_us, 987654u);
  EXPECT_EQ((*pong)->recv_us, 987654u);

  // The viewer going away ends the loop.
  vconn->close("viewer-gone");
  EXPECT_TRUE(ended(loop));
}

// A stand-in for the host that answers pings and notes what arrives, in order.
base::Task<void> note_control(ConnectionPtr host,
                              std::shared_ptr<RwLock<std::vector<std::string>>> log) {
  for (;;) {
    auto m = co_await host->recv_control();
    if (!m) co_return;
    if (auto* ping = std::get_if<protocol::Ping>(&*m)) {
      log->write([&](auto& v) { v.push_back("ping " + std::to_string(ping->seq)); });
      (void)co_await host->send_control(protocol::ControlMsg{live::pong_for_ping(*ping, 0)});
    } else if (auto* pong = std::get_if<protocol::Pong>(&*m)) {
      log->write([&](auto& v) { v.push_back(pong->sent_us == 0 ? "report" : "pong"); });
    }
  }
}

TEST_F(LiveLoopsTest, ViewerPingsReportLossEveryFourthPingAndTrackTheRoundTrip) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  for (auto mode : {SessionMode::View, SessionMode::Terminal}) {
    auto [vconn, hconn] = session_pair();
    auto viewer = outbound(engine, vconn, mode);
    auto log = std::make_shared<RwLock<std::vector<std::string>>>();
    auto host = spawn(note_control(hconn, log));
    auto loop = spawn(live::run_viewer_control_loop(engine, viewer));
    ASSERT_TRUE(eventually([&] { return log->get().size() >= 12; }));
    EXPECT_TRUE(eventually([&] { return viewer->rtt_ms->get() > 0; }));
    EXPECT_LT(viewer->rtt_ms->get(), 5000.0F);
    auto seen = log->get();
    std::vector<std::string> expected;
    for (int seq = 1; expected.size() < 12; ++seq) {
      expected.push_back("ping " + std::to_string(seq));
      if (mode == SessionMode::View && seq % 4 == 0) expected.push_back("report");
    }
    seen.resize(12);
    expected.resize(12);
    EXPECT_EQ(seen, expected) << protocol::display_text(mode);

    // The host's farewell ends the session on the viewer: it leaves the engine, its tasks stop.
    ASSERT_TRUE(run(hconn->send_control(protocol::ControlMsg{protocol::Disconnect{"bye"}})));
    EXPECT_TRUE(ended(loop));
    EXPECT_FALSE(engine->sessions().outbound().contains(viewer->session_id));
    EXPECT_TRUE(viewer->stop.get());
    hconn->close("session-ended");
    EXPECT_TRUE(ended(host));
  }
}

TEST_F(LiveLoopsTest, EitherSideLeavingEndsTheSessionOnBoth) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  // The viewer disconnects: the host's control loop ends.
  {
    auto [vconn, hconn] = session_pair();
    auto host = inbound(hconn, SessionMode::Control);
    HostSessionInput in{input::InputPolicyGuard(SessionMode::Control), input::KeymapTranslator{},
                        std::make_shared<input::RecordingTestInjector>(), 1};
    auto hloop = spawn(live::run_host_control_loop(engine, host, in, {}));
    auto viewer = outbound(engine, vconn, SessionMode::Control);
    auto vloop = spawn(live::run_viewer_control_loop(engine, viewer));
    auto vvideo = spawn(live::run_viewer_video_loop(engine, viewer));
    ASSERT_TRUE(run(vconn->send_control(protocol::ControlMsg{protocol::Disconnect{"user"}})));
    EXPECT_TRUE(ended(hloop));
    // The host then closes its side (teardown); the viewer's loops end on their own.
    hconn->close("session-ended");
    EXPECT_TRUE(ended(vloop));
    EXPECT_TRUE(ended(vvideo));
    EXPECT_FALSE(engine->sessions().outbound().contains(viewer->session_id));
  }
  // The host goes away: every viewer loop ends, and a waiter for the next frame is woken.
  {
    auto [vconn, hconn] = session_pair();
    auto viewer = outbound(engine, vconn, SessionMode::View);
    std::atomic<bool> woken{false};
    auto waiter =
        spawn([](std::shared_ptr<OutboundSession> s, std::atomic<bool>& w) -> base::Task<void> {
          co_await s->frame_ready.notified();
          w = true;
        }(viewer, woken));
    auto vloop = spawn(live::run_viewer_control_loop(engine, viewer));
    auto vcursor = spawn(live::run_viewer_cursor_loop(engine, viewer));
    std::this_thread::sleep_for(50ms);
    hconn->close("session-ended");
    EXPECT_TRUE(ended(vloop));
    EXPECT_TRUE(ended(vcursor));
    EXPECT_TRUE(ended(waiter));
    EXPECT_TRUE(woken);
    EXPECT_FALSE(engine->sessions().outbound().contains(viewer->session_id));
  }
}

}  // namespace
}  // namespace tarnwick::engine
