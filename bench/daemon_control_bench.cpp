// get_status round trips on the daemon's control socket (the runtime on a live host engine),
// one connection and eight at once, beside a bare Unix-socket echo that answers the same request
// line with a line of the same size, in the same run; `ratio` is the daemon's rate over the
// echo's. A request left unanswered, or a daemon that does not start, fails the run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "bench/bounds.hpp"
#include "bench/engine_pair.hpp"
#include "bench/stats.hpp"
#include "daemon/ipc_test_client.hpp"
#include "daemon/runtime.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
using Client = daemon::ipc_testing::Client;

const std::string kRequest = R"({"id":1,"method":{"op":"get_status"}})"
                             "\n";
constexpr int kRoundTrips = 2000;

// Answers every line with `reply`, one thread per connection.
class LineEcho {
 public:
  LineEcho(std::filesystem::path path, std::string reply)
      : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~LineEcho() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void serve(int c) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        pending.erase(0, lf + 1);
        if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) <= 0) break;
      }
    }
    ::close(c);
  }

  std::filesystem::path path_;
  std::string reply_;
  base::UniqueFd fd_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Round trips per second of `connections` clients, each doing kRoundTrips in turn; nothing when a
// request went unanswered.
std::optional<double> rate(const std::filesystem::path& path, int connections) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Client c(path, std::chrono::seconds(10));
      for (int k = 0; k < kRoundTrips; ++k) {
        if (!c.send(kRequest) || c.line().empty()) {
          failures.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) return std::nullopt;
  return connections * kRoundTrips / secs;
}

void BM_GetStatusRoundTrips(benchmark::State& state) {
  bench::EnginePair pair;
  daemon::DaemonRuntimeConfig config;
  config.data_dir = pair.host->config.data_dir;
  config.ipc_path = pair.root / "d.sock";
  config.hostname = "bench";
  config.direct_port = pair.host->bound_port;
  auto runtime = daemon::DaemonRuntime::start_with_default_vault(config, pair.host);
  if (!runtime) {
    return bench::fail(state, "the daemon did not start: " + runtime.error().message());
  }
  auto server = daemon::IpcServer::bind_unix(pair.pool.get_executor(), config.ipc_path, *runtime);
  if (!server) {
    return bench::fail(state, "the control socket did not open: " + server.error().message());
  }
  const std::string reply = Client(config.ipc_path).call(kRequest.substr(0, kRequest.size() - 1));
  if (reply.empty()) return bench::fail(state, "get_status went unanswered");
  LineEcho echo(pair.root / "echo.sock", reply);
  const int connections = static_cast<int>(state.range(0));
  double daemon_rps = 0;
  double echo_rps = 0;
  for (auto _ : state) {
    const auto d = rate(config.ipc_path, connections);
    const auto e = rate(echo.path(), connections);
    if (!d || !e) {
      server->shutdown();
      return bench::fail(state, d ? "the echo left a request unanswered"
                                  : "the daemon left a get_status unanswered");
    }
    daemon_rps = *d;
    echo_rps = *e;
  }
  state.counters["daemon_rps"] = daemon_rps;
  state.counters["echo_rps"] = echo_rps;
  state.counters["ratio"] = echo_rps > 0 ? daemon_rps / echo_rps : 0;
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  server->shutdown();
}
BENCHMARK(BM_GetStatusRoundTrips)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(tarnwick::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace
