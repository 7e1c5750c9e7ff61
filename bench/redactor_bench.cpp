// The redactor runs on every audit record. RE2 keeps it linear even on hostile input such as many
// PEM begin lines without an end line; a quadratic regression would show as a growing time/byte.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/security.hpp"

namespace {

std::string unterminated_pem_lines(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "-----BEGIN RSA PRIVATE KEY-----\n";
  text.resize(size);
  return text;
}

std::string ordinary_audit_message(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += "session accepted peer=3f2a9c01 path=relay_quic mode=control token=abc123; ";
  }
  text.resize(size);
  return text;
}

void BM_RedactUnterminatedPem(benchmark::State& state) {
  const std::string text = unterminated_pem_lines(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::crypto::SecretRedactor::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactUnterminatedPem)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void BM_RedactAuditMessage4K(benchmark::State& state) {
  const std::string text = ordinary_audit_message(4096);
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::crypto::SecretRedactor::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_RedactAuditMessage4K);

}  // namespace
