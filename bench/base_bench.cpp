/*
 * Times two operations on shared byte buffers: building, freezing and slicing a message for two
 * payload sizes, and copying the handle of a 64 KiB buffer. The results go through DoNotOptimize
 * so the work is not optimised away.
 */
#include <benchmark/benchmark.h>

#include "base/bytes.hpp"

namespace {

using tarnwick::base::Bytes;
using tarnwick::base::BytesBuilder;
using tarnwick::base::SharedBytes;

void BM_SharedBytesFreezeAndSlice(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes payload(size, 0x5a);
  for (auto _ : state) {
    BytesBuilder b(size + 18);
    b.put_be16(0x5457).append(payload);
    SharedBytes frozen = std::move(b).freeze();
    SharedBytes body = frozen.slice(2);
    benchmark::DoNotOptimize(body.data());
  }
  // Throughput counts the payload alone: at argument 1200 each iteration adds 1200 bytes, although
  // 1202 were written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SharedBytesFreezeAndSlice)->Arg(1200)->Arg(64 << 10);

void BM_SharedBytesCopyHandle(benchmark::State& state) {
  SharedBytes buf(Bytes(64 << 10, 1));
  for (auto _ : state) {
    SharedBytes copy = buf;
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_SharedBytesCopyHandle);

}  // namespace
