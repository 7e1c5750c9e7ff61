// Small pieces the command bodies share.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>

#include "app/lib/dispatcher.hpp"
#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwick::app {

// Engine operations race time limits with awaitable operators: they run on a strand of the
// engine's executor, as every other caller runs them.
template <class T>
base::Task<T> on_engine(std::shared_ptr<engine::LiveRemoteEngine> engine, base::Task<T> op) {
  auto strand = boost::asio::make_strand(engine->executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
}

template <class T>
base::Task<T> on_engine(const CommandContext& ctx, base::Task<T> op) {
  return on_engine(ctx.state->engine, std::move(op));
}

// What an escaped exception says, for an error reply.
inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace tarnwick::app
