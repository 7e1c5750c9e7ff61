// Forward error correction throughput: one 100 KiB video frame, shard limit 1,150 bytes (a
// 1200-byte path's datagram minus headers), parameters from the adaptive controller at a few loss
// levels, and a fixed 1,150-byte split for comparison. Bytes per second count payload bytes.
#include <benchmark/benchmark.h>

#include <random>

#include "transport/media/fec.hpp"

namespace {

using namespace tarnwick;
using transport::AdaptiveFecController;
using transport::FecBlockReassembler;
using transport::ReedSolomonCodec;

constexpr std::size_t kFrame = 100 * 1024;
constexpr std::size_t kShardLimit = 1150;

base::Bytes frame() {
  std::mt19937 rng(42);
  base::Bytes b(kFrame);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// range(0): smoothed loss in tenths of a percent (0 = the controller's default state).
transport::FecParams params_for(benchmark::State& state) {
  AdaptiveFecController ctl(static_cast<float>(state.range(0)) / 10.0F, 1.0F, 0.45F, 0.12F, 32);
  return ctl.select_params(kFrame, kShardLimit, false);
}

void label(benchmark::State& state, std::size_t k, std::size_t m) {
  state.SetLabel("k=" + std::to_string(k) + " m=" + std::to_string(m) +
                 " shard=" + std::to_string((kFrame + k - 1) / k));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_FecEncodeController(benchmark::State& state) {
  const auto payload = frame();
  const auto p = params_for(state);
  const auto codec = *ReedSolomonCodec::create(p.data_shards, p.parity_shards);
  std::uint32_t block = 0;
  for (auto _ : state) {
    auto shards = codec.encode_payload(block++, 0, false, payload);
    benchmark::DoNotOptimize(shards);
  }
  label(state, p.data_shards, p.parity_shards);
}
BENCHMARK(BM_FecEncodeController)->Arg(0)->Arg(20)->Arg(100)->Arg(300);

// Every parity shard replaces a lost data shard: the worst case the code can still repair.
void BM_FecRecoverController(benchmark::State& state) {
  const auto payload = frame();
  const auto p = params_for(state);
  const std::size_t m = std::max<std::size_t>(p.parity_shards, 1);
  const auto codec = *ReedSolomonCodec::create(p.data_shards, m);
  const auto shards = *codec.encode_payload(0, 0, false, payload);
  for (auto _ : state) {
    FecBlockReassembler re;
    std::optional<transport::CompletedFecBlock> done;
    for (std::size_t i = m; i < shards.size(); ++i) {
      auto r = re.push_shard(shards[i]);
      if (r && *r) done = std::move(*r);
    }
    if (!done || done->recovered != m) state.SkipWithError("not recovered");
    benchmark::DoNotOptimize(done);
  }
  label(state, p.data_shards, m);
}
BENCHMARK(BM_FecRecoverController)->Arg(0)->Arg(20)->Arg(100)->Arg(300);

// Fixed split into 1,150-byte shards (k = 90) with 10 % parity.
void BM_FecEncode1150(benchmark::State& state) {
  const auto payload = frame();
  const auto codec = *ReedSolomonCodec::create(90, 9);
  for (auto _ : state) {
    auto shards = codec.encode_payload(0, 0, false, payload);
    benchmark::DoNotOptimize(shards);
  }
  label(state, 90, 9);
}
BENCHMARK(BM_FecEncode1150);

void BM_FecReconstruct1150(benchmark::State& state) {
  const auto payload = frame();
  const auto codec = *ReedSolomonCodec::create(90, 9);
  const auto shards = *codec.encode_payload(0, 0, false, payload);
  std::vector<std::optional<base::Bytes>> full;
  for (const auto& s : shards) full.emplace_back(s.data.to_vector());
  for (auto _ : state) {
    state.PauseTiming();
    auto slots = full;
    for (std::size_t i = 0; i < 9; ++i) slots[i * 10].reset();
    state.ResumeTiming();
    auto r = codec.reconstruct(slots);
    benchmark::DoNotOptimize(r);
  }
  label(state, 90, 9);
}
BENCHMARK(BM_FecReconstruct1150);

// The multiply-accumulate kernels on one 1,150-byte shard: table look-up against vector path.
void BM_MulAdd(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  const auto kernel = transport::fec::detail::mul_add_vector_kernel();
  if (vector && kernel == nullptr) {
    state.SkipWithError("no vector unit");
    return;
  }
  base::Bytes src(kShardLimit, 0x5a);
  base::Bytes dst(kShardLimit, 0);
  for (auto _ : state) {
    if (vector) {
      kernel(dst.data(), src.data(), src.size(), 0x8e);
    } else {
      transport::fec::detail::mul_add_table(dst.data(), src.data(), src.size(), 0x8e);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardLimit));
  state.SetLabel(vector ? "vector" : "table");
}
BENCHMARK(BM_MulAdd)->Arg(0)->Arg(1);

}  // namespace
