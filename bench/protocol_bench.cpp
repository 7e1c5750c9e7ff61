// Frame encode/decode throughput and strict-JSON round trips of a small record.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/json.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"

namespace {

using namespace tarnwick;
using protocol::ChannelId;
using protocol::WireFrame;

void BM_FrameEncodeDecode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  base::SharedBytes payload(base::Bytes(size, 0x5a));
  for (auto _ : state) {
    auto frame = WireFrame::create(ChannelId::Video, 1, 42, payload);
    base::SharedBytes wire = frame->encode();
    auto back = WireFrame::decode(wire);
    benchmark::DoNotOptimize(back->payload().data());
  }
  // Bytes through the encoder plus bytes through the decoder.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(size + WireFrame::kHeaderLen));
}
BENCHMARK(BM_FrameEncodeDecode)->Arg(64 * 1024);

// The memory bandwidth reference: one copy of the same size.
void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  base::Bytes src(size, 0x5a);
  for (auto _ : state) {
    base::Bytes dst;
    dst.reserve(size);
    dst.insert(dst.end(), src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Arg(64 * 1024);

struct SmallRecord {
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::string> label;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  double rtt_ms = 0;
  bool is_primary = false;
  std::vector<std::uint8_t> tag;
  friend constexpr auto json_schema(protocol::json::Tag<SmallRecord>) {
    using protocol::json::field;
    return protocol::json::record<SmallRecord>(
        "SmallRecord", field("id", &SmallRecord::id), field("name", &SmallRecord::name),
        field("label", &SmallRecord::label), field("mode", &SmallRecord::mode),
        field("rtt_ms", &SmallRecord::rtt_ms), field("is_primary", &SmallRecord::is_primary),
        field("tag", &SmallRecord::tag));
  }
};

void BM_JsonRoundTripSmallRecord(benchmark::State& state) {
  SmallRecord r{
      7,           "Built-in Retina Display", std::nullopt, protocol::SessionMode::View, 12.5, true,
      {1, 2, 3, 4}};
  std::string text;
  for (auto _ : state) {
    text.clear();
    protocol::json::write_to(text, r);
    auto back = protocol::json::read<SmallRecord>(text);
    benchmark::DoNotOptimize(back->id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_JsonRoundTripSmallRecord);

}  // namespace
