/*
 * Checks start-up, deep links, tray, drags and exit by calling the functions directly and
 * comparing what a RecordingAppHandle noted, in order. The plain tests need no engine; those on
 * AppTest work under the fixture's root_ folder and launch an engine where they call setup().
 * Several run a table of cases in a loop. The exit tests stand at the end, and their order matters
 * because stopping in-place uploads holds for the rest of the process.
 */
#include "app/lib/lifecycle.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/lib/testing.hpp"
#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "services/file_transfer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_throttle.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::AppTest;
using Call = RecordingAppHandle::Call;

constexpr std::string_view kLink = "tarnwick://connect/123-456-789";
// The parsed form of kLink: the dashes are gone from the id, and the mode, which the link does not
// name, comes out as "control".
constexpr std::string_view kLinkJson = R"({"Connect":{"device_id":"123456789","mode":"control"}})";

// Keeps only the kind of each call, so a table can compare the order without spelling out texts.
std::vector<std::string> whats(const RecordingAppHandle& h) {
  std::vector<std::string> out;
  for (const Call& c : h.calls()) out.push_back(c.what);
  return out;
}

TEST(HeadlessTestMode, OnlyOneTrueOrYesInAnyCaseSwitchItOn) {
  // Covers white space around the word, letter case, an empty value against an unset one, a byte
  // that is not UTF-8, and a word with something after it.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {" Yes ", true}, {"TRUE", true}, {"1", true},           {"\tyes\n", true}, {"on", false},
      {"2", false},    {"", false},    {std::nullopt, false}, {"y\xffs", false}, {"true1", false},
  };
  for (const auto& [value, on] : cases) {
    // Answers only to the expected name, so the cases that should be on would fail if another
    // variable were asked for.
    EnvLookup env = [v = value](std::string_view name) -> std::optional<std::string> {
      return name == kHeadlessTestModeVariable ? v : std::nullopt;
    };
    EXPECT_EQ(headless_test_mode_from(env), on) << (value ? *value : "<unset>");
  }
}

TEST(StartupDeepLink, TheFirstLinkThatParsesWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;  // the link's text form
  };
  // In the second case eight digits do not make a valid id, so the next link is taken. The third
  // shows that a "grellin" link is written back with the "tarnwick" scheme. In the fourth, one
  // argument has the scheme in the middle and the other lacks the slashes.
  const std::vector<Case> cases = {
      {{"/usr/bin/tarnwick", "--minimized", std::string(kLink)}, "tarnwick://connect/123456789"},
      {{"tarnwick://connect/12345678", "tarnwick://connect/987654321"},
       "tarnwick://connect/987654321"},
      {{"grellin://node/import?signal=h&pk=k"}, "tarnwick://server/import"},
      {{"https://example.com/tarnwick://connect/123456789", "tarnwick:connect/123456789"}, {}},
      {{"tarnwick://connect/123456789?target=\xff", "x"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = parse_startup_deep_link_from_args(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.args.empty() ? "" : c.args[0]);
    if (got) {
      // Only the beginning is compared, because the written form can carry a query such as
      // "?mode=control".
      EXPECT_EQ(got->to_uri_string().substr(0, c.want->size()), *c.want);
    }
  }
}

TEST(TrayAndDrag, TooltipFollowsTheLanScopeAndMenuItemsAct) {
  RecordingAppHandle h;
  engine::LiveHostStatus st;
  st.inbound_tunnel_scope = protocol::TunnelTargetScope::LanSubnet;
  refresh_tray_tooltip(h, st);
  st.inbound_tunnel_scope = protocol::TunnelTargetScope::AllowlistOnly;
  refresh_tray_tooltip(h, st);
  handle_tray_menu_event(h, "show");
  handle_tray_menu_event(h, "bogus");
  handle_tray_icon_event(h, TrayIconEvent::other);
  handle_tray_icon_event(h, TrayIconEvent::left_click_released);
  handle_tray_menu_event(h, "quit");
  // Seven calls in all: one for each tooltip, show and focus for the menu item and again for the
  // click, and the exit with its code. "bogus" and the other icon event leave no trace.
  const std::vector<Call> want = {
      {"tooltip", std::string(kTrayTooltipLanBastion), ""},
      {"tooltip", std::string(kTrayTooltip), ""},
      {"show", "", ""},
      {"focus", "", ""},
      {"show", "", ""},
      {"focus", "", ""},
      {"exit", "", "0"},
  };
  EXPECT_EQ(h.calls(), want);
}

TEST(TrayAndDrag, DragSummaryCapsItemsAndReadsEachPath) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  std::ofstream(file) << "hello";
  fs::create_directory(dir.path() / "folder");
  // One of each kind: a file, a folder, a path that does not exist and a name that is not UTF-8.
  // They come first so that they fall within the items that are examined.
  std::vector<fs::path> paths = {file, dir.path() / "folder", dir.path() / "vanished",
                                 fs::path("/tmp/bad\xff"
                                          "name")};
  // 4 + 116 = 120 paths, well past the limit of 50 items.
  for (int i = 0; i < 116; ++i) paths.push_back(file);

  const OsDragEventPayload drop = os_drag_drop(paths, 12.5, 40);
  EXPECT_EQ(drop.kind, "drop");
  EXPECT_EQ(drop.x, 12.5);
  EXPECT_EQ(drop.y, 40);
  ASSERT_EQ(drop.paths.size(), 120u);
  ASSERT_EQ(drop.items.size(), 50u);
  EXPECT_EQ(drop.items[0].name, "a.txt");
  EXPECT_FALSE(drop.items[0].is_dir);
  // The five bytes of "hello".
  EXPECT_EQ(drop.items[0].size, 5u);
  EXPECT_EQ(drop.items[1].name, "folder");
  EXPECT_TRUE(drop.items[1].is_dir);
  EXPECT_EQ(drop.items[1].size, 0u);
  // The vanished path still has its item, as a file of size 0.
  EXPECT_FALSE(drop.items[2].is_dir);
  EXPECT_EQ(drop.items[2].size, 0u);
  // A name that is not text is shown as the whole (lossy) path.
  EXPECT_EQ(drop.items[3].name, "/tmp/bad\xEF\xBF\xBDname");
  EXPECT_EQ(drop.items[3].path, drop.items[3].name);

  const OsDragEventPayload over = os_drag_over(3, 4);
  EXPECT_TRUE(over.paths.empty() && over.items.empty());
  EXPECT_EQ(over.x, 3);
  RecordingAppHandle h;
  emit_os_drag(h, os_drag_leave());
  // Compares the whole JSON, so a renamed, missing or reordered field fails here.
  EXPECT_EQ(h.emitted(kOsDragEvent),
            std::vector<std::string>{R"({"kind":"leave","x":0.0,"y":0.0,"paths":[],"items":[]})"});
}

TEST_F(AppTest, SetupStartsTheEngineAndFillsTheState) {
  auto state = setup();
  ASSERT_TRUE(state) << setup_error_;
  EXPECT_TRUE(state->headless_test_mode);
  EXPECT_EQ(state->platform.os, protocol::OsKind::Linux);
  EXPECT_EQ(state->platform.arch, "x86_64");
  // The home folder is the fixture's, not that of the user who runs the tests.
  EXPECT_EQ(state->platform.default_home_dir, (root_ / "home").string());
  EXPECT_FALSE(state->platform.default_shell.empty());
  EXPECT_EQ(state->engine->status().device_id, state->engine->device_id.formatted());
  // Headless without a link: the tooltip only; the window stays, no update check.
  EXPECT_EQ(handle_->calls(), (std::vector<Call>{{"tooltip", std::string(kTrayTooltip), ""}}));
  EXPECT_EQ(update_checks_, 0);
  EXPECT_FALSE(state->take_pending_deep_link());
}

// Each step adds a source that outranks the one before, so the same call gives three different
// answers in turn.
TEST_F(AppTest, DesktopFolderFromUserDirsElseAPlainDesktopElseHome) {
  const fs::path home = root_ / "home";
  EXPECT_EQ(collect_platform_info().default_desktop_dir, home.string());
  fs::create_directories(home / "Desktop");
  EXPECT_EQ(collect_platform_info().default_desktop_dir, (home / "Desktop").string());
  // What xdg-user-dir DESKTOP reads, under this test's XDG_CONFIG_HOME.
  fs::create_directories(root_ / "config");
  // $HOME is expanded to the fixture's home. Schreibtisch is never created, so a desktop named in
  // this file is reported even when the folder does not exist.
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  EXPECT_EQ(collect_platform_info().default_desktop_dir, (home / "Schreibtisch").string());
}

TEST_F(AppTest, SetupArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
    std::vector<std::string> calls;
    int update_checks;
    bool link;
  };
  // Headless mode drops the hiding and the update check but keeps the tooltip and the link. In the
  // last case the stray byte makes the argument differ from "--minimized", so the window stays.
  const std::vector<Case> cases = {
      // A link wins over --minimized: stored and emitted, neither hidden nor focused.
      {{"app", "--minimized", std::string(kLink)}, false, {"tooltip", "emit"}, 1, true},
      {{"app", "--minimized", std::string(kLink)}, true, {"tooltip", "emit"}, 0, true},
      {{"app", "--minimized"}, true, {"tooltip"}, 0, false},
      {{"app", "--minimized"}, false, {"tooltip", "hide"}, 1, false},
      {{"app", "--minimized\xff", "https://example.com"}, false, {"tooltip"}, 1, false},
  };
  for (const Case& c : cases) {
    // A new handle and a zeroed counter, so that calls from the case before are not counted.
    handle_ = std::make_shared<RecordingAppHandle>();
    update_checks_ = 0;
    auto in = setup_input(c.args, c.headless);
    // `c` refers into the vector, so the pointer difference is the case's index: the folders are
    // d0 to d4, and no engine starts on data another case left behind.
    in.engine_config.data_dir = root_ / ("d" + std::to_string(&c - cases.data()));
    auto state = setup(std::move(in));
    ASSERT_TRUE(state) << setup_error_;
    EXPECT_EQ(whats(*handle_), c.calls) << c.args.back();
    EXPECT_EQ(update_checks_, c.update_checks) << c.args.back();
    // Taking the link here also shows that it was kept in the state and not just emitted.
    auto link = state->take_pending_deep_link();
    EXPECT_EQ(link.has_value(), c.link);
    if (c.link) {
      EXPECT_EQ(handle_->emitted(kDeepLinkEvent), std::vector<std::string>{std::string(kLinkJson)});
    }
  }
}

TEST_F(AppTest, EngineStartFailureEndsTheSetupWithItsText) {
  auto in = setup_input({"app", std::string(kLink)});
  prepare_direct_only(in.engine_config.data_dir);
  // An identity file that does not parse stops the engine (and must never be replaced).
  std::ofstream(in.engine_config.data_dir / "identity.pk8") << "garbage";
  in.engine_config.headless_test_mode = false;
  in.engine_config.headless_host = true;
  // Calls the hook directly, because the error text is what is being checked.
  auto r = run_setup_hook(handle_, pool_.get_executor(), std::move(in));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("LiveRemoteEngine start failed: ")) << r.error();
  // Not even the tooltip was set, and the link on the command line was not emitted.
  EXPECT_TRUE(handle_->calls().empty());
}

TEST_F(AppTest, OpenUrlsDeliverTheFirstParsedLinkWithFocus) {
  ASSERT_TRUE(setup());
  // The first URL has the right scheme but does not parse, the second is delivered, and the third
  // is never reached.
  handle_open_urls(*handle_, state_.get(),
                   {"tarnwick://nope/1", std::string(kLink), "tarnwick://connect/987654321"});
  const auto calls = handle_->calls();
  // The tooltip from the set-up is call 0, followed by emit, show and focus.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], (Call{"emit", std::string(kDeepLinkEvent), std::string(kLinkJson)}));
  EXPECT_EQ(calls[2].what, "show");
  EXPECT_EQ(calls[3].what, "focus");
  // Taken once, then gone.
  auto link = state_->take_pending_deep_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->to_uri_string(), "tarnwick://connect/123456789?mode=control");
  EXPECT_FALSE(state_->take_pending_deep_link());

  // Before the state exists a link is emitted but not kept.
  RecordingAppHandle early;
  handle_open_urls(early, nullptr, {std::string(kLink)});
  EXPECT_EQ(early.emitted(kDeepLinkEvent).size(), 1u);
}

// An upload being written into the file it replaces when the application exits, on a slow disk:
// the exit waits for it, and the file ends old or new with nothing left beside it. (Before the
// other exit test: a stop of the process is for good.)
TEST_F(AppTest, ExitSettlesAFileBeingReplacedInPlace) {
  test_support::TempDir tmp;
  // 8 MiB at 4 MB/s: about 2 s to save the old bytes and 2 s to write the new.
  const test_support::WriteThrottle slow(tmp.path(), 4'000'000);
  if (!slow.valid()) GTEST_SKIP() << "no block device or cgroup to throttle writes with here";
  ASSERT_TRUE(setup());
  // The bytes repeat every 23 positions. At any one index the texts for 'o' and 'n' differ by one,
  // so a single byte tells whether that place holds old or new data.
  const auto pattern = [](std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
    return s;
  };
  const std::string old = pattern(8 << 20, 'o');
  const std::string fresh = pattern(8 << 20, 'n');
  const fs::path target = tmp.path() / "linked";
  {
    std::ofstream(target, std::ios::binary) << old;
  }
  // With a second name on the same file, renaming a new file over `target` would leave
  // "other-name" on the old bytes; the new ones have to be written into the file itself.
  fs::create_hard_link(target, tmp.path() / "other-name");
  ::sync();
  services::FileTransferService files(std::make_shared<services::BandwidthYieldPacer>(),
                                      services::process_file_identity());
  const base::Uuid id = base::Uuid::random_v4();
  // Announces the full size and the BLAKE3 hash of the new bytes.
  ASSERT_TRUE(files.begin_upload(id, target.string(), fresh.size(), 0,
                                 base::to_hex(base::blake3(base::as_bytes(fresh)))));
  ASSERT_TRUE(files.apply_chunk(id, 0, base::as_bytes(fresh)));
  // The limit starts only now, so the set-up and the chunk run at full speed and just the
  // replacement is slow.
  ASSERT_TRUE(slow.enter(::getpid()));
  std::string outcome;
  // finish_upload does the slow copy, so it needs its own thread while this one exits the
  // application. `outcome` may be read only after the join.
  std::thread copy([&] {
    auto done = files.finish_upload(id);
    outcome = done ? "complete" : done.error().message();
  });
  // Once a third of the new bytes are in.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  // Index 2796202 of 8388608. Once the new byte shows up there, the copy is under way but far from
  // its end, which is when the exit has to step in.
  const off_t third = static_cast<off_t>(fresh.size() / 3);
  EXPECT_TRUE(eventually(
      [&] {
        char byte = 0;
        return ::pread(fd, &byte, 1, third) == 1 && byte == fresh[static_cast<std::size_t>(third)];
      },
      std::chrono::seconds(30)));
  ::close(fd);
  // True means that no replacement was still running when the wait was over.
  EXPECT_TRUE(handle_exit(state_));
  copy.join();
  // The process's stop is for good: a test of this program that exits the application before
  // this one would have its copy refused.
  EXPECT_THAT(outcome, ::testing::AnyOf("complete", ::testing::HasSubstr("the host is stopping")));
  EXPECT_TRUE(slow.leave(::getpid()));
  std::ifstream in(target, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure does not print 8 MiB of text.
  EXPECT_TRUE(now == old || now == fresh) << "the file is mixed";
  // No file with ".tarnwick." in its name may remain beside the target.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tarnwick."), std::string::npos) << e.path();
  }
}

TEST_F(AppTest, ExitWaitsForTheGracefulShutdown) {
  ASSERT_TRUE(setup());
  // Noted now, because the engine is gone by the time the port is tried.
  const std::uint16_t port = state_->engine->bound_port;
  // Watches the engine without keeping it alive.
  std::weak_ptr<engine::LiveRemoteEngine> weak = state_->engine;
  handle_exit(state_);
  EXPECT_TRUE(state_->engine->shutting_down());
  // Every task has ended: once the application lets go of the engine, it and its port are gone.
  dispatcher_.reset();
  state_.reset();
  // The fixture holds references of its own; each must go before the weak pointer can expire.
  engines_.clear();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::seconds(5)));
  // Binding the same port succeeds only after the engine's socket has been closed.
  EXPECT_TRUE(eventually([&] { return transport::bind_dual_stack_udp_std(port).has_value(); },
                         std::chrono::seconds(5)))
      << "port " << port << " still held";
  handle_exit(nullptr);  // no state registered: nothing to do
}

}  // namespace
}  // namespace tarnwick::app
