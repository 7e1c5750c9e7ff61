// Which hub a connect uses, switching and configuring hubs, the hub status and the hub clock, on
// engines in test mode with a manual clock and the local test hub.
#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "engine/engine.hpp"
#include "engine/hub/hub_nodes.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/testing.hpp"
#include "tests/support/test_hub.hpp"

namespace tarnwick::engine {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kDirectOnlyText =
    "当前处于「仅直连模式（零服务端）」，已关闭 Grellin；请在「Grellin 节点」中启用内置或自建节点，"
    "或在下方折叠栏使用 IP:端口 直连。";
constexpr std::string_view kBuiltinNotReadyText =
    "Ostermoor 内置 Grellin 尚未就绪，请检查网络连接或切换节点配置。";
constexpr std::string_view kSelfHostedMissingText =
    "当前处于「自建 Grellin」模式但尚未导入节点；请在「Grellin 节点」中粘贴 grellin:// "
    "导入链接，或切换回「内置 Grellin」。";
constexpr std::string_view kRemovedNodeText =
    "该设备绑定的自建 Grellin 节点已被移除，请在设备设置中重新选择节点。";

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class HubChoiceTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto hub = test_support::TestHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
    clock_ = std::make_shared<ManualClock>();
    prepare_direct_only(data_dir());
    auto e = env();
    e.clock = clock_;
    e.lan_ipv4 = "127.0.0.1";
    auto started = try_start(config(true), std::move(e));
    ASSERT_TRUE(started) << started.error().message();
    engine_ = *started;
  }
  void TearDown() override {
    engine_.reset();
    EngineTest::TearDown();
    hub_.reset();
  }

  SelfHostedHubFields test_hub_fields() const {
    SelfHostedHubFields f;
    f.signal_addr = hub_->signal_addr();
    f.server_pubkey_hex = hub_->server_pubkey_hex();
    f.relay_addr = hub_->relay_addr();
    return f;
  }

  DaemonResult<LiveHostStatus> configure(SelfHostedHubFields f) {
    auto r = run(engine_->configure_p2p_server_full(std::move(f)));
    EXPECT_TRUE(r) << "timed out";
    return r ? std::move(*r) : std::unexpected(DaemonError::ipc("timed out"));
  }
  DaemonResult<LiveHostStatus> switch_mode(protocol::HubMode mode,
                                           std::optional<std::string> region) {
    auto r = run(engine_->set_hub_mode(mode, std::move(region)));
    EXPECT_TRUE(r) << "timed out";
    return r ? std::move(*r) : std::unexpected(DaemonError::ipc("timed out"));
  }

  std::vector<storage::AuditLogEntry> audit_rows() {
    auto rows = engine_->list_audit_logs(100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<storage::AuditLogEntry>{};
  }

  // State a hub leaves behind: acknowledged publish, cookie, offset, published slots.
  void dirty_signalling_state() {
    const auto now = clock_->now();
    engine_->hub().signalling().write([&](P2pRuntimeState& s) {
      s.published = true;
      s.last_ack_at = now;
      s.last_error = "old";
      s.in_flight_host_pow = InFlightHostPow{};
      s.set_challenge_cookie(hub_->signal_udp(), "c", {}, 60, now);
    });
    engine_->hub().set_clock_offset_secs(20);
    engine_->hub_slots().temp().set(PublishedCodeSlot{});
    engine_->hub_slots().unattended().set(PublishedCodeSlot{});
  }

  void expect_clean_signalling_state(const std::shared_ptr<std::atomic<bool>>& pow_flag) {
    EXPECT_TRUE(pow_flag->load());  // the old solve was cancelled
    engine_->hub().signalling().read([](const P2pRuntimeState& s) {
      EXPECT_FALSE(s.published);
      EXPECT_FALSE(s.last_ack_at);
      EXPECT_FALSE(s.last_error);
      EXPECT_FALSE(s.in_flight_host_pow);
      EXPECT_TRUE(s.challenge_cookies.empty());
    });
    EXPECT_EQ(engine_->hub().clock_offset_secs(), 0);
    const auto empty = [](const std::optional<PublishedCodeSlot>& s) { return !s; };
    EXPECT_TRUE(engine_->hub_slots().temp().read(empty));
    EXPECT_TRUE(engine_->hub_slots().unattended().read(empty));
  }

  // The publisher cannot start an attempt while the test holds this.
  std::optional<transport::AsyncMutex::Guard> hold_publisher() {
    return run(engine_->hub_slots().lock_operations());
  }
  std::size_t publishes() const {
    std::size_t n = 0;
    for (const auto& r : hub_->received_requests()) n += r.kind == "publish_code_slot" ? 1 : 0;
    return n;
  }
  // The publisher was woken: the test hub hears a publish beyond the first `before`. A woken
  // attempt derives the code's slot secrets (a deliberately slow key derivation) and gathers
  // candidates before it publishes: 1.5 s alone, several times that under ThreadSanitizer on a
  // loaded machine, so the wait is generous (it ends as soon as the publish arrives).
  bool publishes_beyond(std::size_t before) {
    return hub_->wait_until(
        [&](const test_support::TestHub&) { return publishes() > before; }, 30s);
  }
  std::size_t revokes() const {
    std::size_t n = 0;
    for (const auto& r : hub_->received_requests()) n += r.kind == "revoke_code_slot" ? 1 : 0;
    return n;
  }
  // Waits until the attempt that published is over.
  void settle() { hold_publisher().reset(); }

  std::unique_ptr<test_support::TestHub> hub_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<LiveRemoteEngine> engine_;
};

TEST_F(HubChoiceTest, StatusReadsTheEngineClock) {
  ASSERT_TRUE(configure(test_hub_fields()));
  auto held = hold_publisher();
  const Instant t0 = clock_->now();
  engine_->hub().signalling().write([&](P2pRuntimeState& s) {
    s.published = true;
    s.last_ack_at = t0;
  });
  PublishedCodeSlot slot;
  slot.expires_at = t0 + 300s;
  engine_->hub_slots().temp().set(std::move(slot));

  clock_->advance(90s);
  auto st = engine_->p2p_server_status();
  EXPECT_TRUE(st.connected);  // exactly 90 s still counts
  EXPECT_FALSE(st.code_published);  // never acknowledged
  EXPECT_EQ(st.code_expires_in_secs, 0u);

  engine_->hub_slots().temp().write(
      [](std::optional<PublishedCodeSlot>& s) { s->acknowledged = true; });
  st = engine_->p2p_server_status();
  EXPECT_TRUE(st.code_published);
  EXPECT_EQ(st.code_expires_in_secs, 210u);
  EXPECT_TRUE(engine_->status().unattended_slot_online == false);

  clock_->advance(1s);
  st = engine_->p2p_server_status();
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.code_expires_in_secs, 209u);
  clock_->advance(209s);
  EXPECT_FALSE(engine_->p2p_server_status().code_published);  // expiry is not in the future
}

TEST_F(HubChoiceTest, HubClockCalibratesOnLargeSkewOnly) {
  const std::int64_t local = engine_->unix_now();
  EXPECT_EQ(hub_ops::server_adjusted_unix_now(*engine_), local);
  EXPECT_FALSE(hub_ops::calibrate_server_clock(*engine_, local + 10));
  EXPECT_TRUE(hub_ops::calibrate_server_clock(*engine_, local + 20));
  EXPECT_EQ(hub_ops::server_adjusted_unix_now(*engine_), local + 20);
  EXPECT_FALSE(hub_ops::calibrate_server_clock(*engine_, local + 25));
  EXPECT_EQ(engine_->hub().clock_offset_secs(), 20);
  EXPECT_THAT(log_text(), HasSubstr("auto-calibrated client-to-server clock offset"));

  // Our clock running 100 s slow: the hub's time is what we sign with after one reply.
  clock_->shift_unix(-100);
  EXPECT_TRUE(hub_ops::calibrate_server_clock(*engine_, local));
  EXPECT_EQ(hub_ops::server_adjusted_unix_now(*engine_), local);
  engine_->hub().set_clock_offset_secs(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(hub_ops::server_adjusted_unix_now(*engine_), std::numeric_limits<std::int64_t>::max());
}

TEST_F(HubChoiceTest, ConnectResolution) {
  ASSERT_TRUE(configure(test_hub_fields()));
  const auto active = *engine_->hub().active().get();
  // A second stored node, and devices bound in every way.
  auto second = test_hub_fields();
  second.signal_addr = "127.0.0.2:9";
  ASSERT_TRUE(configure(second));
  const auto other = *engine_->hub().active().get();
  ASSERT_TRUE(configure(test_hub_fields()));  // the test hub is the default again
  ASSERT_EQ(engine_->hub().active().get()->id, active.id);

  const auto device_id = [](int n) { return protocol::DeviceId::parse(std::to_string(n)).value(); };
  auto bind = [&](int n, std::optional<std::string> node) {
    storage::DeviceRecord d;
    d.id = base::Uuid::random_v4();
    d.name = "d" + std::to_string(n);
    d.device_id = protocol::DeviceId::parse(std::to_string(n))->formatted();
    d.hub_node_id = std::move(node);
    ASSERT_TRUE(engine_->db->upsert_device(d));
  };
  bind(100000001, other.id.to_string());
  bind(100000002, std::string(protocol::hub::kBuiltinPresetId));
  bind(100000003, "not-a-uuid");
  bind(100000004, base::Uuid::random_v4().to_string());
  bind(100000005, "   ");

  struct Case {
    std::string what;
    protocol::HubMode mode;
    std::optional<protocol::DeviceId> device;
    std::optional<std::string> node;
    std::optional<base::Uuid> hub;  // else the error
    DaemonError::Kind kind = DaemonError::Kind::Ipc;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"device binding", protocol::HubMode::SelfHosted, device_id(100000001), {}, other.id, {}, {}},
      {"request id over binding", protocol::HubMode::SelfHosted, device_id(100000001),
       active.id.to_string(), active.id, {}, {}},
      {"blank request id", protocol::HubMode::SelfHosted, device_id(100000001), "  ", other.id, {}, {}},
      {"blank binding", protocol::HubMode::SelfHosted, device_id(100000005), {}, active.id, {}, {}},
      {"unbound", protocol::HubMode::SelfHosted, device_id(100000009), {}, active.id, {}, {}},
      // Test engines never reach the compiled-in hub, so honouring this binding means no hub.
      {"built-in binding in self-hosted mode", protocol::HubMode::SelfHosted,
       device_id(100000002), {}, {}, DaemonError::Kind::Ipc, std::string(kBuiltinNotReadyText)},
      {"non-UUID binding", protocol::HubMode::SelfHosted, device_id(100000003), {}, {},
       DaemonError::Kind::Ipc, "该设备绑定的 Grellin 节点标识无效：not-a-uuid"},
      {"deleted node", protocol::HubMode::SelfHosted, device_id(100000004), {}, {},
       DaemonError::Kind::NotFound, std::string(kRemovedNodeText)},
      {"direct-only with a bound device", protocol::HubMode::DirectOnly, device_id(100000001),
       other.id.to_string(), {}, DaemonError::Kind::Ipc, std::string(kDirectOnlyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_->hub().mode().set(c.mode);
    auto r = hub_ops::resolve_hub_for_connect(*engine_, c.device, c.node);
    if (c.hub) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->id, *c.hub);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().detail(), c.text);
    }
  }

  // Without an active hub each mode names what is missing.
  engine_->hub().active().set(std::nullopt);
  for (const auto& [mode, text] :
       std::vector<std::pair<protocol::HubMode, std::string_view>>{
           {protocol::HubMode::BuiltIn, kBuiltinNotReadyText},
           {protocol::HubMode::SelfHosted, kSelfHostedMissingText},
           {protocol::HubMode::DirectOnly, kDirectOnlyText}}) {
    engine_->hub().mode().set(mode);
    auto r = hub_ops::resolve_hub_for_connect(*engine_, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), text);
  }
}

TEST_F(HubChoiceTest, ConfigureStoresOneNodePerHubAndStartsAfresh) {
  dirty_signalling_state();
  const auto pow_flag = engine_->hub().signalling().read(
      [](const P2pRuntimeState& s) { return s.in_flight_host_pow->cancel; });
  base::Watch<bool> listener_stop(false);
  engine_->hub().replace_tcp_listener(listener_stop);

  auto f = test_hub_fields();
  f.server_pubkey_hex = " " + upper(hub_->server_pubkey_hex()) + " ";
  f.name = "  lab ";
  f.access_key = "   ";
  f.wss_url = "";
  // The configure takes the hub lock itself and wakes the publisher; with nothing to publish
  // that attempt leaves the fresh state alone for the checks below.
  engine_->credentials().set_assist_enabled(false);
  auto st = configure(f);
  ASSERT_TRUE(st) << st.error().message();
  auto held = hold_publisher();
  EXPECT_EQ(st->p2p_server.hub_mode, protocol::HubMode::SelfHosted);
  EXPECT_EQ(st->p2p_server.hub_kind, protocol::HubKind::SelfHosted);
  EXPECT_EQ(st->p2p_server.name, "lab");
  EXPECT_EQ(st->p2p_server.signal_addr, hub_->signal_addr());
  EXPECT_EQ(st->p2p_server.server_pubkey_hex, hub_->server_pubkey_hex());
  EXPECT_FALSE(st->p2p_server.has_access_key);
  EXPECT_EQ(st->p2p_server.wss_url, std::nullopt);
  expect_clean_signalling_state(pow_flag);
  // Configuring leaves the TCP listener running.
  EXPECT_FALSE(listener_stop.get());
  EXPECT_TRUE(engine_->hub().tcp_listener_running());
  engine_->credentials().set_assist_enabled(true);
  engine_->hub_slots().wake_publisher();
  held.reset();
  EXPECT_TRUE(publishes_beyond(0));  // the publisher registers at the new hub
  const auto id = engine_->hub().active().get()->id;
  EXPECT_NE(id, builtin_hub::builtin_hub_id());

  // The same address and key in lower case: the same node.
  f.server_pubkey_hex = hub_->server_pubkey_hex();
  f.access_key = "secret";
  ASSERT_TRUE(configure(f));
  EXPECT_EQ(engine_->hub().active().get()->id, id);
  EXPECT_EQ(engine_->hub().active().get()->access_key, "secret");
  auto nodes = engine_->list_relay_nodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);

  // Blank relay: the signal host on the relay port; an IPv6 host stays bracketed.
  struct Shape {
    std::string signal, relay_in, signal_out, relay_out, name;
  };
  for (const auto& s : std::vector<Shape>{
           {"127.0.0.1", "  ", "127.0.0.1:28416", "127.0.0.1:28417", "127.0.0.1"},
           {"[::1]:9000", "", "[::1]:9000", "[::1]:28417", "::1"},
           {"::1", "[::1]:7", "[::1]:28416", "[::1]:7", "::1"}}) {
    SCOPED_TRACE(s.signal);
    auto g = test_hub_fields();
    g.signal_addr = s.signal;
    g.relay_addr = s.relay_in;
    auto r = configure(g);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->p2p_server.signal_addr, s.signal_out);
    EXPECT_EQ(r->p2p_server.relay_addr, s.relay_out);
    EXPECT_EQ(r->p2p_server.name, s.name);
  }
  nodes = engine_->list_relay_nodes();
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 4u);  // 127.0.0.1:28416, [::1]:9000, [::1]:28416 besides the test hub
  std::size_t defaults = 0;
  for (const auto& n : *nodes) defaults += n.is_default ? 1 : 0;
  EXPECT_EQ(defaults, 1u);

  auto rows = audit_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().event_type, "p2p_server");
  EXPECT_EQ(rows.back().path, hub_->signal_addr());
  EXPECT_EQ(rows.back().message, "configured self-hosted Grellin node");
  EXPECT_EQ(rows.back().peer_id, std::nullopt);
}

TEST_F(HubChoiceTest, ConfigureRefusesBadInputBeforeTouchingAnything) {
  ASSERT_TRUE(configure(test_hub_fields()));
  ASSERT_TRUE(publishes_beyond(0));
  settle();
  const std::size_t published = publishes();
  const auto before = engine_->hub().active().get();
  auto held = hold_publisher();
  PublishedCodeSlot slot;
  slot.hub_key = "kept";
  engine_->hub_slots().temp().set(std::move(slot));

  const std::string key = hub_->server_pubkey_hex();
  struct Bad {
    std::string signal, relay, key;
    DaemonError::Kind kind;
  };
  const std::string bad_key_text = "服务端公钥必须是 64 位十六进制 Ed25519 公钥";
  for (const auto& b : std::vector<Bad>{
           {"127.0.0.1:notaport", "", key, DaemonError::Kind::Protocol},
           {"", "", key, DaemonError::Kind::Protocol},
           {"127.0.0.1", "127.0.0.1:99999", key, DaemonError::Kind::Protocol},
           {"127.0.0.1", "", key.substr(0, 63), DaemonError::Kind::Ipc},
           {"127.0.0.1", "", key + "a", DaemonError::Kind::Ipc},
           {"127.0.0.1", "", key.substr(0, 63) + "g", DaemonError::Kind::Ipc}}) {
    SCOPED_TRACE(b.signal + " " + b.relay + " " + b.key);
    SelfHostedHubFields f;
    f.signal_addr = b.signal;
    f.relay_addr = b.relay;
    f.server_pubkey_hex = b.key;
    auto r = configure(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), b.kind);
    if (b.kind == DaemonError::Kind::Ipc) {
      EXPECT_EQ(r.error().detail(), bad_key_text);
    }
  }
  EXPECT_EQ(engine_->hub().active().get(), before);
  EXPECT_TRUE(engine_->hub_slots().temp().read([](const std::optional<PublishedCodeSlot>& s) {
    return s && s->hub_key == "kept";
  }));  // nothing revoked
  EXPECT_EQ(engine_->list_relay_nodes()->size(), 1u);
  held.reset();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(publishes(), published);  // the publisher was not woken
}

TEST_F(HubChoiceTest, SwitchingModesResetsTheHubAndIsAudited) {
  ASSERT_TRUE(configure(test_hub_fields()));
  ASSERT_TRUE(publishes_beyond(0));
  settle();
  auto held = hold_publisher();
  dirty_signalling_state();
  const auto pow_flag = engine_->hub().signalling().read(
      [](const P2pRuntimeState& s) { return s.in_flight_host_pow->cancel; });
  base::Watch<bool> listener_stop(false);
  engine_->hub().replace_tcp_listener(listener_stop);
  base::Watch<bool> relay_cancel(false);
  engine_->hub().standby_relays()->insert("viewer", {relay_cancel});
  held.reset();  // the switch takes the hub lock itself

  auto st = switch_mode(protocol::HubMode::DirectOnly, std::nullopt);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->p2p_server.configured);
  EXPECT_EQ(st->p2p_server.hub_mode, protocol::HubMode::DirectOnly);
  expect_clean_signalling_state(pow_flag);
  EXPECT_TRUE(listener_stop.get());
  EXPECT_TRUE(relay_cancel.get());
  EXPECT_EQ(engine_->db->load_app_settings()->hub_mode, protocol::HubMode::DirectOnly);
  const std::size_t published = publishes();

  // Back to the stored self-hosted hub: the publisher registers there at once.
  st = switch_mode(protocol::HubMode::SelfHosted, std::nullopt);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->p2p_server.configured);
  EXPECT_EQ(st->p2p_server.signal_addr, hub_->signal_addr());
  EXPECT_TRUE(publishes_beyond(published));

  // The region: given and trimmed, kept when absent, cleared when blank.
  struct Step {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  for (const auto& s : std::vector<Step>{{"  east ", "east"}, {std::nullopt, "east"},
                                         {"   ", std::nullopt}}) {
    ASSERT_TRUE(switch_mode(protocol::HubMode::BuiltIn, s.given));
    EXPECT_EQ(engine_->db->load_app_settings()->preferred_builtin_region, s.stored);
    EXPECT_EQ(engine_->hub().preferred_region().get(), s.stored);
  }
  // The built-in hub is the compiled-in one, outside this machine: a test engine never uses it.
  EXPECT_TRUE(engine_->hub().active().get().has_value());
  EXPECT_FALSE(hub_ops::operational_hub(*engine_).has_value());

  std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> got;
  for (const auto& row : audit_rows()) {
    if (row.event_type != "hub_mode") continue;
    EXPECT_EQ(row.outcome, "ok");
    got.emplace_back(row.event_type, row.path, row.message);
  }
  const std::string builtin_addr = engine_->hub().active().get()->signal_addr;
  using T = std::tuple<std::string, std::optional<std::string>, std::string>;
  EXPECT_EQ(got, (std::vector<T>{
                     T{"hub_mode", builtin_addr, "switched hub_mode=built_in"},
                     T{"hub_mode", builtin_addr, "switched hub_mode=built_in"},
                     T{"hub_mode", builtin_addr, "switched hub_mode=built_in"},
                     T{"hub_mode", hub_->signal_addr(), "switched hub_mode=self_hosted"},
                     T{"hub_mode", std::nullopt, "switched hub_mode=direct_only"},
                 }));
}

// Every switch revokes the published slots only once the publish attempt under way is over (it
// waits for the hub lock), so no attempt can put a slot back at the hub being left.
class HubSwitchTest : public HubChoiceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HubSwitchTest, RevokesOnlyOnceThePublishAttemptUnderWayIsOver) {
  ASSERT_TRUE(configure(test_hub_fields()));
  const auto has_temp = [&] {
    return engine_->hub_slots().temp().read(
        [](const std::optional<PublishedCodeSlot>& s) { return s.has_value(); });
  };
  ASSERT_TRUE(hub_->wait_until([&](const test_support::TestHub&) { return has_temp(); }));
  settle();
  ASSERT_EQ(revokes(), 0u);
  const std::string node = engine_->hub().active().get()->id.to_string();
  const std::map<std::string, std::function<base::Task<DaemonResult<LiveHostStatus>>()>>
      switches = {
          {"configure", [&] { return engine_->configure_p2p_server_full(test_hub_fields()); }},
          {"select", [&] { return select_hub_node(engine_, node); }},
          {"mode",
           [&] { return engine_->set_hub_mode(protocol::HubMode::SelfHosted, std::nullopt); }},
          {"clear", [&] { return clear_p2p_server(engine_); }},
      };
  const auto& start_switch = switches.at(GetParam());

  auto held = hold_publisher();  // an attempt under way
  const std::size_t waiting = engine_->hub_slots().operations_waiting();
  auto switched = std::async(std::launch::async, [&] { return run(start_switch()); });
  const bool at_lock = hub_->wait_until([&](const test_support::TestHub&) {
    return engine_->hub_slots().operations_waiting() > waiting;
  });
  const bool kept = has_temp();
  const std::size_t revoked_while_held = revokes();
  held.reset();
  const auto st = switched.get();
  ASSERT_TRUE(at_lock);
  EXPECT_TRUE(kept);
  EXPECT_EQ(revoked_while_held, 0u);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st) << st->error().message();
  EXPECT_TRUE(hub_->wait_until([&](const test_support::TestHub&) { return revokes() > 0; }));
}

INSTANTIATE_TEST_SUITE_P(EachSwitch, HubSwitchTest,
                         ::testing::Values("configure", "select", "mode", "clear"));

// Against a hub that answers nothing, a publish attempt runs for seconds (STUN, two UDP passes,
// the TCP fall-back); a switch the owner waits on stops it at once instead of waiting it out
// under the hub lock. The engine runs the product's own waits here.
class SilentHubTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto hub = test_support::TestHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
    // The machine's clock and the product's waits.
    engine_ = start_on_hub(*hub_, env());
    ASSERT_TRUE(engine_);
  }
  void TearDown() override {
    engine_.reset();
    EngineTest::TearDown();
    hub_.reset();
  }
  std::size_t publishes() const {
    std::size_t n = 0;
    for (const auto& r : hub_->received_requests()) n += r.kind == "publish_code_slot" ? 1 : 0;
    return n;
  }
  // An attempt against the silent hub, past its checks and waiting for an answer.
  void attempt_under_way() {
    ASSERT_TRUE(hub_->wait_until(
        [](const test_support::TestHub& h) { return h.counters().publishes_accepted > 0; }));
    run(engine_->hub_slots().lock_operations()).reset();  // the answered attempt is over
    hub_->set_faults({.silent = true});
    const std::size_t before = publishes();
    engine_->hub_slots().wake_publisher();
    ASSERT_TRUE(
        hub_->wait_until([&](const test_support::TestHub&) { return publishes() > before; }, 5s));
  }
  template <class T>
  std::pair<std::optional<T>, std::chrono::steady_clock::duration> timed(base::Task<T> task) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(std::move(task), 20s);
    return {std::move(r), std::chrono::steady_clock::now() - start};
  }

  std::unique_ptr<test_support::TestHub> hub_;
  std::shared_ptr<LiveRemoteEngine> engine_;
};

TEST_F(SilentHubTest, HubSwitchesReturnPromptly) {
  auto other = test_support::TestHub::start();
  ASSERT_TRUE(other) << other.error();
  SelfHostedHubFields other_fields;
  other_fields.signal_addr = (*other)->signal_addr();
  other_fields.server_pubkey_hex = (*other)->server_pubkey_hex();
  other_fields.relay_addr = (*other)->relay_addr();

  attempt_under_way();
  auto [direct, direct_took] = timed(engine_->set_hub_mode(protocol::HubMode::DirectOnly, {}));
  ASSERT_TRUE(direct && *direct) << (direct ? direct->error().message() : "timed out");
  EXPECT_LT(direct_took, 2s);

  hub_->set_faults({});
  SelfHostedHubFields fields;
  fields.signal_addr = hub_->signal_addr();
  fields.server_pubkey_hex = hub_->server_pubkey_hex();
  fields.relay_addr = hub_->relay_addr();
  ASSERT_TRUE(run(engine_->configure_p2p_server_full(fields)));
  attempt_under_way();
  auto [moved, moved_took] = timed(engine_->configure_p2p_server_full(other_fields));
  ASSERT_TRUE(moved && *moved) << (moved ? moved->error().message() : "timed out");
  EXPECT_LT(moved_took, 2s);
  // The new hub is served at once.
  EXPECT_TRUE((*other)->wait_until(
      [](const test_support::TestHub& h) { return h.counters().publishes_accepted > 0; }));
}

// A switch stops the attempt under way; whatever the switch then does, the attempt is redone
// when it ends, not a publisher period (25 s) later: here the deletion of a node not in use,
// which changes nothing at the hub.
TEST_F(SilentHubTest, APublishCutShortByASwitchIsRedoneAtOnce) {
  auto other = test_support::TestHub::start();
  ASSERT_TRUE(other) << other.error();
  SelfHostedHubFields other_fields;
  other_fields.signal_addr = (*other)->signal_addr();
  other_fields.server_pubkey_hex = (*other)->server_pubkey_hex();
  other_fields.relay_addr = (*other)->relay_addr();
  auto moved = run(engine_->configure_p2p_server_full(other_fields), 20s);
  ASSERT_TRUE(moved && *moved);
  const base::Uuid other_node = engine_->hub().active().get()->id;
  SelfHostedHubFields fields;
  fields.signal_addr = hub_->signal_addr();
  fields.server_pubkey_hex = hub_->server_pubkey_hex();
  fields.relay_addr = hub_->relay_addr();
  auto back = run(engine_->configure_p2p_server_full(fields), 20s);
  ASSERT_TRUE(back && *back);

  attempt_under_way();
  auto deleted = run(delete_relay_node(engine_, other_node), 20s);
  ASSERT_TRUE(deleted && *deleted) << (deleted ? deleted->error().message() : "timed out");
  EXPECT_EQ(engine_->hub().active().get()->signal_addr, hub_->signal_addr());
  // The stopped attempt sends nothing more; the hub stays silent, so a redone attempt keeps
  // sending its passes for seconds.
  const std::size_t before = publishes();
  EXPECT_TRUE(
      hub_->wait_until([&](const test_support::TestHub&) { return publishes() > before; }, 5s))
      << "the cut-short attempt waited for the next period";
}

TEST_F(SilentHubTest, SwitchingUnattendedAccessOffRevokesAfterThePublishUnderWay) {
  auto on = run(engine_->set_unattended_access(
                    true, base::Secret(std::string_view("correct-horse-42")), false),
                20s);
  ASSERT_TRUE(on && *on);
  attempt_under_way();
  const auto reusable_publishes = [&] {
    std::vector<std::string> tags;
    for (const auto& r : hub_->received_requests()) {
      if (r.kind == "publish_code_slot" && r.reusable) tags.push_back(r.lookup_tag_hex);
    }
    return tags;
  };
  ASSERT_TRUE(hub_->wait_until(
      [&](const test_support::TestHub&) { return !reusable_publishes().empty(); }));
  const std::string tag = reusable_publishes().back();

  auto [off, took] = timed(engine_->set_unattended_access(false, std::nullopt, false));
  ASSERT_TRUE(off && *off) << (off ? off->error().message() : "timed out");
  EXPECT_LT(took, 2s);
  // The attempt stopped before the revoke went out under the hub lock: the host's last word on
  // the slot at the hub is the revoke.
  std::string last;
  EXPECT_TRUE(hub_->wait_until([&](const test_support::TestHub& h) {
    for (const auto& r : h.received_requests()) {
      if (r.lookup_tag_hex == tag) last = r.kind;
    }
    return last == "revoke_code_slot";
  }));
  std::this_thread::sleep_for(200ms);
  for (const auto& r : hub_->received_requests()) {
    if (r.lookup_tag_hex == tag) last = r.kind;
  }
  EXPECT_EQ(last, "revoke_code_slot");
}

}  // namespace
}  // namespace tarnwick::engine
