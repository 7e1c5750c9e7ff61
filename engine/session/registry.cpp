// The session registry: snapshots of live sessions and disconnecting them.
#include <fmt/format.h>

#include "engine/audit.hpp"
#include "engine/engine.hpp"

namespace tarnwick::engine {
namespace live {
namespace {

// Decodes one UTF-8 sequence at `i`; nullopt (and one byte consumed) for an invalid one.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // The caller must pass an `i` below s.size(), as this byte is read unchecked. Every path moves
  // `i` forward by at least one, so a loop over the string always ends.
  const auto c = static_cast<unsigned char>(s[i]);
  int len = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Each mask strips the length marker and keeps the payload bits. For 0xc3 0xa9, cp starts at
  // 0x03 and the loop below makes it (0x03 << 6) | 0x29 = 0xe9.
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  // Must precede the loop below, which reads len - 1 bytes past the lead.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xc0) != 0x80) {
      // Skips the lead alone, so the byte that broke the sequence is tried again as a lead: in
      // 0xe4 0x41 the first byte is dropped and the "A" survives.
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Indexed by len, giving the smallest code point that needs that many bytes. It rejects overlong
  // forms: 0xc0 0xaf decodes to 0x2f, below 0x80. Surrogates and values above 0x10ffff are refused
  // too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// Valid only for the lead byte of a well-formed sequence; any other byte of 0x80 or more,
// continuation bytes included, would give a wrong length.
std::size_t utf8_len(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : 4;
}

}  // namespace

// Returns nullopt both for an absent label and for one with nothing left after cleaning, so a
// returned label is never empty.
std::optional<std::string> sanitize_client_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string kept;
  kept.reserve(label->size());
  for (std::size_t i = 0; i < label->size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(*label, i);
    if (!cp || is_control(*cp)) continue;
    kept.append(*label, start, i - start);
  }
  // Trimming follows the control filter because removing a control character can expose
  // whitespace: "\x01 Bob" becomes " Bob", then "Bob". The view does not own its bytes, so `kept`
  // must stay unchanged while it is used.
  const std::string_view trimmed = protocol::trim_unicode_whitespace(kept);
  std::string out;
  std::size_t chars = 0;
  // The limit counts code points, not bytes, and whole sequences are copied, so the cut cannot
  // split a character. utf8_len can be used here because only sequences that decoded reached
  // `kept`.
  for (std::size_t i = 0; i < trimmed.size() && chars < kMaxClientLabelChars; ++chars) {
    const std::size_t n = utf8_len(static_cast<unsigned char>(trimmed[i]));
    out.append(trimmed.substr(i, n));
    i += n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

LiveSessionSnapshot inbound_to_snapshot(const InboundSession& s, bool engine_headless_host) {
  LiveSessionSnapshot snap;
  // Fetched once, so the statistics and the path describe the same connection. Without one, those
  // fields keep their defaults.
  const ConnectionPtr conn = s.current_connection();
  if (conn) {
    const auto stats = conn->stats();
    snap.rtt_ms = stats.rtt_ms;
    snap.fec_recovered_packets = stats.fec_recovered_shards;
    snap.path = conn->path();
  }
  snap.session_id = s.session_id;
  snap.direction = "inbound";
  snap.peer_name = s.label ? *s.label : fmt::format("主控端 {}", s.peer_device_id);
  snap.peer_addr = s.peer_addr.get();
  snap.peer_device_id = s.peer_device_id;
  snap.peer_os = s.peer_os;
  snap.peer_fingerprint = s.peer_fingerprint;
  snap.mode = s.mode;
  snap.preset = s.preset->get();
  snap.keymap_mode = s.keymap_mode->get();
  snap.started_at = s.started_at;
  snap.headless_host = engine_headless_host;
  return snap;
}

LiveSessionSnapshot outbound_to_snapshot(const OutboundSession& s) {
  LiveSessionSnapshot snap;
  const ConnectionPtr conn = s.current_connection();
  if (conn) {
    snap.fec_recovered_packets = conn->stats().fec_recovered_shards;
    snap.path = conn->path();
  }
  snap.session_id = s.session_id;
  snap.direction = "outbound";
  snap.peer_name = s.peer_name;
  s.latest_frame->read([&](const LatestFrameSlot& f) {
    snap.frame_width = f.width;
    snap.frame_height = f.height;
  });
  snap.peer_addr = s.peer_addr.get();
  snap.peer_device_id = s.peer_device_id;
  snap.peer_os = s.peer_os;
  snap.peer_fingerprint = s.peer_fingerprint;
  snap.mode = s.mode;
  snap.preset = s.preset.get();
  snap.keymap_mode = s.keymap_mode.get();
  // Round-trip time comes from the session's own value here, not from the connection statistics as
  // for inbound sessions, so it is filled in even without a connection.
  snap.rtt_ms = s.rtt_ms->get();
  snap.fps = s.fps->get();
  snap.bitrate_mbps = s.bitrate_mbps->get();
  // Relaxed order is enough, as the count is only reported and no other data is read on the
  // strength of it.
  snap.frames_received = s.frames_received->load(std::memory_order_relaxed);
  snap.permission_warning = s.permission_warning->get();
  snap.started_at = s.started_at;
  snap.headless_host = s.headless_host;
  return snap;
}

// Stop is sent before the waiters are woken, so a woken waiter that checks it finds it set.
// Removing the session and closing its connection are left to close_outbound_session.
void end_outbound_session(OutboundSession& session) {
  session.stop.send(true);
  for (const auto& [id, forward] : session.forwards.entries()) forward->halt();
  session.frame_ready.notify_waiters();
  session.cursor_ready.notify_waiters();
  session.picture_stored.close();
  session.cursor_stored.close();
}

}  // namespace live

std::vector<LiveSessionSnapshot> LiveRemoteEngine::list_sessions() const {
  std::vector<LiveSessionSnapshot> out;
  for (const auto& [id, s] : sessions().outbound().entries())
    out.push_back(live::outbound_to_snapshot(*s));
  for (const auto& [id, s] : sessions().inbound().entries()) {
    out.push_back(live::inbound_to_snapshot(*s, config.headless_host));
  }
  return out;
}

std::optional<LiveSessionSnapshot> LiveRemoteEngine::get_session_snapshot(
    const base::Uuid& session_id) const {
  // Searches the outbound table only, unlike list_sessions, which covers both directions.
  return sessions().outbound().with_entry(
      session_id,
      [](const std::shared_ptr<OutboundSession>& s) { return live::outbound_to_snapshot(*s); });
}

bool LiveRemoteEngine::close_outbound_session(const base::Uuid& session_id,
                                              std::string_view reason) {
  // Runs while the session is still registered, before the removal below.
  if (auto session = sessions().outbound().get(session_id)) {
    sessions().keep_ended_terminals(**session);
  }
  // The removal decides the outcome: a repeated call for the same id finds nothing, returns false
  // and ends nothing twice. `removed` also holds the session for the steps after it has left the
  // table.
  auto removed = sessions().outbound().remove(session_id);
  if (!removed) return false;
  live::end_outbound_session(**removed);
  if (auto conn = (*removed)->current_connection()) conn->close(reason);
  return true;
}

bool LiveRemoteEngine::close_inbound_session(const base::Uuid& session_id,
                                             std::string_view reason) {
  auto removed = sessions().inbound().remove(session_id);
  if (!removed) return false;
  (*removed)->note_end(reason);
  // Closed before the stop, which starts the session's teardown: its own close ("session-ended")
  // must not be the one the peer gets.
  if (auto conn = (*removed)->current_connection()) conn->close(reason);
  (*removed)->stop.send(true);
  return true;
}

void LiveRemoteEngine::close_sessions(std::optional<base::Uuid> session_id) {
  if (session_id) {
    // The id does not tell the direction, so both tables are tried; a miss merely returns false,
    // which is ignored.
    close_outbound_session(*session_id, close_reason::kUserDisconnect);
    close_inbound_session(*session_id, close_reason::kHostDisconnect);
    return;
  }
  // Goes through ids rather than entries, since each close removes an entry from this same table.
  for (const auto& id : sessions().outbound().keys()) {
    close_outbound_session(id, close_reason::kUserDisconnectAll);
  }
  for (const auto& id : sessions().inbound().keys()) {
    close_inbound_session(id, close_reason::kHostDisconnectAll);
  }
}

LiveHostStatus LiveRemoteEngine::disconnect_sessions(std::optional<base::Uuid> session_id) {
  // Closing comes first, so the returned status is taken after the removals.
  close_sessions(session_id);
  return status();
}

}  // namespace tarnwick::engine
