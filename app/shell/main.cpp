// tarnwick-app: the windowed application — the page in a WebKitGTK window over the in-process
// engine and the command dispatcher.
#include <signal.h>
#include <sodium.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands.hpp"
#include "app/lib/lifecycle.hpp"
#include "app/lib/updater_commands.hpp"
#include "app/shell/shell.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/private_folder.hpp"
#include "engine/data_folder_lock.hpp"
#include "engine/engine.hpp"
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
  // once rather than after the web process has started.
  config.precheck = []() -> std::optional<std::string> {
    const auto dir = engine::LiveEngineConfig::desktop_default().data_dir;
    if (auto refused = base::check_private_folder(dir, "data folder")) return refused->text;
    const auto use = engine::DataFolderLock::in_use(dir);
    if (use.in_use) {
      return use.holder ? "data folder " + dir.string() + " is in use by " + use.holder->program +
                              " (pid " + std::to_string(use.holder->pid) + ")"
                        : "data folder " + dir.string() + " is in use by another program";
    }
    return std::nullopt;
  };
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
