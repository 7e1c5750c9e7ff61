#pragma once
// Hub signaling over TCP, for when UDP gets no answer or is blocked: the same sealed envelopes,
// each in one frame of a u32 big-endian length (1..65536) and the envelope, both directions, with
// nothing else on the connection.
//
// A connection holds both hub keys: the access key that version-1 envelopes (and version-1
// replies) are keyed with, and the hub's Ed25519 public key that version-2 envelopes are sealed
// to. A hub with an access key needs both at once, so one key text cannot serve as both.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "crypto/e2ee.hpp"
#include "protocol/signaling.hpp"
#include "transport/error.hpp"

namespace tarnwick::transport {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

inline constexpr std::size_t kTcpSignalMaxFrame = 65536;
inline constexpr std::size_t kTcpSignalReadChunk = 4096;
inline constexpr std::size_t kTcpSignalMaxReplyKeys = 4;

// What seals and opens the envelopes of one hub.
struct HubEnvelopeKeys {
  std::string access_key;         // version-1 key text (empty for a hub without one)
  std::string server_pubkey_hex;  // version-2: the hub's Ed25519 key, 64 hex digits
  base::Bytes context;            // mixed into both versions' keys; empty = none
};

// Owned by one task; requests on it are strictly sequential. Its operations refer to the object,
// which must stay in place (not moved) while one of them runs. Dropping it closes the connection.
class TcpSignalingConn {
 public:
  // Dials directly (no proxy), no-delay on. Errors: Timeout "TCP signaling connect to {} timed
  // out", Io.
  static base::Task<TransportResult<TcpSignalingConn>> connect(TcpEndpoint hub,
                                                               HubEnvelopeKeys keys,
                                                               std::chrono::nanoseconds timeout);
  // The same with the socket on `io`: a connection that outlives the caller's task (kept open for
  // a hub's pushes) must belong to the context of whoever keeps it, not to the caller's.
  static base::Task<TransportResult<TcpSignalingConn>> connect(boost::asio::any_io_executor io,
                                                               TcpEndpoint hub,
                                                               HubEnvelopeKeys keys,
                                                               std::chrono::nanoseconds timeout);

  TcpSignalingConn(TcpSignalingConn&&) noexcept = default;
  TcpSignalingConn& operator=(TcpSignalingConn&&) noexcept = default;

  // One frame. Errors: Protocol (payload too large, for an empty envelope too; nothing written),
  // Timeout "TCP signaling write to {} timed out", Io. A failed write closes the connection: a
  // frame may be half written.
  base::Task<TransportResult<void>> write_framed_envelope(base::Bytes envelope,
                                                          std::chrono::nanoseconds timeout);
  // The next frame's envelope, without a time-out of its own. Errors: Io (also "truncated TCP
  // signaling reply frame"), UnexpectedMessage "invalid TCP signaling reply frame length: {}".
  base::Task<TransportResult<base::Bytes>> recv_msg();
  // Waits until something can be read (a frame's first byte, or the end of the stream) without
  // reading it: false when `timeout` passed first. A caller that must not give up inside a frame
  // waits here under its limit and then reads the frame with recv_msg. Errors: Io.
  base::Task<TransportResult<bool>> wait_readable(std::chrono::nanoseconds timeout);

  // Version 1 under the access key. Errors: Crypto, then those of write_framed_envelope.
  base::Task<TransportResult<void>> send_envelope(const protocol::SignalingMsg& msg,
                                                  std::chrono::nanoseconds timeout);
  // Version 2 to the hub key; its reply key is remembered (the last four) once the frame is out.
  base::Task<TransportResult<void>> send_envelope_v2(const protocol::SignalingMsg& msg,
                                                     std::chrono::nanoseconds timeout);
  // The next frame opened as a reply: with the remembered reply keys (or a version-1 envelope)
  // when a version-2 request was sent, else as version 1. Errors: those of recv_msg, Timeout "TCP
  // signaling read from {} timed out", UnexpectedMessage "failed decrypting or decoding TCP
  // signaling reply (key mismatch or plaintext rejected)".
  base::Task<TransportResult<protocol::SignalingMsg>> recv_reply(std::chrono::nanoseconds timeout);

  const TcpEndpoint& hub() const { return hub_; }
  // Oldest first.
  const std::vector<crypto::SignalingV2ReplyKey>& reply_keys() const { return reply_keys_; }

 private:
  TcpSignalingConn(boost::asio::ip::tcp::socket socket, TcpEndpoint hub, HubEnvelopeKeys keys)
      : socket_(std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket))),
        hub_(std::move(hub)),
        keys_(std::move(keys)) {}

  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  TcpEndpoint hub_;
  HubEnvelopeKeys keys_;
  std::vector<crypto::SignalingV2ReplyKey> reply_keys_;
};

namespace tcp_fallback {

// One request and its reply on a fresh connection, all within one deadline: connect, send and
// read each get what is left of it. Errors: each step's own, and Timeout "TCP signaling exchange
// to {} timed out" when nothing is left between steps.
base::Task<TransportResult<protocol::SignalingMsg>> connect_and_send_signal_v1(
    TcpEndpoint hub, HubEnvelopeKeys keys, protocol::SignalingMsg msg,
    std::chrono::nanoseconds timeout);
base::Task<TransportResult<protocol::SignalingMsg>> connect_and_send_signal_v2(
    TcpEndpoint hub, HubEnvelopeKeys keys, protocol::SignalingMsg msg,
    std::chrono::nanoseconds timeout);

// The length a frame header announces, or UnexpectedMessage "invalid TCP signaling reply frame
// length: {}".
TransportResult<std::size_t> parse_frame_length(const std::array<std::uint8_t, 4>& header);

}  // namespace tcp_fallback

}  // namespace tarnwick::transport
