// Storage database speed: audit-log appends in WAL mode (bound: at least 20,000 per second of the
// thread's CPU time, as Google Benchmark's items_per_second counts it; 50 in the brief CI run, a
// Debug build timing the fresh database's first append alone) and listing 1,000 saved devices.
// A missed bound fails the run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bounds.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::storage::DeviceRecord;
using tarnwick::storage::StorageDb;

class TempDb {
 public:
  TempDb() {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    db_ = StorageDb::open(dir_ / "tarnwick.db").value();
  }
  ~TempDb() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StorageDb& db() { return *db_; }

 private:
  fs::path dir_;
  std::shared_ptr<StorageDb> db_;
};

double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_AuditAppend(benchmark::State& state) {
  TempDb t;
  std::int64_t last = 0;
  const double cpu0 = thread_cpu_s();
  for (auto _ : state) {
    last = t.db()
               .append_audit_log("session_end", "123456789", "203.0.113.7:28418", "ok",
                                 "session closed by viewer after 42 s (mode=control)")
               .value();
  }
  const double secs = thread_cpu_s() - cpu0;
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(state.iterations());
  tarnwick::bench::at_least(state, "appends_per_s",
                            secs > 0 ? static_cast<double>(state.iterations()) / secs : 0,
                            tarnwick::bench::limit_for(20000, 50));
}
BENCHMARK(BM_AuditAppend)->Unit(benchmark::kMicrosecond);

void BM_ListThousandDevices(benchmark::State& state) {
  TempDb t;
  for (int i = 0; i < 1000; ++i) {
    DeviceRecord r;
    r.id = tarnwick::base::Uuid::random_v4();
    r.name = "device-" + std::to_string(i);
    r.device_id = std::to_string(100000000 + i);
    r.group_name = "我的设备";
    r.is_favorite = i % 7 == 0;
    r.direct_addr = "192.0.2." + std::to_string(i % 250) + ":28418";
    r.last_rtt_ms = 12.5f;
    r.last_seen_at = tarnwick::base::utc_now();
    r.updated_at = tarnwick::base::utc_now();
    t.db().upsert_device(r).value();
  }
  std::size_t n = 0;
  for (auto _ : state) n = t.db().list_devices().value().size();
  if (n != 1000) tarnwick::bench::fail(state, "wrong device count");
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListThousandDevices)->Unit(benchmark::kMillisecond);

}  // namespace
