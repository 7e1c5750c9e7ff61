/*
 * Tests manifest verification by building payload JSON, signing it with a fresh key and comparing
 * the outcome as text. A payload starts from valid defaults, and each case replaces the few raw
 * values it is about, so a failure points to one rule. Signature cases alter the manifest after
 * signing or change the roots; content cases are signed after the change, so the signature holds
 * and the content check decides. The clock is a fixed constant, which keeps the expiry cases
 * independent of the day they run.
 */
#include "crypto/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/identity.hpp"

namespace tarnwick::crypto::manifest {
namespace {

using protocol::SignedHubManifest;

// 2026-06-01T00:00:00Z
constexpr std::int64_t kNow = 1780272000;

// Merely has the form of a key, 64 hex digits; no signature is checked against it.
const std::string kCluster(64, 'a');
// Leaves out `priority` on purpose, so that the default can be observed when the node is read
// back.
const std::string kNode =
    R"({"id":"n1","region":"eu","label_zh":"欧洲","label_en":"Europe","signal_addr":"h1:28416","relay_addr":"h1:28417"})";

// Payload JSON with the given raw values replacing the defaults (an empty value drops the key).
std::string payload(const std::map<std::string, std::string>& overrides = {}) {
  // Values are raw JSON, so strings bring their own quotes and a case can also insert broken
  // syntax. A vector keeps the fields in the order written here.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"schema_version", "1"},
      {"seq", "5"},
      {"issued_at", R"("2026-01-01T00:00:00Z")"},
      {"expires_at", R"("2027-01-01T00:00:00Z")"},
      {"cluster_pubkey_hex", "\"" + kCluster + "\""},
      {"previous_cluster_pubkey_hex", "null"},
      {"realm_id", R"("realm-7")"},
      {"revoked_jti_hashes", R"(["x"])"},
      {"nodes", "[" + kNode + "]"},
  };
  std::string out = "{";
  for (const auto& [key, value] : defaults) {
    auto it = overrides.find(key);
    const std::string& v = it == overrides.end() ? value : it->second;
    // Skipped before the comma is written, so dropping a key leaves valid JSON. The size test
    // after it is true once something follows the opening brace.
    if (v.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + v;
  }
  // Keys without a default are appended with a leading comma, which relies on at least one default
  // having been written.
  for (const auto& [key, value] : overrides) {
    const bool known = std::any_of(defaults.begin(), defaults.end(),
                                   [&](const auto& d) { return d.first == key; });
    if (!known) out += ",\"" + key + "\":" + value;
  }
  return out + "}";
}

// GoogleTest builds a new fixture for each test, so both keys are fresh each time. `signer` is the
// trusted root in the tests; `stranger` signs correctly but is not trusted.
class ManifestTest : public ::testing::Test {
 protected:
  IdentityKeypair signer = std::move(*IdentityKeypair::generate());
  IdentityKeypair stranger = std::move(*IdentityKeypair::generate());
  // Must be declared after `signer`: members are initialised in declaration order, and this one
  // reads it.
  std::string root = signer.public_key_hex();

  // Signs the canonical bytes of exactly the text that is stored. Changing payload_json afterwards
  // therefore breaks the signature.
  SignedHubManifest signed_by(const IdentityKeypair& key, const std::string& text) {
    const auto message = protocol::hub::canonical_manifest_signing_bytes(text);
    return SignedHubManifest{text, key.sign_hex(message), std::nullopt};
  }
  SignedHubManifest signed_payload(const std::map<std::string, std::string>& overrides = {}) {
    return signed_by(signer, payload(overrides));
  }
  // "ok" or the error's display text.
  std::string verify(const SignedHubManifest& m, std::vector<std::string> roots,
                     std::uint64_t min_seq = 0, std::int64_t now = kNow) {
    auto r = verify_signed_hub_manifest_with_roots(m, roots, min_seq, now);
    return r ? "ok" : r.error().message();
  }
};

// Opens the display text of each KeyGeneration error, the kind used for content failures; "invalid
// signature" comes without it.
constexpr const char* kPrefix = "key generation or parsing failed: ";

// The floor of 5 equals the manifest's seq, so this also passes the limit case.
TEST_F(ManifestTest, ValidManifestIsReturnedAsRead) {
  auto r = verify_signed_hub_manifest(
      signed_payload(
          {{"nodes",
            "[" + kNode + "," +
                R"({"id":" n2 ","region":"us","label_zh":"","label_en":"","signal_addr":"h2:1","relay_addr":"h2:2","priority":7})" +
                "]"}}),
      root, 5, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->seq, 5u);
  EXPECT_EQ(r->realm_id, "realm-7");
  EXPECT_EQ(r->revoked_jti_hashes, std::vector<std::string>{"x"});
  ASSERT_EQ(r->nodes.size(), 2u);
  // Trimming serves the checks only; the id is returned with its blanks.
  EXPECT_EQ(r->nodes[1].id, " n2 ");
  EXPECT_EQ(r->nodes[1].priority, 7);
  // The value for a node without `priority`, as in kNode.
  EXPECT_EQ(r->nodes[0].priority, 100);
}

TEST_F(ManifestTest, SignatureAndRootKeys) {
  const auto good = signed_payload();
  auto altered = good;
  // The JSON still means the same, but the signature covers the text and not the parsed values.
  altered.payload_json += " ";
  auto upper = good;
  // Hex in either case with blanks around it must be accepted, for the signature as well as for
  // the root.
  for (char& c : upper.signature_hex) c = static_cast<char>(std::toupper(c));
  upper.signature_hex = " \t" + upper.signature_hex + "\n";
  std::string upper_root = root;
  for (char& c : upper_root) c = static_cast<char>(std::toupper(c));
  auto short_sig = good;
  // 126 digits are 63 bytes, one short of a signature; the next variant has 65.
  short_sig.signature_hex.resize(126);
  auto long_sig = good;
  long_sig.signature_hex += "00";
  auto non_hex = good;
  non_hex.signature_hex[10] = 'g';
  // Paired with the damaged signatures below. If roots were examined first, those cases would
  // report the key format instead of an invalid signature.
  const std::string malformed = "abc";
  const std::string wrong = stranger.public_key_hex();
  const std::string kMalformed =
      std::string(kPrefix) + "expected 64-character hex Ed25519 public key";

  struct Case {
    std::string name;
    SignedHubManifest manifest;
    std::vector<std::string> roots;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", good, {root}, "ok"},
      {"payload differs by one blank", altered, {root}, "invalid signature"},
      {"63-byte signature", short_sig, {malformed}, "invalid signature"},
      {"65-byte signature", long_sig, {malformed}, "invalid signature"},
      {"non-hex signature", non_hex, {malformed}, "invalid signature"},
      {"no roots", good, {}, std::string(kPrefix) + "no trusted manifest root public keys"},
      {"malformed then correct", good, {malformed, root}, "ok"},
      {"malformed then wrong", good, {malformed, wrong}, kMalformed},
      {"wrong only", good, {wrong}, "invalid signature"},
      {"wrong then correct", good, {wrong, root}, "ok"},
      {"upper-case, blank-wrapped signature and root", upper, {"  " + upper_root + " "}, "ok"},
      {"signed by another key", signed_by(stranger, payload()), {root}, "invalid signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.manifest, c.roots), c.expected) << c.name;
  // Compares whole error values through the single-root function, not just the display text.
  EXPECT_EQ(verify_signed_hub_manifest(altered, root, 0, kNow).error(),
            CryptoError::invalid_signature());
}

TEST_F(ManifestTest, ContentChecks) {
  const std::string p = kPrefix;
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    // A trailing blank marks a prefix: the rest of the message comes from a parser and is not
    // pinned. Without one, the text must match exactly.
    std::string expected;
    // Last and defaulted, so cases that do not concern the floor can leave it out.
    std::uint64_t min_seq = 0;
  };
  // Its relay address is two blanks: present and not empty, yet blank once trimmed.
  const std::string blank_relay =
      R"({"id":"n2","region":"eu","label_zh":"","label_en":"","signal_addr":"h:1","relay_addr":"  "})";
  const std::string dup =
      R"({"id":" n1 ","region":"eu","label_zh":"","label_en":"","signal_addr":"h:1","relay_addr":"h:2"})";
  const std::string other_case =
      R"({"id":"N1","region":"eu","label_zh":"","label_en":"","signal_addr":"h:1","relay_addr":"h:2"})";
  // The time cases sit on the limits. 08:00 at +08:00 is 00:00 UTC, so those two stamps are the
  // same instant, and expiry at kNow fails while one second later passes.
  const std::vector<Case> cases = {
      {"unknown fields are ignored", {{"extra_field", R"({"a":[1,2]})"}}, "ok"},
      {"not JSON", {{"nodes", "[" + kNode + ",]"}}, p + "invalid manifest payload JSON: "},
      {"missing nodes",
       {{"nodes", ""}},
       p + "invalid manifest payload JSON: missing field `nodes` "},
      {"schema 2", {{"schema_version", "2"}}, p + "unsupported manifest schema_version 2"},
      {"seq equal to floor", {{"seq", "9"}}, "ok", 9},
      {"seq below floor", {{"seq", "8"}}, p + "manifest rollback rejected: seq 8 < min_seq 9", 9},
      {"bad issued_at", {{"issued_at", R"("yesterday")"}}, p + "invalid manifest issued_at: "},
      {"bad expires_at",
       {{"expires_at", R"("2027-13-01T00:00:00Z")"}},
       p + "invalid manifest expires_at: "},
      {"expires equals issued",
       {{"issued_at", R"("2026-05-01T00:00:00Z")"}, {"expires_at", R"("2026-05-01T00:00:00Z")"}},
       p + "manifest expires_at must be strictly after issued_at"},
      {"expires a fraction later in the same second",
       {{"issued_at", R"("2026-05-01T00:00:00.1Z")"},
        {"expires_at", R"("2026-05-01T00:00:00.9Z")"}},
       p + "manifest expires_at must be strictly after issued_at"},
      {"offsets compare as instants",
       {{"issued_at", R"("2026-05-01T08:00:00+08:00")"},
        {"expires_at", R"("2026-05-01T00:00:00Z")"}},
       p + "manifest expires_at must be strictly after issued_at"},
      {"expires exactly now",
       {{"expires_at", R"("2026-06-01T00:00:00Z")"}},
       p + "manifest expired"},
      {"expires a second after now", {{"expires_at", R"("2026-06-01T00:00:01Z")"}}, "ok"},
      {"issued a day in the future",
       {{"issued_at", R"("2026-06-02T00:00:00Z")"}, {"expires_at", R"("2026-07-01T00:00:00Z")"}},
       "ok"},
      {"cluster key 63 digits",
       {{"cluster_pubkey_hex", "\"" + kCluster.substr(1) + "\""}},
       p + "invalid cluster_pubkey_hex in manifest"},
      {"cluster key with blanks", {{"cluster_pubkey_hex", "\" " + kCluster + " \""}}, "ok"},
      {"bad previous key",
       {{"previous_cluster_pubkey_hex", R"("zz")"}},
       p + "invalid previous_cluster_pubkey_hex in manifest"},
      {"good previous key",
       {{"previous_cluster_pubkey_hex", "\"" + std::string(64, 'B') + "\""}},
       "ok"},
      {"no nodes", {{"nodes", "[]"}}, p + "manifest must contain at least one valid node"},
      {"one node with blank relay",
       {{"nodes", "[" + kNode + "," + blank_relay + "]"}},
       p + "manifest must contain at least one valid node"},
      {"ids equal after trimming",
       {{"nodes", "[" + kNode + "," + dup + "]"}},
       p + "duplicate node id ' n1 ' in manifest"},
      {"ids differing in case", {{"nodes", "[" + kNode + "," + other_case + "]"}}, "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = verify(signed_payload(c.overrides), {root}, c.min_seq);
    if (c.expected == "ok" || c.expected.back() != ' ') {
      EXPECT_EQ(got, c.expected) << c.name;
    } else {
      // Demands more than the prefix, so an error that lost its parser detail would fail here.
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size())
          << c.name << ": " << got;
    }
  }
}

// Holds for builds with and without a compiled-in root, and catches a build setting that is not a
// well-formed key.
TEST(ManifestRoots, BuiltinRootIsEmptyOrOneWellFormedKey) {
  const auto roots = builtin_manifest_root_keys();
  if (builtin_manifest_root_pubkey_hex().empty()) {
    EXPECT_TRUE(roots.empty());
  } else {
    // ASSERT rather than EXPECT, because the next line reads roots[0].
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(protocol::hub::is_valid_ed25519_pubkey_hex(roots[0]));
  }
}

}  // namespace
}  // namespace tarnwick::crypto::manifest
