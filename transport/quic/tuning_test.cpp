/*
 * Checks that a KeloBeamConfig turns into the transport configuration and ngtcp2 values that
 * connections are built from. The tests start from a config with its defaults, change single
 * fields and read back what build_transport_config returns, so clamps and fallbacks show up as
 * plain numbers. The later tests carry the result on into ngtcp2_settings and
 * ngtcp2_transport_params, whose own default calls must come before the apply calls, because apply
 * sets a part of the fields. No connection or socket is needed.
 */
#include "transport/quic/tuning.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <array>

namespace tarnwick::transport {
namespace {

using namespace std::chrono_literals;

TEST(KeloBeamConfig, EffectiveSniTrimsAndFallsBack) {
  KeloBeamConfig cfg;
  EXPECT_EQ(cfg.effective_sni(), kBuiltinEdgeServerName);
  cfg.server_name = "  example  ";
  EXPECT_EQ(cfg.effective_sni(), "example");
  // White space alone trims to nothing, so this takes the same path as an empty name and yields
  // the built-in host.
  cfg.server_name = " \t \n";
  EXPECT_EQ(cfg.effective_sni(), kBuiltinEdgeServerName);
  // Unicode white space (no-break space, ideographic space) is trimmed like everywhere else.
  cfg.server_name = "\u00a0example\u3000";
  EXPECT_EQ(cfg.effective_sni(), "example");
  cfg.server_name = "\u2003";
  EXPECT_EQ(cfg.effective_sni(), kBuiltinEdgeServerName);
}

TEST(KeloBeamConfig, DefaultsBecomeTheTransportConfiguration) {
  // The reference taken below points into the shared configuration that built holds, so built must
  // stay in scope for all the checks.
  auto built = KeloBeamConfig{}.build_transport_config();
  ASSERT_TRUE(built.has_value());
  const QuicTransportConfig& t = **built;
  EXPECT_EQ(t.keep_alive_interval, 2s);
  // 18,000 ms times 1,000,000 ns gives 18,000,000,000 ns.
  EXPECT_EQ(t.max_idle_timeout_ns, 18'000'000'000ULL);
  EXPECT_EQ(t.initial_rtt, 40ms);
  EXPECT_EQ(t.initial_mtu, 1200);
  EXPECT_FALSE(t.mtu_discovery);
  EXPECT_EQ(t.datagram_receive_buffer_size, 4194304U);
  EXPECT_EQ(t.datagram_send_buffer_size, 2097152U);
  EXPECT_EQ(t.stream_receive_window, 4194304U);
  EXPECT_EQ(t.max_concurrent_bidi_streams, 128U);
  EXPECT_EQ(t.max_concurrent_uni_streams, 128U);
  EXPECT_EQ(t.congestion_controller, CongestionController::bbr);
  EXPECT_EQ(t.initial_window, 240000U);
}

TEST(KeloBeamConfig, MtuFloorAndCongestionChoice) {
  struct Case {
    std::uint16_t mtu;
    std::uint16_t want;
  };
  // A value below 1200 is raised without an error, the floor itself passes unchanged, and a larger
  // one is kept.
  for (auto c : {Case{900, 1200}, Case{1200, 1200}, Case{1400, 1400}}) {
    KeloBeamConfig cfg;
    cfg.initial_mtu = c.mtu;
    EXPECT_EQ((*cfg.build_transport_config())->initial_mtu, c.want) << c.mtu;
  }
  KeloBeamConfig cubic;
  cubic.use_bbr = false;
  auto t = *cubic.build_transport_config();
  EXPECT_EQ(t->congestion_controller, CongestionController::cubic);
  EXPECT_EQ(t->initial_window, 12000U);
}

TEST(KeloBeamConfig, IdleTimeoutMustFitAVarint) {
  KeloBeamConfig cfg;
  // The largest varint, 2^62 - 1 milliseconds, is still accepted. As nanoseconds it would
  // overflow, so the build stores INT64_MAX there instead of failing.
  cfg.idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(NGTCP2_MAX_VARINT));
  ASSERT_TRUE(cfg.build_transport_config().has_value());
  // 2^62 is one more than the largest varint, so this is the first value that must be refused.
  cfg.idle_timeout = std::chrono::milliseconds(std::int64_t{1} << 62);
  auto r = cfg.build_transport_config();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::crypto);
  // build_transport_config supplies just the last part of this text; the two prefixes come from
  // TransportError, so a change to its wording breaks this check too.
  EXPECT_EQ(r.error().message(),
            "crypto error: TLS configuration error: value too large for varint encoding");
}

// The values land in ngtcp2's structures and survive its own encoder and decoder.
TEST(QuicTransportConfig, AppliesToNgtcp2AndEncodes) {
  auto t = *KeloBeamConfig{}.build_transport_config();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  t->apply_settings(s);
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_BBR);
  // The configured 40 ms are held as nanoseconds, the unit ngtcp2 counts in, so the bare count can
  // be assigned.
  EXPECT_EQ(s.initial_rtt, 40 * NGTCP2_MILLISECONDS);
  // The connection probes and sizes its packets itself, from the configured size up.
  EXPECT_EQ(s.no_pmtud, 1);
  EXPECT_EQ(s.max_tx_udp_payload_size, 1200U);
  EXPECT_EQ(s.no_tx_udp_payload_size_shaping, 1);

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  t->apply_transport_params(p);
  std::array<std::uint8_t, 256> buf{};
  // Encoding as a client's parameters avoids the server-only fields, which apply_transport_params
  // leaves to its caller.
  const auto n = ngtcp2_encode_transport_params(buf.data(), buf.size(),
                                                NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &p);
  ASSERT_GT(n, 0);
  ngtcp2_transport_params back;
  ASSERT_EQ(ngtcp2_decode_transport_params(&back, NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO,
                                           buf.data(), static_cast<size_t>(n)),
            0);
  // The wire carries whole milliseconds, so 18 s comes back exactly; a finer value would not.
  EXPECT_EQ(back.max_idle_timeout, 18 * NGTCP2_SECONDS);
  // The 64 MiB budget shared by 256 streams: each starts at 256 KiB and grows to the 4 MiB
  // window as it is read.
  EXPECT_EQ(back.initial_max_stream_data_bidi_local, 262144U);
  EXPECT_EQ(back.initial_max_stream_data_bidi_remote, 262144U);
  EXPECT_EQ(back.initial_max_stream_data_uni, 262144U);
  EXPECT_EQ(back.initial_max_streams_bidi, 128U);
  EXPECT_EQ(back.initial_max_streams_uni, 128U);
  EXPECT_GT(back.initial_max_data, 0U);
  EXPECT_GT(back.max_datagram_frame_size, 0U);

  KeloBeamConfig other;
  other.use_bbr = false;
  other.initial_mtu = 1400;
  other.mtu_discovery = true;
  // Reset to the defaults so that values left from the first configuration cannot satisfy the
  // checks below.
  ngtcp2_settings_default(&s);
  (*other.build_transport_config())->apply_settings(s);
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_CUBIC);
  // Still 1 although mtu_discovery is on: that flag does not switch on ngtcp2's own discovery.
  EXPECT_EQ(s.no_pmtud, 1);
  EXPECT_EQ(s.max_tx_udp_payload_size, 1400U);
  EXPECT_EQ(s.no_tx_udp_payload_size_shaping, 1);
}

// Stream windows start at the budget's share of every stream the peer may open, never below the
// floor nor above the configured window.
TEST(QuicTuning, InitialStreamWindowSharesTheBudget) {
  struct Case {
    std::uint32_t window, bidi, uni;
    std::uint64_t want;
  };
  // With 16 streams, 64 MiB / 16 is exactly the 4 MiB window. With 200,000 the share is 335 bytes,
  // so the 64 KiB floor applies. A 64 KiB window caps a single stream's 64 MiB share, and zero
  // streams count as one, which avoids dividing by zero.
  for (const Case c : {Case{4194304, 128, 128, 262144}, Case{4194304, 8, 8, 4194304},
                       Case{4194304, 100000, 100000, 65536}, Case{65536, 1, 0, 65536},
                       Case{4194304, 0, 0, 4194304}}) {
    KeloBeamConfig config;
    config.stream_receive_window = c.window;
    config.max_concurrent_bidi_streams = c.bidi;
    config.max_concurrent_uni_streams = c.uni;
    EXPECT_EQ((*config.build_transport_config())->initial_stream_window(), c.want)
        << c.window << " " << c.bidi << " " << c.uni;
  }
}

}  // namespace
}  // namespace tarnwick::transport
