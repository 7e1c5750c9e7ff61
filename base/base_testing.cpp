/*
 * Runs a coroutine under a time limit and waits for it.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing.hpp"

namespace tarnwick::base::testing {

bool run_void(const boost::asio::any_io_executor& ex, Task<void> task,
              std::chrono::milliseconds limit) {
  // get() blocks this thread, so another must run ex; exceptions from the coroutine surface here.
  return boost::asio::co_spawn(boost::asio::make_strand(ex), with_timeout(std::move(task), limit),
                               boost::asio::use_future)
      .get();
}

}  // namespace tarnwick::base::testing
