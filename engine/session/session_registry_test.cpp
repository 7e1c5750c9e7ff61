// The session registry's own rules: an ended session leaves only its own entries, credentials are
// used up per viewer, clean-ups take exactly the grants they name, and ended sessions' terminals
// are ended at once and kept within their bound.
#include "engine/session/session_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
  // The two oldest went; every terminal was told it is closed, so no waiter waits on for it.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto& [session, term] = terms[i];
    EXPECT_EQ(r.ended_terminal(session->session_id, term) == nullptr, i < 2) << i;
    EXPECT_TRUE(handles[i]->closed.load()) << i;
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

// The hand-over ends each terminal the moment its session ends (its reader may never run again):
// what was received stays readable, the message that waited for room included, and a waiter of
// its output wakes. A terminal that an open puts in after the hand-over is handed over the same.
TEST(SessionRegistry, HandedOverTerminalsEndAtOnceKeepingWhatWasReceived) {
  SessionRegistry r;
  OutboundSession session;
  session.session_id = base::Uuid::random_v4();
  const base::Uuid full_id = base::Uuid::random_v4();
  const base::Uuid late_id = base::Uuid::random_v4();
  auto full = std::make_shared<RemotePtyHandle>();
  const base::Bytes chunk(kTerminalBufferLimit, 'a');
  ASSERT_TRUE(full->try_append_output(chunk));
  const base::Bytes waiting = {'z', 'z'};
  ASSERT_FALSE(full->try_append_output(waiting));
  full->hold(waiting);
  session.terminals.insert(full_id, full);

  boost::asio::io_context io;
  bool woke = false;
  boost::asio::co_spawn(io, [&]() -> base::Task<void> {
    co_await full->output.notified();  // the permit of the first append
    co_await full->output.notified();
    woke = true;
  }, boost::asio::detached);
  io.poll();
  ASSERT_FALSE(woke);

  EXPECT_FALSE(session.terminals_handed_over.load());
  r.keep_ended_terminals(session);
  EXPECT_TRUE(session.terminals_handed_over.load());
  EXPECT_TRUE(full->closed.load());
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woke);
  const base::Bytes got = full->take_output();
  ASSERT_EQ(got.size(), chunk.size() + waiting.size());
  EXPECT_EQ(got.back(), 'z');
  EXPECT_TRUE(full->try_append_held());  // nothing waits any more

  // Put in late (as an open that raced the end does), then handed over by a second call.
  auto late = std::make_shared<RemotePtyHandle>();
  session.terminals.insert(late_id, late);
  r.keep_ended_terminals(session);
  EXPECT_TRUE(session.terminals.empty());
  EXPECT_EQ(r.ended_terminal(session.session_id, late_id), late);
  EXPECT_EQ(r.ended_terminal(session.session_id, full_id), full);
  EXPECT_TRUE(late->closed.load());
}

}  // namespace
}  // namespace tarnwick::engine
