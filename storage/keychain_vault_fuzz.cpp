// libFuzzer target: the keychain vault's canonical Base64 reader (what the keychain tool prints).
#include "storage/keychain_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::storage::fuzz::keychain_base64(data, size);
}
