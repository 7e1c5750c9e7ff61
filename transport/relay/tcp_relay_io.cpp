// The relay's connecting operations: TCP, the outer TLS of wss://, the upgrade or the binary
// pairing, and the inner TLS session.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "crypto/error.hpp"
#include "crypto/util.hpp"
#include "transport/relay/tcp_relay.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::ByteView;
using base::Task;

namespace {

// With this token a failed resolve or connect comes back as the first element of a tuple, to be
// tested as a value, and does not throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Pairs a standard error code with a text naming host and port, for failures that have no system
// error of their own.
TransportError io_text(std::errc code, std::string text) {
  return TransportError(IoError(std::make_error_code(code), std::move(text)));
}

std::string endpoint_text(const TcpEndpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Puts one limit over a whole operation. `what` is a bare pointer kept in the coroutine frame, so
// pass a string literal or something else that outlives the wait.
template <class T>
Task<TransportResult<T>> bounded(Task<TransportResult<T>> op, std::chrono::milliseconds limit,
                                 const char* what) {
  // Two layers of result: the outer one is empty when the limit ran out; the inner one, passed on
  // unchanged, is the operation's own success or error.
  auto r = co_await base::with_timeout(std::move(op), limit);
  if (!r) co_return std::unexpected(TransportError::timeout(what));
  co_return std::move(*r);
}

// The inner TLS session over the paired stream, and the connection it makes.
Task<TransportResult<TlsTcpConnection>> run_inner_tls(std::shared_ptr<TcpMuxByteStream> relay,
                                                      TcpEndpoint remote, IdentityPtr identity,
                                                      bool server,
                                                      std::optional<std::string> expected_fp,
                                                      std::string server_name) {
  const ByteView alpn(reinterpret_cast<const std::uint8_t*>(kRelayAlpn.data()), kRelayAlpn.size());
  // `identity` is dereferenced on both branches and must not be null. The pin goes to the client
  // configuration alone; on the server side `expected_fp` is not looked at.
  auto config = server
                    ? crypto::tls::build_server_tls_config(*identity, alpn)
                    : crypto::tls::build_client_tls_config(*identity, std::move(expected_fp), alpn);
  if (!config) co_return std::unexpected(TransportError(config.error()));
  crypto::tls::TlsSessionOptions options;
  options.server_name = std::move(server_name);
  // Awaited on its own: g++ 12 destroys temporaries of a full expression with co_await twice.
  const auto ex = co_await asio::this_coro::executor;
  TW_CO_TRY_ASSIGN(std::shared_ptr<TlsStream> tls,
                   TlsStream::create(std::move(relay), *config, ex, options));
  // A peer that does not fit the pinned fingerprint fails here, as a handshake error, before a
  // connection object exists.
  TW_CO_TRY(co_await tls->handshake());
  // The certificate has to be read after the handshake and before `tls` is moved into the result.
  TlsPeer peer = extract_tls_peer(*tls);
  co_return TlsTcpConnection{std::move(tls), std::move(peer.fingerprint), remote, peer.key,
                             protocol::ConnectionPath::RelayTcp443};
}

// The relay URL's stream: TCP to the first address that answers, then for wss:// the outer TLS.
struct UrlStream {
  std::shared_ptr<TcpMuxByteStream> stream;
  // The address that answered, which need not be the first one resolved.
  TcpEndpoint remote;
};

// `ep` is a reference held across suspensions, so the caller must keep it alive until the result
// is there; url_relay_session awaits the call at once with its own copy.
Task<TransportResult<UrlStream>> reach_url_relay(const WssRelayEndpoint& ep,
                                                 std::shared_ptr<const RootStore> roots) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<TcpEndpoint> targets;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ep.host, ec);
  if (!ec) {
    targets.emplace_back(address, ep.port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kTuple);
    // The two "not found" answers fall through with an empty list and end in the "no addresses"
    // text below, which names the host. Other resolver errors are returned as they came.
    if (rec && rec != asio::error::host_not_found && rec != asio::error::host_not_found_try_again) {
      co_return std::unexpected(TransportError(rec));
    }
    for (const auto& r : results) targets.push_back(r.endpoint());
  }
  if (targets.empty()) {
    co_return std::unexpected(
        io_text(std::errc::no_such_file_or_directory,
                fmt::format("DNS resolution returned no addresses for {}:{}", ep.host, ep.port)));
  }
  std::optional<tcp::socket> socket;
  // Addresses are tried one after another and the first to connect wins. The single errors are
  // dropped, so if none answers the caller sees one connection_refused error whatever the causes
  // were. An attempt has no limit of its own here, so a silent address delays the next one.
  for (const auto& t : targets) {
    auto s = co_await connect_relay_tcp_socket(t);
    if (s) {
      socket.emplace(std::move(*s));
      break;
    }
  }
  if (!socket) {
    co_return std::unexpected(io_text(std::errc::connection_refused,
                                      fmt::format("unable to connect to {}:{}", ep.host, ep.port)));
  }
  UrlStream out;
  // Asked before the socket is moved into the stream. If the peer has already gone, the error_code
  // form gives a default endpoint instead of throwing.
  out.remote = socket->remote_endpoint(ec);
  auto tcp_stream = make_tcp_mux_byte_stream(std::move(*socket));
  if (!ep.tls) {
    out.stream = std::move(tcp_stream);
    co_return out;
  }
  (void)asio::ip::make_address(ep.host, ec);
  // `ec` is set when the host is not an address. Such a host must be a valid DNS name, because the
  // outer certificate is checked against it; an address is checked against the certificate's IP
  // entry.
  if (ec && !is_valid_dns_server_name(ep.host)) {
    co_return std::unexpected(TransportError::crypto_tls(
        fmt::format("invalid WSS outer TLS server name '{}': {}", ep.host, "invalid DNS name")));
  }
  TW_CO_TRY_ASSIGN(std::shared_ptr<TlsStream> outer,
                   TlsStream::create_webpki_client(std::move(tcp_stream), std::move(roots), ep.host,
                                                   kRelayAlpn, ex));
  TW_CO_TRY(co_await outer->handshake());
  out.stream = std::move(outer);
  co_return out;
}

// " relay.test " gives "relay.test". A blank text, or one with a CR or LF inside, gives the
// relay's own address instead: a line break would end the Host line early and start another
// header.
std::string tcp_relay_host_header(std::string_view ws_host, const TcpEndpoint& relay) {
  const std::string_view trimmed = crypto::util::trim_unicode_whitespace(ws_host);
  if (!trimmed.empty() && trimmed.find_first_of("\r\n") == std::string_view::npos) {
    return std::string(trimmed);
  }
  return endpoint_text(relay);
}

// TCP relay port with the upgrade: both sides.
Task<TransportResult<TlsTcpConnection>> tcp_relay_session(TcpEndpoint relay, std::string token,
                                                          std::string ws_host, IdentityPtr identity,
                                                          bool server,
                                                          std::optional<std::string> expected_fp,
                                                          std::string server_name) {
  // The connect comes before the token check, so with an unreachable relay the connect error is
  // reported even if the token is bad too.
  TW_CO_TRY_ASSIGN(tcp::socket socket, co_await connect_relay_tcp_socket(relay));
  auto stream = make_tcp_mux_byte_stream(std::move(socket));
  TW_CO_TRY_ASSIGN(std::string t, validate_relay_session_token(token));
  std::string path = std::string(kDefaultWssBasePath) + "/" + t;
  std::string host = tcp_relay_host_header(ws_host, relay);
  // The upgrade borrows the stream; this frame owns it until the inner TLS session takes it over
  // below.
  TW_CO_TRY(co_await websocket_relay_upgrade(*stream, std::move(path), std::move(host)));
  co_return co_await run_inner_tls(std::move(stream), relay, std::move(identity), server,
                                   std::move(expected_fp), std::move(server_name));
}

// Relay URL: steps after parsing.
Task<TransportResult<TlsTcpConnection>> url_relay_session(WssRelayEndpoint ep, std::string path,
                                                          std::shared_ptr<const RootStore> roots,
                                                          IdentityPtr identity, bool server,
                                                          std::optional<std::string> expected_fp,
                                                          std::string server_name) {
  // `ep` is lent, not moved, because its Host header is still needed once the stream is up.
  TW_CO_TRY_ASSIGN(UrlStream reached, co_await reach_url_relay(ep, std::move(roots)));
  std::string host = ep.host_header();
  TW_CO_TRY(co_await websocket_relay_upgrade(*reached.stream, std::move(path), std::move(host)));
  co_return co_await run_inner_tls(std::move(reached.stream), reached.remote, std::move(identity),
                                   server, std::move(expected_fp), std::move(server_name));
}

// Puts the two halves of a split session back behind the one-stream interface. Owning both halves
// keeps the session alive as long as this object, and it adds no buffer of its own.
class JoinedTlsStream final : public TcpMuxByteStream {
 public:
  explicit JoinedTlsStream(TlsTcpConnection::Split halves) : halves_(std::move(halves)) {}
  Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await halves_.read.read_some(buf);
  }
  Task<TransportResult<void>> write_all(ByteView data) override {
    co_return co_await halves_.write.write_all(data);
  }
  Task<void> shutdown_write() override { co_await halves_.write.shutdown(); }

 private:
  TlsTcpConnection::Split halves_;
};

}  // namespace

std::shared_ptr<const RootStore> webpki_root_cert_store() { return RootStore::system(); }

// Best effort throughout: an option the system refuses is ignored, since the link still works
// without it and just loses speed or the early notice of a dead peer.
void configure_tcp_relay_stream(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Again at the socket level: some stacks reset it when the connect completes.
  const int one = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socket.set_option(asio::socket_base::receive_buffer_size(kRelaySocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kRelaySocketBuffer), ignored);
  // Keep-alive has to be on for the idle and interval values below to take effect.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The system reads both values as ints in whole seconds, so the two constants have to count
  // seconds.
  const int idle = static_cast<int>(kRelayKeepAliveIdle.count());
  const int interval = static_cast<int>(kRelayKeepAliveInterval.count());
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval,
                     sizeof interval);
}

// With no certificate, or one that yields no Ed25519 key, the key stays empty and the fingerprint
// is the fixed text "unknown". Two such peers therefore look the same by fingerprint.
TlsPeer extract_tls_peer(const TlsStream& tls) {
  TlsPeer peer;
  if (auto der = tls.peer_certificate()) {
    peer.key = crypto::tls::extract_ed25519_pubkey_from_cert(*der);
  }
  peer.fingerprint = peer.key ? crypto::identity::pubkey_fingerprint(*peer.key) : "unknown";
  return peer;
}

Task<TransportResult<std::size_t>> TlsReadHalf::read_some(std::span<std::uint8_t> buf) {
  co_return co_await tls_->read_some(buf);
}

// One read may bring fewer bytes than asked: for 10 bytes, reads of 4 and 6 take `got` to 4 and
// then 10. An empty `buf` succeeds without a read. After a failure midway the count of bytes
// already placed in `buf` is lost.
Task<TransportResult<void>> TlsReadHalf::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    TW_CO_TRY_ASSIGN(std::size_t n, co_await tls_->read_some(buf.subspan(got)));
    // Zero bytes mean the end of the stream; without this check the loop would never finish.
    if (n == 0) co_return std::unexpected(TransportError(asio::error::eof));
    got += n;
  }
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> TlsWriteHalf::write_all(ByteView data) {
  co_return co_await tls_->write_all(data);
}

Task<void> TlsWriteHalf::shutdown() { co_await tls_->shutdown_write(); }

// Callable on an rvalue only, because it empties `tls`: the connection carries no traffic
// afterwards. Both halves share the one session, which lives until the last of them is gone.
TlsTcpConnection::Split TlsTcpConnection::into_split() && {
  auto shared = std::move(tls);
  return Split{TlsReadHalf(shared), TlsWriteHalf(shared)};
}

std::shared_ptr<TcpMuxByteStream> join_tls_halves(TlsTcpConnection::Split halves) {
  return std::make_shared<JoinedTlsStream>(std::move(halves));
}

// Opens the socket by hand because the buffer sizes can be set only on an open one. There is no
// time limit here; callers that need one wrap the whole operation.
Task<TransportResult<tcp::socket>> connect_relay_tcp_socket(TcpEndpoint target) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(target.protocol(), ec);
  if (ec) co_return std::unexpected(TransportError(ec));
  // Before the connect, so the window scale is negotiated for them.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kRelaySocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kRelaySocketBuffer), ignored);
  auto [cec] = co_await socket.async_connect(target, kTuple);
  if (cec) {
    socket.close(ignored);
    co_return std::unexpected(TransportError(cec));
  }
  configure_tcp_relay_stream(socket);
  co_return std::move(socket);
}

// `stream` must outlive the await. On success it stands at the first byte after the blank line.
// After a failure an unknown part of the answer has been consumed, so the stream can only be
// dropped.
Task<TransportResult<void>> websocket_relay_upgrade(TcpMuxByteStream& stream, std::string path,
                                                    std::string host) {
  crypto::util::ensure_sodium();
  // A new key for each attempt, 16 random bytes that become 24 base64 characters. The relay has to
  // answer with the value derived from this key, so an answer to another request does not fit.
  std::array<std::uint8_t, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  const std::string key = encode_base64(nonce);
  const std::string expected = compute_websocket_accept(key);
  const std::string request = build_upgrade_request(path, host, key);
  // One write; the TLS layer hands it on whole, so there is nothing left to flush.
  TW_CO_TRY(co_await stream.write_all(
      ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));

  // One byte per read: the first byte after the blank line belongs to the inner TLS session.
  std::string header;
  header.reserve(512);
  while (!header.ends_with("\r\n\r\n")) {
    // Tested before the read, so a header of exactly the limit's length that ends in the blank
    // line still passes. The limit also stops a relay that never sends the blank line from growing
    // the buffer without end.
    if (header.size() >= kMaxUpgradeResponseHeader) {
      co_return std::unexpected(
          TransportError::unexpected_message("WebSocket relay handshake header exceeded 8 KiB"));
    }
    std::uint8_t byte = 0;
    auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    // An end of stream and a read error both become unexpected_message, with the cause at the end
    // of the text, so callers see no io kind from this loop.
    if (!n || *n == 0) {
      const std::string why = n ? "unexpected end of file" : n.error().message();
      co_return std::unexpected(TransportError::unexpected_message(
          "WebSocket relay handshake closed before header end: " + why));
    }
    header.push_back(static_cast<char>(byte));
  }
  co_return check_upgrade_response(header, expected);
}

// Sends the magic, one length byte and the token in a single write: "tok-bin" goes out as 7 and
// its seven characters. The length has to fit one byte; the caller passes a token already held to
// 64 characters.
Task<TransportResult<void>> binary_relay_pairing(TcpMuxByteStream& stream, std::string token) {
  base::Bytes hello(std::begin(kBinaryRelayMagic), std::end(kBinaryRelayMagic));
  hello.push_back(static_cast<std::uint8_t>(token.size()));
  hello.insert(hello.end(), token.begin(), token.end());
  TW_CO_TRY(co_await stream.write_all(hello));
  std::array<std::uint8_t, 2> answer{};
  std::size_t got = 0;
  while (got < answer.size()) {
    // The span shrinks to what is missing, so no more than two bytes are taken and the inner
    // session's first bytes stay in the stream.
    TW_CO_TRY_ASSIGN(std::size_t n, co_await stream.read_some(std::span(answer).subspan(got)));
    // A stream that ends early leaves `got` below 2 and counts as a rejected pairing, while a read
    // error is returned as itself.
    if (n == 0) break;
    got += n;
  }
  if (got != 2 || answer[0] != 'O' || answer[1] != 'K') {
    co_return std::unexpected(
        TransportError::unexpected_message("binary TCP blind relay pairing rejected"));
  }
  co_return TransportResult<void>{};
}

// Takes the TLS server role without a pin, so the caller has to look at the fingerprint in the
// result to know who came. The limit covers the connect, the upgrade, the wait for the other side
// and the handshake.
Task<TransportResult<TlsTcpConnection>> accept_via_tcp_relay(TcpEndpoint relay, std::string token,
                                                             std::string ws_host,
                                                             IdentityPtr identity,
                                                             std::chrono::milliseconds timeout) {
  co_return co_await bounded(tcp_relay_session(relay, std::move(token), std::move(ws_host),
                                               std::move(identity), true, std::nullopt, {}),
                             timeout, "accept_via_tcp_relay timed out");
}

Task<TransportResult<TlsTcpConnection>> accept_via_wss_relay(std::string url, std::string token,
                                                             IdentityPtr identity,
                                                             std::chrono::milliseconds timeout) {
  co_return co_await accept_via_wss_relay_with_root_store(
      std::move(url), std::move(token), webpki_root_cert_store(), std::move(identity), timeout);
}

// The URL and token are checked before the limit starts, so a bad one is reported at once and
// without network use.
Task<TransportResult<TlsTcpConnection>> accept_via_wss_relay_with_root_store(
    std::string url, std::string token, std::shared_ptr<const RootStore> roots,
    IdentityPtr identity, std::chrono::milliseconds timeout) {
  TW_CO_TRY_ASSIGN(WssRelayEndpoint ep, parse_wss_relay_endpoint(url));
  // Has to be made before `ep` is moved into the session call below.
  TW_CO_TRY_ASSIGN(std::string path, ep.upgrade_path(token));
  co_return co_await bounded(url_relay_session(std::move(ep), std::move(path), std::move(roots),
                                               std::move(identity), true, std::nullopt, {}),
                             timeout, "accept_via_wss_relay timed out");
}

// Takes the TLS client role and sets no time limit, so the caller has to bound it.
// `relay_addr_text` decides just the TLS server name, "relay.example.com:28417" giving
// "relay.example.com"; the connection itself goes to `relay`.
Task<TransportResult<TlsTcpConnection>> connect_via_tcp_relay(
    TcpEndpoint relay, std::string token, std::string ws_host, IdentityPtr identity,
    std::optional<std::string> expected_fp_prefix, std::string relay_addr_text) {
  co_return co_await tcp_relay_session(relay, std::move(token), std::move(ws_host),
                                       std::move(identity), false, std::move(expected_fp_prefix),
                                       resolve_tls_server_name(relay_addr_text));
}

Task<TransportResult<TlsTcpConnection>> connect_via_wss_relay(
    std::string url, std::string token, IdentityPtr identity,
    std::optional<std::string> expected_fp_prefix, std::string relay_addr_text) {
  co_return co_await connect_via_wss_relay_with_root_store(
      std::move(url), std::move(token), webpki_root_cert_store(), std::move(identity),
      std::move(expected_fp_prefix), std::move(relay_addr_text));
}

Task<TransportResult<TlsTcpConnection>> connect_via_wss_relay_with_root_store(
    std::string url, std::string token, std::shared_ptr<const RootStore> roots,
    IdentityPtr identity, std::optional<std::string> expected_fp_prefix,
    std::string relay_addr_text) {
  TW_CO_TRY_ASSIGN(WssRelayEndpoint ep, parse_wss_relay_endpoint(url));
  TW_CO_TRY_ASSIGN(std::string path, ep.upgrade_path(token));
  co_return co_await url_relay_session(std::move(ep), std::move(path), std::move(roots),
                                       std::move(identity), false, std::move(expected_fp_prefix),
                                       resolve_tls_server_name(relay_addr_text));
}

Task<TransportResult<TlsTcpConnection>> connect_via_binary_tcp_relay(
    TcpEndpoint relay, std::string token, IdentityPtr identity,
    std::optional<std::string> expected_fp_prefix, std::string relay_addr_text) {
  // An empty token is refused before a connection is made. One made of blanks passes here and is
  // refused by validate_relay_session_token after the connect.
  if (token.empty()) {
    co_return std::unexpected(
        TransportError::unexpected_message("missing blind relay session token"));
  }
  TW_CO_TRY_ASSIGN(tcp::socket socket, co_await connect_relay_tcp_socket(relay));
  auto stream = make_tcp_mux_byte_stream(std::move(socket));
  TW_CO_TRY_ASSIGN(std::string t, validate_relay_session_token(token));
  TW_CO_TRY(co_await binary_relay_pairing(*stream, std::move(t)));
  co_return co_await run_inner_tls(std::move(stream), relay, std::move(identity), false,
                                   std::move(expected_fp_prefix),
                                   resolve_tls_server_name(relay_addr_text));
}

}  // namespace tarnwick::transport
