#pragma once
// Bodies of the transport fuzz targets, shared by the libFuzzer programs (*_fuzz.cpp) and the
// short seeded run in fuzz_smoke_test.cpp. Each aborts (a finding) when an invariant breaks.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/fuzz_targets.hpp"
#include "transport/media/fec.hpp"
#include "transport/media/video.hpp"
#include "transport/mux/tcp_mux.hpp"
#include "transport/relay/proxy.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/relay/tcp_signaling.hpp"
#include "transport/relay/udp_relay.hpp"
#include "transport/session/incoming_control.hpp"
#include "transport/session/service_stream.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/stun.hpp"

namespace tarnwick::transport::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// STUN answers: failures are STUN errors; the decoders and port prediction stay in bounds.
inline int stun_parse(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  // Use the input's own transaction id half the time, so parsing gets past the id check.
  StunTransactionId txid{};
  if (size >= kStunHeaderLen && (data[0] & 1) != 0) std::copy(data + 8, data + 20, txid.begin());
  auto r = StunProber::parse_binding_response(input, txid);
  check(r.has_value() || r.error().kind() == TransportError::Kind::stun);
  (void)decode_stun_address(input, true, txid);
  (void)decode_stun_address(input, false, txid);
  if (size >= 2) {
    std::vector<std::uint16_t> observed;
    for (std::size_t i = 0; i + 1 < size && observed.size() < 4; i += 2) {
      observed.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    }
    const auto ports = StunProber::predict_symmetric_ports(observed, data[0]);
    check(ports.size() <= data[0]);
    for (auto p : ports) check(p >= 1024);
  }
  return 0;
}

// Shard datagrams, each preceded by a 2-byte big-endian length, pushed into one reassembler.
// Failures are FEC errors, and the blocks held never exceed the limit.
inline int fec_reassemble(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 16;
  FecBlockReassembler reassembler(kLimit);
  auto now = FecBlockReassembler::Clock::time_point{};
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t len = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t n = std::min(len, size - at);
    auto shard = FecShard::decode({data + at, n});
    at += n;
    now += std::chrono::milliseconds(100);
    if (!shard) {
      check(shard.error().kind() == TransportError::Kind::fec_decode);
      continue;
    }
    check(shard->data.size() <= n);
    auto done = reassembler.push_shard(*shard, now);
    if (!done) {
      const auto kind = done.error().kind();
      check(kind == TransportError::Kind::fec_decode ||
            kind == TransportError::Kind::fec_insufficient_shards ||
            kind == TransportError::Kind::invalid_fec_config);
    }
    check(reassembler.pending_blocks() <= kLimit);
    reassembler.prune_stale(std::chrono::seconds(1), now);
  }
  return 0;
}

// A TCP-443 multiplexer byte stream, cut into reads of 1..64 bytes (the first input byte picks the
// size; with its top bit set, reads of up to 8 KiB, each a shared block that data packets may be
// sliced from), parsed and dispatched into a session core with no tasks. Oversize lengths are the
// only parse error; payloads of known kinds arrive whole, unknown ones are not kept; the session's
// bounds (peer streams, buffered bytes, channel sizes) hold after every packet. Some accepted
// streams get a small bound of their own and stay unread: their overruns are told once each.
// Bit 6 of the first byte: the host's side before admission, with its smaller bounds.
inline int tcp_mux_read(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool blocks = (data[0] & 0x80) != 0;
  const bool pending = (data[0] & 0x40) != 0;
  const std::size_t step = blocks ? 1 + (data[0] % 64) * 128 : 1 + data[0] % 64;
  auto core = make_detached_tcp_mux_core(pending);
  TcpMuxPacketReader reader;
  if (pending) reader.hold_until_admitted(std::make_shared<const std::atomic<bool>>(false));
  std::size_t packets = 0;
  bool ended = false;
  constexpr std::uint64_t kOwnBound = 4096;
  std::vector<TcpMuxVirtualStream> bounded;
  auto overruns = std::make_shared<std::size_t>(0);
  for (std::size_t at = 1; at < size && !ended;) {
    base::ByteView in(data + at, std::min(step, size - at));
    at += in.size();
    // Dropped after this read: slices handed on must keep it alive themselves.
    const base::SharedBytes block = blocks ? base::SharedBytes::copy_from(in) : base::SharedBytes();
    if (blocks) in = block.view();
    while (!ended) {
      auto p = reader.next(in, blocks ? &block : nullptr);
      if (!p) break;
      if (!*p) {
        check(p->error().is<protocol::ProtocolError::PayloadTooLarge>());
        ended = true;
        break;
      }
      const auto& h = (*p)->header;
      const bool kept = (h.kind >= mux_kind::kControl && h.kind <= mux_kind::kAudioCursor) ||
                        h.kind == mux_kind::kOpen || h.kind == mux_kind::kData ||
                        h.kind == mux_kind::kReset;
      const std::uint32_t limit = !pending || !kept ? kTcpMuxMaxPayload
                                  : h.kind == mux_kind::kControl
                                      ? kTcpMuxPendingControlMax
                                      : static_cast<std::uint32_t>(kTcpMuxMaxDataChunk);
      check(h.length <= limit);
      check((*p)->payload.size() == (kept ? h.length : 0));
      auto d = tcp_mux_dispatch(*core, std::move(**p));
      if (d.wake) d.wake->wake_reader();
      if (d.control && !*d.control) check(d.end);
      ended = d.end;
      check(detached_tcp_mux_core_within_bounds(*core));
      // Read from and drop every other stream the acceptor is offered; keep the rest.
      if (++packets % 2 == 0) {
        if (auto s = take_accepted_stream(*core)) {
          if (packets % 4 == 0 && bounded.size() < 8) {
            s->recv.limit_unread(kOwnBound, [overruns] { ++*overruns; });
            bounded.push_back(std::move(*s));
          } else {
            std::uint8_t buf[16];
            auto r = s->recv.try_read(buf);
            check(!r || !*r || **r <= sizeof buf);
          }
        }
      }
      check(*overruns <= bounded.size());
      (void)drain_detached_tcp_mux_core(*core);
    }
  }
  return 0;
}

// Datagrams from a UDP relay and TCP signaling frame headers: a probe is answered with exactly
// its 8 data bytes, only the exact bound prefix binds, frame lengths stay within 1..65536.
inline int relay_and_frames(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  for (std::uint8_t role : {kRelayRoleAcceptor, kRelayRoleConnector}) {
    const auto r = udp_relay::classify_relay_reply(input, role);
    if (r.kind == udp_relay::RelayReply::Kind::bound) {
      check(size >= 6 &&
            std::equal(udp_relay::kBoundReply.begin(), udp_relay::kBoundReply.end(), data));
    } else if (r.kind == udp_relay::RelayReply::Kind::probe) {
      check(size >= 13 && data[12] == role &&
            std::equal(data + 4, data + 12, r.probe_data.begin()));
      const auto answer = udp_relay::build_probe_answer(
          input.first(std::min<std::size_t>(size, 255)), role, r.probe_data);
      check(answer.size() == std::min<std::size_t>(size, 255) + 14);
    }
  }
  if (size >= 4) {
    const std::array<std::uint8_t, 4> head{data[0], data[1], data[2], data[3]};
    const auto len = tcp_fallback::parse_frame_length(head);
    const std::uint64_t announced = std::uint64_t{data[0]} << 24 | std::uint64_t{data[1]} << 16 |
                                    std::uint64_t{data[2]} << 8 | data[3];
    check(len.has_value() == (announced >= 1 && announced <= kTcpSignalMaxFrame));
    if (!len) check(len.error().kind() == TransportError::Kind::unexpected_message);
  }
  return 0;
}

// The video receive merge: records each preceded by a 2-byte big-endian length; a record whose
// first byte is odd is a whole frame as a stream delivers it, any other a shard datagram body.
// No sequence number is passed on twice, the reassembler stays within its block limit, and every
// frame a block yields decodes whole.
inline int video_merge(const std::uint8_t* data, std::size_t size) {
  VideoPath video;
  Locked<FecBlockReassembler> reassembler(16);
  std::vector<std::uint64_t> passed;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t len = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t n = std::min(len, size - at);
    const base::ByteView record(data + at, n);
    at += n;
    std::optional<protocol::WireFrame> frame;
    if (n > 0 && (record[0] & 1) != 0) {
      auto f = protocol::WireFrame::decode(record.subspan(1));
      if (f && first_video_sighting(video, f->sequence())) frame = std::move(*f);
    } else {
      frame = take_video_shard(video, reassembler, record);
    }
    if (frame) {
      check(std::find(passed.begin(), passed.end(), frame->sequence()) == passed.end());
      passed.push_back(frame->sequence());
    }
    reassembler.with([](const FecBlockReassembler& r) { check(r.pending_blocks() <= 16); });
  }
  return 0;
}

// What a relay or a user can hand the TCP relay dialer: the first byte picks the parser (relay
// URL, upgrade answer header, session token, relay address text). Refusals are UnexpectedMessage
// with their fixed prefixes; accepted URLs hold what the dialer relies on.
inline int tcp_relay_inputs(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using Kind = TransportError::Kind;
  switch (data[0] % 4) {
    case 0: {
      auto ep = parse_wss_relay_endpoint(text);
      if (!ep) {
        check(ep.error().kind() == Kind::unexpected_message);
        check(ep.error().text()->starts_with("invalid WSS relay URL: "));
        break;
      }
      check(!ep->host.empty() && ep->host.size() <= 253 && ep->port >= 1);
      check(ep->base_path.starts_with('/') && !ep->base_path.ends_with('/'));
      check(ep->base_path.find("..") == std::string::npos);
      check(ep->host_header().find_first_of("\r\n /?#@") == std::string::npos);
      break;
    }
    case 1: {
      auto r = check_upgrade_response(text, compute_websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="));
      check(r.has_value() || r.error().kind() == Kind::unexpected_message);
      break;
    }
    case 2: {
      auto t = validate_relay_session_token(text);
      check(!t || (!t->empty() && t->size() <= kMaxRelayTokenLen));
      break;
    }
    default:
      check(!resolve_tls_server_name(text).empty());
  }
  return 0;
}

// The shared socket's classifier and batch splitter. The input becomes a receive batch of up to
// 16 entries, some of them offloaded runs of equal segments (the two bytes before each entry give
// its length and segment size); the batch is diverted, and what stays for QUIC must be exactly the
// segments that classify as QUIC, in their order, each entry still a run of its segment size.
inline int mux_classify(const std::uint8_t* data, std::size_t size) {
  const base::ByteView whole(data, size);
  const DatagramKind kind = classify_datagram(whole);
  if (size > 0 && (data[0] & 0xC0) != 0) check(kind == DatagramKind::quic);
  if (kind == DatagramKind::signaling) {
    check(size >= 5 && std::equal(kSignalTag.begin(), kSignalTag.end(), data));
  }
  if (kind == DatagramKind::punch) {
    check(size >= 13 && std::equal(kPunchTag.begin(), kPunchTag.end(), data));
  }

  static MuxChannels channels;
  static auto batch = std::make_unique<RecvBatch>();
  const UdpEndpoint from(boost::asio::ip::make_address("10.1.2.3"), 4242);
  std::vector<base::Bytes> expected;
  batch->count = 0;
  std::size_t at = 0;
  while (at + 2 <= size && batch->count < RecvBatch::kSlots) {
    const std::size_t len = std::min<std::size_t>(1 + data[at] * 5, size - at - 2);
    const std::size_t seg = data[at + 1] % 4 == 0 ? 0 : 1 + data[at + 1] % 64;
    at += 2;
    if (len == 0) break;
    const std::size_t i = batch->count++;
    std::copy_n(data + at, len, batch->slot(i).begin());
    batch->entries[i] = RecvBatch::Entry{from, len, seg};
    const std::size_t step = seg != 0 && seg < len ? seg : len;
    for (std::size_t off = 0; off < len; off += step) {
      const base::ByteView one(data + at + off, std::min(step, len - off));
      if (classify_datagram(one) == DatagramKind::quic) expected.emplace_back(one.begin(), one.end());
    }
    at += len;
  }
  const std::size_t kept = divert_batch(channels, *batch);
  check(kept == batch->count);
  std::vector<base::Bytes> got;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& e = batch->entries[i];
    check(e.len > 0 && e.len <= RecvBatch::kSlotSize);
    const std::size_t step = e.segment_size != 0 && e.segment_size < e.len ? e.segment_size : e.len;
    for (std::size_t off = 0; off < e.len; off += step) {
      const auto one = batch->datagrams(i).subspan(off, std::min(step, e.len - off));
      check(classify_datagram(one) == DatagramKind::quic);
      got.emplace_back(one.begin(), one.end());
    }
  }
  check(got == expected);
  return 0;
}

// The encrypted-signal decoders. The first byte picks the mode: 0 opens the rest as it came;
// 1 and 2 seal the rest first with the known access key (version 1) or a known reply key
// (version 2), so decoding reaches the JSON reader, and the outcome must be exactly what the
// JSON reader says of the plaintext.
inline int signal_decode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const base::Bytes context = {1, 2, 3};
  static const std::vector<crypto::SignalingV2ReplyKey> reply_keys = [] {
    std::vector<crypto::SignalingV2ReplyKey> keys;
    keys.emplace_back(base::Secret(base::ByteView(crypto::fuzz::kFuzzKey)), base::Blake3Digest{});
    base::Blake3Digest other{};
    other.fill(9);
    keys.emplace_back(base::Secret(base::ByteView(crypto::fuzz::kFuzzKey)), other);
    return keys;
  }();
  const std::string_view key = crypto::fuzz::kFuzzAccessKey;
  const base::ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto v1 = mux_udp::decode_encrypted_signal_payload(rest, key, context);
      auto any = mux_udp::decode_encrypted_signal_reply_strict(rest, key, context, reply_keys, true);
      auto v2_only =
          mux_udp::decode_encrypted_signal_reply_strict(rest, key, context, reply_keys, false);
      check(!v2_only || v2_only->second);
      if (v1) check(any && !any->second && any->first == *v1);
      break;
    }
    case 1: {
      auto sealed = crypto::e2ee::seal_signaling_envelope(rest, key, context);
      check(sealed.has_value());
      auto msg = mux_udp::decode_encrypted_signal_payload(*sealed, key, context);
      auto direct = protocol::SignalingMsg::from_json(rest);
      check(msg.has_value() == direct.has_value());
      if (msg) check(*msg == *direct);
      check(!mux_udp::decode_encrypted_signal_reply_strict(*sealed, key, context, reply_keys,
                                                           false));
      break;
    }
    default: {
      const base::Bytes sealed = crypto::fuzz::seal_v2_reply(rest, reply_keys[data[0] % 2]);
      auto msg =
          mux_udp::decode_encrypted_signal_reply_strict(sealed, key, context, reply_keys, false);
      auto direct = protocol::SignalingMsg::from_json(rest);
      check(msg.has_value() == direct.has_value());
      if (msg) check(msg->second && msg->first == *direct);
      check(!mux_udp::decode_encrypted_signal_payload(sealed, key, context));
    }
  }
  return 0;
}

// Incoming control ordering: three bytes per frame (what, a number from a small space so that
// duplicates, gaps and both sequence spaces occur, a detail); "what" 7 takes the next bytes as the
// raw payload. Failures are the documented kinds, and the released messages always run dry.
inline int control_order(const std::uint8_t* data, std::size_t size) {
  using namespace protocol;
  IncomingControl in;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t what = data[at], n = data[at + 1], detail = data[at + 2];
    at += 3;
    std::uint64_t seq = n % 32;
    if ((n & 0x80) != 0) seq |= kInputSeqBit;
    const bool pressed = (detail & 1) != 0;
    std::optional<ControlMsg> msg;
    switch (what % 8) {
      case 0: {
        KeyEvent k;
        k.code = "Key" + std::string(1, static_cast<char>('A' + detail % 4));
        k.pressed = pressed;
        msg = ControlMsg{InputEvent{k}};
        break;
      }
      case 1:
        msg = ControlMsg{InputEvent{
            MouseEvent{MouseButtonEvent{static_cast<MouseButton>(detail % 5), pressed}}}};
        break;
      case 2:
        msg = ControlMsg{InputEvent{MouseEvent{MoveAbsolute{0, detail / 255.0, 0.5}}}};
        break;
      case 3:
        msg = ControlMsg{InputEvent{MouseEvent{MoveRelative{1, -1}}}};
        break;
      case 4:
        msg = ControlMsg{Pong{detail % 2 == 0 ? std::uint64_t{0} : std::uint64_t{n}, 0,
                              std::uint64_t{detail} * 20, detail}};
        break;
      case 5:
        msg = ControlMsg{Ping{n, detail}};
        break;
      case 6:
        msg = ControlMsg{InputEvent{MouseEvent{Wheel{0, 1, pressed}}}};
        break;
      default:
        break;
    }
    std::optional<WireFrame> frame;
    if (msg) {
      auto f = WireMessage{*msg}.to_wire_frame(seq);
      check(f.has_value());
      frame = std::move(*f);
    } else {
      const std::size_t n_raw = std::min<std::size_t>(detail % 48, size - at);
      auto f = WireFrame::create(ChannelId::Control, what >> 4, seq,
                                 base::Bytes(data + at, data + at + n_raw));
      at += n_raw;
      if (!f) continue;
      frame = std::move(*f);
    }
    auto r = in.process(*frame);
    if (!r) {
      const auto kind = r.error().kind();
      check(kind == TransportError::Kind::protocol || kind == TransportError::Kind::unexpected_message);
    }
    std::size_t released = 0;
    while (in.take_released()) check(++released <= 2 * (InputOrderState::kButtons + 256));
  }
  return 0;
}

// A peer's bytes on a frame stream, handed out in reads of 1..64 bytes (the first input byte picks
// the size) and read as frames through the chunked reader: the frames and the failure that ends
// them are exactly those of the same bytes read whole, so the chunk neither loses, repeats nor
// reorders a byte, whatever the read sizes.
class PieceRecvBackend final : public ServiceRecvBackend {
 public:
  PieceRecvBackend(base::ByteView bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  base::Task<TransportResult<std::optional<std::size_t>>> read(
      std::span<std::uint8_t> buf) override {
    if (at_ == bytes_.size()) co_return std::optional<std::size_t>();
    const std::size_t n = std::min({buf.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return std::optional<std::size_t>(n);
  }

 private:
  base::ByteView bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Each frame's encoding, then the text of the failure that ended the stream.
inline std::vector<std::string> frames_of(std::unique_ptr<ServiceRecvBackend> backend) {
  boost::asio::io_context ctx;
  ServiceRecvStream stream(std::move(backend), ctx.get_executor());
  std::vector<std::string> out;
  auto read_all = [&]() -> base::Task<void> {
    for (;;) {
      auto f = co_await recv_service_frame(stream);
      if (!f) {
        out.push_back("failed: " + f.error().message());
        co_return;
      }
      const base::SharedBytes bytes = f->encode();
      out.emplace_back(bytes.begin(), bytes.end());
    }
  };
  boost::asio::co_spawn(ctx, read_all(), boost::asio::detached);
  ctx.run();
  return out;
}

inline int chunked_frames(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const base::ByteView bytes(data + 1, size - 1);
  const auto chunked =
      frames_of(chunked_recv_backend(std::make_unique<PieceRecvBackend>(bytes, 1 + data[0] % 64)));
  const auto whole = frames_of(std::make_unique<PieceRecvBackend>(bytes, bytes.size() + 1));
  check(!chunked.empty() && chunked == whole);
  return 0;
}

// The SOCKS5 proxy's replies: two bytes of method selection, four of the connect reply's head,
// then a domain's length byte when the head says so. Refusals carry a text; what follows the head
// is never more than a domain's 255 bytes plus the port.
inline int socks5_reply(const std::uint8_t* data, std::size_t size) {
  if (size >= 2) {
    auto refused = socks5::method_reply_error(std::span<const std::uint8_t, 2>(data, 2));
    check(!refused || !refused->empty());
    check(refused.has_value() == !(data[0] == 5 && data[1] == 0));
  }
  if (size >= 6) {
    auto head = socks5::connect_reply_head(std::span<const std::uint8_t, 4>(data + 2, 4));
    if (!head) {
      check(!head.error().empty());
    } else {
      check(data[2] == 5 && data[3] == 0);
      check(head->length_byte_first ? head->bytes == 2 : (head->bytes == 6 || head->bytes == 18));
      if (head->length_byte_first && size >= 7) check(std::size_t{data[6]} + 2 <= 257);
    }
  }
  return 0;
}

}  // namespace tarnwick::transport::fuzz
