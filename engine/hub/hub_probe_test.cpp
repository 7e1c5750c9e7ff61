/*
 * Checks probe_hub_server from the outside, against an in-process TestHub and against a
 * hand-written UDP responder that can answer with a wrong nonce. The fixture runs each probe on a
 * thread pool and blocks the test thread until the result is there. Which transport and envelope
 * version carried the probe is read from the hub's counters, so the limits are chosen to decide
 * whether TCP gets a turn. The remaining tests cover errors raised before anything is sent and the
 * JSON form of the result.
 */
#include "engine/hub/hub_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/hub_crypto.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::engine::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Task;

class HubProbeTest : public ::testing::Test {
 protected:
  // The test thread blocks in get(), so the coroutine needs threads of its own.
  asio::thread_pool pool_{2};
  void TearDown() override { pool_.join(); }

  DaemonResult<HubProbeResult> probe(ActiveP2pServer server, std::chrono::milliseconds limit,
                                     Resolver resolve = system_resolver()) {
    // The strand keeps handlers of the two racing attempts from running at the same time on the
    // pool's two threads.
    auto fut = asio::co_spawn(asio::make_strand(pool_),
                              probe_hub_server(std::move(server), limit, std::move(resolve)),
                              asio::use_future);
    // An exception that escapes the coroutine is rethrown here, in the test thread.
    return fut.get();
  }

  // Marked self-hosted, so the server key alone decides the envelope version; a test switches to
  // version 1 by clearing it.
  static ActiveP2pServer server_of(const test_support::TestHub& hub) {
    ActiveP2pServer s;
    s.name = "测试节点";
    s.signal_addr = hub.signal_addr();
    s.relay_addr = hub.relay_addr();
    s.server_pubkey_hex = hub.server_pubkey_hex();
    if (!hub.access_key().empty()) s.access_key = hub.access_key();
    s.hub_kind = protocol::HubKind::SelfHosted;
    return s;
  }

  // A failed start is recorded as a test failure and gives a null pointer, which is why the tests
  // assert on the pointer before using it.
  std::unique_ptr<test_support::TestHub> start(test_support::TestHubConfig config = {}) {
    auto hub = test_support::TestHub::start(std::move(config));
    EXPECT_TRUE(hub.has_value()) << (hub ? "" : hub.error());
    return hub ? std::move(*hub) : nullptr;
  }
};

TEST_F(HubProbeTest, UdpAnswerFillsTheResult) {
  auto hub = start({.region = "eu-test", .relay_rate_mbps = 40, .supports_ws443 = true});
  ASSERT_TRUE(hub);
  // A long limit keeps the TCP fall-back from starting while UDP answers.
  auto r = probe(server_of(*hub), 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->reachable);
  EXPECT_GE(r->rtt_ms, 0.0F);
  EXPECT_EQ(r->signal_addr, hub->signal_addr());
  EXPECT_EQ(r->hub_version, "0.1.0-test");
  EXPECT_EQ(r->hub_mode, "self_hosted");
  EXPECT_EQ(r->region, "eu-test");
  EXPECT_EQ(r->relay_rate_mbps, 40u);
  EXPECT_TRUE(r->supports_ws443);
  EXPECT_FALSE(r->requires_access_key);
  ASSERT_TRUE(r->server_time_unix);
  // The hub's clock is read again after the probe, so the two times may differ a little.
  EXPECT_NEAR(static_cast<double>(*r->server_time_unix), static_cast<double>(hub->hub_time_unix()),
              60.0);
  EXPECT_FALSE(r->error);
  const auto c = hub->counters();
  EXPECT_EQ(c.probes_answered, 1u);
  EXPECT_EQ(c.envelopes_v2, 1u);
  // Under the 10 s limit the TCP attempt would wake at 5 s; the UDP answer cancels it before that.
  EXPECT_EQ(c.tcp_signal_connections, 0u);
}

TEST_F(HubProbeTest, TcpAnswersWhenUdpIsDropped) {
  auto hub = start({.access_key = "probe-key"});
  ASSERT_TRUE(hub);
  // Set before the probe starts, because UDP sends its only datagram right away.
  hub->set_faults({.drop_udp = true});
  // TCP begins at 1.5 s and has the other 1.5 s to connect, send and read.
  auto r = probe(server_of(*hub), 3s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->reachable) << r->error.value_or("");
  EXPECT_TRUE(r->requires_access_key);
  EXPECT_EQ(hub->counters().tcp_signal_connections, 1u);
  EXPECT_EQ(hub->counters().probes_answered, 1u);
}

TEST_F(HubProbeTest, SelfHostedHubWithoutAServerKeyIsProbedWithVersion1) {
  auto hub = start({.access_key = "probe-key"});
  ASSERT_TRUE(hub);
  ActiveP2pServer server = server_of(*hub);
  // Without 64 hex digits a self-hosted hub is probed with version 1, sealed under the access key.
  server.server_pubkey_hex.clear();
  auto r = probe(server, 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->reachable);
  // A single envelope means that UDP was answered before the TCP attempt, due at 2.5 s, could send
  // a second one.
  EXPECT_EQ(hub->counters().envelopes_v1, 1u);
  EXPECT_EQ(hub->counters().envelopes_v2, 0u);
}

TEST_F(HubProbeTest, SilentHubIsUnreachableWithTheTimeOutText) {
  auto hub = start();
  ASSERT_TRUE(hub);
  hub->set_faults({.silent = true});
  // An unanswered probe lasts its whole limit, so a short one keeps the test quick; TCP still gets
  // its turn from 300 ms on.
  auto r = probe(server_of(*hub), 600ms);
  // A time-out is a value and not an error, so r holds a result here.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->reachable);
  EXPECT_EQ(r->error, "Grellin 节点 测试节点 探测超时（UDP/TCP " +
                          std::to_string(hub->signal_udp().port()) + " 不可达或密钥不匹配）");
  EXPECT_EQ(r->signal_addr, hub->signal_addr());
  EXPECT_FALSE(r->hub_version);
  // Unset optional members are left out, while the round trip and the flags are written even at
  // their defaults.
  EXPECT_EQ(protocol::json::write(*r),
            "{\"reachable\":false,\"rtt_ms\":0.0,\"signal_addr\":\"" + hub->signal_addr() +
                "\",\"supports_ws443\":false,\"requires_access_key\":false,\"error\":\"Grellin "
                "节点 测试节点 探测超时（UDP/TCP " +
                std::to_string(hub->signal_udp().port()) + " 不可达或密钥不匹配）\"}");
}

// A responder on UDP only that opens each probe with the hub key and answers first with another
// nonce and then, when asked to, with the right one.
class FakeHub {
 public:
  explicit FakeHub(bool answer_right)
      : answer_right_(answer_right), identity_(crypto::IdentityKeypair::generate().value()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zeroed struct, so bind picks a free one and getsockname reads it
    // back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, since loop() uses the socket as soon as it runs.
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeHub() {
    // The order matters: the thread sees the flag within one 20 ms poll and is joined before the
    // descriptor is closed, so it never polls a closed or reused one.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string pubkey_hex() const { return identity_.public_key_hex(); }
  int answers() const { return answers_; }

 private:
  void answer(const sockaddr_storage& to, socklen_t to_len,
              const test_support::hub::HubV2Request& req, std::string nonce) {
    // Both answers carry the same fields apart from the nonce, so nothing else can explain why one
    // is accepted and the other is not.
    protocol::HubProbeAck ack;
    ack.client_nonce = std::move(nonce);
    ack.hub_version = "fake";
    ack.hub_mode = "fake";
    ack.server_time_unix = 1;
    const auto sealed =
        test_support::hub::seal_signaling_reply_v2(req, protocol::SignalingMsg{ack}.to_json())
            .value();
    base::Bytes d(transport::kSignalTag.begin(), transport::kSignalTag.end());
    d.insert(d.end(), sealed.begin(), sealed.end());
    ++answers_;  // counted first: the probe may return, and the test look, as soon as it is sent
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len);
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The time-out of 20 ms brings the loop back to the stop flag when no datagram arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      base::Bytes buf(4096);
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // The envelope starts after 4 bytes. This also catches the -1 of a failed receive, which
      // would wrap in the size computed below.
      if (n <= 4) continue;
      auto req = test_support::hub::open_signaling_envelope_v2(
          base::ByteView(buf.data() + 4, static_cast<std::size_t>(n) - 4), identity_);
      if (!req) continue;
      auto msg = protocol::SignalingMsg::from_json(req->plaintext);
      if (!msg || !std::holds_alternative<protocol::HubProbe>(*msg)) continue;
      const std::string nonce = std::get<protocol::HubProbe>(*msg).client_nonce;
      // Stored before any answer is counted, so a test that has seen an answer also sees this
      // verdict.
      nonce_ok_ = nonce.size() == 32 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
      // It has the right length and digits but can never equal the real nonce, because a version 4
      // UUID carries a 4 as its version digit.
      answer(from, from_len, *req, std::string(32, '0'));
      if (answer_right_) answer(from, from_len, *req, nonce);
    }
  }

 public:
  std::atomic<bool> nonce_ok_{false};

 private:
  bool answer_right_;
  crypto::IdentityKeypair identity_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the responder thread counts while the test thread reads.
  std::atomic<int> answers_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HubProbeTest, OnlyAnAckWithOurNonceCounts) {
  for (bool answer_right : {false, true}) {
    FakeHub fake(answer_right);
    ActiveP2pServer server;
    server.name = "fake";
    server.signal_addr = "127.0.0.1:" + std::to_string(fake.port());
    server.server_pubkey_hex = fake.pubkey_hex();
    server.hub_kind = protocol::HubKind::SelfHosted;
    // The right answer ends the probe at once, so its limit only bounds a loaded machine; the
    // wrong one is ignored for the whole limit, which leaves the fake time to send it.
    auto r = probe(server, answer_right ? 20s : 3s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->reachable, answer_right);
    // On a loaded machine the probe may time out before the responder has handled the datagram, so
    // the count is given up to 10 s more.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         fake.answers() == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(r->hub_version.has_value(), answer_right);
    // The probe sends one UDP datagram, which draws the wrong answer and, in the second round, the
    // right one as well.
    EXPECT_EQ(fake.answers(), answer_right ? 2 : 1);
    EXPECT_TRUE(fake.nonce_ok_) << "a UUID v4 as 32 lower-case hex digits";
  }
}

// The resolvers are passed in, so the first two cases need no name lookup. The address has no
// port, so the default one shows up in the expected texts.
TEST_F(HubProbeTest, ResolutionFailuresAndUnsealableKeys) {
  ActiveP2pServer server;
  server.name = "n";
  server.signal_addr = "hub.example.invalid";
  server.hub_kind = protocol::HubKind::BuiltIn;
  auto failing = [](std::string, std::uint16_t) -> Task<ResolveResult> {
    co_return std::unexpected(std::string("no such host"));
  };
  // A lookup that succeeds without any address has an error text of its own.
  auto empty = [](std::string, std::uint16_t) -> Task<ResolveResult> {
    co_return std::vector<transport::UdpEndpoint>{};
  };
  auto r = probe(server, 1s, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "无法解析服务器地址 hub.example.invalid:28416: no such host");
  r = probe(server, 1s, empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "服务器地址 hub.example.invalid:28416 无可用 IP");

  // A built-in hub with a key that cannot seal is an error, not a time-out.
  server.signal_addr = "127.0.0.1:9";
  // The built-in kind is what makes this an error: a self-hosted hub with such a key would be
  // probed with version 1 and skip the trial seal.
  server.server_pubkey_hex = "not-a-key";
  r = probe(server, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Crypto);
}

TEST(HubProbeResultJson, MembersInOrderAndAbsentOnesLeftOut) {
  HubProbeResult r;
  r.reachable = true;
  // A float holds 12.5 exactly, so the expected text needs no rounding.
  r.rtt_ms = 12.5F;
  r.signal_addr = "hub:28416";
  r.hub_version = "1.2";
  r.hub_mode = "public";
  r.relay_rate_mbps = 100;
  r.supports_ws443 = true;
  r.server_time_unix = 1700000000;
  // The region and the error are unset and therefore absent, whereas requires_access_key is
  // written although it is false.
  EXPECT_EQ(protocol::json::write(r),
            "{\"reachable\":true,\"rtt_ms\":12.5,\"signal_addr\":\"hub:28416\",\"hub_version\":"
            "\"1.2\",\"hub_mode\":\"public\",\"relay_rate_mbps\":100,\"supports_ws443\":true,"
            "\"requires_access_key\":false,\"server_time_unix\":1700000000}");
}

}  // namespace
}  // namespace tarnwick::engine::p2p
