/*
 * Exercises the passcode rules, the generator, the verifier and the slot derivation through their
 * public functions. The derivation tests compare two calls that agree or differ in one input
 * instead of using fixed digests, so they pin which inputs matter and not the derived bytes. Error
 * texts are pinned exactly, including which one wins when several rules are broken.
 */
#include "crypto/unattended.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace tarnwick::crypto::unattended {
namespace {

const protocol::DeviceId kDevice = protocol::DeviceId::from_text("210592933");
const protocol::DeviceId kOtherDevice = protocol::DeviceId::from_text("785628869");
const std::string kHubKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(UnattendedPasscode, Generation) {
  // The output is random, so a single draw would show little about its layout and alphabet.
  for (int i = 0; i < 200; ++i) {
    const base::Secret p = generate_unattended_passcode();
    const std::string_view s = p.str();
    ASSERT_EQ(s.size(), 19u);
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j == 4 || j == 9 || j == 14) {
        ASSERT_EQ(s[j], '-');
      } else {
        ASSERT_NE(e2ee::kCodeAlphabet.find(s[j]), std::string_view::npos) << s;
      }
    }
    auto checked = validate_unattended_passcode(s);
    ASSERT_TRUE(checked) << s;
    // Validation must hand a generated passcode back unchanged; otherwise the text shown to a user
    // and the text that gets hashed would differ.
    EXPECT_EQ(checked->str(), s);
  }
}

TEST(UnattendedPasscode, Rules) {
  // Reported as what it is: no key was generated or parsed.
  const std::string prefix = "unattended passcode must ";
  struct Case {
    std::string input;
    std::string result;  // the trimmed passcode, or the error text after the prefix
    bool ok;
  };
  // The two-byte character repeated 7 times is 14 bytes but 7 characters, so it is too short;
  // repeated 257 times it is 514 bytes and fails on characters, before the repetition rule is
  // reached. The four-byte one repeated 300 times is 1200 bytes, so the byte limit answers first;
  // 255 of them plus a different one meet both limits exactly, 256 characters and 1024 bytes. The
  // literal with \xff is split because the hex escape would otherwise swallow the following e and
  // f.
  const Case cases[] = {
      {"  abcdefgh \t", "abcdefgh", true},
      {"abcdefg", "be at least 8 characters", false},
      {repeat("\xC3\xA9", 7), "be at least 8 characters", false},
      {"aaaaaaaa", "not consist of a single repeated character", false},
      {repeat("\xC3\xA9", 9), "not consist of a single repeated character", false},
      {std::string(256, 'a') + "b", "be at most 256 characters", false},
      {std::string(255, 'a') + "b", std::string(255, 'a') + "b", true},
      {repeat("\xC3\xA9", 257), "be at most 256 characters", false},
      {repeat("\xF0\x9F\x98\x80", 300), "be at most 1024 UTF-8 bytes", false},
      {repeat("\xF0\x9F\x98\x80", 255) + "\xF0\x9F\x98\x81", "", true},  // exactly 1024 bytes
      {"abcd\xff"
       "efgh",
       "be valid UTF-8", false},
      {"pass word", "pass word", true},
  };
  for (const auto& c : cases) {
    auto r = validate_unattended_passcode(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      // An empty result stands for the input itself, which spares the 1024-byte case from being
      // written twice.
      EXPECT_EQ(r->str(), c.result.empty() ? c.input : c.result);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), prefix + c.result);
    }
  }
}

TEST(UnattendedSlot, Derivation) {
  auto base_secrets = derive_unattended_slot_secrets(kDevice, "  correct-horse-1 ", kHubKey);
  ASSERT_TRUE(base_secrets) << base_secrets.error().message();
  EXPECT_EQ(base_secrets->code.str(), "correct-horse-1");
  // Rebuilding the key pair from the seed has to give the public key text stored next to it.
  auto slot_key =
      IdentityKeypair::from_ed25519_seed(KeyView32(base_secrets->slot_auth_seed.data(), 32));
  ASSERT_TRUE(slot_key);
  EXPECT_EQ(slot_key->public_key_hex(), base_secrets->slot_public_key_hex);

  // Hub key text is compared trimmed and case-insensitively.
  std::string upper = kHubKey;
  // std::toupper is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto same = derive_unattended_slot_secrets(kDevice, "correct-horse-1", " " + upper + "\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->lookup_tag, base_secrets->lookup_tag);
  EXPECT_EQ(same->spake2_password.str(), base_secrets->spake2_password.str());
  EXPECT_EQ(same->punch_seed, base_secrets->punch_seed);

  // Each of these changes one input against base_secrets: first the device, then the hub text.
  auto other_device = derive_unattended_slot_secrets(kOtherDevice, "correct-horse-1", kHubKey);
  auto other_hub = derive_unattended_slot_secrets(kDevice, "correct-horse-1", "another-hub");
  ASSERT_TRUE(other_device && other_hub);
  EXPECT_NE(other_device->lookup_tag, base_secrets->lookup_tag);
  EXPECT_NE(other_hub->lookup_tag, base_secrets->lookup_tag);
  EXPECT_NE(other_hub->lookup_tag, other_device->lookup_tag);
  EXPECT_NE(other_device->spake2_password.str(), base_secrets->spake2_password.str());

  // A temporary-code slot with the same texts is a different slot (different labels).
  auto code_slot =
      e2ee::derive_blind_code_secrets_with_password("ABCD2345", "correct-horse-1", kHubKey);
  ASSERT_TRUE(code_slot);
  EXPECT_NE(code_slot->lookup_tag, base_secrets->lookup_tag);
  EXPECT_NE(code_slot->punch_seed, base_secrets->punch_seed);
  EXPECT_NE(other_device->punch_seed, base_secrets->punch_seed);
}

TEST(UnattendedSlot, CheckOrder) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    // The first passcode has 5 characters and would fail by itself, so getting the hub key error
    // for it proves the order of the checks.
    for (const char* passcode : {"short", "correct-horse-1"}) {
      auto r = derive_unattended_slot_secrets(kDevice, passcode, blank);
      ASSERT_FALSE(r);
      // message() includes the text of the error kind here, while detail() below is compared
      // without such a prefix.
      EXPECT_EQ(r.error().message(),
                "key generation or parsing failed: server public key hex must not be empty");
    }
  }
  auto r = derive_unattended_slot_secrets(kDevice, "short", kHubKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "unattended passcode must be at least 8 characters");
}

TEST(UnattendedPasscode, Verifier) {
  auto a = hash_unattended_passcode_verifier(" correct-horse-1 ");
  auto b = hash_unattended_passcode_verifier("correct-horse-1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 109u);
  ASSERT_TRUE(a->starts_with("argon2id$v1$"));
  // The prefix takes 12 characters and the 16 salt bytes take 32 in hex, so the separator is at 12
  // + 32 = 44 and the hash starts at 45.
  EXPECT_EQ((*a)[44], '$');
  EXPECT_NE(*a, *b);  // fresh salt
  // The hash is Argon2id of the trimmed passcode under the stated salt.
  const auto salt = base::from_hex(a->substr(12, 32));
  ASSERT_TRUE(salt);
  auto hash = e2ee::derive_sync_key(base::as_bytes("correct-horse-1"), *salt);
  ASSERT_TRUE(hash);
  EXPECT_EQ(a->substr(45), base::to_hex(hash->view()));

  // A passcode that breaks a rule yields the validation error instead of a verifier.
  auto bad = hash_unattended_passcode_verifier("aaaaaaaa");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(),
            "unattended passcode must not consist of a single repeated character");
}

}  // namespace
}  // namespace tarnwick::crypto::unattended
