#pragma once
// Forward error correction for video datagrams: a systematic Reed-Solomon erasure code over
// GF(2^8) (k data shards, m parity shards, any k rebuild the frame), the shard datagram format,
// the receiver's block reassembly with its loss statistics, and the sender's choice of k and m.
// Plain synchronous computation; the connection keeps reassembler and controller behind its own
// mutexes. Shards come from the network: every decoder refuses bad input with an error.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "transport/error.hpp"

namespace tarnwick::transport {

namespace fec {

// GF(2^8) with polynomial 0x11D and generator 2.
struct Gf256 {
  std::array<std::uint8_t, 512> exp;  // exp[i] = 2^i, period 255
  std::array<std::uint8_t, 256> log;  // log[0] = 0, never used for a product
  std::array<std::array<std::uint8_t, 256>, 256> mul;
  // mul[c][x] = lo[c][x & 15] ^ hi[c][x >> 4]: the split form the vector kernels look up.
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> mul_lo;
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> mul_hi;

  std::uint8_t inv(std::uint8_t x) const { return exp[255 - log[x]]; }
};
const Gf256& gf256();

// dst ^= coef * src over the shorter of the two lengths.
void mul_add(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t coef);

// Probability that at most t of n shards are lost at loss probability p.
double binomial_survival_prob(std::uint64_t n, std::uint64_t t, double p);

namespace detail {
// The kernels behind mul_add, for tests that check the vector path against the table path.
void mul_add_table(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t coef);
// Null when this CPU has no suitable vector unit.
using MulAddKernel = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t);
MulAddKernel mul_add_vector_kernel();
}  // namespace detail

}  // namespace fec

inline constexpr std::size_t kFecShardHeaderLen = 24;  // magic to shard length
inline constexpr std::uint8_t kVideoShardPrefix = 1;

struct FecShard {
  base::SharedBytes data;
  std::uint64_t stamp = 0;
  std::uint32_t block_id = 0;
  std::uint32_t payload_len = 0;  // payload length before splitting
  std::uint8_t data_shards = 0;
  std::uint8_t parity_shards = 0;
  std::uint8_t index = 0;
  bool is_keyframe = false;

  // prefix, "FC", header, shard bytes: 25 + shard length bytes.
  base::Bytes encode_with_prefix(std::uint8_t prefix) const;
  // `datagram` without its prefix byte. The shard bytes are copied out.
  static TransportResult<FecShard> decode(base::ByteView datagram);
};

class ReedSolomonCodec {
 public:
  static TransportResult<ReedSolomonCodec> create(std::size_t data_shards,
                                                  std::size_t parity_shards);

  std::size_t data_shards() const { return k_; }
  std::size_t parity_shards() const { return m_; }
  // Element (r, c) of the Cauchy parity matrix: 1 / ((m + c) XOR r).
  std::uint8_t matrix(std::size_t r, std::size_t c) const { return matrix_[r * k_ + c]; }

  // The k + m shards of one payload, data shards first.
  TransportResult<std::vector<FecShard>> encode_payload(std::uint32_t block_id, std::uint64_t stamp,
                                                        bool is_keyframe,
                                                        base::ByteView payload) const;
  TransportResult<std::vector<base::Bytes>> encode_parity(
      std::span<const base::ByteView> data) const;
  // Fills every empty data slot from any k present shards; returns how many it filled. Parity
  // slots are never filled.
  TransportResult<std::size_t> reconstruct(std::span<std::optional<base::Bytes>> slots) const;

 private:
  ReedSolomonCodec(std::size_t k, std::size_t m);
  void encode_parity_into(const std::uint8_t* const* data, std::uint8_t* const* parity,
                          std::size_t len) const;

  std::size_t k_;
  std::size_t m_;
  std::vector<std::uint8_t> matrix_;  // m x k, row-major
};

struct CompletedFecBlock {
  base::SharedBytes payload;
  std::uint64_t stamp = 0;
  std::size_t recovered = 0;  // data shards rebuilt by the codec
  std::uint32_t block_id = 0;
  bool is_keyframe = false;
};

class FecBlockReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultPendingLimit = 512;
  static constexpr std::size_t kMinPendingLimit = 16;

  FecBlockReassembler() : FecBlockReassembler(kDefaultPendingLimit) {}
  // At least kMinPendingLimit blocks are kept, whatever the argument.
  explicit FecBlockReassembler(std::size_t pending_limit);

  // The whole payload once a block can be rebuilt; nothing while it is still collecting, or
  // for a shard of a block already completed.
  TransportResult<std::optional<CompletedFecBlock>> push_shard(
      const FecShard& shard, Clock::time_point now = Clock::now());
  // Removes blocks at least `max_age` old; returns how many.
  std::size_t prune_stale(Clock::duration max_age, Clock::time_point now = Clock::now());
  // Feeds one block's shard loss into the counters and the smoothed figures.
  void record_block_loss(std::size_t n, std::size_t lost, std::size_t burst);

  std::uint64_t completed_blocks() const { return completed_blocks_; }
  std::uint64_t recovered_shards() const { return recovered_shards_; }
  std::uint64_t incomplete_blocks_dropped() const { return incomplete_dropped_; }
  std::uint64_t blocks_dropped() const { return blocks_dropped_; }
  std::uint64_t shards_expected() const { return shards_expected_; }
  std::uint64_t shards_received() const { return shards_received_; }
  float smoothed_loss_pct() const { return smoothed_loss_pct_; }
  float smoothed_burst_len() const { return smoothed_burst_len_; }
  std::size_t pending_blocks() const { return pending_.size(); }
  std::size_t pending_limit() const { return limit_; }

 private:
  struct PendingBlock {
    std::vector<std::optional<base::Bytes>> slots;
    Clock::time_point created;
    std::uint64_t stamp = 0;
    std::uint32_t payload_len = 0;
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    bool is_keyframe = false;
    std::size_t received = 0;
    bool completed = false;
  };

  void evict_oldest();
  void account_gap(std::uint32_t block_id, std::size_t total);
  TransportResult<std::optional<CompletedFecBlock>> try_complete(std::uint32_t block_id,
                                                                 PendingBlock& block);

  std::optional<ReedSolomonCodec> codec_;
  std::optional<std::uint32_t> highest_block_id_;
  std::map<std::uint32_t, PendingBlock> pending_;
  std::size_t limit_;
  std::uint64_t completed_blocks_ = 0;
  std::uint64_t recovered_shards_ = 0;
  std::uint64_t incomplete_dropped_ = 0;
  std::uint64_t blocks_dropped_ = 0;
  std::uint64_t shards_expected_ = 0;
  std::uint64_t shards_received_ = 0;
  float smoothed_loss_pct_ = 0.0F;
  float smoothed_burst_len_ = 1.0F;
};

struct FecParams {
  float redundancy_pct = 0;  // m / k * 100
  std::uint8_t data_shards = 0;
  std::uint8_t parity_shards = 0;
};

class AdaptiveFecController {
 public:
  // Loss 0, burst 1, rise gain 0.45, fall gain 0.12, data-shard limit 32.
  AdaptiveFecController() = default;
  AdaptiveFecController(float loss_pct, float burst_len, float rise_gain, float fall_gain,
                        std::uint8_t data_shard_limit);

  void observe_network(float loss_pct, float burst_len);
  // `shard_limit` is the largest shard the path carries; k is capped by the data-shard limit,
  // so the shard length encode_payload derives may exceed it.
  FecParams select_params(std::size_t payload_len, std::size_t shard_limit, bool is_keyframe);

  float smoothed_loss_pct() const { return loss_pct_; }
  float smoothed_burst_len() const { return burst_len_; }
  float last_redundancy_pct() const { return last_redundancy_pct_; }
  std::uint8_t data_shard_limit() const { return data_shard_limit_; }

 private:
  float loss_pct_ = 0.0F;
  float burst_len_ = 1.0F;
  float rise_gain_ = 0.45F;
  float fall_gain_ = 0.12F;
  float last_redundancy_pct_ = 0.0F;
  std::uint8_t data_shard_limit_ = 32;
};

}  // namespace tarnwick::transport
