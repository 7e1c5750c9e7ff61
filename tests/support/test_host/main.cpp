// tarnwick-test-host: one engine serving as a host on the X display it is given, for tests that
// connect to it from outside the process (direct connections only, or with --hub its code
// published at a local test hub as well; a free port, a temporary data folder removed at the end).
// Prints {"port":N,"code":"…","password":"…"} as one line on standard output once it listens, and
// stops on the end of standard input, SIGINT or SIGTERM. The line "status" on standard input prints
// {"code":"…","password":"…","sessions":[…]}: the credentials a viewer needs now (a connect rotates
// them) and the host's sessions as it sees them.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "protocol/json.hpp"
#include "services/file_transfer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr std::string_view kUsage =
    "usage: tarnwick-test-host [--display NAME] [--hub SIGNAL_ADDR KEY_HEX RELAY_ADDR]\n"
    "  --display NAME  X display to serve (default: $DISPLAY)\n"
    "  --hub ...       publish the code at this self-hosted hub (a local test hub) instead of\n"
    "                  serving direct connections only\n";

struct Ready {
  std::uint16_t port = 0;
  std::string code;
  std::string password;
  friend constexpr auto json_schema(protocol::json::Tag<Ready>) {
    using protocol::json::field;
    return protocol::json::record<Ready>("Ready", field("port", &Ready::port),
                                         field("code", &Ready::code),
                                         field("password", &Ready::password));
  }
};

struct Status {
  std::string code;
  std::string password;
  std::vector<engine::LiveSessionSnapshot> sessions;
  friend constexpr auto json_schema(protocol::json::Tag<Status>) {
    using protocol::json::field;
    return protocol::json::record<Status>("Status", field("code", &Status::code),
                                          field("password", &Status::password),
                                          field("sessions", &Status::sessions));
  }
};

int fail(std::string_view what) {
  std::cerr << "tarnwick-test-host: " << what << "\n";
  return 1;
}

int serve(const fs::path& data_dir, const std::optional<engine::SelfHostedHubFields>& hub) {
  if (!tarnwick::engine::store_direct_only_hub(data_dir))
    return fail("cannot prepare the data folder");
  engine::LiveEngineConfig config;
  config.data_dir = data_dir;
  config.listen_port = 0;
  boost::asio::thread_pool pool(4);
  // Files are served as this process (under $HOME), whoever runs the tests.
  engine::LiveEngineEnv env;
  env.file_identity = services::process_file_identity();
  auto started = engine::LiveRemoteEngine::launch(config, std::move(env));
  if (!started) {
    pool.join();
    return fail("the engine did not start: " + started.error().message());
  }
  auto host = *started;
  if (hub) {
    auto configured =
        boost::asio::co_spawn(pool, host->configure_p2p_server_full(*hub), boost::asio::use_future)
            .get();
    if (!configured) return fail("the hub was refused: " + configured.error().message());
    // Ready once a viewer can claim the code there.
    const auto published = [&] {
      return host->hub_slots().temp().read(
          [](const std::optional<engine::PublishedCodeSlot>& s) { return s && s->acknowledged; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!published()) {
      if (std::chrono::steady_clock::now() > deadline) return fail("the code was not published");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto text = [](const base::Secret& s) { return std::string(s.str()); };
  const auto pair = host->credentials().temp_pair();
  const Ready ready{host->bound_port, text(pair.code), text(pair.password)};
  std::cout << protocol::json::write(ready) << std::endl;

  // The end of standard input is turned into SIGTERM, so one wait covers every way to stop.
  std::thread([weak = std::weak_ptr(host), text] {
    char buffer[256];
    std::string pending;
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const bool wanted = pending.compare(0, nl, "status") == 0;
        pending.erase(0, nl + 1);
        if (!wanted) continue;
        if (auto engine = weak.lock()) {
          const auto now = engine->credentials().temp_pair();
          const Status status{text(now.code), text(now.password), engine->list_sessions()};
          std::cout << protocol::json::write(status) << std::endl;
        }
      }
      if (pending.size() > 4096) pending.clear();
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  int signal = 0;
  sigwait(&stop_signals, &signal);

  host->shutdown();
  host.reset();
  pool.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<engine::SelfHostedHubFields> hub;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--display" && i + 1 < argc) {
      ::setenv("DISPLAY", argv[++i], 1);
      continue;
    }
    if (arg == "--hub" && i + 3 < argc) {
      hub.emplace();
      hub->signal_addr = argv[++i];
      hub->server_pubkey_hex = argv[++i];
      hub->relay_addr = argv[++i];
      continue;
    }
    std::cerr << "tarnwick-test-host: unknown argument " << arg << "\n" << kUsage;
    return 2;
  }
  // Standard output carries the one line only.
  base::init_logging("info", base::LogStream::standard_error);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return fail("no X display (--display or $DISPLAY)");

  // Blocked in every thread (the engine's included), taken only by sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const fs::path data_dir =
      fs::temp_directory_path() / ("tarnwick-test-host-" + base::Uuid::random_v4().to_string());
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("cannot create " + data_dir.string() + ": " + ec.message());
  fs::permissions(data_dir, fs::perms::owner_all, ec);
  const int status = serve(data_dir, hub);
  fs::remove_all(data_dir, ec);
  return status;
}
