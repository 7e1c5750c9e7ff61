// Session connection on loopback: control round trips (ping out on the stream with its datagram
// copy, pong back) and the one-way latency of input events on the datagram path (sender's clock
// to the moment the receiver's recv_control returns them, both in this process).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>

#include "crypto/identity.hpp"
#include "transport/session/connection.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using transport::KeloBeamConnection;
using Clock = std::chrono::steady_clock;

// Operations per benchmark iteration, all inside one coroutine, so the cost of spawning it and
// waking the blocked caller is spread over 100 of them. The reported time is per batch: 5 ms would
// mean 50 us per operation.
constexpr int kBatch = 100;

// The pool is declared first and so destroyed last, after the endpoints and connections that were
// built on its executor.
struct Loopback {
  asio::thread_pool pool{4};
  transport::KeloBeamEndpoint viewer_ep, host_ep;
  std::shared_ptr<KeloBeamConnection> viewer, host;

  Loopback() {
    for (auto* ep : {&viewer_ep, &host_ep}) {
      auto id = crypto::IdentityKeypair::generate();
      auto sock = transport::bind_dual_stack_udp_std(0);
      auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
          std::move(*sock), std::make_shared<const crypto::IdentityKeypair>(std::move(*id)), {},
          pool.get_executor());
      *ep = std::move(bound->first);
    }
    // Binding to port 0 lets the kernel choose, so the port is known only once the endpoint is
    // bound.
    const auto port = host_ep.local_addr()->port();
    asio::co_spawn(
        pool,
        [&]() -> base::Task<void> {
          using namespace asio::experimental::awaitable_operators;
          // Both halves run concurrently because the handshake needs each side to make progress;
          // awaiting one before starting the other would stall.
          auto [v, h] = co_await (
              transport::connect_session(
                  viewer_ep, transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), port),
                  std::nullopt, protocol::ConnectionPath::DirectUrl) &&
              transport::accept_session(host_ep));
          viewer = std::move(*v);
          host = std::move(**h);
          host->mark_admitted();  // as the host does before its verdict
        },
        asio::use_future)
        .get();
  }
  // Blocks the calling thread until the task ends and rethrows what it threw, so tasks may hold
  // references to the caller's locals.
  template <class T>
  T run(base::Task<T> t) {
    return asio::co_spawn(pool, std::move(t), asio::use_future).get();
  }
};

// Built on the first call, ahead of the timed loops, and shared by both benchmarks, so no
// handshake is measured.
Loopback& loopback() {
  static Loopback l;
  return l;
}

void BM_ControlRoundTrip(benchmark::State& state) {
  auto& l = loopback();
  for (auto _ : state) {
    l.run([&]() -> base::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        (void)co_await l.viewer->send_control(protocol::Ping{static_cast<std::uint64_t>(i), 0});
        // A failed receive still gets a pong, carrying 0 instead of 1, and the loop goes on.
        auto ping = co_await l.host->recv_control();
        (void)co_await l.host->send_control(protocol::Pong{ping ? 1u : 0u, 0, 0, 0});
        (void)co_await l.viewer->recv_control();
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InputEventLatencyDatagram(benchmark::State& state) {
  auto& l = loopback();
  double total_us = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    total_us += l.run([&]() -> base::Task<double> {
      double sum = 0;
      for (int i = 0; i < kBatch; ++i) {
        // The next event waits for this one's receipt, so events do not queue behind each other.
        // The cast below keeps the division fractional: i = 25 gives 0.25.
        const auto sent = Clock::now();
        (void)co_await l.viewer->send_input_event(
            protocol::MouseEvent{protocol::MoveAbsolute{0, static_cast<double>(i) / kBatch, 0.5}});
        (void)co_await l.host->recv_control();
        sum += std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      }
      co_return sum;
    }());
    events += kBatch;
  }
  // Mean per event, not per batch: 3 iterations divide the sum by 300.
  state.counters["latency_us"] = total_us / static_cast<double>(events);
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_InputEventLatencyDatagram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
