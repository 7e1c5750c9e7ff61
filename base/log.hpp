#pragma once
// Logging on spdlog. The level filter comes from SPDLOG_LEVEL (e.g. "info" or
// "warn,tarnwick_daemon=debug"); otherwise from the program's default filter of the same syntax.
// Lines carry structured fields as key=value after the message.
#include <spdlog/spdlog.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::base {

struct LogField {
  std::string_view key;
  std::string value;

  LogField(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
  requires std::is_arithmetic_v<T> LogField(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
};

enum class LogStream { standard_output, standard_error };

// Points every logger at `stream` and applies SPDLOG_LEVEL, or `default_filter` when that variable
// is unset, empty or does not parse. Safe to call more than once.
void init_logging(std::string_view default_filter,
                  LogStream stream = LogStream::standard_output);
// True when every entry of the filter names a known level.
bool log_filter_parses(std::string_view filter);
// Applies a filter text ("info", "warn,name=debug"); unknown levels are ignored.
void apply_log_filter(std::string_view filter);
// Named logger sharing the process sink (created on first use).
std::shared_ptr<spdlog::logger> logger(const std::string& name);
// "message key=value key2="quoted value"".
std::string format_fields(std::string_view message, std::initializer_list<LogField> fields);

inline void log_event(const std::string& logger_name, spdlog::level::level_enum level,
                      std::string_view message, std::initializer_list<LogField> fields = {}) {
  auto l = logger(logger_name);
  if (l->should_log(level)) l->log(level, "{}", format_fields(message, fields));
}

}  // namespace tarnwick::base
