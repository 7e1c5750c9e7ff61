// Every benchmark program's main: Google Benchmark's own, then status 1 when a benchmark's
// reported run missed a bound it states or failed (bench/bounds.hpp), naming
// each such benchmark. The shorter runs that size the iteration count do not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bounds.hpp"

namespace {

struct Failures {
  std::vector<std::string> names;
  std::vector<std::string> lines;
};

// The reporter the format flag asks for, noting the reported runs that missed a bound or failed.
template <class Base>
class NotingReporter : public Base {
 public:
  explicit NotingReporter(Failures& failures) : failures_(failures) {}
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    auto& missed = tarnwick::bench::missed_bounds();
    std::lock_guard lock(missed.mutex);
    for (const auto& r : runs) {
      if (r.error_occurred) {
        // A failure (bounds.hpp's fail) rather than a skip for want of something the run needs.
        const bool failed = std::any_of(missed.pending.begin(), missed.pending.end(),
                                        [&](const auto& m) { return m.line == r.error_message; });
        if (failed) {
          failures_.names.push_back(r.benchmark_name());
          failures_.lines.push_back(r.error_message);
        }
        continue;
      }
      const auto it = r.counters.find("bound_missed");
      if (it == r.counters.end() || it->second.value <= 0) continue;
      failures_.names.push_back(r.benchmark_name());
      bool found = false;
      for (const auto& m : missed.pending) {
        if (m.iterations != r.iterations) continue;
        failures_.lines.push_back(m.line);
        found = true;
      }
      if (!found) {
        for (const auto& m : missed.pending) failures_.lines.push_back(m.line);
      }
    }
    missed.pending.clear();
    Base::ReportRuns(runs);
  }

 private:
  Failures& failures_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string_view format = "console";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.rfind("--benchmark_format=", 0) == 0) format = a.substr(a.find('=') + 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Failures failures;
  std::unique_ptr<benchmark::BenchmarkReporter> reporter;
  if (format == "json") {
    reporter = std::make_unique<NotingReporter<benchmark::JSONReporter>>(failures);
  } else if (format == "csv") {
    reporter = std::make_unique<NotingReporter<benchmark::CSVReporter>>(failures);
  } else {
    reporter = std::make_unique<NotingReporter<benchmark::ConsoleReporter>>(failures);
  }
  benchmark::RunSpecifiedBenchmarks(reporter.get());
  benchmark::Shutdown();
  if (failures.names.empty()) return 0;
  std::fprintf(stderr, "bounds missed by:");
  for (const auto& name : failures.names) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  for (const auto& line : failures.lines) std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}
