// The viewer's connects through a hub: the claim of a blind code slot (UDP with its resend
// schedule, then sealed TCP), the checks on the host's bundle, the path race and the handshake
// with the slot's password, with one quick retry on a LAN path.
#include "engine/connect/connect_code.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/codes.hpp"
#include "crypto/labels.hpp"
#include "crypto/unattended.hpp"
#include "engine/connect/connect_ops.hpp"
#include "engine/connect/path_race.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/hub/relay_probe.hpp"
#include "transport/relay/tcp_signaling.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using protocol::SignalingMsg;

std::shared_ptr<spdlog::logger> log() { return base::logger(std::string(kEngineLogger)); }

// Each version-2 send adds the key that opens its reply. A late answer to an earlier send can
// still be opened until four newer sends have pushed its key out.
constexpr std::size_t kMaxClaimReplyKeys = 4;
constexpr int kMaxClaimChallenges = 2;
// The first exchange plus the resends an answer can cause, 1 + 2 + 1; raising kMaxClaimChallenges
// calls for raising this too.
constexpr int kMaxTcpExchanges = 4;
constexpr std::uint16_t kDefaultRelayPort = 28417;

bool is_self_hosted(const ActiveP2pServer& hub) {
  return hub.hub_kind == protocol::HubKind::SelfHosted;
}

// Tags are sent and compared in this one form, so stray blanks or capitals do not break the match.
// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower_trimmed(std::string_view text) {
  std::string out(live::trim_blank(text));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What one hub answer means for the claim.
struct Step {
  // In the UDP phase ignore means wait on; over TCP it is an error, since no further answer is
  // read there. A default Step is ignore.
  enum class Kind { ignore, resend, done } kind = Kind::ignore;
  std::optional<DaemonResult<ClaimResult>> result;  // when done
  bool pow = false;                                 // resend after a proof of work
};

Step resend(bool pow = false) {
  Step s;
  s.kind = Step::Kind::resend;
  s.pow = pow;
  return s;
}

Step done(DaemonResult<ClaimResult> r) {
  Step s;
  s.kind = Step::Kind::done;
  s.result = std::move(r);
  return s;
}

// One claim exchange with the hub: the message, the envelope choice and what the replies did.
class Claim {
 public:
  // hub and secrets are kept by reference, so both must outlive the claim. The hub's address is
  // unmapped once here, and that form is used for sending, for matching replies and as the key of
  // the stored hub state.
  Claim(LiveRemoteEngine& e, const ActiveP2pServer& hub, std::string label, UdpEndpoint addr,
        std::string tag, std::string bundle, const crypto::BlindCodeSecrets& secrets,
        bool unattended)
      : e_(e),
        hub_(hub),
        label_(std::move(label)),
        addr_(transport::unmap_v4(addr)),
        tag_(lower_trimmed(tag)),
        bundle_(std::move(bundle)),
        secrets_(secrets),
        unattended_(unattended),
        self_(is_self_hosted(hub)) {
    // What earlier claims learned is taken over: a self-hosted hub marked as legacy starts on
    // version 1, and a stored cookie with its nonce goes into the first message, which can spare a
    // challenge round.
    const Instant now = e_.steady_now();
    e_.hub().signalling().read([&](const P2pRuntimeState& s) {
      use_v1_ = self_ && s.should_prefer_legacy_v1(addr_, hub_, now);
      if (auto stored = s.get_challenge_cookie_and_pow(addr_, now)) {
        cookie_ = std::move(stored->first);
        nonce_ = stored->second;
      }
    });
  }

  // An answer that settles the claim over UDP is final, a refusal included; only an empty optional
  // leads on to TCP. The cookie, the challenge count and any clock correction carry over, so TCP
  // does not start afresh.
  base::Task<DaemonResult<ClaimResult>> run() {
    if (auto r = co_await udp_phase()) co_return std::move(*r);
    base::log_event(std::string(kEngineLogger), spdlog::level::warn,
                    std::string(live::kClaimUdpSilentLog),
                    {{"hub_signal_addr", transport::format_socket_addr(addr_)}});
    co_return co_await tcp_phase();
  }

 private:
  // Signed afresh: a new cookie or clock offset needs a new timestamp.
  DaemonResult<SignalingMsg> build() const {
    const std::int64_t ts = hub_ops::server_adjusted_unix_now(e_);
    // One timestamp goes into the signature, the HMAC and the message; reading the clock again for
    // any of them could make them disagree at a second boundary.
    auto sig = secrets_.sign_slot_action(crypto::labels::kSlotActionClaim,
                                         static_cast<std::uint64_t>(ts), base::as_bytes(bundle_));
    if (!sig) return std::unexpected(DaemonError(sig.error()));
    protocol::ClaimCodeSlot m;
    m.lookup_tag_hex = tag_;
    m.encrypted_bundle_b64 = bundle_;
    m.access_key_hmac_hex =
        p2p::compute_slot_hmac(hub_.access_key, crypto::labels::kSlotHmacClaim, tag_, ts);
    m.timestamp_unix = ts;
    m.challenge_cookie = cookie_;
    m.slot_auth_sig_hex = std::move(*sig);
    m.pow_nonce = nonce_;
    return SignalingMsg{std::move(m)};
  }

  // One UDP send in the current envelope choice (`force_v1` for the self-hosted hub's last
  // resend); false when the claim must go on over TCP.
  base::Task<bool> send_udp(bool force_v1 = false) {
    // A build error is not reported here: false sends the claim to the TCP phase, which builds
    // again and returns the error if it persists.
    auto msg = build();
    if (!msg) co_return false;
    if (!use_v1_ && !force_v1) {
      auto key = co_await e_.endpoint.mux.send_signal_v2(addr_, *msg, hub_.server_pubkey_hex);
      if (key) {
        if (keys_.size() >= kMaxClaimReplyKeys) keys_.pop_front();  // its secret wipes itself
        keys_.push_back(std::move(*key));
        co_return true;
      }
      // A hub that is not self-hosted is never spoken to in version 1, so its failed send moves
      // the claim to TCP. A self-hosted one falls back to version 1, and use_v1_ keeps it there
      // for the rest of the claim.
      if (!self_) co_return false;
      use_v1_ = true;
    }
    auto sent = co_await e_.endpoint.mux.send_signal(addr_, *msg, hub_.access_key.value_or(""));
    if (!sent) co_return false;
    sent_v1_ = true;
    co_return true;
  }

  // A reply's envelope: version 2 clears the hub's legacy mark, version 1 from a hub with an
  // access key sets it and keeps this claim on version 1. True when the reply is trusted.
  bool note_envelope(bool v2) {
    const Instant now = e_.steady_now();
    if (v2) {
      e_.hub().signalling().write([&](P2pRuntimeState& s) { s.clear_legacy_v1_node(addr_); });
      return true;
    }
    if (self_ && hub_.access_key) {
      e_.hub().signalling().write([&](P2pRuntimeState& s) { s.mark_legacy_v1_node(addr_, hub_, now); });
      use_v1_ = true;
      return true;
    }
    // Such a version-1 reply is still handled, but as untrusted: its server time is not used to
    // set the clock.
    return false;
  }

  // Turns one opened message into a Step for either phase. What it leaves behind, the cookie, the
  // nonce and the clock offset, is read by the next build(), which is how a resend differs from
  // the message before it.
  base::Task<Step> handle(const SignalingMsg& msg, bool trusted, bool via_tcp) {
    if (const auto* m = std::get_if<protocol::CodeSlotMatched>(&msg)) {
      if (lower_trimmed(m->lookup_tag_hex) != tag_) co_return Step{};
      ClaimResult matched{*m, via_tcp};
      co_return done(std::move(matched));
    }
    if (const auto* u = std::get_if<protocol::CodeSlotUnavailable>(&msg)) {
      // Only the first refusal can be put down to the clock. A trusted server time that moves the
      // offset, or a reason that names clock skew, gives one resend with a new timestamp;
      // recalibrated_ then makes the next refusal final, so the claim cannot go round in a loop.
      if (!recalibrated_) {
        const bool changed = trusted && u->server_time_unix &&
                             hub_ops::calibrate_server_clock(e_, *u->server_time_unix);
        if (changed || live::is_clock_skew_error(u->reason)) {
          recalibrated_ = true;
          co_return resend();
        }
      }
      co_return done(std::unexpected(
          DaemonError::auth_denied(live::claim_refusal_text(*u, label_, unattended_))));
    }
    if (const auto* c = std::get_if<protocol::ChallengeRequired>(&msg)) {
      const std::string cookie(live::trim_blank(c->cookie_hex));
      // A third challenge, or one without a cookie, ends the claim. The count runs across both
      // phases, so one challenge over UDP leaves one for TCP.
      if (cookie.empty() || challenges_ >= kMaxClaimChallenges) {
        co_return done(std::unexpected(DaemonError::auth_denied(
            fmt::format(fmt::runtime(live::kFloodCheckText), label_))));
      }
      ++challenges_;
      const std::uint8_t bits = c->pow_bits.value_or(0);
      auto solved = co_await live::solve_challenge_pow_silently(
          cookie, nullptr, c->pow_bits.has_value(), bits, e_.env.timings.claim.pow_limit);
      if (!solved) {
        co_return done(std::unexpected(
            DaemonError::auth_denied(fmt::format(fmt::runtime(live::kClaimPowText), label_))));
      }
      const Instant now = e_.steady_now();
      e_.hub().signalling().write([&](P2pRuntimeState& s) {
        s.set_challenge_cookie(addr_, cookie, *solved, c->expires_in_secs, now);
      });
      cookie_ = cookie;
      nonce_ = *solved;
      // Only a challenge with real work asks for more time; a cookie alone is sent back within the
      // phase as it stands.
      co_return resend(bits > 0);
    }
    co_return Step{};
  }

  // Nothing when the UDP phase ended without settling the claim.
  base::Task<std::optional<DaemonResult<ClaimResult>>> udp_phase() {
    const ClaimTiming& t = e_.env.timings.claim;
    // Subscribed before the first send, so no answer slips past.
    auto rx = e_.endpoint.mux.subscribe_signals();
    if (!co_await send_udp()) co_return std::nullopt;
    auto phase_end = Clock::now() + t.udp_phase;
    // Version 1 from the start, and a self-hosted hub after its version-1 resend, wait out the
    // phase in one piece; version 2 waits in slices, resending after empty ones.
    bool one_piece = use_v1_;
    bool last_slice = false;
    // Silence drives the version-2 schedule: send, empty slice, resend, empty slice, then either a
    // version-1 resend and one wait for all the time left (self-hosted) or a last version-2 resend
    // and one last slice (other hubs). The phase end cuts this short wherever it falls.
    int empty = 0;
    for (;;) {
      const auto now = Clock::now();
      if (now >= phase_end) co_return std::nullopt;
      const auto left = phase_end - now;
      // The wait never exceeds the time left. A datagram skipped below starts a new slice without
      // raising empty, so only silence counts towards a resend, while phase_end still bounds the
      // whole.
      const auto wait = one_piece ? left : std::min<Clock::duration>(t.udp_slice, left);
      auto got = co_await base::with_timeout(rx.recv(), wait);
      if (!got) {
        if (one_piece || Clock::now() >= phase_end || last_slice) co_return std::nullopt;
        ++empty;
        bool sent = true;
        if (empty == 1) {
          sent = co_await send_udp();
        } else if (empty == 2) {
          if (self_) {
            sent = co_await send_udp(true);
            one_piece = true;
          } else {
            sent = co_await send_udp();
            last_slice = true;
          }
        }
        if (!sent) co_return std::nullopt;
        continue;
      }
      if (got->status == base::RecvStatus::closed) co_return std::nullopt;
      if (got->status != base::RecvStatus::ok || !got->value) continue;
      const transport::SignalDatagram& d = *got->value;
      // The keys are cloned because the datagram may not be the answer, and keys_ must still hold
      // them for the next one.
      std::vector<crypto::SignalingV2ReplyKey> keys;
      for (const auto& k : keys_) keys.push_back(k.clone());
      auto opened = live::decode_verified_signal_v2(d.from, addr_, d.envelope.view(),
                                                    hub_.access_key, keys, sent_v1_);
      if (!opened) continue;
      const bool trusted = note_envelope(opened->second);
      Step step = co_await handle(opened->first, trusted, false);
      if (step.kind == Step::Kind::done) co_return std::move(step.result);
      if (step.kind == Step::Kind::resend) {
        // The work may have run past the phase end, so the extension counts from the later of the
        // two. With a phase end at 6 s, work done at 8 s and an extension of 3 s, the new end is
        // 11 s; counted from the old end it would be 9 s, leaving 1 s for the answer.
        if (step.pow) phase_end = std::max(phase_end, Clock::now()) + t.pow_extension;
        if (!co_await send_udp()) co_return std::nullopt;
      }
    }
  }

  // One request and its answer on a fresh TCP connection, within `limit`.
  base::Task<base::Result<std::pair<SignalingMsg, bool>, std::string>> tcp_once(
      const SignalingMsg& msg, bool v2, std::chrono::milliseconds limit) {
    // One deadline is shared by connect, send and read, so a slow connect leaves less for the
    // answer. left() stops at zero, as a step that overran would otherwise hand a negative wait to
    // the next.
    const auto deadline = Clock::now() + limit;
    const auto left = [&] { return std::max<Clock::duration>(deadline - Clock::now(), 0ns); };
    const transport::TcpEndpoint hub(addr_.address(), addr_.port());
    const std::string where = transport::format_socket_addr(addr_);
    const transport::HubEnvelopeKeys keys{hub_.access_key.value_or(""), hub_.server_pubkey_hex,
                                          {}};
    auto conn = co_await transport::TcpSignalingConn::connect(hub, keys, limit);
    if (!conn) co_return std::unexpected(conn.error().message());
    transport::TransportResult<void> sent;
    if (v2) {
      sent = co_await conn->send_envelope_v2(msg, left());
    } else {
      sent = co_await conn->send_envelope(msg, left());
    }
    if (!sent) co_return std::unexpected(sent.error().message());
    // Must be set before the reply is decoded below, or a version-1 answer to this very request
    // would be turned down. It stays set for later exchanges.
    if (!v2) sent_v1_ = true;
    auto frame = co_await base::with_timeout(conn->recv_msg(), left());
    if (!frame) co_return std::unexpected(fmt::format("TCP signaling read from {} timed out", where));
    if (!*frame) co_return std::unexpected(frame->error().message());
    auto opened = transport::mux_udp::decode_encrypted_signal_reply_strict(
        **frame, hub_.access_key.value_or(""), {}, conn->reply_keys(), sent_v1_);
    if (!opened) {
      co_return std::unexpected(std::string(
          "failed decrypting or decoding TCP signaling reply (key mismatch or plaintext rejected)"));
    }
    co_return std::move(*opened);
  }

  base::Task<base::Result<std::pair<SignalingMsg, bool>, std::string>> tcp_exchange(
      const SignalingMsg& msg) {
    const ClaimTiming& t = e_.env.timings.claim;
    // A hub that is not self-hosted gets version 2 only. A self-hosted one already on version 1
    // gets that straight away; otherwise version 2 is tried first, and any failure, a timeout
    // included, leads to version 1 on a new connection with its own limit. The same signed message
    // serves both tries, and if both fail only the second error is returned.
    if (!self_) co_return co_await tcp_once(msg, true, t.tcp_builtin);
    if (use_v1_) co_return co_await tcp_once(msg, false, t.tcp_legacy);
    auto r = co_await tcp_once(msg, true, t.tcp_v2);
    if (r) co_return r;
    co_return co_await tcp_once(msg, false, t.tcp_v1);
  }

  base::Task<DaemonResult<ClaimResult>> tcp_phase() {
    for (int exchange = 0; exchange < kMaxTcpExchanges; ++exchange) {
      auto msg = build();
      if (!msg) co_return std::unexpected(msg.error());
      auto answer = co_await tcp_exchange(*msg);
      // A failed exchange is not repeated: its error ends the claim, as there is no further way to
      // the hub after TCP.
      if (!answer) {
        co_return std::unexpected(DaemonError::ipc(
            fmt::format(fmt::runtime(live::kClaimUnreachableText), hub_.signal_addr, label_,
                        addr_.port(), answer.error())));
      }
      const bool trusted = note_envelope(answer->second);
      Step step = co_await handle(answer->first, trusted, true);
      if (step.kind == Step::Kind::done) co_return std::move(*step.result);
      if (step.kind == Step::Kind::ignore) {
        co_return std::unexpected(DaemonError::ipc(
            fmt::format(fmt::runtime(live::kClaimUnexpectedText), label_,
                        protocol::json::write(answer->first))));
      }
    }
    // Two challenges and one recalibration at most lead to a further exchange.
    co_return std::unexpected(
        DaemonError::auth_denied(fmt::format(fmt::runtime(live::kFloodCheckText), label_)));
  }

  LiveRemoteEngine& e_;
  const ActiveP2pServer& hub_;
  const std::string label_;
  const UdpEndpoint addr_;
  const std::string tag_;
  const std::string bundle_;
  const crypto::BlindCodeSecrets& secrets_;
  const bool unattended_;
  const bool self_;
  // True from the start for a self-hosted hub marked as legacy; otherwise set when a version-2
  // send fails or a version-1 reply comes from a self-hosted hub with an access key. It is never
  // cleared within a claim.
  bool use_v1_ = false;
  bool sent_v1_ = false;  // version-1 replies are accepted only after a version-1 send
  bool recalibrated_ = false;
  int challenges_ = 0;
  std::optional<std::string> cookie_;
  std::optional<std::uint64_t> nonce_;
  std::deque<crypto::SignalingV2ReplyKey> keys_;
};

// An Argon2id slot derivation on the blocking pool; a job that threw is `join_text`'s message
// error, a derivation error a crypto error.
template <class Derive>
base::Task<DaemonResult<std::shared_ptr<const crypto::BlindCodeSecrets>>> derive_slot_secrets(
    Derive derive, std::string_view join_text) {
  // Two kinds of failure are kept apart: derived stays empty when the job threw, and holds an
  // error when the derivation itself failed.
  std::optional<base::Result<crypto::BlindCodeSecrets, crypto::CryptoError>> derived;
  std::string join_error;
  try {
    derived.emplace(co_await base::spawn_blocking(std::move(derive)));
  } catch (const std::exception& ex) {
    join_error = ex.what();
  }
  if (!derived) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format(fmt::runtime(join_text), join_error)));
  }
  if (!*derived) co_return std::unexpected(DaemonError(derived->error()));
  co_return std::make_shared<const crypto::BlindCodeSecrets>(std::move(**derived));
}

}  // namespace

namespace live {

// Picks the text by the first rule that fits. The clock reason must match exactly, while the
// others are searched for inside the reason. The word unavailable counts only for a connect by
// code; an unattended refusal with that word alone takes the general form.
std::string claim_refusal_text(const protocol::CodeSlotUnavailable& refusal,
                               std::string_view hub_label, bool unattended) {
  const std::string& reason = refusal.reason;
  const auto has = [&](std::string_view part) { return reason.find(part) != std::string::npos; };
  std::string text;
  if (reason == "clock_skew") {
    text = std::string(kClockSkewText);
  } else if (!unattended && (has("无效或已过期") || has("not_found") || has("unavailable"))) {
    text = fmt::format("{}（当前使用：{}；请确认主被控端接入同一 Grellin 节点且 8 位码有效）",
                       reason, hub_label);
  } else if (unattended && (has("临时验证码无效或已过期") || has("无效或已过期") || has("not_found"))) {
    text = fmt::format(
        "未匹配到该 9 位 ID 的无人值守通道（当前使用：{}）：请确认设备 ID "
        "与访问密钥正确、目标主机在线且已开启「无人值守接入」，并与本机接入同一 Grellin 节点。",
        hub_label);
  } else {
    text = fmt::format("{}（当前使用：{}）", reason, hub_label);
  }
  if (refusal.retry_after_secs) text += fmt::format("（防爆破锁定 {} 秒）", *refusal.retry_after_secs);
  return text;
}

}  // namespace live

base::Task<DaemonResult<ClaimResult>> connect_ops::claim_blind_slot_with_tcp_fallback(
    LiveRemoteEngine& e, ActiveP2pServer hub, std::string hub_label, UdpEndpoint hub_addr,
    std::string lookup_tag_hex, std::string sealed_bundle,
    std::shared_ptr<const crypto::BlindCodeSecrets> secrets, bool unattended) {
  // The claim refers to hub and to what secrets points at; both are parameters of this coroutine
  // and stay in its frame until run() has finished.
  Claim claim(e, hub, std::move(hub_label), hub_addr, std::move(lookup_tag_hex),
              std::move(sealed_bundle), *secrets, unattended);
  co_return co_await claim.run();
}

// The common path of both connect forms. Each step needs the one before: this device's candidates
// go into the sealed bundle, the bundle into the claim, and the host's key and addresses from the
// answer into the path race and the handshake.
base::Task<DaemonResult<LiveSessionSnapshot>> connect_ops::connect_via_slot(LiveRemoteEngine& e,
                                                                            SlotConnect c) {
  const ClaimTiming& t = e.env.timings.claim;
  const auto bad_bundle = [](std::string detail) {
    return DaemonError::ipc(fmt::format(fmt::runtime(live::kBundleFormatText), detail));
  };

  // Candidates, this device's bundle, sealed.
  auto gathered = co_await hub_ops::gather_local_candidates(e, c.hub_addr, t.stun_wait);
  if (!gathered) co_return std::unexpected(gathered.error());
  BlindPeerBundle own;
  own.pubkey_hex = e.identity->public_key_hex();
  own.device_id = e.device_id.as_str();
  own.hostname = e.hostname;
  own.candidates = std::move(gathered->candidates);
  own.nat_type = e.hub().signalling().read([](const P2pRuntimeState& s) { return s.nat_type; });
  auto sealed = c.secrets->encrypt_signal_bundle(base::as_bytes(protocol::json::write(own)));
  if (!sealed) co_return std::unexpected(DaemonError(sealed.error()));

  // The claim.
  const std::string tag = c.secrets->lookup_tag_hex();
  auto claimed = co_await connect_ops::claim_blind_slot_with_tcp_fallback(
      e, c.hub, c.hub_label, c.hub_addr, tag, std::move(*sealed), c.secrets, c.unattended);
  if (!claimed) co_return std::unexpected(claimed.error());
  const protocol::CodeSlotMatched& matched = claimed->matched;

  // The host's bundle.
  auto plain = c.secrets->decrypt_signal_bundle(matched.peer_encrypted_bundle_b64);
  // A bundle that does not open is reported as denied access; one that opens but does not parse is
  // a format error.
  if (!plain) co_return std::unexpected(DaemonError::auth_denied(std::string(live::kBundleOpenText)));
  auto host = protocol::json::read<BlindPeerBundle>(base::ByteView(*plain));
  if (!host) co_return std::unexpected(bad_bundle(host.error().message()));
  auto key_bytes = base::from_hex(live::trim_blank(host->pubkey_hex));
  if (!key_bytes) co_return std::unexpected(DaemonError::auth_denied(std::string(live::kBundleKeyText)));
  // Must come before the copy: host_key has room for exactly 32 bytes, and a longer key would run
  // past it.
  if (key_bytes->size() != 32) {
    co_return std::unexpected(DaemonError::auth_denied(std::string(live::kBundleKeyLengthText)));
  }
  std::array<std::uint8_t, 32> host_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), host_key.begin());
  // The id the host states is the one the handshake must find; an id that is no id at all
  // could never match.
  auto stated = protocol::DeviceId::parse(host->device_id);
  if (!stated) co_return std::unexpected(bad_bundle(stated.error().message()));
  // For an unattended connect the id is derived from the key itself, so a host that merely states
  // the right id under another key is turned away before the race.
  if (c.target_id && protocol::DeviceId::from_pubkey(host_key) != *c.target_id) {
    co_return std::unexpected(DaemonError::auth_denied(std::string(live::kTargetKeyMismatchText)));
  }
  // This fingerprint ties the later steps to the key just checked: the race, the LAN retry and the
  // relay upgrade are all given it as the one to expect.
  const std::string fingerprint = crypto::identity::pubkey_fingerprint(host_key);

  // The punch token, answered while the host's punches may arrive.
  const p2p::PunchToken token = p2p::slot_punch_token(*c.secrets);
  e.hub().punch_tokens()->insert(token, e.steady_now() + t.punch_token_lifetime);

  PathRaceInputs race;
  // Without a reported address the default endpoint is unspecified, and build_punch_targets then
  // adds neither the peer address nor predictions.
  const UdpEndpoint seen_addr =
      matched.peer_reflexive_addr ? to_endpoint(*matched.peer_reflexive_addr) : UdpEndpoint();
  race.punch_targets = p2p::build_punch_targets(seen_addr, host->candidates, host->nat_type);
  race.punch_token = token;
  race.relay_session_token = matched.relay_session_token;
  const auto reported = [](const std::optional<protocol::SocketAddr>& a) {
    return a ? to_endpoint(*a) : UdpEndpoint();
  };
  UdpEndpoint udp_relay = co_await p2p::select_reported_relay_addrs(
      reported(matched.relay_udp_addr), c.hub_addr, c.hub.relay_addr, e.resolver());
  const UdpEndpoint tcp_relay = co_await p2p::select_reported_relay_addrs(
      reported(matched.relay_tcp_addr), c.hub_addr, c.hub.relay_addr, e.resolver());

  // A faster relay node of the same hub, when there is a choice.
  if (!claimed->via_tcp && !e.config.headless_test_mode) {
    if (auto nodes = e.db->list_relay_nodes(); nodes && nodes->size() > 1) {
      auto fastest = co_await net_optimize::probe_fastest_relay_node(
          std::move(*nodes), t.relay_probe, kDefaultRelayPort, e.resolver());
      // The node is used only if it carries the hub's own public key; the fastest may belong to
      // another hub, and then the relay chosen above stays. Only the UDP relay is replaced.
      if (fastest && live::trim_blank(fastest->node.server_pubkey) ==
                         live::trim_blank(c.hub.server_pubkey_hex)) {
        udp_relay = fastest->relay_addr;
      }
    }
  }
  race.udp_relay_addr = udp_relay;
  race.tcp_relay_addr = transport::TcpEndpoint(tcp_relay.address(), tcp_relay.port());
  race.wss_relay_url = c.hub.wss_url;
  race.expected_fingerprint = fingerprint;
  race.skip_udp_relay = claimed->via_tcp;
  // Copied because race is moved away below, while the log and the later relay upgrade still need
  // the list.
  const std::vector<UdpEndpoint> targets = race.punch_targets;
  {
    std::string listed;
    for (const auto& t : targets) listed += (listed.empty() ? "" : ", ") + transport::format_socket_addr(t);
    log()->info("code slot claimed{}; racing {} punch targets [{}]{}",
                claimed->via_tcp ? " over TCP" : "", targets.size(), listed,
                race.relay_session_token.empty() ? " without a relay" : "");
  }

  auto won = co_await connect_ops::race_p2p_and_relay(e, std::move(race));
  if (!won) co_return std::unexpected(won.error());
  ConnectionPtr conn = *won;

  // The handshake, once more on a LAN path after a refusal that a retry may cure.
  const std::string label =
      live::trim_blank(host->hostname).empty() ? stated->formatted() : host->hostname;
  // Builds a fresh request for each attempt. The password is cloned because the request takes a
  // copy of its own, and a retry or the relay upgrade needs it again.
  const auto handshake = [&](ConnectionPtr on) {
    OutboundHandshake h;
    h.connection = on;
    h.password = c.secrets->spake2_password.clone();
    h.mode = c.mode;
    h.preset = c.preset;
    h.keymap_mode = c.keymap_mode;
    // With a target, the id the user asked for is binding; without one it is the id from the
    // host's bundle, as a code does not say which device answers.
    h.expected_device_id = c.target_id ? *c.target_id : *stated;
    if (c.unattended) {
      h.unattended_lookup_tag_hex = tag;
    } else {
      h.blind_lookup_tag_hex = tag;
    }
    h.request_trust_pair = c.trust_device;
    h.session_label = label;
    h.peer_addr = transport::format_socket_addr(on->remote_address());
    h.client_label = e.hostname;
    return connect_ops::complete_outbound_spake2_session(e, std::move(h));
  };
  auto session = co_await handshake(conn);
  const auto path = conn->path();
  const bool lan_path = path == protocol::ConnectionPath::LanDirect ||
                        path == protocol::ConnectionPath::Ipv6Direct ||
                        path == protocol::ConnectionPath::P2pDirect;
  if (!session && session.error().kind() == DaemonError::Kind::AuthDenied && lan_path) {
    const std::string why = session.error().detail();
    // A refusal that carries the trust policy or lockout marker goes straight to the caller; only
    // other refusals are tried again.
    if (why.find(live::kTrustPolicyMarker) == std::string::npos &&
        why.find(live::kLockoutMarker) == std::string::npos) {
      co_await base::sleep_for(t.lan_retry_pause);
      const UdpEndpoint addr = transport::unmap_v4(conn->remote_address());
      const bool bypass = e.lan_bypass && addr.address().is_v4() && p2p::is_rfc1918_lan(addr);
      const transport::KeloBeamEndpoint& ep = bypass ? e.lan_bypass->endpoint : e.endpoint.endpoint;
      // The retry opens a new session to the same address with the same fingerprint and path, so
      // the host must still hold the same key.
      auto again = co_await base::with_timeout(
          transport::connect_session(ep, addr, fingerprint, path), t.lan_retry_connect);
      // again is empty after a timeout and holds an error after a failed connect; both end in the
      // same text, which takes the place of the first refusal.
      if (!again || !*again) {
        co_return std::unexpected(DaemonError::auth_denied(std::string(c.lan_retry_failed_text)));
      }
      // conn is replaced so that the path read below is that of the connection in use.
      conn = **again;
      session = co_await handshake(conn);
    }
  }
  if (!session) co_return std::unexpected(session.error());

  // A relayed session moves to a direct path in the background, when the host can be punched.
  const auto won_path = conn->path();
  const bool relayed = won_path == protocol::ConnectionPath::RelayQuic ||
                       won_path == protocol::ConnectionPath::RelayTcp443;
  // A claim that had to go over TCP got no usable answer over UDP, and without targets there is
  // nothing to punch, so neither case starts an upgrade.
  if (relayed && !claimed->via_tcp && !targets.empty()) {
    RelayUpgradeRequest up;
    up.session_id = session->session_id;
    up.host_candidates = targets;
    up.punch_token = token;
    up.expected_fingerprint = fingerprint;
    up.password = c.secrets->spake2_password.clone();
    up.mode = c.mode;
    up.preset = c.preset;
    up.keymap_mode = c.keymap_mode;
    connect_ops::spawn_background_relay_to_p2p_upgrade(e, std::move(up));
  }
  co_return std::move(*session);
}

base::Task<DaemonResult<LiveSessionSnapshot>> LiveRemoteEngine::connect_by_code_internal(
    ConnectByCodeRequest request) {
  // When must_enter asks for it, the whole call runs again through enter with the request moved
  // along, so the steps below run only in the inner call.
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(connect_by_code_internal(std::move(request)));
  // 1. Nothing leaves this device for a code or password that cannot be right.
  auto code = protocol::normalize_ephemeral_code(request.code);
  if (!code) co_return std::unexpected(DaemonError::auth_denied(std::string(live::kBadCodeText)));
  auto password = crypto::e2ee::validate_ephemeral_password(request.password);
  if (!password) {
    co_return std::unexpected(DaemonError::auth_denied(std::string(live::kBadPasswordText)));
  }
  // 2. The hub.
  TW_CO_TRY_ASSIGN(ActiveP2pServer hub,
                   hub_ops::resolve_hub_for_connect(*this, std::nullopt, std::nullopt));
  // Label, address and realm are all taken from hub before it is moved into the SlotConnect at the
  // end.
  std::string label = live::active_hub_display_label(hub);
  TW_CO_TRY_ASSIGN(
      const UdpEndpoint addr,
      co_await p2p::resolve_socket_addr(hub.signal_addr, p2p::kDefaultSignalPort, resolver()));
  // 3. The slot's secrets, on the blocking pool.
  auto derive = [code = std::move(*code),
                 password = std::make_shared<base::Secret>(std::move(*password)),
                 realm = hub.blind_slot_realm()] {
    return crypto::e2ee::derive_blind_code_secrets_with_password(code, password->str(), realm);
  };
  auto secrets = co_await derive_slot_secrets(std::move(derive), live::kCodeDeriveJoinText);
  if (!secrets) co_return std::unexpected(secrets.error());

  SlotConnect c;
  c.hub = std::move(hub);
  c.hub_label = std::move(label);
  c.hub_addr = transport::unmap_v4(addr);
  c.secrets = std::move(*secrets);
  c.mode = request.mode;
  c.preset = request.preset;
  c.keymap_mode = request.keymap_mode;
  c.lan_retry_failed_text = std::string(live::kLanRetryFailedText);
  co_return co_await connect_ops::connect_via_slot(*this, std::move(c));
}

base::Task<DaemonResult<LiveSessionSnapshot>> LiveRemoteEngine::connect_by_unattended_id_internal(
    ConnectByUnattendedRequest request) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(connect_by_unattended_id_internal(std::move(request)));
  // 1-2. Nothing leaves this device for an id or passcode that cannot be right.
  auto id = protocol::DeviceId::parse(request.device_id);
  if (!id) co_return std::unexpected(DaemonError(id.error()));
  if (auto valid = crypto::unattended::validate_unattended_passcode(request.passcode); !valid) {
    co_return std::unexpected(DaemonError::auth_denied(
        fmt::format(fmt::runtime(live::kBadUnattendedPasscodeText), valid.error().message())));
  }
  // 3. The hub: the request's node, else the saved device's, else the active hub.
  TW_CO_TRY_ASSIGN(ActiveP2pServer hub,
                   hub_ops::resolve_hub_for_connect(*this, *id, request.hub_node_id));
  std::string label = live::active_hub_display_label(hub);
  TW_CO_TRY_ASSIGN(
      const UdpEndpoint addr,
      co_await p2p::resolve_socket_addr(hub.signal_addr, p2p::kDefaultSignalPort, resolver()));
  // 4. The unattended slot's secrets, derived as the host publishes them.
  auto derive = [target = *id, passcode = std::make_shared<base::Secret>(
                                   base::Secret(std::string_view(request.passcode))),
                 realm = hub.blind_slot_realm()] {
    return crypto::unattended::derive_unattended_slot_secrets(target, passcode->str(), realm);
  };
  auto secrets = co_await derive_slot_secrets(std::move(derive), live::kUnattendedDeriveJoinText);
  if (!secrets) co_return std::unexpected(secrets.error());

  // 5-10.
  SlotConnect c;
  c.hub = std::move(hub);
  c.hub_label = std::move(label);
  c.hub_addr = transport::unmap_v4(addr);
  c.secrets = std::move(*secrets);
  // This flag picks the unattended refusal texts and the tag field of the handshake, while
  // target_id turns on the check of the host's key against the id.
  c.unattended = true;
  c.target_id = *id;
  c.trust_device = request.trust_device;
  c.mode = request.mode;
  c.preset = request.preset;
  c.keymap_mode = request.keymap_mode;
  c.lan_retry_failed_text = std::string(live::kUnattendedLanRetryFailedText);
  co_return co_await connect_ops::connect_via_slot(*this, std::move(c));
}

}  // namespace tarnwick::engine
