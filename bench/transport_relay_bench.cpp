// Service-stream throughput of the relayed form (pinned TLS + TCP-443 multiplexer over loopback
// TCP, the hub's splice left out) beside the QUIC form on loopback UDP, in the same run. Each
// iteration sends 16 MiB one way on a BulkData stream through each form; counters give MiB/s of
// both and the ratio relay / QUIC.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include "crypto/identity.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/session/connection.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using transport::KeloBeamConnection;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransfer = 16 << 20;
constexpr std::size_t kChunk = 64 << 10;

using ConnPtr = std::shared_ptr<KeloBeamConnection>;

transport::IdentityPtr new_identity() {
  return std::make_shared<const crypto::IdentityKeypair>(
      std::move(*crypto::IdentityKeypair::generate()));
}

// One side of the relayed form over an already paired TCP stream.
base::Task<ConnPtr> relay_side(tcp::socket socket, transport::IdentityPtr id, bool viewer) {
  const base::ByteView alpn(reinterpret_cast<const std::uint8_t*>(transport::kRelayAlpn.data()),
                            transport::kRelayAlpn.size());
  auto config = viewer ? crypto::tls::build_client_tls_config(*id, std::nullopt, alpn)
                       : crypto::tls::build_server_tls_config(*id, alpn);
  const auto ex = co_await asio::this_coro::executor;
  transport::configure_tcp_relay_stream(socket);
  auto tls = transport::TlsStream::create(transport::make_tcp_mux_byte_stream(std::move(socket)),
                                          *config, ex)
                 .value();
  if (!co_await tls->handshake()) throw std::runtime_error("handshake failed");
  const auto peer = transport::extract_tls_peer(*tls);
  transport::TlsTcpConnection link{tls, peer.fingerprint, {}, peer.key,
                                   protocol::ConnectionPath::RelayTcp443};
  co_return KeloBeamConnection::from_tls_tcp(std::move(link), viewer, {}, ex);
}

struct Pair {
  ConnPtr viewer, host;
};

struct Forms {
  asio::thread_pool pool{4};
  Pair relay, quic;
  transport::KeloBeamEndpoint viewer_ep, host_ep;

  Forms() {
    // Relayed form.
    tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(pool), b(pool);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    auto v = asio::co_spawn(asio::make_strand(pool), relay_side(std::move(a), new_identity(), true),
                            asio::use_future);
    auto h = asio::co_spawn(asio::make_strand(pool),
                            relay_side(std::move(b), new_identity(), false), asio::use_future);
    relay = {v.get(), h.get()};
    // The host admits its peers before their sessions carry anything: until then a connection
    // holds to its pre-admission bounds (one control frame, no datagrams, few streams).
    relay.host->mark_admitted();

    // QUIC form.
    for (auto* ep : {&viewer_ep, &host_ep}) {
      auto sock = transport::bind_dual_stack_udp_std(0);
      auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
          std::move(*sock), new_identity(), {}, pool.get_executor());
      *ep = std::move(bound->first);
    }
    const auto port = host_ep.local_addr()->port();
    asio::co_spawn(
        pool,
        [&]() -> base::Task<void> {
          using namespace asio::experimental::awaitable_operators;
          auto [cv, ch] = co_await (
              transport::connect_session(
                  viewer_ep, transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), port),
                  std::nullopt, protocol::ConnectionPath::DirectUrl) &&
              transport::accept_session(host_ep));
          quic = {std::move(*cv), std::move(**ch)};
          quic.host->mark_admitted();
        },
        asio::use_future)
        .get();
  }
};

Forms& forms() {
  static Forms f;
  return f;
}

// Seconds to move kTransfer bytes from viewer to host on a fresh BulkData stream.
base::Task<double> one_transfer(Pair p) {
  const auto start = Clock::now();
  auto opened = co_await p.viewer->open_service_stream(protocol::ChannelId::BulkData);
  auto accepted = co_await p.host->accept_service_stream();
  if (!opened || !accepted) throw std::runtime_error("no stream");
  auto sender = [](transport::ServiceSendStream send) -> base::Task<void> {
    base::Bytes chunk(kChunk, 0x5A);
    for (std::size_t sent = 0; sent < kTransfer; sent += kChunk) {
      if (!co_await send.write_all(chunk)) throw std::runtime_error("write failed");
    }
    (void)send.finish();
  };
  asio::co_spawn(co_await asio::this_coro::executor, sender(std::move(opened->send)),
                 asio::detached);
  base::Bytes buf(kChunk);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await accepted->recv.read(buf);
    if (!n) throw std::runtime_error("read failed");
    if (!*n) break;
    got += **n;
  }
  if (got != kTransfer) throw std::runtime_error("short transfer");
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ServiceStreamRelayedVsQuic(benchmark::State& state) {
  auto& f = forms();
  double relay_s = 0, quic_s = 0;
  for (auto _ : state) {
    relay_s += asio::co_spawn(f.pool, one_transfer(f.relay), asio::use_future).get();
    quic_s += asio::co_spawn(f.pool, one_transfer(f.quic), asio::use_future).get();
  }
  const double mib = static_cast<double>(kTransfer) / (1 << 20) * state.iterations();
  state.counters["relay_MiBps"] = mib / relay_s;
  state.counters["quic_MiBps"] = mib / quic_s;
  state.counters["relay_over_quic"] = quic_s / relay_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * kTransfer) * state.iterations());
}
BENCHMARK(BM_ServiceStreamRelayedVsQuic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
