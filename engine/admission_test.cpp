// Host admission and the viewer handshake between two engines on loopback, and scripted peers for
// what a real engine never sends.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/spake2.hpp"
#include "engine/engine.hpp"
#include "engine/testing.hpp"
#include "transport/connection_quic.hpp"
#include "transport/udp.hpp"

namespace tarnwick::engine {
namespace {

using ::testing::HasSubstr;
using protocol::AuthMode;
using protocol::ControlMsg;
using protocol::SessionMode;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kBadPasscode = "访问验证码、临时密码或无人值守密钥错误";
constexpr std::string_view kNotEnabled = "对方已关闭临时协助或未启用无人值守接入";
constexpr std::string_view kUnattendedPasscode = "correct-horse-battery";

struct Peer {
  std::shared_ptr<const crypto::IdentityKeypair> id;
  transport::KeloBeamEndpoint ep;
};

std::string hex_of(const std::array<std::uint8_t, 32>& a) {
  return base::to_hex(base::ByteView(a.data(), a.size()));
}

class AdmissionTest : public testing::EngineTest {
 protected:
  std::shared_ptr<LiveRemoteEngine> start_named(const std::string& name, bool headless_host = false) {
    auto c = config(true);
    c.data_dir = root_ / name;
    c.headless_host = headless_host;
    return start(std::move(c));
  }

  void start_pair() {
    host_ = start_named("host");
    viewer_ = start_named("viewer");
    ASSERT_TRUE(host_ && viewer_);
  }

  Peer scripted_peer() {
    auto id = crypto::IdentityKeypair::generate();
    EXPECT_TRUE(id);
    auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto sock = transport::bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock);
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), identity, transport::KeloBeamConfig{}, pool_.get_executor());
    EXPECT_TRUE(bound);
    endpoints_.push_back(bound->first);
    return {identity, bound->first};
  }

  ConnectionPtr dial(const transport::KeloBeamEndpoint& from, const LiveRemoteEngine& to) {
    auto c = run(transport::connect_session(from, loopback(to.bound_port), std::nullopt,
                                            protocol::ConnectionPath::LanDirect));
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : nullptr;
  }

  static protocol::Hello hello_of(const crypto::IdentityKeypair& id,
                                  SessionMode mode = SessionMode::Control) {
    protocol::Hello h;
    h.device_id = id.device_id().as_str();
    h.pubkey_hex = id.public_key_hex();
    h.os = protocol::OsKind::Windows;
    h.mode = mode;
    h.client_label = "scripted";
    return h;
  }

  std::optional<ControlMsg> recv(const ConnectionPtr& c, std::chrono::milliseconds limit = 10s) {
    auto r = run(c->recv_control(), limit);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  bool send(const ConnectionPtr& c, ControlMsg m) {
    auto r = run(c->send_control(std::move(m)));
    return r && *r;
  }

  static std::string secret_text(const RwLock<base::Secret>& s) {
    return s.read([](const base::Secret& v) { return std::string(v.str()); });
  }

  DirectConnectRequest temp_request(const LiveRemoteEngine& host, SessionMode mode) {
    DirectConnectRequest r;
    r.target = fmt::format("127.0.0.1:{}", host.bound_port);
    r.passcode = secret_text(host.temp_code);
    r.temp_password = secret_text(host.temp_password);
    r.mode = mode;
    return r;
  }

  DaemonResult<LiveSessionSnapshot> connect_temp(SessionMode mode = SessionMode::Control) {
    auto r = run(viewer_->connect_to_peer(temp_request(*host_, mode)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: connect did not finish"));
    return std::move(*r);
  }

  void enable_unattended(LiveRemoteEngine& host) {
    host.unattended_enabled.store(true);
    host.unattended_secret.set(base::Secret(kUnattendedPasscode));
  }

  // A direct connection authenticated by the host's unattended secret.
  DaemonResult<LiveSessionSnapshot> connect_unattended(SessionMode mode, bool trust,
                                                       std::string secret = std::string(
                                                           kUnattendedPasscode)) {
    OutboundHandshake h;
    h.connection = dial(viewer_->endpoint.endpoint, *host_);
    h.password = base::Secret(secret);
    h.mode = mode;
    h.unattended_lookup_tag_hex = "direct-unattended";
    h.request_trust_pair = trust;
    h.session_label = "unattended";
    h.peer_addr = fmt::format("127.0.0.1:{}", host_->bound_port);
    h.client_label = "viewer-box";
    auto r = run(viewer_->complete_outbound_spake2_session(std::move(h)), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: handshake did not finish"));
    return std::move(*r);
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Ends every session of the pair and waits until the host has torn its side down.
  void end_sessions() {
    viewer_->disconnect_sessions(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return host_->inbound_sessions.empty(); }));
  }

  std::vector<storage::AuditLogEntry> audit(LiveRemoteEngine& e) {
    auto rows = e.db->list_audit_logs(1000);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<storage::AuditLogEntry>{};
  }
  std::optional<storage::AuditLogEntry> audit_with(LiveRemoteEngine& e, std::string_view text) {
    for (auto& row : audit(e)) {
      if (row.message.find(text) != std::string::npos) return row;
    }
    return std::nullopt;
  }

  std::shared_ptr<LiveRemoteEngine> host_;
  std::shared_ptr<LiveRemoteEngine> viewer_;
};

TEST_F(AdmissionTest, DirectTemporaryAdmissionRegistersBothSidesAndEndsCleanly) {
  start_pair();
  const std::string old_code = secret_text(host_->temp_code);
  auto snap = connect_temp(SessionMode::Control);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->direction, "outbound");
  EXPECT_EQ(snap->peer_device_id, host_->device_id.formatted());
  EXPECT_EQ(snap->peer_name, fmt::format("127.0.0.1:{}", host_->bound_port));
  EXPECT_EQ(snap->mode, SessionMode::Control);
  EXPECT_EQ(snap->path, protocol::ConnectionPath::LanDirect);
  EXPECT_FALSE(snap->headless_host);  // the synthetic display of the test mode was announced
  ASSERT_TRUE(viewer_->outbound_sessions.contains(snap->session_id));

  ASSERT_TRUE(wait_until([&] { return host_->inbound_sessions.size() == 1; }));
  auto inbound = host_->inbound_sessions.entries().front().second;
  EXPECT_EQ(inbound->peer_device_id, viewer_->device_id.formatted());
  EXPECT_EQ(inbound->peer_pubkey_hex, viewer_->identity->public_key_hex());
  EXPECT_EQ(inbound->peer_fingerprint, viewer_->fingerprint);
  EXPECT_EQ(inbound->label, viewer_->hostname.empty() ? std::nullopt
                                                      : live::sanitize_client_label(viewer_->hostname));
  EXPECT_EQ(inbound->mode, SessionMode::Control);

  auto accepted = audit_with(*host_, "accepted inbound session " + inbound->session_id.to_string());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->message, "accepted inbound session " + inbound->session_id.to_string() +
                                   " (Control, unattended=false)");
  EXPECT_EQ(accepted->event_type, "session");
  EXPECT_EQ(accepted->outcome, "ok");
  EXPECT_EQ(accepted->peer_id, viewer_->device_id.as_str());
  EXPECT_EQ(accepted->path, "LanDirect");
  auto connected = audit_with(*viewer_, "connected outbound session");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->message,
            "connected outbound session " + snap->session_id.to_string() + " (Control)");
  EXPECT_EQ(connected->peer_id, host_->device_id.as_str());

  // The viewer leaves: the host tears down, and a direct temporary session rotates the code.
  auto host_conn = inbound->current_connection();
  end_sessions();
  EXPECT_TRUE(inbound->stop.get());
  EXPECT_TRUE(viewer_->outbound_sessions.empty());
  ASSERT_TRUE(wait_until([&] { return secret_text(host_->temp_code) != old_code; }));
}

TEST_F(AdmissionTest, HostDisconnectEndsTheViewerSession) {
  start_pair();
  auto snap = connect_temp(SessionMode::View);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_TRUE(wait_until([&] { return host_->inbound_sessions.size() == 1; }));
  auto outbound = *viewer_->outbound_sessions.get(snap->session_id);
  auto conn = outbound->current_connection();
  host_->disconnect_sessions(std::nullopt);
  // The viewer's control loop owns the end: the session leaves the engine and stops its tasks.
  ASSERT_TRUE(wait_until([&] { return viewer_->outbound_sessions.empty(); }));
  EXPECT_TRUE(outbound->stop.get());
  EXPECT_EQ(close_reason_of(conn), "host-disconnect-all");
}

// What a scripted viewer sends, and what the host must answer.
struct RefusalCase {
  const char* name;
  std::function<void(LiveRemoteEngine&)> setup;
  std::function<void(protocol::Hello&, const Peer&)> edit_hello;
  // After the hello_ack, when set: what the viewer sends next.
  std::function<std::optional<ControlMsg>(const protocol::HelloAck&, const Peer&,
                                          const LiveRemoteEngine&)>
      second;
  std::optional<std::string> text;  // the auth_result's error; none: no reply at all
  std::string reason;
  std::optional<std::string> audit;
  bool counted = false;
};

TEST_F(AdmissionTest, RefusalsCarryTheirTextsReasonsAuditAndCounting) {
  host_ = start_named("host");
  ASSERT_TRUE(host_);
  auto other = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(other);
  const std::string other_key = other->public_key_hex();
  const std::string other_id = other->device_id().as_str();
  auto wrong_confirm = [](const protocol::HelloAck& ack, const Peer& p,
                          const LiveRemoteEngine&) -> std::optional<ControlMsg> {
    auto challenge = base::from_hex(*ack.spake2_challenge_hex);
    auto host_key = base::from_hex(ack.pubkey_hex);
    const auto& own = p.id->public_key_bytes();
    auto started = crypto::Spake2State::start(false, base::as_bytes("not-the-password"),
                                              base::ByteView(own.data(), own.size()), *host_key);
    auto keys = std::move(started.state).finish(*challenge);
    protocol::Spake2ClientMsg m;
    m.msg_hex = hex_of(started.message);
    m.client_confirm_hex = hex_of(keys->confirmation);
    return ControlMsg{m};
  };
  const std::vector<RefusalCase> cases = {
      {"access disabled", [](LiveRemoteEngine& e) { e.set_assist_enabled(false); }, {}, {},
       "对方已关闭临时协助且未开启无人值守接入", "access-disabled",
       "inbound access disabled (assist and unattended both off)"},
      {"pubkey not hex", {}, [](protocol::Hello& h, const Peer&) { h.pubkey_hex = "zz"; }, {},
       std::nullopt, "invalid-pubkey", "invalid client Ed25519 pubkey hex in Hello"},
      {"pubkey too short", {}, [](protocol::Hello& h, const Peer&) { h.pubkey_hex = "abcd"; }, {},
       std::nullopt, "invalid-pubkey", "invalid client Ed25519 pubkey length in Hello"},
      {"key of another certificate", {},
       [&](protocol::Hello& h, const Peer&) {
         h.pubkey_hex = other_key;
         h.device_id = other_id;
       },
       {}, "客户端身份公钥与证书指纹不匹配", "identity-mismatch",
       "client Hello pubkey/device_id does not match TLS Ed25519 peer certificate"},
      {"device id of another key", {},
       [&](protocol::Hello& h, const Peer&) { h.device_id = other_id; }, {},
       "客户端身份公钥与证书指纹不匹配", "identity-mismatch",
       "client Hello pubkey/device_id does not match TLS Ed25519 peer certificate"},
      {"direct unattended while off", {},
       [](protocol::Hello& h, const Peer&) { h.unattended_lookup_tag_hex = "direct-unattended"; },
       {}, std::string(kNotEnabled), "unattended-disabled",
       "direct-unattended probe rejected (unattended disabled)", true},
      {"unknown unattended tag",
       [](LiveRemoteEngine& e) { e.unattended_enabled.store(true); },
       [](protocol::Hello& h, const Peer&) { h.unattended_lookup_tag_hex = "00ff"; }, {},
       std::string(kNotEnabled), "unattended-denied",
       "unattended lookup tag rejected (disabled or mismatch)", true},
      {"assist off, nothing else matches",
       [](LiveRemoteEngine& e) {
         e.set_assist_enabled(false);
         e.unattended_enabled.store(true);
       },
       {}, {}, std::string(kNotEnabled), "assist-disabled",
       "direct temporary assist rejected (assist disabled)"},
      {"ping instead of the SPAKE2 message", {}, {},
       [](const protocol::HelloAck&, const Peer&, const LiveRemoteEngine&) {
         return std::optional<ControlMsg>(ControlMsg{protocol::Ping{1, 2}});
       },
       std::nullopt, "missing-spake2-client", std::nullopt},
      {"SPAKE2 message without confirmation", {}, {},
       [](const protocol::HelloAck&, const Peer&, const LiveRemoteEngine&) {
         return std::optional<ControlMsg>(ControlMsg{protocol::Spake2ClientMsg{"00", std::nullopt}});
       },
       std::nullopt, "missing-spake2-client", std::nullopt},
      {"SPAKE2 message not hex", {}, {},
       [](const protocol::HelloAck&, const Peer&, const LiveRemoteEngine&) {
         return std::optional<ControlMsg>(
             ControlMsg{protocol::Spake2ClientMsg{"xyz", std::string(64, '0')}});
       },
       std::string(kBadPasscode), "bad-passcode", "SPAKE2 auth failed (attempt 1)", true},
      {"wrong password", {}, {}, wrong_confirm, std::string(kBadPasscode), "bad-passcode",
       "SPAKE2 auth failed (attempt 1)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->set_assist_enabled(true);
    host_->unattended_enabled.store(false);
    host_->rate_limiter->record_success("ip:127.0.0.1");
    if (c.setup) c.setup(*host_);
    Peer p = scripted_peer();
    auto conn = dial(p.ep, *host_);
    ASSERT_TRUE(conn);
    auto hello = hello_of(*p.id);
    if (c.edit_hello) c.edit_hello(hello, p);
    ASSERT_TRUE(send(conn, ControlMsg{hello}));
    if (c.second) {
      auto ack = recv(conn);
      ASSERT_TRUE(ack && std::holds_alternative<protocol::HelloAck>(*ack));
      const auto& hello_ack = std::get<protocol::HelloAck>(*ack);
      EXPECT_EQ(hello_ack.device_id, host_->device_id.as_str());
      EXPECT_EQ(hello_ack.auth_required, AuthMode::TempCodeOnly);
      ASSERT_EQ(hello_ack.displays.size(), 1u);
      EXPECT_EQ(hello_ack.displays[0].name, "Headless Test Display");
      auto next = c.second(hello_ack, p, *host_);
      ASSERT_TRUE(next);
      ASSERT_TRUE(send(conn, *next));
    }
    auto reply = recv(conn);
    if (c.text) {
      ASSERT_TRUE(reply && std::holds_alternative<protocol::AuthResult>(*reply));
      const auto& r = std::get<protocol::AuthResult>(*reply);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, *c.text);
      EXPECT_FALSE(r.session_id);
      EXPECT_FALSE(r.lockout_secs);
    } else {
      EXPECT_FALSE(reply && std::holds_alternative<protocol::AuthResult>(*reply));
    }
    EXPECT_EQ(close_reason_of(conn), c.reason);
    if (c.audit) {
      auto row = audit_with(*host_, *c.audit);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->event_type, "auth");
      EXPECT_EQ(row->outcome, "denied");
      EXPECT_EQ(row->path, fmt::format("127.0.0.1:{}", p.ep.local_addr()->port()));
      if (std::string_view(c.reason) == "access-disabled") {
        EXPECT_FALSE(row->peer_id);
      } else {
        EXPECT_EQ(row->peer_id, hello.device_id);
      }
    }
    // Counted refusals have already put one failure on the viewer's key.
    const auto probe = host_->rate_limiter->record_failure("peer:" + p.id->device_id().as_str());
    EXPECT_EQ(probe.failures, c.counted ? 2u : 1u);
    EXPECT_TRUE(host_->inbound_sessions.empty());
  }
}

}  // namespace
}  // namespace tarnwick::engine
