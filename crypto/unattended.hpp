#pragma once
// Unattended access: the passcode rules, its generator and stored verifier, and the slot secrets
// derived from a device id and its passcode.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/error.hpp"
#include "protocol/types.hpp"

namespace tarnwick::crypto::unattended {

inline constexpr std::size_t kPasscodeMinChars = 8;
inline constexpr std::size_t kPasscodeMaxChars = 256;
inline constexpr std::size_t kPasscodeMaxBytes = 1024;

// Slot secrets of a device id and its passcode at one hub. `hub_key_text` is bound into the Argon2
// salt after trimming and ASCII lower-casing and is not otherwise checked: any text that names the
// hub works, as long as host and viewer pass the same one. (Callers currently disagree on whether
// that is the hub's public key or its blind-slot realm; settle it there, not here.)
// Blank text: KeyGeneration "server public key hex must not be empty", checked before the passcode.
// One Argon2id run: call it on the blocking pool.
base::Result<BlindCodeSecrets, CryptoError> derive_unattended_slot_secrets(
    const protocol::DeviceId& device_id, std::string_view passcode, std::string_view hub_key_text);

// Four groups of four characters of the code alphabet joined by '-' (19 characters).
base::Secret generate_unattended_passcode();

// The trimmed passcode, or KeyGeneration with the rule it breaks.
base::Result<base::Secret, CryptoError> validate_unattended_passcode(std::string_view passcode);

// "argon2id$v1$<salt hex>$<hash hex>" (109 characters) with a fresh random salt. One Argon2id run.
base::Result<std::string, CryptoError> hash_unattended_passcode_verifier(std::string_view passcode);

}  // namespace tarnwick::crypto::unattended
