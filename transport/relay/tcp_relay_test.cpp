#include "transport/relay/tcp_relay.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "tests/support/test_hub.hpp"
#include "tests/support/test_pki.hpp"
#include "transport/media/video.hpp"
#include "transport/session/connection_tcp.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;
using base::Task;
using protocol::ChannelId;
using protocol::ControlMsg;
using test_support::TestHub;
using test_support::UpgradeFault;

// Errors arrive as values, which lets the accept loops below end quietly when their acceptor is
// closed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Prefers the bare text, because message() can put a prefix before it, as in "operation timed out:
// ...".
std::string error_text(const TransportError& e) { return e.text() ? *e.text() : e.message(); }

// --- plain operations -------------------------------------------------------------------------

TEST(RelayTokenTest, TrimmedLengthAndCharacterRules) {
  // Blanks are trimmed before the length is measured, and 64 characters is the longest token
  // accepted.
  EXPECT_EQ(validate_relay_session_token("  abc-D_9 \t").value(), "abc-D_9");
  EXPECT_EQ(validate_relay_session_token(std::string(64, 'a')).value(), std::string(64, 'a'));
  // Two blanks trim to nothing, so they fail on length and not on characters.
  for (const std::string& bad : {std::string(65, 'a'), std::string(""), std::string("  ")}) {
    auto r = validate_relay_session_token(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message);
    EXPECT_EQ(error_text(r.error()), "invalid blind relay session token length");
  }
  // A blank inside the token is not trimmed away and counts as an invalid character, and so does a
  // letter outside ASCII.
  for (const char* bad : {"a.b", "a b", "tök", "a/b"}) {
    auto r = validate_relay_session_token(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_text(r.error()), "blind relay session token contains invalid characters");
  }
}

TEST(WssRelayUrlTest, AcceptedForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* base;
    std::uint16_t port;
    bool tls;
    const char* host_header;
  };
  const Case cases[] = {
      {"WSS://Relay.Example.COM:443/", "relay.example.com", "/ws/relay", 443, true,
       "relay.example.com"},
      {"ws://10.0.0.1:8080/relay/", "10.0.0.1", "/relay", 8080, false, "10.0.0.1:8080"},
      {"wss://[2001:db8::1]:8443/a/b", "2001:db8::1", "/a/b", 8443, true, "[2001:db8::1]:8443"},
      {"wss://[::1]", "::1", "/ws/relay", 443, true, "[::1]"},
      {"ws://hub.example:80", "hub.example", "/ws/relay", 80, false, "hub.example"},
      {" wss://h.example/x// ", "h.example", "/x", 443, true, "h.example"},
  };
  for (const auto& c : cases) {
    auto ep = parse_wss_relay_endpoint(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().message();
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->base_path, c.base) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host_header(), c.host_header) << c.url;
  }
  // The path is the base, a slash and the trimmed token; a bad token gives the same text as the
  // validator itself.
  auto ep = parse_wss_relay_endpoint("wss://relay.example.com/");
  EXPECT_EQ(ep->upgrade_path(" tok-1 ").value(), "/ws/relay/tok-1");
  EXPECT_EQ(error_text(ep->upgrade_path("a.b").error()),
            "blind relay session token contains invalid characters");
}

TEST(WssRelayUrlTest, RefusalsCarryTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty or contains whitespace/control characters"},
      {"wss://a b", "empty or contains whitespace/control characters"},
      {"wss://a\x7f", "empty or contains whitespace/control characters"},
      {"https://a", "scheme must be wss:// or ws://"},
      {"wss://", "missing host"},
      {"wss:///path", "invalid authority component"},
      {"wss://user@host", "invalid authority component"},
      {"wss://host?x=1", "invalid authority component"},
      {"wss://[::1", "unclosed IPv6 bracket"},
      {"wss://[not-an-ip]:1", "invalid IPv6 host 'not-an-ip'"},
      {"wss://[::1]x:5", "unexpected characters after IPv6 literal"},
      {"wss://:443", "empty or overly long host"},
      {"wss://" + std::string(254, 'a'), "empty or overly long host"},
      {"wss://a..b", "malformed hostname 'a..b'"},
      {"wss://.a", "malformed hostname '.a'"},
      {"wss://-a.example", "invalid hostname label '-a'"},
      {"wss://a_b.example", "invalid hostname label 'a_b'"},
      {"wss://h:0", "port must be 1..=65535"},
      {"wss://h:70000", "port out of range '70000'"},
      {"wss://h:", "invalid port ''"},
      {"wss://h:8a", "invalid port '8a'"},
      {"wss://h/p?q", "query strings and fragments are not permitted"},
      {"wss://h/p#f", "query strings and fragments are not permitted"},
      {"wss://h/a//b", "malformed base path"},
      {"wss://h/a/../b", "malformed base path"},
  };
  for (const auto& [url, text] : cases) {
    auto r = parse_wss_relay_endpoint(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message) << url;
    // The refusals share one prefix, so the table holds just the part that differs.
    EXPECT_EQ(error_text(r.error()), "invalid WSS relay URL: " + text) << url;
  }
}

TEST(WebSocketAcceptTest, Rfc6455SampleAndBase64Vectors) {
  EXPECT_EQ(compute_websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Blanks around the key are trimmed before hashing, so the result is the same as for the bare
  // key.
  EXPECT_EQ(compute_websocket_accept("  dGhlIHNhbXBsZSBub25jZQ==\t"),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The lengths from 0 to 6 cover no padding, one "=" and two. The bytes ff fe give "//4=", which
  // shows the standard alphabet with "/" and that bytes above 7f are taken as unsigned.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(encode_base64(ByteView(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())),
              out);
  }
}

TEST(TlsServerNameTest, NamesOnlyNeverAddresses) {
  const std::string edge(crypto::tls::kEdgeServerName);
  EXPECT_EQ(resolve_tls_server_name("relay.example.com:28417"), "relay.example.com");
  EXPECT_EQ(resolve_tls_server_name(" relay.example.com "), "relay.example.com");
  // These cannot serve as a TLS server name and give the fixed edge name instead. An IPv6 address
  // without brackets must not be cut at its last colon as if a port followed. The bracketed host
  // name is the exception in the list and still gives the name.
  for (const char* other : {"[2001:db8::1]:443", "192.0.2.1:28417", "", "2001:db8::1", "bad name:1",
                            "[relay.example.com]:5"}) {
    EXPECT_EQ(resolve_tls_server_name(other),
              other == std::string("[relay.example.com]:5") ? "relay.example.com" : edge)
        << other;
  }
}

TEST(UpgradeResponseTest, HeaderTable) {
  const std::string accept = compute_websocket_accept("a2V5a2V5a2V5a2V5a2V5aw==");
  struct Case {
    std::string header;
    std::string error;  // empty: accepted
  };
  // Header names match in any case and values are trimmed; a missing reason phrase and HTTP/1.0
  // are accepted. The status line is judged before the headers, so a 200 with the right accept
  // value is still refused. A line without a colon is skipped, and the first Sec-WebSocket-Accept
  // decides: "nope" fails although the right value follows.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSeC-WebSocket-ACCEPT:   " +
           accept + "  \r\n\r\n",
       ""},
      {"HTTP/1.0 101\r\nsec-websocket-accept:" + accept + "\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       "WebSocket blind relay upgrade rejected: HTTP/1.1 200 OK"},
      {"HTTP/2 101\r\n\r\n", "WebSocket blind relay upgrade rejected: HTTP/2 101"},
      {"HTTP/1.1\r\n\r\n", "WebSocket blind relay upgrade rejected: HTTP/1.1"},
      {"HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n",
       "WebSocket blind relay response missing Sec-WebSocket-Accept header"},
      // Headers after the blank line do not count.
      {"HTTP/1.1 101 x\r\n\r\nSec-WebSocket-Accept: " + accept + "\r\n",
       "WebSocket blind relay response missing Sec-WebSocket-Accept header"},
      {"HTTP/1.1 101 x\r\nno colon here\r\nSec-WebSocket-Accept: nope\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       "WebSocket blind relay Sec-WebSocket-Accept mismatch: got 'nope'"},
  };
  for (const auto& c : cases) {
    auto r = check_upgrade_response(c.header, accept);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.header << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.header;
      EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message);
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
}

TEST(UpgradeRequestTest, ExactBytes) {
  // Pins the order and spelling of the headers as well as the closing blank line, without which a
  // relay would go on waiting for more of the request.
  EXPECT_EQ(build_upgrade_request("/ws/relay/t", "h:1", "k=="),
            "GET /ws/relay/t HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: k==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

// --- test PKI for wss:// ------------------------------------------------------------------------

using test_support::make_test_pki;
using test_support::TestPki;
using test_support::pki_detail::ok;

// Points into `s` without copying, so the string has to outlive the datum. The const_cast is there
// because the GnuTLS type has no const form; the uses here are inputs that are only read.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// --- fixture ------------------------------------------------------------------------------------

class RelayTest : public ::testing::Test {
 public:
  // A hub that does not start throws, which fails the test at once instead of letting later steps
  // use a null hub_.
  RelayTest() {
    auto hub = TestHub::start();
    if (!hub) throw std::runtime_error(hub.error());
    hub_ = std::move(*hub);
    host_id_ = std::make_shared<const crypto::IdentityKeypair>(
        crypto::IdentityKeypair::generate().value());
    viewer_id_ = std::make_shared<const crypto::IdentityKeypair>(
        crypto::IdentityKeypair::generate().value());
  }
  ~RelayTest() override {
    // Closing the acceptor makes the pending accept in serve_front() return an error, which ends
    // its loop and lets the pool run dry.
    if (front_) front_->close();
    for (auto& c : conns_) c->close("test over");
    conns_.clear();
    hub_->stop();
    // The front's detached splices are not closed here; under heavy load one of them has been
    // seen waiting on a read that never ends, which held join() until CTest's time limit. Give
    // the pool time to drain, then stop it (its remaining handlers are destroyed with it).
    auto drained = std::async(std::launch::async, [this] { pool_.join(); });
    // stop() makes a join() that is still waiting return, so the get() below cannot block for
    // long.
    if (drained.wait_for(10s) != std::future_status::ready) pool_.stop();
    drained.get();
    // Freed after the pool has finished running handlers, because the front's sessions point to
    // these credentials and do not own them.
    if (front_creds_) gnutls_certificate_free_credentials(front_creds_);
  }

  template <class T>
  std::future<T> spawn(Task<T> task, asio::any_io_executor ex) {
    // Starts the task at once and returns. An exception thrown inside it is kept in the future and
    // comes out of get().
    return asio::co_spawn(ex, std::move(task), asio::use_future);
  }
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 20s) {
    // Blocks the test thread until the task ends. An empty outer result means the limit passed,
    // which is thrown so that it cannot be mistaken for an error of the operation. The default of
    // 20 s is longer than the 15 s of host_accept(), so the operation's own timeout is reported
    // first.
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) throw std::runtime_error("operation timed out");
    return std::move(*r);
  }
  template <class T>
  static T get(std::future<T>& f) {
    // The wait is bounded so that a lost completion fails the test instead of hanging it.
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no result");
    return f.get();
  }

  // The full fingerprint; a pin may also be just the start of it.
  std::string host_fp() const {
    return crypto::identity::pubkey_fingerprint(host_id_->public_key_bytes());
  }
  std::string relay_addr() const { return hub_->relay_addr(); }

  using ConnResult = TransportResult<std::shared_ptr<KeloBeamConnection>>;
  // The relay operation and the connection over its result, on one strand.
  static Task<ConnResult> as_connection(Task<TransportResult<TlsTcpConnection>> op, bool dialled) {
    auto link = co_await std::move(op);
    // A failed relay operation goes on as the connection's error, so meet() can tell which side
    // failed.
    if (!link) co_return std::unexpected(link.error());
    const auto ex = co_await asio::this_coro::executor;
    co_return KeloBeamConnection::from_tls_tcp(std::move(*link), dialled, KeloBeamConfig{}, ex);
  }

  // Host over the relay's TCP port and a viewer by `viewer_op`; both connections.
  std::pair<std::shared_ptr<KeloBeamConnection>, std::shared_ptr<KeloBeamConnection>> meet(
      Task<TransportResult<TlsTcpConnection>> host_op,
      Task<TransportResult<TlsTcpConnection>> viewer_op) {
    // Both sides are started before either is waited for, because each needs the other to be
    // paired and to finish the inner handshake. Each gets a strand of its own.
    auto h = spawn(as_connection(std::move(host_op), false), asio::make_strand(pool_));
    auto v = spawn(as_connection(std::move(viewer_op), true), asio::make_strand(pool_));
    // Both results are collected before either is checked, so neither operation is still running
    // when an error is thrown.
    auto host = get(h);
    auto viewer = get(v);
    if (!host) throw std::runtime_error("host: " + host.error().message());
    if (!viewer) throw std::runtime_error("viewer: " + viewer.error().message());
    // Recorded so that the destructor closes them even when a check ends the test early.
    conns_.push_back(*host);
    conns_.push_back(*viewer);
    return {*host, *viewer};
  }

  Task<TransportResult<TlsTcpConnection>> host_accept(std::string token,
                                                      std::chrono::milliseconds limit = 15s) {
    // The empty ws_host makes the Host header fall back to the relay's address. viewer_tcp()
    // passes a name instead, so a meeting of the two covers both forms.
    return accept_via_tcp_relay(hub_->relay_tcp(), std::move(token), "", host_id_, limit);
  }
  Task<TransportResult<TlsTcpConnection>> viewer_tcp(std::string token,
                                                     std::optional<std::string> pin) {
    return connect_via_tcp_relay(hub_->relay_tcp(), std::move(token), "relay.test", viewer_id_,
                                 std::move(pin), relay_addr());
  }

  // A TLS-terminating front for the relay's TCP port, serving the test PKI's certificate.
  std::string start_wss_front() {
    pki_ = make_test_pki();
    ok(gnutls_certificate_allocate_credentials(&front_creds_), "creds");
    const auto cert = datum(pki_.server_cert_pem), key = datum(pki_.server_key_pem);
    ok(gnutls_certificate_set_x509_key_mem(front_creds_, &cert, &key, GNUTLS_X509_FMT_PEM), "key");
    // Port 0 lets the system pick a free port, which is read back for the URL, so tests running at
    // the same time do not collide.
    front_.emplace(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(pool_, serve_front(), asio::detached);
    return fmt::format("wss://localhost:{}/ws/relay", front_->local_endpoint().port());
  }

  Task<void> serve_front() {
    for (;;) {
      // Closing front_ is the way out of this loop.
      auto [ec, sock] = co_await front_->async_accept(kTuple);
      if (ec) co_return;
      // One strand per connection: both splices started by front_conn() run on it, so they do not
      // enter the same TLS session from two threads at once.
      asio::co_spawn(asio::make_strand(pool_), front_conn(std::move(sock)), asio::detached);
    }
  }

  // Ends the outer TLS session, connects to the hub and starts one splice for each direction. It
  // returns while they go on, and their shared pointers keep both streams alive.
  Task<void> front_conn(tcp::socket sock) {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER);
    if (front_priority_.empty()) {
      gnutls_set_default_priority(s);
    } else {
      gnutls_priority_set_direct(s, front_priority_.c_str(), nullptr);
    }
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, front_creds_);
    // Named: the datum points into it until the protocols are set.
    const std::string alpn_name(kRelayAlpn);
    gnutls_datum_t alpn = datum(alpn_name);
    gnutls_alpn_set_protocols(s, &alpn, 1, 0);
    const auto ex = co_await asio::this_coro::executor;
    // The session goes to the stream here, with priority, credentials and ALPN already set,
    // because they have to be in place before the handshake.
    auto tls = TlsStream::adopt(make_tcp_mux_byte_stream(std::move(sock)), s, ex);
    // A client that fails the outer handshake ends here, so the hub does not see a connection for
    // it.
    if (!co_await tls->handshake()) co_return;
    auto up = co_await connect_relay_tcp_socket(hub_->relay_tcp());
    if (!up) co_return;
    std::shared_ptr<TcpMuxByteStream> hub_side = make_tcp_mux_byte_stream(std::move(*up));
    asio::co_spawn(ex, splice(tls, hub_side), asio::detached);
    asio::co_spawn(ex, splice(hub_side, tls), asio::detached);
  }

  static Task<void> splice(std::shared_ptr<TcpMuxByteStream> from,
                           std::shared_ptr<TcpMuxByteStream> to) {
    // Held in a vector, so the coroutine frame does not carry 32 KiB itself.
    std::vector<std::uint8_t> buf(32 * 1024);
    for (;;) {
      auto n = co_await from->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await to->write_all(ByteView(buf.data(), *n))) break;
    }
    // Passes the end of the stream on to the other side. Without it the receiver would go on
    // waiting after the sender had finished.
    co_await to->shutdown_write();
  }

  // Declared first and so destroyed last: the acceptor further down is bound to this pool and must
  // go before it.
  asio::thread_pool pool_{4};
  std::unique_ptr<TestHub> hub_;
  IdentityPtr host_id_, viewer_id_;
  std::vector<std::shared_ptr<KeloBeamConnection>> conns_;
  TestPki pki_;
  // Stays null in tests that do not start the front, which is why the destructor tests it.
  gnutls_certificate_credentials_t front_creds_ = nullptr;
  // Read anew for each accepted connection, so a change applies to later connections without
  // restarting the front.
  std::string front_priority_;  // the front's protocol versions; empty: the library's defaults
  std::optional<tcp::acceptor> front_;
};

// Control both ways, a service stream echoed, audio/cursor, statistics, then close.
void exercise(RelayTest& t, const std::shared_ptr<KeloBeamConnection>& host,
              const std::shared_ptr<KeloBeamConnection>& viewer);

TEST_F(RelayTest, HostAndViewerMeetOnTheTcpPortAndRunTheSession) {
  // The pin is the first 8 characters of the host's fingerprint, which shows that a prefix is
  // enough.
  auto [host, viewer] = meet(host_accept("tok-tcp"), viewer_tcp("tok-tcp", host_fp().substr(0, 8)));
  EXPECT_EQ(host->path(), protocol::ConnectionPath::RelayTcp443);
  EXPECT_EQ(viewer->peer_fingerprint(), host_fp());
  // The host pins nobody and learns the viewer's fingerprint from the certificate shown in the
  // inner handshake.
  EXPECT_EQ(host->peer_fingerprint(),
            crypto::identity::pubkey_fingerprint(viewer_id_->public_key_bytes()));
  EXPECT_EQ(viewer->remote_address().port(), hub_->relay_tcp().port());
  exercise(*this, host, viewer);
}

TEST_F(RelayTest, VideoFramesArriveInOrderOverTheRelayedForm) {
  auto [host, viewer] = meet(host_accept("tok-video"), viewer_tcp("tok-video", host_fp()));
  // The largest frame goes first: if a small frame could overtake it, the order checked below
  // would show that.
  const std::size_t sizes[] = {300000, 2000, 40};
  // Three at a time: the multiplexer keeps only the newest four video packets queued.
  for (std::uint64_t id = 0; id < 3; ++id) {
    protocol::VideoFrameMeta meta;
    meta.frame_id = id;
    meta.is_keyframe = id == 0;
    // Nothing is read until all three are sent, so they have to wait in order. Each is filled with
    // its own value, 1, 2 and 3, so mixed contents would be noticed.
    auto sent = run(host->send_video_frame(
        meta, base::SharedBytes(Bytes(sizes[id], static_cast<std::uint8_t>(id + 1)))));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  for (std::uint64_t id = 0; id < 3; ++id) {
    auto frame = run(viewer->recv_video_frame());
    ASSERT_TRUE(frame) << frame.error().message();
    auto msg = protocol::WireMessage::from_wire_frame(*frame);
    ASSERT_TRUE(msg);
    const auto& video = std::get<protocol::VideoMessage>(*msg);
    EXPECT_EQ(video.meta.frame_id, id);
    EXPECT_EQ(video.encoded_bytes, Bytes(sizes[id], static_cast<std::uint8_t>(id + 1)));
  }
  // One count per frame, whatever its size.
  EXPECT_EQ(host->video_counters().mux_frames, 3U);
}

TEST_F(RelayTest, ViewerOverAWsUrlAndTheBinaryPairing) {
  {
    // The host stays on the TCP port with the upgrade while the viewer comes another way. The hub
    // pairs by token, so the two ends need not use the same form.
    auto [host, viewer] = meet(
        host_accept("tok-ws"),
        connect_via_wss_relay(hub_->ws_relay_url(), "tok-ws", viewer_id_, host_fp(), relay_addr()));
    exercise(*this, host, viewer);
  }
  {
    auto [host, viewer] = meet(host_accept("tok-bin"),
                               connect_via_binary_tcp_relay(hub_->relay_tcp(), "tok-bin",
                                                            viewer_id_, host_fp(), relay_addr()));
    exercise(*this, host, viewer);
  }
  // One pairing for each block above. It is a lower bound, so further pairings would not break it.
  EXPECT_GE(hub_->counters().tcp_relay_paired, 2U);
}

TEST_F(RelayTest, BothSidesOverWssWithATestRoot) {
  const std::string url = start_wss_front();
  // Taken from the PKI that start_wss_front() has just made; before that call pki_ holds no root.
  auto roots = RootStore::from_pem(pki_.root_pem).value();
  auto [host, viewer] =
      meet(accept_via_wss_relay_with_root_store(url, "tok-wss", roots, host_id_, 15s),
           connect_via_wss_relay_with_root_store(url, "tok-wss", roots, viewer_id_, host_fp(),
                                                 relay_addr()));
  exercise(*this, host, viewer);

  // The public roots do not know the test root: the outer handshake fails.
  auto r = run(connect_via_wss_relay(url, "tok-pub", viewer_id_, std::nullopt, relay_addr()));
  // No host is needed for this attempt, because it ends at the outer handshake, before the token
  // is sent.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::io);
  EXPECT_NE(r.error().message().find("TLS handshake failed"), std::string::npos)
      << r.error().message();
  // An address is checked against the certificate's IP entry.
  const std::string by_ip =
      fmt::format("wss://127.0.0.1:{}/ws/relay", front_->local_endpoint().port());
  // This viewer has no pin, so the fingerprint check that follows is what shows it reached the
  // right host.
  auto [h2, v2] = meet(accept_via_wss_relay_with_root_store(by_ip, "tok-ip", roots, host_id_, 15s),
                       connect_via_wss_relay_with_root_store(by_ip, "tok-ip", roots, viewer_id_,
                                                             std::nullopt, relay_addr()));
  EXPECT_EQ(v2->peer_fingerprint(), host_fp());
}

// The outer TLS session to a relay front end speaks TLS 1.2 or 1.3 only.
TEST_F(RelayTest, OuterTlsOffersOnlyTls12And13) {
  const std::string url = start_wss_front();
  auto roots = RootStore::from_pem(pki_.root_pem).value();
  // `front` is the GnuTLS priority string that limits which versions the front accepts, and
  // `meets` tells whether a session should come about.
  const struct {
    const char* front;
    bool meets;
  } cases[] = {
      {"NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0", false},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    front_priority_ = c.front;
    // A token of its own for each case, so nothing left from one case can be paired with the next.
    const std::string token = "tok-v" + std::to_string(n++);
    if (!c.meets) {
      // A client that offers the old versions does get through to this front: the refusal
      // below comes from the versions, not from the front.
      auto old_client = run([&]() -> Task<bool> {
        auto sock = co_await connect_relay_tcp_socket(front_->local_endpoint());
        if (!sock) co_return false;
        gnutls_session_t s = nullptr;
        gnutls_init(&s, GNUTLS_CLIENT);
        gnutls_priority_set_direct(s, "NORMAL:+VERS-TLS1.1:+VERS-TLS1.0", nullptr);
        // A certificate session needs credentials even when the client has no certificate to show;
        // the root store's are borrowed here.
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, roots->credentials());
        auto tls = TlsStream::adopt(make_tcp_mux_byte_stream(std::move(*sock)), s,
                                    co_await asio::this_coro::executor);
        co_return static_cast<bool>(co_await tls->handshake());
      }());
      // If the library itself can no longer speak the old versions, a refusal would prove nothing
      // about the relay client.
      if (!old_client) GTEST_SKIP() << "this TLS library no longer speaks TLS 1.0 or 1.1";
      auto r = run(connect_via_wss_relay_with_root_store(url, token, roots, viewer_id_,
                                                         std::nullopt, relay_addr()));
      ASSERT_FALSE(r) << c.front;
      EXPECT_EQ(r.error().kind(), TransportError::Kind::io) << r.error().message();
      continue;
    }
    auto [host, viewer] =
        meet(accept_via_wss_relay_with_root_store(url, token, roots, host_id_, 15s),
             connect_via_wss_relay_with_root_store(url, token, roots, viewer_id_, host_fp(),
                                                   relay_addr()));
    EXPECT_EQ(viewer->peer_fingerprint(), host_fp()) << c.front;
  }
}

TEST_F(RelayTest, PinMismatchIsRefusedOnBothSides) {
  auto h = spawn(host_accept("tok-pin"), asio::make_strand(pool_));
  auto v = spawn(viewer_tcp("tok-pin", std::string("000000")), asio::make_strand(pool_));
  // The viewer finds the mismatch during its handshake and breaks off, and the host then sees its
  // own handshake fail. Neither side ends up with a connection.
  auto viewer = get(v);
  ASSERT_FALSE(viewer);
  EXPECT_EQ(viewer.error().kind(), TransportError::Kind::io);
  EXPECT_NE(viewer.error().message().find("TLS handshake failed"), std::string::npos);
  // The text has to name the pin that was expected, so a user can see what was compared.
  EXPECT_NE(viewer.error().message().find("000000"), std::string::npos) << viewer.error().message();
  auto host = get(h);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind(), TransportError::Kind::io) << host.error().message();
}

TEST_F(RelayTest, HubUpgradeFaultsGiveTheirErrors) {
  const std::pair<UpgradeFault, std::string> cases[] = {
      {UpgradeFault::status_200, "WebSocket blind relay upgrade rejected: HTTP/1.1 200 OK"},
      {UpgradeFault::missing_accept,
       "WebSocket blind relay response missing Sec-WebSocket-Accept header"},
      {UpgradeFault::wrong_accept, "WebSocket blind relay Sec-WebSocket-Accept mismatch: got '"},
      {UpgradeFault::oversized_header, "WebSocket relay handshake header exceeded 8 KiB"},
  };
  for (const auto& [fault, text] : cases) {
    test_support::HubFaults faults;
    faults.upgrade_fault = fault;
    // Set before both attempts. Each side runs alone, since a refused upgrade ends before a
    // partner is needed.
    hub_->set_faults(faults);
    auto r = run(viewer_tcp("tok-fault", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message);
    EXPECT_EQ(error_text(r.error()).substr(0, text.size()), text);
    auto h = run(host_accept("tok-fault"));
    ASSERT_FALSE(h);
    EXPECT_EQ(error_text(h.error()).substr(0, text.size()), text);
  }
}

TEST_F(RelayTest, HostSideLimitsAndEarlyRefusals) {
  // No viewer comes for this token, so the host waits until its 300 ms are over. The 20 s of run()
  // are far away, which shows that the operation's own limit ended it.
  auto r = run(host_accept("tok-alone", 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::timeout);
  EXPECT_EQ(r.error().message(), "operation timed out: accept_via_tcp_relay timed out");

  auto w = run(accept_via_wss_relay_with_root_store(hub_->ws_relay_url(), "tok-alone",
                                                    webpki_root_cert_store(), host_id_, 300ms));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "operation timed out: accept_via_wss_relay timed out");

  // URL and token errors come back at once, whatever the limit.
  auto bad = run(accept_via_wss_relay("ftp://x", "t", host_id_, 1h), 5s);
  // The operation may take an hour but run() allows 5 s, so waiting for the limit would show up as
  // an exception.
  EXPECT_EQ(error_text(bad.error()), "invalid WSS relay URL: scheme must be wss:// or ws://");
  auto bad_token = run(accept_via_wss_relay(hub_->ws_relay_url(), "a b", host_id_, 1h), 5s);
  EXPECT_EQ(error_text(bad_token.error()), "blind relay session token contains invalid characters");
  // On this path the token is checked after the TCP connect, so this refusal needs the hub to be
  // listening.
  auto bad_tcp_token = run(host_accept("x.y"));
  EXPECT_EQ(error_text(bad_tcp_token.error()),
            "blind relay session token contains invalid characters");

  auto missing = run(
      connect_via_binary_tcp_relay(hub_->relay_tcp(), "", viewer_id_, std::nullopt, relay_addr()));
  EXPECT_EQ(error_text(missing.error()), "missing blind relay session token");
  // Expects nothing to listen on port 1. The host is an address, so no resolver is involved, and
  // the text is made from host and port and not from the system's error.
  auto unreachable =
      run(connect_via_wss_relay("ws://127.0.0.1:1", "t", viewer_id_, std::nullopt, relay_addr()));
  EXPECT_EQ(unreachable.error().kind(), TransportError::Kind::io);
  EXPECT_EQ(unreachable.error().message(), "I/O error: unable to connect to 127.0.0.1:1");
}

TEST_F(RelayTest, APeerWithoutCertificateIsUnknown) {
  auto h = spawn(host_accept("tok-anon"), asio::make_strand(pool_));
  // Empty credentials: the client has no certificate to answer with when the host asks for one.
  gnutls_certificate_credentials_t creds = nullptr;
  ok(gnutls_certificate_allocate_credentials(&creds), "creds");
  // Goes through the steps by hand, because the connect_via functions take an identity and would
  // show its certificate. The lambda has a name, so its captures live as long as the coroutine
  // that uses them.
  auto client = [&]() -> Task<bool> {
    auto sock = co_await connect_relay_tcp_socket(hub_->relay_tcp());
    if (!sock) co_return false;
    auto stream = make_tcp_mux_byte_stream(std::move(*sock));
    // The path carries the same token as host_accept() above, which is what pairs the two.
    if (!co_await websocket_relay_upgrade(*stream, "/ws/relay/tok-anon", "h")) co_return false;
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_CLIENT);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
    // Named: the datum points into it until the protocols are set.
    const std::string alpn_name(kRelayAlpn);
    gnutls_datum_t alpn = datum(alpn_name);
    gnutls_alpn_set_protocols(s, &alpn, 1, 0);
    const auto ex = co_await asio::this_coro::executor;
    auto tls = TlsStream::adopt(stream, s, ex);
    auto hs = co_await tls->handshake();
    // Sent before the result is returned, so the host sees an orderly end and not just a dropped
    // connection.
    co_await tls->shutdown_write();
    co_return static_cast<bool>(hs);
  };
  EXPECT_TRUE(run(client()));
  auto host = get(h);
  // The client's session pointed to these credentials; it is gone once run() has returned.
  gnutls_certificate_free_credentials(creds);
  // A missing certificate does not fail the handshake. The host gets a connection with the name
  // "unknown" and no key, and has to decide itself what to do with it.
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(host->peer_fingerprint, "unknown");
  EXPECT_FALSE(host->peer_pubkey);
}

// --- the answer read byte by byte, against a scripted relay --------------------------------------

// Answers the first request on one connection with `answer` ({accept} replaced), then closes
// (or keeps the connection open for `hold`).
class ScriptedRelay {
 public:
  // The acceptor is listening when the constructor returns, so a client may connect before serve()
  // has reached its accept.
  ScriptedRelay(asio::thread_pool& pool, std::string answer)
      : acceptor_(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(pool, serve(std::move(answer)), asio::detached);
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  Task<void> serve(std::string answer) {
    // The acceptor is not used after this line. A client that has read an answer, or the end of
    // the stream, proves the accept is done, so the object may go while serve() is still
    // finishing.
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    asio::streambuf request;
    // Waits for the whole request, because the key in it is needed for the answer.
    auto [rec, n] = co_await asio::async_read_until(sock, request, "\r\n\r\n", kTuple);
    if (rec) co_return;
    std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    // 19 is the length of "Sec-WebSocket-Key: ", so `at` is the first character of the key, which
    // runs to the end of that line.
    const auto at = text.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = text.substr(at, text.find("\r\n", at) - at);
    const auto slot = answer.find("{accept}");
    // Replaces the 8 characters of "{accept}" with the value that belongs to this request. Answers
    // without the mark go out as written.
    if (slot != std::string::npos) answer.replace(slot, 8, compute_websocket_accept(key));
    co_await asio::async_write(sock, asio::buffer(answer), kTuple);
    boost::system::error_code ignored;
    // Gives the client its end of stream after the answer, which the cases with a broken-off
    // header and with following bytes depend on.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 256> sink{};
    // Keeps the socket open until the client closes or sends something, so the connection is not
    // torn down while the client is still reading.
    co_await sock.async_read_some(asio::buffer(sink), kTuple);
  }
  tcp::acceptor acceptor_;
};

TEST(UpgradeOverTheWireTest, AnswersAndWhatFollowsThem) {
  asio::thread_pool pool(2);
  struct Case {
    std::string answer;
    std::string error;      // prefix; empty: accepted
    std::string following;  // accepted: the bytes read after the upgrade
  };
  // The long answer has 16 + 9000 = 9016 bytes and no blank line, so the 8 KiB limit ends it
  // first. The 403 answer carries a correct accept value and is still refused, because the status
  // is judged first. An empty answer and one cut within a header name both end in the same text.
  const Case cases[] = {
      // The inner session's first bytes arrive with the header and must not be consumed.
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n\x16\x03\x01tls",
       "", "\x16\x03\x01tls"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Acc",
       "WebSocket relay handshake closed before header end: ", ""},
      {"", "WebSocket relay handshake closed before header end: ", ""},
      {"HTTP/1.1 101 x\r\n" + std::string(9000, 'h'),
       "WebSocket relay handshake header exceeded 8 KiB", ""},
      {"HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "WebSocket blind relay upgrade rejected: HTTP/1.1 403 Forbidden", ""},
  };
  for (const auto& c : cases) {
    // A new relay for each case, since it serves a single connection.
    ScriptedRelay relay(pool, c.answer);
    auto outcome = [&]() -> Task<std::pair<TransportResult<void>, std::string>> {
      auto sock = co_await connect_relay_tcp_socket(relay.endpoint());
      if (!sock) co_return std::pair{TransportResult<void>(std::unexpected(sock.error())), ""};
      auto stream = make_tcp_mux_byte_stream(std::move(*sock));
      auto r = co_await websocket_relay_upgrade(*stream, "/ws/relay/t", "h");
      std::string rest;
      // After an accepted upgrade the rest is read to the end, so a byte lost or added by the
      // header loop would show in the comparison.
      if (r) {
        std::vector<std::uint8_t> buf(64);
        for (;;) {
          auto n = co_await stream->read_some(buf);
          if (!n || *n == 0) break;
          rest.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      }
      co_return std::pair{r, rest};
    };
    // `outcome` is a named lambda and outlives the future, so its captures stay valid while the
    // coroutine runs on the pool.
    auto fut = asio::co_spawn(asio::make_strand(pool), outcome(), asio::use_future);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto [r, rest] = fut.get();
    relay.close();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(rest, c.following);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message);
      EXPECT_EQ(error_text(r.error()).substr(0, c.error.size()), c.error);
    }
  }
  // Returns once the detached serve() coroutines have ended too, each after its client closed the
  // socket.
  pool.join();
}

// --- the session over the relay ---------------------------------------------------------------

Task<TransportResult<Bytes>> read_to_end(ServiceRecvStream& r) {
  Bytes out;
  // Smaller than the 300,000 bytes sent below, so at least 8 reads are needed and the pieces have
  // to be put together in order.
  Bytes buf(40'000);
  for (;;) {
    // Two layers again: an error leaves the function through the macro, and an empty value means
    // the sender has finished.
    TW_CO_TRY_ASSIGN(auto n, co_await r.read(buf));
    if (!n) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Takes the fixture to run its steps on the pool. The steps depend on one another: the sequence
// numbers need a new connection, and the last part closes the viewer, so nothing can be sent over
// the pair afterwards.
void exercise(RelayTest& t, const std::shared_ptr<KeloBeamConnection>& host,
              const std::shared_ptr<KeloBeamConnection>& viewer) {
  // Control both ways, numbered from 1, input events on the reliable path (no datagrams).
  auto sent = t.run([&]() -> Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> seqs;
    ControlMsg keyframe{protocol::RequestKeyframe{}};
    auto a = co_await viewer->send_control(std::move(keyframe));
    protocol::InputEvent move = protocol::MouseEvent{protocol::MoveAbsolute{0, 0.5, 0.5}};
    auto b = co_await viewer->send_input_event(std::move(move));
    ControlMsg ping{protocol::Ping{7, 1}};
    auto c = co_await host->send_control(std::move(ping));
    // A failed send becomes 0, which is no valid number here, so the comparison below fails
    // without a check for each send.
    for (auto* r : {&a, &b, &c}) seqs.push_back(r->value_or(0));
    co_return seqs;
  }());
  // Each side counts for itself: the viewer's two messages are 1 and 2, and the host's first is 1
  // again. The input event shares the control numbering.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 2, 1}));
  // The lambda is a temporary that lives until run() returns, which is long enough for the
  // coroutine to use its captures. It asks for exactly two messages, since a third call would wait
  // for one that is not coming.
  auto at_host = t.run([&]() -> Task<std::vector<ControlMsg>> {
    std::vector<ControlMsg> got;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await host->recv_control();
      if (m) got.push_back(std::move(*m));
    }
    co_return got;
  }());
  // A failed receive was skipped above, so this also catches errors. It has to stop the test here,
  // before the elements are used.
  ASSERT_EQ(at_host.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<protocol::RequestKeyframe>(at_host[0]));
  EXPECT_TRUE(std::holds_alternative<protocol::InputEvent>(at_host[1]));
  auto at_viewer = t.run(viewer->recv_control()).value();
  EXPECT_TRUE(std::holds_alternative<protocol::Ping>(at_viewer));

  // A cursor frame.
  protocol::CursorPacket c;
  c.cursor_id = 9;
  c.visible = true;
  // Sent with a plain call and no await, unlike control messages.
  ASSERT_TRUE(host->send_audio_cursor(protocol::WireMessage{c}));
  auto cursor = t.run(viewer->recv_audio_cursor()).value();
  EXPECT_EQ(cursor.channel(), ChannelId::AudioCursor);

  // A terminal stream opened by the viewer and echoed by the host, 300 KB each way.
  Bytes payload(300'000);
  // The pattern runs through all 256 byte values before it repeats, 37 giving 259 - 256 = 3, so
  // pieces in the wrong order are likely to show.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto echoed = t.run([&]() -> Task<TransportResult<Bytes>> {
    // One coroutine plays both ends in turn. The viewer writes all 300,000 bytes before the host
    // reads the first, so the link has to take that much without a reader; otherwise this would
    // wait until run() gives up.
    TW_CO_TRY_ASSIGN(ServiceStream s, co_await viewer->open_service_stream(ChannelId::Terminal));
    TW_CO_TRY_ASSIGN(ServiceStream peer, co_await host->accept_service_stream());
    if (peer.channel != ChannelId::Terminal)
      co_return std::unexpected(TransportError::unexpected_message("channel"));
    // Priorities mean nothing on the multiplexer and are accepted.
    TW_CO_TRY(s.send.set_priority(45));
    TW_CO_TRY(co_await s.send.write_all(payload));
    // Marks the end of this direction. Without it read_to_end() on the other side would not
    // return.
    TW_CO_TRY(s.send.finish());
    // `s` and `peer` are two ends of the same stream: what the viewer writes to s.send comes out
    // of peer.recv, and the echo takes the way back.
    TW_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(peer.recv));
    TW_CO_TRY(co_await peer.send.write_all(got));
    TW_CO_TRY(peer.send.finish());
    co_return co_await read_to_end(s.recv);
  }());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, payload);

  // The writer counts a batch once its write completes, which can come after the peer has
  // already read and answered it: the count may trail the echo by a moment, never for long.
  LinkStats stats = viewer->stats();
  for (const auto give_up = std::chrono::steady_clock::now() + 5s;
       stats.bytes_sent <= payload.size() && std::chrono::steady_clock::now() < give_up;
       stats = viewer->stats()) {
    std::this_thread::sleep_for(5ms);
  }
  // Strictly more than the payload, because the control messages sent earlier are counted along
  // with it.
  EXPECT_GT(stats.bytes_sent, payload.size());
  EXPECT_GT(stats.bytes_received, payload.size());
  // A stream link has no datagrams to measure: the MTU is a fixed constant, and the packet count
  // and both loss figures stay at zero.
  EXPECT_EQ(stats.path_mtu, kStreamLinkMtu);
  EXPECT_EQ(stats.packets_sent, 0U);
  EXPECT_EQ(viewer->refresh_closed_loop_loss(), 0.0F);
  EXPECT_EQ(viewer->observed_rx_loss_pct(), 0.0F);

  // Closing one side ends the other's receivers with the form's texts.
  viewer->close("bye");
  // The first receive after the close reports that the peer closed; the next one on the same
  // channel reports the channel itself as closed. The order of these two calls therefore matters.
  auto end1 = t.run(host->recv_control());
  ASSERT_FALSE(end1);
  EXPECT_EQ(end1.error().message(), "channel closed: TCP-443 peer closed");
  auto end2 = t.run(host->recv_control());
  EXPECT_EQ(end2.error().message(), "channel closed: TCP-443 control channel closed");
  // The other receivers have texts of their own and do not repeat the peer's close, so a log shows
  // which one ended.
  auto end3 = t.run(host->recv_audio_cursor());
  EXPECT_EQ(end3.error().message(), "channel closed: TCP-443 audio/cursor channel closed");
  auto end4 = t.run(host->accept_service_stream());
  EXPECT_EQ(end4.error().message(), "channel closed: TCP-443 service stream acceptor closed");
}

}  // namespace
}  // namespace tarnwick::transport
