/*
 * Protects a payload against lost datagrams by adding parity shards computed in GF(2^8), and
 * rebuilds it from those that arrive. For sending, select_params turns smoothed loss figures into
 * k and m, encode_payload cuts and codes the payload, and encode_with_prefix serialises a shard.
 * For receiving, decode parses a datagram, push_shard collects shards by block id, and
 * try_complete runs reconstruct when data shards are missing. The codec's arithmetic runs on
 * fec::mul_add, which shares one set of tables and one kernel chosen at start-up. The reassembler
 * and the controller keep separate loss estimates, and select_params reads the controller's.
 */
#include "transport/media/fec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnwick::transport {

// ---------------------------------------------------------------------------------------------
// GF(2^8) and the multiply-accumulate kernels

namespace fec {

namespace {

// Walks the powers of 2, which visit every non-zero byte once in 255 steps, so one pass fills both
// exp and log. The full product tables are then derived from those two.
Gf256 build_gf256() {
  Gf256 t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    // Reduces by the field polynomial as soon as bit 8 appears: 0x80 doubles to 0x100 and becomes
    // 0x1D. This also keeps x below 256, the size of log.
    if (x & 0x100) x ^= 0x11D;
  }
  // A second copy of the period lets two logs be added without a modulo: the largest sum is 254 +
  // 254 = 508. inv(1) also needs it, as it reads exp[255].
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  t.log[0] = 0;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      // Zero has no logarithm. Since log[0] holds 0, just like log[1], 0 * b would come out as b
      // without this test.
      t.mul[a][b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
    }
    // Multiplication distributes over XOR, so c * 0xB7 is c * 0x07 ^ c * 0xB0. Two 16-entry tables
    // per coefficient therefore cover all 256 byte values.
    for (unsigned n = 0; n < 16; ++n) {
      t.mul_lo[a][n] = t.mul[a][n];
      t.mul_hi[a][n] = t.mul[a][n << 4];
    }
  }
  return t;
}

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // Word-sized steps; the compiler vectorises this loop.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    // memcpy instead of a pointer cast: shard pointers may have any alignment, and a cast would
    // also break the aliasing rules.
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

#if defined(__x86_64__)
// Split-nibble table look-up, 32 bytes per step: mul[c][x] = lo[x & 15] ^ hi[x >> 4].
__attribute__((target("avx2"))) void mul_add_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                                  std::size_t n, std::uint8_t coef) {
  const Gf256& g = gf256();
  // The byte shuffle looks up within each 128-bit lane, so the 16-entry table must be present in
  // both. The aligned load depends on the alignas(16) of mul_lo and mul_hi.
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(g.mul_lo[coef].data())));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(g.mul_hi[coef].data())));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i pl = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
    // There is no per-byte shift, so the 64-bit shift drags in bits from the neighbouring byte.
    // The mask removes them and leaves an index of 0 to 15.
    const __m256i ph = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_xor_si256(d, _mm256_xor_si256(pl, ph)));
  }
  // The table path finishes the last 0 to 31 bytes, so n needs no particular multiple.
  detail::mul_add_table(dst + i, src + i, n - i, coef);
}

// The same look-up at 16 bytes per step, with one lane and therefore no broadcast. A source byte
// 0xB7 reads lo[7] ^ hi[11].
__attribute__((target("ssse3"))) void mul_add_ssse3(std::uint8_t* dst, const std::uint8_t* src,
                                                    std::size_t n, std::uint8_t coef) {
  const Gf256& g = gf256();
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(g.mul_lo[coef].data()));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(g.mul_hi[coef].data()));
  const __m128i mask = _mm_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i pl = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
    const __m128i ph = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, _mm_xor_si128(pl, ph)));
  }
  detail::mul_add_table(dst + i, src + i, n - i, coef);
}
#endif

detail::MulAddKernel pick_kernel() {
#if defined(__x86_64__)
  // This runs during static initialisation, so CPU detection is set up explicitly before it is
  // queried.
  __builtin_cpu_init();
  // The wider kernel is tested first, because a CPU with AVX2 also reports SSSE3.
  if (__builtin_cpu_supports("avx2")) return &mul_add_avx2;
  if (__builtin_cpu_supports("ssse3")) return &mul_add_ssse3;
#endif
  return nullptr;
}

// Before this initialiser has run the pointer is zero, so a mul_add made from another static
// initialiser takes the table path and gets the same bytes.
const detail::MulAddKernel kVectorKernel = pick_kernel();

}  // namespace

// Built on the first call. The language makes initialisation of a local static thread-safe, so
// callers need no set-up step or lock.
const Gf256& gf256() {
  static const Gf256 tables = build_gf256();
  return tables;
}

void detail::mul_add_table(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                           std::uint8_t coef) {
  const auto& row = gf256().mul[coef];
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

detail::MulAddKernel detail::mul_add_vector_kernel() { return kVectorKernel; }

namespace {

void mul_add_raw(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t coef) {
  // Multiplying by 0 adds nothing to dst. Leaving on n == 0 also means the pointers of empty spans
  // are not used.
  if (coef == 0 || n == 0) return;
  // Multiplying by 1 changes nothing and addition in the field is XOR, so no table is needed.
  if (coef == 1) return xor_into(dst, src, n);
  if (kVectorKernel != nullptr) return kVectorKernel(dst, src, n, coef);
  detail::mul_add_table(dst, src, n, coef);
}

}  // namespace

void mul_add(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t coef) {
  mul_add_raw(dst.data(), src.data(), std::min(dst.size(), src.size()), coef);
}

// Sums the binomial terms for 0 to t losses, deriving each term from the one before. For n = 3, t
// = 1, p = 0.1 the terms are 0.729 and 0.729 * (1/9) * 3 = 0.243, which gives 0.972.
double binomial_survival_prob(std::uint64_t n, std::uint64_t t, double p) {
  // No more than n shards can be lost, so t >= n is certain to hold.
  if (t >= n || p <= 0.0) return 1.0;
  // Must come before the ratio below, which divides by 1 - p.
  if (p >= 1.0) return 0.0;
  // (1 - p)^n by repeated squaring, the exponent taken as a 32-bit integer.
  double term = 1.0;
  double base = 1.0 - p;
  for (auto e = static_cast<std::uint32_t>(n); e != 0; e >>= 1) {
    if (e & 1U) term *= base;
    base *= base;
  }
  double sum = term;
  const double ratio = p / (1.0 - p);
  for (std::uint64_t i = 1; i <= t; ++i) {
    term = term * ratio * (static_cast<double>(n - i + 1) / static_cast<double>(i));
    sum += term;
    // Rounding can carry the sum to 1 or past it. The remaining terms are not negative, so
    // stopping here loses nothing.
    if (sum >= 1.0) return 1.0;
  }
  return std::clamp(sum, 0.0, 1.0);
}

}  // namespace fec

// ---------------------------------------------------------------------------------------------
// Shard datagrams

namespace {
constexpr std::uint16_t kFecMagic = 0x4643;  // "FC"
}

// The 24 header bytes after the prefix must match the fixed offsets in decode: magic 0, block_id
// 2, stamp 6, four single bytes 14 to 17, payload_len 18, shard length 22. A change of order or
// width has to be made in both places and in kFecShardHeaderLen.
base::Bytes FecShard::encode_with_prefix(std::uint8_t prefix) const {
  base::BytesBuilder b(1 + kFecShardHeaderLen + data.size());
  b.put_u8(prefix).put_be16(kFecMagic).put_be32(block_id).put_be64(stamp);
  b.put_u8(data_shards).put_u8(parity_shards).put_u8(index).put_u8(is_keyframe ? 1 : 0);
  // The length field has 16 bits, so data must stay below 65536 bytes. encode_payload refuses to
  // make longer shards.
  b.put_be32(payload_len).put_be16(static_cast<std::uint16_t>(data.size()));
  b.append(data.view());
  return std::move(b).take();
}

TransportResult<FecShard> FecShard::decode(base::ByteView d) {
  if (d.size() < kFecShardHeaderLen) {
    return std::unexpected(
        TransportError::fec_decode(fmt::format("truncated FEC shard header: {} bytes", d.size())));
  }
  const std::uint16_t magic = base::read_be16(d.data());
  if (magic != kFecMagic) {
    return std::unexpected(
        TransportError::fec_decode(fmt::format("invalid FEC magic: 0x{:04x}", magic)));
  }
  FecShard s;
  s.block_id = base::read_be32(d.data() + 2);
  s.stamp = base::read_be64(d.data() + 6);
  s.data_shards = d[14];
  s.parity_shards = d[15];
  s.index = d[16];
  // Only the lowest bit is read; the other seven are ignored.
  s.is_keyframe = (d[17] & 1) != 0;
  s.payload_len = base::read_be32(d.data() + 18);
  const std::size_t shard_len = base::read_be16(d.data() + 22);
  if (s.data_shards == 0)
    return std::unexpected(TransportError::fec_decode("data_shards cannot be 0"));
  // Added as unsigned, not as bytes: 200 + 100 gives 300 and is refused below, where an 8-bit sum
  // would wrap to 44.
  const unsigned total = unsigned{s.data_shards} + s.parity_shards;
  if (!(s.index < total && total <= 255)) {
    return std::unexpected(TransportError::fec_decode(fmt::format(
        "invalid shard index {} for ({}, {})", s.index, s.data_shards, s.parity_shards)));
  }
  // Bytes beyond the declared shard length are accepted and dropped, since the copy below takes
  // exactly shard_len bytes. A length of 0 yields an empty shard.
  const std::size_t present = d.size() - kFecShardHeaderLen;
  if (present < shard_len) {
    return std::unexpected(TransportError::fec_decode(
        fmt::format("truncated FEC shard payload: needed {}, got {}", shard_len, present)));
  }
  s.data = base::SharedBytes::copy_from(d.subspan(kFecShardHeaderLen, shard_len));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Reed-Solomon codec

ReedSolomonCodec::ReedSolomonCodec(std::size_t k, std::size_t m) : k_(k), m_(m), matrix_(k * m) {
  // Every square submatrix of a Cauchy matrix is invertible, which lets reconstruct solve for
  // whichever data shards are lost using whichever parity shards arrived. This needs the row
  // values 0 to m-1 and column values m to m+k-1 to be distinct bytes, hence the limit on k + m in
  // create. With k = 2 and m = 2 the rows are inv(2), inv(3) and inv(3), inv(2).
  const auto& g = fec::gf256();
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      // (m + c) >= m > r, so the XOR is never 0.
      matrix_[r * k + c] = g.inv(static_cast<std::uint8_t>((m + c) ^ r));
    }
  }
}

TransportResult<ReedSolomonCodec> ReedSolomonCodec::create(std::size_t k, std::size_t m) {
  if (k == 0)
    return std::unexpected(TransportError::invalid_fec_config("data_shards must be >= 1"));
  // k is tested first so that 255 - k cannot wrap. m == 0 is accepted and gives a codec that
  // splits payloads without adding parity.
  if (k > 255 || m > 255 - k) {
    // Used in the message only; it saturates because k + m may overflow for huge arguments.
    const std::size_t total = m > std::numeric_limits<std::size_t>::max() - k
                                  ? std::numeric_limits<std::size_t>::max()
                                  : k + m;
    return std::unexpected(TransportError::invalid_fec_config(
        fmt::format("total shards {} exceeds GF(2^8) limit 255", total)));
  }
  return ReedSolomonCodec(k, m);
}

void ReedSolomonCodec::encode_parity_into(const std::uint8_t* const* data,
                                          std::uint8_t* const* parity, std::size_t len) const {
  for (std::size_t r = 0; r < m_; ++r) {
    // mul_add accumulates, so the row has to start at zero. Parity buffers must not overlap the
    // data buffers.
    std::memset(parity[r], 0, len);
    for (std::size_t c = 0; c < k_; ++c) {
      fec::mul_add({parity[r], len}, {data[c], len}, matrix(r, c));
    }
  }
}

TransportResult<std::vector<FecShard>> ReedSolomonCodec::encode_payload(
    std::uint32_t block_id, std::uint64_t stamp, bool is_keyframe, base::ByteView payload) const {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TransportError::invalid_fec_config("payload exceeds u32 length"));
  }
  // Rounds up: 10 bytes with k = 4 give a length of 3, so the last data shard holds 1 payload byte
  // and 2 zeros. payload_len lets the receiver cut the padding off again.
  const std::size_t s = (payload.size() + k_ - 1) / k_;
  // An empty payload still produces shards of one zero byte.
  const std::size_t len = std::max<std::size_t>(s, 1);
  if (s >= 65536) {
    return std::unexpected(
        TransportError::invalid_fec_config(fmt::format("shard length {} exceeds u16::MAX", len)));
  }
  // All shards live in one buffer and are handed out as slices of it; the zero fill after the
  // payload comes from the value-initialised buffer.
  const std::size_t total = k_ + m_;
  base::Bytes buf(total * len, 0);
  // One copy fills all data shards, because shard i starts at i * len and they lie back to back.
  if (!payload.empty()) std::memcpy(buf.data(), payload.data(), payload.size());
  std::vector<const std::uint8_t*> data(k_);
  std::vector<std::uint8_t*> parity(m_);
  for (std::size_t i = 0; i < k_; ++i) data[i] = buf.data() + i * len;
  for (std::size_t r = 0; r < m_; ++r) parity[r] = buf.data() + (k_ + r) * len;
  encode_parity_into(data.data(), parity.data(), len);

  // The buffer may be moved only after the parity is written, since the pointers in data and
  // parity point into it.
  const base::SharedBytes all(std::move(buf));
  std::vector<FecShard> shards(total);
  for (std::size_t i = 0; i < total; ++i) {
    FecShard& sh = shards[i];
    sh.data = all.slice(i * len, len);
    sh.stamp = stamp;
    sh.block_id = block_id;
    sh.payload_len = static_cast<std::uint32_t>(payload.size());
    // The narrowing casts lose nothing: create guarantees k + m <= 255, so the highest index is
    // 254.
    sh.data_shards = static_cast<std::uint8_t>(k_);
    sh.parity_shards = static_cast<std::uint8_t>(m_);
    sh.index = static_cast<std::uint8_t>(i);
    sh.is_keyframe = is_keyframe;
  }
  return shards;
}

TransportResult<std::vector<base::Bytes>> ReedSolomonCodec::encode_parity(
    std::span<const base::ByteView> data) const {
  // This check also guarantees that data[0] below exists, because create refuses k == 0.
  if (data.size() != k_) {
    return std::unexpected(TransportError::invalid_fec_config(
        fmt::format("expected {} data shards, got {}", k_, data.size())));
  }
  const std::size_t len = data[0].size();
  for (const auto& d : data) {
    if (d.size() != len) {
      return std::unexpected(
          TransportError::invalid_fec_config("all data shards must have identical length"));
    }
  }
  std::vector<base::Bytes> out(m_, base::Bytes(len));
  std::vector<const std::uint8_t*> in(k_);
  std::vector<std::uint8_t*> par(m_);
  for (std::size_t i = 0; i < k_; ++i) in[i] = data[i].data();
  for (std::size_t r = 0; r < m_; ++r) par[r] = out[r].data();
  encode_parity_into(in.data(), par.data(), len);
  return out;
}

namespace {

// Inverts the n x n matrix `a` (row-major) in place by Gauss-Jordan elimination; false when
// singular.
bool invert(std::vector<std::uint8_t>& a, std::size_t n) {
  // Works on the pair [a | identity]: the row operations that turn the left half into the identity
  // turn the right half into the inverse.
  const auto& g = fec::gf256();
  const std::size_t w = 2 * n;
  std::vector<std::uint8_t> aug(n * w, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&aug[i * w], &a[i * n], n);
    aug[i * w + n + i] = 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Field arithmetic is exact, so any non-zero pivot will do; there is no need to look for the
    // largest.
    std::size_t pivot = i;
    while (pivot < n && aug[pivot * w + i] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != i) std::swap_ranges(&aug[pivot * w], &aug[pivot * w] + w, &aug[i * w]);
    std::uint8_t* row = &aug[i * w];
    // Scales the row by the pivot's inverse, making the pivot 1 so that the factor f below cancels
    // exactly.
    if (row[i] != 1) {
      const auto& scale = g.mul[g.inv(row[i])];
      for (std::size_t c = 0; c < w; ++c) row[c] = scale[row[c]];
    }
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t f = aug[r * w + i];
      // Subtraction is XOR too, so adding f times the pivot row clears column i. Without r != i
      // the pivot row would be added to itself and become zero.
      if (r != i && f != 0) fec::mul_add({&aug[r * w], w}, {row, w}, f);
    }
  }
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&a[i * n], &aug[i * w + n], n);
  return true;
}

}  // namespace

TransportResult<std::size_t> ReedSolomonCodec::reconstruct(
    std::span<std::optional<base::Bytes>> slots) const {
  const std::size_t total = k_ + m_;
  if (slots.size() != total) {
    return std::unexpected(TransportError::invalid_fec_config(
        fmt::format("expected {} shard slots, got {}", total, slots.size())));
  }
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < k_; ++i) {
    if (!slots[i]) missing.push_back(i);
  }
  if (missing.empty()) return std::size_t{0};
  // The first k present shards: every present data shard, then the first parity shards.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < total && chosen.size() < k_; ++i) {
    if (slots[i]) chosen.push_back(i);
  }
  if (chosen.size() < k_) {
    return std::unexpected(TransportError::fec_insufficient_shards(k_, chosen.size()));
  }
  const std::size_t len = slots[chosen[0]]->size();
  // Lengths must agree here, because mul_add would quietly stop at the shorter of two shards.
  for (std::size_t i : chosen) {
    if (slots[i]->size() != len) {
      return std::unexpected(TransportError::fec_decode("inconsistent shard lengths in FEC block"));
    }
  }
  // Same result as inverting the k x k matrix of the chosen rows, but only the e x e system of
  // the missing columns is solved: each chosen parity shard minus the contribution of the
  // present data shards (its syndrome) equals the missing shards weighted by its matrix row.
  const std::size_t e = missing.size();
  // chosen starts with the k - e present data shards, so its last e entries are parity. With k =
  // 4, m = 2 and shards 1 and 3 missing, chosen is 0, 2, 4, 5 and rows is 4, 5, which are matrix
  // rows 0 and 1.
  std::vector<std::size_t> rows(chosen.end() - static_cast<std::ptrdiff_t>(e), chosen.end());
  std::vector<base::Bytes> syndrome(e);
  std::vector<std::uint8_t> sub(e * e);
  for (std::size_t j = 0; j < e; ++j) {
    const std::size_t r = rows[j] - k_;
    // Works on a copy, so the received parity shard in its slot stays as it was.
    syndrome[j] = *slots[rows[j]];
    for (std::size_t c = 0; c < k_; ++c) {
      if (slots[c]) fec::mul_add(syndrome[j], *slots[c], matrix(r, c));
    }
    for (std::size_t x = 0; x < e; ++x) sub[j * e + x] = matrix(r, missing[x]);
  }
  if (!invert(sub, e))
    return std::unexpected(TransportError::fec_decode("singular GF(2^8) matrix"));
  // Multiplies the inverse by the syndromes. Slots are written only from here on, after the last
  // error return, so a failed call leaves them unchanged.
  for (std::size_t x = 0; x < e; ++x) {
    base::Bytes shard(len, 0);
    for (std::size_t j = 0; j < e; ++j) fec::mul_add(shard, syndrome[j], sub[x * e + j]);
    slots[missing[x]] = std::move(shard);
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// Block reassembly

FecBlockReassembler::FecBlockReassembler(std::size_t pending_limit)
    : limit_(std::max(pending_limit, kMinPendingLimit)) {}

void FecBlockReassembler::record_block_loss(std::size_t n, std::size_t lost, std::size_t burst) {
  if (n == 0) return;
  shards_expected_ += n;
  // Saturates at 0 when more losses are reported than shards.
  shards_received_ += lost > n ? 0 : n - lost;
  const float pct = static_cast<float>(lost) / static_cast<float>(n) * 100.0F;
  // Rising loss weighs 0.35 and falling loss 0.15, so the figure climbs fast and decays slowly.
  // Starting from 0, a block with 10% loss gives 3.5, and a clean block after it gives 2.975.
  float g = pct < smoothed_loss_pct_ ? 0.15F : 0.35F;
  smoothed_loss_pct_ = pct * g + smoothed_loss_pct_ * (1.0F - g);
  // A block without a burst says nothing about burst length, so that average stays as it is.
  if (burst > 0) {
    const auto b = static_cast<float>(burst);
    g = smoothed_burst_len_ > b ? 0.15F : 0.35F;
    smoothed_burst_len_ = b * g + smoothed_burst_len_ * (1.0F - g);
  }
}

// The map is ordered by block id, not by age, so this scans for the earliest creation time. It
// needs a non-empty map; push_shard calls it only when the map holds limit_ blocks, which is at
// least 16. Completed blocks can be evicted too, and those count as dropped but not as incomplete.
void FecBlockReassembler::evict_oldest() {
  auto oldest = pending_.begin();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.created < oldest->second.created) oldest = it;
  }
  ++blocks_dropped_;
  if (!oldest->second.completed) ++incomplete_dropped_;
  pending_.erase(oldest);
}

// Blocks skipped between the highest id seen and this one count as lost whole. Ids compare in
// serial-number arithmetic so that the count keeps working after the 32-bit id wraps.
void FecBlockReassembler::account_gap(std::uint32_t b, std::size_t total) {
  if (!highest_block_id_) {
    highest_block_id_ = b;
    return;
  }
  // Unsigned subtraction carries across the wrap: from 0xFFFFFFFE to 1 is 3 ahead, so two blocks
  // were skipped.
  const std::uint32_t ahead = b - *highest_block_id_;
  // Up to 15 skipped blocks are counted. A larger jump adds no loss, but the highest id still
  // moves forward below.
  if (ahead > 1 && ahead < 17) {
    for (std::uint32_t i = 1; i < ahead; ++i) {
      // The skipped blocks' sizes are unknown, so the total of the shard that revealed the gap
      // stands in for them.
      record_block_loss(total, total, std::min<std::size_t>(total, 4));
    }
  }
  // A difference in the upper half of the range means an older block, which must not move the
  // highest id back.
  if (ahead != 0 && ahead < 0x80000000U) highest_block_id_ = b;
}

TransportResult<std::optional<CompletedFecBlock>> FecBlockReassembler::push_shard(
    const FecShard& shard, Clock::time_point now) {
  const std::size_t total = std::size_t{shard.data_shards} + shard.parity_shards;
  if (!(shard.index < total && total <= 255 && shard.data_shards >= 1)) {
    return std::unexpected(TransportError::fec_decode("invalid shard header bounds"));
  }
  const std::uint32_t b = shard.block_id;
  auto it = pending_.find(b);
  // Room is made before inserting, and only for a new id, so the map does not grow beyond limit_.
  if (it == pending_.end() && pending_.size() >= limit_) evict_oldest();
  account_gap(b, total);
  if (it == pending_.end()) {
    PendingBlock block;
    block.slots.resize(total);
    block.created = now;
    block.stamp = shard.stamp;
    block.payload_len = shard.payload_len;
    block.k = shard.data_shards;
    block.m = shard.parity_shards;
    block.is_keyframe = shard.is_keyframe;
    it = pending_.emplace(b, std::move(block)).first;
  }
  PendingBlock& block = it->second;
  // Has to precede the size check: completing a block clears its slots, so a late shard would
  // otherwise be reported as a mismatch.
  if (block.completed) return std::nullopt;
  if (block.slots.size() != total) {
    return std::unexpected(
        TransportError::fec_decode("mismatched shard count for existing block_id"));
  }
  auto& slot = block.slots[shard.index];
  // A duplicate is ignored and not counted, so received equals the number of filled slots.
  if (!slot) {
    slot = shard.data.to_vector();
    ++block.received;
  }
  if (block.received < block.k) return std::nullopt;
  return try_complete(b, block);
}

TransportResult<std::optional<CompletedFecBlock>> FecBlockReassembler::try_complete(
    std::uint32_t block_id, PendingBlock& block) {
  // Measured before reconstruct fills the gaps. With k = 5 and data shards 1, 2 and 4 missing,
  // lost is 3 and burst is 2.
  std::size_t lost = 0;
  std::size_t burst = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < block.k; ++i) {
    run = block.slots[i] ? 0 : run + 1;
    lost += block.slots[i] ? 0 : 1;
    burst = std::max(burst, run);
  }
  std::size_t recovered = 0;
  if (lost > 0) {
    // The matrix depends only on k and m, so the codec is kept until a block of another shape
    // needs one.
    if (!codec_ || codec_->data_shards() != block.k || codec_->parity_shards() != block.m) {
      auto codec = ReedSolomonCodec::create(block.k, block.m);
      if (!codec) return std::unexpected(std::move(codec).error());
      codec_ = std::move(*codec);
    }
    auto r = codec_->reconstruct(block.slots);
    if (!r) return std::unexpected(std::move(r).error());
    recovered = *r;
  }
  // The declared payload length comes from the network: measure what the shards hold before
  // allocating anything, so a lying header cannot make us reserve up to 4 GiB.
  std::size_t have = 0;
  // Dereferencing is valid here: either no data shard was missing or reconstruct has filled the
  // empty slots.
  for (std::size_t i = 0; i < block.k; ++i) have += block.slots[i]->size();
  if (have < block.payload_len) {
    return std::unexpected(TransportError::fec_decode(
        fmt::format("reassembled payload {} smaller than expected {}", have, block.payload_len)));
  }
  base::Bytes payload(block.payload_len);
  std::size_t at = 0;
  // Stops at the declared length, which drops the zero padding: 10 bytes in shards of 3 are copied
  // as 3, 3, 3 and 1.
  for (std::size_t i = 0; i < block.k && at < payload.size(); ++i) {
    const auto& s = *block.slots[i];
    const std::size_t n = std::min(s.size(), payload.size() - at);
    if (n > 0) std::memcpy(payload.data() + at, s.data(), n);
    at += n;
  }
  // The entry stays in pending_ with its shard memory released. It marks the id as done, so late
  // shards do not open the block again.
  block.completed = true;
  block.slots.clear();
  block.slots.shrink_to_fit();
  ++completed_blocks_;
  recovered_shards_ += recovered;
  record_block_loss(block.k, lost, burst);
  return CompletedFecBlock{base::SharedBytes(std::move(payload)), block.stamp, recovered, block_id,
                           block.is_keyframe};
}

std::size_t FecBlockReassembler::prune_stale(Clock::duration max_age, Clock::time_point now) {
  std::size_t removed = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A now earlier than the creation time counts as age zero.
    const auto age = std::max(now - it->second.created, Clock::duration::zero());
    if (age < max_age) {
      ++it;
      continue;
    }
    const PendingBlock& block = it->second;
    ++blocks_dropped_;
    // A completed block already recorded its loss in try_complete; recording it here would count
    // it twice.
    if (!block.completed) {
      ++incomplete_dropped_;
      const std::size_t total = block.slots.size();
      const std::size_t lost = total > block.received ? total - block.received : 0;
      record_block_loss(total, lost, std::min<std::size_t>(lost, 4));
    }
    // erase returns the next iterator, so this path must not advance it again.
    it = pending_.erase(it);
    ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Adaptive parameter choice

AdaptiveFecController::AdaptiveFecController(float loss_pct, float burst_len, float rise_gain,
                                             float fall_gain, std::uint8_t data_shard_limit)
    : loss_pct_(loss_pct),
      burst_len_(burst_len),
      rise_gain_(rise_gain),
      fall_gain_(fall_gain),
      data_shard_limit_(std::max<std::uint8_t>(data_shard_limit, 1)) {}

void AdaptiveFecController::observe_network(float loss_pct, float burst_len) {
  // Figures reported by the peer: a NaN must not poison the smoothed state.
  if (std::isnan(loss_pct)) loss_pct = 0.0F;
  if (std::isnan(burst_len)) burst_len = 1.0F;
  // clamp would pass a NaN through, because comparisons with NaN are false; the replacement above
  // has to come first.
  loss_pct = std::clamp(loss_pct, 0.0F, 100.0F);
  // Smoothing alone only approaches zero, so a small remainder is snapped to it and the burst
  // length is reset with it.
  if (loss_pct == 0.0F && loss_pct_ < 0.05F) {
    loss_pct_ = 0.0F;
    burst_len_ = 1.0F;
    return;
  }
  burst_len = std::clamp(burst_len, 1.0F, 32.0F);
  // With the default gains, a report of 10% moves the loss from 0 to 4.5, and a following report
  // of 0 lowers it to 3.96.
  const auto toward = [this](float& smoothed, float value) {
    const float g = value >= smoothed ? rise_gain_ : fall_gain_;
    smoothed = value * g + smoothed * (1.0F - g);
  };
  toward(loss_pct_, loss_pct);
  toward(burst_len_, burst_len);
}

namespace {

// v must not be negative, since converting a negative float to size_t is undefined.
std::size_t ceil_f(float v) { return static_cast<std::size_t>(std::ceil(v)); }
std::size_t floor_f(float v) { return static_cast<std::size_t>(std::floor(v)); }

// Parity cap for an ordinary frame; `ceil_large` picks the rounding used for k >= 9.
std::size_t other_cap(std::size_t k, bool ceil_large) {
  // For example, k = 4 allows 7 parity shards, k = 8 allows ceil(6.8) = 7, and k = 10 allows 6 or
  // 7 depending on ceil_large.
  const auto kf = static_cast<float>(k);
  if (k <= 4) return k + 3;
  if (k <= 8) return std::max<std::size_t>(ceil_f(0.85F * kf), 2);
  return std::max<std::size_t>(ceil_large ? ceil_f(0.67F * kf) : floor_f(0.67F * kf), 1);
}

std::size_t keyframe_cap(std::size_t k) {
  // More generous than other_cap: k = 4 allows 10, k = 8 allows ceil(8.8) = 9 and k = 12 allows
  // ceil(10.8) = 11.
  const auto kf = static_cast<float>(k);
  if (k <= 4) return 2 * k + 2;
  if (k <= 8) return std::max<std::size_t>(ceil_f(1.1F * kf), k);
  return std::max<std::size_t>(ceil_f(0.9F * kf), 2);
}

}  // namespace

FecParams AdaptiveFecController::select_params(std::size_t payload_len, std::size_t shard_limit,
                                               bool is_keyframe) {
  // The floor of 64 also rules out a division by zero. A payload of 5000 with a limit of 1200 then
  // gives k = 5.
  const std::size_t per_shard = std::max<std::size_t>(shard_limit, 64);
  std::size_t k = (payload_len + per_shard - 1) / per_shard;
  k = k == 0 ? 1 : std::min<std::size_t>(k, data_shard_limit_);
  // Below 0.1% smoothed loss no parity is sent, whatever the burst length or frame type.
  if (loss_pct_ < 0.1F) {
    last_redundancy_pct_ = 0.0F;
    return {0.0F, static_cast<std::uint8_t>(k), 0};
  }
  const double burst_factor =
      std::min(std::max(static_cast<double>(burst_len_) - 1.0, 0.0) * 0.08 + 1.0, 1.35);
  // Bursts inflate the loss: 5% with a burst length of 3 gives a factor of 1.16 and p = 0.058.
  const double p = std::clamp(static_cast<double>(loss_pct_) / 100.0 * burst_factor, 0.005, 0.45);

  std::size_t cap = is_keyframe ? keyframe_cap(k) : other_cap(k, false);
  const double target = is_keyframe ? 0.998 : 0.985;
  // Keeps k + m within the 255 shards the codec accepts; for k = 255 the cap becomes 0.
  cap = std::min(cap, 255 - k);

  // Looks for the fewest parity shards that reach the target. For an ordinary frame with k = 5 and
  // p = 0.058, one gives about 0.957 and two give about 0.994, so v is 2.
  std::size_t v = 1;
  while (v < cap && fec::binomial_survival_prob(k + v, v, p) < target) ++v;
  // Parity should also cover a typical burst: a length of 3 lifts that 2 to 3, within the cap of
  // 5.
  if (burst_len_ > 1.5F) v = std::max(v, std::min(cap, ceil_f(burst_len_)));
  if (is_keyframe && k >= 2) {
    // One shard more than an ordinary frame would need.
    const std::size_t ordinary_cap = other_cap(k, true);
    std::size_t u = 1;
    while (u < ordinary_cap && fec::binomial_survival_prob(k + u, u, p) < 0.985) ++u;
    // u < cap keeps u + 1 within the cap, and a v already above u is left alone.
    if (u < cap && u >= v) v = u + 1;
  }
  // v starts at 1, so this min is what yields no parity when the cap is 0.
  const std::size_t m = std::min(cap, v);
  last_redundancy_pct_ = static_cast<float>(m) / static_cast<float>(k) * 100.0F;
  return {last_redundancy_pct_, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m)};
}

}  // namespace tarnwick::transport
