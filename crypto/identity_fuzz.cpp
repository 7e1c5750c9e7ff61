// libFuzzer target: the PKCS#8 reader. Any input gives a key pair consistent with its own
// document, or a KeyGeneration error; never a crash.
#include "crypto/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::crypto::fuzz::pkcs8_read(data, size);
}
