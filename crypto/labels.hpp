#pragma once
// Fixed labels mixed into key derivations, associated data, signatures, hashes and the proof of
// work. Each is constant ASCII of a fixed length, distinct per role, and must be byte-identical
// on every side of an exchange (both peers and the hub): never change a text once released.
#include <string_view>

namespace tarnwick::crypto::labels {

// Hub signaling envelopes, version 1 (access-key keyed).
inline constexpr std::string_view kSignalingV1Salt = "tarnwick-sig-v1-salt";
inline constexpr std::string_view kSignalingV1Info = "tarnwick-signal-v1-key";
inline constexpr std::string_view kSignalingV1Ad = "tw-sig-v1";
// Hub signaling envelopes, version 2 (sealed to the hub's key).
inline constexpr std::string_view kSignalingV2SaltPrefix = "tw-sig-v2-salt/";
inline constexpr std::string_view kSignalingV2C2sInfo = "tw-v2c2s";
inline constexpr std::string_view kSignalingV2S2cInfo = "tw-v2s2c";
inline constexpr std::string_view kSignalingV2RequestAd = "tw-sig-v2-req";
inline constexpr std::string_view kSignalingV2ReplyAd = "tw-sig-v2-rply";

// Hub proof of work.
inline constexpr std::string_view kProofOfWork = "tarnwick-pow-v1";

// Temporary-code slots.
inline constexpr std::string_view kCodeSaltLabel = "tarnwick-code-slot-salt";
inline constexpr std::string_view kCodeHkdfSalt = "tarnwick-code-slot-hkdfsalt";
inline constexpr std::string_view kCodeLookupInfo = "tw-code-lookup-tag-v1";
inline constexpr std::string_view kCodeBundleInfo = "tw-code-bundle-aeadkey-v1";
inline constexpr std::string_view kCodeSpake2Info = "tw-code-spake2pw";
inline constexpr std::string_view kCodeSlotAuthInfo = "tw-code-slot-auth-v1";
inline constexpr std::string_view kCodePunchSeedInfo = "tw-code-punch-seed-v1";
// Unattended slots.
inline constexpr std::string_view kUnattendedSaltLabel = "tarnwick-unattended-slotsalt";
inline constexpr std::string_view kUnattendedHkdfSalt = "tarnwick-unattended-hkdf-v1";
inline constexpr std::string_view kUnattendedLookupInfo = "tarnwick-unattended-lookup-v1";
inline constexpr std::string_view kUnattendedBundleInfo = "tarnwick-unattended-bundle-aead-v1";
inline constexpr std::string_view kUnattendedSpake2Info = "tarnwick-unattended-spake2-v1";
inline constexpr std::string_view kUnattendedSlotAuthInfo = "tarnwick-unattended-slot-auth-v1";
inline constexpr std::string_view kUnattendedPunchSeedInfo = "tarnwick-unattended-punch-seed-v1";
// Direct connections (no hub).
inline constexpr std::string_view kDirectSalt = "tarnwick-direct-conn-hkdf-v1";
inline constexpr std::string_view kDirectInfo = "tw-direct-spk2-v1";
// Signed slot actions (publish, claim, revoke); the hub checks these signatures.
inline constexpr std::string_view kSlotActionLabel = "tarnwick-slot-action:";

// SPAKE2 over Ristretto255.
inline constexpr std::string_view kSpake2PasswordLabel = "tarnwick-spake2-password-v1";
inline constexpr std::string_view kSpake2MLabel = "tarnwick-spake2-ristretto255-M-v1";
inline constexpr std::string_view kSpake2NLabel = "tarnwick-spake2-ristretto255-N-v1";
inline constexpr std::string_view kSpake2KdfSalt = "tarnwick-spake2-salt-v1";
inline constexpr std::string_view kSpake2KdfInfo = "tarnwick-spake2-key-confirm";

// The lengths are part of the wire contract.
static_assert(kSignalingV1Salt.size() == 20);
static_assert(kSignalingV1Info.size() == 22);
static_assert(kSignalingV1Ad.size() == 9);
static_assert(kSignalingV2SaltPrefix.size() == 15);
static_assert(kSignalingV2C2sInfo.size() == 8);
static_assert(kSignalingV2S2cInfo.size() == 8);
static_assert(kSignalingV2RequestAd.size() == 13);
static_assert(kSignalingV2ReplyAd.size() == 14);
static_assert(kProofOfWork.size() == 15);
static_assert(kCodeSaltLabel.size() == 23);
static_assert(kCodeHkdfSalt.size() == 27);
static_assert(kCodeLookupInfo.size() == 21);
static_assert(kCodeBundleInfo.size() == 25);
static_assert(kCodeSpake2Info.size() == 16);
static_assert(kCodeSlotAuthInfo.size() == 20);
static_assert(kCodePunchSeedInfo.size() == 21);
static_assert(kUnattendedSaltLabel.size() == 28);
static_assert(kUnattendedHkdfSalt.size() == 27);
static_assert(kUnattendedLookupInfo.size() == 29);
static_assert(kUnattendedBundleInfo.size() == 34);
static_assert(kUnattendedSpake2Info.size() == 29);
static_assert(kUnattendedSlotAuthInfo.size() == 32);
static_assert(kUnattendedPunchSeedInfo.size() == 33);
static_assert(kDirectSalt.size() == 28);
static_assert(kDirectInfo.size() == 17);
static_assert(kSlotActionLabel.size() == 21);
static_assert(kSpake2PasswordLabel.size() == 27);
static_assert(kSpake2MLabel.size() == 33);
static_assert(kSpake2NLabel.size() == 33);
static_assert(kSpake2KdfSalt.size() == 23);
static_assert(kSpake2KdfInfo.size() == 27);

// ---- Hub code-slot messages (publish, claim, revoke) ----------------------------------------
// Labels of the access-key HMAC over "label:lookup_tag:unix_time" that each request carries.
inline constexpr std::string_view kSlotHmacPublish = "tw-publish-1";
inline constexpr std::string_view kSlotHmacReusablePublish = "tw-reusable-publish-1";
inline constexpr std::string_view kSlotHmacRevoke = "tw-revoke-1";
inline constexpr std::string_view kSlotHmacClaim = "tw-claim-1";
// Action words of the slot signatures (`BlindCodeSecrets::sign_slot_action`).
inline constexpr std::string_view kSlotActionPublish = "publish";
inline constexpr std::string_view kSlotActionRevoke = "revoke";
inline constexpr std::string_view kSlotActionClaim = "claim";

static_assert(kSlotHmacPublish.size() == 12);
static_assert(kSlotHmacReusablePublish.size() == 21);
static_assert(kSlotHmacRevoke.size() == 11);
static_assert(kSlotHmacClaim.size() == 10);
static_assert(kSlotActionPublish.size() == 7);
static_assert(kSlotActionRevoke.size() == 6);
static_assert(kSlotActionClaim.size() == 5);
// ---- end of hub code-slot messages ----------------------------------------------------------

}  // namespace tarnwick::crypto::labels
