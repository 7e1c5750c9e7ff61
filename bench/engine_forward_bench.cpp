// A viewer's port forward on loopback: 256 MiB from a local client through the forward to a sink
// on the host's side, beside the same 256 MiB written straight into a tunnel stream of the same
// session to the same sink (no local client: "forward_over_session_stream", the goal, 0.8 or
// better; one run fails below 0.7, which single runs on a loaded machine have kept, or below 0.15
// in the brief CI run, where the two copies get what CPU the load leaves), a bare QUIC stream
// between two fresh loopback endpoints ("forward_over_quic") and a direct TCP copy to the sink, in
// the same run, with the CPU time the process spent on the forward and the bare stream (on a busy
// machine the throughput ratio follows how much CPU each copy got; "cpu_ratio", the forward's CPU
// over the bare stream's, does not); and the open latency of a tunnel (local connect to the first
// echoed byte) beside a direct TCP connect and echo.
//
// The bare stream's connection is fresh, the session's is not: each connection's congestion
// window once its copy is done is reported ("forward_cwnd_kB", "bare_cwnd_kB"). The forward and
// the session's stream both run on a session warmed by an untimed copy through the forward first,
// so the first timed copy does not pay for the session's slow start alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/bounds.hpp"
#include "bench/engine_pair.hpp"
#include "bench/loopback_tcp.hpp"
#include "bench/stats.hpp"
#include "crypto/identity.hpp"
#include "engine/engine.hpp"
#include "transport/quic/quic.hpp"

namespace {

using namespace tarnwick;
using bench::connect_loopback;
using bench::listen_loopback;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kWarmUp = 32u << 20;

// Reads each connection to its end (sink) or answers every byte (echo), one thread per
// connection, until destroyed.
class TcpServer {
 public:
  enum class Mode { sink, echo };
  explicit TcpServer(Mode mode) : mode_(mode), fd_(listen_loopback(port_)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          if (stop_) return;
          continue;
        }
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~TcpServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_; }

 private:
  void serve(int c) {
    std::vector<char> buf(256 << 10);
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      received_ += static_cast<std::uint64_t>(n);
      if (mode_ == Mode::echo && ::write(c, buf.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::close(c);
  }

  Mode mode_;
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// CPU time of the whole process so far, every thread counted.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes `total` bytes to `port` and waits until the sink has them all; seconds, or -1.
double copy_to(std::uint16_t port, const TcpServer& sink, std::size_t total = kTotal) {
  const std::uint64_t before = sink.received();
  const auto t0 = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const std::vector<char> chunk(256 << 10, 'x');
  for (std::size_t sent = 0; sent < total;) {
    const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), total - sent));
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto limit = Clock::now() + 120s;
  while (sink.received() - before < total) {
    if (Clock::now() > limit) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(200us);
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Connect, one byte out, its echo back; microseconds, or -1.
double open_and_echo(std::uint16_t port) {
  const auto t0 = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  char b = 'e';
  bool ok = ::write(fd, &b, 1) == 1;
  pollfd p{fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 10000) == 1 && ::read(fd, &b, 1) == 1;
  ::close(fd);
  return ok ? std::chrono::duration<double, std::micro>(Clock::now() - t0).count() : -1;
}

// A forward session between the pair and a forward to `target` on the host's side.
struct ForwardPair : bench::EnginePair {
  std::uint16_t forward_to(std::uint16_t target, std::string& error) {
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string(host->bound_port);
    req.passcode = std::string(host->credentials().temp_code().str());
    req.temp_password = std::string(host->credentials().temp_password().str());
    req.mode = protocol::SessionMode::Forward;
    auto snap = run(viewer->connect_to_peer(req));
    if (!snap) {
      error = snap.error().message();
      return 0;
    }
    protocol::PortForwardRule rule;
    rule.id = base::Uuid::random_v4();
    rule.label = "bench";
    rule.bind_host = "127.0.0.1";
    rule.target_host = "127.0.0.1";
    rule.target_port = target;
    auto f = run(viewer->start_remote_port_forward(snap->session_id, rule));
    if (!f) {
      error = f.error().message();
      return 0;
    }
    session_id = snap->session_id;
    return static_cast<std::uint16_t>(std::stoi(f->bind_addr.substr(f->bind_addr.rfind(':') + 1)));
  }

  engine::ConnectionPtr connection() const {
    auto session = viewer->sessions().outbound().get(session_id);
    return session ? (*session)->current_connection() : nullptr;
  }

  // kTotal bytes written into a tunnel stream of the session to `target` (what the forward's copies
  // do, less the local client's socket), from the connection's own strand as those copies run;
  // seconds until the sink has them, or -1.
  double stream_into_tunnel(std::uint16_t target, const TcpServer& sink) {
    const auto conn = connection();
    if (!conn || !conn->own_executor()) return -1;
    const std::uint64_t before = sink.received();
    const auto t0 = Clock::now();
    auto write = [&]() -> base::Task<bool> {
      auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
      if (!s) co_return false;
      const protocol::WireMessage request{protocol::PortForwardMsg{protocol::OpenTunnel{
          base::Uuid::random_v4(), protocol::ForwardProto::Tcp, "127.0.0.1", target}}};
      if (!co_await s->send_message(request, 1)) co_return false;
      auto reply = co_await s->recv_message();
      const auto* pf = reply ? std::get_if<protocol::PortForwardMsg>(&*reply) : nullptr;
      const auto* opened = pf != nullptr ? std::get_if<protocol::TunnelOpened>(pf) : nullptr;
      if (opened == nullptr || !opened->ok) co_return false;
      const base::Bytes chunk(64 << 10, 0x5a);
      for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        if (!co_await s->send.write_all(chunk)) co_return false;
      }
      co_return s->send.finish().has_value();
    };
    if (!asio::co_spawn(*conn->own_executor(), write(), asio::use_future).get()) return -1;
    const auto limit = Clock::now() + 120s;
    while (sink.received() - before < kTotal) {
      if (Clock::now() > limit) return -1;
      std::this_thread::sleep_for(200us);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  base::Uuid session_id;
};

// What a bare stream's copy leaves besides its time.
struct BareRun {
  double seconds = -1;
  std::uint64_t cwnd = 0;  // the sender's congestion window at the end
};

// kTotal bytes over one bare QUIC stream between two loopback endpoints.
BareRun bare_quic_stream() {
  asio::thread_pool pool{3};
  transport::KeloBeamEndpoint a, b;
  for (auto* ep : {&a, &b}) {
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*transport::bind_dual_stack_udp_std(0)),
        std::make_shared<const crypto::IdentityKeypair>(*crypto::IdentityKeypair::generate()), {},
        pool.get_executor());
    *ep = std::move(bound->first);
  }
  const transport::UdpEndpoint b_addr(asio::ip::make_address("127.0.0.1"), b.local_addr()->port());
  auto task = [&]() -> base::Task<BareRun> {
    using namespace asio::experimental::awaitable_operators;
    auto [c, s] = co_await (a.connect(b_addr, std::nullopt, protocol::ConnectionPath::DirectUrl) &&
                            b.accept());
    if (!c || !s || !*s) co_return BareRun{};
    auto& client = *c;
    auto& server = **s;
    server.connection.mark_admitted();  // as the host does before its verdict
    const auto t0 = Clock::now();
    const base::Bytes chunk(64 << 10, 0x5a);
    auto send = [&]() -> base::Task<void> {
      for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        if (!co_await client.control_send.write_all(chunk)) co_return;
      }
    };
    std::size_t got = 0;
    auto receive = [&]() -> base::Task<void> {
      base::Bytes buf(256 << 10);
      while (got < kTotal) {
        auto r = co_await server.control_recv.read(buf);
        if (!r || !*r) co_return;
        got += **r;
      }
    };
    co_await (send() && receive());
    if (got != kTotal) co_return BareRun{};
    co_return BareRun{std::chrono::duration<double>(Clock::now() - t0).count(),
                      client.connection.stats().congestion_window};
  };
  const BareRun run = asio::co_spawn(asio::make_strand(pool), task(), asio::use_future).get();
  a.close({});
  b.close({});
  pool.join();
  return run;
}

void BM_ForwardBesideBareStreamAndTcp(benchmark::State& state) {
  ForwardPair pair;
  TcpServer sink(TcpServer::Mode::sink);
  std::string error;
  const std::uint16_t port = pair.forward_to(sink.port(), error);
  if (port == 0) return tarnwick::bench::fail(state, error);
  if (copy_to(port, sink, kWarmUp) < 0)
    return tarnwick::bench::fail(state, "the warm-up copy failed");
  double forward_s = 0, quic_s = 0, tcp_s = 0, stream_s = 0, forward_cpu = 0, quic_cpu = 0;
  std::uint64_t forward_cwnd = 0, bare_cwnd = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    forward_s = copy_to(port, sink);
    const double cpu1 = cpu_seconds();
    const auto conn = pair.connection();
    forward_cwnd = conn ? conn->stats().congestion_window : 0;
    const BareRun bare = bare_quic_stream();
    quic_s = bare.seconds;
    bare_cwnd = bare.cwnd;
    forward_cpu = cpu1 - cpu0;
    quic_cpu = cpu_seconds() - cpu1;
    tcp_s = copy_to(sink.port(), sink);
    stream_s = pair.stream_into_tunnel(sink.port(), sink);
    if (forward_s < 0 || quic_s < 0 || tcp_s < 0 || stream_s < 0) {
      return tarnwick::bench::fail(state, "a copy did not complete within its limit");
    }
  }
  const double mb = static_cast<double>(kTotal) / 1e6;
  state.counters["forward_MBps"] = mb / forward_s;
  state.counters["bare_quic_MBps"] = mb / quic_s;
  state.counters["tcp_MBps"] = mb / tcp_s;
  state.counters["session_stream_MBps"] = mb / stream_s;
  state.counters["forward_over_quic"] = quic_s / forward_s;
  tarnwick::bench::at_least(state, "forward_over_session_stream", stream_s / forward_s,
                            tarnwick::bench::limit_for(0.7, 0.15));
  state.counters["cpu_ratio"] = quic_cpu > 0 ? forward_cpu / quic_cpu : 0;
  state.counters["forward_cwnd_kB"] = static_cast<double>(forward_cwnd) / 1e3;
  state.counters["bare_cwnd_kB"] = static_cast<double>(bare_cwnd) / 1e3;
}
BENCHMARK(BM_ForwardBesideBareStreamAndTcp)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_TunnelOpenBesideTcpConnect(benchmark::State& state) {
  ForwardPair pair;
  TcpServer echo(TcpServer::Mode::echo);
  std::string error;
  const std::uint16_t port = pair.forward_to(echo.port(), error);
  if (port == 0) return tarnwick::bench::fail(state, error);
  std::vector<double> tunnel_us, tcp_us;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      tunnel_us.push_back(open_and_echo(port));
      tcp_us.push_back(open_and_echo(echo.port()));
      if (tunnel_us.back() < 0 || tcp_us.back() < 0) {
        return tarnwick::bench::fail(state, "an open did not echo within 10 s");
      }
    }
  }
  const double tunnel_med = bench::percentile(tunnel_us, 0.5);
  const double tcp_med = bench::percentile(tcp_us, 0.5);
  state.counters["tunnel_open_med_us"] = tunnel_med;
  state.counters["tunnel_open_p95_us"] = bench::percentile(tunnel_us, 0.95);
  state.counters["tcp_open_med_us"] = tcp_med;
  state.counters["tunnel_over_tcp"] = tunnel_med / tcp_med;
}
BENCHMARK(BM_TunnelOpenBesideTcpConnect)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
