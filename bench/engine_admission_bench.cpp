// What peers that are never admitted make a host hold: a headless host run as users run it
// (`tarnwick-cli serve-headless`, direct mode; as the user nobody when the bench runs as root;
// pinned to two of the cores the bench may use when it may use more, as a small machine would
// have it), 16 or 64 hostile QUIC peers at once, and the growth of the host's resident memory,
// its peak over the flood. Baseline in the same run: as many peers that connect and send nothing.
// The bound the host promises is the pending pool (64 MiB) plus a fixed amount a connection: its
// first window (1 MiB) and its state, streams included (kPerConnectionMiB); `ratio_to_bound` is
// the growth over it. A viewer connecting in the middle of each flood must be admitted
// (`viewer_admitted` 1, and how long its connect took), and every hostile connection must have
// ended by the end of the hello's wait (6 s; `attack_lived_s_max`, counted from its handshake),
// give or take the time its end takes to reach the peer: 3 s more, or 6 s more in the brief CI
// run beside the other tests. Each of these is a bound: a miss fails the run.
//
// The floods:
// - announce: a control frame announcing 16 MiB with 16 MiB - 1 of payload behind it, 256 KiB on
//   each of 128 unidirectional streams, 5,000 datagrams;
// - silent: no frame at all (the host waits 6 s for a hello), 64 KiB on each of 127
//   bidirectional and 128 unidirectional streams, 5,000 datagrams;
// - one_byte: no frame either, one byte on each of 127 bidirectional and 128 unidirectional
//   streams.
// The peers open their streams in tasks of their own: the host lets a peer open only a few
// before admission, and the rest wait for a limit that never rises.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/uuid.hpp"
#include "bench/bounds.hpp"
#include "bench/engine_pair.hpp"
#include "bench/stats.hpp"
#include "crypto/identity.hpp"
#include "protocol/wire.hpp"
#include "tests/support/process.hpp"
#include "transport/quic/quic.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

enum class Flood { idle, announce, silent, one_byte };

// What a connection may cost the host beyond the pool: its first window (1 MiB), its TLS and QUIC
// state and the few streams it may open before admission.
constexpr double kPerConnectionMiB = 1.5;
constexpr double kHelloWaitS = 6.0;
// How much later than the hello's wait a hostile connection's end may reach its peer.
double end_margin_s() { return limit_for(3.0, 6.0); }

// The announced frame's bytes, shared by every peer.
std::shared_ptr<const base::Bytes> announcement() {
  static const auto bytes = [] {
    base::Bytes head{0};  // the control channel's byte
    const auto frame =
        protocol::WireFrame::create(protocol::ChannelId::Control, 0, 1, base::Bytes{})->encode();
    head.insert(head.end(), frame.begin(), frame.end());
    base::write_be32(head.data() + 1 + 14, protocol::WireFrame::kMaxPayload);
    head.resize(head.size() + protocol::WireFrame::kMaxPayload - 1, '{');
    return std::make_shared<const base::Bytes>(std::move(head));
  }();
  return bytes;
}

// One peer's connection, the control stream it keeps open (its end would be a bad hello at once)
// and when its connection ended, in seconds from its handshake (negative while it lives).
struct Peer {
  transport::QuicConnection conn;
  transport::QuicSendStream control;
  Clock::time_point since;
  std::shared_ptr<std::atomic<double>> lived = std::make_shared<std::atomic<double>>(-1);
};

base::Task<void> write_all(transport::QuicSendStream stream,
                           std::shared_ptr<const base::Bytes> data) {
  (void)co_await stream.write_all(*data);
}

// Opens the flood's streams one after the other, each written by a task of its own.
base::Task<void> open_streams(transport::QuicConnection conn, int bidi, int uni,
                              std::shared_ptr<const base::Bytes> fill) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < std::max(bidi, uni); ++i) {
    if (i < uni) {
      auto s = co_await conn.open_uni();
      if (!s) co_return;
      asio::co_spawn(ex, write_all(std::move(*s), fill), asio::detached);
    }
    if (i < bidi) {
      auto s = co_await conn.open_bi();
      if (!s) co_return;
      asio::co_spawn(ex, write_all(std::move(s->send), fill), asio::detached);
    }
  }
}

base::Task<void> note_end(transport::QuicConnection conn, Clock::time_point since,
                          std::shared_ptr<std::atomic<double>> lived) {
  (void)co_await conn.closed();
  lived->store(std::chrono::duration<double>(Clock::now() - since).count());
}

base::Task<std::optional<Peer>> peer(transport::KeloBeamEndpoint ep, transport::UdpEndpoint to,
                                     Flood flood) {
  auto conn = co_await ep.connect_bare(to, std::nullopt);
  if (!conn) co_return std::nullopt;
  const auto since = Clock::now();
  auto control = co_await conn->open_bi();
  if (!control) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  Peer out{*conn, {}, since};
  asio::co_spawn(ex, note_end(*conn, since, out.lived), asio::detached);
  if (flood == Flood::announce) {
    asio::co_spawn(ex, write_all(std::move(control->send), announcement()), asio::detached);
  } else {
    const std::uint8_t channel = 0;
    (void)co_await control->send.write_all(base::ByteView(&channel, 1));
    out.control = std::move(control->send);
  }
  if (flood == Flood::idle) co_return std::move(out);
  const std::size_t fill_bytes =
      flood == Flood::announce ? 256 * 1024 : flood == Flood::silent ? 64 * 1024 : 1;
  const auto fill = std::make_shared<const base::Bytes>(fill_bytes, 0x5a);
  asio::co_spawn(ex, open_streams(*conn, flood == Flood::announce ? 0 : 127, 128, fill),
                 asio::detached);
  if (flood != Flood::one_byte) {
    for (int i = 0; i < 5000; ++i) {
      (void)conn->send_datagram(
          base::SharedBytes(base::Bytes(1000, static_cast<std::uint8_t>(i))));
    }
  }
  co_return std::move(out);
}

struct Host {
  std::unique_ptr<test_support::Process> process;
  std::uint16_t port = 0;
  std::string code, password;
};

// Two of the bench's own cores for the host when it may use more: the bench and its peers run
// beside it. Never a core outside the caller's set (a bench pinned to cores 4-7 keeps its host
// there too).
std::vector<std::string> host_command(const fs::path& root) {
  std::vector<std::string> cmd;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 2 &&
      fs::exists("/usr/bin/taskset")) {
    std::vector<int> two;
    for (int cpu = 0; cpu < CPU_SETSIZE && two.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) two.push_back(cpu);
    }
    cmd = {"/usr/bin/taskset", "-c", std::to_string(two[0]) + "," + std::to_string(two[1])};
  }
  // An ordinary user's host: the bench may run as root, the host as nobody.
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      (void)::chown(entry.path().c_str(), 65534, 65534);
    }
    (void)::chown(root.c_str(), 65534, 65534);
    cmd.insert(cmd.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                           "--clear-groups"});
  }
  cmd.push_back(TW_TARNWICK_CLI);
  return cmd;
}

Host launch_host(const fs::path& root) {
  for (const char* d : {"home", "host", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<std::string> cmd = host_command(root);
  test_support::ProcessOptions o;
  o.args.assign(cmd.begin() + 1, cmd.end());
  o.args.insert(o.args.end(), {"serve-headless", "--json", "--hub-mode", "direct", "--data-dir",
                               (root / "host").string(), "--listen-port", "0"});
  o.env = {{"HOME", (root / "home").string()},
           {"XDG_DATA_HOME", (root / "home").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"SPDLOG_LEVEL", "error"}};
  Host h;
  h.process = std::make_unique<test_support::Process>(cmd.front(), o);
  if (!h.process->wait_for_out("\n}\n", 30s)) throw std::runtime_error(h.process->err());
  const auto j = nlohmann::json::parse(h.process->out());
  h.port = j["listen_port"];
  h.code = j["temp_code_formatted"];
  std::erase(h.code, '-');
  h.password = j["temp_password"];
  return h;
}

struct Outcome {
  double growth_mib = 0;
  bool admitted = false;
  double connect_ms = 0;
  double lived_max_s = 0;  // the longest a hostile connection lived (to its end or the span's)
  int still_open = 0;      // hostile connections open past the hello's wait and the margin
  int not_connected = 0;   // hostile peers whose handshake or first stream failed
};

// Peak growth of the host's memory while `peers` peers connect and flood it for `span` from the
// last one's handshake, with a viewer connecting half a second into it.
Outcome flood_once(EnginePair& pair, asio::thread_pool& pool, const Host& host, Flood flood,
                   int peers, std::chrono::milliseconds span) {
  const pid_t pid = host.process->pid();
  const double before = rss_mib(pid);
  std::vector<transport::KeloBeamEndpoint> eps;
  std::vector<Peer> conns;
  const transport::UdpEndpoint to(asio::ip::make_address("127.0.0.1"), host.port);
  double peak = before;
  for (int i = 0; i < peers; ++i) {
    peak = std::max(peak, rss_mib(pid));
    auto id = std::make_shared<const crypto::IdentityKeypair>(*crypto::IdentityKeypair::generate());
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*transport::bind_dual_stack_udp_std(0)), id, transport::KeloBeamConfig{},
        pool.get_executor());
    eps.push_back(bound->first);
    auto c = asio::co_spawn(asio::make_strand(pool), peer(bound->first, to, flood),
                            asio::use_future)
                 .get();
    if (c) conns.push_back(std::move(*c));
  }
  // The span starts once every peer is in (on a loaded machine their handshakes take a while).
  const auto start = Clock::now();
  Outcome out;
  std::future<std::pair<bool, double>> viewer;
  const auto viewer_at = start + 500ms;
  while (Clock::now() - start < span) {
    peak = std::max(peak, rss_mib(pid));
    if (!viewer.valid() && Clock::now() > viewer_at) {
      engine::DirectConnectRequest r;
      r.target = "127.0.0.1:" + std::to_string(host.port);
      r.passcode = host.code;
      r.temp_password = host.password;
      viewer = asio::co_spawn(
          asio::make_strand(pair.pool),
          [](std::shared_ptr<engine::LiveRemoteEngine> v,
             engine::DirectConnectRequest r) -> base::Task<std::pair<bool, double>> {
            const auto t0 = Clock::now();
            auto s = co_await v->connect_to_peer(std::move(r));
            co_return std::pair{s.has_value(),
                                std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
          }(pair.viewer, std::move(r)),
          asio::use_future);
    }
    std::this_thread::sleep_for(20ms);
  }
  if (viewer.valid()) {
    std::tie(out.admitted, out.connect_ms) = viewer.get();
    pair.viewer->disconnect_sessions(std::nullopt);
  }
  // Every hostile connection's life, from its handshake to its end: they must all end at the
  // hello's wait; one still open past it and the margin counts as such.
  Clock::time_point last_in = start;
  for (const auto& c : conns) last_in = std::max(last_in, c.since);
  const auto give_up =
      std::max(Clock::now(), last_in +
                                 std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(kHelloWaitS + end_margin_s())) +
                                 500ms);
  const auto all_ended = [&] {
    return std::all_of(conns.begin(), conns.end(), [](const Peer& c) { return *c.lived >= 0; });
  };
  while (!all_ended() && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  for (const auto& c : conns) {
    const double lived = c.lived->load();
    if (lived < 0) ++out.still_open;
    out.lived_max_s = std::max(
        out.lived_max_s,
        lived >= 0 ? lived : std::chrono::duration<double>(Clock::now() - c.since).count());
  }
  out.not_connected = peers - static_cast<int>(conns.size());
  for (const auto& c : conns) c.conn.close(0, {});
  for (const auto& ep : eps) ep.close({});
  out.growth_mib = peak - before;
  return out;
}

// Arg 0: how many hostile peers.
void BM_UnadmittedPeersAgainstServeHeadless(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  EnginePair pair;  // its viewer connects; its own host stays idle
  asio::thread_pool pool(4);
  // A host of its own for each flood: an admitted session used the temporary code up.
  int runs = 0;
  // The host's memory is sampled over the span (the floods peak in its first seconds); the
  // hostile connections' ends are waited for after it.
  const auto span = std::chrono::milliseconds(quick_run() ? 2000 : 6000);
  const auto flood = [&](Flood kind) {
    const fs::path root = pair.root / ("headless-" + std::to_string(runs++));
    Host host = launch_host(root);
    const Outcome out = flood_once(pair, pool, host, kind, peers, span);
    // A host that did not live through the flood is a failure, not a figure.
    if (host.process->wait(0ms)) {
      throw std::runtime_error("the host ended during the flood: " + host.process->err());
    }
    host.process->signal(SIGTERM);
    (void)host.process->wait(20s);
    return out;
  };
  Outcome idle, announce, silent, one_byte;
  for (auto _ : state) {
    idle = flood(Flood::idle);
    one_byte = flood(Flood::one_byte);
    silent = flood(Flood::silent);
    announce = flood(Flood::announce);
  }
  const double bound = 64 + peers * kPerConnectionMiB;
  const double worst =
      std::max({announce.growth_mib, silent.growth_mib, one_byte.growth_mib});
  state.counters["idle_growth_mib"] = idle.growth_mib;
  state.counters["announce_growth_mib"] = announce.growth_mib;
  state.counters["silent_growth_mib"] = silent.growth_mib;
  state.counters["one_byte_growth_mib"] = one_byte.growth_mib;
  state.counters["bound_mib"] = bound;
  at_most(state, "worst_growth_mib", worst, bound);
  state.counters["ratio_to_bound"] = worst / bound;
  state.counters["ratio_to_idle"] = idle.growth_mib > 0 ? worst / idle.growth_mib : 0;
  holds(state, "viewer_admitted",
        announce.admitted && silent.admitted && idle.admitted && one_byte.admitted);
  state.counters["viewer_connect_ms_idle"] = idle.connect_ms;
  state.counters["viewer_connect_ms_announce"] = announce.connect_ms;
  state.counters["viewer_connect_ms_silent"] = silent.connect_ms;
  state.counters["viewer_connect_ms_one_byte"] = one_byte.connect_ms;
  const double lived = std::max({announce.lived_max_s, silent.lived_max_s, one_byte.lived_max_s,
                                 idle.lived_max_s});
  at_most(state, "attack_lived_s_max", lived, kHelloWaitS + end_margin_s());
  state.counters["attack_lived_over_hello_wait"] = lived / kHelloWaitS;
  const int still_open =
      announce.still_open + silent.still_open + one_byte.still_open + idle.still_open;
  state.counters["attack_still_open"] = still_open;
  holds(state, "attack_all_ended", still_open == 0);
  state.counters["attack_not_connected"] =
      announce.not_connected + silent.not_connected + one_byte.not_connected + idle.not_connected;
  pool.join();
}
BENCHMARK(BM_UnadmittedPeersAgainstServeHeadless)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(16);
      if (!quick_run()) b->Arg(64);
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarnwick::bench
