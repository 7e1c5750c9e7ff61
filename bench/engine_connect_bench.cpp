// connect_to_peer end to end on loopback: QUIC handshake, hello, SPAKE2 with both confirmations,
// registration on both sides (a direct target needs no Argon2id). Baselines in the same run: the
// bare QUIC session connect between two endpoints, and `ssh 127.0.0.1 true` when an sshd answers
// on 127.0.0.1:22 (that benchmark is left out otherwise). BM_ConnectToPeer also makes one bare
// QUIC connect (untimed) beside every connect_to_peer and reports the median of the pairs'
// differences (`over_quic_ms`): on a shared machine the load changes between two benchmarks run
// one after the other, and a difference of their times mostly shows that change.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/uuid.hpp"
#include "bench/engine_pair.hpp"
#include "engine/engine.hpp"
#include "media/memory_screen.hpp"
#include "transport/udp/udp.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Two bare endpoints on a pool of their own, for the QUIC session connect alone.
struct BareQuic {
  asio::thread_pool pool{4};
  std::vector<transport::KeloBeamEndpoint> eps;
  transport::UdpEndpoint to;

  BareQuic() {
    for (int i = 0; i < 2; ++i) {
      auto id = crypto::IdentityKeypair::generate();
      auto sock = transport::bind_dual_stack_udp_std(0);
      auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
          std::move(*sock), std::make_shared<const crypto::IdentityKeypair>(std::move(*id)), {},
          pool.get_executor());
      eps.push_back(std::move(bound->first));
    }
    to = transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), eps[1].local_addr()->port());
  }
  ~BareQuic() {
    for (auto& ep : eps) ep.close({});
    pool.join();
  }

  // One session connect and its accept; false when either failed.
  bool connect_once() {
    auto once = [](transport::KeloBeamEndpoint client, transport::KeloBeamEndpoint server,
                   transport::UdpEndpoint target) -> base::Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [c, s] = co_await (transport::connect_session(client, target, std::nullopt,
                                                         protocol::ConnectionPath::LanDirect) &&
                              transport::accept_session(server));
      const bool ok = c && s && *s;
      if (ok) (*c)->close("bench");
      co_return ok;
    };
    return asio::co_spawn(asio::make_strand(pool), once(eps[0], eps[1], to), asio::use_future)
        .get();
  }
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Pair : bench::EnginePair {
  Pair() : EnginePair(Host::plain) {}

  engine::DirectConnectRequest request() const {
    engine::DirectConnectRequest r;
    r.target = "127.0.0.1:" + std::to_string(host->bound_port);
    r.passcode = std::string(host->credentials().temp_code().str());
    r.temp_password = std::string(host->credentials().temp_password().str());
    r.mode = protocol::SessionMode::File;
    return r;
  }

  // Ends the session and waits until the host has rotated its credentials: the code and the
  // password are replaced one after the other, so waiting for the code alone could pair the new
  // code with the old password.
  bool end_session(const std::string& old_code, const std::string& old_password) {
    viewer->disconnect_sessions(std::nullopt);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const bool rotated = host->credentials().temp_code().str() != old_code &&
                           host->credentials().temp_password().str() != old_password;
      if (host->sessions().inbound().empty() && rotated) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

void BM_ConnectToPeer(benchmark::State& state) {
  Pair pair;
  BareQuic bare;
  std::vector<double> quic_ms, over_ms;
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto req = pair.request();
    const std::string code = req.passcode;
    const std::string password = req.temp_password;
    const auto q0 = Clock::now();
    if (!bare.connect_once()) {
      state.SkipWithError("QUIC connect failed");
      break;
    }
    const double quic = ms_since(q0);
    state.ResumeTiming();
    const auto c0 = Clock::now();
    auto r = pair.run(pair.viewer->connect_to_peer(std::move(req)));
    const double whole = ms_since(c0);
    state.PauseTiming();
    quic_ms.push_back(quic);
    over_ms.push_back(whole - quic);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    if (!pair.end_session(code, password)) {
      state.SkipWithError("host did not end the session");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["quic_ms"] = median_of(quic_ms);
  state.counters["over_quic_ms"] = median_of(over_ms);
}
BENCHMARK(BM_ConnectToPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline: the QUIC session connect alone between two bare endpoints.
void BM_QuicSessionConnect(benchmark::State& state) {
  BareQuic bare;
  for (auto _ : state) {
    if (!bare.connect_once()) {
      state.SkipWithError("QUIC connect failed");
      break;
    }
  }
}
BENCHMARK(BM_QuicSessionConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

bool sshd_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// One whole `ssh 127.0.0.1 true` (key exchange, authentication, a command); it needs key-based
// access to the local account without prompts.
void BM_SshLocalhost(benchmark::State& state) {
  for (auto _ : state) {
    const int rc = std::system(
        "ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR 127.0.0.1 true");
    if (rc != 0) {
      state.SkipWithError("ssh to 127.0.0.1 failed (no key-based access)");
      break;
    }
  }
}

const bool kSshRegistered = [] {
  if (!sshd_on_loopback()) return false;
  benchmark::RegisterBenchmark("BM_SshLocalhost", BM_SshLocalhost)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  return true;
}();

}  // namespace
