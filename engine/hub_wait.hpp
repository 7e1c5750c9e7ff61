#pragma once
// A network step of the hub tasks raced against a stop watch (shutdown, or one task's own stop).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <utility>

#include "base/async.hpp"

namespace tarnwick::engine::live {

// `op`'s result, or nothing when `stop` turned true first.
template <class T>
base::Task<std::optional<T>> or_stopped(base::Watch<bool> stop, base::Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || stop.wait_for([](bool v) { return v; }));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace tarnwick::engine::live
