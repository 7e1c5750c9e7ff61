// Storage database speed: audit-log appends in WAL mode (goal: at least 20,000 per second) and
// listing 1,000 saved devices.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

void BM_AuditAppend(benchmark::State& state) {
  TempDb t;
  std::int64_t last = 0;
  for (auto _ : state) {
    last = t.db()
               .append_audit_log("session_end", "123456789", "203.0.113.7:28418", "ok",
                                 "session closed by viewer after 42 s (mode=control)")
               .value();
  }
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(state.iterations());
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
  if (n != 1000) state.SkipWithError("wrong device count");
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListThousandDevices)->Unit(benchmark::kMillisecond);

}  // namespace
