// Two engines on loopback in direct-only mode, on a temporary home, for benchmarks that measure a
// session between them. Each benchmark adds what it needs around it.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "media/memory_screen.hpp"
#include "storage/db.hpp"

namespace tarnwick::bench {

// A data folder whose engine starts in direct-only hub mode.
inline void save_direct_only_settings(const std::filesystem::path& dir) {
  if (!engine::store_direct_only_hub(dir)) {
    throw std::runtime_error("cannot store direct-only settings in " + dir.string());
  }
}

class EnginePair {
 public:
  // A terminal host runs headless, with the PTY service's owner fixed (benchmarks run as root).
  enum class Host { plain, terminal };

  // `honour_terminal_windows` false: the host plays one that predates terminal output windows.
  explicit EnginePair(Host kind = Host::plain, bool honour_terminal_windows = true)
      : kind_(kind), honour_windows_(honour_terminal_windows) {
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    host = start(root / "host");
    viewer = start(root / "viewer");
  }
  EnginePair(const EnginePair&) = delete;
  EnginePair& operator=(const EnginePair&) = delete;
  ~EnginePair() {
    host->shutdown();
    viewer->shutdown();
    host.reset();
    viewer.reset();
    pool.join();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  template <class T>
  T run(base::Task<T> t) {
    namespace asio = boost::asio;
    return asio::co_spawn(asio::make_strand(pool), std::move(t), asio::use_future).get();
  }

  boost::asio::thread_pool pool{4};
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("tw-bench-" + base::Uuid::random_v4().to_string());
  std::shared_ptr<engine::LiveRemoteEngine> host, viewer;

 private:
  std::shared_ptr<engine::LiveRemoteEngine> start(const std::filesystem::path& dir) {
    save_direct_only_settings(dir);
    engine::LiveEngineConfig c;
    c.data_dir = dir;
    c.listen_port = 0;
    c.headless_test_mode = true;
    engine::LiveEngineEnv env;
    env.screen = std::make_shared<media::MemoryScreenSource>();
    env.accessibility_probe = [] { return true; };
    env.lan_discovery_port = 0;
    env.honour_terminal_windows = honour_windows_;
    if (kind_ == Host::terminal) {
      c.headless_host = true;
      env.pty.effective_uid = [] { return static_cast<uid_t>(1000); };
    }
    auto e = engine::LiveRemoteEngine::launch(c, env);
    if (!e) throw std::runtime_error(e.error().message());
    return *e;
  }

  Host kind_;
  bool honour_windows_ = true;
};

}  // namespace tarnwick::bench
