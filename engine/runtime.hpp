#pragma once
// The threads an engine runs on. The engine's tasks, its QUIC endpoints' threads and every
// operation a program calls run on an io_context of the engine's own, never on the program's
// executor, so stopping the engine can stop and join all of them: once it has, no engine thread
// posts into the program's pools, and a program may join and destroy them at once.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

namespace tarnwick::engine {

class EngineRuntime {
 public:
  // `threads` threads (at least 1) start at once.
  static std::shared_ptr<EngineRuntime> start(std::size_t threads);
  // min(max(2, cores), 4): QUIC endpoints have threads of their own; these run the sessions'
  // control, files, terminals, tunnels and hub work.
  static std::size_t default_threads();

  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;
  ~EngineRuntime();

  boost::asio::any_io_executor executor() const;
  // Whether the calling thread is one of the runtime's.
  bool running_in_this_thread() const;
  // Whether `ex` is a strand of this runtime's context (or the context itself run by one thread).
  bool is_own_strand(const boost::asio::any_io_executor& ex) const;
  bool stopped() const;

  // Stops the threads. Called from outside them it also waits for them to end and destroys what
  // was still queued (the coroutines parked on the engine's timers and sockets), so nothing of the
  // engine runs afterwards, even when another caller's stop() is the one joining them; on one of
  // them the threads are left to end on their own, and the last one out frees the runtime.
  // Idempotent.
  void stop();
  // Off the runtime's threads: returns once a stop() has ended them as stop() would have (blocks
  // until someone calls it). On one of them: returns at once.
  void wait_stopped() const;

 private:
  struct State;
  explicit EngineRuntime(std::size_t threads);
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::engine
