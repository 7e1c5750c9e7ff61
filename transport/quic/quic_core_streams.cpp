// The QUIC core's streams (opening, sending, reading, releasing) and datagrams, and its
// statistics.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "crypto/error.hpp"
#include "transport/quic/quic_core.hpp"

namespace tarnwick::transport::quic_detail {
namespace {

// Size in bytes of a QUIC variable-length integer, whose first two bits hold the length and leave
// 6, 14, 30 or 62 bits for the value. So 16383 takes 2 bytes and 16384 takes 4.
std::size_t varint_len(std::uint64_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n < (1ULL << 30)) return 4;
  return 8;
}

}  // namespace

// --- streams

QuicCore::StreamState* QuicCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const QuicCore::StreamState* QuicCore::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// The id must be new to streams_: a second call for the same id would add its window to
// rx_windows_ twice. cb_stream_open guards this with find and retired, and open_stream passes an
// id ngtcp2 has just handed out.
QuicCore::StreamState& QuicCore::add_stream(std::int64_t id, bool local) {
  StreamState& s = streams_[id];
  s.id = id;
  const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
  s.has_send = local || bidi;
  s.has_recv = !local || bidi;
  if (s.has_recv) {
    // recv_window_end is an absolute stream offset, so what the peer may still send is
    // recv_window_end - recv_read. rx_windows_ sums that difference over the streams still flagged
    // recv_window_counted.
    s.recv_window_end = options_.transport->initial_stream_window();
    s.recv_window_counted = true;
    rx_windows_ += s.recv_window_end;
  }
  return s;
}

// May destroy s, so callers must not touch the reference afterwards. A stream goes once it is
// closed and each half it has was released by the application. cb_stream_close, release_send and
// release_recv all end here because either event can come last.
void QuicCore::maybe_erase(StreamState& s) {
  const std::int64_t id = s.id;
  const bool remote = conn_ && !ngtcp2_conn_is_local_stream(conn_, id);
  // ngtcp2 0.12.1 never closes a remote unidirectional stream (fixed upstream after this
  // release): once nothing more can arrive on it, it counts as closed here, or the peer would run
  // out of streams after its first 128 ones.
  const bool remote_uni_done =
      remote && !ngtcp2_is_bidi_stream(id) && (s.fin_received || s.reset_code || s.recv_stopped);
  if (!s.closed && !remote_uni_done) return;
  if (s.has_send && !s.send_released) return;
  if (s.has_recv && !s.recv_released) return;
  // Bit 2 of a QUIC stream id marks a unidirectional stream. The remembered id keeps a late frame
  // from reopening the stream in cb_recv_stream_data or cb_stream_open.
  if (remote) retired_remote_[(id & 2) ? 1 : 0].insert(id);
  retire_stream_window(s);
  streams_.erase(id);
  // The peer gets a new stream only once this one is gone on our side too, so unaccepted
  // streams can never pile up beyond the limit.
  if (remote) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
}

// The bytes are added first because update_connection_credit splits the new total into lent and
// withheld.
void QuicCore::recv_buffer_grew(std::uint64_t n) {
  rx_buffered_ += n;
  update_connection_credit(n);
}

void QuicCore::recv_buffer_shrank(std::uint64_t n) {
  rx_buffered_ -= std::min(rx_buffered_, n);
  update_connection_credit(0);
}

// Connection credit goes back on arrival, not on reading, as long as the unread bytes fit under
// cap; the excess is withheld until reads make room. With cap 100 and 80 bytes unread, 50 more
// arriving give lent 100, withheld 30 and credit 20. Reading 40 then leaves 90 unread, nothing
// withheld, and credit 30.
void QuicCore::update_connection_credit(std::uint64_t arrived) {
  const QuicTransportConfig& t = *options_.transport;
  std::uint64_t cap = t.connection_receive_budget;
  const bool ended =
      phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::closed;
  // The shared pool counts just for connections that are neither admitted nor ending; for the
  // others pool_share_ is left as it is here.
  PendingReceivePool* pool = admitted_ || ended ? nullptr : options_.pending_pool.get();
  if (!admitted_) {
    cap = std::min(cap, t.pending_receive_budget);
    if (pool) {
      const std::uint64_t used = pool->used.load(std::memory_order_relaxed);
      // The connection's own share must not count against itself. With a total of 1000, 900 used
      // and an own share of 200, others hold 700 and the cap is at most 300.
      const std::uint64_t others = used - std::min(used, pool_share_);
      cap = std::min(cap, t.pending_receive_total > others ? t.pending_receive_total - others : 0);
    }
  }
  // Credit already given is never taken back: what was lent stays lent until it is read.
  const std::uint64_t lent = std::min(rx_buffered_, std::max(cap, rx_lent_));
  if (pool) {
    // pool_share_ is what this connection has added to used, so only the difference is applied.
    // The two branches keep the unsigned subtraction from wrapping.
    if (lent > pool_share_) {
      pool->used.fetch_add(lent - pool_share_, std::memory_order_relaxed);
    } else {
      pool->used.fetch_sub(pool_share_ - lent, std::memory_order_relaxed);
    }
    pool_share_ = lent;
  }
  // Everything received and no longer withheld has gone back to the peer.
  const std::uint64_t withheld = rx_buffered_ - lent;
  // Cannot wrap: lent does not fall below the old rx_lent_ unless fewer bytes than that are
  // buffered, so withheld grows by at most arrived.
  const std::uint64_t credit = arrived + rx_withheld_ - withheld;
  rx_lent_ = lent;
  rx_withheld_ = withheld;
  if (credit && conn_ && phase_ != Phase::closed) ngtcp2_conn_extend_max_offset(conn_, credit);
}

// Zeroing pool_share_ makes a repeated call harmless; subtracting the share twice would corrupt
// the count that other connections read.
void QuicCore::release_pending_share() {
  if (pool_share_ == 0 || !options_.pending_pool) return;
  options_.pending_pool->used.fetch_sub(pool_share_, std::memory_order_relaxed);
  pool_share_ = 0;
}

void QuicCore::admit() {
  if (admitted_) return;
  // Set before the credit update below, which would otherwise still apply the pending caps and
  // take a new share of the pool. The share is released even when the connection is already
  // ending.
  admitted_ = true;
  release_pending_share();
  if (!conn_ || phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::closed) {
    return;
  }
  const QuicTransportConfig& t = *options_.transport;
  if (t.kConnectionReceiveWindow > t.pending_connection_window) {
    // ngtcp2 takes an increment, not a new limit: a window of 1000 after a pending one of 300
    // extends by 700.
    ngtcp2_conn_extend_max_offset(conn_, t.kConnectionReceiveWindow - t.pending_connection_window);
  }
  // The stream limits the peer was held to until now rise to the configured ones; the
  // MAX_STREAMS frames go out in the next write, before anything the application sends after
  // admitting (its verdict), so a peer that opens its streams on the verdict finds them there.
  if (t.max_concurrent_bidi_streams > t.pending_bidi_streams) {
    ngtcp2_conn_extend_max_streams_bidi(conn_,
                                        t.max_concurrent_bidi_streams - t.pending_bidi_streams);
  }
  if (t.max_concurrent_uni_streams > t.pending_uni_streams) {
    ngtcp2_conn_extend_max_streams_uni(conn_, t.max_concurrent_uni_streams - t.pending_uni_streams);
  }
  // Nothing has arrived, but the cap has risen, so bytes withheld under the pending budget can be
  // credited now without waiting for a read.
  update_connection_credit(0);
}

// Called after n bytes were read. The stream gets at least those n bytes back, and more, up to
// stream_receive_window, while the budget has room. Take a window of 40, the only one counted, a
// budget of 80 and a stream_receive_window of 100: reading 10 leaves ahead 30 and room 50, so
// grown is 80 and grant 50. Without room, grant is 10.
void QuicCore::grow_stream_window(StreamState& s, std::uint64_t n) {
  if (!s.recv_window_counted) return;
  s.recv_read += n;
  rx_windows_ -= std::min(rx_windows_, n);
  const QuicTransportConfig& t = *options_.transport;
  const std::uint64_t budget =
      admitted_ ? t.connection_receive_budget
                : std::min(t.connection_receive_budget, t.pending_receive_budget);
  // Relies on reads staying within recv_window_end; past it this unsigned difference would wrap.
  const std::uint64_t ahead = s.recv_window_end - s.recv_read;
  const std::uint64_t room = budget > rx_windows_ ? budget - rx_windows_ : 0;
  const std::uint64_t target = std::max<std::uint64_t>(t.stream_receive_window, ahead + n);
  const std::uint64_t grown = std::max(ahead + n, std::min(target, ahead + room));
  const std::uint64_t grant = grown - ahead;
  s.recv_window_end += grant;
  rx_windows_ += grant;
  if (grant && conn_ && phase_ == Phase::established) {
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, grant);
  }
}

void QuicCore::retire_stream_window(StreamState& s) {
  if (!s.recv_window_counted) return;
  // Clearing the flag makes the subtraction happen once, though a stream can get here by its end,
  // a reset, a stop and its erasure. It also turns later grow_stream_window calls into no-ops.
  s.recv_window_counted = false;
  rx_windows_ -= std::min(rx_windows_, s.recv_window_end - s.recv_read);
}

void QuicCore::drop_recv_buffer(StreamState& s) {
  retire_stream_window(s);
  // Discarded bytes count as read for the connection, or they would hold its credit for good. This
  // must run before recv_buffered is zeroed; a second call then subtracts nothing.
  recv_buffer_shrank(s.recv_buffered);
  s.recv.clear();
  s.recv_pos = 0;
  s.recv_buffered = 0;
}

base::Result<std::int64_t, int> QuicCore::open_stream(bool bidi) {
  if (phase_ != Phase::established) return std::unexpected(NGTCP2_ERR_INVALID_STATE);
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return std::unexpected(rv);
  // The stream user data passed above is null, so callbacks reach the state by id through find; it
  // has to be registered before data is queued on it.
  add_stream(id, true);
  return id;
}

std::optional<std::int64_t> QuicCore::pop_incoming(bool bidi) {
  auto& q = bidi ? incoming_bidi_ : incoming_uni_;
  if (q.empty()) return std::nullopt;
  const std::int64_t id = q.front();
  q.pop_front();
  return id;
}

namespace {
QuicWriteError write_error(QuicWriteError::Reason r, std::uint64_t code = 0) {
  QuicWriteError e;
  e.reason = r;
  e.code = code;
  return e;
}
}  // namespace

// Doubles as the state check for stream_write, stream_take and stream_finish. A peer's stop is
// tested first because cb_stream_close sets both stopped and closed, and the caller should get the
// peer's code rather than a plain closed_stream. A result of 0 means a full buffer, not an error.
base::Result<std::size_t, QuicWriteError> QuicCore::stream_send_space(std::int64_t id) const {
  const StreamState* s = find(id);
  if (s && s->stopped)
    return std::unexpected(write_error(QuicWriteError::Reason::stopped, *s->stopped));
  if (phase_ != Phase::established) {
    QuicWriteError e = write_error(QuicWriteError::Reason::connection_lost);
    e.connection = close_error_;
    return std::unexpected(std::move(e));
  }
  if (!s || !s->has_send || s->send_reset || s->fin_requested || s->closed) {
    return std::unexpected(write_error(QuicWriteError::Reason::closed_stream));
  }
  // Sent bytes still count until acknowledged, since they may have to be sent again.
  const std::uint64_t buffered = s->written - s->acked;
  return buffered >= kStreamSendBuffer ? 0 : static_cast<std::size_t>(kStreamSendBuffer - buffered);
}

base::Result<std::size_t, QuicWriteError> QuicCore::stream_write(std::int64_t id,
                                                                 base::ByteView data) {
  TW_TRY_ASSIGN(const std::size_t space, stream_send_space(id));
  const std::size_t n = std::min(space, data.size());
  // Zero is returned both for a full buffer and for empty data.
  if (n == 0) return 0;
  // Not null: stream_send_space has already failed for an unknown id.
  StreamState& s = *find(id);
  base::Bytes chunk = chunks_.take(n);
  chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  s.send.push_back(std::move(chunk));
  // send_base is the stream offset of the first queued chunk. If the queue was empty, everything
  // before was acknowledged: with 500 bytes acked, a new 200-byte chunk starts at 500, and
  // cb_acked_offset frees it once acked reaches 700.
  if (s.send.size() == 1) s.send_base = s.acked;
  s.written += n;
  schedule_sendable(s);
  return n;
}

// All or nothing, unlike stream_write: the chunk is moved in without copying if it fits whole,
// otherwise false is returned and the caller keeps it.
base::Result<bool, QuicWriteError> QuicCore::stream_take(std::int64_t id, base::Bytes& chunk) {
  TW_TRY_ASSIGN(const std::size_t space, stream_send_space(id));
  if (chunk.empty() || space < chunk.size()) return false;
  StreamState& s = *find(id);
  // Must come before the move, which takes the size away with the contents.
  s.written += chunk.size();
  s.send.push_back(std::move(chunk));
  if (s.send.size() == 1) s.send_base = s.acked;
  schedule_sendable(s);
  return true;
}

base::Result<void, QuicWriteError> QuicCore::stream_finish(std::int64_t id) {
  // Only errors matter here, so a full buffer does not prevent finishing. Once fin_requested is
  // set, further writes and a second finish fail with closed_stream.
  TW_TRY(stream_send_space(id));
  StreamState& s = *find(id);
  s.fin_requested = true;
  schedule_sendable(s);
  return {};
}

void QuicCore::stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s || !s->has_send || s->send_reset || s->closed || phase_ != Phase::established) return;
  // Buffers stay until ngtcp2 closes the stream: packets in flight may still point into them.
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  // Blocks further writes and tells cb_stream_close that the unfinished end was ours, so it is not
  // reported as a stop by the peer.
  s->send_reset = true;
  mark(id);
}

void QuicCore::stream_stop(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s || !s->has_recv || s->recv_stopped || s->fin_received || s->reset_code || s->closed) {
    return;
  }
  if (phase_ == Phase::established) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  // From here cb_recv_stream_data hands the credit for late data straight back instead of
  // buffering it.
  s->recv_stopped = true;
  drop_recv_buffer(*s);
  mark(id);
}

void QuicCore::stream_set_priority(std::int64_t id, std::int32_t priority) {
  if (StreamState* s = find(id)) s->priority = priority;
}

// A reset hides data still buffered, while a lost connection is reported only after the buffer is
// drained. A call that copies bytes does not report fin; that takes a further call. No bytes, no
// fin and no error means nothing to read yet.
StreamReadOutcome QuicCore::stream_read(std::int64_t id, std::span<std::uint8_t> out) {
  StreamReadOutcome r;
  StreamState* s = find(id);
  auto read_error = [&](QuicReadError::Reason reason, std::uint64_t code = 0) {
    QuicReadError e;
    e.reason = reason;
    e.code = code;
    if (reason == QuicReadError::Reason::connection_lost) e.connection = close_error_;
    r.error = std::move(e);
    return r;
  };
  if (!s || !s->has_recv || s->recv_stopped)
    return read_error(QuicReadError::Reason::closed_stream);
  if (s->reset_code) return read_error(QuicReadError::Reason::reset, *s->reset_code);
  while (r.n < out.size() && !s->recv.empty()) {
    base::Bytes& front = s->recv.front();
    const std::size_t take = std::min(out.size() - r.n, front.size() - s->recv_pos);
    std::memcpy(out.data() + r.n, front.data() + s->recv_pos, take);
    r.n += take;
    s->recv_pos += take;
    // recv_pos applies to the front chunk alone, so it restarts at 0 when that chunk goes back to
    // chunks_.
    if (s->recv_pos == front.size()) {
      chunks_.give(std::move(front));
      s->recv.pop_front();
      s->recv_pos = 0;
    }
  }
  if (r.n > 0) {
    s->recv_buffered -= r.n;
    // QUIC limits data per connection and per stream; this call returns credit for the first, the
    // next one for the second.
    recv_buffer_shrank(r.n);
    grow_stream_window(*s, r.n);
    return r;
  }
  if (s->fin_received) {
    r.fin = true;
    s->fin_delivered = true;
    // No more data will come, so the unused part of the window becomes room for other streams.
    retire_stream_window(*s);
    return r;
  }
  if (phase_ != Phase::established) return read_error(QuicReadError::Reason::connection_lost);
  return r;
}

void QuicCore::release_send(std::int64_t id) {
  StreamState* s = find(id);
  if (!s) return;
  s->send_released = true;
  // A dropped writer ends its stream cleanly, as with an explicit finish.
  if (!s->closed && !s->send_reset && !s->stopped && !s->fin_requested &&
      phase_ == Phase::established) {
    s->fin_requested = true;
    schedule_sendable(*s);
  }
  // Queued data is not lost: the state stays until ngtcp2 reports the stream closed, unless that
  // has already happened.
  maybe_erase(*s);
}

void QuicCore::release_recv(std::int64_t id) {
  StreamState* s = find(id);
  if (!s) return;
  s->recv_released = true;
  if (!s->fin_delivered) stream_stop(id, 0);
  // stream_stop returns early for a stream that is finished, reset or closed, and is skipped once
  // fin was delivered; this frees what is left in those cases.
  drop_recv_buffer(*s);
  maybe_erase(*s);
}

// --- datagrams

bool QuicCore::peer_accepts_datagrams() const {
  if (!conn_) return false;
  // The parameters are null until the peer's have been received, and a zero frame size means it
  // takes no datagrams.
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  return rp && rp->max_datagram_frame_size > 0;
}

std::size_t QuicCore::datagram_packet_size() const {
  const std::size_t path = pmtu_.current();
  // Datagrams do not follow the large packets of a loopback path: the media that size their
  // datagrams by the path behave there as on any other path.
  if (!pmtu_loopback_) return path;
  return std::min<std::size_t>(path, pmtu_.safe());
}

// Zero means no datagram can be sent now. With a path of 1200 and an 8-byte DCID, overhead is 32
// and by_path 1168; a peer limit of 65535 gives 65530, so the result is 1168.
std::size_t QuicCore::max_datagram_payload() const {
  if (phase_ != Phase::established || !peer_accepts_datagrams()) return 0;
  if (options_.transport->datagram_send_buffer_size == 0) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  // Short header (1) + DCID + packet number (up to 4) + AEAD tag (16) + frame type and length
  // (up to 3): a little below what ngtcp2 accepts, never above.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 3;
  const std::size_t path = datagram_packet_size();
  const std::size_t by_path = path > overhead ? path - overhead : 0;
  const std::uint64_t peer = rp->max_datagram_frame_size;
  // The peer's limit covers the whole frame, including its type byte and length field.
  const std::uint64_t frame_overhead = 1 + varint_len(peer);
  const std::uint64_t by_peer = peer > frame_overhead ? peer - frame_overhead : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(by_path, by_peer));
}

base::Result<void, QuicDatagramError> QuicCore::queue_datagram(base::SharedBytes data) {
  QuicDatagramError e;
  if (phase_ != Phase::established) {
    e.reason = QuicDatagramError::Reason::connection_lost;
    e.connection = close_error_;
    return std::unexpected(std::move(e));
  }
  // max_datagram_payload would also return 0 here and for an unsupporting peer; testing both first
  // gives the precise reason instead of too_large.
  if (options_.transport->datagram_send_buffer_size == 0) {
    e.reason = QuicDatagramError::Reason::disabled;
    return std::unexpected(std::move(e));
  }
  if (!peer_accepts_datagrams()) {
    e.reason = QuicDatagramError::Reason::unsupported_by_peer;
    return std::unexpected(std::move(e));
  }
  if (data.size() > max_datagram_payload()) {
    e.reason = QuicDatagramError::Reason::too_large;
    return std::unexpected(std::move(e));
  }
  dgram_out_bytes_ += data.size();
  dgram_out_.push_back(std::move(data));
  // A full queue sheds its oldest datagrams: they are the least useful ones.
  while (dgram_out_bytes_ > options_.transport->datagram_send_buffer_size &&
         dgram_out_.size() > 1) {
    // With a limit of 1000, a third datagram of 400 makes 1200, so the first is dropped and 800
    // remain. The newest one stays even if it exceeds the limit alone.
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_out_.pop_front();
    ++shed_datagrams_;
  }
  return {};
}

std::optional<base::SharedBytes> QuicCore::pop_datagram() {
  if (dgram_in_.empty()) return std::nullopt;
  base::SharedBytes d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  // Must use the same charge cb_recv_datagram added, or dgram_in_bytes_ would drift from what is
  // queued.
  dgram_in_bytes_ -= datagram_charge(d.size());
  return d;
}

// Without stream_losses the open streams are not walked, and lost_stream_packets covers closed
// streams only.
CoreStats QuicCore::stats(bool stream_losses) const {
  CoreStats st;
  if (!conn_) return st;
  ngtcp2_conn_get_conn_stat(conn_, &st.conn);
  st.lost_datagrams = lost_datagrams_;
  st.shed_datagrams = shed_datagrams_;
  st.lost_datagram_packets = lost_datagram_packets_;
  st.lost_stream_packets = lost_stream_packets_closed_;
  for (const auto& [id, s] : streams_) {
    if (!stream_losses) break;
    // cb_stream_close has already added a closed stream's losses to the total; asking again would
    // count them twice.
    if (!s.closed) st.lost_stream_packets += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  st.path_mtu = pmtu_.current();
  return st;
}

}  // namespace tarnwick::transport::quic_detail
