// A short, deterministic run of the fuzz target bodies: valid seeds plus random mutations of them.
// Under the sanitizer build this is the decoders' memory-safety check.
#include <gtest/gtest.h>

#include "tests/support/fuzz_mutations.hpp"
#include "transport/fuzz_targets.hpp"
#include "transport/quic/quic_receive_fuzz.hpp"

namespace tarnwick::transport::fuzz {
namespace {

using Input = test_support::FuzzInput;

void run(std::string_view corpus, test_support::FuzzTarget target, const std::vector<Input>& seeds,
         int rounds = 20000) {
  test_support::keep_seeds(corpus, seeds);
  test_support::run_byte_fuzz(target, seeds, rounds, 1234, rounds / 10);
}

TEST(FuzzSmoke, StunParser) {
  const StunTransactionId txid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Input answer = {1, 1, 0, 24, 0x21, 0x12, 0xA4, 0x42};
  answer.insert(answer.end(), txid.begin(), txid.end());
  const Input attrs = {0, 0x20, 0, 8, 0, 1, 0x12, 0x34, 1, 2, 3, 4,
                       0, 0x01, 0, 8, 0, 1, 0x00, 0x50, 9, 9, 9, 9};
  answer.insert(answer.end(), attrs.begin(), attrs.end());
  Input v6 = answer;
  v6[3] = 24;
  v6.resize(20);
  const Input v6_attr = {0, 0x20, 0, 20, 0, 2,  0,  1,  1,  2,  3,  4,
                         5, 6,    7, 8,  9, 10, 11, 12, 13, 14, 15, 16};
  v6.insert(v6.end(), v6_attr.begin(), v6_attr.end());
  run("transport/udp/stun_fuzz", &stun_parse, {answer, v6, Input(20, 0)});
}

TEST(FuzzSmoke, FecReassembly) {
  Input stream;
  for (std::uint32_t b = 0; b < 8; ++b) {
    auto codec = *ReedSolomonCodec::create(1 + b % 4, b % 3);
    const Input payload(40 + b * 13, static_cast<std::uint8_t>(b));
    const auto shards = *codec.encode_payload(b * 3, b, (b & 1) != 0, payload);
    for (const auto& s : shards) {
      const auto wire = s.encode_with_prefix(kVideoShardPrefix);
      const std::size_t n = wire.size() - 1;
      stream.push_back(static_cast<std::uint8_t>(n >> 8));
      stream.push_back(static_cast<std::uint8_t>(n));
      stream.insert(stream.end(), wire.begin() + 1, wire.end());
    }
  }
  run("transport/media/fec_fuzz", &fec_reassemble, {stream});
}

TEST(FuzzSmoke, VideoMerge) {
  Input records;
  auto add = [&](std::uint8_t kind, const base::Bytes& body) {
    const std::size_t n = body.size() + (kind != 0 ? 1 : 0);
    records.push_back(static_cast<std::uint8_t>(n >> 8));
    records.push_back(static_cast<std::uint8_t>(n));
    if (kind != 0) records.push_back(kind);
    records.insert(records.end(), body.begin(), body.end());
  };
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    auto frame = *encode_video_frame({}, Input(30 + seq * 20, 7), seq);
    auto codec = *ReedSolomonCodec::create(1 + seq % 3, seq % 2);
    const auto shards = *codec.encode_payload(static_cast<std::uint32_t>(seq), seq, false, frame);
    for (const auto& s : shards) {
      const auto wire = s.encode_with_prefix(kVideoShardPrefix);
      add(0, base::Bytes(wire.begin() + 1, wire.end()));
    }
    if (seq % 2 == 0) add(1, frame.to_vector());  // the same frame again, as a stream gives it
  }
  run("transport/media/video_fuzz", &video_merge, {records});
}

TEST(FuzzSmoke, TcpMuxReader) {
  // ThreadSanitizer makes these rounds (small reads, a fresh mux core each) over nine hundred
  // times slower, past CTest's time limit. One thread runs the target, so there is no race to
  // find; the full rounds run in every other build, AddressSanitizer's included.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 200;
#else
  constexpr int kRounds = 20000;
#endif
  auto pkt = [](std::uint8_t kind, std::uint32_t id, Input payload) {
    base::Bytes out;
    append_mux_packet(out, MuxPacket{base::SharedBytes(std::move(payload)), id, kind});
    return out;
  };
  auto frame = protocol::WireFrame::create(protocol::ChannelId::Control, 0, 1, Input{1, 2, 3})
                   ->encode()
                   .to_vector();
  Input session = {7};
  for (const auto& p :
       {pkt(16, 2, {5}), pkt(17, 2, Input(100, 1)), pkt(1, 0, frame), pkt(16, 4, {9}),
        pkt(2, 0, {1, 2}), pkt(3, 0, {3}), pkt(18, 2, {}), pkt(16, 6, {4}),
        pkt(19, 6, {0, 0, 0, 2}), pkt(40, 1, {1}), pkt(255, 0, {'b', 'y', 'e'})}) {
    session.insert(session.end(), p.begin(), p.end());
  }
  Input oversize = {1, 17, 0, 0, 0, 2, 1, 0, 0, 19};
  // Reads of 8 KiB blocks: whole data packets are sliced from them, split ones are copied.
  Input sliced = {0xFF};
  for (const auto& p : {pkt(16, 2, {5}), pkt(17, 2, Input(5000, 3)), pkt(17, 2, Input(6000, 4)),
                        pkt(17, 2, Input(4096, 5)), pkt(18, 2, {})}) {
    sliced.insert(sliced.end(), p.begin(), p.end());
  }
  // The same session and sliced reads on the host's side before admission, and a stream that
  // passes its 1 MiB.
  Input pending = session, pending_sliced = sliced;
  pending[0] |= 0x40;
  pending_sliced[0] = 0xC0 | 63;
  Input pending_flood = {0x40 | 63};
  const auto open = pkt(16, 2, {5});
  pending_flood.insert(pending_flood.end(), open.begin(), open.end());
  for (int i = 0; i < 40; ++i) {
    const auto p = pkt(17, 2, Input(kTcpMuxMaxDataChunk, 6));
    pending_flood.insert(pending_flood.end(), p.begin(), p.end());
  }
  run("transport/mux/tcp_mux_fuzz", &tcp_mux_read,
      {session, oversize, Input{63}, sliced, pending, pending_sliced, pending_flood}, kRounds);
}

TEST(FuzzSmoke, ChunkedFrameStream) {
  auto frame = [](std::uint64_t seq, std::size_t len) {
    const auto f = protocol::WireFrame::create(protocol::ChannelId::Control, 0, seq,
                                               base::Bytes(len, static_cast<std::uint8_t>(seq)));
    const base::SharedBytes b = f->encode();
    return Input(b.begin(), b.end());
  };
  Input small = {7};  // reads of 8 bytes
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    const Input f = frame(seq, 3 * seq);
    small.insert(small.end(), f.begin(), f.end());
  }
  // A payload larger than the chunk, so its reads pass the chunk by; then a frame cut short.
  Input large = {63};
  for (const Input& f : {frame(1, 20000), frame(2, 5)})
    large.insert(large.end(), f.begin(), f.end());
  Input cut = large;
  cut.resize(cut.size() - 3);
  run("transport/session/chunked_frames_fuzz", &chunked_frames,
      {small, large, cut, Input{0, 1, 2, 3}}, 2000);
}

TEST(FuzzSmoke, RelayRepliesAndFrameHeaders) {
  const Input bound = {0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01, 7};
  const Input probe = {0x2E, 0xD4, 0x7A, 0x1B, 1, 2, 3, 4, 5, 6, 7, 8, 1, 9};
  const Input frame = {0, 1, 0, 0, 0x01};
  run("transport/relay/udp_relay_fuzz", &relay_and_frames, {bound, probe, frame});
}

TEST(FuzzSmoke, TcpRelayInputs) {
  auto with = [](std::uint8_t pick, std::string_view text) {
    Input in{pick};
    in.insert(in.end(), text.begin(), text.end());
    return in;
  };
  run("transport/relay/tcp_relay_fuzz", &tcp_relay_inputs,
      {with(0, "wss://Relay.Example.com:8443/ws/relay/"), with(0, "ws://[::1]:80/a"),
       with(1,
            "HTTP/1.1 101 Switching\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
       with(2, " tok-1_a "), with(3, "[::1]:443"), with(3, "relay.example.com:28417")});
}

TEST(FuzzSmoke, DatagramClassifierAndBatchSplitter) {
  auto entry = [](std::uint8_t len_code, std::uint8_t seg_code, Input body) {
    Input out = {len_code, seg_code};
    out.insert(out.end(), body.begin(), body.end());
    out.resize(2 + 1 + len_code * 5, 0x41);
    return out;
  };
  Input signal = {0x2B, 0x91, 0xC4, 0x07, 1, 2, 3};
  Input punch = {0x2D, 0xA8, 0x5F, 0xE3, 1, 2, 3, 4, 5, 6, 7, 8, 1};
  Input stun = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  stun.resize(20, 0);
  Input quic(40, 0xC3);
  // Offloaded runs of 6-byte segments that mix signal-tagged and QUIC-looking segments.
  Input mixed;
  for (int i = 0; i < 5; ++i) {
    const Input seg = i % 2 ? Input{0x2B, 0x91, 0xC4, 0x07, 9, 9} : Input(6, 0x40);
    mixed.insert(mixed.end(), seg.begin(), seg.end());
  }
  Input batch;
  for (const auto& e : {entry(8, 0, quic), entry(5, 0, signal), entry(5, 6, mixed),
                        entry(3, 0, punch), entry(4, 0, stun), entry(6, 22, quic)}) {
    batch.insert(batch.end(), e.begin(), e.end());
  }
  run("transport/udp/mux_udp_fuzz", &mux_classify, {batch, signal, punch, stun, quic});
}

TEST(FuzzSmoke, EncryptedSignalDecoders) {
  const std::string probe = R"({"kind":"hub_probe","client_nonce":"n"})";
  auto mode = [&](std::uint8_t m, std::string_view body) {
    Input out = {m};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto sealed = crypto::e2ee::seal_signaling_envelope(base::as_bytes(probe),
                                                      crypto::fuzz::kFuzzAccessKey, Input{1, 2, 3});
  ASSERT_TRUE(sealed);
  Input raw = {0};
  raw.insert(raw.end(), sealed->begin(), sealed->end());
  // A sealed probe opens through the decoder to the probe itself.
  auto msg = mux_udp::decode_encrypted_signal_payload(*sealed, crypto::fuzz::kFuzzAccessKey,
                                                      Input{1, 2, 3});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->kind(), "hub_probe");
  run("transport/udp/signal_fuzz", &signal_decode,
      {raw, mode(1, probe), mode(2, probe), mode(5, probe),
       mode(1, R"({"kind":"heartbeat","device_id":"1","timestamp_unix":5})")});
}

TEST(FuzzSmoke, IncomingControlOrdering) {
  // Presses, releases, moves and pongs over a small number space, then a raw JSON payload.
  Input frames = {0, 3, 1, 0, 2, 0, 1, 5,    1,    1, 4, 0,  2, 6, 200, 2, 6, 10, 4, 7,
                  3, 4, 8, 2, 5, 9, 1, 0x80, 0x81, 1, 3, 10, 0, 6, 11,  1, 0, 3,  1};
  const std::string raw = R"({"ctrl":"ping","payload":{"seq":1,"sent_us":2}})";
  frames.insert(frames.end(), {7, 12, static_cast<std::uint8_t>(raw.size())});
  frames.insert(frames.end(), raw.begin(), raw.end());
  // Each run builds a fresh deduplicator: fewer rounds keep the test short.
  run("transport/session/incoming_control_fuzz", &control_order,
      {frames, Input(30, 0), Input(30, 1)}, 3000);
}

TEST(FuzzSmoke, Socks5Replies) {
  run("transport/relay/proxy_fuzz", &socks5_reply,
      {Input{5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 80}, Input{5, 0, 5, 0, 0, 3, 4}, Input{5, 0xFF},
       Input{5, 0, 5, 4, 0, 1}, Input{5, 0, 5, 0, 0, 4}});
}

TEST(FuzzSmoke, QuicReceivePath) {
  // Two streams and a datagram through packets passed, lost, repeated, held back, corrupted and
  // cut short; junk for the connection; the client's first Initial again, whole and edited.
  Input ops = {0x00, 0x01, 0x02, 0, 40, 0x03, 1, 9, 0x06, 60, 0x08, 0, 0x85, 4, 5, 6, 3, 0x41,
               0x0A, 255, 0x0E, 30, 0x08, 7, 40, 0, 0, 0x0A, 255, 0x04, 0, 0x05, 1, 7};
  Input junk = {0x0B, 12};
  junk.insert(junk.end(), 12, 0xA5);
  junk.insert(junk.end(), {0x3F, 0x0D, 0, 0x0D, 3, 0, 1, 0xFF, 0, 30, 0x02, 0x40, 0, 0x0F});
  Input all = ops;
  all.insert(all.end(), junk.begin(), junk.end());
  all.insert(all.end(), {0x09, 1, 0x0A, 200, 0x0C, 151});
  all.resize(all.size() + 151 * 8, 0xC3);
  // Datagrams of a real handshake between a client and a server connection, recorded on their
  // way: the client's first Initial goes to the endpoint's new-connection path, its first 1-RTT
  // packet's protected rest to the established connection.
  using namespace quic_rx;
  const Fixed& fx = Fixed::get();
  Timestamp now = kStart;
  auto tls = crypto::tls::TlsSession::create(fx.client_tls, crypto::tls::TlsCarrier::quic);
  ASSERT_TRUE(tls);
  auto client = std::move(*QuicCore::create_client(
      QuicCore::Options{fx.transport, {}, fx.client_addr, fx.server_addr}, std::move(*tls), now));
  std::unique_ptr<QuicCore> server;
  Input first_initial;
  Input first_short;
  for (int round = 0; round < 20 && first_short.empty(); ++round, now += 1'000'000) {
    TxBatch up;
    client->write(up, 64, now);
    for (const auto& p : up.packets) {
      const base::ByteView pkt(up.data(p), p.size);
      if (!server) {
        ngtcp2_pkt_hd hd;
        ASSERT_EQ(ngtcp2_accept(&hd, pkt.data(), pkt.size()), 0);
        first_initial.assign(pkt.begin(), pkt.end());
        auto stls = crypto::tls::TlsSession::create(fx.server_tls, crypto::tls::TlsCarrier::quic);
        ASSERT_TRUE(stls);
        server = std::move(*QuicCore::create_server(
            QuicCore::Options{fx.transport, {}, fx.server_addr, fx.client_addr}, hd,
            std::move(*stls), now));
      } else if (first_short.empty() && (pkt[0] & 0x80) == 0) {
        first_short.assign(pkt.begin() + 1 + kCidLength, pkt.end());
      }
      server->read_packet(fx.client_addr, pkt, now);
    }
    TxBatch down;
    server->write(down, 64, now);
    for (const auto& p : down.packets) {
      client->read_packet(fx.server_addr, base::ByteView(down.data(p), p.size), now);
    }
    (void)client->take_events();
    (void)server->take_events();
  }
  // The target reads a stranger's datagram in whole 8-byte units: zeros after a packet are padding.
  first_initial.resize((first_initial.size() + 7) / 8 * 8, 0);
  ASSERT_LE(first_initial.size(), 255u * 8);
  ASSERT_FALSE(first_short.empty());
  first_short.resize(std::min<std::size_t>(first_short.size(), 255));
  Input recorded = {0x0C, static_cast<std::uint8_t>(first_initial.size() / 8)};
  recorded.insert(recorded.end(), first_initial.begin(), first_initial.end());
  recorded.insert(recorded.end(), {0x0B, static_cast<std::uint8_t>(first_short.size())});
  recorded.insert(recorded.end(), first_short.begin(), first_short.end());
  recorded.insert(recorded.end(), {0x01, 0x08, 0x00, 0x0A, 255});

  run("transport/quic/quic_receive_fuzz", &quic_receive, {ops, junk, all, recorded}, 300);
}

}  // namespace
}  // namespace tarnwick::transport::fuzz
