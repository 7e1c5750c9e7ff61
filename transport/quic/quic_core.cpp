// One QUIC connection as a state machine without I/O (quic_core.hpp): construction of client and
// server connections, phases and errors, packets in and timers, packets out.
#include "transport/quic/quic_core.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "crypto/error.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::transport::quic_detail {
namespace {

constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::size_t kMaxStreamVecs = 16;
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

// Packets are built here and appended to the batch as they are finished: growing the batch by a
// whole packet's room for every packet, most of which a packet leaves unused, costs as much as
// the packet again wherever that room is initialised (one element at a time, in a build without
// optimisation). One buffer per thread: a core is driven from its endpoint's thread alone.
std::uint8_t* packet_scratch(std::size_t n) {
  thread_local std::vector<std::uint8_t> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

ngtcp2_path make_path(const UdpEndpoint& local, const UdpEndpoint& remote) {
  return ngtcp2_path{to_addr(local), to_addr(remote), nullptr};
}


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
    : options_(options), client_(client), tls_(std::move(tls)), remote_(options.remote) {
  pmtu_.reset(options_.transport->initial_mtu, {});
}

QuicCore::~QuicCore() {
  release_pending_share();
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

// The largest UDP payload the interface of the route to `remote` carries (its MTU as the route
// reports it, less the IP and UDP headers); 0 when the system does not say.
std::size_t route_udp_payload(const UdpEndpoint& remote) {
  const UdpEndpoint to = unmap_v4(remote);
  const bool v6 = to.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool known =
      ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0 &&
      ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  const std::size_t headers = v6 ? 40 + 8 : 20 + 8;
  if (!known || mtu < 0 || static_cast<std::size_t>(mtu) <= headers) return 0;
  return static_cast<std::size_t>(mtu) - headers;
}

bool is_loopback(const UdpEndpoint& remote) { return unmap_v4(remote).address().is_loopback(); }

void base_settings(const QuicTransportConfig& t, ngtcp2_settings& settings,
                   ngtcp2_transport_params& params, Timestamp now, const UdpEndpoint& remote) {
  ngtcp2_settings_default(&settings);
  t.apply_settings(settings);
  // The largest packet this connection could ever send: the probes' ceiling. Nothing outside
  // this host can narrow a loopback path, and a packet costs nearly the same to build, protect
  // and send at any size, so there it is as large as the interface takes; elsewhere discovery
  // goes up to the common Ethernet size. Packets grow towards it only as probes of their size
  // are acknowledged (PathMtu): the write buffer bounds every packet, not ngtcp2's own shaping.
  std::size_t ceiling = 0;
  if (is_loopback(remote)) {
    ceiling = kLoopbackMaxUdpPayload;
  } else if (t.mtu_discovery) {
    ceiling = kCommonPathPayloads[0];
  }
  settings.max_tx_udp_payload_size = std::max(settings.max_tx_udp_payload_size, ceiling);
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
  base_settings(*options.transport, settings, params, now, options.remote);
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
  base_settings(*options.transport, settings, params, now, options.remote);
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
  // Until the application admits the peer, its connection window is the small pending one.
  params.initial_max_data =
      std::min(params.initial_max_data, options.transport->pending_connection_window);
  params.initial_max_streams_bidi =
      std::min<std::uint64_t>(params.initial_max_streams_bidi,
                              options.transport->pending_bidi_streams);
  params.initial_max_streams_uni =
      std::min<std::uint64_t>(params.initial_max_streams_uni,
                              options.transport->pending_uni_streams);
  core->admitted_ = false;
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
  // An ending connection gives its share of the endpoint's pool to the others at once.
  if (p == Phase::closing || p == Phase::draining || p == Phase::closed) release_pending_share();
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
  // What is flushed before the close may carry retransmitted data: no larger than the path takes.
  const std::size_t bufsize = std::max<std::size_t>(pmtu_.current(), NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  std::uint8_t* const dest = packet_scratch(bufsize);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // CONNECTION_CLOSE carries no pending CRYPTO or ACK frames: a close in the same turn that
  // completed the handshake would leave the peer's handshake unfinished. Send those first.
  if (flush_before_close_) {
    flush_before_close_ = false;
    for (int i = 0; i < kMaxFlushBeforeClose; ++i) {
      const std::size_t start = out.buf.size();
      const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, dest, bufsize, now);
      if (n <= 0) break;
      out.buf.insert(out.buf.end(), dest, dest + n);
      out.packets.push_back({to_endpoint(ps.path.remote), start, static_cast<std::size_t>(n)});
    }
  }
  const std::size_t start = out.buf.size();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, dest, bufsize,
                                                            &*pending_close_, now);
  pending_close_.reset();
  if (n <= 0) {
    // Nothing was ever sent (or ngtcp2 refuses): there is no peer state to close.
    set_phase(Phase::closed);
    return;
  }
  out.buf.insert(out.buf.end(), dest, dest + n);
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
  now_ = now;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  if (rv != 0) {
    // A packet that fails to decrypt or parse is dropped inside ngtcp2; these are the ones that
    // end the connection.
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    on_fatal(rv, now);
    return;
  }
  check_probe_loss();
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
  now_ = now;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    on_fatal(rv, now);
    return;
  }
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  // A probe timeout may send the probe's data again in a smaller packet.
  if (after.pto_count > before.pto_count) settle_probe(false);
  check_probe_loss();
  pmtu_.on_timer(now);
  watch_for_black_hole(now);
}

Timestamp QuicCore::next_expiry() const {
  switch (phase_) {
    case Phase::closed:
      return kNever;
    case Phase::closing:
    case Phase::draining:
      return pending_close_ ? 0 : period_deadline_;
    default:
      return std::min<Timestamp>(ngtcp2_conn_get_expiry(conn_), pmtu_.expiry());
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

void QuicCore::account_sent(StreamState& s, ngtcp2_ssize ndatalen, bool fin_flag, Timestamp now) {
  if (ndatalen < 0) return;
  if (s.acked >= s.sent) s.waiting_since = now;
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

  track_path();
  // Packets no larger than the path has been shown to carry, except for one probe.
  const std::size_t bufsize = pmtu_.current();
  // A probe is built only when its stream data is at hand (checked once it is its turn).
  bool probe = pmtu_.wanted(now) != 0;
  // The bytes ngtcp2 lets go in one burst. Counted in bytes, not in packets of the largest size:
  // packets of one path differ in size (small ones carry datagrams and acknowledgements, and on a
  // loopback path the rest are many times larger).
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), 1200);
  const std::size_t limit = std::max<std::size_t>(1, max_packets);
  std::size_t burst = 0;
  ++write_gen_;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t npkts = 0;
  bool more = false;
  std::size_t start = out.buf.size();
  std::uint8_t* const dest = packet_scratch(std::max(bufsize, pmtu_.wanted(now)));
  // What the packet being built carries, for loss accounting.
  std::optional<DatagramPacket> pkt_dgrams;
  bool pkt_stream = false;
  // A packet that carries datagrams is no larger than on a path of the configured size, so that
  // the loss of one packet costs the media on a loopback path what it costs elsewhere (forward
  // error correction counts on one or two datagrams a packet). The size holds while ngtcp2 adds
  // frames to the packet.
  const std::size_t dgram_bufsize = std::min(bufsize, datagram_packet_size());
  // Large packets only once established: a client pads its Initials to the full packet size, and
  // handshakes of that size took many times as long when a hundred ran at once.
  const std::size_t stream_bufsize = phase_ == Phase::established ? bufsize : dgram_bufsize;
  std::size_t pkt_size = stream_bufsize;
  bool building = false;
  // The probe being built: a packet of the size to probe filled with new stream data, marked by
  // the last of it (ProbeWatch). Nothing in it is meant for the probe alone, so the peer's
  // application sees nothing it would not have seen anyway, and a lost probe's data is sent again
  // like any other. ngtcp2 puts retransmissions first in every packet; only once a packet of this
  // write carried new stream data is it sure that none wait, so the probe follows such a packet.
  bool probing = false;
  std::optional<ProbeWatch> probe_mark;
  bool pkt_new_data = false;
  bool after_new_data = false;

  for (;;) {
    if (!building) pkt_size = dgram_out_.empty() ? stream_bufsize : dgram_bufsize;
    ngtcp2_ssize nwrite = 0;
    std::size_t probe_size = 0;
    if (!building && probe && after_new_data) {
      probe = false;  // data only dwindles within one write: one look decides whether it probes
      probe_size = probe_now(now);
    }
    if (probe_size) {
      pkt_size = probe_size;
      probing = true;
    }
    if (!dgram_out_.empty() && !probing) {
      const base::SharedBytes& d = dgram_out_.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      // An empty datagram is a valid frame, but ngtcp2 asserts on a zero-length vector entry.
      const std::size_t vcnt = d.empty() ? 0 : 1;
      nwrite =
          ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, pkt_size, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++dgram_id_, &v, vcnt, now);
      const std::size_t dsize = d.size();
      if (accepted) {
        dgram_out_bytes_ -= dsize;
        dgram_out_.pop_front();
        if (!pkt_dgrams) pkt_dgrams = DatagramPacket{dgram_id_, dgram_id_};
        pkt_dgrams->last_id = dgram_id_;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        building = true;
        continue;
      }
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
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, pkt_size, &ndatalen, flags,
                                         sid, nvec ? vecs.data() : nullptr, nvec, now);
      const bool fin_flag = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
      if (s && ndatalen > 0 && probing) {
        // Bytes sent for the first time, in this packet only: their acknowledgement is this
        // packet's, unless a loss or a probe timeout sent them again meanwhile.
        probe_mark = ProbeWatch{0, sid, s->sent + static_cast<std::uint64_t>(ndatalen),
                                ngtcp2_conn_get_stream_loss_count(conn_, sid)};
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          building = true;
          if (ndatalen >= 0) pkt_stream = true;
          if (ndatalen > 0) pkt_new_data = true;
          account_sent(*s, ndatalen, fin_flag, now);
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
      if (s) account_sent(*s, ndatalen, fin_flag, now);
      if (s && ndatalen >= 0) pkt_stream = true;
      if (s && ndatalen > 0) pkt_new_data = true;
      if (nwrite == 0) break;
    }
    if (pkt_dgrams) {
      pkt_dgrams->has_stream = pkt_stream;
      dgram_packets_.push_back(*pkt_dgrams);
      if (dgram_packets_.size() > kTrackedDatagramPackets) dgram_packets_.pop_front();
    }
    pkt_dgrams.reset();
    pkt_stream = false;
    after_new_data = std::exchange(pkt_new_data, false);
    building = false;
    const bool was_probe = std::exchange(probing, false);
    const std::size_t n = static_cast<std::size_t>(nwrite);
    if (n > bufsize && !probe_mark) {
      // Larger than the path has shown it carries, yet not a marked probe: ngtcp2 filled the
      // probe's room with retransmissions. Nobody would learn this packet's fate, so it is not
      // sent (ngtcp2 declares it lost and sends its frames again) and the probe's try is spent.
      pmtu_.probe_sent(0, 0, now, ngtcp2_conn_get_pto(conn_));
      continue;
    }
    if (was_probe) {
      if (probe_mark) {
        probe_mark->id = ++probe_seq_;
        probe_watch_ = *probe_mark;
        pmtu_.probe_sent(probe_mark->id, n, now, ngtcp2_conn_get_pto(conn_));
      } else {
        pmtu_.probe_sent(0, 0, now, ngtcp2_conn_get_pto(conn_));
      }
      probe_mark.reset();
    }
    out.buf.insert(out.buf.end(), dest, dest + n);
    out.packets.push_back({to_endpoint(ps.path.remote), start, n});
    start += n;
    burst += n;
    if (++npkts >= limit || burst >= quantum) {
      more = burst < quantum;
      break;
    }
  }
  // A probe left unfinished went nowhere: a try spent.
  if (probing) pmtu_.probe_sent(0, 0, now, ngtcp2_conn_get_pto(conn_));
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  if (pending_close_) {
    emit_close(out, now);
    return false;
  }
  return more;
}

// --- packet size

std::vector<std::size_t> QuicCore::probe_sizes(const UdpEndpoint& remote) const {
  // On a loopback path large packets are the engine's own business: probed whatever the
  // configuration says. Elsewhere only when discovery is on.
  const bool loopback = is_loopback(remote);
  if (!loopback && !options_.transport->mtu_discovery) return {};
  std::size_t limit = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  if (const std::size_t route = route_udp_payload(remote)) limit = std::min(limit, route);
  if (const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_)) {
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rp->max_udp_payload_size));
  }
  std::vector<std::size_t> sizes;
  if (loopback) sizes.push_back(limit);
  for (const std::size_t s : kCommonPathPayloads) {
    if (s <= limit) sizes.push_back(s);
  }
  return sizes;
}

void QuicCore::track_path() {
  if (phase_ != Phase::established) return;
  const UdpEndpoint now_remote = remote();
  if (pmtu_path_ == now_remote) return;
  // A new path has shown nothing yet: it starts from the safe size.
  pmtu_path_ = now_remote;
  pmtu_loopback_ = is_loopback(now_remote);
  pmtu_.reset(options_.transport->initial_mtu, probe_sizes(now_remote));
}

std::size_t QuicCore::probe_now(Timestamp now) {
  if (phase_ != Phase::established) return 0;
  const std::size_t size = pmtu_.wanted(now);
  if (!size) return 0;
  // The probe must be filled with stream data that may go now, or it comes out short.
  std::uint64_t ready = 0;
  for (const std::int64_t id : sendable_) {
    const StreamState* s = find(id);
    if (!s || !s->wants_send()) continue;
    ready += std::min<std::uint64_t>(s->written - s->sent,
                                     ngtcp2_conn_get_max_stream_data_left(conn_, id));
    if (ready >= size) break;
  }
  if (std::min<std::uint64_t>(ready, ngtcp2_conn_get_max_data_left(conn_)) < size) return 0;
  return size;
}

void QuicCore::settle_probe(bool acked) {
  if (!probe_watch_) return;
  const ProbeWatch w = *std::exchange(probe_watch_, std::nullopt);
  // Its data was sent again (declared lost, or taken back by a probe timeout): an
  // acknowledgement may be the other packet's, so it says nothing about this size.
  if (acked && ngtcp2_conn_get_stream_loss_count(conn_, w.stream) == w.losses) {
    pmtu_.on_acked(w.id, now_);
  } else {
    pmtu_.on_lost(w.id);
  }
}

void QuicCore::check_probe_loss() {
  if (probe_watch_ &&
      ngtcp2_conn_get_stream_loss_count(conn_, probe_watch_->stream) != probe_watch_->losses) {
    settle_probe(false);
  }
}

void QuicCore::watch_for_black_hole(Timestamp now) {
  if (phase_ != Phase::established || pmtu_.current() <= pmtu_.safe()) return;
  const Timestamp limit = std::max(kBlackHolePtos * ngtcp2_conn_get_pto(conn_), kBlackHoleMinNs);
  const Timestamp raised = pmtu_.raised_at();
  if (now < raised + limit) return;
  // Stream data that waits this long for any acknowledgement went into packets the path no
  // longer carries: its retransmissions are as large, and the transfer would stall for good.
  for (const auto& [id, s] : streams_) {
    if (!s.has_send || s.send_reset || s.stopped || s.closed || s.acked >= s.sent) continue;
    if (now >= std::max(s.waiting_since, raised) + limit) {
      pmtu_.fall_back();
      return;
    }
  }
}

}  // namespace tarnwick::transport::quic_detail
