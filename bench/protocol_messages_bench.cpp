// Message -> frame -> bytes -> frame -> message, for the two hottest kinds of session traffic.
#include <benchmark/benchmark.h>

#include "protocol/message.hpp"

namespace {

using namespace tarnwick::protocol;

void round_trip(benchmark::State& state, const WireMessage& msg) {
  std::uint64_t seq = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = msg.to_wire_frame(seq++);
    auto wire = frame->encode();
    auto decoded = WireFrame::decode(wire);
    auto back = WireMessage::from_wire_frame(*decoded);
    benchmark::DoNotOptimize(back);
    bytes += wire.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PointerMoveInputEvent(benchmark::State& state) {
  round_trip(state,
             WireMessage(ControlMsg(InputEvent(MouseEvent(MoveAbsolute{0, 0.4321, 0.8765})))));
}
BENCHMARK(BM_PointerMoveInputEvent);

void BM_VideoMediaPayload100KiB(benchmark::State& state) {
  VideoFrameMeta meta;
  meta.frame_id = 42;
  meta.width = 1920;
  meta.height = 1080;
  meta.codec = CodecKind::KeloTile;
  meta.pixel_format = PixelFormat::Rgba8;
  meta.reference_frame_id = 40;
  meta.dirty_rects = {{64, 0, 64, 64}, {128, 64, 64, 64}};
  round_trip(state, WireMessage(VideoMessage{meta, tarnwick::base::Bytes(100 * 1024, 0xab)}));
}
BENCHMARK(BM_VideoMediaPayload100KiB);

}  // namespace
