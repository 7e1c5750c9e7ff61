// Summary figures of timed samples shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarnwick::bench {

// The sample at fraction `p` (0.5 is the median) of the sorted samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// TW_BENCH_QUICK=1 (CI's run of every benchmark once): benchmarks whose iterations are long
// shorten them, so the run shows that each still works, not how fast.
inline bool quick_run() {
  const char* v = std::getenv("TW_BENCH_QUICK");
  return v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
}

// A benchmark's fixed iteration count, cut to two in such a run.
inline int iterations(int n) { return quick_run() ? std::min(n, 2) : n; }

}  // namespace tarnwick::bench
