/*
 * Checks hub resolution end to end through real files in a temporary folder. The tests sign
 * manifests with a freshly generated root key, place them in the cache and resolve them at a fixed
 * time, then look at both the chosen hub and the floor file left behind. Since the floor persists
 * in the folder, the order of steps within a test matters: once a sequence was accepted, lower
 * ones are refused there.
 */
#include "engine/hub/builtin_hub.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "crypto/identity.hpp"
#include "protocol/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::engine::builtin_hub {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace fs = std::filesystem;

// 2026-06-01T00:00:00Z
constexpr std::int64_t kNow = 1780272000;

// GoogleTest builds a new fixture for each test, so keys, folder and stored floor do not carry
// over from one test to the next.
class BuiltinHubTest : public ::testing::Test {
 protected:
  crypto::IdentityKeypair root = std::move(*crypto::IdentityKeypair::generate());
  crypto::IdentityKeypair stranger = std::move(*crypto::IdentityKeypair::generate());
  TempDir dir;

  // The nodes are laid out to tell the selection rules apart: "eu" has the lowest priority, so it
  // wins only by preference; n2 and n3 tie at 90, so list order decides; and "US" is in capitals
  // to exercise case-insensitive matching.
  std::string payload(std::uint64_t seq, const std::string& expires = "2027-01-01T00:00:00Z") {
    return R"({"schema_version":1,"seq":)" + std::to_string(seq) +
           R"(,"issued_at":"2026-01-01T00:00:00Z","expires_at":")" + expires +
           R"(","cluster_pubkey_hex":")" + std::string(64, 'b') +
           R"(","realm_id":"realm-9","nodes":[)"
           R"({"id":"n1","region":"eu","label_zh":"欧洲","label_en":"Europe","signal_addr":"eu.example:28416","relay_addr":"eu.example:28417","priority":50},)"
           R"({"id":"n2","region":"US","label_zh":"美国","label_en":"US","signal_addr":"us.example:28416","relay_addr":"us.example:28417","priority":90},)"
           R"({"id":"n3","region":"ap","label_zh":"亚太","label_en":"Asia","signal_addr":"ap.example:28416","relay_addr":"ap.example:28417","priority":90}]})";
  }
  // Signs the final payload text and wraps both in the envelope. The text must not change
  // afterwards, or the signature no longer fits.
  void cache(const std::string& text, const crypto::IdentityKeypair& key) {
    protocol::SignedHubManifest m{
        text, key.sign_hex(protocol::hub::canonical_manifest_signing_bytes(text)), std::nullopt};
    write_text(cached_manifest_path(dir.path()), protocol::json::write(m));
  }
  // The fixed default time keeps the expiry checks independent of the machine's clock.
  protocol::BuiltinHubPreset resolve(std::optional<std::string> region = std::nullopt,
                                     std::int64_t now = kNow) {
    return resolve_builtin_hub_preset_with_root(dir.path(), region, root.public_key_hex(), now);
  }
};

TEST_F(BuiltinHubTest, NoCacheGivesThePresetAndWritesNothing) {
  const auto server = preset_to_active_server(resolve());
  const auto preset = protocol::hub::default_builtin_hub_preset();
  // The first seven bytes, 47 52 45 4c 4c 49 4e, are the ASCII letters of GRELLIN.
  EXPECT_EQ(server.id.to_string(), "4752454c-4c49-4e00-0000-000000000001");
  EXPECT_EQ(server.hub_kind, protocol::HubKind::BuiltIn);
  EXPECT_EQ(server.name, preset.label);
  EXPECT_EQ(server.signal_addr, preset.signal_addr);
  EXPECT_EQ(server.server_pubkey_hex, preset.cluster_pubkey_hex);
  EXPECT_EQ(server.region, "global");
  EXPECT_FALSE(server.access_key);
  EXPECT_FALSE(server.realm_id);
  EXPECT_EQ(server.blind_slot_realm(), server.server_pubkey_hex);
  // Without a cached manifest the loader returns before it reaches the floor write, so resolving
  // must leave the folder empty.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The real resolver with no configured root falls back the same way.
  EXPECT_EQ(resolve_builtin_hub_server(dir.path(), std::nullopt).signal_addr, preset.signal_addr);
}

TEST_F(BuiltinHubTest, VerifiedManifestChoosesNodeAndRaisesFloor) {
  cache(payload(5), root);
  // "EU" must match the node's "eu", and must beat the two nodes of higher priority.
  const auto eu = resolve(std::string("EU"));
  EXPECT_EQ(eu.signal_addr, "eu.example:28416");
  EXPECT_EQ(eu.realm_id, "realm-9");
  EXPECT_EQ(read_text(manifest_seq_state_path(dir.path())), "5\n");
  struct stat st {};
  ASSERT_EQ(::stat(manifest_seq_state_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Highest priority wins, the last listed among equals.
  EXPECT_EQ(resolve(std::string("nowhere")).signal_addr, "ap.example:28416");
  const auto server = preset_to_active_server(resolve(std::string("us")));
  EXPECT_EQ(server.blind_slot_realm(), "realm-9");

  // Rollback: an older manifest is refused once 5 was seen.
  cache(payload(4), root);
  // Sequence 4 is below the stored 5. The earlier repeated calls passed because a sequence equal
  // to the floor is still accepted.
  EXPECT_EQ(resolve(), protocol::hub::default_builtin_hub_preset());
  EXPECT_EQ(load_highest_seen_manifest_seq(dir.path()), 5u);
  // No temporary files are left in the folder.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos);
  }
}

TEST_F(BuiltinHubTest, RefusedManifestsFallBackQuietly) {
  const auto preset = protocol::hub::default_builtin_hub_preset();
  // Only the legacy file exists at this point, so this shows that it counts by itself: 7 is
  // refused, 12 passes and is written to the new file.
  write_text(dir.path() / "manifest-seq.state", "9\n");
  cache(payload(7), root);
  EXPECT_EQ(resolve(), preset);  // legacy floor 9
  cache(payload(12), root);
  EXPECT_EQ(resolve().signal_addr, "ap.example:28416");
  EXPECT_EQ(read_text(manifest_seq_state_path(dir.path())), "12\n");

  // A second folder is needed because the floor in `dir` is now 12. Sequence 3 would be refused
  // there for that reason alone, hiding the defect each case is about.
  TempDir other;
  struct Case {
    const char* what;
    std::string file;
  };
  // Like cache(), but returns the envelope text so that a case can damage it before it is written.
  const auto sign = [](const crypto::IdentityKeypair& k, const std::string& text) {
    return protocol::json::write(protocol::SignedHubManifest{
        text, k.sign_hex(protocol::hub::canonical_manifest_signing_bytes(text)), std::nullopt});
  };
  // Sequence 3 is above the fresh folder's floor of 1, so this envelope would pass if left intact.
  const std::string good = sign(root, payload(3));
  // The expired case ends in February 2026, before kNow. The duplicate-key case cuts off the
  // closing brace and appends a second `signature_hex`, leaving well-formed JSON that must still
  // be refused.
  const Case cases[] = {
      {"wrong root", sign(stranger, payload(3))},
      {"expired", sign(root, payload(3, "2026-02-01T00:00:00Z"))},
      {"junk", "not json at all"},
      {"array form", R"(["x","y",null])"},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"signature_hex":"00"})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write_text(cached_manifest_path(other.path()), c.file);
    EXPECT_EQ(resolve_builtin_hub_preset_with_root(other.path(), std::nullopt,
                                                   root.public_key_hex(), kNow),
              preset)
        << c.what;
    // A refused manifest must not create the floor file, since only verified sequences may move
    // the floor.
    EXPECT_FALSE(fs::exists(manifest_seq_state_path(other.path()))) << c.what;
  }
}

TEST_F(BuiltinHubTest, FloorFilesReadStrictly) {
  // Unreadable text counts as 0, which the minimum lifts to 1. The last two rows sit on either
  // side of the 64-bit limit: 2^64 overflows and is dropped, while 2^64 - 1 is kept exactly.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 1},
      {"abc", 1},
      {"+", 1},
      {" +42 \n", 42},
      {"0", 1},
      {"-3", 1},
      {"7x", 1},
      {"18446744073709551616", 1},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, floor] : cases) {
    write_text(manifest_seq_state_path(dir.path()), text);
    EXPECT_EQ(load_highest_seen_manifest_seq(dir.path()), floor) << "'" << text << "'";
  }
  // A huge file is not a number.
  write_text(manifest_seq_state_path(dir.path()), std::string(100000, '1'));
  // The file exceeds the 4096-byte limit, so its digits are not even read.
  EXPECT_EQ(load_highest_seen_manifest_seq(dir.path()), 1u);
}

}  // namespace
}  // namespace tarnwick::engine::builtin_hub
