// A short, deterministic run of the crypto fuzz target bodies: valid seeds plus random mutations
// of them. Under the sanitizer build this is the readers' memory-safety check.
#include <gtest/gtest.h>

#include "crypto/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::crypto::fuzz {
namespace {

using Input = test_support::FuzzInput;

// Hands one seed list to both steps, so the inputs kept under the corpus name are those the run
// starts from.
void run(std::string_view corpus, test_support::FuzzTarget target, const std::vector<Input>& seeds,
         int rounds) {
  test_support::keep_seeds(corpus, seeds);
  test_support::run_byte_fuzz(target, seeds, rounds, 4321);
}

// Copies the characters without a terminating zero, so the target sees exactly the text.
Input text(std::string_view s) { return Input(s.begin(), s.end()); }

TEST(FuzzSmoke, EnvelopeOpeners) {
  auto v1 = SignalingEnvelopeCipher::create(kFuzzAccessKey);
  ASSERT_TRUE(v1);
  // Sealed under the fuzz access key, so the seed authenticates wherever that key is used to open
  // it.
  const Input sealed = *v1->seal(base::as_bytes(R"({"kind":"hub_probe","client_nonce":"n"})"));
  Input known = {1, 5};
  const Input plain = text(R"({"kind":"hub_probe"})");
  known.insert(known.end(), plain.begin(), plain.end());
  run("crypto/e2ee_fuzz", envelope_open,
      {sealed, known, Input{3, 0}, text("ABCD-EFGH"), Input(40, 0)}, 5000);
}

TEST(FuzzSmoke, Pkcs8Reader) {
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  const base::ByteView v2 = kp->pkcs8_der();
  // Held in a named local because v1 is a view into it and is read again when the seeds are built.
  const auto v1_doc = kp->pkcs8_v1_der();
  const base::ByteView v1 = v1_doc.view();
  // The parentheses matter: this is 48 bytes of 0x30, the DER SEQUENCE tag, whereas braces would
  // make a two-byte input.
  run("crypto/identity_fuzz", pkcs8_read,
      {Input(v2.begin(), v2.end()), Input(v1.begin(), v1.end()), Input(48, 0x30)}, 3000);
}

TEST(FuzzSmoke, CertificateKeyReader) {
  auto kp = IdentityKeypair::generate();
  ASSERT_TRUE(kp);
  auto cert = tls::generate_ed25519_tls_cert(*kp);
  ASSERT_TRUE(cert);
  const Input der = cert->cert_chain[0];
  // The reader finds our own key in our own certificate.
  auto key = tls::extract_ed25519_pubkey_from_cert_der(der);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, kp->public_key_bytes());
  // Besides the whole certificate, the seeds hold its first 40 bytes and a bare header, 30 82 ff
  // ff, which announces 65535 content bytes that do not follow.
  run("crypto/tls_fuzz", cert_key_read,
      {der, Input(der.begin(), der.begin() + 40), Input{0x30, 0x82, 0xff, 0xff}}, 20000);
}

TEST(FuzzSmoke, SignedManifests) {
  const std::string payload =
      R"({"schema_version":1,"seq":3,"issued_at":"2023-01-01T00:00:00Z",)"
      R"("expires_at":"2030-01-01T00:00:00Z","cluster_pubkey_hex":")" +
      std::string(64, 'a') +
      R"(","previous_cluster_pubkey_hex":null,"realm_id":null,"nodes":[{"id":"n1",)"
      R"("region":"r","label_zh":"z","label_en":"e","signal_addr":"1.2.3.4:5",)"
      R"("relay_addr":"1.2.3.4:6","wss_url":null}]})";
  // The leading byte selects the mode, 1 here and 0 for the stored form below; the rest is the
  // input for that mode.
  Input signed_mode = {1};
  signed_mode.insert(signed_mode.end(), payload.begin(), payload.end());
  // Signed by the fuzz root, the seed verifies: the signing mode reaches the content checks.
  protocol::SignedHubManifest fresh{payload, "", std::nullopt};
  // The signature covers the canonical signing bytes derived from the payload, not the payload
  // text itself.
  fresh.signature_hex = base::to_hex(
      fuzz_manifest_root().sign(protocol::hub::canonical_manifest_signing_bytes(payload)));
  const std::string roots[] = {base::to_hex(fuzz_manifest_root().public_key_bytes())};
  // The last argument is a Unix time in November 2023, between the payload's issued_at and
  // expires_at; keep it there if the dates change.
  auto verified = manifest::verify_signed_hub_manifest_with_roots(fresh, roots, 0, 1'700'000'000);
  ASSERT_TRUE(verified) << verified.error().message();
  // 128 zeros have the length of a hex Ed25519 signature, so this seed is well-formed JSON
  // although nothing signed it.
  protocol::SignedHubManifest stored{payload, std::string(128, '0'), std::nullopt};
  Input stored_mode = {0};
  const std::string stored_text = protocol::json::write(stored);
  stored_mode.insert(stored_mode.end(), stored_text.begin(), stored_text.end());
  run("crypto/manifest_fuzz", manifest_verify, {signed_mode, stored_mode}, 3000);
}

}  // namespace
}  // namespace tarnwick::crypto::fuzz
