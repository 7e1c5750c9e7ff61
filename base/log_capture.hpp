#pragma once
// A test's view of what a named logger wrote while it lived. The text is read under the sink's
// own lock: engine threads may still be logging while a test looks.
#include <spdlog/common.h>

#include <memory>
#include <optional>
#include <string>

namespace tarnwick::base::testing {

class LogCapture {
 public:
  // Attach before the threads that log to `logger` start (and let it go after they end): spdlog
  // does not lock a logger's list of sinks. `level`, when given, holds for the capture's life.
  explicit LogCapture(std::string logger,
                      std::optional<spdlog::level::level_enum> level = std::nullopt);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::string text() const;

 private:
  class Sink;
  std::string logger_;
  std::shared_ptr<Sink> sink_;
  std::optional<spdlog::level::level_enum> previous_;
};

}  // namespace tarnwick::base::testing
