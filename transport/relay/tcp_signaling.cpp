/*
 * Carries sealed signaling envelopes to and from a hub over a TCP stream, one length-prefixed
 * frame each. The send methods seal a message and pass it to write_framed_envelope; recv_reply
 * takes a frame from recv_msg and opens it. Both directions share the socket, the hub keys and the
 * list of reply keys, which send_envelope_v2 fills and recv_reply tries, so a version-2 request
 * must go out before its reply is read. The tcp_fallback functions run connect, send and read once
 * on a fresh connection under a single deadline.
 */
#include "transport/relay/tcp_signaling.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/error.hpp"
#include "protocol/wire.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

TransportError timed_out(std::string_view what, const TcpEndpoint& hub) {
  return TransportError::timeout("TCP signaling " + std::string(what) + " " +
                                 format_socket_addr(hub) + " timed out");
}

}  // namespace

base::Task<TransportResult<TcpSignalingConn>> TcpSignalingConn::connect(
    TcpEndpoint hub, HubEnvelopeKeys keys, std::chrono::nanoseconds timeout) {
  co_return co_await connect(co_await asio::this_coro::executor, std::move(hub), std::move(keys),
                             timeout);
}

base::Task<TransportResult<TcpSignalingConn>> TcpSignalingConn::connect(
    asio::any_io_executor io, TcpEndpoint hub, HubEnvelopeKeys keys,
    std::chrono::nanoseconds timeout) {
  asio::ip::tcp::socket socket(std::move(io));
  auto done = co_await base::with_timeout(
      socket.async_connect(hub, asio::as_tuple(asio::use_awaitable)), timeout);
  // Two layers of outcome: an empty `done` means the time ran out, while a present one holds the
  // error code of the finished connect.
  if (!done) co_return std::unexpected(timed_out("connect to", hub));
  if (auto [ec] = *done; ec) co_return std::unexpected(TransportError(ec));
  boost::system::error_code ignored;
  // A failure here is ignored because no-delay only affects latency; the connection works without
  // it.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return TcpSignalingConn(std::move(socket), std::move(hub), std::move(keys));
}

base::Task<TransportResult<void>> TcpSignalingConn::write_framed_envelope(
    base::Bytes envelope, std::chrono::nanoseconds timeout) {
  // Checked before the cast below, so the length always fits in 32 bits and the receiver's limit
  // is kept.
  if (envelope.empty() || envelope.size() > kTcpSignalMaxFrame) {
    co_return std::unexpected(TransportError(
        protocol::ProtocolError::payload_too_large(envelope.size(), kTcpSignalMaxFrame)));
  }
  const auto n = static_cast<std::uint32_t>(envelope.size());
  // Most significant byte first: an envelope of 300 bytes gets the header 00 00 01 2C.
  base::Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // Header and envelope share one buffer, so a single async_write sends both; `frame` lives in the
  // coroutine and stays valid until the write ends.
  frame.insert(frame.end(), envelope.begin(), envelope.end());
  auto done = co_await base::with_timeout(
      asio::async_write(*socket_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable)),
      timeout);
  boost::system::error_code ignored;
  if (!done) {
    // The hub may have only part of the frame and would take the next frame's header for the rest
    // of it, so the stream cannot be used again.
    socket_->close(ignored);
    co_return std::unexpected(timed_out("write to", hub_));
  }
  if (auto [ec, written] = *done; ec) {
    (void)written;
    socket_->close(ignored);
    co_return std::unexpected(TransportError(ec));
  }
  co_return TransportResult<void>{};
}

base::Task<TransportResult<base::Bytes>> TcpSignalingConn::recv_msg() {
  std::array<std::uint8_t, 4> header{};
  // Completes only with all four bytes or an error. A stream that ends here gives a plain
  // end-of-file error; the "truncated" one below is for an end inside the body.
  auto [hec, hn] = co_await asio::async_read(*socket_, asio::buffer(header),
                                             asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return std::unexpected(TransportError(hec));
  TW_CO_TRY_ASSIGN(const std::size_t len, tcp_fallback::parse_frame_length(header));
  // Grown as bytes arrive: a hostile length costs nothing until the bytes are really sent.
  base::Bytes body;
  body.reserve(std::min(len, kTcpSignalReadChunk));
  std::array<std::uint8_t, kTcpSignalReadChunk> chunk{};
  while (body.size() < len) {
    // Capped at what this frame still lacks, so bytes of the next frame stay in the socket. For a
    // length of 5000, the first read asks for at most 4096 bytes; if it gets them all, the next
    // asks for 904.
    const std::size_t want = std::min(chunk.size(), len - body.size());
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(chunk.data(), want),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      co_return std::unexpected(
          TransportError(IoError(std::error_code(asio::error::make_error_code(asio::error::eof)),
                                 "truncated TCP signaling reply frame")));
    }
    if (ec) co_return std::unexpected(TransportError(ec));
    body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return body;
}

base::Task<TransportResult<bool>> TcpSignalingConn::wait_readable(
    std::chrono::nanoseconds timeout) {
  auto done = co_await base::with_timeout(
      socket_->async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)),
      timeout);
  if (!done) co_return false;
  if (auto [ec] = *done; ec) co_return std::unexpected(TransportError(ec));
  co_return true;
}

base::Task<TransportResult<void>> TcpSignalingConn::send_envelope(
    const protocol::SignalingMsg& msg, std::chrono::nanoseconds timeout) {
  auto sealed =
      crypto::e2ee::seal_signaling_envelope(msg.to_json(), keys_.access_key, keys_.context);
  if (!sealed) co_return std::unexpected(TransportError(sealed.error()));
  co_return co_await write_framed_envelope(std::move(*sealed), timeout);
}

base::Task<TransportResult<void>> TcpSignalingConn::send_envelope_v2(
    const protocol::SignalingMsg& msg, std::chrono::nanoseconds timeout) {
  auto sealed = crypto::e2ee::seal_signaling_envelope_v2(msg.to_json(), keys_.server_pubkey_hex,
                                                         keys_.context);
  if (!sealed) co_return std::unexpected(TransportError(sealed.error()));
  // Returns early on failure, so a request that was not fully written leaves the remembered keys
  // as they were.
  TW_CO_TRY(co_await write_framed_envelope(std::move(sealed->envelope), timeout));
  // Drops the oldest key to make room: with keys 1 to 4 held, a fifth send leaves 2 to 5, and a
  // late reply to the first request no longer finds its key.
  if (reply_keys_.size() >= kTcpSignalMaxReplyKeys) reply_keys_.erase(reply_keys_.begin());
  reply_keys_.push_back(std::move(sealed->reply_key));
  co_return TransportResult<void>{};
}

base::Task<TransportResult<protocol::SignalingMsg>> TcpSignalingConn::recv_reply(
    std::chrono::nanoseconds timeout) {
  // The limit covers the whole frame, header and body, so it can also run out partway through one.
  auto got = co_await base::with_timeout(recv_msg(), timeout);
  if (!got) co_return std::unexpected(timed_out("read from", hub_));
  if (!*got) co_return std::unexpected(std::move(*got).error());
  const base::Bytes& envelope = **got;
  std::optional<protocol::SignalingMsg> msg;
  // Nothing empties the list after a version-2 send, so from then on each reply on this connection
  // takes the second branch, which is given the access key as well.
  if (reply_keys_.empty()) {
    msg = mux_udp::decode_encrypted_signal_payload(envelope, keys_.access_key, keys_.context);
  } else {
    msg = mux_udp::decode_encrypted_signal_reply(envelope, keys_.access_key, keys_.context,
                                                 reply_keys_);
  }
  if (!msg) {
    co_return std::unexpected(TransportError::unexpected_message(
        "failed decrypting or decoding TCP signaling reply (key mismatch or plaintext rejected)"));
  }
  co_return std::move(*msg);
}

namespace tcp_fallback {

TransportResult<std::size_t> parse_frame_length(const std::array<std::uint8_t, 4>& h) {
  // Each byte is widened to unsigned 32 bits before shifting; otherwise it would promote to a
  // signed int, which a high first byte could overflow.
  const std::uint32_t len = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 |
                            std::uint32_t{h[2]} << 8 | std::uint32_t{h[3]};
  // 00 01 00 00 is 65536 and passes, 00 01 00 01 is 65537 and fails. Refusing zero means recv_msg
  // never succeeds with an empty body.
  if (len == 0 || len > kTcpSignalMaxFrame) {
    return std::unexpected(TransportError::unexpected_message(
        "invalid TCP signaling reply frame length: " + std::to_string(len)));
  }
  return std::size_t{len};
}

namespace {

base::Task<TransportResult<protocol::SignalingMsg>> exchange(TcpEndpoint hub, HubEnvelopeKeys keys,
                                                             protocol::SignalingMsg msg,
                                                             std::chrono::nanoseconds timeout,
                                                             bool v2) {
  // Fixed before connecting, so time spent in one step is taken from the next: with 5 s in all, a
  // 2 s connect and a 1 s send leave 2 s for the reply.
  const auto deadline = Clock::now() + timeout;
  // `hub` is copied, not moved, because the time-out message below still needs it.
  TW_CO_TRY_ASSIGN(TcpSignalingConn conn,
                   co_await TcpSignalingConn::connect(hub, std::move(keys), timeout));
  auto remaining = [&]() -> std::optional<std::chrono::nanoseconds> {
    const auto left = deadline - Clock::now();
    // Zero counts as used up, so no step starts with an empty or negative limit.
    if (left <= Clock::duration::zero()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  };
  auto exhausted = [&] { return timed_out("exchange to", hub); };

  auto left = remaining();
  if (!left) co_return std::unexpected(exhausted());
  if (v2) {
    TW_CO_TRY(co_await conn.send_envelope_v2(msg, *left));
  } else {
    TW_CO_TRY(co_await conn.send_envelope(msg, *left));
  }
  // Measured again because the send has used part of the time.
  left = remaining();
  if (!left) co_return std::unexpected(exhausted());
  co_return co_await conn.recv_reply(*left);
}

}  // namespace

base::Task<TransportResult<protocol::SignalingMsg>> connect_and_send_signal_v1(
    TcpEndpoint hub, HubEnvelopeKeys keys, protocol::SignalingMsg msg,
    std::chrono::nanoseconds timeout) {
  // Not a coroutine itself: the arguments move into exchange's by-value parameters, so the
  // returned task refers to nothing local to this function.
  return exchange(std::move(hub), std::move(keys), std::move(msg), timeout, false);
}

base::Task<TransportResult<protocol::SignalingMsg>> connect_and_send_signal_v2(
    TcpEndpoint hub, HubEnvelopeKeys keys, protocol::SignalingMsg msg,
    std::chrono::nanoseconds timeout) {
  return exchange(std::move(hub), std::move(keys), std::move(msg), timeout, true);
}

}  // namespace tcp_fallback

}  // namespace tarnwick::transport
