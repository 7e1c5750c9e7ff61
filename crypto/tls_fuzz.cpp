// libFuzzer target: the key reader of the certificate a peer presents in the handshake.
#include "crypto/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::crypto::fuzz::cert_key_read(data, size);
}
