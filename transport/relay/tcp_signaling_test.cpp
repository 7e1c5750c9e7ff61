/*
 * Checks a signaling client that exchanges length-prefixed, encrypted frames over TCP. One group
 * of tests talks to a scripted loopback server that sends broken frames, stays silent or records
 * raw bytes; the other talks to a real test hub and checks both envelope versions, reply keys,
 * pushed messages and hub faults. The client coroutines run on a thread pool owned by the fixture
 * while the test thread blocks for their result. Assertions mostly follow on the test thread,
 * because gtest's ASSERT macros use a plain return, which a coroutine cannot contain.
 */
#include "transport/relay/tcp_signaling.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing.hpp"
#include "crypto/labels.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using protocol::SignalingMsg;

// Uses system_clock rather than steady_clock because a timestamp sent to a hub has to count from
// the Unix epoch.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SignalingMsg probe(std::string nonce) { return SignalingMsg{protocol::HubProbe{std::move(nonce)}}; }

// A reply of another type yields a marker text instead of a failure, so the comparison in the
// caller prints what went wrong.
std::string ack_nonce(const SignalingMsg& m) {
  const auto* ack = std::get_if<protocol::HubProbeAck>(&m);
  return ack ? ack->client_nonce : "(not an ack)";
}

// A loopback TCP server that runs `script` on each accepted connection (one at a time) with
// blocking helpers, and keeps every byte the scripts read.
class FakeTcpServer {
 public:
  // Borrows the descriptor: the accept loop closes it as soon as the script returns, so a script
  // must not keep a Conn beyond its own call.
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    // Returns fewer than n bytes if the peer closes, an error occurs or 5 s pass without data. The
    // 5 s start again with each chunk, so they limit silence, not the whole read.
    Bytes read(std::size_t n) {
      Bytes out(n);
      std::size_t got = 0;
      while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      out.resize(got);
      return out;
    }
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the whole test process.
    void write(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // Blocks until the peer closes (or 5 s).
    void wait_closed() {
      pollfd p{fd_, POLLIN, 0};
      std::uint8_t sink[256];
      // Incoming data is read and dropped, so a request sent by the client does not end the wait;
      // recv returning 0 at the peer's close does.
      while (::poll(&p, 1, 5000) > 0 && ::recv(fd_, sink, sizeof(sink), 0) > 0) {
      }
    }

   private:
    int fd_;
  };
  using Script = std::function<void(Conn&)>;

  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. Listening starts before the constructor returns, so a client may connect at once,
  // even if the thread has not yet reached accept.
  explicit FakeTcpServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = TcpEndpoint(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
    // Started last, once the socket is listening and addr_ is set, because the thread uses the
    // members without a lock.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short poll lets the loop look at stop_ about every 20 ms; a blocking accept would
        // keep the destructor waiting for a client.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        Conn conn(c);
        script_(conn);
        ::close(c);
      }
    });
  }
  // Joins before closing the listening socket, so the thread never polls a closed or reused
  // descriptor. A script still running delays the join until it returns.
  ~FakeTcpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const TcpEndpoint& addr() const { return addr_; }

 private:
  Script script_;
  int fd_ = -1;
  TcpEndpoint addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serves the FakeTcpServer tests, whose scripts never open an envelope, so the key need not match
// anything on the other side.
HubEnvelopeKeys plain_keys() { return {"key", "", {}}; }

// Most significant byte first, as in the frame header: 65537 becomes 00 01 00 01.
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

class TcpSignalingTest : public ::testing::Test {
 protected:
  asio::thread_pool pool_{2};

  // gtest calls TearDown before it destroys the fixture, so work left in the pool finishes while
  // the members, hub_ of the derived fixture included, still exist.
  void TearDown() override { pool_.join(); }

  // Blocks the test thread until the task ends. An empty result means the limit passed, and the
  // exception then fails the test instead of letting it hang.
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) throw std::runtime_error("operation exceeded the test limit");
    return std::move(*r);
  }

  static HubEnvelopeKeys keys_of(const test_support::TestHub& hub) {
    return {hub.access_key(), hub.server_pubkey_hex(), hub.envelope_context()};
  }
};

// ---- frames and faults ----

TEST_F(TcpSignalingTest, ReplyFrameFaults) {
  struct Case {
    const char* name;
    Bytes sent;
    TransportError::Kind kind;
    // Left empty where only the error kind is compared, as for the truncated header.
    std::string message;
  };
  // 65536 is the largest length the header check accepts, so this frame gets past it and has to
  // fail at decryption.
  Bytes max_garbage = be32(65536);
  max_garbage.resize(4 + 65536, 0x5A);
  // The header announces 100 bytes but only 60 follow before the server closes the connection.
  Bytes cut = be32(100);
  cut.resize(4 + 60, 1);
  const std::vector<Case> cases = {
      {"zero length", be32(0), TransportError::Kind::unexpected_message,
       "unexpected message: invalid TCP signaling reply frame length: 0"},
      {"over the maximum", be32(65537), TransportError::Kind::unexpected_message,
       "unexpected message: invalid TCP signaling reply frame length: 65537"},
      {"truncated body", cut, TransportError::Kind::io,
       "I/O error: truncated TCP signaling reply frame"},
      {"truncated header", {0, 0}, TransportError::Kind::io, ""},
      {"undecryptable 65536 bytes", max_garbage, TransportError::Kind::unexpected_message,
       "unexpected message: failed decrypting or decoding TCP signaling reply (key mismatch or "
       "plaintext rejected)"},
  };
  for (const auto& c : cases) {
    // The script returns right after writing and the accept loop then closes the connection, so
    // the truncated cases meet an end of stream rather than the 5 s read limit.
    FakeTcpServer server([&](FakeTcpServer::Conn& conn) { conn.write(c.sent); });
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // the end of this full expression. Calling it and blocking in run within the same expression
    // keeps the captures valid across each co_await.
    auto r = run([&]() -> Task<TransportResult<SignalingMsg>> {
      auto conn = co_await TcpSignalingConn::connect(server.addr(), plain_keys(), 5s);
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->recv_reply(5s);
    }());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(TcpSignalingTest, SilenceAndRefusalEndInTime) {
  // Holds the connection open without answering, so the client sees neither data nor an end of
  // stream and only its own time limit can end the read.
  FakeTcpServer silent([](FakeTcpServer::Conn& conn) { conn.wait_closed(); });
  const std::string where = format_socket_addr(silent.addr());
  auto read = run([&]() -> Task<TransportResult<SignalingMsg>> {
    auto conn = co_await TcpSignalingConn::connect(silent.addr(), plain_keys(), 5s);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->recv_reply(200ms);
  }());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), TransportError::Kind::timeout);
  EXPECT_EQ(*read.error().text(), "TCP signaling read from " + where + " timed out");

  // In an exchange the read gets what the connect and send left of the whole budget.
  const auto start = std::chrono::steady_clock::now();
  auto exchanged =
      run(tcp_fallback::connect_and_send_signal_v1(silent.addr(), plain_keys(), probe("n"), 400ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no hang past the deadline";
  ASSERT_FALSE(exchanged);
  // The text names the read, which shows that connecting and sending succeeded and the remaining
  // budget ran out while waiting for the answer.
  EXPECT_EQ(*exchanged.error().text(), "TCP signaling read from " + where + " timed out");

  // A port nobody listens on: the refusal is an I/O error.
  TcpEndpoint closed;
  {
    // The server lives just long enough to obtain a port, which its destructor closes again. The
    // null script is never called because nobody connects in this scope.
    FakeTcpServer gone(nullptr);
    closed = gone.addr();
  }
  auto refused =
      run(tcp_fallback::connect_and_send_signal_v1(closed, plain_keys(), probe("n"), 2s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::io);
}

TEST_F(TcpSignalingTest, WriteLimitsAndFrameLayout) {
  // Shared with the server thread. Both are declared before the server, so its destructor joins
  // the thread before they go away.
  std::mutex mu;
  Bytes received;
  FakeTcpServer server([&](FakeTcpServer::Conn& conn) {
    Bytes all = conn.read(4 + 65536 + 4 + 3);
    std::lock_guard lock(mu);
    received = std::move(all);
  });
  // One byte over the limit, nothing at all, exactly the limit, and an ordinary small envelope.
  const Bytes too_big(65537, 7), empty, largest(65536, 9), small{1, 2, 3};
  auto results = run([&]() -> Task<std::vector<TransportResult<void>>> {
    std::vector<TransportResult<void>> out;
    auto conn = co_await TcpSignalingConn::connect(server.addr(), plain_keys(), 5s);
    if (!conn) {
      out.emplace_back(std::unexpected(conn.error()));
      co_return out;
    }
    // The two refused envelopes go first, so the later writes also show that a refusal leaves the
    // connection usable.
    for (const Bytes* b : {&too_big, &empty, &largest, &small}) {
      out.push_back(co_await conn->write_framed_envelope(*b, 5s));
    }
    co_return out;
  }());
  ASSERT_EQ(results.size(), 4u);
  // The empty envelope is refused with the same error type as the oversized one, since a frame
  // length of 0 is as invalid as 65537.
  for (std::size_t i : {0u, 1u}) {
    ASSERT_FALSE(results[i]);
    ASSERT_EQ(results[i].error().kind(), TransportError::Kind::protocol);
    ASSERT_NE(results[i].error().protocol_error(), nullptr);
    EXPECT_TRUE(
        results[i].error().protocol_error()->is<protocol::ProtocolError::PayloadTooLarge>());
  }
  EXPECT_EQ(
      results[0].error().protocol_error()->get_if<protocol::ProtocolError::PayloadTooLarge>()->size,
      65537u);
  ASSERT_TRUE(results[2]);
  ASSERT_TRUE(results[3]);
  // Read by the server thread once both frames are in.
  auto arrived = [&] {
    std::lock_guard lock(mu);
    return !received.empty();
  };
  // A finished write does not mean the server has read the data, so this polls for up to 500 times
  // 10 ms, or 5 s.
  for (int i = 0; i < 500 && !arrived(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 4u + 65536u + 4u + 3u) << "the refused envelopes wrote nothing";
  // The script stops reading at the expected total, so stray bytes from a refused envelope would
  // show up here as a shifted header, not as a larger size. 65536 is 0x00010000.
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  // The last 7 bytes are the second frame: a 4-byte length of 3, then the payload.
  EXPECT_EQ(Bytes(received.end() - 7, received.end()), (Bytes{0, 0, 0, 3, 1, 2, 3}));
}

// ---- against the local test hub ----

class TcpSignalingHubTest : public TcpSignalingTest {
 protected:
  // Stores the hub in the fixture instead of returning it, because ASSERT macros only work in
  // functions that return void.
  void start(test_support::TestHubConfig config = {}) {
    auto hub = test_support::TestHub::start(std::move(config));
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
  }
  std::unique_ptr<test_support::TestHub> hub_;
};

TEST_F(TcpSignalingHubTest, BothVersionsAgainstAHubWithAnAccessKey) {
  // A self-hosted hub with an access key needs both keys: v1 under the access key, v2 to the
  // hub's public key.
  start({.access_key = "Hub-Access-Key", .envelope_context = base::to_bytes("ctx")});
  const HubEnvelopeKeys keys = keys_of(*hub_);
  auto v1 = run(tcp_fallback::connect_and_send_signal_v1(
      hub_->signal_tcp(), keys, probe("00112233445566778899aabbccddeeff"), 5s));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(ack_nonce(*v1), "00112233445566778899aabbccddeeff");
  auto v2 = run(tcp_fallback::connect_and_send_signal_v2(
      hub_->signal_tcp(), keys, probe("ffeeddccbbaa99887766554433221100"), 5s));
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(ack_nonce(*v2), "ffeeddccbbaa99887766554433221100");
  // Exactly one envelope of each version shows that each call used its own format. These checks
  // come before the failing requests below so that those cannot affect the counts.
  EXPECT_EQ(hub_->counters().envelopes_v1, 1u);
  EXPECT_EQ(hub_->counters().envelopes_v2, 1u);

  // A wrong access key: the hub cannot open the request and says nothing.
  HubEnvelopeKeys wrong = keys;
  wrong.access_key = "other";
  auto refused =
      run(tcp_fallback::connect_and_send_signal_v1(hub_->signal_tcp(), wrong, probe("n"), 300ms));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::timeout);

  // A v2 key that is not 64 hex digits fails sealing before anything is sent.
  wrong = keys;
  // The copy above restored the right access key, so the public key is the only wrong value.
  wrong.server_pubkey_hex = "abc";
  auto bad_key =
      run(tcp_fallback::connect_and_send_signal_v2(hub_->signal_tcp(), wrong, probe("n"), 2s));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), TransportError::Kind::crypto);
}

// All five requests go out before any reply is read. The fifth send pushes out the first request's
// key, so reply 1 cannot be opened while replies 2 to 5 can. Reading each reply before the next
// send would never exceed the four keys kept.
TEST_F(TcpSignalingHubTest, FiveV2RequestsKeepTheLastFourReplyKeys) {
  start();
  auto outcome = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await TcpSignalingConn::connect(hub_->signal_tcp(), keys_of(*hub_), 5s);
    if (!conn) co_return std::vector<std::string>{"connect: " + conn.error().message()};
    for (int i = 1; i <= 5; ++i) {
      const SignalingMsg req = probe("nonce-" + std::to_string(i));
      auto sent = co_await conn->send_envelope_v2(req, 5s);
      if (!sent) co_return std::vector<std::string>{"send: " + sent.error().message()};
    }
    out.push_back(std::to_string(conn->reply_keys().size()));
    // The hub answers in order; the first answer's key is gone.
    for (int i = 1; i <= 5; ++i) {
      // A reply that cannot be decrypted is recorded and the loop goes on: its frame was read
      // whole, so the next read starts at the next header.
      auto reply = co_await conn->recv_reply(5s);
      out.push_back(reply ? ack_nonce(*reply) : reply.error().message());
    }
    co_return out;
  }());
  // One entry for the key count plus five replies. A failed connect or send returns a single
  // entry, which is printed here.
  ASSERT_EQ(outcome.size(), 6u) << outcome[0];
  EXPECT_EQ(outcome[0], "4");
  EXPECT_EQ(outcome[1],
            "unexpected message: failed decrypting or decoding TCP signaling reply (key mismatch "
            "or plaintext rejected)");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(outcome[i], "nonce-" + std::to_string(i));
}

TEST_F(TcpSignalingHubTest, KeptConnectionReceivesThePushAfterItsPublish) {
  start();
  const auto secrets =
      crypto::e2ee::derive_blind_code_secrets_with_password("ABCD2345", "pass-1", "").value();
  namespace labels = crypto::labels;
  // One value serves both messages, since each signature is made over the same timestamp that its
  // message carries.
  const std::int64_t ts = unix_now();
  protocol::PublishCodeSlot publish;
  publish.lookup_tag_hex = secrets.lookup_tag_hex();
  publish.encrypted_bundle_b64 = "host-bundle";
  publish.ttl_secs = 120;
  publish.timestamp_unix = ts;
  publish.slot_auth_pk_hex = secrets.slot_public_key_hex;
  // The signature takes in the bundle text, so the bundle has to be set before this call and left
  // unchanged afterwards.
  publish.slot_auth_sig_hex =
      secrets
          .sign_slot_action(labels::kSlotActionPublish, static_cast<std::uint64_t>(ts),
                            base::as_bytes(publish.encrypted_bundle_b64))
          .value();
  protocol::ClaimCodeSlot claim;
  claim.lookup_tag_hex = secrets.lookup_tag_hex();
  claim.encrypted_bundle_b64 = "viewer-bundle";
  claim.timestamp_unix = ts;
  // Signed with the claim label instead of the publish label, over the viewer's own bundle.
  claim.slot_auth_sig_hex =
      secrets
          .sign_slot_action(labels::kSlotActionClaim, static_cast<std::uint64_t>(ts),
                            base::as_bytes(claim.encrypted_bundle_b64))
          .value();
  const SignalingMsg publish_msg{publish}, claim_msg{claim};
  const HubEnvelopeKeys keys = keys_of(*hub_);

  auto outcome = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto host = co_await TcpSignalingConn::connect(hub_->signal_tcp(), keys, 5s);
    if (!host) co_return std::vector<std::string>{host.error().message()};
    auto sent = co_await host->send_envelope_v2(publish_msg, 5s);
    if (!sent) co_return std::vector<std::string>{sent.error().message()};
    // Reading the acknowledgement first ensures the slot exists before the claim arrives on
    // another connection, and leaves the push as the next message on this one.
    auto ack = co_await host->recv_reply(5s);
    const auto* a = ack ? std::get_if<protocol::PublishCodeSlotAck>(&*ack) : nullptr;
    out.push_back(a && a->ok ? "published" : "publish failed");
    auto matched =
        co_await tcp_fallback::connect_and_send_signal_v2(hub_->signal_tcp(), keys, claim_msg, 5s);
    const auto* m = matched ? std::get_if<protocol::CodeSlotMatched>(&*matched) : nullptr;
    out.push_back(m ? m->peer_encrypted_bundle_b64 : "claim failed");
    // The host has sent nothing since its publish, so this message reaches it unasked, triggered
    // by the viewer's claim.
    auto push = co_await host->recv_reply(5s);
    const auto* p = push ? std::get_if<protocol::CodeSlotMatched>(&*push) : nullptr;
    out.push_back(p ? p->peer_encrypted_bundle_b64
                    : (push ? "other message" : push.error().message()));
    co_return out;
  }());
  // The bundles cross over: the viewer receives the host's and the host receives the viewer's.
  EXPECT_EQ(outcome, (std::vector<std::string>{"published", "host-bundle", "viewer-bundle"}));
}

TEST_F(TcpSignalingHubTest, HubFaults) {
  start();
  const HubEnvelopeKeys keys = keys_of(*hub_);
  const std::string where = hub_->signal_addr();

  hub_->set_faults({.close_mid_frame = true});
  auto cut =
      run(tcp_fallback::connect_and_send_signal_v2(hub_->signal_tcp(), keys, probe("a"), 5s));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), TransportError::Kind::io) << cut.error().message();

  // The hub leaves v2 unanswered, so that request times out. The v1 request that follows succeeds,
  // which shows the silence concerned the version and not a dead hub.
  hub_->set_faults({.v1_only = true});
  auto unread =
      run(tcp_fallback::connect_and_send_signal_v2(hub_->signal_tcp(), keys, probe("b"), 300ms));
  ASSERT_FALSE(unread);
  EXPECT_EQ(*unread.error().text(), "TCP signaling read from " + where + " timed out");
  auto v1 = run(tcp_fallback::connect_and_send_signal_v1(hub_->signal_tcp(), keys, probe("c"), 5s));
  ASSERT_TRUE(v1) << v1.error().message();

  // The 2 s delay is well beyond the 300 ms budget, so the client gives up before the answer is
  // due.
  hub_->set_faults({.answer_delay = 2s});
  auto late =
      run(tcp_fallback::connect_and_send_signal_v1(hub_->signal_tcp(), keys, probe("d"), 300ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), TransportError::Kind::timeout);
}

TEST(TcpSignalingFrames, HeaderLengthBounds) {
  // Also fixes the byte order: read with the lowest byte first, this header would mean 16777216
  // and be refused.
  EXPECT_EQ(*tcp_fallback::parse_frame_length({0, 0, 0, 1}), 1u);
  EXPECT_EQ(*tcp_fallback::parse_frame_length({0, 1, 0, 0}), 65536u);
  EXPECT_FALSE(tcp_fallback::parse_frame_length({0, 1, 0, 1}));
  // As an unsigned number this is 4294967295. Treated as signed it would be -1 and slip under a
  // check of the upper limit alone.
  EXPECT_FALSE(tcp_fallback::parse_frame_length({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(tcp_fallback::parse_frame_length({0, 0, 0, 0}));
}

}  // namespace
}  // namespace tarnwick::transport
