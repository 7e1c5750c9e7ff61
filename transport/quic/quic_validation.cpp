// Who may open a connection on an endpoint: stateless answers per source, address validation
// with Retry tokens once unproven handshakes run out, room for a new handshake, refusals and
// Version Negotiation.
#include "transport/quic/quic_internal.hpp"

namespace tarnwick::transport {
namespace asio = boost::asio;

namespace quic_detail {

bool EndpointCore::may_answer(const UdpEndpoint& from, Timestamp now) {
  return answer_budget.take(from.address(), now);
}

bool EndpointCore::needs_address_validation(Timestamp now) {
  if (budget_at != 0 && now > budget_at) {
    const double refill = static_cast<double>(now - budget_at) / NGTCP2_SECONDS *
                          static_cast<double>(kUnvalidatedPerSecond);
    unvalidated_budget =
        std::min(unvalidated_budget + refill, static_cast<double>(kUnvalidatedBurst));
  }
  budget_at = now;
  return pending_unvalidated >= kRetryThreshold || unvalidated_budget < 1;
}

// The proven room is full. Connections of a proven address compete by source: the source holding
// the most slots gives up its oldest connection that is not yet waiting in the accept queue, as
// long as it would still hold more than `source` does then. So clients that stall after proving
// their addresses keep a newcomer out only by holding fewer slots each than it needs (one), while
// many clients behind one address still share the room with everyone else.
bool EndpointCore::make_room_for(const asio::ip::address& source) {
  const std::size_t mine = proven_from(source);
  ConnShell* victim = nullptr;
  std::size_t victim_count = 0;
  for (const auto& c : conns) {
    if (!c->counted || !c->proven || c->queued || c->removed) continue;
    const std::size_t n = proven_from(c->source);
    if (n <= mine + 1) continue;
    if (!victim || n > victim_count ||
        (n == victim_count && c->admitted_at < victim->admitted_at)) {
      victim = c.get();
      victim_count = n;
    }
  }
  if (!victim) return false;
  auto keep = victim->shared_from_this();
  release_slot(*victim);
  // Told, so that it does not wait out its time-out; then forgotten at once, so that evictions
  // cannot pile up connections in their closing periods.
  victim->core->close(kEndpointBusyCode, base::as_bytes(kEndpointBusyReason));
  flush(*victim);
  remove(*victim);
  return true;
}

void EndpointCore::send_refusal(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd,
                                std::uint64_t code) {
  TxBatch refusal;
  refusal.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      refusal.buf.data(), refusal.buf.size(), hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n <= 0) return;
  refusal.packets.push_back({from, 0, static_cast<std::size_t>(n)});
  socket->try_send(refusal, 0);
}

void EndpointCore::send_retry(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd, Timestamp now) {
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const Cid retry_scid = Cid::random(kCidLength);
  const ngtcp2_cid scid = retry_scid.to_ngtcp2();
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version, from.data(),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now);
  if (tokenlen < 0) return;
  TxBatch retry;
  retry.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(retry.buf.data(), retry.buf.size(), hd.version, &hd.scid, &scid,
                                &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  retry.packets.push_back({from, 0, static_cast<std::size_t>(n)});
  socket->try_send(retry, 0);
}

void EndpointCore::send_version_negotiation(const UdpEndpoint& from, const ngtcp2_version_cid& vc) {
  TxBatch vn;
  vn.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      vn.buf.data(), vn.buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions,
      std::size(versions));
  if (n <= 0) return;
  vn.packets.push_back({from, 0, static_cast<std::size_t>(n)});
  socket->try_send(vn, 0);
}

}  // namespace quic_detail

}  // namespace tarnwick::transport
