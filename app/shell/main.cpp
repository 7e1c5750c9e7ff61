// tarnwick-app: the windowed application — the page in a WebKitGTK window over the in-process
// engine and the command dispatcher.
#include <signal.h>
#include <sodium.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/lib/commands.hpp"
#include "app/lib/lifecycle.hpp"
#include "app/lib/updater_commands.hpp"
#include "app/shell/shell.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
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
  config.args = args;
  config.on_second_launch = [&](const std::shared_ptr<app::AppHandle>& handle,
                                const std::vector<std::string>& more) {
    app::shell::answer_second_launch(*handle, state.get(), more);
  };
  config.on_exit = [&] { app::handle_exit(state); };
  config.wait_for_page_ready = true;

  const int status = app::shell::run(std::move(config));
  runtime.stop();
  runtime.join();
  std::fflush(nullptr);
  // Static destructors would race threads of libraries that never stop (WebKit's among them).
  std::_Exit(status);
}
