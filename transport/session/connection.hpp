#pragma once
// transport/session/: the session connection, on QUIC or on the TCP-443 multiplexer. Its control
// frames and their ordering, service streams, loss and round-trip tracking, its queues.
//
// KeloBeamConnection: one live session between a viewer and a host, whatever path it runs on.
// It numbers every frame it sends (three counters: control, input datagrams with bit 62 set,
// media), sends urgent control messages also as datagram copies (and every message, repeated,
// under loss), turns what arrives into one ordered stream of control messages, runs the loss
// bookkeeping that steers video FEC, and opens and accepts per-channel service streams.
//
// The form-specific half is a SessionLink: QUIC on the shared UDP socket today (QuicParts); the
// TLS relay form with the TCP-443 multiplexer implements the same interface, so callers never see
// which form a connection has. The engine keeps a connection in a shared handle and calls it from
// several tasks at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "crypto/tls.hpp"
#include "protocol/message.hpp"
#include "protocol/types.hpp"
#include "transport/error.hpp"
#include "transport/quic/quic.hpp"
#include "transport/quic/tuning.hpp"
#include "transport/session/async_queue.hpp"
#include "transport/session/incoming_control.hpp"
#include "transport/session/loss.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::transport {

class TcpMuxSession;
class VideoPath;
struct VideoCounters;

struct LinkStats {
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t fec_recovered_shards = 0;
  float rtt_ms = 0;
  float min_rtt_ms = 0;
  float loss_pct = 0;
  float fec_redundancy_pct = 0;
  std::uint16_t path_mtu = 0;
};

// The relay form's fixed MTU figure in statistics.
inline constexpr std::uint16_t kStreamLinkMtu = 1460;

// The largest control-frame payload a host reads from a peer it has not admitted yet. The
// admission messages are far smaller: a hello with both lookup tags and the 64-character label a
// host keeps, in 4-byte characters, is about 700 bytes of JSON, a SPAKE2 answer about 200; the
// rest is room for keys a later version may add. A peer that announces more before admission is
// refused (the frame is a Protocol error, payload too large) without a byte of it being read.
inline constexpr std::uint32_t kAdmissionMaxPayload = 8 * 1024;

// What a session connection needs of its form. Every operation may be called from any task;
// next_control_frame and next_audio_cursor_body are called by one task at a time.
class SessionLink {
 public:
  virtual ~SessionLink() = default;

  virtual UdpEndpoint remote_address() const = 0;
  // The QUIC path's figures; nullopt on forms that have none (they report no loss).
  virtual std::optional<QuicPathStats> path_stats() const = 0;
  // Largest datagram (prefix included) the link takes now; 0 when it sends none.
  virtual std::size_t max_datagram_size() const = 0;
  // One datagram, prefix included. Failure: QuicDatagram.
  virtual TransportResult<void> send_datagram(base::SharedBytes datagram) = 0;
  // One encoded control frame on the reliable path, written whole after other writers.
  virtual base::Task<TransportResult<void>> send_control_frame(base::SharedBytes frame) = 0;
  // Several frames in this order. A form that can puts them in one write, with no other writer's
  // frame between them; this default sends them one after another.
  virtual base::Task<TransportResult<void>> send_control_frames(
      std::vector<base::SharedBytes> frames);
  // One encoded audio or cursor frame; a queue may keep only the newest cursor frame.
  virtual TransportResult<void> send_audio_cursor_frame(base::SharedBytes frame, bool cursor) = 0;
  // The next control frame from any path, datagram copies preferred; a copy that is no valid
  // frame is skipped. Errors: the reliable reader's error, or ChannelClosed with the form's text.
  virtual base::Task<TransportResult<protocol::WireFrame>> next_control_frame() = 0;
  // The next audio or cursor body. Error: ChannelClosed with the form's text.
  virtual base::Task<TransportResult<base::SharedBytes>> next_audio_cursor_body() = 0;
  virtual base::Task<TransportResult<ServiceStream>> open_service_stream(
      protocol::ChannelId channel) = 0;
  virtual base::Task<TransportResult<ServiceStream>> accept_service_stream() = 0;
  virtual void close(std::string_view reason) = 0;
  // The host accepted the peer: the link may now hold what a session needs. Before that, a link
  // the host accepted reads only the admission's control frames, one at a time and each of at
  // most kAdmissionMaxPayload bytes, and takes nothing else off the connection (datagrams and
  // media are dropped; the peer may open only a few QUIC streams and they stay within the
  // endpoint's pending budget, multiplexer streams within a small one of their own). Links a
  // viewer dialled are admitted from the start.
  virtual void mark_admitted() {}
  // Sent and received bytes, for the statistics of forms without path figures.
  virtual std::pair<std::uint64_t, std::uint64_t> byte_counts() const { return {0, 0}; }
  // The TCP-443 form's multiplexer session, which carries its video; null on other forms.
  virtual TcpMuxSession* tcp_mux() const { return nullptr; }
  // Where the link itself runs, when that is one strand (QUIC: the connection's own).
  virtual std::optional<boost::asio::any_io_executor> own_executor() const { return std::nullopt; }
};

class QuicParts;
class TcpMuxSession;
struct TlsTcpConnection;

class KeloBeamConnection {
 public:
  // QUIC form over what the endpoint's connect or accept gave; starts the control-stream reader
  // on the connection's own strand and the datagram reader on `ex`. Never fails.
  static std::shared_ptr<KeloBeamConnection> create(QuicSession session, KeloBeamConfig config,
                                                    const boost::asio::any_io_executor& ex);
  // TCP-443 form over a relayed TLS link (connection_tcp.hpp); `dialled`: this side is the
  // viewer. The multiplexer's tasks run on `ex` (the strand the link was made on). Never fails.
  static std::shared_ptr<KeloBeamConnection> from_tls_tcp(TlsTcpConnection link, bool dialled,
                                                          KeloBeamConfig config,
                                                          const boost::asio::any_io_executor& ex);
  // Any form over its link (the relay form builds its own).
  static std::shared_ptr<KeloBeamConnection> from_link(
      std::shared_ptr<SessionLink> link, protocol::ConnectionPath path,
      std::optional<crypto::tls::Ed25519Key> peer_key, KeloBeamConfig config);

  KeloBeamConnection(const KeloBeamConnection&) = delete;
  KeloBeamConnection& operator=(const KeloBeamConnection&) = delete;

  // 24 hex digits of the peer key's fingerprint, or "unknown" without a key.
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }
  const std::optional<crypto::tls::Ed25519Key>& peer_key() const { return peer_key_; }
  protocol::ConnectionPath path() const { return path_; }
  const KeloBeamConfig& config() const { return config_; }
  UdpEndpoint remote_address() const { return link_->remote_address(); }

  // The number used, or Protocol (no frame), QuicWrite (control stream write failed).
  base::Task<TransportResult<std::uint64_t>> send_control(protocol::ControlMsg msg);
  // Several messages numbered in a row and written together (one packet when they fit), so the
  // peer has the later ones as soon as the first. The number of the last.
  base::Task<TransportResult<std::uint64_t>> send_controls(std::vector<protocol::ControlMsg> msgs);
  // As a datagram of its own sequence space when it fits (pointer events), else send_control.
  base::Task<TransportResult<std::uint64_t>> send_input_event(protocol::InputEvent event);
  // Audio and cursor messages only (UnexpectedMessage otherwise, no number used); QuicDatagram
  // when the datagram cannot be sent.
  TransportResult<void> send_audio_cursor(const protocol::WireMessage& msg);
  // Neither deduplicated nor reordered.
  base::Task<TransportResult<protocol::WireMessage>> recv_audio_cursor();

  // Video (transport/media/video.cpp). One encoded frame, numbered from the media counter; only the
  // metadata's frame_id and is_keyframe steer the sending.
  base::Task<TransportResult<void>> send_video_frame(protocol::VideoFrameMeta meta,
                                                     base::SharedBytes encoded);
  // The next video frame not passed on before, from any source; one caller at a time.
  base::Task<TransportResult<protocol::WireFrame>> recv_video_frame();
  // Resets the in-flight video stream when it belongs to a frame older than `frame_id`.
  void preempt_older_video_uni(std::uint64_t frame_id);
  // Makes a fully written video stream the in-flight one (see InflightVideoSlot).
  void record_inflight_video_uni(std::uint64_t frame_id, QuicSendStream stream);
  VideoCounters video_counters() const;
  // Caps the datagram size the video sender plans with; nullopt lifts the cap. For tests.
  void set_video_datagram_limit(std::optional<std::size_t> limit);

  // The next control message in order; one caller at a time (others wait).
  base::Task<TransportResult<protocol::ControlMsg>> recv_control();
  // One received control frame in; the message to deliver now, if any.
  TransportResult<std::optional<protocol::ControlMsg>> process_incoming_control_frame(
      const protocol::WireFrame& frame);

  base::Task<TransportResult<ServiceStream>> open_service_stream(protocol::ChannelId channel) {
    return link_->open_service_stream(channel);
  }
  base::Task<TransportResult<ServiceStream>> accept_service_stream() {
    return link_->accept_service_stream();
  }

  float refresh_closed_loop_loss() { return loss_.refresh_closed_loop_loss(path_sample()); }
  void report_peer_loss_and_burst(float loss_pct, float burst) {
    loss_.report_peer_loss_and_burst(loss_pct, burst);
  }
  void report_peer_loss_pct(float loss_pct) { loss_.report_peer_loss_pct(loss_pct); }
  float observed_rx_loss_pct() const { return loss_.observed_rx_loss_pct(path_sample()); }
  LinkStats stats() const;
  // QUIC: CONNECTION_CLOSE with application code 0 and the reason.
  void close(std::string_view reason) { link_->close(reason); }
  // The host admitted the peer (before it tells the peer so): see SessionLink::mark_admitted.
  void mark_admitted() { link_->mark_admitted(); }

  // For the video path: the loss bookkeeping (FEC controller, reassembler, health tracker) and
  // the QUIC parts (null on other forms).
  LossBookkeeping& loss() { return loss_; }
  QuicParts* quic_parts() const;
  // The strand the link runs on, when it has one (QUIC): a sequence of sends and receives run
  // there (base::run_on) costs no thread hand-off per message. Short steps only: the endpoint's
  // other connections wait meanwhile.
  std::optional<boost::asio::any_io_executor> own_executor() const { return link_->own_executor(); }
  // The multiplexer of the TCP-443 form (video packets); null on other forms.
  TcpMuxSession* tcp_mux_session() const;

 private:
  KeloBeamConnection(std::shared_ptr<SessionLink> link, protocol::ConnectionPath path,
                     std::optional<crypto::tls::Ed25519Key> peer_key, KeloBeamConfig config);
  std::optional<PathSample> path_sample() const;

  std::shared_ptr<SessionLink> link_;
  std::optional<crypto::tls::Ed25519Key> peer_key_;
  std::string peer_fingerprint_;
  protocol::ConnectionPath path_;
  KeloBeamConfig config_;
  LossBookkeeping loss_;
  IncomingControl incoming_;
  std::atomic<std::uint64_t> control_seq_{1};
  std::atomic<std::uint64_t> input_seq_{1};
  std::atomic<std::uint64_t> media_seq_{1};
  AsyncMutex control_rx_;
  AsyncMutex audio_cursor_rx_;
  std::shared_ptr<VideoPath> video_;
};

// The endpoint's connect and accept, ending in a session connection whose readers run on the
// caller's executor.
base::Task<TransportResult<std::shared_ptr<KeloBeamConnection>>> connect_session(
    const KeloBeamEndpoint& endpoint, UdpEndpoint remote,
    std::optional<std::string> expected_fp_prefix, protocol::ConnectionPath path);
// nullopt once the endpoint is closed.
base::Task<TransportResult<std::optional<std::shared_ptr<KeloBeamConnection>>>> accept_session(
    const KeloBeamEndpoint& endpoint);

}  // namespace tarnwick::transport
