// The session commands and viewport events through a real dispatcher over two engines on
// loopback (the host in test mode: a synthetic display sending diagnostic pictures, input
// recorded), and over sessions whose picture and cursor slots the test fills itself.
#include "app/lib/session_commands.hpp"

#include <gmock/gmock.h>

#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/lib/user_text.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/testing.hpp"
#include "tests/support/test_hub.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using engine::LatestFrameSlot;
using engine::LiveSessionSnapshot;
using engine::OutboundSession;
using protocol::SessionMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records emitted events; an emission can be held (the task that emits waits), and the next
// emission of one event can run a hook, to store something while that task is busy emitting.
class TestAppHandle final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::function<void()> hook;
    {
      // The event is recorded before any waiting, so a test can see that a task has arrived in
      // emit while it is still held there. The wait releases the mutex, which lets other tasks
      // record their events too.
      std::unique_lock lock(mutex_);
      events_.emplace_back(event, payload);
      cv_.notify_all();
      // Taking the hook out under the lock makes it run once: a later event of the same name finds
      // an empty function.
      if (event == hook_event_) hook = std::exchange(hook_, {});
      cv_.wait(lock, [&] { return !held_; });
    }
    // Runs without the mutex, which is not recursive, so the hook may use this handle or wake a
    // task that emits.
    if (hook) hook();
  }
  void exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  void focus_main_window() override {}
  void set_tray_tooltip(std::string_view) override {}

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    held_ = on;
    // Held emitters and wait_for_count share this condition variable, each with its own predicate,
    // so all of them have to be woken.
    cv_.notify_all();
  }
  void on_next_emit(std::string_view event, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // Name and hook change under one lock, so an emit sees either the old pair or the new one.
    hook_event_ = event;
    hook_ = std::move(hook);
  }
  template <class T>
  std::vector<T> events(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& [n, p] : events_) {
      if (n != name) continue;
      auto v = json::read<T>(p);
      // A payload that does not parse as T fails the test but is left out, so the remaining events
      // can still be looked at.
      EXPECT_TRUE(v) << p;
      if (v) out.push_back(*v);
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    // Counts events of all names and sessions together; a test that needs a certain kind has to
    // filter afterwards. False means the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::string hook_event_;
  std::function<void()> hook_;
  bool held_ = false;
};

// Keeps the order of emission, which the tests rely on when they compare neighbouring ids.
std::vector<FrameReadyEvent> frames_of(TestAppHandle& h, const base::Uuid& id) {
  std::vector<FrameReadyEvent> out;
  for (auto& e : h.events<FrameReadyEvent>(kFrameReadyEvent)) {
    if (e.session_id == id) out.push_back(e);
  }
  return out;
}

// The reverse of the reply's header encoding: the bytes c0 03 give 0xc0 | 0x03 << 8 = 960. The
// step through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
// signed.
std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return v;
}

class SessionCommandsTest : public engine::testing::TwoEngineTest {
 protected:
  void TearDown() override {
    // The dispatcher was built on the executor of the fixture's pool, so it goes before the base
    // class tears down.
    dispatcher_.reset();
    TwoEngineTest::TearDown();
  }

  // The host in test mode with a synthetic display (pictures and recorded input).
  void start_engines() {
    auto start = [&](const std::string& name) {
      auto c = config(true);
      c.data_dir = root_ / name;
      // The explicit this is needed because the lambda's own name hides the base class's start.
      return this->start(std::move(c));
    };
    host_ = start("host");
    viewer_ = start("viewer");
    ASSERT_TRUE(host_ && viewer_);
    state_ = std::make_shared<AppState>();
    // Commands go to the viewer's engine alone; the host is only the peer, and the tests look at
    // it directly.
    state_->engine = viewer_;
    dispatcher_.emplace(pool_.get_executor(), CommandContext{state_, events_});
    register_session_commands(*dispatcher_);
  }

  // The same two engines registered at `hub` with LAN address 127.0.0.1.
  void start_engines_on(const test_support::TestHub& hub) {
    // The return type is spelled out because the lambda returns both nullptr and an engine
    // pointer.
    auto start = [&](const std::string& name) -> std::shared_ptr<engine::LiveRemoteEngine> {
      auto c = config(true);
      c.data_dir = root_ / name;
      prepare_direct_only(c.data_dir);
      auto e = env();
      e.lan_ipv4 = "127.0.0.1";
      e.timings = short_hub_timings();
      e.timings.claim.stun_wait = 150ms;
      auto r = try_start(std::move(c), std::move(e));
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a good result.
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return nullptr;
      engine::SelfHostedHubFields f;
      f.signal_addr = hub.signal_addr();
      f.server_pubkey_hex = hub.server_pubkey_hex();
      f.relay_addr = hub.relay_addr();
      EXPECT_TRUE(run((*r)->configure_p2p_server_full(std::move(f))));
      return *r;
    };
    host_ = start("host");
    viewer_ = start("viewer");
    ASSERT_TRUE(host_ && viewer_);
    state_ = std::make_shared<AppState>();
    state_->engine = viewer_;
    dispatcher_.emplace(pool_.get_executor(), CommandContext{state_, events_});
    register_session_commands(*dispatcher_);
  }

  // Makes a blocking call out of the callback-style dispatch, so that a test reads as a sequence
  // of command and reply. The callback fulfils the promise, and the test thread waits on its
  // future.
  Reply invoke(std::string_view name, std::string_view args_json) {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    dispatcher_->dispatch(name, args_json, [&](Reply r) { promise.set_value(std::move(r)); });
    if (future.wait_for(30s) != std::future_status::ready) return Reply::error("test: no reply");
    return future.get();
  }
  // Error bodies are JSON strings; this returns the plain text, the raw body if it is not JSON,
  // and an empty string for a reply that is no error.
  static std::string error_text(const Reply& r) {
    if (r.kind != Reply::Kind::error) return {};
    auto text = json::read<std::string>(r.body);
    return text ? *text : r.body;
  }
  // Only the member, without braces, so callers can append further arguments after it.
  static std::string sid(const base::Uuid& id) {
    return R"("sessionId":")" + id.to_string() + "\"";
  }

  // Whatever is left out is filled with the host's current address and credentials, so a test
  // names only the part it wants to differ.
  std::string connect_args(SessionMode mode, std::optional<std::string> code = {},
                           std::optional<std::string> password = {},
                           std::optional<std::string> target = {}) {
    auto text = [](const base::Secret& s) { return std::string(s.str()); };
    ConnectSessionRequest req;
    req.target = target ? *target : "127.0.0.1:" + std::to_string(host_->bound_port);
    req.passcode = code ? *code : text(host_->credentials().temp_code());
    req.temp_password = password ? *password : text(host_->credentials().temp_password());
    req.mode = mode;
    return R"({"req":)" + json::write(req) + "}";
  }
  // A session through the command; the nil id when it failed.
  base::Uuid connect(SessionMode mode) {
    const Reply r = invoke("connect_session", connect_args(mode));
    EXPECT_EQ(r.kind, Reply::Kind::json) << r.body;
    auto snap = json::read<LiveSessionSnapshot>(r.body);
    EXPECT_TRUE(snap) << r.body;
    // The expectations above do not stop the test, so a reply that could not be read must not be
    // dereferenced here.
    if (!snap) return {};
    EXPECT_EQ(snap->mode, mode);
    return snap->session_id;
  }

  // A viewer session without a connection whose slots the test fills.
  std::shared_ptr<OutboundSession> slot_session(SessionMode mode) {
    auto s = std::make_shared<OutboundSession>();
    s->session_id = base::Uuid::random_v4();
    s->mode = mode;
    // The engine finds sessions by id in this table, so event tasks and polls treat the entry like
    // a connected session.
    viewer_->sessions().outbound().insert(s->session_id, s);
    return s;
  }
  static void store_picture(OutboundSession& s, std::uint64_t id, std::uint32_t w = 16,
                            std::uint32_t h = 8) {
    // The slot is filled before the signal, so a task that wakes up finds the new picture. The
    // picture is four bytes long, which makes a poll reply 12 + 4 = 16 bytes.
    s.latest_frame->set(LatestFrameSlot{{0xff, 0xd8, 0xff, 0xd9}, id, w, h, false});
    s.picture_stored.send(id);
  }
  static void store_cursor(OutboundSession& s, std::uint64_t cursor_id) {
    protocol::CursorPacket p;
    p.cursor_id = cursor_id;
    p.visible = true;
    p.norm_x = 0.25f;
    p.norm_y = 0.75f;
    s.latest_cursor->set(p);
    // Signals a count instead of the cursor id, so storing the same cursor again is still a
    // change.
    s.cursor_stored.send(s.cursor_stored.get() + 1);
  }
  // Slot sessions do not pass through a connect command, so their event tasks have to be started
  // by hand.
  void spawn(const OutboundSession& s) {
    spawn_session_viewport_events(pool_.get_executor(), events_, viewer_, s.session_id, s.mode);
  }

  // Shared with the event tasks, which hold a copy each while they run; the tests read its use
  // count to see the tasks end.
  std::shared_ptr<TestAppHandle> events_ = std::make_shared<TestAppHandle>();
  std::shared_ptr<AppState> state_;
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(SessionCommandsTest, AViewSessionStreamsFrameEventsAndPollServesThePicture) {
  start_engines();
  const auto id = connect(SessionMode::View);
  // The count includes cursor events, so three events need not be three pictures; the next line
  // waits for those.
  ASSERT_TRUE(events_->wait_for_count(3));
  ASSERT_TRUE(eventually([&] { return frames_of(*events_, id).size() >= 3; }));
  auto frames = frames_of(*events_, id);
  EXPECT_GT(frames.front().frame_id, 0u);
  // Ids have to rise but may skip, because pictures stored during an emit are reported as one.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].frame_id, frames[i - 1].frame_id);
  }

  const Reply full = invoke("poll_latest_frame", "{" + sid(id) + R"(,"afterFrameId":0})");
  ASSERT_EQ(full.kind, Reply::Kind::bytes);
  // More than the 12 header bytes and the two picture bytes read below.
  ASSERT_GT(full.body.size(), 14u);
  // The stream goes on between the last event looked at and the poll, so the picture served may be
  // newer than that event.
  EXPECT_GE(le(full.body, 0, 8), frames.back().frame_id);
  EXPECT_EQ(le(full.body, 8, 2), 960u);
  EXPECT_EQ(le(full.body, 10, 2), 540u);
  EXPECT_EQ(static_cast<unsigned char>(full.body[12]), 0xff);
  EXPECT_EQ(static_cast<unsigned char>(full.body[13]), 0xd8);
  // The largest 64-bit value: no frame id can be greater, so the reply is empty however fast
  // pictures arrive. It also shows that the argument keeps its full 64 bits.
  const Reply none =
      invoke("poll_latest_frame", "{" + sid(id) + R"(,"afterFrameId":18446744073709551615})");
  EXPECT_EQ(none, (Reply{Reply::Kind::bytes, ""}));

  // Closing the session ends both tasks (they let go of the handle) and the polls.
  const auto holders = events_.use_count();
  const Reply status = invoke("disconnect_sessions", "{" + sid(id) + "}");
  ASSERT_EQ(status.kind, Reply::Kind::json);
  EXPECT_THAT(status.body, HasSubstr(R"("active_sessions":[)"));
  EXPECT_TRUE(eventually([&] { return events_.use_count() == holders - 2; }));
  EXPECT_EQ(invoke("poll_latest_frame", "{" + sid(id) + R"(,"afterFrameId":0})").body, "");
  EXPECT_EQ(invoke("get_session_snapshot", "{" + sid(id) + "}").body, "null");
  // Taken once both tasks are gone; an unchanged count after the pause shows that nothing else
  // emits for the closed session.
  const auto after = events_->count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_->count(), after);
}

TEST_F(SessionCommandsTest, PollRepliesCarryTheHeaderOnlyForNewerPictures) {
  start_engines();
  auto s = slot_session(SessionMode::View);
  // Left open after the colon, so each poll appends its own frame id and the closing brace.
  const std::string args = "{" + sid(s->session_id) + R"(,"afterFrameId":)";
  EXPECT_EQ(invoke("poll_latest_frame", args + "0}").body, "");  // nothing stored yet
  // The width is above the 16-bit limit and the height below it, so one reply shows both the
  // clamped and the unchanged side.
  store_picture(*s, 5, 70000, 400);
  // Newer means strictly greater: asking after 5 gets nothing while 5 is the latest, asking after
  // 4 gets it.
  EXPECT_EQ(invoke("poll_latest_frame", args + "5}").body, "");
  const Reply r = invoke("poll_latest_frame", args + "4}");
  ASSERT_EQ(r.kind, Reply::Kind::bytes);
  // 12 header bytes and the four of the stored picture, with nothing behind them.
  ASSERT_EQ(r.body.size(), 16u);
  EXPECT_EQ(le(r.body, 0, 8), 5u);
  EXPECT_EQ(le(r.body, 8, 2), 65535u);
  EXPECT_EQ(le(r.body, 10, 2), 400u);
  EXPECT_EQ(r.body.substr(12), "\xff\xd8\xff\xd9");
  // An unknown session gets the same empty reply as one without a newer picture.
  EXPECT_EQ(invoke("poll_latest_frame",
                   "{" + sid(base::Uuid::random_v4()) + R"(,"afterFrameId":0})").body, "");
}

TEST_F(SessionCommandsTest, EventsCoalescePicturesAndNeverMissACursorStoredWhileEmitting) {
  start_engines();
  auto s = slot_session(SessionMode::Control);
  store_picture(*s, 1);
  // Has to come before spawn, or the first emit could pass before the hold is on.
  events_->hold(true);
  spawn(*s);
  ASSERT_TRUE(events_->wait_for_count(1));  // the frame task is now held in its first emit
  // Picture 3 replaces 2 in the slot while the frame task is still busy with 1, so 2 is never
  // reported.
  store_picture(*s, 2);
  store_picture(*s, 3);
  // The cursor task's first event stores the next packet while it is emitting.
  events_->on_next_emit(kCursorUpdateEvent, [&] { store_cursor(*s, 42); });
  // Stored after the hook is set; the other way round, the event for 41 could go out with no hook
  // to store 42.
  store_cursor(*s, 41);
  events_->hold(false);
  // A wake-up lost during the emit would leave the cursor list at one event, and this wait would
  // run out.
  ASSERT_TRUE(eventually([&] {
    return frames_of(*events_, s->session_id).size() == 2 &&
           events_->events<CursorUpdateEvent>(kCursorUpdateEvent).size() >= 2;
  }));
  std::vector<std::uint64_t> ids;
  for (const auto& f : frames_of(*events_, s->session_id)) ids.push_back(f.frame_id);
  // Picture 1 was already being emitted when the others came, and of those only the latest is
  // left.
  EXPECT_THAT(ids, ElementsAre(1, 3));
  const auto cursors = events_->events<CursorUpdateEvent>(kCursorUpdateEvent);
  EXPECT_EQ(cursors.back().cursor_id, 42u);
  EXPECT_TRUE(cursors.back().visible);
  EXPECT_FLOAT_EQ(cursors.back().norm_x, 0.25f);
  EXPECT_FLOAT_EQ(cursors.back().norm_y, 0.75f);

  // Leaving the engine ends both tasks, also when a wake-up comes after.
  const auto holders = events_.use_count();
  viewer_->disconnect_sessions(s->session_id);
  EXPECT_TRUE(eventually([&] { return events_.use_count() == holders - 2; }));
}

TEST_F(SessionCommandsTest, OnlyControlAndViewSessionsEmit) {
  start_engines();
  for (auto mode : {SessionMode::File, SessionMode::Terminal, SessionMode::Forward}) {
    auto s = slot_session(mode);
    // Both slots are filled before the spawn, so a task started by mistake would have something to
    // report at once.
    store_picture(*s, 1);
    store_cursor(*s, 1);
    spawn(*s);
  }
  // A terminal session connected through the command emits nothing either.
  const auto term = connect(SessionMode::Terminal);
  EXPECT_NE(term, base::Uuid{});
  // Shows that the silence above is not a broken handle: the same path emits for a view session.
  // No cursor is stored for it, so one event is all it can give.
  auto view = slot_session(SessionMode::View);
  store_picture(*view, 1);
  spawn(*view);
  ASSERT_TRUE(events_->wait_for_count(1));
  // Leaves time for a late event of the other modes to turn up before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_->count(), 1u);  // the view session's picture alone
}

TEST_F(SessionCommandsTest, InputReachesTheHostInOrderAndViewSessionsRefuseEveryKind) {
  start_engines();
  const auto control = connect(SessionMode::Control);
  const std::string move =
      R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":0,"norm_x":0.5,"norm_y":0.25}})";
  const std::string key =
      R"({"input_kind":"key","data":{"code":"KeyA","text":"a","pressed":true,"repeat":false,)"
      R"("modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":false}}})";
  const std::string click =
      R"({"input_kind":"mouse","data":{"kind":"button","button":"left","pressed":true}})";
  EXPECT_EQ(invoke("send_remote_input", "{" + sid(control) + R"(,"event":)" + move + "}").body,
            "null");
  // The reply does not tell that the host has recorded the event yet, so the test waits for it.
  // This also fixes the first event at index 0 before the batch goes out.
  ASSERT_TRUE(eventually([&] { return host_->recorded_input_events().size() == 1; }));
  EXPECT_EQ(invoke("send_remote_input_batch",
                   "{" + sid(control) + R"(,"events":[)" + key + "," + click + "," + move + "]}")
                .body,
            "null");
  EXPECT_EQ(invoke("send_remote_input_batch", "{" + sid(control) + R"(,"events":[)" + move + "]}")
                .body,
            "null");
  // One single event, three in the first batch and one in the second.
  ASSERT_TRUE(eventually([&] { return host_->recorded_input_events().size() == 5; }));
  const auto got = host_->recorded_input_events();
  // The expected order is move, key, click, move, move, so the key is at index 1 and the click at
  // 2.
  EXPECT_TRUE(std::holds_alternative<protocol::KeyEvent>(got[1]));
  EXPECT_TRUE(std::holds_alternative<protocol::MouseEvent>(got[2]));
  // Both are the same move, sent once alone and once at the end of a batch; written as JSON they
  // have to be equal.
  EXPECT_EQ(json::write(got[3]), json::write(got[0]));

  // Unknown sessions: an empty batch succeeds at once, anything else names the session.
  const auto unknown = base::Uuid::random_v4();
  EXPECT_EQ(invoke("send_remote_input_batch", "{" + sid(unknown) + R"(,"events":[]})").body,
            "null");
  const std::string not_found = "session " + unknown.to_string() + " not found";
  EXPECT_EQ(error_text(invoke("send_remote_input_batch",
                              "{" + sid(unknown) + R"(,"events":[)" + key + "]}")),
            not_found);
  EXPECT_EQ(error_text(invoke("send_remote_input", "{" + sid(unknown) + R"(,"event":)" + key + "}")),
            not_found);
  EXPECT_EQ(error_text(invoke("set_session_quality",
                              "{" + sid(unknown) + R"(,"preset":"balanced60"})")),
            not_found);

  const auto view = connect(SessionMode::View);
  // Mouse, keyboard, wheel and the two special kinds, each tried alone and in a batch, since these
  // are separate commands.
  const std::vector<std::string> kinds = {
      move, key, click,
      R"({"input_kind":"mouse","data":{"kind":"wheel","delta_x":0,"delta_y":1,"precise":false}})",
      R"({"input_kind":"send_sas","data":null})", R"({"input_kind":"lock_screen","data":null})"};
  for (const auto& event : kinds) {
    EXPECT_EQ(error_text(invoke("send_remote_input", "{" + sid(view) + R"(,"event":)" + event + "}")),
              "view-only session forbids input or clipboard writes")
        << event;
    EXPECT_EQ(error_text(invoke("send_remote_input_batch",
                                "{" + sid(view) + R"(,"events":[)" + event + "]}")),
              "view-only session forbids input or clipboard writes")
        << event;
  }
  // Gives an event that slipped through time to reach the host; the five recorded are those of the
  // control session.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host_->recorded_input_events().size(), 5u);
}

TEST_F(SessionCommandsTest, QualityIsStoredAndReachesTheHost) {
  start_engines();
  const auto id = connect(SessionMode::Control);
  EXPECT_EQ(invoke("set_session_quality", "{" + sid(id) + R"(,"preset":"smooth60"})").body, "null");
  // Read as an optional because the command answers null for an unknown session. The check below
  // first asks whether the text parsed, then whether there is a snapshot.
  auto snap = json::read<std::optional<LiveSessionSnapshot>>(
      invoke("get_session_snapshot", "{" + sid(id) + "}").body);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->preset, protocol::QualityPreset::Smooth60);
  // The viewer's connect returns on the host's verdict, which the host sends before it registers
  // the session.
  ASSERT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1u; }));
  // front() needs the entry the wait above has made sure of.
  auto inbound = host_->sessions().inbound().entries().front().second;
  // The command may reply before the host has applied the preset, so the host's side is polled.
  EXPECT_TRUE(eventually([&] { return inbound->preset->get() == protocol::QualityPreset::Smooth60; }));
  EXPECT_EQ(invoke("get_session_snapshot", "{" + sid(base::Uuid::random_v4()) + "}").body, "null");
}

TEST_F(SessionCommandsTest, DisconnectByAnInboundIdClosesThatSessionAndItsViewerSide) {
  start_engines();
  // The viewer engine connects to itself (as the page's self-test does), so that it holds both
  // the outbound session and the inbound one it accepted.
  auto text = [](const base::Secret& s) { return std::string(s.str()); };
  // The code, password and port are the viewer's own, in place of the host defaults of
  // connect_args.
  const Reply r =
      invoke("connect_session",
             connect_args(SessionMode::Control, text(viewer_->credentials().temp_code()),
                          text(viewer_->credentials().temp_password()),
                          "127.0.0.1:" + std::to_string(viewer_->bound_port)));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.body;
  auto outbound = json::read<LiveSessionSnapshot>(r.body);
  ASSERT_TRUE(outbound);
  ASSERT_TRUE(eventually([&] { return viewer_->sessions().inbound().size() == 1; }));
  // The two ends of one connection have different session ids. This test closes by the inbound id,
  // which the connect reply does not contain.
  const base::Uuid inbound = viewer_->sessions().inbound().entries().front().first;
  ASSERT_NE(inbound, outbound->session_id);

  // Another viewer's session with the same host stays.
  const auto other = connect(SessionMode::Control);
  // Goes to the real host, so it shares the viewer's engine with the session to be closed but not
  // its connection.
  ASSERT_NE(other, base::Uuid{});

  const Reply status = invoke("disconnect_sessions", "{" + sid(inbound) + "}");
  ASSERT_EQ(status.kind, Reply::Kind::json) << status.body;
  // The status in the reply is already the one after the removal.
  EXPECT_THAT(status.body, ::testing::Not(HasSubstr(inbound.to_string())));
  EXPECT_TRUE(eventually([&] { return viewer_->sessions().inbound().empty(); }));
  // The host's side closing ends the viewer's side of that connection.
  EXPECT_TRUE(eventually([&] {
    return invoke("get_session_snapshot", "{" + sid(outbound->session_id) + "}").body == "null";
  }));
  // Checked on both ends: the viewer still has a snapshot of the other session, and the host still
  // lists it.
  EXPECT_NE(invoke("get_session_snapshot", "{" + sid(other) + "}").body, "null");
  EXPECT_EQ(host_->sessions().inbound().size(), 1u);
}

TEST_F(SessionCommandsTest, CodeAndPasswordAreCheckedBeforeAnyTraffic) {
  start_engines();
  // A target that would notice any datagram.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one, which is read back for the target address.
  boost::asio::ip::udp::socket target(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string at = "127.0.0.1:" + std::to_string(target.local_endpoint().port());
  struct Case {
    std::string code, password, text;
  };
  // The first two codes have seven characters without the dash, one too few. The other rows have a
  // full code, so that the password check is reached: three characters, 65 characters, and a tab
  // within an otherwise fitting length.
  const std::vector<Case> cases = {
      {"ABC-1234", "secret", "请输入完整的 8 位临时验证码（如 XXXX-XXXX）"},
      {"ab12cd3", "secret", "请输入完整的 8 位临时验证码（如 XXXX-XXXX）"},
      {"AB12-CD34", "abc", "请输入有效的临时访问密码（4-64 位字符）"},
      {"AB12-CD34", std::string(65, 'x'), "请输入有效的临时访问密码（4-64 位字符）"},
      {"AB12-CD34", "ab\tcd", "请输入有效的临时访问密码（4-64 位字符）"},
  };
  for (const auto& c : cases) {
    const Reply r = invoke("connect_session", connect_args(SessionMode::Control, c.code,
                                                           c.password, at));
    EXPECT_EQ(error_text(r), c.text) << c.code << " / " << c.password;
  }
  // No bytes are waiting at the target socket, so the refusal came before anything was sent there.
  EXPECT_EQ(target.available(), 0u);
  EXPECT_TRUE(viewer_->sessions().outbound().empty());
}

TEST_F(SessionCommandsTest, ConnectsByCodeAndByUnattendedIdThroughTheHub) {
  auto hub = test_support::TestHub::start();
  ASSERT_TRUE(hub) << hub.error();
  start_engines_on(**hub);
  // A connect by code needs the host's slot at the hub. The tag stays empty until the host has its
  // slot secrets, and the hub is then asked for exactly that tag.
  ASSERT_TRUE((*hub)->wait_until([&](const test_support::TestHub& h) {
    const std::string tag =
        host_->hub_slots().temp().read([](const std::optional<engine::PublishedCodeSlot>& s) {
          return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
        });
    return !tag.empty() && h.slot(tag).has_value();
  }));

  // By code, as typed (lower case, blank inside): a view session with its frame events.
  const auto st = host_->status();
  ConnectByCodeRequest code;
  code.code = st.temp_code.substr(0, 4) + " " + st.temp_code.substr(4);
  for (auto& ch : code.code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  code.password = st.temp_password;
  code.mode = SessionMode::View;
  Reply r = invoke("connect_by_code", R"({"req":)" + json::write(code) + "}");
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.body;
  auto snap = json::read<LiveSessionSnapshot>(r.body);
  ASSERT_TRUE(snap) << r.body;
  EXPECT_EQ(snap->mode, SessionMode::View);
  // The snapshot has the device id in its formatted form, whereas as_str() is the form cut into
  // groups further down.
  EXPECT_EQ(snap->peer_device_id, host_->device_id.formatted());
  const auto view_id = snap->session_id;
  EXPECT_TRUE(eventually([&] { return !frames_of(*events_, view_id).empty(); }));

  // By unattended id: a mistyped id never reaches the engine (no claim at the hub) ...
  ConnectByUnattendedRequest unattended;
  // Only eight digits. The expected text comes from parsing the same digits without blanks, so the
  // grouping must not change the error.
  unattended.device_id = "123 456 78";
  unattended.passcode = "correct-horse-1";
  r = invoke("connect_by_unattended_id", R"({"req":)" + json::write(unattended) + "}");
  EXPECT_EQ(error_text(r), format_user_error(protocol::DeviceId::parse("12345678").error()));
  // The one claim is that of the connect by code above; the mistyped id has added neither a match
  // nor a refusal.
  EXPECT_EQ((*hub)->counters().claims_matched + (*hub)->counters().claims_refused, 1u);
  // ... one typed in groups reaches the host.
  host_->set_auth_mode(protocol::AuthMode::TempOrPermanent);
  auto enabled = run(host_->set_unattended_access(true, std::nullopt, true));
  // Three things have to hold before the passcode is read: the call succeeded, it returned a
  // value, and that value contains a generated passcode.
  ASSERT_TRUE(enabled && *enabled && (*enabled)->generated_passcode);
  // The unattended slot is published separately from the temporary one, so it needs its own wait
  // before the connect.
  ASSERT_TRUE((*hub)->wait_until([&](const test_support::TestHub& h) {
    const std::string tag =
        host_->hub_slots().unattended().read([](const std::optional<engine::PublishedCodeSlot>& s) {
          return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
        });
    return !tag.empty() && h.slot(tag).has_value();
  }));
  const std::string id = host_->device_id.as_str();
  // Mixes both separators: an id of 123456789 would be typed as 123 456-789.
  unattended.device_id = id.substr(0, 3) + " " + id.substr(3, 3) + "-" + id.substr(6);
  unattended.passcode = std::string((*enabled)->generated_passcode->str());
  unattended.mode = SessionMode::Terminal;
  unattended.trust_device = true;
  r = invoke("connect_by_unattended_id", R"({"req":)" + json::write(unattended) + "}");
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.body;
  snap = json::read<LiveSessionSnapshot>(r.body);
  ASSERT_TRUE(snap) << r.body;
  EXPECT_EQ(snap->mode, SessionMode::Terminal);
  // One match for the connect by code and one for the connect by unattended id.
  EXPECT_EQ((*hub)->counters().claims_matched, 2u);
  // trust_device was set in the request, so the host ends up with one trusted peer; the entry may
  // come after the reply.
  EXPECT_TRUE(eventually([&] {
    auto peers = host_->list_trusted_peers();
    return peers && peers->size() == 1;
  }));
}

TEST(PolledFrameBytes, ExactSizeLittleEndianAndClampedSides) {
  // The eight bytes of the id all differ, so a wrong byte order would show. The width is the
  // largest that fits, and the height is above it.
  engine::PolledFrame f{0x0102030405060708ull, 65535, 70000, {0xff, 0xd8}};
  const std::string bytes = encode_polled_frame(f);
  // 12 header bytes and two picture bytes. Both sides read ff ff, one by its value and one by the
  // clamp.
  EXPECT_EQ(bytes, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\xff\xff\xff\xff\xff\xd8", 14));
  // 65534 is 0xfffe, just below the limit, and goes out unchanged as fe ff. The explicit length of
  // 4 below is needed because a plain literal would end at the first zero byte.
  f.width = 65534;
  f.height = 0;
  EXPECT_EQ(encode_polled_frame(f).substr(8, 4), std::string("\xfe\xff\x00\x00", 4));
}

}  // namespace
}  // namespace tarnwick::app
