// QUIC endpoints: the threads they run on, the endpoint's core (the receive loop, routing of
// datagrams to connections, flushes and the held packets, connect and accept), the
// KeloBeamEndpoint handle, and the client and server configurations.
#include "transport/quic/quic_internal.hpp"

namespace tarnwick::transport {
namespace asio = boost::asio;

namespace quic_detail {

namespace {

// The threads QUIC endpoints run on, a few per execution context of their callers. An endpoint's
// work (receiving, sending, pacing, its connections' strand turns) runs on one thread of its own
// rather than on its caller's pool: in a pool every hand-off between the endpoint's strand and
// other work wakes an idle thread and moves the strand to it, so throughput fell as the pool grew
// (a bulk stream on loopback ran at a third of its 2-thread speed with 8 threads). Endpoints are
// spread over the threads in turn; the threads start when first used and end, with whatever is
// still queued on them, when the callers' context is shut down, as if that work had been theirs.
class EndpointThreads final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit EndpointThreads(asio::execution_context& owner)
      : asio::execution_context::service(owner),
        count_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kMaxThreads)) {}
  EndpointThreads(const EndpointThreads&) = delete;
  EndpointThreads& operator=(const EndpointThreads&) = delete;
  ~EndpointThreads() override { stop_threads(); }

  // Stops and joins the threads, destroys what was queued on them and lets go of the loops, which
  // end with the last endpoint or connection still holding one.
  void stop_threads() {
    shutdown();
    std::array<std::shared_ptr<EndpointLoop>, kMaxThreads> loops;
    {
      std::lock_guard lock(mu_);
      loops.swap(loops_);
      stopped_ = true;
    }
    for (const auto& l : loops) {
      if (l) l->context.drop_queued();
    }
  }

  std::shared_ptr<EndpointLoop> next() {
    const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % count_;
    std::lock_guard lock(mu_);
    if (stopped_) {
      // Nothing of a stopped context runs any more: neither does an endpoint made on it now.
      auto idle = std::make_shared<EndpointLoop>();
      idle->stop();
      return idle;
    }
    if (!loops_[i]) loops_[i] = std::make_shared<EndpointLoop>();
    return loops_[i];
  }

 private:
  static constexpr std::size_t kMaxThreads = 4;

  // The callers' context shuts down: its threads stop here too. Loops are only ever added until
  // stop_threads, so their addresses stay valid unlocked.
  void shutdown() override {
    std::array<EndpointLoop*, kMaxThreads> loops{};
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < kMaxThreads; ++i) loops[i] = loops_[i].get();
    }
    for (EndpointLoop* l : loops) {
      if (l) l->stop();
    }
  }

  const std::size_t count_;
  std::atomic<std::size_t> turn_{0};
  std::mutex mu_;
  std::array<std::shared_ptr<EndpointLoop>, kMaxThreads> loops_;  // under mu_
  bool stopped_ = false;                                           // under mu_
};

}  // namespace

// --- EndpointCore

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(),
                 asio::bind_cancellation_slot(loop_cancel.slot(), asio::detached));
}

base::Task<void> EndpointCore::receive_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  // Connections and their endpoint hold each other until the last closing period has run out.
  // A context torn down before that (a program that leaves once its closes are sent) destroys
  // this frame instead of resuming it, and then the endpoint lets its connections go.
  struct Teardown {
    EndpointCore* ep;
    bool finished = false;
    ~Teardown() {
      if (!finished) ep->abandon();
    }
  } teardown{this};
  auto batch = std::make_unique<RecvBatch>();
  std::vector<std::shared_ptr<ConnShell>> touched;
  while (!loop_stopped) {
    auto r = co_await socket->receive(*batch);
    if (loop_stopped) break;
    if (!r) {
      // A dead socket ends the loop; anything else is transient.
      const IoError* io = r.error().io_error();
      if (io && (io->code == std::errc::operation_canceled ||
                 io->code == std::errc::bad_file_descriptor)) {
        break;
      }
      asio::steady_timer pause(strand, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    handle_batch(*batch, touched);
    // A receive that finds packets waiting completes without suspending: give the strand to the
    // timers, flushes and stream operations queued behind this batch, or a flood starves them.
    co_await asio::post(strand, asio::use_awaitable);
  }
  loop_stopped = true;
  teardown.finished = true;
}

void EndpointCore::handle_batch(RecvBatch& batch,
                                std::vector<std::shared_ptr<ConnShell>>& touched) {
  std::size_t unanswered = 0;
  ++touch_gen;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const RecvBatch::Entry& e = batch.entries[i];
    const std::uint8_t* p = batch.slot(i).data();
    const std::size_t seg = e.segment_size && e.segment_size < e.len ? e.segment_size : e.len;
    const Timestamp now = now_ts();
    for (std::size_t off = 0; off < e.len; off += seg) {
      on_datagram(e.from, base::ByteView(p + off, std::min(seg, e.len - off)), now, touched);
      ++unanswered;
    }
    // Answer (ACKs, flow credit) once a good part of a sender's burst is in, and at the end of
    // the receive call: one ACK per small offloaded batch would cost a packet each way for
    // every few data packets, while a late ACK stalls a sender that waits for window.
    if (unanswered >= kAnswerAfterPackets || i + 1 == batch.count) {
      for (auto& c : touched) flush(*c);
      touched.clear();
      ++touch_gen;
      unanswered = 0;
    }
  }
}

base::Task<void> EndpointCore::peer_receive_loop(std::shared_ptr<PeerSocket> ps) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ConnShell>> touched;
  if (!peer_batch) peer_batch = std::make_unique<RecvBatch>();
  while (!ps->stopped && !loop_stopped) {
    auto r = co_await ps->socket->receive(*peer_batch);
    if (ps->stopped || loop_stopped) break;
    if (!r) break;
    handle_batch(*peer_batch, touched);
    co_await asio::post(strand, asio::use_awaitable);
  }
  // A socket nobody reads would swallow the peer's packets: closed, it hands them back to the
  // shared socket.
  stop_peer_socket(*ps);
}

void EndpointCore::update_peer_socket(ConnShell& c) {
  const UdpEndpoint remote = c.core->remote();
  if (c.peer_socket_for == remote) return;
  drop_peer_socket(c);
  c.peer_socket_for = remote;
  auto it = peer_sockets.find(remote);
  if (it == peer_sockets.end()) {
    // Past the limit, or when the system refuses, the shared socket receives the path as before.
    if (peer_sockets.size() >= kMaxPeerSockets && !free_peer_socket_for(c)) return;
    auto sock = socket->open_peer(remote);
    if (!sock) return;
    auto ps = std::make_shared<PeerSocket>();
    ps->socket = std::move(*sock);
    ps->remote = remote;
    it = peer_sockets.emplace(remote, ps).first;
    asio::co_spawn(strand, peer_receive_loop(std::move(ps)), asio::detached);
  }
  ++it->second->users;
  c.peer_socket = it->second;
}

// Peers that are never admitted would otherwise keep every connected socket until the host gives
// up on their hello, and a viewer arriving meanwhile would send its hello through the shared
// socket, whose buffer their flood overflows: lost again and again, it could come after the
// host's wait for it. So a newcomer takes the socket of the oldest connection still unadmitted
// (which goes on over the shared socket and does not ask again on this path): to push a viewer
// off its own, a flood has to complete more handshakes than there are sockets while the viewer
// is still being admitted. Admitted connections keep theirs.
bool EndpointCore::free_peer_socket_for(const ConnShell& c) {
  ConnShell* oldest = nullptr;
  for (const auto& other : conns) {
    if (other.get() == &c || !other->incoming || other->removed || !other->peer_socket ||
        other->peer_socket->users != 1 || other->core->admitted() ||
        other->established_at >= c.established_at) {
      continue;
    }
    if (!oldest || other->established_at < oldest->established_at) oldest = other.get();
  }
  if (!oldest) return false;
  const auto path = oldest->peer_socket_for;
  drop_peer_socket(*oldest);
  oldest->peer_socket_for = path;
  return true;
}

void EndpointCore::drop_peer_socket(ConnShell& c) {
  auto ps = std::exchange(c.peer_socket, nullptr);
  c.peer_socket_for.reset();
  if (ps && --ps->users == 0) stop_peer_socket(*ps);
}

void EndpointCore::stop_peer_socket(PeerSocket& ps) {
  auto it = peer_sockets.find(ps.remote);
  if (it != peer_sockets.end() && it->second.get() == &ps) peer_sockets.erase(it);
  if (ps.stopped) return;
  ps.stopped = true;
  boost::system::error_code ec;
  ps.socket->inner()->close(ec);
}

std::shared_ptr<ConnShell> EndpointCore::adopt(std::unique_ptr<QuicCore> core) {
  auto shell = std::make_shared<ConnShell>(shared_from_this(), std::move(core));
  for (const Cid& cid : shell->core->initial_cids()) {
    by_cid[cid] = shell;
    shell->cids.push_back(cid);
  }
  conns.insert(shell);
  return shell;
}

void EndpointCore::on_datagram(const UdpEndpoint& from, base::ByteView data, Timestamp now,
                               std::vector<std::shared_ptr<ConnShell>>& touched) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!closed && role != EndpointRole::client_only && may_answer(from, now)) {
      send_version_negotiation(from, vc);
    }
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(Cid::from(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    ConnShell& c = *it->second;
    c.core->read_packet(from, data, now);
    if (c.touch_gen != touch_gen) {
      c.touch_gen = touch_gen;
      touched.push_back(it->second);
    }
    return;
  }
  // Unknown DCID: only a client Initial may start a connection; everything else is dropped
  // (no stateless reset is sent for it).
  if (vc.version == 0 || closed || owner_gone || !server || role == EndpointRole::client_only) {
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  // A Retry token proves the client receives at its address; without one, a busy endpoint asks
  // for it statelessly before spending a TLS session on the attempt. Nothing is dropped without
  // an answer: a client without a token gets a Retry, one with a token a place or a refusal.
  const asio::ip::address source = unmap_v4(from).address();
  std::optional<ngtcp2_cid> retried_from;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, from.data(),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         kRetryTokenLifetime, now) != 0) {
      if (may_answer(from, now)) send_refusal(from, hd, NGTCP2_INVALID_TOKEN);
      return;
    }
    if (pending_incoming >= kMaxPendingIncoming && !make_room_for(source)) {
      if (may_answer(from, now)) send_refusal(from, hd, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    retried_from = odcid;
  } else if (needs_address_validation(now)) {
    if (may_answer(from, now)) send_retry(from, hd, now);
    return;
  } else {
    unvalidated_budget -= 1;
  }
  auto tls = crypto::tls::TlsSession::create(server->tls, crypto::tls::TlsCarrier::quic);
  if (!tls) return;
  QuicCore::Options opts{transport, reset_secret, local, from};
  opts.handshake_timeout = kIncomingHandshakeTimeout;
  opts.pending_pool = pending_pool;
  auto core = QuicCore::create_server(opts, hd, std::move(*tls), now, retried_from);
  if (!core) return;
  auto shell = adopt(std::move(*core));
  shell->incoming = true;
  shell->counted = true;
  shell->proven = retried_from.has_value();
  shell->admitted_at = now;
  shell->source = source;
  if (shell->proven) {
    ++pending_by_source[source];
    ++pending_incoming;
  } else {
    ++pending_unvalidated;
  }
  shell->core->read_packet(from, data, now);
  shell->touch_gen = touch_gen;
  touched.push_back(shell);
}

void EndpointCore::hold(const TxBatch& batch, std::size_t from) {
  const std::size_t base = held.buf.size();
  for (std::size_t i = from; i < batch.packets.size(); ++i) {
    const auto& p = batch.packets[i];
    const std::size_t off = held.buf.size();
    held.buf.insert(held.buf.end(), batch.data(p), batch.data(p) + p.size);
    held.packets.push_back({p.to, off, p.size});
  }
  (void)base;
  if (!tx_blocked) {
    tx_blocked = true;
    asio::co_spawn(strand, drain_held(), asio::detached);
  }
}

base::Task<void> EndpointCore::drain_held() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  while (held_from < held.packets.size()) {
    auto ok = co_await socket->wait_writable();
    if (!ok) break;
    held_from = socket->try_send(held, held_from);
  }
  held.clear();
  held_from = 0;
  tx_blocked = false;
  auto waiting = std::move(flush_waiting);
  flush_waiting.clear();
  for (auto& w : waiting) {
    if (auto c = w.lock()) {
      c->waits_for_socket = false;
      flush(*c);
    }
  }
}

void EndpointCore::wait_for_socket(ConnShell& c) {
  if (std::exchange(c.waits_for_socket, true)) return;
  flush_waiting.push_back(c.weak_from_this());
}

void EndpointCore::flush(ConnShell& c) {
  auto keep = c.shared_from_this();
  if (c.removed) return;
  if (tx_blocked) {
    wait_for_socket(c);
    after(c);
    return;
  }
  bool more = false;
  for (int round = 0; round < kMaxFlushRounds; ++round) {
    tx.clear();
    // The time of this round, not of the flush: pacing lets the next burst go once the last
    // one's share of time has passed, and a round of writing and sending takes tens of µs.
    more = c.core->write(tx, kMaxBatchPackets, now_ts());
    for (const auto& p : tx.packets) c.core->note_packet_sent(p.size);
    if (!tx.empty()) {
      const std::size_t sent = socket->try_send(tx, 0);
      if (sent < tx.packets.size()) {
        hold(tx, sent);
        wait_for_socket(c);
        more = false;
        break;
      }
    }
    if (!more) break;
  }
  after(c);
  // Still more to send: come back after the receive loop had its turn.
  if (more) c.schedule_flush();
}

void EndpointCore::on_timer(ConnShell& c) {
  auto keep = c.shared_from_this();
  c.core->handle_timer(now_ts());
  flush(c);
}

void EndpointCore::after(ConnShell& c) {
  auto keep = c.shared_from_this();
  CoreEvents ev = c.core->take_events();
  for (const Cid& cid : ev.cids_added) {
    by_cid[cid] = keep;
    c.cids.push_back(cid);
  }
  for (const Cid& cid : ev.cids_removed) {
    auto it = by_cid.find(cid);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
    std::erase(c.cids, cid);
  }
  if (ev.incoming_bidi) c.waiters.wake(WaitKind::accept_bi);
  if (ev.incoming_uni) c.waiters.wake(WaitKind::accept_uni);
  if (ev.credit_bidi) c.waiters.wake(WaitKind::open_bi);
  if (ev.credit_uni) c.waiters.wake(WaitKind::open_uni);
  if (ev.datagrams) c.take_datagrams();
  const Phase phase = c.core->phase();
  if (ev.phase_changed) {
    if (phase == Phase::established) {
      c.peer_certs = c.core->peer_certificates();
      c.peer_key = c.core->peer_key();
      c.was_established = true;
      c.established_at = now_ts();
      if (c.incoming) asio::co_spawn(strand, introduce(keep), asio::detached);
    } else if (c.incoming && !c.was_established && !c.queued && phase != Phase::handshaking) {
      // A handshake that failed is that attempt's accept error; packets that never got as far
      // as handshake data are noise and go unreported.
      if (c.core->handshake_data_seen() && c.counted && !closed && !owner_gone) {
        AcceptItem item;
        item.error = c.connection_error();
        item.shell = keep;
        c.queued = true;
        accept_queue.push_back(std::move(item));
        accept_waiters.wake(WaitKind::accept);
      }
    }
    c.waiters.wake_all();
  }
  c.refresh_snapshot(now_ts(), ev.phase_changed);
  // Parked stream operations complete after the snapshot: a caller whose read fails with the
  // connection's end may ask why at once.
  if (ev.phase_changed) {
    c.serve_pending(-1);
  } else {
    for (std::int64_t id : ev.streams) c.serve_pending(id);
  }
  if (ev.phase_changed && phase != Phase::established) c.rx_notify.notify_one();
  if (phase == Phase::established && !closed && !owner_gone) update_peer_socket(c);
  if (phase == Phase::closed) {
    remove(c);
  } else {
    c.rearm();
  }
}

void EndpointCore::remove(ConnShell& c) {
  auto keep = c.shared_from_this();
  if (c.removed) return;
  c.removed = true;
  drop_peer_socket(c);
  for (const Cid& cid : c.cids) {
    auto it = by_cid.find(cid);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  for (auto* t : {&c.near_timer, &c.far_timer}) {
    t->timer.cancel();
    t->armed = kNever;
  }
  c.waiters.wake_all();
  // An incoming connection that dies before reaching the accept queue frees its slot here;
  // a queued one keeps it until accept() takes the item.
  if (c.counted && !c.queued) release_slot(c);
  conns.erase(keep);
  c.refresh_snapshot(now_ts(), true);
  c.serve_pending(-1);
  c.fail_pending();
  maybe_stop();
}

void EndpointCore::maybe_stop() {
  if ((closed || owner_gone) && conns.empty() && !loop_stopped) {
    loop_stopped = true;
    auto peers = std::move(peer_sockets);
    peer_sockets.clear();
    for (auto& [remote, ps] : peers) stop_peer_socket(*ps);
    loop_cancel.emit(asio::cancellation_type::terminal);
  }
}

void EndpointCore::close_all(base::Bytes reason) {
  closed = true;
  std::vector<std::shared_ptr<ConnShell>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    c->core->close(0, reason);
    flush(*c);
  }
  // Queued sessions were closed above; dropping them releases their handles.
  auto queued = std::move(accept_queue);
  accept_queue.clear();
  queued.clear();
  accept_waiters.wake_all();
  maybe_stop();
}

void EndpointCore::release_owner() {
  owner_gone = true;
  auto queued = std::move(accept_queue);
  accept_queue.clear();
  queued.clear();
  accept_waiters.wake_all();
  maybe_stop();
}

void EndpointCore::abandon() {
  loop_stopped = true;
  // Nothing runs on this strand any more: only the references are dropped. Handles still held
  // elsewhere keep their connection (and through it the endpoint) until they go.
  auto all = std::move(conns);
  conns.clear();
  by_cid.clear();
  accept_queue.clear();
  flush_waiting.clear();
  peer_sockets.clear();
  for (const auto& c : all) {
    c->removed = true;
    c->peer_socket.reset();
    // Their callers' frames may hold handles of this connection: dropped unfinished, as the
    // context drops every other parked operation, so that neither keeps the other alive.
    auto reads = std::move(c->pending_reads);
    auto writes = std::move(c->pending_writes);
    c->pending_reads.clear();
    c->pending_writes.clear();
  }
}

base::Task<TransportResult<QuicConnection>> EndpointCore::connect(QuicClientConfig cfg,
                                                                  UdpEndpoint remote) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  if (closed || owner_gone || role == EndpointRole::server_only) {
    co_return std::unexpected(
        TransportError(connect_error(QuicConnectError::Reason::endpoint_stopping)));
  }
  UdpEndpoint to = remote;
  if (local.address().is_v6() && remote.address().is_v4()) {
    to = UdpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                     remote.port());
  } else if (local.address().is_v4() && remote.address().is_v6()) {
    to = unmap_v4(remote);
    if (!to.address().is_v4()) {
      co_return std::unexpected(TransportError(connect_error(
          QuicConnectError::Reason::invalid_remote_address, "IPv6 peer on an IPv4 socket")));
    }
  }
  if (to.port() == 0 || to.address().is_unspecified() || to.address().is_multicast()) {
    co_return std::unexpected(TransportError(
        connect_error(QuicConnectError::Reason::invalid_remote_address, addr_text(remote))));
  }
  crypto::tls::TlsSessionOptions opts;
  opts.server_name = config.effective_sni();
  if (!valid_server_name(opts.server_name)) {
    co_return std::unexpected(TransportError(
        connect_error(QuicConnectError::Reason::invalid_server_name, opts.server_name)));
  }
  auto tls = crypto::tls::TlsSession::create(cfg.tls, crypto::tls::TlsCarrier::quic, opts);
  if (!tls) co_return std::unexpected(TransportError(tls.error()));
  QuicCore::Options copts{transport, reset_secret, local, to};
  auto core = QuicCore::create_client(copts, std::move(*tls), now_ts());
  if (!core) co_return std::unexpected(TransportError(core.error()));
  auto shell = adopt(std::move(*core));
  // Dropping this handle (failure, cancellation) closes the half-built connection.
  QuicConnection handle(std::make_shared<ConnRef>(shell));
  flush(*shell);
  while (shell->core->phase() == Phase::handshaking) {
    co_await shell->waiters.wait(strand, WaitKind::phase);
    if (co_await was_cancelled()) {
      co_return std::unexpected(TransportError(locally_closed("connect cancelled")));
    }
  }
  if (shell->core->phase() != Phase::established) {
    co_return std::unexpected(shell->connection_error());
  }
  co_return handle;
}

base::Task<TransportResult<QuicSession>> EndpointCore::connect_session(
    QuicClientConfig cfg, UdpEndpoint remote, protocol::ConnectionPath path) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  auto conn = co_await connect(std::move(cfg), remote);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  // The control stream is opened and its header sent from here, in the turn that confirmed the
  // handshake: the peer's accept waits for that byte, and a trip back to the caller for each
  // step would hold it up.
  auto& shell = conn->ref_->shell;
  auto bi = co_await shell->open_bi(conn->ref_);
  if (!bi) co_return std::unexpected(std::move(bi).error());
  shell->core->stream_set_priority(bi->send.id(), kControlStreamPriority);
  const std::uint8_t header = kControlChannel;
  // A fresh stream has its whole send buffer free: the byte is taken or the stream failed.
  auto written = shell->core->stream_write(bi->send.id(), base::ByteView(&header, 1));
  if (!written) co_return std::unexpected(TransportError(written.error()));
  flush(*shell);
  co_return QuicSession{std::move(*conn), path, std::move(bi->send), std::move(bi->recv)};
}

base::Task<void> EndpointCore::introduce(std::shared_ptr<ConnShell> shell) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  QuicConnection conn(std::make_shared<ConnRef>(shell));
  AcceptItem item;
  const auto deadline = std::chrono::steady_clock::now() + kControlHeaderTimeout;
  auto timed_out = [&] {
    return TransportError::timeout("control stream header from " +
                                   addr_text(shell->core->remote()) + " timed out");
  };
  auto bi = co_await base::with_timeout(conn.accept_bi(), kControlHeaderTimeout);
  if (!bi) {
    item.error = timed_out();
  } else if (!*bi) {
    item.error = std::move(*bi).error();
  } else {
    QuicBiStream stream = std::move(**bi);
    (void)stream.send.set_priority(kControlStreamPriority);
    std::uint8_t header = 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    auto got = co_await base::with_timeout(stream.recv.read_exact({&header, 1}),
                                           std::max(left, std::chrono::nanoseconds(0)));
    if (!got) {
      item.error = timed_out();
    } else if (!*got) {
      item.error = std::move(*got).error();
    } else if (header > static_cast<std::uint8_t>(protocol::ChannelId::BulkData)) {
      // No close reason goes out: the connection is simply dropped with the error.
      item.error = TransportError(protocol::ProtocolError::unknown_channel(header));
    } else if (header != kControlChannel) {
      conn.close(kWrongFirstChannelCode, base::as_bytes(kWrongFirstChannelReason));
      item.error = TransportError::unexpected_message("expected CH-0 control stream header, got " +
                                                      std::to_string(header));
    } else {
      item.session = QuicSession{conn, quic::classify_remote_path(shell->core->remote()),
                                 std::move(stream.send), std::move(stream.recv)};
    }
  }
  if (closed || owner_gone) {
    release_slot(*shell);
    co_return;
  }
  item.shell = shell;
  shell->queued = true;
  accept_queue.push_back(std::move(item));
  accept_waiters.wake(WaitKind::accept);
}

base::Task<TransportResult<std::optional<QuicSession>>> EndpointCore::accept() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  for (;;) {
    if (closed || owner_gone) co_return std::optional<QuicSession>();
    if (!accept_queue.empty()) {
      AcceptItem item = std::move(accept_queue.front());
      accept_queue.pop_front();
      release_slot(*item.shell);
      if (item.session) co_return std::move(item.session);
      co_return std::unexpected(std::move(*item.error));
    }
    co_await accept_waiters.wait(strand, WaitKind::accept);
    if (co_await was_cancelled()) {
      co_return std::unexpected(TransportError::channel_closed("accept cancelled"));
    }
  }
}

}  // namespace quic_detail

using quic_detail::ConnRef;
using quic_detail::ConnShell;
using quic_detail::EndpointCore;

// --- endpoint

struct KeloBeamEndpoint::Owner {
  std::shared_ptr<EndpointCore> core;
  KeloBeamConfig config;
  ~Owner() {
    auto c = core;
    if (c->loop->stopped()) return;
    asio::post(c->strand, [c] { c->release_owner(); });
  }
};

TransportResult<std::pair<KeloBeamEndpoint, MuxUdpHandle>>
KeloBeamEndpoint::bind_dual_mux_on_std_socket(
    StdUdpSocket socket, std::shared_ptr<const crypto::IdentityKeypair> identity,
    KeloBeamConfig config, const asio::any_io_executor& ex) {
  return create(std::move(socket), std::move(identity), std::move(config),
                EndpointRole::client_and_server, ex);
}

TransportResult<std::pair<KeloBeamEndpoint, MuxUdpHandle>> KeloBeamEndpoint::create(
    StdUdpSocket socket, std::shared_ptr<const crypto::IdentityKeypair> identity,
    KeloBeamConfig config, EndpointRole role, const asio::any_io_executor& ex) {
  // Every failure below drops `socket`, which closes it.
  TW_TRY_ASSIGN(auto transport, config.build_transport_config());
  std::optional<QuicServerConfig> server;
  if (role != EndpointRole::client_only) {
    TW_TRY_ASSIGN(auto sc, quic::build_quic_server_config(*identity, transport));
    server = std::move(sc);
  }
  // The default client configuration: built once to fail early; each connect builds its own.
  if (role != EndpointRole::server_only) {
    TW_TRY(quic::build_quic_client_config(*identity, std::nullopt, transport));
  }
  auto& threads =
      asio::use_service<quic_detail::EndpointThreads>(asio::query(ex, asio::execution::context));
  auto loop = threads.next();
  auto strand = asio::make_strand(asio::any_io_executor(loop->context.get_executor()));
  auto adopted = std::move(socket).into_asio(strand);
  if (!adopted) return std::unexpected(TransportError(adopted.error()));
  // The socket belongs to the loop's context, and the handle returned with the endpoint may
  // outlive the endpoint: whoever holds the socket holds the loop, which goes after it.
  struct SocketOnLoop {
    std::shared_ptr<quic_detail::EndpointLoop> loop;
    asio::ip::udp::socket socket;
  };
  auto held = std::make_shared<SocketOnLoop>(SocketOnLoop{loop, std::move(*adopted)});
  auto [mux, handle] =
      MuxUdpSocket::from_inner(std::shared_ptr<asio::ip::udp::socket>(held, &held->socket));
  auto local = mux->local_endpoint();
  if (!local) return std::unexpected(std::move(local).error());
  auto core = std::make_shared<EndpointCore>(strand, mux, *local, config, transport,
                                             std::move(identity), std::move(server), role);
  core->loop = std::move(loop);
  core->start();
  auto owner = std::make_shared<Owner>();
  owner->core = std::move(core);
  owner->config = std::move(config);
  return std::make_pair(KeloBeamEndpoint(std::move(owner)), std::move(handle));
}

TransportResult<UdpEndpoint> KeloBeamEndpoint::local_addr() const {
  return owner_->core->socket->local_endpoint();
}

const KeloBeamConfig& KeloBeamEndpoint::config() const { return owner_->config; }

namespace {

// A fresh client configuration per call: one connection's pin never affects another's.
TransportResult<QuicClientConfig> client_config(const quic_detail::EndpointCore& core,
                                                std::optional<std::string> expected_fp_prefix) {
  return quic::build_quic_client_config(*core.identity, std::move(expected_fp_prefix),
                                        core.transport);
}

}  // namespace

base::Task<TransportResult<QuicConnection>> KeloBeamEndpoint::connect_bare(
    UdpEndpoint remote, std::optional<std::string> expected_fp_prefix) const {
  auto core = owner_->core;
  auto cfg = client_config(*core, std::move(expected_fp_prefix));
  if (!cfg) co_return std::unexpected(std::move(cfg).error());
  co_return co_await quic_detail::on_strand(core->strand, core->connect(std::move(*cfg), remote));
}

base::Task<TransportResult<QuicSession>> KeloBeamEndpoint::connect(
    UdpEndpoint remote, std::optional<std::string> expected_fp_prefix,
    protocol::ConnectionPath path) const {
  auto core = owner_->core;
  auto cfg = client_config(*core, std::move(expected_fp_prefix));
  if (!cfg) co_return std::unexpected(std::move(cfg).error());
  co_return co_await quic_detail::on_strand(core->strand,
                                            core->connect_session(std::move(*cfg), remote, path));
}

base::Task<TransportResult<std::optional<QuicSession>>> KeloBeamEndpoint::accept() const {
  auto core = owner_->core;
  co_return co_await quic_detail::on_strand(core->strand, core->accept());
}

base::Task<std::size_t> KeloBeamEndpoint::waiting_for_accept() const {
  auto core = owner_->core;
  co_return co_await quic_detail::on_strand(
      core->strand, [](std::shared_ptr<EndpointCore> c) -> base::Task<std::size_t> {
        co_return c->accept_queue.size();
      }(core));
}

std::uint64_t KeloBeamEndpoint::pending_receive_bytes() const {
  return owner_->core->pending_pool->used.load(std::memory_order_relaxed);
}

void KeloBeamEndpoint::close(base::ByteView reason) const {
  auto core = owner_->core;
  asio::post(core->strand,
             [core, why = base::Bytes(reason.begin(), reason.end())] { core->close_all(why); });
}

// --- configuration and paths

namespace quic {

TransportResult<QuicClientConfig> build_quic_client_config(
    const crypto::IdentityKeypair& identity, std::optional<std::string> expected_fp_prefix,
    std::shared_ptr<const QuicTransportConfig> transport) {
  auto tls = crypto::tls::build_client_tls_config(identity, std::move(expected_fp_prefix),
                                                  base::as_bytes(kQuicAlpn));
  if (!tls) return std::unexpected(TransportError(tls.error()));
  return QuicClientConfig{std::move(*tls), std::move(transport)};
}

TransportResult<QuicServerConfig> build_quic_server_config(
    const crypto::IdentityKeypair& identity, std::shared_ptr<const QuicTransportConfig> transport) {
  auto tls = crypto::tls::build_server_tls_config(identity, base::as_bytes(kQuicAlpn));
  if (!tls) return std::unexpected(TransportError(tls.error()));
  return QuicServerConfig{std::move(*tls), std::move(transport)};
}

base::Result<StdUdpSocket, std::error_code> bind_udp_socket(const UdpEndpoint& local) {
  const bool v6 = local.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  StdUdpSocket sock(fd, v6);  // closes the descriptor on every failure below
  const int off = 0, on = 1, buffer = 4194304;
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  // Best effort: a smaller buffer or no reuse still makes a working socket.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  size_udp_receive_buffer(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return sock;
}

protocol::ConnectionPath classify_remote_path(const UdpEndpoint& remote) {
  using protocol::ConnectionPath;
  const auto addr = unmap_v4(remote.address());
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    const bool lan = b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
                     (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    return lan ? ConnectionPath::LanDirect : ConnectionPath::DirectUrl;
  }
  return addr.to_v6().is_loopback() ? ConnectionPath::LanDirect : ConnectionPath::Ipv6Direct;
}

void stop_endpoint_threads(asio::execution_context& context) {
  if (asio::has_service<quic_detail::EndpointThreads>(context)) {
    asio::use_service<quic_detail::EndpointThreads>(context).stop_threads();
  }
}

}  // namespace quic

}  // namespace tarnwick::transport
