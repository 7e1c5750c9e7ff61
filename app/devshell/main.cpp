// tarnwick-app-devshell: the page in an ordinary browser, over a real engine and the real command
// dispatcher, for working on the page and for its tests. Not shipped.
//
//   tarnwick-app-devshell [--http-port N] [--engine-port N] [--data-dir DIR] [--x11]
//                         [--opener PATH] [--assets-only] [--test-control] [-- ARGS...]
//
// Prints one JSON line when ready: {"url":..., "ws":..., "device_id":...}. The application is set
// up as the windowed one is (its set-up hook, every command body), in headless test mode: the
// engine runs direct-only (no hub is ever contacted) with its data in DIR (a fresh temporary
// folder by default, removed at exit) and, unless --x11, on its synthetic display. ARGS are the
// application's own command line (a deep link, say). --opener replaces the system opener (tests
// pass a recording fake). --test-control reads lines "emit <event> <JSON payload>" from standard
// input and stops at its end.
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/devshell/server.hpp"
#include "app/lib/commands.hpp"
#include "app/lib/dispatcher.hpp"
#include "app/lib/lifecycle.hpp"
#include "app/lib/updater_commands.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "storage/db.hpp"

namespace {

namespace asio = tarnwick::base::asio;
namespace fs = std::filesystem;
using namespace tarnwick;

struct Options {
  std::uint16_t http_port = 0;
  std::uint16_t engine_port = 0;
  std::optional<fs::path> data_dir;
  bool x11 = false;
  bool assets_only = false;
  bool test_control = false;
  // The application's headless test mode off: start at login and the capability probe act on
  // this user's folders (tests point HOME and the XDG variables at folders of their own).
  bool live_system = false;
  std::optional<fs::path> opener;
  std::vector<std::string> app_args;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tarnwick-app-devshell: " << why
            << "\nusage: tarnwick-app-devshell [--http-port N] [--engine-port N] [--data-dir DIR]"
               " [--x11] [--opener PATH] [--assets-only] [--test-control] [--live-system] [-- ARGS...]\n";
  std::exit(2);
}

std::uint16_t port_arg(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    usage("not a port: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--http-port") o.http_port = port_arg(value());
    else if (a == "--engine-port") o.engine_port = port_arg(value());
    else if (a == "--data-dir") o.data_dir = fs::path(value());
    else if (a == "--x11") o.x11 = true;
    else if (a == "--assets-only") o.assets_only = true;
    else if (a == "--test-control") o.test_control = true;
    else if (a == "--live-system") o.live_system = true;
    else if (a == "--opener") o.opener = fs::path(value());
    else if (a == "--") {
      for (++i; i < argc; ++i) o.app_args.emplace_back(argv[i]);
    }
    else usage("unknown option " + std::string(a));
  }
  return o;
}

void test_control(const std::shared_ptr<app::AppHandle>& handle, asio::io_context& io,
                  const std::shared_ptr<app::devshell::Server>& server) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("emit ", 0) != 0) continue;
    const std::string rest = line.substr(5);
    const auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    const std::string payload = rest.substr(space + 1);
    if (!nlohmann::json::accept(payload)) continue;
    handle->emit(rest.substr(0, space), payload);
  }
  server->stop();
  io.stop();
}

// The application of the same build: app/devshell/tarnwick-app-devshell and app/shell/tarnwick-app
// sit side by side under the build folder.
fs::path app_beside(const char* self) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(self, ec);
  return exe.parent_path().parent_path() / "shell" / "tarnwick-app";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  asio::thread_pool pool(4);
  std::shared_ptr<app::AppState> state;
  std::optional<fs::path> temp_dir;
  std::shared_ptr<app::devshell::ServerAppHandle> handle =
      std::make_shared<app::devshell::ServerAppHandle>([&io](int) { io.stop(); });
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::string device_id;

  if (!options.assets_only) {
    fs::path data = options.data_dir.value_or(fs::path{});
    if (!options.data_dir) {
      data = fs::temp_directory_path() / ("tw-devshell-" + base::Uuid::random_v4().to_string());
      temp_dir = data;
    }
    if (!engine::store_direct_only_hub(data)) {
      std::cerr << "tarnwick-app-devshell: cannot prepare the data folder " << data << "\n";
      return 1;
    }
    app::AppSetupInput input;
    input.engine_config.data_dir = data;
    input.engine_config.listen_port = options.engine_port;
    input.engine_config.headless_test_mode = !options.x11;
    input.engine_env.lan_discovery_port = 0;
    // The only address it reports: nothing leaves the machine.
    input.engine_env.lan_ipv4 = "127.0.0.1";
    input.updater_hooks = app::updater_hooks();
    input.args.emplace_back(argv[0]);
    input.args.insert(input.args.end(), options.app_args.begin(), options.app_args.end());
    // The application's headless test mode, whatever the environment says (unless asked to act
    // on the system).
    input.environment = [env = app::process_environment(),
                         live = options.live_system](std::string_view name) {
      if (name == app::kHeadlessTestModeVariable) {
        return std::optional<std::string>(live ? "0" : "1");
      }
      return env(name);
    };
    if (options.opener) input.tools.opener = *options.opener;
    // Start at login belongs to the application: the entry starts the application of this build
    // (beside this program in the build tree), never the development shell, which refuses the
    // application's arguments.
    input.tools.autostart_program = app_beside(argv[0]);
    auto setup = app::run_setup_hook(handle, pool.get_executor(), std::move(input));
    if (!setup) {
      std::cerr << "tarnwick-app-devshell: " << setup.error() << "\n";
      return 1;
    }
    state = *setup;
    device_id = state->engine->status().device_id;
    dispatcher = std::make_unique<app::Dispatcher>(pool.get_executor(),
                                                   app::CommandContext{state, handle});
    app::register_commands(*dispatcher);
  }

  app::devshell::ServerOptions server_options;
  server_options.port = options.http_port;
  server_options.token = app::devshell::make_token();
  server_options.dispatcher = dispatcher.get();
  auto server = app::devshell::start_server(io, server_options);
  if (!server) {
    std::cerr << "tarnwick-app-devshell: " << server.error() << "\n";
    return 1;
  }
  handle->attach(*server);

  nlohmann::json ready = {{"url", (*server)->origin() + "/"}};
  if (dispatcher) {
    ready["ws"] = "ws://127.0.0.1:" + std::to_string((*server)->port()) +
                  "/ipc?token=" + server_options.token;
    ready["device_id"] = device_id;
  }
  std::cout << ready.dump() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->stop();
    io.stop();
  });
  std::thread control;
  if (options.test_control) {
    control = std::thread([&] { test_control(handle, io, *server); });
    control.detach();
  }

  io.run();
  // Not a clean exit when a file being replaced in place may be left partly written.
  const bool whole = app::handle_exit(state);
  pool.join();
  if (temp_dir) {
    std::error_code ec;
    fs::remove_all(*temp_dir, ec);
  }
  std::_Exit(whole ? 0 : 1);
}
