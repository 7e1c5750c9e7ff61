/*
 * Exercises the encryption layer from the bare cipher upwards: sealed byte strings, version 1
 * envelopes keyed by an access key, version 2 envelopes sealed to a hub's public key, and secrets
 * derived from a temporary code and password. The usual pattern is to seal a message, open it
 * again, then change one input and expect a refusal. Where the hub is the other party, helpers in
 * test_support::hub open the request, seal the reply or verify the signature. The refusals tested
 * here carry one error kind whatever the cause, which a shared helper checks.
 */
#include "crypto/e2ee.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>

#include "base/hex.hpp"
#include "tests/support/hub_crypto.hpp"

namespace tarnwick::crypto {
namespace {

using base::Bytes;

// Dereferences the parse result without a check, so it is meant for literals known to be valid
// hex.
Bytes hex(std::string_view text) { return *base::from_hex(text); }

// The ASSERT must come first because error() is read next. It returns from this helper only, so
// the calling test carries on after a failure.
void expect_aead(const base::Result<Bytes, CryptoError>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CryptoError::Kind::Aead);
}

// Each call draws a new key, so two calls in one test give two unrelated ciphers.
std::array<std::uint8_t, 32> random_key() {
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// RFC 8439 section 2.8.2, laid out as nonce | ciphertext | tag.
TEST(E2eeCipher, Rfc8439Vector) {
  // Key, nonce, associated data and text must all stay as the RFC gives them, since the tag
  // depends on every one.
  const auto key =
      *base::from_hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The adjacent literals join into one string: 12 nonce bytes, 114 ciphertext bytes and a 16-byte
  // tag, 142 bytes in all.
  const Bytes sealed = hex(
      "070000004041424344454647"
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  const E2eeCipher cipher(key);
  auto opened = cipher.decrypt(sealed, hex("50515253c0c1c2c3c4c5c6c7"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::as_chars(*opened), plaintext);
  // The tag also covers the associated data, so leaving it out fails even with the right key and
  // untouched bytes.
  expect_aead(cipher.decrypt(sealed, {}));
}

TEST(E2eeCipher, SealedFormAndTampering) {
  const E2eeCipher cipher(random_key());
  const auto ad = base::as_bytes("ad");

  auto empty = cipher.encrypt({}, ad);
  ASSERT_TRUE(empty);
  // An empty message still costs the 12-byte nonce and the 16-byte tag, 28 bytes together.
  EXPECT_EQ(empty->size(), 28u);
  auto opened_empty = cipher.decrypt(*empty, ad);
  ASSERT_TRUE(opened_empty);
  EXPECT_TRUE(opened_empty->empty());

  const auto msg = base::as_bytes("secret message");
  auto a = cipher.encrypt(msg, ad);
  auto b = cipher.encrypt(msg, ad);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), msg.size() + 28);
  EXPECT_NE(*a, *b);  // fresh nonce

  // With 27 bytes there is no room for a nonce and a tag, so this input and the empty one below
  // must be refused on length before any slice is taken.
  expect_aead(cipher.decrypt(Bytes(a->begin(), a->begin() + 27), ad));
  expect_aead(cipher.decrypt({}, ad));
  // The associated data is compared byte for byte: one letter in another case is enough to fail.
  expect_aead(cipher.decrypt(*a, base::as_bytes("aD")));
  expect_aead(E2eeCipher(random_key()).decrypt(*a, ad));
  // One flipped bit anywhere: nonce, ciphertext or tag.
  for (std::size_t bit = 0; bit < a->size() * 8; ++bit) {
    // A new copy for each round keeps exactly one bit wrong at a time. The message has 14 bytes,
    // so the sealed form has 42 and the loop runs 336 times; bit 13, for example, is mask 0x20 in
    // byte 1.
    Bytes t = *a;
    t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_aead(cipher.decrypt(t, ad));
  }
}

TEST(SignalingEnvelopeV1, KeyNormalisationAndFraming) {
  const auto msg = base::as_bytes("{\"kind\":\"ping\"}");
  // Sealing with a padded, mixed-case key and opening with the plain lower-case one shows that the
  // key is trimmed and lower-cased before use.
  auto sealed = e2ee::seal_signaling_envelope(msg, "  My-Hub-KEY\t");
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)[0], 0x01);
  // The overhead is one version byte on top of the cipher's 28, so this 15-byte message gives 44
  // bytes.
  EXPECT_EQ(sealed->size(), msg.size() + 29);
  auto opened = e2ee::open_signaling_envelope(*sealed, "my-hub-key");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(msg.begin(), msg.end()));
  // ... but the HMAC proof takes the key as given.
  EXPECT_NE(e2ee::compute_access_key_hmac("  My-Hub-KEY\t", msg),
            e2ee::compute_access_key_hmac("my-hub-key", msg));

  expect_aead(e2ee::open_signaling_envelope(*sealed, "other-key"));
  // The envelope was sealed without a context, so naming one on opening must fail although the
  // access key is right.
  expect_aead(e2ee::open_signaling_envelope(*sealed, "my-hub-key", base::as_bytes("ctx")));
  Bytes v2_byte = *sealed;
  // Only the version byte changes here; the key and the sealed part stay valid, yet the version 1
  // opener must refuse it.
  v2_byte[0] = 0x02;
  expect_aead(e2ee::open_signaling_envelope(v2_byte, "my-hub-key"));
  // 28 bytes is one short of the smallest possible envelope.
  expect_aead(
      e2ee::open_signaling_envelope(Bytes(sealed->begin(), sealed->begin() + 28), "my-hub-key"));

  // Empty plaintext: 29 bytes, and it opens.
  auto cipher = SignalingEnvelopeCipher::create("k", base::as_bytes("ctx"));
  ASSERT_TRUE(cipher);
  // A non-blank access key is enough to make this false, even though the context is public.
  EXPECT_FALSE(cipher->keyed_by_public_inputs());
  auto tiny = cipher->seal({});
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->size(), 29u);
  auto tiny_open = cipher->open(*tiny);
  ASSERT_TRUE(tiny_open);
  EXPECT_TRUE(tiny_open->empty());
}

TEST(SignalingEnvelopeV1, EmptyAccessKeyAndContext) {
  // A blank access key is accepted and equals the empty one; the key then follows from public
  // inputs, which the cipher reports.
  auto blank = SignalingEnvelopeCipher::create(" \t ");
  auto empty = SignalingEnvelopeCipher::create("");
  ASSERT_TRUE(blank && empty);
  EXPECT_TRUE(blank->keyed_by_public_inputs());
  auto sealed = blank->seal(base::as_bytes("x"));
  ASSERT_TRUE(sealed);
  // Sealed under the blank key and opened under the empty one, which works only if both lead to
  // the same envelope key.
  EXPECT_TRUE(empty->open(*sealed));
  // No context and an empty context are the same.
  auto with_empty_ctx = SignalingEnvelopeCipher::create("", base::ByteView{});
  ASSERT_TRUE(with_empty_ctx);
  EXPECT_TRUE(with_empty_ctx->open(*sealed));
  // A context still separates envelopes when the access key is empty.
  expect_aead(SignalingEnvelopeCipher::create("", base::as_bytes("c"))->open(*sealed));
}

TEST(AccessKeyHmac, KnownValue) {
  // The well-known HMAC-SHA256 example for this key and sentence, written as lower-case hex.
  EXPECT_EQ(e2ee::compute_access_key_hmac(
                "key", base::as_bytes("The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // An empty key and message are accepted too; 32 bytes of digest make 64 hex digits.
  EXPECT_EQ(e2ee::compute_access_key_hmac("", {}).size(), 64u);
}

// Gives each test its own freshly generated hub identity. GoogleTest skips the test body when
// SetUp fails fatally, so the bodies can use hub_ without checking it.
class SignalingEnvelopeV2 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = IdentityKeypair::generate();
    ASSERT_TRUE(kp);
    hub_.emplace(std::move(*kp));
  }
  // Optional because generating a keypair can fail and only happens in SetUp; it is empty until
  // then.
  std::optional<IdentityKeypair> hub_;
};

TEST_F(SignalingEnvelopeV2, ClientToHubAndBack) {
  const auto request = base::as_bytes("{\"kind\":\"register\"}");
  const auto context = base::as_bytes("node-7");
  auto sealed = e2ee::seal_signaling_envelope_v2(request, hub_->public_key_hex(), context);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->envelope[0], 0x02);
  // The overhead of 61 is the version byte, 32 bytes that differ for each envelope, and 28 for
  // nonce and tag. The 19-byte request gives 80 bytes.
  EXPECT_EQ(sealed->envelope.size(), request.size() + 61);
  // The hash covers the whole envelope as sent, version byte included, not the plaintext.
  EXPECT_EQ(sealed->reply_key.request_hash(), base::blake3(sealed->envelope));

  auto opened = test_support::hub::open_signaling_envelope_v2(sealed->envelope, *hub_, context);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, Bytes(request.begin(), request.end()));
  // Both ends must arrive at the same hub-to-client key without it being sent; the reply below
  // depends on this.
  EXPECT_EQ(base::to_hex(opened->s2c_key.view()), base::to_hex(sealed->reply_key.s2c_key()));
  // The hub needs the same context.
  EXPECT_FALSE(test_support::hub::open_signaling_envelope_v2(sealed->envelope, *hub_, {}));

  const auto answer = base::as_bytes("{\"kind\":\"registered\"}");
  auto reply = test_support::hub::seal_signaling_reply_v2(*opened, answer);
  ASSERT_TRUE(reply);
  // Opening does not use up the reply key: the same object is cloned and used again below.
  auto got = sealed->reply_key.open_reply(*reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(answer.begin(), answer.end()));
  auto cloned = sealed->reply_key.clone();
  EXPECT_TRUE(cloned.open_reply(*reply));

  Bytes v1_byte = *reply;
  // A reply carries a version byte as well, and the version 1 value is refused here although the
  // rest is intact.
  v1_byte[0] = 0x01;
  expect_aead(sealed->reply_key.open_reply(v1_byte));
  expect_aead(sealed->reply_key.open_reply(Bytes(reply->begin(), reply->begin() + 28)));
  Bytes flipped = *reply;
  flipped.back() ^= 1;
  expect_aead(sealed->reply_key.open_reply(flipped));
}

TEST_F(SignalingEnvelopeV2, ReplyOpensOnlyForItsOwnRequest) {
  const auto msg = base::as_bytes("same");
  auto first = e2ee::seal_signaling_envelope_v2(msg, hub_->public_key_hex());
  auto second = e2ee::seal_signaling_envelope_v2(msg, hub_->public_key_hex());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->envelope, second->envelope);
  // Bytes 1 to 32, just after the version byte, must differ between two envelopes of the same text
  // to the same hub. Repeating them would mean the per-envelope key material was reused.
  EXPECT_NE(Bytes(first->envelope.begin() + 1, first->envelope.begin() + 33),
            Bytes(second->envelope.begin() + 1, second->envelope.begin() + 33));
  auto opened = test_support::hub::open_signaling_envelope_v2(first->envelope, *hub_);
  ASSERT_TRUE(opened);
  auto reply = test_support::hub::seal_signaling_reply_v2(*opened, base::as_bytes("ok"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(first->reply_key.open_reply(*reply));
  // Same hub and same plaintext, but the reply was sealed for the first request, so the second
  // request's key must not open it.
  expect_aead(second->reply_key.open_reply(*reply));

  // Empty plaintext: 61 bytes; a tampered envelope does not open at the hub.
  auto empty = e2ee::seal_signaling_envelope_v2({}, hub_->public_key_hex());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->envelope.size(), 61u);
  EXPECT_TRUE(test_support::hub::open_signaling_envelope_v2(empty->envelope, *hub_));
  Bytes tampered = first->envelope;
  // Byte 5 lies within the 32 per-envelope bytes, so this damages the key material rather than the
  // ciphertext.
  tampered[5] ^= 0x40;
  EXPECT_FALSE(test_support::hub::open_signaling_envelope_v2(tampered, *hub_));
}

TEST_F(SignalingEnvelopeV2, HubKeyText) {
  const std::string pk = hub_->public_key_hex();
  std::string upper = pk;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding blanks and upper-case digits are accepted, and the result must still open with the
  // hub's own key.
  auto ok = e2ee::seal_signaling_envelope_v2(base::as_bytes("x"), "  " + upper + "\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(test_support::hub::open_signaling_envelope_v2(ok->envelope, *hub_));

  struct Case {
    std::string key;
    std::string error;
  };
  const std::string length_error = "v2 envelope requires 64-hex Ed25519 server public key";
  // Ordered by how far each key gets. The first three have 63, 65 and 0 characters; 64 times 'g'
  // has the right length but is not hex. The last two parse as little-endian y coordinates: y = 1
  // is the identity point, which has small order, and y = 2 is not on the curve.
  const Case cases[] = {
      {pk.substr(1), length_error},
      {pk + "0", length_error},
      {"", length_error},
      {std::string(64, 'g'), "invalid hex pubkey"},
      {"01" + std::string(62, '0'), "rejected small-order Ed25519 public key"},
      {"02" + std::string(62, '0'), "invalid Ed25519 public key point"},
  };
  for (const auto& c : cases) {
    auto r = e2ee::seal_signaling_envelope_v2(base::as_bytes("x"), c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::KeyGeneration);
    // detail() is the bare text; message() would put the prefix for the kind in front.
    EXPECT_EQ(r.error().detail(), c.error) << c.key;
  }
}

// --- Code slots
// -----------------------------------------------------------------------------------

class CodeSlot : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests only read the shared secrets, so their
  // order does not matter.
  static void SetUpTestSuite() {
    auto s = e2ee::derive_blind_code_secrets_with_password("AB2CD3EF", "pass", "hub.example");
    ASSERT_TRUE(s) << s.error().message();
    secrets_ = new BlindCodeSecrets(std::move(*s));
  }
  static void TearDownTestSuite() {
    // The suite owns the object through a raw static pointer, so it is freed here; the reset to
    // null leaves no dangling pointer behind.
    delete secrets_;
    secrets_ = nullptr;
  }
  static BlindCodeSecrets* secrets_;
};
BlindCodeSecrets* CodeSlot::secrets_ = nullptr;

// True only for exactly n characters, all digits or lower-case a to f; upper-case hex is refused
// because the texts are compared as strings.
bool is_lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(CodeSlot, DerivedFields) {
  const BlindCodeSecrets& s = *secrets_;
  EXPECT_EQ(s.code.str(), "AB2CD3EF");
  EXPECT_TRUE(is_lower_hex(s.spake2_password.str(), 64));
  EXPECT_TRUE(is_lower_hex(s.slot_public_key_hex, 64));
  EXPECT_EQ(s.lookup_tag_hex(), base::to_hex(s.lookup_tag));
  // Rebuilding the keypair from the seed shows that the stored public key belongs to it, which the
  // signature tests rely on.
  auto slot_key = IdentityKeypair::from_ed25519_seed(KeyView32(s.slot_auth_seed.data(), 32));
  ASSERT_TRUE(slot_key);
  EXPECT_EQ(slot_key->public_key_hex(), s.slot_public_key_hex);
  // The four keys and the punch seed come from distinct expansions.
  const std::set<std::string> keys{
      base::to_hex(s.lookup_tag), base::to_hex(s.signal_aead_key.view()),
      std::string(s.spake2_password.str()), base::to_hex(s.slot_auth_seed.view()),
      base::to_hex(s.punch_seed)};
  // A set drops duplicates, so the size is 5 only when all five values differ. The password is
  // already hex text; the others are encoded to match it.
  EXPECT_EQ(keys.size(), 5u);
  // The inner parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_NE(s.punch_seed, (std::array<std::uint8_t, 32>{}));
}

TEST_F(CodeSlot, EquivalentInputsGiveTheSameSecrets) {
  // Case, the hyphen and the blank in the code, blanks around the password, and case and blanks in
  // the realm must all be normalised away before derivation.
  auto typed =
      e2ee::derive_blind_code_secrets_with_password("ab2c-d3e f", "  pass\t", "  HUB.Example ");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->code.str(), secrets_->code.str());
  EXPECT_EQ(typed->lookup_tag, secrets_->lookup_tag);
  EXPECT_EQ(typed->spake2_password.str(), secrets_->spake2_password.str());
  EXPECT_EQ(typed->slot_public_key_hex, secrets_->slot_public_key_hex);
  EXPECT_EQ(base::to_hex(typed->signal_aead_key.view()),
            base::to_hex(secrets_->signal_aead_key.view()));
  EXPECT_EQ(typed->punch_seed, secrets_->punch_seed);

  struct Variant {
    const char* code;
    const char* password;
    const char* realm;
  };
  // Each variant changes one input: the realm, the case of one password letter, and the last code
  // character. So the password is case-sensitive, while the code and the realm are not.
  for (const Variant& v :
       {Variant{"AB2CD3EF", "pass", "hub.example2"}, Variant{"AB2CD3EF", "Pass", "hub.example"},
        Variant{"AB2CD3EG", "pass", "hub.example"}}) {
    auto other = e2ee::derive_blind_code_secrets_with_password(v.code, v.password, v.realm);
    ASSERT_TRUE(other);
    EXPECT_NE(other->lookup_tag, secrets_->lookup_tag) << v.code << v.password << v.realm;
    EXPECT_NE(other->spake2_password.str(), secrets_->spake2_password.str());
    EXPECT_NE(other->slot_public_key_hex, secrets_->slot_public_key_hex);
    EXPECT_NE(other->punch_seed, secrets_->punch_seed);
  }
}

TEST(CodeSlotDerivation, BadCredentialsFailFirst) {
  // Generic because the two derivations return different result types. It returns an empty string
  // on unexpected success, so error() is never read from a value.
  const auto error_of = [](auto r) {
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(error_of(e2ee::derive_blind_code_secrets_with_password("ABC", "pass", "r")),
            "key generation or parsing failed: temporary code must be exactly 8 alphanumeric "
            "characters");
  EXPECT_EQ(error_of(e2ee::derive_blind_code_secrets_with_password("AB2CD3EF", "abc", "r")),
            "key generation or parsing failed: temporary access password must be at least 4 "
            "characters");
  // The password has five characters, enough for the minimum, so the control character rule is the
  // one that refuses it. A tab inside is not trimmed, unlike one at the end.
  EXPECT_EQ(error_of(e2ee::derive_direct_ephemeral_spake2_secret("AB2CD3EF", "a\tbcd")),
            "key generation or parsing failed: temporary access password cannot contain control "
            "characters");
}

TEST(CodeSlotDerivation, SyncKey) {
  const base::Bytes salt(16, 7);
  auto a = e2ee::derive_sync_key(base::as_bytes("input"), salt);
  auto b = e2ee::derive_sync_key(base::as_bytes("input"), salt);
  // Same input and salt length, different salt bytes: the key must change.
  auto c = e2ee::derive_sync_key(base::as_bytes("input"), base::Bytes(16, 8));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(base::to_hex(a->view()), base::to_hex(b->view()));
  EXPECT_NE(base::to_hex(a->view()), base::to_hex(c->view()));
  // Argon2id v1.3, m = 19456 KiB, t = 2, p = 1: the same as libsodium's own string API derives.
  char stored[crypto_pwhash_STRBYTES];
  // This function picks a random salt, so only the parameter prefix can be compared, not the key.
  // Its memory limit is in bytes, hence 19456 * 1024 for m=19456; the 5 is the length of "input".
  ASSERT_EQ(
      crypto_pwhash_str_alg(stored, "input", 5, 2, 19456 * 1024, crypto_pwhash_ALG_ARGON2ID13), 0);
  EXPECT_TRUE(std::string_view(stored).starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // 15 and 17 are the nearest wrong lengths on either side of 16; a salt is never padded or cut to
  // fit.
  for (std::size_t bad : {0u, 8u, 15u, 17u}) {
    auto r = e2ee::derive_sync_key(base::as_bytes("input"), base::Bytes(bad, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "key generation or parsing failed: argon2 derive: salt must be 16 bytes");
  }
}

TEST_F(CodeSlot, DirectSecret) {
  auto a = e2ee::derive_direct_ephemeral_spake2_secret("AB2CD3EF", "pass");
  // The direct secret normalises code and password as the slot derivation does, so both ends can
  // type them differently.
  auto b = e2ee::derive_direct_ephemeral_spake2_secret("ab2c-d3ef", " pass ");
  auto c = e2ee::derive_direct_ephemeral_spake2_secret("AB2CD3EF", "pass2");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(is_lower_hex(a->str(), 64));
  EXPECT_EQ(a->str(), b->str());
  EXPECT_NE(a->str(), c->str());
  // The same code and password must not give the same secret in the direct and the slot
  // derivation.
  EXPECT_NE(a->str(), secrets_->spake2_password.str());
}

TEST_F(CodeSlot, SlotActionSignatures) {
  const BlindCodeSecrets& s = *secrets_;
  const auto body = base::as_bytes("{\"bundle\":\"...\"}");
  auto sig = s.sign_slot_action("publish", 1700000000, body);
  auto again = s.sign_slot_action("publish", 1700000000, body);
  ASSERT_TRUE(sig && again);
  EXPECT_TRUE(is_lower_hex(*sig, 128));
  // Ed25519 signatures are deterministic, so signing the same fields twice gives the same 128 hex
  // digits.
  EXPECT_EQ(*sig, *again);
  EXPECT_TRUE(test_support::hub::verify_slot_action(s.slot_public_key_hex, "publish",
                                                    s.lookup_tag_hex(), 1700000000, body, *sig));

  base::Bytes changed(body.begin(), body.end());
  // Flips the lowest bit of the fourth byte, turning the 'u' of "bundle" into 't'.
  changed[3] ^= 1;
  auto other_body = s.sign_slot_action("publish", 1700000000, changed);
  auto other_time = s.sign_slot_action("publish", 1700000001, body);
  auto other_action = s.sign_slot_action("claim", 1700000000, body);
  ASSERT_TRUE(other_body && other_time && other_action);
  EXPECT_NE(*other_body, *sig);
  EXPECT_NE(*other_time, *sig);
  EXPECT_NE(*other_action, *sig);
  // The signature made for the original body must not verify for the changed one, so the body is
  // part of what is signed.
  EXPECT_FALSE(test_support::hub::verify_slot_action(
      s.slot_public_key_hex, "publish", s.lookup_tag_hex(), 1700000000, changed, *sig));

  // An action without a body is signed and verified in the same way.
  auto revoke = s.sign_slot_action("revoke", 42, {});
  ASSERT_TRUE(revoke);
  EXPECT_TRUE(test_support::hub::verify_slot_action(s.slot_public_key_hex, "revoke",
                                                    s.lookup_tag_hex(), 42, {}, *revoke));
}

TEST_F(CodeSlot, Bundles) {
  const BlindCodeSecrets& s = *secrets_;
  // The trailing blank counts: it brings the bundle to 36 bytes, which fixes the padding tested
  // below. It must also survive the round trip, since only blanks around the Base64 text are
  // trimmed.
  const auto bundle = base::as_bytes("{\"candidates\":[\"192.0.2.10:28418\"]} ");
  auto text = s.encrypt_signal_bundle(bundle);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size() % 4, 0u);
  EXPECT_EQ(
      text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  for (const std::string& form : {*text, " \n" + *text + "\t "}) {
    auto opened = s.decrypt_signal_bundle(form);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(bundle.begin(), bundle.end()));
  }
  EXPECT_NE(*text, *s.encrypt_signal_bundle(bundle));  // fresh nonce

  // Sealed length 28 + 36 = 64, one more than a multiple of 3: the text ends in "==".
  ASSERT_TRUE(text->ends_with("=="));
  const std::string unpadded = text->substr(0, text->size() - 2);
  std::string inner_blank = *text;
  // The blank falls between two groups of four, where a lenient decoder would skip it; blanks are
  // allowed only at the ends.
  inner_blank.insert(8, " ");
  // The last data character carries 4 unused bits; setting one is a non-canonical encoding.
  std::string non_canonical = *text;
  // The third character from the end is the last one before "==".
  char& last = non_canonical[non_canonical.size() - 3];
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Flips the lowest bit of the character's alphabet index. For example 'Q' is 16 and becomes 17,
  // 'R'; a lenient decoder would return the same bytes for both, giving one bundle two texts.
  last = alphabet[alphabet.find(last) ^ 1];
  // The 40-character prefix is valid Base64 for 30 bytes, longer than the 28-byte minimum, so
  // authentication has to refuse it.
  for (const std::string& bad :
       {unpadded, inner_blank, non_canonical, std::string(), std::string("===="),
        std::string("not base64!"), text->substr(0, 40)}) {
    expect_aead(s.decrypt_signal_bundle(bad));
  }

  // Another slot cannot open it, even with the same bundle key.
  BlindCodeSecrets other;
  other.signal_aead_key = s.signal_aead_key.clone();
  other.lookup_tag = s.lookup_tag;
  // One changed bit in the lookup tag stands for another slot while the key stays equal.
  other.lookup_tag[0] ^= 1;
  expect_aead(other.decrypt_signal_bundle(*text));
}

// Hostile bytes to every opener: a value-less Aead, never a crash.
TEST(Envelopes, RandomInputIsRefused) {
  auto cipher = SignalingEnvelopeCipher::create("k");
  ASSERT_TRUE(cipher);
  const SignalingV2ReplyKey reply_key(base::Secret(base::ByteView(random_key())), {});
  // Lengths 0 to 99 fall on both sides of the 28- and 29-byte minimums.
  for (std::size_t len = 0; len < 100; ++len) {
    Bytes junk(len);
    if (len > 0) randombytes_buf(junk.data(), junk.size());
    // Cycles the first byte through 0, 1 and 2, so some inputs carry the expected version byte and
    // get past that check: length 31 gives 1 and length 32 gives 2. An empty input has no first
    // byte to set.
    if (len > 0) junk[0] = static_cast<std::uint8_t>(len % 3);
    expect_aead(cipher->open(junk));
    expect_aead(reply_key.open_reply(junk));
    expect_aead(E2eeCipher(random_key()).decrypt(junk));
  }
}

}  // namespace
}  // namespace tarnwick::crypto
