#include "engine/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "transport/quic/quic.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;

namespace {
// An io_context whose queued handlers can be destroyed while the object stays, so a stopped
// engine lets go of the coroutines (and the engine handles they hold) at once.
class OwnContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_queued() {
    if (dropped_.exchange(true)) return;
    // Not while a QUIC endpoint's thread may still post into a strand being torn down.
    transport::quic::stop_endpoint_threads(*this);
    base::mark_context_teardown(*this);
    asio::execution_context::shutdown();
  }

 private:
  std::atomic<bool> dropped_{false};
};

// A stopped engine's context is kept, emptied, for the rest of the process: a program may still
// hold what the engine gave it (a connection, a session) and release it later, and their strands,
// timers and sockets reach into the context's services as they go. One per engine started.
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<OwnContext>> g_retired;  // under g_retired_mutex
}  // namespace


struct EngineRuntime::State {
  explicit State(std::size_t threads)
      : owned(std::make_unique<OwnContext>(static_cast<int>(threads))), context(*owned) {}
  ~State() {
    // A blocking job raced away by an engine operation still holds this context as its work and
    // posts its result here when it ends: the context must outlive that.
    (void)base::wait_for_blocking_jobs(std::chrono::seconds(5));
    work.reset();
    // Stopped from one of its own threads, the last of them ends here with the work still queued.
    context.drop_queued();
    std::lock_guard lock(g_retired_mutex);
    g_retired.push_back(std::move(owned));
  }
  std::unique_ptr<OwnContext> owned;
  OwnContext& context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  std::mutex mutex;
  std::vector<std::thread> threads;  // under mutex
  std::size_t running = 0;           // threads still in run(); under mutex
  bool let_go = false;               // stopped from one of the threads; under mutex
  bool ended = false;                // no thread runs and, if joined, the queues are empty
  std::condition_variable ended_cv;  // with mutex
  std::atomic<bool> stopped{false};

  void note_thread_out() {
    {
      std::lock_guard lock(mutex);
      if (--running == 0 && let_go) ended = true;
    }
    ended_cv.notify_all();
  }
  void wait_ended() {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [this] { return ended; });
  }
};

std::size_t EngineRuntime::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

std::shared_ptr<EngineRuntime> EngineRuntime::start(std::size_t threads) {
  return std::shared_ptr<EngineRuntime>(new EngineRuntime(std::max<std::size_t>(threads, 1)));
}

EngineRuntime::EngineRuntime(std::size_t threads) : state_(std::make_shared<State>(threads)) {
  std::lock_guard lock(state_->mutex);
  state_->running = threads;
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread holds the state: when the runtime is stopped from one of its own threads, the
    // last thread to leave destroys the context, never one still running it.
    state_->threads.emplace_back([state = state_] {
      ::pthread_setname_np(::pthread_self(), "tw-engine");
      state->context.run();
      state->note_thread_out();
    });
  }
}

EngineRuntime::~EngineRuntime() { stop(); }

asio::any_io_executor EngineRuntime::executor() const { return state_->context.get_executor(); }

bool EngineRuntime::running_in_this_thread() const {
  return state_->context.get_executor().running_in_this_thread();
}

bool EngineRuntime::is_own_strand(const asio::any_io_executor& ex) const {
  const auto* ctx = &state_->context;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return &s->get_inner_executor().context() == ctx;
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return &s->get_inner_executor().context() == ctx;
  }
  return false;
}

bool EngineRuntime::stopped() const { return state_->stopped.load(); }

void EngineRuntime::stop() {
  const bool inside = running_in_this_thread();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->work.reset();
    state_->context.stop();
    threads.swap(state_->threads);
    if (inside && !threads.empty()) state_->let_go = true;
  }
  // A thread cannot wait for itself (nor for a caller that is joining it).
  if (inside) {
    for (auto& t : threads) t.detach();
    return;
  }
  if (threads.empty()) {
    // Another caller took the threads and is joining them, or they were let go from inside: a
    // caller that returned before they are out could destroy what they still post into.
    state_->wait_ended();
    return;
  }
  for (auto& t : threads) t.join();
  // A blocking job's result is posted here: it must have arrived before the queues are emptied.
  (void)base::wait_for_blocking_jobs(std::chrono::seconds(5));
  state_->context.drop_queued();
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  state_->ended_cv.notify_all();
}

void EngineRuntime::wait_stopped() const {
  if (running_in_this_thread()) return;
  state_->wait_ended();
}

}  // namespace tarnwick::engine
