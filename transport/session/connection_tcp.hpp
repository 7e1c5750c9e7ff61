#pragma once
// The TCP-443 form of a session connection: a pinned TLS session through the hub's TCP or
// WebSocket relay carrying the TCP-443 multiplexer. Control frames, audio/cursor frames and video
// frames are multiplexer packets; service streams are its virtual streams. The form has no
// datagrams (max_datagram_size 0), so every control message and input event takes the reliable
// path, and no path figures (statistics: the multiplexer's byte counters, the health tracker's
// round-trip time, MTU 1460, no loss).
#include <memory>

#include "transport/mux/tcp_mux.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::transport {

class TcpMuxLink final : public SessionLink {
 public:
  // Starts the multiplexer's writer and reader on `ex` over the split TLS link.
  static std::shared_ptr<TcpMuxLink> start(TlsTcpConnection link, bool dialled,
                                           const boost::asio::any_io_executor& ex);

  const std::shared_ptr<TcpMuxSession>& session() const { return session_; }
  TcpMuxSession* tcp_mux() const override { return session_.get(); }

  UdpEndpoint remote_address() const override { return session_->peer().address; }
  std::optional<QuicPathStats> path_stats() const override { return std::nullopt; }
  std::size_t max_datagram_size() const override { return 0; }
  TransportResult<void> send_datagram(base::SharedBytes datagram) override;
  base::Task<TransportResult<void>> send_control_frame(base::SharedBytes frame) override;
  TransportResult<void> send_audio_cursor_frame(base::SharedBytes frame, bool cursor) override;
  base::Task<TransportResult<protocol::WireFrame>> next_control_frame() override;
  base::Task<TransportResult<base::SharedBytes>> next_audio_cursor_body() override;
  base::Task<TransportResult<ServiceStream>> open_service_stream(
      protocol::ChannelId channel) override;
  base::Task<TransportResult<ServiceStream>> accept_service_stream() override;
  void close(std::string_view reason) override { session_->close(reason); }
  void mark_admitted() override { session_->admit(); }
  std::pair<std::uint64_t, std::uint64_t> byte_counts() const override {
    return {session_->bytes_sent(), session_->bytes_received()};
  }

 private:
  TcpMuxLink(std::shared_ptr<TcpMuxSession> session, boost::asio::any_io_executor ex)
      : session_(std::move(session)), ex_(std::move(ex)) {}

  std::shared_ptr<TcpMuxSession> session_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> control_ended_{false};
};

}  // namespace tarnwick::transport
