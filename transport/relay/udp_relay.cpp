/*
 * Obtains a UDP socket bound to a relay session and runs a QUIC connection over it. The packet
 * helpers build and classify datagrams without touching a socket; bind_udp_relay_session uses them
 * to repeat the bind packet, answer probes and wait for the confirmation, then turns its Asio
 * socket into a plain descriptor. connect_via_udp_relay and accept_via_udp_relay both start with
 * that bind, in opposite roles, and create a QUIC endpoint on the resulting socket. Unbinding is
 * separate: it needs just the token and role, not the bound socket.
 */
#include "transport/relay/udp_relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "transport/quic/quic.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace udp_relay {

// The upper bound comes from the packet format, whose length field is one byte: a 256-byte token
// would be announced as length 0.
TransportResult<void> check_token(base::ByteView token) {
  if (token.empty() || token.size() > kRelayTokenMax) {
    return std::unexpected(TransportError::unexpected_message("UDP relay session token length " +
                                                              std::to_string(token.size()) +
                                                              " out of bounds (1..=255)"));
  }
  return {};
}

namespace {

// For a 16-byte token the packet has 22 bytes: tag at 0, length at 4, token from 5, role at 21.
// `extra` only reserves room for what the caller appends; nothing is written for it.
base::Bytes tagged_token_packet(const std::array<std::uint8_t, 4>& tag, base::ByteView token,
                                std::uint8_t role, std::size_t extra) {
  base::Bytes out;
  out.reserve(tag.size() + 2 + token.size() + extra);
  out.insert(out.end(), tag.begin(), tag.end());
  out.push_back(static_cast<std::uint8_t>(token.size()));
  out.insert(out.end(), token.begin(), token.end());
  out.push_back(role);
  return out;
}

}  // namespace

base::Bytes build_bind_packet(base::ByteView token, std::uint8_t role) {
  return tagged_token_packet(kBindTag, token, role, 0);
}

base::Bytes build_unbind_packet(base::ByteView token, std::uint8_t role) {
  return tagged_token_packet(kUnbindTag, token, role, 0);
}

base::Bytes build_probe_answer(base::ByteView token, std::uint8_t role,
                               const std::array<std::uint8_t, 8>& probe_data) {
  base::Bytes out = tagged_token_packet(kProbeAnswerTag, token, role, probe_data.size());
  out.insert(out.end(), probe_data.begin(), probe_data.end());
  return out;
}

// Judges content only; the caller must already have checked the sender. A bound reply is
// recognised by its first 6 bytes, so the size check also keeps the comparison inside the
// datagram. A probe needs 13 bytes: tag at 0 to 3, data at 4 to 11, role at 12. A probe for the
// other role stays `ignored`.
RelayReply classify_relay_reply(base::ByteView d, std::uint8_t role) {
  RelayReply r;
  if (d.size() < 6) return r;
  if (std::equal(kBoundReply.begin(), kBoundReply.end(), d.begin())) {
    r.kind = RelayReply::Kind::bound;
    return r;
  }
  if (d.size() >= 13 && std::equal(kProbeTag.begin(), kProbeTag.end(), d.begin()) &&
      d[12] == role) {
    r.kind = RelayReply::Kind::probe;
    std::copy(d.begin() + 4, d.begin() + 12, r.probe_data.begin());
  }
  return r;
}

}  // namespace udp_relay

namespace {

// Port 0 has the system choose a free port, so each session gets its own local address.
UdpEndpoint wildcard_for(const UdpEndpoint& relay) {
  if (relay.address().is_v6()) return UdpEndpoint(asio::ip::address_v6::any(), 0);
  return UdpEndpoint(asio::ip::address_v4::any(), 0);
}

// A fresh socket of the relay's family, registered with the caller's executor.
base::Task<TransportResult<asio::ip::udp::socket>> open_relay_socket(const UdpEndpoint& relay) {
  auto bound = quic::bind_udp_socket(wildcard_for(relay));
  if (!bound) co_return std::unexpected(TransportError(bound.error()));
  auto sock = std::move(*bound).into_asio(co_await asio::this_coro::executor);
  if (!sock) co_return std::unexpected(TransportError(sock.error()));
  co_return std::move(*sock);
}

}  // namespace

namespace quic {

base::Task<TransportResult<StdUdpSocket>> bind_udp_relay_session(UdpEndpoint relay,
                                                                 base::Bytes token,
                                                                 std::uint8_t role,
                                                                 UdpRelayTiming timing) {
  TW_CO_TRY(udp_relay::check_token(token));
  // Done before the socket is opened, because wildcard_for takes the socket's family from this
  // address and received senders are compared with it.
  relay = unmap_v4(relay);
  TW_CO_TRY_ASSIGN(auto sock, co_await open_relay_socket(relay));
  const base::Bytes bind = udp_relay::build_bind_packet(token, role);
  std::array<std::uint8_t, kRelayRecvBuffer> buf{};
  bool bound = false;

  // Each round sends the same packet again, as either it or the reply may be lost. With the
  // default waits and no probes, the rounds give up after 200 + 250 + 350 + 400 + 450 = 1650 ms.
  for (const auto wait : timing.bind_waits) {
    auto [send_ec, sent] =
        co_await sock.async_send_to(asio::buffer(bind), relay, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_ec) co_return std::unexpected(TransportError(send_ec));
    // A fixed point in time rather than a wait per receive, so that stray datagrams cannot prolong
    // the round.
    auto deadline = Clock::now() + wait;
    while (!bound) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      UdpEndpoint from;
      auto got = co_await base::with_timeout(
          sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)),
          deadline - now);
      // Empty means the round's time ran out, which is no error: the next round sends again.
      if (!got) break;
      auto [recv_ec, n] = *got;
      if (recv_ec) co_return std::unexpected(TransportError(recv_ec));
      if (!same_socket_addr(from, relay)) continue;
      const auto reply = udp_relay::classify_relay_reply(base::ByteView(buf.data(), n), role);
      if (reply.kind == udp_relay::RelayReply::Kind::bound) {
        bound = true;
      } else if (reply.kind == udp_relay::RelayReply::Kind::probe) {
        const base::Bytes answer = udp_relay::build_probe_answer(token, role, reply.probe_data);
        boost::system::error_code ignored;
        sock.send_to(asio::buffer(answer), relay, 0, ignored);
        // Counted from now, so it can lengthen or shorten the round: with the defaults, a probe
        // 190 ms into the 200 ms wait moves the end to 490 ms, while one 10 ms into the 450 ms
        // wait moves it to 310 ms. Each further probe resets it again. A failed answer is not
        // fatal, as the round then simply runs out.
        deadline = Clock::now() + timing.probe_answer_wait;
      }
    }
    if (bound) break;
  }
  // The count in the text is fixed and matches the size of bind_waits; change them together.
  if (!bound) {
    co_return std::unexpected(TransportError::timeout("UDP blind relay session bind to " +
                                                      format_socket_addr(relay) +
                                                      " timed out after 5 attempts"));
  }

  // From here on the session takes datagrams from the relay only: anyone else who reaches the
  // fresh port could otherwise open a QUIC session past the relay (the kernel drops the rest).
  boost::system::error_code ec;
  sock.connect(relay, ec);
  if (ec) co_return std::unexpected(TransportError(ec));
  const bool v6 = relay.address().is_v6();
  // release() hands the descriptor over without closing it, so from here it must have a new owner
  // on every path.
  const int fd = sock.release(ec);
  if (ec) co_return std::unexpected(TransportError(ec));
  StdUdpSocket out(fd, v6);  // closes the descriptor on the failure below
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    co_return std::unexpected(TransportError(std::error_code(errno, std::system_category())));
  }
  co_return std::move(out);
}

// The new socket has a different port from the bound one, so the packet's token and role are what
// name the session. No reply is awaited, so success says nothing about the relay having received
// it.
base::Task<void> unbind_udp_relay_session(UdpEndpoint relay, base::Bytes token, std::uint8_t role) {
  if (!udp_relay::check_token(token)) co_return;
  relay = unmap_v4(relay);
  auto sock = co_await open_relay_socket(relay);
  if (!sock) co_return;
  const base::Bytes packet = udp_relay::build_unbind_packet(token, role);
  boost::system::error_code ignored;
  sock->send_to(asio::buffer(packet), relay, 0, ignored);
}

base::Task<TransportResult<std::shared_ptr<KeloBeamConnection>>> connect_via_udp_relay(
    UdpEndpoint relay, base::Bytes token, std::shared_ptr<const crypto::IdentityKeypair> identity,
    KeloBeamConfig config, std::optional<std::string> expected_fp_prefix, UdpRelayTiming timing) {
  // The bind normalises only its own copy; this one is what connect_session gets as the peer
  // address.
  relay = unmap_v4(relay);
  TW_CO_TRY_ASSIGN(StdUdpSocket sock, co_await bind_udp_relay_session(relay, std::move(token),
                                                                      kRelayRoleConnector, timing));
  auto ex = co_await asio::this_coro::executor;
  TW_CO_TRY_ASSIGN(auto made,
                   KeloBeamEndpoint::create(std::move(sock), std::move(identity), std::move(config),
                                            EndpointRole::client_only, ex));
  const KeloBeamEndpoint endpoint = std::move(made.first);
  auto conn = co_await connect_session(endpoint, relay, std::move(expected_fp_prefix),
                                       protocol::ConnectionPath::RelayQuic);
  // On failure the endpoint goes with its last handle; on success the connection keeps it.
  co_return conn;
}

base::Task<TransportResult<std::shared_ptr<KeloBeamConnection>>> accept_via_udp_relay(
    UdpEndpoint relay, base::Bytes token, std::shared_ptr<const crypto::IdentityKeypair> identity,
    KeloBeamConfig config, std::chrono::nanoseconds accept_timeout, UdpRelayTiming timing) {
  relay = unmap_v4(relay);
  TW_CO_TRY_ASSIGN(StdUdpSocket sock, co_await bind_udp_relay_session(relay, std::move(token),
                                                                      kRelayRoleAcceptor, timing));
  auto ex = co_await asio::this_coro::executor;
  TW_CO_TRY_ASSIGN(auto made,
                   KeloBeamEndpoint::create(std::move(sock), std::move(identity), std::move(config),
                                            EndpointRole::server_only, ex));
  const KeloBeamEndpoint endpoint = std::move(made.first);
  // The clock starts after the bind, so a caller can wait for the bind rounds plus accept_timeout.
  // The result has three layers, checked from the outside in: no value when time ran out, an error
  // from the accept itself, and an empty optional when the endpoint was closed. Only after all
  // three does ***accepted name a session.
  auto accepted = co_await base::with_timeout(endpoint.accept(), accept_timeout);
  if (!accepted) {
    endpoint.close({});
    co_return std::unexpected(TransportError::timeout("UDP blind relay QUIC accept via " +
                                                      format_socket_addr(relay) + " timed out"));
  }
  if (!*accepted) {
    endpoint.close({});
    co_return std::unexpected(std::move(*accepted).error());
  }
  if (!**accepted) {
    co_return std::unexpected(TransportError::channel_closed(
        "UDP blind relay QUIC endpoint closed before peer connected"));
  }
  QuicSession session = std::move(***accepted);
  // Must be set before the session is moved into the connection; the connecting side passes the
  // same path to connect_session instead.
  session.path = protocol::ConnectionPath::RelayQuic;
  // The config was moved into the endpoint above, so it is read back from there.
  co_return KeloBeamConnection::create(std::move(session), endpoint.config(), ex);
}

}  // namespace quic

}  // namespace tarnwick::transport
