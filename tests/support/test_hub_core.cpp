/*
 * Makes the test hub's decisions as plain state machines: callers pass in received bytes, the
 * sender and the current time, and get back the messages to send, so no socket or clock is touched
 * here. Signaling envelopes are opened, logged, checked against the slot and cookie tables and
 * answered, and a match also yields a push for the host. The UDP relay keeps sessions by token
 * next to an index by address, and the two must change together. The rest parses and builds STUN,
 * TCP relay openings and upgrade answers. Fault switches are read along the way, and the counted
 * ones are decremented in the caller's copy.
 */
#include "tests/support/test_hub_core.hpp"

#include <gnutls/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/labels.hpp"
#include "crypto/util.hpp"
#include "tests/support/hub_crypto.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::test_support::hub_core {

namespace labels = crypto::labels;
using protocol::SignalingMsg;

namespace {

// Gives two hex digits per random byte, so the 16 bytes asked for by check_challenge become a
// 32-character cookie.
std::string random_hex(std::size_t bytes) {
  crypto::util::ensure_sodium();
  base::Bytes b(bytes);
  randombytes_buf(b.data(), b.size());
  return base::to_hex(b);
}

// Draws 32 characters uniformly from 62 letters and digits. Each of them passes valid_relay_token,
// so a token handed out by a match fits both TCP openings and the one-byte length field of the UDP
// relay.
std::string random_token() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  crypto::util::ensure_sodium();
  std::string out(32, 'A');
  for (auto& c : out) c = kAlphabet[randombytes_uniform(kAlphabet.size())];
  return out;
}

// Returns a view into the argument without copying, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts exactly 64 hex digits in either case, the text form of 32 bytes.
bool is_tag(std::string_view tag) {
  return tag.size() == 64 && std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = crypto::util::ascii_lower(c);
  return out;
}

}  // namespace

// Converts by formatting the endpoint as text and parsing it again, after turning an IPv4-mapped
// IPv6 address back into plain IPv4. Text that does not parse gives a default SocketAddr, not an
// error.
protocol::SocketAddr to_socket_addr(const UdpEndpoint& ep) {
  return protocol::SocketAddr::parse(transport::format_socket_addr(transport::unmap_v4(ep)))
      .value_or(protocol::SocketAddr{});
}
protocol::SocketAddr to_socket_addr(const TcpEndpoint& ep) {
  return to_socket_addr(UdpEndpoint(ep.address(), ep.port()));
}

// ---- signaling ----

base::Bytes SignalingCore::seal(const ReplyKey& key, const SignalingMsg& msg) const {
  const base::Bytes json = msg.to_json();
  // Version 1 is sealed with the shared access key, while version 2 needs the reply key and hash
  // of one particular request. A failed seal comes back as empty bytes, which handle() removes
  // before sending.
  if (key.version == 1) {
    auto sealed = crypto::e2ee::seal_signaling_envelope(json, s_.access_key, s_.envelope_context);
    return sealed ? std::move(*sealed) : base::Bytes{};
  }
  // The key is cloned because the caller keeps its ReplyKey: a reusable slot seals a push with the
  // same one for every claim until the next publish.
  hub::HubV2Request request{{}, key.s2c_key.clone(), key.request_hash};
  auto sealed = hub::seal_signaling_reply_v2(request, json);
  return sealed ? std::move(*sealed) : base::Bytes{};
}

// Yields nothing for an empty envelope, an unknown version byte, a failed decryption or JSON that
// is no known message. A version-1 envelope leaves o.key as constructed, so handle() and seal()
// depend on that default meaning version 1.
std::optional<SignalingCore::Opened> SignalingCore::open(base::ByteView envelope,
                                                         const HubFaults& faults) const {
  if (envelope.empty()) return std::nullopt;
  Opened o;
  base::Bytes plaintext;
  if (envelope[0] == crypto::e2ee::kEnvelopeV1) {
    auto opened =
        crypto::e2ee::open_signaling_envelope(envelope, s_.access_key, s_.envelope_context);
    if (!opened) return std::nullopt;
    plaintext = std::move(*opened);
  } else if (envelope[0] == crypto::e2ee::kEnvelopeV2 && !faults.v1_only) {
    auto opened = hub::open_signaling_envelope_v2(envelope, *s_.identity, s_.envelope_context);
    if (!opened) return std::nullopt;
    o.key = ReplyKey{2, std::move(opened->s2c_key), opened->request_hash};
    plaintext = std::move(opened->plaintext);
  } else {
    return std::nullopt;
  }
  auto msg = SignalingMsg::from_json(plaintext);
  if (!msg) return std::nullopt;
  o.msg = std::move(*msg);
  return o;
}

// Records a request without acting on it: no counter, slot, cookie or fault countdown changes, and
// nothing is answered.
void SignalingCore::observe(const Peer& from, base::ByteView envelope, Clock::time_point now,
                            const HubFaults& faults) {
  if (auto o = open(envelope, faults)) log_request(o->msg, from, o->key.version, now);
}

// Takes two clocks: unix_now is compared with the timestamps in messages, while the steady `now`
// drives slot and cookie expiry. The faults are taken by reference because the counted ones go
// down as requests use them up.
std::vector<Outgoing> SignalingCore::handle(const Peer& from, base::ByteView envelope,
                                            std::int64_t unix_now, Clock::time_point now,
                                            HubFaults& faults) {
  std::vector<Outgoing> out;
  auto opened = open(envelope, faults);
  if (!opened) {
    // An empty envelope is ignored without counting as rejected.
    if (!envelope.empty()) ++counters_.envelopes_rejected;
    return out;
  }
  ReplyKey key = std::move(opened->key);
  const auto msg = std::optional<SignalingMsg>(std::move(opened->msg));
  ++(key.version == 1 ? counters_.envelopes_v1 : counters_.envelopes_v2);
  log_request(*msg, from, key.version, now);

  // Must run before the dispatch: on_claim and on_revoke look a tag up without checking its expiry
  // themselves.
  expire(now);
  // The skew fault shifts both the timestamp checks and the reported time. With a skew of 400 and
  // a limit of 300, a client with a correct clock is refused, and the refusal shows it the shifted
  // time.
  const std::int64_t hub_now = unix_now + faults.clock_skew_secs;
  std::optional<SignalingMsg> answer;
  std::vector<Outgoing> pushes;
  if (const auto* p = std::get_if<protocol::PublishCodeSlot>(&*msg)) {
    // The slot gets its own clone of the reply key for later pushes, since the original is still
    // needed below to seal the ack.
    answer = on_publish(*p, from, key.clone(), hub_now, now, faults);
  } else if (const auto* c = std::get_if<protocol::ClaimCodeSlot>(&*msg)) {
    answer = on_claim(*c, from, hub_now, now, faults, pushes);
  } else if (const auto* r = std::get_if<protocol::RevokeCodeSlot>(&*msg)) {
    on_revoke(*r, hub_now, now);
  } else if (const auto* probe = std::get_if<protocol::HubProbe>(&*msg)) {
    ++counters_.probes_answered;
    answer = protocol::HubProbeAck{
        probe->client_nonce, s_.hub_version,         s_.hub_mode, s_.region, s_.relay_rate_mbps,
        s_.supports_ws443,   !s_.access_key.empty(), hub_now};
  }
  // The answer to the sender is queued ahead of the pushes. It is sealed with this request's key,
  // whereas pushes were already sealed with the key stored in the slot.
  if (answer) out.push_back({from, seal(key, *answer), false});
  for (auto& p : pushes) out.push_back(std::move(p));
  std::erase_if(out, [](const Outgoing& o) { return o.envelope.empty(); });
  return out;
}

// Runs before any check, so challenged, refused and deliberately dropped requests appear in the
// log too.
void SignalingCore::log_request(const SignalingMsg& msg, const Peer& from, std::uint8_t version,
                                Clock::time_point now) {
  HubRequest r;
  r.kind = std::string(msg.kind());
  r.version = version;
  r.via_tcp = from.via_tcp;
  r.tcp_conn = from.via_tcp ? from.tcp_conn : 0;
  r.arrival = now;
  if (const auto* p = std::get_if<protocol::PublishCodeSlot>(&msg)) {
    r.lookup_tag_hex = p->lookup_tag_hex;
    r.timestamp_unix = p->timestamp_unix;
    r.ttl_secs = p->ttl_secs;
    r.reusable = p->reusable;
  } else if (const auto* c = std::get_if<protocol::ClaimCodeSlot>(&msg)) {
    r.lookup_tag_hex = c->lookup_tag_hex;
    r.timestamp_unix = c->timestamp_unix;
  } else if (const auto* v = std::get_if<protocol::RevokeCodeSlot>(&msg)) {
    r.lookup_tag_hex = v->lookup_tag_hex;
    r.timestamp_unix = v->timestamp_unix;
  }
  // Drops the oldest entry at the limit, so the log holds the latest requests in order of arrival.
  if (requests_.size() >= kMaxLoggedRequests) requests_.pop_front();
  requests_.push_back(std::move(r));
}

// An empty result means the request may go on; otherwise the caller returns the challenge as its
// answer. A pending challenge round is used up first and ignores the cookie, even a valid one.
std::optional<SignalingMsg> SignalingCore::check_challenge(const std::optional<std::string>& cookie,
                                                           std::optional<std::uint64_t> nonce,
                                                           Clock::time_point now,
                                                           HubFaults& faults) {
  // Without challenge_bits this is 0, so a challenge forced by challenge_rounds alone asks for the
  // cookie but no proof of work.
  const std::uint8_t bits = faults.challenge_bits.value_or(0);
  if (faults.challenge_rounds > 0) {
    --faults.challenge_rounds;
  } else if (!faults.challenge_bits) {
    return std::nullopt;
  } else if (cookie) {
    const std::string_view text = trim(*cookie);
    const bool known = std::any_of(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
      return c.text == text && c.expires > now;
    });
    // A cookie is not removed when used, so it works again until it expires or is pushed out by
    // newer ones. With 8 bits asked for, a known cookie without a nonce falls through and gets a
    // fresh challenge.
    if (known &&
        (bits == 0 || (nonce && hub::verify_micro_pow(base::as_bytes(text), bits, *nonce)))) {
      return std::nullopt;
    }
  }
  // Makes room by forgetting the oldest cookie; a client still holding it is simply challenged
  // again.
  if (cookies_.size() >= s_.limits.max_cookies) cookies_.pop_front();
  Cookie c{random_hex(16), now + std::chrono::seconds(s_.challenge_expires_secs)};
  ++counters_.challenges_sent;
  // Copies the cookie text into the message before c is moved into the table below; the other
  // order would send an empty cookie.
  protocol::ChallengeRequired challenge{
      c.text, s_.challenge_expires_secs,
      bits > 0 ? std::optional<std::uint8_t>(bits) : std::nullopt};
  cookies_.push_back(std::move(c));
  return SignalingMsg{std::move(challenge)};
}

// Passes everything when the hub has no access key, whether or not an HMAC was sent. Otherwise the
// HMAC covers "label:tag:timestamp", so one made for a claim does not fit a revoke or another
// time. Callers pass the tag in lower case, and clients must hash that form.
bool SignalingCore::hmac_ok(std::string_view label, std::string_view tag, std::int64_t ts,
                            const std::optional<std::string>& hmac) const {
  if (s_.access_key.empty()) return true;
  if (!hmac) return false;
  const std::string context =
      std::string(label) + ":" + std::string(tag) + ":" + std::to_string(ts);
  const std::string expected =
      crypto::e2ee::compute_access_key_hmac(s_.access_key, base::as_bytes(context));
  const std::string given = lower(trim(*hmac));
  // The length test has to come first, because sodium_memcmp reads expected.size() bytes from both
  // buffers. Its running time does not depend on where they differ.
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The limit itself is still accepted, in both directions: with 300 seconds, a timestamp 300 off
// passes and one 301 off is refused.
bool SignalingCore::skewed(std::int64_t ts, std::int64_t hub_now) const {
  const std::int64_t d = ts > hub_now ? ts - hub_now : hub_now - ts;
  return ts == INT64_MIN || d > s_.max_clock_skew_secs;
}

// Serves acceptance and refusal alike: ok is true exactly when no error is given. A refused
// publisher therefore still learns its address as seen by the hub, the relay addresses and the
// hub's time.
protocol::PublishCodeSlotAck SignalingCore::ack(const Peer& from, std::int64_t hub_now,
                                                std::string_view tag,
                                                std::optional<std::string> error) const {
  protocol::PublishCodeSlotAck a;
  a.ok = !error;
  a.reflexive_addr = from.seen;
  a.nat_hint = s_.nat_hint;
  a.server_pubkey_hex = s_.identity->public_key_hex();
  a.relay_udp_addr = s_.relay_udp;
  a.relay_tcp_addr = s_.relay_tcp;
  a.error = std::move(error);
  a.server_time_unix = hub_now;
  if (!tag.empty()) a.lookup_tag_hex = std::string(tag);
  return a;
}

std::optional<SignalingMsg> SignalingCore::on_publish(const protocol::PublishCodeSlot& m,
                                                      const Peer& from, ReplyKey key,
                                                      std::int64_t hub_now, Clock::time_point now,
                                                      HubFaults& faults) {
  std::uint32_t& drops = m.reusable ? faults.drop_reusable_publishes : faults.drop_temp_publishes;
  // Comes before the challenge check, so a lost publish uses up neither a challenge round nor an
  // entry of refuse_next.
  if (drops > 0) {
    --drops;
    return std::nullopt;
  }
  if (auto challenge = check_challenge(m.challenge_cookie, m.pow_nonce, now, faults)) {
    return challenge;
  }
  // One lower-case form serves as map key and as input to the HMAC and signature checks, so the
  // same tag in another case reaches the same slot.
  const std::string tag = lower(m.lookup_tag_hex);
  const auto refuse = [&](std::string why) {
    ++counters_.publishes_refused;
    return SignalingMsg{ack(from, hub_now, tag, std::move(why))};
  };
  // Scripted refusals come before validation, so even a malformed publish uses one up.
  if (!faults.refuse_next.empty()) {
    std::string why = std::move(faults.refuse_next.front());
    faults.refuse_next.erase(faults.refuse_next.begin());
    return refuse(std::move(why));
  }
  if (!is_tag(tag)) return refuse("invalid_lookup_tag");
  if (m.ttl_secs == 0) return refuse("invalid_ttl");
  if (skewed(m.timestamp_unix, hub_now)) return refuse("clock_skew");
  // Reusable and one-time publishes use separate HMAC labels, which ties the access-key HMAC to
  // the kind of slot.
  const auto label = m.reusable ? labels::kSlotHmacReusablePublish : labels::kSlotHmacPublish;
  if (!hmac_ok(label, tag, m.timestamp_unix, m.access_key_hmac_hex)) {
    return refuse("access_key_mismatch");
  }
  // Checks the signature against the key sent in the same message, which only proves that the
  // sender holds that key. Whether the key may touch an existing slot is decided just below.
  if (!m.slot_auth_pk_hex || !m.slot_auth_sig_hex ||
      !hub::verify_slot_action(*m.slot_auth_pk_hex, labels::kSlotActionPublish, tag,
                               static_cast<std::uint64_t>(m.timestamp_unix),
                               base::as_bytes(m.encrypted_bundle_b64), *m.slot_auth_sig_hex)) {
    return refuse("slot_signature_invalid");
  }
  const std::string pk = lower(trim(*m.slot_auth_pk_hex));
  auto it = slots_.find(tag);
  // The first publish fixes the slot's key. Another key can take the tag only after the slot has
  // expired, been revoked or, if one-time, been claimed.
  if (it != slots_.end() && it->second.info.slot_public_key_hex != pk) {
    return refuse("slot_key_mismatch");
  }
  // The limit applies to new tags only, so a host can still refresh its slot while the hub is
  // full.
  if (it == slots_.end() && slots_.size() >= s_.limits.max_slots) {
    ++counters_.dropped;
    return refuse("hub_full");
  }
  if (it == slots_.end()) it = slots_.emplace(tag, Slot{}).first;
  Slot& slot = it->second;
  // A longer lifetime is shortened, not refused: with the default limit, 7200 is stored as 3600.
  const std::uint32_t ttl = std::min(m.ttl_secs, s_.limits.max_ttl_secs);
  slot.info = HubSlot{tag,       m.encrypted_bundle_b64, pk,         m.reusable, ttl,
                      from.seen, from.via_tcp,           key.version};
  slot.expires = now + std::chrono::seconds(ttl);
  // Remembers how to reach the host for a later push. A set tcp_conn takes precedence in on_claim,
  // so a UDP publish has to clear it.
  if (from.via_tcp) {
    slot.tcp_conn = from.tcp_conn;
  } else {
    slot.tcp_conn.reset();
    slot.udp_source = from.udp;
  }
  // Each accepted publish replaces the reply key, so a host must be able to open pushes with the
  // key of its latest request.
  slot.reply_key = std::move(key);
  ++counters_.publishes_accepted;
  return SignalingMsg{ack(from, hub_now, tag, std::nullopt)};
}

// Introduces the two sides: each gets the other's bundle and observed address, and both get the
// same relay token. The viewer's message is the return value and the host's goes into `pushes`.
std::optional<SignalingMsg> SignalingCore::on_claim(const protocol::ClaimCodeSlot& m,
                                                    const Peer& from, std::int64_t hub_now,
                                                    Clock::time_point now, HubFaults& faults,
                                                    std::vector<Outgoing>& pushes) {
  if (auto challenge = check_challenge(m.challenge_cookie, m.pow_nonce, now, faults)) {
    return challenge;
  }
  const auto refuse = [&](std::string why) {
    ++counters_.claims_refused;
    return SignalingMsg{
        protocol::CodeSlotUnavailable{std::move(why), faults.claim_retry_after_secs, hub_now}};
  };
  if (!faults.refuse_next_claims.empty()) {
    std::string why = std::move(faults.refuse_next_claims.front());
    faults.refuse_next_claims.erase(faults.refuse_next_claims.begin());
    return refuse(std::move(why));
  }
  const std::string tag = lower(m.lookup_tag_hex);
  // The tag's format is not checked here; a malformed one matches no slot and ends as "not_found".
  if (skewed(m.timestamp_unix, hub_now)) return refuse("clock_skew");
  if (!hmac_ok(labels::kSlotHmacClaim, tag, m.timestamp_unix, m.access_key_hmac_hex)) {
    return refuse("unauthorized");
  }
  auto it = slots_.find(tag);
  // Has to precede the signature check, because the key to verify with is stored in the slot.
  if (it == slots_.end()) return refuse("not_found");
  Slot& slot = it->second;
  // The claim must be signed with the key pair the host registered, and the signature covers the
  // viewer's own bundle, so a swapped bundle is refused.
  if (!m.slot_auth_sig_hex ||
      !hub::verify_slot_action(slot.info.slot_public_key_hex, labels::kSlotActionClaim, tag,
                               static_cast<std::uint64_t>(m.timestamp_unix),
                               base::as_bytes(m.encrypted_bundle_b64), *m.slot_auth_sig_hex)) {
    return refuse("unauthorized");
  }

  const std::string token = random_token();
  // Keeps only the latest 64 tokens for inspection; the relay does not consult this list.
  if (tokens_.size() >= 64) tokens_.pop_front();
  tokens_.push_back(token);
  ++counters_.claims_matched;

  protocol::CodeSlotMatched to_host{tag,          m.encrypted_bundle_b64, from.seen,   token,
                                    s_.relay_udp, s_.relay_tcp,           std::nullopt};
  Peer host;
  // Without a known address for the host no push is made, yet the viewer still gets its match.
  bool reachable = true;
  if (slot.tcp_conn) {
    host.via_tcp = true;
    host.tcp_conn = *slot.tcp_conn;
  } else if (slot.udp_source) {
    host.udp = *slot.udp_source;
  } else {
    reachable = false;
  }
  if (reachable) {
    // Sealed once and copied, so repeated pushes are identical byte for byte. With replay_matched
    // at 2, three pushes go out, and the last takes over the buffer.
    auto sealed = seal(slot.reply_key, SignalingMsg{std::move(to_host)});
    for (std::uint32_t i = 0; i < faults.replay_matched; ++i) {
      ++counters_.pushes_sent;
      pushes.push_back({host, sealed, true});
    }
    ++counters_.pushes_sent;
    pushes.push_back({host, std::move(sealed), true});
  }
  // Built while `slot` is still valid: it refers into the map, and a one-time slot is erased right
  // after.
  protocol::CodeSlotMatched to_viewer{tag,
                                      slot.info.encrypted_bundle_b64,
                                      slot.info.reflexive_addr,
                                      token,
                                      s_.relay_udp,
                                      s_.relay_tcp,
                                      std::nullopt};
  // A temporary-code slot admits one viewer.
  if (!slot.info.reusable) slots_.erase(it);
  return SignalingMsg{std::move(to_viewer)};
}

// Stays silent on every outcome and is never challenged; only the revokes counter and the missing
// slot show success. The signature covers an empty payload, since a revoke carries no bundle.
void SignalingCore::on_revoke(const protocol::RevokeCodeSlot& m, std::int64_t hub_now,
                              Clock::time_point now) {
  (void)now;
  const std::string tag = lower(m.lookup_tag_hex);
  auto it = slots_.find(tag);
  if (it == slots_.end() || skewed(m.timestamp_unix, hub_now)) return;
  if (!hmac_ok(labels::kSlotHmacRevoke, tag, m.timestamp_unix, m.access_key_hmac_hex)) return;
  if (!m.slot_auth_sig_hex ||
      !hub::verify_slot_action(it->second.info.slot_public_key_hex, labels::kSlotActionRevoke, tag,
                               static_cast<std::uint64_t>(m.timestamp_unix), {},
                               *m.slot_auth_sig_hex)) {
    return;
  }
  slots_.erase(it);
  ++counters_.revokes;
}

// To be called when a signaling connection closes. The slots stay claimable; a push then goes to
// the slot's UDP source if it has one, and is left out otherwise.
void SignalingCore::forget_tcp(std::uint64_t conn) {
  for (auto& [tag, slot] : slots_) {
    if (slot.tcp_conn == conn) slot.tcp_conn.reset();
  }
}

// A slot or cookie is gone at the very moment of its expiry, matching the strict comparisons in
// check_challenge and slots().
void SignalingCore::expire(Clock::time_point now) {
  std::erase_if(slots_, [now](const auto& kv) { return kv.second.expires <= now; });
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expires <= now; });
}

std::vector<HubSlot> SignalingCore::slots(Clock::time_point now) const {
  std::vector<HubSlot> out;
  for (const auto& [tag, slot] : slots_) {
    // Filters by time because expired slots stay in the map until the next handled request clears
    // them.
    if (slot.expires > now) out.push_back(slot.info);
  }
  return out;
}

// ---- STUN ----

std::optional<transport::StunTransactionId> parse_stun_binding_request(base::ByteView d) {
  if (d.size() < transport::kStunHeaderLen) return std::nullopt;
  const std::uint16_t type = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
  const std::size_t length = static_cast<std::size_t>(d[2] << 8 | d[3]);
  const std::uint32_t cookie =
      std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7];
  // Insists that the length field accounts for the whole datagram and is a multiple of 4, as STUN
  // pads attributes. A request without attributes is exactly 20 bytes with length 0.
  if (type != 0x0001 || cookie != transport::kStunMagicCookie || length % 4 != 0 ||
      transport::kStunHeaderLen + length != d.size()) {
    return std::nullopt;
  }
  transport::StunTransactionId txid{};
  // The 12-byte transaction id follows type, length and cookie; the answer must repeat it.
  std::copy(d.begin() + 8, d.begin() + 20, txid.begin());
  return txid;
}

base::Bytes build_stun_binding_success(const transport::StunTransactionId& txid,
                                       const UdpEndpoint& mapped) {
  const UdpEndpoint ep = transport::unmap_v4(mapped);
  const bool v6 = ep.address().is_v6();
  // Counts a reserved byte, the family, two port bytes and the address: 4 + 4 for IPv4, 4 + 16 for
  // IPv6.
  const std::uint16_t value_len = v6 ? 20 : 8;
  base::BytesBuilder b;
  // The message length leaves out the 20-byte header but includes the attribute's own 4-byte head,
  // giving 12 for IPv4 and 24 for IPv6.
  b.put_u8(0x01).put_u8(0x01).put_u8(0).put_u8(static_cast<std::uint8_t>(4 + value_len));
  b.put_u8(0x21).put_u8(0x12).put_u8(0xA4).put_u8(0x42);
  b.append(base::ByteView(txid.data(), txid.size()));
  b.put_u8(0x00).put_u8(0x20).put_u8(0).put_u8(static_cast<std::uint8_t>(value_len));
  b.put_u8(0).put_u8(v6 ? 0x02 : 0x01);
  // The port is masked with the upper half of the magic cookie: 28416 is 0x6F00 and goes out as
  // 0x4E12.
  const std::uint16_t xport = ep.port() ^ 0x2112;
  b.put_u8(static_cast<std::uint8_t>(xport >> 8)).put_u8(static_cast<std::uint8_t>(xport));
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(txid.begin(), txid.end(), mask.begin() + 4);
  if (v6) {
    const auto bytes = ep.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) b.put_u8(bytes[i] ^ mask[i]);
  } else {
    const auto bytes = ep.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) b.put_u8(bytes[i] ^ mask[i]);
  }
  return std::move(b).take();
}

// ---- UDP relay ----

namespace {

base::Bytes relay_packet(std::uint8_t type) {
  return base::Bytes{kRelayPrefix[0], kRelayPrefix[1], kRelayPrefix[2], type};
}

// Token and role of a bind, unbind or probe answer: 4-byte head, length, token, role[, extra].
struct TokenRole {
  std::string token;
  std::uint8_t role = 0;
};
// Requires at least `extra` bytes after the role; anything beyond is ignored. With a 32-character
// token a bind needs 38 bytes and a probe answer, with 8 extra, 46. Roles above 1 are refused
// because the role indexes the two sides.
std::optional<TokenRole> token_role(base::ByteView d, std::size_t extra) {
  if (d.size() < 6) return std::nullopt;
  const std::size_t len = d[4];
  if (len == 0 || d.size() < 6 + len + extra) return std::nullopt;
  const std::uint8_t role = d[5 + len];
  if (role > 1) return std::nullopt;
  return TokenRole{std::string(base::as_chars(d.subspan(5, len))), role};
}

}  // namespace

// Frees an address from whatever side it serves, in both the session and the index. Datagrams held
// for that side stay queued for its next address.
void UdpRelayCore::detach(const UdpEndpoint& addr) {
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) return;
  auto s = sessions_.find(it->second.first);
  if (s != sessions_.end()) {
    Side& side = s->second.sides[it->second.second];
    side.addr.reset();
    side.bound = false;
    side.probe.reset();
  }
  by_addr_.erase(it);
}

// The fault alters only the last byte of the reply; the side is bound all the same.
void UdpRelayCore::bound_reply(const UdpEndpoint& to, const HubFaults& faults,
                               std::vector<RelaySend>& out, HubCounters& counters) {
  base::Bytes reply = relay_packet(kRelayBound);
  reply.push_back(0x00);
  reply.push_back(faults.wrong_relay_bound ? 0x02 : 0x01);
  out.push_back({to, std::move(reply)});
  ++counters.udp_relay_bound;
}

// Callers queue the bound reply first, so the binder is sent its confirmation ahead of the data
// its partner sent early.
void UdpRelayCore::flush_held(Side& side, std::vector<RelaySend>& out, HubCounters& counters) {
  if (!side.bound || !side.addr) return;
  for (auto& held : side.held) {
    out.push_back({*side.addr, std::move(held)});
    ++counters.udp_relay_forwarded;
  }
  side.held.clear();
  side.held_bytes = 0;
}

// Handles bind, probe answer and unbind, and forwards everything else between bound sides.
// Malformed or unexpected input is dropped without an answer.
std::vector<RelaySend> UdpRelayCore::on_datagram(const UdpEndpoint& from, base::ByteView d,
                                                 Clock::time_point now, const HubFaults& faults,
                                                 HubCounters& counters) {
  std::vector<RelaySend> out;
  const bool control =
      d.size() >= 4 && std::equal(kRelayPrefix.begin(), kRelayPrefix.end(), d.begin());
  // A packet with the relay prefix but a type not handled below is forwarded like ordinary data.
  const std::uint8_t type = control ? d[3] : 0;
  if (control && type == kRelayBind) {
    auto tr = token_role(d, 0);
    if (!tr) return out;
    auto it = sessions_.find(tr->token);
    if (it == sessions_.end()) {
      // Idle sessions are cleared only when a new one is needed, so they do not count against the
      // limit.
      expire(now);
      if (sessions_.size() >= limits_.max_udp_relay_sessions) {
        ++counters.dropped;
        return out;
      }
      it = sessions_.emplace(tr->token, Session{}).first;
    }
    it->second.last_activity = now;
    Side& side = it->second.sides[tr->role];
    // A bind from a new address takes over the side and must be confirmed again. The old address
    // leaves the index first, or its packets would still be treated as this side's.
    if (side.addr != from) {
      if (side.addr) by_addr_.erase(*side.addr);
      detach(from);  // an address serves one session side at a time
      side.addr = from;
      side.bound = false;
      side.probe.reset();
      by_addr_[from] = {tr->token, tr->role};
    }
    if (side.bound || !probe_) {
      // A bind repeated by a side that is already bound (its answer was slow) is answered again
      // but is not another binding.
      if (!side.bound) {
        ++counters.udp_relay_sides_bound;
        // Only the list is capped at 64; the counter above goes on.
        if (newly_bound_.size() < 64) newly_bound_.emplace_back(from, tr->role);
      }
      side.bound = true;
      bound_reply(from, faults, out, counters);
      flush_held(side, out, counters);
      return out;
    }
    // A repeated bind gets the same probe bytes again, so an answer to an earlier, slower probe
    // still counts.
    if (!side.probe) {
      std::array<std::uint8_t, 8> data{};
      randombytes_buf(data.data(), data.size());
      side.probe = data;
    }
    base::Bytes probe = relay_packet(kRelayProbe);
    probe.insert(probe.end(), side.probe->begin(), side.probe->end());
    probe.push_back(tr->role);
    out.push_back({from, std::move(probe)});
    return out;
  }
  if (control && type == kRelayProbeAnswer) {
    auto tr = token_role(d, 8);
    if (!tr) return out;
    auto it = sessions_.find(tr->token);
    if (it == sessions_.end()) return out;
    Side& side = it->second.sides[tr->role];
    // The echoed probe bytes follow the role: with a 32-character token they start at 38.
    // token_role was asked for 8 extra bytes, so the comparison stays inside the datagram.
    const std::size_t at = 6 + tr->token.size();
    // The answer must come from the address that was probed and echo its bytes, which shows that
    // the binder really receives there.
    if (side.addr != from || !side.probe ||
        !std::equal(side.probe->begin(), side.probe->end(), d.begin() + at)) {
      return out;
    }
    it->second.last_activity = now;
    // The probe is kept after success, so a duplicate answer gets another bound reply without
    // being counted as a new binding.
    if (!side.bound) {
      ++counters.udp_relay_sides_bound;
      if (newly_bound_.size() < 64) newly_bound_.emplace_back(from, tr->role);
    }
    side.bound = true;
    bound_reply(from, faults, out, counters);
    flush_held(side, out, counters);
    return out;
  }
  if (control && type == kRelayUnbind) {
    // Sent from a fresh socket: the token and role alone say which side goes.
    auto tr = token_role(d, 0);
    if (!tr) return out;
    auto it = sessions_.find(tr->token);
    if (it == sessions_.end()) return out;
    Side& side = it->second.sides[tr->role];
    if (side.addr) by_addr_.erase(*side.addr);
    // Resetting the side also discards what was held for it. The partner keeps its binding, and
    // the session goes once neither side has an address.
    side = Side{};
    const auto& sides = it->second.sides;
    if (!sides[0].addr && !sides[1].addr) sessions_.erase(it);
    return out;
  }
  // These types are sent only by the hub, so they are not passed on to a partner.
  if (control && (type == kRelayProbe || type == kRelayBound)) return out;

  auto owner = by_addr_.find(from);
  if (owner == by_addr_.end()) return out;
  auto it = sessions_.find(owner->second.first);
  if (it == sessions_.end()) return out;
  Session& session = it->second;
  // A side that has not answered its probe yet may not send data through the relay.
  if (!session.sides[owner->second.second].bound) return out;
  session.last_activity = now;
  Side& other = session.sides[1 - owner->second.second];
  // Data for a partner that is not bound yet is held within two limits, by count and by bytes.
  // With the defaults, a seventeenth small datagram is dropped and counted.
  if (other.bound && other.addr) {
    out.push_back({*other.addr, base::to_bytes(d)});
    ++counters.udp_relay_forwarded;
  } else if (other.held.size() < limits_.max_udp_relay_queued &&
             other.held_bytes + d.size() <= limits_.max_udp_relay_queued_bytes) {
    other.held.push_back(base::to_bytes(d));
    other.held_bytes += d.size();
  } else {
    ++counters.dropped;
  }
  return out;
}

// A session goes only after more than the idle time without a bind, a valid probe answer or data
// from a bound side. Its addresses leave the index with it, so no entry points to a missing
// session.
void UdpRelayCore::expire(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_activity > limits_.udp_relay_idle) {
      for (auto& side : it->second.sides) {
        if (side.addr) by_addr_.erase(*side.addr);
      }
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- TCP relay ----

bool valid_relay_token(std::string_view token) {
  // Allows 1 to 64 characters that need no escaping in a URL. Slashes are excluded, so a token is
  // always a single path segment.
  return !token.empty() && token.size() <= 64 &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Meant to be called again with the whole buffer as it grows: NeedMore means the bytes so far fit
// a valid opening. `consumed` tells where the opening ends, and whatever follows it already
// belongs to the relayed stream.
RelayOpening parse_relay_opening(base::ByteView head, std::string_view base_path,
                                 std::size_t& consumed) {
  consumed = 0;
  // Compares only the bytes present, so an empty or partial magic asks for more. A "G" already
  // differs in the first byte and goes on to the upgrade check.
  const std::size_t probe = std::min<std::size_t>(head.size(), 4);
  if (std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(probe),
                 kBinaryPairingMagic.begin())) {
    if (head.size() < 5) return NeedMore{};
    const std::size_t len = head[4];
    if (head.size() < 5 + len) return NeedMore{};
    std::string token(base::as_chars(head.subspan(5, len)));
    if (!valid_relay_token(token)) return Refused{"invalid token"};
    // Magic, length byte and token: 37 bytes for a 32-character token.
    consumed = 5 + len;
    return BinaryPairing{std::move(token)};
  }
  constexpr std::string_view kGet = "GET ";
  const std::string_view text = base::as_chars(head);
  // Also a comparison of the bytes so far: "GE" passes and waits for more, while "POST" is refused
  // at its first byte.
  if (text.substr(0, std::min(text.size(), kGet.size())) !=
      kGet.substr(0, std::min(text.size(), kGet.size()))) {
    return Refused{"unknown opening"};
  }
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Stops a client that never sends the blank line from growing the buffer without end; the
    // check after it applies the same limit to a header that arrives whole.
    if (text.size() >= kMaxUpgradeHeader) return Refused{"header too long"};
    return NeedMore{};
  }
  if (end + 4 > kMaxUpgradeHeader) return Refused{"header too long"};
  const std::string_view header = text.substr(0, end);
  const std::size_t line_end = header.find("\r\n");
  const std::string_view request_line = header.substr(0, line_end);
  // "GET {path} HTTP/1.1"
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  // Any HTTP/1.x version is accepted. The first space is sure to exist, since the text starts with
  // "GET ".
  if (sp2 == std::string_view::npos || request_line.substr(sp2 + 1).substr(0, 7) != "HTTP/1.") {
    return Refused{"bad request line"};
  }
  const std::string_view path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string prefix = std::string(base_path) + "/";
  // With the base path "/ws/relay", "/ws/relay/abc" gives the token "abc", while "/ws/relay/" is
  // refused for having none.
  if (path.substr(0, std::min(path.size(), prefix.size())) != prefix ||
      path.size() <= prefix.size()) {
    return Refused{"unknown path"};
  }
  std::string token(path.substr(prefix.size()));
  if (!valid_relay_token(token)) return Refused{"invalid token"};
  std::optional<std::string> key;
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : header.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    // The header was cut before its final line break, so the last line has no CRLF and ends the
    // loop by emptying `rest`.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are compared without regard to case, as HTTP requires. If the key appears more
    // than once, the last one counts.
    if (lower(trim(line.substr(0, colon))) == "sec-websocket-key") {
      key = std::string(trim(line.substr(colon + 1)));
    }
  }
  if (!key || key->empty()) return Refused{"missing Sec-WebSocket-Key"};
  // Only an accepted opening consumes bytes: a refused one leaves the connection's bytes alone.
  consumed = end + 4;
  return UpgradeRequest{std::move(token), std::move(*key)};
}

// Computes the WebSocket handshake answer: the SHA-1 of key and fixed GUID in base64, where 20
// digest bytes become 28 characters.
std::string websocket_accept(std::string_view key) {
  const std::string input = std::string(trim(key)) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, 20> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), digest.data());
  crypto::util::ensure_sodium();
  std::string out(sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length sodium reports includes the terminating zero byte, which must not end up in the
  // header.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string upgrade_answer(std::string_view key, UpgradeFault fault) {
  switch (fault) {
    case UpgradeFault::status_200:
      return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    case UpgradeFault::missing_accept:
      return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\n\r\n";
    // Adds padding lines of 77 bytes until 9 KiB is reached, 9274 bytes in all. The blank line is
    // left out, so a client keeps waiting for the end of the header unless it has a limit.
    case UpgradeFault::oversized_header: {
      std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
      while (out.size() < 9 * 1024) out += "X-Padding: " + std::string(64, 'x') + "\r\n";
      return out;
    }
    case UpgradeFault::wrong_accept:
    case UpgradeFault::none:
      break;
  }
  // The wrong value is a real hash of a slightly changed key, so it has the right length and form
  // and only a true comparison can reject it.
  const std::string accept =
      websocket_accept(fault == UpgradeFault::wrong_accept ? std::string(key) + "x" : key);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

}  // namespace tarnwick::test_support::hub_core
