// Every benchmark program's main: Google Benchmark's own, then status 1 when a benchmark missed a
// bound it states (bench/bounds.hpp), naming each such benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bounds.hpp"

namespace {

// The reporter the format flag asks for, noting the runs that missed a bound.
template <class Base>
class NotingReporter : public Base {
 public:
  explicit NotingReporter(std::vector<std::string>& names) : names_(names) {}
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("bound_missed");
      if (it != r.counters.end() && it->second.value > 0) names_.push_back(r.benchmark_name());
    }
    Base::ReportRuns(runs);
  }

 private:
  std::vector<std::string>& names_;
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
  std::vector<std::string> missed;
  std::unique_ptr<benchmark::BenchmarkReporter> reporter;
  if (format == "json") {
    reporter = std::make_unique<NotingReporter<benchmark::JSONReporter>>(missed);
  } else if (format == "csv") {
    reporter = std::make_unique<NotingReporter<benchmark::CSVReporter>>(missed);
  } else {
    reporter = std::make_unique<NotingReporter<benchmark::ConsoleReporter>>(missed);
  }
  benchmark::RunSpecifiedBenchmarks(reporter.get());
  benchmark::Shutdown();
  auto& lines = tarnwick::bench::missed_bounds();
  std::lock_guard lock(lines.mutex);
  if (missed.empty() && lines.lines.empty()) return 0;
  std::fprintf(stderr, "bounds missed by:");
  for (const auto& name : missed) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  for (const auto& line : lines.lines) std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}
