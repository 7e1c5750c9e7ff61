#pragma once
// Async primitives on Asio coroutines. Every primitive here is safe to use from coroutines running
// on different threads of a multi-threaded io_context, and every wait supports cancellation
// (awaitable operators, cancellation slots): a cancelled waiter leaves no trace behind.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::base {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// The process-wide pool for blocking work (key derivation, hashing, SQLite, capture).
asio::thread_pool& blocking_pool();

namespace detail {
// Jobs of spawn_blocking_on from start until their last touch of the caller's executor.
void blocking_job_started();
void blocking_job_ended();
}  // namespace detail

// Waits until no spawn_blocking_on job is running or handing its result back, at most `limit`;
// false when some are still in flight. A program calls it before destroying an io_context that
// a raced-away job may still post to: the job's completion touches that context.
bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit);

// Runs `f` on the blocking pool and resumes the caller on its own executor. Exceptions thrown by
// `f` are rethrown in the caller. Blocking work cannot be interrupted: a caller that loses a race
// (`||`, with_timeout) still waits for the job to end. Not built on co_spawn across executors,
// which Boost 1.81 can resume after free when raced.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking_on(asio::thread_pool& pool, F f);
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return spawn_blocking_on(blocking_pool(), std::move(f));
}

// The same on a pool of the caller's own: one thread runs its jobs in the order they were given,
// and a job that blocks for long holds up only that pool.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking_on(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
  auto initiate = [&pool](auto handler, F fn) {
    // The job's only hold on the caller's executor counts as work and is dropped last: once it
    // goes the caller's context, strands included, may be destroyed, so no copy may outlive it.
    std::optional<asio::any_io_executor> work(asio::prefer(
        asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked));
    detail::blocking_job_started();
    asio::post(pool, [fn = std::optional<F>(std::move(fn)), handler = std::move(handler),
                      work = std::move(work)]() mutable {
      std::exception_ptr error;
      Slot value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          value.emplace();
        } else {
          value.emplace((*fn)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // What the job captured may hold objects of the caller's context: gone before it may end.
      fn.reset();
      asio::post(*work, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
      work.reset();
      detail::blocking_job_ended();
    });
  };
  Slot result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
          initiate, asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

namespace detail {
template <class T, class Slot>
Task<void> store_into(Task<T> task, std::shared_ptr<Slot> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}
}  // namespace detail

// Runs `task` on `ex` and resumes the caller on its own executor with the result: for a sequence
// of steps that each touch something living on `ex` (a connection's own strand), which would
// otherwise cost two thread hand-offs per step. A terminal cancellation of the caller calls
// `on_cancel`, which must make the task end soon (close what it waits on); the caller still waits
// for the task to end, so what the task refers to in the caller's frame stays alive. Exceptions
// of the task are rethrown in the caller. Not built on co_spawn's own cancellation across
// executors, which Boost 1.81 can resume after free when raced.
template <class T, class OnCancel>
Task<T> run_on(asio::any_io_executor ex, Task<T> task, OnCancel on_cancel) {
  using Slot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;
  auto initiate = [ex = std::move(ex)](auto handler, Task<T> task, OnCancel on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type_t type) mutable {
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
          on_cancel();
        }
      });
    }
    // The task's only hold on the caller's executor counts as work, as for spawn_blocking.
    std::optional<asio::any_io_executor> work(asio::prefer(
        asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked));
    auto out = std::make_shared<Slot>();
    asio::co_spawn(ex, detail::store_into(std::move(task), out),
                   [handler = std::move(handler), work = std::move(work), out,
                    slot](std::exception_ptr error) mutable {
                     asio::post(*work, [handler = std::move(handler), out, slot, error]() mutable {
                       // Later cancellations of the caller are no longer this task's.
                       if (slot.is_connected()) slot.clear();
                       std::move(handler)(error, std::move(*out));
                     });
                     work.reset();
                   });
  };
  Slot result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
          initiate, asio::use_awaitable, std::move(task), std::move(on_cancel));
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

namespace detail {
// What a call of call_on shares between the caller's cancellation slot and the task's strand.
struct StrandCall {
  asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;                 // strand only
};
}  // namespace detail

// Runs `task` on `strand` (a strand, or an executor of one thread) and resumes the caller on its
// own executor with the result; the caller's cancellations reach the task, emitted on the strand.
// While the task runs, the caller's executor counts it as work, so a pool the caller joins waits
// for the result to be handed back rather than having it posted after the pool is gone.
// Exceptions of the task are rethrown in the caller. Not built on co_spawn's own cancellation
// across executors, which Boost 1.81 can resume after free when raced: the signal lives in shared
// state the task's completion keeps alive until a later turn of the strand.
template <class T>
Task<T> call_on(asio::any_io_executor strand, Task<T> task) {
  using Slot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;
  auto initiate = [strand = std::move(strand)](auto handler, Task<T> task) {
    auto call = std::make_shared<detail::StrandCall>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, call](asio::cancellation_type_t type) {
        asio::dispatch(strand, [call, type] {
          if (!call->done) call->signal.emit(type);
        });
      });
    }
    std::optional<asio::any_io_executor> work(asio::prefer(
        asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked));
    auto out = std::make_shared<Slot>();
    asio::co_spawn(strand, detail::store_into(std::move(task), out),
                   asio::bind_cancellation_slot(
                       call->signal.slot(),
                       [strand, call, handler = std::move(handler), work = std::move(work), out,
                        slot](std::exception_ptr error) mutable {
                         call->done = true;
                         asio::post(*work,
                                    [handler = std::move(handler), out, slot, error]() mutable {
                                      // Later cancellations of the caller are no longer this
                                      // task's.
                                      if (slot.is_connected()) slot.clear();
                                      std::move(handler)(error, std::move(*out));
                                    });
                         work.reset();
                         // The spawned coroutine is still unwinding here, with its cancellation
                         // state in `call`: released on a later turn.
                         asio::post(strand, [call] {});
                       }));
  };
  Slot result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
          initiate, asio::use_awaitable, std::move(task));
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

namespace detail {
// The race of with_timeout, compiled once: Asio's awaitable operators cost seconds of compile
// time per result type, so every with_timeout races a Task<void> that stores its result.
// True when `op` finished in time.
Task<bool> race_timer(Task<void> op, std::chrono::steady_clock::duration limit);

template <class T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Races `op` against a timer; nullopt when the time ran out (the operation is cancelled).
template <class T, class Rep, class Period>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::duration<Rep, Period> limit) {
  std::optional<T> out;
  // The race waits for both of its sides to end, so `out` outlives its writer.
  Task<void> writer = detail::store_result(std::move(op), out);
  const bool done = co_await detail::race_timer(
      std::move(writer), std::chrono::ceil<std::chrono::steady_clock::duration>(limit));
  if (!done) co_return std::nullopt;
  co_return out;
}
// void form: true when `op` finished in time.
template <class Rep, class Period>
Task<bool> with_timeout(Task<void> op, std::chrono::duration<Rep, Period> limit) {
  return detail::race_timer(std::move(op),
                            std::chrono::ceil<std::chrono::steady_clock::duration>(limit));
}

template <class Rep, class Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// For a context about to be shut down while objects of its own live on (its queued work is destroyed
// to let go of what that work holds): wakes of its waiters are skipped from now on, since the
// shutdown leaves its channels unable to take them. Returns once wakes under way have ended.
void mark_context_teardown(asio::execution_context& context);

namespace detail {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Whether a context was marked by mark_context_teardown. A wake holds it shared, so marking waits
// for wakes under way and the context's shutdown never meets a channel a wake is still touching.
struct TeardownGate {
  std::shared_mutex mutex;
  bool torn_down = false;  // under mutex
};
TeardownGate& teardown_gate(const asio::any_io_executor& ex);

// A waiter parked on a one-slot channel of its own context.
struct Parked {
  std::shared_ptr<WakeChannel> channel;
  TeardownGate* gate = nullptr;

  Parked() = default;
  explicit Parked(const asio::any_io_executor& ex)
      : channel(std::make_shared<WakeChannel>(ex, 1)), gate(&teardown_gate(ex)) {}

  // Asio 1.81's channel service, when its context shuts down, drops a parked receiver but
  // leaves the channel marked as having one, and a later send completes a null operation. What
  // that shutdown destroys (coroutine frames, the objects they own) still wakes channels of the
  // same context, so those are left alone once the context is marked.
  void wake() const {
    std::shared_lock lock(gate->mutex);
    if (!gate->torn_down) channel->try_send(boost::system::error_code{});
  }
};

// Waiters parked on one-slot channels; owners hold their own mutex around every call.
class WaiterList {
 public:
  std::shared_ptr<WakeChannel> add(const asio::any_io_executor& ex) {
    waiters_.emplace_back(ex);
    return waiters_.back().channel;
  }
  void remove(const std::shared_ptr<WakeChannel>& ch) {
    std::erase_if(waiters_, [&](const Parked& w) { return w.channel == ch; });
  }
  void wake_all() {
    for (auto& w : waiters_) w.wake();
    waiters_.clear();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Parked> waiters_;
};

// Parks on `ch`; on cancellation the channel is removed from `list` while unwinding.
Task<void> park(std::shared_ptr<std::mutex> mutex, WaiterList* list,
                std::shared_ptr<WakeChannel> ch);

}  // namespace detail

// A one-way cancellation flag shared by copies of the token.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancel() has been called (at once if it already was).
  Task<void> cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Wakes tasks. notify_one stores one permit when nobody waits; notify_waiters wakes only the
// current waiters. A wait that is one side of a race and loses it passes a single wake (or the
// permit) on. A race of three is a race of two nested in another: a wake the inner race took is
// dropped when the outer one is decided by its third side at the same turn, which no wait can see.
class Notify {
 public:
  Notify();
  void notify_one();
  void notify_waiters();
  Task<void> notified();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Holds the latest value; waiters wake on every change. Copies share the same value.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  void send(T value) {
    std::lock_guard lock(*state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
  }
  // Closing wakes every waiter; later changed() calls return nullopt once caught up.
  void close() {
    std::lock_guard lock(*state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }
  T get() const {
    std::lock_guard lock(*state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(*state_->mutex);
    return state_->version;
  }
  // Waits for a version newer than `seen`, updates `seen` and returns the value then current.
  Task<std::optional<T>> changed(std::uint64_t& seen) const {
    auto state = state_;
    for (;;) {
      std::shared_ptr<detail::WakeChannel> ch;
      {
        std::lock_guard lock(*state->mutex);
        if (state->version != seen) {
          seen = state->version;
          co_return state->value;
        }
        if (state->closed) co_return std::nullopt;
        ch = state->waiters.add(co_await asio::this_coro::executor);
      }
      co_await detail::park(state->mutex, &state->waiters, ch);
    }
  }
  // Waits until `pred(value)` holds and returns that value (nullopt if closed first).
  template <class Pred>
  Task<std::optional<T>> wait_for(Pred pred) const {
    std::uint64_t seen = ~std::uint64_t{0};
    for (;;) {
      auto v = co_await changed(seen);
      if (!v) co_return std::nullopt;
      if (pred(*v)) co_return v;
    }
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    detail::WaiterList waiters;
  };
  std::shared_ptr<State> state_;
};

enum class RecvStatus { ok, lagged, closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;    // set when ok
  std::uint64_t missed = 0;  // set when lagged: items this receiver lost
};

// Bounded multi-consumer broadcast. A receiver that falls more than `capacity` items behind
// loses the oldest ones and is told how many on its next recv().
template <class T>
class Broadcast {
  struct State {
    State(std::size_t cap, std::size_t byte_cap, std::size_t (*w)(const T&))
        : capacity(cap == 0 ? 1 : cap), byte_capacity(byte_cap), weight(w) {}
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::size_t capacity;
    std::size_t byte_capacity;           // 0: items are only counted
    std::size_t (*weight)(const T&);     // bytes an item holds, with byte_capacity
    std::size_t bytes = 0;               // summed weight of items
    std::deque<T> items;
    std::uint64_t head_seq = 0;  // sequence number of items.front()
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    bool closed = false;
    detail::WaiterList waiters;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        next_ = o.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Nothing available now: nullopt.
    std::optional<Received<T>> try_recv() {
      std::lock_guard lock(*state_->mutex);
      return take_locked();
    }
    Task<Received<T>> recv() {
      auto state = state_;
      for (;;) {
        std::shared_ptr<detail::WakeChannel> ch;
        {
          std::lock_guard lock(*state->mutex);
          if (auto r = take_locked()) co_return std::move(*r);
          ch = state->waiters.add(co_await asio::this_coro::executor);
        }
        co_await detail::park(state->mutex, &state->waiters, ch);
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}
    void release() {
      if (!state_) return;
      // The last hold on the state (its mutex with it) may be this one: it goes after the unlock.
      const std::shared_ptr<State> state = std::move(state_);
      std::lock_guard lock(*state->mutex);
      --state->receivers;
    }
    std::optional<Received<T>> take_locked() {
      State& s = *state_;
      if (next_ < s.head_seq) {
        Received<T> r{RecvStatus::lagged, std::nullopt, s.head_seq - next_};
        next_ = s.head_seq;
        return r;
      }
      if (next_ < s.next_seq) {
        Received<T> r{RecvStatus::ok, s.items[next_ - s.head_seq], 0};
        ++next_;
        return r;
      }
      if (s.closed) return Received<T>{RecvStatus::closed, std::nullopt, 0};
      return std::nullopt;
    }
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<State>(capacity, 0, nullptr)) {}
  // Also bounded by what the kept items hold: the oldest go (receivers see them as lost) while
  // their summed `weight` passes `byte_capacity`; the newest item always stays.
  Broadcast(std::size_t capacity, std::size_t byte_capacity, std::size_t (*weight)(const T&))
      : state_(std::make_shared<State>(capacity, weight ? byte_capacity : 0, weight)) {}

  // Returns the number of receivers the value was offered to.
  std::size_t send(T value) {
    std::lock_guard lock(*state_->mutex);
    State& s = *state_;
    if (s.closed) return 0;
    if (s.byte_capacity != 0) s.bytes += s.weight(value);
    s.items.push_back(std::move(value));
    ++s.next_seq;
    const auto over = [&] {
      return s.items.size() > s.capacity ||
             (s.byte_capacity != 0 && s.bytes > s.byte_capacity && s.items.size() > 1);
    };
    while (over()) {
      if (s.byte_capacity != 0) s.bytes -= s.weight(s.items.front());
      s.items.pop_front();
      ++s.head_seq;
    }
    s.waiters.wake_all();
    return s.receivers;
  }
  void close() {
    std::lock_guard lock(*state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }
  // Sees only values sent after this call.
  Receiver subscribe() {
    std::lock_guard lock(*state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(*state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

// Awaitable operators (`||`, `&&`, with_timeout) are only safe when the racing coroutine runs on a
// strand: on a multi-threaded context their branches would otherwise complete on two threads at
// once and race inside Asio's cancellation signals. Spawn such coroutines on a strand.
//
// Runs `task` on a strand of a fresh io_context with `threads` threads (blocking-pool jobs and
// other strands still run in parallel); for program entry points and tests.
// Returns once the task and all work it started (detached tasks, blocking-pool jobs resuming on
// this context) have finished, so nothing outlives the context. Exceptions propagate.
template <class T>
T block_on(Task<T> task, unsigned threads = 2) {
  asio::io_context io(static_cast<int>(threads));
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
void block_on(Task<void> task, unsigned threads = 2);

}  // namespace tarnwick::base
