#include "engine/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/async.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;

namespace {
// An io_context whose queued handlers can be destroyed while the object stays, so a stopped
// engine lets go of the coroutines (and the engine handles they hold) at once.
class OwnContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_queued() {
    base::mark_context_teardown(*this);
    asio::execution_context::shutdown();
  }
};
}  // namespace

struct EngineRuntime::State {
  explicit State(std::size_t threads) : context(static_cast<int>(threads)) {}
  ~State() {
    // A blocking job raced away by an engine operation still holds this context as its work and
    // posts its result here when it ends: the context must outlive that.
    (void)base::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  OwnContext context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  std::mutex mutex;
  std::vector<std::thread> threads;  // under mutex
  std::atomic<bool> stopped{false};
};

std::size_t EngineRuntime::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

std::shared_ptr<EngineRuntime> EngineRuntime::start(std::size_t threads) {
  return std::shared_ptr<EngineRuntime>(new EngineRuntime(std::max<std::size_t>(threads, 1)));
}

EngineRuntime::EngineRuntime(std::size_t threads) : state_(std::make_shared<State>(threads)) {
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread holds the state: when the runtime is stopped from one of its own threads, the
    // last thread to leave destroys the context, never one still running it.
    state_->threads.emplace_back([state = state_] {
      ::pthread_setname_np(::pthread_self(), "tw-engine");
      state->context.run();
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->work.reset();
    state_->context.stop();
    threads.swap(state_->threads);
  }
  if (threads.empty()) return;
  if (running_in_this_thread()) {
    for (auto& t : threads) t.detach();
    return;
  }
  for (auto& t : threads) t.join();
  state_->context.drop_queued();
}

}  // namespace tarnwick::engine
