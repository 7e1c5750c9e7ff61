#pragma once
// transport/mux/: the TCP-443 multiplexer, which carries a session connection over one ordered
// byte stream when UDP is blocked.
//
// The TCP-443 multiplexer: one ordered byte stream (a TLS session carried by the hub's TCP or
// WebSocket relay) turned into what a session connection needs: a control channel of wire frames,
// a lossy video channel, a lossy audio/cursor channel, and bidirectional virtual streams for the
// service channels.
//
// Wire format: every packet is a 9-byte big-endian header (kind u8, stream id u32, payload length
// u32) followed by the payload; no checksum. Kinds: 1 control, 2 video, 3 audio/cursor (stream 0,
// one encoded wire frame each), 16 open (payload: the service channel number 0..5), 17 data
// (at most 32768 bytes from a sender), 18 end, 19 reset (u32 code), 255 close (payload: the reason,
// at most 256 bytes). Other kinds are read and ignored. Reset codes: 1 unknown channel number,
// 2 stream refused, 3 receive buffer overflow. Ids: the dialling side opens odd ids from 1, the
// accepting side even ids from 2.
//
// Contract of a session (TcpMuxSession::start):
// - One writer task drains the transmit queue: control, audio/cursor, open and reset packets
//   first (never dropped while the session is open), then video (only the newest 4 wait), then
//   stream data and ends. Stream writers wait once 4 MiB of stream data is queued and resume when
//   it drains below 2 MiB. Writes are batched while packets are queued; control and close packets
//   are never held back. A control packet sent while the writer waits with nothing queued goes
//   straight to a byte stream that writes_now, from the sender's thread (what it does not take
//   waits ahead of the queues), saving the hop to the writer task. The writer itself hands a
//   batch to such a stream at once and goes through the executor only for what it does not take
//   (it gives up its thread after every 64 KiB written that way). On a plain TCP socket the
//   kernel holds about kTcpMuxNotSentLowWater unsent bytes: the rest waits in the queues, where
//   control packets go first.
// - One reader task feeds the channels. While stream data pours in, it takes what has already
//   arrived on a byte stream that can read_now without a trip through the executor, and yields
//   its thread after every 256 KiB read that way; when nothing more has arrived after a read of
//   a few KiB or more, it looks again twice, each time after the executor's queued work, before
//   it waits for the reactor. On a duplex byte stream it runs on a strand of its own, so it
//   never waits for the writer's turn. Control frames wait for room (so they keep
//   their order, and while the control channel is full nothing else is read); video and
//   audio/cursor frames are dropped when their channel is full. A control frame is handed to a
//   receiver waiting for it on the reading thread where the receiver's executor allows, so the
//   receiver runs there until it next waits. The reader ends on end of stream, a read failure, a
//   close packet, a length above 16777234 or an undecodable control frame (both reported on the
//   control channel), and then always offers ChannelClosed "TCP-443 peer closed".
// - close() queues one close packet behind the control packets already queued; the writer sends
//   it, shuts the write direction down and stops. The reader runs until the peer ends its side
//   (a caller that will not wait for that closes the transport under the byte stream).
//   Dropping the last handle closes with "session dropped".
// - Every operation is non-blocking and may be called from any thread; the receive operations
//   may be awaited by several tasks at once (each item goes to one of them).
//
// What a peer can make one session hold (everything it can send is bounded):
// - received stream data: 16 MiB per virtual stream and 64 MiB across the session; a data packet
//   that would pass either resets that stream (code 3 to the peer, and locally). A stream its
//   local owner gave a bound of its own (TcpMuxRecvStream::limit_unread) counts against that
//   bound alone, never the session's, so a stream nobody reads cannot use up what the others
//   need;
// - streams the peer opened that are still registered (waiting to be accepted, or accepted and
//   not yet dropped): 1024; further opens are refused with reset code 2;
// - frames waiting in the receive channels: control 1024 frames / 64 MiB, video 8 / 64 MiB,
//   audio/cursor 128 / 16 MiB, opened streams 128 (one frame is always admitted to an empty
//   channel);
// - resets queued in answer to the peer: 1024 (besides the writer's batch of about 32 KiB);
//   beyond that the reader stops reading until the writer has sent some;
// - one packet being read: its announced length (at most 16777234), allocated as bytes arrive;
// - read blocks that received data still points into: kTcpMuxPinnedReadBlocks of 256 KiB (data
//   packets are handed on as slices of the block they were read into; beyond that many blocks
//   held by unread data, payloads are copied out as they arrive).
//
// A session started pending admission (the host's side of a relayed session, until the host
// admits the peer: TcpMuxSession::admit) holds far less, since nobody has proven anything yet:
// one control frame waits at a time, and a control packet may be at most an admission message
// (kTcpMuxPendingControlMax), any other packet at most kTcpMuxMaxDataChunk (longer ones are
// PayloadTooLarge, as above); video and audio/cursor frames are dropped; stream data shares
// kTcpMuxPendingRxBudget, copied out of the read blocks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "crypto/tls.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"
#include "transport/error.hpp"
#include "transport/session/async_queue.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::transport {

inline constexpr std::size_t kTcpMuxHeaderLen = 9;
// The largest encoded wire frame: a 16 MiB payload and its 18-byte header. Applies to every kind.
inline constexpr std::uint32_t kTcpMuxMaxPayload = 16'777'234;
inline constexpr std::size_t kTcpMuxMaxDataChunk = 32'768;
inline constexpr std::size_t kTcpMuxCloseReasonMax = 256;
inline constexpr std::size_t kTcpMuxVideoQueueDepth = 4;
// Audio packets waiting to be written on a link that stalls: the oldest go first beyond this
// (64 frames are more than a second of sound; older sound is no use to a listener).
inline constexpr std::size_t kTcpMuxAudioQueueDepth = 64;
inline constexpr std::uint64_t kTcpMuxSendHighWater = 4'194'304;
inline constexpr std::uint64_t kTcpMuxSendLowWater = 2'097'152;
// Free data buffers a session keeps for reuse on each side: what the queue drains between the
// two water marks (64 x 32 KiB = 2 MiB).
inline constexpr std::size_t kTcpMuxPooledBuffers = 64;
// Unsent bytes the kernel may hold for a plain TCP session (TCP_NOTSENT_LOWAT): beyond them the
// writer waits in user space, where control packets still go ahead of stream data.
inline constexpr std::size_t kTcpMuxNotSentLowWater = 65'536;
// Read blocks that unread stream data may keep alive. Slices save the reader a copy, so it drains
// the socket faster than a sender fills it and control packets are not left in the kernel's
// receive buffer behind stream data.
inline constexpr std::size_t kTcpMuxPinnedReadBlocks = 8;
inline constexpr std::uint64_t kTcpMuxStreamRxLimit = 16'777'216;
inline constexpr std::uint64_t kTcpMuxSessionRxBudget = 64ULL << 20;
inline constexpr std::size_t kTcpMuxMaxPeerStreams = 1024;
inline constexpr std::size_t kTcpMuxMaxPendingResets = 1024;
inline constexpr std::size_t kTcpMuxControlCapacity = 1024;
inline constexpr std::size_t kTcpMuxVideoCapacity = 8;
inline constexpr std::size_t kTcpMuxAudioCursorCapacity = 128;
inline constexpr std::size_t kTcpMuxAcceptCapacity = 128;
inline constexpr std::uint64_t kTcpMuxControlBytes = 64ULL << 20;
inline constexpr std::uint64_t kTcpMuxVideoBytes = 64ULL << 20;
inline constexpr std::uint64_t kTcpMuxAudioCursorBytes = 16ULL << 20;
// Before admission (see above): the longest control packet (an admission message's frame) and
// the stream data all streams may hold together, as much as a QUIC connection's first window.
inline constexpr std::uint32_t kTcpMuxPendingControlMax = 8 * 1024 + 18;
inline constexpr std::uint64_t kTcpMuxPendingRxBudget = 1ULL << 20;

namespace mux_kind {
inline constexpr std::uint8_t kControl = 1;
inline constexpr std::uint8_t kVideo = 2;
inline constexpr std::uint8_t kAudioCursor = 3;
inline constexpr std::uint8_t kOpen = 16;
inline constexpr std::uint8_t kData = 17;
inline constexpr std::uint8_t kEnd = 18;
inline constexpr std::uint8_t kReset = 19;
inline constexpr std::uint8_t kClose = 255;
}  // namespace mux_kind

inline constexpr std::uint32_t kMuxResetBadChannel = 1;
inline constexpr std::uint32_t kMuxResetRefused = 2;
inline constexpr std::uint32_t kMuxResetOverflow = 3;

// One queued packet.
struct MuxPacket {
  base::SharedBytes payload;
  std::uint32_t stream_id = 0;
  std::uint8_t kind = 0;
  // The payload is the unwritten rest of a packet whose start already went out: written as it
  // is, without a header.
  bool rest = false;
};

struct MuxPacketHeader {
  std::uint8_t kind = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  static MuxPacketHeader decode(const std::uint8_t* p);  // 9 bytes
  void encode(std::uint8_t* p) const;                    // 9 bytes
};

// Header and payload appended to `out`, as they go on the wire.
void append_mux_packet(base::Bytes& out, const MuxPacket& packet);

// Incremental packet reader. The payload is collected as it arrives (an announced length costs
// nothing until the bytes come); payloads of unknown kinds are skipped without being kept.
class TcpMuxPacketReader {
 public:
  TcpMuxPacketReader() = default;
  // Data packets that nearly fill one of `pool`'s buffers are collected in one (a smaller one
  // would pin a whole buffer for the few bytes the receive bounds count).
  explicit TcpMuxPacketReader(std::shared_ptr<base::BufferPool> pool) : pool_(std::move(pool)) {}
  // While `*admitted` is false, packet lengths are held to the pending bounds (see above).
  void hold_until_admitted(std::shared_ptr<const std::atomic<bool>> admitted) {
    admitted_ = std::move(admitted);
  }

  struct Packet {
    MuxPacketHeader header;
    base::SharedBytes payload;  // empty for unknown kinds
  };
  // A packet, or nullopt when `in` ran out first (its bytes are kept for the next call); `in` is
  // advanced past what was used. An oversize length is PayloadTooLarge (size, 16777234); the
  // reader is then stuck on that error. When `in` lies inside `block`, a data packet of at least
  // a few KiB found whole in `in` is a slice of `block` (no copy).
  std::optional<base::Result<Packet, protocol::ProtocolError>> next(
      base::ByteView& in, const base::SharedBytes* block = nullptr);

 private:
  std::uint8_t header_[kTcpMuxHeaderLen] = {};
  std::size_t header_got_ = 0;
  std::optional<MuxPacketHeader> current_;
  base::Bytes payload_;
  bool pooled_ = false;
  std::size_t payload_got_ = 0;
  std::shared_ptr<base::BufferPool> pool_;
  std::shared_ptr<const std::atomic<bool>> admitted_;
  std::optional<protocol::ProtocolError> failed_;
};

// The transmit queue: the priority, video and stream queues, back-pressure on stream data, and
// the closed states. Pure state behind one mutex; waiters are woken after it is released.
class TcpMuxTxQueue {
 public:
  struct Next {
    MuxPacket packet;
    bool more = false;  // another packet is queued behind this one
  };

  // ChannelClosed "TCP-443 mux session closed" once closed (the packet is dropped).
  TransportResult<void> enqueue_priority(MuxPacket packet);
  // Audio and cursor packets (kind 3) on the priority queue, bounded for a link that stalls
  // without closing: a cursor packet takes the place of a cursor packet still waiting (only the
  // newest position matters), and past kTcpMuxAudioQueueDepth waiting audio packets the oldest
  // is dropped. Error as enqueue_priority.
  TransportResult<void> enqueue_audio_cursor(base::SharedBytes frame, bool cursor);
  // Keeps the newest kTcpMuxVideoQueueDepth frames.
  TransportResult<void> enqueue_video(base::SharedBytes frame);
  // Nothing happens once closed.
  void enqueue_stream_end(std::uint32_t stream_id);
  void enqueue_stream_reset(std::uint32_t stream_id, std::uint32_t code);
  // One data packet of at most kTcpMuxMaxDataChunk bytes from `data`: its size, an I/O error
  // (broken pipe, "TCP-443 mux session closed"), or nullopt while kTcpMuxSendHighWater bytes of
  // stream data are queued.
  // The bytes are copied before the queue's mutex is taken (the writer never waits for a copy).
  std::optional<TransportResult<std::size_t>> try_push_data(std::uint32_t stream_id,
                                                            base::ByteView data);
  // As try_push_data, waiting for the queue to drain below kTcpMuxSendLowWater.
  base::Task<TransportResult<std::size_t>> push_data(std::uint32_t stream_id, base::ByteView data);
  // Data packet buffers waiting for reuse (introspection for tests).
  std::size_t pooled_buffers() const { return data_pool_.free_count(); }

  // Queues the close packet unless closed; false when it already was.
  bool close(std::string_view reason);
  // Finished: everything queued is dropped and every waiter woken.
  void mark_hard_closed();

  // The writer's side: a packet, nullopt when finished; try_next_packet also gives nullopt when
  // nothing is queued (then `finished` tells which).
  std::optional<Next> try_next_packet(bool* finished = nullptr);
  base::Task<std::optional<Next>> next_packet();

  // A packet written by its sender's thread instead of the writer task: granted only while the
  // writer waits with nothing queued and nothing else is written directly, and it holds the
  // writer back until end_direct. `rest` (what the byte stream did not take) goes out first,
  // before anything queued meanwhile.
  bool try_begin_direct();
  void end_direct(base::SharedBytes rest);

  bool is_closed() const;
  std::uint64_t queued_stream_bytes() const;
  std::size_t pending_resets() const;
  // Waits until fewer than kTcpMuxMaxPendingResets resets are queued (or the queue is finished).
  base::Task<void> wait_reset_room();

 private:
  // One data packet's payload: at most kTcpMuxMaxDataChunk bytes of `data`.
  base::SharedBytes copy_payload(base::ByteView data);
  // Appends a copied data packet unless closed or full (then `payload` is left untouched).
  std::optional<TransportResult<std::size_t>> append_data_locked(std::uint32_t stream_id,
                                                                 base::SharedBytes& payload,
                                                                 bool count_waiter);

  // Data packets are written and dropped at the rate they are queued: their buffers go round.
  base::BufferPool data_pool_{kTcpMuxMaxDataChunk, kTcpMuxPooledBuffers};
  mutable std::mutex mutex_;
  std::deque<MuxPacket> priority_, video_, stream_;
  // Packets ever taken off priority_, so that a position recorded as an absolute count stays
  // valid while the front is popped.
  std::uint64_t priority_popped_ = 0;
  std::optional<std::uint64_t> queued_cursor_;  // absolute position of the waiting cursor packet
  std::size_t queued_audio_ = 0;
  std::uint64_t queued_stream_bytes_ = 0;
  std::size_t pending_resets_ = 0;
  std::size_t waiting_writers_ = 0;
  std::optional<MuxPacket> rest_;  // ahead of every queue
  bool writer_idle_ = true;        // the writer has nothing in hand (it waits or has not started)
  bool direct_ = false;            // a direct write holds the byte stream
  bool closed_ = false;
  bool hard_closed_ = false;
  EventCount ready_;  // for the writer task
  EventCount room_;   // for stream writers and the reader's reset bound
};

// Bytes buffered across all virtual streams of one session.
class TcpMuxRxBudget {
 public:
  explicit TcpMuxRxBudget(std::uint64_t limit = kTcpMuxSessionRxBudget) : limit_(limit) {}
  bool try_take(std::uint64_t n);
  void give_back(std::uint64_t n);
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  void set_limit(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> used_{0};
};

// Receive side of one virtual stream.
class TcpMuxStreamRxState {
 public:
  explicit TcpMuxStreamRxState(std::shared_ptr<TcpMuxRxBudget> budget);
  ~TcpMuxStreamRxState();
  TcpMuxStreamRxState(const TcpMuxStreamRxState&) = delete;
  TcpMuxStreamRxState& operator=(const TcpMuxStreamRxState&) = delete;

  // False on overflow (the stream's 16 MiB or the session budget, or its own bound): everything
  // buffered is dropped and the stream is reset locally with code 3. Chunks after the end or a
  // reset are ignored.
  // With `wake` false a blocked read is not woken here: the caller calls wake_reader() before it
  // next waits (one wake for a run of chunks instead of one each).
  bool push_data(base::SharedBytes chunk, bool wake = true);
  void wake_reader();
  // A bound of the stream's own on unread data, in place of the session's shared budget (what is
  // buffered now moves over): for a stream whose reader may stop for good while the peer, which
  // nothing holds back, goes on sending. Passing it is an overflow as above, after which
  // `on_overrun` is called once, outside every lock, on the session's reading thread.
  void set_own_limit(std::uint64_t limit, std::function<void()> on_overrun);
  void mark_eof();
  void mark_reset(std::uint32_t code);  // the first code stays

  // Bytes read (buffered data first, also after an end or reset), 0 at the end of data, an I/O
  // error (connection reset) after a reset; nullopt when nothing is there yet. An empty buffer
  // gives 0 at once.
  std::optional<TransportResult<std::size_t>> try_read(std::span<std::uint8_t> buf);
  base::Task<TransportResult<std::size_t>> read(std::span<std::uint8_t> buf);
  std::uint64_t buffered() const;

 private:
  mutable std::mutex mutex_;
  std::deque<base::SharedBytes> chunks_;
  std::uint64_t buffered_ = 0;
  std::optional<std::uint32_t> reset_code_;
  bool eof_ = false;
  std::shared_ptr<TcpMuxRxBudget> budget_;
  std::optional<std::uint64_t> own_limit_;  // set: the budget holds nothing of this stream
  std::function<void()> on_overrun_;
  EventCount readable_;
};

// Stream id → receive state.
class TcpMuxStreamTable {
 public:
  std::shared_ptr<TcpMuxStreamRxState> find(std::uint32_t id) const;
  // Replaces an entry with the same id and returns the old state.
  std::shared_ptr<TcpMuxStreamRxState> insert(std::uint32_t id,
                                              std::shared_ptr<TcpMuxStreamRxState> state,
                                              bool peer_opened);
  std::shared_ptr<TcpMuxStreamRxState> remove(std::uint32_t id);
  // Removes the entry only while it still holds `state` (a later open may have replaced it).
  void remove_if(std::uint32_t id, const TcpMuxStreamRxState* state);
  std::vector<std::shared_ptr<TcpMuxStreamRxState>> take_all();
  std::size_t size() const;
  std::size_t peer_streams() const;

 private:
  struct Entry {
    std::shared_ptr<TcpMuxStreamRxState> state;
    bool peer_opened = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::size_t peer_streams_ = 0;
};

struct TcpMuxStreamForget;

// Write half of a virtual stream. Dropping it finishes it.
class TcpMuxSendStream {
 public:
  TcpMuxSendStream(std::shared_ptr<TcpMuxTxQueue> tx, std::uint32_t id);
  TcpMuxSendStream(TcpMuxSendStream&& o) noexcept;
  TcpMuxSendStream& operator=(TcpMuxSendStream&& o) noexcept;
  ~TcpMuxSendStream();

  std::uint32_t id() const { return id_; }
  // At most 32768 bytes taken (0 for empty data), waiting under back-pressure. Errors: broken
  // pipe "TCP-443 virtual stream already closed" after finish, "TCP-443 mux session closed".
  base::Task<TransportResult<std::size_t>> write_some(base::ByteView data);
  std::optional<TransportResult<std::size_t>> try_write(base::ByteView data);
  base::Task<TransportResult<void>> write_all(base::ByteView data);
  // Queues the end packet behind the data already queued; always succeeds.
  void finish();

 private:
  friend struct TcpMuxStreamForget;
  std::shared_ptr<TcpMuxTxQueue> tx_;
  std::uint32_t id_ = 0;
  bool finished_ = true;
};

// Read half of a virtual stream. Dropping it forgets the stream (no packet is sent).
class TcpMuxRecvStream {
 public:
  TcpMuxRecvStream(std::shared_ptr<TcpMuxStreamRxState> state,
                   std::shared_ptr<TcpMuxStreamTable> table, std::uint32_t id);
  TcpMuxRecvStream(TcpMuxRecvStream&& o) noexcept = default;
  TcpMuxRecvStream& operator=(TcpMuxRecvStream&& o) noexcept;
  ~TcpMuxRecvStream();

  std::uint32_t id() const { return id_; }
  // See TcpMuxStreamRxState::read: 0 is the end of data (for a non-empty buffer); a reset is
  // connection reset "TCP-443 virtual stream reset by peer (code=N)".
  base::Task<TransportResult<std::size_t>> read(std::span<std::uint8_t> buf);
  std::optional<TransportResult<std::size_t>> try_read(std::span<std::uint8_t> buf);
  // See TcpMuxStreamRxState::set_own_limit.
  void limit_unread(std::uint64_t limit, std::function<void()> on_overrun);

 private:
  void release();
  std::shared_ptr<TcpMuxStreamRxState> state_;
  std::shared_ptr<TcpMuxStreamTable> table_;
  std::uint32_t id_ = 0;
};

// One stream the session opened or accepted. Each half is used by one task at a time; the two
// halves may be used from different tasks.
struct TcpMuxVirtualStream {
  std::uint8_t channel = 0;
  TcpMuxRecvStream recv;
  TcpMuxSendStream send;
};

// The virtual stream as a service stream (the halves of every form), its channel from the open
// packet. A channel number above 5 cannot arrive from a peer; from a local open it is kept as is.
ServiceStream to_service_stream(TcpMuxVirtualStream stream, const boost::asio::any_io_executor& ex);

// The byte stream under a session. The session's reader task calls read_some and its writer task
// write_all and shutdown_write, concurrently; neither is called by two tasks at once.
class TcpMuxByteStream {
 public:
  virtual ~TcpMuxByteStream() = default;
  // At least one byte; 0 at the end of the stream. Any error ends the session's reader.
  virtual base::Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // All of `data`, handed on to the transport (nothing stays buffered in the stream).
  virtual base::Task<TransportResult<void>> write_all(base::ByteView data) = 0;
  // True when write_gather hands several buffers to the transport in one call (a plain socket);
  // the writer then passes large payloads by reference instead of joining them into one buffer.
  virtual bool gathers() const { return false; }
  // All of the parts, in order, as write_all of their concatenation would write them.
  virtual base::Task<TransportResult<void>> write_gather(std::span<const base::ByteView> parts);
  // What the transport takes of the parts (in order) at once, without waiting, from any thread
  // (while no write_all or write_gather is under way); nullopt for a stream that cannot (the
  // session then queues the bytes for its writer task). A failure takes nothing: the writer meets
  // it next.
  virtual std::optional<std::size_t> write_now(std::span<const base::ByteView> /*parts*/) {
    return std::nullopt;
  }
  virtual bool writes_now() const { return false; }
  // What has already arrived, without waiting (only from the reader task): bytes read, 0 at the
  // end of the stream, or an error; nullopt when nothing is there yet or the stream cannot tell
  // (the reader then waits in read_some).
  virtual std::optional<TransportResult<std::size_t>> read_now(std::span<std::uint8_t> /*buf*/) {
    return std::nullopt;
  }
  // True when read_now can tell that nothing has arrived yet (it is not always nullopt).
  virtual bool reads_now() const { return false; }
  // Orderly end of the write direction (TLS close_notify, then the TCP FIN); errors are ignored.
  virtual base::Task<void> shutdown_write() = 0;
  // True when the reading calls may run on one thread while the writing calls (write_all,
  // write_gather, shutdown_write) run on another: the session's reader then does not wait for the
  // writer's turn to end (a control packet that arrives while stream data is written goes on at
  // once). Otherwise both run on one strand.
  virtual bool duplex() const { return false; }
};

// A byte stream that can be torn down at once: pending and later operations fail.
class ClosableByteStream : public TcpMuxByteStream {
 public:
  virtual void close() = 0;
};

// A plain connected TCP socket (Nagle off), under TLS or as an already-secured link. close()
// shuts the socket down in both directions (thread-safe: the descriptor is released only when the
// stream is dropped).
std::shared_ptr<ClosableByteStream> make_tcp_mux_byte_stream(boost::asio::ip::tcp::socket socket);

// What the session connection stores in its session and reads back; never interpreted here.
struct TcpMuxPeer {
  std::string fingerprint;
  boost::asio::ip::udp::endpoint address;
  std::optional<crypto::tls::Ed25519Key> key;
  protocol::ConnectionPath path = protocol::ConnectionPath::RelayTcp443;
};

// What the control channel carries.
using TcpMuxControlItem = TransportResult<protocol::WireFrame>;

class TcpMuxSession {
 public:
  // Starts the writer and then the reader task, on one strand of `ex` (so the byte stream sees
  // one call at a time) or, on a duplex byte stream, on a strand each. `initiator`: this side
  // dialled (odd stream ids).
  // `pending_admission`: the session holds only what admission needs until admit().
  static std::shared_ptr<TcpMuxSession> start(std::shared_ptr<TcpMuxByteStream> stream,
                                              bool initiator, TcpMuxPeer peer,
                                              const boost::asio::any_io_executor& ex,
                                              bool pending_admission = false);
  ~TcpMuxSession();
  TcpMuxSession(const TcpMuxSession&) = delete;
  TcpMuxSession& operator=(const TcpMuxSession&) = delete;

  const TcpMuxPeer& peer() const;

  // Errors: ChannelClosed "TCP-443 mux session closed".
  TransportResult<void> send_control_bytes(base::SharedBytes encoded_frame);
  TransportResult<void> send_video_bytes(base::SharedBytes encoded_frame);
  // Audio and cursor frames: see TcpMuxTxQueue::enqueue_audio_cursor for their bounds.
  TransportResult<void> send_audio_cursor_bytes(base::SharedBytes encoded_frame,
                                                bool cursor = false);
  // Registers a new stream and queues its open packet. The channel is not checked here (the peer
  // resets unknown numbers with code 1). Error: ChannelClosed "TCP-443 mux session closed".
  TransportResult<TcpMuxVirtualStream> open_service_stream(std::uint8_t channel);
  // The peer is admitted: the session's full bounds apply from now on.
  void admit();
  bool admitted() const;
  // Orderly close; only the first call (or the end of either task) counts.
  void close(std::string_view reason);
  bool is_closed() const;

  // The next control frame; the reader's error (Protocol) or, once it ended, ChannelClosed
  // "TCP-443 peer closed".
  base::Task<TransportResult<protocol::WireFrame>> recv_control();
  // The next encoded frame; nullopt once the reader ended and the channel is empty.
  base::Task<std::optional<base::SharedBytes>> recv_video();
  base::Task<std::optional<base::SharedBytes>> recv_audio_cursor();
  // The next stream the peer opened; ChannelClosed "TCP-443 service stream acceptor closed" once
  // the reader ended and the queue is empty.
  base::Task<TransportResult<TcpMuxVirtualStream>> accept_service_stream();

  // 9 header bytes plus the payload of every packet written / read.
  std::uint64_t bytes_sent() const;
  std::uint64_t bytes_received() const;
  // Introspection for statistics and tests.
  std::size_t open_streams() const;
  std::uint64_t buffered_rx_bytes() const;
  // Free data buffers kept for reuse, sending and receiving together (at most
  // 2 x kTcpMuxPooledBuffers).
  std::size_t pooled_buffers() const;
  // Read blocks that received data still points into (at most kTcpMuxPinnedReadBlocks).
  std::size_t held_read_blocks() const;

  struct Core;

 private:
  TcpMuxSession(std::shared_ptr<Core> core, TcpMuxPeer peer);
  std::shared_ptr<Core> core_;
  TcpMuxPeer peer_;
};

// The reader's handling of one packet, without I/O (the session's reader and the fuzz target).
// Returns an item for the control channel (to be delivered waiting for room), and whether the
// reader must end after it.
struct TcpMuxDispatch {
  std::optional<TcpMuxControlItem> control;
  bool end = false;
  // A stream that took data without waking its reader: the caller wakes it before it next waits.
  std::shared_ptr<TcpMuxStreamRxState> wake;
};
TcpMuxDispatch tcp_mux_dispatch(TcpMuxSession::Core& core, TcpMuxPacketReader::Packet packet);

// A core with no tasks, for the fuzz target: packets are dispatched into it by hand.
// `pending_admission` as TcpMuxSession::start's (it stays so).
std::shared_ptr<TcpMuxSession::Core> make_detached_tcp_mux_core(bool pending_admission = false);
// Drains what a detached core would send; checks the bounds of a detached core hold.
std::size_t drain_detached_tcp_mux_core(TcpMuxSession::Core& core);
bool detached_tcp_mux_core_within_bounds(const TcpMuxSession::Core& core);
// Takes one accepted stream of a detached core, if any (to read and drop it).
std::optional<TcpMuxVirtualStream> take_accepted_stream(TcpMuxSession::Core& core);

}  // namespace tarnwick::transport
