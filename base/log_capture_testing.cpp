/*
 * A capture adds its own sink to the named logger and takes it out on destruction; messages that
 * pass the logger's level in between are formatted into one string.
 */
#include "base/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "base/log.hpp"

namespace tarnwick::base::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy never contains half a
    // line.
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;  // under mutex_
};

LogCapture::LogCapture(std::string logger, std::optional<spdlog::level::level_enum> level)
    : logger_(std::move(logger)), sink_(std::make_shared<Sink>()) {
  auto l = base::logger(logger_);
  if (level) {
    previous_ = l->level();
    l->set_level(*level);
  }
  l->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto l = base::logger(logger_);
  // Compares pointers, so the logger's other sinks stay.
  std::erase(l->sinks(), sink_);
  if (previous_) l->set_level(*previous_);
}

std::string LogCapture::text() const { return sink_->text(); }

}  // namespace tarnwick::base::testing
