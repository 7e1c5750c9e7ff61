// QUIC on loopback (the tuning defaults; a loopback path's packets grow, once probed, as large as
// the interface takes, "pkt_bytes") beside TLS 1.3 over TCP with the same GnuTLS: bulk throughput
// of one stream, handshake time, datagram rate; and an established session's round trips while
// the endpoint is flooded, beside the same without a flood. The bulk figure also over a veth pair
// with a 1,500-byte MTU between two network namespaces the benchmark makes (as root), beside TLS
// over TCP on the same pair: what a real link costs, where packets are not 64 KiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/loopback_tcp.hpp"
#include "bench/stats.hpp"
#include "bench/netns_pair.hpp"
#include "crypto/identity.hpp"
#include "crypto/tls.hpp"
#include "tests/support/udp_flood.hpp"
#include "transport/quic/quic.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using bench::connect_loopback;
using bench::listen_loopback;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using transport::KeloBeamConfig;
using transport::KeloBeamEndpoint;
using transport::QuicSession;

std::shared_ptr<const crypto::IdentityKeypair> identity() {
  return std::make_shared<const crypto::IdentityKeypair>(*crypto::IdentityKeypair::generate());
}

// Two endpoints on loopback, or one in each namespace of `ns`; tasks run on a strand of a pool of
// `threads` threads (3 unless said otherwise), each endpoint on a thread of its own.
struct Loopback {
  explicit Loopback(KeloBeamConfig config = {}, std::size_t threads = 3,
                    bench::NetnsPair* ns = nullptr)
      : pool(threads) {
    // Endpoints of one pool share its endpoint threads, which are made by whoever binds first
    // and open sockets in that thread's namespace: in namespaces each endpoint has a pool.
    if (ns) other_pool.emplace(1);
    for (int side = 0; side < 2; ++side) {
      auto& pool_of_side = side == 1 && other_pool ? *other_pool : pool;
      auto bind = [&] {
        auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(
            std::move(*transport::bind_dual_stack_udp_std(0)), identity(), config,
            pool_of_side.get_executor());
        return std::move(bound->first);
      };
      (side == 0 ? a : b) = ns ? ns->run_in(side, bind) : bind();
    }
    b_addr = transport::UdpEndpoint(
        asio::ip::make_address(ns ? bench::NetnsPair::kAddress[1] : "127.0.0.1"),
        b.local_addr()->port());
  }
  ~Loopback() {
    a.close({});
    b.close({});
  }
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future).get();
  }
  std::pair<QuicSession, QuicSession> session() {
    return run([this]() -> Task<std::pair<QuicSession, QuicSession>> {
      using namespace asio::experimental::awaitable_operators;
      auto [c, s] = co_await (
          a.connect(b_addr, std::nullopt, protocol::ConnectionPath::DirectUrl) && b.accept());
      // As the host's admission does for every session it lets in.
      (*s)->connection.mark_admitted();
      co_return std::make_pair(std::move(*c), std::move(**s));
    }());
  }

  asio::thread_pool pool;
  std::optional<asio::thread_pool> other_pool;
  KeloBeamEndpoint a, b;
  transport::UdpEndpoint b_addr;
};

// CPU time of the whole process so far, every thread counted.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- TLS 1.3 over TCP on loopback, blocking sockets, one thread per side.

crypto::tls::TlsSession tls_on_fd(const crypto::tls::TlsConfigPtr& cfg, int fd) {
  auto s = crypto::tls::TlsSession::create(cfg, crypto::tls::TlsCarrier::stream);
  gnutls_transport_set_int(s->native(), fd);
  gnutls_handshake_set_timeout(s->native(), GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
  return std::move(*s);
}

// A listening TCP socket on `addr` (an ephemeral port, which `port` receives) and a connected
// one to it with Nagle off (-1 on failure): loopback's, or the namespaces' addresses.
int listen_at(const char* addr, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(fd, 64);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int connect_to(const char* addr, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// One TLS connection per transfer of kTotal bytes from a client thread to a server thread, on
// loopback or from the first namespace of `ns` to the second.
struct TlsBulk {
  static constexpr std::size_t kTotal = 64 << 20;

  explicit TlsBulk(bench::NetnsPair* ns = nullptr) : ns_(ns) {
    lfd = ns ? ns->run_in(1, [&] { return listen_at(bench::NetnsPair::kAddress[1], port); })
             : listen_loopback(port);
  }
  ~TlsBulk() { ::close(lfd); }

  // Seconds the transfer took, handshake included.
  double transfer() {
    const auto start = std::chrono::steady_clock::now();
    std::thread server([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      auto s = tls_on_fd(server_cfg, fd);
      while (gnutls_handshake(s.native()) < 0) {
      }
      Bytes buf(64 << 10);
      std::size_t got = 0;
      while (got < kTotal) {
        const auto n = gnutls_record_recv(s.native(), buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto client = [&] {
      const int fd = ns_ ? connect_to(bench::NetnsPair::kAddress[1], port) : connect_loopback(port);
      auto c = tls_on_fd(client_cfg, fd);
      while (gnutls_handshake(c.native()) < 0) {
      }
      const Bytes chunk(16 << 10, 0x5a);
      for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        if (gnutls_record_send(c.native(), chunk.data(), chunk.size()) <= 0) break;
      }
      server.join();
      ::close(fd);
    };
    if (ns_) {
      ns_->run_in(0, client);
    } else {
      client();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  crypto::tls::TlsConfigPtr server_cfg =
      *crypto::tls::build_server_tls_config(*identity(), base::as_bytes("h3"));
  crypto::tls::TlsConfigPtr client_cfg =
      *crypto::tls::build_client_tls_config(*identity(), std::nullopt, base::as_bytes("h3"));
  bench::NetnsPair* ns_ = nullptr;
  std::uint16_t port = 0;
  int lfd = -1;
};

// Each iteration also moves the same amount over TLS on TCP, outside the timed part, so that one
// run gives the ratio of the two on the same machine at about the same moment ("ratio": QUIC
// throughput over TLS throughput). The process's CPU time is taken around each transfer:
// "cpu_ratio" is the CPU time QUIC spent on the bytes over the CPU time TLS spent on the same
// bytes, and "cores"/"tls_cores" the cores each kept busy on average. On a busy machine the
// throughput ratio follows how much CPU each side got; the CPU ratio does not.
void quic_bulk(benchmark::State& state, KeloBeamConfig config, std::size_t threads,
               bench::NetnsPair* ns) {
  Loopback net(config, threads, ns);
  auto [client, server] = net.session();
  TlsBulk tls(ns);
  constexpr std::size_t kTotal = TlsBulk::kTotal;
  const Bytes chunk(64 << 10, 0x5a);
  double quic_secs = 0, tls_secs = 0, quic_cpu = 0, tls_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double tls_cpu_start = cpu_seconds();
    tls_secs += tls.transfer();
    tls_cpu += cpu_seconds() - tls_cpu_start;
    state.ResumeTiming();
    const double quic_cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    net.run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto send = [&]() -> Task<void> {
        for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
          if (!co_await client.control_send.write_all(chunk)) co_return;
        }
      };
      auto receive = [&]() -> Task<void> {
        Bytes buf(256 << 10);
        std::size_t got = 0;
        while (got < kTotal) {
          auto r = co_await server.control_recv.read(buf);
          if (!r || !*r) co_return;
          got += **r;
        }
      };
      co_await (send() && receive());
      co_return true;
    }());
    quic_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    quic_cpu += cpu_seconds() - quic_cpu_start;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  const auto st = client.connection.stats();
  state.counters["lost_pkts"] = static_cast<double>(st.packets_lost);
  state.counters["cwnd"] = static_cast<double>(st.congestion_window);
  state.counters["pkt_bytes"] = static_cast<double>(st.path_mtu);
  state.counters["tls_MBps"] =
      static_cast<double>(state.iterations() * kTotal) / tls_secs / 1e6;
  state.counters["ratio"] = quic_secs > 0 ? tls_secs / quic_secs : 0;
  state.counters["cpu_ratio"] = tls_cpu > 0 ? quic_cpu / tls_cpu : 0;
  state.counters["cores"] = quic_secs > 0 ? quic_cpu / quic_secs : 0;
  state.counters["tls_cores"] = tls_secs > 0 ? tls_cpu / tls_secs : 0;
}

void BM_QuicStreamBulk(benchmark::State& state) {
  KeloBeamConfig config;
  config.use_bbr = state.range(0) != 0;
  quic_bulk(state, config, static_cast<std::size_t>(state.range(1)), nullptr);
}
// The pool's size changes the figure (every hand-off wakes an idle thread, and a strand moves
// between threads): 3 threads is the benchmark's own figure, 8 what tarnwickd runs on an
// 8-core machine.
BENCHMARK(BM_QuicStreamBulk)
    ->ArgNames({"bbr", "threads"})
    ->Args({1, 3})
    ->Args({0, 3})
    ->Args({1, 8})
    ->Iterations(tarnwick::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same over the veth pair, beside TLS over TCP on that pair. "discovery" 0 is what a session
// runs with (1,200-byte packets off loopback), 1 probes the path (1,472 bytes on this link).
void BM_QuicStreamBulkVeth(benchmark::State& state) {
  auto ns = bench::NetnsPair::create();
  if (!ns) {
    const std::string why = "no veth pair between network namespaces: " + ns.error();
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  KeloBeamConfig config;
  config.use_bbr = state.range(0) != 0;
  config.mtu_discovery = state.range(1) != 0;
  quic_bulk(state, config, 3, ns->get());
}
BENCHMARK(BM_QuicStreamBulkVeth)
    ->ArgNames({"bbr", "discovery"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Iterations(tarnwick::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_QuicHandshake(benchmark::State& state) {
  Loopback net;
  for (auto _ : state) {
    auto s = net.session();
    benchmark::DoNotOptimize(s.first.connection);
  }
}
BENCHMARK(BM_QuicHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_QuicDatagrams(benchmark::State& state) {
  KeloBeamConfig config;
  config.use_bbr = state.range(1) != 0;
  Loopback net(config);
  auto [client, server] = net.session();
  // A reader for the whole run counts what arrives.
  auto received = std::make_shared<std::atomic<std::int64_t>>(0);
  // Captures of a coroutine lambda die with the lambda: pass them as parameters instead.
  auto reader = [](transport::QuicConnection conn,
                   std::shared_ptr<std::atomic<std::int64_t>> count) -> Task<void> {
    while (co_await conn.read_datagram()) ++*count;
  };
  asio::co_spawn(asio::make_strand(net.pool), reader(server.connection, received), asio::detached);
  constexpr std::int64_t kBurst = 50000;
  // The sender keeps at most this many datagrams unanswered: a rate the path can carry, so the
  // figure is datagrams delivered, not datagrams shed by a full queue.
  const std::int64_t window = state.range(0);
  const base::SharedBytes payload(Bytes(1000, 0x42));
  std::int64_t delivered = 0, sent_total = 0;
  for (auto _ : state) {
    const std::int64_t base_count = received->load();
    std::int64_t sent = 0;
    net.run([&]() -> Task<bool> {
      int stalls = 0;
      // Lost datagrams never arrive: give up after ~200 ms without progress.
      while (stalls < 200) {
        const std::int64_t got = received->load() - base_count;
        if (sent == kBurst && got == sent) break;
        if (sent < kBurst && sent - got < window) {
          (void)client.connection.send_datagram(payload);
          ++sent;
          stalls = 0;
          continue;
        }
        co_await base::sleep_for(1ms);
        ++stalls;
      }
      co_return true;
    }());
    delivered += received->load() - base_count;
    sent_total += sent;
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_pct"] =
      100.0 * static_cast<double>(delivered) / static_cast<double>(sent_total);
}
BENCHMARK(BM_QuicDatagrams)
    ->ArgNames({"window", "bbr"})
    ->Args({256, 1})
    ->Args({256, 0})
    ->Iterations(tarnwick::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Round trips of 16 bytes over the control stream, one every 10 ms: each one's time in ms.
std::vector<double> echo_times(Loopback& net, QuicSession& client, QuicSession& server, int n) {
  return net.run([&]() -> Task<std::vector<double>> {
    std::vector<double> out;
    const Bytes ping(16, 0x33);
    Bytes in(16), back(16);
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!co_await client.control_send.write_all(ping) ||
          !co_await server.control_recv.read_exact(in) ||
          !co_await server.control_send.write_all(in) ||
          !co_await client.control_recv.read_exact(back)) {
        break;
      }
      out.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      co_await base::sleep_for(10ms);
    }
    co_return out;
  }());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Datagrams the kernel dropped for want of buffer on the UDP sockets bound to `port` (the shared
// socket and those connected to its peers), from /proc/net/udp6 and /proc/net/udp; -1 when no
// such socket is listed.
long kernel_drops(std::uint16_t port) { return test_support::udp_port_table(port).drops; }

// An established session's round trips while three loopback senders flood the endpoint's socket,
// beside the same session's round trips with no flood, in the same iteration. Shapes (arg 0):
// 0 junk version-1 Initials, which reach QUIC; 1 signaling-tagged, punch and STUN-looking
// datagrams, which the socket diverts; 2 random bytes of random length. Arg 1: the flood's rate in
// datagrams a second (all senders together; 0 as fast as they can). Reported: the medians and the
// worst of each ("flood_worst_ms" is the longest gap the flood caused in the echo), their ratios
// ("ratio" = flooded median ÷ quiet median), the flood's rate as sent, and the datagrams the
// kernel dropped for want of buffer on the flooded socket meanwhile (the session's own among
// them).
void BM_QuicEchoUnderFlood(benchmark::State& state) {
  using test_support::UdpFlood;
  const UdpFlood::Maker make = state.range(0) == 0   ? UdpFlood::Maker(&test_support::junk_initial)
                               : state.range(0) == 1 ? UdpFlood::Maker(&test_support::diverted_datagram)
                                                     : UdpFlood::Maker(&test_support::random_datagram);
  constexpr int kSenders = 3;
  const double rate = static_cast<double>(state.range(1)) / kSenders;
  constexpr int kRounds = 100;
  std::vector<double> quiet, flooded;
  double flood_pkts = 0, flood_secs = 0;
  long drops = 0;
  for (auto _ : state) {
    Loopback net;
    auto [client, server] = net.session();
    auto q = echo_times(net, client, server, kRounds);
    const long drops_before = kernel_drops(net.b_addr.port());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<UdpFlood>> senders;
    for (int src = 20; src < 20 + kSenders; ++src) {
      senders.push_back(std::make_unique<UdpFlood>(net.b_addr, test_support::loopback_at(src),
                                                   make, std::chrono::seconds(60), 0, rate));
    }
    std::this_thread::sleep_for(300ms);
    auto f = echo_times(net, client, server, kRounds);
    for (auto& s : senders) {
      s->stop();
      flood_pkts += static_cast<double>(s->sent());
    }
    flood_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    drops += kernel_drops(net.b_addr.port()) - drops_before;
    if (q.size() != kRounds || f.size() != kRounds) {
      state.SkipWithError("a round trip failed");
      return;
    }
    state.SetIterationTime(median(f) / 1000.0);
    quiet.insert(quiet.end(), q.begin(), q.end());
    flooded.insert(flooded.end(), f.begin(), f.end());
  }
  const double qm = median(quiet), fm = median(flooded);
  const double qw = *std::max_element(quiet.begin(), quiet.end());
  const double fw = *std::max_element(flooded.begin(), flooded.end());
  state.counters["quiet_median_ms"] = qm;
  state.counters["flood_median_ms"] = fm;
  state.counters["quiet_worst_ms"] = qw;
  state.counters["flood_worst_ms"] = fw;
  state.counters["ratio"] = qm > 0 ? fm / qm : 0;
  state.counters["worst_ratio"] = qw > 0 ? fw / qw : 0;
  state.counters["flood_pkts_per_s"] = flood_secs > 0 ? flood_pkts / flood_secs : 0;
  state.counters["kernel_drops"] = static_cast<double>(drops);
}
BENCHMARK(BM_QuicEchoUnderFlood)
    ->ArgNames({"shape", "rate"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1'000'000})
    ->Args({1, 1'000'000})
    ->Args({2, 1'000'000})
    ->Iterations(tarnwick::bench::iterations(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TlsTcpBulk(benchmark::State& state) {
  TlsBulk tls;
  for (auto _ : state) tls.transfer();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TlsBulk::kTotal));
}
BENCHMARK(BM_TlsTcpBulk)->Iterations(tarnwick::bench::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
