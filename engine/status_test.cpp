/*
 * Checks host status and the setting changes against a real LiveRemoteEngine started by the
 * EngineTest fixture. The tests put hub state, code slots and a screen in place directly, then
 * read them back through status() or p2p_server_status(), so no hub has to be running. Changes are
 * checked in three places: the returned status, the stored settings and the audit rows. One test
 * runs a second thread to show that a code and its password are read as a pair. The expected JSON,
 * messages and version are written out literally, so a change to the format has to be made here as
 * well.
 */
#include "engine/status.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine/engine.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/testing.hpp"

namespace tarnwick::engine {
namespace {

using testing::EngineTest;
using ::testing::HasSubstr;

// Positions of `"key":` in `json`, which must rise in the given order.
void expect_keys_in_order(const std::string& json, const std::vector<std::string>& keys) {
  // Each search starts where the previous key was found, so a key that occurs only earlier is
  // reported as missing. A key of a nested object could also match, which is harmless for nat_type
  // because the outer one comes before p2p_server.
  std::size_t last = 0;
  for (const auto& k : keys) {
    const auto pos = json.find("\"" + k + "\":", last);
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_NE(pos, std::string::npos) << k << " in " << json.substr(0, 200);
    last = pos;
  }
}

// At most 100 rows, newest first, as the expected lists below show. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value, and a failed read gives an empty list.
std::vector<storage::AuditLogEntry> audit_rows(LiveRemoteEngine& e) {
  auto rows = e.list_audit_logs(100);
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<storage::AuditLogEntry>{};
}

// The fixture's direct-only host in headless test mode has no hub, no sessions and one made-up
// display, so nearly all values can be foretold.
TEST_F(EngineTest, StatusCarriesEveryFieldInOrder) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  const auto st = engine->status();
  const std::string json = protocol::json::write(st);
  expect_keys_in_order(json, {"version",
                              "device_id",
                              "device_name",
                              "os",
                              "ed25519_fingerprint",
                              "assist_enabled",
                              "lan_discovery_enabled",
                              "auth_mode",
                              "temp_code",
                              "temp_code_formatted",
                              "temp_password",
                              "temp_password_custom",
                              "listen_port",
                              "lan_ipv4",
                              "direct_addr",
                              "screen_capture_granted",
                              "accessibility_granted",
                              "nat_type",
                              "privilege_mode",
                              "p2p_server",
                              "displays",
                              "active_sessions",
                              "unattended_enabled",
                              "unattended_configured",
                              "unattended_slot_online",
                              "inbound_tunnel_scope",
                              "inbound_tunnel_allowlist",
                              "trusted_peers_count"});
  // Written out, not taken from kProgramVersion, so a new version has to be entered here too.
  EXPECT_EQ(st.version, "0.8.1");
  EXPECT_EQ(st.device_id, engine->device_id.formatted());
  EXPECT_EQ(st.ed25519_fingerprint, engine->identity->fingerprint());
  EXPECT_THAT(json, HasSubstr("\"os\":\"linux\""));
  EXPECT_EQ(st.temp_code.size(), 8u);
  // Eight characters become four, a dash and four.
  EXPECT_EQ(st.temp_code_formatted, st.temp_code.substr(0, 4) + "-" + st.temp_code.substr(4));
  EXPECT_EQ(st.temp_password.size(), 6u);
  EXPECT_EQ(st.direct_addr, st.lan_ipv4 + ":" + std::to_string(engine->bound_port));
  // Follows from the missing hub: the value is copied from a hub status that kept its default.
  EXPECT_EQ(st.nat_type, protocol::NatType::Unknown);
  // The mode this process really runs in (a root process is not a portable user).
  EXPECT_EQ(st.privilege_mode, service::detect_runtime_mode(false));
  EXPECT_TRUE(st.active_sessions.empty());
  EXPECT_EQ(st.inbound_tunnel_scope, protocol::TunnelTargetScope::LoopbackOnly);
  // Headless test mode: one synthetic display, both permissions.
  ASSERT_EQ(st.displays.size(), 1u);
  EXPECT_EQ(st.displays[0].name, "Headless Test Display");
  EXPECT_EQ(st.displays[0].width, 1280u);
  EXPECT_TRUE(st.displays[0].is_virtual && st.displays[0].is_primary);
  EXPECT_TRUE(st.screen_capture_granted && st.accessibility_granted);

  // A host without a hub: configured false; absent optionals left out or null as the record says.
  const std::string hub = protocol::json::write(st.p2p_server);
  // Compares the whole text, which also proves what is absent: wss_url, hub_version and
  // relay_rate_mbps have no key, while reflexive_addr and last_error are null.
  EXPECT_EQ(hub,
            "{\"hub_mode\":\"direct_only\",\"hub_kind\":\"self_hosted\",\"configured\":false,"
            "\"name\":\"\",\"signal_addr\":\"\",\"relay_addr\":\"\",\"server_pubkey_hex\":\"\","
            "\"has_access_key\":false,\"connected\":false,\"reflexive_addr\":null,"
            "\"nat_type\":\"unknown\",\"code_published\":false,\"code_expires_in_secs\":0,"
            "\"last_error\":null}");
}

// Goes from a stale, unacknowledged hub to a live one and checks that connected and code_published
// follow.
TEST_F(EngineTest, HubStatusFollowsTheSignallingState) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  ActiveP2pServer hub;
  hub.name = "lab";
  hub.signal_addr = "127.0.0.1:28416";
  hub.relay_addr = "127.0.0.1:28417";
  hub.server_pubkey_hex = std::string(64, 'a');
  hub.access_key = "k";
  hub.hub_kind = protocol::HubKind::SelfHosted;
  // From here on p2p_server_status() no longer takes its early return, although no hub is
  // listening at these addresses.
  engine->hub().active().set(hub);
  const auto now = std::chrono::steady_clock::now();
  engine->hub().signalling().write([&](P2pRuntimeState& s) {
    s.published = true;
    // One second over the limit of 90, so published alone must not make the host connected.
    s.last_ack_at = now - std::chrono::seconds(91);
    s.nat_type = protocol::NatType::FullCone;
    // An IPv4 address in mapped IPv6 form, to show that the status unmaps it.
    s.reflexive_addr =
        transport::UdpEndpoint(boost::asio::ip::make_address("::ffff:203.0.113.9"), 4000);
  });
  // The expiry lies 300 seconds ahead and acknowledged is left at its default, so the missing
  // acknowledgement is what keeps this slot from being online.
  PublishedCodeSlot unacked;
  unacked.expires_at = now + std::chrono::seconds(300);
  engine->hub_slots().temp().set(std::move(unacked));
  auto st = engine->p2p_server_status();
  EXPECT_TRUE(st.configured);
  EXPECT_TRUE(st.has_access_key);
  EXPECT_FALSE(st.connected);  // acknowledged 91 s ago
  EXPECT_EQ(st.reflexive_addr, "203.0.113.9:4000");
  EXPECT_FALSE(st.code_published);  // never acknowledged
  EXPECT_EQ(st.code_expires_in_secs, 0u);
  // The full status must repeat the hub's value at its top level.
  EXPECT_EQ(engine->status().nat_type, protocol::NatType::FullCone);

  // A fresh acknowledgement is the only change to the signalling state, so it alone turns
  // connected to true.
  engine->hub().signalling().write(
      [&](P2pRuntimeState& s) { s.last_ack_at = std::chrono::steady_clock::now(); });
  // The optional may be dereferenced unchecked because the slot was set above.
  engine->hub_slots().temp().write(
      [](std::optional<PublishedCodeSlot>& s) { s->acknowledged = true; });
  st = engine->p2p_server_status();
  EXPECT_TRUE(st.connected);
  EXPECT_TRUE(st.code_published);
  // The expiry was fixed before the first checks, so at most 300 s can remain. The lower bound
  // leaves a slow machine about 100 s of room.
  EXPECT_GT(st.code_expires_in_secs, 200u);
  EXPECT_LE(st.code_expires_in_secs, 300u);
}

TEST_F(EngineTest, CredentialChangesFollowTheirRulesAndAreAudited) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  // Kept to show that refused passwords change nothing and that a later rotation really brings a
  // new code.
  const auto before = engine->status();

  // Too short with 3 characters, too long with 65, and one with a control character. The last
  // literal is split because \x takes in all hex digits that follow, and c and d are hex digits.
  for (const std::string& bad : std::vector<std::string>{"abc", std::string(65, 'x'),
                                                         std::string("ab\x01"
                                                                     "cd")}) {
    auto r = engine->set_temp_password(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::AuthDenied);
  }
  EXPECT_THAT(engine->set_temp_password("abc").error().message(), HasSubstr("at least 4"));
  EXPECT_EQ(engine->status().temp_password, before.temp_password);
  EXPECT_FALSE(engine->status().temp_password_custom);
  // Refusals leave no audit row, so the rows checked at the end come from the successful changes
  // alone.
  EXPECT_TRUE(audit_rows(*engine).empty());

  // A woken publisher in direct-only mode stops the hub's TCP listener, which shows the wake.
  base::Watch<bool> listener_stop(false);
  // Installed before the password change, so the stop that follows the wake arrives at this watch.
  engine->hub().replace_tcp_listener(listener_stop);
  auto custom = engine->set_temp_password("  hunter22 ");
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->temp_password_custom);
  // The surrounding spaces are gone: the validated form is stored.
  EXPECT_EQ(custom->temp_password, "hunter22");
  ASSERT_TRUE(run(listener_stop.wait_for([](bool stopped) { return stopped; })));
  // 64 is the longest accepted length, the counterpart of the 65 refused above.
  EXPECT_TRUE(engine->set_temp_password(std::string(64, 'y')));
  // Puts the known password back for the rotations below. It is the third accepted change and so
  // accounts for the third audit row of its kind.
  ASSERT_TRUE(engine->set_temp_password("hunter22"));

  const auto rotated = engine->rotate_temp_code();
  EXPECT_NE(rotated.temp_code, before.temp_code);
  EXPECT_EQ(rotated.temp_password, "hunter22");  // a custom password survives a code rotation
  // Rotating the password itself ends the custom one, so the next code rotation replaces both.
  const auto fresh = engine->rotate_temp_password();
  EXPECT_NE(fresh.temp_password, "hunter22");
  EXPECT_EQ(fresh.temp_password.size(), 6u);
  EXPECT_FALSE(fresh.temp_password_custom);
  const auto next = engine->rotate_temp_code();
  EXPECT_NE(next.temp_password, fresh.temp_password);  // without a custom one both rotate

  EXPECT_EQ(engine->set_auth_mode(protocol::AuthMode::TrustedPubkeyOnly).auth_mode,
            protocol::AuthMode::TrustedPubkeyOnly);
  EXPECT_FALSE(engine->set_assist_enabled(false).assist_enabled);
  // Reads the database directly, because the returned status shows the live values and would not
  // reveal a missing save.
  auto settings = engine->db->load_app_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->auth_mode, protocol::AuthMode::TrustedPubkeyOnly);
  EXPECT_FALSE(settings->assist_enabled);
  // Would fail if a setter saved a default record in place of the loaded one.
  EXPECT_EQ(settings->hub_mode, protocol::HubMode::DirectOnly);  // the rest of the record kept

  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& row : audit_rows(*engine)) {
    // These are changes on the host itself, so no peer and no path belong to them.
    EXPECT_EQ(row.peer_id, std::nullopt);
    EXPECT_EQ(row.path, std::nullopt);
    got.emplace_back(row.event_type, row.outcome, row.message);
  }
  using T = std::tuple<std::string, std::string, std::string>;
  // Newest first, so the list reads backwards through the test: assist, auth mode, code, password,
  // code, then three custom passwords.
  EXPECT_EQ(got, (std::vector<T>{
                     T{"assist", "ok", "assist_enabled=false"},
                     T{"auth", "ok", "auth_mode=TrustedPubkeyOnly"},
                     T{"auth", "ok", "temporary assist code rotated"},
                     T{"auth", "ok", "temporary access password rotated"},
                     T{"auth", "ok", "temporary assist code rotated"},
                     T{"auth", "ok", "custom temporary access password configured"},
                     T{"auth", "ok", "custom temporary access password configured"},
                     T{"auth", "ok", "custom temporary access password configured"},
                 }));
}

// While rotations run, every pair the status shows is one the host really had: each rotation's
// pair is recorded by the only thread that rotates, right after it, and the pairs seen are
// checked against those once all is done.
TEST_F(EngineTest, TheStatusShowsOnlyPairsTheHostHad) {
  // The status reads the pair with one temp_pair() call. Two separate reads could catch the code
  // from before a rotation and the password from after it.
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  using Pair = std::pair<std::string, std::string>;
  // Takes both halves from one call, so that the reference set holds no mixed pair either.
  const auto pair_now = [&] {
    const auto p = engine->credentials().temp_pair();
    return Pair{std::string(p.code.str()), std::string(p.password.str())};
  };
  // The starting pair goes in before the reader exists, since the reader may see it before the
  // first rotation.
  std::set<Pair> had{pair_now()};
  std::vector<Pair> seen;
  std::atomic<bool> done{false};
  std::atomic<int> statuses{0};
  // seen needs no lock: the reader alone touches it until join(), and the main thread looks at it
  // only afterwards. The two atomics are what the threads share while running.
  std::thread reader([&] {
    while (!done.load()) {
      const auto st = engine->status();
      seen.emplace_back(st.temp_code, st.temp_password);
      ++statuses;
    }
  });
  // Until the status was taken a few hundred times during rotations.
  for (int i = 0; i < 2000 || statuses.load() < 300; ++i) {
    // Steps 0 and 1 of every three rotate the code, with its password, and step 2 the password
    // alone, so both kinds of change are mixed. Calling the credentials directly leaves out the
    // audit rows and publisher wakes of the engine's own methods.
    if (i % 3 == 2) {
      engine->credentials().rotate_password();
    } else {
      engine->credentials().rotate();
    }
    // The reader may see a new pair before it is recorded here, so a check inside the loop could
    // fail wrongly.
    had.insert(pair_now());
  }
  done = true;
  reader.join();
  // Guards against passing without a single status having been compared.
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen)
    EXPECT_TRUE(had.contains(p)) << "a status showed a pair never in force";
}

// Covers a repeated enable as well as the plain start and stop.
TEST_F(EngineTest, LanDiscoveryStartsOnceAndStops) {
  auto engine = start(config(true));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->list_lan_peers().empty());
  EXPECT_TRUE(engine->set_lan_discovery_enabled(true).lan_discovery_enabled);
  const auto port = engine->lan_discovery_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(engine->set_lan_discovery_enabled(true).lan_discovery_enabled);
  // An equal port shows that the second enable kept the running pair and did not start another.
  EXPECT_EQ(engine->lan_discovery_port(), port);  // the same service
  EXPECT_FALSE(engine->set_lan_discovery_enabled(false).lan_discovery_enabled);
  EXPECT_TRUE(engine->list_lan_peers().empty());
  std::vector<std::string> messages;
  for (const auto& row : audit_rows(*engine))
    messages.push_back(row.event_type + " " + row.message);
  // Newest first. The second enable has a row of its own although it changed nothing.
  EXPECT_EQ(messages, (std::vector<std::string>{"privacy lan_discovery_enabled=false",
                                                "privacy lan_discovery_enabled=true",
                                                "privacy lan_discovery_enabled=true"}));
}

// Uses an ordinary host first, because both headless modes answer before the cache or the screen
// is reached.
TEST_F(EngineTest, DisplayProbeIsCachedAndSkippedForHeadlessHosts) {
  auto c = config(false);
  auto e = env();
  protocol::DisplayInfo d;
  d.id = 7;
  d.name = "Linux Display 1 (Primary)";
  d.width = 1920;
  d.height = 1080;
  d.is_primary = true;
  screen_->add_display(d, std::nullopt);
  // Denied for the first probe so that the change made later can be told apart from the cached
  // answer.
  screen_->set_permitted(false);
  prepare_direct_only(c.data_dir);
  auto engine = try_start(c, e);
  ASSERT_TRUE(engine) << engine.error().message();
  auto st = (*engine)->status();
  ASSERT_EQ(st.displays.size(), 1u);
  EXPECT_EQ(st.displays[0], d);
  EXPECT_FALSE(st.screen_capture_granted);
  EXPECT_TRUE(st.accessibility_granted);
  // The screen would now answer true, but the next status comes while the stored probe is still
  // recent and must not ask it.
  screen_->set_permitted(true);
  st = (*engine)->status();
  EXPECT_FALSE(st.screen_capture_granted);  // the cached answer
  // Two statuses, one enumeration.
  EXPECT_EQ((*engine)->display_enumerations(), 1u);
  (*engine)->shutdown();

  // Same configuration with headless_host set: the probe is answered with no displays and neither
  // permission.
  c.headless_host = true;
  auto headless = try_start(c, env());
  ASSERT_TRUE(headless) << headless.error().message();
  st = (*headless)->status();
  EXPECT_TRUE(st.displays.empty());
  EXPECT_FALSE(st.screen_capture_granted);
  EXPECT_FALSE(st.accessibility_granted);
  // Zero proves that the empty list came from the shortcut and not from a screen without displays.
  EXPECT_EQ((*headless)->display_enumerations(), 0u);
}

}  // namespace
}  // namespace tarnwick::engine
