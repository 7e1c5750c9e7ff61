// 100 KiB video frames through a loopback QUIC session: the FEC datagram path and the stream
// path, beside the Reed-Solomon codec alone (encode, then rebuild from the reassembler with one
// data shard missing) in the same run. Counters: frames and bytes per second delivered, the share
// of frames delivered, and the ratio of each path's frame rate to the codec's.
//
// The connection's FEC controller splits a frame into at most 32 shards, so over 1200-byte
// packets a 100 KiB frame does not fit the datagram path and goes by stream. The FEC benchmark
// lifts that limit to 96 shards to measure the datagram path at this frame size. On the stream
// path a frame still in flight when a newer one is sent is cut off by design, so a few frames of
// the window may not arrive there (delivered_pct).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "crypto/identity.hpp"
#include "bench/stats.hpp"
#include "transport/media/video.hpp"
#include "transport/session/connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using transport::KeloBeamConnection;
using transport::KeloBeamEndpoint;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 100 << 10;
constexpr int kFramesPerRun = 300;
// Frames sent and not yet received: enough to fill the pipe, few enough not to overrun the
// datagram send buffer.
constexpr int kWindow = 4;

Bytes picture(std::size_t size) {
  Bytes b(size);
  std::uint32_t x = 2463534242U;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

protocol::VideoFrameMeta meta(std::uint64_t id) {
  protocol::VideoFrameMeta m;
  m.frame_id = id;
  m.width = 1920;
  m.height = 1080;
  m.is_keyframe = id == 0;
  m.is_ltr_reference = m.is_keyframe;
  return m;
}

// Codec alone: frames per second for encode + one-shard-missing rebuild at k = 90, m = 9.
double codec_frames_per_second() {
  auto codec = transport::ReedSolomonCodec::create(90, 9);
  const base::SharedBytes payload(picture(kFrameBytes));
  transport::FecBlockReassembler reassembler;
  std::uint32_t block = 0;
  int frames = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 300ms) {
    auto shards = codec->encode_payload(++block, 0, false, payload);
    std::optional<transport::CompletedFecBlock> done;
    for (std::size_t i = 1; i < shards->size() && !done; ++i) {
      auto r = reassembler.push_shard((*shards)[i]);
      if (r && *r) done = std::move(*r);
    }
    benchmark::DoNotOptimize(done);
    ++frames;
  }
  return frames / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Session {
  Session() {
    for (auto* ep : {&viewer_ep, &host_ep}) {
      auto id =
          std::make_shared<const crypto::IdentityKeypair>(*crypto::IdentityKeypair::generate());
      auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(
          std::move(*transport::bind_dual_stack_udp_std(0)), id, {}, pool.get_executor());
      *ep = std::move(bound->first);
    }
    const transport::UdpEndpoint to(asio::ip::make_address("127.0.0.1"),
                                    host_ep.local_addr()->port());
    run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [v, h] = co_await (transport::connect_session(viewer_ep, to, std::nullopt,
                                                         protocol::ConnectionPath::DirectUrl) &&
                              transport::accept_session(host_ep));
      viewer = std::move(*v);
      host = std::move(**h);
      host->mark_admitted();  // as the host does before its verdict
      co_return true;
    }());
  }
  ~Session() {
    viewer.reset();
    host.reset();
    viewer_ep.close({});
    host_ep.close({});
    pool.join();
  }
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future).get();
  }

  asio::thread_pool pool{3};
  KeloBeamEndpoint viewer_ep, host_ep;
  std::shared_ptr<KeloBeamConnection> viewer, host;
};

Task<void> receive_all(std::shared_ptr<KeloBeamConnection> viewer,
                       std::shared_ptr<std::atomic<std::int64_t>> count) {
  for (;;) {
    auto frame = co_await viewer->recv_video_frame();
    if (!frame) co_return;
    ++*count;
  }
}

// Sends kFramesPerRun frames per iteration, at most kWindow ahead of what arrived; frames lost
// on the datagram path are given up after 200 ms without progress.
void run_frames(benchmark::State& state, Session& s) {
  auto received = std::make_shared<std::atomic<std::int64_t>>(0);
  asio::co_spawn(asio::make_strand(s.pool), receive_all(s.viewer, received), asio::detached);
  const base::SharedBytes pic(picture(kFrameBytes));
  std::uint64_t next_id = 0;
  std::int64_t sent_total = 0, delivered = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    const std::int64_t base_count = received->load();
    s.run([&]() -> Task<bool> {
      int sent = 0, stalls = 0;
      std::int64_t last_got = -1;
      while (stalls < 200) {
        const std::int64_t got = received->load() - base_count;
        if (got != last_got) stalls = 0;
        last_got = got;
        if (sent == kFramesPerRun && got == sent) break;
        if (sent < kFramesPerRun && sent - got < kWindow) {
          if (!co_await s.host->send_video_frame(meta(next_id++), pic)) co_return false;
          ++sent;
          continue;
        }
        co_await base::sleep_for(1ms);
        ++stalls;
      }
      sent_total += sent;
      co_return true;
    }());
    delivered += received->load() - base_count;
  }
  state.SetBytesProcessed(delivered * static_cast<std::int64_t>(kFrameBytes));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_pct"] =
      100.0 * static_cast<double>(delivered) / static_cast<double>(sent_total);
  const auto c = s.host->video_counters();
  state.counters["fec_frames"] = static_cast<double>(c.fec_frames);
  state.counters["stream_frames"] = static_cast<double>(c.stream_frames);
  const double fps =
      static_cast<double>(delivered) / std::chrono::duration<double>(Clock::now() - t0).count();
  const double codec_fps = codec_frames_per_second();
  state.counters["codec_frames_per_s"] = codec_fps;
  state.counters["ratio_to_codec"] = fps / codec_fps;
  s.viewer->close("done");
}

void BM_VideoFecPath(benchmark::State& state) {
  Session s;
  s.host->loss().fec_controller->with([](transport::AdaptiveFecController& c) {
    c = transport::AdaptiveFecController(0.0F, 1.0F, 0.45F, 0.12F, 96);
  });
  const float loss = static_cast<float>(state.range(0));
  if (loss > 0) {
    for (int i = 0; i < 6; ++i) s.host->report_peer_loss_and_burst(loss, 1.0F);
  }
  run_frames(state, s);
}
BENCHMARK(BM_VideoFecPath)
    ->ArgName("loss_pct")
    ->Arg(0)
    ->Arg(5)
    ->Iterations(tarnwick::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_VideoStreamPath(benchmark::State& state) {
  Session s;
  s.host->set_video_datagram_limit(0);  // no datagram room: every frame on its own stream
  run_frames(state, s);
}
BENCHMARK(BM_VideoStreamPath)->Iterations(tarnwick::bench::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VideoFecCodecAlone(benchmark::State& state) {
  auto codec = transport::ReedSolomonCodec::create(90, 9);
  const base::SharedBytes payload(picture(kFrameBytes));
  transport::FecBlockReassembler reassembler;
  std::uint32_t block = 0;
  for (auto _ : state) {
    auto shards = codec->encode_payload(++block, 0, false, payload);
    std::optional<transport::CompletedFecBlock> done;
    for (std::size_t i = 1; i < shards->size() && !done; ++i) {
      auto r = reassembler.push_shard((*shards)[i]);
      if (r && *r) done = std::move(*r);
    }
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoFecCodecAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
