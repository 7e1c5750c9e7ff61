#pragma once
// Tests run coroutines to their end from the test's own thread. The spawn and the wait are
// compiled once (base_testing.cpp): co_spawn with use_future and a time limit cost about 0.4 s
// of compile time per result type in every unit that instantiated them itself.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>

#include "base/async.hpp"

namespace tarnwick::base::testing {

// Runs `task` on a new strand of `ex` (awaitable operators need one on a multi-threaded context)
// and waits for it; false when `limit` passed first, the task then cancelled and ended.
// Exceptions of the task are rethrown here.
bool run_void(const boost::asio::any_io_executor& ex, Task<void> task,
              std::chrono::milliseconds limit);

// The same with a result; nullopt when `limit` passed first.
template <class T>
std::optional<T> run(const boost::asio::any_io_executor& ex, Task<T> task,
                     std::chrono::milliseconds limit) {
  std::optional<T> out;
  if (!run_void(ex, detail::store_result(std::move(task), out), limit)) return std::nullopt;
  return out;
}

}  // namespace tarnwick::base::testing
