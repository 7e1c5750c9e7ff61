// Stored lists the engine is the gateway to (saved devices, trusted peers, hub nodes, audit log),
// the LAN peers discovery has seen, and audit appends.
#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

// Passes a store result on as a daemon result: an error is wrapped in DaemonError, a value is
// moved out of `r`, so a long list is not copied on its way to the caller.
template <class T>
DaemonResult<T> lift(storage::StorageResult<T> r) {
  if (!r) return std::unexpected(DaemonError(r.error()));
  return std::move(*r);
}

// Trims the key and lowers A-Z only, so " AB12 " becomes "ab12"; any other byte stays as it is.
// Neither length nor hex digits are checked: text that is no key passes through and simply matches
// nothing.
std::string normalize_key(std::string_view key) {
  std::string out(protocol::trim_unicode_whitespace(key));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace live {

// Returns before the row is written: the append runs on the blocking pool. The views are copied
// into strings because the caller's text may be gone by then, and the shared pointer keeps the
// database open until the append has run. A failed append is dropped.
void spawn_audit_log(std::shared_ptr<storage::StorageDb> db, std::string_view event_type,
                     std::optional<std::string> peer_id, std::optional<std::string> path,
                     std::string_view outcome, std::string message) {
  boost::asio::post(
      base::blocking_pool(),
      [db = std::move(db), event = std::string(event_type), peer = std::move(peer_id),
       path = std::move(path), outcome = std::string(outcome), message = std::move(message)] {
        (void)db->append_audit_log(event, peer, path, outcome, message);
      });
}

}  // namespace live

// Appends on the calling thread, so the attempt is over when this returns; the row names no peer
// and no path.
void LiveRemoteEngine::audit_now(std::string_view event_type, std::string_view outcome,
                                 std::string_view message) {
  (void)db->append_audit_log(event_type, std::nullopt, std::nullopt, outcome, message);
}

DaemonResult<std::vector<storage::DeviceRecord>> LiveRemoteEngine::list_saved_devices() {
  return lift(db->list_devices());
}

// The list is read back in a second store call: if that read fails, the caller gets an error
// although the record was stored.
DaemonResult<std::vector<storage::DeviceRecord>> LiveRemoteEngine::upsert_saved_device(
    const storage::DeviceRecord& record) {
  if (auto r = db->upsert_device(record); !r) return std::unexpected(DaemonError(r.error()));
  return list_saved_devices();
}

DaemonResult<std::vector<storage::DeviceRecord>> LiveRemoteEngine::delete_saved_device(
    std::string_view id) {
  // An id that is no record id names no record: the list comes back unchanged.
  if (auto uuid = base::Uuid::parse(id)) {
    if (auto r = db->delete_device(*uuid); !r) return std::unexpected(DaemonError(r.error()));
  }
  return list_saved_devices();
}

DaemonResult<std::vector<storage::TrustedPeerRecord>> LiveRemoteEngine::list_trusted_peers() {
  return lift(db->list_trusted_peers());
}

// Deletes first: when that fails, no session is closed and the count stays. When only the later
// list read fails, the sessions are already closed, but the count is not updated and no audit row
// is written.
DaemonResult<std::vector<storage::TrustedPeerRecord>> LiveRemoteEngine::revoke_trusted_peer(
    std::string_view pubkey_hex) {
  const std::string key = normalize_key(pubkey_hex);
  auto existed = db->delete_trusted_peer(key);
  if (!existed) return std::unexpected(DaemonError(existed.error()));
  // Runs whatever the delete reported, and goes through all entries, since one peer may hold
  // several inbound sessions.
  for (const auto& [id, session] : sessions().inbound().entries()) {
    if (session->peer_pubkey_hex == key)
      close_inbound_session(id, close_reason::kTrustedPeerRevoked);
  }
  auto remaining = db->list_trusted_peers();
  if (!remaining) return std::unexpected(DaemonError(remaining.error()));
  trusted_peers_.store(remaining->size());
  // The row carries at most the first 16 characters of the key (a shorter one whole) and what the
  // delete reported.
  audit_now(
      audit::event::kTrustPeer, audit::outcome::kOk,
      fmt::format(fmt::runtime(audit::msg::kRevokedTrustedPeer), key.substr(0, 16), *existed));
  return std::move(*remaining);
}

DaemonResult<std::vector<storage::RelayNodeRecord>> LiveRemoteEngine::list_relay_nodes() {
  return lift(db->list_relay_nodes());
}

DaemonResult<std::vector<storage::RelayNodeRecord>> LiveRemoteEngine::upsert_relay_node(
    const storage::RelayNodeRecord& record) {
  if (auto r = db->upsert_relay_node(record); !r) return std::unexpected(DaemonError(r.error()));
  return list_relay_nodes();
}

DaemonResult<std::vector<storage::AuditLogEntry>> LiveRemoteEngine::list_audit_logs(
    std::uint64_t limit) {
  // The store reads at least one row; at most `limit` means none for 0.
  if (limit == 0) return std::vector<storage::AuditLogEntry>{};
  return lift(db->list_audit_logs(limit));
}

std::vector<LiveLanPeer> LiveRemoteEngine::list_lan_peers() {
  std::vector<services::DiscoveredPeer> peers;
  {
    // Held only to copy the peers: shutdown swaps the discovery pair out under this mutex. With no
    // pair the list is empty.
    std::lock_guard lock(lan_mutex_);
    if (lan_discovery_) peers = lan_discovery_->service.peers();
  }
  std::vector<LiveLanPeer> out;
  out.reserve(peers.size());
  for (const auto& p : peers) {
    LiveLanPeer peer;
    peer.device_id = protocol::DeviceId::from_text(p.announcement.device_id).formatted();
    peer.hostname = p.announcement.hostname;
    peer.os = p.announcement.os;
    peer.direct_addr = fmt::format("{}:{}", transport::unmap_v4(p.addr.address()).to_string(),
                                   p.announcement.direct_port);
    peer.fingerprint_prefix = p.announcement.fingerprint_prefix;
    peer.last_seen = p.last_seen;
    out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace tarnwick::engine
