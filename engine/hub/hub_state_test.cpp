// The hub signalling record's tables, the shared hub helpers and the decoding of hub datagrams
// sealed the way the test hub seals them.
#include "engine/hub/hub_state.hpp"

#include <gtest/gtest.h>

#include "crypto/e2ee.hpp"
#include "tests/support/hub_crypto.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Exercises the hub signalling record, the shared hub helpers and the datagram decoder with fixed
// inputs. Small builders supply addresses, hub descriptions and filler reply keys. The timed tests
// take one clock reading as t0 and pass offsets from it, so expiry is checked to the boundary
// without sleeping. The decoding fixture runs a whole exchange against a generated hub identity
// and returns both the sealed answer and the reply key it was sealed to, which the tests then
// offer, withhold or evict.
HubAddr addr(std::string_view ip, std::uint16_t port) {
  return {ip::make_address(std::string(ip)), port};
}

// Only the kind and the access key vary, because the version 1 rules tested below turn on these
// two.
ActiveP2pServer hub_of(protocol::HubKind kind, std::optional<std::string> access_key) {
  ActiveP2pServer h;
  h.name = "lab";
  h.hub_kind = kind;
  h.access_key = std::move(access_key);
  return h;
}

// The secret and the request hash are filled with the same byte, so a key can be recognised later
// by request_hash()[0]; reply_key(2) reads back as 2.
crypto::SignalingV2ReplyKey reply_key(std::uint8_t fill) {
  base::Blake3Digest hash{};
  hash.fill(fill);
  return {base::Secret(base::Bytes(32, fill)), hash};
}

TEST(P2pRuntimeState, SeventeenthReplyKeyEvictsTheOldest) {
  P2pRuntimeState s;
  // Seventeen pushes overrun a list of sixteen by one. The snapshot runs from oldest to newest, so
  // fills 2 to 17 must remain in that order.
  for (std::uint8_t i = 1; i <= 17; ++i) s.push_v2_reply_key(reply_key(i));
  const auto keys = s.snapshot_v2_reply_keys();
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front().request_hash()[0], 2);  // key 1 is gone
  EXPECT_EQ(keys.back().request_hash()[0], 17);
  // A copy of the record owns clones of the keys, not the same bytes.
  P2pRuntimeState copy = s;
  // Clones hold equal bytes, so comparing contents would prove nothing; different data pointers
  // show that the storage is separate.
  EXPECT_NE(copy.v2_reply_keys.front().s2c_key().data(), s.v2_reply_keys.front().s2c_key().data());
}

TEST(P2pRuntimeState, ChallengeCookiesClampTheirLifetimeAndExpireStrictly) {
  const Instant t0 = std::chrono::steady_clock::now();
  const HubAddr hub = addr("192.0.2.1", 28416);
  struct Case {
    std::uint16_t lifetime;
    std::chrono::seconds kept;
  };
  // A lifetime of 0 is raised to 5 s, 1000 is cut to 300 s, and 60 lies inside the range and stays
  // as it is.
  for (const Case c : {Case{0, 5s}, Case{1000, 300s}, Case{60, 60s}}) {
    SCOPED_TRACE(c.lifetime);
    P2pRuntimeState s;
    s.set_challenge_cookie(hub, "c", 42u, c.lifetime, t0);
    // The two probes are one nanosecond apart, which pins the rule to "valid while now is before
    // the expiry".
    EXPECT_EQ(s.get_challenge_cookie(hub, t0 + c.kept - 1ns), "c");
    EXPECT_EQ(s.get_challenge_cookie(hub, t0 + c.kept), std::nullopt);  // at expiry: gone
  }
  P2pRuntimeState s;
  // Stored under the IPv4-mapped form and looked up under the plain one: both must lead to the
  // same entry, or a hub seen through a dual-stack socket would lose its cookie.
  s.set_challenge_cookie(addr("::ffff:192.0.2.1", 28416), "mapped", 7u, 60, t0);
  const auto both = s.get_challenge_cookie_and_pow(hub, t0);  // the plain address finds it
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, "mapped");
  EXPECT_EQ(both->second, 7u);
  // A nonce is solved for the bytes of one cookie, so the old 7 must go with the old cookie. The
  // size of 1 also shows that the mapped and plain addresses share one entry.
  s.set_challenge_cookie(hub, "replaced", std::nullopt, 60, t0);
  EXPECT_EQ(s.challenge_cookies.size(), 1u);
  EXPECT_EQ(s.get_challenge_cookie_and_pow(hub, t0)->second, std::nullopt);
}

TEST(P2pRuntimeState, AFullCookieMapIsEmptiedNotTrimmed) {
  const Instant t0 = std::chrono::steady_clock::now();
  P2pRuntimeState s;
  // The port is part of the key, so one IP with sixteen ports gives sixteen live entries.
  for (std::uint16_t i = 0; i < 16; ++i) {
    s.set_challenge_cookie(addr("192.0.2.1", static_cast<std::uint16_t>(1000 + i)), "c", {}, 60,
                           t0);
  }
  ASSERT_EQ(s.challenge_cookies.size(), 16u);
  const HubAddr fresh = addr("192.0.2.2", 1);
  // Nothing has expired at t0, so a seventeenth address clears the whole map before it is
  // inserted, leaving only itself.
  s.set_challenge_cookie(fresh, "new", {}, 60, t0);
  EXPECT_EQ(s.challenge_cookies.size(), 1u);
  EXPECT_EQ(s.get_challenge_cookie(fresh, t0), "new");

  // Expired entries go first, so a map of 15 live and one expired keeps its live ones.
  P2pRuntimeState t;
  t.set_challenge_cookie(addr("192.0.2.3", 1), "short", {}, 5, t0);
  for (std::uint16_t i = 0; i < 15; ++i) {
    t.set_challenge_cookie(addr("192.0.2.1", static_cast<std::uint16_t>(1000 + i)), "c", {}, 60,
                           t0);
  }
  // Ten seconds on, the 5 s entry has lapsed: 16 - 1 + 1 = 16. If fullness were tested before
  // expiry, the map would be cleared and hold 1.
  t.set_challenge_cookie(fresh, "new", {}, 60, t0 + 10s);
  EXPECT_EQ(t.challenge_cookies.size(), 16u);
}

TEST(P2pRuntimeState, LegacyMarksExistOnlyForSelfHostedHubsAndExpire) {
  const Instant t0 = std::chrono::steady_clock::now();
  const HubAddr hub = addr("192.0.2.1", 28416);
  const HubAddr mapped = addr("::ffff:192.0.2.1", 28416);
  const auto builtin = hub_of(protocol::HubKind::BuiltIn, "k");
  const auto keyed = hub_of(protocol::HubKind::SelfHosted, "k");
  const auto keyless = hub_of(protocol::HubKind::SelfHosted, std::nullopt);

  P2pRuntimeState s;
  // This hub does have an access key, so it is the built-in kind alone that makes both writers do
  // nothing.
  s.mark_legacy_v1_node(mapped, builtin, t0);
  s.record_v1_fallback_sent(hub, builtin, t0);
  EXPECT_TRUE(s.legacy_v1_nodes.empty());
  EXPECT_TRUE(s.v1_fallback_sent.empty());
  // Written straight into the map to get past the writer's refusal, so that the readers' own check
  // of the hub kind is what gets tested.
  s.legacy_v1_nodes[hub] = t0 + 600s;  // even when marked, the built-in hub stays on version 2
  EXPECT_FALSE(s.should_prefer_legacy_v1(hub, builtin, t0));
  EXPECT_FALSE(s.allows_legacy_v1_recv(hub, builtin, t0));
  s.legacy_v1_nodes.clear();

  s.mark_legacy_v1_node(hub, keyless, t0);  // no access key: nothing to open version 1 with
  EXPECT_TRUE(s.legacy_v1_nodes.empty());
  // Unlike the mark, a sent fallback is recorded without an access key. It lets version 1 replies
  // in but does not make version 1 the preferred way to send.
  s.record_v1_fallback_sent(hub, keyless, t0);
  EXPECT_TRUE(s.allows_legacy_v1_recv(mapped, keyless, t0));
  EXPECT_FALSE(s.should_prefer_legacy_v1(hub, keyless, t0));

  s.mark_legacy_v1_node(mapped, keyed, t0);
  EXPECT_TRUE(s.should_prefer_legacy_v1(hub, keyed, t0 + 599s));
  EXPECT_FALSE(s.should_prefer_legacy_v1(hub, keyed, t0 + 600s));
  // The fallback recorded at t0 has lapsed by now as well as the mark, so neither table still lets
  // version 1 in.
  EXPECT_FALSE(s.allows_legacy_v1_recv(hub, keyed, t0 + 600s));

  // Clearing a hub empties both tables for it, again whichever form of the address is given.
  s.clear_legacy_v1_node(mapped);
  EXPECT_TRUE(s.legacy_v1_nodes.empty());
  EXPECT_TRUE(s.v1_fallback_sent.empty());

  // 32 live marks and one more address: the map starts over.
  for (std::uint16_t i = 0; i < 32; ++i) s.mark_legacy_v1_node(addr("192.0.2.9", i + 1), keyed, t0);
  s.mark_legacy_v1_node(hub, keyed, t0);
  EXPECT_EQ(s.legacy_v1_nodes.size(), 1u);
  s.drop_expired(t0 + 600s);
  EXPECT_TRUE(s.legacy_v1_nodes.empty());
}

TEST(P2pRuntimeState, CancellingTheSolveSetsItsFlag) {
  P2pRuntimeState s;
  s.in_flight_host_pow = InFlightHostPow{};
  // Cancelling empties the optional, so the flag's handle is taken first; a running solver
  // likewise sees the cancel through its own handle.
  const auto flag = s.in_flight_host_pow->cancel;
  s.cancel_in_flight_host_pow();
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(s.in_flight_host_pow);
}

TEST(HubHelpers, ClockCalibrationKeepsSmallOffsetsAndSmallChanges) {
  const std::int64_t local = 1'800'000'000;
  std::int64_t stored = 0;
  // Plays the caller: a returned offset replaces the stored one, and no value means nothing
  // changed, so each step starts from what the earlier ones left.
  auto step = [&](std::int64_t ahead) {
    auto r = live::calibrated_offset(stored, local, local + ahead);
    if (r) stored = *r;
    return r.has_value();
  };
  EXPECT_FALSE(step(10));  // under 16 s: no skew
  EXPECT_EQ(stored, 0);
  EXPECT_TRUE(step(20));
  EXPECT_EQ(stored, 20);
  EXPECT_FALSE(step(25));  // only 5 s from the stored offset
  EXPECT_EQ(stored, 20);
  EXPECT_TRUE(step(-40));
  EXPECT_EQ(stored, -40);
  // The measured offset is 0 but 40 s away from the stored -40, so the change is large enough to
  // be reported.
  EXPECT_TRUE(step(0));  // a fixed clock drops the offset again
  EXPECT_EQ(stored, 0);
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  // The hub time minus the local time does not fit in 64 bits here, so the result must stop at the
  // limit instead of wrapping to the other sign.
  EXPECT_EQ(live::calibrated_offset(0, min, max), max);
  EXPECT_EQ(live::calibrated_offset(0, max, min), min);
  EXPECT_EQ(live::saturating_add(max, 5), max);
  EXPECT_EQ(live::saturating_add(min, -5), min);
}

TEST(HubHelpers, ClockSkewTexts) {
  // The underscore code matches when it is the whole text, ignoring case and outer blanks; the
  // phrase with one space also matches inside a longer message.
  for (std::string_view yes : {"clock_skew", "  CLOCK_SKEW \n", "refused: clock skew too large",
                               "Clock Skew"}) {
    EXPECT_TRUE(live::is_clock_skew_error(yes)) << yes;
  }
  for (std::string_view no : {"clock-skew", "clockskew", "clock  skew", "skew clock", "",
                              "x clock_skew"}) {
    EXPECT_FALSE(live::is_clock_skew_error(no)) << no;
  }
}

TEST(HubHelpers, DisplayLabels) {
  auto h = hub_of(protocol::HubKind::SelfHosted, std::nullopt);
  h.name = "lab";
  EXPECT_EQ(live::active_hub_display_label(h), "自建 lab");
  h.hub_kind = protocol::HubKind::BuiltIn;
  // A blank name, or one that already equals the built-in label, adds nothing, so the label stands
  // without brackets.
  for (std::string name : {"", "  ", "Ostermoor 内置 Grellin"}) {
    h.name = name;
    EXPECT_EQ(live::active_hub_display_label(h), "Ostermoor 内置 Grellin");
  }
  h.name = "East";
  EXPECT_EQ(live::active_hub_display_label(h), "Ostermoor 内置 Grellin（East）");
}

// A hub answer the way the test hub seals it: to the reply key of the request it answers.
class SignalDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = crypto::IdentityKeypair::generate();
    ASSERT_TRUE(id);
    hub_identity_ = std::make_unique<crypto::IdentityKeypair>(std::move(*id));
  }

  // The device seals a request; the hub opens it and answers with `answer`.
  std::pair<base::Bytes, crypto::SignalingV2ReplyKey> exchange(const protocol::SignalingMsg& answer) {
    const protocol::SignalingMsg request{protocol::HubProbe{"n1"}};
    auto sealed = crypto::e2ee::seal_signaling_envelope_v2(
        request.to_json(), base::to_hex(hub_identity_->public_key_bytes()));
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(sealed);
    auto opened = test_support::hub::open_signaling_envelope_v2(sealed->envelope, *hub_identity_);
    EXPECT_TRUE(opened);
    auto reply = test_support::hub::seal_signaling_reply_v2(*opened, answer.to_json());
    EXPECT_TRUE(reply);
    return {std::move(*reply), std::move(sealed->reply_key)};
  }

  std::unique_ptr<crypto::IdentityKeypair> hub_identity_;
};

TEST_F(SignalDecoding, OnlyTheHubUnderAHeldKeyIsHeard) {
  const protocol::SignalingMsg answer{protocol::HubProbe{"answer"}};
  auto [payload, key] = exchange(answer);
  const HubAddr hub = addr("192.0.2.1", 28416);
  std::vector<crypto::SignalingV2ReplyKey> keys;
  // An unrelated key comes first, so the decoder has to go on past a key that does not open the
  // payload.
  keys.push_back(reply_key(9));
  keys.push_back(key.clone());

  auto got = live::decode_verified_signal_v2(hub, hub, payload, std::nullopt, keys, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, answer);
  EXPECT_TRUE(got->second);
  // The mapped form of the hub's address is the hub.
  EXPECT_TRUE(live::decode_verified_signal_v2(addr("::ffff:192.0.2.1", 28416), hub, payload,
                                              std::nullopt, keys, false));
  // The payload and keys are those that just worked, so only the sender check can refuse: first a
  // different port, then a different IP.
  EXPECT_FALSE(live::decode_verified_signal_v2(addr("192.0.2.1", 28417), hub, payload,
                                               std::nullopt, keys, false));
  EXPECT_FALSE(live::decode_verified_signal_v2(addr("192.0.2.2", 28416), hub, payload,
                                               std::nullopt, keys, false));

  // Once its key has been evicted from the record, the answer no longer opens.
  P2pRuntimeState s;
  s.push_v2_reply_key(key.clone());
  // Sixteen more pushes after the real key make seventeen, which drops it. Version 1 is allowed in
  // the next call, and the answer still must not open.
  for (std::uint8_t i = 1; i <= 16; ++i) s.push_v2_reply_key(reply_key(i));
  EXPECT_FALSE(live::decode_verified_signal_v2(hub, hub, payload, std::nullopt,
                                               s.snapshot_v2_reply_keys(), true));
}

TEST_F(SignalDecoding, VersionOneOnlyWhenAllowed) {
  const protocol::SignalingMsg answer{protocol::HubProbe{"v1"}};
  auto sealed = crypto::e2ee::seal_signaling_envelope(answer.to_json(), "access");
  ASSERT_TRUE(sealed);
  const HubAddr hub = addr("192.0.2.1", 28416);
  // The access key is right and only the permission flag is off, so the flag alone decides this
  // refusal.
  EXPECT_FALSE(live::decode_verified_signal_v2(hub, hub, *sealed, "access", {}, false));
  auto got = live::decode_verified_signal_v2(hub, hub, *sealed, "access", {}, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, answer);
  EXPECT_FALSE(got->second);
  // Permission alone is not enough either: the envelope was sealed with "access", so another key
  // must fail.
  EXPECT_FALSE(live::decode_verified_signal_v2(hub, hub, *sealed, "other", {}, true));
}

}  // namespace
}  // namespace tarnwick::engine
