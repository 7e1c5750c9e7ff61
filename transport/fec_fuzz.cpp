// libFuzzer target: shard decoding and block reassembly. The input is a sequence of datagrams,
// each preceded by a 2-byte big-endian length. Failures must be FEC errors, and the number of
// blocks held stays within the pending-block limit.
#include <cstdint>
#include <cstdlib>

#include "transport/fec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::transport;
  FecBlockReassembler reassembler(16);
  auto now = FecBlockReassembler::Clock::time_point{};
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t len = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t n = std::min(len, size - at);
    auto shard = FecShard::decode({data + at, n});
    at += n;
    now += std::chrono::milliseconds(100);
    if (!shard) {
      if (shard.error().kind() != TransportError::Kind::fec_decode) std::abort();
      continue;
    }
    auto done = reassembler.push_shard(*shard, now);
    if (!done) {
      const auto kind = done.error().kind();
      if (kind != TransportError::Kind::fec_decode &&
          kind != TransportError::Kind::fec_insufficient_shards &&
          kind != TransportError::Kind::invalid_fec_config) {
        std::abort();
      }
    }
    if (reassembler.pending_blocks() > 16) std::abort();
    reassembler.prune_stale(std::chrono::seconds(1), now);
  }
  return 0;
}
