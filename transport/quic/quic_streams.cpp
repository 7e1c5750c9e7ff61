// QUIC streams: the shell's stream operations on the endpoint's strand (opening, accepting,
// parked reads and writes) and the send and receive stream handles.
#include "transport/quic/quic_internal.hpp"

namespace tarnwick::transport {
namespace asio = boost::asio;

namespace quic_detail {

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
  std::erase_if(pending_writes,
                [&](PendingWrite& op) { return (id < 0 || op.id == id) && write_some(op, wrote); });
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

}  // namespace quic_detail

using quic_detail::ConnRef;
using quic_detail::ConnShell;
using quic_detail::EndpointCore;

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
  post_to_shell(
      s, [op = std::move(op)](ConnShell& shell) mutable { op(*shell.core); }, flush);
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

}  // namespace tarnwick::transport
