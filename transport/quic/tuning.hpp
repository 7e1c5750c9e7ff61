#pragma once
// QUIC tuning: the one record every endpoint is built from, and the immutable transport
// configuration it becomes, applied to ngtcp2's settings and transport parameters.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/error.hpp"

struct ngtcp2_settings;
struct ngtcp2_transport_params;

namespace tarnwick::transport {

// Peers never check it (pinning looks only at the key); it only matters to middleboxes. The same
// name as the identity certificates carry.
inline constexpr const char* kBuiltinEdgeServerName = "edge.ostermoor.net";

enum class CongestionController : std::uint8_t { bbr, cubic };

// What the runtime applies to every connection of an endpoint. Shared and never changed.
struct QuicTransportConfig {
  std::chrono::nanoseconds keep_alive_interval{};  // ngtcp2_conn_set_keep_alive_timeout
  std::uint64_t max_idle_timeout_ns = 0;           // transport parameter max_idle_timeout
  std::chrono::nanoseconds initial_rtt{};
  // The packet size every path starts from (at least 1200); larger packets follow only probes of
  // their size that the peer acknowledged on that path. Loopback paths are always probed, others
  // only with discovery on.
  std::uint16_t initial_mtu = 1200;
  bool mtu_discovery = false;
  std::uint64_t datagram_receive_buffer_size = 0;  // bound of the runtime's received-datagram queue
  std::uint64_t datagram_send_buffer_size = 0;     // bound of the runtime's datagram send queue
  std::uint32_t stream_receive_window = 0;
  std::uint32_t max_concurrent_bidi_streams = 0;
  std::uint32_t max_concurrent_uni_streams = 0;
  CongestionController congestion_controller = CongestionController::bbr;
  // Wanted initial congestion window. ngtcp2 0.12.1 has no setting for it (every controller
  // starts at 10 packets, 12,000 bytes at 1200-byte packets), so BBR's 240,000 bytes cannot be
  // honoured; the value is kept for the day the library can take it.
  std::uint64_t initial_window = 0;
  // Received stream data whose connection credit goes back before it is read. Every stream's
  // receive window starts at initial_stream_window() and grows towards stream_receive_window as
  // the application reads it, while the windows of all the connection's streams stay within this
  // budget: streams nobody reads then hold at most the budget together, and the connection's
  // window is left to the streams being read. A peer can make an admitted connection buffer at
  // most this plus one connection window.
  std::uint64_t connection_receive_budget = kConnectionReceiveBudget;
  // A server connection the application has not admitted yet (QuicConnection::mark_admitted)
  // starts with a connection window of pending_connection_window, and lends credit for buffered
  // data only up to pending_receive_budget, drawn from a total of pending_receive_total shared
  // by all such connections of an endpoint: before admission a peer can make one connection hold
  // at most the two (16 MiB), and all of them together the total plus one small window each.
  std::uint64_t pending_connection_window = kPendingConnectionWindow;
  std::uint64_t pending_receive_budget = kPendingReceiveBudget;
  std::uint64_t pending_receive_total = kPendingReceiveTotal;
  // Streams the peer of such a connection may open of each kind until it is admitted. Every
  // stream costs the host its state (about 6 KiB with ngtcp2's and ours, whatever it carries),
  // which no receive budget counts: so a peer not yet admitted gets only what a session needs
  // before its verdict (the control stream), and admission raises the limits to
  // max_concurrent_bidi_streams and max_concurrent_uni_streams. A peer that opens more at once
  // waits for that MAX_STREAMS, which goes out with the verdict.
  std::uint32_t pending_bidi_streams = kPendingBidiStreams;
  std::uint32_t pending_uni_streams = kPendingUniStreams;

  // Connection-level receive window. ngtcp2's default is 0 (nothing may be sent), so we pick
  // one; the runtime extends it as the application consumes data.
  static constexpr std::uint64_t kConnectionReceiveWindow = 16 * 1024 * 1024;
  static constexpr std::uint64_t kConnectionReceiveBudget = 64 * 1024 * 1024;
  static constexpr std::uint64_t kPendingConnectionWindow = 1024 * 1024;
  static constexpr std::uint64_t kPendingReceiveBudget = 15 * 1024 * 1024;
  static constexpr std::uint64_t kPendingReceiveTotal = 64 * 1024 * 1024;
  static constexpr std::uint32_t kPendingBidiStreams = 4;
  static constexpr std::uint32_t kPendingUniStreams = 4;
  // No stream starts with less, however many streams share the budget.
  static constexpr std::uint64_t kMinInitialStreamWindow = 64 * 1024;

  // The window every stream starts with: the budget shared by as many streams as the peer may
  // open at once, within [kMinInitialStreamWindow, stream_receive_window].
  std::uint64_t initial_stream_window() const;
  // Largest DATAGRAM frame accepted; non-zero turns datagrams on.
  static constexpr std::uint64_t kMaxDatagramFrameSize = 65535;

  // Call after ngtcp2_settings_default; the caller still sets initial_ts, log/qlog and token.
  void apply_settings(ngtcp2_settings& settings) const;
  // Call after ngtcp2_transport_params_default; the caller still sets the server-only fields
  // (original_dcid, stateless_reset_token).
  void apply_transport_params(ngtcp2_transport_params& params) const;
};

struct KeloBeamConfig {
  std::string server_name = kBuiltinEdgeServerName;
  std::chrono::milliseconds keep_alive_interval{2000};
  // Milliseconds so that values beyond what a QUIC varint can carry stay representable.
  std::chrono::milliseconds idle_timeout{18000};
  std::chrono::milliseconds initial_rtt{40};
  std::uint64_t datagram_receive_buffer_size = 4194304;
  std::uint64_t datagram_send_buffer_size = 2097152;
  std::uint64_t fec_max_data_shards = 96;
  std::uint32_t stream_receive_window = 4194304;
  std::uint32_t max_concurrent_bidi_streams = 128;
  std::uint32_t max_concurrent_uni_streams = 128;
  float keyframe_copy_loss_pct = 18.0F;
  std::uint16_t initial_mtu = 1200;
  bool mtu_discovery = false;
  bool use_bbr = true;
  bool control_datagrams = true;
  bool paced_parity = true;

  // The trimmed server name, or the built-in edge host name when that leaves nothing.
  std::string effective_sni() const;
  // Fails only when the idle time-out does not fit a QUIC varint (in milliseconds).
  TransportResult<std::shared_ptr<const QuicTransportConfig>> build_transport_config() const;
};

}  // namespace tarnwick::transport
