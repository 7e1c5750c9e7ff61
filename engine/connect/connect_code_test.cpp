// Connects by temporary code through the local test hub: a real host engine and a viewer engine
// on loopback (LAN address 127.0.0.1), scripted hosts where the host's answers must be chosen.
#include "engine/connect/connect_code.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "crypto/labels.hpp"
#include "crypto/unattended.hpp"
#include "engine/audit.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/hub/hub_publish.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/testing.hpp"
#include "protocol/control.hpp"
#include "tests/support/test_hub.hpp"
#include "transport/quic/quic.hpp"
#include "transport/relay/tcp_signaling.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using protocol::SessionMode;
using test_support::HubFaults;
using test_support::HubRequest;
using test_support::TestHub;

class CodeConnectTest : public testing::TwoEngineTest {
 protected:
  void SetUp() override {
    TwoEngineTest::SetUp();
    auto hub = TestHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
  }
  void TearDown() override {
    TwoEngineTest::TearDown();
    hub_.reset();
  }

  static EngineTimings timings() {
    EngineTimings t = short_hub_timings();
    t.claim.stun_wait = 150ms;
    return t;
  }

  // An engine (headless host, test mode, LAN address 127.0.0.1) with `hub_` as its self-hosted
  // hub; `assist` off keeps it from publishing (and so from calibrating its clock).
  std::shared_ptr<LiveRemoteEngine> start_engine(
      const std::string& name, bool assist = true,
      const std::function<void(LiveEngineEnv&)>& tweak = {}) {
    auto e = start_named(name, [&](LiveEngineEnv& env) {
      env.timings = timings();
      env.lan_ipv4 = "127.0.0.1";
      if (tweak) tweak(env);
    });
    if (!e) return nullptr;
    if (!assist) e->set_assist_enabled(false);
    SelfHostedHubFields f;
    f.signal_addr = hub_->signal_addr();
    f.server_pubkey_hex = hub_->server_pubkey_hex();
    f.relay_addr = hub_->relay_addr();
    auto st = run(e->configure_p2p_server_full(std::move(f)));
    EXPECT_TRUE(st && *st) << (st && !*st ? st->error().message() : "timed out");
    return e;
  }

  void start_host_and_viewer(bool viewer_assist = true) {
    host_ = start_engine("host");
    viewer_ = start_engine("viewer", viewer_assist);
    ASSERT_TRUE(host_ && viewer_);
    ASSERT_TRUE(host_published());
  }

  // The host's current temporary slot is at the hub.
  bool host_published() {
    return hub_->wait_until([&](const TestHub& h) {
      const std::string tag =
          host_->hub_slots().temp().read([](const std::optional<PublishedCodeSlot>& s) {
            return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
          });
      return !tag.empty() && h.slot(tag).has_value();
    });
  }

  ConnectByCodeRequest request_for(const LiveRemoteEngine& host) {
    const auto st = const_cast<LiveRemoteEngine&>(host).status();
    ConnectByCodeRequest r;
    r.code = st.temp_code;
    r.password = st.temp_password;
    r.mode = SessionMode::Terminal;
    return r;
  }

  DaemonResult<LiveSessionSnapshot> connect(const ConnectByCodeRequest& r,
                                            std::chrono::milliseconds limit = 30s) {
    auto out = run(viewer_->connect_by_code_internal(r), limit);
    EXPECT_TRUE(out) << "the connect did not finish";
    if (!out) return std::unexpected(DaemonError::ipc("did not finish"));
    return std::move(*out);
  }

  std::vector<HubRequest> claims() const {
    std::vector<HubRequest> out;
    for (auto& r : hub_->received_requests()) {
      if (r.kind == "claim_code_slot") out.push_back(r);
    }
    return out;
  }

  // Slot secrets of a code and password at `hub_`, as a viewer derives them.
  std::shared_ptr<const crypto::BlindCodeSecrets> secrets_for(std::string_view code,
                                                              std::string_view password) {
    auto s = crypto::e2ee::derive_blind_code_secrets_with_password(code, password,
                                                                   hub_->server_pubkey_hex());
    EXPECT_TRUE(s);
    return std::make_shared<const crypto::BlindCodeSecrets>(std::move(*s));
  }

  // The claim alone, by `by` (the viewer when null), for a slot of `secrets` at `hub_`
  // (self-hosted unless `hub`).
  DaemonResult<ClaimResult> claim_only(std::shared_ptr<const crypto::BlindCodeSecrets> secrets,
                                       std::optional<ActiveP2pServer> hub = std::nullopt,
                                       bool unattended = false,
                                       std::shared_ptr<LiveRemoteEngine> by = nullptr) {
    if (!by) by = viewer_;
    const ActiveP2pServer h = hub ? *hub : *by->hub().active().get();
    auto sealed = secrets->encrypt_signal_bundle(base::as_bytes(std::string("{}")));
    EXPECT_TRUE(sealed);
    auto out = run(connect_ops::claim_blind_slot_with_tcp_fallback(
                       *by, h, live::active_hub_display_label(h), hub_->signal_udp(),
                       secrets->lookup_tag_hex(), *sealed, secrets, unattended),
                   20s);
    EXPECT_TRUE(out) << "the claim did not finish";
    if (!out) return std::unexpected(DaemonError::ipc("did not finish"));
    return std::move(*out);
  }

  // Publishes a slot of `secrets` carrying `bundle` (already sealed) as a host would.
  void publish_as_host(const std::shared_ptr<const crypto::BlindCodeSecrets>& secrets,
                       std::string sealed_bundle) {
    PublishEntry entry{std::move(sealed_bundle), secrets, 600, false};
    auto msg = live::build_publish_code_slot_msg(entry, std::nullopt, hub_->hub_time_unix(),
                                                 std::nullopt, std::nullopt);
    ASSERT_TRUE(msg);
    const transport::HubEnvelopeKeys keys{"", hub_->server_pubkey_hex(), {}};
    auto ack = run(transport::tcp_fallback::connect_and_send_signal_v2(
        hub_->signal_tcp(), keys, protocol::SignalingMsg{std::move(*msg)}, 3s));
    ASSERT_TRUE(ack && *ack);
    ASSERT_TRUE(std::holds_alternative<protocol::PublishCodeSlotAck>(**ack));
    ASSERT_TRUE(std::get<protocol::PublishCodeSlotAck>(**ack).ok);
  }

  static std::string text_of(const DaemonResult<LiveSessionSnapshot>& r) {
    return r ? std::string("<connected>") : r.error().detail();
  }

  std::unique_ptr<TestHub> hub_;
};

TEST_F(CodeConnectTest, TheCodeAsTypedConnectsOnTheLanAndTheUsedCodeIsRefusedAfterwards) {
  start_host_and_viewer();
  ConnectByCodeRequest r = request_for(*host_);
  const std::string old_code = r.code;
  // Lower case, no dash.
  std::string typed = old_code;
  std::transform(typed.begin(), typed.end(), typed.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
  r.code = typed;

  auto snap = connect(r);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->path, protocol::ConnectionPath::LanDirect);
  EXPECT_EQ(snap->peer_device_id, host_->device_id.formatted());
  EXPECT_EQ(snap->peer_name, host_->hostname);
  EXPECT_EQ(claims().size(), 1u);
  EXPECT_TRUE(viewer_->sessions().outbound().get(snap->session_id).has_value());
  EXPECT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto rows = viewer_->list_audit_logs(100);
    return rows && std::any_of(rows->begin(), rows->end(), [](const storage::AuditLogEntry& e) {
             return e.event_type == audit::event::kSession && e.outcome == audit::outcome::kOk;
           });
  }));
  EXPECT_TRUE(eventually(
      [&] { return host_audited(audit::event::kSession, audit::outcome::kOk, "accepted"); }));
  // The punch token waits for the host's punches.
  EXPECT_EQ(viewer_->hub().punch_tokens()->size(), 1u);

  // The code was used up: a fresh one is published and the old one refused, naming the hub.
  EXPECT_TRUE(eventually([&] { return host_->status().temp_code != old_code; }));
  ASSERT_TRUE(host_published());
  auto again = connect(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_EQ(again.error().detail(),
            "not_found（当前使用：自建 " + viewer_->hub().active().get()->name +
                "；请确认主被控端接入同一 Grellin 节点且 8 位码有效）");
}

// A publish attempt that read the temporary slot before a viewer claimed it can reach the hub
// after the claim and put the used slot back. The host revokes a slot it used up once the attempt
// under way is done, so the old code meets the hub's "not_found" and not a host that refuses it.
TEST_F(CodeConnectTest, AUsedSlotALatePublishPutsBackAtTheHubIsRevokedThere) {
  start_host_and_viewer();
  const ConnectByCodeRequest r = request_for(*host_);
  const auto used = host_->hub_slots().temp().read(
      [](const std::optional<PublishedCodeSlot>& s) { return s ? s->secrets : nullptr; });
  ASSERT_TRUE(used);
  const std::string used_tag = used->lookup_tag_hex();

  auto attempt = run(host_->hub_slots().lock_operations());  // the publish attempt under way
  ASSERT_TRUE(attempt);
  auto snap = connect(r);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_FALSE(hub_->slot(used_tag).has_value());  // the claim took it
  auto sealed = used->encrypt_signal_bundle(base::as_bytes(std::string("{}")));
  ASSERT_TRUE(sealed);
  publish_as_host(used, std::move(*sealed));  // what the attempt sends after the claim
  ASSERT_TRUE(hub_->slot(used_tag).has_value());
  attempt.reset();

  EXPECT_TRUE(hub_->wait_until([&](const TestHub& h) { return !h.slot(used_tag).has_value(); }));
  ASSERT_TRUE(host_published());
  auto again = connect(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_TRUE(again.error().detail().starts_with("not_found")) << again.error().detail();
}

TEST_F(CodeConnectTest, BadCodesAndPasswordsAndNoHubFailBeforeAnyTraffic) {
  start_host_and_viewer();
  const auto before = hub_->received_requests().size();
  struct Case {
    std::string code, password, text;
  };
  const auto good = request_for(*host_);
  for (const Case& c : {Case{"ABCD234", good.password, std::string(live::kBadCodeText)},
                        Case{"ABCD-2345-X", good.password, std::string(live::kBadCodeText)},
                        Case{good.code, "abc", std::string(live::kBadPasswordText)},
                        Case{good.code, std::string(65, 'p'), std::string(live::kBadPasswordText)}}) {
    ConnectByCodeRequest r = good;
    r.code = c.code;
    r.password = c.password;
    auto out = connect(r);
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied);
    EXPECT_EQ(out.error().detail(), c.text);
  }
  ASSERT_TRUE(run(viewer_->set_hub_mode(protocol::HubMode::DirectOnly, std::nullopt)));
  auto out = connect(good);
  ASSERT_FALSE(out);
  EXPECT_TRUE(claims().empty());
  // Nothing the connects sent: the hub heard only the viewer's own revokes, no claim.
  for (const auto& req : hub_->received_requests()) EXPECT_NE(req.kind, "claim_code_slot");
  EXPECT_GE(hub_->received_requests().size(), before);
  EXPECT_EQ(viewer_->hub().punch_tokens()->size(), 0u);
}

// Over TCP only, the host is reached through the hub's TCP relay: the viewer's TLS-443 attempt
// starts at once (its usual delay here is far beyond the race) and no UDP relay is tried.
TEST_F(CodeConnectTest, AHubThatDropsUdpIsClaimedOverTcpAndTheRaceGoesStraightToTcp443) {
  hub_->set_faults({.drop_udp = true});
  host_ = start_engine("host");
  viewer_ = start_engine("viewer", true, [](LiveEngineEnv& e) {
    e.timings.race.race_limit = 6s;
    e.timings.race.udp_relay_delay = 60s;
    e.timings.race.tls_relay_delay = 60s;
  });
  ASSERT_TRUE(host_ && viewer_);
  ASSERT_TRUE(host_published());
  auto pending = boost::asio::co_spawn(
      boost::asio::make_strand(pool_),
      base::with_timeout(viewer_->connect_by_code_internal(request_for(*host_)), 30s),
      boost::asio::use_future);
  EXPECT_TRUE(hub_->wait_until([](const TestHub& h) { return h.tcp_relay_connections() > 0; },
                               15s));
  auto out = pending.get();
  ASSERT_TRUE(out);
  const auto c = claims();
  ASSERT_FALSE(c.empty());
  EXPECT_TRUE(c.back().via_tcp);
  // The UDP claims went unanswered first: version 2, 2, then 1 (self-hosted).
  std::vector<int> udp_versions;
  for (const auto& r : c) {
    if (!r.via_tcp) udp_versions.push_back(r.version);
  }
  EXPECT_EQ(udp_versions, (std::vector<int>{2, 2, 1}));
  EXPECT_NE(log_text().find(std::string(live::kClaimUdpSilentLog)), std::string::npos);
  EXPECT_NE(log_text().find("code slot claimed over TCP"), std::string::npos);
  // On loopback the host's only address is the hub-seen one of its TCP connection: the session
  // can only come through the TCP relay, and only once the host has a standby acceptor there.
  if (*out) {
    EXPECT_EQ((*out)->path, protocol::ConnectionPath::RelayTcp443);
    // A slot claimed over TCP means UDP is blocked: the session never tries to leave the relay.
    EXPECT_EQ(log_text().find("relay-to-direct upgrade"), std::string::npos);
  } else {
    EXPECT_EQ(out->error().detail(), kRaceFailedText);
  }
}

// The UDP schedules against a silent hub: version 2 at 0, one slice and two slices; the built-in
// hub gives UDP up one slice later, the self-hosted one sends version 1 and waits out the phase.
TEST_F(CodeConnectTest, ASilentHubIsGivenUpByTheScheduleOfItsKind) {
  viewer_ = start_engine("viewer", false, [](LiveEngineEnv& e) {
    e.timings.claim.udp_slice = 150ms;
    e.timings.claim.udp_phase = 30s;  // only a built-in schedule can reach TCP early
    e.timings.claim.tcp_builtin = 300ms;
  });
  ASSERT_TRUE(viewer_);
  hub_->set_faults({.silent = true});
  ActiveP2pServer builtin = *viewer_->hub().active().get();
  builtin.hub_kind = protocol::HubKind::BuiltIn;
  builtin.access_key.reset();
  auto out = claim_only(secrets_for("ABCD2345", "pass-word"), builtin);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), DaemonError::Kind::Ipc);
  EXPECT_TRUE(out.error().detail().starts_with("等待 Grellin 节点 " + builtin.signal_addr))
      << out.error().detail();
  auto c = claims();
  ASSERT_EQ(c.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(c[i].via_tcp);
    EXPECT_EQ(c[i].version, 2);
  }
  EXPECT_TRUE(c[3].via_tcp);
  EXPECT_EQ(c[3].version, 2);
  // The built-in schedule reached TCP at all: waiting out its 30 s phase would have outlasted the
  // claim's limit.

  // Self-hosted: 2, 2, 1 over UDP, then the rest of the phase, then TCP version 2 and 1.
  auto self_hosted = start_engine("viewer2", false, [](LiveEngineEnv& e) {
    e.timings.claim.udp_slice = 150ms;
    e.timings.claim.udp_phase = 1500ms;
    e.timings.claim.tcp_v2 = 300ms;
    e.timings.claim.tcp_v1 = 300ms;
  });
  ASSERT_TRUE(self_hosted);
  const auto before = claims().size();
  auto secrets = secrets_for("ABCD2345", "pass-word");
  const auto started = std::chrono::steady_clock::now();
  out = claim_only(secrets, std::nullopt, false, self_hosted);
  ASSERT_FALSE(out);
  c = claims();
  c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(c.size(), 5u);
  const std::vector<std::pair<bool, int>> want{{false, 2}, {false, 2}, {false, 1}, {true, 2},
                                               {true, 1}};
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].via_tcp, want[i].first) << i;
    EXPECT_EQ(c[i].version, want[i].second) << i;
  }
  // TCP only after the whole phase (a late arrival only adds to the gap).
  EXPECT_GE(c[3].arrival - started, 1500ms);
}

TEST_F(CodeConnectTest, AHubClockTenMinutesAheadIsCalibratedOnceAndTheClaimMatched) {
  hub_->set_faults({.clock_skew_secs = 600});
  start_host_and_viewer(/*viewer_assist=*/false);
  ASSERT_EQ(viewer_->hub().clock_offset_secs(), 0);
  auto snap = connect(request_for(*host_));
  ASSERT_TRUE(snap) << snap.error().message();
  const auto c = claims();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(static_cast<double>(c[1].timestamp_unix - c[0].timestamp_unix), 600.0, 5.0);
  EXPECT_NEAR(static_cast<double>(viewer_->hub().clock_offset_secs()), 600.0, 5.0);
}

TEST_F(CodeConnectTest, HubRefusalsBecomeTheirTexts) {
  viewer_ = start_engine("viewer", false);
  ASSERT_TRUE(viewer_);
  const std::string label = "自建 " + viewer_->hub().active().get()->name;
  auto secrets = secrets_for("ABCD2345", "pass-word");

  // A clock-skew refusal is resent once; the second gives the clock text.
  hub_->set_faults({.refuse_next_claims = {"clock_skew", "clock_skew"}});
  auto out = claim_only(secrets);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_EQ(out.error().detail(), live::kClockSkewText);
  EXPECT_EQ(claims().size(), 2u);

  struct Case {
    std::string reason;
    bool unattended;
    std::optional<std::uint64_t> retry_after;
    std::string text;
  };
  const std::string unattended_text =
      "未匹配到该 9 位 ID 的无人值守通道（当前使用：" + label +
      "）：请确认设备 ID 与访问密钥正确、目标主机在线且已开启「无人值守接入」，并与本机接入同一 "
      "Grellin 节点。";
  for (const Case& c : {
           Case{"not_found", false, 30,
                "not_found（当前使用：" + label +
                    "；请确认主被控端接入同一 Grellin 节点且 8 位码有效）（防爆破锁定 30 秒）"},
           Case{"not_found", true, std::nullopt, unattended_text},
           Case{"unauthorized", false, std::nullopt, "unauthorized（当前使用：" + label + "）"},
           Case{"unauthorized", true, std::nullopt, "unauthorized（当前使用：" + label + "）"},
       }) {
    hub_->set_faults({.refuse_next_claims = {c.reason}, .claim_retry_after_secs = c.retry_after});
    out = claim_only(secrets, std::nullopt, c.unattended);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied);
    EXPECT_EQ(out.error().detail(), c.text);
  }
  // The texts alone: the Chinese "no such slot" reasons and the unavailable one.
  protocol::CodeSlotUnavailable u;
  u.reason = "临时验证码无效或已过期";
  EXPECT_EQ(live::claim_refusal_text(u, "L", true),
            "未匹配到该 9 位 ID 的无人值守通道（当前使用：L）：请确认设备 ID 与访问密钥正确、目标主机在线且已开启「无人值守接入」，并与本机接入同一 Grellin 节点。");
  u.reason = "slot unavailable";
  EXPECT_EQ(live::claim_refusal_text(u, "L", false),
            "slot unavailable（当前使用：L；请确认主被控端接入同一 Grellin 节点且 8 位码有效）");
  EXPECT_EQ(live::claim_refusal_text(u, "L", true), "slot unavailable（当前使用：L）");
  u.reason = " clock_skew";  // only the exact reason has the clock text
  EXPECT_EQ(live::claim_refusal_text(u, "L", false), " clock_skew（当前使用：L）");
}

TEST_F(CodeConnectTest, ChallengesAreSolvedTwiceAtMost) {
  viewer_ = start_engine("viewer", false);
  ASSERT_TRUE(viewer_);
  const std::string label = "自建 " + viewer_->hub().active().get()->name;
  auto secrets = secrets_for("ABCD2345", "pass-word");
  struct Case {
    HubFaults faults;
    std::string text;
    std::size_t claims;
  };
  const std::string not_found =
      "not_found（当前使用：" + label + "；请确认主被控端接入同一 Grellin 节点且 8 位码有效）";
  for (const Case& c : {
           // Two challenges with an 8-bit proof of work, then the hub's real answer.
           Case{{.challenge_bits = 8, .challenge_rounds = 2}, not_found, 3},
           Case{{.challenge_bits = 0, .challenge_rounds = 3},
                "Grellin 防洪校验未通过（当前使用：" + label + "），请稍后重试", 3},
           Case{{.challenge_bits = 25, .challenge_rounds = 1},
                "Grellin 反滥用计算校验超时或难度超限（当前使用：" + label + "），请稍后重试", 1},
       }) {
    const auto before = claims().size();
    hub_->set_faults(c.faults);
    auto out = claim_only(secrets);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied);
    EXPECT_EQ(out.error().detail(), c.text);
    EXPECT_EQ(claims().size() - before, c.claims);
    hub_->set_faults({});
  }
}

// A host of the test's own: its bundle is what the test seals, and its endpoint refuses every
// handshake with the text the test picks.
class ScriptedHostTest : public CodeConnectTest {
 protected:
  void SetUp() override {
    CodeConnectTest::SetUp();
    viewer_ = start_engine("viewer", false);
    ASSERT_TRUE(viewer_);
    auto id = crypto::IdentityKeypair::generate();
    ASSERT_TRUE(id);
    identity_ = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto sock = transport::bind_dual_stack_udp_std(0);
    ASSERT_TRUE(sock);
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), identity_, transport::KeloBeamConfig{}, pool_.get_executor());
    ASSERT_TRUE(bound);
    endpoints_.push_back(bound->first);
    host_ep_ = bound->first;
  }

  BlindPeerBundle bundle() const {
    BlindPeerBundle b;
    b.pubkey_hex = identity_->public_key_hex();
    b.device_id = protocol::DeviceId::from_pubkey(identity_->public_key_bytes()).as_str();
    b.hostname = "scripted";
    protocol::IceCandidate c;
    c.kind = protocol::CandidateKind::Lan;
    c.addr = protocol::SocketAddr::v4({127, 0, 0, 1}, host_ep_->local_addr()->port());
    c.priority = 1200;
    b.candidates = {c};
    return b;
  }

  void publish(const std::shared_ptr<const crypto::BlindCodeSecrets>& s, std::string_view json) {
    publish_as_host(s, s->encrypt_signal_bundle(base::as_bytes(json)).value());
  }

  std::shared_ptr<const crypto::IdentityKeypair> identity_;
  std::optional<transport::KeloBeamEndpoint> host_ep_;
};

TEST_F(ScriptedHostTest, AFaultyHostBundleEndsTheConnectBeforeAnyDial) {
  struct Case {
    std::string name;
    std::function<std::string(std::shared_ptr<const crypto::BlindCodeSecrets>)> sealed;
    DaemonError::Kind kind;
    std::string text_prefix;
  };
  const auto seal_json = [](std::string json) {
    return [json](std::shared_ptr<const crypto::BlindCodeSecrets> s) {
      return s->encrypt_signal_bundle(base::as_bytes(json)).value();
    };
  };
  BlindPeerBundle bad_hex = bundle();
  bad_hex.pubkey_hex = "zz" + bad_hex.pubkey_hex.substr(2);
  BlindPeerBundle short_key = bundle();
  short_key.pubkey_hex.resize(62);
  const std::string good = protocol::json::write(bundle());
  const std::vector<Case> cases{
      {"sealed with another slot's key",
       [&](auto) {
         return secrets_for("WXYZ2345", "other-pass")
             ->encrypt_signal_bundle(base::as_bytes(good))
             .value();
       },
       DaemonError::Kind::AuthDenied, std::string(live::kBundleOpenText)},
      {"tampered",
       [&](std::shared_ptr<const crypto::BlindCodeSecrets> s) {
         std::string b64 = s->encrypt_signal_bundle(base::as_bytes(good)).value();
         b64[4] = b64[4] == 'A' ? 'B' : 'A';
         return b64;
       },
       DaemonError::Kind::AuthDenied, std::string(live::kBundleOpenText)},
      {"not a bundle", seal_json("[1,2,3]"), DaemonError::Kind::Ipc, "对端连接信息格式无效: "},
      {"key not hex", seal_json(protocol::json::write(bad_hex)), DaemonError::Kind::AuthDenied,
       std::string(live::kBundleKeyText)},
      {"key of 31 bytes", seal_json(protocol::json::write(short_key)),
       DaemonError::Kind::AuthDenied, std::string(live::kBundleKeyLengthText)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "ABCD234" + std::string(1, static_cast<char>('2' + n++));
    auto s = secrets_for(code, "pass-word");
    publish_as_host(s, c.sealed(s));
    ConnectByCodeRequest r;
    r.code = code;
    r.password = "pass-word";
    auto out = connect(r);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(out.error().detail().starts_with(c.text_prefix)) << c.name << ": " << text_of(out);
  }
  // Nothing registered, nothing dialled.
  EXPECT_EQ(viewer_->hub().punch_tokens()->size(), 0u);
  EXPECT_EQ(viewer_->sessions().outbound().size(), 0u);
}

// The host refuses each handshake with `text`; how many connections it sees says whether the
// viewer tried the LAN path once more.
TEST_F(ScriptedHostTest, OnlyARetryableRefusalOnALanPathIsTriedOnceMore) {
  struct Case {
    std::string text;
    int connections;
    std::string error;
  };
  const std::vector<Case> cases{
      {"临时验证码校验失败", 2, "临时验证码校验失败"},
      {"尝试过多（防爆破锁定 30 秒）", 1, "尝试过多（防爆破锁定 30 秒）"},
      {"受信任设备策略不允许该模式", 1, "受信任设备策略不允许该模式"},
  };
  // The scripted host: every connection gets the current refusal in place of hello_ack.
  struct Script {
    std::mutex mutex;
    std::string text;
    std::atomic<int> accepted{0};
  };
  auto script = std::make_shared<Script>();
  auto refuse_all = [](transport::KeloBeamEndpoint ep,
                       std::shared_ptr<Script> script) -> base::Task<void> {
    for (;;) {
      auto conn = co_await transport::accept_session(ep);
      if (!conn || !*conn) co_return;
      ++script->accepted;
      (void)co_await base::with_timeout((**conn)->recv_control(), 5s);
      protocol::AuthResult refusal;
      refusal.ok = false;
      {
        std::lock_guard lock(script->mutex);
        refusal.error = script->text;
      }
      protocol::ControlMsg msg{std::move(refusal)};
      (void)co_await (**conn)->send_control(std::move(msg));
    }
  };
  // On a strand: its time limits race their cancellations, which a bare pool's threads tear apart.
  boost::asio::co_spawn(boost::asio::make_strand(pool_), refuse_all(*host_ep_, script),
                        boost::asio::detached);
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "HJKL234" + std::string(1, static_cast<char>('2' + n++));
    auto s = secrets_for(code, "pass-word");
    publish(s, protocol::json::write(bundle()));
    {
      std::lock_guard lock(script->mutex);
      script->text = c.text;
    }
    script->accepted = 0;
    ConnectByCodeRequest r;
    r.code = code;
    r.password = "pass-word";
    auto out = connect(r);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied);
    EXPECT_EQ(out.error().detail(), c.error);
    // A retry dials before the connect returns.
    EXPECT_EQ(script->accepted.load(), c.connections) << c.text;
  }
}

// ---- connect by unattended id ----

class UnattendedConnectTest : public CodeConnectTest {
 protected:
  static constexpr std::string_view kUnattendedRefusal =
      "未匹配到该 9 位 ID 的无人值守通道（当前使用：自建 ";
  // The host in temp_or_permanent mode with unattended access on and a generated passcode.
  std::string enable_unattended(LiveRemoteEngine& host) {
    host.set_auth_mode(protocol::AuthMode::TempOrPermanent);
    auto r = run(host.set_unattended_access(true, std::nullopt, true));
    EXPECT_TRUE(r && *r && (*r)->generated_passcode);
    if (!r || !*r || !(*r)->generated_passcode) return {};
    return std::string((*r)->generated_passcode->str());
  }
  bool unattended_published(LiveRemoteEngine& host, const TestHub& hub) {
    return hub.wait_until([&](const TestHub& h) {
      const std::string tag =
          host.hub_slots().unattended().read([](const std::optional<PublishedCodeSlot>& s) {
            return s && s->secrets ? s->secrets->lookup_tag_hex() : std::string();
          });
      return !tag.empty() && h.slot(tag).has_value();
    });
  }
  DaemonResult<LiveSessionSnapshot> connect_unattended(ConnectByUnattendedRequest r) {
    auto out = run(viewer_->connect_by_unattended_id_internal(std::move(r)), 30s);
    EXPECT_TRUE(out) << "the connect did not finish";
    if (!out) return std::unexpected(DaemonError::ipc("did not finish"));
    return std::move(*out);
  }
  // "123-456-789" for the host's id.
  static std::string dashed(const protocol::DeviceId& id) {
    const std::string& d = id.as_str();
    return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
  }
};

TEST_F(UnattendedConnectTest, TheIdWithDashesAndThePasscodeConnectAndEnrolTheViewer) {
  start_host_and_viewer();
  const std::string passcode = enable_unattended(*host_);
  ASSERT_FALSE(passcode.empty());
  ASSERT_TRUE(unattended_published(*host_, *hub_));

  ConnectByUnattendedRequest r;
  r.device_id = dashed(host_->device_id);
  r.passcode = passcode;
  r.mode = SessionMode::Terminal;
  r.trust_device = true;
  auto snap = connect_unattended(r);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->path, protocol::ConnectionPath::LanDirect);
  EXPECT_EQ(snap->peer_device_id, host_->device_id.formatted());
  // The host enrolled the viewer as a trusted peer, with its audit row.
  ASSERT_TRUE(eventually([&] {
    auto peers = host_->list_trusted_peers();
    return peers && peers->size() == 1;
  }));
  const auto peer = host_->list_trusted_peers()->front();
  EXPECT_EQ(peer.pubkey_hex, viewer_->identity->public_key_hex());
  EXPECT_FALSE(peer.allowed_modes.empty());
  EXPECT_TRUE(eventually(
      [&] { return host_audited(audit::event::kTrustPeer, audit::outcome::kOk, "enrolled"); }));
  // A reusable slot: it stays published after the claim.
  EXPECT_TRUE(unattended_published(*host_, *hub_));

  // Another passcode derives another slot, which the hub does not know.
  r.passcode = "wrong-horse-12";
  auto old = connect_unattended(r);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_TRUE(old.error().detail().starts_with(kUnattendedRefusal)) << old.error().detail();
}

// A program may call every connect straight from a multi-threaded pool, with no strand of its
// own: the engine moves each onto its own threads and resumes the caller on the pool (the
// thread-sanitizer build checks the races that calling them there used to cause).
TEST_F(UnattendedConnectTest, EveryConnectRunsFromABareThreadPoolAndResumesOnIt) {
  start_host_and_viewer();
  const std::string passcode = enable_unattended(*host_);
  ASSERT_FALSE(passcode.empty());
  ASSERT_TRUE(unattended_published(*host_, *hub_));

  asio::thread_pool bare(4);
  using Snapshot = DaemonResult<LiveSessionSnapshot>;
  auto on_bare = [&bare](base::Task<Snapshot> op) {
    auto task = [](base::Task<Snapshot> op,
                   asio::thread_pool::executor_type ex) -> base::Task<std::pair<Snapshot, bool>> {
      Snapshot out = co_await std::move(op);
      co_return std::pair<Snapshot, bool>{std::move(out), ex.running_in_this_thread()};
    };
    return asio::co_spawn(bare.get_executor(), task(std::move(op), bare.get_executor()),
                          asio::use_future);
  };
  auto finished = [](std::future<std::pair<Snapshot, bool>>& f, std::string_view what) {
    // Far beyond a connect on loopback, even under the sanitizers.
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << what << " did not finish";
    auto [snap, resumed_on_pool] = f.get();
    EXPECT_TRUE(snap) << what << ": " << snap.error().message();
    EXPECT_TRUE(resumed_on_pool) << what;
  };

  // The direct one first (a temporary code rotates only when its direct session ends), then the
  // two hub connects at once, each claiming its own slot.
  const auto st = host_->status();
  DirectConnectRequest direct;
  direct.target = "127.0.0.1:" + std::to_string(host_->bound_port);
  direct.passcode = st.temp_code;
  direct.temp_password = st.temp_password;
  direct.mode = SessionMode::Terminal;
  auto by_address = on_bare(viewer_->connect_to_peer(direct));
  finished(by_address, "connect_to_peer");
  ConnectByUnattendedRequest unattended;
  unattended.device_id = host_->device_id.as_str();
  unattended.passcode = passcode;
  unattended.mode = SessionMode::Terminal;
  auto by_id = on_bare(viewer_->connect_by_unattended_id_internal(unattended));
  auto by_code = on_bare(viewer_->connect_by_code_internal(request_for(*host_)));
  finished(by_id, "connect_by_unattended_id");
  finished(by_code, "connect_by_code");
  EXPECT_EQ(viewer_->list_sessions().size(), 3u);
  bare.join();
}

// Passcodes changed back to back while the publisher works: none of the replaced ones admits
// from the moment the change returns, and only the last one's slot stays at the hub.
TEST_F(UnattendedConnectTest, AfterThePasscodeChangesTheOldOneGivesTheUnattendedRefusal) {
  start_host_and_viewer();
  std::vector<std::string> passcodes{enable_unattended(*host_)};
  ASSERT_FALSE(passcodes.back().empty());
  ASSERT_TRUE(unattended_published(*host_, *hub_));
  const auto tag_of = [&](const std::string& passcode) {
    return crypto::unattended::derive_unattended_slot_secrets(host_->device_id, passcode,
                                                              hub_->server_pubkey_hex())
        ->lookup_tag_hex();
  };
  ConnectByUnattendedRequest r;
  r.device_id = host_->device_id.as_str();
  r.mode = SessionMode::Terminal;
  for (int round = 0; round < 3; ++round) {
    passcodes.push_back(enable_unattended(*host_));
    ASSERT_FALSE(passcodes.back().empty());
    // At once: refused, whether the hub has taken the revoke yet or not.
    r.passcode = passcodes[passcodes.size() - 2];
    auto at_once = connect_unattended(r);
    ASSERT_FALSE(at_once) << "round " << round;
    EXPECT_EQ(at_once.error().kind(), DaemonError::Kind::AuthDenied);
  }
  const std::string fresh_tag = tag_of(passcodes.back());
  std::vector<std::string> old_tags;
  for (std::size_t i = 0; i + 1 < passcodes.size(); ++i) old_tags.push_back(tag_of(passcodes[i]));
  ASSERT_TRUE(hub_->wait_until([&](const TestHub& h) {
    return h.slot(fresh_tag).has_value() &&
           std::none_of(old_tags.begin(), old_tags.end(),
                        [&](const std::string& t) { return h.slot(t).has_value(); });
  })) << "a replaced slot is still at the hub";
  for (std::size_t i = 0; i + 1 < passcodes.size(); ++i) {
    r.passcode = passcodes[i];
    auto old = connect_unattended(r);
    ASSERT_FALSE(old) << i;
    EXPECT_EQ(old.error().kind(), DaemonError::Kind::AuthDenied);
    EXPECT_TRUE(old.error().detail().starts_with(kUnattendedRefusal)) << old.error().detail();
  }
  EXPECT_TRUE(host_->sessions().inbound().size() == 0);
  r.passcode = passcodes.back();
  auto snap = connect_unattended(r);
  ASSERT_TRUE(snap) << snap.error().message();
}

// A passcode change, from outside: while the change is under way the old passcode still admits,
// directly and through the hub; the moment the change returns the old one is refused and the new
// one admits, both ways.
TEST_F(UnattendedConnectTest, APasscodeChangeSwapsOldForNewAtOnceDirectAndThroughTheHub) {
  start_host_and_viewer();
  const std::string old_passcode = enable_unattended(*host_);
  ASSERT_FALSE(old_passcode.empty());
  ASSERT_TRUE(unattended_published(*host_, *hub_));
  const std::string new_passcode = "correct-horse-battery-7";

  const auto direct = [&](const std::string& passcode) -> DaemonResult<LiveSessionSnapshot> {
    auto conn = run(transport::connect_session(viewer_->endpoint.endpoint,
                                               loopback(host_->bound_port), std::nullopt,
                                               protocol::ConnectionPath::LanDirect));
    if (!conn || !*conn) return std::unexpected(DaemonError::ipc("test: no connection"));
    OutboundHandshake h;
    h.connection = **conn;
    h.password = base::Secret(passcode);
    h.mode = SessionMode::Terminal;
    h.unattended_lookup_tag_hex = "direct-unattended";
    h.session_label = "direct";
    h.peer_addr = fmt::format("127.0.0.1:{}", host_->bound_port);
    h.client_label = "viewer";
    auto r = run(connect_ops::complete_outbound_spake2_session(*viewer_, std::move(h)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: handshake did not finish"));
    return std::move(*r);
  };
  const auto via_hub = [&](const std::string& passcode) {
    ConnectByUnattendedRequest r;
    r.device_id = host_->device_id.as_str();
    r.passcode = passcode;
    r.mode = SessionMode::Terminal;
    return connect_unattended(r);
  };
  const auto end_sessions = [&] {
    viewer_->disconnect_sessions(std::nullopt);
    ASSERT_TRUE(eventually([&] { return host_->sessions().inbound().size() == 0; }));
  };

  // The change waits for a publish attempt under way (the test holds the hub lock as one does).
  auto attempt = run(host_->hub_slots().lock_operations());
  ASSERT_TRUE(attempt);
  using Changed = std::promise<DaemonResult<UnattendedAccessResult>>;
  auto changed = std::make_shared<Changed>();
  auto changed_result = changed->get_future();
  auto change = [](std::shared_ptr<LiveRemoteEngine> host, std::string passcode,
                   std::shared_ptr<Changed> out) -> base::Task<void> {
    out->set_value(co_await host->set_unattended_access(true, base::Secret(passcode), false));
  };
  boost::asio::co_spawn(pool_, change(host_, new_passcode, changed), boost::asio::detached);

  auto in_window = direct(old_passcode);
  EXPECT_TRUE(in_window) << in_window.error().message();
  end_sessions();
  in_window = via_hub(old_passcode);
  EXPECT_TRUE(in_window) << in_window.error().message();
  end_sessions();

  EXPECT_EQ(changed_result.wait_for(0s), std::future_status::timeout);
  attempt.reset();
  ASSERT_EQ(changed_result.wait_for(20s), std::future_status::ready);
  auto result = changed_result.get();
  ASSERT_TRUE(result) << result.error().message();

  // 0 s after the change.
  auto old_direct = direct(old_passcode);
  ASSERT_FALSE(old_direct);
  EXPECT_EQ(old_direct.error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_EQ(old_direct.error().detail(), "访问验证码、临时密码或无人值守密钥错误");
  auto old_hub = via_hub(old_passcode);
  ASSERT_FALSE(old_hub);
  EXPECT_EQ(old_hub.error().kind(), DaemonError::Kind::AuthDenied);
  auto new_direct = direct(new_passcode);
  ASSERT_TRUE(new_direct) << new_direct.error().message();
  end_sessions();
  auto new_hub = via_hub(new_passcode);
  ASSERT_TRUE(new_hub) << new_hub.error().message();
}

// Unattended access switched off and on again while viewers connect by id: each connect ends,
// admitted or refused in words, and once access stays on the next one is admitted.
TEST_F(UnattendedConnectTest, SwitchingOffAndOnWhileViewersConnect) {
  start_host_and_viewer();
  const std::string passcode = enable_unattended(*host_);
  ASSERT_FALSE(passcode.empty());
  ASSERT_TRUE(unattended_published(*host_, *hub_));
  ConnectByUnattendedRequest r;
  r.device_id = host_->device_id.as_str();
  r.passcode = passcode;
  r.mode = SessionMode::Terminal;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto connecting = std::async(std::launch::async, [&] { return connect_unattended(r); });
    for (const bool on : {false, true}) {
      auto switched = run(host_->set_unattended_access(on, std::nullopt, false), 20s);
      ASSERT_TRUE(switched && *switched);
    }
    const auto out = connecting.get();
    if (!out) {
      EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied) << out.error().message();
    }
  }
  ASSERT_TRUE(unattended_published(*host_, *hub_));
  auto snap = connect_unattended(r);
  ASSERT_TRUE(snap) << snap.error().message();
}

TEST_F(UnattendedConnectTest, BadIdsAndPasscodesFailBeforeAnyTraffic) {
  viewer_ = start_engine("viewer", false);
  ASSERT_TRUE(viewer_);
  struct Case {
    std::string id, passcode, text_prefix;
  };
  for (const Case& c : {Case{"12345678", "correct-horse-1", ""}, Case{"1234567890", "correct-horse-1", ""},
                        Case{"123 456 789", "short", "无人值守访问密钥格式无效: "}}) {
    ConnectByUnattendedRequest r;
    r.device_id = c.id;
    r.passcode = c.passcode;
    auto out = connect_unattended(r);
    ASSERT_FALSE(out) << c.id;
    if (c.text_prefix.empty()) {
      EXPECT_EQ(out.error().detail(), protocol::DeviceId::parse(c.id).error().message()) << c.id;
    } else {
      EXPECT_EQ(out.error().kind(), DaemonError::Kind::AuthDenied);
      EXPECT_TRUE(out.error().detail().starts_with(c.text_prefix)) << out.error().detail();
    }
  }
  EXPECT_TRUE(claims().empty());
}

// The host registered at a second hub is found through the node its saved device record names,
// while the viewer's active hub is the first.
TEST_F(UnattendedConnectTest, ASavedDeviceIsReachedThroughItsOwnHubNode) {
  auto second = TestHub::start();
  ASSERT_TRUE(second) << second.error();
  std::unique_ptr<TestHub> hub2 = std::move(*second);
  host_ = start_named("host", [](LiveEngineEnv& e) {
    e.timings = timings();
    e.lan_ipv4 = "127.0.0.1";
  });
  ASSERT_TRUE(host_);
  SelfHostedHubFields f2;
  f2.signal_addr = hub2->signal_addr();
  f2.server_pubkey_hex = hub2->server_pubkey_hex();
  f2.relay_addr = hub2->relay_addr();
  ASSERT_TRUE(run(host_->configure_p2p_server_full(f2)));
  const std::string passcode = enable_unattended(*host_);
  ASSERT_TRUE(unattended_published(*host_, *hub2));

  // The viewer knows both hubs; the first is active.
  viewer_ = start_named("viewer", [](LiveEngineEnv& e) {
    e.timings = timings();
    e.lan_ipv4 = "127.0.0.1";
  });
  ASSERT_TRUE(viewer_);
  viewer_->set_assist_enabled(false);
  ASSERT_TRUE(run(viewer_->configure_p2p_server_full(f2)));
  const auto node2 = viewer_->hub().active().get()->id;
  SelfHostedHubFields f1;
  f1.signal_addr = hub_->signal_addr();
  f1.server_pubkey_hex = hub_->server_pubkey_hex();
  f1.relay_addr = hub_->relay_addr();
  ASSERT_TRUE(run(viewer_->configure_p2p_server_full(f1)));
  ASSERT_EQ(viewer_->hub().active().get()->signal_addr, hub_->signal_addr());

  storage::DeviceRecord device;
  device.id = base::Uuid::random_v4();
  device.name = "far host";
  device.device_id = host_->device_id.as_str();
  device.hub_node_id = node2.to_string();
  device.updated_at = base::utc_now();
  ASSERT_TRUE(viewer_->upsert_saved_device(device));

  ConnectByUnattendedRequest r;
  r.device_id = host_->device_id.as_str();
  r.passcode = passcode;
  r.mode = SessionMode::Terminal;
  auto snap = connect_unattended(r);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(claims().empty());
  EXPECT_EQ(hub2->counters().claims_matched, 1u);

  // The request's node wins over the saved one: through the first hub the slot is unknown.
  r.hub_node_id = viewer_->hub().active().get()->id.to_string();
  auto refused = connect_unattended(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(claims().size(), 1u);
}

TEST_F(ScriptedHostTest, AnUnattendedBundleWhoseKeyIsNotTheTargetsIsRefusedBeforeAnyDial) {
  const auto target = protocol::DeviceId::parse("123456789").value();
  auto derived = crypto::unattended::derive_unattended_slot_secrets(target, "correct-horse-1",
                                                                    hub_->server_pubkey_hex());
  ASSERT_TRUE(derived);
  auto s = std::make_shared<const crypto::BlindCodeSecrets>(std::move(*derived));
  publish(s, protocol::json::write(bundle()));  // the scripted host's own key and id
  ConnectByUnattendedRequest r;
  r.device_id = "123 456 789";
  r.passcode = "correct-horse-1";
  auto out = run(viewer_->connect_by_unattended_id_internal(r), 30s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), DaemonError::Kind::AuthDenied);
  EXPECT_EQ(out->error().detail(), live::kTargetKeyMismatchText);
  EXPECT_EQ(viewer_->hub().punch_tokens()->size(), 0u);
}

}  // namespace
}  // namespace tarnwick::engine
