/*
 * Holds what surrounds a live session: credentials and upgrade tickets waiting for a viewer, and
 * the terminals left behind by ended outbound sessions. Credentials and tickets are added under
 * the viewer's key, then looked at, taken once, or swept out by expiry or when unattended grants
 * are dropped. Ended terminals sit in a bounded list under ended_mutex_, oldest first, until they
 * are taken, replaced or pushed out.
 */
#include "engine/session/session_registry.hpp"

#include <algorithm>

#include "engine/hub/hub_state.hpp"
#include "engine/services/terminal.hpp"

namespace tarnwick::engine {

void SessionRegistry::unregister_inbound(const base::Uuid& id,
                                         const std::shared_ptr<InboundSession>& session,
                                         const std::string& viewer) {
  // Matching the handle as well as the id means a late teardown of an old record cannot remove a
  // newer one registered under the same id.
  inbound_.remove_if([&](const base::Uuid& key, const std::shared_ptr<InboundSession>& s) {
    return key == id && s == session;
  });
  // The viewer may hold a ticket for another session by now; that one stays.
  tickets_.remove_if([&](const std::string& key, const std::shared_ptr<const UpgradeTicket>& t) {
    return key == viewer && t && t->session_id == id;
  });
}

namespace {
// One credential per viewer key and kind of slot: a viewer may be claiming its temporary and its
// unattended slot at once, and neither notice may replace the other's secret.
std::string pending_key(const std::string& viewer, bool unattended) {
  return viewer + (unattended ? "#unattended" : "#temporary");
}
}  // namespace

void SessionRegistry::add_pending_credential(
    std::string viewer, std::shared_ptr<const PendingPeerCredential> credential) {
  // Read before the call below, whose arguments may be evaluated in any order and include the
  // move. A null credential is filed as temporary.
  const bool unattended = credential && credential->unattended;
  pending_.insert(pending_key(viewer, unattended), std::move(credential));
}

std::shared_ptr<const PendingPeerCredential> SessionRegistry::take_pending_credential(
    const std::string& viewer) {
  return take_pending_credential_if(viewer, [](const PendingPeerCredential&) { return true; });
}

std::shared_ptr<const PendingPeerCredential> SessionRegistry::take_pending_credential_if(
    const std::string& viewer, const std::function<bool(const PendingPeerCredential&)>& accept) {
  // The temporary slot is tried first, then the unattended one. Test and removal are one pass over
  // the map, so a credential that `accept` refuses stays where it is for a later claim.
  for (const bool unattended : {false, true}) {
    const std::string key = pending_key(viewer, unattended);
    auto taken = pending_.remove_if(
        [&](const std::string& k, const std::shared_ptr<const PendingPeerCredential>& c) {
          return k == key && c && accept(*c);
        });
    if (!taken.empty()) return taken.front().second;
  }
  return nullptr;
}

std::shared_ptr<const PendingPeerCredential> SessionRegistry::pending_credential(
    const std::string& viewer) const {
  for (const bool unattended : {false, true}) {
    if (auto c = pending_.get(pending_key(viewer, unattended)).value_or(nullptr)) return c;
  }
  return nullptr;
}

void SessionRegistry::issue_upgrade_ticket(std::string viewer,
                                           std::shared_ptr<const UpgradeTicket> ticket) {
  // Keyed by the viewer alone, without the slot suffix of the credentials, so a viewer has at most
  // one ticket.
  tickets_.insert(std::move(viewer), std::move(ticket));
}

std::shared_ptr<const UpgradeTicket> SessionRegistry::upgrade_ticket(
    const std::string& viewer) const {
  return tickets_.get(viewer).value_or(nullptr);
}

std::shared_ptr<const UpgradeTicket> SessionRegistry::take_upgrade_ticket(
    const std::string& viewer) {
  // Removal and lookup in one step: of two callers with the same viewer, one gets the ticket and
  // the other null.
  return tickets_.remove(viewer).value_or(nullptr);
}

void SessionRegistry::drop_unattended_grants() {
  (void)pending_.remove_if(
      [](const std::string&, const std::shared_ptr<const PendingPeerCredential>& c) {
        return c && c->unattended;
      });
  (void)tickets_.remove_if([](const std::string&, const std::shared_ptr<const UpgradeTicket>& t) {
    return t && t->unattended;
  });
}

// An entry that expires exactly at `now` is already dropped, and null entries go with it.
void SessionRegistry::drop_expired(Instant now) {
  (void)pending_.remove_if(
      [&](const auto&, const auto& c) { return !c || !(c->expires_at > now); });
  (void)tickets_.remove_if(
      [&](const auto&, const auto& t) { return !t || !(t->expires_at > now); });
}

void SessionRegistry::keep_ended_terminals(OutboundSession& session) {
  // Handles are gathered here under the lock and closed after it is released, so the calls that
  // wake waiters do not run while ended_mutex_ is held.
  std::vector<std::shared_ptr<RemotePtyHandle>> evicted;
  // Before the terminals are taken: an open that puts one in later sees it and hands it over.
  session.terminals_handed_over.store(true);
  // Moved, not copied: a second end of the same session keeps nothing twice.
  const auto terminals = session.terminals.remove_if([](const auto&, const auto&) { return true; });
  {
    std::lock_guard lock(ended_mutex_);
    for (const auto& [term_id, handle] : terminals) {
      for (auto& e : ended_) {
        // An older handle under the same ids is closed as replaced. If it is the same handle, its
        // entry just moves to the back of the list and stays open.
        if (e.session_id == session.session_id && e.term_id == term_id && e.handle != handle) {
          evicted.push_back(std::move(e.handle));
        }
      }
      std::erase_if(ended_, [&](const EndedTerminal& e) {
        return e.session_id == session.session_id && e.term_id == term_id;
      });
      ended_.push_back({session.session_id, term_id, handle});
    }
    // The front is the oldest. One session with more terminals than the limit pushes out its own
    // first ones, which are then finished and closed in turn below.
    while (ended_.size() > kMaxEndedTerminals) {
      evicted.push_back(std::move(ended_.front().handle));
      ended_.pop_front();
    }
  }
  // Their readers may never run again (the engine stops its threads at shutdown): whoever waits
  // on the output looks again now, and finds what was received and the end.
  for (const auto& [term_id, handle] : terminals) handle->finish();
  // Whoever waits on an evicted terminal's output looks again and finds it gone.
  for (const auto& handle : evicted) {
    if (handle) handle->mark_closed();
  }
}

std::shared_ptr<RemotePtyHandle> SessionRegistry::ended_terminal(const base::Uuid& session_id,
                                                                 const base::Uuid& term_id) const {
  std::lock_guard lock(ended_mutex_);
  for (const auto& e : ended_) {
    if (e.session_id == session_id && e.term_id == term_id) return e.handle;
  }
  return nullptr;
}

std::shared_ptr<RemotePtyHandle> SessionRegistry::take_ended_terminal(
    const base::Uuid& session_id, const base::Uuid& term_id,
    const std::shared_ptr<RemotePtyHandle>& handle) {
  std::lock_guard lock(ended_mutex_);
  const auto it = std::ranges::find_if(ended_, [&](const EndedTerminal& e) {
    // A null `handle` accepts whatever is kept under these ids; a given one guards against taking
    // a terminal that has since replaced it.
    return e.session_id == session_id && e.term_id == term_id && (!handle || e.handle == handle);
  });
  if (it == ended_.end()) return nullptr;
  // Moved out first, because erasing destroys the entry.
  auto taken = std::move(it->handle);
  ended_.erase(it);
  return taken;
}

std::size_t SessionRegistry::ended_terminal_count() const {
  std::lock_guard lock(ended_mutex_);
  return ended_.size();
}

}  // namespace tarnwick::engine
