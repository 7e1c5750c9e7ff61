// Cost of the two slow-by-design or per-connection crypto steps: one Argon2id derivation (the
// memory-hard floor of every slot derivation) and a complete SPAKE2 exchange with confirmation.
#include <benchmark/benchmark.h>

#include <string>

#include "base/bytes.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/spake2.hpp"

namespace {

using namespace tarnwick;

void BM_Argon2idDerivation(benchmark::State& state) {
  // Salt and input are fixed and built outside the loop, so each iteration times the same
  // derivation and nothing else.
  const base::Bytes salt(16, 0x42);
  const std::string input = "AB2CD3EF";
  for (auto _ : state) {
    auto key = crypto::e2ee::derive_sync_key(base::as_bytes(input), salt);
    if (!key) state.SkipWithError("derive_sync_key failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

void BM_Spake2Exchange(benchmark::State& state) {
  const base::Bytes viewer_key(32, 0xa1);
  const base::Bytes host_key(32, 0xb2);
  const std::string password(64, 'c');
  for (auto _ : state) {
    // Both sides take the same password and the two keys in the same order, viewer first; only the
    // flag tells the roles apart, false for the viewer and true for the host.
    auto viewer = crypto::Spake2State::start(false, base::as_bytes(password), viewer_key, host_key);
    auto host = crypto::Spake2State::start(true, base::as_bytes(password), viewer_key, host_key);
    // Each side finishes with the other's message, so both starts must come first. The state is
    // moved from here and cannot be finished again.
    auto v = std::move(viewer.state).finish(host.message);
    auto h = std::move(host.state).finish(viewer.message);
    // The null tests come first because the confirmation checks dereference both results.
    if (!v || !h || !v->verify_peer_confirmation(h->confirmation) ||
        !h->verify_peer_confirmation(v->confirmation)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(v->session_key.data());
  }
}
BENCHMARK(BM_Spake2Exchange)->Unit(benchmark::kMicrosecond);

}  // namespace
