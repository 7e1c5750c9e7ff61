/*
 * Checks the hub bootstrap rules: the compiled-in preset, the bytes a manifest is signed over, the
 * choice of a preset from a manifest, the rules for keys and reported addresses, and the JSON
 * forms. Small builders supply complete values, so a test spells out just the fields it varies.
 * The selection tests pass manifest structs straight to the selector, while the JSON tests go
 * through `json::read` and `json::write` and also pin error wording. The tests keep no mutable
 * state between them, so their order does not matter.
 */
#include "protocol/hub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::protocol::hub {
namespace {

// A bad literal is recorded with EXPECT, since the ASSERT macros return void and cannot be used in
// a function that returns a value. The test then goes on with a default address, and the streamed
// text names the literal at fault.
IpAddr ip(std::string_view text) {
  auto parsed = IpAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddr{});
}

// Both addresses are derived from the id, so a test can tell which node won by its address alone:
// id "b" gives "b.example:28416" and "b.example:28417". The id is copied, not moved, because later
// initialisers still read it.
HubBootstrapNode node(std::string id, std::string region, std::uint16_t priority = 100) {
  return HubBootstrapNode{.id = id,
                          .region = std::move(region),
                          .label_zh = "节点 " + id,
                          .label_en = "node " + id,
                          .signal_addr = id + ".example:28416",
                          .relay_addr = id + ".example:28417",
                          .wss_url = std::nullopt,
                          .priority = priority};
}

HubBootstrapManifest manifest(std::vector<HubBootstrapNode> nodes) {
  HubBootstrapManifest m;
  m.schema_version = 1;
  m.seq = 7;
  m.issued_at = "2030-01-01T00:00:00Z";
  m.expires_at = "2031-01-01T00:00:00Z";
  // Half upper-case and half lower-case, 64 digits in all, so a test can see that the preset taken
  // from the manifest carries the key in lower case.
  m.cluster_pubkey_hex = std::string(32, 'A') + std::string(32, 'b');
  m.realm_id = "realm-1";
  m.nodes = std::move(nodes);
  return m;
}

TEST(HubPreset, CompiledInPresetHasTheFixedValues) {
  const BuiltinHubPreset p = default_builtin_hub_preset();
  // Two separate calls must give equal presets, so nothing in the preset may vary from call to
  // call.
  EXPECT_EQ(p, default_builtin_hub_preset());
  EXPECT_EQ(p.id, "ostermoor-builtin");
  EXPECT_EQ(p.id.size(), 17u);
  EXPECT_EQ(p.label, "Ostermoor 内置 Grellin");
  EXPECT_EQ(p.region, "global");
  EXPECT_EQ(p.signal_addr, std::string(kHostedHubHost) + ":28416");
  EXPECT_EQ(p.relay_addr, std::string(kHostedHubHost) + ":28417");
  EXPECT_EQ(p.wss_url, "wss://" + std::string(kHostedHubHost) + "/ws/relay");
  EXPECT_TRUE(is_valid_ed25519_pubkey_hex(p.cluster_pubkey_hex));
  EXPECT_FALSE(p.realm_id.has_value());
  EXPECT_EQ(p.priority, 100);

  // The host gets the same two ports as the default preset, and the key is lower-cased: 64 times
  // 'F' comes out as 64 times 'f'.
  const BuiltinHubPreset other = default_builtin_hub_preset_with("hub.test", std::string(64, 'F'));
  EXPECT_EQ(other.signal_addr, "hub.test:28416");
  EXPECT_EQ(other.cluster_pubkey_hex, std::string(64, 'f'));
}

TEST(HubManifest, SigningBytesArePrefixThenPayloadUnchanged) {
  // The leading blank and final newline are deliberate: trimming or re-serialising the payload
  // would change its tail. With 11 payload bytes behind a 20-byte prefix, the result must be 31
  // bytes long.
  const std::string payload = " {\"seq\":1}\n";
  const base::Bytes bytes = canonical_manifest_signing_bytes(payload);
  ASSERT_EQ(bytes.size(), 20 + payload.size());
  EXPECT_EQ(base::as_chars(base::ByteView(bytes).first(20)), kManifestSigningDomain);
  EXPECT_EQ(base::as_chars(base::ByteView(bytes).subspan(20)), payload);
  EXPECT_EQ(canonical_manifest_signing_bytes("").size(), 20u);
}

TEST(HubManifest, PreferredRegionPicksFirstMatchIgnoringAsciiCase) {
  // Node "a" has by far the highest priority, yet a region match comes before priority. The wanted
  // region is trimmed to "EU" and matches "Eu" first; the equal match "eu" after it is not
  // reached.
  auto m = manifest({node("a", "us", 500), node("b", "Eu"), node("c", "eu"), node("d", " eu ")});
  auto p = select_builtin_preset_from_manifest(m, "  EU\t");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->signal_addr, "b.example:28416");
  // The preset keeps the node's own spelling of the region, not the caller's.
  EXPECT_EQ(p->region, "Eu");

  // A node region written with blanks never matches; the fall-back is the highest priority.
  auto only_blank = manifest({node("d", " eu "), node("e", "ap", 10)});
  // "d" wins here through the builder's default priority of 100 against 10 for "e", not through
  // its region.
  EXPECT_EQ(select_builtin_preset_from_manifest(only_blank, "eu")->relay_addr, "d.example:28417");
}

TEST(HubManifest, WithoutRegionHighestPriorityLastAmongEqualsWins) {
  // "b" and "c" tie at 50 and the later one wins, so list order matters among equals. A selector
  // that replaced its candidate only on a strictly greater priority would give "b".
  auto m = manifest({node("a", "x", 10), node("b", "x", 50), node("c", "x", 50)});
  EXPECT_EQ(select_builtin_preset_from_manifest(m, std::nullopt)->signal_addr, "c.example:28416");
  // A region of blanks alone counts as no region, and one that matches no node falls back to
  // priority too.
  EXPECT_EQ(select_builtin_preset_from_manifest(m, "   ")->signal_addr, "c.example:28416");
  EXPECT_EQ(select_builtin_preset_from_manifest(m, "nowhere")->signal_addr, "c.example:28416");

  auto defaulted = manifest({node("a", "x", 99), node("b", "x")});
  EXPECT_EQ(select_builtin_preset_from_manifest(defaulted, std::nullopt)->priority, 100);

  // With no nodes there is nothing to fall back to, so the result is empty whether or not a region
  // is asked for.
  EXPECT_FALSE(select_builtin_preset_from_manifest(manifest({}), std::nullopt).has_value());
  EXPECT_FALSE(select_builtin_preset_from_manifest(manifest({}), "eu").has_value());
}

TEST(HubManifest, PresetTakesNodeAndManifestValues) {
  auto n = node("a", "eu", 7);
  n.wss_url = "wss://a.example/ws/relay";
  n.label_zh = " 欧洲 ";
  auto m = manifest({n});
  auto p = select_builtin_preset_from_manifest(m, std::nullopt);
  ASSERT_TRUE(p);
  // The id is the fixed built-in one, not the node's "a", and the label is `label_zh` with its
  // blanks kept. Key and realm come from the manifest, the rest from the node. The `replace` call
  // turns the last 32 of 64 'a' characters into 'b', which is the manifest key in lower case.
  EXPECT_EQ(*p,
            (BuiltinHubPreset{.id = "ostermoor-builtin",
                              .label = " 欧洲 ",
                              .region = "eu",
                              .signal_addr = "a.example:28416",
                              .relay_addr = "a.example:28417",
                              .cluster_pubkey_hex = std::string(64, 'a').replace(32, 32, 32, 'b'),
                              .wss_url = "wss://a.example/ws/relay",
                              .realm_id = "realm-1",
                              .priority = 7}));

  // The last three bytes are U+3000, the ideographic space, so the blank check must go beyond
  // ASCII. A label that is blank throughout gives way to the built-in label.
  m.nodes[0].label_zh = " \t\xe3\x80\x80";
  EXPECT_EQ(select_builtin_preset_from_manifest(m, std::nullopt)->label, kBuiltinPresetLabel);
}

TEST(HubRules, Ed25519KeyText) {
  const std::string key = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  ASSERT_EQ(key.size(), 64u);
  EXPECT_TRUE(is_valid_ed25519_pubkey_hex(key));
  // White space around the key is tolerated; the 64 digits are counted without it.
  EXPECT_TRUE(is_valid_ed25519_pubkey_hex(" \t" + key + "\n"));
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex(key.substr(1)));
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex(key + "0"));
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex("g" + key.substr(1)));
  // One digit in the middle is replaced by a blank, 32 + 1 + 31 = 64 characters, so the refusal
  // comes from the character and not from the length.
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex(key.substr(0, 32) + " " + key.substr(33)));
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex(""));
}

TEST(HubRules, NonPublicAddresses) {
  struct Case {
    const char* ip;
    bool non_public;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", false},
      {"127.255.0.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.1", true},
      {"169.254.9.9", true},
      {"224.0.0.251", true},
      {"239.255.255.255", true},
      {"240.0.0.1", false},
      {"255.255.255.254", false},
      {"255.255.255.255", true},
      {"192.0.2.77", true},
      {"198.51.100.1", true},
      {"203.0.113.9", true},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"100.63.255.255", false},
      {"198.18.0.1", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"::ffff:192.168.1.10", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_non_public_ip(ip(c.ip)), c.non_public) << c.ip;
  }
}

TEST(HubRules, ReportedRelayAddress) {
  const std::vector<IpAddr> none;
  // Port 0 is refused whatever the address, as the public address on the next line shows.
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("203.0.113.5"), 0, none));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("8.8.8.8"), 0, none));
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("8.8.8.8"), 28417, none));
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("::ffff:8.8.8.8"), 28417, none));
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("2606:4700::1"), 1, none));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("10.0.0.5"), 28417, none));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("255.255.255.255"), 28417, none));

  const std::vector<IpAddr> listed = {ip("10.0.0.5")};
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("10.0.0.5"), 28417, listed));
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("::ffff:10.0.0.5"), 28417, listed));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("8.8.8.8"), 28417, listed));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("10.0.0.5"), 0, listed));
  // The mapped form is also understood inside the list, so both sides have to be made canonical
  // before they are compared.
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("10.0.0.5"), 1,
                                             std::vector<IpAddr>{ip("::ffff:10.0.0.5")}));

  // Listing makes private and broadcast addresses usable, but never unspecified or multicast.
  const std::vector<IpAddr> odd = {ip("255.255.255.255"), ip("0.0.0.0"), ip("224.0.0.1"), ip("::"),
                                   ip("ff02::1")};
  EXPECT_TRUE(is_allowed_reported_relay_addr(ip("255.255.255.255"), 9, odd));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("0.0.0.0"), 9, odd));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("224.0.0.1"), 9, odd));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("::ffff:0.0.0.0"), 9, odd));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("::"), 9, odd));
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("ff02::1"), 9, odd));
  // Same family and bytes: an IPv4-compatible form is not the IPv4 address.
  EXPECT_FALSE(is_allowed_reported_relay_addr(ip("::10.0.0.5"), 9, listed));
}

TEST(HubRules, IpAddrParsesOnlyBareAddresses) {
  EXPECT_EQ(ip("1.2.3.4"), IpAddr::v4({1, 2, 3, 4}));
  EXPECT_EQ(ip("::ffff:1.2.3.4").canonical(), IpAddr::v4({1, 2, 3, 4}));
  // Parsing keeps the mapped form as IPv6; it turns into the IPv4 address only through
  // `canonical()`.
  EXPECT_FALSE(ip("::ffff:1.2.3.4").is_v4());
  for (const char* bad : {"", "1.2.3", "1.2.3.4:80", "[::1]", "::1%1", "1.2.3.4 ", "example.com"}) {
    EXPECT_FALSE(IpAddr::parse(bad).has_value()) << bad;
  }
  // The explicit length of 8 takes in the NUL after the seven visible characters. Without it the
  // view would end at the NUL and hold a valid address.
  EXPECT_FALSE(IpAddr::parse(std::string_view("1.2.3.4\0", 8)).has_value());
}

// The `seq` value is 2^64 - 1, the largest unsigned 64-bit number, which a detour through a double
// would round. Node "n1" leaves out `priority`, and "n2" gives its keys in exactly the reverse of
// the field order, so the reader cannot rely on order.
constexpr std::string_view kManifestJson = R"({
  "schema_version": 1, "seq": 18446744073709551615,
  "issued_at": "2030-01-01T00:00:00Z", "expires_at": "2030-02-01T00:00:00+08:00",
  "cluster_pubkey_hex": " ABCD ", "previous_cluster_pubkey_hex": null,
  "future_key": {"anything": [1, 2, {"x": null}]},
  "nodes": [
    {"id": "n1", "region": "eu", "label_zh": "欧洲", "label_en": "Europe",
     "signal_addr": "a:28416", "relay_addr": "a:28417", "wss_url": null, "extra": 1},
    {"priority": 7, "wss_url": "wss://b/ws/relay", "relay_addr": "b:2", "signal_addr": "b:1",
     "label_en": "", "label_zh": "", "region": "us", "id": "n2"}
  ]
})";

TEST(HubJson, ReadsManifestWithDefaultsAndUnknownKeys) {
  auto m = json::read<HubBootstrapManifest>(kManifestJson);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->schema_version, 1);
  EXPECT_EQ(m->seq, 18446744073709551615u);
  EXPECT_EQ(m->expires_at, "2030-02-01T00:00:00+08:00");
  // Reading keeps the key text as it stands, blanks included; it neither trims nor validates it.
  EXPECT_EQ(m->cluster_pubkey_hex, " ABCD ");
  // An explicit null here and the absent `realm_id` below both read as empty.
  EXPECT_FALSE(m->previous_cluster_pubkey_hex.has_value());
  EXPECT_FALSE(m->realm_id.has_value());
  EXPECT_TRUE(m->revoked_jti_hashes.empty());
  ASSERT_EQ(m->nodes.size(), 2u);
  EXPECT_EQ(m->nodes[0].priority, 100);
  EXPECT_EQ(m->nodes[0].label_zh, "欧洲");
  EXPECT_FALSE(m->nodes[0].wss_url.has_value());
  EXPECT_EQ(m->nodes[1],
            (HubBootstrapNode{"n2", "us", "", "", "b:1", "b:2", "wss://b/ws/relay", 7}));

  // Written and read back unchanged.
  EXPECT_EQ(json::read<HubBootstrapManifest>(json::write(*m)).value(), *m);
}

TEST(HubJson, StrictReadingErrors) {
  struct Case {
    std::string_view json;
    std::string_view error_starts_with;
  };
  // This string hides the `node()` builder within the test. It is read successfully at the end,
  // which shows that the null and oversized priorities below fail because of the priority alone.
  const std::string node = R"({"id":"a","region":"r","label_zh":"z","label_en":"e",)"
                           R"("signal_addr":"s","relay_addr":"r"})";
  // Left open after a comma, so that each case can append the members it needs and close the
  // object itself.
  const std::string head = R"({"schema_version":1,"seq":1,"issued_at":"i","expires_at":"e",)"
                           R"("cluster_pubkey_hex":"k",)";
  const std::string no_nodes = head + R"("realm_id":"x"})";
  const std::string dup = head + R"("seq":2,"nodes":[]})";
  const std::string null_priority =
      head + R"("nodes":[{"id":"a","region":"r","label_zh":"z","label_en":"e",)" +
      R"("signal_addr":"s","relay_addr":"r","priority":null}]})";
  // 65536 is one more than a 16-bit unsigned number can hold.
  const std::string big_priority =
      head + R"("nodes":[{"id":"a","region":"r","label_zh":"z","label_en":"e",)" +
      R"("signal_addr":"s","relay_addr":"r","priority":65536}]})";
  // Leaving this key out gives an empty list, but null is not a list and is an error.
  const std::string null_list = head + R"("revoked_jti_hashes":null,"nodes":[]})";
  // The node has its `id`, so `region`, the next required field, is the one reported.
  const std::string node_missing = head + R"("nodes":[{"id":"a"}]})";
  // Many required keys are missing here too, but the wrong type of `seq` is met first and is what
  // gets reported.
  const std::string string_seq = R"({"schema_version":1,"seq":"1"})";
  const std::string trailing = head + R"("nodes":[]} x)";
  const Case cases[] = {
      {no_nodes, "missing field `nodes`"},   {dup, "duplicate field `seq`"},
      {null_priority, "invalid type: null"}, {big_priority, "invalid value"},
      {null_list, "invalid type: null"},     {node_missing, "missing field `region`"},
      {string_seq, "invalid type: string"},  {trailing, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = json::read<HubBootstrapManifest>(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    // Only the start is compared, because the message goes on with details and the position.
    EXPECT_TRUE(m.error().message().starts_with(c.error_starts_with)) << c.json << "\n"
                                                                      << m.error().message();
  }
  EXPECT_TRUE(json::read<HubBootstrapNode>(node).has_value());
  // Keys are case-sensitive: "ID" is an unknown key, so "id" is missing.
  EXPECT_EQ(json::read<HubBootstrapNode>(R"({"ID":"a"})").error().text, "missing field `id`");
}

TEST(HubJson, SignedEnvelope) {
  // The payload is JSON text inside a JSON string. Unescaping must give back its blank and newline
  // exactly, since the signature covers those bytes.
  auto s = json::read<SignedHubManifest>(
      R"({"signature_hex":"00ff","payload_json":" {\"seq\":1}\n","x":[],"root_key_id":null})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->payload_json, " {\"seq\":1}\n");
  EXPECT_EQ(s->signature_hex, "00ff");
  EXPECT_FALSE(s->root_key_id.has_value());
  // The array form takes the values in field order, so reordering the fields would change its
  // meaning.
  EXPECT_EQ(json::read<SignedHubManifest>(R"(["p","s","r"])").value(),
            (SignedHubManifest{"p", "s", "r"}));
  // An empty key id is written as null rather than left out.
  EXPECT_EQ(json::write(SignedHubManifest{"p", "s", std::nullopt}),
            R"({"payload_json":"p","signature_hex":"s","root_key_id":null})");
  EXPECT_EQ(json::read<SignedHubManifest>(R"({"payload_json":"p"})").error().text,
            "missing field `signature_hex`");
  EXPECT_FALSE(json::read<SignedHubManifest>(R"({"payload_json":"p","signature_hex":"s",)"
                                             R"("signature_hex":"t"})")
                   .has_value());
  EXPECT_FALSE(
      json::read<SignedHubManifest>(R"({"payload_json":1,"signature_hex":"s"})").has_value());
}

}  // namespace
}  // namespace tarnwick::protocol::hub
