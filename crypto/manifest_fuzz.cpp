// libFuzzer target: signed hub bootstrap manifests, stored or freshly signed with a known root.
#include "crypto/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::crypto::fuzz::manifest_verify(data, size);
}
