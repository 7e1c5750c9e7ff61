// Unattended access on the host: the passcode and switch as the vault, the settings, memory, the
// audit log and the hub see them.
#include "crypto/unattended.hpp"

#include <gmock/gmock.h>

#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/testing.hpp"
#include "tests/support/test_hub.hpp"

namespace tarnwick::engine {
namespace {

using test_support::TestHub;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The fixture reads the same state from several sides: helpers fetch the passcode from the vault
// and from memory, collect the audit rows, and plant grants in the session registry. A test
// changes the state through set and then compares those views, since a change that reached only
// one of them would show up as a mismatch.
class UnattendedAccessTest : public testing::EngineTest {
 protected:
  // Runs the coroutine to its end or for at most 20 s. A timeout comes back as an error too, so a
  // test that expects a particular refusal has to look at the message to tell the two apart.
  DaemonResult<UnattendedAccessResult> set(LiveRemoteEngine& e, bool enabled,
                                           std::optional<std::string> passcode = {},
                                           bool generate = false) {
    std::optional<base::Secret> secret;
    if (passcode) secret.emplace(*passcode);
    auto r = run(e.set_unattended_access(enabled, std::move(secret), generate), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("timed out"));
    return std::move(*r);
  }
  static std::optional<std::string> vault_text(LiveRemoteEngine& e, std::string_view key) {
    auto loaded = e.vault->load_utf8(key);
    // A failed load and an absent entry both read as nullopt.
    if (!loaded || !*loaded) return std::nullopt;
    return std::string((*loaded)->str());
  }
  // What the running engine holds, as opposed to what is stored. Memory is changed only after the
  // vault and settings are written, so after a successful call this and vault_text must agree.
  static std::optional<std::string> memory_secret(LiveRemoteEngine& e) {
    auto s = e.credentials().unattended_passcode();
    return s ? std::optional<std::string>(std::string(s->str())) : std::nullopt;
  }
  // Each row becomes "outcome message", so one comparison covers both columns as well as the
  // number and order of the calls.
  static std::vector<std::string> unattended_audits(LiveRemoteEngine& e) {
    std::vector<std::string> out;
    auto rows = e.db->list_audit_logs(1000);
    if (!rows) return out;
    for (const auto& r : *rows) {
      if (r.event_type == audit::event::kUnattended) out.push_back(r.outcome + " " + r.message);
    }
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  // Plants one credential and one ticket under the same viewer key, both of the same kind, so a
  // test can check that a clean-up reaches both maps.
  static void grant(LiveRemoteEngine& e, const std::string& viewer, bool unattended) {
    auto c = std::make_shared<PendingPeerCredential>();
    c->password = base::Secret(std::string_view("pw"));
    // Taken from the engine's own clock, the one its instants come from, so the grant still has 45
    // s to run and can't vanish merely by expiring.
    c->expires_at = e.steady_now() + 45s;
    c->unattended = unattended;
    e.sessions().add_pending_credential(viewer, c);
    auto t = std::make_shared<UpgradeTicket>();
    t->password = base::Secret(std::string_view("pw"));
    t->expires_at = e.steady_now() + 45s;
    t->unattended = unattended;
    e.sessions().issue_upgrade_ticket(viewer, t);
  }
};

TEST_F(UnattendedAccessTest, RefusalsChangeNothing) {
  auto engine = start(config(false));
  ASSERT_TRUE(engine);
  // The first case gets past passcode checking and fails because nothing is stored to switch on.
  // The others fail in validation, which comes before the switch is looked at; that is why a bad
  // passcode is refused even with enabled false. The last one is 1025 + 1 = 1026 bytes, and its
  // final "b" keeps it from being caught as a single repeated character.
  const struct {
    const char* name;
    bool enabled;
    std::optional<std::string> passcode;
    std::string error;
  } cases[] = {
      {"on without any passcode", true, std::nullopt, std::string(kUnattendedNoPasscodeText)},
      {"seven characters", true, "abc-def",
       "无人值守访问密钥不符合安全要求: unattended passcode must be at least 8 characters"},
      {"one repeated character", false, "xxxxxxxxxx", "single repeated character"},
      {"over 1,024 bytes", true, std::string(1025, 'a') + "b", "at most 1024 UTF-8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set(*engine, c.enabled, c.passcode);
    ASSERT_FALSE(r);
    // Matching the text also proves that the refusal came from the intended check and not from a
    // timeout in set.
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // One look after the loop is enough for all cases: each refusal returns before the vault or the
  // settings are written, so anything found here was left behind by one of them.
  EXPECT_EQ(vault_text(*engine, kUnattendedSecretRef), std::nullopt);
  EXPECT_EQ(vault_text(*engine, kUnattendedVerifierRef), std::nullopt);
  auto settings = engine->db->load_app_settings();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->unattended_enabled);
  EXPECT_EQ(settings->unattended_secret_ref, std::nullopt);
  EXPECT_FALSE(engine->status().unattended_configured);
  // The audit row is written near the end of a successful call, so a refusal leaves none of this
  // kind.
  EXPECT_TRUE(unattended_audits(*engine).empty());
}

TEST_F(UnattendedAccessTest, GenerateSwitchOffAndOnChangeAndRestart) {
  auto engine = start(config(false));
  ASSERT_TRUE(engine);

  // Generated (the given passcode is ignored): returned once, stored with its verifier.
  auto generated = set(*engine, true, "given-but-ignored-1", true);
  ASSERT_TRUE(generated) << generated.error().message();
  ASSERT_TRUE(generated->generated_passcode);
  const std::string passcode(generated->generated_passcode->str());
  EXPECT_EQ(passcode.size(), 19u);
  EXPECT_TRUE(crypto::unattended::validate_unattended_passcode(passcode));
  EXPECT_EQ(vault_text(*engine, kUnattendedSecretRef), passcode);
  // Kept for later: once the passcode is changed, the stored verifier must differ from this one.
  const auto verifier = vault_text(*engine, kUnattendedVerifierRef);
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->starts_with("argon2id$"));
  EXPECT_EQ(memory_secret(*engine), passcode);
  EXPECT_TRUE(generated->status.unattended_enabled);
  EXPECT_TRUE(generated->status.unattended_configured);
  auto settings = engine->db->load_app_settings();
  EXPECT_TRUE(settings->unattended_enabled);
  EXPECT_EQ(settings->unattended_secret_ref, std::string(kUnattendedSecretRef));

  // Off without a passcode: the passcode stays, unattended grants go, others stay.
  grant(*engine, "viewer-unattended", true);
  grant(*engine, "viewer-temporary", false);
  // With no passcode given, only the settings are saved. The vault is not touched, and the
  // reference to its entry is written again because a passcode is still configured.
  auto off = set(*engine, false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->generated_passcode);
  EXPECT_FALSE(off->status.unattended_enabled);
  EXPECT_TRUE(off->status.unattended_configured);
  EXPECT_EQ(engine->sessions().pending_credential("viewer-unattended"), nullptr);
  EXPECT_EQ(engine->sessions().upgrade_ticket("viewer-unattended"), nullptr);
  EXPECT_NE(engine->sessions().pending_credential("viewer-temporary"), nullptr);
  EXPECT_NE(engine->sessions().upgrade_ticket("viewer-temporary"), nullptr);
  EXPECT_EQ(vault_text(*engine, kUnattendedSecretRef), passcode);
  settings = engine->db->load_app_settings();
  EXPECT_FALSE(settings->unattended_enabled);
  EXPECT_EQ(settings->unattended_secret_ref, std::string(kUnattendedSecretRef));

  // On again without a passcode reuses the stored one.
  auto on = set(*engine, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->status.unattended_enabled);
  // The same text as the generated passcode, which shows that switching off did not clear it from
  // memory.
  EXPECT_EQ(memory_secret(*engine), passcode);

  // A given passcode is trimmed, stored with a fresh verifier, and never handed back.
  auto changed = set(*engine, true, "  correct-horse-42 ");
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(changed->generated_passcode);
  EXPECT_EQ(memory_secret(*engine), "correct-horse-42");
  EXPECT_EQ(vault_text(*engine, kUnattendedSecretRef), "correct-horse-42");
  EXPECT_NE(vault_text(*engine, kUnattendedVerifierRef), verifier);
  // The stored passcode given again (a service's start) is no rotation.
  auto same = set(*engine, true, "correct-horse-42");
  // The call still validates, hashes and stores the passcode again. It counts as no rotation
  // because a passcode was already configured and it matches the given one.
  ASSERT_TRUE(same) << same.error().message();

  // One row for each of the five successful calls: the generated first passcode (rotated), off, on
  // with the stored one, the changed passcode (rotated), and the same one again.
  EXPECT_EQ(unattended_audits(*engine),
            (std::vector<std::string>{"ok unattended_enabled=true, rotated=true",
                                      "ok unattended_enabled=false, rotated=false",
                                      "ok unattended_enabled=true, rotated=false",
                                      "ok unattended_enabled=true, rotated=true",
                                      "ok unattended_enabled=true, rotated=false"}));
  // The passcodes must stay out of the log as well as the audit rows; the log line of a change
  // carries just the two flags.
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr(passcode)));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("correct-horse-42")));

  // The next start of the same data folder reads what was stored.
  engine->shutdown();
  auto again = try_start(config(false));
  ASSERT_TRUE(again) << again.error().message();
  const auto st = (*again)->status();
  EXPECT_TRUE(st.unattended_enabled);
  EXPECT_TRUE(st.unattended_configured);
  EXPECT_EQ(memory_secret(**again), "correct-horse-42");
}

// Switching on opens a host that admits temporary credentials only to unattended viewers too; a
// mode chosen otherwise, before or after, stays as chosen.
TEST_F(UnattendedAccessTest, SwitchingOnWidensTemporaryOnlyModeAndLeavesOthers) {
  using protocol::AuthMode;
  auto engine = start(config(false));
  ASSERT_TRUE(engine);
  // Reads the settings from the database, while status() shows the running engine. The widened
  // mode is saved together with the switch and set in memory afterwards, so both are checked.
  auto stored_mode = [&] { return engine->db->load_app_settings().value().auth_mode; };
  auto mode_audits = [&] {
    std::vector<std::string> out;
    const auto rows = engine->db->list_audit_logs(1000).value();
    for (const auto& r : rows) {
      // The prefix picks out mode changes from whatever else is recorded under the same event
      // type.
      if (r.event_type == audit::event::kAuth && r.message.starts_with("auth_mode=")) {
        out.push_back(r.message);
      }
    }
    return out;
  };
  ASSERT_EQ(engine->status().auth_mode, AuthMode::TempCodeOnly);
  // A refused switch moves nothing.
  ASSERT_FALSE(set(*engine, true));
  // The missing passcode is found before the settings are saved and before the mode is set, so
  // neither copy has moved.
  EXPECT_EQ(engine->status().auth_mode, AuthMode::TempCodeOnly);
  EXPECT_EQ(stored_mode(), AuthMode::TempCodeOnly);

  auto on = set(*engine, true, {}, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->status.auth_mode, AuthMode::TempOrPermanent);
  EXPECT_EQ(stored_mode(), AuthMode::TempOrPermanent);
  EXPECT_EQ(mode_audits(), std::vector<std::string>{"auth_mode=TempOrPermanent"});

  // The owner's later choice is honoured: switching off and on with the stored passcode widens
  // it again only from temporary-only, and off never moves it.
  engine->set_auth_mode(AuthMode::PermanentPassword);
  ASSERT_TRUE(set(*engine, false));
  ASSERT_TRUE(set(*engine, true));
  // Widening applies only when the mode is temporary-only at the moment of the call, so
  // PermanentPassword passes through both switches untouched.
  EXPECT_EQ(engine->status().auth_mode, AuthMode::PermanentPassword);
  engine->set_auth_mode(AuthMode::TempCodeOnly);
  ASSERT_TRUE(set(*engine, false));
  EXPECT_EQ(engine->status().auth_mode, AuthMode::TempCodeOnly);
  EXPECT_EQ(stored_mode(), AuthMode::TempCodeOnly);
  // This time the widened mode is saved along with a new passcode, the other of the two storing
  // paths.
  ASSERT_TRUE(set(*engine, true, "correct-horse-42"));
  EXPECT_EQ(engine->status().auth_mode, AuthMode::TempOrPermanent);
  // Four changes in all: the first widening, the two explicit set_auth_mode calls, and the second
  // widening. The switches that left the mode alone add no row.
  EXPECT_EQ(mode_audits().size(), 4u);

  // What was stored is the mode of the next start.
  engine->shutdown();
  auto again = try_start(config(false));
  ASSERT_TRUE(again) << again.error().message();
  // A fresh host starts as TempCodeOnly, as asserted at the top, so this value can only have come
  // from the saved settings.
  EXPECT_EQ((*again)->status().auth_mode, AuthMode::TempOrPermanent);
}

TEST_F(UnattendedAccessTest, TheHubFollowsTheSlot) {
  auto hub_started = TestHub::start();
  ASSERT_TRUE(hub_started) << hub_started.error();
  auto hub = std::move(*hub_started);
  auto engine = start_on_hub(*hub);
  ASSERT_TRUE(engine);
  // The lookup tag of the slot the engine currently has, or an empty string while it has no slot
  // or the slot has no secrets.
  auto tag = [&] {
    return engine->hub_slots().unattended().read([](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
    });
  };
  // Waits up to 8 s for the hub to hold the slot, or with want false to have lost it; false means
  // the time ran out.
  auto held = [&](const std::string& t, bool want) {
    return hub->wait_until([&](const TestHub& h) { return h.slot(t).has_value() == want; }, 8s);
  };

  // Published in the default access mode too (temporary code only), reusable, 180 s.
  ASSERT_TRUE(set(*engine, true, {}, true));
  // Switching on merely wakes the publisher, and a first passcode does not wait for the hub's
  // acknowledgement, so the slot may appear after set has returned.
  ASSERT_TRUE(hub->wait_until([&](const TestHub&) { return !tag().empty(); }, 8s));
  const std::string first = tag();
  ASSERT_TRUE(held(first, true));
  EXPECT_TRUE(hub->slot(first)->reusable);
  // Without this flag the loop would pass when no request matched, since the checks inside it
  // would not run.
  bool ttl_seen = false;
  for (const auto& r : hub->received_requests()) {
    if (r.kind == "publish_code_slot" && r.lookup_tag_hex == first) {
      ttl_seen = true;
      EXPECT_EQ(r.ttl_secs, 180u);
      EXPECT_TRUE(r.reusable);
    }
  }
  EXPECT_TRUE(ttl_seen);
  EXPECT_TRUE(
      hub->wait_until([&](const TestHub&) { return engine->status().unattended_slot_online; }, 8s));

  // A new passcode: the old slot leaves the hub, a new one takes its place.
  ASSERT_TRUE(set(*engine, true, "correct-horse-42"));
  EXPECT_TRUE(held(first, false));
  // The tag may be empty between the old slot and the new one, so both conditions are needed: a
  // slot exists and it is not the first.
  ASSERT_TRUE(
      hub->wait_until([&](const TestHub&) { return !tag().empty() && tag() != first; }, 8s));
  const std::string second = tag();
  EXPECT_TRUE(held(second, true));

  // Off: revoked. On again without a passcode: the same slot comes back.
  ASSERT_TRUE(set(*engine, false));
  EXPECT_TRUE(held(second, false));
  // Checked without polling: set awaits the revoke before it returns, so the engine's own slot
  // must be gone by now.
  EXPECT_TRUE(tag().empty());
  EXPECT_FALSE(engine->status().unattended_slot_online);
  ASSERT_TRUE(set(*engine, true));
  // Waits for the tag noted before the switch-off, so a slot published under a different tag would
  // fail here.
  EXPECT_TRUE(held(second, true));
}

}  // namespace
}  // namespace tarnwick::engine
