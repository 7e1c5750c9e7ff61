#pragma once
// The QUIC form of a session connection: the QUIC connection, the send half of its control stream,
// and the receivers two reader tasks fill. The control-stream reader reads whole frames and waits
// when its receiver is full, so a slow consumer pushes back through stream flow control. The
// datagram reader never waits: it routes each datagram by its prefix byte (1 video shard,
// 2 audio/cursor frame, 3 control frame copy) into a bounded receiver and drops what does not fit,
// what is empty and what carries any other prefix.
//
// On a connection the host accepted, until it admits the peer (mark_admitted), the control reader
// takes one frame at a time, each of at most kAdmissionMaxPayload bytes, and the datagram reader
// does not run (the QUIC connection drops datagrams meanwhile): what the peer sends beyond that
// stays in QUIC's buffers, within the endpoint's pending budget, on the few streams QUIC lets it
// open before admission (QuicConnection::mark_admitted).
#include <atomic>
#include <memory>

#include "transport/session/async_queue.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::transport {

class QuicParts final : public SessionLink {
 public:
  static constexpr std::size_t kControlFrameCapacity = 1024;
  static constexpr std::size_t kControlDatagramCapacity = 1024;
  static constexpr std::size_t kVideoShardCapacity = 4096;
  static constexpr std::size_t kAudioCursorCapacity = 1024;

  using ControlFrameQueue = BoundedQueue<TransportResult<protocol::WireFrame>>;
  using DatagramQueue = BoundedQueue<base::SharedBytes>;

  // Starts the control-stream reader on the connection's own strand, the datagram reader on `ex`.
  static std::shared_ptr<QuicParts> start(QuicSession session,
                                          const boost::asio::any_io_executor& ex);
  // The readers hold handles of the QUIC connection, so dropping the parts closes it (code 0):
  // otherwise a session nobody holds would stay open for as long as keep-alives flow.
  ~QuicParts() override;

  const QuicConnection& quic() const { return quic_; }
  std::optional<boost::asio::any_io_executor> own_executor() const override {
    return quic_.executor();
  }
  // Bodies of video shard datagrams (prefix removed), for the video path.
  const std::shared_ptr<DatagramQueue>& video_shards() const { return video_shards_; }

  UdpEndpoint remote_address() const override { return quic_.remote_address(); }
  std::optional<QuicPathStats> path_stats() const override { return quic_.stats(); }
  std::size_t max_datagram_size() const override { return quic_.max_datagram_size().value_or(0); }
  TransportResult<void> send_datagram(base::SharedBytes datagram) override {
    return quic_.send_datagram(std::move(datagram));
  }
  base::Task<TransportResult<void>> send_control_frame(base::SharedBytes frame) override;
  base::Task<TransportResult<void>> send_control_frames(
      std::vector<base::SharedBytes> frames) override;
  TransportResult<void> send_audio_cursor_frame(base::SharedBytes frame, bool cursor) override;
  base::Task<TransportResult<protocol::WireFrame>> next_control_frame() override;
  base::Task<TransportResult<base::SharedBytes>> next_audio_cursor_body() override;
  base::Task<TransportResult<ServiceStream>> open_service_stream(
      protocol::ChannelId channel) override;
  base::Task<TransportResult<ServiceStream>> accept_service_stream() override;
  void close(std::string_view reason) override;
  void mark_admitted() override;
  bool admitted() const { return gate_->admitted.load(std::memory_order_acquire); }
  // Frames the control reader has taken off the stream so far (for tests).
  std::uint64_t control_frames_read() const {
    return gate_->frames_read.load(std::memory_order_relaxed);
  }

  struct Gate {
    std::atomic<bool> admitted{false};
    std::atomic<std::uint64_t> frames_read{0};
  };

 private:
  QuicParts(QuicSession session, boost::asio::any_io_executor ex);
  void start_datagram_reader();

  QuicConnection quic_;
  AsyncMutex control_send_lock_;
  QuicSendStream control_send_;
  std::shared_ptr<EventCount> control_ready_ = std::make_shared<EventCount>();
  std::shared_ptr<ControlFrameQueue> control_frames_;
  std::shared_ptr<DatagramQueue> control_datagrams_;
  std::shared_ptr<DatagramQueue> video_shards_;
  std::shared_ptr<DatagramQueue> audio_cursor_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  boost::asio::any_io_executor datagram_ex_;
};

}  // namespace tarnwick::transport
