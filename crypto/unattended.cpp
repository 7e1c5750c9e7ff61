/*
 * Checks and generates unattended passcodes, and turns them into slot secrets or a stored
 * verifier. Both derivations pass the passcode through validate_unattended_passcode first and hash
 * the trimmed result, so white space around it makes no difference. They differ in the salt: slot
 * secrets need a reproducible one, built from the device id and hub text, while the verifier draws
 * a random one and keeps it beside the hash.
 */
#include "crypto/unattended.hpp"

#include <blake3.h>
#include <sodium.h>

#include "base/hex.hpp"
#include "crypto/codes.hpp"
#include "crypto/labels.hpp"
#include "crypto/util.hpp"

namespace tarnwick::crypto::unattended {
namespace {

auto key_error(std::string message) {
  return std::unexpected(CryptoError::key_generation(std::move(message)));
}

auto weak(std::string reason) { return std::unexpected(CryptoError::weak_passcode(std::move(reason))); }

}  // namespace

base::Result<BlindCodeSecrets, CryptoError> derive_unattended_slot_secrets(
    const protocol::DeviceId& device_id, std::string_view passcode, std::string_view hub_key_text) {
  std::string hub_key(util::trim_unicode_whitespace(hub_key_text));
  // Tested before the passcode, so blank hub text is the error reported even when the passcode is
  // weak too.
  if (hub_key.empty()) return key_error("server public key hex must not be empty");
  for (char& c : hub_key) c = util::ascii_lower(c);
  TW_TRY_ASSIGN(base::Secret checked, validate_unattended_passcode(passcode));

  // Argon2 salt = BLAKE3(label | device id digits | ':' | hub key text)[0..16]
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, labels::kUnattendedSaltLabel.data(),
                       labels::kUnattendedSaltLabel.size());
  blake3_hasher_update(&hasher, device_id.as_str().data(), device_id.as_str().size());
  // Marks where the device id digits end, so digits at the start of the hub text cannot pass for
  // part of the id and give the same salt.
  blake3_hasher_update(&hasher, ":", 1);
  blake3_hasher_update(&hasher, hub_key.data(), hub_key.size());
  base::Blake3Digest salt{};
  blake3_hasher_finalize(&hasher, salt.data(), salt.size());

  // Reads the bytes of checked, so it has to run before checked is moved into the result below.
  TW_TRY_ASSIGN(const base::Secret master,
                e2ee::derive_sync_key(checked.view(), base::ByteView(salt.data(), 16)));
  return e2ee::detail::finish_slot_secrets(
      master,
      {labels::kUnattendedHkdfSalt, labels::kUnattendedLookupInfo, labels::kUnattendedBundleInfo,
       labels::kUnattendedSpake2Info, labels::kUnattendedSlotAuthInfo,
       labels::kUnattendedPunchSeedInfo},
      std::move(checked));
}

base::Secret generate_unattended_passcode() {
  const base::Secret chars = e2ee::detail::generate_from_code_alphabet(16, 32);
  base::Secret out(19);
  // o runs ahead of i by the dashes already written: they go in before characters 4, 8 and 12 and
  // land at output positions 4, 9 and 14, which gives 16 + 3 = 19.
  for (std::size_t i = 0, o = 0; i < chars.size(); ++i) {
    if (i == 4 || i == 8 || i == 12) out.data()[o++] = '-';
    out.data()[o++] = chars.data()[i];
  }
  return out;
}

base::Result<base::Secret, CryptoError> validate_unattended_passcode(std::string_view passcode) {
  const std::string_view trimmed = util::trim_unicode_whitespace(passcode);
  // The byte limit comes first and so bounds the decoding passes below.
  if (trimmed.size() > kPasscodeMaxBytes) {
    return weak("unattended passcode must be at most " + std::to_string(kPasscodeMaxBytes) +
                     " UTF-8 bytes");
  }
  // Text from outside may not be UTF-8 at all; characters cannot be counted then.
  if (!util::is_valid_utf8(trimmed)) return weak("unattended passcode must be valid UTF-8");
  const std::size_t chars = util::count_chars(trimmed);
  if (chars < kPasscodeMinChars) {
    return weak("unattended passcode must be at least " + std::to_string(kPasscodeMinChars) +
                     " characters");
  }
  if (chars > kPasscodeMaxChars) {
    return weak("unattended passcode must be at most " + std::to_string(kPasscodeMaxChars) +
                     " characters");
  }
  // Has a value here, because the text is valid UTF-8 and not empty by now. Comparing code points
  // rather than bytes also catches a repeated multi-byte character.
  const auto first = util::decode_utf8(trimmed, 0);
  bool all_same = true;
  for (std::size_t pos = 0; pos < trimmed.size() && all_same;) {
    const auto c = util::decode_utf8(trimmed, pos);
    all_same = c->value == first->value;
    pos += c->length;
  }
  if (all_same)
    return weak("unattended passcode must not consist of a single repeated character");
  return base::Secret(trimmed);
}

base::Result<std::string, CryptoError> hash_unattended_passcode_verifier(
    std::string_view passcode) {
  TW_TRY_ASSIGN(const base::Secret checked, validate_unattended_passcode(passcode));
  util::ensure_sodium();
  std::array<std::uint8_t, 16> salt{};
  randombytes_buf(salt.data(), salt.size());
  TW_TRY_ASSIGN(const base::Secret hash, e2ee::derive_sync_key(checked.view(), salt));
  return "argon2id$v1$" + base::to_hex(salt) + "$" + base::to_hex(hash.view());
}

}  // namespace tarnwick::crypto::unattended
