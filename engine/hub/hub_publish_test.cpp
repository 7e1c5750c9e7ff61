// Registration at the hub: engines in test mode publishing to the local test hub, the
// publisher's pacing, revokes, the signalling receiver and the graceful shutdown.
#include "engine/hub/hub_publish.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <sys/socket.h>

#include <future>
#include <regex>
#include <thread>

#include "base/unique_fd.hpp"
#include "crypto/labels.hpp"
#include "crypto/unattended.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/engine.hpp"
#include "engine/hub/claim.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/sync.hpp"
#include "engine/testing.hpp"
#include "tests/support/hub_crypto.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/relay/tcp_relay.hpp"
#include "transport/relay/tcp_signaling.hpp"
#include "transport/relay/udp_relay.hpp"

namespace tarnwick::engine {
namespace {

using ::testing::HasSubstr;
using test_support::HubRequest;
using test_support::TestHub;
using namespace std::chrono_literals;
namespace asio = boost::asio;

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
    e.credentials().replace_unattended_passcode(crypto::unattended::generate_unattended_passcode());
    e.credentials().set_unattended_enabled(true);
    e.hub_slots().wake_publisher();
  }

  // Waits until the publisher has nothing left to do: the kicks of start-up and of a settings
  // change can queue one more attempt behind the one a test waited for, which would otherwise run
  // under the faults the test sets next. Idle means no attempt holds the hub lock and the hub has
  // heard nothing new for 300 ms.
  void settle_publisher(LiveRemoteEngine& e) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = hub_->received_requests().size();
    while (std::chrono::steady_clock::now() < deadline) {
      (void)run(e.hub_slots().lock_operations());
      std::this_thread::sleep_for(300ms);
      (void)run(e.hub_slots().lock_operations());
      const std::size_t now = hub_->received_requests().size();
      if (now == seen) return;
      seen = now;
    }
    ADD_FAILURE() << "the publisher never went quiet";
  }

  // An engine on `hub_` whose first publish the hub accepted, with its publisher gone quiet.
  std::shared_ptr<LiveRemoteEngine> start_published(LiveEngineEnv e) {
    auto engine = start_on_hub(*hub_, std::move(e));
    if (!engine) return nullptr;
    if (!hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; })) {
      ADD_FAILURE() << "the hub accepted no publish";
      return nullptr;
    }
    settle_publisher(*engine);
    return engine;
  }
  // One publish attempt, started on a strand of the pool (its time limits race on one, as inside
  // the engine); the future tells its result.
  std::future<bool> attempt_in_background(std::shared_ptr<LiveRemoteEngine> engine) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto attempt = [](std::shared_ptr<LiveRemoteEngine> e,
                      std::shared_ptr<std::promise<bool>> out) -> base::Task<void> {
      out->set_value(co_await hub_ops::sync_published_code_slot_once(*e));
    };
    asio::co_spawn(asio::make_strand(pool_), attempt(std::move(engine), done), asio::detached);
    return result;
  }

  // Publisher periods long enough that only the start's kick and the test's own attempts run.
  static EngineTimings quiet_publisher() {
    auto t = short_hub_timings();
    t.publisher.intervals = {60s, 60s, 60s, 60s};
    return t;
  }

  std::unique_ptr<TestHub> hub_;
};

TEST_F(HubPublishTest, PublishesTheWantedSlotsAndRevokesTheOthers) {
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  const std::string temp_tag = tag_of(engine->hub_slots().temp());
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
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return !tag_of(engine->hub_slots().unattended()).empty(); }));
  const std::string unattended_tag = tag_of(engine->hub_slots().unattended());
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
  EXPECT_TRUE(tag_of(engine->hub_slots().temp()).empty());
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
  const std::string tag = tag_of(engine->hub_slots().temp());
  const std::string code = engine->status().temp_code;

  // 590 s later (the Unix clock kept in step with the hub's): 10 s left, published with 30.
  const auto step = [&](std::chrono::seconds d) {
    clock->advance(d);
    clock->shift_unix(-d.count());
  };
  (void)run(engine->hub_slots().lock_operations());  // the first attempt is over
  step(590s);
  const std::size_t before = requests("publish_code_slot", tag).size();
  engine->hub_slots().wake_publisher();
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return requests("publish_code_slot", tag).size() > before; }));
  EXPECT_EQ(requests("publish_code_slot", tag).back().ttl_secs, 30u);
  EXPECT_EQ(tag_of(engine->hub_slots().temp()), tag);

  // Expired: a new code, a new slot, the old one revoked.
  step(11s);
  engine->hub_slots().wake_publisher();
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) {
    const auto now_tag = tag_of(engine->hub_slots().temp());
    return !now_tag.empty() && now_tag != tag && !requests("publish_code_slot", now_tag).empty();
  }));
  EXPECT_NE(engine->status().temp_code, code);
  EXPECT_EQ(requests("publish_code_slot", tag_of(engine->hub_slots().temp())).front().ttl_secs,
            600u);
  EXPECT_TRUE(hub_holds(tag, false));
}

// Attempt starts at the hub: a silent self-hosted hub gets two version-2 passes and one
// version-1 pass over UDP per attempt (then TCP), so every attempt opens with a version-2 UDP
// request after a version-1 one.
std::vector<std::chrono::steady_clock::time_point> attempt_starts(
    const std::vector<HubRequest>& publishes) {
  std::vector<std::chrono::steady_clock::time_point> out;
  std::uint8_t last = 1;
  for (const auto& r : publishes) {
    if (r.via_tcp) continue;
    if (r.version == 2 && last == 1) out.push_back(r.arrival);
    last = r.version;
  }
  return out;
}

TEST_F(HubPublishTest, AnUnansweringHubSlowsThePublisherDownUntilItAnswers) {
  hub_->set_faults({.silent = true});
  // Periods that grow by far more than a loaded machine can stretch an attempt's own waits.
  auto e = env();
  e.timings = short_hub_timings();
  e.timings.publisher.intervals = {300ms, 600ms, 1800ms, 4200ms};
  auto engine = start_on_hub(*hub_, std::move(e));
  ASSERT_TRUE(engine);
  // The kick, then attempts the unanswered periods apart: 0.6, 1.8 and 4.2 s (each attempt's own
  // waits added).
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return attempt_starts(requests("publish_code_slot")).size() >= 4; },
      30s));
  const auto publishes = requests("publish_code_slot");
  const auto starts = attempt_starts(publishes);
  // The pause after attempt i: from its last request to the next attempt's first. It holds the
  // last answer's wait and the period; a loaded machine stretches only the waits, and an
  // attempt's own length (how soon its TCP reads give up) is left out.
  const auto pause = [&](std::size_t i) {
    std::chrono::steady_clock::time_point last{};
    for (const auto& r : publishes) {
      if (r.arrival < starts[i + 1]) last = std::max(last, r.arrival);
    }
    return starts[i + 1] - last;
  };
  EXPECT_GE(pause(0), 600ms);
  EXPECT_GE(pause(1), 1800ms);
  EXPECT_GE(pause(2), 4200ms);
  EXPECT_GT(pause(2), pause(0) + 1800ms);
  const auto by_version = requests("publish_code_slot");
  EXPECT_EQ(by_version[0].version, 2);
  EXPECT_EQ(by_version[1].version, 2);
  EXPECT_EQ(by_version[2].version, 1);
  EXPECT_EQ(engine->p2p_server_status().connected, false);
  // The status says why, in words, once an attempt has gone unanswered over TCP too.
  const std::regex silent_text("hub did not answer over UDP or TCP within [0-9]+ s");
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) {
        const auto error = engine->p2p_server_status().last_error;
        return error && std::regex_match(*error, silent_text);
      },
      15s))
      << engine->p2p_server_status().last_error.value_or("-");

  // The hub answers again: once an attempt sees it acknowledged, the period is back to 0.3 s.
  hub_->set_faults({});
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return engine->p2p_server_status().connected; }, 15s));
  EXPECT_EQ(engine->p2p_server_status().last_error, std::nullopt);
  const std::size_t seen = requests("publish_code_slot").size();
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return requests("publish_code_slot").size() >= seen + 2; }, 15s));
  const auto all = requests("publish_code_slot");
  // 0.3 s again, with a margin of 10 times, rather than the 4.2 s the slowed publisher was at.
  EXPECT_LT(all[seen + 1].arrival - all[seen].arrival, 3s);
}

TEST_F(HubPublishTest, DirectOnlySendsNothing) {
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  const std::string tag = tag_of(engine->hub_slots().temp());
  ASSERT_TRUE(run(engine->set_hub_mode(protocol::HubMode::DirectOnly, std::nullopt)));
  EXPECT_TRUE(hub_holds(tag, false));  // revoked on the way out
  // The revoke's TCP copies may reach the hub after the switch returned; they are the way out,
  // not traffic of the direct-only mode, so only the other requests count.
  const auto not_revokes = [&] {
    std::size_t n = 0;
    for (const auto& r : hub_->received_requests()) n += r.kind != "revoke_code_slot" ? 1 : 0;
    return n;
  };
  (void)run(engine->hub_slots().lock_operations());  // an attempt under way at the switch is over
  const std::size_t before = not_revokes();
  engine->hub_slots().wake_publisher();
  std::this_thread::sleep_for(800ms);  // more than two publisher periods
  EXPECT_EQ(not_revokes(), before);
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
  engine->hub_slots().wake_publisher();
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
  engine->hub().punch_tokens()->insert(token, clock->now() + 15s);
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
    return !tag_of(engine->hub_slots().unattended()).empty() && h.slots().size() == 2;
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
  // A hung resolution would hold a shutdown that did not give up for its whole limit: far
  // beyond the two seconds, so a loaded machine cannot blur the two.
  e.timings.publisher.resolve_limit = 25s;
  e.resolver = r.resolver();
  r.port->store(hub_->signal_udp().port());
  auto engine = start_on_hub(*hub_, std::move(e), "hub.test:" + std::to_string(hub_->signal_udp().port()));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.slots().size() == 1; }));
  // Wait for the publisher to be idle, then make the hub unreachable.
  (void)run(engine->hub_slots().lock_operations());
  r.hang->store(true);
  engine->hub().signalling().write([](P2pRuntimeState& s) { s.hub_signal_addr.reset(); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_void(engine->shutdown_graceful(), 90s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(hub_->slots().size(), 1u);  // never told; the hub forgets it when its ttl runs out
  EXPECT_TRUE(engine->list_sessions().empty());
}


// ---- over TCP, challenges and clock skew ----

// Publish requests of `tag` over TCP, from position `from` of the hub's log on.
std::vector<HubRequest> tcp_publishes(const TestHub& hub, const std::string& tag,
                                      std::size_t from = 0) {
  std::vector<HubRequest> out;
  const auto all = hub.received_requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.kind == "publish_code_slot" && r.via_tcp && (tag.empty() || r.lookup_tag_hex == tag)) {
      out.push_back(r);
    }
  }
  return out;
}


TEST_F(HubPublishTest, BlockedUdpFallsBackToTcpAndKeepsTheConnectionUntilUdpAnswers) {
  hub_->set_faults({.drop_udp = true});
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  // Start-up, the address gathering and three unanswered UDP passes come first: on a loaded
  // machine that takes longer than the default wait.
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub& h) {
        const std::string tag = tag_of(engine->hub_slots().temp());
        return !tag.empty() && h.slot(tag) && h.slot(tag)->via_tcp;
      },
      30s));
  const std::string tag = tag_of(engine->hub_slots().temp());
  // Two version-2 passes and one version-1 pass over UDP, then version 2 over TCP.
  const auto sent = requests("publish_code_slot", tag);
  ASSERT_GE(sent.size(), 4u);
  const std::vector<std::pair<bool, int>> want{{false, 2}, {false, 2}, {false, 1}, {true, 2}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].via_tcp, want[i].first) << i;
    EXPECT_EQ(sent[i].version, want[i].second) << i;
  }
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return engine->p2p_server_status().connected; }));
  EXPECT_TRUE(engine->hub().tcp_listener_running());
  EXPECT_GE(hub_->tcp_signal_connections(), 1u);

  // UDP answers again: the next attempt stops the listener, which closes the connection.
  hub_->set_faults({});
  EXPECT_TRUE(hub_->wait_until(
      [&](const TestHub& h) {
        return h.tcp_signal_connections() == 0 && !engine->hub().tcp_listener_running();
      },
      10s));
  EXPECT_TRUE(engine->p2p_server_status().connected);
}

TEST_F(HubPublishTest, AVersion1HubOverTcpIsMarkedAndAddressedInVersion1FromThenOn) {
  hub_.reset();
  auto hub = TestHub::start({.access_key = "hub-access-key",
                             .faults = {.drop_udp = true, .v1_only = true}});
  ASSERT_TRUE(hub) << hub.error();
  hub_ = std::move(*hub);
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) {
    const std::string tag = tag_of(engine->hub_slots().temp());
    return !tag.empty() && h.slot(tag) && h.slot(tag)->via_tcp && h.slot(tag)->envelope_version == 1;
  }));
  EXPECT_THAT(log_text(), HasSubstr("host TCP 28416 v2 signaling failed"));
  EXPECT_THAT(log_text(), HasSubstr("falling back to 0x01"));
  const std::string tag = tag_of(engine->hub_slots().temp());
  // The version-2 TCP try (which such a hub cannot open), then version 1.
  const auto first = tcp_publishes(*hub_, tag);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].version, 1);
  EXPECT_EQ(hub_->counters().envelopes_rejected, 1u);  // the version-2 TCP try
  // The mark is set when the engine reads the reply, just after the hub stored the slot.
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) {
    return engine->hub().signalling().read([&](const P2pRuntimeState& s) {
      return s.should_prefer_legacy_v1(*s.hub_signal_addr, *engine->hub().active().get(),
                                       engine->steady_now());
    });
  }));

  // The next attempt speaks version 1 only, over UDP and TCP.
  (void)run(engine->hub_slots().lock_operations());
  const std::size_t mark = hub_->received_requests().size();
  const auto rejected = hub_->counters().envelopes_rejected;
  engine->hub_slots().wake_publisher();
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return !tcp_publishes(*hub_, tag, mark).empty(); }));
  EXPECT_EQ(hub_->counters().envelopes_rejected, rejected);
  const auto all = hub_->received_requests();
  EXPECT_FALSE(all[mark].via_tcp);  // UDP first, in version 1
  for (std::size_t i = mark; i < all.size(); ++i) EXPECT_EQ(all[i].version, 1) << i;
}

// Over UDP (false) and over TCP (true).
class HubTransportTest : public HubPublishTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Both, HubTransportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

TEST_P(HubTransportTest, AHubClockAheadIsCalibratedAndTheNextPublishAccepted) {
  const bool tcp = GetParam();
  hub_.reset();
  auto hub = TestHub::start(
      {.max_clock_skew_secs = 10, .faults = {.drop_udp = tcp, .clock_skew_secs = 20}});
  ASSERT_TRUE(hub) << hub.error();
  hub_ = std::move(*hub);
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  // Both clocks count whole seconds: a second that turns between the hub's reading and the
  // engine's makes the offset one less.
  EXPECT_NEAR(engine->hub().clock_offset_secs(), 20, 1);
  EXPECT_GE(hub_->counters().publishes_refused, 1u);
  const auto sent = requests("publish_code_slot", tag_of(engine->hub_slots().temp()));
  const auto refused = std::find_if(sent.begin(), sent.end(), [&](const HubRequest& r) {
    return r.via_tcp == tcp && std::llabs(r.timestamp_unix - hub_->hub_time_unix()) > 10;
  });
  ASSERT_NE(refused, sent.end());
  const auto accepted = std::find_if(refused, sent.end(), [&](const HubRequest& r) {
    return std::llabs(r.timestamp_unix - hub_->hub_time_unix()) <= 3;
  });
  ASSERT_NE(accepted, sent.end());
  EXPECT_EQ(accepted->via_tcp, tcp);
  // Over TCP the entry is sent again at once, on the same connection: the next publish of the
  // tag (a later attempt would first try UDP again).
  if (tcp) {
    EXPECT_EQ(accepted, refused + 1);
    EXPECT_EQ(accepted->tcp_conn, refused->tcp_conn);
  }
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return engine->p2p_server_status().connected; }));
}

TEST_F(HubPublishTest, OverTcpAClockSkewRefusalIsResentOnceThenTheEntryIsFinished) {
  hub_->set_faults({.drop_udp = true});
  auto e = env();
  e.timings = quiet_publisher();
  auto engine = start_on_hub(*hub_, std::move(e));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  settle_publisher(*engine);
  const std::string tag = tag_of(engine->hub_slots().temp());
  // The hub keeps saying clock_skew with its own (unchanged) time: one resend, then done.
  hub_->set_faults({.drop_udp = true, .refuse_next = {"clock_skew", "clock_skew", "clock_skew"}});
  const std::size_t mark = hub_->received_requests().size();
  const auto ok = run(hub_ops::sync_published_code_slot_once(*engine));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(tcp_publishes(*hub_, tag, mark).size(), 2u);
  EXPECT_EQ(hub_->faults().refuse_next.size(), 1u);
  EXPECT_EQ(engine->p2p_server_status().last_error, std::optional<std::string>("clock_skew"));
  EXPECT_EQ(engine->hub().clock_offset_secs(), 0);

  // The hub 20 s ahead: the first refusal moves the offset and earns the resend, which is the
  // entry's one skew resend too; refused again with the offset unchanged, the entry is done.
  hub_->set_faults({.drop_udp = true,
                    .clock_skew_secs = 20,
                    .refuse_next = {"clock_skew", "clock_skew", "clock_skew"}});
  const std::size_t mark2 = hub_->received_requests().size();
  const auto ok2 = run(hub_ops::sync_published_code_slot_once(*engine));
  ASSERT_TRUE(ok2);
  EXPECT_TRUE(*ok2);
  EXPECT_EQ(tcp_publishes(*hub_, tag, mark2).size(), 2u);
  EXPECT_EQ(hub_->faults().refuse_next.size(), 1u);
  EXPECT_NEAR(engine->hub().clock_offset_secs(), 20, 1);
}

// Both slots published over UDP, the hub answering only one of them: the other is sent again in
// the attempt's second pass, not left for the next round 25 s later, whether the hub lost its
// publish or refused it for a clock skew it did not measure again (the offset stays).
// A pass waits 1.5 s here rather than 350 ms: on a busy machine an answer on loopback can take
// longer than 350 ms, and a pass that ends before both are heard sends a third time or falls back
// to TCP, which is right for the product and not what this test looks at. A pass ends as soon as
// every slot it sent is answered, so only the passes with a lost publish wait it out.
TEST_F(HubPublishTest, OverUdpEachSlotIsSentAgainUntilItsOwnAck) {
  struct Case {
    const char* name;
    test_support::HubFaults faults;
  };
  const std::vector<Case> cases = {
      {"the temporary slot's publish lost", {.drop_temp_publishes = 1}},
      {"the temporary slot refused for clock skew", {.refuse_next = {"clock_skew"}}},
      {"the unattended slot's publish lost", {.drop_reusable_publishes = 1}},
  };
  auto e = env();
  e.timings = quiet_publisher();
  const auto pass_wait = e.timings.publisher.v2_pass_wait = 1500ms;
  auto engine = start_published(std::move(e));
  ASSERT_TRUE(engine);
  enable_unattended(*engine);
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return engine->status().unattended_slot_online; }));
  settle_publisher(*engine);
  const std::string temp_tag = tag_of(engine->hub_slots().temp());
  const std::string unattended_tag = tag_of(engine->hub_slots().unattended());
  const auto udp_publishes = [&](const std::string& tag, std::size_t from) {
    std::size_t n = 0;
    const auto all = hub_->received_requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      n += all[i].kind == "publish_code_slot" && !all[i].via_tcp && all[i].lookup_tag_hex == tag;
    }
    return n;
  };
  const auto answers = [&](bool reusable) {
    return engine->hub_slots().of(reusable).read(
        [&](const std::optional<PublishedCodeSlot>& s) { return s ? s->answers : 0; });
  };
  const auto acked_since = [&](bool reusable, std::uint64_t since) {
    return engine->hub_slots().of(reusable).read([&](const std::optional<PublishedCodeSlot>& s) {
      return s && s->acknowledged && s->answers > since;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->set_faults(c.faults);
    const std::size_t mark = hub_->received_requests().size();
    const std::uint64_t temp_before = answers(false), unattended_before = answers(true);
    const auto ok = run(hub_ops::sync_published_code_slot_once(*engine));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    const bool temp_faulted = c.faults.drop_reusable_publishes == 0;
    // The other slot goes once, or twice when its ack is late (past the pass's wait).
    const std::size_t faulted = udp_publishes(temp_faulted ? temp_tag : unattended_tag, mark);
    const std::size_t other = udp_publishes(temp_faulted ? unattended_tag : temp_tag, mark);
    EXPECT_EQ(faulted, 2u);
    EXPECT_GE(other, 1u);
    EXPECT_LE(other, 2u);
    // The attempt ends once the hub is heard; an answer to the second pass may land after it.
    EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return acked_since(false, temp_before); }));
    EXPECT_TRUE(
        hub_->wait_until([&](const TestHub&) { return acked_since(true, unattended_before); }));
    EXPECT_TRUE(tcp_publishes(*hub_, {}, mark).empty());
    EXPECT_EQ(engine->hub().clock_offset_secs(), 0);
  }

  // The publisher itself, woken: the temporary slot whose publish the hub lost is published
  // again when the pass's wait for it ends (and acked), not in the next round a minute later.
  hub_->set_faults({.drop_temp_publishes = 1});
  const std::size_t mark = hub_->received_requests().size();
  const std::uint64_t woken = answers(false);
  engine->hub_slots().wake_publisher();
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return acked_since(false, woken); }));
  EXPECT_EQ(hub_->faults().drop_temp_publishes, 0u);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const auto all = hub_->received_requests();
  for (std::size_t i = mark; i < all.size(); ++i) {
    if (all[i].kind == "publish_code_slot" && all[i].lookup_tag_hex == temp_tag) {
      arrivals.push_back(all[i].arrival);
    }
  }
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_LT(arrivals[1] - arrivals[0], pass_wait + 10s);
}

// A viewer uses the temporary code up while the attempt waits for UDP answers that never come:
// the TCP fall-back does not put the used slot back at the hub.
TEST_F(HubPublishTest, OverTcpATemporarySlotUsedUpDuringTheAttemptIsNotSent) {
  auto e = env();
  e.timings = quiet_publisher();
  // A long first UDP wait: the window in which the test uses the code up (10x any reaction).
  e.timings.publisher.v2_pass_wait = 3s;
  auto engine = start_published(std::move(e));
  ASSERT_TRUE(engine);
  const std::string tag = tag_of(engine->hub_slots().temp());
  ASSERT_FALSE(tag.empty());
  hub_->set_faults({.drop_udp = true});
  const std::size_t mark = hub_->received_requests().size();
  auto result = attempt_in_background(engine);
  // The first UDP pass went out: the entries are built; now a viewer's claim takes the slot.
  ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) {
    const auto all = h.received_requests();
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].kind == "publish_code_slot" && all[i].lookup_tag_hex == tag) return true;
    }
    return false;
  }));
  auto used = engine->hub_slots().temp().replace(std::nullopt);
  ASSERT_TRUE(used);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(tcp_publishes(*hub_, tag, mark).empty());
}

// The temporary code changes (a viewer used it up, or the owner rotated it) while the attempt
// waits for the hub's answer over TCP, which the hub holds until then. The challenge in that
// answer calls for a resend: it must not carry the old code's slot, and that slot admits nobody
// while it waits for the next attempt to replace it.
TEST_F(HubPublishTest, ASlotWhoseCodeChangedDuringAnAttemptsWaitIsNotSentAgain) {
  auto e = env();
  e.timings = quiet_publisher();
  // The hub holds its answer for as long as the test takes to act: a limit no machine reaches.
  e.timings.hub_signal.tcp_read_v2_limit = 60s;
  auto engine = start_published(std::move(e));
  ASSERT_TRUE(engine);
  const std::string tag = tag_of(engine->hub_slots().temp());
  ASSERT_FALSE(tag.empty());

  hub_->set_faults({.drop_udp = true, .hold_tcp_answers = true, .challenge_rounds = 1});
  const std::size_t mark = hub_->received_requests().size();
  auto result = attempt_in_background(engine);
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub& h) { return tcp_publishes(h, tag, mark).size() == 1; }));
  (void)engine->rotate_temp_code();
  hub_->set_faults({.drop_udp = true});
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(tcp_publishes(*hub_, tag, mark).size(), 1u);
  EXPECT_EQ(engine->hub_slots().current_temp(tag, engine->credentials().changes_seen()), nullptr);

  // The change woke the publisher: the new code's slot replaces the old one at the hub.
  EXPECT_TRUE(hub_holds(tag, false));
  EXPECT_TRUE(hub_->wait_until([&](const TestHub& h) {
    const std::string now = tag_of(engine->hub_slots().temp());
    return !now.empty() && now != tag && h.slot(now).has_value();
  }));
}

TEST_P(HubTransportTest, AnEightBitChallengeIsSolvedAndThePublishRepeated) {
  const bool tcp = GetParam();
  hub_->set_faults({.drop_udp = tcp, .challenge_bits = 8});
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
  EXPECT_GE(hub_->counters().challenges_sent, 1u);
  const std::string tag = tag_of(engine->hub_slots().temp());
  EXPECT_EQ(hub_->slot(tag)->via_tcp, tcp);
  const auto stored = engine->hub().signalling().read([&](const P2pRuntimeState& s) {
    return s.get_challenge_cookie_and_pow(*s.hub_signal_addr, engine->steady_now());
  });
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->second);
  if (tcp) {
    // Challenged and answered within the one TCP exchange: no UDP pass of a later attempt
    // between the two, and the same connection.
    const auto sent = requests("publish_code_slot", tag);
    const auto first =
        std::find_if(sent.begin(), sent.end(), [](const HubRequest& r) { return r.via_tcp; });
    ASSERT_NE(first, sent.end());
    ASSERT_NE(first + 1, sent.end());
    EXPECT_TRUE(first[1].via_tcp);
    EXPECT_EQ(first[1].tcp_conn, first[0].tcp_conn);
  }
}

TEST_P(HubTransportTest, TooHardChallengesAreRefusedUnsolved) {
  const bool tcp = GetParam();
  hub_->set_faults({.drop_udp = tcp, .challenge_bits = 25});
  auto engine = start_on_hub(*hub_);
  ASSERT_TRUE(engine);
  const std::string want(tcp ? live::kPowPublishFailedText : live::kPowTooHardText);
  EXPECT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return engine->p2p_server_status().last_error == want; }));
  EXPECT_FALSE(engine->hub().signalling().read(
      [](const P2pRuntimeState& s) { return s.in_flight_host_pow.has_value(); }));
  EXPECT_EQ(hub_->counters().publishes_accepted, 0u);
  EXPECT_THAT(log_text(), HasSubstr("micro-PoW challenge difficulty: 25 bits"));
}

TEST_F(HubPublishTest, OverTcpAnUnfinishedEntryEndsTheAttemptAndLeavesTheNextUnsent) {
  hub_->set_faults({.drop_udp = true});
  auto e = env();
  e.timings = quiet_publisher();
  auto engine = start_on_hub(*hub_, std::move(e));
  ASSERT_TRUE(engine);
  enable_unattended(*engine);
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.slots().size() == 2; }));
  settle_publisher(*engine);
  const std::string temp = tag_of(engine->hub_slots().temp());
  const std::string unattended = tag_of(engine->hub_slots().unattended());

  struct Case {
    const char* name;
    test_support::HubFaults faults;
    std::size_t temp_sends;  // over TCP
  };
  const Case cases[] = {
      // A third challenge for the same entry.
      {"challenges without end", {.drop_udp = true, .challenge_rounds = 3}, 3},
      // Half a reply frame: the version-2 exchange goes on in version 1, which fails the same way.
      {"closed mid-frame", {.drop_udp = true, .close_mid_frame = true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->set_faults(c.faults);
    const std::size_t mark = hub_->received_requests().size();
    const auto ok = run(hub_ops::sync_published_code_slot_once(*engine));
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
    EXPECT_EQ(tcp_publishes(*hub_, temp, mark).size(), c.temp_sends);
    EXPECT_TRUE(tcp_publishes(*hub_, unattended, mark).empty());
  }
  // A hub that cannot be reached over TCP at all: the attempt still counts as done.
  hub_->set_faults({.drop_udp = true});
  hub_->stop();
  const auto ok = run(hub_ops::sync_published_code_slot_once(*engine));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_THAT(log_text(), HasSubstr("host TCP 28416 signaling fallback connect to"));
}

// ---- the handler, called directly ----

class HubHandlerTest : public HubPublishTest {
 protected:
  void SetUp() override {
    HubPublishTest::SetUp();
    clock_ = std::make_shared<ManualClock>();
    auto e = env();
    e.clock = clock_;
    e.timings = quiet_publisher();
    engine_ = start_on_hub(*hub_, std::move(e));
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
    (void)run(engine_->hub_slots().lock_operations());
    hub_addr_ = *engine_->hub().signalling().read([](const P2pRuntimeState& s) { return s.hub_signal_addr; });
  }
  void challenge(std::string cookie, std::optional<std::uint8_t> bits, bool via_tcp = false,
                 std::optional<UdpEndpoint> from = std::nullopt) {
    const protocol::SignalingMsg msg{protocol::ChallengeRequired{std::move(cookie), 60, bits}};
    hub_ops::handle_inbound_signaling_msg(*engine_, msg, from.value_or(hub_addr_), hub_addr_,
                                          via_tcp, true);
  }
  P2pRuntimeState state() const { return engine_->hub().signalling().get(); }
  std::size_t publishes() const { return requests("publish_code_slot").size(); }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<LiveRemoteEngine> engine_;
  UdpEndpoint hub_addr_;
};

TEST_F(HubHandlerTest, OneSolvePerChallengeWhileItRuns) {
  challenge("c0ffee", 24);
  const auto first = state().in_flight_host_pow;
  ASSERT_TRUE(first);
  challenge("  c0ffee ", 24);  // the same challenge, cookie trimmed
  const auto again = state().in_flight_host_pow;
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cancel, first->cancel);
  EXPECT_FALSE(first->cancel->load());
  // Another challenge cancels the running solve and takes its place.
  challenge("beef", 24);
  EXPECT_TRUE(first->cancel->load());
  EXPECT_EQ(state().in_flight_host_pow->challenge_cookie, "beef");
  // A blank cookie changes nothing.
  challenge("   ", 24);
  EXPECT_EQ(state().in_flight_host_pow->challenge_cookie, "beef");
}

TEST_F(HubHandlerTest, SolvedChallengesAreKeptOnlyForTheHubStillInUse) {
  const auto solved = [&] {
    return hub_->wait_until([&](const TestHub&) { return !state().in_flight_host_pow; });
  };
  const UdpEndpoint elsewhere(boost::asio::ip::make_address("127.0.0.2"), hub_addr_.port());
  challenge("aa11", 8, false, elsewhere);  // from a hub we have since left
  ASSERT_TRUE(solved());
  EXPECT_FALSE(state().get_challenge_cookie(elsewhere, clock_->now()));
  EXPECT_FALSE(state().get_challenge_cookie(hub_addr_, clock_->now()));
  EXPECT_EQ(state().republish_triggers, 0);

  const std::size_t before = publishes();
  challenge("bb22", 8);
  ASSERT_TRUE(solved());
  const auto s = state();
  const auto stored = s.get_challenge_cookie_and_pow(hub_addr_, clock_->now());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, "bb22");
  ASSERT_TRUE(stored->second);
  EXPECT_TRUE(test_support::hub::verify_micro_pow(base::as_bytes(stored->first), 8, *stored->second));
  EXPECT_EQ(s.last_error, std::nullopt);
  // The answer wakes the publisher.
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return publishes() > before; }));
}

TEST_F(HubHandlerTest, ChallengesWakeThePublisherAtMostTwicePerPeriod) {
  hub_->set_faults({.silent = true});  // no acknowledgement resets the count
  // Over TCP the rule counts, but never wakes the publisher.
  const std::size_t quiet = publishes();
  challenge("t1", std::nullopt, true);
  EXPECT_EQ(state().republish_triggers, 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(publishes(), quiet);

  // Three challenges in one period: two wake-ups.
  engine_->hub().signalling().write([](P2pRuntimeState& st) { st.republish_triggers = 0; });
  challenge("c1", std::nullopt);
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return publishes() > quiet; }));
  challenge("c2", 0);
  challenge("c3", std::nullopt);
  auto s = state();
  EXPECT_EQ(s.republish_triggers, 2);
  EXPECT_EQ(s.last_challenge->cookie, "c2");
  EXPECT_EQ(s.get_challenge_cookie(hub_addr_, clock_->now()), std::optional<std::string>("c3"));

  // The same challenge again is due only once 500 ms have passed.
  engine_->hub().signalling().write([](P2pRuntimeState& st) { st.republish_triggers = 0; });
  challenge("c2", 0);
  EXPECT_EQ(state().republish_triggers, 0);
  clock_->advance(500ms);
  challenge("c2", 0);
  EXPECT_EQ(state().republish_triggers, 1);
}

TEST_F(HubHandlerTest, ARefusedAckAfterCalibrationShowsTheReRegistrationText) {
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "over TCP" : "over UDP");
    engine_->hub().set_clock_offset_secs(0);
    (void)run(engine_->hub_slots().lock_operations());
    const std::size_t before = publishes();
    protocol::PublishCodeSlotAck ack;
    ack.ok = false;
    ack.error = "clock_skew";
    ack.server_time_unix = clock_->unix_now() + 100;
    hub_ops::handle_inbound_signaling_msg(*engine_, protocol::SignalingMsg{ack}, hub_addr_,
                                          hub_addr_, tcp, true);
    EXPECT_EQ(engine_->hub().clock_offset_secs(), 100);
    EXPECT_EQ(state().last_error, std::optional<std::string>(live::kRecalibratedText));
    if (tcp) {
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(publishes(), before);
    } else {
      EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return publishes() > before; }));
    }
  }
}

// A scripted hub connection: the listener waits for a frame between slices, never inside one.
TEST_F(HubPublishTest, TheListenerReadsAFrameSplitAcrossSlicesWholeAndEndsOnABrokenStream) {
  hub_.reset();
  auto hub = TestHub::start({.access_key = "hub-access-key"});
  ASSERT_TRUE(hub) << hub.error();
  hub_ = std::move(*hub);
  auto e = env();
  e.timings = quiet_publisher();
  e.timings.hub_signal.listener_slice = 100ms;
  auto engine = start_on_hub(*hub_, std::move(e));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return engine->p2p_server_status().connected; }));
  (void)run(
      engine->hub_slots().lock_operations());  // that attempt, hearing UDP, stops any listener

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  base::UniqueFd listener(lfd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const transport::TcpEndpoint ep(boost::asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
  const transport::HubEnvelopeKeys keys{hub_->access_key(), hub_->server_pubkey_hex(), {}};
  auto conn = run(transport::TcpSignalingConn::connect(ep, keys, 2s));
  ASSERT_TRUE(conn && *conn);
  base::UniqueFd peer(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  hub_ops::start_tcp_signal_listener(*engine, std::move(**conn),
                                     UdpEndpoint(ep.address(), ep.port()), true);

  protocol::HubProbeAck probe;
  probe.hub_version = "scripted-1";
  probe.relay_rate_mbps = 7;
  probe.server_time_unix = engine->unix_now();
  auto sealed = crypto::e2ee::seal_signaling_envelope(protocol::SignalingMsg{probe}.to_json(),
                                                      hub_->access_key());
  ASSERT_TRUE(sealed);
  base::BytesBuilder b;
  b.put_be32(static_cast<std::uint32_t>(sealed->size())).append(*sealed);
  const base::Bytes frame = std::move(b).take();
  const std::size_t half = frame.size() / 2;
  ASSERT_EQ(::send(peer.get(), frame.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(350ms);  // more than three slices
  ASSERT_EQ(::send(peer.get(), frame.data() + half, frame.size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - half));
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) {
    return engine->hub().signalling().read([](const P2pRuntimeState& s) {
      return s.hub_version == std::optional<std::string>("scripted-1");
    });
  }));
  EXPECT_EQ(engine->hub().signalling().read([](const P2pRuntimeState& s) { return s.relay_rate_mbps; }),
            std::optional<std::uint64_t>(7));

  // A frame length out of bounds ends the listener, which closes the connection.
  const std::array<std::uint8_t, 4> bad{0x00, 0x01, 0x00, 0x01};  // 65,537
  ASSERT_EQ(::send(peer.get(), bad.data(), bad.size(), MSG_NOSIGNAL), 4);
  struct timeval tv{5, 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::array<std::uint8_t, 16> buf{};
  EXPECT_EQ(::recv(peer.get(), buf.data(), buf.size(), 0), 0);
}


// ---- claims ----

class HubClaimTest : public HubPublishTest {
 protected:
  void SetUp() override {
    HubPublishTest::SetUp();
    auto e = env();
    e.timings = quiet_publisher();
    engine_ = start_on_hub(*hub_, std::move(e));
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
    (void)run(engine_->hub_slots().lock_operations());
    auto viewer = crypto::IdentityKeypair::generate();
    ASSERT_TRUE(viewer);
    viewer_key_ = viewer->public_key_hex();
  }
  // The temporary slot's secrets as a viewer derives them from the code and password it was told.
  crypto::BlindCodeSecrets viewer_secrets() {
    const auto st = engine_->status();
    auto s = crypto::e2ee::derive_blind_code_secrets_with_password(
        st.temp_code, st.temp_password, engine_->hub().active().get()->blind_slot_realm());
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  std::string sealed_bundle(const crypto::BlindCodeSecrets& s, std::string_view pubkey_hex) {
    BlindPeerBundle b;
    b.pubkey_hex = std::string(pubkey_hex);
    b.device_id = "123456789";
    b.hostname = "viewer";
    b.candidates = {protocol::IceCandidate{}};
    b.candidates[0].addr = protocol::SocketAddr::v4({127, 0, 0, 1}, 40000);
    return s.encrypt_signal_bundle(base::as_bytes(protocol::json::write(b))).value();
  }
  // The viewer's claim over TCP; the hub's answer to it.
  std::optional<protocol::SignalingMsg> claim(const crypto::BlindCodeSecrets& s,
                                              std::string bundle) {
    protocol::ClaimCodeSlot m;
    m.lookup_tag_hex = s.lookup_tag_hex();
    m.encrypted_bundle_b64 = std::move(bundle);
    m.timestamp_unix = hub_->hub_time_unix();
    m.slot_auth_sig_hex = s.sign_slot_action(crypto::labels::kSlotActionClaim,
                                             static_cast<std::uint64_t>(m.timestamp_unix),
                                             base::as_bytes(m.encrypted_bundle_b64))
                              .value();
    const transport::HubEnvelopeKeys keys{"", hub_->server_pubkey_hex(), {}};
    auto r = run(transport::tcp_fallback::connect_and_send_signal_v2(
        hub_->signal_tcp(), keys, protocol::SignalingMsg{std::move(m)}, 3s));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::shared_ptr<const PendingPeerCredential> pending() const {
    return engine_->sessions().pending_credential(viewer_key_);
  }
  void matched(const protocol::CodeSlotMatched& m) {
    hub_ops::handle_inbound_signaling_msg(*engine_, protocol::SignalingMsg{m}, hub_addr(),
                                          hub_addr(), false, true);
  }
  UdpEndpoint hub_addr() const {
    return *engine_->hub().signalling().read([](const P2pRuntimeState& s) { return s.hub_signal_addr; });
  }

  std::shared_ptr<LiveRemoteEngine> engine_;
  std::string viewer_key_;
};

// A claim's paths: punching, the standby relay acceptors and a viewer getting in through them.
class ClaimPathTest : public HubClaimTest {
 protected:
  void SetUp() override {
    HubPublishTest::SetUp();  // the host comes later, with the test's timings
  }
  void start_host(const std::function<void(EngineTimings&)>& tweak = {}) {
    auto e = env();
    e.timings = quiet_publisher();
    if (tweak) tweak(e.timings);
    engine_ = start_on_hub(*hub_, std::move(e));
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.counters().publishes_accepted > 0; }));
    (void)run(engine_->hub_slots().lock_operations());
    auto c = config(true);
    c.data_dir = root_ / "viewer";
    prepare_direct_only(c.data_dir);
    auto v = try_start(std::move(c), env());
    ASSERT_TRUE(v);
    viewer_ = *v;
    viewer_key_ = viewer_->identity->public_key_hex();
  }
  // The viewer's bundle: its main socket as its only candidate, or none.
  std::string viewer_bundle(const crypto::BlindCodeSecrets& s, bool with_candidate = true) {
    BlindPeerBundle b;
    b.pubkey_hex = viewer_key_;
    b.device_id = viewer_->device_id.as_str();
    b.hostname = "viewer";
    if (with_candidate) {
      b.candidates = {protocol::IceCandidate{}};
      b.candidates[0].addr = protocol::SocketAddr::v4({127, 0, 0, 1}, viewer_->bound_port);
    }
    return s.encrypt_signal_bundle(base::as_bytes(protocol::json::write(b))).value();
  }
  // The claim of the temporary code as the hub pushes it: the token of the viewer's answer.
  std::string claim_temp_code(crypto::BlindCodeSecrets& secrets) {
    secrets = viewer_secrets();
    auto answer = claim(secrets, viewer_bundle(secrets));
    EXPECT_TRUE(answer && std::holds_alternative<protocol::CodeSlotMatched>(*answer));
    if (!answer || !std::holds_alternative<protocol::CodeSlotMatched>(*answer)) return {};
    EXPECT_TRUE(hub_->wait_until([&](const TestHub&) { return pending() != nullptr; }));
    return std::get<protocol::CodeSlotMatched>(*answer).relay_session_token;
  }
  // The viewer's handshake over `conn`, as a claim of the temporary slot.
  DaemonResult<LiveSessionSnapshot> sign_in(ConnectionPtr conn, const crypto::BlindCodeSecrets& s) {
    OutboundHandshake h;
    h.connection = std::move(conn);
    h.password = s.spake2_password.clone();
    h.mode = protocol::SessionMode::View;
    h.blind_lookup_tag_hex = s.lookup_tag_hex();
    auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: handshake did not finish"));
    return std::move(*r);
  }
  ConnectionPtr via_udp_relay(const std::string& token) {
    auto r = run(transport::quic::connect_via_udp_relay(
                     to_endpoint(hub_->relay_udp_socket_addr()),
                     base::Bytes(token.begin(), token.end()), viewer_->identity,
                     viewer_->endpoint.endpoint.config(), engine_->fingerprint),
                 15s);
    EXPECT_TRUE(r && *r) << (r ? r->error().message() : "timed out");
    return r && *r ? **r : nullptr;
  }
  ConnectionPtr via_tcp_relay(const std::string& token) {
    auto r = run([](std::shared_ptr<LiveRemoteEngine> v, asio::ip::tcp::endpoint relay, std::string token,
                    std::string fp) -> base::Task<ConnectionPtr> {
      auto link = co_await transport::connect_via_binary_tcp_relay(
          relay, token, v->identity, fp, transport::format_socket_addr(relay));
      if (!link) co_return nullptr;
      const auto ex = co_await asio::this_coro::executor;
      co_return transport::KeloBeamConnection::from_tls_tcp(std::move(*link), true,
                                                            v->endpoint.endpoint.config(), ex);
    }(viewer_, hub_->relay_tcp(), token, engine_->fingerprint), 15s);
    EXPECT_TRUE(r && *r);
    return r ? *r : nullptr;
  }
  protocol::ConnectionPath inbound_path() {
    for (const auto& s : engine_->list_sessions()) {
      if (s.direction == "inbound") return s.path;
    }
    return protocol::ConnectionPath::Offline;
  }
  bool logged(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return hub_->wait_until([&](const TestHub&) { return log_text().find(text) != std::string::npos; },
                            limit);
  }
  bool no_standby_left() {
    return hub_->wait_until([&](const TestHub&) { return engine_->hub().standby_relays()->size() == 0; });
  }
  // A claim as the hub would push it, handed to the host's handler.
  protocol::CodeSlotMatched pushed(const crypto::BlindCodeSecrets& s, std::string token,
                                   bool with_candidate = true) {
    protocol::CodeSlotMatched m;
    m.lookup_tag_hex = s.lookup_tag_hex();
    m.peer_encrypted_bundle_b64 = viewer_bundle(s, with_candidate);
    m.relay_session_token = std::move(token);
    m.relay_udp_addr = hub_->relay_udp_socket_addr();
    m.relay_tcp_addr = hub_->relay_tcp_socket_addr();
    return m;
  }

  void tcp_relay_session(bool by_url);
  void unused_acceptors(const test_support::HubFaults& faults, std::chrono::milliseconds limit,
                        const char* udp_error, const char* tls_error);

  std::shared_ptr<LiveRemoteEngine> viewer_;
};

// A hub replaying genuine matches of the reusable unattended slot, on an engine whose clock the
// test moves: a repeat opens nothing, and a viewer is punched towards at most once per second.
class ReplayedMatchTest : public HubClaimTest {
 protected:
  void SetUp() override {
    HubPublishTest::SetUp();
    clock_ = std::make_shared<ManualClock>();
    auto e = env();
    e.clock = clock_;
    e.timings = quiet_publisher();
    e.timings.hub_signal.claim_punch_passes = 2;
    e.timings.hub_signal.claim_punch_interval = 10ms;
    engine_ = start_on_hub(*hub_, std::move(e));
    ASSERT_TRUE(engine_);
    enable_unattended(*engine_);
    ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) {
      const std::string tag = tag_of(engine_->hub_slots().unattended());
      return !tag.empty() && h.slot(tag).has_value();
    }));
    auto viewer = crypto::IdentityKeypair::generate();
    ASSERT_TRUE(viewer);
    viewer_key_ = viewer->public_key_hex();
    // The viewer's only candidate: a socket of the test's, counting what the host punches.
    punched_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(punched_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(punched_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(punched_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    punched_port_ = ntohs(addr.sin_port);
  }
  crypto::BlindCodeSecrets slot_secrets() {
    const std::string passcode(engine_->credentials().unattended_passcode()->str());
    auto s = crypto::unattended::derive_unattended_slot_secrets(
        engine_->device_id, passcode, engine_->hub().active().get()->blind_slot_realm());
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // A fresh claim: its bundle is sealed anew, so it is never a repeat of an earlier one.
  void claim_once(const crypto::BlindCodeSecrets& s) {
    BlindPeerBundle b;
    b.pubkey_hex = viewer_key_;
    b.device_id = "123456789";
    b.hostname = "viewer";
    b.candidates = {protocol::IceCandidate{}};
    b.candidates[0].addr = protocol::SocketAddr::v4({127, 0, 0, 1}, punched_port_);
    auto answer = claim(s, s.encrypt_signal_bundle(base::as_bytes(protocol::json::write(b))).value());
    ASSERT_TRUE(answer && std::holds_alternative<protocol::CodeSlotMatched>(*answer));
  }
  std::size_t count_in_log(std::string_view text) {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Punch datagrams received so far: once `at_least` have come (or 10 s passed), until none more
  // came for 400 ms.
  std::size_t punches(std::size_t at_least) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    auto quiet_until = std::chrono::steady_clock::now() + 400ms;
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up || (punches_ >= at_least && now >= quiet_until)) return punches_;
      if (::recv(punched_.get(), buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
        ++punches_;
        quiet_until = std::chrono::steady_clock::now() + 400ms;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::shared_ptr<ManualClock> clock_;
  base::UniqueFd punched_;
  std::uint16_t punched_port_ = 0;
  std::size_t punches_ = 0;
};

TEST_F(ReplayedMatchTest, RepeatsOpenNothingAndBurstsComeAtMostOncePerSecond) {
  const auto secrets = slot_secrets();
  const std::string claimed = "code slot claimed by viewer";
  const std::string repeated = "ignored a repeated CodeSlotMatched";

  // The hub pushes the match four times: one credential, one burst of two probes.
  hub_->set_faults({.replay_matched = 3});
  claim_once(secrets);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return count_in_log(repeated) == 3; }));
  EXPECT_EQ(count_in_log(claimed), 1u);
  ASSERT_TRUE(pending());
  EXPECT_TRUE(pending()->unattended);
  EXPECT_EQ(punches(2), 2u);

  // A new claim of the same viewer within the second: admitted again, but no second burst.
  hub_->set_faults({});
  claim_once(secrets);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return count_in_log(claimed) == 2; }));
  EXPECT_EQ(punches(2), 2u);

  // A second later the next claim punches again.
  clock_->advance(1s);
  claim_once(secrets);
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return count_in_log(claimed) == 3; }));
  EXPECT_EQ(punches(4), 4u);
  EXPECT_EQ(count_in_log(repeated), 3u);
}

TEST(ClaimMemory, RemembersWithinTheWindowAndStaysBounded) {
  live::ClaimMemory m;
  const Instant t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.first_sight("v", "bundle", t0, 45s));
  EXPECT_FALSE(m.first_sight("v", "bundle", t0 + 44s, 45s));
  EXPECT_TRUE(m.first_sight("w", "bundle", t0, 45s));   // another viewer
  EXPECT_TRUE(m.first_sight("v", "bundle2", t0, 45s));  // another bundle
  EXPECT_TRUE(m.first_sight("v", "bundle", t0 + 45s, 45s));  // the window is over
  // A flood of distinct matches keeps at most the bound: the newest are still remembered.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(m.first_sight("v", std::to_string(i), t0 + 46s, 45s));
  }
  EXPECT_FALSE(m.first_sight("v", "999", t0 + 46s, 45s));
  EXPECT_LE(m.size(), live::ClaimMemory::kMaxEntries);

  EXPECT_TRUE(m.burst_due("v", t0));
  EXPECT_FALSE(m.burst_due("v", t0 + 999ms));
  EXPECT_TRUE(m.burst_due("w", t0 + 999ms));
  EXPECT_TRUE(m.burst_due("v", t0 + 1s));
}

TEST_F(HubClaimTest, AClaimOfTheTemporaryCodeAdmitsTheViewerKeyOnceAndRotatesTheCode) {
  const std::string old_code = engine_->status().temp_code;
  const auto secrets = viewer_secrets();
  const std::string old_tag = tag_of(engine_->hub_slots().temp());
  ASSERT_EQ(secrets.lookup_tag_hex(), old_tag);
  auto answer = claim(secrets, sealed_bundle(secrets, viewer_key_));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<protocol::CodeSlotMatched>(*answer));

  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return pending() != nullptr; }));
  const auto c = pending();
  EXPECT_FALSE(c->unattended);
  EXPECT_EQ(c->password.str(), secrets.spake2_password.str());
  EXPECT_GT(c->expires_at, engine_->steady_now() + 40s);
  EXPECT_LE(c->expires_at, engine_->steady_now() + 45s);
  // A new code, published at once (the rotation follows the credential); the old one is gone.
  EXPECT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return engine_->status().temp_code != old_code; }));
  ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) {
    const std::string tag = tag_of(engine_->hub_slots().temp());
    return !tag.empty() && tag != old_tag && h.slot(tag).has_value();
  }));
  auto again = claim(secrets, sealed_bundle(secrets, viewer_key_));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<protocol::CodeSlotUnavailable>(*again));
  EXPECT_EQ(std::get<protocol::CodeSlotUnavailable>(*again).reason, "not_found");
}

TEST_F(HubClaimTest, ClaimsThatFailACheckChangeNothing) {
  const auto secrets = viewer_secrets();
  const std::string tag = secrets.lookup_tag_hex();
  const auto other = crypto::e2ee::derive_blind_code_secrets_with_password(
      "ABCD2345", "pass-word", engine_->hub().active().get()->blind_slot_realm());
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string tag;
    std::string bundle;
    const char* log;
  };
  const Case cases[] = {
      {"unknown tag", other->lookup_tag_hex(), sealed_bundle(*other, viewer_key_), nullptr},
      {"tampered", tag, "AAAA" + sealed_bundle(secrets, viewer_key_).substr(4),
       "rejected tampered CodeSlotMatched bundle"},
      {"wrongly keyed", tag, sealed_bundle(*other, viewer_key_),
       "rejected tampered CodeSlotMatched bundle"},
      {"malformed", tag, secrets.encrypt_signal_bundle(base::as_bytes("{\"pubkey_hex\":1}")).value(),
       "rejected malformed CodeSlotMatched BlindPeerBundle"},
      {"bad key", tag, sealed_bundle(secrets, "zz" + viewer_key_.substr(2)),
       "rejected CodeSlotMatched with invalid peer Ed25519 pubkey"},
  };
  const std::string code = engine_->status().temp_code;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::CodeSlotMatched m;
    m.lookup_tag_hex = c.tag;
    m.peer_encrypted_bundle_b64 = c.bundle;
    m.relay_session_token = "tok";
    matched(m);
    if (c.log) {
      EXPECT_THAT(log_text(), HasSubstr(c.log));
    }
    EXPECT_EQ(tag_of(engine_->hub_slots().temp()), tag);
    EXPECT_EQ(engine_->status().temp_code, code);
    EXPECT_EQ(engine_->sessions().pending_credential_count(), 0u);
  }
}

TEST_F(HubClaimTest, TheUnattendedSlotIsClaimedOnlyWhileEnabledAndStaysPublished) {
  enable_unattended(*engine_);
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return !tag_of(engine_->hub_slots().unattended()).empty(); }));
  (void)run(engine_->hub_slots().lock_operations());
  const auto secrets = engine_->hub_slots().unattended().read(
      [](const std::optional<PublishedCodeSlot>& s) { return s->secrets; });
  protocol::CodeSlotMatched m;
  m.lookup_tag_hex = secrets->lookup_tag_hex();
  m.peer_encrypted_bundle_b64 = sealed_bundle(*secrets, viewer_key_);
  const std::string code = engine_->status().temp_code;

  engine_->credentials().set_unattended_enabled(false);
  matched(m);
  EXPECT_FALSE(pending());

  engine_->credentials().set_unattended_enabled(true);
  matched(m);
  ASSERT_TRUE(pending());
  EXPECT_TRUE(pending()->unattended);
  EXPECT_EQ(tag_of(engine_->hub_slots().unattended()), secrets->lookup_tag_hex());
  EXPECT_EQ(engine_->status().temp_code, code);  // the temporary code stays
}

TEST_F(ClaimPathTest, TheViewerGetsInThroughTheUdpRelayAndTheOtherAcceptorIsCancelled) {
  start_host();
  auto punches = viewer_->endpoint.mux.subscribe_punches();
  crypto::BlindCodeSecrets secrets;
  const std::string token = claim_temp_code(secrets);
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(hub_->wait_until([&](const TestHub&) {
    return engine_->hub().punch_tokens()->contains(p2p::slot_punch_token(secrets));
  }));
  // The host's bursts reach the viewer's candidate with the token the viewer derives itself.
  auto punch = run(punches.recv());
  ASSERT_TRUE(punch && punch->value);
  EXPECT_EQ(punch->value->token, p2p::slot_punch_token(secrets));
  EXPECT_FALSE(punch->value->flag);
  EXPECT_EQ(punch->value->from.port(), engine_->bound_port);
  // The host waits at the UDP relay; the viewer comes in there.
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 1; }));
  auto snap = sign_in(via_udp_relay(token), secrets);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(
      hub_->wait_until([&](const TestHub&) { return engine_->sessions().inbound().size() == 1; }));
  EXPECT_EQ(inbound_path(), protocol::ConnectionPath::RelayQuic);
  EXPECT_TRUE(logged("cancelled standby WSS-443/TCP blind-relay acceptor (peer already connected)"));
  EXPECT_TRUE(no_standby_left());
  EXPECT_EQ(hub_->tcp_relay_connections(), 0u);
}

// The viewer comes in through the TCP relay (binary pairing); the host reached the relay by its
// WebSocket upgrade, at the relay address or at the hub's relay URL.
void ClaimPathTest::tcp_relay_session(bool by_url) {
  start_host();
  if (by_url) {
    engine_->hub().active().write(
        [&](std::optional<ActiveP2pServer>& h) { h->wss_url = hub_->ws_relay_url(); });
  }
  crypto::BlindCodeSecrets secrets;
  const std::string token = claim_temp_code(secrets);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 1; }));
  auto snap = sign_in(via_tcp_relay(token), secrets);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(
      hub_->wait_until([&](const TestHub&) { return engine_->sessions().inbound().size() == 1; }));
  EXPECT_EQ(inbound_path(), protocol::ConnectionPath::RelayTcp443);
  EXPECT_TRUE(logged("cancelled standby UDP blind-relay acceptor (peer already connected); sending unbind"));
  EXPECT_TRUE(hub_->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 0; }));
  EXPECT_TRUE(no_standby_left());
}

TEST_F(ClaimPathTest, TheViewerGetsInThroughTheTcpRelayAndTheUdpSessionIsUnbound) {
  tcp_relay_session(false);
}

TEST_F(ClaimPathTest, TheHostReachesTheRelayByItsUrlWhenTheHubHasOne) { tcp_relay_session(true); }

TEST_F(ClaimPathTest, AHostRegisteredOverTcpAcceptsAtTheTcpRelayWithoutStagger) {
  hub_->set_faults({.drop_udp = true});
  // A stagger the test would notice: the acceptor must not wait for it.
  start_host([](EngineTimings& t) { t.hub_signal.tls_standby_stagger = 600s; });
  ASSERT_TRUE(hub_->wait_until([&](const TestHub&) { return engine_->hub().tcp_listener_running(); }));
  crypto::BlindCodeSecrets secrets;
  const std::string token = claim_temp_code(secrets);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.tcp_relay_connections() == 1; }));
  auto snap = sign_in(via_tcp_relay(token), secrets);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(
      hub_->wait_until([&](const TestHub&) { return engine_->sessions().inbound().size() == 1; }));
  EXPECT_EQ(inbound_path(), protocol::ConnectionPath::RelayTcp443);
}

TEST_F(ClaimPathTest, WhatAClaimStartsDependsOnItsTokenAndTargets) {
  // Staggers long enough that an acceptor seen at the relay cannot have waited for one.
  start_host([](EngineTimings& t) {
    t.hub_signal.udp_standby_stagger = 600s;
    t.hub_signal.tls_standby_stagger = 600s;
  });
  auto punches = viewer_->endpoint.mux.subscribe_punches();
  const auto secrets = viewer_secrets();

  // No relay token: punching only.
  matched(pushed(secrets, ""));
  auto punch = run(punches.recv());
  ASSERT_TRUE(punch && punch->value);
  EXPECT_EQ(punch->value->token, p2p::slot_punch_token(secrets));
  EXPECT_EQ(engine_->hub().standby_relays()->size(), 0u);

  // No usable candidates: no bursts, and the UDP acceptor binds without its stagger.
  enable_unattended(*engine_);
  ASSERT_TRUE(hub_->wait_until(
      [&](const TestHub&) { return !tag_of(engine_->hub_slots().unattended()).empty(); }));
  const auto unattended = engine_->hub_slots().unattended().read(
      [](const std::optional<PublishedCodeSlot>& s) { return s->secrets; });
  matched(pushed(*unattended, "tok-no-targets", false));
  ASSERT_TRUE(hub_->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 1; }));
  EXPECT_EQ(hub_->tcp_relay_connections(), 0u);  // the WSS/TCP one waits out its stagger

  // The same viewer claims again (or the hub replays the push): one pair of acceptors is left.
  matched(pushed(*unattended, "tok-again"));
  EXPECT_TRUE(logged("cancelled standby UDP blind-relay acceptor (peer already connected); sending unbind"));
  EXPECT_TRUE(logged("cancelled standby WSS-443/TCP blind-relay acceptor (peer already connected)"));
  EXPECT_TRUE(hub_->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 0; }));
  ASSERT_EQ(engine_->hub().standby_relays()->size(), 1u);
  EXPECT_EQ(engine_->hub().standby_relays()->get(viewer_key_)->size(), 1u);
  matched(pushed(*unattended, "tok-again"));
  EXPECT_TRUE(logged("cancelled standby UDP blind-relay before 600000ms bind stagger"));
  EXPECT_EQ(engine_->hub().standby_relays()->get(viewer_key_)->size(), 1u);

  // The viewer authenticates on some path: every acceptor of its key goes.
  engine_->hub().cancel_standby_relays_for_peer(" " + viewer_key_ + "\n");
  EXPECT_TRUE(no_standby_left());
}

// A claim whose acceptors meet no viewer (or relays that refuse them): each ends within its limit
// with `udp_error` and `tls_error` logged, the UDP session is unbound and no cancel is left.
void ClaimPathTest::unused_acceptors(const test_support::HubFaults& faults,
                                     std::chrono::milliseconds limit, const char* udp_error,
                                     const char* tls_error) {
  start_host([&](EngineTimings& t) {
    t.hub_signal.udp_standby_stagger = 0ms;
    t.hub_signal.tls_standby_stagger = 0ms;
    t.hub_signal.udp_standby_limit = limit;
    t.hub_signal.tls_standby_limit = limit;
  });
  hub_->set_faults(faults);
  matched(pushed(viewer_secrets(), "tok-unused"));
  EXPECT_TRUE(logged("standby UDP blind-relay acceptor closed without use: "));
  EXPECT_TRUE(logged(udp_error));
  EXPECT_TRUE(logged("standby WSS-443/TCP blind-relay acceptor closed without use: "));
  EXPECT_TRUE(logged(tls_error));
  EXPECT_TRUE(hub_->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 0; }));
  EXPECT_TRUE(no_standby_left());
  EXPECT_EQ(engine_->sessions().inbound().size(), 0u);
}

TEST_F(ClaimPathTest, AcceptorsNobodyComesToEndWithinTheirLimitsAndUnbind) {
  unused_acceptors({}, 1500ms, "UDP blind relay QUIC accept via", "accept_via_tcp_relay timed out");
}

TEST_F(ClaimPathTest, AcceptorsTheRelaysRefuseEndAndUnbind) {
  unused_acceptors({.wrong_relay_bound = true, .upgrade_fault = test_support::UpgradeFault::status_200},
                   8s, "timed out after 5 attempts", "WebSocket blind relay upgrade rejected");
}

TEST_F(ClaimPathTest, TheLanBypassResponderAnswersRegisteredTokensOnItsOwnSocket) {
  start_host();
  auto sock = transport::bind_dual_stack_udp_std(0);
  ASSERT_TRUE(sock);
  auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
      std::move(*sock), engine_->identity, transport::KeloBeamConfig{}, pool_.get_executor());
  ASSERT_TRUE(bound);
  endpoints_.push_back(bound->first);
  asio::co_spawn(asio::make_strand(pool_), live::run_punch_responder_loop(engine_, bound->second),
                 asio::detached);
  const std::array<std::uint8_t, 8> token{8, 7, 6, 5, 4, 3, 2, 1};
  engine_->hub().punch_tokens()->insert(token, engine_->steady_now() + 15s);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  base::UniqueFd probe(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bound->first.local_addr()->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto answered = [&](const std::array<std::uint8_t, 8>& t, bool flag,
                            std::chrono::microseconds wait) -> bool {
    struct timeval limit{static_cast<time_t>(wait.count() / 1'000'000),
                         static_cast<suseconds_t>(wait.count() % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const base::Bytes d = transport::build_punch_datagram(t, flag, 0);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::array<std::uint8_t, 64> buf{};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n >= 13 && std::equal(t.begin(), t.end(), buf.begin() + 4) && buf[12] != 0;
  };
  EXPECT_FALSE(answered({1, 1, 1, 1, 1, 1, 1, 1}, false, 300ms));
  EXPECT_FALSE(answered(token, true, 300ms));  // a reply is never answered
  EXPECT_TRUE(answered(token, false, 5s));
}

}  // namespace
}  // namespace tarnwick::engine
