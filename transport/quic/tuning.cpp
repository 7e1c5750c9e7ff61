#include "transport/quic/tuning.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "crypto/tls.hpp"
#include "protocol/types.hpp"

namespace tarnwick::transport {

namespace {

static_assert(std::string_view(kBuiltinEdgeServerName) == crypto::tls::kEdgeServerName);

constexpr std::uint16_t kMinMtu = 1200;
constexpr std::uint64_t kBbrInitialWindow = 240000;
constexpr std::uint64_t kCubicInitialWindow = 12000;

}  // namespace

std::string KeloBeamConfig::effective_sni() const {
  const std::string_view trimmed = protocol::trim_unicode_whitespace(server_name);
  if (trimmed.empty()) return kBuiltinEdgeServerName;
  return std::string(trimmed);
}

TransportResult<std::shared_ptr<const QuicTransportConfig>> KeloBeamConfig::build_transport_config()
    const {
  // A negative duration has no meaning here; it counts as zero (no idle time-out).
  const auto idle_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(idle_timeout.count(), 0));
  if (idle_ms > NGTCP2_MAX_VARINT) {
    return std::unexpected(TransportError::crypto_tls("value too large for varint encoding"));
  }
  auto cfg = std::make_shared<QuicTransportConfig>();
  cfg->keep_alive_interval = std::max(keep_alive_interval, std::chrono::milliseconds::zero());
  // ngtcp2 counts in nanoseconds; timestamps start near zero, so INT64_MAX cannot overflow
  // when added to one, while the varint the peer sees is still the millisecond value.
  constexpr std::uint64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
  cfg->max_idle_timeout_ns =
      idle_ms > kMaxNs / NGTCP2_MILLISECONDS ? kMaxNs : idle_ms * NGTCP2_MILLISECONDS;
  cfg->initial_rtt = std::max(initial_rtt, std::chrono::milliseconds::zero());
  cfg->initial_mtu = std::max(initial_mtu, kMinMtu);
  cfg->mtu_discovery = mtu_discovery;
  cfg->datagram_receive_buffer_size = datagram_receive_buffer_size;
  cfg->datagram_send_buffer_size = datagram_send_buffer_size;
  cfg->stream_receive_window = stream_receive_window;
  cfg->max_concurrent_bidi_streams = max_concurrent_bidi_streams;
  cfg->max_concurrent_uni_streams = max_concurrent_uni_streams;
  cfg->congestion_controller = use_bbr ? CongestionController::bbr : CongestionController::cubic;
  cfg->initial_window = use_bbr ? kBbrInitialWindow : kCubicInitialWindow;
  return std::shared_ptr<const QuicTransportConfig>(std::move(cfg));
}

void QuicTransportConfig::apply_settings(ngtcp2_settings& s) const {
  s.cc_algo = congestion_controller == CongestionController::bbr ? NGTCP2_CC_ALGO_BBR
                                                                 : NGTCP2_CC_ALGO_CUBIC;
  s.initial_rtt = static_cast<ngtcp2_duration>(initial_rtt.count());
  // The connection sizes its packets itself (PathMtu): ngtcp2's own discovery knows only sizes up
  // to 1,444 bytes, and its shaping would hold every packet to what that discovery found. The
  // write buffer bounds each packet instead; this maximum is the safe size the connection starts
  // from, raised to the probes' ceiling where it probes (QuicCore).
  s.no_pmtud = 1;
  s.no_tx_udp_payload_size_shaping = 1;
  s.max_tx_udp_payload_size = initial_mtu;
  // A fixed per-stream window, as configured: no auto-tuning.
  s.max_stream_window = 0;
  s.max_window = 0;
}

std::uint64_t QuicTransportConfig::initial_stream_window() const {
  const std::uint64_t streams =
      std::max<std::uint64_t>(1, std::uint64_t{max_concurrent_bidi_streams} +
                                     max_concurrent_uni_streams);
  const std::uint64_t share =
      std::max(connection_receive_budget / streams, kMinInitialStreamWindow);
  return std::min<std::uint64_t>(share, stream_receive_window);
}

void QuicTransportConfig::apply_transport_params(ngtcp2_transport_params& p) const {
  p.max_idle_timeout = max_idle_timeout_ns;
  const std::uint64_t stream_window = initial_stream_window();
  p.initial_max_stream_data_bidi_local = stream_window;
  p.initial_max_stream_data_bidi_remote = stream_window;
  p.initial_max_stream_data_uni = stream_window;
  p.initial_max_data = kConnectionReceiveWindow;
  p.initial_max_streams_bidi = max_concurrent_bidi_streams;
  p.initial_max_streams_uni = max_concurrent_uni_streams;
  p.max_datagram_frame_size = kMaxDatagramFrameSize;
}

}  // namespace tarnwick::transport
