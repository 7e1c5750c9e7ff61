// What peers that are never admitted make a host hold: a headless host run as users run it
// (`tarnwick-cli serve-headless`, direct mode), sixteen hostile QUIC peers at once, and the growth
// of the host's resident memory, its peak over the flood. Baseline in the same run: sixteen peers
// that connect and send nothing. The bound the host promises is the pending pool (64 MiB) plus one
// connection window (1 MiB) a connection; `ratio_to_bound` is the growth over it (at most 1 plus
// the host's small per-connection state). A viewer connecting in the middle of each flood must be
// admitted (`viewer_admitted` 1, and how long its connect took).
//
// The floods:
// - announce: a control frame announcing 16 MiB with 16 MiB - 1 of payload behind it, 256 KiB on
//   each of 128 unidirectional streams, 5,000 datagrams;
// - silent: no frame at all (the host waits 6 s for a hello), 64 KiB on each of 128 bidirectional
//   and 128 unidirectional streams, 5,000 datagrams.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/uuid.hpp"
#include "bench/engine_pair.hpp"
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

constexpr int kPeers = 16;

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

enum class Flood { idle, announce, silent };

// One peer's connection and the writers it started; everything ends with the endpoint.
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

struct Peer {
  transport::QuicConnection conn;
  transport::QuicSendStream control;  // kept open: its end would be a bad hello at once
};

base::Task<std::optional<Peer>> peer(transport::KeloBeamEndpoint ep, transport::UdpEndpoint to,
                                     Flood flood) {
  auto conn = co_await ep.connect_bare(to, std::nullopt);
  if (!conn) co_return std::nullopt;
  auto control = co_await conn->open_bi();
  if (!control) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto write = [](transport::QuicSendStream stream,
                  std::shared_ptr<const base::Bytes> data) -> base::Task<void> {
    (void)co_await stream.write_all(*data);
  };
  Peer out{*conn, {}};
  if (flood == Flood::announce) {
    asio::co_spawn(ex, write(std::move(control->send), announcement()), asio::detached);
  } else {
    const std::uint8_t channel = 0;
    (void)co_await control->send.write_all(base::ByteView(&channel, 1));
    out.control = std::move(control->send);
  }
  if (flood == Flood::idle) co_return std::move(out);
  const auto fill = std::make_shared<const base::Bytes>(
      flood == Flood::announce ? 256 * 1024 : 64 * 1024, 0x5a);
  for (int i = 0; i < 128; ++i) {
    auto uni = co_await conn->open_uni();
    if (!uni) break;
    asio::co_spawn(ex, write(std::move(*uni), fill), asio::detached);
    if (flood == Flood::silent && i < 127) {
      auto bi = co_await conn->open_bi();
      if (!bi) break;
      asio::co_spawn(ex, write(std::move(bi->send), fill), asio::detached);
    }
  }
  for (int i = 0; i < 5000; ++i) {
    (void)conn->send_datagram(base::SharedBytes(base::Bytes(1000, static_cast<std::uint8_t>(i))));
  }
  co_return std::move(out);
}

struct Host {
  std::unique_ptr<test_support::Process> process;
  std::uint16_t port = 0;
  std::string code, password;
};

Host launch_host(const fs::path& root) {
  test_support::ProcessOptions o;
  o.args = {"serve-headless", "--json", "--hub-mode", "direct", "--data-dir",
            (root / "host").string(), "--listen-port", "0"};
  o.env = {{"HOME", (root / "home").string()}, {"SPDLOG_LEVEL", "error"}};
  Host h;
  h.process = std::make_unique<test_support::Process>(TW_TARNWICK_CLI, o);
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
};

// Peak growth of the host's memory while `kPeers` peers flood it for `span`, with a viewer
// connecting half-way.
Outcome flood_once(EnginePair& pair, asio::thread_pool& pool, const Host& host, Flood flood,
                   std::chrono::milliseconds span) {
  const pid_t pid = host.process->pid();
  const double before = rss_mib(pid);
  std::vector<transport::KeloBeamEndpoint> eps;
  std::vector<Peer> conns;
  const transport::UdpEndpoint to(asio::ip::make_address("127.0.0.1"), host.port);
  for (int i = 0; i < kPeers; ++i) {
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
  Outcome out;
  double peak = before;
  const auto start = Clock::now();
  std::future<std::pair<bool, double>> viewer;
  while (Clock::now() - start < span) {
    peak = std::max(peak, rss_mib(pid));
    if (!viewer.valid() && Clock::now() - start > span / 2) {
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
  for (const auto& c : conns) c.conn.close(0, {});
  for (const auto& ep : eps) ep.close({});
  out.growth_mib = peak - before;
  return out;
}

void BM_UnadmittedPeersAgainstServeHeadless(benchmark::State& state) {
  EnginePair pair;  // its viewer connects; its own host stays idle
  asio::thread_pool pool(4);
  // A host of its own for each flood: an admitted session used the temporary code up.
  int runs = 0;
  const auto flood = [&](Flood kind, std::chrono::milliseconds span) {
    const fs::path root = pair.root / ("headless-" + std::to_string(runs++));
    fs::create_directories(root / "home");
    Host host = launch_host(root);
    const Outcome out = flood_once(pair, pool, host, kind, span);
    host.process->signal(SIGTERM);
    (void)host.process->wait(20s);
    return out;
  };
  Outcome idle, announce, silent;
  for (auto _ : state) {
    idle = flood(Flood::idle, 3000ms);
    announce = flood(Flood::announce, 3000ms);
    silent = flood(Flood::silent, 5000ms);
  }
  const double bound = 64 + kPeers * 1.0;
  state.counters["idle_growth_mib"] = idle.growth_mib;
  state.counters["announce_growth_mib"] = announce.growth_mib;
  state.counters["silent_growth_mib"] = silent.growth_mib;
  state.counters["bound_mib"] = bound;
  state.counters["ratio_to_bound"] = std::max(announce.growth_mib, silent.growth_mib) / bound;
  state.counters["ratio_to_idle"] =
      idle.growth_mib > 0 ? std::max(announce.growth_mib, silent.growth_mib) / idle.growth_mib : 0;
  state.counters["viewer_admitted"] = announce.admitted && silent.admitted && idle.admitted;
  state.counters["viewer_connect_ms_idle"] = idle.connect_ms;
  state.counters["viewer_connect_ms_flooded"] = std::max(announce.connect_ms, silent.connect_ms);
  pool.join();
}
BENCHMARK(BM_UnadmittedPeersAgainstServeHeadless)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarnwick::bench
