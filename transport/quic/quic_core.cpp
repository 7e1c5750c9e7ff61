#include "transport/quic/quic_core.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "crypto/error.hpp"

namespace tarnwick::transport::quic_detail {
namespace {

constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::size_t kMaxStreamVecs = 16;
constexpr std::size_t kRecvChunk = 16 * 1024;
// Packets with datagrams remembered for loss accounting; loss is declared within a few round
// trips, long before this many packets have followed.
constexpr std::size_t kTrackedDatagramPackets = 4096;

// Packets flushed (ACK, HANDSHAKE_DONE) before CONNECTION_CLOSE on an application close.
constexpr int kMaxFlushBeforeClose = 4;

ngtcp2_addr to_addr(const UdpEndpoint& ep) {
  return ngtcp2_addr{
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
      static_cast<ngtcp2_socklen>(ep.size())};
}

UdpEndpoint to_endpoint(const ngtcp2_addr& a) {
  UdpEndpoint ep;
  const std::size_t n = std::min<std::size_t>(a.addrlen, ep.capacity());
  std::memcpy(ep.data(), a.addr, n);
  ep.resize(n);
  return ep;
}

ngtcp2_path make_path(const UdpEndpoint& local, const UdpEndpoint& remote) {
  return ngtcp2_path{to_addr(local), to_addr(remote), nullptr};
}

std::size_t varint_len(std::uint64_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n < (1ULL << 30)) return 4;
  return 8;
}

QuicCore* self(void* ud) { return static_cast<QuicCore*>(ud); }

}  // namespace

Timestamp now_ts() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

base::Bytes ChunkPool::take(std::size_t n) {
  for (std::size_t i = chunks_.size(); i-- > 0;) {
    const std::size_t cap = chunks_[i].capacity();
    // A small write must not pin a large buffer until it is acknowledged.
    if (cap >= n && cap / 4 <= n) {
      base::Bytes b = std::move(chunks_[i]);
      chunks_[i] = std::move(chunks_.back());
      chunks_.pop_back();
      bytes_ -= cap;
      return b;
    }
  }
  base::Bytes b;
  b.reserve(n);
  return b;
}

void ChunkPool::give(base::Bytes&& b) {
  const std::size_t cap = b.capacity();
  if (cap == 0 || chunks_.size() >= kMaxChunks || bytes_ + cap > kMaxBytes) return;
  b.clear();
  bytes_ += cap;
  chunks_.push_back(std::move(b));
}

Cid Cid::from(const ngtcp2_cid& c) { return from(c.data, c.datalen); }

Cid Cid::from(const std::uint8_t* p, std::size_t n) {
  Cid c;
  c.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
  if (c.len) std::memcpy(c.data.data(), p, c.len);
  return c;
}

Cid Cid::random(std::size_t n) {
  Cid c;
  c.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
  gnutls_rnd(GNUTLS_RND_NONCE, c.data.data(), c.len);
  return c;
}

ngtcp2_cid Cid::to_ngtcp2() const {
  ngtcp2_cid out;
  ngtcp2_cid_init(&out, data.data(), len);
  return out;
}

std::size_t CidHash::operator()(const Cid& c) const noexcept {
  // CIDs are random: their first bytes are a good hash already.
  std::uint64_t h = 0;
  std::memcpy(&h, c.data.data(), std::min<std::size_t>(c.len, sizeof(h)));
  return static_cast<std::size_t>(h ^ (std::uint64_t{c.len} << 56));
}

void RetiredIds::insert(std::int64_t id) {
  if (floor_ < 0) floor_ = id & 3;
  if (id < floor_) return;
  above_.insert(id);
  while (!above_.empty() && *above_.begin() == floor_) {
    above_.erase(above_.begin());
    floor_ += 4;
  }
}

// --- construction

QuicCore::QuicCore(const Options& options, bool client, crypto::tls::TlsSession tls)
    : options_(options), client_(client), tls_(std::move(tls)), remote_(options.remote) {}

QuicCore::~QuicCore() {
  // ngtcp2 may still point into stream buffers: delete it first.
  if (conn_) ngtcp2_conn_del(conn_);
}

ngtcp2_conn* QuicCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicCore*>(ref->user_data)->conn_;
}

ngtcp2_callbacks QuicCore::make_callbacks(bool client) {
  ngtcp2_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = &QuicCore::cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &QuicCore::cb_rand;
  cb.get_new_connection_id = &QuicCore::cb_get_new_cid;
  cb.remove_connection_id = &QuicCore::cb_remove_cid;
  cb.handshake_completed = &QuicCore::cb_handshake_completed;
  cb.handshake_confirmed = &QuicCore::cb_handshake_confirmed;
  cb.recv_stream_data = &QuicCore::cb_recv_stream_data;
  cb.acked_stream_data_offset = &QuicCore::cb_acked_offset;
  cb.stream_open = &QuicCore::cb_stream_open;
  cb.stream_close = &QuicCore::cb_stream_close;
  cb.stream_reset = &QuicCore::cb_stream_reset;
  // No stream_stop_sending callback: ngtcp2 0.12.1 calls it when this side stops reading, which
  // says nothing about the send half. A peer's STOP_SENDING shows as the stream shut for writing.
  cb.extend_max_local_streams_bidi = &QuicCore::cb_extend_max_local_bidi;
  cb.extend_max_local_streams_uni = &QuicCore::cb_extend_max_local_uni;
  cb.extend_max_stream_data = &QuicCore::cb_extend_max_stream_data;
  cb.recv_datagram = &QuicCore::cb_recv_datagram;
  cb.lost_datagram = &QuicCore::cb_lost_datagram;
  return cb;
}

namespace {

void base_settings(const QuicTransportConfig& t, ngtcp2_settings& settings,
                   ngtcp2_transport_params& params, Timestamp now) {
  ngtcp2_settings_default(&settings);
  t.apply_settings(settings);
  settings.initial_ts = now;
  ngtcp2_transport_params_default(&params);
  t.apply_transport_params(params);
}

QuicConnectError lib_connect_error(int rv) {
  QuicConnectError e;
  e.reason = QuicConnectError::Reason::library;
  e.lib_error = rv;
  e.detail = ngtcp2_strerror(rv);
  return e;
}

}  // namespace

base::Result<std::unique_ptr<QuicCore>, QuicConnectError> QuicCore::create_client(
    const Options& options, crypto::tls::TlsSession tls, Timestamp now) {
  std::unique_ptr<QuicCore> core(new QuicCore(options, true, std::move(tls)));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  base_settings(*options.transport, settings, params, now);
  const Cid dcid = Cid::random(kCidLength);
  const Cid scid = Cid::random(kCidLength);
  const ngtcp2_cid d = dcid.to_ngtcp2();
  const ngtcp2_cid s = scid.to_ngtcp2();
  const ngtcp2_path path = make_path(options.local, options.remote);
  const ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_client_new(&core->conn_, &d, &s, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, core.get());
  if (rv != 0) {
    core->conn_ = nullptr;
    return std::unexpected(lib_connect_error(rv));
  }
  core->initial_cids_.push_back(scid);
  TW_TRY(core->finish_setup());
  return core;
}

base::Result<std::unique_ptr<QuicCore>, QuicConnectError> QuicCore::create_server(
    const Options& options, const ngtcp2_pkt_hd& hd, crypto::tls::TlsSession tls, Timestamp now,
    const std::optional<ngtcp2_cid>& retried_from) {
  std::unique_ptr<QuicCore> core(new QuicCore(options, false, std::move(tls)));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  base_settings(*options.transport, settings, params, now);
  if (options.handshake_timeout.count() > 0) {
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.handshake_timeout.count());
  }
  const Cid scid = Cid::random(kCidLength);
  const ngtcp2_cid s = scid.to_ngtcp2();
  params.original_dcid = hd.dcid;
  if (retried_from) {
    params.original_dcid = *retried_from;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(hd.token.base), hd.token.len};
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   options.reset_secret.data(),
                                                   options.reset_secret.size(), &s) != 0) {
    return std::unexpected(lib_connect_error(NGTCP2_ERR_INTERNAL));
  }
  const ngtcp2_path path = make_path(options.local, options.remote);
  const ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &s, &path, hd.version, &cb, &settings,
                                  &params, nullptr, core.get());
  if (rv != 0) {
    core->conn_ = nullptr;
    return std::unexpected(lib_connect_error(rv));
  }
  core->initial_cids_.push_back(scid);
  // The client keeps addressing its own random DCID until it learns ours.
  core->initial_cids_.push_back(Cid::from(hd.dcid));
  TW_TRY(core->finish_setup());
  return core;
}

base::Result<void, QuicConnectError> QuicCore::finish_setup() {
  tls_.set_quic_conn_ref(&QuicCore::get_conn, this);
  const int rv = client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_.native())
                         : ngtcp2_crypto_gnutls_configure_server_session(tls_.native());
  if (rv != 0) return std::unexpected(lib_connect_error(NGTCP2_ERR_CRYPTO));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());
  const auto keep_alive = options_.transport->keep_alive_interval.count();
  if (keep_alive > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep_alive));
  }
  return {};
}

UdpEndpoint QuicCore::remote() const {
  if (!conn_) return remote_;
  const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
  return path && path->remote.addrlen ? to_endpoint(path->remote) : remote_;
}

// --- phases and errors

void QuicCore::set_phase(Phase p) {
  if (phase_ == p) return;
  phase_ = p;
  events_.phase_changed = true;
}

CoreEvents QuicCore::take_events() { return std::exchange(events_, CoreEvents{}); }

void QuicCore::enter_draining(Timestamp now) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  close_error_ = QuicConnectionError::from_close(cc);
  period_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  set_phase(Phase::draining);
}

void QuicCore::fail(QuicConnectionError err, Timestamp) {
  if (!close_error_) close_error_ = std::move(err);
}

void QuicCore::on_fatal(int rv, Timestamp now) {
  if (phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::closed) return;
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  QuicConnectionError err = QuicConnectionError::from_lib_error(rv, alert);
  if (rv == NGTCP2_ERR_CRYPTO) {
    if (const auto& why = tls_.peer_check_error()) err.detail = why->message();
  }
  fail(std::move(err), now);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(now);
      return;
    // Nothing may or needs to be sent for these.
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      set_phase(Phase::closed);
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  pending_close_ = cc;
  set_phase(Phase::closing);
}

void QuicCore::close(std::uint64_t app_code, base::ByteView reason) {
  if (phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::closed) return;
  QuicConnectionError err;
  err.reason = QuicConnectionError::Reason::locally_closed;
  err.code = app_code;
  err.detail = std::string(base::as_chars(reason));
  close_error_ = std::move(err);
  // The reason phrase must outlive the packet write.
  pending_close_reason_.assign(reason.begin(), reason.end());
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, app_code, pending_close_reason_.data(),
                                                      pending_close_reason_.size());
  pending_close_ = cc;
  flush_before_close_ = true;
  set_phase(Phase::closing);
}

void QuicCore::emit_close(TxBatch& out, Timestamp now) {
  const std::size_t bufsize = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_),
                                                    NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // CONNECTION_CLOSE carries no pending CRYPTO or ACK frames: a close in the same turn that
  // completed the handshake would leave the peer's handshake unfinished. Send those first.
  if (flush_before_close_) {
    flush_before_close_ = false;
    for (int i = 0; i < kMaxFlushBeforeClose; ++i) {
      const std::size_t start = out.buf.size();
      out.buf.resize(start + bufsize);
      const ngtcp2_ssize n =
          ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out.buf.data() + start, bufsize, now);
      if (n <= 0) {
        out.buf.resize(start);
        break;
      }
      out.buf.resize(start + static_cast<std::size_t>(n));
      out.packets.push_back({to_endpoint(ps.path.remote), start, static_cast<std::size_t>(n)});
    }
  }
  const std::size_t start = out.buf.size();
  out.buf.resize(start + bufsize);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, out.buf.data() + start, bufsize, &*pending_close_, now);
  pending_close_.reset();
  if (n <= 0) {
    // Nothing was ever sent (or ngtcp2 refuses): there is no peer state to close.
    out.buf.resize(start);
    set_phase(Phase::closed);
    return;
  }
  out.buf.resize(start + static_cast<std::size_t>(n));
  close_to_ = to_endpoint(ps.path.remote);
  out.packets.push_back({close_to_, start, static_cast<std::size_t>(n)});
  close_packet_.assign(out.buf.begin() + static_cast<std::ptrdiff_t>(start), out.buf.end());
  period_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  set_phase(Phase::closing);
}

// --- input

void QuicCore::read_packet(const UdpEndpoint& from, base::ByteView pkt, Timestamp now) {
  ++packets_received_;
  bytes_received_ += pkt.size();
  switch (phase_) {
    case Phase::closed:
    case Phase::draining:
      return;
    case Phase::closing:
      // Answer late packets with our CONNECTION_CLOSE, backing off (1st, 2nd, 4th, 8th, ...).
      ++close_trigger_count_;
      if (std::has_single_bit(close_trigger_count_)) close_resend_due_ = true;
      return;
    default:
      break;
  }
  const ngtcp2_path path = make_path(options_.local, from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  if (rv != 0) {
    // A packet that fails to decrypt or parse is dropped inside ngtcp2; these are the ones that
    // end the connection.
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    on_fatal(rv, now);
    return;
  }
  if (verify_failed_ && phase_ != Phase::closing) {
    QuicConnectionError err;
    err.reason = QuicConnectionError::Reason::crypto;
    err.tls_alert = kAlertBadCertificate;
    err.code = NGTCP2_CRYPTO_ERROR | kAlertBadCertificate;
    if (const auto& why = tls_.peer_check_error()) err.detail = why->message();
    fail(std::move(err), now);
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, kAlertBadCertificate, nullptr,
                                                                0);
    pending_close_ = cc;
    set_phase(Phase::closing);
  }
}

void QuicCore::handle_timer(Timestamp now) {
  switch (phase_) {
    case Phase::closed:
      return;
    case Phase::closing:
    case Phase::draining:
      if (!pending_close_ && now >= period_deadline_) set_phase(Phase::closed);
      return;
    default:
      break;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) on_fatal(rv, now);
}

Timestamp QuicCore::next_expiry() const {
  switch (phase_) {
    case Phase::closed:
      return kNever;
    case Phase::closing:
    case Phase::draining:
      return pending_close_ ? 0 : period_deadline_;
    default:
      return ngtcp2_conn_get_expiry(conn_);
  }
}

// --- output

QuicCore::StreamState* QuicCore::pick_stream() {
  StreamState* best = nullptr;
  for (std::size_t i = 0; i < sendable_.size();) {
    StreamState* s = find(sendable_[i]);
    if (!s || !s->wants_send()) {
      sendable_[i] = sendable_.back();
      sendable_.pop_back();
      continue;
    }
    ++i;
    if (s->blocked_gen == write_gen_) continue;
    if (!best || s->priority > best->priority ||
        (s->priority == best->priority && s->served < best->served)) {
      best = s;
    }
  }
  return best;
}

void QuicCore::account_sent(StreamState& s, ngtcp2_ssize ndatalen, bool fin_flag) {
  if (ndatalen < 0) return;
  s.sent += static_cast<std::uint64_t>(ndatalen);
  if (fin_flag && s.sent == s.written) s.fin_sent = true;
  s.served = ++served_counter_;
}

void QuicCore::schedule_sendable(StreamState& s) {
  if (!s.wants_send()) return;
  if (std::find(sendable_.begin(), sendable_.end(), s.id) == sendable_.end()) {
    sendable_.push_back(s.id);
  }
}

bool QuicCore::write(TxBatch& out, std::size_t max_packets, Timestamp now) {
  if (phase_ == Phase::closed || phase_ == Phase::draining) return false;
  if (pending_close_) {
    emit_close(out, now);
    return false;
  }
  if (phase_ == Phase::closing) {
    if (close_resend_due_ && !close_packet_.empty()) {
      const std::size_t start = out.buf.size();
      out.buf.insert(out.buf.end(), close_packet_.begin(), close_packet_.end());
      out.packets.push_back({close_to_, start, close_packet_.size()});
    }
    close_resend_due_ = false;
    return false;
  }

  const std::size_t bufsize = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max =
      std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200);
  const std::size_t quantum_pkts =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / path_max);
  const std::size_t limit = std::max<std::size_t>(1, std::min(max_packets, quantum_pkts));
  ++write_gen_;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t npkts = 0;
  bool more = false;
  std::size_t start = out.buf.size();
  out.buf.resize(start + bufsize);
  // What the packet being built carries, for loss accounting.
  std::optional<DatagramPacket> pkt_dgrams;
  bool pkt_stream = false;

  for (;;) {
    std::uint8_t* dest = out.buf.data() + start;
    ngtcp2_ssize nwrite = 0;
    if (!dgram_out_.empty()) {
      const base::SharedBytes& d = dgram_out_.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      // An empty datagram is a valid frame, but ngtcp2 asserts on a zero-length vector entry.
      const std::size_t vcnt = d.empty() ? 0 : 1;
      nwrite =
          ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, bufsize, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++dgram_id_, &v, vcnt, now);
      const std::size_t dsize = d.size();
      if (accepted) {
        dgram_out_bytes_ -= dsize;
        dgram_out_.pop_front();
        if (!pkt_dgrams) pkt_dgrams = DatagramPacket{dgram_id_, dgram_id_};
        pkt_dgrams->last_id = dgram_id_;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        // Larger than the peer takes, or the peer takes none: it can never be sent.
        if (!accepted && !dgram_out_.empty()) {
          dgram_out_bytes_ -= dgram_out_.front().size();
          dgram_out_.pop_front();
          ++shed_datagrams_;
        }
        continue;
      }
      if (nwrite < 0) {
        on_fatal(static_cast<int>(nwrite), now);
        break;
      }
      if (nwrite == 0) {
        // Congestion or pacing limited; or the datagram fits no packet any more (path shrank).
        if (!accepted && dsize > max_datagram_payload() && !dgram_out_.empty()) {
          dgram_out_bytes_ -= dsize;
          dgram_out_.pop_front();
          ++shed_datagrams_;
          continue;
        }
        break;
      }
    } else {
      StreamState* s = pick_stream();
      std::array<ngtcp2_vec, kMaxStreamVecs> vecs{};
      std::size_t nvec = 0;
      std::int64_t sid = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        sid = s->id;
        std::uint64_t off = s->send_base;
        for (auto& chunk : s->send) {
          const std::uint64_t end = off + chunk.size();
          if (end > s->sent) {
            const std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
            vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          }
          off = end;
          if (nvec == kMaxStreamVecs) break;
        }
        if (s->fin_requested && off == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, bufsize, &ndatalen, flags, sid,
                                         nvec ? vecs.data() : nullptr, nvec, now);
      const bool fin_flag = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          if (ndatalen >= 0) pkt_stream = true;
          account_sent(*s, ndatalen, fin_flag);
          continue;
        }
        if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                  nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          s->blocked_gen = write_gen_;
          if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED && !s->send_reset && !s->stopped) {
            // Shut by ngtcp2 itself: the peer sent STOP_SENDING (its code is not reported).
            s->stopped = 0;
            mark(s->id);
          }
          continue;
        }
        on_fatal(static_cast<int>(nwrite), now);
        break;
      }
      if (s) account_sent(*s, ndatalen, fin_flag);
      if (s && ndatalen >= 0) pkt_stream = true;
      if (nwrite == 0) break;
    }
    if (pkt_dgrams) {
      pkt_dgrams->has_stream = pkt_stream;
      dgram_packets_.push_back(*pkt_dgrams);
      if (dgram_packets_.size() > kTrackedDatagramPackets) dgram_packets_.pop_front();
    }
    pkt_dgrams.reset();
    pkt_stream = false;
    const std::size_t n = static_cast<std::size_t>(nwrite);
    out.packets.push_back({to_endpoint(ps.path.remote), start, n});
    start += n;
    if (++npkts >= limit) {
      more = limit == max_packets && quantum_pkts > max_packets;
      break;
    }
    out.buf.resize(start + bufsize);
  }
  out.buf.resize(start);
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  if (pending_close_) {
    emit_close(out, now);
    return false;
  }
  return more;
}

// --- streams

QuicCore::StreamState* QuicCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const QuicCore::StreamState* QuicCore::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

QuicCore::StreamState& QuicCore::add_stream(std::int64_t id, bool local) {
  StreamState& s = streams_[id];
  s.id = id;
  const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
  s.has_send = local || bidi;
  s.has_recv = !local || bidi;
  return s;
}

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
  if (remote) retired_remote_[(id & 2) ? 1 : 0].insert(id);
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

void QuicCore::drop_recv_buffer(StreamState& s) {
  if (s.recv_buffered && conn_) ngtcp2_conn_extend_max_offset(conn_, s.recv_buffered);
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
  const std::uint64_t buffered = s->written - s->acked;
  return buffered >= kStreamSendBuffer ? 0 : static_cast<std::size_t>(kStreamSendBuffer - buffered);
}

base::Result<std::size_t, QuicWriteError> QuicCore::stream_write(std::int64_t id,
                                                                 base::ByteView data) {
  TW_TRY_ASSIGN(const std::size_t space, stream_send_space(id));
  const std::size_t n = std::min(space, data.size());
  if (n == 0) return 0;
  StreamState& s = *find(id);
  base::Bytes chunk = chunks_.take(n);
  chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  s.send.push_back(std::move(chunk));
  if (s.send.size() == 1) s.send_base = s.acked;
  s.written += n;
  schedule_sendable(s);
  return n;
}

base::Result<bool, QuicWriteError> QuicCore::stream_take(std::int64_t id, base::Bytes& chunk) {
  TW_TRY_ASSIGN(const std::size_t space, stream_send_space(id));
  if (chunk.empty() || space < chunk.size()) return false;
  StreamState& s = *find(id);
  s.written += chunk.size();
  s.send.push_back(std::move(chunk));
  if (s.send.size() == 1) s.send_base = s.acked;
  schedule_sendable(s);
  return true;
}

base::Result<void, QuicWriteError> QuicCore::stream_finish(std::int64_t id) {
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
  s->send_reset = true;
  mark(id);
}

void QuicCore::stream_stop(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s || !s->has_recv || s->recv_stopped || s->fin_received || s->reset_code || s->closed) {
    return;
  }
  if (phase_ == Phase::established) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  s->recv_stopped = true;
  drop_recv_buffer(*s);
  mark(id);
}

void QuicCore::stream_set_priority(std::int64_t id, std::int32_t priority) {
  if (StreamState* s = find(id)) s->priority = priority;
}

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
    if (s->recv_pos == front.size()) {
      chunks_.give(std::move(front));
      s->recv.pop_front();
      s->recv_pos = 0;
    }
  }
  if (r.n > 0) {
    s->recv_buffered -= r.n;
    if (phase_ == Phase::established) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, r.n);
      ngtcp2_conn_extend_max_offset(conn_, r.n);
    }
    return r;
  }
  if (s->fin_received) {
    r.fin = true;
    s->fin_delivered = true;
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
  maybe_erase(*s);
}

void QuicCore::release_recv(std::int64_t id) {
  StreamState* s = find(id);
  if (!s) return;
  s->recv_released = true;
  if (!s->fin_delivered) stream_stop(id, 0);
  drop_recv_buffer(*s);
  maybe_erase(*s);
}

// --- datagrams

bool QuicCore::peer_accepts_datagrams() const {
  if (!conn_) return false;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  return rp && rp->max_datagram_frame_size > 0;
}

std::size_t QuicCore::max_datagram_payload() const {
  if (phase_ != Phase::established || !peer_accepts_datagrams()) return 0;
  if (options_.transport->datagram_send_buffer_size == 0) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  // Short header (1) + DCID + packet number (up to 4) + AEAD tag (16) + frame type and length
  // (up to 3): a little below what ngtcp2 accepts, never above.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 3;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t by_path = path > overhead ? path - overhead : 0;
  const std::uint64_t peer = rp->max_datagram_frame_size;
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
  dgram_in_bytes_ -= datagram_charge(d.size());
  return d;
}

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
    if (!s.closed) st.lost_stream_packets += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  st.path_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  return st;
}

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
  s->acked = std::max(s->acked, offset + len);
  while (!s->send.empty() && s->send_base + s->send.front().size() <= s->acked) {
    s->send_base += s->send.front().size();
    c->chunks_.give(std::move(s->send.front()));
    s->send.pop_front();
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
  auto it = std::upper_bound(dgram_packets_.begin(), dgram_packets_.end(), id,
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
