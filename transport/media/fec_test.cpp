/*
 * Checks forward error correction from the byte level up: GF(2^8) tables against a slow multiply,
 * the shard header, Reed-Solomon encoding and rebuilding, block reassembly, and the controller
 * that picks shard counts. Shards made by encode_payload go either into reconstruct as optional
 * slots or into a reassembler through push_shard, and the result is compared with the original
 * payload. Random input comes from fixed seeds, and tests that depend on age pass their own time
 * points instead of sleeping. Error texts are compared word for word, so rewording a message
 * breaks tests here.
 */
#include "transport/media/fec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace tarnwick::transport {
namespace {

using namespace std::chrono_literals;
using Clock = FecBlockReassembler::Clock;

// The same length and seed give the same bytes on each run, so a failing case repeats. Each byte
// is the low eight bits of one generator draw.
base::Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Carry-less multiply reduced by 0x11D, the definition the tables must follow.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0;
  unsigned x = a;
  // Walks the bits of b from the lowest and adds the shifted a for each set bit; addition in this
  // field is XOR. For 0x80 * 2, bit 0 is clear, x doubles to 0x100 and is reduced to 0x1D, and bit
  // 1 then puts 0x1D into r.
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1U) r ^= x;
    x <<= 1;
    // Reducing right after each doubling keeps x within eight bits, so the final cast of r loses
    // nothing.
    if (x & 0x100U) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}

TEST(Gf256, TablesFollowThePolynomialAndGenerator) {
  const auto& g = fec::gf256();
  EXPECT_EQ(g.exp[0], 1);
  EXPECT_EQ(g.exp[1], 2);
  // Doubling 0x80 gives 0x100, and XOR with 0x11D leaves 0x1D: the first power that needs the
  // reduction.
  EXPECT_EQ(g.exp[8], 0x1D);
  // The powers of 2 run through the 255 nonzero values and then start again at 1.
  EXPECT_EQ(g.exp[255], 1);
  // Zero has no logarithm. Its entry holds 0, the same as log[1], so code that multiplies through
  // logs has to treat a zero factor separately.
  EXPECT_EQ(g.log[0], 0);
  for (unsigned i = 0; i < 255; ++i) EXPECT_EQ(g.log[g.exp[i]], i);
  // The table repeats past 255, so the sum of two logs, at most 254 + 254 = 508, can index it
  // without a modulo.
  for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(g.exp[i], g.exp[i % 255]) << i;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(g.mul[a][b], slow_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << "*" << b;
    }
    // Zero has no inverse and is left out.
    if (a != 0) {
      EXPECT_EQ(g.mul[a][g.inv(static_cast<std::uint8_t>(a))], 1) << a;
    }
  }
}

TEST(Gf256, VectorKernelMatchesTheTable) {
  const auto vector_kernel = fec::detail::mul_add_vector_kernel();
  if (vector_kernel == nullptr) GTEST_SKIP() << "no vector unit";
  const auto src = random_bytes(1000, 1);
  for (unsigned coef = 0; coef < 256; ++coef) {
    // The lengths sit on and beside multiples of 16, down to nothing at all, so both whole vectors
    // and leftover tail bytes are covered.
    for (std::size_t n : {0U, 1U, 15U, 16U, 31U, 33U, 100U, 1000U}) {
      auto want = random_bytes(1000, coef + 7);
      // Both kernels start from the same destination bytes, and the full 1000 bytes are compared,
      // so a write beyond n shows up as well as a wrong product.
      auto got = want;
      fec::detail::mul_add_table(want.data(), src.data(), n, static_cast<std::uint8_t>(coef));
      vector_kernel(got.data(), src.data(), n, static_cast<std::uint8_t>(coef));
      ASSERT_EQ(got, want) << "coef " << coef << " n " << n;
    }
  }
  // mul_add itself (with its 0 and 1 shortcuts) over the shorter length.
  base::Bytes dst(40, 0x5a);
  const base::Bytes orig = dst;
  // The source view is 33 bytes and the destination 40, so bytes 33 to 39 must come out unchanged.
  fec::mul_add(dst, base::ByteView(src).first(33), 0x8e);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(dst[i], i < 33 ? orig[i] ^ slow_mul(0x8e, src[i]) : orig[i]) << i;
  }
}

std::string error_text(const TransportError& e) { return e.message(); }

TEST(FecShard, RoundTripsThroughTheDatagram) {
  FecShard s;
  s.data = base::SharedBytes(base::Bytes{9, 8, 7});
  s.stamp = 0x0102030405060708;
  s.block_id = 0xA1B2C3D4;
  // 70000 is 0x00011170, too large for 16 bits, so a length cut to two bytes would be noticed.
  s.payload_len = 70000;
  s.data_shards = 4;
  s.parity_shards = 2;
  s.index = 5;
  s.is_keyframe = true;
  const auto wire = s.encode_with_prefix(kVideoShardPrefix);
  // One prefix byte and a 24-byte header, then the three data bytes.
  ASSERT_EQ(wire.size(), 25U + 3U);
  // In order: prefix, magic 0x4643, block id, stamp, data shard count, parity shard count, index,
  // flags, payload length and shard length. The multi-byte numbers are big-endian.
  const base::Bytes header = {1, 0x46, 0x43, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2,    3,    4, 5, 6,
                              7, 8,    4,    2,    5,    1,    0,    1, 0x11, 0x70, 0, 3};
  EXPECT_EQ(base::Bytes(wire.begin(), wire.begin() + 25), header);
  // The decoder expects the header without the prefix byte, so that byte is cut off first.
  auto back = FecShard::decode(base::ByteView(wire).subspan(1));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->data.to_vector(), (base::Bytes{9, 8, 7}));
  EXPECT_EQ(back->stamp, s.stamp);
  EXPECT_EQ(back->block_id, s.block_id);
  EXPECT_EQ(back->payload_len, 70000U);
  EXPECT_EQ(back->data_shards, 4);
  EXPECT_EQ(back->parity_shards, 2);
  EXPECT_EQ(back->index, 5);
  EXPECT_TRUE(back->is_keyframe);
}

// Writes the header by hand, so the decoder is tested apart from the encoder. `len` is the length
// the header claims and `present` the number of body bytes really appended (0, 1, 2 and so on);
// letting them differ makes truncated shards or trailing bytes.
base::Bytes shard_body(std::uint8_t k, std::uint8_t m, std::uint8_t index, std::uint16_t len,
                       std::size_t present, std::uint8_t flags = 0) {
  base::BytesBuilder b;
  b.put_be16(0x4643).put_be32(7).put_be64(1).put_u8(k).put_u8(m).put_u8(index).put_u8(flags);
  b.put_be32(100).put_be16(len);
  for (std::size_t i = 0; i < present; ++i) b.put_u8(static_cast<std::uint8_t>(i));
  return std::move(b).take();
}

TEST(FecShard, DecodeRefusesMalformedHeaders) {
  auto bad_magic = shard_body(4, 2, 0, 0, 0);
  // Changes the low magic byte, so 0x4643 reads as 0x4644.
  bad_magic[1] = 0x44;
  struct Case {
    base::Bytes body;
    const char* error;
  };
  // Several cases sit just past a limit: 23 bytes is one short of the header, and index 6 is the
  // first one outside 4 + 2 shards. For (200, 100) index 0 would be in range, so it is the total
  // of 300 that gets refused.
  const Case cases[] = {
      {base::Bytes(23, 0), "FEC decoding error: truncated FEC shard header: 23 bytes"},
      {{}, "FEC decoding error: truncated FEC shard header: 0 bytes"},
      {bad_magic, "FEC decoding error: invalid FEC magic: 0x4644"},
      {shard_body(0, 2, 0, 0, 0), "FEC decoding error: data_shards cannot be 0"},
      {shard_body(4, 2, 6, 0, 0), "FEC decoding error: invalid shard index 6 for (4, 2)"},
      {shard_body(200, 100, 0, 0, 0), "FEC decoding error: invalid shard index 0 for (200, 100)"},
      {shard_body(4, 2, 0, 10, 9),
       "FEC decoding error: truncated FEC shard payload: needed 10, got 9"},
      {shard_body(4, 2, 0, 65535, 3),
       "FEC decoding error: truncated FEC shard payload: needed 65535, got 3"},
  };
  for (const auto& c : cases) {
    auto r = FecShard::decode(c.body);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::fec_decode);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

TEST(FecShard, DecodeTakesExactlyTheShardLength) {
  // A shard of length zero is valid at this level, and index 5 is the last one allowed for 4 + 2.
  auto empty = FecShard::decode(shard_body(4, 2, 5, 0, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.empty());
  // Trailing bytes are ignored; flag bits other than bit 0 too.
  auto trailing = FecShard::decode(shard_body(1, 0, 0, 3, 10, 0xfe));
  ASSERT_TRUE(trailing.has_value());
  // Ten bytes are present but the header claims three, so only those three are taken. The flags
  // 0xfe leave bit 0 clear, hence no key frame.
  EXPECT_EQ(trailing->data.to_vector(), (base::Bytes{0, 1, 2}));
  EXPECT_FALSE(trailing->is_keyframe);
  // 200 + 55 = 255 is the largest total, which makes 254 the highest index.
  auto max_total = FecShard::decode(shard_body(200, 55, 254, 1, 1, 0x01));
  ASSERT_TRUE(max_total.has_value());
  EXPECT_TRUE(max_total->is_keyframe);
}

TEST(ReedSolomonCodec, CreateChecksShardCounts) {
  auto zero = ReedSolomonCodec::create(0, 2);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid FEC configuration: data_shards must be >= 1");
  auto big = ReedSolomonCodec::create(200, 56);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "invalid FEC configuration: total shards 256 exceeds GF(2^8) limit 255");
  // 1 + SIZE_MAX wraps to 0, so a check on the plain sum would accept it.
  EXPECT_FALSE(ReedSolomonCodec::create(1, SIZE_MAX).has_value());
  ASSERT_TRUE(ReedSolomonCodec::create(200, 55).has_value());
  auto c = *ReedSolomonCodec::create(3, 2);
  const auto& g = fec::gf256();
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t col = 0; col < 3; ++col) {
      // Parity row r and data column col meet at the inverse of (m + col) XOR r, a Cauchy matrix.
      // With m = 2, row 1 and column 0 give 2 ^ 1 = 3, so the entry is the inverse of 3. Row
      // numbers stay below m and column numbers start at m, so the XOR is never zero. Square parts
      // of such a matrix are invertible, which is why any k shards are enough.
      EXPECT_EQ(g.mul[c.matrix(r, col)][static_cast<std::uint8_t>((2 + col) ^ r)], 1);
    }
  }
}

// 10000 bytes over 9 shards round up to 1112 bytes each. Eight full shards hold 8896 bytes, so the
// ninth carries 1104 bytes and 8 zero bytes of padding.
TEST(ReedSolomonCodec, SplitsTheNumericExample) {
  auto codec = *ReedSolomonCodec::create(9, 2);
  const auto payload = random_bytes(10000, 3);
  auto shards = codec.encode_payload(42, 777, true, payload);
  ASSERT_TRUE(shards.has_value());
  ASSERT_EQ(shards->size(), 11U);
  for (std::size_t i = 0; i < 11; ++i) {
    const auto& s = (*shards)[i];
    EXPECT_EQ(s.data.size(), 1112U);
    EXPECT_EQ(s.payload_len, 10000U);
    EXPECT_EQ(s.index, i);
    EXPECT_EQ(s.block_id, 42U);
    EXPECT_EQ(s.stamp, 777U);
    EXPECT_TRUE(s.is_keyframe);
  }
  const auto& last = (*shards)[8].data;
  EXPECT_TRUE(std::equal(last.begin(), last.begin() + 1104, payload.begin() + 8 * 1112));
  EXPECT_TRUE(std::all_of(last.begin() + 1104, last.end(), [](auto b) { return b == 0; }));

  FecBlockReassembler re;
  std::optional<CompletedFecBlock> done;
  // Nine shards arrive, exactly k: parity shard 10 first, then the data shards without number 4.
  // The block can complete only on the last push.
  for (std::size_t i : {10U, 0U, 1U, 2U, 3U, 5U, 6U, 7U, 8U}) {  // shard 4 lost
    auto r = re.push_shard((*shards)[i]);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (*r) done = std::move(*r);
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->payload.to_vector(), payload);
  // Only rebuilt data shards count. Parity shard 9 did not arrive either and is not included.
  EXPECT_EQ(done->recovered, 1U);
  EXPECT_EQ(done->stamp, 777U);
  EXPECT_EQ(done->block_id, 42U);
  EXPECT_TRUE(done->is_keyframe);
}

TEST(ReedSolomonCodec, EmptyPayloadIsOneZeroByteShards) {
  auto codec = *ReedSolomonCodec::create(3, 1);
  auto shards = *codec.encode_payload(1, 0, false, {});
  ASSERT_EQ(shards.size(), 4U);
  for (const auto& s : shards) {
    // The shard length has a minimum of one byte, and parity over zero bytes is zero too. The
    // payload length of 0 is what tells the receiver to drop that byte again.
    EXPECT_EQ(s.data.to_vector(), base::Bytes{0});
    EXPECT_EQ(s.payload_len, 0U);
  }
  FecBlockReassembler re;
  EXPECT_FALSE(re.push_shard(shards[3])->has_value());
  EXPECT_FALSE(re.push_shard(shards[0])->has_value());
  auto done = *re.push_shard(shards[2]);
  // Completion is signalled by the optional, not by the payload size, so an empty frame still
  // counts as delivered.
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->payload.empty());
}

TEST(ReedSolomonCodec, EncodeRefusesOversizedShards) {
  auto codec = *ReedSolomonCodec::create(1, 0);
  // With a single data shard the shard length equals the payload size, which puts the 16-bit
  // length field right at its limit: 65536 is refused and 65535 accepted.
  base::Bytes big(65536, 1);
  auto r = codec.encode_payload(0, 0, false, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid FEC configuration: shard length 65536 exceeds u16::MAX");
  big.pop_back();
  EXPECT_TRUE(codec.encode_payload(0, 0, false, big).has_value());
}

// Slot i holds shard i, data first and parity after it, which is the order reconstruct works with.
std::vector<std::optional<base::Bytes>> slots_of(const std::vector<FecShard>& shards) {
  std::vector<std::optional<base::Bytes>> slots;
  for (const auto& s : shards) slots.emplace_back(s.data.to_vector());
  return slots;
}

// Every erasure pattern up to the parity count rebuilds the data; one more is too many.
TEST(ReedSolomonCodec, RebuildsEveryErasurePatternUpToTheParityCount) {
  for (std::size_t k = 1; k <= 6; ++k) {
    for (std::size_t m = 0; m <= 4; ++m) {
      auto codec = *ReedSolomonCodec::create(k, m);
      // For k = 6 this is 217 bytes in shards of 37, so the last shard has 5 bytes of padding and
      // the rebuild must restore that padding too.
      const auto payload = random_bytes(k * 37 - 5, static_cast<std::uint32_t>(k * 10 + m));
      const auto shards = *codec.encode_payload(0, 0, false, payload);
      const auto full = slots_of(shards);
      const std::size_t total = k + m;
      // Bit i of the mask erases slot i. The largest shape, 6 + 4, has 1024 masks, few enough to
      // try them one by one.
      for (std::uint32_t mask = 0; mask < (1U << total); ++mask) {
        const auto erased = static_cast<std::size_t>(std::popcount(mask));
        if (erased > m + 1) continue;
        auto slots = full;
        for (std::size_t i = 0; i < total; ++i) {
          if (mask & (1U << i)) slots[i].reset();
        }
        auto r = codec.reconstruct(slots);
        std::size_t data_erased = 0;
        for (std::size_t i = 0; i < k; ++i) data_erased += (mask >> i) & 1U;
        // m + 1 losses cannot all fall on the m parity slots, so a data shard is among them and
        // only k - 1 shards are left.
        if (erased > m && data_erased > 0) {
          ASSERT_FALSE(r.has_value());
          ASSERT_EQ(r.error().message(), "FEC insufficient shards: needed " + std::to_string(k) +
                                             ", got " + std::to_string(total - erased));
          continue;
        }
        ASSERT_TRUE(r.has_value()) << k << "," << m << " mask " << mask;
        // The return value is the number of data shards that had to be rebuilt.
        ASSERT_EQ(*r, data_erased);
        for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(slots[i], full[i]) << mask;
        // Erased parity is not recomputed; those slots stay empty.
        for (std::size_t i = k; i < total; ++i)
          ASSERT_EQ(slots[i].has_value(), !(mask & (1U << i)));
      }
    }
  }
}

TEST(ReedSolomonCodec, RebuildsLargeBlocks) {
  std::mt19937 rng(5);
  // The last shape uses the full total of 255 shards. Trying each erasure pattern is out of reach
  // at these sizes, so 20 random ones per shape stand in for them.
  for (auto [k, m] : {std::pair<std::size_t, std::size_t>{32, 8}, {90, 9}, {200, 55}}) {
    auto codec = *ReedSolomonCodec::create(k, m);
    const auto payload = random_bytes(k * 300, static_cast<std::uint32_t>(k));
    const auto full = slots_of(*codec.encode_payload(0, 0, false, payload));
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> order(k + m);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      auto slots = full;
      // Erasing exactly m slots is the heaviest loss that can still be rebuilt.
      for (std::size_t i = 0; i < m; ++i) slots[order[i]].reset();
      ASSERT_TRUE(codec.reconstruct(slots).has_value());
      for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(slots[i], full[i]);
    }
  }
}

TEST(ReedSolomonCodec, ParityAndReconstructRefuseBadShapes) {
  auto codec = *ReedSolomonCodec::create(3, 2);
  const base::Bytes a{1, 2}, b{3, 4}, c{5};
  const base::ByteView two[] = {a, b};
  EXPECT_EQ(codec.encode_parity(two).error().message(),
            "invalid FEC configuration: expected 3 data shards, got 2");
  const base::ByteView uneven[] = {a, b, c};
  EXPECT_EQ(codec.encode_parity(uneven).error().message(),
            "invalid FEC configuration: all data shards must have identical length");
  const base::ByteView ok[] = {a, b, a};
  auto parity = codec.encode_parity(ok);
  ASSERT_TRUE(parity.has_value());
  EXPECT_EQ(parity->size(), 2U);

  // The slots are all empty as well, but the wrong slot count is the error reported.
  std::vector<std::optional<base::Bytes>> four(4);
  EXPECT_EQ(codec.reconstruct(four).error().message(),
            "invalid FEC configuration: expected 5 shard slots, got 4");
  // Slot 0 is missing, so a rebuild is needed, and c has one byte where the others have two.
  std::vector<std::optional<base::Bytes>> mixed = {std::nullopt, a, c, (*parity)[0], (*parity)[1]};
  EXPECT_EQ(codec.reconstruct(mixed).error().message(),
            "FEC decoding error: inconsistent shard lengths in FEC block");
  // Only parity is missing, so there is nothing to rebuild and the count is 0.
  std::vector<std::optional<base::Bytes>> whole = {a, b, a, std::nullopt, std::nullopt};
  EXPECT_EQ(*codec.reconstruct(whole), 0U);
}

// --- Reassembler

std::vector<FecShard> encode(std::size_t k, std::size_t m, std::uint32_t block_id,
                             const base::Bytes& payload) {
  // The stamp is ten times the block id, which lets a test see that a block came back with its own
  // stamp. The ULL factor keeps the product in 64 bits for ids near the top of the 32-bit range.
  // Failures are not checked here, so callers must pass valid shard counts.
  return *(*ReedSolomonCodec::create(k, m))
              .encode_payload(block_id, block_id * 10ULL, false, payload);
}

// Runs through all 7! = 5040 arrival orders of 4 data and 3 parity shards, with a fresh
// reassembler for each.
TEST(FecBlockReassembler, AnyKShardsInAnyOrderCompleteOnce) {
  const auto payload = random_bytes(500, 9);
  const auto shards = encode(4, 3, 1, payload);
  std::vector<std::size_t> order(7);
  std::iota(order.begin(), order.end(), 0);
  int patterns = 0;
  do {
    FecBlockReassembler re;
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_FALSE(re.push_shard(shards[order[i]])->has_value());
      // A duplicate does not count twice.
      ASSERT_FALSE(re.push_shard(shards[order[i]])->has_value());
    }
    auto done = *re.push_shard(shards[order[3]]);
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->payload.to_vector(), payload);
    // Late shards of the completed block: nothing, and no counter moves.
    const auto expected = re.shards_expected();
    // One late shard is new to the block and the other is already held; both must be ignored once
    // the block is done.
    ASSERT_FALSE(re.push_shard(shards[order[4]])->has_value());
    ASSERT_FALSE(re.push_shard(shards[order[0]])->has_value());
    ASSERT_EQ(re.completed_blocks(), 1U);
    ASSERT_EQ(re.shards_expected(), expected);
    ++patterns;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(patterns, 5040);
}

TEST(FecBlockReassembler, InterleavedBlocksWithLossReorderingAndDuplicates) {
  std::mt19937 rng(11);
  std::vector<base::Bytes> payloads;
  std::vector<FecShard> wire;
  for (std::uint32_t b = 0; b < 40; ++b) {
    payloads.push_back(random_bytes(100 + b * 37, b));
    auto shards = encode(5, 2, b, payloads.back());
    std::shuffle(shards.begin(), shards.end(), rng);
    // After the shuffle this keeps 5, 6 or 7 shards, so the lost ones are random but at least k =
    // 5 remain.
    shards.resize(5 + rng() % 3);  // lose up to the parity count
    for (auto& s : shards) {
      wire.push_back(s);
      if (rng() % 4 == 0) wire.push_back(s);
    }
  }
  // Shuffling the whole stream spreads each block over it, so many blocks are open together. The
  // test relies on the default pending limit having room for them.
  std::shuffle(wire.begin(), wire.end(), rng);
  FecBlockReassembler re;
  std::vector<int> seen(40, 0);
  for (const auto& s : wire) {
    auto r = re.push_shard(s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (*r) {
      ++seen[(*r)->block_id];
      EXPECT_EQ((*r)->payload.to_vector(), payloads[(*r)->block_id]);
      EXPECT_EQ((*r)->stamp, (*r)->block_id * 10ULL);
    }
  }
  // Each block must complete exactly once; shards left over after completion must not start it
  // again.
  EXPECT_EQ(seen, std::vector<int>(40, 1));
  EXPECT_EQ(re.completed_blocks(), 40U);
}

TEST(FecBlockReassembler, RecoveryUpdatesCountersAndSmoothedLoss) {
  const auto shards = encode(4, 2, 3, random_bytes(64, 2));
  FecBlockReassembler re;
  for (std::size_t i : {0U, 2U, 3U}) ASSERT_FALSE(re.push_shard(shards[i])->has_value());
  auto done = *re.push_shard(shards[5]);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->recovered, 1U);
  EXPECT_EQ(re.recovered_shards(), 1U);
  // A block that completes counts its 4 data shards as expected and 3 as received, since data
  // shard 1 was rebuilt. That is one sample of 25 % loss, weighted 0.35 against a start of 0,
  // which gives 8.75.
  EXPECT_EQ(re.shards_expected(), 4U);
  EXPECT_EQ(re.shards_received(), 3U);
  EXPECT_FLOAT_EQ(re.smoothed_loss_pct(), 25.0F * 0.35F);
  EXPECT_FLOAT_EQ(re.smoothed_burst_len(), 1.0F);
}

TEST(FecBlockReassembler, CountsSkippedBlocksAsLost) {
  FecBlockReassembler re;
  const auto payload = random_bytes(50, 1);
  ASSERT_TRUE(re.push_shard(encode(4, 2, 5, payload)[0]).has_value());
  ASSERT_TRUE(re.push_shard(encode(4, 2, 9, payload)[0]).has_value());
  EXPECT_EQ(re.shards_expected(), 18U);  // blocks 6, 7, 8 of 6 shards each
  // Blocks 5 and 9 are still collecting, and an open block adds nothing to the totals yet.
  EXPECT_EQ(re.shards_received(), 0U);
  float loss = 0;
  float burst = 1;
  // Each skipped block is its own sample of 100 % loss and burst 4. The loss climbs through 35 and
  // 57.75 to 72.5375, the burst through 2.05 and 2.7325 to 3.176125.
  for (int i = 0; i < 3; ++i) {
    loss = 100.0F * 0.35F + loss * 0.65F;
    burst = 4.0F * 0.35F + burst * 0.65F;
  }
  EXPECT_FLOAT_EQ(re.smoothed_loss_pct(), loss);
  EXPECT_FLOAT_EQ(re.smoothed_burst_len(), burst);

  // Going from 5 to 30 skips 24 blocks, yet a jump this large is not read as loss. It still moves
  // the newest id to 30.
  FecBlockReassembler far;
  ASSERT_TRUE(far.push_shard(encode(4, 2, 5, payload)[0]).has_value());
  ASSERT_TRUE(far.push_shard(encode(4, 2, 30, payload)[0]).has_value());
  ASSERT_TRUE(far.push_shard(encode(4, 2, 20, payload)[0]).has_value());  // older: ignored
  EXPECT_EQ(far.shards_expected(), 0U);
  ASSERT_TRUE(far.push_shard(encode(4, 2, 32, payload)[0]).has_value());
  EXPECT_EQ(far.shards_expected(), 6U);  // 31, counted from 30
}

TEST(FecBlockReassembler, GapAccountingSurvivesBlockIdWrapAround) {
  FecBlockReassembler re;
  const auto payload = random_bytes(50, 1);
  // The distance is taken modulo 2^32: from 0xFFFFFFFE to 2 it is 4, so three blocks of 3 shards
  // are missing.
  ASSERT_TRUE(re.push_shard(encode(2, 1, 0xFFFFFFFE, payload)[0]).has_value());
  ASSERT_TRUE(re.push_shard(encode(2, 1, 2, payload)[0]).has_value());
  EXPECT_EQ(re.shards_expected(), 9U);  // 0xFFFFFFFF, 0 and 1 lost
  for (std::uint32_t id : {3U, 4U, 5U, 0xFFFFFFFDU, 6U}) {
    ASSERT_TRUE(re.push_shard(encode(2, 1, id, payload)[0]).has_value());
  }
  EXPECT_EQ(re.shards_expected(), 9U);  // consecutive ids and an old one add nothing
  ASSERT_TRUE(re.push_shard(encode(2, 1, 8, payload)[0]).has_value());
  EXPECT_EQ(re.shards_expected(), 12U);  // 7 lost
}

TEST(FecBlockReassembler, EvictsTheEarliestBlockAtTheLimit) {
  FecBlockReassembler re(4);  // raised to the floor of 16
  EXPECT_EQ(re.pending_limit(), 16U);
  const auto payload = random_bytes(30, 1);
  const auto t0 = Clock::now();
  // Block 0 completes, the others collect; creation times rise with the id except block 7,
  // which is the oldest of all.
  for (std::uint32_t b = 0; b < 16; ++b) {
    // Block 7 gets the earliest time without the lowest id, so eviction by id would pick a
    // different block than eviction by age.
    const auto at = b == 7 ? t0 - 1s : t0 + std::chrono::milliseconds(b);
    const auto shards = encode(2, 1, b, payload);
    ASSERT_TRUE(re.push_shard(shards[0], at).has_value());
    if (b == 0) {
      ASSERT_TRUE(re.push_shard(shards[1], at)->has_value());
    }
  }
  // Block 0 is complete but still held, and it takes up a place in the limit.
  EXPECT_EQ(re.pending_blocks(), 16U);
  ASSERT_TRUE(re.push_shard(encode(2, 1, 16, payload)[0], t0 + 1s).has_value());
  EXPECT_EQ(re.pending_blocks(), 16U);
  EXPECT_EQ(re.blocks_dropped(), 1U);
  EXPECT_EQ(re.incomplete_blocks_dropped(), 1U);
  // Block 7 is gone: its second shard starts a new block that cannot complete alone.
  EXPECT_FALSE(re.push_shard(encode(2, 1, 7, payload)[1], t0 + 1s)->has_value());
  EXPECT_EQ(re.blocks_dropped(), 2U);  // that evicted block 0, the completed one
  EXPECT_EQ(re.incomplete_blocks_dropped(), 1U);
  // A shard for a block still held does not evict anything.
  EXPECT_TRUE(re.push_shard(encode(2, 1, 8, payload)[1], t0 + 1s)->has_value());
  EXPECT_EQ(re.blocks_dropped(), 2U);
}

TEST(FecBlockReassembler, PruneDropsOldBlocksAndCountsTheirLoss) {
  FecBlockReassembler re;
  const auto payload = random_bytes(30, 1);
  const auto t0 = Clock::now();
  const auto done = encode(2, 1, 1, payload);
  ASSERT_TRUE(re.push_shard(done[0], t0).has_value());
  ASSERT_TRUE(re.push_shard(done[1], t0)->has_value());
  ASSERT_TRUE(re.push_shard(encode(4, 2, 2, payload)[3], t0 + 100ms).has_value());
  ASSERT_TRUE(re.push_shard(encode(4, 2, 3, payload)[0], t0 + 1s).has_value());
  const auto expected_before = re.shards_expected();
  // The ages are 1300 ms, 1200 ms and 300 ms. Block 2 sits exactly on the limit, so an age equal
  // to the limit already counts as stale.
  EXPECT_EQ(re.prune_stale(1200ms, t0 + 1300ms), 2U);  // blocks 1 (complete) and 2
  EXPECT_EQ(re.pending_blocks(), 1U);
  EXPECT_EQ(re.blocks_dropped(), 2U);
  EXPECT_EQ(re.incomplete_blocks_dropped(), 1U);
  EXPECT_EQ(re.shards_expected(), expected_before + 6U);  // block 2: 5 of 6 lost
  EXPECT_EQ(re.prune_stale(1200ms, t0), 0U);  // a clock behind the blocks removes nothing
  // Block 3 was created 1 s after this clock value and is still removed, so a block ahead of the
  // clock must be handled as age 0, not as a negative age.
  EXPECT_EQ(re.prune_stale(0ms, t0), 1U);
}

TEST(FecBlockReassembler, RefusesInconsistentAndLyingShards) {
  FecBlockReassembler re;
  FecShard bad;
  bad.data_shards = 2;
  bad.parity_shards = 1;
  // Valid indices for 2 + 1 shards are 0 to 2, so this is one past the end.
  bad.index = 3;
  EXPECT_EQ(re.push_shard(bad).error().message(),
            "FEC decoding error: invalid shard header bounds");
  bad.index = 0;
  bad.data_shards = 0;
  EXPECT_EQ(re.push_shard(bad).error().message(),
            "FEC decoding error: invalid shard header bounds");

  const auto payload = random_bytes(30, 1);
  ASSERT_TRUE(re.push_shard(encode(2, 1, 4, payload)[0]).has_value());
  // The first shard of a block fixes its shard counts; a later one with the same id must agree
  // with them.
  EXPECT_EQ(re.push_shard(encode(2, 2, 4, payload)[1]).error().message(),
            "FEC decoding error: mismatched shard count for existing block_id");

  // A header that claims 4 GiB: refused from what the shards hold, nothing reserved for it.
  auto lying = encode(2, 1, 9, payload);
  for (auto& s : lying) s.payload_len = 0xFFFFFFFF;
  ASSERT_FALSE(re.push_shard(lying[0])->has_value());
  // The second of three shards reaches k = 2 and sets off the rebuild. The two data shards hold 15
  // bytes each, so 30 bytes are compared with the claimed length.
  auto r = re.push_shard(lying[2]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "FEC decoding error: reassembled payload 30 smaller than expected 4294967295");
  EXPECT_EQ(re.pending_blocks(), 2U);  // still pending with its slots
  EXPECT_EQ(re.completed_blocks(), 0U);
}

// --- Controller

TEST(FecBinomial, MatchesTheNumericExamples) {
  // The chance that at most 2 of 10 shards are lost when each is lost with probability 0.05:
  // 0.5987 + 0.3151 + 0.0746.
  EXPECT_NEAR(fec::binomial_survival_prob(10, 2, 0.05), 0.98850, 5e-6);
  EXPECT_EQ(fec::binomial_survival_prob(5, 5, 0.5), 1.0);
  EXPECT_EQ(fec::binomial_survival_prob(5, 1, 1.0), 0.0);
  EXPECT_EQ(fec::binomial_survival_prob(5, 1, 0.0), 1.0);
  // With no loss tolerated the result is 0.9 cubed.
  EXPECT_NEAR(fec::binomial_survival_prob(3, 0, 0.1), 0.729, 1e-12);
}

// Loss is in percent, and payload and shard_limit are in bytes. k and m are the expected data and
// parity shard counts.
struct ParamCase {
  float loss;
  float burst;
  std::size_t payload;
  std::size_t shard_limit;
  bool keyframe;
  std::uint8_t k;
  std::uint8_t m;
};

TEST(AdaptiveFecController, SelectsParametersFromLossAndBurst) {
  const ParamCase cases[] = {
      {0.05F, 1, 1000, 1200, false, 1, 0},  // below 0.1 %: no parity
      {30, 1, 1000, 1200, false, 1, 3},     // k = 1, m = 3 (300 %)
      {2, 1, 9000, 1000, false, 9, 2},
      {2, 1, 9000, 1000, true, 9, 3},      // extra shard for key frames
      {2, 1, 100000, 1150, false, 32, 3},  // k capped by the data-shard limit
      {0.2F, 1, 10, 10, false, 1, 1},      // shard limit floor of 64
      {5, 6, 2000, 1000, false, 2, 5},     // burst 6 lifts m to the cap (k + 3)
      {40, 3, 64 * 6, 64, false, 6, 6},    // k 5-8 ordinary cap: ceil(0.85k)
  };
  for (const auto& c : cases) {
    // A fresh controller per case, so no smoothing state carries over. After the starting loss and
    // burst come the weight for rising values, the weight for falling values and the data-shard
    // limit.
    AdaptiveFecController ctl(c.loss, c.burst, 0.45F, 0.12F, 32);
    const auto p = ctl.select_params(c.payload, c.shard_limit, c.keyframe);
    EXPECT_EQ(p.data_shards, c.k) << c.loss << "/" << c.payload;
    EXPECT_EQ(p.parity_shards, c.m) << c.loss << "/" << c.payload;
    EXPECT_FLOAT_EQ(p.redundancy_pct, static_cast<float>(c.m) / static_cast<float>(c.k) * 100.0F);
    EXPECT_FLOAT_EQ(ctl.last_redundancy_pct(), p.redundancy_pct);
  }
}

TEST(AdaptiveFecController, ObserveNetworkRisesFastFallsSlowAndResets) {
  AdaptiveFecController ctl;
  // Rising loss has weight 0.45, so 10 % against a start of 0 gives 4.5. The burst goes from 1 to
  // 1.45.
  ctl.observe_network(10, 2);
  EXPECT_FLOAT_EQ(ctl.smoothed_loss_pct(), 4.5F);
  EXPECT_FLOAT_EQ(ctl.smoothed_burst_len(), 2.0F * 0.45F + 0.55F);
  // Falling loss has weight 0.12 and keeps 88 % of the old value: 4.5 becomes 3.96.
  ctl.observe_network(0, 1);
  EXPECT_FLOAT_EQ(ctl.smoothed_loss_pct(), 4.5F * 0.88F);
  ctl.observe_network(500, 100);  // clamped to 100 and 32
  EXPECT_FLOAT_EQ(ctl.smoothed_loss_pct(), 100.0F * 0.45F + 4.5F * 0.88F * 0.55F);
  EXPECT_LE(ctl.smoothed_burst_len(), 32.0F);
  // A NaN that entered the running averages would stay in them, so such a sample must not get
  // through.
  ctl.observe_network(std::nanf(""), std::nanf(""));
  EXPECT_FALSE(std::isnan(ctl.smoothed_loss_pct()));
  EXPECT_FALSE(std::isnan(ctl.smoothed_burst_len()));

  // Once the loss has decayed to almost nothing it snaps to exactly 0, and the burst goes back to
  // 1 even though this sample reports 5.
  AdaptiveFecController settled(0.04F, 3, 0.45F, 0.12F, 32);
  settled.observe_network(0, 5);
  EXPECT_EQ(settled.smoothed_loss_pct(), 0.0F);
  EXPECT_EQ(settled.smoothed_burst_len(), 1.0F);
  AdaptiveFecController zero_limit(0, 1, 0.45F, 0.12F, 0);
  EXPECT_EQ(zero_limit.data_shard_limit(), 1);
}

}  // namespace
}  // namespace tarnwick::transport
