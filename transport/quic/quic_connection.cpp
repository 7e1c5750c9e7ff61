// A QUIC connection: its shell on the endpoint's strand (state snapshot, timers, flushes,
// received datagrams) and the QuicConnection handle programs hold.
#include "transport/quic/quic_internal.hpp"

namespace tarnwick::transport {
namespace asio = boost::asio;

namespace quic_detail {

// --- ConnShell

ConnShell::ConnShell(std::shared_ptr<EndpointCore> endpoint, std::unique_ptr<QuicCore> c)
    : ep(std::move(endpoint)), core(std::move(c)), near_timer(ep->strand), far_timer(ep->strand) {
  client = core->is_client();
  snap.remote = core->remote();
}

const Strand& ConnShell::strand() const { return ep->strand; }

void ConnShell::rearm() {
  if (removed || expiry_posted) return;
  const Timestamp expiry = core->next_expiry();
  if (expiry == kNever) return;
  // Re-arming costs a system call, and ngtcp2's expiry moves with every packet: a deadline after
  // one already armed is left to that timer (the early wake-up finds nothing due and re-arms).
  if (std::min(near_timer.armed, far_timer.armed) <= expiry) return;
  const Timestamp now = now_ts();
  // Due, or due sooner than the kernel's timer slack (50 µs by default) would let a timer fire:
  // a posted call handles it on time without reprogramming the timer (a short pacing gap is
  // waited out on the strand, between the receive loop's turns).
  constexpr Timestamp kShortestTimer = 20'000;  // 20 µs
  if (expiry <= now + kShortestTimer) {
    expiry_posted = true;
    asio::post(strand(), [s = shared_from_this()] {
      s->expiry_posted = false;
      if (!s->removed) s->ep->on_timer(*s);
    });
    return;
  }
  constexpr Timestamp kNearExpiry = 2'000'000;  // 2 ms
  ExpiryTimer& t = expiry - now < kNearExpiry ? near_timer : far_timer;
  t.armed = expiry;
  t.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  t.timer.async_wait([w = weak_from_this(), &t, expiry](boost::system::error_code ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s || t.armed != expiry) return;
    t.armed = kNever;
    s->ep->on_timer(*s);
  });
}

void ConnShell::refresh_snapshot(Timestamp now, bool force) {
  // Counters are copied every time; summing the per-stream loss counts is rate-limited.
  const bool full = force || now - last_snapshot >= kSnapshotInterval;
  if (full) last_snapshot = now;
  const Phase phase = core->phase();
  const CoreStats st = core->stats(full);
  std::lock_guard lock(mu);
  snap.established = phase == Phase::established;
  snap.ended = phase != Phase::handshaking && phase != Phase::established;
  snap.close_error = core->close_error();
  snap.remote = core->remote();
  snap.max_dgram = core->max_datagram_payload();
  snap.peer_dgram = core->peer_accepts_datagrams();
  snap.dgram_disabled = ep->transport->datagram_send_buffer_size == 0;
  QuicPathStats& s = snap.stats;
  s.congestion_window = st.conn.cwnd;
  s.bytes_in_flight = st.conn.bytes_in_flight;
  s.bytes_sent = core->bytes_sent();
  s.bytes_received = core->bytes_received();
  s.packets_sent = core->packets_sent();
  s.packets_received = core->packets_received();
  if (full) lost_stream_packets = st.lost_stream_packets;
  s.lost_datagrams = st.lost_datagrams;
  s.shed_datagrams = st.shed_datagrams + staged_drops + staging_drops + rx_dgram_drops;
  s.packets_lost = lost_stream_packets + st.lost_datagram_packets;
  s.smoothed_rtt = std::chrono::nanoseconds(st.conn.smoothed_rtt);
  s.min_rtt = std::chrono::nanoseconds(st.conn.min_rtt == UINT64_MAX ? 0 : st.conn.min_rtt);
  s.latest_rtt = std::chrono::nanoseconds(st.conn.latest_rtt);
  s.delivery_rate = st.conn.delivery_rate_sec;
  s.path_mtu = static_cast<std::uint16_t>(std::min<std::size_t>(st.path_mtu, 65535));
  s.recv_buffered = core->recv_buffered();
}

void ConnShell::schedule_flush() {
  if (flush_pending || removed) return;
  flush_pending = true;
  asio::post(strand(), [s = shared_from_this()] {
    s->flush_pending = false;
    s->ep->flush(*s);
  });
}

void ConnShell::drain_staging() {
  std::deque<base::SharedBytes> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(staging);
    staging_bytes = 0;
    kick_pending = false;
  }
  if (removed) return;
  for (auto& d : batch) {
    // The snapshot may be a little stale; the core checks again and drops what cannot go.
    if (!core->queue_datagram(std::move(d))) ++staged_drops;
  }
  ep->flush(*this);
}

void ConnShell::take_datagrams() {
  bool any = false;
  {
    std::lock_guard lock(mu);
    while (auto d = core->pop_datagram()) {
      rx_dgram_bytes += quic_detail::datagram_charge(d->size());
      rx_dgrams.push_back(std::move(*d));
      any = true;
    }
    // Bounded like the receive buffer: the oldest go first.
    const std::uint64_t cap = ep->transport->datagram_receive_buffer_size;
    while (rx_dgram_bytes > cap && rx_dgrams.size() > 1) {
      rx_dgram_bytes -= quic_detail::datagram_charge(rx_dgrams.front().size());
      rx_dgrams.pop_front();
      ++rx_dgram_drops;
    }
  }
  if (any) rx_notify.notify_one();
}

ConnRef::~ConnRef() {
  // The last handle is gone: close like an application close with code 0.
  auto s = std::move(shell);
  if (!s || s->ep->loop->stopped()) return;
  asio::post(s->strand(), [s] {
    if (s->removed) return;
    s->core->close(0, {});
    s->ep->flush(*s);
  });
}

}  // namespace quic_detail

using quic_detail::ConnRef;
using quic_detail::ConnShell;
using quic_detail::EndpointCore;

// --- QuicConnection

bool QuicConnection::is_client() const { return ref_->shell->client; }

asio::any_io_executor QuicConnection::executor() const { return ref_->shell->strand(); }
asio::any_io_executor QuicSendStream::executor() const { return ref_->shell->strand(); }
asio::any_io_executor QuicRecvStream::executor() const { return ref_->shell->strand(); }

std::chrono::steady_clock::time_point QuicConnection::established_at() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(ref_->shell->established_at));
}

UdpEndpoint QuicConnection::remote_address() const {
  std::lock_guard lock(ref_->shell->mu);
  return ref_->shell->snap.remote;
}

const std::vector<base::Bytes>& QuicConnection::peer_certificates() const {
  return ref_->shell->peer_certs;
}

const std::optional<crypto::tls::Ed25519Key>& QuicConnection::peer_public_key() const {
  return ref_->shell->peer_key;
}

base::Task<TransportResult<QuicBiStream>> QuicConnection::open_bi() const {
  auto& s = ref_->shell;
  co_return co_await quic_detail::on_strand(s->strand(), s->open_bi(ref_));
}

base::Task<TransportResult<QuicSendStream>> QuicConnection::open_uni() const {
  auto& s = ref_->shell;
  co_return co_await quic_detail::on_strand(s->strand(), s->open_uni(ref_));
}

base::Task<TransportResult<QuicBiStream>> QuicConnection::accept_bi() const {
  auto& s = ref_->shell;
  co_return co_await quic_detail::on_strand(s->strand(), s->accept_bi(ref_));
}

base::Task<TransportResult<QuicRecvStream>> QuicConnection::accept_uni() const {
  auto& s = ref_->shell;
  co_return co_await quic_detail::on_strand(s->strand(), s->accept_uni(ref_));
}

TransportResult<void> QuicConnection::send_datagram(base::SharedBytes payload) const {
  ConnShell& s = *ref_->shell;
  std::lock_guard lock(s.mu);
  QuicDatagramError e;
  if (s.snap.ended || s.close_requested || !s.snap.established) {
    e.reason = QuicDatagramError::Reason::connection_lost;
    e.connection = s.snap.close_error;
    return std::unexpected(TransportError(std::move(e)));
  }
  if (s.snap.dgram_disabled) {
    e.reason = QuicDatagramError::Reason::disabled;
    return std::unexpected(TransportError(std::move(e)));
  }
  if (!s.snap.peer_dgram) {
    e.reason = QuicDatagramError::Reason::unsupported_by_peer;
    return std::unexpected(TransportError(std::move(e)));
  }
  if (payload.size() > s.snap.max_dgram) {
    e.reason = QuicDatagramError::Reason::too_large;
    return std::unexpected(TransportError(std::move(e)));
  }
  s.staging_bytes += payload.size();
  s.staging.push_back(std::move(payload));
  const std::uint64_t cap = s.ep->transport->datagram_send_buffer_size;
  while (s.staging_bytes > cap && s.staging.size() > 1) {
    s.staging_bytes -= s.staging.front().size();
    s.staging.pop_front();
    ++s.staging_drops;
  }
  if (!s.kick_pending) {
    s.kick_pending = true;
    asio::post(s.strand(), [sh = ref_->shell] { sh->drain_staging(); });
  }
  return {};
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  ConnShell& s = *ref_->shell;
  std::lock_guard lock(s.mu);
  if (s.snap.ended || !s.snap.peer_dgram || s.snap.dgram_disabled || s.snap.max_dgram == 0) {
    return std::nullopt;
  }
  return s.snap.max_dgram;
}

base::Task<TransportResult<base::SharedBytes>> QuicConnection::read_datagram() const {
  auto s = ref_->shell;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (!s->rx_dgrams.empty()) {
        base::SharedBytes d = std::move(s->rx_dgrams.front());
        s->rx_dgrams.pop_front();
        s->rx_dgram_bytes -= quic_detail::datagram_charge(d.size());
        // Pass the wake-up on: another reader may be waiting for the rest.
        if (!s->rx_dgrams.empty()) s->rx_notify.notify_one();
        co_return d;
      }
      if (s->snap.ended) {
        s->rx_notify.notify_one();  // and on to the next waiting reader
        co_return std::unexpected(
            TransportError(s->snap.close_error.value_or(quic_detail::locally_closed())));
      }
    }
    co_await s->rx_notify.notified();
  }
}

void QuicConnection::mark_admitted() const {
  auto s = ref_->shell;
  if (s->ep->loop->stopped()) return;
  // In place when called on the connection's strand: what the caller sends next (its verdict)
  // then goes out after the raised limits, never before them.
  asio::dispatch(s->strand(), [s] {
    if (s->removed) return;
    s->core->admit();
    s->ep->flush(*s);
  });
}

void QuicConnection::close(std::uint64_t code, base::ByteView reason) const {
  auto s = ref_->shell;
  {
    std::lock_guard lock(s->mu);
    s->close_requested = true;
  }
  if (s->ep->loop->stopped()) return;
  base::Bytes why(reason.begin(), reason.end());
  asio::post(s->strand(), [s, code, why = std::move(why)] {
    if (s->removed) return;
    s->core->close(code, why);
    s->ep->flush(*s);
  });
}

base::Task<QuicConnectionError> QuicConnection::closed() const {
  auto& s = ref_->shell;
  co_return co_await quic_detail::on_strand(s->strand(), s->closed());
}

std::optional<QuicConnectionError> QuicConnection::close_reason() const {
  std::lock_guard lock(ref_->shell->mu);
  if (!ref_->shell->snap.ended) return std::nullopt;
  return ref_->shell->snap.close_error;
}

QuicPathStats QuicConnection::stats() const {
  std::lock_guard lock(ref_->shell->mu);
  return ref_->shell->snap.stats;
}

}  // namespace tarnwick::transport
