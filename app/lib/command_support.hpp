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
