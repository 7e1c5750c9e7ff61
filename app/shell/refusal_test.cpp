// A start of the windowed application that cannot go on, as a person sees it: a dialog of its own
// on a private X server (never the main window), the reason and what mends it, and the end of the
// program when the dialog is closed from the keyboard.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "app/shell/shell.hpp"
#include "app/shell/window_test_support.hpp"
#include "engine/data_folder_lock.hpp"

namespace tarnwick::app::shell {
namespace {

using namespace std::chrono_literals;
using namespace window_testing;

// A start that cannot go on shows its reason in a dialog of its own (never the main window), at
// once rather than after the web process has started, and ends with status 1 when the dialog is
// closed from the keyboard. `prepare` sets the home up; the dialog's text must hold `expected`.
struct Refusal {
  std::string err;
  std::optional<int> status;
  double shown_after_s = -1;
  bool main_window_shown = false;
};
Refusal refused_start(Desktop& desktop,
                      const std::map<std::string, std::optional<std::string>>& env,
                      const std::string& screenshot_name) {
  Refusal out;
  const auto started = std::chrono::steady_clock::now();
  auto app = desktop.start(TW_TARNWICK_APP, {}, env);
  const std::string display = desktop.xvfb().display();
  const auto end = started + 90s;
  while (std::chrono::steady_clock::now() < end) {
    out.main_window_shown = out.main_window_shown || window_viewable(display, "Tarnwick") == true;
    if (window_viewable(display, std::string(kRefusalTitle)) == true) break;
    if ((out.status = app->wait(20ms))) return out.err = app->err(), out;
  }
  out.shown_after_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Drawn, then looked at.
  std::this_thread::sleep_for(500ms);
  screenshot(display, screenshot_name);
  // The dialog stays until it is closed: the program waits for the person.
  EXPECT_FALSE(app->wait(1s).has_value());
  ProcessOptions key = desktop.options({"search", "--name", "^" + std::string(kRefusalTitle) + "$",
                                        "windowfocus", "--sync", "key", "Return"});
  (void)Process("/usr/bin/xdotool", key).wait(30s);
  out.status = app->wait(30s);
  out.main_window_shown = out.main_window_shown || window_viewable(display, "Tarnwick") == true;
  out.err = app->err();
  return out;
}

TEST(ShellProduct, ARefusedDataFolderIsShownInADialogAtOnce) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  const fs::path data = desktop.home() / ".local" / "share" / "Tarnwick";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0777));
  const auto r = refused_start(desktop, {{"TARNWICK_HEADLESS_TEST_MODE", "1"}},
                               "tarnwick-app-refused-data-folder.png");
  ASSERT_GE(r.shown_after_s, 0) << "no dialog; exit " << r.status.value_or(-1) << ": " << r.err;
  std::printf("refusal dialog shown %.2f s after the start\n", r.shown_after_s);
  EXPECT_FALSE(r.main_window_shown);
  ASSERT_TRUE(r.status.has_value()) << "still running once the dialog was closed";
  EXPECT_EQ(*r.status, 1);
  const std::string text =
      "data folder " + data.string() + " can be written by every user (mode 0777, owner ";
  EXPECT_NE(r.err.find("tarnwick-app: start-up failed: " + text), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chmod 700 " + data.string()), std::string::npos) << r.err;
  // Nothing was made in it, and its mode is the person's to change.
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_EQ(fs::status(data).permissions(), fs::perms(0777));
}

TEST(ShellProduct, AnEngineThatCannotStartFailsTheStartWithItsText) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  // A home that is a file: the data folder under it cannot be made.
  const fs::path home_file = desktop.home() / "not-a-folder";
  std::ofstream(home_file) << "x";
  const auto r =
      refused_start(desktop, {{"HOME", home_file.string()}, {"TARNWICK_HEADLESS_TEST_MODE", "1"}},
                    "tarnwick-app-start-failed.png");
  ASSERT_GE(r.shown_after_s, 0) << "no dialog; exit " << r.status.value_or(-1) << ": " << r.err;
  EXPECT_FALSE(r.main_window_shown);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 1);
  EXPECT_NE(r.err.find("start-up failed: data folder " + home_file.string() +
                       "/.local/share/Tarnwick cannot be made: " + home_file.string() +
                       " is not a folder\n"),
            std::string::npos)
      << r.err;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// What the data folder holds is judged before anything is written in it: a folder where the
// database should be is refused at once, and the folder is left as it was.
TEST(ShellProduct, ADataFolderHoldingAFolderForTheDatabaseIsRefusedBeforeAnythingIsWritten) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  const fs::path data = desktop.home() / ".local" / "share" / "Tarnwick";
  fs::create_directories(data / "tarnwick.db");
  fs::permissions(data, fs::perms(0700));
  const auto r = refused_start(desktop, {{"TARNWICK_HEADLESS_TEST_MODE", "1"}},
                               "tarnwick-app-database-is-a-folder.png");
  ASSERT_GE(r.shown_after_s, 0) << "no dialog; exit " << r.status.value_or(-1) << ": " << r.err;
  EXPECT_FALSE(r.main_window_shown);
  EXPECT_EQ(r.status, std::optional<int>(1));
  EXPECT_NE(r.err.find("tarnwick-app: start-up failed: data folder " + data.string() +
                       " holds tarnwick.db, which is a folder: the database must be a file of "
                       "its own; move it out of the folder, or use another data folder\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("This start made"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(data), std::set<std::string>{"tarnwick.db"});
}

// A start that fails once the engine has begun writing says what it made (here a database file
// that is no database: the identity and the lock file are there by then), in the dialog and on
// standard error, and never that nothing was changed.
TEST(ShellProduct, AStartThatFailsAfterWritingSaysWhatItMade) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  const fs::path data = desktop.home() / ".local" / "share" / "Tarnwick";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0700));
  std::ofstream(data / "tarnwick.db") << std::string(4096, 'x');
  fs::permissions(data / "tarnwick.db", fs::perms(0600));
  const auto r = refused_start(desktop, {{"TARNWICK_HEADLESS_TEST_MODE", "1"}},
                               "tarnwick-app-start-failed-after-writing.png");
  ASSERT_GE(r.shown_after_s, 0) << "no dialog; exit " << r.status.value_or(-1) << ": " << r.err;
  EXPECT_FALSE(r.main_window_shown);
  EXPECT_EQ(r.status, std::optional<int>(1));
  EXPECT_NE(r.err.find("tarnwick-app: start-up failed: LiveRemoteEngine start failed: storage "
                       "error: "),
            std::string::npos)
      << r.err;
  // Exactly what is new in the folder is named.
  std::set<std::string> made = names_in(data);
  made.erase("tarnwick.db");
  EXPECT_TRUE(made.contains("identity.pk8") && made.contains("engine.lock")) << r.err;
  std::string list;
  std::size_t i = 0;
  for (const auto& name : made) {
    list += i == 0 ? "" : i + 1 == made.size() ? " and " : ", ";
    list += name;
    ++i;
  }
  EXPECT_NE(r.err.find("\ntarnwick-app: This start made " + list + " in the data folder " +
                       data.string() + ", and left them there.\n"),
            std::string::npos)
      << r.err;
}

// A data folder another program serves is found the same way, before the window, and names it.
TEST(ShellProduct, ADataFolderInUseIsShownInADialog) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  const fs::path data = desktop.home() / ".local" / "share" / "Tarnwick";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0700));
  auto lock = engine::DataFolderLock::acquire(data, "tarnwickd");
  ASSERT_TRUE(lock) << lock.error();
  const auto r = refused_start(desktop, {{"TARNWICK_HEADLESS_TEST_MODE", "1"}},
                               "tarnwick-app-data-folder-in-use.png");
  ASSERT_GE(r.shown_after_s, 0) << "no dialog; exit " << r.status.value_or(-1) << ": " << r.err;
  EXPECT_FALSE(r.main_window_shown);
  EXPECT_EQ(r.status, std::optional<int>(1));
  EXPECT_NE(r.err.find("start-up failed: data folder " + data.string() +
                       " is in use by tarnwickd (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tarnwick::app::shell
