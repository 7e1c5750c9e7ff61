// Upload speed of the file-transfer service: a file read in 256 KiB chunks and pushed through
// begin_upload / apply_chunk / finish_upload (write to the hidden temporary file, BLAKE3, rename),
// against the tools doing the same two jobs separately on the same file in the same run: `cp`
// (read + write) plus `b3sum` (read + hash). The ratio is service time / (cp + b3sum) time.
// TW_BENCH_FILE_MIB sets the file size (default 256 MiB, less when the temporary folder lacks
// room for the source and two copies).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/file_transfer.hpp"
#include "bench/stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

std::uint64_t file_mib(const fs::path& dir) {
  if (const char* env = std::getenv("TW_BENCH_FILE_MIB")) return std::strtoull(env, nullptr, 10);
  struct statvfs vfs {};
  std::uint64_t mib = 256;
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    const std::uint64_t free_mib = vfs.f_bavail * vfs.f_frsize >> 20;
    while (mib > 16 && free_mib < 4 * mib) mib /= 2;  // source + upload + cp, with headroom
  }
  return mib;
}

double seconds_of(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-files-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_UploadThroughServiceVsCpPlusB3sum(benchmark::State& state) {
  BenchDir dir;
  const std::uint64_t mib = file_mib(dir.path());
  const std::uint64_t size = mib << 20;
  const fs::path source = dir.path() / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  services::FileTransferService service(std::make_shared<services::BandwidthYieldPacer>(),
                                        services::process_file_identity());
  const fs::path target = dir.path() / "uploaded.bin";
  const fs::path copy = dir.path() / "copied.bin";
  const std::string quoted_source = "'" + source.string() + "'";
  double service_s = 0, cp_s = 0, b3_s = 0, b3_one_s = 0;
  base::Bytes buf(service.chunk_size());

  for (auto _ : state) {
    const base::Uuid id = base::Uuid::random_v4();
    const auto t0 = Clock::now();
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && service.begin_upload(id, target.string(), size, 0, "").has_value();
    for (std::uint64_t at = 0; ok;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      ok = service.apply_chunk(id, at, {buf.data(), static_cast<std::size_t>(n)}).has_value();
      at += static_cast<std::uint64_t>(n);
    }
    if (fd >= 0) ::close(fd);
    ok = ok && service.finish_upload(id).has_value();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    service_s += s;

    const double cp = seconds_of("cp " + quoted_source + " '" + copy.string() + "'");
    const double b3 = seconds_of("b3sum --no-names " + quoted_source + " > /dev/null");
    const double b3_one =
        seconds_of("b3sum --num-threads 1 --no-names " + quoted_source + " > /dev/null");
    if (!ok || cp < 0 || b3 < 0 || b3_one < 0) {
      state.SkipWithError("upload or baseline tool failed");
      break;
    }
    cp_s += cp;
    b3_s += b3;
    b3_one_s += b3_one;
    fs::remove(target);
    fs::remove(copy);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["file_MiB"] = static_cast<double>(mib);
  state.counters["service_ms"] = 1e3 * service_s / n;
  state.counters["cp_ms"] = 1e3 * cp_s / n;
  state.counters["b3sum_ms"] = 1e3 * b3_s / n;
  state.counters["b3sum_1thread_ms"] = 1e3 * b3_one_s / n;
  // Below 1: the service writes and hashes faster than the two tools one after the other.
  state.counters["ratio_vs_cp_plus_b3sum"] = service_s / (cp_s + b3_s);
  state.counters["ratio_vs_cp_plus_b3sum_1thread"] = service_s / (cp_s + b3_one_s);
}
BENCHMARK(BM_UploadThroughServiceVsCpPlusB3sum)
    ->UseManualTime()
    ->Iterations(tarnwick::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace
