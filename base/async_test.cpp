#include "base/async.hpp"
#include "base/post_blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(SpawnBlocking, RunsOffTheIoThreadsAndResumesOnThem) {
  block_on(
      []() -> Task<void> {
        auto io_thread = std::this_thread::get_id();
        auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, io_thread);
        // Resumed on the io_context (single-threaded here), not on the pool.
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        bool threw = false;
        try {
          co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          threw = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(threw);
      }(),
      1);
}

TEST(SpawnBlocking, LosingARaceWaitsForTheJobAndKeepsWorking) {
  // Many threads, many races: the blocking job always outlives the timer that wins.
  std::atomic<int> finished{0};
  block_on(
      [&]() -> Task<void> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        for (int i = 0; i < 50; ++i) {
          co_await asio::co_spawn(
              strand,
              [&]() -> Task<void> {
                auto r = co_await (spawn_blocking([&] {
                                     std::this_thread::sleep_for(2ms);
                                     ++finished;
                                     return 1;
                                   }) ||
                                   sleep_for(1ms));
                (void)r;
              },
              asio::use_awaitable);
        }
        EXPECT_EQ(co_await spawn_blocking([] { return std::string("still works"); }),
                  "still works");
      }(),
      4);
  EXPECT_EQ(finished.load(), 50);
}

TEST(SpawnBlocking, CallersContextMayEndAsSoonAsTheResultIsIn) {
  // block_on destroys its context and strand the moment the task ends; the pool thread that
  // handed the result over must not touch either afterwards (the sanitizer build sees it).
  for (int i = 0; i < 300; ++i) {
    int got = 0;
    block_on([](int& got) -> Task<void> { got = co_await spawn_blocking([] { return 7; }); }(got),
             1);
    ASSERT_EQ(got, 7);
  }
}

TEST(SpawnBlocking, AProgramCanWaitForJobsThatLostTheirRace) {
  // The caller is long gone while the job still runs; a program that stops its context must
  // learn when the job has handed its result over, or it destroys the context under it.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto has_started = started->get_future();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto race = [](std::shared_future<void> released,
                 std::shared_ptr<std::promise<void>> started) -> Task<bool> {
    // Named: g++ 12 destroys a temporary with a destructor inside a co_await call twice.
    auto job = [released, started] {
      started->set_value();
      released.wait();
    };
    auto r = co_await (spawn_blocking(std::move(job)) || sleep_for(1ms));
    co_return r.index() == 1;
  };
  auto raced = asio::co_spawn(asio::make_strand(io), race(released, started), asio::use_future);
  has_started.wait();
  std::this_thread::sleep_for(20ms);  // the timer has won by now
  EXPECT_FALSE(wait_for_blocking_jobs(50ms)) << "the job is still blocked";
  release.set_value();
  EXPECT_TRUE(raced.get()) << "the timer wins, the job runs on";
  EXPECT_TRUE(wait_for_blocking_jobs(60s));
  guard.reset();
  io.stop();
  runner.join();
}

TEST(PostBlocking, AJobNobodyWaitsForStillHoldsTheProgramsEnd) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto has_started = started.get_future();
  post_blocking([&started, released] {
    started.set_value();
    released.wait();
  });
  has_started.wait();
  EXPECT_FALSE(wait_for_blocking_jobs(50ms)) << "the job is still running";
  release.set_value();
  EXPECT_TRUE(wait_for_blocking_jobs(60s));
}

// A thread of its own with a strand on it, standing for a connection's endpoint.
struct OtherThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~OtherThread() {
    work.reset();
    thread.join();
  }
};

TEST(RunOn, RunsTheTaskThereAndResumesTheCallerOnItsOwnExecutor) {
  OtherThread other;
  block_on(
      [](OtherThread& other) -> Task<void> {
        const auto caller = std::this_thread::get_id();
        auto strand = other.strand;
        auto task = [](decltype(strand) strand) -> Task<int> {
          EXPECT_TRUE(strand.running_in_this_thread());
          co_await sleep_for(1ms);  // a wait there resumes there too
          EXPECT_TRUE(strand.running_in_this_thread());
          co_return 7;
        };
        EXPECT_EQ(co_await run_on(strand, task(strand), [] {}), 7);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto fails = []() -> Task<int> {
          throw std::runtime_error("boom");
          co_return 0;
        };
        bool threw = false;
        try {
          co_await run_on(strand, fails(), [] {});
        } catch (const std::runtime_error& e) {
          threw = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(std::this_thread::get_id(), caller);
      }(other),
      1);
}

TEST(RunOn, ACancelledCallerEndsTheTaskThroughItsHookAndWaitsForIt) {
  // The task waits on a timer far in the future that only the hook cancels; after waking it
  // writes into the caller's frame, which must still be there (the sanitizer build sees it).
  OtherThread other;
  std::atomic<int> hooks{0}, finished{0};
  block_on(
      [](OtherThread& other, std::atomic<int>& hooks, std::atomic<int>& finished) -> Task<void> {
        auto strand = other.strand;
        for (int i = 0; i < 50; ++i) {
          int written_by_task = 0;
          auto timer = std::make_shared<asio::steady_timer>(strand, 60s);
          auto task = [](std::shared_ptr<asio::steady_timer> timer, int& out,
                         std::atomic<int>& finished) -> Task<int> {
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await sleep_for(1ms);
            out = 1;
            ++finished;
            co_return 1;
          };
          auto hook = [&hooks, timer, strand] {
            ++hooks;
            asio::post(strand, [timer] { timer->cancel(); });
          };
          auto raced = run_on(strand, task(timer, written_by_task, finished), std::move(hook));
          auto r = co_await (std::move(raced) || sleep_for(2ms));
          EXPECT_EQ(r.index(), 1u) << "the sleep wins";
          EXPECT_EQ(written_by_task, 1) << "the caller waited for the task";
        }
      }(other, hooks, finished),
      2);
  EXPECT_EQ(hooks.load(), 50);
  EXPECT_EQ(finished.load(), 50);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItemsItLost) {
  Broadcast<int> bus(3);
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  EXPECT_EQ(bus.send(1), 2u);
  EXPECT_EQ(fast.try_recv()->value, 1);
  for (int i = 2; i <= 6; ++i) bus.send(i);
  // slow saw nothing: capacity 3 keeps 4,5,6; 1,2,3 are lost.
  auto r = slow.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, RecvStatus::lagged);
  EXPECT_EQ(r->missed, 3u);
  for (int expected : {4, 5, 6}) {
    auto v = slow.try_recv();
    ASSERT_TRUE(v && v->status == RecvStatus::ok);
    EXPECT_EQ(*v->value, expected);
  }
  EXPECT_FALSE(slow.try_recv());
  bus.close();
  EXPECT_EQ(slow.try_recv()->status, RecvStatus::closed);
}

TEST(Broadcast, AByteBoundDropsTheOldestUntilTheRestFitsAndKeepsTheNewest) {
  Broadcast<std::string> bus(8, 10, [](const std::string& v) { return v.size(); });
  auto rx = bus.subscribe();
  for (const char* v : {"aaaa", "bbbb", "cccc"}) bus.send(v);  // 12 bytes: "aaaa" goes
  bus.send(std::string(25, 'd'));                             // alone over the bound, kept alone
  bus.send("e");
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, RecvStatus::lagged);
  EXPECT_EQ(r->missed, 4u);
  r = rx.try_recv();
  ASSERT_TRUE(r && r->status == RecvStatus::ok);
  EXPECT_EQ(*r->value, "e");
  // The count bound still holds with small items.
  for (int i = 0; i < 9; ++i) bus.send("f");
  r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, RecvStatus::lagged);
  EXPECT_EQ(r->missed, 1u);
}

TEST(Broadcast, WaitingReceiverWakesAcrossThreads) {
  Broadcast<std::string> bus(8);
  auto rx = bus.subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    bus.send("hello");
  });
  auto got = block_on(rx.recv(), 4);
  sender.join();
  EXPECT_EQ(got.status, RecvStatus::ok);
  EXPECT_EQ(*got.value, "hello");
  EXPECT_EQ(bus.receiver_count(), 1u);
  { auto tmp = std::move(rx); }
  EXPECT_EQ(bus.receiver_count(), 0u);
}

TEST(Watch, WakesEveryWaiterOnChangeAndReportsClose) {
  Watch<int> w(0);
  std::atomic<int> woke{0};
  block_on(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(
              ex,
              [&, w]() -> Task<void> {
                std::uint64_t seen = w.version();
                auto v = co_await w.changed(seen);
                if (v && *v == 42) ++woke;
              },
              asio::detached);
        }
        co_await sleep_for(20ms);
        w.send(42);
        co_await sleep_for(20ms);
        EXPECT_EQ(woke.load(), 3);
        // wait_for skips values that don't match.
        asio::co_spawn(
            ex,
            [w]() mutable -> Task<void> {
              co_await sleep_for(5ms);
              w.send(7);
              co_await sleep_for(5ms);
              w.send(9);
            },
            asio::detached);
        auto nine = co_await w.wait_for([](int v) { return v == 9; });
        EXPECT_EQ(nine, 9);
        std::uint64_t seen = w.version();
        w.close();
        EXPECT_FALSE(co_await w.changed(seen));
      }(),
      4);
}

TEST(Cancellation, WaitingCoroutineIsCancelledByTokenAndByTimeout) {
  block_on(
      []() -> Task<void> {
        CancellationToken token;
        Notify never;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [token]() -> Task<void> {
              co_await sleep_for(10ms);
              token.cancel();
            },
            asio::detached);
        // The notify wait loses the race and is cancelled; the token wins.
        auto r = co_await (never.notified() || token.cancelled());
        EXPECT_EQ(r.index(), 1u);
        EXPECT_TRUE(token.is_cancelled());
        co_await token.cancelled();  // already cancelled: immediate

        bool in_time = co_await with_timeout(never.notified(), 10ms);
        EXPECT_FALSE(in_time);
        auto value = co_await with_timeout(
            []() -> Task<int> {
              co_await sleep_for(1ms);
              co_return 5;
            }(),
            1s);
        EXPECT_EQ(value, 5);
      }(),
      2);
}

TEST(Notify, PermitIsKeptForTheNextWaiterAndCancelledWaitersDoNotSwallowIt) {
  block_on(
      []() -> Task<void> {
        Notify n;
        n.notify_one();
        co_await n.notified();  // consumes the permit without blocking
        // A waiter that was cancelled must not take the next notification.
        bool timed = co_await with_timeout(n.notified(), 5ms);
        EXPECT_FALSE(timed);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&n]() -> Task<void> {
              co_await sleep_for(5ms);
              n.notify_one();
            },
            asio::detached);
        bool woke = co_await with_timeout(n.notified(), 2s);
        EXPECT_TRUE(woke);
      }(),
      2);
}

// Parks a wait on `n`, cancels it and runs `then` while the cancelled waiter, whose receive
// has ended but who has not yet run, is still listed; then lets it unwind.
void with_a_cancelled_waiter_listed(asio::io_context& io, Notify& n,
                                    const std::function<void()>& then) {
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, n.notified(),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr) { ended = true; }));
  io.poll();  // parked
  cancel.emit(asio::cancellation_type::all);
  // The emit reaches the coroutine through its executor; it cancels the receive, whose end is
  // queued behind.
  ASSERT_EQ(io.poll_one(), 1u);
  then();
  io.poll();
  ASSERT_TRUE(ended);
}

// The losing side of a race is cancelled, and a notify_one may pick it after the cancellation
// but before it has left the list of waiters: that wake must reach the next waiter, not vanish
// with the cancelled one (a publisher woken then would sleep through to its next period).
TEST(Notify, AWakeThatPicksAWaiterBeingCancelledGoesToTheNextOne) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // poll() never finds the context out of work
  Notify n;
  with_a_cancelled_waiter_listed(io, n, [&] { n.notify_one(); });
  bool second_woken = false;
  asio::co_spawn(io, n.notified(), [&](std::exception_ptr e) { second_woken = !e; });
  io.poll();
  EXPECT_TRUE(second_woken);
}

// A broadcast wakes the waiters of its moment only: one that was already cancelled lets its
// share go, and no later wait may find it as a permit.
TEST(Notify, ABroadcastThatFindsACancelledWaiterLeavesNoPermit) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Notify n;
  with_a_cancelled_waiter_listed(io, n, [&] { n.notify_waiters(); });
  bool later_woken = false;
  asio::co_spawn(io, n.notified(), [&](std::exception_ptr e) { later_woken = !e; });
  io.poll();
  EXPECT_FALSE(later_woken);
  n.notify_one();
  io.poll();
  EXPECT_TRUE(later_woken);
}

// Both sides of a race woken in one turn: the race keeps the first and throws the other's
// result away, so a single wake that side was picked for goes on (to the next waiter, else as
// the permit) exactly once, and a broadcast it was part of goes nowhere.
TEST(Notify, AWakeOfTheSideThatLostARaceIsNotLost) {
  enum class Then { notify_one, notify_waiters };
  struct Case {
    Then then;
    bool second_waiter;         // another wait on `a` queued behind the race's
    bool second_woken;          // expected
    bool later_wait_completes;  // a wait on `a` begun after everything settled
  };
  const Case cases[] = {
      {Then::notify_one, false, false, true},
      {Then::notify_one, true, true, false},
      {Then::notify_waiters, false, false, false},
      {Then::notify_waiters, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "notify_waiters " << (c.then == Then::notify_waiters)
                                      << ", second waiter " << c.second_waiter);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Notify a;
    Notify b;
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto r = co_await (a.notified() || b.notified());
          winner = r.index();
        },
        asio::detached);
    io.poll();  // both sides parked
    bool second_woken = false;
    if (c.second_waiter) {
      asio::co_spawn(io, a.notified(), [&](std::exception_ptr e) { second_woken = !e; });
      io.poll();
    }
    b.notify_one();
    if (c.then == Then::notify_one) {
      a.notify_one();
    } else {
      a.notify_waiters();
    }
    io.poll();
    ASSERT_EQ(winner, 1u);
    EXPECT_EQ(second_woken, c.second_woken);
    bool later_woken = false;
    asio::co_spawn(io, a.notified(), [&](std::exception_ptr e) { later_woken = !e; });
    io.poll();
    EXPECT_EQ(later_woken, c.later_wait_completes);
    // And b's own wake was taken by the race: nothing of it is left.
    bool b_later = false;
    asio::co_spawn(io, b.notified(), [&](std::exception_ptr e) { b_later = !e; });
    io.poll();
    EXPECT_FALSE(b_later);
    a.notify_waiters();
    b.notify_waiters();
    io.poll();
  }
}

// A wait whose coroutine is destroyed with its context, after a wake picked it but before it
// ran, passes the wake on to a waiter elsewhere; a Notify dropped with waiters listed leaves
// them to end with their contexts.
TEST(Notify, AWaiterDestroyedWithItsContextPassesItsWakeOn) {
  asio::io_context elsewhere;
  auto work = asio::make_work_guard(elsewhere);
  bool woken_elsewhere = false;
  {
    auto dying = std::make_unique<asio::io_context>();
    std::optional<Notify> n{std::in_place};
    auto dropped = std::make_unique<Notify>();
    asio::co_spawn(*dying, n->notified(), asio::detached);
    asio::co_spawn(*dying, dropped->notified(), asio::detached);
    dying->poll();  // both parked
    asio::co_spawn(elsewhere, n->notified(), [&](std::exception_ptr e) { woken_elsewhere = !e; });
    elsewhere.poll();
    n->notify_one();  // picks the first, whose context never runs again
    n.reset();
    dropped.reset();
    mark_context_teardown(*dying);
    dying.reset();
  }
  elsewhere.poll();
  EXPECT_TRUE(woken_elsewhere);
}

// A permit taken by a side of a race that is started after another side has already ended is
// thrown away with that side's result: it must stay for the next wait.
TEST(Notify, APermitTakenByTheSideThatLostARaceIsKept) {
  enum class Other { permit, token_cancelled };
  for (const Other other : {Other::permit, Other::token_cancelled}) {
    SCOPED_TRACE(::testing::Message() << "other side " << static_cast<int>(other));
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Notify a;
    Notify b;
    CancellationToken token;
    b.notify_one();
    std::optional<std::size_t> winner;
    if (other == Other::permit) {
      a.notify_one();
      asio::co_spawn(
          io, [&]() -> Task<void> { winner = (co_await (a.notified() || b.notified())).index(); },
          asio::detached);
    } else {
      token.cancel();
      asio::co_spawn(
          io,
          [&]() -> Task<void> { winner = (co_await (token.cancelled() || b.notified())).index(); },
          asio::detached);
    }
    io.poll();
    ASSERT_EQ(winner, 0u);
    bool b_woken = false;
    asio::co_spawn(io, b.notified(), [&](std::exception_ptr e) { b_woken = !e; });
    io.poll();
    EXPECT_TRUE(b_woken);
    b.notify_waiters();
    io.poll();
  }
}

// Waiters that keep waiting on `n` alone or as either side of a race with another Notify or a
// token, under a cancellation signal of their own, counting the waits on `n` that end in a wake.
// Every single wake sent must end exactly one of them. (A race of three is a race of two nested
// in another: a wake the inner one took is lost when the outer one is decided by its other side
// meanwhile, which no wait can see.)
struct NotifyChurn {
  static constexpr int kShapes = 4;
  Notify n;
  Notify other;
  std::atomic<int> consumed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  struct Waiter {
    explicit Waiter(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;  // on the strand only
    CancellationToken token;           // replaced on the strand only
  };
  std::vector<std::unique_ptr<Waiter>> waiters;

  const int count;  // waiters: with few, wakes often find none waiting and stay as the permit
  NotifyChurn(asio::io_context& io, int count) : count(count) {
    for (int i = 0; i < count; ++i) waiters.push_back(std::make_unique<Waiter>(io));
    for (int i = 0; i < count; ++i) {
      ++running;
      asio::co_spawn(waiters[i]->strand, loop(i),
                     asio::bind_cancellation_slot(waiters[i]->cancel.slot(),
                                                  [this](std::exception_ptr) { --running; }));
    }
  }
  Task<void> loop(int i) {
    for (int round = 0; !stop; ++round) {
      bool aborted = false;
      try {
        switch ((round + i) % kShapes) {
          case 0:
            co_await n.notified();
            ++consumed;
            break;
          case 1:
            if ((co_await (n.notified() || other.notified())).index() == 0) ++consumed;
            break;
          case 2:
            if ((co_await (other.notified() || n.notified())).index() == 1) ++consumed;
            break;
          case 3:
            if ((co_await (waiters[i]->token.cancelled() || n.notified())).index() == 1) ++consumed;
            break;
        }
      } catch (const std::exception&) {  // a race that lost every side throws its own kind
        aborted = true;
      }
      if (aborted) co_await asio::this_coro::reset_cancellation_state();
      if (waiters[i]->token.is_cancelled()) waiters[i]->token = CancellationToken{};
    }
  }
  // Runs on waiter i's strand.
  void disturb(int i, int how) {
    asio::dispatch(waiters[i]->strand, [this, i, how] {
      if (how == 0) waiters[i]->cancel.emit(asio::cancellation_type::terminal);
      if (how == 1) waiters[i]->token.cancel();
    });
  }
};

// One wake at a time over thousands of exact interleavings: between a wake and its use, waiters
// are cancelled, tokens fire, the other Notify wakes its side of the races.
TEST(Notify, EverySingleWakeEndsExactlyOneWaitWhateverCancelsTheWaitersMeanwhile) {
  for (unsigned seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    NotifyChurn churn(io, 1 + static_cast<int>(seed % 6));
    io.poll();
    int sent = 0;
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 6) {
        case 0:
          if (sent == churn.consumed) {
            churn.n.notify_one();
            ++sent;
          }
          break;
        case 1:
          churn.other.notify_one();
          break;
        case 2:
          churn.other.notify_waiters();
          break;
        case 3:
          churn.disturb(rng() % churn.count, rng() % 2);
          break;
        default:
          for (unsigned k = rng() % 4; k > 0; --k) io.poll_one();
      }
      ASSERT_LE(churn.consumed, sent);
    }
    for (int i = 0; i < 10000 && churn.consumed < sent; ++i) io.poll_one();
    ASSERT_EQ(churn.consumed, sent) << "running " << churn.running;
    churn.stop = true;
    for (int i = 0; i < churn.count; ++i) churn.disturb(i, 0);
    for (int i = 0; i < 10000 && churn.running > 0; ++i) io.poll_one();
    ASSERT_EQ(churn.running, 0);
    EXPECT_EQ(churn.consumed, sent);
    bool left = false;  // every wake was used: no permit may remain
    asio::co_spawn(io, churn.n.notified(), [&](std::exception_ptr e) { left = !e; });
    io.poll();
    EXPECT_FALSE(left);
    churn.n.notify_waiters();
    io.poll();
  }
}

// The same on four threads, with the wakes and the disturbances coming from threads of their
// own (run it under ThreadSanitizer too).
TEST(Notify, EverySingleWakeEndsExactlyOneWaitAcrossThreads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  NotifyChurn churn(io, 6);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back([&] { io.run(); });
  std::atomic<bool> done{false};
  std::thread disturber([&] {
    std::mt19937 rng(1);
    while (!done) {
      const unsigned r = rng() % 4;
      if (r == 0) churn.other.notify_one();
      if (r == 1) churn.other.notify_waiters();
      if (r >= 2) churn.disturb(rng() % churn.count, r - 2);
      std::this_thread::yield();
    }
  });
  int sent = 0;
  bool kept_up = true;
  for (; sent < 3000 && kept_up; ++sent) {
    churn.n.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (churn.consumed < sent + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    kept_up = churn.consumed == sent + 1;
  }
  done = true;
  disturber.join();
  EXPECT_TRUE(kept_up) << "wake " << sent << " was lost or used twice: " << churn.consumed;
  churn.stop = true;
  for (int i = 0; i < churn.count; ++i) churn.disturb(i, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (churn.running > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(churn.running, 0);
  EXPECT_EQ(churn.consumed, sent);
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
}

TEST(Notify, WakesFromAPlainThreadMayRaceTheTeardownOfTheWaitersContext) {
  // As a terminal's output pump does while its engine stops: each wake lands before the
  // context's shutdown or is skipped, never inside it (ThreadSanitizer reports the overlap).
  struct Context : asio::io_context {
    void drop_queued() {
      mark_context_teardown(*this);
      shutdown();
    }
  };
  for (int round = 0; round < 20; ++round) {
    Context context;
    Notify notify;
    std::atomic<int> woken{0};
    asio::co_spawn(
        context,
        [&]() -> Task<void> {
          for (;;) {
            co_await notify.notified();
            ++woken;
          }
        },
        asio::detached);
    std::atomic<bool> stop{false};
    std::thread waker([&] {
      while (!stop) notify.notify_one();
    });
    while (woken < 3) context.run_one();
    context.drop_queued();
    stop = true;
    waker.join();
  }
}

}  // namespace
}  // namespace tarnwick::base
