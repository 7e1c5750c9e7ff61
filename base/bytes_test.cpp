/*
 * Checks the byte containers and the hex codec through what a caller can observe: addresses, sizes
 * and contents. The sharing tests compare data() pointers, because equal contents alone would not
 * reveal a copy. The pool test follows one allocation from buffer to shares and back, so its steps
 * depend on each other and on their order.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace tarnwick::base {
namespace {

TEST(SharedBytes, FreezeSharesStorageAndSlicesWithoutCopy) {
  Bytes raw = {1, 2, 3, 4, 5};
  const std::uint8_t* storage = raw.data();
  SharedBytes all(std::move(raw));
  EXPECT_EQ(all.data(), storage);
  SharedBytes mid = all.slice(1, 3);
  EXPECT_EQ(mid.data(), storage + 1);
  EXPECT_EQ(mid.to_vector(), (Bytes{2, 3, 4}));
  SharedBytes copy = mid;
  EXPECT_EQ(copy.data(), mid.data());
  EXPECT_EQ(mid.slice(1).to_vector(), (Bytes{3, 4}));
}

TEST(SharedBytes, SliceClampsOutOfRange) {
  SharedBytes b(Bytes{1, 2, 3});
  EXPECT_EQ(b.slice(2, 100).to_vector(), (Bytes{3}));
  EXPECT_TRUE(b.slice(7, 1).empty());
  EXPECT_TRUE(SharedBytes().slice(0, 4).empty());
}

TEST(SharedBytes, EqualityComparesContent) {
  EXPECT_EQ(SharedBytes(Bytes{1, 2}), SharedBytes::copy_from(Bytes{1, 2}));
  EXPECT_FALSE(SharedBytes(Bytes{1, 2}) == SharedBytes(Bytes{1, 3}));
  EXPECT_EQ(SharedBytes(), SharedBytes(Bytes{}));
}

TEST(BufferPool, StorageComesBackOnlyAfterTheLastShareAndTheFreeListIsBounded) {
  BufferPool pool(64, 2);
  SharedBytes a = pool.copy(Bytes(100, 7));  // cut to the buffer size
  EXPECT_EQ(a.to_vector(), Bytes(64, 7));
  const std::uint8_t* storage = a.data();
  // Bytes 60 to 63 of the 64 remain. Once `a` is dropped this four-byte view is the last share,
  // and it alone keeps the whole buffer in use.
  SharedBytes tail = a.slice(60);
  a = {};
  EXPECT_EQ(pool.free_count(), 0U);  // the slice still reads it
  EXPECT_EQ(pool.in_use(), 1U);
  EXPECT_EQ(tail.to_vector(), Bytes(4, 7));
  tail = {};
  ASSERT_EQ(pool.free_count(), 1U);
  EXPECT_EQ(pool.in_use(), 0U);
  Bytes again = pool.take();
  EXPECT_TRUE(again.empty());  // no stale bytes
  EXPECT_GE(again.capacity(), 64U);
  EXPECT_EQ(again.data(), storage);
  // A buffer to read into is full size, fresh or returned.
  Bytes full = pool.take_full();
  EXPECT_EQ(full.size(), 64U);
  (void)pool.share(std::move(again));
  // `again` was empty when it was shared, and `full` is still held, so this call has to bring a
  // returned buffer back to 64 bytes.
  EXPECT_EQ(pool.take_full().size(), 64U);

  std::vector<SharedBytes> many;
  for (int i = 0; i < 5; ++i) many.push_back(pool.copy(Bytes(10, static_cast<std::uint8_t>(i))));
  Bytes grown(1000);
  many.push_back(pool.share(std::move(grown)));  // outside the size class: never kept
  many.clear();
  EXPECT_EQ(pool.free_count(), 2U);

  // Buffers outlive the pool handle.
  SharedBytes late;
  {
    BufferPool gone(16, 1);
    late = gone.copy(Bytes{1, 2, 3});
  }
  EXPECT_EQ(late.to_vector(), (Bytes{1, 2, 3}));
}

TEST(BytesBuilder, BigEndianWritersMatchReaders) {
  BytesBuilder b;
  b.put_u8(0xab).put_be16(0x1234).put_be32(0xdeadbeef).put_be64(0x0102030405060708ULL);
  SharedBytes s = std::move(b).freeze();
  // One, two, four and eight bytes add up to 15, which puts the later fields at offsets 1, 3 and
  // 7.
  ASSERT_EQ(s.size(), 15u);
  EXPECT_EQ(to_hex(s), "ab1234deadbeef0102030405060708");
  EXPECT_EQ(read_be16(s.data() + 1), 0x1234);
  EXPECT_EQ(read_be32(s.data() + 3), 0xdeadbeefu);
  EXPECT_EQ(read_be64(s.data() + 7), 0x0102030405060708ULL);
  std::uint8_t out[8];
  write_be64(out, 0xfffefdfcfbfaf9f8ULL);
  EXPECT_EQ(read_be64(out), 0xfffefdfcfbfaf9f8ULL);
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(from_hex("000FA0ff"), (Bytes{0x00, 0x0f, 0xa0, 0xff}));
  EXPECT_EQ(from_hex(""), Bytes{});
  // "0" and " 00" fail on odd length; the others have even length and fail on a character that is
  // not a hex digit.
  for (auto bad : {"0", "0g", "zz", " 00", "0x00"}) EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_TRUE(from_hex_array<2>("abcd"));
  EXPECT_FALSE(from_hex_array<2>("abcdef"));
  EXPECT_FALSE(from_hex_array<2>("ab"));
}

}  // namespace
}  // namespace tarnwick::base
