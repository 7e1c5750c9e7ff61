// Small pieces the command bodies share.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/lib/dispatcher.hpp"
#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwick::app {

// What an escaped exception says, for an error reply; `unknown` for one that is no
// std::exception.
inline std::string exception_text(std::exception_ptr e,
                                  std::string_view unknown = "unknown failure") {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return std::string(unknown);
}

}  // namespace tarnwick::app
