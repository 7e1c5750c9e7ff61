#pragma once
// A network step of the hub tasks raced against a stop watch (shutdown, or one task's own stop),
// and the receive loop of the hub tasks that read the shared socket's channels.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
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

// Hands every item of `rx` to `handle` (awaited before the next) until `stop` turns true or the
// channel ends; lost items of a lagging receiver are skipped.
template <class Receiver, class Handle>
base::Task<void> for_each_until_shutdown(base::Watch<bool> stop, Receiver rx, Handle handle) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::uint64_t seen = stop.version();
  for (;;) {
    if (stop.get()) co_return;
    auto r = co_await (stop.changed(seen) || rx.recv());
    if (r.index() == 0) {
      const auto& value = std::get<0>(r);
      if (!value || *value) co_return;
      continue;
    }
    auto got = std::move(std::get<1>(r));
    if (got.status == base::RecvStatus::closed) co_return;
    if (got.status == base::RecvStatus::ok && got.value) co_await handle(*got.value);
  }
}

}  // namespace tarnwick::engine::live
