// The window shell as real processes on a private X server and a private session bus: the probe
// program (the shell with a test page and a recording dispatcher) and the product itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <ranges>
#include <regex>
#include <thread>

#include "app/lib/commands.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/window_test_support.hpp"
#include "engine/engine.hpp"
#include "media/x11_screen.hpp"
#include "storage/db.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>

namespace tarnwick::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Process;
using test_support::ProcessOptions;
using namespace window_testing;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What needs no window is answered before any starts: no display, nothing in the home. An option
// the application does not know is refused there too, as the other programs refuse theirs.
TEST(AppCommandLine, AnUnknownOptionIsRefusedBeforeAnythingStarts) {
  test_support::TempDir home("tw-app-home");
  ProcessOptions o;
  o.env = {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
           {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  o.stdin_data = "";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--minimized", "--bogus", "tarnwick://connect/x"}, {"-x"}}) {
    o.args = args;
    const auto r = test_support::run_process(TW_TARNWICK_APP, o, 30s);
    const std::string& refused = args.size() == 1 ? args[0] : args[1];
    EXPECT_EQ(r.status, 2) << refused << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: unexpected argument '" + refused +
                         "' found\n\nUsage: tarnwick-app [--minimized] [LINK]\n\nFor more "
                         "information, try '--help'.\n");
  }
  o.args = {"--bogus", "--help"};
  const auto help = test_support::run_process(TW_TARNWICK_APP, o, 30s);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tarnwick-app [--minimized] [LINK]\n")) << help.out;
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(ShellProbe, PageChecksPassAndClosingTheWindowRunsTheExitHandler) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  auto probe = desktop.start(TW_SHELL_PROBE, {});
  const auto status = probe->wait(120s);
  ASSERT_TRUE(status.has_value()) << probe->out() << probe->err();
  EXPECT_EQ(*status, 0) << probe->err();

  std::optional<nlohmann::json> report;
  std::size_t report_line = 0, exit_line = 0;
  const auto lines = lines_of(probe->out());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("report ", 0) == 0) {
      report = nlohmann::json::parse(lines[i].substr(7));
      report_line = i + 1;
    }
    if (lines[i] == "exit handler ran") exit_line = i + 1;
  }
  ASSERT_TRUE(report.has_value()) << probe->out() << probe->err();
  std::set<std::string> passed;
  for (const auto& r : (*report)["results"]) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    if (r["ok"].get<bool>()) passed.insert(r["name"].get<std::string>());
  }
  // Every check of the page ran (a page that stopped half-way reports fewer).
  for (const char* name :
       {"secure context", "json round trip", "raw bytes", "string error", "object error",
        "unknown command", "body that is not JSON", "a 2 MB paste in one call",
        "body of many megabytes", "unknown path", "asset with its type and policy",
        "sync calls while an async one waits", "async reply arrives late", "1000 events in order",
        "inline script blocked", "outside image blocked", "navigation to another origin refused",
        "clipboard", "calls after a reload mid-call"}) {
    EXPECT_TRUE(passed.contains(name)) << name;
  }
  EXPECT_NE(probe->err().find("navigation refused"), std::string::npos) << probe->err();
  // The exit handler runs once, after the page's last command.
  EXPECT_GT(exit_line, report_line);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "exit handler ran"), 1);
}

TEST(ShellProbe, ExitThroughTheHandleGivesItsStatus) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  auto probe = desktop.start(TW_SHELL_PROBE, {"--finish", "7"});
  const auto status = probe->wait(120s);
  ASSERT_TRUE(status.has_value()) << probe->err();
  EXPECT_EQ(*status, 7) << probe->err();
  EXPECT_NE(probe->out().find("exit handler ran"), std::string::npos);
}

TEST(ShellProbe, SigtermRunsTheExitHandler) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  ProcessOptions o = desktop.options({});
  o.stdin_data = "";
  Process probe(TW_SHELL_PROBE, o);  // no session bus: the application runs on without one
  ASSERT_TRUE(probe.wait_for_out("report ", 60s)) << probe.err();
  probe.signal(SIGTERM);
  const auto status = probe.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(probe.out().find("exit handler ran"), std::string::npos);
}

TEST(ShellProbe, AnAssetThatDoesNotDecodeEndsTheStartWith101) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  auto probe = desktop.start(TW_SHELL_PROBE, {"--broken-assets"});
  const auto status = probe->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_NE(probe->err().find("failed during creation"), std::string::npos) << probe->err();
  EXPECT_EQ(probe->out().find("exit handler ran"), std::string::npos);
}

// ---- second launches, links and --minimized ----

// A session bus both launches share, so the second finds the first.
class SessionBus {
 public:
  SessionBus() {
    if (!fs::exists("/usr/bin/dbus-daemon")) return;
    ProcessOptions o;
    o.args = {"--session", "--nofork", "--print-address=1"};
    o.stdin_data = "";
    daemon_ = std::make_unique<Process>("/usr/bin/dbus-daemon", o);
    if (daemon_->wait_for_out("\n", 10s))
      address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

class ShellLaunches : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.usable() || bus_.address().empty()) GTEST_SKIP() << "no Xvfb or dbus-daemon";
  }
  std::unique_ptr<Process> launch(std::vector<std::string> args) {
    ProcessOptions o = desktop_.options(std::move(args));
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    o.env["TARNWICK_HEADLESS_TEST_MODE"] = std::nullopt;
    o.stdin_data = "";
    return std::make_unique<Process>(TW_SHELL_PROBE, o);
  }
  // A second launch hands its arguments over and ends at once.
  void second_launch(std::vector<std::string> args) {
    auto p = launch(std::move(args));
    const auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value()) << p->err();
    EXPECT_EQ(*status, 0) << p->err();
    EXPECT_EQ(p->out().find("report"), std::string::npos) << "the second launch ran a page";
  }
  static std::vector<nlohmann::json> reports(const Process& p, std::string_view key) {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_of(p.out())) {
      if (line.rfind("report ", 0) != 0) continue;
      auto j = nlohmann::json::parse(line.substr(7), nullptr, false);
      if (j.is_object() && j.contains(key)) out.push_back(j);
    }
    return out;
  }
  bool viewable_within(bool want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (window_viewable(desktop_.xvfb().display(), "Tarnwick") == want) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  void stop(Process& p) {
    p.signal(SIGTERM);
    const auto status = p.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("exit handler ran"), std::string::npos);
  }

  Desktop desktop_;
  SessionBus bus_;
};

TEST_F(ShellLaunches, ASecondLaunchHandsItsFirstLinkToTheRunningPage) {
  auto first = launch({"--finish", "stay"});
  ASSERT_TRUE(first->wait_for_out("report {\"ready\"", 60s)) << first->err();
  EXPECT_TRUE(reports(*first, "ready").at(0)["pending"].is_null());

  second_launch({"https://example.com/", "tarnwick://connect/nope",
                 "tarnwick://connect/123-456-789", "grellin://connect/987654321"});
  ASSERT_TRUE(first->wait_for_out("\"deep-link\"", 20s)) << first->out() << first->err();
  // Web links and links that do not parse are not handed on.
  second_launch({"https://example.com/", "tarnwick://connect/nope", "\xff\xfe"});
  // Reads the page's reports for a while: no second link may arrive.
  first->wait_for_out("never printed", 1500ms);
  const auto events = reports(*first, "event");
  ASSERT_EQ(events.size(), 1u) << first->out();
  EXPECT_NE(events[0]["payload"].dump().find("123456789"), std::string::npos) << events[0].dump();
  EXPECT_TRUE(viewable_within(true, 5s));
  stop(*first);
}

TEST_F(ShellLaunches, AColdStartLinkIsStoredAndKeepsTheWindowDespiteMinimized) {
  auto first = launch({"--finish", "stay", "--minimized", "tarnwick://connect/123-456-789"});
  ASSERT_TRUE(first->wait_for_out("report {\"ready\"", 60s)) << first->err();
  EXPECT_NE(reports(*first, "ready").at(0)["pending"].dump().find("123456789"), std::string::npos)
      << first->out();
  EXPECT_TRUE(viewable_within(true, 5s));
  stop(*first);
}

TEST_F(ShellLaunches, MinimizedHidesTheWindowUntilASecondLaunchWithoutALink) {
  auto first = launch({"--finish", "stay", "--minimized"});
  ASSERT_TRUE(first->wait_for_out("report {\"ready\"", 60s)) << first->err();
  EXPECT_TRUE(viewable_within(false, 2s));
  second_launch({});
  EXPECT_TRUE(viewable_within(true, 10s));
  stop(*first);
}

TEST(ShellDesktopEntry, Validates) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "no desktop-file-validate";
  ProcessOptions o;
  o.args = {TW_DESKTOP_FILE};
  const auto r = test_support::run_process("/usr/bin/desktop-file-validate", o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const std::string entry = test_support::read_text(TW_DESKTOP_FILE);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tarnwick;x-scheme-handler/grellin;"),
            std::string::npos);
  EXPECT_NE(entry.find(std::string("Exec=") + TW_TARNWICK_APP + " %u"), std::string::npos);
}

// The tray's menu as the indicator publishes it; its "quit" exits through the exit handler with 0.
// (No StatusNotifier host runs here: the application runs on without one.)
TEST_F(ShellLaunches, TheTrayMenusQuitExitsThroughTheExitHandler) {
  if (!fs::exists("/usr/bin/gdbus")) GTEST_SKIP() << "no gdbus";
  auto first = launch({"--finish", "stay"});
  ASSERT_TRUE(first->wait_for_out("report {\"ready\"", 60s)) << first->err();
  auto gdbus = [&](std::vector<std::string> args) {
    ProcessOptions o;
    o.args = {"call", "--session", "--dest", "io.tarnwick.ShellProbe"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    return test_support::run_process("/usr/bin/gdbus", o);
  };
  const std::string item = "/org/ayatana/NotificationItem/tarnwick_tray";
  const auto title =
      gdbus({"--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get",
             "org.kde.StatusNotifierItem", "Title"});
  EXPECT_NE(title.out.find("Tarnwick — 直连顺风，远控如临"), std::string::npos)
      << title.out << title.err;
  const auto layout = gdbus({"--object-path", item + "/Menu", "--method",
                             "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
  std::smatch show, quit;
  ASSERT_TRUE(std::regex_search(layout.out, show,
                                std::regex(R"(\((\d+), \{'label': <'打开 Tarnwick 工作台'>)")))
      << layout.out << layout.err;
  ASSERT_TRUE(
      std::regex_search(layout.out, quit, std::regex(R"(\((\d+), \{'label': <'退出 Tarnwick'>)")))
      << layout.out;
  const auto clicked =
      gdbus({"--object-path", item + "/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
             quit[1].str(), "clicked", "<0>", "0"});
  EXPECT_EQ(clicked.status, 0) << clicked.err;
  const auto status = first->wait(30s);
  ASSERT_TRUE(status.has_value()) << first->err();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(first->out().find("exit handler ran"), std::string::npos);
}

// A file manager's drag, driven through XTest: two files and a folder dropped on the page, then a
// drag that leaves without dropping. The page keeps receiving events throughout, so it was never
// replaced by a dropped file.
TEST_F(ShellLaunches, DropsFromAnotherProgramBecomeDragEvents) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  const fs::path dir = desktop_.home() / "drop";
  fs::create_directories(dir / "a folder");
  std::ofstream(dir / "one file.txt") << "hello\n";
  std::ofstream(dir / "two") << "x\n";
  auto first = launch({"--finish", "stay"});
  ASSERT_TRUE(first->wait_for_out("report {\"ready\"", 60s)) << first->err();
  ProcessOptions so = desktop_.options(
      {"file://" + (dir / "one%20file.txt").string(), "file://localhost" + (dir / "two").string(),
       "file://" + (dir / "a%20folder").string(), "https://example.com/not-a-file"});
  so.stdin_data = "";
  Process source(TW_DRAG_SOURCE, so);
  ASSERT_TRUE(source.wait_for_out("ready", 30s)) << source.err();
  auto xdotool = [&](std::vector<std::string> args) {
    EXPECT_EQ(desktop_.xvfb().run([&] {
      args.insert(args.begin(), "xdotool");
      return args;
    }()),
              0);
  };
  auto drag = [&](std::vector<std::pair<int, int>> path) {
    xdotool({"mousemove", "1280", "120", "mousedown", "1"});
    for (auto [x, y] : path) {
      std::this_thread::sleep_for(150ms);
      xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    }
    std::this_thread::sleep_for(150ms);
    xdotool({"mouseup", "1"});
  };
  auto drag_events = [&] {
    std::vector<nlohmann::json> out;
    for (auto& r : reports(*first, "event")) {
      if (r["event"] == "os-drag") out.push_back(r["payload"]);
    }
    return out;
  };
  // The page's reports are read while waiting.
  auto wait_for_kind = [&](const std::string& kind) {
    return first->wait_for_out("\"kind\":\"" + kind + "\"", 10s);
  };

  drag({{1270, 125}, {1250, 130}, {1150, 200}, {900, 300}, {600, 300}, {500, 310}});
  ASSERT_TRUE(wait_for_kind("drop")) << first->out() << first->err();
  auto events = drag_events();
  ASSERT_GE(events.size(), 3u);
  const std::vector<std::string> paths = {(dir / "one file.txt").string(), (dir / "two").string(),
                                          (dir / "a folder").string()};
  EXPECT_EQ(events.front()["kind"], "enter");
  EXPECT_EQ(events.front()["paths"].get<std::vector<std::string>>(), paths);
  EXPECT_EQ(events.front()["x"], 900);
  EXPECT_EQ(events.front()["y"], 300);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["kind"], "over") << events[i].dump();
    EXPECT_TRUE(events[i]["paths"].empty());
  }
  const auto& drop = events.back();
  EXPECT_EQ(drop["kind"], "drop");
  EXPECT_EQ(drop["x"], 500);
  EXPECT_EQ(drop["y"], 310);
  EXPECT_EQ(drop["paths"].get<std::vector<std::string>>(), paths);
  ASSERT_EQ(drop["items"].size(), 3u);
  EXPECT_EQ(drop["items"][0]["name"], "one file.txt");
  EXPECT_EQ(drop["items"][0]["size"], 6);
  EXPECT_EQ(drop["items"][2]["is_dir"], true);
  EXPECT_EQ(drop["items"][2]["size"], 0);

  // In and out again, released over the source: the page hears it leave.
  const std::size_t before = events.size();
  drag({{1250, 130}, {900, 300}, {700, 320}, {1150, 200}, {1260, 120}});
  ASSERT_TRUE(wait_for_kind("leave")) << first->out();
  events = drag_events();
  ASSERT_GT(events.size(), before + 1);
  EXPECT_EQ(events[before]["kind"], "enter");
  EXPECT_EQ(events.back()["kind"], "leave");
  EXPECT_EQ(events.back()["x"], 0);
  for (std::size_t i = before; i < events.size(); ++i) EXPECT_NE(events[i]["kind"], "drop");
  stop(*first);
}

// ---- the product ----

bool udp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The UDP port in the engine's start line ("LiveRemoteEngine started: … addr=IP:PORT …").
std::optional<std::uint16_t> started_engine_port(const std::string& log) {
  const auto line = log.find("LiveRemoteEngine started");
  if (line == std::string::npos) return std::nullopt;
  const auto addr = log.find(" addr=", line);
  const auto end = log.find_first_of(" \n", addr + 6);
  if (addr == std::string::npos || end == std::string::npos) return std::nullopt;
  const auto colon = log.rfind(':', end);
  if (colon == std::string::npos || colon < addr) return std::nullopt;
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(log.data() + colon + 1, log.data() + end, port);
  if (ec != std::errc() || ptr != log.data() + end || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// A loopback listener standing in for the update feed; it must never be contacted.
class SilentFeed {
 public:
  SilentFeed() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentFeed() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }
  bool contacted() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Asks the top-level window titled `title` to close, as a window manager's close button does.
bool close_window(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  bool sent = false;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    for (unsigned i = 0; i < count && !sent; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name && title == name) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = children[i];
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(del);
        e.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(dpy, children[i], False, NoEventMask, &e) != 0;
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent;
}

bool has_body(std::string_view command) {
  boost::asio::io_context io;
  Dispatcher d(io.get_executor(), {});
  register_commands(d);
  const auto missing = d.missing_commands();
  return std::find(missing.begin(), missing.end(), command) == missing.end();
}

// Direct-only before the engine first reads its settings: no hub is ever contacted.
void prepare_direct_only(const Desktop& desktop) {
  const fs::path data = desktop.home() / ".local" / "share" / "Tarnwick";
  fs::create_directories(data);
  auto db = storage::StorageDb::open(data / engine::kDatabaseFile);
  ASSERT_TRUE(db);
  auto settings = (*db)->load_app_settings();
  ASSERT_TRUE(settings);
  settings->hub_mode = protocol::HubMode::DirectOnly;
  ASSERT_TRUE((*db)->save_app_settings(*settings));
}

// CPU time (user + system, clock ticks) of the processes named `comm` below `ancestor`.
long cpu_ticks_below(pid_t ancestor, std::string_view comm) {
  long total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 13) continue;
    // Is it below the ancestor?
    pid_t p = std::stoi(f[1]);
    bool below = false;
    for (int hops = 0; hops < 8 && p > 1 && !below; ++hops) {
      below = p == ancestor;
      std::ifstream pin("/proc/" + std::to_string(p) + "/stat");
      std::string ps((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());
      const auto pc = ps.rfind(')');
      if (pc == std::string::npos) break;
      std::istringstream pr(ps.substr(pc + 2));
      std::string state_field;
      pr >> state_field >> p;
    }
    if (below) total += std::stol(f[11]) + std::stol(f[12]);
  }
  return total;
}

// The X screen's pixels, 0xRRGGBB each.
struct Shot {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

Shot capture(const std::string& display) {
  Shot shot;
  media::X11ScreenSource screen(display);
  const auto displays = screen.enumerate_displays();
  if (displays.empty()) return shot;
  screen.capture_bgra(displays.front().id, [&](const media::BgraView& v) {
    shot.width = v.width;
    shot.height = v.height;
    shot.pixels.resize(std::size_t{v.width} * v.height);
    for (std::uint32_t y = 0; y < v.height; ++y) {
      const std::uint8_t* row = v.bytes.data() + y * v.bytes_per_row;
      for (std::uint32_t x = 0; x < v.width; ++x) {
        std::uint32_t c;
        std::memcpy(&c, row + 4 * x, 4);
        shot.pixels[std::size_t{y} * v.width + x] = c & 0xffffffu;
      }
    }
  });
  return shot;
}

// Whether the screen shows more than a blank view: the page's palette has many colours, a
// window that has not painted yet a few.
bool page_painted(const Shot& shot) {
  std::set<std::uint32_t> colours;
  for (std::uint32_t y = 0; y < shot.height; y += 7) {
    for (std::uint32_t x = 0; x < shot.width; x += 7) {
      colours.insert(shot.pixels[std::size_t{y} * shot.width + x]);
    }
  }
  return colours.size() > 24;
}

std::size_t pixels_of(const Shot& shot, std::uint32_t rgb) {
  return static_cast<std::size_t>(std::count(shot.pixels.begin(), shot.pixels.end(), rgb));
}

// Left of column `right_x` only.
std::size_t pixels_differing(const Shot& a, const Shot& b, std::uint32_t right_x) {
  if (a.width != b.width || a.height != b.height) return std::max(a.pixels.size(), b.pixels.size());
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = 0; x < std::min(right_x, a.width); ++x) {
      const std::size_t i = std::size_t{y} * a.width + x;
      n += a.pixels[i] != b.pixels[i];
    }
  }
  return n;
}

// Where the time goes for a person starting and closing the application, on this machine and
// its load, as figures in the output (no assertion on them): launch to the window mapped, mapped
// to the page painted, the web process's CPU over 20 s of an idle home view, close to the window
// gone and to the process ended. What is asserted holds at any speed: the window appears only
// once the engine has started, and it is gone before the process has ended.
// The engine pill's dot: at most this many pixels of a finished page change while it beats (45
// here); placeholders replaced by their values change far more (the device id's digits alone
// cover some hundreds).
constexpr std::size_t kDotPixels = 400;

TEST(ShellProduct, StartIdleAndCloseFigures) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  const std::uint16_t port = engine::LiveEngineConfig::desktop_default().listen_port;
  if (!udp_port_free(port)) GTEST_SKIP() << "the application's port " << port << " is taken";
  ASSERT_NO_FATAL_FAILURE(prepare_direct_only(desktop));
  SilentFeed feed;
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto t0 = clock::now();
  auto app = desktop.start(TW_TARNWICK_APP, {},
                           {{"TARNWICK_HEADLESS_TEST_MODE", "1"},
                            {"TARNWICK_UPDATE_URL", feed.url()},
                            {"SPDLOG_LEVEL", "info"}});
  const std::string display = desktop.xvfb().display();
  std::optional<clock::time_point> mapped, painted;
  Shot first;
  while (clock::now() - t0 < 120s && !painted) {
    if (!mapped && window_viewable(display, "Tarnwick") == true) {
      mapped = clock::now();
      EXPECT_NE(app->err().find("LiveRemoteEngine started"), std::string::npos)
          << "the window showed before the engine had started\n" << app->err();
    }
    if (mapped) {
      first = capture(display);
      if (page_painted(first)) painted = clock::now();
    }
    if (app->wait(10ms)) break;
  }
  ASSERT_TRUE(mapped && painted) << app->err();
  screenshot(display, "tarnwick-app-first-paint.png");
  // The window waited for the page's first render: the first picture already holds the
  // dashboard, never the window buttons the application hides (nor its placeholders, which the
  // comparison with the settled page below would show).
  EXPECT_NE(app->err().find("window shown after=page"), std::string::npos) << app->err();
  for (const std::uint32_t button : {0xff5f57u, 0xfebc2eu, 0x28c840u}) {
    EXPECT_EQ(pixels_of(first, button), 0u) << std::hex << button;
  }

  // The page settles (its start-up commands), then idles.
  std::this_thread::sleep_for(3s);
  const Shot settled = capture(display);
  screenshot(display, "tarnwick-app-settled.png");
  // What may still differ: the engine pill's dot, which beats a few times after the first status,
  // and the overlay scrollbar at the window's right edge (the window sits at the screen's origin),
  // which shows while the page loads and then fades.
  const std::size_t changed =
      pixels_differing(first, settled, static_cast<std::uint32_t>(kWindowWidth - 16));
  std::printf("[ figures  ] pixels changed from the first paint to the settled page: %zu\n",
              changed);
  EXPECT_LT(changed, kDotPixels) << "the first paint was not the finished page";
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long web0 = cpu_ticks_below(app->pid(), "WebKitWebProces");
  const auto idle0 = clock::now();
  std::this_thread::sleep_for(20s);
  const long web1 = cpu_ticks_below(app->pid(), "WebKitWebProces");
  const double idle_s = std::chrono::duration<double>(clock::now() - idle0).count();
  const double web_share = 100.0 * static_cast<double>(web1 - web0) / static_cast<double>(hz) / idle_s;

  const auto closed = clock::now();
  ASSERT_TRUE(close_window(display, "Tarnwick"));
  std::optional<clock::time_point> gone;
  std::optional<int> status;
  while (!status && clock::now() - closed < 60s) {
    if (!gone && window_viewable(display, "Tarnwick") != true) gone = clock::now();
    status = app->wait(10ms);
  }
  ASSERT_TRUE(status.has_value()) << app->err();
  EXPECT_EQ(*status, 0) << app->err();
  const auto ended = clock::now();
  EXPECT_TRUE(gone.has_value()) << "the window stayed until the process ended";
  std::printf("[ figures  ] launch to window mapped: %lld ms\n", static_cast<long long>(ms(*mapped - t0)));
  std::printf("[ figures  ] window mapped to page painted: %lld ms\n", static_cast<long long>(ms(*painted - *mapped)));
  std::printf("[ figures  ] web process CPU, idle home view: %.1f %% of a core over %.0f s\n", web_share, idle_s);
  std::printf("[ figures  ] close to window gone: %lld ms; to process ended: %lld ms\n",
              static_cast<long long>(gone ? ms(*gone - closed) : -1),
              static_cast<long long>(ms(ended - closed)));
  EXPECT_FALSE(feed.contacted());
}

TEST(ShellProduct, ShowsThePageOverTheEngineAndClosingStopsIt) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  const std::uint16_t port = engine::LiveEngineConfig::desktop_default().listen_port;
  if (!udp_port_free(port)) GTEST_SKIP() << "the application's port " << port << " is taken";

  ASSERT_NO_FATAL_FAILURE(prepare_direct_only(desktop));
  SilentFeed feed;
  SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  auto launch = [&](std::vector<std::string> args) {
    ProcessOptions o = desktop.options(std::move(args));
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                               {"TARNWICK_HEADLESS_TEST_MODE", "1"}, {"TARNWICK_UPDATE_URL", feed.url()},
                               {"SPDLOG_LEVEL", "info,tarnwick_app=debug"}}) o.env[k] = v;
    o.stdin_data = "";
    return std::make_unique<Process>(TW_TARNWICK_APP, o);
  };
  auto app = launch({});
  ASSERT_TRUE(app->wait_for_err("LiveRemoteEngine started", 60s)) << app->err();
  // The page is up once its start-up commands reach the dispatcher.
  for (const char* command : {"get_platform_info", "get_status"}) {
    const std::string expected =
        has_body(command) ? "command answered command=" + std::string(command) + " outcome=ok"
                          : std::string("command not found known=true");
    EXPECT_TRUE(app->wait_for_err(expected, 60s)) << command << "\n" << app->err();
  }
  // A second launch starts no engine of its own: it hands over and ends.
  auto second = launch({});
  const auto second_status = second->wait(30s);
  ASSERT_TRUE(second_status.has_value()) << second->err();
  EXPECT_EQ(*second_status, 0) << second->err();
  EXPECT_EQ(second->err().find("LiveRemoteEngine started"), std::string::npos) << second->err();
  EXPECT_EQ(window_viewable(desktop.xvfb().display(), "Tarnwick"), std::optional<bool>(true));
  std::this_thread::sleep_for(1500ms);  // the page paints
  screenshot(desktop.xvfb().display(), "tarnwick-app-window.png");
  // Another program on this machine may have held the fixed port for a moment just as the engine
  // bound, which then took the next free one; the port it holds is the one its start names.
  const auto bound = started_engine_port(app->err());
  ASSERT_TRUE(bound) << app->err();
  if (*bound != port) {
    std::printf("[ note     ] the engine fell back to port %u\n", static_cast<unsigned>(*bound));
  }
  EXPECT_FALSE(udp_port_free(*bound));

  ASSERT_TRUE(close_window(desktop.xvfb().display(), "Tarnwick"));
  const auto status = app->wait(60s);
  ASSERT_TRUE(status.has_value()) << app->err();
  EXPECT_EQ(*status, 0) << app->err();
  EXPECT_TRUE(udp_port_free(*bound));
  EXPECT_FALSE(feed.contacted());
}

// A small screen: the window opens inside it, and from the moment it maps it shows the page's own
// background, never the blank grey of an unpainted view. Prints the time from map to the first
// frame in the page's colour.
TEST(ShellProduct, OnASmallScreenTheWindowFitsAndItsFirstFrameIsThePagesColour) {
  Desktop desktop(800, 600);
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  const std::uint16_t port = engine::LiveEngineConfig::desktop_default().listen_port;
  if (!udp_port_free(port)) GTEST_SKIP() << "the application's port " << port << " is taken";
  ASSERT_NO_FATAL_FAILURE(prepare_direct_only(desktop));
  SilentFeed feed;
  auto app = desktop.start(TW_TARNWICK_APP, {},
                           {{"TARNWICK_HEADLESS_TEST_MODE", "1"}, {"TARNWICK_UPDATE_URL", feed.url()}});
  const std::string display = desktop.xvfb().display();
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  std::optional<clock::time_point> mapped;
  std::vector<std::pair<clock::time_point, Shot>> frames;
  // From the map on, the screen as often as it can be taken, for a second.
  while (clock::now() - t0 < 120s) {
    if (!mapped && window_viewable(display, "Tarnwick") == true) mapped = clock::now();
    if (mapped) {
      frames.emplace_back(clock::now(), capture(display));
      if (clock::now() - *mapped > 1s) break;
    }
    if (app->wait(5ms)) break;
  }
  ASSERT_TRUE(mapped) << app->err();
  ASSERT_FALSE(frames.empty());
  const auto rect = window_rect(display, "Tarnwick");
  ASSERT_TRUE(rect);
  std::printf("[ figures  ] window at 800x600: %dx%d at (%d, %d)\n", rect->width, rect->height,
              rect->x, rect->y);
  EXPECT_GE(rect->x, 0);
  EXPECT_GE(rect->y, 0);
  EXPECT_LE(rect->x + rect->width, 800);
  EXPECT_LE(rect->y + rect->height, 600);
  EXPECT_GE(rect->width, 700) << "the window should use the screen, not shrink to nothing";
  // Every frame shows the page's light canvas (#f7f8fb) or side bar (#eef1f6) over a good part of
  // the window: all canvas before the page paints (the view's own background), the side bar and
  // the margins around the cards after. The cards are white, as an unpainted view is, so on a small
  // screen they may be the commonest colour; a frame with neither is the unpainted view.
  constexpr std::uint32_t kCanvas = 0xf7f8fb;
  constexpr std::uint32_t kSidebar = 0xeef1f6;
  std::optional<long long> first_coloured_ms;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Shot& shot = frames[i].second;
    std::size_t canvas = 0, total = 0;
    for (int y = rect->y; y < rect->y + rect->height && y < static_cast<int>(shot.height); y += 3) {
      for (int x = rect->x; x < rect->x + rect->width && x < static_cast<int>(shot.width); x += 3) {
        ++total;
        const auto pixel = shot.pixels[std::size_t(y) * shot.width + std::size_t(x)];
        if (pixel == kCanvas || pixel == kSidebar) ++canvas;
      }
    }
    ASSERT_GT(total, 0u);
    const double share = double(canvas) / double(total);
    EXPECT_GE(share, 0.2) << "frame " << i << " shows the page's canvas or side bar on " << int(share * 100)
                          << "% of the window";
    if (i + 1 == frames.size()) std::printf("[ figures  ] the last frame shows the canvas or side bar on %d%% of the window\n", int(share * 100));
    if (share >= 0.2 && !first_coloured_ms) {
      first_coloured_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].first - *mapped).count();
    }
  }
  if (first_coloured_ms) {
    std::printf("[ figures  ] window mapped to the first frame in the page's colour: %lld ms (%zu frames)\n",
                *first_coloured_ms, frames.size());
  }
  screenshot(display, "tarnwick-app-800x600.png");
  ASSERT_TRUE(close_window(display, "Tarnwick"));
  const auto status = app->wait(60s);
  ASSERT_TRUE(status.has_value()) << app->err();
  EXPECT_EQ(*status, 0) << app->err();
  EXPECT_FALSE(feed.contacted());
}

// Asked to end (SIGTERM or the window's close, taking turns) while its terminal floods a page that
// is behind, it ends with status 0: ten runs, each against a host of its own; the times printed.
TEST(ShellProduct, EndsWhileATerminalFloodsBehindThePage) {
  Desktop desktop;
  if (!desktop.usable()) GTEST_SKIP() << "no Xvfb or dbus-run-session";
  if (!fs::exists("/usr/bin/xdotool") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no xdotool";
  const std::uint16_t port = engine::LiveEngineConfig::desktop_default().listen_port;
  if (!udp_port_free(port)) GTEST_SKIP() << "the application's port " << port << " is taken";
  ASSERT_NO_FATAL_FAILURE(prepare_direct_only(desktop));
  SilentFeed feed;
  SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  const std::string display = desktop.xvfb().display();
  const auto xdotool = [&](std::vector<std::string> args) {
    ProcessOptions o{std::move(args), {{"DISPLAY", display}}, "", false, "", {}};
    return Process("/usr/bin/xdotool", o).wait(30s) == std::optional<int>(0);
  };
  using clock = std::chrono::steady_clock;
  std::vector<long long> took;  // ms from the request to the end
  for (int run = 0; run < 10; ++run) {
    const bool by_signal = run % 2 == 0;
    SCOPED_TRACE(std::string("run ") + std::to_string(run) + (by_signal ? ", SIGTERM" : ", close"));
    // As root the host runs as nobody (as root it opens shells only for a desktop user).
    ProcessOptions ho{{"--display", display}, {{"HOME", "/tmp"}, {"SHELL", "/bin/bash"}}, {}, false, "", {}};
    std::string host_program = TW_TEST_HOST;
    if (::geteuid() == 0) {
      ho.args.insert(ho.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       "--", host_program});
      host_program = "/usr/bin/setpriv";
    }
    Process host(host_program, ho);  // standard input stays open: its end stops the host
    ASSERT_TRUE(host.wait_for_out("}\n", 90s)) << host.err();
    const auto ready = nlohmann::json::parse(host.out().substr(0, host.out().find('\n')));
    ProcessOptions o = desktop.options({"tarnwick://direct/127.0.0.1:" + std::to_string(ready["port"].get<int>()) + "?mode=terminal&shell=bash"});
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                               {"TARNWICK_HEADLESS_TEST_MODE", "1"}, {"TARNWICK_UPDATE_URL", feed.url()},
                               {"SPDLOG_LEVEL", "info,tarnwick_app=debug"}}) o.env[k] = v;
    o.stdin_data = "";
    Process app(TW_TARNWICK_APP, o);
    // The link fills the direct form and puts the focus on its code; the rest is typed.
    ASSERT_TRUE(app.wait_for_err("command=take_pending_deep_link outcome=ok", 120s)) << app.err();
    ASSERT_TRUE(app.wait_until(
        [&] { return window_viewable(display, "Tarnwick") == std::optional<bool>(true); }, 60s));
    ASSERT_TRUE(xdotool({"search", "--name", "^Tarnwick$", "windowfocus", "--sync"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", ready["code"].get<std::string>()}));
    ASSERT_TRUE(xdotool({"key", "Tab"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", ready["password"].get<std::string>()}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.wait_for_err("command=open_remote_terminal outcome=ok", 120s)) << app.err();
    // Typed until the flood shows as the page's acknowledgements (the widget takes the focus a
    // frame after the shell opens); 24 of them are 1.5 MiB of "y" written.
    const auto acks = [&] {
      const auto& e = app.err();
      return std::ranges::distance(std::views::split(e, std::string_view("=ack_remote_terminal"))) - 1;
    };
    bool flooding = false;
    for (int attempt = 0; attempt < 12 && !flooding; ++attempt) {
      ASSERT_TRUE(xdotool({"type", "--delay", "20", "yes\n"}));
      flooding = app.wait_until([&] { return acks() >= 24; }, 10s);
    }
    ASSERT_TRUE(flooding) << app.err().substr(app.err().size() - std::min<std::size_t>(4000, app.err().size()));

    const auto asked = clock::now();
    if (by_signal) app.signal(SIGTERM);
    else ASSERT_TRUE(close_window(display, "Tarnwick"));
    const auto status = app.wait(60s);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - asked).count());
    ASSERT_TRUE(status.has_value()) << "still running 60 s after the request";
    EXPECT_EQ(*status, 0) << app.err().substr(app.err().size() - std::min<std::size_t>(4000, app.err().size()));
    host.close_stdin();
    EXPECT_TRUE(host.wait(30s).has_value());
  }
  std::string runs;
  for (const auto ms : took) runs += " " + std::to_string(ms);
  std::printf("[ figures  ] request to end while a terminal floods: max %lld ms, runs (ms):%s\n",
              *std::ranges::max_element(took), runs.c_str());
  EXPECT_FALSE(feed.contacted());
}

}  // namespace
}  // namespace tarnwick::app::shell
