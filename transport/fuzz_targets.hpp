#pragma once
// Bodies of the transport fuzz targets, shared by the libFuzzer programs (*_fuzz.cpp) and the
// short seeded run in fuzz_smoke_test.cpp. Each aborts (a finding) when an invariant breaks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/fec.hpp"
#include "transport/stun.hpp"

namespace tarnwick::transport::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// STUN answers: failures are STUN errors; the decoders and port prediction stay in bounds.
inline int stun_parse(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  // Use the input's own transaction id half the time, so parsing gets past the id check.
  StunTransactionId txid{};
  if (size >= kStunHeaderLen && (data[0] & 1) != 0) std::copy(data + 8, data + 20, txid.begin());
  auto r = StunProber::parse_binding_response(input, txid);
  check(r.has_value() || r.error().kind() == TransportError::Kind::stun);
  (void)decode_stun_address(input, true, txid);
  (void)decode_stun_address(input, false, txid);
  if (size >= 2) {
    std::vector<std::uint16_t> observed;
    for (std::size_t i = 0; i + 1 < size && observed.size() < 4; i += 2) {
      observed.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    }
    const auto ports = StunProber::predict_symmetric_ports(observed, data[0]);
    check(ports.size() <= data[0]);
    for (auto p : ports) check(p >= 1024);
  }
  return 0;
}

// Shard datagrams, each preceded by a 2-byte big-endian length, pushed into one reassembler.
// Failures are FEC errors, and the blocks held never exceed the limit.
inline int fec_reassemble(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 16;
  FecBlockReassembler reassembler(kLimit);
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
      check(shard.error().kind() == TransportError::Kind::fec_decode);
      continue;
    }
    check(shard->data.size() <= n);
    auto done = reassembler.push_shard(*shard, now);
    if (!done) {
      const auto kind = done.error().kind();
      check(kind == TransportError::Kind::fec_decode ||
            kind == TransportError::Kind::fec_insufficient_shards ||
            kind == TransportError::Kind::invalid_fec_config);
    }
    check(reassembler.pending_blocks() <= kLimit);
    reassembler.prune_stale(std::chrono::seconds(1), now);
  }
  return 0;
}

}  // namespace tarnwick::transport::fuzz
