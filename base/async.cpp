#include "base/async.hpp"
#include "base/post_blocking.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::base {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {
struct JobsInFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};
// Never destroyed: pool threads may still end jobs while the program's statics go.
JobsInFlight& jobs_in_flight() {
  static auto* jobs = new JobsInFlight;
  return *jobs;
}
}  // namespace

void detail::blocking_job_started() {
  auto& j = jobs_in_flight();
  std::lock_guard lock(j.mutex);
  ++j.count;
}

void detail::blocking_job_ended() {
  auto& j = jobs_in_flight();
  std::lock_guard lock(j.mutex);
  if (--j.count == 0) j.idle.notify_all();
}

void post_blocking(std::function<void()> job) {
  detail::blocking_job_started();
  asio::post(blocking_pool(), [job = std::move(job)] {
    struct Ended {
      ~Ended() { detail::blocking_job_ended(); }
    } ended;
    job();
  });
}

bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit) {
  auto& j = jobs_in_flight();
  std::unique_lock lock(j.mutex);
  return j.idle.wait_for(lock, limit, [&] { return j.count == 0; });
}

namespace {
class TeardownMark : public asio::execution_context::service {
 public:
  using key_type = TeardownMark;
  inline static asio::execution_context::id id;
  explicit TeardownMark(asio::execution_context& context) : service(context) {}
  detail::TeardownGate gate;

 private:
  void shutdown() override {}
};
}  // namespace

void mark_context_teardown(asio::execution_context& context) {
  auto& gate = asio::use_service<TeardownMark>(context).gate;
  std::unique_lock lock(gate.mutex);
  gate.torn_down = true;
}

namespace detail {

TeardownGate& teardown_gate(const asio::any_io_executor& ex) {
  return asio::use_service<TeardownMark>(asio::query(ex, asio::execution::context)).gate;
}

Task<bool> race_timer(Task<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

Task<void> park(std::shared_ptr<std::mutex> mutex, WaiterList* list,
                std::shared_ptr<WakeChannel> ch) {
  struct Unregister {
    std::shared_ptr<std::mutex>& mutex;
    WaiterList* list;
    std::shared_ptr<WakeChannel>& ch;
    ~Unregister() {
      std::lock_guard lock(*mutex);
      list->remove(ch);
    }
  } unregister{mutex, list, ch};
  co_await ch->async_receive(asio::use_awaitable);
}

}  // namespace detail

struct CancellationToken::State {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bool cancelled = false;
  detail::WaiterList waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(*state_->mutex);
  state_->cancelled = true;
  state_->waiters.wake_all();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(*state_->mutex);
  return state_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  auto state = state_;
  for (;;) {
    std::shared_ptr<detail::WakeChannel> ch;
    {
      std::lock_guard lock(*state->mutex);
      if (state->cancelled) co_return;
      ch = state->waiters.add(co_await asio::this_coro::executor);
    }
    co_await detail::park(state->mutex, &state->waiters, ch);
  }
}

struct Notify::State {
  // How a waiter left the list: what one that will not take its wake owes the others.
  enum class Woken { no, by_one, by_all };
  struct Waiter {
    detail::Parked parked;
    Woken woken = Woken::no;  // under mutex
  };

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bool permit = false;
  std::deque<std::shared_ptr<Waiter>> waiters;  // in the order they began

  // Under mutex.
  void wake_one() {
    if (waiters.empty()) {
      permit = true;
      return;
    }
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->woken = Woken::by_one;
    w->parked.wake();
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(*state_->mutex);
  state_->wake_one();
}

void Notify::notify_waiters() {
  std::lock_guard lock(*state_->mutex);
  for (auto& w : state_->waiters) {
    w->woken = State::Woken::by_all;
    w->parked.wake();
  }
  state_->waiters.clear();
}

Task<void> Notify::notified() {
  auto state = state_;
  const auto ex = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // A caller that goes on past a cancellation of its own would otherwise give every wake away.
  const bool cancelled_before = cancellation.cancelled() != asio::cancellation_type::none;
  auto self = std::make_shared<State::Waiter>();
  {
    std::lock_guard lock(*state->mutex);
    if (state->permit) {
      state->permit = false;
      // A wait nobody can cancel takes the permit at once.
      if (cancelled_before || !cancellation.slot().is_connected()) co_return;
      self->woken = State::Woken::by_one;
    } else {
      self->parked = detail::Parked(ex);
      state->waiters.push_back(self);
    }
  }
  // A wait that ends without taking the wake it was picked for (cancelled before the wake
  // reached it, or after, as the losing side of a race whose result is thrown away) would
  // swallow it: a single wake goes on to the next waiter or stays as the permit. A broadcast's
  // wake goes nowhere: it was for those waiting at the time, and they have it.
  struct Leave {
    std::shared_ptr<State>& state;
    std::shared_ptr<State::Waiter>& self;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      std::lock_guard lock(*state->mutex);
      switch (self->woken) {
        case State::Woken::no:
          std::erase(state->waiters, self);
          break;
        case State::Woken::by_one:
          state->wake_one();
          break;
        case State::Woken::by_all:
          break;
      }
    }
  } leave{state, self};
  if (self->parked.channel) {
    co_await self->parked.channel->async_receive(asio::use_awaitable);
  } else {
    // The permit: a side of a race started after another side has already ended is cancelled
    // only once it has ended too, and its result is dropped. Yielding once lets that
    // cancellation reach it first.
    co_await asio::post(ex, asio::use_awaitable);
  }
  // Cancelled while the wake was on its way: the race that cancelled this wait was decided by
  // another side, and ours would be dropped with this wait's result.
  if (!cancelled_before && cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  leave.taken = true;
}

void block_on(Task<void> task, unsigned threads) {
  asio::io_context io(static_cast<int>(threads));
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tarnwick::base
