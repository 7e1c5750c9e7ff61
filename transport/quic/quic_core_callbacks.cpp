// What ngtcp2 calls back into the QUIC core: connection ids, the handshake, stream data and
// events, datagrams and their loss.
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

constexpr std::size_t kRecvChunk = 16 * 1024;

QuicCore* self(void* ud) { return static_cast<QuicCore*>(ud); }

}  // namespace

// --- callbacks

void QuicCore::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

int QuicCore::cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                             void* ud) {
  QuicCore* c = self(ud);
  const Cid fresh = Cid::random(len);
  *cid = fresh.to_ngtcp2();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->options_.reset_secret.data(),
                                                   c->options_.reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->events_.cids_added.push_back(fresh);
  return 0;
}

int QuicCore::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  self(ud)->events_.cids_removed.push_back(Cid::from(*cid));
  return 0;
}

void QuicCore::after_handshake_completed() {
  // Resumed sessions skip GnuTLS's verify callback: the pin is checked again here.
  auto peer = tls_.verify_after_handshake();
  if (!peer) {
    verify_failed_ = true;
    return;
  }
  peer_key_ = *peer;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_.native(), &n);
  peer_certs_.clear();
  for (unsigned int i = 0; certs && i < n; ++i) {
    peer_certs_.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
}

int QuicCore::cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level,
                                  std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                  void* ud) {
  self(ud)->handshake_data_seen_ = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

int QuicCore::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  QuicCore* c = self(ud);
  c->after_handshake_completed();
  // At the server the handshake is confirmed when it completes (ngtcp2 0.12.1 calls
  // handshake_confirmed only on clients): the client's certificate has been judged by then.
  if (!c->client_ && !c->verify_failed_ && c->phase_ == Phase::handshaking) {
    c->set_phase(Phase::established);
  }
  return 0;
}

int QuicCore::cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  // A client's TLS handshake completes before the server has judged the client certificate:
  // only confirmation (HANDSHAKE_DONE) makes the connection usable.
  QuicCore* c = self(ud);
  if (!c->verify_failed_ && c->phase_ == Phase::handshaking) c->set_phase(Phase::established);
  return 0;
}

int QuicCore::cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                  std::uint64_t, const std::uint8_t* data, std::size_t len,
                                  void* ud, void*) {
  QuicCore* c = self(ud);
  StreamState* s = c->find(id);
  if (!s && !ngtcp2_conn_is_local_stream(conn, id) && !c->retired(id)) {
    cb_stream_open(conn, id, ud);
    s = c->find(id);
  }
  if (!s || s->recv_released || s->recv_stopped) {
    // Nobody will read it: give the credit back at once.
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    }
    return 0;
  }
  if (len) {
    if (s->recv.empty() || s->recv.back().capacity() - s->recv.back().size() < len) {
      s->recv.push_back(c->chunks_.take(std::max(len, kRecvChunk)));
    }
    s->recv.back().insert(s->recv.back().end(), data, data + len);
    s->recv_buffered += len;
    c->recv_buffer_grew(len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c->mark(id);
  return 0;
}

int QuicCore::cb_acked_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                              std::uint64_t len, void* ud, void*) {
  QuicCore* c = self(ud);
  StreamState* s = c->find(id);
  if (!s) return 0;
  if (offset + len > s->acked) s->waiting_since = c->now_;
  s->acked = std::max(s->acked, offset + len);
  while (!s->send.empty() && s->send_base + s->send.front().size() <= s->acked) {
    s->send_base += s->send.front().size();
    c->chunks_.give(std::move(s->send.front()));
    s->send.pop_front();
  }
  if (c->probe_watch_ && c->probe_watch_->stream == id && s->acked >= c->probe_watch_->end) {
    c->settle_probe(true);
  }
  c->mark(id);
  return 0;
}

int QuicCore::cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  QuicCore* c = self(ud);
  if (c->find(id) || c->retired(id)) return 0;
  c->add_stream(id, false);
  if (ngtcp2_is_bidi_stream(id)) {
    c->incoming_bidi_.push_back(id);
    c->events_.incoming_bidi = true;
  } else {
    c->incoming_uni_.push_back(id);
    c->events_.incoming_uni = true;
  }
  return 0;
}

int QuicCore::cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t code, void* ud, void*) {
  QuicCore* c = self(ud);
  StreamState* s = c->find(id);
  if (!s) return 0;
  c->lost_stream_packets_closed_ += ngtcp2_conn_get_stream_loss_count(conn, id);
  s->closed = true;
  const std::uint64_t app_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  if (s->has_recv && !s->fin_received && !s->reset_code && !s->recv_stopped) {
    s->reset_code = app_code;
  }
  // ngtcp2 answers STOP_SENDING by resetting the stream without telling us: a send side that
  // closes unfinished, and not by our own reset, was stopped by the peer.
  if (s->has_send && !s->send_reset && !s->stopped && !(s->fin_sent && s->acked >= s->written)) {
    s->stopped = app_code;
  }
  // ngtcp2 holds no pointers into a closed stream.
  s->send.clear();
  s->send_base = s->acked = s->written;
  c->mark(id);
  c->maybe_erase(*s);
  return 0;
}

int QuicCore::cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                              void* ud, void*) {
  QuicCore* c = self(ud);
  StreamState* s = c->find(id);
  if (!s) return 0;
  s->reset_code = code;
  c->drop_recv_buffer(*s);
  c->mark(id);
  return 0;
}

int QuicCore::cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->events_.credit_bidi = true;
  return 0;
}

int QuicCore::cb_extend_max_local_uni(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->events_.credit_uni = true;
  return 0;
}

int QuicCore::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud,
                                        void*) {
  self(ud)->mark(id);
  return 0;
}

int QuicCore::cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                               std::size_t len, void* ud) {
  QuicCore* c = self(ud);
  // Nothing of a session runs before the application admits the peer, so nothing would read
  // them: kept, they would sit outside every pending bound.
  if (!c->admitted_) {
    ++c->shed_datagrams_;
    return 0;
  }
  c->dgram_in_.push_back(base::SharedBytes::copy_from(base::ByteView(data, len)));
  c->dgram_in_bytes_ += datagram_charge(len);
  // Like the send queue, a full receive buffer drops its oldest datagrams.
  while (c->dgram_in_bytes_ > c->options_.transport->datagram_receive_buffer_size &&
         c->dgram_in_.size() > 1) {
    c->dgram_in_bytes_ -= datagram_charge(c->dgram_in_.front().size());
    c->dgram_in_.pop_front();
    ++c->shed_datagrams_;
  }
  c->events_.datagrams = true;
  return 0;
}

void QuicCore::note_lost_datagram(std::uint64_t id) {
  ++lost_datagrams_;
  auto it =
      std::upper_bound(dgram_packets_.begin(), dgram_packets_.end(), id,
                       [](std::uint64_t v, const DatagramPacket& p) { return v < p.first_id; });
  if (it == dgram_packets_.begin() || (--it)->last_id < id) {
    ++lost_datagram_packets_;  // no longer tracked: counted on its own
    return;
  }
  if (it->lost) return;
  it->lost = true;
  if (!it->has_stream) ++lost_datagram_packets_;
}

int QuicCore::cb_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  self(ud)->note_lost_datagram(id);
  return 0;
}

}  // namespace tarnwick::transport::quic_detail
