#include "transport/quic/quic.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "protocol/wire.hpp"
#include "transport/quic/quic_core.hpp"
#include "transport/udp/receive_limits.hpp"

namespace tarnwick::transport {
namespace asio = boost::asio;

namespace quic_detail {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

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
  // Handlers still queued are destroyed here, after every service of the callers' context has
  // shut down: those contexts' own parked work may still post here while they shut down.
  ~EndpointThreads() override {
    shutdown();
    std::array<std::unique_ptr<Loop>, kMaxThreads> loops;
    {
      std::lock_guard lock(mu_);
      loops.swap(loops_);
    }
  }

  asio::any_io_executor next() {
    const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % count_;
    std::lock_guard lock(mu_);
    if (!loops_[i]) loops_[i] = std::make_unique<Loop>();
    return loops_[i]->context.get_executor();
  }

 private:
  static constexpr std::size_t kMaxThreads = 4;
  struct Loop {
    Loop()
        : work(context.get_executor()), thread([this] {
            ::pthread_setname_np(::pthread_self(), "tw-quic");
            context.run();
          }) {}
    void stop() {
      work.reset();
      context.stop();
      if (thread.joinable()) thread.join();
    }
    ~Loop() { stop(); }
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
  };

  // Loops are only ever added until the destructor, so their addresses stay valid unlocked.
  void shutdown() override {
    std::array<Loop*, kMaxThreads> loops{};
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < kMaxThreads; ++i) loops[i] = loops_[i].get();
    }
    for (Loop* l : loops) {
      if (l) l->stop();
    }
  }

  const std::size_t count_;
  std::atomic<std::size_t> turn_{0};
  std::mutex mu_;
  std::array<std::unique_ptr<Loop>, kMaxThreads> loops_;
};

// Packets per write call: one segmented send at 1200 bytes.
constexpr std::size_t kMaxBatchPackets = 48;
// Write calls per flush before the strand is given back to the receive loop.
constexpr int kMaxFlushRounds = 8;
// Received packets after which the receive loop answers, even within one receive call.
constexpr std::size_t kAnswerAfterPackets = 32;
// How often the statistics snapshot is refreshed at most (phase changes always refresh it).
constexpr Timestamp kSnapshotInterval = 5'000'000;
// How long a Retry token is good for: about one handshake attempt.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

enum class WaitKind : std::uint8_t {
  phase,
  open_bi,
  open_uni,
  accept_bi,
  accept_uni,
  accept
};

// Coroutines parked on the strand. A wait is a timer that never expires; waking cancels it.
// Callers re-check their condition after every wake-up.
class Waiters {
 public:
  base::Task<void> wait(const Strand& strand, WaitKind kind, std::int64_t id = 0) {
    asio::steady_timer timer(strand, asio::steady_timer::time_point::max());
    entries_.push_back({kind, id, &timer});
    struct Guard {
      Waiters* w;
      asio::steady_timer* t;
      ~Guard() {
        std::erase_if(w->entries_, [this](const Entry& e) { return e.timer == t; });
      }
    } guard{this, &timer};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void wake(WaitKind kind, std::int64_t id = 0) {
    for (auto& e : entries_) {
      if (e.kind == kind && e.id == id) e.timer->cancel();
    }
  }
  void wake_all() {
    for (auto& e : entries_) e.timer->cancel();
  }

 private:
  struct Entry {
    WaitKind kind;
    std::int64_t id;
    asio::steady_timer* timer;
  };
  std::vector<Entry> entries_;
};

// Runs `op` on `strand` and resumes the caller on its own executor, with cancellation passed
// through. Boost 1.81's co_spawn(..., use_awaitable) leaves its cancellation handler in the
// caller's slot, where it may be destroyed while the spawned coroutine on another thread still
// uses it (a use-after-free under `||` and time-outs); here the shared state outlives both sides.
struct StrandCall {
  asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;                 // strand only
};

struct CancelForwarder {
  Strand strand;
  std::shared_ptr<StrandCall> call;
  void operator()(asio::cancellation_type_t type) {
    asio::dispatch(strand, [call = call, type] {
      if (!call->done) call->signal.emit(type);
    });
  }
};

template <class T>
base::Task<T> on_strand(const Strand& strand, base::Task<T> op) {
  auto call = std::make_shared<StrandCall>();
  auto init = [strand, call](auto handler, base::Task<T> task) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelForwarder>(CancelForwarder{strand, call});
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(
            call->signal.slot(),
            [strand, call, handler = std::move(handler)](std::exception_ptr e, T value) mutable {
              call->done = true;
              auto ex = asio::get_associated_executor(handler);
              asio::post(ex, [handler = std::move(handler), e, value = std::move(value)]() mutable {
                std::move(handler)(e, std::move(value));
              });
              // The spawned coroutine is still unwinding here; its cancellation state lives in
              // `call` until a later strand turn.
              asio::post(strand, [call] {});
            }));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, T)>(
      std::move(init), asio::use_awaitable, std::move(op));
}

base::Task<bool> was_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

QuicConnectionError locally_closed(std::string detail = {}) {
  QuicConnectionError e;
  e.reason = QuicConnectionError::Reason::locally_closed;
  e.detail = std::move(detail);
  return e;
}

QuicConnectError connect_error(QuicConnectError::Reason r, std::string detail = {}) {
  QuicConnectError e;
  e.reason = r;
  e.detail = std::move(detail);
  return e;
}

std::string addr_text(const UdpEndpoint& ep) { return format_socket_addr(unmap_v4(ep)); }

// A server name a client may send: a host name (letters, digits and '-' in labels of 1 to 63
// bytes, no hyphen at either end of a label, at most 253 bytes, one trailing dot allowed) or an
// IP address literal.
bool valid_server_name(std::string_view name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  if (!ec) return true;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (const char ch : name) {
    if (ch == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-';
      if (!ok || (label == 0 && ch == '-') || ++label > 63) return false;
    }
    prev = ch;
  }
  return label > 0 && prev != '-';
}

}  // namespace

class EndpointCore;

struct Snapshot {
  bool established = false;
  bool ended = false;
  std::optional<QuicConnectionError> close_error;
  UdpEndpoint remote;
  std::size_t max_dgram = 0;
  bool peer_dgram = false;
  bool dgram_disabled = false;
  QuicPathStats stats;
};

using ReadResult = TransportResult<std::optional<std::size_t>>;
using WriteResult = TransportResult<void>;

// A stream read or write that the core could not finish at once, parked on the strand until the
// stream's next event. `done` hands the result to the caller's executor; each op is completed
// exactly once, by whichever comes first of its stream's progress, the end of the connection and
// the caller's cancellation.
struct PendingRead {
  std::uint64_t tag = 0;
  std::int64_t id = -1;
  std::span<std::uint8_t> buf;
  std::move_only_function<void(ReadResult)> done;
};
struct PendingWrite {
  std::uint64_t tag = 0;
  std::int64_t id = -1;
  base::ByteView data;
  std::size_t off = 0;
  std::move_only_function<void(WriteResult)> done;
  // The caller's bytes copied for a write that did not wait (`data` views them); the core takes
  // the buffer itself when it fits whole.
  base::Bytes owned;
};

// Writes of one send stream that completed for their caller before reaching the connection: a
// small write then costs the caller no trip to the connection's thread and back. What is in
// flight is bounded; a failure is told to the next write.
struct EagerWrites {
  static constexpr std::size_t kMaxBytes = 256 << 10;
  static constexpr std::size_t kMaxOps = 32;
  std::mutex mu;
  std::size_t bytes = 0;
  std::size_t ops = 0;
  std::optional<TransportError> error;
};

class ConnShell : public std::enable_shared_from_this<ConnShell> {
 public:
  ConnShell(std::shared_ptr<EndpointCore> endpoint, std::unique_ptr<QuicCore> c);

  // --- strand-confined
  std::shared_ptr<EndpointCore> ep;
  std::unique_ptr<QuicCore> core;
  // ngtcp2's expiry, split by distance: pacing gaps of microseconds on `near_timer`, loss,
  // acknowledgement and idle deadlines on `far_timer`. Each keeps its deadline while the other
  // comes and goes, so a paced sender reprograms the kernel timer once per gap instead of three
  // times (arm the gap, fire, arm the loss deadline again).
  struct ExpiryTimer {
    explicit ExpiryTimer(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    Timestamp armed = kNever;
  };
  ExpiryTimer near_timer;
  ExpiryTimer far_timer;
  bool expiry_posted = false;  // an expiry already due is handled by a posted call
  Waiters waiters;
  std::vector<Cid> cids;
  bool flush_pending = false;
  bool removed = false;
  bool incoming = false;  // a server connection (its first-stream check runs on its own)
  bool counted = false;   // holds one of the endpoint's pending-incoming slots
  bool proven = false;    // admitted with a valid Retry token (else from the unvalidated room)
  Timestamp admitted_at = 0;
  asio::ip::address source;  // whose share of the proven room the slot counts against
  bool queued = false;    // its accept item is in the queue (the item then holds the slot)
  bool was_established = false;
  std::uint64_t touch_gen = 0;
  Timestamp last_snapshot = 0;
  std::uint64_t staged_drops = 0;
  std::uint64_t lost_stream_packets = 0;

  // --- fixed once established (published through the strand before any handle exists)
  bool client = false;
  std::vector<base::Bytes> peer_certs;
  std::optional<crypto::tls::Ed25519Key> peer_key;

  // --- any thread
  mutable std::mutex mu;
  Snapshot snap;
  std::deque<base::SharedBytes> staging;
  std::uint64_t staging_bytes = 0;
  bool kick_pending = false;
  // Set by close() before the close reaches the strand: the snapshot only learns of it after
  // the close packet has left, and a sender must not succeed once the peer may have seen it.
  bool close_requested = false;
  std::uint64_t staging_drops = 0;  // datagrams shed before reaching the strand
  // Received datagrams wait here, outside the strand, so that readers take them without a hop.
  std::deque<base::SharedBytes> rx_dgrams;
  std::uint64_t rx_dgram_bytes = 0;
  std::uint64_t rx_dgram_drops = 0;  // shed from a full queue nobody read
  base::Notify rx_notify;

  const Strand& strand() const;
  void rearm();
  void refresh_snapshot(Timestamp now, bool force);
  void drain_staging();
  void take_datagrams();
  TransportError connection_error() const {
    return TransportError(core->close_error().value_or(locally_closed()));
  }

  // Operations, each run on the strand.
  base::Task<TransportResult<QuicBiStream>> open_bi(std::shared_ptr<ConnRef> ref);
  base::Task<TransportResult<QuicSendStream>> open_uni(std::shared_ptr<ConnRef> ref);
  base::Task<TransportResult<QuicBiStream>> accept_bi(std::shared_ptr<ConnRef> ref);
  base::Task<TransportResult<QuicRecvStream>> accept_uni(std::shared_ptr<ConnRef> ref);
  base::Task<QuicConnectionError> closed();
  void schedule_flush();

  // Stream reads and writes run as plain strand calls rather than coroutines spawned there: a
  // message then costs one trip to the strand and one back to the caller, and data that arrives
  // for a parked reader completes it in the turn that received it.
  std::vector<PendingRead> pending_reads;
  std::vector<PendingWrite> pending_writes;
  // Finishing or releasing a stream whose writes are still parked waits for them: the end must
  // follow the bytes.
  struct AfterWrites {
    std::int64_t id = -1;
    bool finish = false;
    bool release = false;
  };
  std::vector<AfterWrites> after_writes;
  bool writes_parked(std::int64_t id) const;
  // Finishes or releases stream `id` now, or once its parked writes are done.
  void end_send(std::int64_t id, bool release);
  void run_after_writes();
  std::atomic<std::uint64_t> next_op_tag{1};  // any thread: tags are drawn by the callers
  void start_read(PendingRead op);
  void start_write(PendingWrite op);
  // Retries the parked ops of stream `id` (of every stream when negative).
  void serve_pending(std::int64_t id);
  void cancel_pending(std::uint64_t tag);
  // What is still parked once the connection is gone fails with its close.
  void fail_pending();
  // Complete `op` when the core can; false when it must wait. A write buffers what fits and
  // sets `wrote` when it buffered anything.
  bool try_read(PendingRead& op);
  bool write_some(PendingWrite& op, bool& wrote);
};

struct ConnRef {
  explicit ConnRef(std::shared_ptr<ConnShell> s) : shell(std::move(s)) {}
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
  ~ConnRef();
  std::shared_ptr<ConnShell> shell;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  struct AcceptItem {
    std::optional<QuicSession> session;
    std::optional<TransportError> error;
    std::shared_ptr<ConnShell> shell;
  };

  EndpointCore(Strand s, std::shared_ptr<MuxUdpSocket> sock, UdpEndpoint local_addr,
               KeloBeamConfig cfg, std::shared_ptr<const QuicTransportConfig> tc,
               std::shared_ptr<const crypto::IdentityKeypair> id,
               std::optional<QuicServerConfig> server_cfg, EndpointRole r)
      : strand(std::move(s)),
        socket(std::move(sock)),
        local(local_addr),
        config(std::move(cfg)),
        transport(std::move(tc)),
        identity(std::move(id)),
        server(std::move(server_cfg)),
        role(r) {
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
    gnutls_rnd(GNUTLS_RND_KEY, token_secret.data(), token_secret.size());
    tx.buf.reserve((kMaxBatchPackets + 8) * NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  }

  Strand strand;
  std::shared_ptr<MuxUdpSocket> socket;
  UdpEndpoint local;
  KeloBeamConfig config;
  std::shared_ptr<const QuicTransportConfig> transport;
  std::shared_ptr<const crypto::IdentityKeypair> identity;
  std::optional<QuicServerConfig> server;
  EndpointRole role;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // Retry tokens
  // Proven slots by source address (unvalidated ones are not counted: their source may be
  // spoofed).
  std::map<asio::ip::address, std::size_t> pending_by_source;
  // Budget of handshakes from unproven addresses: kUnvalidatedBurst, refilled over time.
  double unvalidated_budget = kUnvalidatedBurst;
  // Stateless answers (Retry, refusal, Version Negotiation) each source may get.
  SourceBudget answer_budget{kStatelessAnswersPerSecond, kStatelessAnswerBurst};
  Timestamp budget_at = 0;

  std::unordered_map<Cid, std::shared_ptr<ConnShell>, CidHash> by_cid;
  std::unordered_set<std::shared_ptr<ConnShell>> conns;
  std::deque<AcceptItem> accept_queue;
  std::size_t pending_incoming = 0;     // proven slots
  std::size_t pending_unvalidated = 0;  // slots of the unvalidated room
  Waiters accept_waiters;
  bool closed = false;
  bool owner_gone = false;
  bool loop_stopped = false;
  asio::cancellation_signal loop_cancel;
  std::uint64_t touch_gen = 0;

  TxBatch tx;
  TxBatch held;  // packets the socket would not take yet
  std::size_t held_from = 0;
  bool tx_blocked = false;
  std::vector<std::weak_ptr<ConnShell>> flush_waiting;

  void start();
  base::Task<void> receive_loop();
  void on_datagram(const UdpEndpoint& from, base::ByteView data, Timestamp now,
                   std::vector<std::shared_ptr<ConnShell>>& touched);
  void send_version_negotiation(const UdpEndpoint& from, const ngtcp2_version_cid& vc);
  std::shared_ptr<ConnShell> adopt(std::unique_ptr<QuicCore> core);
  void flush(ConnShell& c);
  void after(ConnShell& c);
  void on_timer(ConnShell& c);
  void remove(ConnShell& c);
  void release_slot(ConnShell& c) {
    if (!c.counted) return;
    c.counted = false;
    if (!c.proven) {
      --pending_unvalidated;
      return;
    }
    --pending_incoming;
    auto it = pending_by_source.find(c.source);
    if (it != pending_by_source.end() && --it->second == 0) pending_by_source.erase(it);
  }
  std::size_t proven_from(const asio::ip::address& source) const {
    auto it = pending_by_source.find(source);
    return it == pending_by_source.end() ? 0 : it->second;
  }
  bool make_room_for(const asio::ip::address& source);
  // A CONNECTION_CLOSE in an Initial packet, without any state kept.
  void send_refusal(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd, std::uint64_t code);
  bool needs_address_validation(Timestamp now);
  // Spends one of the source's stateless answers; false when it has none left.
  bool may_answer(const UdpEndpoint& from, Timestamp now);
  void send_retry(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd, Timestamp now);
  void hold(const TxBatch& batch, std::size_t from);
  base::Task<void> drain_held();
  void maybe_stop();
  void close_all(base::Bytes reason);
  void release_owner();
  void abandon();

  base::Task<TransportResult<QuicConnection>> connect(QuicClientConfig cfg, UdpEndpoint remote);
  base::Task<TransportResult<QuicSession>> connect_session(QuicClientConfig cfg, UdpEndpoint remote,
                                                           protocol::ConnectionPath path);
  base::Task<void> introduce(std::shared_ptr<ConnShell> shell);
  base::Task<TransportResult<std::optional<QuicSession>>> accept();
};

// --- ConnShell

ConnShell::ConnShell(std::shared_ptr<EndpointCore> endpoint, std::unique_ptr<QuicCore> c)
    : ep(std::move(endpoint)), core(std::move(c)),
      near_timer(ep->strand),
      far_timer(ep->strand) {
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
  if (!s) return;
  asio::post(s->strand(), [s] {
    if (s->removed) return;
    s->core->close(0, {});
    s->ep->flush(*s);
  });
}

// --- stream operations

base::Task<TransportResult<QuicBiStream>> ConnShell::open_bi(std::shared_ptr<ConnRef> ref) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  for (;;) {
    auto id = core->open_stream(true);
    if (id) {
      schedule_flush();
      co_return QuicBiStream{QuicSendStream(ref, *id), QuicRecvStream(ref, *id)};
    }
    if (id.error() != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(connection_error());
    co_await waiters.wait(strand(), WaitKind::open_bi);
    if (co_await was_cancelled()) co_return std::unexpected(TransportError(locally_closed()));
  }
}

base::Task<TransportResult<QuicSendStream>> ConnShell::open_uni(std::shared_ptr<ConnRef> ref) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  for (;;) {
    auto id = core->open_stream(false);
    if (id) {
      schedule_flush();
      co_return QuicSendStream(ref, *id);
    }
    if (id.error() != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(connection_error());
    co_await waiters.wait(strand(), WaitKind::open_uni);
    if (co_await was_cancelled()) co_return std::unexpected(TransportError(locally_closed()));
  }
}

base::Task<TransportResult<QuicBiStream>> ConnShell::accept_bi(std::shared_ptr<ConnRef> ref) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  for (;;) {
    if (auto id = core->pop_incoming(true)) {
      co_return QuicBiStream{QuicSendStream(ref, *id), QuicRecvStream(ref, *id)};
    }
    if (core->phase() != Phase::established) co_return std::unexpected(connection_error());
    co_await waiters.wait(strand(), WaitKind::accept_bi);
    if (co_await was_cancelled()) co_return std::unexpected(TransportError(locally_closed()));
  }
}

base::Task<TransportResult<QuicRecvStream>> ConnShell::accept_uni(std::shared_ptr<ConnRef> ref) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  for (;;) {
    if (auto id = core->pop_incoming(false)) co_return QuicRecvStream(ref, *id);
    if (core->phase() != Phase::established) co_return std::unexpected(connection_error());
    co_await waiters.wait(strand(), WaitKind::accept_uni);
    if (co_await was_cancelled()) co_return std::unexpected(TransportError(locally_closed()));
  }
}

base::Task<QuicConnectionError> ConnShell::closed() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  while (core->phase() == Phase::handshaking || core->phase() == Phase::established) {
    co_await waiters.wait(strand(), WaitKind::phase);
    if (co_await was_cancelled()) break;
  }
  co_return core->close_error().value_or(locally_closed());
}

bool ConnShell::try_read(PendingRead& op) {
  if (op.buf.empty()) {
    op.done(std::optional<std::size_t>(0));
    return true;
  }
  StreamReadOutcome r = core->stream_read(op.id, op.buf);
  if (r.error) {
    op.done(std::unexpected(TransportError(std::move(*r.error))));
    return true;
  }
  if (r.n > 0) {
    // Consumed bytes become flow-control credit for the peer; the reader need not wait for it.
    schedule_flush();
    op.done(std::optional<std::size_t>(r.n));
    return true;
  }
  if (r.fin) {
    op.done(std::optional<std::size_t>());
    return true;
  }
  return false;
}

bool ConnShell::write_some(PendingWrite& op, bool& wrote) {
  if (op.off == 0 && !op.owned.empty()) {
    auto taken = core->stream_take(op.id, op.owned);
    if (!taken) {
      op.done(std::unexpected(TransportError(taken.error())));
      return true;
    }
    if (*taken) {
      wrote = true;
      op.done(WriteResult{});
      return true;
    }
  }
  while (op.off < op.data.size()) {
    auto n = core->stream_write(op.id, op.data.subspan(op.off));
    if (!n) {
      op.done(std::unexpected(TransportError(n.error())));
      return true;
    }
    // Back-pressure: the stream holds its limit of unacknowledged bytes.
    if (*n == 0) return false;
    op.off += *n;
    wrote = true;
  }
  op.done(WriteResult{});
  return true;
}

void ConnShell::start_read(PendingRead op) {
  if (!try_read(op)) pending_reads.push_back(std::move(op));
}

void ConnShell::start_write(PendingWrite op) {
  bool wrote = false;
  // A stream's writes keep their order without a check here: a write parks only when its stream
  // has no room left, so a later one finds none either, and room is handed out in list order.
  if (!write_some(op, wrote)) pending_writes.push_back(std::move(op));
  // Sent from this turn: a posted flush would wait behind whatever the strand has queued.
  if (wrote) ep->flush(*this);
}

void ConnShell::serve_pending(std::int64_t id) {
  // Nothing here runs a caller's code (completions are posted) or flushes in place, so the
  // lists cannot change under the loops.
  std::erase_if(pending_reads,
                [&](PendingRead& op) { return (id < 0 || op.id == id) && try_read(op); });
  bool wrote = false;
  std::erase_if(pending_writes, [&](PendingWrite& op) {
    return (id < 0 || op.id == id) && write_some(op, wrote);
  });
  run_after_writes();
  if (wrote) schedule_flush();
}

bool ConnShell::writes_parked(std::int64_t id) const {
  return std::any_of(pending_writes.begin(), pending_writes.end(),
                     [id](const PendingWrite& op) { return op.id == id; });
}

void ConnShell::end_send(std::int64_t id, bool release) {
  if (!writes_parked(id)) {
    if (release) {
      core->release_send(id);
    } else {
      (void)core->stream_finish(id);
    }
    return;
  }
  auto it = std::find_if(after_writes.begin(), after_writes.end(),
                         [id](const AfterWrites& a) { return a.id == id; });
  if (it == after_writes.end()) it = after_writes.insert(after_writes.end(), AfterWrites{id});
  (release ? it->release : it->finish) = true;
}

void ConnShell::run_after_writes() {
  if (after_writes.empty()) return;
  std::vector<AfterWrites> ready;
  std::erase_if(after_writes, [&](const AfterWrites& a) {
    if (writes_parked(a.id)) return false;
    ready.push_back(a);
    return true;
  });
  for (const auto& a : ready) {
    if (a.finish) (void)core->stream_finish(a.id);
    if (a.release) core->release_send(a.id);
  }
}

namespace {

// A parked read or write that ends without its data: the connection's `why`.
TransportError read_lost(QuicConnectionError why) {
  QuicReadError e;
  e.reason = QuicReadError::Reason::connection_lost;
  e.connection = std::move(why);
  return TransportError(std::move(e));
}
TransportError write_lost(QuicConnectionError why) {
  QuicWriteError e;
  e.reason = QuicWriteError::Reason::connection_lost;
  e.connection = std::move(why);
  return TransportError(std::move(e));
}

}  // namespace

void ConnShell::fail_pending() {
  auto reads = std::move(pending_reads);
  auto writes = std::move(pending_writes);
  pending_reads.clear();
  pending_writes.clear();
  for (auto& op : reads) {
    op.done(std::unexpected(read_lost(core->close_error().value_or(locally_closed()))));
  }
  for (auto& op : writes) {
    op.done(std::unexpected(write_lost(core->close_error().value_or(locally_closed()))));
  }
  run_after_writes();
}

void ConnShell::cancel_pending(std::uint64_t tag) {
  // Taken off its list before it completes: a tag is in one list at most.
  const auto take = [tag](auto& ops) -> decltype(ops.front().done) {
    auto it = std::find_if(ops.begin(), ops.end(), [&](const auto& op) { return op.tag == tag; });
    if (it == ops.end()) return {};
    auto done = std::move(it->done);
    ops.erase(it);
    return done;
  };
  if (auto done = take(pending_reads)) {
    done(std::unexpected(read_lost(locally_closed("read cancelled"))));
  } else if (auto done = take(pending_writes)) {
    done(std::unexpected(write_lost(locally_closed("write cancelled"))));
    run_after_writes();
  }
}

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
    std::size_t unanswered = 0;
    ++touch_gen;
    for (std::size_t i = 0; i < batch->count; ++i) {
      const RecvBatch::Entry& e = batch->entries[i];
      const std::uint8_t* p = batch->slot(i).data();
      const std::size_t seg = e.segment_size && e.segment_size < e.len ? e.segment_size : e.len;
      const Timestamp now = now_ts();
      for (std::size_t off = 0; off < e.len; off += seg) {
        on_datagram(e.from, base::ByteView(p + off, std::min(seg, e.len - off)), now, touched);
        ++unanswered;
      }
      // Answer (ACKs, flow credit) once a good part of a sender's burst is in, and at the end of
      // the receive call: one ACK per small offloaded batch would cost a packet each way for
      // every few data packets, while a late ACK stalls a sender that waits for window.
      if (unanswered >= kAnswerAfterPackets || i + 1 == batch->count) {
        for (auto& c : touched) flush(*c);
        touched.clear();
        ++touch_gen;
        unanswered = 0;
      }
    }
    // A receive that finds packets waiting completes without suspending: give the strand to the
    // timers, flushes and stream operations queued behind this batch, or a flood starves them.
    co_await asio::post(strand, asio::use_awaitable);
  }
  loop_stopped = true;
  teardown.finished = true;
}

bool EndpointCore::may_answer(const UdpEndpoint& from, Timestamp now) {
  return answer_budget.take(from.address(), now);
}

bool EndpointCore::needs_address_validation(Timestamp now) {
  if (budget_at != 0 && now > budget_at) {
    const double refill = static_cast<double>(now - budget_at) / NGTCP2_SECONDS *
                          static_cast<double>(kUnvalidatedPerSecond);
    unvalidated_budget =
        std::min(unvalidated_budget + refill, static_cast<double>(kUnvalidatedBurst));
  }
  budget_at = now;
  return pending_unvalidated >= kRetryThreshold || unvalidated_budget < 1;
}

// The proven room is full. Connections of a proven address compete by source: the source holding
// the most slots gives up its oldest connection that is not yet waiting in the accept queue, as
// long as it would still hold more than `source` does then. So clients that stall after proving
// their addresses keep a newcomer out only by holding fewer slots each than it needs (one), while
// many clients behind one address still share the room with everyone else.
bool EndpointCore::make_room_for(const asio::ip::address& source) {
  const std::size_t mine = proven_from(source);
  ConnShell* victim = nullptr;
  std::size_t victim_count = 0;
  for (const auto& c : conns) {
    if (!c->counted || !c->proven || c->queued || c->removed) continue;
    const std::size_t n = proven_from(c->source);
    if (n <= mine + 1) continue;
    if (!victim || n > victim_count ||
        (n == victim_count && c->admitted_at < victim->admitted_at)) {
      victim = c.get();
      victim_count = n;
    }
  }
  if (!victim) return false;
  auto keep = victim->shared_from_this();
  release_slot(*victim);
  // Told, so that it does not wait out its time-out; then forgotten at once, so that evictions
  // cannot pile up connections in their closing periods.
  victim->core->close(kEndpointBusyCode, base::as_bytes(kEndpointBusyReason));
  flush(*victim);
  remove(*victim);
  return true;
}

void EndpointCore::send_refusal(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd,
                                std::uint64_t code) {
  TxBatch refusal;
  refusal.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      refusal.buf.data(), refusal.buf.size(), hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n <= 0) return;
  refusal.packets.push_back({from, 0, static_cast<std::size_t>(n)});
  socket->try_send(refusal, 0);
}

void EndpointCore::send_retry(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd, Timestamp now) {
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const Cid retry_scid = Cid::random(kCidLength);
  const ngtcp2_cid scid = retry_scid.to_ngtcp2();
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version, from.data(),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now);
  if (tokenlen < 0) return;
  TxBatch retry;
  retry.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(retry.buf.data(), retry.buf.size(), hd.version, &hd.scid, &scid,
                                &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  retry.packets.push_back({from, 0, static_cast<std::size_t>(n)});
  socket->try_send(retry, 0);
}

void EndpointCore::send_version_negotiation(const UdpEndpoint& from, const ngtcp2_version_cid& vc) {
  TxBatch vn;
  vn.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      vn.buf.data(), vn.buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions,
      std::size(versions));
  if (n <= 0) return;
  vn.packets.push_back({from, 0, static_cast<std::size_t>(n)});
  socket->try_send(vn, 0);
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
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
            hd.version, from.data(), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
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
    if (auto c = w.lock()) flush(*c);
  }
}

void EndpointCore::flush(ConnShell& c) {
  auto keep = c.shared_from_this();
  if (c.removed) return;
  if (tx_blocked) {
    flush_waiting.push_back(keep);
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
        flush_waiting.push_back(keep);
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
  for (const auto& c : all) {
    c->removed = true;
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

// --- QuicConnection

bool QuicConnection::is_client() const { return ref_->shell->client; }

asio::any_io_executor QuicConnection::executor() const { return ref_->shell->strand(); }
asio::any_io_executor QuicSendStream::executor() const { return ref_->shell->strand(); }
asio::any_io_executor QuicRecvStream::executor() const { return ref_->shell->strand(); }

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

void QuicConnection::close(std::uint64_t code, base::ByteView reason) const {
  auto s = ref_->shell;
  {
    std::lock_guard lock(s->mu);
    s->close_requested = true;
  }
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

// --- streams

namespace {

TransportError closed_stream_error() {
  QuicWriteError e;
  e.reason = QuicWriteError::Reason::closed_stream;
  return TransportError(std::move(e));
}

bool connection_ended(const ConnShell& s) {
  std::lock_guard lock(s.mu);
  return s.snap.ended;
}

// A closing connection takes no write that would succeed before reaching it.
bool closing_or_ended(const ConnShell& s) {
  std::lock_guard lock(s.mu);
  return s.snap.ended || s.close_requested;
}

// Stops a parked stream operation when its caller is cancelled. Only a terminal cancellation
// counts, as for the coroutines the connection runs on its strand.
struct CancelPending {
  std::shared_ptr<ConnShell> shell;
  std::uint64_t tag;
  void operator()(asio::cancellation_type_t type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    asio::post(shell->strand(), [s = shell, tag = tag] { s->cancel_pending(tag); });
  }
};

// Hands a result to `handler` on the handler's own executor, which counts as busy meanwhile.
template <class R, class Handler>
std::move_only_function<void(R)> completion_of(Handler handler) {
  std::optional<asio::any_io_executor> work(asio::prefer(
      asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked));
  return [handler = std::move(handler), work = std::move(work)](R r) mutable {
    asio::post(*work, [handler = std::move(handler), r = std::move(r)]() mutable {
      std::move(handler)(std::move(r));
    });
    work.reset();
  };
}

// Starts a stream operation on the connection's strand; `start` gets the completion.
template <class R, class Start>
base::Task<R> stream_call(const std::shared_ptr<ConnShell>& s, Start start) {
  const std::uint64_t tag = s->next_op_tag.fetch_add(1, std::memory_order_relaxed);
  auto init = [&s, tag, &start](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelPending>(CancelPending{s, tag});
    asio::post(s->strand(), [s, tag, start = std::move(start),
                             done = completion_of<R>(std::move(handler))]() mutable {
      start(*s, tag, std::move(done));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      std::move(init), asio::use_awaitable);
}

// Runs `op` on the connection from its strand (unless the connection is gone), then flushes what
// the core has to send when `flush` is set; post_to_core hands `op` the core alone.
template <class Op>
void post_to_shell(const std::shared_ptr<ConnShell>& s, Op op, bool flush = true) {
  asio::post(s->strand(), [s, op = std::move(op), flush]() mutable {
    if (s->removed) return;
    op(*s);
    if (flush) s->schedule_flush();
  });
}
template <class Op>
void post_to_core(const std::shared_ptr<ConnShell>& s, Op op, bool flush = true) {
  post_to_shell(s, [op = std::move(op)](ConnShell& shell) mutable { op(*shell.core); }, flush);
}

}  // namespace

QuicSendStream& QuicSendStream::operator=(QuicSendStream&& o) noexcept {
  if (this != &o) {
    release();
    ref_ = std::move(o.ref_);
    id_ = o.id_;
    ended_ = o.ended_;
    reset_ = o.reset_;
    eager_ = std::move(o.eager_);
  }
  return *this;
}

QuicSendStream::~QuicSendStream() { release(); }

// Finishing and releasing run on the connection itself (`ConnShell::end_send`): writes that did
// not wait may still be parked there, and the stream's end must follow them.
void QuicSendStream::release() {
  if (!ref_) return;
  post_to_shell(ref_->shell, [id = id_](ConnShell& s) { s.end_send(id, true); });
  ref_.reset();
}

TransportResult<void> QuicSendStream::set_priority(std::int32_t priority) {
  if (!ref_ || connection_ended(*ref_->shell)) return std::unexpected(closed_stream_error());
  post_to_core(
      ref_->shell, [id = id_, priority](auto& core) { core.stream_set_priority(id, priority); },
      false);
  return {};
}

base::Task<TransportResult<void>> QuicSendStream::write_all(base::ByteView data) {
  if (!ref_ || ended_) co_return std::unexpected(closed_stream_error());
  if (data.empty()) co_return TransportResult<void>{};
  if (!eager_) eager_ = std::make_shared<quic_detail::EagerWrites>();
  {
    std::unique_lock lock(eager_->mu);
    if (eager_->error) co_return std::unexpected(*eager_->error);
    // A write that fits what may be in flight completes here; a larger one, or one behind a
    // full allowance, waits for the connection as before (and so for the eager ones ahead).
    if (eager_->bytes + data.size() <= quic_detail::EagerWrites::kMaxBytes &&
        eager_->ops < quic_detail::EagerWrites::kMaxOps && !closing_or_ended(*ref_->shell)) {
      const bool alone = eager_->ops == 0;
      eager_->bytes += data.size();
      ++eager_->ops;
      lock.unlock();
      quic_detail::PendingWrite op;
      op.id = id_;
      op.owned.assign(data.begin(), data.end());
      op.data = base::ByteView(op.owned.data(), op.owned.size());
      op.done = [eager = eager_, n = data.size()](quic_detail::WriteResult r) {
        std::lock_guard lock(eager->mu);
        eager->bytes -= n;
        --eager->ops;
        if (!r && !eager->error) eager->error = std::move(r.error());
      };
      const auto& s = ref_->shell;
      auto hand_over = [s, op = std::move(op)]() mutable {
        if (s->removed) {
          op.done(std::unexpected(quic_detail::write_lost(
              s->core->close_error().value_or(quic_detail::locally_closed()))));
          return;
        }
        s->start_write(std::move(op));
      };
      // A writer on the connection's own strand (a handshake) sends at once: posted, its bytes
      // would wait until it yields, behind whatever it computes next. Not while an earlier write
      // of the stream may still be queued there: it must go first.
      if (alone && s->strand().running_in_this_thread()) {
        hand_over();
      } else {
        asio::post(s->strand(), std::move(hand_over));
      }
      co_return TransportResult<void>{};
    }
  }
  co_return co_await stream_call<quic_detail::WriteResult>(
      ref_->shell, [id = id_, data](ConnShell& s, std::uint64_t tag, auto done) {
        s.start_write(quic_detail::PendingWrite{tag, id, data, 0, std::move(done), {}});
      });
}

TransportResult<void> QuicSendStream::finish() {
  if (!ref_ || ended_ || connection_ended(*ref_->shell)) {
    return std::unexpected(closed_stream_error());
  }
  ended_ = true;
  post_to_shell(ref_->shell, [id = id_](ConnShell& s) { s.end_send(id, false); });
  return {};
}

TransportResult<void> QuicSendStream::reset(std::uint64_t code) {
  if (!ref_ || reset_) return std::unexpected(closed_stream_error());
  ended_ = true;
  reset_ = true;
  post_to_shell(ref_->shell, [id = id_, code](ConnShell& s) {
    s.core->stream_reset(id, code);
    // Writes still parked for the stream now fail instead of waiting for room.
    s.serve_pending(id);
  });
  return {};
}

QuicRecvStream& QuicRecvStream::operator=(QuicRecvStream&& o) noexcept {
  if (this != &o) {
    release();
    ref_ = std::move(o.ref_);
    id_ = o.id_;
    ended_ = o.ended_;
  }
  return *this;
}

QuicRecvStream::~QuicRecvStream() { release(); }

void QuicRecvStream::release() {
  if (!ref_) return;
  post_to_core(ref_->shell, [id = id_](auto& core) { core.release_recv(id); });
  ref_.reset();
}

base::Task<TransportResult<std::optional<std::size_t>>> QuicRecvStream::read(
    std::span<std::uint8_t> buf) {
  if (!ref_) {
    QuicReadError e;
    e.reason = QuicReadError::Reason::closed_stream;
    co_return std::unexpected(TransportError(std::move(e)));
  }
  auto r = co_await stream_call<quic_detail::ReadResult>(
      ref_->shell, [id = id_, buf](ConnShell& s, std::uint64_t tag, auto done) {
        s.start_read(quic_detail::PendingRead{tag, id, buf, std::move(done)});
      });
  if (r && !*r) ended_ = true;
  co_return r;
}

base::Task<TransportResult<void>> QuicRecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await read(buf.subspan(got));
    if (!r) {
      QuicReadExactError e;
      e.reason = QuicReadExactError::Reason::read;
      e.bytes_read = got;
      if (const QuicReadError* re = r.error().quic_read_error()) e.read = *re;
      co_return std::unexpected(TransportError(std::move(e)));
    }
    if (!*r) {
      QuicReadExactError e;
      e.reason = QuicReadExactError::Reason::finished_early;
      e.bytes_read = got;
      co_return std::unexpected(TransportError(std::move(e)));
    }
    got += **r;
  }
  co_return TransportResult<void>{};
}

TransportResult<void> QuicRecvStream::stop(std::uint64_t code) {
  if (!ref_ || ended_) {
    QuicReadError e;
    e.reason = QuicReadError::Reason::closed_stream;
    return std::unexpected(TransportError(std::move(e)));
  }
  ended_ = true;
  post_to_core(ref_->shell, [id = id_, code](auto& core) { core.stream_stop(id, code); });
  return {};
}

// --- endpoint

struct KeloBeamEndpoint::Owner {
  std::shared_ptr<EndpointCore> core;
  KeloBeamConfig config;
  ~Owner() {
    auto c = core;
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
  auto strand = asio::make_strand(threads.next());
  auto wrapped = MuxUdpSocket::wrap_std(std::move(socket), strand);
  if (!wrapped) return std::unexpected(TransportError(wrapped.error()));
  auto [mux, handle] = std::move(*wrapped);
  auto local = mux->local_endpoint();
  if (!local) return std::unexpected(std::move(local).error());
  auto core = std::make_shared<EndpointCore>(strand, mux, *local, config, transport,
                                             std::move(identity), std::move(server), role);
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

}  // namespace quic

}  // namespace tarnwick::transport
