#include "transport/mux/tcp_mux.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnwick::transport {

namespace asio = boost::asio;
using base::ByteView;
using base::SharedBytes;
using base::Task;
using protocol::ProtocolError;
using protocol::WireFrame;

namespace {

constexpr std::size_t kReadBuffer = 256 << 10;
// Smaller data payloads are copied: a slice would keep a whole read block alive for them.
constexpr std::size_t kSliceMin = 4096;
constexpr std::size_t kMaxDeferredWakes = 64;
// One data packet per write: a control packet queued meanwhile waits for at most that much.
constexpr std::size_t kWriteBatch = 32 << 10;
// A read at least this large suggests more is waiting: the next one first takes what is there.
constexpr std::size_t kReadNowMin = 64 << 10;
// Bytes the reader takes in a row that way before it gives up its thread.
constexpr std::size_t kReaderTurn = 256 << 10;
// Times the reader looks for more stream data before it waits for the reactor.
constexpr int kReaderPolls = 2;
// Parts one write_now hands to the socket (a batch has far fewer).
constexpr std::size_t kMaxWriteNowParts = 64;
// Bytes the writer sends in a row without giving up its thread (the reader may share its
// strand).
constexpr std::size_t kWriteNowTurn = 64 << 10;
// Control packets up to this size may be written by their sender's thread.
constexpr std::size_t kDirectControlMax = 16 << 10;
// Payload storage grows with what arrives, never ahead of it by more than this.
constexpr std::size_t kPayloadStep = 1 << 20;

TransportError session_closed() {
  return TransportError::channel_closed("TCP-443 mux session closed");
}
TransportError peer_closed() { return TransportError::channel_closed("TCP-443 peer closed"); }
TransportError broken_pipe(const char* text) {
  return TransportError(IoError(std::make_error_code(std::errc::broken_pipe), text));
}

// An event count (see EventCount) whose waiters can also be resumed at once on the notifying
// thread when their executor allows it (asio::dispatch), instead of queueing behind whatever
// else keeps the executor busy. For the control channel: under bulk load every queued hop of a
// control round trip waits behind bulk work.
class DispatchEvent {
 public:
  std::uint64_t epoch() const {
    std::lock_guard lock(state_->mutex);
    return state_->epoch;
  }
  // Waiters are posted to their executors.
  void notify_all() { wake(false); }
  // Waiters may run inside this call, until they next suspend: call it holding no lock.
  void notify_now() { wake(true); }
  // Returns once the epoch differs from `seen`; cancellable.
  Task<void> wait(std::uint64_t seen) const {
    auto state = state_;
    auto init = [state, seen](auto handler) {
      auto w = std::make_shared<WaiterFor<decltype(handler)>>(std::move(handler));
      auto slot = asio::get_associated_cancellation_slot(w->handler);
      if (slot.is_connected()) {
        slot.assign([state, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
          auto w = weak.lock();
          if (!w) return;
          {
            std::lock_guard lock(state->mutex);
            auto it = std::find(state->waiters.begin(), state->waiters.end(), w);
            if (it == state->waiters.end()) {
              w->cancelled = true;  // not registered yet, or already resumed
              return;
            }
            state->waiters.erase(it);
          }
          w->resume(false, asio::error::operation_aborted);
        });
      }
      {
        std::lock_guard lock(state->mutex);
        if (state->epoch == seen && !w->cancelled) {
          state->waiters.push_back(std::move(w));
          return;
        }
      }
      w->resume(false, w->cancelled ? boost::system::error_code(asio::error::operation_aborted)
                                    : boost::system::error_code());
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(init), asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(bool now, boost::system::error_code ec) = 0;
    bool cancelled = false;  // under the state's mutex
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void resume(bool now, boost::system::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      auto run = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
      if (now) {
        asio::dispatch(ex, std::move(run));
      } else {
        asio::post(ex, std::move(run));
      }
    }
    Handler handler;
  };
  struct State {
    mutable std::mutex mutex;
    std::uint64_t epoch = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  void wake(bool now) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->epoch;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) w->resume(now, {});
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A bounded channel (items and bytes) with any number of producers and consumers; items queued
// before close are still delivered. One item is always admitted to an empty channel, so a frame
// larger than the byte bound cannot block the reader forever. With a DispatchEvent as `Ready`, an
// item pushed resumes a waiting consumer on the pushing thread where its executor allows.
template <class T, class Ready = EventCount>
class MuxChannel {
 public:
  MuxChannel(std::size_t capacity, std::uint64_t byte_capacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  // Moves from `item` only on success.
  bool try_push(T& item, std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !fits(bytes)) return false;
      items_.emplace_back(std::move(item), bytes);
      bytes_ += bytes;
    }
    if constexpr (std::is_same_v<Ready, DispatchEvent>) {
      ready_.notify_now();
    } else {
      ready_.notify_all();
    }
    return true;
  }
  // Waits for room; false when the channel closed first.
  Task<bool> push(T item, std::uint64_t bytes) {
    for (;;) {
      const std::uint64_t seen = room_.epoch();
      if (try_push(item, bytes)) co_return true;
      if (is_closed()) co_return false;
      co_await room_.wait(seen);
    }
  }
  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front().first));
      bytes_ -= items_.front().second;
      items_.pop_front();
    }
    room_.notify_all();
    return out;
  }
  // nullopt once closed and empty.
  Task<std::optional<T>> pop() {
    for (;;) {
      const std::uint64_t seen = ready_.epoch();
      if (auto item = try_pop()) co_return item;
      if (is_closed()) co_return std::nullopt;
      co_await ready_.wait(seen);
    }
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }
  // The receiving side is gone: nothing queued will be taken.
  void close_and_clear() {
    std::deque<std::pair<T, std::uint64_t>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      bytes_ = 0;
    }
    ready_.notify_all();
    room_.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::uint64_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  bool fits(std::uint64_t bytes) const {
    if (items_.empty()) return true;
    return items_.size() < capacity_ && bytes <= byte_capacity_ - std::min(bytes_, byte_capacity_);
  }

  mutable std::mutex mutex_;
  std::deque<std::pair<T, std::uint64_t>> items_;
  std::size_t capacity_;
  std::uint64_t byte_capacity_;
  std::uint64_t bytes_ = 0;
  bool closed_ = false;
  Ready ready_;
  EventCount room_;
};

// At most 256 bytes, never ending inside a UTF-8 sequence.
std::string_view bounded_reason(std::string_view reason) {
  if (reason.size() <= kTcpMuxCloseReasonMax) return reason;
  std::size_t n = kTcpMuxCloseReasonMax;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return reason.substr(0, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Packet format

MuxPacketHeader MuxPacketHeader::decode(const std::uint8_t* p) {
  return MuxPacketHeader{p[0], base::read_be32(p + 1), base::read_be32(p + 5)};
}

void MuxPacketHeader::encode(std::uint8_t* p) const {
  p[0] = kind;
  base::write_be32(p + 1, stream_id);
  base::write_be32(p + 5, length);
}

void append_mux_packet(base::Bytes& out, const MuxPacket& packet) {
  const std::size_t at = out.size();
  out.resize(at + kTcpMuxHeaderLen);
  MuxPacketHeader{packet.kind, packet.stream_id, static_cast<std::uint32_t>(packet.payload.size())}
      .encode(out.data() + at);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
}

namespace {
bool keeps_payload(std::uint8_t kind) {
  switch (kind) {
    case mux_kind::kControl:
    case mux_kind::kVideo:
    case mux_kind::kAudioCursor:
    case mux_kind::kOpen:
    case mux_kind::kData:
    case mux_kind::kReset:
      return true;
    default:  // end and close carry nothing we use; unknown kinds are skipped
      return false;
  }
}
}  // namespace

std::optional<base::Result<TcpMuxPacketReader::Packet, ProtocolError>> TcpMuxPacketReader::next(
    ByteView& in, const SharedBytes* block) {
  if (failed_) return std::unexpected(*failed_);
  if (!current_) {
    const std::size_t take = std::min(kTcpMuxHeaderLen - header_got_, in.size());
    if (take > 0) std::memcpy(header_ + header_got_, in.data(), take);
    header_got_ += take;
    in = in.subspan(take);
    if (header_got_ < kTcpMuxHeaderLen) return std::nullopt;
    const MuxPacketHeader h = MuxPacketHeader::decode(header_);
    if (h.length > kTcpMuxMaxPayload) {
      failed_ = ProtocolError::payload_too_large(h.length, kTcpMuxMaxPayload);
      return std::unexpected(*failed_);
    }
    if (block != nullptr && h.kind == mux_kind::kData && h.length >= kSliceMin &&
        h.length <= in.size() && in.data() >= block->data() &&
        in.data() + h.length <= block->data() + block->size()) {
      Packet packet{h, block->slice(static_cast<std::size_t>(in.data() - block->data()), h.length)};
      in = in.subspan(h.length);
      header_got_ = 0;
      return packet;
    }
    current_ = h;
    payload_got_ = 0;
    payload_.clear();
    pooled_ = pool_ && h.kind == mux_kind::kData && h.length <= pool_->buffer_size() &&
              h.length >= pool_->buffer_size() / 2;
    if (pooled_) {
      payload_ = pool_->take();
    } else if (keeps_payload(h.kind)) {
      payload_.reserve(std::min<std::size_t>(h.length, kPayloadStep));
    }
  }
  const std::size_t want = current_->length - payload_got_;
  const std::size_t take = std::min(want, in.size());
  if (keeps_payload(current_->kind) && take > 0) {
    if (payload_.capacity() < payload_.size() + take) {
      payload_.reserve(std::min<std::size_t>(
          current_->length, std::max(payload_.capacity() * 2, payload_.size() + take)));
    }
    payload_.insert(payload_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
  }
  payload_got_ += take;
  in = in.subspan(take);
  if (payload_got_ < current_->length) return std::nullopt;
  Packet packet{*current_, pooled_ ? pool_->share(std::move(payload_))
                                   : SharedBytes(std::move(payload_))};
  payload_ = {};
  pooled_ = false;
  current_.reset();
  header_got_ = 0;
  return packet;
}

// ---------------------------------------------------------------------------------------------
// Transmit queue

TransportResult<void> TcpMuxTxQueue::enqueue_priority(MuxPacket packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hard_closed_) return std::unexpected(session_closed());
    if (packet.kind == mux_kind::kReset) ++pending_resets_;
    priority_.push_back(std::move(packet));
  }
  ready_.notify_all();
  return {};
}

TransportResult<void> TcpMuxTxQueue::enqueue_audio_cursor(SharedBytes frame, bool cursor) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hard_closed_) return std::unexpected(session_closed());
    const std::uint64_t end = priority_popped_ + priority_.size();
    if (cursor && queued_cursor_) {
      // Replaced where it waits: the newer position goes out no later than the older would have.
      priority_[*queued_cursor_ - priority_popped_].payload = std::move(frame);
      return {};
    }
    if (cursor) {
      queued_cursor_ = end;
    } else if (queued_audio_ >= kTcpMuxAudioQueueDepth) {
      for (auto it = priority_.begin(); it != priority_.end(); ++it) {
        const auto at = priority_popped_ + static_cast<std::uint64_t>(it - priority_.begin());
        if (it->kind != mux_kind::kAudioCursor || at == queued_cursor_) continue;
        // Dropping from the middle shifts what follows: keep the cursor's position in step.
        if (queued_cursor_ && *queued_cursor_ > at) --*queued_cursor_;
        priority_.erase(it);
        --queued_audio_;
        break;
      }
      ++queued_audio_;
    } else {
      ++queued_audio_;
    }
    priority_.push_back(MuxPacket{std::move(frame), 0, mux_kind::kAudioCursor});
  }
  ready_.notify_all();
  return {};
}

TransportResult<void> TcpMuxTxQueue::enqueue_video(SharedBytes frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hard_closed_) return std::unexpected(session_closed());
    while (video_.size() >= kTcpMuxVideoQueueDepth) video_.pop_front();
    video_.push_back(MuxPacket{std::move(frame), 0, mux_kind::kVideo});
  }
  ready_.notify_all();
  return {};
}

void TcpMuxTxQueue::enqueue_stream_end(std::uint32_t stream_id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hard_closed_) return;
    stream_.push_back(MuxPacket{{}, stream_id, mux_kind::kEnd});
  }
  ready_.notify_all();
}

void TcpMuxTxQueue::enqueue_stream_reset(std::uint32_t stream_id, std::uint32_t code) {
  base::Bytes payload(4);
  base::write_be32(payload.data(), code);
  (void)enqueue_priority(MuxPacket{SharedBytes(std::move(payload)), stream_id, mux_kind::kReset});
}

SharedBytes TcpMuxTxQueue::copy_payload(ByteView data) {
  const std::size_t n = std::min(data.size(), kTcpMuxMaxDataChunk);
  // A small write gets storage of its own size: the queue's bound counts payload bytes, and a
  // pooled buffer under a few bytes would hold far more memory than that bound allows for.
  if (n < data_pool_.buffer_size() / 2) return SharedBytes::copy_from(data.first(n));
  return data_pool_.copy(data.first(n));
}

std::optional<TransportResult<std::size_t>> TcpMuxTxQueue::append_data_locked(
    std::uint32_t stream_id, SharedBytes& payload, bool count_waiter) {
  if (closed_ || hard_closed_) {
    return TransportResult<std::size_t>(std::unexpected(broken_pipe("TCP-443 mux session closed")));
  }
  if (queued_stream_bytes_ >= kTcpMuxSendHighWater) {
    // Counted in the same critical section, so a drain in between cannot be missed.
    if (count_waiter) ++waiting_writers_;
    return std::nullopt;
  }
  const std::size_t n = payload.size();
  stream_.push_back(MuxPacket{std::move(payload), stream_id, mux_kind::kData});
  queued_stream_bytes_ = queued_stream_bytes_ > std::numeric_limits<std::uint64_t>::max() - n
                             ? std::numeric_limits<std::uint64_t>::max()
                             : queued_stream_bytes_ + n;
  return TransportResult<std::size_t>(n);
}

std::optional<TransportResult<std::size_t>> TcpMuxTxQueue::try_push_data(std::uint32_t stream_id,
                                                                         ByteView data) {
  if (data.empty()) return TransportResult<std::size_t>(0);
  {
    // A full queue is the common answer to a caller that polls: no copy for it.
    std::lock_guard lock(mutex_);
    if (!closed_ && !hard_closed_ && queued_stream_bytes_ >= kTcpMuxSendHighWater) {
      return std::nullopt;
    }
  }
  SharedBytes payload = copy_payload(data);
  std::optional<TransportResult<std::size_t>> r;
  {
    std::lock_guard lock(mutex_);
    r = append_data_locked(stream_id, payload, false);
  }
  if (r && *r) ready_.notify_all();
  return r;
}

Task<TransportResult<std::size_t>> TcpMuxTxQueue::push_data(std::uint32_t stream_id,
                                                            ByteView data) {
  if (data.empty()) co_return 0;
  // Copied once, outside the lock, and kept while the queue drains.
  SharedBytes payload = copy_payload(data);
  for (;;) {
    const std::uint64_t seen = room_.epoch();
    std::optional<TransportResult<std::size_t>> r;
    {
      std::lock_guard lock(mutex_);
      r = append_data_locked(stream_id, payload, true);
    }
    if (r) {
      if (*r) ready_.notify_all();
      co_return std::move(*r);
    }
    struct Unwait {
      TcpMuxTxQueue* q;
      ~Unwait() {
        std::lock_guard lock(q->mutex_);
        --q->waiting_writers_;
      }
    } unwait{this};
    co_await room_.wait(seen);
  }
}

bool TcpMuxTxQueue::close(std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hard_closed_) return false;
    closed_ = true;
    priority_.push_back(MuxPacket{SharedBytes::copy_from(base::as_bytes(bounded_reason(reason))), 0,
                                  mux_kind::kClose});
  }
  ready_.notify_all();
  room_.notify_all();
  return true;
}

void TcpMuxTxQueue::mark_hard_closed() {
  std::deque<MuxPacket> a, b, c;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    hard_closed_ = true;
    priority_popped_ += priority_.size();
    a.swap(priority_);
    b.swap(video_);
    c.swap(stream_);
    queued_cursor_.reset();
    queued_audio_ = 0;
    queued_stream_bytes_ = 0;
    pending_resets_ = 0;
    rest_.reset();
  }
  ready_.notify_all();
  room_.notify_all();
}

std::optional<TcpMuxTxQueue::Next> TcpMuxTxQueue::try_next_packet(bool* finished) {
  std::optional<Next> out;
  bool wake_room = false;
  {
    std::lock_guard lock(mutex_);
    if (finished != nullptr) *finished = false;
    if (hard_closed_) {
      if (finished != nullptr) *finished = true;
      return std::nullopt;
    }
    if (direct_) {
      writer_idle_ = true;
      return std::nullopt;
    }
    if (rest_) {
      out.emplace(Next{std::move(*rest_), false});
      rest_.reset();
      writer_idle_ = false;
      out->more = !priority_.empty() || !video_.empty() || !stream_.empty();
      return out;
    }
    std::deque<MuxPacket>* from = !priority_.empty() ? &priority_
                                  : !video_.empty()  ? &video_
                                  : !stream_.empty() ? &stream_
                                                     : nullptr;
    if (from == nullptr) {
      if (closed_) {
        hard_closed_ = true;
        if (finished != nullptr) *finished = true;
      }
      writer_idle_ = true;
      return std::nullopt;
    }
    writer_idle_ = false;
    out.emplace(Next{std::move(from->front()), false});
    from->pop_front();
    const MuxPacket& p = out->packet;
    if (from == &priority_) {
      if (p.kind == mux_kind::kAudioCursor) {
        if (queued_cursor_ == priority_popped_) {
          queued_cursor_.reset();
        } else if (queued_audio_ > 0) {
          --queued_audio_;
        }
      }
      ++priority_popped_;
    }
    if (from == &priority_ && p.kind == mux_kind::kReset && pending_resets_ > 0) {
      wake_room = pending_resets_-- >= kTcpMuxMaxPendingResets;
    }
    if (from == &stream_ && p.kind == mux_kind::kData) {
      queued_stream_bytes_ -= std::min<std::uint64_t>(queued_stream_bytes_, p.payload.size());
      wake_room = queued_stream_bytes_ < kTcpMuxSendLowWater && waiting_writers_ > 0;
    }
    out->more = !priority_.empty() || !video_.empty() || !stream_.empty();
  }
  if (wake_room) room_.notify_all();
  return out;
}

Task<std::optional<TcpMuxTxQueue::Next>> TcpMuxTxQueue::next_packet() {
  for (;;) {
    const std::uint64_t seen = ready_.epoch();
    bool finished = false;
    if (auto next = try_next_packet(&finished)) co_return next;
    if (finished) co_return std::nullopt;
    co_await ready_.wait(seen);
  }
}

bool TcpMuxTxQueue::try_begin_direct() {
  std::lock_guard lock(mutex_);
  if (closed_ || hard_closed_ || direct_ || !writer_idle_ || rest_ || !priority_.empty() ||
      !video_.empty() || !stream_.empty()) {
    return false;
  }
  direct_ = true;
  return true;
}

void TcpMuxTxQueue::end_direct(SharedBytes rest) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    direct_ = false;
    if (!rest.empty() && !hard_closed_) rest_.emplace(MuxPacket{std::move(rest), 0, 0, true});
    // The writer may have been woken while the direct write held it back and gone to wait again.
    wake = rest_ || !priority_.empty() || !video_.empty() || !stream_.empty();
  }
  if (wake) ready_.notify_all();
}

bool TcpMuxTxQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_ || hard_closed_;
}

std::uint64_t TcpMuxTxQueue::queued_stream_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_stream_bytes_;
}

std::size_t TcpMuxTxQueue::pending_resets() const {
  std::lock_guard lock(mutex_);
  return pending_resets_;
}

Task<void> TcpMuxTxQueue::wait_reset_room() {
  for (;;) {
    const std::uint64_t seen = room_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (hard_closed_ || pending_resets_ < kTcpMuxMaxPendingResets) co_return;
    }
    co_await room_.wait(seen);
  }
}

// ---------------------------------------------------------------------------------------------
// Receive side of a virtual stream

bool TcpMuxRxBudget::try_take(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void TcpMuxRxBudget::give_back(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

TcpMuxStreamRxState::TcpMuxStreamRxState(std::shared_ptr<TcpMuxRxBudget> budget)
    : budget_(std::move(budget)) {}

TcpMuxStreamRxState::~TcpMuxStreamRxState() { budget_->give_back(buffered_); }

bool TcpMuxStreamRxState::push_data(SharedBytes chunk, bool wake) {
  if (chunk.empty()) return true;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    if (eof_ || reset_code_) return true;
    const std::uint64_t total = buffered_ + chunk.size();
    if (total > kTcpMuxStreamRxLimit || !budget_->try_take(chunk.size())) {
      budget_->give_back(buffered_);
      chunks_.clear();
      buffered_ = 0;
      reset_code_ = kMuxResetOverflow;
      accepted = false;
    } else {
      chunks_.push_back(std::move(chunk));
      buffered_ = total;
    }
  }
  if (wake || !accepted) readable_.notify_all();
  return accepted;
}

void TcpMuxStreamRxState::wake_reader() { readable_.notify_all(); }

void TcpMuxStreamRxState::mark_eof() {
  {
    std::lock_guard lock(mutex_);
    eof_ = true;
  }
  readable_.notify_all();
}

void TcpMuxStreamRxState::mark_reset(std::uint32_t code) {
  {
    std::lock_guard lock(mutex_);
    if (!reset_code_) reset_code_ = code;
  }
  readable_.notify_all();
}

std::optional<TransportResult<std::size_t>> TcpMuxStreamRxState::try_read(
    std::span<std::uint8_t> buf) {
  if (buf.empty()) return TransportResult<std::size_t>(0);
  std::lock_guard lock(mutex_);
  if (!chunks_.empty()) {
    std::size_t got = 0;
    while (got < buf.size() && !chunks_.empty()) {
      SharedBytes& front = chunks_.front();
      const std::size_t n = std::min(buf.size() - got, front.size());
      std::memcpy(buf.data() + got, front.data(), n);
      got += n;
      if (n == front.size()) {
        chunks_.pop_front();
      } else {
        front = front.slice(n);
      }
    }
    buffered_ -= std::min<std::uint64_t>(buffered_, got);
    budget_->give_back(got);
    return TransportResult<std::size_t>(got);
  }
  if (eof_) return TransportResult<std::size_t>(0);
  if (!reset_code_) return std::nullopt;
  return TransportResult<std::size_t>(std::unexpected(TransportError(IoError(
      std::make_error_code(std::errc::connection_reset),
      "TCP-443 virtual stream reset by peer (code=" + std::to_string(*reset_code_) + ")"))));
}

Task<TransportResult<std::size_t>> TcpMuxStreamRxState::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const std::uint64_t seen = readable_.epoch();
    if (auto r = try_read(buf)) co_return std::move(*r);
    co_await readable_.wait(seen);
  }
}

std::uint64_t TcpMuxStreamRxState::buffered() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

// ---------------------------------------------------------------------------------------------
// Stream table

std::shared_ptr<TcpMuxStreamRxState> TcpMuxStreamTable::find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.state;
}

std::shared_ptr<TcpMuxStreamRxState> TcpMuxStreamTable::insert(
    std::uint32_t id, std::shared_ptr<TcpMuxStreamRxState> state, bool peer_opened) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[id];
  if (e.peer_opened) --peer_streams_;
  if (peer_opened) ++peer_streams_;
  auto old = std::exchange(e.state, std::move(state));
  e.peer_opened = peer_opened;
  return old;
}

std::shared_ptr<TcpMuxStreamRxState> TcpMuxStreamTable::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  if (it->second.peer_opened) --peer_streams_;
  auto state = std::move(it->second.state);
  entries_.erase(it);
  return state;
}

void TcpMuxStreamTable::remove_if(std::uint32_t id, const TcpMuxStreamRxState* state) {
  std::shared_ptr<TcpMuxStreamRxState> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state.get() != state) return;
  if (it->second.peer_opened) --peer_streams_;
  dropped = std::move(it->second.state);
  entries_.erase(it);
}

std::vector<std::shared_ptr<TcpMuxStreamRxState>> TcpMuxStreamTable::take_all() {
  std::vector<std::shared_ptr<TcpMuxStreamRxState>> out;
  std::lock_guard lock(mutex_);
  out.reserve(entries_.size());
  for (auto& [id, e] : entries_) out.push_back(std::move(e.state));
  entries_.clear();
  peer_streams_ = 0;
  return out;
}

std::size_t TcpMuxStreamTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t TcpMuxStreamTable::peer_streams() const {
  std::lock_guard lock(mutex_);
  return peer_streams_;
}

// ---------------------------------------------------------------------------------------------
// Virtual stream halves

TcpMuxSendStream::TcpMuxSendStream(std::shared_ptr<TcpMuxTxQueue> tx, std::uint32_t id)
    : tx_(std::move(tx)), id_(id), finished_(false) {}

TcpMuxSendStream::TcpMuxSendStream(TcpMuxSendStream&& o) noexcept
    : tx_(std::move(o.tx_)), id_(o.id_), finished_(std::exchange(o.finished_, true)) {}

TcpMuxSendStream& TcpMuxSendStream::operator=(TcpMuxSendStream&& o) noexcept {
  if (this != &o) {
    finish();
    tx_ = std::move(o.tx_);
    id_ = o.id_;
    finished_ = std::exchange(o.finished_, true);
  }
  return *this;
}

TcpMuxSendStream::~TcpMuxSendStream() { finish(); }

void TcpMuxSendStream::finish() {
  if (finished_) return;
  finished_ = true;
  if (tx_) tx_->enqueue_stream_end(id_);
}

std::optional<TransportResult<std::size_t>> TcpMuxSendStream::try_write(ByteView data) {
  if (finished_ || !tx_) {
    return TransportResult<std::size_t>(
        std::unexpected(broken_pipe("TCP-443 virtual stream already closed")));
  }
  return tx_->try_push_data(id_, data);
}

Task<TransportResult<std::size_t>> TcpMuxSendStream::write_some(ByteView data) {
  if (finished_ || !tx_) {
    co_return std::unexpected(broken_pipe("TCP-443 virtual stream already closed"));
  }
  co_return co_await tx_->push_data(id_, data);
}

Task<TransportResult<void>> TcpMuxSendStream::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = co_await write_some(data);
    if (!n) co_return std::unexpected(std::move(n).error());
    data = data.subspan(*n);
  }
  co_return TransportResult<void>{};
}

TcpMuxRecvStream::TcpMuxRecvStream(std::shared_ptr<TcpMuxStreamRxState> state,
                                   std::shared_ptr<TcpMuxStreamTable> table, std::uint32_t id)
    : state_(std::move(state)), table_(std::move(table)), id_(id) {}

TcpMuxRecvStream& TcpMuxRecvStream::operator=(TcpMuxRecvStream&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    table_ = std::move(o.table_);
    id_ = o.id_;
  }
  return *this;
}

TcpMuxRecvStream::~TcpMuxRecvStream() { release(); }

void TcpMuxRecvStream::release() {
  if (table_ && state_) table_->remove_if(id_, state_.get());
  table_.reset();
  state_.reset();
}

Task<TransportResult<std::size_t>> TcpMuxRecvStream::read(std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(broken_pipe("TCP-443 virtual stream already closed"));
  co_return co_await state_->read(buf);
}

std::optional<TransportResult<std::size_t>> TcpMuxRecvStream::try_read(
    std::span<std::uint8_t> buf) {
  if (!state_) {
    return TransportResult<std::size_t>(
        std::unexpected(broken_pipe("TCP-443 virtual stream already closed")));
  }
  return state_->try_read(buf);
}

// ---------------------------------------------------------------------------------------------
// Service-stream form

namespace {

class MuxSendBackend final : public ServiceSendBackend {
 public:
  explicit MuxSendBackend(TcpMuxSendStream s) : s_(std::move(s)) {}
  TransportResult<void> set_priority(std::int32_t) override { return {}; }
  TransportResult<void> finish() override {
    s_.finish();
    return {};
  }
  Task<TransportResult<void>> write_all(ByteView data) override {
    co_return co_await s_.write_all(data);
  }

 private:
  TcpMuxSendStream s_;
};

class MuxRecvBackend final : public ServiceRecvBackend {
 public:
  explicit MuxRecvBackend(TcpMuxRecvStream s) : s_(std::move(s)) {}
  Task<TransportResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> buf) override {
    auto r = co_await s_.read(buf);
    if (!r) co_return std::unexpected(std::move(r).error());
    if (*r == 0 && !buf.empty()) co_return std::nullopt;
    co_return std::optional<std::size_t>(*r);
  }

 private:
  TcpMuxRecvStream s_;
};

}  // namespace

ServiceStream to_service_stream(TcpMuxVirtualStream stream, const asio::any_io_executor& ex) {
  ServiceStream out;
  out.channel = static_cast<protocol::ChannelId>(stream.channel);
  out.send = ServiceSendStream(std::make_unique<MuxSendBackend>(std::move(stream.send)), ex);
  out.recv = ServiceRecvStream(std::make_unique<MuxRecvBackend>(std::move(stream.recv)), ex);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Plain TCP byte stream

Task<TransportResult<void>> TcpMuxByteStream::write_gather(std::span<const ByteView> parts) {
  base::Bytes joined;
  for (const ByteView& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await write_all(joined);
}

namespace {

class TcpSocketByteStream final : public ClosableByteStream {
 public:
  explicit TcpSocketByteStream(asio::ip::tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ignored;
    s_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Non-blocking from the start: a read and a write then start on two threads without either
    // changing the socket object's own state (the reactor keeps its queues under its own lock).
    s_.non_blocking(true, ignored);
    // Writes then stop once this much is unsent, and the socket is writable again only below it.
    // A kernel without the option keeps its whole send buffer ahead of control packets, which
    // costs latency but nothing else.
    const int lowat = static_cast<int>(kTcpMuxNotSentLowWater);
    (void)::setsockopt(s_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(TransportError(ec));
    co_return n;
  }
  Task<TransportResult<void>> write_all(ByteView data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(TransportError(ec));
    co_return TransportResult<void>{};
  }
  bool gathers() const override { return true; }
  Task<TransportResult<void>> write_gather(std::span<const ByteView> parts) override {
    buffers_.clear();
    for (const ByteView& p : parts) buffers_.emplace_back(p.data(), p.size());
    auto [ec, n] =
        co_await asio::async_write(s_, buffers_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(TransportError(ec));
    co_return TransportResult<void>{};
  }
  // A raw send on the descriptor touches none of the socket object's state, so it may run beside
  // the reader's operation; the session keeps it from running beside a write.
  bool writes_now() const override { return true; }
  bool duplex() const override { return true; }
  bool reads_now() const override { return true; }
  std::optional<std::size_t> write_now(std::span<const ByteView> parts) override {
    std::array<iovec, kMaxWriteNowParts> iov;
    const std::size_t count = std::min(parts.size(), iov.size());
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = iovec{const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(s_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::optional<TransportResult<std::size_t>> read_now(std::span<std::uint8_t> buf) override {
    const ssize_t n = ::recv(s_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return TransportResult<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return TransportResult<std::size_t>(
        std::unexpected(TransportError(std::error_code(errno, std::system_category()))));
  }
  Task<void> shutdown_write() override {
    boost::system::error_code ignored;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // shutdown(2) only touches the descriptor, so it is safe beside pending operations; they fail
  // and the descriptor is closed with the stream.
  void close() override {
    boost::system::error_code ignored;
    s_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  asio::ip::tcp::socket s_;
  std::vector<asio::const_buffer> buffers_;  // the writer's parts (one writer at a time)
};

}  // namespace

std::shared_ptr<ClosableByteStream> make_tcp_mux_byte_stream(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpSocketByteStream>(std::move(socket));
}

// ---------------------------------------------------------------------------------------------
// Session

struct TcpMuxSession::Core {
  explicit Core(std::uint32_t first_id) : next_id(first_id) {}

  std::shared_ptr<TcpMuxTxQueue> tx = std::make_shared<TcpMuxTxQueue>();
  std::shared_ptr<TcpMuxStreamTable> table = std::make_shared<TcpMuxStreamTable>();
  std::shared_ptr<TcpMuxRxBudget> budget = std::make_shared<TcpMuxRxBudget>();
  std::shared_ptr<base::BufferPool> rx_pool =
      std::make_shared<base::BufferPool>(kTcpMuxMaxDataChunk, kTcpMuxPooledBuffers);
  // The reader's own block and the one a consumer is still reading come back here.
  std::shared_ptr<base::BufferPool> rx_blocks = std::make_shared<base::BufferPool>(kReadBuffer, 2);
  MuxChannel<TcpMuxControlItem, DispatchEvent> control{kTcpMuxControlCapacity,
                                                       kTcpMuxControlBytes};
  MuxChannel<SharedBytes> video{kTcpMuxVideoCapacity, kTcpMuxVideoBytes};
  MuxChannel<SharedBytes> audio_cursor{kTcpMuxAudioCursorCapacity, kTcpMuxAudioCursorBytes};
  MuxChannel<TcpMuxVirtualStream> accepted{kTcpMuxAcceptCapacity,
                                           std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint32_t> next_id;
  // The byte stream for control packets written by their sender (set while the writer runs, on
  // a stream that writes_now).
  std::mutex direct_mutex;
  std::shared_ptr<TcpMuxByteStream> direct;

  std::shared_ptr<TcpMuxByteStream> direct_stream() {
    std::lock_guard lock(direct_mutex);
    return direct;
  }
  void set_direct_stream(std::shared_ptr<TcpMuxByteStream> stream) {
    std::lock_guard lock(direct_mutex);
    direct = std::move(stream);
  }

  void end_streams() {
    for (auto& s : table->take_all()) s->mark_eof();
  }
  // The reader is done: nothing more will arrive.
  void finish_reader() {
    closed.store(true, std::memory_order_release);
    tx->mark_hard_closed();
    end_streams();
    TcpMuxControlItem item = std::unexpected(peer_closed());
    (void)control.try_push(item, 0);
    control.close();
    video.close();
    audio_cursor.close();
    accepted.close();
  }
};

namespace {

std::uint64_t item_bytes(const TcpMuxControlItem& item) {
  return item ? WireFrame::kHeaderLen + item->payload_len() : 0;
}

// The stream halves handed to the acceptor; on refusal they go without a packet of their own.
TcpMuxDispatch dispatch_open(TcpMuxSession::Core& core, std::uint32_t id, ByteView payload);

}  // namespace

TcpMuxDispatch tcp_mux_dispatch(TcpMuxSession::Core& core, TcpMuxPacketReader::Packet packet) {
  const MuxPacketHeader& h = packet.header;
  TcpMuxDispatch out;
  switch (h.kind) {
    case mux_kind::kControl: {
      auto frame = WireFrame::decode(packet.payload);
      if (frame) {
        out.control.emplace(std::move(*frame));
      } else {
        out.control.emplace(std::unexpected(TransportError(frame.error())));
        out.end = true;
      }
      break;
    }
    case mux_kind::kVideo:
      (void)core.video.try_push(packet.payload, packet.payload.size());
      break;
    case mux_kind::kAudioCursor:
      (void)core.audio_cursor.try_push(packet.payload, packet.payload.size());
      break;
    case mux_kind::kOpen:
      return dispatch_open(core, h.stream_id, packet.payload);
    case mux_kind::kData: {
      auto state = core.table->find(h.stream_id);
      if (!state) break;
      if (state->push_data(std::move(packet.payload), false)) {
        out.wake = std::move(state);
      } else {
        core.table->remove_if(h.stream_id, state.get());
        core.tx->enqueue_stream_reset(h.stream_id, kMuxResetOverflow);
      }
      break;
    }
    case mux_kind::kEnd:
      if (auto state = core.table->remove(h.stream_id)) state->mark_eof();
      break;
    case mux_kind::kReset: {
      const std::uint32_t code =
          packet.payload.size() >= 4 ? base::read_be32(packet.payload.data()) : 0;
      if (auto state = core.table->remove(h.stream_id)) state->mark_reset(code);
      break;
    }
    case mux_kind::kClose:
      out.end = true;
      break;
    default:
      break;
  }
  return out;
}

// Forgets a refused stream's halves without the end packet dropping the send half would queue.
struct TcpMuxStreamForget {
  static void forget(TcpMuxVirtualStream& s) { s.send.finished_ = true; }
};

namespace {

TcpMuxDispatch dispatch_open(TcpMuxSession::Core& core, std::uint32_t id, ByteView payload) {
  if (payload.empty()) return {};
  const std::uint8_t channel = payload[0];
  if (channel > static_cast<std::uint8_t>(protocol::ChannelId::BulkData)) {
    core.tx->enqueue_stream_reset(id, kMuxResetBadChannel);
    return {};
  }
  if (core.table->peer_streams() >= kTcpMuxMaxPeerStreams) {
    core.tx->enqueue_stream_reset(id, kMuxResetRefused);
    return {};
  }
  auto state = std::make_shared<TcpMuxStreamRxState>(core.budget);
  // An open for an id that is still live replaces the stream it named. The old stream is also
  // ended here, beyond a plain replacement: its data now goes to the new stream, so its reader
  // would otherwise wait forever.
  if (auto old = core.table->insert(id, state, true)) old->mark_eof();
  TcpMuxVirtualStream stream{channel, TcpMuxRecvStream(state, core.table, id),
                             TcpMuxSendStream(core.tx, id)};
  if (!core.accepted.try_push(stream, 0)) {
    TcpMuxStreamForget::forget(stream);  // the receive half removes the table entry as it goes
    core.tx->enqueue_stream_reset(id, kMuxResetRefused);
  }
  return {};
}

// The packets of one write. Headers and small payloads are copied back to back; on a stream that
// gathers, larger payloads are kept by reference and written from where they are.
class WriteBatch {
 public:
  explicit WriteBatch(bool gather) : gather_(gather) {
    joined_.reserve(kJoinedReserve);
  }
  std::size_t size() const { return bytes_; }
  void add(const MuxPacket& packet) {
    const std::size_t n = packet.payload.size();
    if (packet.rest) {
      joined_.insert(joined_.end(), packet.payload.begin(), packet.payload.end());
      extend_joined();
      bytes_ += n;
      return;
    }
    if (!gather_ || n < kGatherMin) {
      append_mux_packet(joined_, packet);
      extend_joined();
    } else {
      const std::size_t at = joined_.size();
      joined_.resize(at + kTcpMuxHeaderLen);
      MuxPacketHeader{packet.kind, packet.stream_id, static_cast<std::uint32_t>(n)}.encode(
          joined_.data() + at);
      extend_joined();
      parts_.push_back({held_.size(), 0, true});
      held_.push_back(packet.payload);
    }
    bytes_ += kTcpMuxHeaderLen + n;
  }
  // `waited` tells whether the write went through the executor.
  Task<TransportResult<void>> write(TcpMuxByteStream& stream, bool& waited) {
    waited = true;
    if (!gather_) co_return co_await stream.write_all(joined_);
    views_.clear();
    for (const Part& p : parts_) {
      views_.push_back(p.held ? held_[p.off].view() : ByteView(joined_.data() + p.off, p.len));
    }
    // What the socket takes at once needs no trip through the executor, whose completion would
    // wait behind the other tasks' work and wake another thread.
    if (stream.writes_now()) {
      std::size_t taken = std::min(stream.write_now(views_).value_or(0), bytes_);
      if (taken == bytes_) {
        waited = false;
        co_return TransportResult<void>{};
      }
      auto rest = views_.begin();
      for (; taken >= rest->size(); ++rest) taken -= rest->size();
      *rest = rest->subspan(taken);
      views_.erase(views_.begin(), rest);
    }
    co_return co_await stream.write_gather(views_);
  }
  void clear() {
    joined_.clear();
    if (joined_.capacity() > 2 * kJoinedReserve) {
      joined_ = base::Bytes();
      joined_.reserve(kJoinedReserve);
    }
    joined_start_ = 0;
    held_.clear();  // the payload buffers go back to their pool
    parts_.clear();
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kGatherMin = 4096;
  // A full batch and the packet that ends it.
  static constexpr std::size_t kJoinedReserve = kWriteBatch + kTcpMuxMaxDataChunk + kTcpMuxHeaderLen;
  struct Part {
    std::size_t off = 0;  // into joined_, or the index of a held payload
    std::size_t len = 0;
    bool held = false;
  };
  // The bytes just appended to joined_ continue its last part or start a new one.
  void extend_joined() {
    if (!gather_) return;
    if (!parts_.empty() && !parts_.back().held) {
      parts_.back().len = joined_.size() - parts_.back().off;
    } else {
      parts_.push_back({joined_start_, joined_.size() - joined_start_, false});
    }
    joined_start_ = joined_.size();
  }

  bool gather_;
  base::Bytes joined_;
  std::size_t joined_start_ = 0;
  std::vector<Part> parts_;
  std::vector<SharedBytes> held_;
  std::vector<ByteView> views_;
  std::size_t bytes_ = 0;
};

Task<void> run_tcp_mux_writer(std::shared_ptr<TcpMuxSession::Core> core,
                              std::shared_ptr<TcpMuxByteStream> stream) {
  WriteBatch batch(stream->gathers());
  auto finish = [&]() {
    core->closed.store(true, std::memory_order_release);
    core->tx->mark_hard_closed();
    core->set_direct_stream(nullptr);
  };
  std::size_t written_now = 0;  // sent in a row without a trip through the executor
  for (;;) {
    auto next = core->tx->try_next_packet();
    if (!next) {
      written_now = 0;
      next = co_await core->tx->next_packet();
    }
    if (!next) {
      co_await stream->shutdown_write();
      finish();
      co_return;
    }
    const std::uint8_t kind = next->packet.rest ? mux_kind::kControl : next->packet.kind;
    batch.add(next->packet);
    next->packet.payload = {};
    const bool urgent = kind == mux_kind::kControl || kind == mux_kind::kClose;
    if (!next->more || urgent || batch.size() >= kWriteBatch) {
      bool waited = true;
      auto w = co_await batch.write(*stream, waited);
      if (!w) {
        finish();
        co_return;
      }
      core->bytes_sent.fetch_add(batch.size(), std::memory_order_relaxed);
      written_now = waited ? 0 : written_now + batch.size();
      batch.clear();
      if (written_now >= kWriteNowTurn) {
        written_now = 0;
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    if (kind == mux_kind::kClose) {
      co_await stream->shutdown_write();
      finish();
      co_return;
    }
  }
}

Task<void> run_tcp_mux_reader(std::shared_ptr<TcpMuxSession::Core> core,
                              std::shared_ptr<TcpMuxByteStream> stream) {
  base::Bytes own;  // read into once unread data holds every block it may
  TcpMuxPacketReader reader(core->rx_pool);
  // Streams given data since the reader last waited: each is woken once, before the next wait,
  // and not once per packet (wake-ups cost the reader more than the data does).
  std::vector<std::shared_ptr<TcpMuxStreamRxState>> to_wake;
  auto wake_streams = [&to_wake]() {
    for (auto& s : to_wake) s->wake_reader();
    to_wake.clear();
  };
  const bool polls_data = stream->reads_now();
  std::size_t last_read = 0;
  std::size_t read_now_bytes = 0;  // read in a row without a trip through the executor
  for (bool done = false; !done;) {
    SharedBytes block;
    ByteView pending;
    std::span<std::uint8_t> buf;
    base::Bytes b;
    if (core->rx_blocks->in_use() < kTcpMuxPinnedReadBlocks) {
      b = core->rx_blocks->take_full();
      buf = b;
    } else {
      own.resize(kReadBuffer);
      buf = own;
    }
    // While stream data pours in, what has arrived is taken at once: every read that completes
    // through the executor waits there behind the other tasks' work, and so does the control
    // packet behind it. A small read says the link is not that busy, so no call is wasted then.
    std::optional<TransportResult<std::size_t>> n;
    if (read_now_bytes >= kReaderTurn) {
      // Other work on the executor (the writer, when it shares the strand) gets a turn at least
      // this often.
      read_now_bytes = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (last_read >= kReadNowMin) n = stream->read_now(buf);
    // While stream data flows, the next bytes are looked for again after the executor's other
    // work has had its turn: on a busy executor a read that waits for the reactor sees them only
    // after two passes through its queue, and a control packet with them.
    for (int polls = 0; !n && polls_data && polls < kReaderPolls && last_read >= kSliceMin;
         ++polls) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      n = stream->read_now(buf);
    }
    if (n) {
      if (*n) read_now_bytes += **n;
    } else {
      read_now_bytes = 0;
      n.emplace(co_await stream->read_some(buf));
    }
    if (!*n || **n == 0) break;
    last_read = **n;
    if (!b.empty()) {
      block = core->rx_blocks->share(std::move(b));
      pending = block.view().first(last_read);
    } else {
      pending = ByteView(own.data(), last_read);
    }
    while (!done) {
      auto packet = reader.next(pending, block.empty() ? nullptr : &block);
      if (!packet) break;
      if (!*packet) {
        wake_streams();
        (void)co_await core->control.push(std::unexpected(TransportError(packet->error())), 0);
        done = true;
        break;
      }
      core->bytes_received.fetch_add(kTcpMuxHeaderLen + (*packet)->header.length,
                                     std::memory_order_relaxed);
      TcpMuxDispatch d = tcp_mux_dispatch(*core, std::move(**packet));
      if (d.wake && (to_wake.empty() || to_wake.back() != d.wake)) {
        if (to_wake.size() >= kMaxDeferredWakes) wake_streams();
        to_wake.push_back(std::move(d.wake));
      }
      if (d.control) {
        wake_streams();
        const std::uint64_t bytes = item_bytes(*d.control);
        if (!co_await core->control.push(std::move(*d.control), bytes)) done = true;
      }
      if (d.end) done = true;
      if (!done && core->tx->pending_resets() >= kTcpMuxMaxPendingResets) {
        wake_streams();
        co_await core->tx->wait_reset_room();
      }
    }
    wake_streams();
  }
  core->finish_reader();
}

}  // namespace

TcpMuxSession::TcpMuxSession(std::shared_ptr<Core> core, TcpMuxPeer peer)
    : core_(std::move(core)), peer_(std::move(peer)) {}

std::shared_ptr<TcpMuxSession> TcpMuxSession::start(std::shared_ptr<TcpMuxByteStream> stream,
                                                    bool initiator, TcpMuxPeer peer,
                                                    const asio::any_io_executor& ex) {
  auto core = std::make_shared<Core>(initiator ? 1U : 2U);
  // Unless the byte stream is duplex, one strand for both tasks: it sees its read and write from
  // one thread at a time.
  auto strand = asio::make_strand(ex);
  if (stream->writes_now()) core->set_direct_stream(stream);
  asio::co_spawn(strand, run_tcp_mux_writer(core, stream), asio::detached);
  asio::co_spawn(stream->duplex() ? asio::make_strand(ex) : strand,
                 run_tcp_mux_reader(core, stream), asio::detached);
  return std::shared_ptr<TcpMuxSession>(new TcpMuxSession(std::move(core), std::move(peer)));
}

TcpMuxSession::~TcpMuxSession() {
  close("session dropped");
  core_->control.close_and_clear();
  core_->video.close_and_clear();
  core_->audio_cursor.close_and_clear();
  core_->accepted.close_and_clear();
}

const TcpMuxPeer& TcpMuxSession::peer() const { return peer_; }

TransportResult<void> TcpMuxSession::send_control_bytes(SharedBytes encoded_frame) {
  // A round trip of control frames otherwise costs two hops to the writer task, each behind
  // whatever else keeps the executor busy.
  if (encoded_frame.size() <= kDirectControlMax) {
    if (auto stream = core_->direct_stream(); stream && core_->tx->try_begin_direct()) {
      base::Bytes packet;
      packet.reserve(kTcpMuxHeaderLen + encoded_frame.size());
      append_mux_packet(packet, MuxPacket{std::move(encoded_frame), 0, mux_kind::kControl});
      const ByteView whole(packet);
      const std::size_t n = std::min(stream->write_now({&whole, 1}).value_or(0), packet.size());
      core_->bytes_sent.fetch_add(n, std::memory_order_relaxed);
      core_->tx->end_direct(n == packet.size() ? SharedBytes()
                                               : SharedBytes(std::move(packet)).slice(n));
      return {};
    }
  }
  return core_->tx->enqueue_priority(MuxPacket{std::move(encoded_frame), 0, mux_kind::kControl});
}

TransportResult<void> TcpMuxSession::send_video_bytes(SharedBytes encoded_frame) {
  return core_->tx->enqueue_video(std::move(encoded_frame));
}

TransportResult<void> TcpMuxSession::send_audio_cursor_bytes(SharedBytes encoded_frame,
                                                             bool cursor) {
  return core_->tx->enqueue_audio_cursor(std::move(encoded_frame), cursor);
}

TransportResult<TcpMuxVirtualStream> TcpMuxSession::open_service_stream(std::uint8_t channel) {
  if (core_->closed.load(std::memory_order_acquire)) return std::unexpected(session_closed());
  const std::uint32_t id = core_->next_id.fetch_add(2, std::memory_order_relaxed);
  auto state = std::make_shared<TcpMuxStreamRxState>(core_->budget);
  // Registered before the open packet can draw an answer.
  if (auto old = core_->table->insert(id, state, false)) old->mark_eof();
  base::Bytes payload{channel};
  auto queued =
      core_->tx->enqueue_priority(MuxPacket{SharedBytes(std::move(payload)), id, mux_kind::kOpen});
  if (!queued) {
    core_->table->remove_if(id, state.get());
    return std::unexpected(std::move(queued).error());
  }
  return TcpMuxVirtualStream{channel, TcpMuxRecvStream(std::move(state), core_->table, id),
                             TcpMuxSendStream(core_->tx, id)};
}

void TcpMuxSession::close(std::string_view reason) {
  if (core_->closed.exchange(true, std::memory_order_acq_rel)) return;
  core_->tx->close(reason);
  core_->end_streams();
}

bool TcpMuxSession::is_closed() const { return core_->closed.load(std::memory_order_acquire); }

Task<TransportResult<WireFrame>> TcpMuxSession::recv_control() {
  auto core = core_;
  auto item = co_await core->control.pop();
  if (!item) co_return std::unexpected(peer_closed());
  co_return std::move(*item);
}

Task<std::optional<SharedBytes>> TcpMuxSession::recv_video() {
  auto core = core_;
  co_return co_await core->video.pop();
}

Task<std::optional<SharedBytes>> TcpMuxSession::recv_audio_cursor() {
  auto core = core_;
  co_return co_await core->audio_cursor.pop();
}

Task<TransportResult<TcpMuxVirtualStream>> TcpMuxSession::accept_service_stream() {
  auto core = core_;
  auto stream = co_await core->accepted.pop();
  if (!stream) {
    co_return std::unexpected(
        TransportError::channel_closed("TCP-443 service stream acceptor closed"));
  }
  co_return std::move(*stream);
}

std::uint64_t TcpMuxSession::bytes_sent() const {
  return core_->bytes_sent.load(std::memory_order_relaxed);
}
std::uint64_t TcpMuxSession::bytes_received() const {
  return core_->bytes_received.load(std::memory_order_relaxed);
}
std::size_t TcpMuxSession::open_streams() const { return core_->table->size(); }
std::uint64_t TcpMuxSession::buffered_rx_bytes() const { return core_->budget->used(); }
std::size_t TcpMuxSession::pooled_buffers() const {
  return core_->tx->pooled_buffers() + core_->rx_pool->free_count();
}
std::size_t TcpMuxSession::held_read_blocks() const { return core_->rx_blocks->in_use(); }

// ---------------------------------------------------------------------------------------------
// Detached cores (fuzzing)

std::shared_ptr<TcpMuxSession::Core> make_detached_tcp_mux_core() {
  return std::make_shared<TcpMuxSession::Core>(1);
}

std::size_t drain_detached_tcp_mux_core(TcpMuxSession::Core& core) {
  std::size_t n = 0;
  while (core.tx->try_next_packet()) ++n;
  while (core.control.try_pop()) {
  }
  while (core.video.try_pop()) {
  }
  while (core.audio_cursor.try_pop()) {
  }
  return n;
}

bool detached_tcp_mux_core_within_bounds(const TcpMuxSession::Core& core) {
  return core.table->peer_streams() <= kTcpMuxMaxPeerStreams &&
         core.budget->used() <= kTcpMuxSessionRxBudget &&
         core.tx->pending_resets() <= kTcpMuxMaxPendingResets &&
         core.video.size() <= kTcpMuxVideoCapacity &&
         core.audio_cursor.size() <= kTcpMuxAudioCursorCapacity &&
         core.accepted.size() <= kTcpMuxAcceptCapacity &&
         core.video.bytes() <= kTcpMuxVideoBytes + kTcpMuxMaxPayload &&
         core.audio_cursor.bytes() <= kTcpMuxAudioCursorBytes + kTcpMuxMaxPayload;
}

std::optional<TcpMuxVirtualStream> take_accepted_stream(TcpMuxSession::Core& core) {
  return core.accepted.try_pop();
}

}  // namespace tarnwick::transport
