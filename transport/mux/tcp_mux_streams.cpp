// The TCP-443 multiplexer's streams: the receive budget and each stream's receive state, the
// stream table, the send and receive halves, and their service-stream backends.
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

#include "transport/mux/tcp_mux.hpp"
#include "transport/mux/tcp_mux_internal.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using base::ByteView;
using base::SharedBytes;
using base::Task;
using protocol::ProtocolError;
using protocol::WireFrame;

using namespace tcp_mux_detail;

// ---------------------------------------------------------------------------------------------
// Receive side of a virtual stream

bool TcpMuxRxBudget::try_take(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that the sum cannot overflow. With a limit of 20 and 15 used, 6
    // more is refused because 15 exceeds 14.
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// Callers return exactly what they took; anything more would wrap the unsigned counter.
void TcpMuxRxBudget::give_back(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

TcpMuxStreamRxState::TcpMuxStreamRxState(std::shared_ptr<TcpMuxRxBudget> budget)
    : budget_(std::move(budget)) {}

TcpMuxStreamRxState::~TcpMuxStreamRxState() {
  // Unread bytes go back to the session. A stream with its own limit has nothing charged there.
  if (!own_limit_) budget_->give_back(buffered_);
}

// Returns false just for the chunk that overflows the stream. Chunks after an end or a reset are
// dropped and reported as accepted, so an overflow is reported once. With `wake` false the caller
// can push several chunks and then call wake_reader() once.
bool TcpMuxStreamRxState::push_data(SharedBytes chunk, bool wake) {
  if (chunk.empty()) return true;
  bool accepted = true;
  std::function<void()> overrun;
  {
    std::lock_guard lock(mutex_);
    if (eof_ || reset_code_) return true;
    const std::uint64_t total = buffered_ + chunk.size();
    // The stream's own bound is tested before the shared budget is charged, so a refused chunk
    // leaves no charge behind.
    const bool fits = own_limit_ ? total <= *own_limit_
                                 : total <= kTcpMuxStreamRxLimit && budget_->try_take(chunk.size());
    if (!fits) {
      // Gives back just what was buffered, since the new chunk was not charged.
      if (!own_limit_) budget_->give_back(buffered_);
      chunks_.clear();
      buffered_ = 0;
      reset_code_ = kMuxResetOverflow;
      accepted = false;
      // Moved out here and called after the lock is released, so the callback may use this stream
      // without deadlock and runs at most once.
      overrun = std::move(on_overrun_);
    } else {
      chunks_.push_back(std::move(chunk));
      buffered_ = total;
    }
  }
  if (wake || !accepted) readable_.notify_all();
  if (overrun) overrun();
  return accepted;
}

// Moves the stream from the shared budget to a bound of its own. Bytes already buffered are
// returned to the budget on the first call only. They are not measured against the new limit until
// the next chunk arrives.
void TcpMuxStreamRxState::set_own_limit(std::uint64_t limit, std::function<void()> on_overrun) {
  std::lock_guard lock(mutex_);
  if (!own_limit_) budget_->give_back(buffered_);
  own_limit_ = limit;
  on_overrun_ = std::move(on_overrun);
}

void TcpMuxStreamRxState::wake_reader() { readable_.notify_all(); }

void TcpMuxStreamRxState::mark_eof() {
  {
    std::lock_guard lock(mutex_);
    // Buffered chunks stay readable; the end is reported after them.
    eof_ = true;
  }
  readable_.notify_all();
}

void TcpMuxStreamRxState::mark_reset(std::uint32_t code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins, so a reset from the peer does not replace an earlier overflow.
    if (!reset_code_) reset_code_ = code;
  }
  readable_.notify_all();
}

// There are four outcomes: a positive count is data, zero for a non-empty buffer is the end, an
// error is a reset, and nullopt means nothing has arrived yet.
std::optional<TransportResult<std::size_t>> TcpMuxStreamRxState::try_read(
    std::span<std::uint8_t> buf) {
  if (buf.empty()) return TransportResult<std::size_t>(0);
  std::lock_guard lock(mutex_);
  if (!chunks_.empty()) {
    std::size_t got = 0;
    // One read may span chunks. With two chunks of 3 bytes and a buffer of 4, it takes 3 and then
    // 1, and the second chunk is replaced by a slice of its last 2 bytes.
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
    // The budget is freed as the application reads and not as data arrives, so an unread stream
    // keeps its share.
    if (!own_limit_) budget_->give_back(got);
    return TransportResult<std::size_t>(got);
  }
  // Reached when no data is left. The end is tested before the reset, so a stream with both marks
  // reads as ended.
  if (eof_) return TransportResult<std::size_t>(0);
  if (!reset_code_) return std::nullopt;
  return TransportResult<std::size_t>(std::unexpected(TransportError(IoError(
      std::make_error_code(std::errc::connection_reset),
      "TCP-443 virtual stream reset by peer (code=" + std::to_string(*reset_code_) + ")"))));
}

Task<TransportResult<std::size_t>> TcpMuxStreamRxState::read(std::span<std::uint8_t> buf) {
  for (;;) {
    // Taken before try_read(), so that data arriving between the attempt and the wait is noticed.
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

// Registers a stream and returns the state it displaces, or null for a new id. The caller has to
// end the displaced state, or a reader waiting on it would stay there.
std::shared_ptr<TcpMuxStreamRxState> TcpMuxStreamTable::insert(
    std::uint32_t id, std::shared_ptr<TcpMuxStreamRxState> state, bool peer_opened) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[id];
  // A reused id may replace an entry opened by the peer. That one is uncounted first, so
  // peer_streams_ keeps matching the flags in the table.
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

// Removes the entry only while it still holds this very state. If the id has been reused, dropping
// the older stream must leave the newer one registered.
void TcpMuxStreamTable::remove_if(std::uint32_t id, const TcpMuxStreamRxState* state) {
  std::shared_ptr<TcpMuxStreamRxState> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state.get() != state) return;
  if (it->second.peer_opened) --peer_streams_;
  dropped = std::move(it->second.state);
  entries_.erase(it);
}

// Empties the table in one step and hands the states to the caller, who can then end them without
// holding the table's lock.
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

// The source is marked finished, so its destructor does not send an end for a stream that lives on
// in the new object.
TcpMuxSendStream::TcpMuxSendStream(TcpMuxSendStream&& o) noexcept
    : tx_(std::move(o.tx_)), id_(o.id_), finished_(std::exchange(o.finished_, true)) {}

TcpMuxSendStream& TcpMuxSendStream::operator=(TcpMuxSendStream&& o) noexcept {
  if (this != &o) {
    // The stream held until now is ended before its id is overwritten, as nothing could end it
    // afterwards.
    finish();
    tx_ = std::move(o.tx_);
    id_ = o.id_;
    finished_ = std::exchange(o.finished_, true);
  }
  return *this;
}

TcpMuxSendStream::~TcpMuxSendStream() { finish(); }

// Queues the end packet at most once, so an explicit call followed by the destructor is fine.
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

// Queues at most one chunk and may return less than was offered; write_all() below loops over the
// remainder.
Task<TransportResult<std::size_t>> TcpMuxSendStream::write_some(ByteView data) {
  if (finished_ || !tx_) {
    co_return std::unexpected(broken_pipe("TCP-443 virtual stream already closed"));
  }
  co_return co_await tx_->push_data(id_, data);
}

Task<TransportResult<void>> TcpMuxSendStream::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = co_await write_some(data);
    // Parts queued before the failure are not taken back. Success likewise means that the data was
    // queued, not that the peer has it.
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
    // Takes the old stream out of its table first; otherwise the entry would stay behind with no
    // reader.
    release();
    state_ = std::move(o.state_);
    table_ = std::move(o.table_);
    id_ = o.id_;
  }
  return *this;
}

TcpMuxRecvStream::~TcpMuxRecvStream() { release(); }

void TcpMuxRecvStream::release() {
  // Passing the state along with the id protects a newer stream that reuses the id. The peer is
  // not told: no reset is sent from here.
  if (table_ && state_) table_->remove_if(id_, state_.get());
  table_.reset();
  state_.reset();
}

Task<TransportResult<std::size_t>> TcpMuxRecvStream::read(std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(broken_pipe("TCP-443 virtual stream already closed"));
  co_return co_await state_->read(buf);
}

void TcpMuxRecvStream::limit_unread(std::uint64_t limit, std::function<void()> on_overrun) {
  // Without a state, after a move or release, the limit and its callback are discarded.
  if (state_) state_->set_own_limit(limit, std::move(on_overrun));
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
  // Accepted without effect, because data of all streams shares one queue in order of arrival.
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
    // Translates the end of the stream from a count of zero to nullopt. A zero for an empty buffer
    // is no end and is passed on as a count.
    if (*r == 0 && !buf.empty()) co_return std::nullopt;
    co_return std::optional<std::size_t>(*r);
  }
  bool limit_unread(std::uint64_t limit, std::function<void()> on_overrun) override {
    s_.limit_unread(limit, std::move(on_overrun));
    // Reports that this transport applies the limit.
    return true;
  }

 private:
  TcpMuxRecvStream s_;
};

}  // namespace

// Consumes the virtual stream: both halves move into backends owned by the result, so dropping the
// result ends the send half and unregisters the receive half.
ServiceStream to_service_stream(TcpMuxVirtualStream stream, const asio::any_io_executor& ex) {
  ServiceStream out;
  out.channel = static_cast<protocol::ChannelId>(stream.channel);
  out.send = ServiceSendStream(std::make_unique<MuxSendBackend>(std::move(stream.send)), ex);
  out.recv = ServiceRecvStream(std::make_unique<MuxRecvBackend>(std::move(stream.recv)), ex);
  return out;
}

}  // namespace tarnwick::transport
