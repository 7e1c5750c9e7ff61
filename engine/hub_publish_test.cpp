// Registration at the hub: engines in test mode publishing to the local test hub, the
// publisher's pacing, revokes, the signalling receiver and the graceful shutdown.
#include "engine/hub_publish.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

#include "base/unique_fd.hpp"
#include "crypto/unattended.hpp"
#include "engine/engine.hpp"
#include "engine/testing.hpp"
#include "tests/support/test_hub.hpp"

namespace tarnwick::engine {
namespace {

using ::testing::HasSubstr;
using test_support::HubRequest;
using test_support::TestHub;
using namespace std::chrono_literals;

TEST(PublishPacing, IntervalsGrowWhileUnansweredAndResetAfterAnAck) {
  live::PublishPacing p;
  live::pace_after_publish_now(p, true);  // the registration kick
  EXPECT_EQ(p.step, 0u);
  // Timer attempts that return true without any acknowledgement: 25 -> 50 -> 100 -> 300 -> 300.
  for (std::size_t want : {1u, 2u, 3u, 3u}) {
    live::pace_after_timer(p, true, false);
    EXPECT_EQ(p.step, want);
  }
  live::pace_after_timer(p, true, true);  // the hub had acknowledged
  EXPECT_EQ(p.step, 0u);
  live::pace_after_timer(p, false, true);  // a failed attempt grows whatever came before
  EXPECT_EQ(p.step, 1u);
  live::pace_after_publish_now(p, false);
  EXPECT_EQ(p.step, 1u);

  live::PublishPacing fresh;  // the first timer attempt of a new hub keeps the period
  live::pace_after_timer(fresh, true, false);
  EXPECT_EQ(fresh.step, 0u);
  EXPECT_TRUE(fresh.attempted);
}

TEST(PublishMessages, TemporaryTtlStaysWithinItsBounds) {
  EXPECT_EQ(live::temp_slot_ttl(10s), 30u);
  EXPECT_EQ(live::temp_slot_ttl(-5s), 30u);
  EXPECT_EQ(live::temp_slot_ttl(600s), 600u);
  EXPECT_EQ(live::temp_slot_ttl(599s), 599u);
  EXPECT_EQ(live::temp_slot_ttl(599'001ms), 600u);
  EXPECT_EQ(live::temp_slot_ttl(5000s), 600u);
}

class HubPublishTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto hub = TestHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
  }
  void TearDown() override {
    EngineTest::TearDown();
    hub_.reset();
  }

  static std::string tag_of(const RwLock<std::optional<PublishedCodeSlot>>& slot) {
    return slot.read([](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
    });
  }
  std::vector<HubRequest> requests(std::string_view kind, std::string_view tag = {}) const {
    std::vector<HubRequest> out;
    for (auto& r : hub_->received_requests()) {
      if (r.kind == kind && (tag.empty() || r.lookup_tag_hex == tag)) out.push_back(r);
    }
    return out;
  }
  bool hub_holds(const std::string& tag, bool held = true, std::chrono::milliseconds limit = 5s) {
    return hub_->wait_until([&](const TestHub& h) { return h.slot(tag).has_value() == held; },
                            limit);
  }
  void enable_unattended(LiveRemoteEngine& e) {
    e.set_auth_mode(protocol::AuthMode::TempOrPermanent);
    e.unattended_secret.set(crypto::unattended::generate_unattended_passcode());
    e.unattended_enabled.store(true);
    e.publish_notify.notify_one();
  }

  std::unique_ptr<TestHub> hub_;
};

TEST_F(HubPublishTest, PublishesTheWantedSlotsAndRevokesTheOthers) {
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  const std::string temp_tag = tag_of(engine->temp_slot);
  ASSERT_FALSE(temp_tag.empty());
  ASSERT_TRUE(hub_holds(temp_tag));
  const auto first = requests("publish_code_slot", temp_tag).front();
  EXPECT_EQ(first.ttl_secs, 600u);
  EXPECT_FALSE(first.reusable);
  EXPECT_EQ(first.version, 2);
  EXPECT_FALSE(first.via_tcp);
  EXPECT_NEAR(first.timestamp_unix, hub_->hub_time_unix(), 5);
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) {
    const auto st = engine->p2p_server_status();
    return st.connected && st.code_published;
  }));
  const auto st = engine->p2p_server_status();
  EXPECT_GT(st.code_expires_in_secs, 590u);
  EXPECT_EQ(st.reflexive_addr, std::optional<std::string>(
                                   "127.0.0.1:" + std::to_string(engine->bound_port)));
  EXPECT_EQ(st.last_error, std::nullopt);
  // No unattended slot while unattended access is off.
  EXPECT_TRUE(requests("publish_code_slot").size() == requests("publish_code_slot", temp_tag).size());

  enable_unattended(*engine);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return !tag_of(engine->unattended_slot).empty(); }));
  const std::string unattended_tag = tag_of(engine->unattended_slot);
  ASSERT_TRUE(hub_holds(unattended_tag));
  const auto reusable = requests("publish_code_slot", unattended_tag).front();
  EXPECT_EQ(reusable.ttl_secs, 180u);
  EXPECT_TRUE(reusable.reusable);
  EXPECT_TRUE(hub_->slot(unattended_tag)->reusable);
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return engine->status().unattended_slot_online; }));

  // Assist off: the temporary slot is taken off the hub, the unattended one stays.
  engine->set_assist_enabled(false);
  EXPECT_TRUE(hub_holds(temp_tag, false));
  EXPECT_FALSE(requests("revoke_code_slot", temp_tag).empty());
  EXPECT_TRUE(hub_->slot(unattended_tag).has_value());
  EXPECT_TRUE(tag_of(engine->temp_slot).empty());
  EXPECT_FALSE(engine->p2p_server_status().code_published);
}

TEST_F(HubPublishTest, AnAgeingTemporarySlotIsPublishedShortThenRotated) {
  auto clock = std::make_shared<ManualClock>();
  auto e = env();
  e.clock = clock;
  e.timings = short_hub_timings();
  auto engine = start_on_hub(*hub_, std::move(e));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  const std::string tag = tag_of(engine->temp_slot);
  const std::string code = engine->status().temp_code;

  // 590 s later (the Unix clock kept in step with the hub's): 10 s left, published with 30.
  const auto step = [&](std::chrono::seconds d) {
    clock->advance(d);
    clock->shift_unix(-d.count());
  };
  (void)run(engine->hub_op_lock->lock());  // the first attempt is over
  step(590s);
  const std::size_t before = requests("publish_code_slot", tag).size();
  engine->publish_notify.notify_one();
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return requests("publish_code_slot", tag).size() > before; }));
  EXPECT_EQ(requests("publish_code_slot", tag).back().ttl_secs, 30u);
  EXPECT_EQ(tag_of(engine->temp_slot), tag);

  // Expired: a new code, a new slot, the old one revoked.
  step(11s);
  engine->publish_notify.notify_one();
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) {
    const auto now_tag = tag_of(engine->temp_slot);
    return !now_tag.empty() && now_tag != tag && !requests("publish_code_slot", now_tag).empty();
  }));
  EXPECT_NE(engine->status().temp_code, code);
  EXPECT_EQ(requests("publish_code_slot", tag_of(engine->temp_slot)).front().ttl_secs, 600u);
  EXPECT_TRUE(hub_holds(tag, false));
}

// Attempt starts at the hub: a silent self-hosted hub gets two version-2 passes and one
// version-1 pass per attempt, so every attempt opens with a version-2 request after a version-1.
std::vector<std::chrono::steady_clock::time_point> attempt_starts(
    const std::vector<HubRequest>& publishes) {
  std::vector<std::chrono::steady_clock::time_point> out;
  std::uint8_t last = 1;
  for (const auto& r : publishes) {
    if (r.version == 2 && last == 1) out.push_back(r.arrival);
    last = r.version;
  }
  return out;
}

TEST_F(HubPublishTest, AnUnansweringHubSlowsThePublisherDownUntilItAnswers) {
  hub_->set_faults({.silent = true});
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  // The kick, then timer attempts 0.3, 0.6 and 1.2 s apart (each attempt's own waits added).
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return attempt_starts(requests("publish_code_slot")).size() >= 4; },
      15s));
  auto starts = attempt_starts(requests("publish_code_slot"));
  const auto gap = [&](std::size_t i) { return starts[i + 1] - starts[i]; };
  EXPECT_GT(gap(1), gap(0) + 150ms);
  EXPECT_GT(gap(2), gap(1) + 300ms);
  const auto by_version = requests("publish_code_slot");
  EXPECT_EQ(by_version[0].version, 2);
  EXPECT_EQ(by_version[1].version, 2);
  EXPECT_EQ(by_version[2].version, 1);
  EXPECT_EQ(engine->p2p_server_status().connected, false);

  // The hub answers again: once an attempt sees it acknowledged, the period is back to 0.3 s.
  hub_->set_faults({});
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return engine->p2p_server_status().connected; }, 15s));
  const std::size_t seen = requests("publish_code_slot").size();
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return requests("publish_code_slot").size() >= seen + 2; }, 15s));
  const auto all = requests("publish_code_slot");
  EXPECT_LT(all[seen + 1].arrival - all[seen].arrival, 1200ms);
}

TEST_F(HubPublishTest, DirectOnlySendsNothing) {
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  const std::string tag = tag_of(engine->temp_slot);
  ASSERT_TRUE(run(engine->set_hub_mode(protocol::HubMode::DirectOnly, std::nullopt)));
  EXPECT_TRUE(hub_holds(tag, false));  // revoked on the way out
  const std::size_t before = hub_->received_requests().size();
  engine->publish_notify.notify_one();
  std::this_thread::sleep_for(800ms);  // more than two publisher periods
  EXPECT_EQ(hub_->received_requests().size(), before);
  EXPECT_FALSE(engine->p2p_server_status().configured);
}

// Maps "hub.test" to the test hub's address; hangs while told to.
struct TestResolver {
  std::shared_ptr<std::atomic<bool>> hang = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint16_t>> port = std::make_shared<std::atomic<std::uint16_t>>(0);

  Resolver resolver() const {
    return [hang = hang, port = port](std::string host, std::uint16_t) -> base::Task<ResolveResult> {
      if (hang->load()) co_await base::sleep_for(30s);
      if (host != "hub.test") co_return std::unexpected(std::string("unknown host"));
      co_return std::vector<UdpEndpoint>{
          UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port->load())};
    };
  }
};

TEST_F(HubPublishTest, ASlowResolverEndsTheAttemptWithTheTimeOutText) {
  TestResolver r;
  r.hang->store(true);
  auto e = env();
  e.timings = short_hub_timings();
  e.resolver = r.resolver();
  const std::string addr = "hub.test:" + std::to_string(hub_->signal_udp().port());
  auto engine = start_on_hub(*hub_, std::move(e), addr);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) {
    return engine->p2p_server_status().last_error ==
           std::optional<std::string>("解析 Grellin 节点 " + addr + " 超时");
  }));
  EXPECT_TRUE(hub_->received_requests().empty());
  EXPECT_FALSE(engine->p2p_server_status().connected);

  // Once names resolve again the host registers under that name.
  r.port->store(hub_->signal_udp().port());
  r.hang->store(false);
  engine->publish_notify.notify_one();
  EXPECT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return engine->p2p_server_status().connected; }, 10s));
}

TEST_F(HubPublishTest, ReceiverHearsOnlyTheHubAndAnswersOnlyRegisteredPunches) {
  auto clock = std::make_shared<ManualClock>();
  auto e = env();
  e.clock = clock;
  e.timings = short_hub_timings();
  hub_->set_faults({.silent = true});
  auto engine = start_on_hub(*hub_, std::move(e));
  ASSERT_TRUE(engine);
  // Wait for the version-1 fall-back: from then on a keyless version-1 envelope would open.
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) {
    for (const auto& r : requests("publish_code_slot")) {
      if (r.version == 1) return true;
    }
    return false;
  }));

  // A plain blocking socket of the test's own, with a receive time-out.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  base::UniqueFd sock(fd);
  struct timeval tv{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(engine->bound_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto send = [&](base::ByteView bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  // A forged acknowledgement from another address, under the key anyone can derive.
  protocol::PublishCodeSlotAck ack;
  ack.ok = true;
  ack.error = "forged";
  auto sealed = crypto::e2ee::seal_signaling_envelope(protocol::SignalingMsg{ack}.to_json(), "");
  ASSERT_TRUE(sealed);
  base::Bytes datagram(transport::kSignalTag.begin(), transport::kSignalTag.end());
  datagram.insert(datagram.end(), sealed->begin(), sealed->end());
  send(datagram);

  // Punch probes: answered with the reply flag while the token is registered and unexpired.
  const std::array<std::uint8_t, 8> token{1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<std::uint8_t, 8> unknown{9, 9, 9, 9, 9, 9, 9, 9};
  engine->seen_punch_nonces->insert(token, clock->now() + 15s);
  // Waits `wait` for the answer (long for the one that must come, short for the ones that must not).
  const auto answer = [&](const std::array<std::uint8_t, 8>& t,
                          std::chrono::microseconds wait) -> std::optional<base::Bytes> {
    struct timeval limit{static_cast<time_t>(wait.count() / 1'000'000),
                         static_cast<suseconds_t>(wait.count() % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send(transport::build_punch_datagram(t, false, 0));
    std::array<std::uint8_t, 64> buf{};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    return base::Bytes(buf.begin(), buf.begin() + n);
  };
  const auto reply = answer(token, 5s);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 13u);
  EXPECT_TRUE(std::equal(transport::kPunchTag.begin(), transport::kPunchTag.end(), reply->begin()));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), reply->begin() + 4));
  EXPECT_NE((*reply)[12], 0);  // the reply flag
  EXPECT_FALSE(answer(unknown, 300ms));
  clock->advance(15s);
  EXPECT_FALSE(answer(token, 300ms));

  const auto st = engine->p2p_server_status();
  EXPECT_FALSE(st.connected);
  EXPECT_NE(st.last_error, std::optional<std::string>("forged"));
}

TEST_F(HubPublishTest, GracefulShutdownTakesBothSlotsOffTheHub) {
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  enable_unattended(*engine);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) {
    return !tag_of(engine->unattended_slot).empty() && h.slots().size() == 2;
  }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_void(engine->shutdown_graceful()));
  EXPECT_TRUE(hub_->wait_until([](const TestHub& h) { return h.slots().empty(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_GE(hub_->counters().revokes, 2u);
}

TEST_F(HubPublishTest, GracefulShutdownGivesUpOnAnUnreachableHubAfterTwoSeconds) {
  TestResolver r;
  auto e = env();
  e.timings = short_hub_timings();
  e.timings.publisher.resolve_limit = 3s;
  e.resolver = r.resolver();
  r.port->store(hub_->signal_udp().port());
  auto engine = start_on_hub(*hub_, std::move(e), "hub.test:" + std::to_string(hub_->signal_udp().port()));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.slots().size() == 1; }));
  // Wait for the publisher to be idle, then make the hub unreachable.
  (void)run(engine->hub_op_lock->lock());
  r.hang->store(true);
  engine->p2p_state.write([](P2pRuntimeState& s) { s.hub_signal_addr.reset(); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_void(engine->shutdown_graceful(), 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(hub_->slots().size(), 1u);  // never told; the hub forgets it when its ttl runs out
  EXPECT_TRUE(engine->list_sessions().empty());
}

}  // namespace
}  // namespace tarnwick::engine
