// tarnwick-test-host as a real process on a private Xvfb: the line it prints, a viewer engine that
// connects with it, moves the host's pointer and types into an X client there, and both ways to
// stop it.
#include <gtest/gtest.h>

#include "engine/testing.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb.hpp"
// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::ProcessOptions;

struct Ready {
  std::uint16_t port = 0;
  std::string code;
  std::string password;
  friend constexpr auto json_schema(protocol::json::Tag<Ready>) {
    using protocol::json::field;
    return protocol::json::record<Ready>("Ready", field("port", &Ready::port),
                                         field("code", &Ready::code),
                                         field("password", &Ready::password))
        .strict();
  }
};

class TestHostTest : public engine::testing::TwoEngineTest {
 protected:
  void SetUp() override {
    TwoEngineTest::SetUp();
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb is not available";
  }

  // The running host and what it printed.
  std::optional<Ready> start_host() {
    ProcessOptions options;
    options.args = {"--display", xvfb_.display()};
    host_.emplace(TW_TEST_HOST, options);
    // The host ends its JSON object with a newline, so these two characters mean the whole line
    // has arrived and not just part of it.
    if (!host_->wait_for_out("}\n", 30s)) {
      ADD_FAILURE() << "no line; stderr: " << host_->err();
      return std::nullopt;
    }
    const std::string& out = host_->out();
    auto ready = protocol::json::read<Ready>(std::string_view(out).substr(0, out.find('\n')));
    EXPECT_TRUE(ready) << out;
    if (!ready) return std::nullopt;
    EXPECT_NE(ready->port, 0);
    // The first newline is also the last byte, so nothing was printed after the line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only";
    return *ready;
  }

  // Declared before host_, so it is destroyed after it and the display outlives the process using
  // it. The pointer check below relies on the 800 by 600 size.
  test_support::Xvfb xvfb_{800, 600};
  std::optional<Process> host_;
};

TEST_F(TestHostTest, AViewerDrivesTheDisplayAndTheEndOfInputStopsTheHost) {
  auto ready = start_host();
  ASSERT_TRUE(ready);
  auto c = config(true);
  c.data_dir = root_ / "viewer";
  auto viewer = start(std::move(c));
  ASSERT_TRUE(viewer);
  engine::DirectConnectRequest req;
  req.target = "127.0.0.1:" + std::to_string(ready->port);
  req.passcode = ready->code;
  req.temp_password = ready->password;
  req.mode = protocol::SessionMode::Control;
  auto snap = run(viewer->connect_to_peer(req), 20s);
  ASSERT_TRUE(snap && *snap) << (snap ? snap->error().message() : "connect did not finish");
  const auto id = (*snap)->session_id;

  // An X client on the host's display with the keyboard focus.
  Display* dpy = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  const Window win = XCreateSimpleWindow(dpy, root, 0, 0, 800, 600, 0, 0, 0);
  XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  // X refuses the focus to a window that is not viewable, so the test waits for MapNotify, which
  // StructureNotifyMask asks for, before setting it.
  for (XEvent e;;) {
    XNextEvent(dpy, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  // The round trip makes the server handle the focus request before the viewer's key is sent over
  // another connection.
  XSync(dpy, False);

  // The position is a fraction of the display: 0.25 of 800 is x 200 and 0.5 of 600 is y 300, the
  // values polled for below within one pixel.
  const protocol::InputEvent move{protocol::MouseEvent{protocol::MoveAbsolute{0, 0.25, 0.5}}};
  auto moved = run(viewer->send_remote_input(id, move));
  ASSERT_TRUE(moved && *moved);
  auto pointer = [&] {
    Window r = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, root, &r, &child, &x, &y, &wx, &wy, &mask);
    return std::pair{x, y};
  };
  EXPECT_TRUE(eventually([&] {
    auto [x, y] = pointer();
    return std::abs(x - 200) <= 1 && std::abs(y - 300) <= 1;
  })) << pointer().first << "," << pointer().second;

  protocol::KeyEvent key;
  key.code = "KeyA";
  key.text = "a";
  key.pressed = true;
  const std::vector<protocol::InputEvent> typed{protocol::InputEvent{key}};
  auto sent = run(viewer->send_remote_input_batch(id, typed));
  ASSERT_TRUE(sent && *sent);
  KeySym got = NoSymbol;
  EXPECT_TRUE(eventually([&] {
    // XNextEvent blocks on an empty queue, so XPending is asked first and the polling keeps its
    // time limit.
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      // Index 0 is the key's unshifted symbol, hence the lower-case XK_a expected below.
      if (e.type == KeyPress) got = XLookupKeysym(&e.xkey, 0);
    }
    return got != NoSymbol;
  }));
  EXPECT_EQ(got, static_cast<KeySym>(XK_a));
  XCloseDisplay(dpy);

  // The host's reader thread sees the end of input and sends its own process SIGTERM; sigwait then
  // returns and the process exits with 0.
  host_->close_stdin();
  EXPECT_EQ(host_->wait(15s), 0) << host_->err();
}

TEST_F(TestHostTest, SigtermStopsTheHostCleanly) {
  ASSERT_TRUE(start_host());
  // The host blocks SIGTERM and takes it with sigwait, so it shuts down and exits with 0 instead
  // of being killed by the signal.
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(15s), 0) << host_->err();
}

}  // namespace
}  // namespace tarnwick
