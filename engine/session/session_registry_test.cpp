// The session registry's own rules: an ended session leaves only its own entries, credentials are
// used up per viewer, clean-ups take exactly the grants they name, and ended sessions' terminals
// are kept within their bound.
#include "engine/session/session_registry.hpp"

#include <gtest/gtest.h>

#include "engine/hub/hub_state.hpp"
#include "engine/services/terminal.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<InboundSession> inbound(const base::Uuid& id) {
  auto s = std::make_shared<InboundSession>();
  s->session_id = id;
  return s;
}

std::shared_ptr<const UpgradeTicket> ticket(const base::Uuid& id, Instant expires,
                                            bool unattended = false) {
  auto t = std::make_shared<UpgradeTicket>();
  t->session_id = id;
  t->expires_at = expires;
  t->unattended = unattended;
  return t;
}

std::shared_ptr<const PendingPeerCredential> credential(Instant expires, bool unattended) {
  auto c = std::make_shared<PendingPeerCredential>();
  c->expires_at = expires;
  c->unattended = unattended;
  return c;
}

const Instant kNow = Instant{} + 1h;

TEST(SessionRegistry, AnEndedSessionLeavesOnlyItsOwnEntries) {
  SessionRegistry r;
  const base::Uuid id = base::Uuid::random_v4();
  const auto ended = inbound(id);
  const auto successor = inbound(id);  // took the id over before the first one's teardown ran
  r.inbound().insert(id, successor);
  r.issue_upgrade_ticket("viewer-a", ticket(id, kNow + 30s));
  r.issue_upgrade_ticket("viewer-b", ticket(base::Uuid::random_v4(), kNow + 30s));

  r.unregister_inbound(id, ended, "viewer-a");
  EXPECT_EQ(r.inbound().get(id).value_or(nullptr), successor);
  EXPECT_EQ(r.upgrade_ticket("viewer-a"), nullptr);  // it led to the id that ended
  EXPECT_NE(r.upgrade_ticket("viewer-b"), nullptr);

  r.issue_upgrade_ticket("viewer-a", ticket(base::Uuid::random_v4(), kNow + 30s));
  r.unregister_inbound(id, successor, "viewer-a");
  EXPECT_TRUE(r.inbound().empty());
  EXPECT_NE(r.upgrade_ticket("viewer-a"), nullptr) << "a ticket to another session was dropped";
}

TEST(SessionRegistry, PendingCredentialsAreUsedUpPerViewer) {
  SessionRegistry r;
  r.add_pending_credential("viewer-a", credential(kNow + 45s, true));
  r.add_pending_credential("viewer-b", credential(kNow + 45s, false));
  const auto temporary_only = [](const PendingPeerCredential& c) { return !c.unattended; };
  EXPECT_EQ(r.take_pending_credential_if("viewer-a", temporary_only), nullptr);
  EXPECT_NE(r.pending_credential("viewer-a"), nullptr) << "a refused credential was taken";
  EXPECT_NE(r.take_pending_credential_if("viewer-b", temporary_only), nullptr);
  EXPECT_EQ(r.pending_credential("viewer-b"), nullptr);
  // Taken unconditionally, once.
  EXPECT_NE(r.take_pending_credential("viewer-a"), nullptr);
  EXPECT_EQ(r.take_pending_credential("viewer-a"), nullptr);
  EXPECT_EQ(r.pending_credential_count(), 0u);

  // One viewer's temporary and unattended claims at once: each keeps its own, a newer one of the
  // same kind replaces the older.
  const auto temporary = credential(kNow + 45s, false);
  const auto unattended = credential(kNow + 45s, true);
  r.add_pending_credential("viewer-c", credential(kNow + 40s, false));
  r.add_pending_credential("viewer-c", temporary);
  r.add_pending_credential("viewer-c", unattended);
  EXPECT_EQ(r.pending_credential_count(), 2u);
  const auto unattended_only = [](const PendingPeerCredential& c) { return c.unattended; };
  EXPECT_EQ(r.take_pending_credential_if("viewer-c", unattended_only), unattended);
  EXPECT_EQ(r.take_pending_credential_if("viewer-c", temporary_only), temporary);
  EXPECT_EQ(r.pending_credential_count(), 0u);
}

TEST(SessionRegistry, CleanUpsTakeExactlyWhatTheyName) {
  SessionRegistry r;
  const base::Uuid id = base::Uuid::random_v4();
  r.add_pending_credential("unattended", credential(kNow + 45s, true));
  r.add_pending_credential("temporary", credential(kNow + 45s, false));
  r.add_pending_credential("expired", credential(kNow, false));  // due exactly now
  r.issue_upgrade_ticket("unattended", ticket(id, kNow + 30s, true));
  r.issue_upgrade_ticket("temporary", ticket(id, kNow + 30s, false));
  r.issue_upgrade_ticket("expired", ticket(id, kNow - 1s, false));

  r.drop_unattended_grants();
  EXPECT_EQ(r.pending_credential("unattended"), nullptr);
  EXPECT_EQ(r.upgrade_ticket("unattended"), nullptr);
  EXPECT_EQ(r.pending_credential_count(), 2u);

  r.drop_expired(kNow);
  EXPECT_EQ(r.pending_credential("expired"), nullptr);
  EXPECT_EQ(r.upgrade_ticket("expired"), nullptr);
  EXPECT_NE(r.pending_credential("temporary"), nullptr);
  EXPECT_NE(r.upgrade_ticket("temporary"), nullptr);
}

TEST(SessionRegistry, EndedTerminalsAreMovedOnceAndTheOldestGoBeyondTheBound) {
  SessionRegistry r;
  std::vector<std::pair<std::shared_ptr<OutboundSession>, base::Uuid>> terms;
  std::vector<std::shared_ptr<RemotePtyHandle>> handles;
  for (std::size_t i = 0; i < SessionRegistry::kMaxEndedTerminals + 2; ++i) {
    auto session = std::make_shared<OutboundSession>();
    session->session_id = base::Uuid::random_v4();
    const base::Uuid term = base::Uuid::random_v4();
    handles.push_back(std::make_shared<RemotePtyHandle>());
    session->terminals.insert(term, handles.back());
    r.keep_ended_terminals(*session);
    EXPECT_TRUE(session->terminals.empty());
    // A second end of the same session keeps nothing more.
    r.keep_ended_terminals(*session);
    terms.emplace_back(session, term);
  }
  EXPECT_EQ(r.ended_terminal_count(), SessionRegistry::kMaxEndedTerminals);
  // The two oldest went, and whoever waited on them was told they are closed.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto& [session, term] = terms[i];
    EXPECT_EQ(r.ended_terminal(session->session_id, term) == nullptr, i < 2) << i;
    EXPECT_EQ(handles[i]->closed.load(), i < 2) << i;
  }
  const auto& [newest, newest_term] = terms.back();
  auto kept = r.ended_terminal(newest->session_id, newest_term);
  ASSERT_TRUE(kept);
  // Taken only as the handle it is.
  EXPECT_FALSE(r.take_ended_terminal(newest->session_id, newest_term,
                                     std::make_shared<RemotePtyHandle>()));
  EXPECT_EQ(r.take_ended_terminal(newest->session_id, newest_term, kept), kept);
  EXPECT_FALSE(r.ended_terminal(newest->session_id, newest_term));
  EXPECT_FALSE(r.ended_terminal(terms[2].first->session_id, newest_term));
}

}  // namespace
}  // namespace tarnwick::engine
