#pragma once
// transport/relay/: reaching a peer or the hub over TCP and through the hub's relays. The blind TCP
// and UDP relays, hub signalling over TCP, SOCKS5 dialing and TLS over any byte stream.
//
// The hub's blind TCP relay: each peer brings one TCP stream to the hub, the hub pairs the two by
// the relay session token and from then on splices raw bytes, and the peers run a TLS session of
// their own over the spliced stream (host = TLS server, viewer = TLS client, ALPN "http/1.1").
//
// Ways onto the relay:
// - the relay's TCP port with an HTTP/1.1 WebSocket upgrade (GET /ws/relay/{token}), both sides;
// - a relay URL: ws:// (plain TCP) or wss:// (TLS to the relay host with the public Web PKI
//   roots), the same upgrade on {base_path}/{token};
// - the viewer's binary pairing on the TCP port: 31 E7 59 82, token length, token; answer "OK".
// After the 101 (or "OK") no WebSocket framing is applied: the next byte belongs to the inner TLS
// session, so the answer header is read one byte at a time (at most 8192 bytes).
//
// Errors are TransportError: UnexpectedMessage for refused input and relay answers, Io for
// connects and TLS handshakes, Crypto for TLS set-up, Timeout for the host side's limit.
//
// The connections' tasks (TLS write pumps, then the multiplexer) run on the caller's executor:
// call these from a strand, and give the same strand to KeloBeamConnection::from_tls_tcp.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "crypto/identity.hpp"
#include "crypto/tls.hpp"
#include "protocol/types.hpp"
#include "transport/error.hpp"
#include "transport/relay/tls_stream.hpp"

namespace tarnwick::transport {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

inline constexpr std::string_view kRelayAlpn = "http/1.1";
inline constexpr std::size_t kMaxRelayTokenLen = 64;
inline constexpr std::size_t kMaxUpgradeResponseHeader = 8192;
inline constexpr std::string_view kDefaultWssBasePath = "/ws/relay";
inline constexpr std::uint8_t kBinaryRelayMagic[4] = {0x31, 0xE7, 0x59, 0x82};
inline constexpr int kRelaySocketBuffer = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kRelayKeepAliveIdle{30};
inline constexpr std::chrono::seconds kRelayKeepAliveInterval{10};
// What the engine gives the host-side acceptors.
inline constexpr std::chrono::seconds kRelayAcceptTimeout{18};

// --- plain operations ---------------------------------------------------------------------

// Trimmed of Unicode white space; 1..64 bytes of ASCII letters, digits, '-' and '_'.
TransportResult<std::string> validate_relay_session_token(std::string_view token);

struct WssRelayEndpoint {
  std::string host;  // ASCII lower-case name, or an IP literal (IPv6 without brackets)
  std::string base_path = std::string(kDefaultWssBasePath);  // no trailing '/'
  std::uint16_t port = 443;
  bool tls = true;

  // The host (bracketed when it holds ':'), then ":port" unless the port is the scheme's default.
  std::string host_header() const;
  // base_path + '/' + the validated token.
  TransportResult<std::string> upgrade_path(std::string_view token) const;
};

// wss://host[:port][/base] or ws://...; refusals carry "invalid WSS relay URL: ..." texts.
TransportResult<WssRelayEndpoint> parse_wss_relay_endpoint(std::string_view url);

// RFC 4648 standard alphabet with padding.
std::string encode_base64(base::ByteView bytes);
// Base64 of SHA-1(trimmed key + RFC 6455 GUID).
std::string compute_websocket_accept(std::string_view key);

// The request both peers send, in one write.
std::string build_upgrade_request(std::string_view path, std::string_view host,
                                  std::string_view key);
// The verdict on a complete answer header (everything up to and including CR LF CR LF): the
// status line must be HTTP/1.x 101 and the first Sec-WebSocket-Accept header must equal
// `expected_accept` (after trimming).
TransportResult<void> check_upgrade_response(std::string_view header,
                                             std::string_view expected_accept);

// The inner TLS server name for a relay address text: a DNS name (port removed) when there is
// one, else the built-in edge host name. IP addresses are never sent.
std::string resolve_tls_server_name(std::string_view relay_addr);

// Is `name` usable as a DNS server name (labels of letters, digits, '-', '_'; not an address)?
bool is_valid_dns_server_name(std::string_view name);

// The public Web PKI roots: the system's copy of the Mozilla CA list.
std::shared_ptr<const RootStore> webpki_root_cert_store();

// Relay socket options (no-delay, 2 MiB buffers, keep-alive 30 s / 10 s); failures ignored.
void configure_tcp_relay_stream(boost::asio::ip::tcp::socket& socket);

// --- the product ----------------------------------------------------------------------------

struct TlsPeer {
  std::optional<crypto::tls::Ed25519Key> key;
  std::string fingerprint;  // "unknown" without a key
};
// The first certificate of the peer's chain read for its Ed25519 key; nothing is refused here.
TlsPeer extract_tls_peer(const TlsStream& tls);

class TlsReadHalf {
 public:
  explicit TlsReadHalf(std::shared_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  // At least one byte, 0 at the end.
  base::Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Exactly buf.size() bytes; an early end is Io (unexpected end of file).
  base::Task<TransportResult<void>> read_exact(std::span<std::uint8_t> buf);

 private:
  std::shared_ptr<TlsStream> tls_;
};

class TlsWriteHalf {
 public:
  explicit TlsWriteHalf(std::shared_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  base::Task<TransportResult<void>> write_all(base::ByteView data);
  // Writes are handed on whole, so there is nothing to flush.
  base::Task<TransportResult<void>> flush() { co_return TransportResult<void>{}; }
  base::Task<void> shutdown();

 private:
  std::shared_ptr<TlsStream> tls_;
};

// A pinned TLS session over a relayed TCP stream.
struct TlsTcpConnection {
  std::shared_ptr<TlsStream> tls;  // over the RelayTransportStream (TCP, or the outer TLS)
  std::string peer_fingerprint;
  TcpEndpoint remote_addr;  // the relay address the TCP connection reached
  std::optional<crypto::tls::Ed25519Key> peer_pubkey;
  protocol::ConnectionPath path = protocol::ConnectionPath::RelayTcp443;

  struct Split {
    TlsReadHalf read;
    TlsWriteHalf write;
  };
  // Both halves share the stream (it serialises its own state); the other fields are dropped.
  Split into_split() &&;
};

// The two halves as one byte stream (what the TCP-443 multiplexer runs on).
std::shared_ptr<TcpMuxByteStream> join_tls_halves(TlsTcpConnection::Split halves);

// --- connecting -------------------------------------------------------------------------------

// TCP socket of the target's family, 2 MiB buffers before the connect, then the relay options.
base::Task<TransportResult<boost::asio::ip::tcp::socket>> connect_relay_tcp_socket(
    TcpEndpoint target);

using IdentityPtr = std::shared_ptr<const crypto::IdentityKeypair>;

// Host side (TLS server), each bounded by `timeout` (Timeout "accept_via_tcp_relay timed out" /
// "accept_via_wss_relay timed out"). `ws_host` is the Host header value (the relay address when
// empty or holding CR/LF).
base::Task<TransportResult<TlsTcpConnection>> accept_via_tcp_relay(
    TcpEndpoint relay, std::string token, std::string ws_host, IdentityPtr identity,
    std::chrono::milliseconds timeout);
base::Task<TransportResult<TlsTcpConnection>> accept_via_wss_relay(
    std::string url, std::string token, IdentityPtr identity, std::chrono::milliseconds timeout);
// URL and token errors return at once, before the time-out starts.
base::Task<TransportResult<TlsTcpConnection>> accept_via_wss_relay_with_root_store(
    std::string url, std::string token, std::shared_ptr<const RootStore> roots,
    IdentityPtr identity, std::chrono::milliseconds timeout);

// Viewer side (TLS client, the host's certificate pinned to `expected_fp_prefix` when given). No
// time-out of their own. `relay_addr_text` gives the inner TLS server name.
base::Task<TransportResult<TlsTcpConnection>> connect_via_tcp_relay(
    TcpEndpoint relay, std::string token, std::string ws_host, IdentityPtr identity,
    std::optional<std::string> expected_fp_prefix, std::string relay_addr_text);
base::Task<TransportResult<TlsTcpConnection>> connect_via_wss_relay(
    std::string url, std::string token, IdentityPtr identity,
    std::optional<std::string> expected_fp_prefix, std::string relay_addr_text);
// As connect_via_wss_relay with the given roots (tests, self-hosted relays with their own CA).
base::Task<TransportResult<TlsTcpConnection>> connect_via_wss_relay_with_root_store(
    std::string url, std::string token, std::shared_ptr<const RootStore> roots,
    IdentityPtr identity, std::optional<std::string> expected_fp_prefix,
    std::string relay_addr_text);
// The binary pairing on the relay's TCP port. An empty token: UnexpectedMessage "missing blind
// relay session token"; an answer other than "OK": "binary TCP blind relay pairing rejected".
base::Task<TransportResult<TlsTcpConnection>> connect_via_binary_tcp_relay(
    TcpEndpoint relay, std::string token, IdentityPtr identity,
    std::optional<std::string> expected_fp_prefix, std::string relay_addr_text);

// The steps on an open stream, for tests and the pieces above.
// Sends the upgrade request and reads the answer header byte by byte.
base::Task<TransportResult<void>> websocket_relay_upgrade(TcpMuxByteStream& stream,
                                                          std::string path, std::string host);
// Sends the pairing bytes and expects "OK".
base::Task<TransportResult<void>> binary_relay_pairing(TcpMuxByteStream& stream, std::string token);

}  // namespace tarnwick::transport
