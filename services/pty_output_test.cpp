/*
 * Checks batching against made-up times and the channel against real threads. The batching cases
 * add offsets to one starting point and never sleep, so their results are exact. Where a channel
 * case needs a blocked sender, it runs send() in a second thread, takes a 50 ms time-out on its
 * future as the sign that it waits, then frees it through the receiver and looks at what send()
 * returned.
 */
#include "services/pty_output.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "services/pty_channel.hpp"

namespace tarnwick::services::pty {
namespace {

using namespace std::chrono_literals;
using Clock = OutputCoalescer::Clock;

// The values repeat every 251 bytes, which does not divide the 16 KiB blocks or the batch sizes,
// so a lost, doubled or swapped block shows up in a comparison.
base::Bytes pattern(std::size_t n, std::size_t offset = 0) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i + offset) * 7 % 251);
  return b;
}

TEST(OutputCoalescer, BurstBeyondOneBatchArrivesWholeOverTwoIntervals) {
  const auto t0 = Clock::now();
  OutputCoalescer c(16ms, 262'144, t0);
  // A flush just happened; 300 KiB arrive within the next 16 ms in reader-sized blocks, the
  // caller pushing only while the batch is not full.
  const base::Bytes burst = pattern(300 * 1024);
  std::size_t off = 0;
  for (; off < burst.size() && !c.full(); off += 16'384) {
    const auto end = std::min(burst.size(), off + 16'384);
    const base::ByteView block(burst.data() + off, end - off);
    // The last block starts at 245,760, which gives 3840 us: still inside the first 16 ms, so no
    // push may return a batch.
    EXPECT_FALSE(c.push(block, t0 + std::chrono::microseconds(off / 64)));
  }
  EXPECT_EQ(off, 262'144U);  // full after 16 blocks; the rest waits with its producer
  EXPECT_EQ(c.pending_bytes(), 262'144U);
  const auto first = c.flush_if_due(t0 + 16ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, base::Bytes(burst.begin(), burst.begin() + 262'144));
  EXPECT_FALSE(c.full());
  for (; off < burst.size(); off += 16'384) {
    const auto end = std::min(burst.size(), off + 16'384);
    EXPECT_FALSE(c.push(base::ByteView(burst.data() + off, end - off), t0 + 20ms));
  }
  // The first batch left at 16 ms; at 31 ms only 15 ms have passed, at 32 ms the full 16.
  EXPECT_FALSE(c.flush_if_due(t0 + 31ms));  // one batch per interval
  const auto second = c.flush_if_due(t0 + 32ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, base::Bytes(burst.begin() + 262'144, burst.end()));
  EXPECT_EQ(c.dropped_bytes(), 0U);
  // 16 pushes filled the first batch; the remaining 45,056 bytes took two whole blocks and a part
  // of one.
  EXPECT_EQ(c.push_count(), 19U);
  EXPECT_EQ(c.flush_count(), 2U);
  EXPECT_FALSE(c.has_pending());
}

TEST(OutputCoalescer, OneHugePushLeavesInCappedBatchesAndTheLowerBound) {
  const auto t0 = Clock::now();
  OutputCoalescer c(16ms, 10, t0);  // raised to 1024
  EXPECT_EQ(c.max_buffer_bytes(), 1024U);
  EXPECT_FALSE(c.push(pattern(100), t0));
  EXPECT_FALSE(c.full());
  const base::Bytes big = pattern(5000, 3);
  // One push is taken whole even when it goes far past the cap; only the batches are cut.
  EXPECT_FALSE(c.push(big, t0 + 1ms));
  EXPECT_TRUE(c.full());
  base::Bytes all = pattern(100);
  all.insert(all.end(), big.begin(), big.end());
  base::Bytes out;
  while (auto batch = c.flush_force()) {
    EXPECT_LE(batch->size(), 1024U);
    out.insert(out.end(), batch->begin(), batch->end());
  }
  EXPECT_EQ(out, all);
  // 5100 bytes leave as four batches of 1024 and one of 1004; the last call, which finds nothing,
  // is not counted.
  EXPECT_EQ(c.flush_count(), 5U);
  EXPECT_EQ(c.dropped_bytes(), 0U);
}

TEST(OutputCoalescer, QuietThenTrickle) {
  const auto t0 = Clock::now();
  OutputCoalescer c(16ms, 262'144, t0);
  // After a quiet period the first chunk goes out at once.
  auto first = c.push(base::as_bytes("a"), t0 + 500ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1U);
  // Then one byte every 5 ms: batched about every 16 ms, never one message per byte.
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 12; ++i) {
    const auto now = t0 + 500ms + i * 5ms;
    if (auto out = c.push(base::as_bytes("b"), now)) sizes.push_back(out->size());
  }
  // A push at 515 comes 15 ms after the flush at 500, one too early, so the fourth byte at 520
  // releases the batch.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 4}));  // at 520, 540 and 560 ms
  EXPECT_EQ(c.remaining_until_flush(t0 + 570ms), 6ms);
  EXPECT_FALSE(c.flush_if_due(t0 + 580ms));  // nothing pending
  EXPECT_FALSE(c.push({}, t0 + 600ms));
  // The first chunk and twelve single bytes; the empty push does not count.
  EXPECT_EQ(c.push_count(), 13U);
}

TEST(OutputCoalescer, RemainingTimeAndForcedFlush) {
  const auto t0 = Clock::now();
  OutputCoalescer c(16ms, 262'144, t0);
  EXPECT_EQ(c.remaining_until_flush(t0 + 4ms), 12ms);
  EXPECT_FALSE(c.push(base::as_bytes("xy"), t0 + 4ms));
  EXPECT_TRUE(c.should_flush(t0 + 16ms));
  EXPECT_FALSE(c.should_flush(t0 + 15ms));
  EXPECT_EQ(c.flush_force()->size(), 2U);
  // A forced flush leaves the interval running from the previous flush.
  EXPECT_EQ(c.remaining_until_flush(t0 + 10ms), 6ms);
  EXPECT_FALSE(c.flush_force());
  EXPECT_EQ(c.flush_count(), 1U);
}

TEST(PtyChannel, SenderEndDeliversEverythingFirst) {
  auto ch = std::make_shared<Channel<int>>(2);
  Receiver<int> rx(ch);
  EXPECT_TRUE(ch->send(1));
  EXPECT_TRUE(ch->send(2));
  // Full: the third send waits for room.
  auto third = std::async(std::launch::async, [&] { return ch->send(3); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv_for(5s), 1);
  EXPECT_TRUE(third.get());
  ch->close_sender();
  // Refused because the sender side is closed, although items still wait to be read.
  EXPECT_FALSE(ch->send(4));
  std::vector<int> rest;
  base::block_on([&]() -> base::Task<void> {
    while (auto v = co_await rx.recv()) rest.push_back(*v);
  }());
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));
  // Returns for the end of the channel, not for the time-out, which is what ended() tells apart.
  EXPECT_FALSE(rx.recv_for(1ms));
  EXPECT_TRUE(rx.ended());
}

TEST(PtyChannel, ByteBoundHoldsSendersButPassesAnItemTooHeavyAlone) {
  auto ch = std::make_shared<Channel<std::string>>(
      100, 10, [](const std::string& s) { return s.size(); });
  Receiver<std::string> rx(ch);
  EXPECT_TRUE(ch->send("aaaaaa"));
  EXPECT_EQ(ch->bytes(), 6U);
  // 6 + 6 > 10: waits although the count allows 100.
  auto second = std::async(std::launch::async, [&] { return ch->send("bbbbbb"); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv_for(5s), "aaaaaa");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.recv_for(5s), "bbbbbb");
  EXPECT_EQ(ch->bytes(), 0U);
  // Heavier than the whole bound: goes in alone, and the next waits behind it.
  EXPECT_TRUE(ch->send(std::string(25, 'c')));
  // Counts leave room for 99 more, but 25 + 1 bytes are over 10 and the channel is not empty.
  auto after = std::async(std::launch::async, [&] { return ch->send("d"); });
  EXPECT_EQ(after.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv_for(5s), std::string(25, 'c'));
  EXPECT_TRUE(after.get());
  EXPECT_EQ(ch->bytes(), 1U);
}

TEST(PtyChannel, DroppedReceiverReleasesAWaitingSender) {
  auto ch = std::make_shared<Channel<int>>(1);
  auto rx = std::make_unique<Receiver<int>>(ch);
  EXPECT_TRUE(ch->send(1));
  auto blocked = std::async(std::launch::async, [&] { return ch->send(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Destroying the receiver discards the queued 1 and wakes the sender, whose item is then refused
  // rather than queued in the freed place.
  rx.reset();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(ch->send(3));
  EXPECT_EQ(ch->size(), 0U);
}

TEST(PtyChannel, AsyncReceiverWakesForAnotherThreadsSend) {
  auto ch = std::make_shared<Channel<int>>(4);
  Receiver<int> rx(ch);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch->send(i);
    ch->close_sender();
  });
  int count = 0, last = -1;
  base::block_on([&]() -> base::Task<void> {
    while (auto v = co_await rx.recv()) {
      // Starting from -1, this demands 0, 1, 2 and so on, so a lost or reordered item fails at its
      // own place. The bound of 4 makes the producer wait whenever the reader falls behind.
      EXPECT_EQ(*v, last + 1);
      last = *v;
      ++count;
    }
  }());
  producer.join();
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace tarnwick::services::pty
