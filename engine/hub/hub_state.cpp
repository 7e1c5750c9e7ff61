// The hub signalling record's bookkeeping and the helpers the hub tasks share.
#include "engine/hub/hub_state.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "engine/internal.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

// Insertion, lookup and erasure must all go through this; otherwise an entry made under one form
// of an address would not be found under the other.
HubAddr key_of(const HubAddr& addr) { return transport::unmap_v4(addr); }

// An entry expiring exactly at `now` is dropped, which agrees with the strict test used by the
// lookups.
template <class V, class ExpiryOf>
void drop_expired_entries(std::map<HubAddr, V>& map, Instant now, ExpiryOf expiry_of) {
  std::erase_if(map, [&](const auto& kv) { return !(expiry_of(kv.second) > now); });
}

Instant expiry_of_instant(const Instant& t) { return t; }
Instant expiry_of_cookie(const ChallengeCookie& c) { return c.expires_at; }

// Expired entries go; a map still holding `limit` or more is emptied rather than trimmed, so a
// flood of addresses cannot keep one entry alive at the cost of the others.
void mark(std::map<HubAddr, Instant>& map, const HubAddr& hub, Instant now, std::size_t limit) {
  // Expired entries go before the size check so that they cannot cause the map to be emptied. With
  // a limit of 32 and 32 unexpired marks, the map is cleared and ends up holding just the new one,
  // even when the hub marked was already among them.
  drop_expired_entries(map, now, expiry_of_instant);
  if (map.size() >= limit) map.clear();
  map[key_of(hub)] = now + P2pRuntimeState::kLegacyMarkLifetime;
}

// A pure lookup: an expired entry counts as absent but stays in the map until something drops it.
bool unexpired(const std::map<HubAddr, Instant>& map, const HubAddr& hub, Instant now) {
  auto it = map.find(key_of(hub));
  return it != map.end() && it->second > now;
}

}  // namespace

// Written out because the reply keys are copied through clone(). A field added to the struct must
// be added here too, or copies silently carry its default. The copied solve entry shares its
// cancel flag with the original, so cancelling through a copy stops the real solve.
P2pRuntimeState::P2pRuntimeState(const P2pRuntimeState& other)
    : relay_rate_mbps(other.relay_rate_mbps),
      hub_version(other.hub_version),
      in_flight_host_pow(other.in_flight_host_pow),
      last_challenge(other.last_challenge),
      last_error(other.last_error),
      last_ack_at(other.last_ack_at),
      last_signal_at(other.last_signal_at),
      last_republish_at(other.last_republish_at),
      challenges(other.challenges),
      hub_signal_addr(other.hub_signal_addr),
      reflexive_addr(other.reflexive_addr),
      challenge_cookies(other.challenge_cookies),
      legacy_v1_nodes(other.legacy_v1_nodes),
      v1_fallback_sent(other.v1_fallback_sent),
      published(other.published),
      nat_type(other.nat_type),
      republish_triggers(other.republish_triggers) {
  for (const auto& k : other.v2_reply_keys) v2_reply_keys.push_back(k.clone());
}

P2pRuntimeState& P2pRuntimeState::operator=(const P2pRuntimeState& other) {
  // Builds the full copy first and then moves it in, so a failure while cloning leaves this object
  // unchanged.
  if (this != &other) *this = P2pRuntimeState(other);
  return *this;
}

// Makes room before adding: a full queue of 16 drops its oldest key, leaving 15, and the new key
// brings it back to 16.
void P2pRuntimeState::push_v2_reply_key(crypto::SignalingV2ReplyKey key) {
  // The key's secret wipes its bytes when it is destroyed.
  while (v2_reply_keys.size() >= kMaxReplyKeys) v2_reply_keys.pop_front();
  v2_reply_keys.push_back(std::move(key));
}

// Returns clones, oldest first, so the caller can try them after releasing the lock on the state.
std::vector<crypto::SignalingV2ReplyKey> P2pRuntimeState::snapshot_v2_reply_keys() const {
  std::vector<crypto::SignalingV2ReplyKey> out;
  out.reserve(v2_reply_keys.size());
  for (const auto& k : v2_reply_keys) out.push_back(k.clone());
  return out;
}

void P2pRuntimeState::mark_legacy_v1_node(const HubAddr& hub, const ActiveP2pServer& active,
                                          Instant now) {
  if (!self_hosted(active) || !active.access_key) return;
  mark(legacy_v1_nodes, hub, now, kMaxLegacyMarks);
}

// Both marks go together. Removing one alone would still let allows_legacy_v1_recv accept version
// 1 from this hub.
void P2pRuntimeState::clear_legacy_v1_node(const HubAddr& hub) {
  legacy_v1_nodes.erase(key_of(hub));
  v1_fallback_sent.erase(key_of(hub));
}

void P2pRuntimeState::record_v1_fallback_sent(const HubAddr& hub, const ActiveP2pServer& active,
                                              Instant now) {
  if (!self_hosted(active)) return;
  mark(v1_fallback_sent, hub, now, kMaxLegacyMarks);
}

// Either mark is enough. A fallback sent at second 0 admits version-1 replies until second 600; if
// one is opened at second 590, the node mark then carries the permission to second 1190.
bool P2pRuntimeState::allows_legacy_v1_recv(const HubAddr& hub, const ActiveP2pServer& active,
                                             Instant now) const {
  if (!self_hosted(active)) return false;
  return unexpired(v1_fallback_sent, hub, now) || unexpired(legacy_v1_nodes, hub, now);
}

// Narrower than the receive test: having sent a fallback does not count, only a mark left by a
// version-1 message from the hub.
bool P2pRuntimeState::should_prefer_legacy_v1(const HubAddr& hub, const ActiveP2pServer& active,
                                               Instant now) const {
  return self_hosted(active) && unexpired(legacy_v1_nodes, hub, now);
}

std::optional<std::string> P2pRuntimeState::get_challenge_cookie(const HubAddr& hub,
                                                                 Instant now) const {
  auto both = get_challenge_cookie_and_pow(hub, now);
  if (!both) return std::nullopt;
  return std::move(both->first);
}

// The outer optional is empty when there is no unexpired cookie; the inner one is empty when the
// cookie is stored without a solved nonce. Callers must tell the two apart.
std::optional<std::pair<std::string, std::optional<std::uint64_t>>>
P2pRuntimeState::get_challenge_cookie_and_pow(const HubAddr& hub, Instant now) const {
  auto it = challenge_cookies.find(key_of(hub));
  if (it == challenge_cookies.end() || !(it->second.expires_at > now)) return std::nullopt;
  return std::pair{it->second.cookie, it->second.pow_nonce};
}

void P2pRuntimeState::set_challenge_cookie(const HubAddr& hub, std::string cookie,
                                           std::optional<std::uint64_t> pow_nonce,
                                           std::uint16_t lifetime_secs, Instant now) {
  drop_expired_entries(challenge_cookies, now, expiry_of_cookie);
  if (challenge_cookies.size() >= kMaxCookies) challenge_cookies.clear();
  // Keeps the hub's figure within bounds: 0 becomes 5 seconds, 120 stays, 3600 becomes 300.
  const auto secs = std::clamp(lifetime_secs, kMinCookieSecs, kMaxCookieSecs);
  // Replaces any cookie already held for this hub, together with its nonce.
  challenge_cookies[key_of(hub)] =
      ChallengeCookie{pow_nonce, std::move(cookie), now + std::chrono::seconds(secs)};
}

// Lookups already ignore expired entries, so this changes no answer and only frees their space.
void P2pRuntimeState::drop_expired(Instant now) {
  drop_expired_entries(challenge_cookies, now, expiry_of_cookie);
  drop_expired_entries(legacy_v1_nodes, now, expiry_of_instant);
  drop_expired_entries(v1_fallback_sent, now, expiry_of_instant);
}

namespace live {

std::optional<std::pair<protocol::SignalingMsg, bool>> decode_verified_signal_v2(
    const HubAddr& sender, const HubAddr& hub, base::ByteView payload,
    const std::optional<std::string>& access_key,
    const std::vector<crypto::SignalingV2ReplyKey>& reply_keys, bool allow_v1) {
  // Address and port must both match the hub's before any decryption is tried.
  if (key_of(sender) != key_of(hub)) return std::nullopt;
  return transport::mux_udp::decode_encrypted_signal_reply_strict(
      payload, access_key.value_or(std::string()), {}, reply_keys, allow_v1);
}

// The result points into the caller's text and is valid only as long as that text. Wholly blank
// input gives an empty view.
std::string_view trim_blank(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, independent of the locale. " Clock_Skew\n" and "Clock skew of 40s"
// match; "clock_skew: 40s" does not, since the underscore form must be the whole trimmed text.
bool is_clock_skew_error(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return trim_blank(lower) == "clock_skew" || lower.find("clock skew") != std::string::npos;
}

std::string active_hub_display_label(const ActiveP2pServer& hub) {
  if (hub.hub_kind == protocol::HubKind::SelfHosted) return "自建 " + hub.name;
  const std::string_view label = protocol::hub::kBuiltinPresetLabel;
  // True for an empty name as well, so an unnamed built-in hub shows the plain label without empty
  // brackets.
  const bool blank = std::all_of(hub.name.begin(), hub.name.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  if (blank || hub.name == label) return std::string(label);
  return std::string(label) + "（" + hub.name + "）";
}

// Addition overflows only when both operands have the same sign, so the sign of `b` tells which
// end was passed: the maximum plus 1 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Example with nothing stored yet (0): local 1000 and hub 1020 give an offset of 20, which is
// returned. With 20 stored, a later reading of 30 differs by 10 and changes nothing, while a
// reading of 10 counts as 0, differs by 20 and resets the offset to 0.
std::optional<std::int64_t> calibrated_offset(std::int64_t stored, std::int64_t local_unix,
                                              std::int64_t hub_unix) {
  std::int64_t offset = 0;
  // A difference beyond 64 bits is held at the end of the range it passed instead of wrapping to
  // the opposite sign.
  if (__builtin_sub_overflow(hub_unix, local_unix, &offset)) {
    offset = hub_unix > local_unix ? std::numeric_limits<std::int64_t>::max()
                                   : std::numeric_limits<std::int64_t>::min();
  }
  // Small differences are network delay and rounding, not a wrong clock.
  if (offset > -16 && offset < 16) offset = 0;
  // Computed in 128 bits because two offsets at opposite ends of the 64-bit range would overflow
  // when subtracted.
  const auto diff = static_cast<__int128>(offset) - static_cast<__int128>(stored);
  if (diff > -15 && diff < 15) return std::nullopt;
  return offset;
}

}  // namespace live

}  // namespace tarnwick::engine
