/*
 * Tests the bounded queue and the coroutine mutex where an item or a wake-up could get lost: on
 * closing, when full, with one event shared by two queues, and with cancelled waiters. Spawned
 * coroutines play the other side and share the test's locals by reference.
 */
#include "transport/session/async_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Task;

TEST(BoundedQueue, DeliversEverythingQueuedBeforeReportingClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3)) << "full: dropped, never waits";
  q.close();
  EXPECT_FALSE(q.try_push(4));
  EXPECT_FALSE(q.drained());
  auto got = base::block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await q.pop()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(q.drained());
}

TEST(BoundedQueue, PushWaitsForRoomAndConsumerWaitsOnEitherOfTwoQueues) {
  auto ready = std::make_shared<EventCount>();
  BoundedQueue<int> a(1, ready);
  BoundedQueue<int> b(1, ready);
  auto got = base::block_on(
      [&]() -> Task<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        // Producer: three items into a one-slot queue, then one into the other queue.
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              // With one slot, the pushes of 2 and 3 can finish only after the consumer has taken
              // the item before.
              for (int i = 1; i <= 3; ++i) co_await a.push(i);
              // Gives the consumer time to empty the first queue and go to sleep, so that 10 has
              // to wake it through the shared event.
              co_await base::sleep_for(5ms);
              b.try_push(10);
              a.close();
              b.close();
            },
            asio::detached);
        std::vector<int> out;
        for (;;) {
          // Read before either queue is tried, so an item that arrives after a failed try_pop()
          // makes the wait return at once.
          const auto seen = ready->epoch();
          if (auto v = a.try_pop()) {
            out.push_back(*v);
            continue;
          }
          if (auto v = b.try_pop()) {
            out.push_back(*v);
            continue;
          }
          if (a.drained() && b.drained()) break;
          co_await ready->wait(seen);
        }
        co_return out;
      }(),
      4);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 10}));
}

TEST(BoundedQueue, ClosingReleasesAWaitingProducer) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.try_push(1));
  const bool pushed = base::block_on([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await base::sleep_for(5ms);
          q.close();
        },
        asio::detached);
    // The only slot is taken, so this waits until the close and then returns false without storing
    // 2.
    co_return co_await q.push(2);
  }());
  EXPECT_FALSE(pushed);
}

TEST(AsyncMutex, ExcludesAcrossWaitsAndSurvivesCancelledWaiters) {
  AsyncMutex m;
  int inside = 0;
  int max_inside = 0;
  int done = 0;
  base::block_on(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::mutex counters;
        auto worker = [&]() -> Task<void> {
          for (int i = 0; i < 20; ++i) {
            auto g = co_await m.lock();
            {
              std::lock_guard l(counters);
              // The holder sleeps between counting itself in and out, so a second worker inside
              // would raise the maximum to 2.
              max_inside = std::max(max_inside, ++inside);
            }
            co_await base::sleep_for(100us);
            std::lock_guard l(counters);
            --inside;
          }
          std::lock_guard l(counters);
          ++done;
        };
        for (int w = 0; w < 4; ++w) asio::co_spawn(ex, worker(), asio::detached);
        // A waiter that gives up while others hold the lock leaves nothing behind.
        for (int i = 0; i < 10; ++i) {
          (void)co_await base::with_timeout(m.lock(), 50us);
        }
        // The workers refer to locals of this coroutine, so it must not return before all four
        // have reported done.
        for (;;) {
          {
            std::lock_guard l(counters);
            if (done == 4) break;
          }
          co_await base::sleep_for(1ms);
        }
        // The limit turns a lock left held by a cancelled waiter into a failure instead of a hang.
        auto g = co_await base::with_timeout(m.lock(), 1s);
        EXPECT_TRUE(g.has_value()) << "free after everyone left";
      }(),
      4);
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace tarnwick::transport
