// The TCP-443 multiplexer's session: the byte streams it runs on (a TLS session or a TCP socket),
// the reader that dispatches packets to the channels and streams, and the batching writer.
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

#include "transport/mux/tcp_mux_internal.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using base::ByteView;
using base::SharedBytes;
using base::Task;
using protocol::ProtocolError;
using protocol::WireFrame;

using namespace tcp_mux_detail;

namespace {

constexpr std::size_t kReadBuffer = 256 << 10;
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
  // A push waiting for room goes on at once when the new capacity has it.
  void set_capacity(std::size_t capacity) {
    {
      std::lock_guard lock(mutex_);
      capacity_ = capacity;
    }
    room_.notify_all();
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

}  // namespace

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
  // False while the session waits for the host to admit its peer (TcpMuxSession::start).
  std::shared_ptr<std::atomic<bool>> admitted = std::make_shared<std::atomic<bool>>(true);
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
    // Nothing reads media before admission: kept, it would only take room.
    case mux_kind::kVideo:
      if (core.admitted->load(std::memory_order_acquire)) {
        (void)core.video.try_push(packet.payload, packet.payload.size());
      }
      break;
    case mux_kind::kAudioCursor:
      if (core.admitted->load(std::memory_order_acquire)) {
        (void)core.audio_cursor.try_push(packet.payload, packet.payload.size());
      }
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
  if (!core->admitted->load(std::memory_order_acquire)) reader.hold_until_admitted(core->admitted);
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
    // Before admission, data is copied out: a slice would keep a whole read block for the few
    // bytes the pending budget counts.
    const bool slices = !block.empty() && core->admitted->load(std::memory_order_acquire);
    while (!done) {
      auto packet = reader.next(pending, slices ? &block : nullptr);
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
                                                    const asio::any_io_executor& ex,
                                                    bool pending_admission) {
  auto core = std::make_shared<Core>(initiator ? 1U : 2U);
  if (pending_admission) {
    core->admitted->store(false, std::memory_order_release);
    core->control.set_capacity(1);
    core->budget->set_limit(kTcpMuxPendingRxBudget);
  }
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

void TcpMuxSession::admit() {
  if (core_->admitted->exchange(true, std::memory_order_acq_rel)) return;
  core_->budget->set_limit(kTcpMuxSessionRxBudget);
  core_->control.set_capacity(kTcpMuxControlCapacity);
}

bool TcpMuxSession::admitted() const { return core_->admitted->load(std::memory_order_acquire); }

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

std::shared_ptr<TcpMuxSession::Core> make_detached_tcp_mux_core(bool pending_admission) {
  auto core = std::make_shared<TcpMuxSession::Core>(pending_admission ? 2 : 1);
  if (pending_admission) {
    core->admitted->store(false, std::memory_order_release);
    core->control.set_capacity(1);
    core->budget->set_limit(kTcpMuxPendingRxBudget);
  }
  return core;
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
  if (!core.admitted->load(std::memory_order_acquire) &&
      (core.budget->used() > kTcpMuxPendingRxBudget || core.video.size() != 0 ||
       core.audio_cursor.size() != 0)) {
    return false;
  }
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
