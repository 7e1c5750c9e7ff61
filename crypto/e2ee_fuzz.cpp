// libFuzzer target: the envelope, sealed-form and Base64 bundle openers, the SPAKE2 peer message
// and the credential text readers. Every
// failure must be the documented error kind; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/e2ee.hpp"
#include "crypto/spake2.hpp"
#include "crypto/unattended.hpp"

namespace {

using tarnwick::base::ByteView;
using tarnwick::crypto::CryptoError;

template <class R>
void expect_aead_or_value(const R& r) {
  if (!r && r.error().kind() != CryptoError::Kind::Aead) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::crypto;
  static const std::array<std::uint8_t, 32> kKey{7};
  static const auto v1 = SignalingEnvelopeCipher::create("fuzz-access-key");
  static const SignalingV2ReplyKey reply_key(tarnwick::base::Secret(ByteView(kKey)), {});
  static const E2eeCipher cipher(kKey);
  static const BlindCodeSecrets slot = [] {
    BlindCodeSecrets s;
    s.signal_aead_key = tarnwick::base::Secret(ByteView(kKey));
    return s;
  }();

  const ByteView input(data, size);
  expect_aead_or_value(v1->open(input));
  expect_aead_or_value(reply_key.open_reply(input));
  expect_aead_or_value(cipher.decrypt(input, input.first(size / 2)));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)e2ee::validate_ephemeral_password(text);
  if (auto code = e2ee::normalize_ephemeral_code_strict(text); code && code->size() != 8) {
    std::abort();
  }
  (void)e2ee::seal_signaling_envelope_v2({}, text);
  (void)unattended::validate_unattended_passcode(text);
  expect_aead_or_value(slot.decrypt_signal_bundle(text));
  auto spake = Spake2State::start(size % 2 == 0, input, input, input);
  if (auto r = std::move(spake.state).finish(input);
      !r && r.error().kind() != CryptoError::Kind::Spake2) {
    std::abort();
  }
  return 0;
}
