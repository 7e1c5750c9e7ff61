// The bounds a benchmark states, checked: each check sets its figure as a counter and, when the
// figure misses, is printed and counted (counter `bound_missed`), so that the program ends with
// status 1 once every benchmark has run, naming the benchmarks that missed (bench_main.cpp). A
// bound that a loaded 2-core machine cannot keep in the brief CI run (TW_BENCH_QUICK) gives that
// run a looser limit of its own, which is what the quick run still guarantees.
//
// TW_BENCH_BOUND_SCALE (default 1) multiplies every upper limit and divides every lower one:
// 0.001 makes every stated figure miss, to show that a missed bound fails the run.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stats.hpp"

namespace tarnwick::bench {

inline double bound_scale() {
  const char* v = std::getenv("TW_BENCH_BOUND_SCALE");
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  return end != v && s >= 0 ? s : 1.0;
}

// Google Benchmark runs a benchmark a few times with growing iteration counts before the run it
// reports; a bound is judged on the reported run alone (bench_main.cpp), so a miss waits here,
// tagged with its run's iteration count, until the reporter sees which run counted.
struct MissedBounds {
  struct Miss {
    benchmark::IterationCount iterations;
    std::string line;
  };
  std::mutex mutex;
  std::vector<Miss> pending;
};
inline MissedBounds& missed_bounds() {
  static MissedBounds m;
  return m;
}

inline void record_miss(benchmark::State& state, std::string line) {
  state.counters["bound_missed"] = state.counters["bound_missed"].value + 1;
  std::fprintf(stderr, "bound missed: %s\n", line.c_str());
  std::lock_guard lock(missed_bounds().mutex);
  missed_bounds().pending.push_back({state.max_iterations, std::move(line)});
}

// The limit of this run: `quick` in the brief CI run, `full` otherwise.
inline double limit_for(double full, double quick) { return quick_run() ? quick : full; }

// `value` at most `limit`; the figure becomes the counter `name`.
inline bool at_most(benchmark::State& state, std::string_view name, double value, double limit) {
  state.counters[std::string(name)] = value;
  const double scaled = limit * bound_scale();
  if (value <= scaled) return true;
  record_miss(state, fmt::format("{} = {:.4g}, at most {:.4g}", name, value, scaled));
  return false;
}

// `value` at least `limit`; the figure becomes the counter `name`.
inline bool at_least(benchmark::State& state, std::string_view name, double value, double limit) {
  state.counters[std::string(name)] = value;
  const double scale = bound_scale();
  const double scaled = scale > 0 ? limit / scale : std::numeric_limits<double>::infinity();
  if (value >= scaled) return true;
  record_miss(state, fmt::format("{} = {:.4g}, at least {:.4g}", name, value, scaled));
  return false;
}

// A condition the benchmark promises (a viewer admitted, no byte lost): 1 or 0 as the counter
// `name`. The scale does not move it.
inline bool holds(benchmark::State& state, std::string_view name, bool ok) {
  state.counters[std::string(name)] = ok ? 1 : 0;
  if (!ok) record_miss(state, fmt::format("{} does not hold", name));
  return ok;
}

// A failure that leaves no figure to report (the host lost an event, a transfer broke off): the
// benchmark's error, and the run fails.
inline void fail(benchmark::State& state, const std::string& why) {
  record_miss(state, why);
  state.SkipWithError(why.c_str());
}

}  // namespace tarnwick::bench
