// The TCP-443 multiplexer's packets (header, reader) and its send queue: priority, audio and
// cursor, video and stream data, and what the writer takes next.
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

namespace {

// At most 256 bytes, never ending inside a UTF-8 sequence.
std::string_view bounded_reason(std::string_view reason) {
  if (reason.size() <= kTcpMuxCloseReasonMax) return reason;
  // The cut starts at byte 256, which exists because the reason is longer than that. While the
  // byte at the cut is a UTF-8 continuation byte the cut moves back. With 255 letters and then a
  // two-byte character, byte 256 is that character's second half, so 255 bytes are kept.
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

// The caller provides nine writable bytes: the kind, then the stream id and the payload length,
// both big-endian.
void MuxPacketHeader::encode(std::uint8_t* p) const {
  p[0] = kind;
  base::write_be32(p + 1, stream_id);
  base::write_be32(p + 5, length);
}

void append_mux_packet(base::Bytes& out, const MuxPacket& packet) {
  const std::size_t at = out.size();
  out.resize(at + kTcpMuxHeaderLen);
  // The header is encoded after the resize, since growing the buffer may move it. The length field
  // has 32 bits, so a payload must be smaller than 4 GiB.
  MuxPacketHeader{packet.kind, packet.stream_id, static_cast<std::uint32_t>(packet.payload.size())}
      .encode(out.data() + at);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
}

namespace {
// Decides whether next() stores a payload or just counts its bytes past, and whether the tighter
// limit before admission applies to it.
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

// A resumable parser. Each call consumes bytes from the front of `in` and returns at most one
// packet, so the caller repeats it until it returns nullopt, which means more input is needed.
// `block`, when given, is the shared storage that `in` may point into.
std::optional<base::Result<TcpMuxPacketReader::Packet, ProtocolError>> TcpMuxPacketReader::next(
    ByteView& in, const SharedBytes* block) {
  // A refused length leaves no way to find the next header, so the error is kept and returned on
  // each later call.
  if (failed_) return std::unexpected(*failed_);
  if (!current_) {
    // A header may arrive in pieces. If four of its nine bytes came with the last call, at most
    // five are taken now.
    const std::size_t take = std::min(kTcpMuxHeaderLen - header_got_, in.size());
    if (take > 0) std::memcpy(header_ + header_got_, in.data(), take);
    header_got_ += take;
    in = in.subspan(take);
    if (header_got_ < kTcpMuxHeaderLen) return std::nullopt;
    const MuxPacketHeader h = MuxPacketHeader::decode(header_);
    // The limit is chosen once per header, so an admission that happens while a payload is
    // arriving counts from the next packet on.
    std::uint32_t limit = kTcpMuxMaxPayload;
    // Kinds whose payload is skipped cost nothing, whatever their length.
    if (admitted_ && !admitted_->load(std::memory_order_acquire) && keeps_payload(h.kind)) {
      limit = h.kind == mux_kind::kControl ? kTcpMuxPendingControlMax
                                           : static_cast<std::uint32_t>(kTcpMuxMaxDataChunk);
    }
    // Checked before any payload storage is reserved, so an announced length alone cannot cause a
    // large allocation.
    if (h.length > limit) {
      failed_ = ProtocolError::payload_too_large(h.length, limit);
      return std::unexpected(*failed_);
    }
    // The payload can be shared instead of copied if all of it has arrived and lies inside
    // `block`. Its length is compared with `in` first, which keeps the pointer sums within the
    // input. Short payloads are copied, because even a small slice keeps the whole block alive.
    if (block != nullptr && h.kind == mux_kind::kData && h.length >= kSliceMin &&
        h.length <= in.size() && in.data() >= block->data() &&
        in.data() + h.length <= block->data() + block->size()) {
      Packet packet{h, block->slice(static_cast<std::size_t>(in.data() - block->data()), h.length)};
      in = in.subspan(h.length);
      header_got_ = 0;
      return packet;
    }
    // From here the packet's progress lives in members, so the payload can be spread over many
    // calls.
    current_ = h;
    payload_got_ = 0;
    payload_.clear();
    // Pool buffers are for data payloads that fill at least half of one. With 32 KiB buffers that
    // means 16,384 to 32,768 bytes.
    pooled_ = pool_ && h.kind == mux_kind::kData && h.length <= pool_->buffer_size() &&
              h.length >= pool_->buffer_size() / 2;
    if (pooled_) {
      payload_ = pool_->take();
    } else if (keeps_payload(h.kind)) {
      // The first reservation is capped at one step; memory beyond it is reserved as the bytes
      // really arrive.
      payload_.reserve(std::min<std::size_t>(h.length, kPayloadStep));
    }
  }
  const std::size_t want = current_->length - payload_got_;
  const std::size_t take = std::min(want, in.size());
  if (keeps_payload(current_->kind) && take > 0) {
    // Capacity doubles, but stays within the announced length. With length 100,000, a full
    // capacity of 65,536 and 1,000 new bytes, the reservation is 100,000 and not 131,072.
    if (payload_.capacity() < payload_.size() + take) {
      payload_.reserve(std::min<std::size_t>(
          current_->length, std::max(payload_.capacity() * 2, payload_.size() + take)));
    }
    payload_.insert(payload_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // Skipped payloads are counted too, or the next header would be looked for in the middle of one.
  payload_got_ += take;
  in = in.subspan(take);
  if (payload_got_ < current_->length) return std::nullopt;
  // A packet of length zero gets here in the call that completes its header. A skipped kind is
  // returned with its header and an empty payload.
  Packet packet{*current_,
                pooled_ ? pool_->share(std::move(payload_)) : SharedBytes(std::move(payload_))};
  // The moved-from buffer and the per-packet state are cleared so that the next call begins with a
  // fresh header.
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
    // Counted under the same lock as the push, so wait_reset_room() and the writer see a count
    // that matches the queue. The bound itself is not enforced here.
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
    // Positions in the priority queue are absolute: packets popped so far plus the index. With 10
    // popped and 3 waiting the next position is 13, and it stays 13 while the front is drained.
    const std::uint64_t end = priority_popped_ + priority_.size();
    if (cursor && queued_cursor_) {
      // Replaced where it waits: the newer position goes out no later than the older would have.
      priority_[*queued_cursor_ - priority_popped_].payload = std::move(frame);
      // No wake is needed, as the packet that took the new payload was announced when it was
      // queued.
      return {};
    }
    if (cursor) {
      queued_cursor_ = end;
    } else if (queued_audio_ >= kTcpMuxAudioQueueDepth) {
      // Finds the oldest audio packet. Audio and cursor packets share one kind, so the cursor is
      // told apart by its position alone; control, reset and close packets are passed over.
      for (auto it = priority_.begin(); it != priority_.end(); ++it) {
        const auto at = priority_popped_ + static_cast<std::uint64_t>(it - priority_.begin());
        if (it->kind != mux_kind::kAudioCursor || at == queued_cursor_) continue;
        // Dropping from the middle shifts what follows: keep the cursor's position in step.
        if (queued_cursor_ && *queued_cursor_ > at) --*queued_cursor_;
        priority_.erase(it);
        // One out here and one in below: the count stays at the depth.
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
    // Older frames were dropped from the front to make room. With a depth of four, frames 0 to 9
    // queued without a drain leave 6 to 9.
    video_.push_back(MuxPacket{std::move(frame), 0, mux_kind::kVideo});
  }
  ready_.notify_all();
  return {};
}

void TcpMuxTxQueue::enqueue_stream_end(std::uint32_t stream_id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || hard_closed_) return;
    // The end goes into the stream queue, behind the data already written, so it cannot overtake
    // it. It does not count towards the queued bytes.
    stream_.push_back(MuxPacket{{}, stream_id, mux_kind::kEnd});
  }
  ready_.notify_all();
}

// A reset travels on the priority queue and so passes stream data that is still waiting. Its
// payload is the code in four big-endian bytes; on a closed session it is dropped silently.
void TcpMuxTxQueue::enqueue_stream_reset(std::uint32_t stream_id, std::uint32_t code) {
  base::Bytes payload(4);
  base::write_be32(payload.data(), code);
  (void)enqueue_priority(MuxPacket{SharedBytes(std::move(payload)), stream_id, mux_kind::kReset});
}

SharedBytes TcpMuxTxQueue::copy_payload(ByteView data) {
  // Takes at most one packet's worth. Of 100,000 bytes, 32,768 are taken, and the count returned
  // by the push tells the caller where to continue.
  const std::size_t n = std::min(data.size(), kTcpMuxMaxDataChunk);
  // A small write gets storage of its own size: the queue's bound counts payload bytes, and a
  // pooled buffer under a few bytes would hold far more memory than that bound allows for.
  if (n < data_pool_.buffer_size() / 2) return SharedBytes::copy_from(data.first(n));
  return data_pool_.copy(data.first(n));
}

// The caller holds mutex_. The payload is moved from only on success, so after nullopt the same
// copy can be offered again.
std::optional<TransportResult<std::size_t>> TcpMuxTxQueue::append_data_locked(
    std::uint32_t stream_id, SharedBytes& payload, bool count_waiter) {
  if (closed_ || hard_closed_) {
    return TransportResult<std::size_t>(std::unexpected(broken_pipe("TCP-443 mux session closed")));
  }
  // The mark is tested before the chunk is added, so the total may pass it by less than one chunk.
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
    // A closed queue falls through on purpose: append_data_locked() below produces the error for
    // it.
    if (!closed_ && !hard_closed_ && queued_stream_bytes_ >= kTcpMuxSendHighWater) {
      return std::nullopt;
    }
  }
  SharedBytes payload = copy_payload(data);
  std::optional<TransportResult<std::size_t>> r;
  {
    std::lock_guard lock(mutex_);
    // The lock was released for the copy, so the state is tested again and the answer may still be
    // nullopt.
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
    // Read before the queue is tested, so that a wake between the test and the wait shows as a
    // changed epoch.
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
    // Undoes the waiter count made by append_data_locked() when the wait ends, including when the
    // coroutine is destroyed while suspended. Another failed attempt counts it again.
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
    // The close packet goes behind the priority packets already waiting but ahead of video and
    // stream data. As closed_ is set, nothing can be queued after it.
    priority_.push_back(MuxPacket{SharedBytes::copy_from(base::as_bytes(bounded_reason(reason))), 0,
                                  mux_kind::kClose});
  }
  ready_.notify_all();
  // Writers waiting for room must wake to find the queue closed and fail.
  room_.notify_all();
  return true;
}

void TcpMuxTxQueue::mark_hard_closed() {
  // The queues are swapped into locals declared outside the locked block, so the packets and their
  // buffers are released after the mutex is.
  std::deque<MuxPacket> a, b, c;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    hard_closed_ = true;
    // Discarded packets count as popped, which keeps absolute positions consistent.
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
    // Another thread is writing to the connection itself. A packet handed out now could mix with
    // its bytes, so the writer is sent back to wait until end_direct().
    if (direct_) {
      writer_idle_ = true;
      return std::nullopt;
    }
    // This is the tail of a packet already partly written, so it must precede even priority
    // packets.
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
      // An orderly close becomes final once all queues are drained.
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
        // Tested before priority_popped_ is advanced, while that still equals the position of the
        // packet just taken. A cursor packet frees its place; any other of this kind was audio.
        if (queued_cursor_ == priority_popped_) {
          queued_cursor_.reset();
        } else if (queued_audio_ > 0) {
          --queued_audio_;
        }
      }
      ++priority_popped_;
    }
    if (from == &priority_ && p.kind == mux_kind::kReset && pending_resets_ > 0) {
      // Compares the count before the decrement, so waiters are woken when it leaves the bound.
      wake_room = pending_resets_-- >= kTcpMuxMaxPendingResets;
    }
    if (from == &stream_ && p.kind == mux_kind::kData) {
      queued_stream_bytes_ -= std::min<std::uint64_t>(queued_stream_bytes_, p.payload.size());
      // Writers stop at the high mark but resume only below the low one, so they are not woken for
      // each packet. Exactly at the low mark nobody is woken.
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

// Lets a sender write on its own thread, provided the writer is idle and nothing waits that its
// packet would overtake. A true result must be followed by end_direct().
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
    // The hold is lifted and the unsent rest stored in one critical section; otherwise the writer
    // could take a queued packet ahead of the rest.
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
      // An orderly close does not end the wait, because the writer is still draining; a hard close
      // does.
      if (hard_closed_ || pending_resets_ < kTcpMuxMaxPendingResets) co_return;
    }
    co_await room_.wait(seen);
  }
}

}  // namespace tarnwick::transport
