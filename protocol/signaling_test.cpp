/*
 * Checks the text form of socket addresses and the JSON form of hub messages, both when reading
 * and when writing. Well-formed messages come from one table that pairs each value with its exact
 * text and is run through `write` and `read`. Two further tables work from text alone: inputs that
 * are accepted but written back differently, and inputs that are refused, matched on a fragment of
 * the error through `read_error`. The tests share only constants and small helpers, so they can
 * run in any order.
 */
#include "protocol/signaling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwick::protocol {
namespace {

using ::testing::HasSubstr;

// The parentheses select the count-and-character constructor, giving 64 letters. With braces the
// two arguments would become a two-character string. Reading does not insist on this length, since
// other cases below use the tag "t".
const std::string kTag(64, 'a');

// Uses `from_text`, which returns an id directly, so the table rows have no result to unwrap as
// they would with `DeviceId::parse`.
DeviceId dev(const char* digits) { return DeviceId::from_text(digits); }

// Turns a literal into an address for use inside expressions. A bad literal is recorded as a
// failure together with its text, and a default address is returned so that the caller can go on.
// An ASSERT macro would not compile here, because it returns without a value.
SocketAddr addr(const char* text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddr{});
}

// The bytes are kept in a named variable because `begin` and `end` must come from the same
// container. The copy to a string lets results be compared with literals and shown as text when
// they differ.
std::string write(const SignalingMsg& msg) {
  const auto bytes = msg.to_json();
  return std::string(bytes.begin(), bytes.end());
}

// Returns the result unopened, so the same helper serves tests that expect a message and tests
// that expect an error.
base::Result<SignalingMsg, ProtocolError> read(std::string_view text) {
  return SignalingMsg::from_json(base::as_bytes(text));
}

// Gives refusal tests one string to match. An input that was wrongly accepted yields a marker that
// contains none of the expected fragments, so the match fails and shows why.
std::string read_error(std::string_view text) {
  auto r = read(text);
  if (r) return "(accepted)";
  return r.error().message();
}

// --- socket addresses -------------------------------------------------------------------------

TEST(SocketAddr, CanonicalFormsRoundTrip) {
  // Each text must come back unchanged, character for character. The list takes in both ends of
  // the port range, a zero run at the start, middle and end of an address, a numeric scope, and an
  // IPv4-mapped address that keeps its dotted tail. In `[2001:db8::1:0:0:1]:1` two zero runs have
  // equal length, and only the first is shortened.
  for (const char* text : {"1.2.3.4:80", "0.0.0.0:0", "255.255.255.255:65535", "[::1]:443",
                           "[::]:0", "[2001:db8::1:0:0:1]:1", "[fe80::1%3]:9", "[::ffff:1.2.3.4]:5",
                           "[1:2:3:4:5:6:7:8]:8", "[1::]:1"}) {
    auto a = SocketAddr::parse(text);
    // Must be an ASSERT: the next line dereferences the result. A failure therefore ends the whole
    // test, and later texts in the list are not tried.
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), text);
  }
}

TEST(SocketAddr, NonCanonicalInputIsWrittenCanonically) {
  // Input first, expected output second. In `1:0:0:2:0:0:0:3` the first zero run has two groups
  // and the second has three, so the second becomes `::` and the first stays spelled out. Leading
  // zeros are dropped from a port, as in `0080`, although the refusal test below shows that they
  // are not accepted in an IPv4 octet.
  const std::pair<const char*, const char*> cases[] = {
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[0:0:0:0:0:0:0:0]:1", "[::]:1"},
      {"[1:0:0:2:0:0:0:3]:7", "[1:0:0:2::3]:7"},       // longest zero run
      {"[1:0:0:2:0:0:3:4]:7", "[1::2:0:0:3:4]:7"},     // first of two equal runs
      {"[1:0:2:3:4:5:6:7]:7", "[1:0:2:3:4:5:6:7]:7"},  // a single zero group stays
      {"[fe80::1%0]:9", "[fe80::1]:9"},                // zero scope is not written
      {"1.2.3.4:0080", "1.2.3.4:80"},
  };
  for (const auto& [in, out] : cases) {
    auto a = SocketAddr::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out) << in;
  }
}

TEST(SocketAddr, RefusesOtherForms) {
  // Mostly near misses of valid addresses, each off by one detail. 65536 is one above the largest
  // port and 4294967296 is the first scope that does not fit 32 bits. The long run of nines does
  // not fit 64 bits either, so a parser that adds up digits must notice the overflow instead of
  // wrapping to a port that looks valid. An IPv6 address needs brackets, since the last colon of
  // `::1:80` could belong to the address or to the port.
  for (const char* text : {"",
                           "1.2.3.4",
                           "1.2.3.4:",
                           "1.2.3.4:65536",
                           "1.2.3.4:-1",
                           "1.2.3.4:+1",
                           "1.2.3:80",
                           "01.2.3.4:80",
                           "256.1.1.1:80",
                           " 1.2.3.4:80",
                           "1.2.3.4:80 ",
                           "localhost:80",
                           "::1:80",
                           "[::1]",
                           "[::1]:",
                           "[::1]80",
                           "[::1:80",
                           "::1]:80",
                           "[1.2.3.4]:80",
                           "[fe80::1%eth0]:1",
                           "[fe80::1%]:1",
                           "[fe80::1%4294967296]:1",
                           "[::1]:99999999999999999999",
                           "[::g]:1"}) {
    EXPECT_FALSE(SocketAddr::parse(text)) << text;
  }
}

TEST(SocketAddr, ValueAccessors) {
  // The same value is reached through the factory and through the parser, so the octet order and
  // the port must agree between the two.
  const auto a = SocketAddr::v4({10, 0, 0, 1}, 28418);
  EXPECT_TRUE(a.is_v4());
  EXPECT_EQ(a, addr("10.0.0.1:28418"));
  EXPECT_EQ(a.ip, IpAddr::v4({10, 0, 0, 1}));
  // The factory takes the port before the scope, while the text shows the scope first: 7 and 3
  // become `%3]:7`. Two different numbers are used so that a swap would be noticed.
  EXPECT_EQ(SocketAddr::v6(IpAddr::parse("fe80::1")->bytes, 7, 3), addr("[fe80::1%3]:7"));
  EXPECT_NE(a, addr("[::ffff:10.0.0.1]:28418"));  // family is part of the value
}

// --- golden texts ---------------------------------------------------------------------------

struct Golden {
  // Constructed from one of the message structs, so a table row starts with the struct it covers.
  SignalingMsg msg;
  // Serves two purposes: the exact output expected from writing, key order included, and the input
  // for reading.
  std::string json;
};

// Rows fill the structs by position, so their values must follow the order in which the fields are
// declared. Integer limits appear on purpose. The nonce 18446744073709551615 is the largest u64
// and would be rounded if it passed through a double. The lowest i64 is spelled as a subtraction
// because 9223372036854775808 does not fit a signed 64-bit literal.
std::vector<Golden> golden_table() {
  // The six candidates use each candidate kind once, and between them cover plain IPv4, plain
  // IPv6, scoped and IPv4-mapped addresses.
  const IceCandidate lan{addr("192.168.1.5:28418"), CandidateKind::Lan, 1200};
  const IceCandidate v6{addr("[2001:db8::5]:28418"), CandidateKind::Ipv6Global, 1120};
  const IceCandidate srflx{addr("203.0.113.7:40000"), CandidateKind::ServerReflexive, 850};
  // Priority zero is an ordinary value and must still be written.
  const IceCandidate predicted{addr("198.51.100.9:5000"), CandidateKind::PortPredicted, 0};
  // The largest u32 priority. The refusal table holds its counterpart, 4294967296, which must be
  // rejected.
  const IceCandidate upnp{addr("[fe80::1%2]:1"), CandidateKind::UpnpMapped, 4294967295u};
  const IceCandidate relay{addr("[::ffff:10.0.0.1]:9"), CandidateKind::Relay, 1};
  // A raw literal cannot hold a variable, so the quoted tag is joined in with `+`. Neighbouring
  // literals are merged before any `+` is applied, which is why only the places around the tag
  // need the operator.
  const std::string tag = "\"" + kTag + "\"";
  // Empty optionals take two forms, and the rows pin which field uses which. Some keys stay and
  // hold null, such as `access_key_hmac_hex`, `error` and `retry_after_secs`. Others vanish, such
  // as `challenge_cookie`, `pow_nonce`, `region` and `pow_bits`. Zero is not empty: a
  // `ChallengeRequired` with `pow_bits` 0 writes the key, and one with `std::nullopt` leaves it
  // out. Changing a field from one form to the other changes the text that peers receive.
  return {
      {Register{
           dev("123456789"), "ab01", OsKind::Linux, std::nullopt, {lan, v6}, "cd02", 1700000000},
       R"({"kind":"register","device_id":"123456789","pubkey_hex":"ab01","os":"linux",)"
       R"("access_key_hmac_hex":null,"candidates":[{"addr":"192.168.1.5:28418","kind":"lan",)"
       R"("priority":1200},{"addr":"[2001:db8::5]:28418","kind":"ipv6_global","priority":1120}],)"
       R"("signature_hex":"cd02","timestamp_unix":1700000000})"},
      {RegisterAck{false, addr("203.0.113.7:40000"), NatType::Symmetric, "denied", 1700000001},
       R"({"kind":"register_ack","ok":false,"reflexive_addr":"203.0.113.7:40000",)"
       R"("nat_hint":"symmetric","error":"denied","server_time_unix":1700000001})"},
      {QueryPeer{dev("987654321"), dev("123456789"), "ab01", {}, "0011", "cd02"},
       R"({"kind":"query_peer","target_id":"987654321","requester_id":"123456789",)"
       R"("requester_pubkey_hex":"ab01","requester_candidates":[],"nonce_hex":"0011",)"
       R"("signature_hex":"cd02"})"},
      {PunchOffer{dev("123456789"), "ab01", {srflx}, "0011", "cd02"},
       R"({"kind":"punch_offer","from_id":"123456789","from_pubkey_hex":"ab01","candidates":)"
       R"([{"addr":"203.0.113.7:40000","kind":"server_reflexive","priority":850}],)"
       R"("nonce_hex":"0011","signature_hex":"cd02"})"},
      {PunchAnswer{
           dev("123456789"), dev("987654321"), "ef03", {predicted, upnp, relay}, "0011", "cd04"},
       R"({"kind":"punch_answer","to_id":"123456789","from_id":"987654321",)"
       R"("from_pubkey_hex":"ef03","candidates":[{"addr":"198.51.100.9:5000",)"
       R"("kind":"port_predicted","priority":0},{"addr":"[fe80::1%2]:1","kind":"upnp_mapped",)"
       R"("priority":4294967295},{"addr":"[::ffff:10.0.0.1]:9","kind":"relay","priority":1}],)"
       R"("nonce_hex":"0011","signature_hex":"cd04"})"},
      {PeerOffline{dev("987654321"), "offline \"since\" 5\\6\n"},
       R"({"kind":"peer_offline","target_id":"987654321","reason":"offline \"since\" 5\\6\n"})"},
      {RelayAllocate{"tok", dev("123456789"), dev("987654321"), "aa"},
       R"({"kind":"relay_allocate","session_token":"tok","peer_a":"123456789",)"
       R"("peer_b":"987654321","access_key_hmac_hex":"aa"})"},
      {RelayReady{"tok", addr("203.0.113.1:28417"), addr("[2001:db8::1]:28417")},
       R"({"kind":"relay_ready","session_token":"tok","relay_udp_addr":"203.0.113.1:28417",)"
       R"("relay_tcp_addr":"[2001:db8::1]:28417"})"},
      {Heartbeat{dev("123456789"), -5},
       R"({"kind":"heartbeat","device_id":"123456789","timestamp_unix":-5})"},
      {PublishCodeSlot{kTag, "QUJD", 600, std::nullopt, 1700000000, true, "c00k", "ab", "cd",
                       18446744073709551615u},
       R"({"kind":"publish_code_slot","lookup_tag_hex":)" + tag +
           R"(,"encrypted_bundle_b64":"QUJD","ttl_secs":600,"access_key_hmac_hex":null,)"
           R"("timestamp_unix":1700000000,"reusable":true,"challenge_cookie":"c00k",)"
           R"("slot_auth_pk_hex":"ab","slot_auth_sig_hex":"cd","pow_nonce":18446744073709551615})"},
      // Without a challenge: no cookie and no nonce key at all; `reusable` still written.
      {PublishCodeSlot{kTag, "QUJD", 30, "ff", 1700000000, false, std::nullopt, "ab", "cd",
                       std::nullopt},
       R"({"kind":"publish_code_slot","lookup_tag_hex":)" + tag +
           R"(,"encrypted_bundle_b64":"QUJD","ttl_secs":30,"access_key_hmac_hex":"ff",)"
           R"("timestamp_unix":1700000000,"reusable":false,"slot_auth_pk_hex":"ab",)"
           R"("slot_auth_sig_hex":"cd"})"},
      {PublishCodeSlotAck{true, addr("203.0.113.7:40000"), NatType::FullCone, "ee",
                          addr("203.0.113.1:28417"), addr("203.0.113.1:28418"), std::nullopt,
                          1700000000, "aa"},
       R"({"kind":"publish_code_slot_ack","ok":true,"reflexive_addr":"203.0.113.7:40000",)"
       R"("nat_hint":"full_cone","server_pubkey_hex":"ee","relay_udp_addr":"203.0.113.1:28417",)"
       R"("relay_tcp_addr":"203.0.113.1:28418","error":null,"server_time_unix":1700000000,)"
       R"("lookup_tag_hex":"aa"})"},
      {RevokeCodeSlot{kTag, "bb", 1700000000, std::nullopt, "cd"},
       R"({"kind":"revoke_code_slot","lookup_tag_hex":)" + tag +
           R"(,"access_key_hmac_hex":"bb","timestamp_unix":1700000000,"slot_auth_sig_hex":"cd"})"},
      {ClaimCodeSlot{kTag, "QUJD", std::nullopt, 1700000000, "c00k", "cd", 0},
       R"({"kind":"claim_code_slot","lookup_tag_hex":)" + tag +
           R"(,"encrypted_bundle_b64":"QUJD","access_key_hmac_hex":null,)"
           R"("timestamp_unix":1700000000,"challenge_cookie":"c00k","slot_auth_sig_hex":"cd",)"
           R"("pow_nonce":0})"},
      {CodeSlotMatched{"aa", "QUJD", addr("[fe80::1%2]:40000"), "tok", addr("203.0.113.1:28417"),
                       addr("203.0.113.1:28417"), "role"},
       R"({"kind":"code_slot_matched","lookup_tag_hex":"aa","peer_encrypted_bundle_b64":"QUJD",)"
       R"("peer_reflexive_addr":"[fe80::1%2]:40000","relay_session_token":"tok",)"
       R"("relay_udp_addr":"203.0.113.1:28417","relay_tcp_addr":"203.0.113.1:28417",)"
       R"("relay_role_token":"role"})"},
      {CodeSlotUnavailable{"not_found", std::nullopt, std::nullopt},
       R"({"kind":"code_slot_unavailable","reason":"not_found","retry_after_secs":null})"},
      {CodeSlotUnavailable{"locked", 30, -1},
       R"({"kind":"code_slot_unavailable","reason":"locked","retry_after_secs":30,)"
       R"("server_time_unix":-1})"},
      {HubProbe{"0123456789abcdef0123456789abcdef"},
       R"({"kind":"hub_probe","client_nonce":"0123456789abcdef0123456789abcdef"})"},
      {HubProbeAck{"n1", "1.2.3", "public", "eu-west", 100, true, false, 1700000000},
       R"({"kind":"hub_probe_ack","client_nonce":"n1","hub_version":"1.2.3","hub_mode":"public",)"
       R"("region":"eu-west","relay_rate_mbps":100,"supports_ws443":true,)"
       R"("requires_access_key":false,"server_time_unix":1700000000})"},
      {HubProbeAck{"n1", "1.2.3", "", std::nullopt, 0, false, true, -9223372036854775807 - 1},
       R"({"kind":"hub_probe_ack","client_nonce":"n1","hub_version":"1.2.3","hub_mode":"",)"
       R"("relay_rate_mbps":0,"supports_ws443":false,"requires_access_key":true,)"
       R"("server_time_unix":-9223372036854775808})"},
      {ChallengeRequired{"c00c", 65535, 0},
       R"({"kind":"challenge_required","cookie_hex":"c00c","expires_in_secs":65535,"pow_bits":0})"},
      {ChallengeRequired{"c00c", 0, std::nullopt},
       R"({"kind":"challenge_required","cookie_hex":"c00c","expires_in_secs":0})"},
  };
}

TEST(SignalingMsg, GoldenTextsOfEveryKind) {
  // Holds views and not copies of the names. They are compared only inside the loop, while the
  // table is alive, and after it only the count is used.
  std::set<std::string_view> kinds;
  // The range-for keeps the returned table alive until the loop ends, so references into its rows
  // stay valid in the body.
  for (const auto& g : golden_table()) {
    // Adds the row's text to any failure below, which would otherwise not say which row it came
    // from.
    SCOPED_TRACE(g.json);
    EXPECT_EQ(write(g.msg), g.json);
    // Reads the table's text and not the output of `write`, so a mistake made in the same way on
    // both sides cannot cancel itself out.
    auto back = read(g.json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, g.msg);
    // The kind must be the first key, followed by a comma, and the name reported by `kind()` must
    // be the one that was written.
    EXPECT_TRUE(g.json.starts_with("{\"kind\":\"" + std::string(g.msg.kind()) + "\","));
    kinds.insert(g.msg.kind());
  }
  // The table has 22 rows, four kinds appear twice, and the set drops the repeats, leaving 18. A
  // new kind needs both a row and a higher count here.
  EXPECT_EQ(kinds.size(), 18u);
}

// Inputs that are accepted, and the canonical text they are written back as.
TEST(SignalingMsg, LenientReadingCanonicalWriting) {
  // In the second row the `kind` nested inside `x` must not be mistaken for the kind of the
  // message, and `Kind` with a capital counts as an unknown key. The last output is an ordinary
  // literal because it needs real bytes: the escape for U+00E9 becomes the two UTF-8 bytes C3 A9
  // and is written unescaped, `\/` loses its backslash, and the control character 1 has to stay
  // escaped.
  const std::pair<std::string, std::string> cases[] = {
      // `kind` anywhere, white space around and between tokens.
      {" \n{ \"client_nonce\" : \"n\" ,\t\"kind\" : \"hub_probe\" }\r\n ",
       R"({"kind":"hub_probe","client_nonce":"n"})"},
      // Unknown keys with any value are skipped, in the message and inside a candidate.
      {R"({"x":{"kind":"register","a":[1,{"b":null}]},"kind":"punch_offer","from_id":"1",)"
       R"("from_pubkey_hex":"k","candidates":[{"zz":[[]],"addr":"1.2.3.4:5","kind":"lan",)"
       R"("Kind":"relay","priority":7,"extra":"x"}],"nonce_hex":"n","signature_hex":"s",)"
       R"("y":-1.5e300,"z":true,"w":null})",
       R"({"kind":"punch_offer","from_id":"1","from_pubkey_hex":"k","candidates":)"
       R"([{"addr":"1.2.3.4:5","kind":"lan","priority":7}],"nonce_hex":"n","signature_hex":"s"})"},
      // A missing `reusable` is false and is written.
      {R"({"kind":"publish_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b",)"
       R"("ttl_secs":1,"access_key_hmac_hex":null,"timestamp_unix":2})",
       R"({"kind":"publish_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b",)"
       R"("ttl_secs":1,"access_key_hmac_hex":null,"timestamp_unix":2,"reusable":false})"},
      // A missing nullable key is written as null; null for an omitted field leaves it out.
      {R"({"kind":"revoke_code_slot","lookup_tag_hex":"t","timestamp_unix":2,)"
       R"("challenge_cookie":null,"slot_auth_sig_hex":null})",
       R"({"kind":"revoke_code_slot","lookup_tag_hex":"t","access_key_hmac_hex":null,)"
       R"("timestamp_unix":2})"},
      {R"({"kind":"code_slot_unavailable","reason":"clock_skew","server_time_unix":5})",
       R"({"kind":"code_slot_unavailable","reason":"clock_skew","retry_after_secs":null,)"
       R"("server_time_unix":5})"},
      {R"({"kind":"hub_probe_ack","client_nonce":"n","hub_version":"v","hub_mode":"m",)"
       R"("region":null,"relay_rate_mbps":1,"supports_ws443":false,)"
       R"("requires_access_key":false,"server_time_unix":3})",
       R"({"kind":"hub_probe_ack","client_nonce":"n","hub_version":"v","hub_mode":"m",)"
       R"("relay_rate_mbps":1,"supports_ws443":false,"requires_access_key":false,)"
       R"("server_time_unix":3})"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"1.2.3.4:5","nat_hint":"unknown"})",
       R"({"kind":"register_ack","ok":true,"reflexive_addr":"1.2.3.4:5","nat_hint":"unknown",)"
       R"("error":null})"},
      // The hub may leave out these fields of its answers; they are written back as null/"".
      {R"({"kind":"publish_code_slot_ack","ok":false,"server_pubkey_hex":"k",)"
       R"("relay_udp_addr":"1.2.3.4:5","relay_tcp_addr":"1.2.3.4:6"})",
       R"({"kind":"publish_code_slot_ack","ok":false,"reflexive_addr":null,"nat_hint":null,)"
       R"("server_pubkey_hex":"k","relay_udp_addr":"1.2.3.4:5","relay_tcp_addr":"1.2.3.4:6",)"
       R"("error":null})"},
      {R"({"kind":"code_slot_matched","lookup_tag_hex":"t","peer_encrypted_bundle_b64":"b"})",
       R"({"kind":"code_slot_matched","lookup_tag_hex":"t","peer_encrypted_bundle_b64":"b",)"
       R"("peer_reflexive_addr":null,"relay_session_token":"","relay_udp_addr":null,)"
       R"("relay_tcp_addr":null})"},
      // Socket addresses are written in their canonical form.
      {R"({"kind":"relay_ready","session_token":"s","relay_udp_addr":"[2001:DB8:0::0:1]:080",)"
       R"("relay_tcp_addr":"[fe80::1%0]:1"})",
       R"({"kind":"relay_ready","session_token":"s","relay_udp_addr":"[2001:db8::1]:80",)"
       R"("relay_tcp_addr":"[fe80::1]:1"})"},
      // A device id is any string.
      {R"({"kind":"heartbeat","device_id":"not digits","timestamp_unix":0})",
       R"({"kind":"heartbeat","device_id":"not digits","timestamp_unix":0})"},
      // Escapes are read; only what JSON requires is escaped on writing.
      {R"({"kind":"peer_offline","target_id":"1","reason":"\u00e9\/\u0001\t"})",
       "{\"kind\":\"peer_offline\",\"target_id\":\"1\",\"reason\":\"\xc3\xa9/\\u0001\\t\"}"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto msg = read(in);
    ASSERT_TRUE(msg) << msg.error().message();
    // Compares whole texts, so key order, spacing and the choice between null and a missing key
    // all count.
    EXPECT_EQ(write(*msg), out);
    // Reading the canonical text must succeed and give an equal message, which shows that
    // normalising changed the spelling and not the meaning.
    EXPECT_EQ(read(out), msg);
  }
}

// Looks at the struct fields themselves, because a comparison of texts cannot show how a missing
// key is held in memory.
TEST(SignalingMsg, AbsentHubFieldsReadAsEmpty) {
  auto ack = read(R"({"kind":"publish_code_slot_ack","ok":true,"server_pubkey_hex":"k",)"
                  R"("relay_udp_addr":"1.2.3.4:5","relay_tcp_addr":"1.2.3.4:6"})");
  ASSERT_TRUE(ack);
  // The pointer refers into `ack`, so it is usable only while `ack` lives. It is null when the
  // message is of another kind, hence the assertion before its first use.
  const auto* a = std::get_if<PublishCodeSlotAck>(&*ack);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->reflexive_addr);
  EXPECT_FALSE(a->nat_hint);
  EXPECT_FALSE(a->server_time_unix);

  // `relay_role_token` is given as an explicit null while the other optional keys are missing.
  // Both must end up as an empty optional.
  auto matched = read(R"({"kind":"code_slot_matched","lookup_tag_hex":"t",)"
                      R"("peer_encrypted_bundle_b64":"b","relay_role_token":null})");
  ASSERT_TRUE(matched);
  const auto* m = std::get_if<CodeSlotMatched>(&*matched);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->peer_reflexive_addr);
  // This field is a plain string and not an optional, so after reading, a missing token looks the
  // same as an empty one.
  EXPECT_EQ(m->relay_session_token, "");
  EXPECT_FALSE(m->relay_udp_addr);
  EXPECT_FALSE(m->relay_tcp_addr);
  EXPECT_FALSE(m->relay_role_token);
}

// Ties each wire name to the numeric position of its enumerator, so reordering an enum or one of
// these arrays makes the test fail.
TEST(SignalingMsg, ValueNamesInDeclarationOrder) {
  const char* nat[] = {"open_internet", "full_cone",   "restricted_cone", "port_restricted_cone",
                       "symmetric",     "udp_blocked", "unknown"};
  // The bound follows the array and not the enum. A new enumerator is covered only once its name
  // is appended in the matching place.
  for (std::size_t i = 0; i < std::size(nat); ++i) {
    // Index 3, for example, must be the value that is written as `port_restricted_cone`.
    const auto v = static_cast<NatType>(i);
    // JSON text includes the quotes, so they are added for both writing and reading.
    EXPECT_EQ(json::write(v), "\"" + std::string(nat[i]) + "\"");
    EXPECT_EQ(json::read<NatType>("\"" + std::string(nat[i]) + "\""), v);
  }
  const char* cand[] = {"lan",         "ipv6_global", "server_reflexive", "port_predicted",
                        "upnp_mapped", "relay"};
  for (std::size_t i = 0; i < std::size(cand); ++i) {
    const auto v = static_cast<CandidateKind>(i);
    // `wire_text` gives the bare name without quotes, unlike `json::write`.
    EXPECT_EQ(wire_text(v), cand[i]);
    EXPECT_EQ(json::read<CandidateKind>("\"" + std::string(cand[i]) + "\""), v);
  }
  // The display form is the enumerator's own spelling and is separate from the wire name, which
  // uses lower case and underscores.
  EXPECT_EQ(display_text(NatType::PortRestrictedCone), "PortRestrictedCone");
  EXPECT_EQ(display_text(CandidateKind::ServerReflexive), "ServerReflexive");
}

// --- refusals --------------------------------------------------------------------------------

TEST(SignalingMsg, RefusesWithAnErrorNamingTheProblem) {
  // The heads are valid beginnings of a message, left open so that a row supplies only the part
  // under test. Adding `"expires_in_secs":70000}` to this one leaves a single thing to object to.
  const std::string ack_head = R"({"kind":"challenge_required","cookie_hex":"c",)";
  // Leaves out the required `ttl_secs`. Rows either supply it with the value under test or omit it
  // to get the missing-field error.
  const std::string pub_head =
      R"({"kind":"publish_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b",)"
      R"("access_key_hmac_hex":null,"timestamp_unix":1,)";
  // Puts `relay_udp_addr` last and stops after the colon, so a row begins directly with the
  // address value.
  const std::string relay_head = R"({"kind":"relay_ready","session_token":"s",)"
                                 R"("relay_tcp_addr":"1.2.3.4:5","relay_udp_addr":)";
  // Places the candidates last and ends inside the open array, so a row adds one candidate and
  // then closes the array and the object.
  const std::string cand_head = R"({"kind":"punch_offer","from_id":"1","from_pubkey_hex":"k",)"
                                R"("nonce_hex":"n","signature_hex":"s","candidates":[)";
  // Each row holds an input and a fragment its error must contain. Many numbers are just past a
  // limit: 256 for `pow_bits`, 4294967296 for u32, 18446744073709551616 for u64 and
  // 9223372036854775808 for i64. Whole values written as `1.0` or `1e3` are still not integers.
  // The `Register` row lists the known kinds in order, so adding or moving a kind changes it. The
  // last row cuts the final `[` from its head, making the candidate list itself null instead of
  // its element.
  const std::pair<std::string, std::string> cases[] = {
      // Not one JSON object.
      {"", "EOF while parsing"},
      {"   ", "EOF while parsing"},
      {"nul", "EOF while parsing a value"},
      {"[", "invalid type: sequence"},
      // Objects and name strings only: the array and one-key object forms that session records
      // accept are refused here, for the message, its candidates and its value names.
      {R"(["challenge_required","c",5,7])", "invalid type: sequence"},
      {cand_head + R"(["1.2.3.4:5","lan",1]]})", "invalid type: sequence"},
      {cand_head + R"({"addr":"1.2.3.4:5","kind":{"lan":null},"priority":1}]})",
       "invalid type: map, expected variant identifier"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"1.2.3.4:5",)"
       R"("nat_hint":{"symmetric":null}})",
       "invalid type: map, expected variant identifier"},
      {R"({"kind":"register","device_id":"1","pubkey_hex":"k","os":{"linux":null},)"
       R"("access_key_hmac_hex":null,"candidates":[],"signature_hex":"s","timestamp_unix":1})",
       "invalid type: map, expected variant identifier"},
      {"\"hub_probe\"", "invalid type: string \"hub_probe\""},
      {"42", "invalid type"},
      {R"({"kind":"hub_probe","client_nonce":"a"} {})", "trailing characters"},
      {R"({"kind":"hub_probe","client_nonce":"a"}x)", "trailing characters"},
      {R"({"kind":"hub_probe","client_nonce":"a")", "EOF while parsing"},
      {R"({"kind":"hub_probe","client_nonce":"a",})", "trailing comma"},
      // The kind.
      {R"({"client_nonce":"a"})", "missing field `kind`"},
      {R"({"kind":"hub_probe","client_nonce":"a","kind":"hub_probe"})", "duplicate field `kind`"},
      {R"({"kind":"Register"})",
       "unknown variant `Register`, expected one of `register`, "
       "`register_ack`, `query_peer`, `punch_offer`, `punch_answer`, "
       "`peer_offline`, `relay_allocate`, `relay_ready`, `heartbeat`, "
       "`publish_code_slot`, `publish_code_slot_ack`, "
       "`revoke_code_slot`, `claim_code_slot`, `code_slot_matched`, "
       "`code_slot_unavailable`, `hub_probe`, `hub_probe_ack`, "
       "`challenge_required`"},
      {R"({"kind":"HUB_PROBE","client_nonce":"a"})", "unknown variant `HUB_PROBE`"},
      {R"({"kind":" hub_probe","client_nonce":"a"})", "unknown variant ` hub_probe`"},
      {R"({"kind":{"hub_probe":null},"client_nonce":"a"})", "invalid type"},
      {R"({"kind":null,"client_nonce":"a"})", "invalid type"},
      // Fields: duplicates, case, missing, null.
      {R"({"kind":"hub_probe","client_nonce":"a","client_nonce":"b"})",
       "duplicate field `client_nonce`"},
      {R"({"kind":"heartbeat","Device_Id":"1","timestamp_unix":1})", "missing field `device_id`"},
      {R"({"kind":"hub_probe"})", "missing field `client_nonce`"},
      {R"({"kind":"hub_probe","client_nonce":null})", "invalid type: null"},
      {R"({"kind":"hub_probe_ack","client_nonce":"n","hub_version":"v","hub_mode":"m",)"
       R"("relay_rate_mbps":1,"supports_ws443":false,"requires_access_key":false})",
       "missing field `server_time_unix`"},
      {pub_head + R"("ttl_secs":1,"reusable":null})", "invalid type: null"},
      {pub_head + R"("reusable":false})", "missing field `ttl_secs`"},
      // Integer widths and kinds.
      {pub_head + R"("ttl_secs":-1})", "-1"},
      {pub_head + R"("ttl_secs":4294967296})", "4294967296"},
      {pub_head + R"("ttl_secs":1.0})", "expected u32"},
      {pub_head + R"("ttl_secs":1e3})", "expected u32"},
      {pub_head + R"("ttl_secs":"600"})", "invalid type: string \"600\", expected u32"},
      {pub_head + R"("ttl_secs":1,"pow_nonce":18446744073709551616})", "expected u64"},
      {pub_head + R"("ttl_secs":1,"pow_nonce":-1})", "-1"},
      {ack_head + R"("expires_in_secs":70000})", "70000"},
      {ack_head + R"("expires_in_secs":1,"pow_bits":256})", "256"},
      {ack_head + R"("expires_in_secs":1,"pow_bits":-1})", "-1"},
      {R"({"kind":"heartbeat","device_id":"1","timestamp_unix":9223372036854775808})",
       "9223372036854775808"},
      {R"({"kind":"heartbeat","device_id":"1","timestamp_unix":-9223372036854775809})",
       "expected i64"},
      {R"({"kind":"heartbeat","device_id":1,"timestamp_unix":1})", "invalid type: integer"},
      {R"({"kind":"register_ack","ok":1,"reflexive_addr":"1.2.3.4:5","nat_hint":"unknown"})",
       "invalid type: integer"},
      // Socket addresses.
      {relay_head + R"("1.2.3.4"})", "invalid value: string \"1.2.3.4\", expected a socket"},
      {relay_head + R"("1.2.3.4:65536"})", "\"1.2.3.4:65536\""},
      {relay_head + R"("localhost:80"})", "\"localhost:80\""},
      {relay_head + R"("::1:80"})", "\"::1:80\""},
      {relay_head + R"("[::1]:x"})", "\"[::1]:x\""},
      {relay_head + R"(" 1.2.3.4:80"})", "\" 1.2.3.4:80\""},
      {relay_head + R"(null})", "invalid type: null"},
      {relay_head + R"(80})", "invalid type: integer"},
      // Value names.
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"1.2.3.4:5","nat_hint":"Symmetric"})",
       "unknown variant `Symmetric`"},
      {R"({"kind":"register","device_id":"1","pubkey_hex":"k","os":"Linux",)"
       R"("candidates":[],"signature_hex":"s","timestamp_unix":1})",
       "unknown variant `Linux`"},
      {cand_head + R"({"addr":"1.2.3.4:5","kind":"LAN","priority":1}]})", "unknown variant `LAN`"},
      // Candidates: required keys, duplicates, widths.
      {cand_head + R"({"addr":"1.2.3.4:5","kind":"lan"}]})", "missing field `priority`"},
      {cand_head + R"({"kind":"lan","priority":1}]})", "missing field `addr`"},
      {cand_head + R"({"addr":"1.2.3.4:5","kind":"lan","priority":1,"kind":"lan"}]})",
       "duplicate field `kind`"},
      {cand_head + R"({"addr":"1.2.3.4:5","kind":"lan","priority":4294967296}]})", "4294967296"},
      {cand_head + R"(null]})", "invalid type: null"},
      {cand_head.substr(0, cand_head.size() - 1) + R"(null})", "invalid type: null"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Matching a fragment leaves the rest of the message free to change, for example a position in
    // the text.
    EXPECT_THAT(read_error(in), HasSubstr(want));
  }
}

TEST(SignalingMsg, DeepNestingInASkippedValueIsSkippedNotOverflowed) {
  // None of these brackets is closed, so the right outcome is an end-of-input error. A reader that
  // called itself once per bracket could run out of stack here and crash the test program.
  const std::string deep(100000, '[');
  EXPECT_THAT(read_error(R"({"kind":"hub_probe","client_nonce":"a","x":)" + deep),
              HasSubstr("EOF while parsing"));
  // An unknown value is skipped whatever its depth, before or after the kind.
  const std::string nested = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_TRUE(read(R"({"kind":"hub_probe","client_nonce":"a","x":)" + nested + "}"));
  // Here the nesting comes before the reader has learned the kind, so skipping has to work at that
  // stage as well.
  EXPECT_TRUE(read(R"({"x":)" + nested + R"(,"kind":"hub_probe","client_nonce":"a"})"));
}

TEST(SignalingMsg, ErrorsAreSerializationProtocolErrors) {
  auto r = read(R"({"kind":"hub_probe"})");
  // Must be an ASSERT, because the error may be read only when the result holds no value.
  ASSERT_FALSE(r);
  // Checks the start of the message and not just a fragment: the category has to come before the
  // detail.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("serialization error: "));
}

}  // namespace
}  // namespace tarnwick::protocol
