// libFuzzer target: the envelope, sealed-form and Base64 bundle openers (with a known-key mode
// that reaches past authentication), the SPAKE2 peer message and the credential text readers.
#include "crypto/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::crypto::fuzz::envelope_open(data, size);
}
