// The TCP-443 multiplexer over a loopback TCP pair beside the raw TCP pair, in the same run: bulk
// throughput of one virtual stream, and the round trip of a small control frame (idle, and while
// a bulk stream fills the link). Counters give both figures and their ratio (mux / raw), and the
// round trip under bulk against the idle one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "transport/mux/tcp_mux.hpp"
#include "bench/stats.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarnwick;
using base::Bytes;
using base::Task;
using Clock = std::chrono::steady_clock;

// 128 MiB in 64 KiB chunks is exactly 2048 writes. Keep kBulk a multiple of kChunk: the senders
// write whole chunks, so a remainder would put more bytes on the link than the receivers count.
constexpr std::size_t kBulk = 128 << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr int kRoundTrips = 2000;

struct Net {
  asio::thread_pool pool{3};

  // join() blocks until the pool has no work left, so a coroutine still waiting on a socket would
  // hold the destructor here.
  ~Net() { pool.join(); }

  std::pair<tcp::socket, tcp::socket> tcp_pair() {
    tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(pool), b(pool);
    // Connecting before accept() does not deadlock a single thread: the acceptor is already
    // listening on a port the system chose, and the kernel completes the handshake from its
    // backlog.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    // With Nagle's algorithm on, a small frame could wait for the acknowledgement of earlier data,
    // and the round trips would measure that delay.
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    return {std::move(a), std::move(b)};
  }
  template <class T>
  T run(Task<T> task) {
    // Blocks the calling thread until the task ends and rethrows what it threw. Call it from
    // outside the pool, since a pool thread would spend itself waiting.
    return asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future).get();
  }
  std::pair<std::shared_ptr<transport::TcpMuxSession>, std::shared_ptr<transport::TcpMuxSession>>
  mux_pair() {
    auto [a, b] = tcp_pair();
    auto ex = pool.get_executor();
    return {transport::TcpMuxSession::start(transport::make_tcp_mux_byte_stream(std::move(a)), true,
                                            {}, ex),
            transport::TcpMuxSession::start(transport::make_tcp_mux_byte_stream(std::move(b)),
                                            false, {}, ex)};
  }
};

Task<std::shared_ptr<transport::TcpMuxVirtualStream>> accept_one(transport::TcpMuxSession& s) {
  // The stream is moved to the heap so that coroutines can share it by pointer; a failed accept
  // gives null.
  auto r = co_await s.accept_service_stream();
  if (!r) co_return nullptr;
  co_return std::make_shared<transport::TcpMuxVirtualStream>(std::move(*r));
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// --- bulk -------------------------------------------------------------------------------------

Task<void> raw_send(tcp::socket& s) {
  const Bytes chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < kBulk; sent += kChunk) {
    co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
  }
}
Task<void> raw_recv(tcp::socket& s) {
  Bytes buf(kChunk);
  // async_read_some returns whatever has arrived, often less than a chunk, so progress is counted
  // in bytes and not in reads.
  for (std::size_t got = 0; got < kBulk;) {
    got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }
}

double raw_bulk_seconds(Net& net) {
  auto [a, b] = net.tcp_pair();
  const auto t0 = Clock::now();
  // The receiver starts first and is waited for before the clock is read, so the time covers
  // delivery and not just the copy into the socket buffers.
  auto recv = asio::co_spawn(net.pool, raw_recv(b), asio::use_future);
  net.run(raw_send(a));
  recv.get();
  return seconds_since(t0);
}

double mux_bulk_seconds(Net& net) {
  auto [a, b] = net.mux_pair();
  // Opening and accepting the stream happen before the clock starts, so the figure holds transfer
  // time alone.
  auto opened = a->open_service_stream(5);
  auto accepted = net.run(accept_one(*b));
  const auto t0 = Clock::now();
  // Spawned coroutine lambdas are named: their captures must outlive the task.
  auto reader = [&]() -> Task<void> {
    Bytes buf(kChunk);
    for (std::size_t got = 0; got < kBulk;) {
      auto n = co_await accepted->recv.read(buf);
      if (!n || *n == 0) co_return;
      got += *n;
    }
  };
  auto recv = asio::co_spawn(net.pool, reader(), asio::use_future);
  // This closure may stay unnamed: it lives until the end of the full expression, and run() blocks
  // inside that expression until the coroutine is done.
  net.run([&]() -> Task<void> {
    const Bytes chunk(kChunk, 0x5a);
    for (std::size_t sent = 0; sent < kBulk; sent += kChunk) {
      if (!co_await opened->send.write_all(chunk)) co_return;
    }
  }());
  recv.get();
  return seconds_since(t0);
}

void BM_TcpMuxBulk(benchmark::State& state) {
  Net net;
  double raw = 0, mux = 0;
  for (auto _ : state) {
    raw += raw_bulk_seconds(net);
    mux += mux_bulk_seconds(net);
  }
  // Total per path: 3 iterations would make 384 MiB. If raw took 0.3 s and mux 0.6 s, the counters
  // show 1280 and 640 MiB/s and a ratio of 0.5.
  const double mib = static_cast<double>(kBulk * state.iterations()) / (1 << 20);
  state.counters["raw_MiB_s"] = mib / raw;
  state.counters["mux_MiB_s"] = mib / mux;
  state.counters["mux_over_raw"] = (mib / mux) / (mib / raw);
}
// Wall time is the measure because the transfer runs on pool threads while the benchmark thread
// mostly waits.
BENCHMARK(BM_TcpMuxBulk)->Iterations(tarnwick::bench::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

// --- control round trips ------------------------------------------------------------------------

// Raw baseline: the same bytes a control packet puts on the wire, echoed back.
double raw_round_trip_us(Net& net, std::size_t size) {
  auto [a, b] = net.tcp_pair();
  auto echoer = [&]() -> Task<void> {
    Bytes buf(size);
    for (int i = 0; i < kRoundTrips; ++i) {
      co_await asio::async_read(b, asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_write(b, asio::buffer(buf), asio::use_awaitable);
    }
  };
  auto echo = asio::co_spawn(net.pool, echoer(), asio::use_future);
  const auto t0 = Clock::now();
  net.run([&]() -> Task<void> {
    Bytes buf(size, 1);
    for (int i = 0; i < kRoundTrips; ++i) {
      co_await asio::async_write(a, asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_read(a, asio::buffer(buf), asio::use_awaitable);
    }
  }());
  // The clock is read once the last reply is in; the wait for the echoer that follows only keeps
  // its socket alive until it has returned.
  const double s = seconds_since(t0);
  echo.get();
  return s * 1e6 / kRoundTrips;
}

// Control frames echoed by the peer; with `loaded`, a virtual stream sends bulk data meanwhile.
double mux_round_trip_us(Net& net, bool loaded) {
  auto [a, b] = net.mux_pair();
  // Encoded once and reused, so the sender's encoding stays out of the timing; the echoer does
  // decode and encode again on every trip.
  const auto frame =
      protocol::WireFrame::create(protocol::ChannelId::Control, 0, 1, Bytes(64, 1))->encode();
  auto echoer = [&]() -> Task<void> {
    for (int i = 0; i < kRoundTrips; ++i) {
      auto f = co_await b->recv_control();
      if (!f || !b->send_control_bytes(f->encode())) co_return;
    }
  };
  auto echo = asio::co_spawn(net.pool, echoer(), asio::use_future);
  // Set by the benchmark thread and polled by fill() on a pool thread, hence atomic.
  std::atomic<bool> stop{false};
  std::optional<std::future<void>> sink, source;
  std::shared_ptr<transport::TcpMuxVirtualStream> opened, accepted;
  auto drain = [&]() -> Task<void> {
    Bytes buf(kChunk);
    for (;;) {
      auto n = co_await accepted->recv.read(buf);
      if (!n || *n == 0) co_return;
    }
  };
  auto fill = [&]() -> Task<void> {
    const Bytes chunk(kChunk, 0x5a);
    while (!stop.load()) {
      if (!co_await opened->send.write_all(chunk)) co_return;
    }
    // Ends the stream so that drain() gets its zero-length read and returns; without it the wait
    // on sink would not end.
    opened->send.finish();
  };
  if (loaded) {
    opened = std::make_shared<transport::TcpMuxVirtualStream>(*a->open_service_stream(5));
    accepted = net.run(accept_one(*b));
    sink = asio::co_spawn(net.pool, drain(), asio::use_future);
    source = asio::co_spawn(net.pool, fill(), asio::use_future);
  }
  const auto t0 = Clock::now();
  net.run([&]() -> Task<void> {
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!a->send_control_bytes(frame)) co_return;
      if (!co_await a->recv_control()) co_return;
    }
  }());
  const double s = seconds_since(t0);
  stop = true;
  // stop must be set before source is waited for, or fill() would go on writing. sink comes last
  // because it ends through fill()'s finish().
  echo.get();
  if (source) source->get();
  if (sink) sink->get();
  return s * 1e6 / kRoundTrips;
}

void BM_TcpMuxControlRoundTrip(benchmark::State& state) {
  Net net;
  // Matches the mux frame byte for byte in length: both headers plus the 64-byte payload built in
  // mux_round_trip_us.
  const auto size = transport::kTcpMuxHeaderLen + protocol::WireFrame::kHeaderLen + 64;
  double raw = 0, mux = 0, loaded = 0;
  for (auto _ : state) {
    raw += raw_round_trip_us(net, size);
    mux += mux_round_trip_us(net, false);
    loaded += mux_round_trip_us(net, true);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["raw_rtt_us"] = raw / n;
  state.counters["mux_rtt_us"] = mux / n;
  state.counters["mux_under_bulk_rtt_us"] = loaded / n;
  // Both sums cover the same number of iterations, so their quotient equals the quotient of the
  // averages.
  state.counters["mux_over_raw"] = mux / raw;
  state.counters["under_bulk_over_idle"] = loaded / mux;
}
BENCHMARK(BM_TcpMuxControlRoundTrip)->Iterations(tarnwick::bench::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
