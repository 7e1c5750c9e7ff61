#pragma once
// Body of the keychain Base64 fuzz target, shared by the libFuzzer program
// (keychain_vault_fuzz.cpp) and the seeded run in keychain_vault_test.cpp. Property: only
// canonical text decodes (writing the bytes back gives the same text), and every byte string
// survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/keychain_vault.hpp"

namespace tarnwick::storage::fuzz {

inline int keychain_base64(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = keychain::decode_base64(text)) {
    if (keychain::encode_base64(decoded->view()) != text) std::abort();
  }
  auto back = keychain::decode_base64(keychain::encode_base64(base::as_bytes(text)));
  if (!back || back->str() != text) std::abort();
  return 0;
}

}  // namespace tarnwick::storage::fuzz
