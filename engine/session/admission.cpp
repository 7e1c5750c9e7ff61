// Host admission of one inbound connection: hello, limiter, identity binding, the choice of the
// SPAKE2 password, the exchange, trusted-peer policy, registration, the session's life and its
// teardown; and the second connection of a session moving from a relay to a direct path.
#include "engine/session/admission.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <boost/asio/strand.hpp>
#include <variant>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/spake2.hpp"
#include "engine/audit.hpp"
#include "engine/connect/handshake.hpp"
#include "engine/connect/relay_upgrade.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/session/session_tasks.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::AuthMode;
using protocol::ControlMsg;
using protocol::SessionMode;
using Clock = std::chrono::steady_clock;

constexpr auto kHelloWait = 6s;
constexpr auto kClientMsgWait = 6s;
constexpr auto kRefusalPause = 60ms;
constexpr auto kPendingPollInterval = 25ms;
constexpr int kPendingPolls = 14;
// The claimed device id is the peer's own text; audit rows keep a bounded prefix of it.
constexpr std::size_t kMaxAuditPeerIdBytes = 64;
constexpr std::string_view kDirectUnattendedTag = "direct-unattended";

// Refusal texts the viewer sees.
constexpr std::string_view kTextAccessDisabled = "对方已关闭临时协助且未开启无人值守接入";
constexpr std::string_view kTextRateLimited = "失败次数过多，已触发防爆破锁定";
constexpr std::string_view kTextIdentityMismatch = "客户端身份公钥与证书指纹不匹配";
constexpr std::string_view kTextNotEnabled = "对方已关闭临时协助或未启用无人值守接入";
constexpr std::string_view kTextBadPasscode = "访问验证码、临时密码或无人值守密钥错误";
constexpr std::string_view kTextTrustedModeDenied = "受信任设备策略不允许当前会话模式 ({})";
constexpr std::string_view kTextAuthModeTemporaryOnly = "对方仅允许使用临时验证码和临时密码连接";
constexpr std::string_view kTextAuthModePermanentOnly = "对方仅允许使用无人值守密钥连接";
constexpr std::string_view kTextAuthModeTrustedOnly = "对方仅允许受信任设备连接";
constexpr std::string_view kTextAuthModeManual =
    "对方要求手动批准连接，当前版本尚不支持手动批准，请对方更改访问验证方式";
constexpr std::string_view kTextCredentialsUnavailable = "对方的临时访问凭据当前不可用，请稍后重试";

std::shared_ptr<spdlog::logger> log() { return base::logger(std::string(kEngineLogger)); }

enum class SecretKind {
  upgrade,
  pending_credential,
  unattended_slot,
  temp_code_slot,
  direct_unattended,
  direct_temporary,
};

struct Chosen {
  base::Secret password;
  SecretKind kind = SecretKind::direct_temporary;
  bool unattended = false;
  std::string slot_tag;  // temp_code_slot: the tag to consume
};

struct Refusal {
  std::string audit_message;  // empty: no audit row
  std::string text;           // empty: no auth_result, close at once
  std::string_view reason;
  bool counted = false;
};

using Choice = std::variant<Chosen, Refusal>;

bool is_relayed(protocol::ConnectionPath p) {
  return p == protocol::ConnectionPath::RelayQuic || p == protocol::ConnectionPath::RelayTcp443;
}
bool is_direct(protocol::ConnectionPath p) {
  using P = protocol::ConnectionPath;
  return p == P::LanDirect || p == P::Ipv6Direct || p == P::DirectUrl || p == P::P2pDirect;
}

std::string bounded(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;  // whole characters
  return std::string(s.substr(0, n));
}

// Context of one admission: what the audit rows and refusals need.
struct Admission {
  EnginePtr self;
  ConnectionPtr conn;
  std::string remote;      // the remote address text
  std::string ip_text;     // remote IP alone
  std::string claimed_id;  // the hello's device id: bounded, then plain digits once bound
  std::string peer_key;    // "peer:{}"
  std::optional<std::string> ip_key;  // "ip:{}"; none on a relayed path

  void audit(std::string_view event, std::optional<std::string_view> peer, std::string_view path,
             std::string_view outcome, std::string_view message) const {
    (void)self->db->append_audit_log(event, peer, path, outcome, message);
  }
  void audit_denied(std::string_view message) const {
    audit(audit::event::kAuth, claimed_id, remote, audit::outcome::kDenied, message);
  }
};

// `text` must outlive the call (static texts, or the caller's own).
base::Task<void> send_refusal(ConnectionPtr conn, std::string_view text, std::string_view reason,
                              std::optional<std::uint64_t> lockout) {
  protocol::AuthResult r;
  r.ok = false;
  r.error = std::string(text);
  r.lockout_secs = lockout;
  ControlMsg msg{std::move(r)};
  auto sent = co_await conn->send_control(std::move(msg));
  (void)sent;
  co_await base::sleep_for(kRefusalPause);
  conn->close(reason);
}

// The host's SPAKE2 confirmation and the verdict go in one write, so that the viewer has the
// verdict as soon as the confirmation. False when the connection failed.
base::Task<bool> send_confirmation_and_verdict(ConnectionPtr conn,
                                               const crypto::Spake2Session& keys,
                                               base::Uuid session_id, SessionMode mode) {
  protocol::Spake2ServerMsg server;
  server.server_confirm_hex =
      base::to_hex(base::ByteView(keys.confirmation.data(), keys.confirmation.size()));
  protocol::AuthResult ok;
  ok.ok = true;
  ok.session_id = session_id;
  ok.granted_mode = mode;
  std::vector<ControlMsg> msgs;
  msgs.emplace_back(std::move(server));
  msgs.emplace_back(std::move(ok));
  auto sent = co_await conn->send_controls(std::move(msgs));
  co_return sent.has_value();
}

// A refusal's audit row, written on the blocking pool: refusals are decided on the connection's
// own strand, which the disk would hold up for every connection of the endpoint. The caller
// waits, so the row is written before the refusal goes out.
base::Task<void> audit_denied_blocking(const Admission& a, std::string message) {
  auto write = [&a, &message] { a.audit_denied(message); };
  co_await base::spawn_blocking(std::move(write));
}

// Applies a refusal: counted ones feed the limiter first; the lock-out goes into the reply.
base::Task<void> refuse(const Admission& a, Refusal r) {
  std::optional<std::uint64_t> lockout;
  std::string audit_message = std::move(r.audit_message);
  if (r.counted) {
    const auto [count, secs] = admission::record_auth_failure(
        *a.self, a.peer_key, a.ip_key ? std::optional<std::string_view>(*a.ip_key) : std::nullopt);
    if (secs != 0) lockout = secs;
    if (audit_message.find("{}") != std::string::npos) {
      audit_message = fmt::format(fmt::runtime(audit_message), count);
    }
  }
  if (!audit_message.empty()) co_await audit_denied_blocking(a, std::move(audit_message));
  if (r.text.empty()) {
    a.conn->close(r.reason);
    co_return;
  }
  co_await send_refusal(a.conn, r.text, r.reason, lockout);
}

// Takes the viewer's pending credential when `accept` says so; anything else stays.
std::shared_ptr<const PendingPeerCredential> take_pending_if(
    LiveRemoteEngine& e, const std::string& viewer,
    const std::function<bool(const PendingPeerCredential&)>& accept) {
  return e.sessions().take_pending_credential_if(viewer, accept);
}

// The SPAKE2 secret of the current temporary code and password.
base::Result<base::Secret, crypto::CryptoError> direct_temporary_secret(LiveRemoteEngine& e) {
  const auto pair = e.credentials().temp_pair();
  return crypto::e2ee::derive_direct_ephemeral_spake2_secret(pair.code.str(), pair.password.str());
}

// The SPAKE2 password, first match wins.
base::Task<Choice> choose_password(const Admission& a, const protocol::Hello& hello,
                                   const std::string& viewer) {
  LiveRemoteEngine& e = *a.self;
  const auto path = a.conn->path();
  const bool assist = e.credentials().assist_enabled();
  const bool unattended = e.credentials().unattended_enabled();
  const auto& blind_tag = hello.blind_lookup_tag_hex;
  const auto& unattended_tag = hello.unattended_lookup_tag_hex;

  // 1. A relayed session of this viewer moving to a direct path.
  if (is_direct(path) && !blind_tag && !unattended_tag) {
    auto ticket = e.sessions().upgrade_ticket(viewer);
    if (ticket && ticket->expires_at > e.steady_now()) {
      co_return Chosen{ticket->password.clone(), SecretKind::upgrade, false, {}};
    }
  }
  // 2. The published unattended slot, or a pending unattended credential.
  if (unattended_tag && *unattended_tag != kDirectUnattendedTag && unattended) {
    auto slot_password = e.hub_slots().unattended().read(
        [&](const std::optional<PublishedCodeSlot>& s) -> std::optional<base::Secret> {
          if (s && s->secrets && s->secrets->lookup_tag_hex() == *unattended_tag) {
            return s->secrets->spake2_password.clone();
          }
          return std::nullopt;
        });
    if (slot_password) {
      (void)take_pending_if(e, viewer, [](const PendingPeerCredential& c) { return c.unattended; });
      co_return Chosen{std::move(*slot_password), SecretKind::unattended_slot, true, {}};
    }
    const auto now = e.steady_now();
    if (auto c = take_pending_if(e, viewer, [&](const PendingPeerCredential& c) {
          return c.unattended && c.expires_at > now;
        })) {
      co_return Chosen{c->password.clone(), SecretKind::pending_credential, true, {}};
    }
  }
  // 3. Any pending credential of this viewer is used up here, but not one a hub notice left for
  // the other kind of slot: a viewer may be claiming the temporary and the unattended slot at
  // once, and each connect must keep the other's secret.
  if (auto c = take_pending_if(e, viewer, [&](const PendingPeerCredential& c) {
        return c.unattended ? !blind_tag : !unattended_tag;
      })) {
    const bool allowed = c->unattended ? unattended : assist;
    if (c->expires_at > e.steady_now() && allowed) {
      co_return Chosen{c->password.clone(), SecretKind::pending_credential, c->unattended, {}};
    }
  }
  // 4. The published temporary-code slot, or the hub's notice arriving a little later.
  if (blind_tag && assist) {
    // Only a slot of the pair now in force: one of a code used up or changed admits nobody.
    if (auto secrets = e.hub_slots().current_temp(*blind_tag, e.credentials().changes_seen())) {
      co_return Chosen{secrets->spake2_password.clone(), SecretKind::temp_code_slot, false,
                       *blind_tag};
    }
    for (int i = 0; i < kPendingPolls; ++i) {
      co_await base::sleep_for(kPendingPollInterval);
      const auto now = e.steady_now();
      if (auto c = take_pending_if(e, viewer, [&](const PendingPeerCredential& c) {
            return !c.unattended && c.expires_at > now;
          })) {
        co_return Chosen{c->password.clone(), SecretKind::pending_credential, false, {}};
      }
    }
  }
  // 5. A direct unattended connection.
  if (unattended_tag && *unattended_tag == kDirectUnattendedTag) {
    auto secret = e.credentials().unattended_passcode();
    if (unattended && secret) {
      co_return Chosen{std::move(*secret), SecretKind::direct_unattended, true, {}};
    }
    co_return Refusal{std::string(audit::msg::kDirectUnattendedRejected),
                      std::string(kTextNotEnabled), close_reason::kUnattendedDisabled, true};
  }
  // 6.
  if (unattended_tag) {
    co_return Refusal{std::string(audit::msg::kUnattendedTagRejected), std::string(kTextNotEnabled),
                      close_reason::kUnattendedDenied, true};
  }
  // 7.
  if (!assist) {
    co_return Refusal{std::string(audit::msg::kDirectAssistRejected), std::string(kTextNotEnabled),
                      close_reason::kAssistDisabled, false};
  }
  // 8. The direct temporary secret. Without it there is no password to check: using the code
  // text instead would let anyone who saw the code in.
  auto derived = direct_temporary_secret(e);
  if (!derived) {
    log()->error("direct temporary secret derivation failed: {}", derived.error().message());
    co_return Refusal{std::string(audit::msg::kDirectSecretUnavailable),
                      std::string(kTextCredentialsUnavailable),
                      close_reason::kCredentialsUnavailable, false};
  }
  co_return Chosen{std::move(*derived), SecretKind::direct_temporary, false, {}};
}

// SPAKE2 started ahead of the hello with the direct temporary password.
struct EarlySpake2 {
  base::Secret password;
  crypto::tls::Ed25519Key viewer_key;  // the certificate's
  crypto::Spake2State::Started started;
};

// Takes the nonce only when it starts. Nothing when the direct temporary password is not on offer
// or the connection has no certificate key.
std::optional<EarlySpake2> start_early_spake2(LiveRemoteEngine& e,
                                              const transport::KeloBeamConnection& conn,
                                              crypto::Spake2Nonce& nonce) {
  if (!e.credentials().assist_enabled() || !is_direct(conn.path()) || !conn.peer_key())
    return std::nullopt;
  auto derived = direct_temporary_secret(e);
  if (!derived) return std::nullopt;
  const auto& viewer_key = *conn.peer_key();
  const auto& own_key = e.identity->public_key_bytes();
  auto started = crypto::Spake2State::start(
      true, derived->view(), base::ByteView(viewer_key.data(), viewer_key.size()),
      base::ByteView(own_key.data(), own_key.size()), std::move(nonce));
  return EarlySpake2{std::move(*derived), viewer_key, std::move(started)};
}

std::optional<storage::TrustedPeerRecord> lookup_trusted(LiveRemoteEngine& e,
                                                         const std::string& viewer) {
  auto r = e.db->get_trusted_peer(viewer);
  if (!r) return std::nullopt;  // a database error counts as not found
  return std::move(*r);
}

// The host's access mode decides which kinds of secret it takes at all; upgrades of a session
// it already admitted are never refused here.
std::optional<Refusal> check_auth_mode(AuthMode mode, const Chosen& chosen, bool trusted) {
  if (chosen.kind == SecretKind::upgrade) return std::nullopt;
  switch (mode) {
    case AuthMode::TempOrPermanent:
      return std::nullopt;
    case AuthMode::TempCodeOnly:
      if (!chosen.unattended) return std::nullopt;
      return Refusal{fmt::format(fmt::runtime(audit::msg::kAuthModeRejectsKind),
                                 protocol::wire_text(mode), "unattended"),
                     std::string(kTextAuthModeTemporaryOnly), close_reason::kAuthModeDenied, false};
    case AuthMode::PermanentPassword:
      if (chosen.unattended) return std::nullopt;
      return Refusal{fmt::format(fmt::runtime(audit::msg::kAuthModeRejectsKind),
                                 protocol::wire_text(mode), "temporary"),
                     std::string(kTextAuthModePermanentOnly), close_reason::kAuthModeDenied, false};
    case AuthMode::TrustedPubkeyOnly:
      if (trusted) return std::nullopt;
      return Refusal{std::string(audit::msg::kAuthModeRejectsUntrusted),
                     std::string(kTextAuthModeTrustedOnly), close_reason::kAuthModeDenied, false};
    case AuthMode::ManualApprove:
      return Refusal{std::string(audit::msg::kAuthModeManualApprove),
                     std::string(kTextAuthModeManual), close_reason::kAuthModeDenied, false};
  }
  return std::nullopt;
}

std::vector<SessionMode> enrolled_modes(SessionMode requested) {
  switch (requested) {
    case SessionMode::Control:
      return {SessionMode::Control, SessionMode::View, SessionMode::Terminal, SessionMode::File,
              SessionMode::Forward};
    case SessionMode::Terminal:
      return {SessionMode::Terminal, SessionMode::File, SessionMode::Forward};
    default:
      return {requested};
  }
}

std::uint32_t default_display_of(const std::vector<protocol::DisplayInfo>& displays) {
  for (const auto& d : displays) {
    if (d.is_primary) return d.id;
  }
  return displays.empty() ? 1 : displays.front().id;
}

// U1-U5: swap the new connection into the relayed session the ticket names.
base::Task<void> admit_upgrade(const Admission& a, const std::string& viewer,
                               const crypto::Spake2Session& keys) {
  LiveRemoteEngine& e = *a.self;
  if (!is_direct(a.conn->path())) {
    a.conn->close(close_reason::kUpgradeTargetGone);
    co_return;
  }
  auto ticket = e.sessions().take_upgrade_ticket(viewer);
  std::shared_ptr<InboundSession> session;
  if (ticket && ticket->expires_at > e.steady_now()) {
    auto found = e.sessions().inbound().get(ticket->session_id);
    if (found && *found) {
      auto current = (*found)->current_connection();
      if (current && is_relayed(current->path())) session = *found;
    }
  }
  if (!session) {
    a.conn->close(close_reason::kUpgradeTargetGone);
    co_return;
  }
  // Before the verdict: a viewer that has it may at once use what only an admitted link holds.
  a.conn->mark_admitted();
  if (!co_await send_confirmation_and_verdict(a.conn, keys, session->session_id, session->mode)) {
    co_return;
  }

  ConnectionPtr old = session->connection.replace(a.conn);
  session->peer_addr.set(a.remote);
  session->keyframe_request->store(true);
  session->conn_changed.notify_waiters();
  session->video_wake.notify_one();
  log()->info("inbound session {} moved to {}", session->session_id.to_string(),
              protocol::display_text(a.conn->path()));
  if (old) {
    asio::co_spawn(
        asio::make_strand(e.executor),
        live::retire_relay_after_upgrade(session->in_flight_streams, std::move(old),
                                         close_reason::kHostUpgradedToP2p, e.env.timings.upgrade),
        asio::detached);
  }
}

// What the exchange settled, for the session's registration (or the upgrade) back on the
// admission's strand.
struct Admitted {
  protocol::Hello hello;
  std::string viewer;  // the viewer's key, hex
  std::string peer_device_id;
  Chosen chosen;
  std::optional<crypto::Spake2Session> upgrade_keys;  // an upgrade's (step U1 on); nothing else set
  std::vector<protocol::DisplayInfo> displays;
  bool lan_bastion = false;
  std::optional<std::string> session_label;
  base::Uuid session_id;
};

// 3-18: from the hello to the verdict, run on the connection's own strand so that no message of
// the exchange waits for a thread hand-off. What would block (the database, the display server)
// goes to the blocking pool. Nothing when the connection was refused or closed.
base::Task<std::optional<Admitted>> admission_handshake(Admission& a,
                                                        std::optional<EarlySpake2> early,
                                                        crypto::Spake2Nonce nonce) {
  LiveRemoteEngine& e = *a.self;
  const ConnectionPtr conn = a.conn;

  // 3. The wait counts from the connection's handshake: what it spent in the transport's checks
  // and in the accept queue (long on a host under a flood) is not the peer's to keep.
  auto hello_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kHelloWait);
  if (const auto* quic = conn->quic_parts()) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - quic->quic().established_at());
    hello_wait = std::clamp(hello_wait - spent, std::chrono::milliseconds(1), hello_wait);
  }
  auto first = co_await live::recv_control_within(conn, hello_wait, close_reason::kBadHello);
  if (!first || !*first || !std::holds_alternative<protocol::Hello>(**first)) {
    // The one refusal an honest viewer can earn (an older one whose hello carries more than the
    // bound, such as a very long host name): the owner learns why from the log.
    const protocol::ProtocolError* perr = first && !*first ? first->error().protocol_error() : nullptr;
    if (perr && perr->is<protocol::ProtocolError::PayloadTooLarge>()) {
      log()->warn("hello from {} refused: too large ({})", a.remote, first->error().message());
    }
    conn->close(close_reason::kBadHello);
    co_return std::nullopt;
  }
  protocol::Hello hello = std::get<protocol::Hello>(std::move(**first));
  a.claimed_id = bounded(hello.device_id, kMaxAuditPeerIdBytes);

  // 4. The id in its canonical digits, so that re-spelling it ("210-592-933") is the same key.
  // On a relayed path the remote address is the relay's, shared by every viewer it carries:
  // counting it would let one viewer's failures lock all of them out, so only the peer counts
  // there (reaching this host through a relay already took a claim of its slot at the hub).
  const auto claimed = protocol::DeviceId::parse(hello.device_id);
  a.peer_key = fmt::format("peer:{}", claimed ? claimed->as_str() : a.claimed_id);
  if (!is_relayed(conn->path())) a.ip_key = fmt::format("ip:{}", a.ip_text);
  std::uint64_t locked_for = 0;
  for (const std::string* key : {&a.peer_key, a.ip_key ? &*a.ip_key : nullptr}) {
    if (key == nullptr) continue;
    auto allowed = e.rate_limiter->check_allowed(*key);
    if (!allowed && allowed.error().kind() == crypto::CryptoError::Kind::RateLimited) {
      locked_for = std::max(locked_for, allowed.error().seconds());
    }
  }
  if (locked_for != 0) {
    co_await audit_denied_blocking(a,
                                   fmt::format(fmt::runtime(audit::msg::kRateLimited), locked_for));
    co_await send_refusal(conn, kTextRateLimited, close_reason::kRateLimited, locked_for);
    co_return std::nullopt;
  }

  // 5.
  auto key_bytes = base::from_hex(protocol::trim_unicode_whitespace(hello.pubkey_hex));
  if (!key_bytes) {
    Refusal refusal{std::string(audit::msg::kInvalidPubkeyHex), "", close_reason::kInvalidPubkey};
    co_await refuse(a, std::move(refusal));
    co_return std::nullopt;
  }
  if (key_bytes->size() != 32) {
    Refusal refusal{std::string(audit::msg::kInvalidPubkeyLength), "",
                    close_reason::kInvalidPubkey};
    co_await refuse(a, std::move(refusal));
    co_return std::nullopt;
  }
  std::array<std::uint8_t, 32> viewer_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), viewer_key.begin());
  const std::string viewer = base::to_hex(base::ByteView(viewer_key.data(), viewer_key.size()));

  // 6. The hello must belong to the certificate this connection was made with.
  if (crypto::identity::pubkey_fingerprint(viewer_key) != conn->peer_fingerprint() || !claimed ||
      *claimed != protocol::DeviceId::from_pubkey(viewer_key)) {
    Refusal refusal{std::string(audit::msg::kIdentityMismatch), std::string(kTextIdentityMismatch),
                    close_reason::kIdentityMismatch};
    co_await refuse(a, std::move(refusal));
    co_return std::nullopt;
  }
  const std::string peer_device_id = claimed->formatted();
  // From here on the id is the key's own, in plain digits (however the hello spelled it).
  a.claimed_id = claimed->as_str();

  // 7. The unattended passcode is read before the choice: if it changes before the handshake
  // ends, a password chosen from it no longer admits (step 13).
  const auto unattended_before = e.credentials().unattended_passcode();
  Choice choice = co_await choose_password(a, hello, viewer);
  if (auto* r = std::get_if<Refusal>(&choice)) {
    co_await refuse(a, std::move(*r));
    co_return std::nullopt;
  }
  Chosen chosen = std::get<Chosen>(std::move(choice));
  const AuthMode auth_mode = e.credentials().auth_mode();
  bool trusted_before = false;
  if (auth_mode == AuthMode::TrustedPubkeyOnly) {
    auto lookup = [&e, &viewer] { return lookup_trusted(e, viewer).has_value(); };
    trusted_before = co_await base::spawn_blocking(std::move(lookup));
  }
  if (auto r = check_auth_mode(auth_mode, chosen, trusted_before)) {
    co_await refuse(a, std::move(*r));
    co_return std::nullopt;
  }

  // 8.
  const auto& own_key = e.identity->public_key_bytes();
  const bool early_fits = early && chosen.kind == SecretKind::direct_temporary &&
                          early->viewer_key == viewer_key && early->password == chosen.password;
  auto start_now = [&] {
    const base::ByteView id_a(viewer_key.data(), viewer_key.size());
    const base::ByteView id_b(own_key.data(), own_key.size());
    // An early start that does not fit has used the nonce up; this one draws its own.
    return early ? crypto::Spake2State::start(true, chosen.password.view(), id_a, id_b)
                 : crypto::Spake2State::start(true, chosen.password.view(), id_a, id_b,
                                              std::move(nonce));
  };
  auto started = early_fits ? std::move(early->started) : start_now();
  early.reset();

  // 9-10.
  std::vector<protocol::DisplayInfo> displays;
  const SessionMode mode = hello.mode;
  if (mode == SessionMode::Control || mode == SessionMode::View) {
    // A probe older than the cache's life talks to the display server: not on this strand.
    auto probe = e.recent_display_probe();
    if (!probe) {
      auto enumerate = [&e] { return e.probe_displays(); };
      probe = co_await base::spawn_blocking(std::move(enumerate));
    }
    displays = std::move(probe->displays);
  }
  protocol::HelloAck ack;
  ack.protocol_version = 1;
  ack.device_id = e.device_id.as_str();
  ack.pubkey_hex = e.identity->public_key_hex();
  ack.os = protocol::OsKind::Linux;
  ack.displays = displays;
  ack.auth_required = auth_mode;
  ack.spake2_challenge_hex = base::to_hex(base::ByteView(started.message.data(), 32));
  ControlMsg ack_msg{std::move(ack)};
  auto sent_ack = co_await conn->send_control(std::move(ack_msg));
  if (!sent_ack) co_return std::nullopt;
  // While the viewer computes its answer: SPAKE2's own part, and the trusted-peer record that
  // decides the session's modes below (an upgrade has its session's already).
  started.state.prepare_finish();
  std::optional<storage::TrustedPeerRecord> trusted;
  if (chosen.kind != SecretKind::upgrade) {
    auto lookup = [&e, &viewer] { return lookup_trusted(e, viewer); };
    trusted = co_await base::spawn_blocking(std::move(lookup));
  }

  // 11.
  auto second =
      co_await live::recv_control_within(conn, kClientMsgWait, close_reason::kMissingSpake2Client);
  const protocol::Spake2ClientMsg* client = nullptr;
  if (second && *second) client = std::get_if<protocol::Spake2ClientMsg>(&**second);
  if (client == nullptr || !client->client_confirm_hex) {
    conn->close(close_reason::kMissingSpake2Client);
    co_return std::nullopt;
  }

  // 12.
  auto peer_msg = base::from_hex(client->msg_hex);
  auto peer_confirm = base::from_hex(*client->client_confirm_hex);
  std::optional<crypto::Spake2Session> keys;
  if (peer_msg && peer_confirm) {
    auto finished = std::move(started.state).finish(*peer_msg);
    if (finished && finished->verify_peer_confirmation(*peer_confirm)) keys = std::move(*finished);
  }
  if (!keys) {
    Refusal refusal{std::string(audit::msg::kSpake2Failed), std::string(kTextBadPasscode),
                    close_reason::kBadPasscode, true};
    co_await refuse(a, std::move(refusal));
    co_return std::nullopt;
  }

  // 13. A passcode changed while the handshake ran: what it granted is gone. Unless access was
  // switched off meanwhile, the viewer's passcode is simply no longer the right one.
  if (chosen.unattended) {
    const bool unchanged = e.credentials().unattended_passcode_matches(
        [&](const base::Secret& now) { return unattended_before && now == *unattended_before; });
    if (!unchanged) {
      const bool still_on = e.credentials().unattended_enabled();
      Refusal refusal{std::string(audit::msg::kUnattendedTagRejected),
                      std::string(still_on ? kTextBadPasscode : kTextNotEnabled),
                      close_reason::kUnattendedDenied, false};
      co_await refuse(a, std::move(refusal));
      co_return std::nullopt;
    }
  }
  keys->session_key = base::Secret();
  e.rate_limiter->record_success(a.peer_key);
  if (a.ip_key) e.rate_limiter->record_success(*a.ip_key);
  e.hub().cancel_standby_relays_for_peer(viewer);

  // 14. A temporary code admits one session.
  if (chosen.kind == SecretKind::temp_code_slot) {
    std::optional<PublishedCodeSlot> consumed;
    e.hub_slots().temp().write([&](std::optional<PublishedCodeSlot>& s) {
      if (s && s->secrets && s->secrets->lookup_tag_hex() == chosen.slot_tag) consumed.swap(s);
    });
    if (consumed) {
      hub_ops::revoke_consumed_temp_slot(e, std::move(*consumed));
      e.rotate_after_temp_code_use();
    }
  }

  // 15.
  if (chosen.kind == SecretKind::upgrade) {
    Admitted upgrade;
    upgrade.viewer = viewer;
    upgrade.upgrade_keys = std::move(keys);
    co_return upgrade;
  }

  // 16. Trusted-peer policy, or enrolment.
  const auto label = live::sanitize_client_label(hello.client_label);
  if (trusted) {
    const auto& allowed = trusted->allowed_modes;
    if (std::find(allowed.begin(), allowed.end(), mode) == allowed.end()) {
      Refusal refusal{
          fmt::format(fmt::runtime(audit::msg::kTrustedModeDenied), trusted->label,
                      protocol::display_text(mode)),
          fmt::format(fmt::runtime(kTextTrustedModeDenied), protocol::display_text(mode)),
          close_reason::kTrustedModeDenied};
      co_await refuse(a, std::move(refusal));
      co_return std::nullopt;
    }
    auto touch = [&e, &viewer] { (void)e.db->touch_trusted_peer_last_seen(viewer); };
    co_await base::spawn_blocking(std::move(touch));
  } else if (hello.request_trust_pair && chosen.unattended &&
             e.credentials().unattended_enabled()) {
    storage::TrustedPeerRecord record;
    record.pubkey_hex = viewer;
    record.device_id = a.claimed_id;
    record.label = label ? *label : fmt::format("Peer {}", peer_device_id);
    record.fingerprint = conn->peer_fingerprint();
    record.allowed_modes = enrolled_modes(mode);
    record.added_at = base::utc_now();
    record.allow_lan_bastion = false;
    auto enrol = [&] {
      if (!e.db->upsert_trusted_peer(record)) return;
      if (auto n = e.db->count_trusted_peers()) e.note_trusted_peers(*n);
      a.audit(audit::event::kTrustPeer, a.claimed_id, a.remote, audit::outcome::kOk,
              fmt::format(fmt::runtime(audit::msg::kEnrolledTrustedPeer), record.label,
                          record.fingerprint, protocol::display_text(mode)));
    };
    co_await base::spawn_blocking(std::move(enrol));
  }
  // 17. A trusted peer reaches the LAN only when its record allows it; any other viewer may,
  // since the owner's explicit confirmation of the LAN scope is what opens it.
  const bool lan_bastion = trusted ? trusted->allow_lan_bastion : true;
  std::optional<std::string> session_label = label;
  if (!session_label && trusted) session_label = trusted->label;

  // 18.
  const base::Uuid session_id = base::Uuid::random_v4();
  conn->mark_admitted();
  if (!co_await send_confirmation_and_verdict(conn, *keys, session_id, mode))
    co_return std::nullopt;

  Admitted admitted;
  admitted.hello = std::move(hello);
  admitted.viewer = viewer;
  admitted.peer_device_id = peer_device_id;
  admitted.chosen = std::move(chosen);
  admitted.displays = std::move(displays);
  admitted.lan_bastion = lan_bastion;
  admitted.session_label = std::move(session_label);
  admitted.session_id = session_id;
  co_return admitted;
}

base::Task<void> admit(EnginePtr self, ConnectionPtr conn) {
  Admission a;
  a.self = self;
  a.conn = conn;
  const auto remote_ep = transport::unmap_v4(conn->remote_address());
  a.remote = transport::format_socket_addr(remote_ep);
  a.ip_text = remote_ep.address().to_string();
  LiveRemoteEngine& e = *self;

  // 2. Nothing to offer: answer without reading anything.
  if (!e.credentials().assist_enabled() && !e.credentials().unattended_enabled()) {
    a.audit(audit::event::kAuth, std::nullopt, a.remote, audit::outcome::kDenied,
            audit::msg::kAccessDisabled);
    co_await send_refusal(conn, kTextAccessDisabled, close_reason::kAccessDisabled, std::nullopt);
    co_return;
  }

  // The part of SPAKE2 that needs neither password nor identities, done while the hello is on its
  // way.
  auto nonce = crypto::Spake2Nonce::draw();
  // On a direct path most viewers come with the temporary code: SPAKE2's start is done with it
  // and the key of the viewer's certificate while the hello travels. It is used only when the
  // choice below picks that same password and the hello names that same key; otherwise it is
  // dropped unsent.
  std::optional<EarlySpake2> early = start_early_spake2(e, *conn, nonce);

  // 3-18.
  auto handshake = admission_handshake(a, std::move(early), std::move(nonce));
  std::optional<Admitted> admitted =
      co_await live::on_connection(conn, std::move(handshake), close_reason::kHandshakeFailed);
  if (!admitted) co_return;
  // 15.
  if (admitted->upgrade_keys) {
    co_await admit_upgrade(a, admitted->viewer, *admitted->upgrade_keys);
    co_return;
  }
  const protocol::Hello& hello = admitted->hello;
  const std::string& viewer = admitted->viewer;
  const std::string& peer_device_id = admitted->peer_device_id;
  const Chosen& chosen = admitted->chosen;
  const SessionMode mode = hello.mode;
  const std::vector<protocol::DisplayInfo>& displays = admitted->displays;
  const bool lan_bastion = admitted->lan_bastion;
  const std::optional<std::string>& session_label = admitted->session_label;
  const base::Uuid session_id = admitted->session_id;

  // 19.
  if (is_relayed(conn->path())) {
    auto ticket = std::make_shared<UpgradeTicket>();
    ticket->session_id = session_id;
    ticket->password = chosen.password.clone();
    ticket->expires_at = e.steady_now() + e.env.timings.upgrade.ticket_lifetime;
    ticket->unattended = chosen.unattended;
    e.sessions().issue_upgrade_ticket(viewer, std::move(ticket));
  }

  // 20.
  auto session = std::make_shared<InboundSession>();
  session->session_id = session_id;
  session->peer_device_id = peer_device_id;
  session->peer_pubkey_hex = viewer;
  session->peer_fingerprint = conn->peer_fingerprint();
  session->label = session_label;
  session->peer_os = hello.os;
  session->mode = mode;
  session->started_at = base::utc_now();
  session->allow_lan_bastion = lan_bastion;
  session->used_temp_code = !chosen.unattended;
  session->connection.set(conn);
  session->peer_addr.set(a.remote);
  session->preset->set(hello.requested_preset);
  session->keymap_mode->set(hello.keymap_mode);
  e.sessions().inbound().insert(session_id, session);
  const std::string accepted =
      fmt::format(fmt::runtime(audit::msg::kAcceptedInbound), session_id.to_string(),
                  protocol::display_text(mode), chosen.unattended ? "true" : "false");
  // Written before any task of the session can add rows of its own, but off this executor: the
  // disk and the console would hold up every other session's work on this thread.
  auto record_accepted = [&] {
    a.audit(audit::event::kSession, a.claimed_id, protocol::display_text(conn->path()),
            audit::outcome::kOk, accepted);
    log()->info("{}", accepted);
  };
  co_await base::spawn_blocking(std::move(record_accepted));

  // 21.
  HostServiceStreamContext streams;
  streams.session = session;
  streams.peer_id = a.claimed_id;
  streams.mode = mode;
  streams.allow_lan_bastion = lan_bastion;
  streams.own_management_ports = {e.bound_port};
  live::start_host_session_tasks(self, streams, displays);

  HostSessionInput input{
      input::InputPolicyGuard(mode),
      input::KeymapTranslator{hello.keymap_mode, false, false, hello.os, protocol::OsKind::Linux},
      nullptr, default_display_of(displays)};
  if (mode == SessionMode::Control) {
    if (e.config.headless_test_mode) {
      input.injector = std::make_shared<input::RecordingTestInjector>();
    } else if (!e.config.headless_host) {
      input.injector = input::platform_injector();
    }
  }

  // 22.
  co_await live::run_host_control_loop(self, session, input, displays);

  // T1-T2: the stop watch ends every task of the session.
  session->stop.send(true);
  // T3: only this session's own entries.
  e.sessions().unregister_inbound(session_id, session, viewer);
  // T4
  const ConnectionPtr last = session->current_connection();
  if (last) last->close(close_reason::kSessionEnded);
  // T5
  if (chosen.kind == SecretKind::direct_temporary) e.rotate_after_temp_code_use();
  // Every ended session leaves one row, whatever ended it (this is the only teardown).
  const std::string ended =
      fmt::format(fmt::runtime(audit::msg::kEndedInbound), session_id.to_string(),
                  session->end_reason.get().value_or(std::string(close_reason::kSessionEnded)));
  a.audit(audit::event::kSession, a.claimed_id,
          protocol::display_text(last ? last->path() : conn->path()), audit::outcome::kOk, ended);
  log()->info("{}", ended);
  session->torn_down.send(true);
}

}  // namespace

std::pair<std::uint32_t, std::uint64_t> admission::record_auth_failure(
    LiveRemoteEngine& e, std::string_view peer_key, std::optional<std::string_view> ip_key) {
  const auto peer = e.rate_limiter->record_failure(peer_key);
  std::uint32_t count = peer.failures;
  std::uint64_t lockout = peer.lockout_secs;
  if (ip_key) {
    const auto ip = e.rate_limiter->record_failure(*ip_key);
    count = std::max(count, ip.failures);
    lockout = std::max(lockout, ip.lockout_secs);
  }
  return {count, lockout};
}

base::Task<void> admission::handle_inbound_connection(std::shared_ptr<LiveRemoteEngine> self,
                                                      ConnectionPtr connection) {
  co_await admit(std::move(self), std::move(connection));
}

}  // namespace tarnwick::engine
