#pragma once
// Who is connected and what a viewer holds to connect again: the inbound and outbound sessions by
// id, the credentials viewers won by claiming a slot at the hub (used up by their next
// connection), and the tickets that let a relayed session move to a direct path. Each map takes
// its own lock per call; no call holds two.
#include <cstddef>
#include <functional>
#include <memory>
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

 private:
  InboundMap inbound_;
  OutboundMap outbound_;
  ConcurrentMap<std::string, std::shared_ptr<const PendingPeerCredential>> pending_;
  ConcurrentMap<std::string, std::shared_ptr<const UpgradeTicket>> tickets_;
};

}  // namespace tarnwick::engine
