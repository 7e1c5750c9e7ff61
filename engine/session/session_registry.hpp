#pragma once
// Who is connected and what a viewer holds to connect again: the inbound and outbound sessions by
// id, the credentials viewers won by claiming a slot at the hub (used up by their next
// connection), the tickets that let a relayed session move to a direct path, and the terminals of
// ended outbound sessions whose output has not been read yet. Each map takes its own lock per
// call; no call holds two.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/uuid.hpp"
#include "engine/clock.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/session/session.hpp"
#include "engine/sync.hpp"

namespace tarnwick::engine {

class SessionRegistry {
 public:
  using InboundMap = ConcurrentMap<base::Uuid, std::shared_ptr<InboundSession>>;
  using OutboundMap = ConcurrentMap<base::Uuid, std::shared_ptr<OutboundSession>>;

  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  InboundMap& inbound() { return inbound_; }
  const InboundMap& inbound() const { return inbound_; }
  OutboundMap& outbound() { return outbound_; }
  const OutboundMap& outbound() const { return outbound_; }

  // Takes an ended inbound session out, unless its id was taken over by another session
  // meanwhile, with the upgrade tickets of `viewer` that lead to it.
  void unregister_inbound(const base::Uuid& id, const std::shared_ptr<InboundSession>& session,
                          const std::string& viewer);

  // ---- credentials won at the hub, one per viewer key and kind of slot ----
  void add_pending_credential(std::string viewer,
                              std::shared_ptr<const PendingPeerCredential> credential);
  // A credential of the viewer (the temporary one first), taken out whether or not the caller can
  // use it.
  std::shared_ptr<const PendingPeerCredential> take_pending_credential(const std::string& viewer);
  // A credential of the viewer (the temporary one first), taken out only when `accept` takes it.
  std::shared_ptr<const PendingPeerCredential> take_pending_credential_if(
      const std::string& viewer, const std::function<bool(const PendingPeerCredential&)>& accept);
  std::shared_ptr<const PendingPeerCredential> pending_credential(const std::string& viewer) const;
  std::size_t pending_credential_count() const { return pending_.size(); }

  // ---- upgrade tickets, one per viewer key ----
  void issue_upgrade_ticket(std::string viewer, std::shared_ptr<const UpgradeTicket> ticket);
  std::shared_ptr<const UpgradeTicket> upgrade_ticket(const std::string& viewer) const;
  std::shared_ptr<const UpgradeTicket> take_upgrade_ticket(const std::string& viewer);

  // Credentials and tickets won through the unattended slot: they must not outlive the passcode
  // or the switch that granted them.
  void drop_unattended_grants();
  // Credentials and tickets whose time is up at `now`.
  void drop_expired(Instant now);

  // ---- terminals of ended outbound sessions ----
  // What the viewer already received of a terminal stays readable after its session ended, until
  // the poll that reports the terminal closed or the user's close takes it. Moved out of the
  // session before it leaves `outbound()`; lookups try the session first, then these. At most kMaxEndedTerminals;
  // beyond, the oldest goes (and its waiters are woken to find it gone).
  static constexpr std::size_t kMaxEndedTerminals = 64;
  void keep_ended_terminals(OutboundSession& session);
  std::shared_ptr<RemotePtyHandle> ended_terminal(const base::Uuid& session_id,
                                                  const base::Uuid& term_id) const;
  // Takes it out when it is still there and, given `handle`, still that one.
  std::shared_ptr<RemotePtyHandle> take_ended_terminal(
      const base::Uuid& session_id, const base::Uuid& term_id,
      const std::shared_ptr<RemotePtyHandle>& handle = nullptr);
  std::size_t ended_terminal_count() const;

 private:
  struct EndedTerminal {
    base::Uuid session_id;
    base::Uuid term_id;
    std::shared_ptr<RemotePtyHandle> handle;
  };

  InboundMap inbound_;
  OutboundMap outbound_;
  ConcurrentMap<std::string, std::shared_ptr<const PendingPeerCredential>> pending_;
  ConcurrentMap<std::string, std::shared_ptr<const UpgradeTicket>> tickets_;
  mutable std::mutex ended_mutex_;
  std::deque<EndedTerminal> ended_;  // oldest first
};

}  // namespace tarnwick::engine
