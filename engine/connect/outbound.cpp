// The viewer's half of the session handshake and the direct connect that ends in it.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/post_blocking.hpp"
#include "crypto/codes.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/spake2.hpp"
#include "engine/audit.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/connect/handshake.hpp"
#include "engine/connect/resolve.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "engine/session/session_tasks.hpp"
#include "protocol/uri.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using protocol::ControlMsg;
using protocol::SessionMode;

// Applies to each reply on its own, not to the handshake as a whole. The viewer waits for one
// hello_ack and then for up to kConfirmationReads further messages, so a slow host can hold it for
// about 3 × 6 = 18 seconds before it gives up.
constexpr auto kReplyWait = 6s;
// Covers the QUIC connect alone. Name resolution has finished before this clock starts, and the
// handshake after it has its own limits.
constexpr auto kDirectConnectLimit = 8s;
// A successful login takes two messages, the host's SPAKE2 confirmation and its auth_result. The
// bound keeps a host that sends other messages from holding the loop open.
constexpr int kConfirmationReads = 2;

// Yields an empty string when the host sent no lockout, so callers append the result without a
// test. A value of 30 gives "（已触发防爆破锁定 30 秒）".
std::string lockout_suffix(const std::optional<std::uint64_t>& secs) {
  return secs ? fmt::format("（已触发防爆破锁定 {} 秒）", *secs) : std::string();
}

// Looks the name up by the position of the alternative held, so the table must keep the order of
// the alternatives in ControlMsg. An alternative inserted in the middle without a matching entry
// here would shift every name after it. Position 1 gives "hello_ack"; position 17, one past the
// table, gives "unknown" instead of an out-of-bounds read.
std::string_view message_name(const ControlMsg& msg) {
  static constexpr std::string_view kNames[] = {"hello",
                                                "hello_ack",
                                                "spake2_client_msg",
                                                "spake2_server_msg",
                                                "auth_result",
                                                "input",
                                                "select_display",
                                                "set_quality",
                                                "set_privacy_curtain",
                                                "request_keyframe",
                                                "request_control_upgrade",
                                                "control_upgrade_result",
                                                "ping",
                                                "pong",
                                                "path_upgrade_notice",
                                                "telemetry",
                                                "disconnect"};
  const auto i = msg.position();
  return i < std::size(kNames) ? kNames[i] : std::string_view("unknown");
}

// Where a direct target leads: one address, the name shown, the certificate pin, the id expected.
struct DirectRoute {
  transport::UdpEndpoint addr;
  // Ends up as the session's peer_name: "host:port" for a typed address, the LAN host name or the
  // device book's name for a device id.
  std::string label;
  std::optional<std::string> pin;
  // Empty for a host:port target, which names no device. When set, the session is refused after
  // the handshake if the host proves to be another device.
  std::optional<protocol::DeviceId> expected;
};

// Takes the first address of the resolver's answer; the others are not tried if connecting to it
// fails. The device_book flag changes nothing but the error wording: without it the port is named
// as well.
base::Task<DaemonResult<transport::UdpEndpoint>> resolve_first(const Resolver& resolve,
                                                               std::string host, std::uint16_t port,
                                                               bool device_book) {
  auto r = co_await resolve(host, port);
  if (!r) {
    co_return std::unexpected(DaemonError::ipc(
        device_book ? fmt::format("无法解析 {}: {}", host, r.error())
                    : fmt::format("无法解析目标地址 {}:{}: {}", host, port, r.error())));
  }
  // An answer without addresses is a success for the resolver, so it needs its own test before
  // front() may be called.
  if (r->empty()) {
    co_return std::unexpected(
        DaemonError::ipc(device_book ? fmt::format("无法解析 {}", host)
                                     : fmt::format("目标地址 {}:{} 无可用 IP", host, port)));
  }
  co_return r->front();
}

base::Task<DaemonResult<DirectRoute>> route_host_port(std::string host, std::uint16_t port,
                                                      std::optional<std::string> pin) {
  auto addr = co_await resolve_first(system_resolver(), host, port, false);
  if (!addr) co_return std::unexpected(addr.error());
  co_return DirectRoute{*addr, fmt::format("{}:{}", host, port), std::move(pin), std::nullopt};
}

// Looks for the device among the LAN peers first and in the device book second. The first LAN
// entry with the id decides: if its address is unusable the function fails there and does not fall
// back to the book.
base::Task<DaemonResult<DirectRoute>> route_device_id(LiveRemoteEngine& e,
                                                      const protocol::DeviceId& id) {
  // LAN entries are compared with the grouped form of the id, while book entries may hold either
  // the grouped or the plain form.
  const std::string grouped = id.formatted();
  for (const auto& peer : e.list_lan_peers()) {
    if (peer.device_id != grouped) continue;
    // A LAN address must be a literal IP with an explicit port, as nothing is resolved on this
    // branch. The colon test refuses an entry without a port, although the parser is handed a
    // default one. When parsing fails, make_address is not called and ec stays clear, hence the
    // separate test of hp.
    auto hp = protocol::uri::parse_host_port(peer.direct_addr, protocol::uri::kDefaultDirectPort);
    boost::system::error_code ec;
    const auto ip = hp ? boost::asio::ip::make_address(hp->host, ec) : boost::asio::ip::address();
    if (!hp || ec || peer.direct_addr.find(':') == std::string::npos) {
      co_return std::unexpected(
          DaemonError::ipc(fmt::format("无效局域网地址: {}", peer.direct_addr)));
    }
    co_return DirectRoute{transport::UdpEndpoint(ip, hp->port), peer.hostname,
                          peer.fingerprint_prefix, id};
  }
  auto devices = e.db->list_devices();
  if (!devices) co_return std::unexpected(DaemonError(devices.error()));
  for (const auto& d : *devices) {
    if (!d.device_id || (*d.device_id != id.as_str() && *d.device_id != grouped)) continue;
    // An entry without an address is passed over and the search goes on, so a later entry with the
    // same id can still serve. An address that cannot be parsed or resolved ends the search with
    // an error.
    if (!d.direct_addr) continue;
    auto hp = protocol::uri::parse_host_port(*d.direct_addr, protocol::uri::kDefaultDirectPort);
    if (!hp)
      co_return std::unexpected(DaemonError::ipc(fmt::format("无法解析 {}", *d.direct_addr)));
    // Unlike LAN entries, book entries may name a host, so they go through the resolver.
    auto addr = co_await resolve_first(system_resolver(), hp->host, hp->port, true);
    if (!addr) co_return std::unexpected(addr.error());
    co_return DirectRoute{*addr, d.name, d.pubkey_fingerprint, id};
  }
  co_return std::unexpected(
      DaemonError::ipc(fmt::format("未在局域网或设备簿中找到设备 {}；请直接输入对方 IP:端口（如 "
                                   "192.168.x.x:28418）或先在设置中配置自建信令服务器。",
                                   grouped)));
}

}  // namespace

namespace live {

// Has three outcomes: an empty optional when the limit passed, an inner error when the connection
// failed, and otherwise the message. On expiry the connection has been closed with `reason`, so it
// cannot be used for another read. The timer's handler keeps a view of `reason`, not a copy, so
// the text must outlive the wait.
base::Task<std::optional<transport::TransportResult<ControlMsg>>> recv_control_within(
    ConnectionPtr conn, std::chrono::milliseconds limit, std::string_view reason) {
  // Without QUIC parts the generic timeout wrapper does the waiting. On QUIC the read is left in
  // place and the timer closes the connection under it, which is what ends the read.
  if (conn->quic_parts() == nullptr) {
    auto r = co_await base::with_timeout(conn->recv_control(), limit);
    if (!r) conn->close(reason);
    co_return r;
  }
  // The caller's executor may run the timer's handler on another thread beside this coroutine:
  // whichever of the two settles the watch first decides.
  enum : int { kWaiting, kReceived, kExpired };
  // Shared between this coroutine and the handler, since the handler can run after the coroutine
  // has returned. It leaves kWaiting once, and whichever side fails the exchange must leave the
  // connection and the result to the other.
  auto watch = std::make_shared<std::atomic<int>>(kWaiting);
  auto timer =
      std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
  // The handler holds the timer it waits on, which keeps the timer alive until the handler has
  // run, whether by expiry or by cancel. A cancelled wait arrives with ec set and does nothing.
  timer->async_wait([watch, timer, conn, reason](const boost::system::error_code& ec) {
    int waiting = kWaiting;
    if (!ec && watch->compare_exchange_strong(waiting, kExpired)) conn->close(reason);
  });
  auto r = co_await conn->recv_control();
  int waiting = kWaiting;
  // The timer won, so whatever the read returned is dropped, even a message that arrived at the
  // last moment: the connection is being closed and the caller must see a timeout. If this side
  // wins, a handler already queued when cancel() is called finds kReceived and leaves the
  // connection open.
  if (!watch->compare_exchange_strong(waiting, kReceived)) co_return std::nullopt;
  timer->cancel();  // only this coroutine calls the timer's functions
  co_return r;
}

namespace {
// The host closed the connection refusing our hello ("bad-hello"): only a QUIC close carries why.
bool host_refused_hello(const transport::KeloBeamConnection& conn) {
  const auto* quic = conn.quic_parts();
  if (quic == nullptr) return false;
  // Both the kind of close and its text must match. An idle timeout or a close for another reason
  // is reported as an ordinary handshake failure.
  const auto closed = quic->quic().close_reason();
  return closed && closed->reason == transport::QuicConnectionError::Reason::application_closed &&
         closed->detail == close_reason::kBadHello;
}

// The viewer's handshake from the host's answer on; `early` is SPAKE2 started with the key the
// certificate gave (`early_key`), `nonce` the one for a start afresh.
base::Task<DaemonResult<ViewerHandshake>> finish_viewer_handshake(
    LiveRemoteEngine& e, OutboundHandshake& h, std::optional<crypto::Spake2State::Started> early,
    std::optional<crypto::tls::Ed25519Key> early_key, crypto::Spake2Nonce nonce,
    std::chrono::milliseconds reply_wait, std::string_view timeout_reason);
}  // namespace

// Sends the hello, does the SPAKE2 work that needs no answer, then runs finish_viewer_handshake on
// the connection's strand. `h` is held by reference across suspensions, so the caller must keep it
// alive until the result is in; its password is emptied on the way. Most failures return with the
// connection still open, and closing it is the caller's duty.
base::Task<DaemonResult<ViewerHandshake>> run_viewer_handshake(LiveRemoteEngine& e,
                                                               OutboundHandshake& h,
                                                               std::chrono::milliseconds reply_wait,
                                                               std::string_view timeout_reason) {
  const ConnectionPtr& conn = h.connection;
  protocol::Hello hello;
  hello.protocol_version = 1;
  hello.device_id = e.device_id.as_str();
  hello.pubkey_hex = e.identity->public_key_hex();
  hello.os = protocol::OsKind::Linux;
  hello.mode = h.mode;
  hello.requested_preset = h.preset;
  hello.keymap_mode = h.keymap_mode;
  hello.blind_lookup_tag_hex = h.blind_lookup_tag_hex;
  hello.unattended_lookup_tag_hex = h.unattended_lookup_tag_hex;
  // Only what the host keeps of a label goes out: a host takes at most an admission message's
  // size before it admits anyone, and a host name (HOSTNAME comes from the environment) has no
  // bound of its own.
  hello.client_label = live::sanitize_client_label(h.client_label);
  hello.request_trust_pair = h.request_trust_pair;
  ControlMsg hello_msg{std::move(hello)};
  auto sent_hello = co_await conn->send_control(std::move(hello_msg));
  // Tested before the SPAKE2 work, so a dead connection costs no key computation.
  if (!sent_hello) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("发送握手 Hello 失败: {}", sent_hello.error().message())));
  }
  // SPAKE2 as far as it goes without the host's message, done while the hello is on its way.
  // On QUIC the host's key is the one its certificate gave; the hello_ack must name that same key
  // (checked below as before), and any other key starts afresh.
  const auto& own_key = e.identity->public_key_bytes();
  auto nonce = crypto::Spake2Nonce::draw();
  std::optional<crypto::Spake2State::Started> early;
  std::optional<crypto::tls::Ed25519Key> early_key;
  // Stays empty on a connection without QUIC parts. In that case SPAKE2 starts after the hello_ack
  // has named the host's key.
  if (const auto* parts = conn->quic_parts()) early_key = parts->quic().peer_public_key();
  if (early_key) {
    // The arguments must match those of the later start in finish_viewer_handshake, with this
    // side's key before the host's. Otherwise the outcome would depend on which of the two starts
    // was used.
    early.emplace(crypto::Spake2State::start(
        false, h.password.view(), base::ByteView(own_key.data(), own_key.size()),
        base::ByteView(early_key->data(), early_key->size()), std::move(nonce)));
    early->state.prepare_finish();
  }
  // The rest on the connection's own strand: the hello and this side's SPAKE2 start ran here, in
  // parallel with the hello's trip.
  auto rest = finish_viewer_handshake(e, h, std::move(early), std::move(early_key),
                                      std::move(nonce), reply_wait, timeout_reason);
  co_return co_await on_connection(conn, std::move(rest), timeout_reason);
}

namespace {

// Checks the host's identity before it uses the SPAKE2 challenge, and succeeds only after the
// host's own confirmation has been verified. Trouble before the hello_ack is mostly an ipc error;
// from the key checks on, most failures are auth_denied, but a failed send stays ipc.
base::Task<DaemonResult<ViewerHandshake>> finish_viewer_handshake(
    LiveRemoteEngine& e, OutboundHandshake& h, std::optional<crypto::Spake2State::Started> early,
    std::optional<crypto::tls::Ed25519Key> early_key, crypto::Spake2Nonce nonce,
    std::chrono::milliseconds reply_wait, std::string_view timeout_reason) {
  const ConnectionPtr& conn = h.connection;
  const auto& own_key = e.identity->public_key_bytes();

  // 2.
  auto reply = co_await recv_control_within(conn, reply_wait, timeout_reason);
  // The outer optional is the timeout and the inner result the connection error. They must be
  // tested in this order, before `**reply` is read.
  if (!reply) co_return std::unexpected(DaemonError::ipc("等待对方握手响应超时"));
  if (!*reply) {
    if (host_refused_hello(*conn)) {
      co_return std::unexpected(DaemonError::ipc(
          fmt::format("握手失败: 对方主机拒绝了本机的 Hello（{}）", reply->error().message())));
    }
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("握手失败: {}", reply->error().message())));
  }
  // A host may answer the hello with a refusal in place of a hello_ack. An auth_result at this
  // point ends the attempt whatever its ok field says, as no authentication has taken place yet.
  if (const auto* refused = std::get_if<protocol::AuthResult>(&**reply)) {
    co_return std::unexpected(DaemonError::auth_denied(refused->error.value_or("对方拒绝了连接") +
                                                       lockout_suffix(refused->lockout_secs)));
  }
  // Points into `reply`, which therefore has to stay alive and unchanged until `*ack` is copied
  // into the result at the end.
  const auto* ack = std::get_if<protocol::HelloAck>(&**reply);
  if (ack == nullptr) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("意外握手消息: {}", message_name(**reply))));
  }

  // 3-4.
  auto key_bytes = base::from_hex(protocol::trim_unicode_whitespace(ack->pubkey_hex));
  if (!key_bytes) co_return std::unexpected(DaemonError::auth_denied("对方公钥格式无效"));
  // Exactly 32 bytes, that is 64 hex digits, must be there before the copy below: a longer key
  // would run past the end of host_key and a shorter one would leave zeros in it.
  if (key_bytes->size() != 32) {
    co_return std::unexpected(DaemonError::auth_denied("对方 Ed25519 公钥长度无效"));
  }
  std::array<std::uint8_t, 32> host_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), host_key.begin());
  // The id is computed from the key itself. The id the host states in the hello_ack is merely
  // compared with it and never used as the result.
  const auto host_id = protocol::DeviceId::from_pubkey(host_key);
  const std::string host_fp = crypto::identity::pubkey_fingerprint(host_key);
  const auto claimed = protocol::DeviceId::parse(ack->device_id);
  // Ties three things together: the announced key has the fingerprint of the connection's peer,
  // the stated id parses, and it equals the id derived from the key. Without this, SPAKE2 could be
  // run with a key that does not belong to the other end of this connection.
  if (host_fp != conn->peer_fingerprint() || !claimed || *claimed != host_id) {
    co_return std::unexpected(
        DaemonError::auth_denied("安全拦截：对端 HelloAck 公钥与 TLS 证书指纹或设备 ID 不匹配"));
  }

  // 5-6.
  auto challenge = base::from_hex(ack->spake2_challenge_hex.value_or(""));
  if (!challenge) co_return std::unexpected(DaemonError::auth_denied("SPAKE2 握手消息格式无效"));
  // Reading `*early_key` is allowed because `early` is filled only where early_key is set. The
  // early start is kept if it was made with the very key the host has now announced.
  crypto::Spake2State::Started started =
      early && *early_key == host_key
          ? std::move(*early)
          : crypto::Spake2State::start(
                false, h.password.view(), base::ByteView(own_key.data(), own_key.size()),
                base::ByteView(host_key.data(), host_key.size()), std::move(nonce));
  // SPAKE2 has taken what it needs, so the secret is dropped here. As `h` is a reference, this
  // clears the caller's copy too.
  h.password = base::Secret();
  // Consumes the state alone; `started.message` is a separate member and is still read below for
  // the client message.
  auto keys = std::move(started.state).finish(*challenge);
  if (!keys) co_return std::unexpected(DaemonError(keys.error()));
  // What follows needs the confirmation tag and the check of the host's tag, not the session key,
  // so the key is not kept.
  keys->session_key = base::Secret();
  protocol::Spake2ClientMsg client;
  // Message and confirmation travel together. The host's half came with the hello_ack, so this
  // side can already compute its tag, which saves a round trip.
  client.msg_hex = base::to_hex(base::ByteView(started.message.data(), started.message.size()));
  client.client_confirm_hex =
      base::to_hex(base::ByteView(keys->confirmation.data(), keys->confirmation.size()));
  ControlMsg client_msg{std::move(client)};
  auto sent_client = co_await conn->send_control(std::move(client_msg));
  if (!sent_client) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("发送 SPAKE2 认证失败: {}", sent_client.error().message())));
  }

  // 7.
  bool confirmed = false;
  // In the usual order the first read brings the host's tag and sets `confirmed`, and the second
  // brings an ok auth_result and leaves the loop. A message of another kind is ignored but uses up
  // one of the two reads.
  for (int i = 0; i < kConfirmationReads; ++i) {
    auto msg = co_await recv_control_within(conn, reply_wait, timeout_reason);
    if (!msg) co_return std::unexpected(DaemonError::auth_denied("认证超时"));
    if (!*msg) {
      co_return std::unexpected(
          DaemonError::auth_denied(fmt::format("认证连接中断: {}", msg->error().message())));
    }
    if (const auto* server = std::get_if<protocol::Spake2ServerMsg>(&**msg)) {
      auto tag = base::from_hex(server->server_confirm_hex);
      if (!tag) co_return std::unexpected(DaemonError::auth_denied("服务端确认标签无效"));
      // Proves that the host knows the same secret. A wrong tag ends the handshake at once, before
      // any auth_result is read.
      if (auto ok = keys->verify_peer_confirmation(*tag); !ok) {
        co_return std::unexpected(DaemonError(ok.error()));
      }
      confirmed = true;
      continue;
    }
    if (const auto* result = std::get_if<protocol::AuthResult>(&**msg)) {
      // The refusal carries the host's own text when there is one, with the lockout time appended
      // if the host has set one.
      if (!result->ok) {
        co_return std::unexpected(DaemonError::auth_denied(
            result->error.value_or("临时验证码校验失败") + lockout_suffix(result->lockout_secs)));
      }
      break;
    }
  }
  // An ok auth_result is not enough by itself: if it arrives before the host's tag the loop ends
  // with `confirmed` still false, and the handshake fails here.
  if (!confirmed) co_return std::unexpected(DaemonError::auth_denied("未收到对端 SPAKE2 双向确认"));
  co_return ViewerHandshake{*ack, host_id, host_fp};
}

}  // namespace

}  // namespace live

// Takes the handshake by value, so that it lives in this coroutine's frame for as long as
// run_viewer_handshake refers to it. On success the session is in the engine's map before the
// snapshot is returned; on failure the connection is closed and nothing has been registered.
base::Task<DaemonResult<LiveSessionSnapshot>> connect_ops::complete_outbound_spake2_session(
    LiveRemoteEngine& e, OutboundHandshake h) {
  const ConnectionPtr conn = h.connection;
  auto done = co_await live::run_viewer_handshake(e, h, kReplyWait, close_reason::kHandshakeFailed);
  if (!done) {
    // A timeout has already closed the connection; this covers the other failures, which leave it
    // open.
    conn->close(close_reason::kHandshakeFailed);
    co_return std::unexpected(done.error());
  }
  // 8.
  if (h.expected_device_id && *h.expected_device_id != done->host_id) {
    // The host has passed the handshake but is not the device the user asked for, for example
    // because another machine now has the stored address. The close carries its own reason to tell
    // this from a failed login.
    conn->close(close_reason::kDeviceIdMismatch);
    co_return std::unexpected(DaemonError::auth_denied(
        fmt::format("安全拦截：对端设备 ID ({}) 与目标设备 ID ({}) 不匹配",
                    done->host_id.formatted(), h.expected_device_id->formatted())));
  }
  // 9-10.
  auto session = std::make_shared<OutboundSession>();
  session->session_id = base::Uuid::random_v4();
  session->peer_name = h.session_label;
  // Taken from the verified key rather than from the target, so it is right for a host:port
  // connect too, where no id was known beforehand.
  session->peer_device_id = done->host_id.formatted();
  session->peer_fingerprint = done->host_fingerprint;
  session->peer_os = done->ack.os;
  session->mode = h.mode;
  session->started_at = base::utc_now();
  // An empty display list matters just for the modes that show a picture. A View session with 0
  // displays gets the headless notice; a session in another mode with 0 displays does not.
  const bool picture = h.mode == SessionMode::Control || h.mode == SessionMode::View;
  if (picture && done->ack.displays.empty()) {
    session->headless_host = true;
    session->headless_notice = std::string(live::kHeadlessNotice);
    // What the snapshot shows with the session; no picture ever arrives to clear it.
    session->permission_warning->set(session->headless_notice);
  }
  session->connection.set(conn);
  session->peer_addr.set(h.peer_addr);
  session->preset.set(h.preset);
  session->keymap_mode.set(h.keymap_mode);
  e.sessions().outbound().insert(session->session_id, session);
  // Must come before the defer below, which moves `session` away and leaves the local pointer
  // empty.
  auto snapshot = live::outbound_to_snapshot(*session);
  // 11-12. Deferred to this thread's queue, so they run right after the caller has its session:
  // starting them here would wake a pool thread per task and wait on the console on the path.
  // The tasks find the session in the map whenever they start, and the log line and the audit
  // row go to the blocking pool together.
  std::string text = fmt::format(fmt::runtime(audit::msg::kConnectedOutbound),
                                 session->session_id.to_string(), protocol::display_text(h.mode));
  // The engine is held by a shared pointer and the texts are owned by the lambda, as this
  // coroutine's frame may be gone when it runs. The path recorded is the one in use now, at the
  // moment of connecting.
  boost::asio::defer(e.executor, [self = e.shared_from_this(), session = std::move(session),
                                  text = std::move(text), peer = done->host_id.as_str(),
                                  path =
                                      std::string(protocol::display_text(conn->path()))]() mutable {
    live::start_viewer_session_tasks(self, std::move(session));
    // The job owns its strings and its own `db` handle, so it does not depend on the engine or the
    // session still being there.
    base::post_blocking([db = self->db, peer = std::move(peer), path = std::move(path),
                         text = std::move(text)] {
      log()->info("{}", text);
      (void)db->append_audit_log(audit::event::kSession, peer, path, audit::outcome::kOk, text);
    });
  });
  co_return snapshot;
}

// Runs in the order that fails cheapest first: the typed code and password, then the target, then
// the route, and last the network. The handshake at the end owns the connection and the derived
// secret.
base::Task<DaemonResult<LiveSessionSnapshot>> LiveRemoteEngine::connect_to_peer(
    DirectConnectRequest request) {
  // A call from outside the engine's own executor starts over inside it. The request is moved into
  // the second call, so this one has to return with its result and touch nothing below.
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(connect_to_peer(std::move(request)));
  // 1-2.
  auto code = protocol::normalize_ephemeral_code(request.passcode);
  if (!code) {
    co_return std::unexpected(
        DaemonError::auth_denied("请输入完整的 8 位临时验证码（如 XXXX-XXXX）"));
  }
  auto password = crypto::e2ee::validate_ephemeral_password(request.temp_password);
  if (!password) {
    co_return std::unexpected(DaemonError::auth_denied("请输入有效的临时访问密码（4-64 位字符）"));
  }
  // Combines code and password into one secret. From here on the handshake works with this secret
  // and not with what the user typed.
  auto secret = crypto::e2ee::derive_direct_ephemeral_spake2_secret(*code, password->str());
  if (!secret) co_return std::unexpected(DaemonError(secret.error()));

  // 3-4.
  auto target = protocol::OmniTarget::parse(request.target, request.mode);
  if (!target) co_return std::unexpected(DaemonError(target.error()));
  // Empty outside means a kind of target that this entry does not take, and an error inside means
  // that a route was sought and not found. The two give different messages, and the outer one must
  // be tested first.
  std::optional<DaemonResult<DirectRoute>> route;
  if (const auto* direct = std::get_if<protocol::OmniTarget::Direct>(&target->value)) {
    route = co_await route_host_port(direct->host, direct->port, direct->fingerprint_prefix);
  } else if (const auto* id = std::get_if<protocol::OmniTarget::DeviceId>(&target->value)) {
    route = co_await route_device_id(*this, id->id);
  } else if (const auto* link = std::get_if<protocol::OmniTarget::Uri>(&target->value)) {
    // Links with a terminal target or shell are still connect and direct links.
    if (const auto* c = std::get_if<protocol::TarnwickUri::Connect>(&link->uri.value)) {
      route = co_await route_device_id(*this, c->device_id);
    } else if (const auto* d = std::get_if<protocol::TarnwickUri::Direct>(&link->uri.value)) {
      route = co_await route_host_port(d->host, d->port, d->fingerprint_prefix);
    }
  }
  if (!route) {
    co_return std::unexpected(DaemonError::ipc(
        "当前连接入口请使用 IP:端口、9 位设备 ID 或 tarnwick://connect/direct 链接"));
  }
  if (!*route) co_return std::unexpected(route->error());
  DirectRoute r = std::move(**route);

  // 5.
  const auto path = transport::quic::classify_remote_path(r.addr);
  // Needs both a LAN-bypass endpoint and a private IPv4 address. A public address, or an engine
  // without that endpoint, uses the main endpoint.
  const bool bypass = lan_bypass && p2p::is_rfc1918_lan(r.addr);
  const transport::KeloBeamEndpoint& ep = bypass ? lan_bypass->endpoint : endpoint.endpoint;
  const std::string addr_text = transport::format_socket_addr(r.addr);
  // The outer optional is the time limit and the inner result the connect itself. They are
  // reported separately, since a timeout points to a firewall or a host that is not running.
  auto connected = co_await base::with_timeout(transport::connect_session(ep, r.addr, r.pin, path),
                                               kDirectConnectLimit);
  if (!connected) {
    co_return std::unexpected(DaemonError::ipc(fmt::format(
        "连接 {} 超时（请检查对方 Tarnwick 是否已开启且防火墙放行 UDP 端口）", addr_text)));
  }
  if (!*connected) {
    co_return std::unexpected(DaemonError::ipc(
        fmt::format("QUIC 连接 {} 失败: {}", addr_text, connected->error().message())));
  }

  // 6.
  OutboundHandshake h;
  h.connection = **connected;
  h.password = std::move(*secret);
  h.mode = request.mode;
  h.preset = request.preset;
  h.keymap_mode = request.keymap_mode;
  // Still empty for a host:port route, which makes the id check after the handshake pass over it.
  h.expected_device_id = r.expected;
  h.session_label = r.label;
  h.peer_addr = addr_text;
  // Raw at this point; run_viewer_handshake sanitises it before it goes into the hello.
  h.client_label = hostname;
  co_return co_await connect_ops::complete_outbound_spake2_session(*this, std::move(h));
}

}  // namespace tarnwick::engine
