#pragma once
// What the QUIC units share inside this library, and nothing outside it includes: a connection's
// shell on its endpoint's strand (quic_connection.cpp, its stream operations in quic_streams.cpp),
// the endpoint's core (quic_endpoint.cpp, its Retry and address validation in
// quic_validation.cpp), and the helpers they use.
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "protocol/wire.hpp"
#include "transport/quic/quic.hpp"
#include "transport/quic/quic_core.hpp"
#include "transport/udp/receive_limits.hpp"

namespace tarnwick::transport::quic_detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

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

enum class WaitKind : std::uint8_t { phase, open_bi, open_uni, accept_bi, accept_uni, accept };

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

// One thread of the endpoints and the context it runs. Its endpoints and their connections hold
// it: their timers and sockets belong to its context, and a program may keep a connection after
// the context that made it (an engine's) is gone.
struct EndpointLoop : std::enable_shared_from_this<EndpointLoop> {
  // An io_context whose queued handlers can be destroyed while the object stays.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    void drop_queued() { boost::asio::execution_context::shutdown(); }
  };

  // Lets what holds only an executor of the context find the loop (loop_of).
  struct Hold : boost::asio::execution_context::service {
    using key_type = Hold;
    static inline boost::asio::execution_context::id id;
    explicit Hold(boost::asio::execution_context& owner) : service(owner) {}
    void shutdown() override {}
    EndpointLoop* loop = nullptr;
  };

  EndpointLoop()
      : work(context.get_executor()), thread([this] {
          ::pthread_setname_np(::pthread_self(), "tw-quic");
          context.run();
        }) {
    boost::asio::use_service<Hold>(context).loop = this;
  }
  EndpointLoop(const EndpointLoop&) = delete;
  EndpointLoop& operator=(const EndpointLoop&) = delete;
  ~EndpointLoop() { stop(); }

  void stop() {
    work.reset();
    context.stop();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Once stopped nothing runs here any more: what is posted after that would only wait, holding
  // its connection (and so this loop) for ever.
  bool stopped() const { return context.stopped(); }

  Context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

// The loop whose context `strand` runs on, held; null for another context or a loop on its way
// out.
inline std::shared_ptr<EndpointLoop> loop_of(const Strand& strand) {
  auto& ctx = asio::query(strand, asio::execution::context);
  if (!asio::has_service<EndpointLoop::Hold>(ctx)) return nullptr;
  return asio::use_service<EndpointLoop::Hold>(ctx).loop->weak_from_this().lock();
}

// Runs `op` on `strand` and resumes the caller on its own executor, with cancellation passed
// through. Boost 1.81's co_spawn(..., use_awaitable) leaves its cancellation handler in the
// caller's slot, where it may be destroyed while the spawned coroutine on another thread still
// uses it (a use-after-free under `||` and time-outs); here the shared state outlives both sides.
// The forwarder stays in the caller's slot as long as the caller's frame, which may be after the
// connection and its endpoint are gone: it holds the loop, whose context the strand belongs to,
// and lets go of the strand first.
struct StrandCall {
  std::shared_ptr<EndpointLoop> loop;
  Strand strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;                 // strand only
};

struct CancelForwarder {
  std::shared_ptr<StrandCall> call;
  void operator()(asio::cancellation_type_t type) {
    asio::dispatch(call->strand, [call = call, type] {
      if (!call->done) call->signal.emit(type);
    });
  }
};

template <class T>
base::Task<T> on_strand(const Strand& strand, base::Task<T> op) {
  auto call = std::make_shared<StrandCall>(loop_of(strand), strand);
  auto init = [strand, call](auto handler, base::Task<T> task) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelForwarder>(CancelForwarder{call});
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

inline base::Task<bool> was_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

inline QuicConnectionError locally_closed(std::string detail = {}) {
  QuicConnectionError e;
  e.reason = QuicConnectionError::Reason::locally_closed;
  e.detail = std::move(detail);
  return e;
}

inline QuicConnectError connect_error(QuicConnectError::Reason r, std::string detail = {}) {
  QuicConnectError e;
  e.reason = r;
  e.detail = std::move(detail);
  return e;
}

inline std::string addr_text(const UdpEndpoint& ep) { return format_socket_addr(unmap_v4(ep)); }

// A server name a client may send: a host name (letters, digits and '-' in labels of 1 to 63
// bytes, no hyphen at either end of a label, at most 253 bytes, one trailing dot allowed) or an
// IP address literal.
inline bool valid_server_name(std::string_view name) {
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

class EndpointCore;

// A socket of the endpoint's port connected to the peer of established connections (see
// open_peer_udp_std), read by a loop of its own on the endpoint's strand: that peer's packets
// then wait in a queue of their own, not behind a flood that fills the shared socket's.
struct PeerSocket {
  std::shared_ptr<MuxUdpSocket> socket;
  UdpEndpoint remote;
  std::size_t users = 0;  // connections whose path it is
  bool stopped = false;
};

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
  bool waits_for_socket = false;  // in the endpoint's flush_waiting (once, however often it asks)
  bool removed = false;
  bool incoming = false;  // a server connection (its first-stream check runs on its own)
  bool counted = false;   // holds one of the endpoint's pending-incoming slots
  bool proven = false;    // admitted with a valid Retry token (else from the unvalidated room)
  Timestamp admitted_at = 0;
  asio::ip::address source;  // whose share of the proven room the slot counts against
  bool queued = false;       // its accept item is in the queue (the item then holds the slot)
  bool was_established = false;
  // When the handshake completed; set on the strand before anyone outside sees the connection.
  Timestamp established_at = 0;
  std::uint64_t touch_gen = 0;
  Timestamp last_snapshot = 0;
  std::uint64_t staged_drops = 0;
  std::uint64_t lost_stream_packets = 0;
  // The connected socket of the current path, once established; `peer_socket_for` is the path
  // it was asked for (an attempt that failed is not repeated for the same path).
  std::shared_ptr<PeerSocket> peer_socket;
  std::optional<UdpEndpoint> peer_socket_for;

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
  // Set once at creation; first, so it is destroyed after everything that lives on its context.
  std::shared_ptr<EndpointLoop> loop;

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
  // Receive credit lent by the server connections not yet admitted, against their shared total.
  std::shared_ptr<PendingReceivePool> pending_pool = std::make_shared<PendingReceivePool>();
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

  // Connected sockets by peer address, at most kMaxPeerSockets; their loops share one batch
  // (a batch is read and handled within one strand turn). A path on one of them is read from a
  // kernel buffer of its own, out of reach of a flood on the shared socket.
  static constexpr std::size_t kMaxPeerSockets = 64;
  std::map<UdpEndpoint, std::shared_ptr<PeerSocket>> peer_sockets;
  std::unique_ptr<RecvBatch> peer_batch;

  TxBatch tx;
  TxBatch held;  // packets the socket would not take yet
  std::size_t held_from = 0;
  bool tx_blocked = false;
  std::vector<std::weak_ptr<ConnShell>> flush_waiting;

  void start();
  base::Task<void> receive_loop();
  base::Task<void> peer_receive_loop(std::shared_ptr<PeerSocket> ps);
  // Hands every datagram of `batch` to its connection and answers them.
  void handle_batch(RecvBatch& batch, std::vector<std::shared_ptr<ConnShell>>& touched);
  // Gives an established connection the connected socket of its current path.
  void update_peer_socket(ConnShell& c);
  // Flushes `c` again once the socket has taken the packets it holds.
  void wait_for_socket(ConnShell& c);
  void drop_peer_socket(ConnShell& c);
  // With every connected socket taken: the one of the server connection not yet admitted that was
  // established longest before `c`, given up for `c`. False when there is none.
  bool free_peer_socket_for(const ConnShell& c);
  void stop_peer_socket(PeerSocket& ps);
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

}  // namespace tarnwick::transport::quic_detail
