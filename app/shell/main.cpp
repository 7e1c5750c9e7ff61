// tarnwick-app: the windowed application — the page in a WebKitGTK window over the in-process
// engine and the command dispatcher.
#include <signal.h>
#include <sodium.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands.hpp"
#include "app/lib/lifecycle.hpp"
#include "app/lib/updater_commands.hpp"
#include "app/shell/shell.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "services/updater_constants.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick-app [--minimized] [LINK]\n"
    "\n"
    "The Tarnwick window: this machine as a host, and connections to others.\n"
    "\n"
    "Arguments:\n"
    "  LINK           a tarnwick:// or grellin:// link to open\n"
    "\n"
    "Options:\n"
    "  --minimized    start hidden, in the tray (as at login)\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n";

struct Answer {
  std::string text;
  int status = 0;
};

// Answered before anything starts: no window, no engine, no second-launch hand-over to a
// running copy, nothing written to the home. An option the application does not know is refused
// the same way (a typo would otherwise start the window, or hand the option to a running copy).
std::optional<Answer> early_answer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Answer{std::string(kUsage)};
    if (arg == "--version" || arg == "-V") {
      return Answer{"tarnwick-app " + std::string(tarnwick::services::updater::kAppVersion) + "\n"};
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with('-') && arg != "--minimized") {
      return Answer{"error: unexpected argument '" + std::string(arg) +
                        "' found\n\nUsage: tarnwick-app [--minimized] [LINK]\n\nFor more "
                        "information, try '--help'.\n",
                    2};
    }
  }
  return std::nullopt;
}

// The names in `folder`; nothing when it is not there (or cannot be listed).
std::optional<std::set<std::string>> folder_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::set<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// What a start made in the data folder (or the folder itself) since `before`, in a sentence.
std::string made_since(const std::filesystem::path& folder,
                       const std::optional<std::set<std::string>>& before) {
  const auto now = folder_entries(folder);
  if (!now) return {};
  std::vector<std::string> made;
  for (const auto& name : *now) {
    if (!before || !before->contains(name)) made.push_back(name);
  }
  std::string list;
  for (std::size_t i = 0; i < made.size(); ++i) {
    list += i == 0 ? "" : i + 1 == made.size() ? " and " : ", ";
    list += made[i];
  }
  if (!before) {
    return "This start made the data folder " + folder.string() +
           (made.empty() ? "" : " and " + list + " in it") + ", and left them there.";
  }
  if (made.empty()) return "Nothing new was made in the data folder " + folder.string() + ".";
  return "This start made " + list + " in the data folder " + folder.string() + ", and left " +
         (made.size() == 1 ? "it" : "them") + " there.";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (const auto answer = early_answer(argc, argv)) {
    std::FILE* stream = answer->status == 0 ? stdout : stderr;
    std::fwrite(answer->text.data(), 1, answer->text.size(), stream);
    return std::fflush(stream) == 0 ? answer->status : 1;
  }
  base::keep_freed_heap();
  base::init_logging("tarnwick_app=info,tarnwick_daemon=info", base::LogStream::standard_error);
  if (sodium_init() < 0) {
    std::fprintf(stderr, "tarnwick-app: libsodium did not initialise\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  // The async runtime of the engine and the async commands; the main thread is the window's.
  boost::asio::thread_pool runtime(4);
  std::shared_ptr<app::AppState> state;

  app::shell::ShellConfig config;
  config.setup = [&](const std::shared_ptr<app::AppHandle>& handle)
      -> base::Result<std::shared_ptr<app::Dispatcher>, std::string> {
    app::AppSetupInput input;
    input.engine_config = engine::LiveEngineConfig::desktop_default();
    input.args = args;
    input.updater_hooks = app::updater_hooks();
    auto set_up = app::run_setup_hook(handle, runtime.get_executor(), std::move(input));
    if (!set_up) return std::unexpected(set_up.error());
    state = *set_up;
    auto dispatcher = std::make_shared<app::Dispatcher>(runtime.get_executor(),
                                                        app::CommandContext{state, handle});
    app::register_commands(*dispatcher);
    return dispatcher;
  };
  // The data folder is judged before the window and the engine start, so a refusal shows at
  // once rather than after the web process has started; what it held then is kept, so a start
  // that fails later can say what it made.
  const std::filesystem::path data_dir = engine::LiveEngineConfig::desktop_default().data_dir;
  std::optional<std::set<std::string>> held_before;
  config.precheck = [&]() -> std::optional<std::string> {
    if (auto refused = engine::live::data_folder_refusal(data_dir)) return refused;
    held_before = folder_entries(data_dir);
    return std::nullopt;
  };
  config.made_by_failed_start = [&] { return made_since(data_dir, held_before); };
  config.args = args;
  config.on_second_launch = [&](const std::shared_ptr<app::AppHandle>& handle,
                                const std::vector<std::string>& more) {
    app::shell::answer_second_launch(*handle, state.get(), more);
  };
  bool whole = true;  // no file being replaced in place was left partly written
  config.on_exit = [&] { whole = app::handle_exit(state); };
  config.wait_for_page_ready = true;

  const int status = app::shell::run(std::move(config));
  runtime.stop();
  runtime.join();
  std::fflush(nullptr);
  // Static destructors would race threads of libraries that never stop (WebKit's among them).
  std::_Exit(whole ? status : 1);
}
