#pragma once
// Joining concurrent tasks of one coroutine on its own executor (so on its strand): the probes
// here run side by side within one task rather than as spawned tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "base/async.hpp"

namespace tarnwick::engine::detail {

template <class T>
struct Joined {
  std::vector<std::size_t> order;         // indexes in the order the tasks finished
  std::vector<std::optional<T>> results;  // by index; nullopt also for a task that threw
};

// Runs every task to its end.
template <class T>
base::Task<Joined<T>> join_all(std::vector<base::Task<std::optional<T>>> tasks) {
  namespace asio = boost::asio;
  Joined<T> out;
  if (tasks.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, errors, values] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  out.order = std::move(order);
  out.results = std::move(values);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) out.results[i].reset();
  }
  co_return out;
}

// The first result with a value (the other task is cancelled then); when the first to finish has
// none, the other's.
template <class T>
base::Task<std::optional<T>> first_with_value(base::Task<std::optional<T>> a,
                                              base::Task<std::optional<T>> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::deferred),
          asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(
              [](const std::exception_ptr& e, const std::optional<T>& v) {
                return !e && v ? asio::cancellation_type::all : asio::cancellation_type::none;
              },
              asio::deferred);
  if (ea) ra.reset();
  if (eb) rb.reset();
  if (order[0] == 0) co_return ra ? std::move(ra) : std::move(rb);
  co_return rb ? std::move(rb) : std::move(ra);
}

}  // namespace tarnwick::engine::detail
