/*
 * Hands out named spdlog loggers that share one sink and take their levels from a filter text such
 * as "warn,net=debug". The sink, stream and filter are globals guarded by one mutex. Changing the
 * filter or stream updates the registered loggers, and a logger created later picks up the stored
 * values, so the order of set-up and first use does not matter for levels or destination.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace tarnwick::base {
namespace {

std::mutex g_mutex;
spdlog::sink_ptr g_sink;
std::string g_filter = "info";
LogStream g_stream = LogStream::standard_output;

spdlog::sink_ptr make_sink(LogStream stream) {
  if (stream == LogStream::standard_error) return std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return std::make_shared<spdlog::sinks::stdout_sink_mt>();
}

// The caller must hold g_mutex. The sink is created on first use, so logging works before
// init_logging has run.
spdlog::sink_ptr sink_locked() {
  if (!g_sink) g_sink = make_sink(g_stream);
  return g_sink;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Level for `name` under filter text; the default entry is the one without '='.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view name) {
  // With "warn,net=debug", net gets debug and other names get warn. An entry for the name wins
  // wherever it stands, and among equal entries the last one counts.
  spdlog::level::level_enum global = spdlog::level::info;
  spdlog::level::level_enum specific = spdlog::level::n_levels;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    auto eq = item.find('=');
    std::string level_text(trim(eq == std::string_view::npos ? item : item.substr(eq + 1)));
    auto level = spdlog::level::from_str(level_text);
    // from_str also returns off for names it does not know, so only the literal "off" is taken as
    // such; other unknown levels are skipped.
    if (level == spdlog::level::off && level_text != "off") continue;
    if (eq == std::string_view::npos) {
      global = level;
    } else if (trim(item.substr(0, eq)) == name) {
      specific = level;
    }
  }
  return specific != spdlog::level::n_levels ? specific : global;
}

}  // namespace

void apply_log_filter(std::string_view filter) {
  std::lock_guard lock(g_mutex);
  g_filter = std::string(filter);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(level_for(g_filter, l->name()));
  });
}

// Splits the text as level_for does, but refuses what that function would skip. A trailing comma
// passes, while an empty entry before a comma does not.
bool log_filter_parses(std::string_view filter) {
  if (trim(filter).empty()) return false;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && trim(item.substr(0, eq)).empty()) return false;
    std::string level_text(trim(eq == std::string_view::npos ? item : item.substr(eq + 1)));
    if (spdlog::level::from_str(level_text) == spdlog::level::off && level_text != "off") {
      return false;
    }
  }
  return true;
}

void init_logging(std::string_view default_filter, LogStream stream) {
  {
    // This inner scope must end before apply_log_filter is called, because that locks the same
    // non-recursive mutex.
    std::lock_guard lock(g_mutex);
    if (!g_sink || g_stream != stream) {
      g_stream = stream;
      g_sink = make_sink(stream);
      spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {g_sink}; });
    }
  }
  const char* env = std::getenv("SPDLOG_LEVEL");
  // The environment variable wins over the default only if the whole of it parses.
  const bool usable = env != nullptr && log_filter_parses(env);
  apply_log_filter(usable ? std::string_view(env) : default_filter);
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  std::lock_guard lock(g_mutex);
  // Lookup and registration happen under one lock, so two threads asking for the same new name
  // cannot both register it, which spdlog answers with an exception.
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, sink_locked());
  l->set_level(level_for(g_filter, name));
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  spdlog::register_logger(l);
  return l;
}

std::string format_fields(std::string_view message, std::initializer_list<LogField> fields) {
  std::string out(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    // Quotes keep the key=value pairs separable: the value a b is written as "a b", and an empty
    // one as "". Backslashes are doubled only inside quotes.
    bool quote = f.value.empty() || f.value.find_first_of(" \t\"=") != std::string::npos;
    if (!quote) {
      out += f.value;
      continue;
    }
    out += '"';
    for (char c : f.value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace tarnwick::base
