/*
 * Turns control, input and media messages into numbered wire frames for a SessionLink, and
 * received frames back into messages. Control messages go on the reliable stream, with extra
 * datagram copies when the measured loss calls for them, while input events try a single datagram
 * first. Receivers hold an async mutex for the whole read, so concurrent callers take turns. Loss
 * reports found in incoming control frames are passed on before the message is returned. The free
 * functions at the end wrap an endpoint's sessions in connections.
 */
#include "transport/session/connection.hpp"

#include <chrono>
#include <vector>

#include "crypto/identity.hpp"
#include "transport/media/video.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/session/session_wire.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using protocol::ControlMsg;
using protocol::WireFrame;
using protocol::WireMessage;

namespace {

// Divides as double and narrows last; 1500000 ns gives 1.5.
float to_ms(std::chrono::nanoseconds d) {
  return static_cast<float>(static_cast<double>(d.count()) / 1e6);
}

// Timed repeats of one control datagram copy; the first failed send ends them.
base::Task<void> resend_control_datagram(std::shared_ptr<SessionLink> link,
                                         base::SharedBytes datagram,
                                         std::vector<std::chrono::milliseconds> delays) {
  // Each delay counts from the previous send, so delays of 5 and 10 ms send at about 5 and 15 ms.
  for (const auto delay : delays) {
    co_await base::sleep_for(delay);
    if (!link->send_datagram(datagram)) co_return;
  }
}

// The peer's own certificate is the first of the chain. Without a chain there is no key, and the
// connection shows the fingerprint "unknown".
std::optional<crypto::tls::Ed25519Key> peer_key_of(const QuicConnection& quic) {
  const auto& chain = quic.peer_certificates();
  if (chain.empty()) return std::nullopt;
  return crypto::tls::extract_ed25519_pubkey_from_cert(chain.front());
}

}  // namespace

// path_sample() reads link_ while loss_ is being built. Members are initialised in the order of
// their declaration, so link_ has to stay declared before loss_.
KeloBeamConnection::KeloBeamConnection(std::shared_ptr<SessionLink> link,
                                       protocol::ConnectionPath path,
                                       std::optional<crypto::tls::Ed25519Key> peer_key,
                                       KeloBeamConfig config)
    : link_(std::move(link)),
      peer_key_(peer_key),
      peer_fingerprint_(peer_key ? crypto::identity::pubkey_fingerprint(*peer_key) : "unknown"),
      path_(path),
      config_(std::move(config)),
      // Seeded from the handshake's packets, before anything else is sent.
      loss_(path_sample()),
      video_(std::make_shared<VideoPath>()) {}

std::shared_ptr<KeloBeamConnection> KeloBeamConnection::create(QuicSession session,
                                                               KeloBeamConfig config,
                                                               const asio::any_io_executor& ex) {
  // The path and the key are read before the session is moved into QuicParts::start(); afterwards
  // it no longer holds them reliably.
  const protocol::ConnectionPath path = session.path;
  auto peer_key = peer_key_of(session.connection);
  return from_link(QuicParts::start(std::move(session), ex), path, peer_key, std::move(config));
}

std::shared_ptr<KeloBeamConnection> KeloBeamConnection::from_link(
    std::shared_ptr<SessionLink> link, protocol::ConnectionPath path,
    std::optional<crypto::tls::Ed25519Key> peer_key, KeloBeamConfig config) {
  return std::shared_ptr<KeloBeamConnection>(
      new KeloBeamConnection(std::move(link), path, peer_key, std::move(config)));
}

// Null when the link is of another kind, so callers have to check the result.
QuicParts* KeloBeamConnection::quic_parts() const { return dynamic_cast<QuicParts*>(link_.get()); }

std::optional<PathSample> KeloBeamConnection::path_sample() const {
  auto stats = link_->path_stats();
  if (!stats) return std::nullopt;
  return PathSample{stats->packets_sent, stats->packets_lost, stats->smoothed_rtt};
}

// Sends in order and returns at the first failure, by which time the earlier frames have already
// been handed over.
base::Task<TransportResult<void>> SessionLink::send_control_frames(
    std::vector<base::SharedBytes> frames) {
  for (auto& frame : frames) TW_CO_TRY(co_await send_control_frame(std::move(frame)));
  co_return TransportResult<void>{};
}

base::Task<TransportResult<std::uint64_t>> KeloBeamConnection::send_control(ControlMsg msg) {
  std::vector<ControlMsg> one;
  one.push_back(std::move(msg));
  co_return co_await send_controls(std::move(one));
}

base::Task<TransportResult<std::uint64_t>> KeloBeamConnection::send_controls(
    std::vector<ControlMsg> msgs) {
  if (msgs.empty())
    co_return std::unexpected(TransportError::unexpected_message("no control message to send"));
  // Reserves the whole run of numbers in one atomic step, so concurrent calls cannot share any.
  // With the counter at 10, three messages get 10, 11 and 12, the counter moves to 13 and the call
  // returns 12, the number of the last message.
  const std::uint64_t first = control_seq_.fetch_add(msgs.size());
  const float loss = refresh_closed_loop_loss();
  std::vector<base::SharedBytes> frames;
  frames.reserve(msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // Asked before the message is moved into the encoder on the next statement; msgs[i] must not
    // be read after that.
    const bool eligible = is_datagram_eligible(msgs[i]);
    TW_CO_TRY_ASSIGN(base::SharedBytes frame,
                     encode_message(WireMessage{std::move(msgs[i])}, first + i));
    if (config_.control_datagrams &&
        wants_control_datagram_copy(loss, eligible, frame.size(), link_->max_datagram_size())) {
      // An early copy: the frame goes on the stream as well and the receiver keeps the first.
      base::SharedBytes datagram = prefixed_datagram(kControlDatagramPrefix, frame);
      (void)link_->send_datagram(datagram);
      const auto delays = control_resend_delays(loss);
      if (!delays.empty()) {
        // Detached, so the repeats do not hold up the stream send below. The coroutine has its own
        // references to the link and the datagram and may outlive this call.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            resend_control_datagram(link_, std::move(datagram), {delays.begin(), delays.end()}),
            asio::detached);
      }
    }
    frames.push_back(std::move(frame));
  }
  // Nothing goes on the stream until the whole batch is encoded, so one message that fails to
  // encode keeps all of them off it.
  TW_CO_TRY(co_await link_->send_control_frames(std::move(frames)));
  co_return first + msgs.size() - 1;
}

base::Task<TransportResult<std::uint64_t>> KeloBeamConnection::send_input_event(
    protocol::InputEvent event) {
  const std::size_t m = link_->max_datagram_size();
  if (config_.control_datagrams && m >= kMinInputDatagramSize) {
    // Input datagrams count on their own counter, and the set bit marks their numbers apart from
    // the control numbers, which start without it.
    const std::uint64_t n = input_seq_.fetch_add(1) | kInputSeqBit;
    // Encodes a copy of the event, because the reliable path below still needs the original.
    TW_CO_TRY_ASSIGN(base::SharedBytes frame, encode_message(WireMessage{ControlMsg{event}}, n));
    // Sent once, without stream copy or repeats; a frame that does not fit leaves its number
    // unused and goes the reliable way.
    if (frame.size() + 1 <= m &&
        link_->send_datagram(prefixed_datagram(kControlDatagramPrefix, frame))) {
      co_return n;
    }
  }
  co_return co_await send_control(ControlMsg{std::move(event)});
}

TransportResult<void> KeloBeamConnection::send_audio_cursor(const WireMessage& msg) {
  // Checked before a media number is taken, so a refused message leaves no gap in the sequence.
  if (msg.channel() != protocol::ChannelId::AudioCursor) {
    return std::unexpected(TransportError::unexpected_message(
        "expected AudioCursor message, got " + std::string(protocol::display_text(msg.channel()))));
  }
  TW_TRY_ASSIGN(base::SharedBytes frame, encode_message(msg, media_seq_.fetch_add(1)));
  return link_->send_audio_cursor_frame(std::move(frame),
                                        std::holds_alternative<protocol::CursorPacket>(msg));
}

base::Task<TransportResult<WireMessage>> KeloBeamConnection::recv_audio_cursor() {
  // Held until the return, so a body is read and decoded by one caller before the next may read.
  auto guard = co_await audio_cursor_rx_.lock();
  TW_CO_TRY_ASSIGN(base::SharedBytes body, co_await link_->next_audio_cursor_body());
  auto frame = WireFrame::decode(body);
  if (!frame) co_return std::unexpected(TransportError(frame.error()));
  auto msg = WireMessage::from_wire_frame(*frame);
  if (!msg) co_return std::unexpected(TransportError(msg.error()));
  co_return std::move(*msg);
}

TransportResult<std::optional<ControlMsg>> KeloBeamConnection::process_incoming_control_frame(
    const WireFrame& frame) {
  // An empty message is not an error: the frame was used up here, and recv_control() goes on to
  // the next one.
  TW_TRY_ASSIGN(IncomingControlOutcome out, incoming_.process(frame));
  if (out.peer_loss) {
    if (out.peer_loss->burst) {
      report_peer_loss_and_burst(out.peer_loss->loss_pct, *out.peer_loss->burst);
    } else {
      report_peer_loss_pct(out.peer_loss->loss_pct);
    }
  }
  return std::move(out.message);
}

base::Task<TransportResult<ControlMsg>> KeloBeamConnection::recv_control() {
  // Tried before the lock, so a message that is ready does not wait behind a caller that is
  // blocked on the link.
  if (auto m = incoming_.take_released()) co_return std::move(*m);
  auto guard = co_await control_rx_.lock();
  for (;;) {
    // Tried again under the lock and after each frame, since messages may have been released in
    // the meantime. Reading the link first would hold them back until another frame came.
    if (auto m = incoming_.take_released()) co_return std::move(*m);
    TW_CO_TRY_ASSIGN(WireFrame frame, co_await link_->next_control_frame());
    TW_CO_TRY_ASSIGN(std::optional<ControlMsg> msg, process_incoming_control_frame(frame));
    if (msg) co_return std::move(*msg);
  }
}

LinkStats KeloBeamConnection::stats() const {
  LinkStats s;
  const auto path = link_->path_stats();
  if (!path) {
    // The relay form: RTT samples come from the engine's ping and pong exchange.
    const float rtt = loss_.health->with(
        [](const NetworkHealthTracker& h) { return h.summary().smoothed_rtt_ms; });
    std::tie(s.bytes_sent, s.bytes_received) = link_->byte_counts();
    // This form has no separate minimum, so both fields show the smoothed value, and the packet,
    // loss and FEC fields keep their defaults.
    s.rtt_ms = rtt;
    s.min_rtt_ms = rtt;
    s.path_mtu = kStreamLinkMtu;
    return s;
  }
  s.congestion_window = path->congestion_window;
  s.bytes_sent = path->bytes_sent;
  s.bytes_received = path->bytes_received;
  s.packets_sent = path->packets_sent;
  s.packets_lost = path->packets_lost;
  s.fec_recovered_shards = loss_.fec_reassembler->with(
      [](const FecBlockReassembler& r) { return r.recovered_shards(); });
  s.rtt_ms = to_ms(path->smoothed_rtt);
  s.min_rtt_ms = to_ms(path->min_rtt);
  // Avoids dividing by zero before the first packet. As an example, 5 lost of 200 sent gives 2.5
  // percent.
  s.loss_pct = path->packets_sent == 0 ? 0.0F
                                       : static_cast<float>(path->packets_lost) /
                                             static_cast<float>(path->packets_sent) * 100.0F;
  s.fec_redundancy_pct = loss_.fec_controller->with(
      [](const AdaptiveFecController& c) { return c.last_redundancy_pct(); });
  s.path_mtu = path->path_mtu;
  // Reading the statistics also feeds the health tracker, so each call on this path adds one RTT
  // sample.
  loss_.health->with([&](NetworkHealthTracker& h) { h.record_rtt(path->smoothed_rtt); });
  return s;
}

base::Task<TransportResult<std::shared_ptr<KeloBeamConnection>>> connect_session(
    const KeloBeamEndpoint& endpoint, UdpEndpoint remote,
    std::optional<std::string> expected_fp_prefix, protocol::ConnectionPath path) {
  TW_CO_TRY_ASSIGN(QuicSession session,
                   co_await endpoint.connect(remote, std::move(expected_fp_prefix), path));
  co_return KeloBeamConnection::create(std::move(session), endpoint.config(),
                                       co_await asio::this_coro::executor);
}

base::Task<TransportResult<std::optional<std::shared_ptr<KeloBeamConnection>>>> accept_session(
    const KeloBeamEndpoint& endpoint) {
  TW_CO_TRY_ASSIGN(std::optional<QuicSession> session, co_await endpoint.accept());
  // An accept that ends without a session or an error is passed on as an empty optional, so
  // callers must test the result and then the optional inside it.
  if (!session) co_return std::nullopt;
  co_return KeloBeamConnection::create(std::move(*session), endpoint.config(),
                                       co_await asio::this_coro::executor);
}

}  // namespace tarnwick::transport
