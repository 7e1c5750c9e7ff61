#pragma once
// transport/quic/: QUIC over ngtcp2. Endpoints, connections and streams, the connection state
// machine without I/O, the tuning every endpoint is built from.
//
// QUIC endpoints, connections and streams over ngtcp2 on the shared UDP socket.
//
// One endpoint owns one MuxUdpSocket and is client and server at once: packets are routed to
// connections by destination connection id for both roles, and unknown client Initials create
// server connections (a bounded number at a time). Every ngtcp2 call of an endpoint and its
// connections runs on the endpoint's strand (ngtcp2 is not thread-safe); the handles below may
// be used from any coroutine on any thread, and their asynchronous operations resume on the
// caller's executor.
//
// A connection is handed out only after handshake confirmation: with TLS 1.3 client
// authentication a client finishes its handshake before the server has judged the client
// certificate. Streams carry an application send priority (higher goes first); writers wait while
// their stream holds kStreamSendBuffer unacknowledged bytes; sent bytes stay buffered until the
// peer acknowledges them. Dropping the last handle of a connection (connection object or any
// stream half) closes it with application code 0.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "crypto/identity.hpp"
#include "crypto/tls.hpp"
#include "protocol/types.hpp"
#include "transport/error.hpp"
#include "transport/quic/tuning.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::transport {

namespace quic_detail {
class ConnShell;
class EndpointCore;
struct ConnRef;
struct EagerWrites;
}  // namespace quic_detail

// ALPN of every session connection.
inline constexpr std::string_view kQuicAlpn = "h3";
// Channel byte that opens the control stream, and the close that refuses another first channel.
inline constexpr std::uint8_t kControlChannel = 0;
inline constexpr std::int32_t kControlStreamPriority = 100;
inline constexpr std::uint64_t kWrongFirstChannelCode = 1;
inline constexpr std::string_view kWrongFirstChannelReason = "expected control stream 0";

// Path figures ngtcp2 does not count itself are counted by the endpoint's I/O loop.
struct QuicPathStats {
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t bytes_sent = 0;      // UDP payload bytes
  std::uint64_t bytes_received = 0;  // UDP payload bytes
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  // Packets declared lost on the network: those carrying stream data plus those carrying only
  // datagrams, the latter once each. ngtcp2 0.12.1 keeps no per-path loss counter, so packets
  // carrying only ACKs or control frames are not counted, and its per-stream count counts a lost
  // packet with frames of several streams once per stream.
  std::uint64_t packets_lost = 0;
  std::uint64_t lost_datagrams = 0;  // DATAGRAM frames declared lost on the network
  // Datagrams dropped on this side (full send or receive queue, or too large for the path): not
  // network loss, so not in packets_lost.
  std::uint64_t shed_datagrams = 0;
  std::chrono::nanoseconds smoothed_rtt{};
  std::chrono::nanoseconds min_rtt{};
  std::chrono::nanoseconds latest_rtt{};
  std::uint64_t delivery_rate = 0;  // bytes per second
  std::uint16_t path_mtu = 1200;    // current largest UDP payload on the path
  // Received stream bytes waiting for the application to read them, over all streams.
  std::uint64_t recv_buffered = 0;
};

class QuicSendStream;
class QuicRecvStream;
struct QuicBiStream;

class QuicConnection {
 public:
  QuicConnection() = default;
  explicit operator bool() const { return ref_ != nullptr; }

  bool is_client() const;
  // The strand the connection itself runs on (its endpoint's thread). A coroutine there reaches
  // the connection without a thread hand-off: its writes go out at once and its reads complete
  // in the turn that received the data. For short steps only: the endpoint's other connections
  // wait meanwhile.
  boost::asio::any_io_executor executor() const;
  // The peer's address as the socket sees it (IPv4 peers of a dual-stack socket in the mapped
  // form; unmap_v4 gives the plain one). Follows NAT rebinding.
  UdpEndpoint remote_address() const;
  // When the handshake completed (steady clock): a server's waits for what the peer owes it
  // (its control stream, its hello) count from here, not from when the application took it.
  std::chrono::steady_clock::time_point established_at() const;
  // The peer's TLS certificate chain (DER), end-entity first, and its Ed25519 key: the engine
  // binds the session's Hello to this key (an unpinned peer is not authenticated here).
  const std::vector<base::Bytes>& peer_certificates() const;
  const std::optional<crypto::tls::Ed25519Key>& peer_public_key() const;

  // Opening waits while the peer's stream limit is reached. Failures: QuicConnection.
  base::Task<TransportResult<QuicBiStream>> open_bi() const;
  base::Task<TransportResult<QuicSendStream>> open_uni() const;
  // The next stream the peer opened. Failure (the connection ended): QuicConnection.
  base::Task<TransportResult<QuicBiStream>> accept_bi() const;
  base::Task<TransportResult<QuicRecvStream>> accept_uni() const;

  // Queues one DATAGRAM frame (a bounded queue that sheds its oldest entries when full).
  // Failures: QuicDatagram (too large, unsupported by the peer, disabled, connection lost).
  TransportResult<void> send_datagram(base::SharedBytes payload) const;
  // Largest payload send_datagram takes now; nullopt when no datagram can be sent at all.
  std::optional<std::size_t> max_datagram_size() const;
  // The next received datagram. Failure (the connection ended): QuicConnection.
  base::Task<TransportResult<base::SharedBytes>> read_datagram() const;

  // The application accepted the peer of this server connection: it gets its full receive window,
  // budget and stream limits, and its datagrams. Until then, whatever the peer sends:
  // - every DATAGRAM it sends is dropped on arrival (read_datagram waits; stats count them as
  //   shed), so a server that reads datagrams must call this first;
  // - it may open only QuicTransportConfig::pending_bidi_streams bidirectional and
  //   pending_uni_streams unidirectional streams (further opens wait at the peer);
  // - the connection holds at most pending_connection_window + pending_receive_budget of received
  //   stream data, out of the endpoint's pending_receive_total.
  // Call it before telling the peer it is admitted: the raised limits then reach it first. Client
  // connections need no call.
  void mark_admitted() const;
  // CONNECTION_CLOSE with an application code and reason; pending handshake frames go first.
  void close(std::uint64_t code, base::ByteView reason) const;
  // Waits until the connection has ended and tells why.
  base::Task<QuicConnectionError> closed() const;
  std::optional<QuicConnectionError> close_reason() const;
  QuicPathStats stats() const;

 private:
  friend class quic_detail::EndpointCore;
  friend class quic_detail::ConnShell;
  explicit QuicConnection(std::shared_ptr<quic_detail::ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<quic_detail::ConnRef> ref_;
};

class QuicSendStream {
 public:
  QuicSendStream() = default;
  QuicSendStream(QuicSendStream&&) noexcept = default;
  QuicSendStream& operator=(QuicSendStream&& o) noexcept;
  QuicSendStream(const QuicSendStream&) = delete;
  QuicSendStream& operator=(const QuicSendStream&) = delete;
  // Dropping a stream that was neither finished nor reset finishes it.
  ~QuicSendStream();

  explicit operator bool() const { return ref_ != nullptr; }
  std::int64_t id() const { return id_; }
  // The connection's strand (QuicConnection::executor()).
  boost::asio::any_io_executor executor() const;
  // Higher priorities are sent first when streams compete. Fails only on a closed stream.
  TransportResult<void> set_priority(std::int32_t priority);
  // Waits for buffer room (back-pressure) until every byte is buffered. Failure: QuicWrite.
  base::Task<TransportResult<void>> write_all(base::ByteView data);
  // Ends the stream after the buffered bytes. Fails only on a closed stream.
  TransportResult<void> finish();
  // RESET_STREAM with an application code; unacknowledged bytes are abandoned. A finished stream
  // may still be reset: what the peer has not acknowledged is then no longer retransmitted.
  TransportResult<void> reset(std::uint64_t code);

 private:
  friend class quic_detail::ConnShell;
  QuicSendStream(std::shared_ptr<quic_detail::ConnRef> ref, std::int64_t id)
      : ref_(std::move(ref)), id_(id) {}
  void release();
  std::shared_ptr<quic_detail::ConnRef> ref_;
  std::int64_t id_ = -1;
  bool ended_ = false;  // finished or reset here
  bool reset_ = false;
  // Writes handed to the connection without waiting for it (made on first use).
  std::shared_ptr<quic_detail::EagerWrites> eager_;
};

class QuicRecvStream {
 public:
  QuicRecvStream() = default;
  QuicRecvStream(QuicRecvStream&&) noexcept = default;
  QuicRecvStream& operator=(QuicRecvStream&& o) noexcept;
  QuicRecvStream(const QuicRecvStream&) = delete;
  QuicRecvStream& operator=(const QuicRecvStream&) = delete;
  // Dropping a stream before its end sends STOP_SENDING with code 0.
  ~QuicRecvStream();

  explicit operator bool() const { return ref_ != nullptr; }
  std::int64_t id() const { return id_; }
  // The connection's strand (QuicConnection::executor()).
  boost::asio::any_io_executor executor() const;
  // Some bytes (at least one), or nullopt at the end of the stream. Failure: QuicRead.
  base::Task<TransportResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> buf);
  // Exactly buf.size() bytes. Failure (early end or read error): QuicReadExact.
  base::Task<TransportResult<void>> read_exact(std::span<std::uint8_t> buf);
  // STOP_SENDING with an application code.
  TransportResult<void> stop(std::uint64_t code);

 private:
  friend class quic_detail::ConnShell;
  QuicRecvStream(std::shared_ptr<quic_detail::ConnRef> ref, std::int64_t id)
      : ref_(std::move(ref)), id_(id) {}
  void release();
  std::shared_ptr<quic_detail::ConnRef> ref_;
  std::int64_t id_ = -1;
  bool ended_ = false;  // end reached or stopped here
};

struct QuicBiStream {
  QuicSendStream send;
  QuicRecvStream recv;
};

// Client and server configurations of the QUIC layer: a TLS configuration for ALPN "h3" and the
// shared transport configuration.
struct QuicClientConfig {
  crypto::tls::TlsConfigPtr tls;
  std::shared_ptr<const QuicTransportConfig> transport;
};
struct QuicServerConfig {
  crypto::tls::TlsConfigPtr tls;
  std::shared_ptr<const QuicTransportConfig> transport;
};

// Everything a session connection is built from: the established connection, its path and the
// two halves of its control stream (whose one-byte header is already written or read).
struct QuicSession {
  QuicConnection connection;
  protocol::ConnectionPath path = protocol::ConnectionPath::Offline;
  QuicSendStream control_send;
  QuicRecvStream control_recv;
};

enum class EndpointRole : std::uint8_t { client_and_server, client_only, server_only };

class KeloBeamEndpoint {
 public:
  // Ownership of the socket passes; it is closed when binding fails.
  static TransportResult<std::pair<KeloBeamEndpoint, MuxUdpHandle>> bind_dual_mux_on_std_socket(
      StdUdpSocket socket, std::shared_ptr<const crypto::IdentityKeypair> identity,
      KeloBeamConfig config, const boost::asio::any_io_executor& ex);
  // The same on a socket of its own role (the relay sessions use client-only and server-only
  // endpoints on fresh sockets).
  static TransportResult<std::pair<KeloBeamEndpoint, MuxUdpHandle>> create(
      StdUdpSocket socket, std::shared_ptr<const crypto::IdentityKeypair> identity,
      KeloBeamConfig config, EndpointRole role, const boost::asio::any_io_executor& ex);

  KeloBeamEndpoint() = default;
  TransportResult<UdpEndpoint> local_addr() const;
  const KeloBeamConfig& config() const;

  // Fresh client TLS configuration per call (optional fingerprint prefix pin), handshake,
  // control stream with priority 100 and its header byte 0. Callers bound it with their own
  // time-out; dropping the operation drops the half-built connection.
  base::Task<TransportResult<QuicSession>> connect(UdpEndpoint remote,
                                                   std::optional<std::string> expected_fp_prefix,
                                                   protocol::ConnectionPath path) const;
  // Only the handshake, no control stream: for callers that open their own streams.
  base::Task<TransportResult<QuicConnection>> connect_bare(
      UdpEndpoint remote, std::optional<std::string> expected_fp_prefix) const;
  // The next inbound session whose control stream announced channel 0; nullopt once the endpoint
  // is closed. An error concerns that one attempt only. Checks of the first stream run per
  // connection in the background, so a silent peer cannot hold up later ones.
  base::Task<TransportResult<std::optional<QuicSession>>> accept() const;
  // How many inbound connections have passed those checks and wait for accept().
  base::Task<std::size_t> waiting_for_accept() const;
  // Received stream bytes that connections not yet admitted hold on credit lent before any read:
  // what counts against QuicTransportConfig::pending_receive_total (each connection's first
  // pending_connection_window comes on top).
  std::uint64_t pending_receive_bytes() const;
  // Closes every connection with application code 0 and `reason`, and stops accepting.
  void close(base::ByteView reason) const;

 private:
  struct Owner;
  explicit KeloBeamEndpoint(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// Time an accepted connection has to open its control stream and send the header byte, from its
// handshake: the same as a host gives the hello that follows, so that a peer that sends neither
// is gone as soon as one that sends only the header byte. A viewer sends the byte in the flight
// that confirms the handshake.
inline constexpr std::chrono::seconds kControlHeaderTimeout{6};
// Server connections are kept between their first Initial and accept() in two rooms, so that a
// flood cannot grow memory and unproven addresses cannot keep proven ones out.
//
// The unvalidated room: connections started by an Initial without a Retry token. Once it holds
// kRetryThreshold of them, or such handshakes come faster than kUnvalidatedPerSecond (bursts of
// kUnvalidatedBurst), an Initial without a token is answered with a stateless Retry. Its slots are
// not counted by source address: a spoofer's address means nothing.
inline constexpr std::size_t kRetryThreshold = 16;
inline constexpr std::size_t kUnvalidatedBurst = 64;
inline constexpr std::size_t kUnvalidatedPerSecond = 64;
// The proven room: connections whose Initial carried a valid Retry token. When it is full, the
// source address holding the most of it gives up its oldest connection not yet waiting for
// accept(), as long as it keeps more than the newcomer's address then holds; otherwise the
// Initial is refused with CONNECTION_CLOSE (CONNECTION_REFUSED). An invalid token is refused with
// INVALID_TOKEN. No client Initial goes unanswered.
inline constexpr std::size_t kMaxPendingIncoming = 128;
// An unfinished server-side handshake gives its slot up after this long. A real client needs
// one round trip and its certificate check, a few more round trips when a flight is lost: 5 s
// covers round trips up to about a second with a lost flight (the first resend comes after
// ngtcp2's first probe time-out, about a second, and then a round trip finishes the handshake).
inline constexpr std::chrono::seconds kIncomingHandshakeTimeout{5};
// How an evicted connection is closed.
inline constexpr std::uint64_t kEndpointBusyCode = 2;
inline constexpr std::string_view kEndpointBusyReason = "endpoint busy";

namespace quic {

TransportResult<QuicClientConfig> build_quic_client_config(
    const crypto::IdentityKeypair& identity, std::optional<std::string> expected_fp_prefix,
    std::shared_ptr<const QuicTransportConfig> transport);
TransportResult<QuicServerConfig> build_quic_server_config(
    const crypto::IdentityKeypair& identity, std::shared_ptr<const QuicTransportConfig> transport);

// A bound, non-blocking UDP socket of `local`'s family (IPv6 dual-stack) with address reuse and
// 4 MiB kernel buffers; what the relay sessions bind their fresh sockets with.
base::Result<StdUdpSocket, std::error_code> bind_udp_socket(const UdpEndpoint& local);

// IPv4-mapped addresses are unmapped first: a dual-stack socket shows every IPv4 peer as
// ::ffff:a.b.c.d, which would otherwise make LAN and loopback peers look like ipv6_direct.
protocol::ConnectionPath classify_remote_path(const UdpEndpoint& remote);

// Stops and joins the threads the endpoints made on `context` run on; what was queued on them is
// destroyed with the context. An owner that destroys its context's queued work before the context
// itself calls this first, since those threads post into the context's strands.
void stop_endpoint_threads(boost::asio::execution_context& context);

}  // namespace quic

}  // namespace tarnwick::transport
