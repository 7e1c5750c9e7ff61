/*
 * Adapts a TLS-over-TCP connection to the link interface that a session connection drives.
 * Starting it splits the TLS stream and hands the halves to a multiplexer session, which then
 * carries control frames, audio/cursor frames and service streams. The methods mostly forward to
 * that session and translate its results into transport errors or service streams. The one state
 * kept here besides the session and executor is a flag marking that control input has ended.
 */
#include "transport/session/connection_tcp.hpp"

namespace tarnwick::transport {

static_assert(kTcpMuxPendingControlMax == kAdmissionMaxPayload + protocol::WireFrame::kHeaderLen,
              "before admission both forms take the same largest control frame");

namespace asio = boost::asio;
using base::SharedBytes;
using base::Task;

std::shared_ptr<TcpMuxLink> TcpMuxLink::start(TlsTcpConnection link, bool dialled,
                                              const asio::any_io_executor& ex) {
  // The peer's details are copied out first, because into_split() below consumes the link.
  TcpMuxPeer peer;
  peer.fingerprint = link.peer_fingerprint;
  peer.address = UdpEndpoint(link.remote_addr.address(), link.remote_addr.port());
  peer.key = link.peer_pubkey;
  peer.path = link.path;
  auto stream = join_tls_halves(std::move(link).into_split());
  // The side that did not dial is the host's: it holds little until it admits the viewer.
  auto session = TcpMuxSession::start(std::move(stream), dialled, std::move(peer), ex, !dialled);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<TcpMuxLink>(new TcpMuxLink(std::move(session), ex));
}

TransportResult<void> TcpMuxLink::send_datagram(SharedBytes) {
  // Refusing every datagram agrees with the max_datagram_size() of 0 that this link reports.
  return std::unexpected(
      TransportError(QuicDatagramError{QuicDatagramError::Reason::disabled, std::nullopt}));
}

Task<TransportResult<void>> TcpMuxLink::send_control_frame(SharedBytes frame) {
  co_return session_->send_control_bytes(std::move(frame));
}

TransportResult<void> TcpMuxLink::send_audio_cursor_frame(SharedBytes frame, bool cursor) {
  return session_->send_audio_cursor_bytes(std::move(frame), cursor);
}

Task<TransportResult<protocol::WireFrame>> TcpMuxLink::next_control_frame() {
  // Once the flag is set, later calls get the closed error here without asking the session again.
  if (control_ended_.load(std::memory_order_acquire)) {
    co_return std::unexpected(TransportError::channel_closed("TCP-443 control channel closed"));
  }
  auto item = co_await session_->recv_control();
  // The reader's last word ("TCP-443 peer closed") is reported once; after it the receiver is
  // closed.
  if (!item && item.error().kind() == TransportError::Kind::channel_closed) {
    // Only channel_closed sets the flag; after an error of another kind the next call still reads
    // from the session.
    control_ended_.store(true, std::memory_order_release);
  }
  co_return item;
}

Task<TransportResult<SharedBytes>> TcpMuxLink::next_audio_cursor_body() {
  auto body = co_await session_->recv_audio_cursor();
  if (!body) {
    co_return std::unexpected(
        TransportError::channel_closed("TCP-443 audio/cursor channel closed"));
  }
  co_return std::move(*body);
}

Task<TransportResult<ServiceStream>> TcpMuxLink::open_service_stream(protocol::ChannelId channel) {
  TW_CO_TRY_ASSIGN(TcpMuxVirtualStream stream,
                   session_->open_service_stream(static_cast<std::uint8_t>(channel)));
  co_return to_service_stream(std::move(stream), ex_);
}

Task<TransportResult<ServiceStream>> TcpMuxLink::accept_service_stream() {
  TW_CO_TRY_ASSIGN(TcpMuxVirtualStream stream, co_await session_->accept_service_stream());
  co_return to_service_stream(std::move(stream), ex_);
}

std::shared_ptr<KeloBeamConnection> KeloBeamConnection::from_tls_tcp(
    TlsTcpConnection link, bool dialled, KeloBeamConfig config, const asio::any_io_executor& ex) {
  // Path and key are read before the call below, since its arguments are evaluated in no fixed
  // order and one of them moves link.
  const protocol::ConnectionPath path = link.path;
  const auto peer_key = link.peer_pubkey;
  return from_link(TcpMuxLink::start(std::move(link), dialled, ex), path, peer_key,
                   std::move(config));
}

TcpMuxSession* KeloBeamConnection::tcp_mux_session() const { return link_->tcp_mux(); }

}  // namespace tarnwick::transport
