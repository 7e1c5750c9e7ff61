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
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bool permit = false;
  detail::WaiterList waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(*state_->mutex);
  if (!state_->waiters.wake_one()) state_->permit = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(*state_->mutex);
  state_->waiters.wake_all();
}

Task<void> Notify::notified() {
  auto state = state_;
  std::shared_ptr<detail::WakeChannel> ch;
  {
    std::lock_guard lock(*state->mutex);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
    ch = state->waiters.add(co_await asio::this_coro::executor);
  }
  // A wait given up (cancelled, as the losing side of a race is) after notify_one chose it but
  // before it took the wake would swallow that wake: it goes on to the next waiter, or stays as
  // the permit.
  struct Leave {
    std::shared_ptr<State>& state;
    std::shared_ptr<detail::WakeChannel>& ch;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      std::lock_guard lock(*state->mutex);
      if (state->waiters.contains(ch)) {
        state->waiters.remove(ch);
      } else if (!state->waiters.wake_one()) {
        state->permit = true;
      }
    }
  } leave{state, ch};
  co_await ch->async_receive(asio::use_awaitable);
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
