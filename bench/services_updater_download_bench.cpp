// Package download speed of the updater: a package served by the loopback test server over HTTP
// and over HTTPS (a root made at run time), streamed, hashed, written and renamed by
// download_and_verify_update_with_cancel, against `curl -s -o` of the same URL followed by
// `sha256sum` of the file, in the same run. The ratio is ours / (curl + sha256sum); the goal is
// at most 1 (we hash while we stream). A second benchmark re-verifies the staged file against
// `sha256sum` of it (goal: ratio at most 1). TW_BENCH_FILE_MIB sets the size (default 200).
// The goals are bounds, with a tenth more for the noise of one run (1.1); in the brief CI run (a
// Debug build, a few MiB, a busy machine) 5. A missed bound or a failed download fails the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bounds.hpp"
#include "services/updater_download.hpp"
#include "bench/stats.hpp"
#include "tests/support/http_script_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::services::updater;
using Clock = std::chrono::steady_clock;

std::uint64_t package_mib() {
  if (const char* env = std::getenv("TW_BENCH_FILE_MIB")) return std::strtoull(env, nullptr, 10);
  return 200;
}

double seconds_of(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string make_package(std::uint64_t mib) {
  std::string s(mib << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string s;
  for (auto b : d) s += fmt::format("{:02x}", b);
  return s;
}

void BM_DownloadVsCurlPlusSha256sum(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  test_support::TempDir dir;
  const std::uint64_t mib = package_mib();
  const std::string body = make_package(mib);
  Sha256 h;
  h.update(body);
  const std::string digest = hex(h.finish());
  const std::string reply = test_support::http_response(200, {}, body);
  std::optional<test_support::ScriptedHttpServer::Tls> tls;
  const fs::path root_pem = dir / "root.pem";
  if (https) {
    auto pki = test_support::make_test_pki();
    test_support::write_text(root_pem, pki.root_pem);
    testing::set_root_ca_file(root_pem);
    tls = test_support::ScriptedHttpServer::Tls{pki.server_cert_pem, pki.server_key_pem};
  }
  test_support::ScriptedHttpServer server(
      [&reply](std::size_t, const std::string&) {
        return test_support::HttpScript{test_support::send_bytes(reply)};
      },
      tls);
  UpdateEvaluation e;
  e.state = UpdateStateKind::update_available;
  e.feed_url = server.origin() + "/latest.json";
  e.latest_version = "0.9.0";
  e.download_url = server.origin() + "/pkg.zip";
  e.sha256 = digest;
  e.size = body.size();
  const fs::path curl_out = dir / "curl.bin";
  const std::string curl = "curl -s " + (https ? "--cacert '" + root_pem.string() + "' " : std::string()) +
                           "-o '" + curl_out.string() + "' '" + *e.download_url + "'";
  double ours_s = 0, curl_s = 0, sum_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = base::block_on(download_and_verify_update_with_cancel(e, {}, dir / "stage", {}, {}));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ours_s += s;
    const double c = seconds_of(curl);
    const double sum = seconds_of("sha256sum '" + curl_out.string() + "' > /dev/null");
    if (!a || c < 0 || sum < 0) {
      tarnwick::bench::fail(state, a ? "curl or sha256sum failed" : a.error().message());
      break;
    }
    curl_s += c;
    sum_s += sum;
  }
  if (https) testing::set_root_ca_file({});
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["package_MiB"] = static_cast<double>(mib);
  state.counters["ours_ms"] = 1e3 * ours_s / n;
  state.counters["curl_ms"] = 1e3 * curl_s / n;
  state.counters["sha256sum_ms"] = 1e3 * sum_s / n;
  tarnwick::bench::at_most(state, "ratio_vs_curl_plus_sha256sum", ours_s / (curl_s + sum_s),
                           tarnwick::bench::limit_for(1.1, 5));
}
BENCHMARK(BM_DownloadVsCurlPlusSha256sum)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(tarnwick::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

void BM_VerifyOnDiskVsSha256sum(benchmark::State& state) {
  test_support::TempDir dir;
  const std::string body = make_package(package_mib());
  const fs::path file = dir / "pkg.zip";
  test_support::write_text(file, body);
  Sha256 h;
  h.update(body);
  const std::string digest = hex(h.finish());
  double ours_s = 0, sum_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = verify_artifact_on_disk(file, digest, body.size()).has_value();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ours_s += s;
    const double sum = seconds_of("sha256sum '" + file.string() + "' > /dev/null");
    if (!ok || sum < 0) {
      tarnwick::bench::fail(state, "verification or sha256sum failed");
      break;
    }
    sum_s += sum;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1e3 * ours_s / n;
  state.counters["sha256sum_ms"] = 1e3 * sum_s / n;
  tarnwick::bench::at_most(state, "ratio_vs_sha256sum", ours_s / sum_s,
                           tarnwick::bench::limit_for(1.1, 5));
}
BENCHMARK(BM_VerifyOnDiskVsSha256sum)->UseManualTime()->Iterations(tarnwick::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
