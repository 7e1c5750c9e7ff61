#include "transport/mux/tcp_mux.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;
using base::SharedBytes;
using base::Task;
using protocol::ChannelId;
using protocol::WireFrame;

constexpr std::uint32_t kMiB = 1 << 20;

Bytes packet(std::uint8_t kind, std::uint32_t id, const Bytes& payload) {
  Bytes out;
  append_mux_packet(out, MuxPacket{SharedBytes::copy_from(payload), id, kind});
  return out;
}
Bytes header(std::uint8_t kind, std::uint32_t id, std::uint32_t length) {
  Bytes out(kTcpMuxHeaderLen);
  MuxPacketHeader{kind, id, length}.encode(out.data());
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be32(std::uint32_t v) {
  Bytes b(4);
  base::write_be32(b.data(), v);
  return b;
}
SharedBytes control_frame(std::uint64_t seq, std::size_t size = 3) {
  return WireFrame::create(ChannelId::Control, 0, seq, Bytes(size, static_cast<std::uint8_t>(seq)))
      ->encode();
}

// Packets as a raw peer sees them.
struct RawPacket {
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

Task<std::optional<RawPacket>> read_packet(tcp::socket& s) {
  std::uint8_t h[kTcpMuxHeaderLen];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  const auto hdr = MuxPacketHeader::decode(h);
  RawPacket p{hdr.kind, hdr.stream_id, Bytes(hdr.length)};
  if (hdr.length > 0) {
    auto [ec2, n2] =
        co_await asio::async_read(s, asio::buffer(p.payload), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return std::nullopt;
  }
  co_return p;
}

// The ids of up to `n` reset packets, up to the first other packet.
Task<std::vector<std::uint32_t>> read_resets(tcp::socket& s, std::size_t n) {
  std::vector<std::uint32_t> ids;
  while (ids.size() < n) {
    auto p = co_await read_packet(s);
    if (!p || p->kind != mux_kind::kReset) break;
    ids.push_back(p->id);
  }
  co_return ids;
}

Task<bool> write_raw(tcp::socket& s, Bytes bytes) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads everything up to `n` bytes or the end of the stream.
Task<TransportResult<Bytes>> read_all(TcpMuxRecvStream& r, std::size_t limit) {
  Bytes out;
  Bytes buf(50'000);
  while (out.size() < limit) {
    auto n = co_await r.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Passes everything on to the byte stream it wraps; the test doubles below change one part.
class ForwardingStream : public TcpMuxByteStream {
 public:
  explicit ForwardingStream(std::shared_ptr<TcpMuxByteStream> inner) : inner_(std::move(inner)) {}
  Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  Task<TransportResult<void>> write_all(ByteView data) override {
    co_return co_await inner_->write_all(data);
  }
  Task<void> shutdown_write() override { co_await inner_->shutdown_write(); }

 protected:
  std::shared_ptr<TcpMuxByteStream> inner_;
};

// Lets a test hold the writer inside its first write.
class GatedStream final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  Task<TransportResult<void>> write_all(ByteView data) override {
    if (!entered_flag_.exchange(true)) entered_.set_value();
    co_await open_.wait_for([](bool open) { return open; });
    co_return co_await inner_->write_all(data);
  }

  std::future<void> entered() { return entered_.get_future(); }
  void open() { open_.send(true); }

 private:
  base::Watch<bool> open_{false};
  std::atomic<bool> entered_flag_{false};
  std::promise<void> entered_;
};

// Lets the session write control packets from their senders' threads and its writer write
// without waiting, but takes only a few bytes of each such write (none at times), so the rest
// goes out through the writer task's waiting writes.
class ShortDirectWrites final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  bool gathers() const override { return inner_->gathers(); }
  Task<TransportResult<void>> write_gather(std::span<const ByteView> parts) override {
    co_return co_await inner_->write_gather(parts);
  }
  bool writes_now() const override { return true; }
  std::optional<std::size_t> write_now(std::span<const ByteView> parts) override {
    const std::size_t call = calls_.fetch_add(1);
    std::size_t take = call % 3 == 2 ? SIZE_MAX : call % 7;  // whole, or a few bytes
    std::vector<ByteView> first;
    for (const ByteView& p : parts) {
      if (take == 0) break;
      first.push_back(p.first(std::min(take, p.size())));
      take -= first.back().size();
    }
    return inner_->write_now(first);
  }
  std::size_t calls() const { return calls_.load(); }

 private:
  std::atomic<std::size_t> calls_{0};
};

class TcpMuxTest : public ::testing::Test {
 protected:
  ~TcpMuxTest() override {
    sessions_.clear();
    for (auto* s : {&raw_}) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    pool_.join();  // every reader and writer task has ended
  }

  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) throw std::runtime_error("operation timed out");
    return std::move(*r);
  }

  std::pair<tcp::socket, tcp::socket> tcp_pair() {
    tcp::acceptor acceptor(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(pool_), b(pool_);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
  }

  std::shared_ptr<TcpMuxSession> start(std::shared_ptr<TcpMuxByteStream> stream, bool initiator,
                                       bool pending_admission = false) {
    auto s = TcpMuxSession::start(std::move(stream), initiator, TcpMuxPeer{"peer", {}, {}, {}},
                                  pool_.get_executor(), pending_admission);
    sessions_.push_back(s);
    return s;
  }
  // A session (the dialling side) whose peer is the raw socket raw_.
  std::shared_ptr<TcpMuxSession> with_raw_peer(bool initiator = true,
                                               bool pending_admission = false) {
    auto [a, b] = tcp_pair();
    raw_ = std::move(b);
    return start(make_tcp_mux_byte_stream(std::move(a)), initiator, pending_admission);
  }
  std::pair<std::shared_ptr<TcpMuxSession>, std::shared_ptr<TcpMuxSession>> session_pair() {
    auto [a, b] = tcp_pair();
    auto sa = start(make_tcp_mux_byte_stream(std::move(a)), true);
    auto sb = start(make_tcp_mux_byte_stream(std::move(b)), false);
    return {sa, sb};
  }

  void send_raw(Bytes bytes) { ASSERT_TRUE(run(write_raw(raw_, std::move(bytes)))); }
  std::optional<RawPacket> next_raw() { return run(read_packet(raw_)); }
  // The next packet that is not one of `skip` kinds.
  std::optional<RawPacket> next_raw_skipping(std::uint8_t skip) {
    for (;;) {
      auto p = next_raw();
      if (!p || p->kind != skip) return p;
    }
  }

  asio::thread_pool pool_{3};
  tcp::socket raw_{pool_};
  std::vector<std::shared_ptr<TcpMuxSession>> sessions_;
};

// --- the wire format -------------------------------------------------------------------------

TEST(TcpMuxPacketReaderTest, ReassemblesPacketsFromAnySplitAndSkipsUnknownKinds) {
  const Bytes stream = concat({packet(1, 0, Bytes(40, 7)), packet(42, 9, Bytes(300, 1)),
                               packet(17, 5, {}), packet(19, 3, be32(3)), packet(255, 0, {'b'})});
  for (std::size_t step : {std::size_t{1}, std::size_t{4}, std::size_t{9}, stream.size()}) {
    TcpMuxPacketReader reader;
    std::vector<TcpMuxPacketReader::Packet> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      ByteView in(stream.data() + at, std::min(step, stream.size() - at));
      while (auto p = reader.next(in)) {
        ASSERT_TRUE(*p);
        got.push_back(std::move(**p));
      }
      EXPECT_TRUE(in.empty());
    }
    ASSERT_EQ(got.size(), 5U) << step;
    EXPECT_EQ(got[0].header.kind, 1);
    EXPECT_EQ(got[0].payload.to_vector(), Bytes(40, 7));
    EXPECT_EQ(got[1].header.kind, 42);
    EXPECT_EQ(got[1].header.length, 300U);
    EXPECT_TRUE(got[1].payload.empty());  // skipped, not kept
    EXPECT_EQ(got[2].header.stream_id, 5U);
    EXPECT_EQ(got[2].header.length, 0U);
    EXPECT_EQ(got[3].payload.to_vector(), be32(3));
    EXPECT_EQ(got[4].header.kind, 255);
  }
}

TEST(TcpMuxPacketReaderTest, LengthBoundIsCheckedBeforeAnyPayload) {
  {
    TcpMuxPacketReader reader;
    const Bytes h = header(17, 1, kTcpMuxMaxPayload);
    ByteView in(h);
    EXPECT_FALSE(reader.next(in).has_value());  // accepted: waits for the payload
  }
  for (std::uint32_t len : {kTcpMuxMaxPayload + 1, 0xFFFFFFFFU}) {
    TcpMuxPacketReader reader;
    const Bytes h = header(1, 0, len);
    ByteView in(h);
    auto r = reader.next(in);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), protocol::ProtocolError::payload_too_large(len, 16'777'234));
    ByteView more(h);
    EXPECT_FALSE(*reader.next(more));  // stays failed
  }
}

// --- transmit queue --------------------------------------------------------------------------

TEST(TcpMuxTxQueueTest, PriorityFirstThenNewestVideoThenStreamDataWithEndsInOrder) {
  TcpMuxTxQueue q;
  ASSERT_TRUE(q.try_push_data(5, Bytes(10, 1)));
  q.enqueue_stream_end(5);
  for (std::uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(q.enqueue_video(SharedBytes::copy_from(be32(i))));
  }
  ASSERT_TRUE(q.enqueue_priority(MuxPacket{control_frame(1), 0, 1}));
  q.enqueue_stream_reset(8, 2);
  ASSERT_TRUE(q.enqueue_priority(MuxPacket{{}, 0, 3}));

  std::vector<Bytes> videos;
  std::vector<std::pair<int, std::uint32_t>> order;
  bool more = true;
  while (auto n = q.try_next_packet()) {
    order.emplace_back(n->packet.kind, n->packet.stream_id);
    if (n->packet.kind == 2) videos.push_back(n->packet.payload.to_vector());
    more = n->more;
  }
  EXPECT_FALSE(more);
  const std::vector<std::pair<int, std::uint32_t>> want = {{1, 0}, {19, 8}, {3, 0},  {2, 0}, {2, 0},
                                                           {2, 0}, {2, 0},  {17, 5}, {18, 5}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(videos, (std::vector<Bytes>{be32(6), be32(7), be32(8), be32(9)}));
}

// A link that stalls without closing: audio and cursor packets pile up on the priority queue.
// Only the newest cursor position waits (where the first waiting one stood), only the newest
// kTcpMuxAudioQueueDepth audio packets wait, and control packets are all kept in order.
TEST(TcpMuxTxQueueTest, WaitingAudioAndCursorPacketsAreBounded) {
  TcpMuxTxQueue q;
  constexpr std::uint32_t kRounds = 5000;
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(q.enqueue_audio_cursor(SharedBytes::copy_from(be32(i)), false));
    ASSERT_TRUE(q.enqueue_audio_cursor(SharedBytes::copy_from(be32(1'000'000 + i)), true));
    if (i % 1000 == 0) {
      ASSERT_TRUE(q.enqueue_priority(MuxPacket{control_frame(i), 0, 1}));
    }
  }
  std::vector<std::uint32_t> audio, cursor;
  std::size_t controls = 0, cursor_at = 0, index = 0;
  while (auto n = q.try_next_packet()) {
    ++index;
    if (n->packet.kind == 1) {
      EXPECT_EQ(n->packet.payload, control_frame(1000 * controls++));
      continue;
    }
    ASSERT_EQ(n->packet.kind, 3);
    const std::uint32_t v = base::read_be32(n->packet.payload.data());
    if (v >= 1'000'000) {
      cursor.push_back(v - 1'000'000);
      cursor_at = index;
    } else {
      audio.push_back(v);
    }
  }
  EXPECT_EQ(controls, kRounds / 1000);
  EXPECT_EQ(cursor, std::vector<std::uint32_t>{kRounds - 1});
  // The first cursor packet stood behind the first audio packet, which was dropped since.
  EXPECT_EQ(cursor_at, 1u);
  ASSERT_EQ(audio.size(), kTcpMuxAudioQueueDepth);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i], kRounds - kTcpMuxAudioQueueDepth + i);
  }
  // Once written, a cursor packet no longer holds the place: the next one queues anew.
  ASSERT_TRUE(q.enqueue_audio_cursor(SharedBytes::copy_from(be32(7)), true));
  ASSERT_TRUE(q.enqueue_audio_cursor(SharedBytes::copy_from(be32(8)), true));
  auto n = q.try_next_packet();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->packet.payload.to_vector(), be32(8));
  EXPECT_FALSE(q.try_next_packet());
}

TEST(TcpMuxTxQueueTest, CloseQueuesOneBoundedCloseAndStopsEverythingBehindIt) {
  TcpMuxTxQueue q;
  ASSERT_TRUE(q.enqueue_priority(MuxPacket{control_frame(1), 0, 1}));
  ASSERT_TRUE(q.enqueue_video(SharedBytes::copy_from(Bytes{1})));
  // 255 bytes of 'a' then a two-byte character: the cut falls before the character.
  const std::string reason = std::string(255, 'a') + "\xC3\xA9" + std::string(50, 'b');
  EXPECT_TRUE(q.close(reason));
  EXPECT_FALSE(q.close("again"));
  EXPECT_FALSE(q.enqueue_priority(MuxPacket{{}, 0, 1}));
  EXPECT_EQ(q.enqueue_video({}).error().message(), "channel closed: TCP-443 mux session closed");
  auto w = q.try_push_data(1, Bytes(3));
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(*w);
  EXPECT_EQ(w->error().message(), "I/O error: TCP-443 mux session closed");
  q.enqueue_stream_end(1);  // ignored

  auto first = q.try_next_packet();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet.kind, 1);
  auto close = q.try_next_packet();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->packet.kind, 255);
  EXPECT_EQ(close->packet.payload.size(), 255U);
  // The writer stops after the close packet; the video frame behind it never leaves.
  q.mark_hard_closed();
  bool finished = false;
  EXPECT_FALSE(q.try_next_packet(&finished));
  EXPECT_TRUE(finished);

  TcpMuxTxQueue plain;
  EXPECT_TRUE(plain.close("bye"));
  EXPECT_EQ(plain.try_next_packet()->packet.payload.to_vector(), base::to_bytes("bye"));
}

TEST(TcpMuxTxQueueTest, StreamWritersWaitAtFourMiBAndResumeBelowTwo) {
  asio::thread_pool pool(2);
  TcpMuxTxQueue q;
  auto first = q.try_push_data(1, Bytes(100'000, 1));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 32'768U);
  while (q.queued_stream_bytes() < kTcpMuxSendHighWater) {
    ASSERT_TRUE(q.try_push_data(1, Bytes(32'768, 1)).has_value());
  }
  EXPECT_EQ(q.queued_stream_bytes(), kTcpMuxSendHighWater);
  EXPECT_FALSE(q.try_push_data(1, Bytes(1)).has_value());  // would wait

  const Bytes more(5000, 2);
  auto waiting = asio::co_spawn(pool, q.push_data(3, more), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Draining to 2 MiB exactly is not enough; one more packet is.
  while (q.queued_stream_bytes() > kTcpMuxSendLowWater) {
    EXPECT_NE(waiting.wait_for(0ms), std::future_status::ready);
    ASSERT_TRUE(q.try_next_packet());
  }
  EXPECT_EQ(q.queued_stream_bytes(), kTcpMuxSendLowWater);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(q.try_next_packet());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5000U);

  // A writer waiting when the queue is finished fails.
  while (q.queued_stream_bytes() < kTcpMuxSendHighWater) {
    ASSERT_TRUE(q.try_push_data(1, Bytes(32'768, 1)).has_value());
  }
  auto stuck = asio::co_spawn(pool, q.push_data(3, more), asio::use_future);
  EXPECT_EQ(stuck.wait_for(50ms), std::future_status::timeout);
  q.mark_hard_closed();
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  auto failed = stuck.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io_error()->code, std::make_error_code(std::errc::broken_pipe));
  pool.join();
}

TEST(TcpMuxTxQueueTest, DataBuffersAreReusedAndTheSpareOnesStayBounded) {
  TcpMuxTxQueue q;
  const Bytes chunk(kTcpMuxMaxDataChunk, 3);
  while (q.queued_stream_bytes() < kTcpMuxSendHighWater) {
    ASSERT_TRUE(q.try_push_data(1, chunk).has_value());
  }
  EXPECT_EQ(q.pooled_buffers(), 0U);
  // Written packets give their buffers back, up to the bound; new data takes them again.
  while (auto next = q.try_next_packet()) {
    EXPECT_EQ(next->packet.payload.view().size(), kTcpMuxMaxDataChunk);
  }
  EXPECT_EQ(q.pooled_buffers(), kTcpMuxPooledBuffers);
  // A few bytes never hold a whole buffer (the queue's bound counts payload bytes).
  auto small = q.try_push_data(1, Bytes{9, 8, 7});
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(q.pooled_buffers(), kTcpMuxPooledBuffers);
  const Bytes half(20'000, 4);
  auto reused = q.try_push_data(1, half);
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ(q.pooled_buffers(), kTcpMuxPooledBuffers - 1);
  auto next = q.try_next_packet();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packet.payload.to_vector(), (Bytes{9, 8, 7}));
  next = q.try_next_packet();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packet.payload.to_vector(), half);  // nothing stale behind it

  // A full queue dropped at once (the session ended) keeps no more than the bound either.
  while (q.queued_stream_bytes() < kTcpMuxSendHighWater) {
    ASSERT_TRUE(q.try_push_data(1, chunk).has_value());
  }
  q.mark_hard_closed();
  EXPECT_EQ(q.pooled_buffers(), kTcpMuxPooledBuffers);
}

// --- receive buffers -------------------------------------------------------------------------

TEST(TcpMuxRxStateTest, DataBeforeEndOrResetIsDeliveredFirst) {
  auto budget = std::make_shared<TcpMuxRxBudget>();
  TcpMuxStreamRxState s(budget);
  Bytes buf(4);
  EXPECT_FALSE(s.try_read(buf).has_value());
  EXPECT_TRUE(s.push_data(SharedBytes::copy_from(Bytes{1, 2, 3})));
  EXPECT_TRUE(s.push_data(SharedBytes::copy_from(Bytes{4, 5, 6})));
  EXPECT_EQ(budget->used(), 6U);
  s.mark_reset(9);
  s.mark_reset(4);  // the first code stays
  EXPECT_EQ(**s.try_read(buf), 4U);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(**s.try_read(buf), 2U);
  EXPECT_EQ(budget->used(), 0U);
  auto r = *s.try_read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=9)");
  EXPECT_EQ(r.error().io_error()->code, std::make_error_code(std::errc::connection_reset));
  EXPECT_TRUE(s.push_data(SharedBytes::copy_from(Bytes{1})));  // ignored after a reset
  EXPECT_EQ(s.buffered(), 0U);

  TcpMuxStreamRxState e(budget);
  EXPECT_TRUE(e.push_data(SharedBytes::copy_from(Bytes{7})));
  e.mark_eof();
  EXPECT_EQ(**e.try_read(buf), 1U);
  EXPECT_EQ(**e.try_read(buf), 0U);
}

TEST(TcpMuxRxStateTest, OverflowOfStreamOrSessionDiscardsAndResetsWithOverflowCode) {
  auto budget = std::make_shared<TcpMuxRxBudget>(20 * kMiB);
  TcpMuxStreamRxState a(budget);
  const auto mib = SharedBytes(Bytes(kMiB, 1));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.push_data(mib));
  EXPECT_EQ(a.buffered(), kTcpMuxStreamRxLimit);
  EXPECT_FALSE(a.push_data(SharedBytes::copy_from(Bytes{1})));  // 16 MiB + 1
  EXPECT_EQ(a.buffered(), 0U);
  EXPECT_EQ(budget->used(), 0U);
  Bytes buf(8);
  auto r = *a.try_read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=3)");

  // Two streams within their own limits but over the session's budget.
  TcpMuxStreamRxState b(budget), c(budget);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(b.push_data(mib));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.push_data(mib));
  EXPECT_FALSE(c.push_data(SharedBytes::copy_from(Bytes{1})));
  EXPECT_EQ(budget->used(), 12 * kMiB);
  { TcpMuxStreamRxState gone(budget); }
  EXPECT_EQ(b.buffered(), 12 * kMiB);
}

// A stream with a bound of its own counts against it alone: the session's budget neither holds
// its bytes nor limits it, and passing the bound is an overflow that its owner hears of once.
TEST(TcpMuxRxStateTest, AStreamWithItsOwnBoundLeavesTheSessionBudgetAlone) {
  auto budget = std::make_shared<TcpMuxRxBudget>(4 * kMiB);
  const auto mib = SharedBytes(Bytes(kMiB, 1));
  TcpMuxStreamRxState s(budget);
  ASSERT_TRUE(s.push_data(mib));
  EXPECT_EQ(budget->used(), kMiB);
  int overruns = 0;
  s.set_own_limit(6 * kMiB, [&] { ++overruns; });
  // What was buffered moved over.
  EXPECT_EQ(budget->used(), 0U);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.push_data(mib));  // beyond the session's budget
  EXPECT_EQ(budget->used(), 0U);
  Bytes buf(kMiB);
  ASSERT_EQ(**s.try_read(buf), kMiB);
  EXPECT_EQ(budget->used(), 0U);
  ASSERT_TRUE(s.push_data(mib));
  EXPECT_EQ(overruns, 0);
  EXPECT_FALSE(s.push_data(SharedBytes::copy_from(Bytes{1})));  // 6 MiB + 1
  EXPECT_EQ(overruns, 1);
  EXPECT_EQ(s.buffered(), 0U);
  auto r = *s.try_read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=3)");
  EXPECT_TRUE(s.push_data(mib));  // ignored after the reset
  EXPECT_EQ(overruns, 1);
  // A stream under the budget is unchanged beside it.
  TcpMuxStreamRxState other(budget);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(other.push_data(mib));
  EXPECT_FALSE(other.push_data(SharedBytes::copy_from(Bytes{1})));
  EXPECT_EQ(budget->used(), 0U);
}

// --- sessions over loopback TCP --------------------------------------------------------------

// Streams their owner bounds (terminals nobody reads) pass their bounds without touching the
// session's budget: each is reset alone, told once, and the others, bounded or not, go on.
TEST_F(TcpMuxTest, StreamsWithOwnBoundsAreResetAloneAndNeverUseTheSharedBudget) {
  auto s = with_raw_peer();
  constexpr std::uint32_t kBound = 4 * kMiB;
  std::vector<TcpMuxVirtualStream> streams;
  std::vector<std::shared_ptr<std::atomic<int>>> overruns;
  for (std::uint32_t id = 2; id <= 16; id += 2) {
    send_raw(packet(16, id, {4}));
    auto st = run(s->accept_service_stream());
    ASSERT_TRUE(st);
    if (id <= 8) {
      overruns.push_back(std::make_shared<std::atomic<int>>(0));
      st->recv.limit_unread(kBound, [n = overruns.back()] { ++*n; });
    }
    streams.push_back(std::move(*st));
  }
  // Four bounded streams full to their bounds, four others filling the whole shared budget.
  for (std::uint32_t id = 2; id <= 16; id += 2) {
    const std::uint32_t n = id <= 8 ? kBound : 8 * kMiB;
    for (int i = 0; i < (id <= 8 ? 1 : 2); ++i) {
      Bytes p = header(17, id, n);
      p.resize(p.size() + n, static_cast<std::uint8_t>(id));
      send_raw(std::move(p));
    }
  }
  send_raw(packet(1, 0, control_frame(1).to_vector()));
  ASSERT_TRUE(run(s->recv_control()));
  EXPECT_EQ(s->buffered_rx_bytes(), kTcpMuxSessionRxBudget);
  EXPECT_EQ(s->open_streams(), 8U);

  // One byte more on two bounded streams: each is reset on its own, with the overflow code.
  send_raw(concat({packet(17, 2, {1}), packet(17, 6, {1})}));
  for (const std::uint32_t id : {2U, 6U}) {
    auto reset = next_raw();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->kind, 19);
    EXPECT_EQ(reset->id, id);
    EXPECT_EQ(reset->payload, be32(3));
  }
  EXPECT_EQ(*overruns[0], 1);
  EXPECT_EQ(*overruns[1], 0);
  EXPECT_EQ(*overruns[2], 1);
  EXPECT_EQ(*overruns[3], 0);
  Bytes buf(64 * 1024);
  auto r = run(streams[0].recv.read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=3)");
  // The others still hold every byte.
  for (const std::size_t i : {1U, 3U, 4U, 5U, 6U, 7U}) {
    std::uint64_t got = 0;
    const std::uint64_t want = i < 4 ? kBound : kTcpMuxStreamRxLimit;
    while (got < want) {
      auto n = run(streams[i].recv.read(buf));
      ASSERT_TRUE(n && *n > 0) << i;
      EXPECT_EQ(buf[0], 2 * (i + 1));
      got += *n;
    }
  }
  EXPECT_EQ(s->buffered_rx_bytes(), 0U);
}

TEST_F(TcpMuxTest, PriorityOrderAndVideoSheddingUnderAStalledWriter) {
  auto [a, b] = tcp_pair();
  raw_ = std::move(b);
  auto gated = std::make_shared<GatedStream>(make_tcp_mux_byte_stream(std::move(a)));
  auto entered = gated->entered();
  auto s = start(gated, true);

  ASSERT_TRUE(s->send_control_bytes(control_frame(1)));
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);  // the writer holds frame 1
  auto stream = s->open_service_stream(4);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->send.try_write(Bytes(70'000, 9)));
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(s->send_video_bytes(SharedBytes(be32(i))));
  ASSERT_TRUE(s->send_audio_cursor_bytes(SharedBytes(Bytes{0xAC})));
  ASSERT_TRUE(s->send_control_bytes(control_frame(2)));
  gated->open();

  std::vector<std::pair<int, Bytes>> got;
  for (int i = 0; i < 9; ++i) {
    auto p = next_raw();
    ASSERT_TRUE(p);
    got.emplace_back(p->kind, p->payload);
  }
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[0].second, control_frame(1).to_vector());
  EXPECT_EQ(got[1], (std::pair<int, Bytes>{16, Bytes{4}}));
  EXPECT_EQ(got[2], (std::pair<int, Bytes>{3, Bytes{0xAC}}));
  EXPECT_EQ(got[3].second, control_frame(2).to_vector());
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[4 + i], (std::pair<int, Bytes>{2, be32(6 + i)}));  // the first six never left
  }
  EXPECT_EQ(got[8].first, 17);
  EXPECT_EQ(got[8].second.size(), 32'768U);  // one packet per write, at most 32 KiB
}

TEST_F(TcpMuxTest, VirtualStreamsCarryBulkDataBothWaysThenEnd) {
  auto [a, b] = session_pair();  // NOLINT

  const std::size_t kSize = 9 * kMiB + 12345;  // enough to hit back-pressure
  Bytes data(kSize);
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));

  auto opened = a->open_service_stream(5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->send.id(), 1U);
  auto second = a->open_service_stream(3);
  EXPECT_EQ(second->send.id(), 3U);
  auto from_b = b->open_service_stream(4);
  EXPECT_EQ(from_b->send.id(), 2U);
  EXPECT_EQ(b->open_service_stream(4)->send.id(), 4U);

  auto accepted = run(b->accept_service_stream());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->channel, 5);
  EXPECT_EQ(accepted->recv.id(), 1U);
  auto writer = [&]() -> Task<bool> {
    auto w = co_await opened->send.write_all(data);
    opened->send.finish();
    co_return w.has_value();
  };
  auto echo = [&]() -> Task<bool> {
    auto got = co_await read_all(accepted->recv, kSize + 1);
    if (!got || *got != data) co_return false;
    const Bytes done = base::to_bytes("done");
    auto w = co_await accepted->send.write_all(done);
    accepted->send.finish();
    co_return w.has_value();
  };
  const auto both = run([&]() -> Task<std::tuple<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (writer() && echo());
  }());
  EXPECT_TRUE(std::get<0>(both));
  EXPECT_TRUE(std::get<1>(both));
  auto back = run(read_all(opened->recv, 100));
  EXPECT_TRUE(back && *back == base::to_bytes("done"));
  // Writing after finish fails at once.
  auto late = run(opened->send.write_some(Bytes{1}));
  EXPECT_EQ(late.error().message(), "I/O error: TCP-443 virtual stream already closed");
  const bool ok = true;
  EXPECT_TRUE(ok);
  EXPECT_GE(b->bytes_received(), kSize + 9 * (kSize / 32'768));
  EXPECT_GT(a->bytes_sent(), kSize);
}

// A peer that stops reading leaves stream data queued with us, not in our socket: a control
// packet sent then is read ahead of most of it. The send buffer is made large enough to hold all
// of it, as the kernel's tuning would make it on a fast link.
TEST_F(TcpMuxTest, ControlOvertakesStreamDataTheKernelHasNotSent) {
  auto [a, b] = tcp_pair();
  raw_ = std::move(b);
  a.set_option(asio::socket_base::send_buffer_size(8 * kMiB));
  const int fd = a.native_handle();
  auto s = start(make_tcp_mux_byte_stream(std::move(a)), true);
  int lowat = 0;
  socklen_t len = sizeof lowat;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len), 0);
  EXPECT_EQ(lowat, static_cast<int>(kTcpMuxNotSentLowWater));

  constexpr std::size_t kData = 3 * kMiB;  // below the queue's back-pressure mark
  auto opened = s->open_service_stream(5);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(run(opened->send.write_all(Bytes(kData, 7))));
  // Until the writer has put into the socket what it can.
  std::uint64_t sent = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = s->bytes_sent();
    still = now == sent ? still + 1 : 0;
    sent = now;
  }
  ASSERT_TRUE(s->send_control_bytes(control_frame(9)));

  std::size_t data_before = 0;
  for (;;) {
    auto p = next_raw();
    ASSERT_TRUE(p);
    if (p->kind == mux_kind::kControl) break;
    if (p->kind == mux_kind::kData) data_before += p->payload.size();
  }
  EXPECT_LT(data_before, kData / 2);
  // The rest follows, none lost.
  std::size_t data_after = 0;
  while (data_before + data_after < kData) {
    auto p = next_raw();
    ASSERT_TRUE(p);
    if (p->kind == mux_kind::kData) data_after += p->payload.size();
  }
  EXPECT_EQ(data_before + data_after, kData);
}

// Control packets sent while the writer task waits are written by the sender's thread; what the
// socket does not take then goes out before anything queued meanwhile.
TEST_F(TcpMuxTest, ControlWrittenByItsSenderKeepsItsPlaceAcrossPartialWrites) {
  auto [sa, sb] = tcp_pair();
  auto direct = std::make_shared<ShortDirectWrites>(make_tcp_mux_byte_stream(std::move(sa)));
  auto a = start(direct, true);
  auto b = start(make_tcp_mux_byte_stream(std::move(sb)), false);

  // One at a time: the writer waits before each, so each is written directly.
  std::uint64_t seq = 0;
  for (; seq < 40; ++seq) {
    const auto frame = control_frame(seq, 1 + seq * 53);
    ASSERT_TRUE(a->send_control_bytes(frame));
    auto got = run(b->recv_control());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->encode().to_vector(), frame.to_vector()) << seq;
  }
  EXPECT_GT(direct->calls(), 0U);  // at least the first: nothing was queued or being written

  // Bursts beside stream data: some written directly, some queued behind a partial one.
  auto opened = a->open_service_stream(5);
  ASSERT_TRUE(opened);
  auto accepted = run(b->accept_service_stream());
  ASSERT_TRUE(accepted);
  Bytes data(2 * kMiB + 777);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
  }
  const std::uint64_t first = seq;
  auto sender = [&]() -> Task<bool> {
    for (std::size_t off = 0; off < data.size(); off += 100'000) {
      for (int i = 0; i < 5; ++i) {
        if (!a->send_control_bytes(control_frame(seq, seq % 300))) co_return false;
        ++seq;
      }
      const ByteView part =
          ByteView(data).subspan(off, std::min<std::size_t>(100'000, data.size() - off));
      if (!co_await opened->send.write_all(part)) co_return false;
    }
    opened->send.finish();
    co_return true;
  };
  auto receiver = [&]() -> Task<bool> {
    for (std::uint64_t want = first; want < first + 5 * 21; ++want) {
      auto got = co_await b->recv_control();
      if (!got || got->encode().to_vector() != control_frame(want, want % 300).to_vector()) {
        ADD_FAILURE() << "control frame " << want;
        co_return false;
      }
    }
    co_return true;
  };
  const auto done = run([&]() -> Task<std::tuple<bool, bool, TransportResult<Bytes>>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (sender() && receiver() && read_all(accepted->recv, data.size() + 1));
  }());
  EXPECT_TRUE(std::get<0>(done));
  EXPECT_TRUE(std::get<1>(done));
  ASSERT_TRUE(std::get<2>(done));
  EXPECT_TRUE(*std::get<2>(done) == data);
  EXPECT_EQ(a->bytes_sent(), b->bytes_received());  // every byte counted once, direct or not
}

// A receive of control frames given up (here a timer wins the race) takes nothing with it.
TEST_F(TcpMuxTest, AbandonedControlReceiveLosesNoFrame) {
  auto [a, b] = session_pair();  // NOLINT
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    const bool timed_out = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      auto r = co_await (b->recv_control() || timer.async_wait(asio::use_awaitable));
      co_return r.index() == 1;
    }());
    EXPECT_TRUE(timed_out);
    ASSERT_TRUE(a->send_control_bytes(control_frame(seq)));
    auto got = run(b->recv_control());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->encode().to_vector(), control_frame(seq).to_vector());
  }
}

TEST_F(TcpMuxTest, ServiceStreamFormCarriesWireFrames) {
  auto [a, b] = session_pair();  // NOLINT

  auto ok = run([&]() -> Task<bool> {
    auto opened = a->open_service_stream(static_cast<std::uint8_t>(ChannelId::Terminal));
    if (!opened) co_return false;
    auto ex = co_await asio::this_coro::executor;
    ServiceStream mine = to_service_stream(std::move(*opened), ex);
    auto accepted = co_await b->accept_service_stream();
    if (!accepted) co_return false;
    ServiceStream theirs = to_service_stream(std::move(*accepted), ex);
    EXPECT_EQ(theirs.channel, ChannelId::Terminal);
    EXPECT_TRUE(mine.send.set_priority(50));
    auto frame = *WireFrame::create(ChannelId::Terminal, 0, 7, Bytes(100'000, 5));
    EXPECT_TRUE(co_await send_service_frame(mine.send, frame));
    auto got = co_await recv_service_frame(theirs.recv);
    EXPECT_TRUE(got && *got == frame);
    EXPECT_TRUE(mine.send.finish());
    Bytes buf(4);
    auto end = co_await theirs.recv.read(buf);
    co_return end && !*end;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(TcpMuxTest, ResetsTravelBothWays) {
  auto [a, b] = session_pair();  // NOLINT

  // Each side opens a channel number the other does not know: reset code 1.
  for (auto* s : {a.get(), b.get()}) {
    auto bad = s->open_service_stream(6);
    ASSERT_TRUE(bad);
    Bytes buf(4);
    auto r = run(bad->recv.read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=1)");
  }
  // A refused stream (nobody accepts and the queue is full) is reset with code 2.
  std::vector<TcpMuxVirtualStream> held;
  for (std::size_t i = 0; i <= kTcpMuxAcceptCapacity; ++i) {
    auto s = a->open_service_stream(5);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  Bytes buf(4);
  auto refused = run(held.back().recv.read(buf));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=2)");
  auto still = held.front().recv.try_read(buf);
  EXPECT_FALSE(still.has_value());  // the accepted ones are untouched
}

TEST_F(TcpMuxTest, ReceiveOverflowResetsLocallyWithTheCodeItSends) {
  auto s = with_raw_peer();
  send_raw(packet(16, 2, {5}));
  auto accepted = run(s->accept_service_stream());
  ASSERT_TRUE(accepted);
  Bytes sixteen = header(17, 2, kTcpMuxStreamRxLimit);
  sixteen.resize(sixteen.size() + kTcpMuxStreamRxLimit, 0x11);
  send_raw(std::move(sixteen));
  send_raw(packet(17, 2, {1}));
  auto reset = next_raw();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kind, 19);
  EXPECT_EQ(reset->id, 2U);
  EXPECT_EQ(reset->payload, be32(3));
  Bytes buf(64);
  auto r = run(accepted->recv.read(buf));
  ASSERT_FALSE(r);  // every buffered byte was discarded
  EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=3)");
  EXPECT_EQ(s->buffered_rx_bytes(), 0U);
  send_raw(packet(17, 2, {1}));  // the stream is forgotten: ignored
  EXPECT_EQ(s->open_streams(), 0U);
}

TEST_F(TcpMuxTest, ReceivedDataBuffersAreReusedThroughOverflowAndResets) {
  auto s = with_raw_peer();
  // An unread stream overflows: every buffer it held is dropped at once.
  send_raw(packet(16, 2, {5}));
  auto overflowed = run(s->accept_service_stream());
  ASSERT_TRUE(overflowed);
  const std::size_t full = kTcpMuxStreamRxLimit / kTcpMuxMaxDataChunk;
  for (std::size_t sent = 0; sent <= full; sent += 64) {
    Bytes burst;
    for (std::size_t i = sent; i < std::min(sent + 64, full + 1); ++i) {
      auto p = packet(17, 2, Bytes(kTcpMuxMaxDataChunk, 0xEE));
      burst.insert(burst.end(), p.begin(), p.end());
    }
    send_raw(std::move(burst));
  }
  auto reset = next_raw();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->payload, be32(3));
  EXPECT_EQ(s->buffered_rx_bytes(), 0U);
  EXPECT_LE(s->pooled_buffers(), 2 * kTcpMuxPooledBuffers);

  // A stream reset by the peer while it holds data, then a fresh stream whose packets land in
  // reused buffers: shorter packets than before and every byte its own.
  send_raw(concat({packet(16, 4, {5}), packet(17, 4, Bytes(kTcpMuxMaxDataChunk, 0xDD)),
                   packet(19, 4, be32(7)), packet(16, 6, {5})}));
  auto dropped = run(s->accept_service_stream());
  auto fresh = run(s->accept_service_stream());
  ASSERT_TRUE(dropped && fresh);
  Bytes expected;
  Bytes wire;
  for (std::size_t n : {20'000U, 32'768U, 16'384U, 17U, 31'000U}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + n);
    expected.insert(expected.end(), payload.begin(), payload.end());
    auto p = packet(17, 6, payload);
    wire.insert(wire.end(), p.begin(), p.end());
  }
  send_raw(concat({std::move(wire), packet(18, 6, {})}));
  auto got = run(read_all(fresh->recv, expected.size() + 1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  Bytes buf(8);
  auto was_reset = run(dropped->recv.read(buf));
  ASSERT_TRUE(was_reset);  // data before the reset is still delivered
  EXPECT_EQ(*was_reset, 8U);
  EXPECT_LE(s->pooled_buffers(), 2 * kTcpMuxPooledBuffers);
}

// Whole data packets are slices of the block they were read into. Unread data may keep only
// kTcpMuxPinnedReadBlocks blocks alive; past that payloads are copied out, and either way every
// byte arrives as sent.
TEST_F(TcpMuxTest, UnreadDataPinsBoundedReadBlocksAndArrivesIntact) {
  auto s = with_raw_peer();
  send_raw(packet(16, 2, {5}));
  auto accepted = run(s->accept_service_stream());
  ASSERT_TRUE(accepted);
  constexpr std::size_t kPackets = 4 * kMiB / kTcpMuxMaxDataChunk;  // 16 blocks' worth
  Bytes expected;
  Bytes wire;
  for (std::size_t i = 0; i < kPackets; ++i) {
    // Sizes on both sides of the slicing threshold, contents unique to their position.
    const std::size_t n = i % 5 == 4 ? 1000 : kTcpMuxMaxDataChunk - i;
    Bytes payload(n);
    for (std::size_t k = 0; k < n; ++k) payload[k] = static_cast<std::uint8_t>(k * 31 + i);
    expected.insert(expected.end(), payload.begin(), payload.end());
    auto p = packet(17, 2, payload);
    wire.insert(wire.end(), p.begin(), p.end());
  }
  send_raw(concat({std::move(wire), packet(18, 2, {})}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (s->buffered_rx_bytes() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(s->buffered_rx_bytes(), expected.size());
  EXPECT_GT(s->held_read_blocks(), 0U);
  EXPECT_LE(s->held_read_blocks(), kTcpMuxPinnedReadBlocks);

  auto got = run(read_all(accepted->recv, expected.size() + 1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  while (s->held_read_blocks() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s->held_read_blocks(), 0U);  // read data lets its blocks go
}

TEST_F(TcpMuxTest, SessionReceiveBudgetAndPeerStreamBoundHold) {
  auto s = with_raw_peer();
  // Four unread streams fill the 64 MiB budget; data for a fifth resets it.
  constexpr std::uint32_t kChunk = 8 * kMiB;
  for (std::uint32_t id = 2; id <= 10; id += 2) send_raw(packet(16, id, {5}));
  for (std::uint32_t id = 2; id <= 8; id += 2) {
    for (int i = 0; i < 2; ++i) {
      Bytes p = header(17, id, kChunk);
      p.resize(p.size() + kChunk, 1);
      send_raw(std::move(p));
    }
  }
  send_raw(packet(17, 10, {1}));
  auto reset = next_raw();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->id, 10U);
  EXPECT_EQ(reset->payload, be32(3));
  EXPECT_EQ(s->buffered_rx_bytes(), kTcpMuxSessionRxBudget);

  // Streams accepted and held count against the bound of peer-opened streams.
  std::vector<TcpMuxVirtualStream> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::move(*run(s->accept_service_stream())));
  EXPECT_EQ(s->open_streams(), 4U);  // the reset one is forgotten
  std::uint32_t id = 100;
  while (s->open_streams() < kTcpMuxMaxPeerStreams) {
    const std::size_t batch = std::min<std::size_t>(64, kTcpMuxMaxPeerStreams - s->open_streams());
    Bytes opens;
    for (std::size_t i = 0; i < batch; ++i, id += 2) {
      auto p = packet(16, id, {4});
      opens.insert(opens.end(), p.begin(), p.end());
    }
    send_raw(std::move(opens));
    for (std::size_t i = 0; i < batch; ++i) {
      auto st = run(s->accept_service_stream());
      ASSERT_TRUE(st);
      held.push_back(std::move(*st));
    }
  }
  send_raw(packet(16, 9000, {4}));
  auto refused = next_raw();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, 9000U);
  EXPECT_EQ(refused->payload, be32(2));
  held.pop_back();  // dropping one frees a place
  send_raw(packet(16, 9002, {4}));
  auto fresh = run(s->accept_service_stream());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->recv.id(), 9002U);
}

TEST_F(TcpMuxTest, ResetsOwedToAPeerThatDoesNotReadAreBounded) {
  auto [a, b] = tcp_pair();
  raw_ = std::move(b);
  auto gated = std::make_shared<GatedStream>(make_tcp_mux_byte_stream(std::move(a)));
  auto s = start(gated, true);
  // More than the writer's batch (32 KiB of 13-byte resets) plus the bound.
  constexpr std::uint32_t kOpens = 30'000;
  Bytes flood;
  for (std::uint32_t i = 0; i < kOpens; ++i) {
    auto p = packet(16, 2 * i + 2, {9});
    flood.insert(flood.end(), p.begin(), p.end());
  }
  send_raw(concat({flood, packet(1, 0, control_frame(7).to_vector())}));
  // The reader stops once the resets it owes reach the bound, so the frame behind them waits.
  auto early = run([&]() -> Task<std::optional<TransportResult<WireFrame>>> {
    co_return co_await base::with_timeout(s->recv_control(), 300ms);
  }());
  EXPECT_FALSE(early.has_value());
  gated->open();
  // The resets are read meanwhile: the kernel holds only part of them unsent, so the reader gets
  // to the frame only as the peer takes them.
  auto reading = asio::co_spawn(pool_, read_resets(raw_, kOpens), asio::use_future);
  auto frame = run(s->recv_control());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence(), 7U);
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  auto resets = reading.get();
  ASSERT_EQ(resets.size(), kOpens);  // none was lost
  for (std::uint32_t i = 0; i < kOpens; ++i) ASSERT_EQ(resets[i], 2 * i + 2);
}

TEST_F(TcpMuxTest, LocalCloseSendsQueuedControlThenBoundedReasonThenEnds) {
  auto s = with_raw_peer();
  ASSERT_TRUE(s->send_control_bytes(control_frame(1)));
  ASSERT_TRUE(s->send_control_bytes(control_frame(2)));
  s->close("bye");
  s->close("twice");
  EXPECT_TRUE(s->is_closed());
  EXPECT_EQ(s->send_control_bytes(control_frame(3)).error().message(),
            "channel closed: TCP-443 mux session closed");
  EXPECT_EQ(s->open_service_stream(4).error().message(),
            "channel closed: TCP-443 mux session closed");
  std::vector<int> kinds;
  Bytes reason;
  while (auto p = next_raw()) {
    kinds.push_back(p->kind);
    if (p->kind == 255) reason = p->payload;
  }
  EXPECT_EQ(kinds, (std::vector<int>{1, 1, 255}));  // then the end of the stream
  EXPECT_EQ(reason, base::to_bytes("bye"));
  // The reader still runs until the peer ends its side.
  send_raw(packet(1, 0, control_frame(9).to_vector()));
  auto frame = run(s->recv_control());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence(), 9U);
}

TEST_F(TcpMuxTest, PeerCloseEndsTheSessionAndItsStreams) {
  auto s = with_raw_peer();
  auto mine = s->open_service_stream(4);
  ASSERT_TRUE(mine);
  send_raw(concat({packet(17, 1, {1, 2}), packet(255, 0, Bytes(1000, 'x'))}));
  auto closed = run(s->recv_control());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), TransportError::Kind::channel_closed);
  EXPECT_EQ(closed.error().message(), "channel closed: TCP-443 peer closed");
  auto data = run(read_all(mine->recv, 10));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (Bytes{1, 2}));  // then the end
  // Our writer shut its side down: the peer sees the open packet and then the end.
  EXPECT_FALSE(next_raw_skipping(16));
  EXPECT_TRUE(s->is_closed());
  EXPECT_EQ(run(mine->send.write_some(Bytes{1})).error().message(),
            "I/O error: TCP-443 mux session closed");
  EXPECT_EQ(run(s->accept_service_stream()).error().message(),
            "channel closed: TCP-443 service stream acceptor closed");
  EXPECT_FALSE(run(s->recv_video()));
}

// A burst of stream data read as it pours in (without waiting between reads), then the peer's
// side ends: every byte arrives before the end, also where the end is found by such a read.
TEST_F(TcpMuxTest, BurstThenTheEndOfTheByteStreamArrivesWhole) {
  auto s = with_raw_peer();
  auto mine = s->open_service_stream(4);
  ASSERT_TRUE(mine);
  Bytes sent;
  Bytes wire;
  for (std::uint32_t i = 0; i < 96; ++i) {  // 3 MiB: below the per-stream receive bound
    const Bytes chunk(32'768, static_cast<std::uint8_t>(i * 13));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    const Bytes p = packet(mux_kind::kData, 1, chunk);
    wire.insert(wire.end(), p.begin(), p.end());
  }
  send_raw(std::move(wire));
  raw_.shutdown(tcp::socket::shutdown_send);
  auto got = run(read_all(mine->recv, sent.size() + 1));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == sent);
  auto closed = run(s->recv_control());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "channel closed: TCP-443 peer closed");
}

TEST_F(TcpMuxTest, ClosingEitherSideOfAPairEndsBoth) {
  for (int closer = 0; closer < 2; ++closer) {
    auto [a, b] = session_pair();  // NOLINT

    auto [c, other] = closer == 0 ? std::make_pair(a, b) : std::make_pair(b, a);
    ASSERT_TRUE(c->send_control_bytes(control_frame(5)));
    c->close("done");
    auto got = run(other->recv_control());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sequence(), 5U);
    EXPECT_EQ(run(other->recv_control()).error().message(), "channel closed: TCP-443 peer closed");
    EXPECT_EQ(run(c->recv_control()).error().message(), "channel closed: TCP-443 peer closed");
    EXPECT_TRUE(other->is_closed());
  }
}

TEST_F(TcpMuxTest, LossyChannelsDropWhenFull) {
  auto s = with_raw_peer();
  Bytes burst;
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto v = packet(2, 0, be32(i));
    auto a = packet(3, 0, be32(i));
    burst.insert(burst.end(), v.begin(), v.end());
    burst.insert(burst.end(), a.begin(), a.end());
  }
  send_raw(concat({burst, packet(1, 0, control_frame(1).to_vector())}));
  ASSERT_TRUE(run(s->recv_control()));  // everything before it was dispatched
  std::vector<Bytes> videos;
  for (int i = 0; i < 8; ++i) videos.push_back(run(s->recv_video())->to_vector());
  EXPECT_EQ(videos.front(), be32(0));
  EXPECT_EQ(videos.back(), be32(7));
  for (std::uint32_t i = 0; i < 20; ++i)
    EXPECT_EQ(run(s->recv_audio_cursor())->to_vector(), be32(i));
  raw_.close();
  EXPECT_FALSE(run(s->recv_video()));  // frames 8.. were dropped
}

TEST_F(TcpMuxTest, DroppedReadHalfForgetsTheStream) {
  auto s = with_raw_peer();
  {
    auto opened = s->open_service_stream(4);
    ASSERT_TRUE(opened);
    EXPECT_EQ(s->open_streams(), 1U);
  }
  EXPECT_EQ(s->open_streams(), 0U);
  auto open = next_raw();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, 16);
  auto end = next_raw();  // dropping the send half ends it; no reset is sent
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, 18);
  EXPECT_EQ(end->id, 1U);
  send_raw(concat({packet(17, 1, Bytes(100, 1)), packet(1, 0, control_frame(4).to_vector())}));
  ASSERT_TRUE(run(s->recv_control()));
  EXPECT_EQ(s->buffered_rx_bytes(), 0U);
}

// What a hostile peer can send, and what must come of it. Every case but the session-ending
// ones is followed by a control frame that must still arrive.
struct HostileCase {
  const char* name;
  Bytes bytes;
  bool ends;
  const char* control_error;    // first control item when the session ends
  std::optional<Bytes> answer;  // the packet the session sends back
};

TEST_F(TcpMuxTest, HostileHeaders) {
  const std::vector<HostileCase> cases = {
      {"unknown kind", packet(7, 3, Bytes(100, 1)), false, nullptr, std::nullopt},
      {"largest length of an unknown kind",
       [] {
         Bytes b = header(200, 0, kTcpMuxMaxPayload);
         b.resize(b.size() + kTcpMuxMaxPayload);
         return b;
       }(),
       false, nullptr, std::nullopt},
      {"data for an unknown stream", packet(17, 77, Bytes(5000, 1)), false, nullptr, std::nullopt},
      {"end and reset for unknown streams", concat({packet(18, 5, {}), packet(19, 6, {0, 1})}),
       false, nullptr, std::nullopt},
      {"empty open", packet(16, 8, {}), false, nullptr, std::nullopt},
      {"open with channel 6", packet(16, 10, {6}), false, nullptr,
       concat({header(19, 10, 4), be32(1)})},
      {"open with channel 255 and trailing bytes", packet(16, 12, {255, 1, 2}), false, nullptr,
       concat({header(19, 12, 4), be32(1)})},
      {"video and audio on stream 9 of any size", concat({packet(2, 9, {}), packet(3, 9, {1})}),
       false, nullptr, std::nullopt},
      {"length above the bound", header(1, 0, kTcpMuxMaxPayload + 1), true,
       "protocol error: frame payload too large: 16777235 bytes (max 16777234)", std::nullopt},
      {"largest length, never sent", header(17, 0xFFFFFFFF, 0xFFFFFFFF), true,
       "protocol error: frame payload too large: 4294967295 bytes (max 16777234)", std::nullopt},
      {"undecodable control frame", packet(1, 0, Bytes(30, 0xEE)), true,
       "protocol error: ", std::nullopt},
      {"close with an over-long reason", packet(255, 0, Bytes(100'000, 'r')), true,
       "channel closed: TCP-443 peer closed", std::nullopt},
      {"truncated header", Bytes{17, 0, 0}, true, "channel closed: TCP-443 peer closed",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = with_raw_peer();
    send_raw(c.bytes);
    if (c.ends) {
      if (std::string(c.name) == "truncated header") raw_.shutdown(tcp::socket::shutdown_send);
      auto item = run(s->recv_control());
      ASSERT_FALSE(item);
      EXPECT_TRUE(item.error().message().starts_with(c.control_error)) << item.error().message();
      EXPECT_EQ(run(s->recv_control()).error().message(), "channel closed: TCP-443 peer closed");
      EXPECT_FALSE(next_raw());  // the writer ended the stream
    } else {
      send_raw(packet(1, 0, control_frame(42).to_vector()));
      auto item = run(s->recv_control());
      ASSERT_TRUE(item) << item.error().message();
      EXPECT_EQ(item->sequence(), 42U);
      // Provoke a known answer: whatever the case sent back comes first.
      send_raw(packet(16, 1000, {9}));
      auto p = next_raw();
      ASSERT_TRUE(p);
      if (c.answer) {
        EXPECT_EQ(concat({header(p->kind, p->id, static_cast<std::uint32_t>(p->payload.size())),
                          p->payload}),
                  *c.answer);
        p = next_raw();
        ASSERT_TRUE(p);
      }
      EXPECT_EQ(p->id, 1000U);
      EXPECT_EQ(s->open_streams(), 0U);
      EXPECT_FALSE(s->is_closed());
    }
    sessions_.clear();
    raw_.close();
  }
}

// The host's side before it admits the peer: one control frame waits at a time, each at most an
// admission message; media is dropped; streams share 1 MiB. Admission lifts all of it.
TEST_F(TcpMuxTest, APendingSessionHoldsOnlyWhatAdmissionNeeds) {
  auto s = with_raw_peer(false, true);
  const SharedBytes largest = control_frame(1, kTcpMuxPendingControlMax - WireFrame::kHeaderLen);
  Bytes controls = packet(1, 0, largest.to_vector());
  for (std::uint64_t seq = 2; seq <= 20; ++seq) {
    const Bytes p = packet(1, 0, control_frame(seq).to_vector());
    controls.insert(controls.end(), p.begin(), p.end());
  }
  // Stream data past 1 MiB resets the stream (code 3, overflow).
  Bytes data = packet(16, 2, {4});
  for (int i = 0; i < 40; ++i) {
    const Bytes p = packet(17, 2, Bytes(kTcpMuxMaxDataChunk, 1));
    data.insert(data.end(), p.begin(), p.end());
  }
  send_raw(concat({packet(2, 0, be32(1)), packet(3, 0, be32(1)), data, controls}));
  auto reset = next_raw();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kind, 19U);
  EXPECT_EQ(reset->id, 2U);
  EXPECT_EQ(reset->payload, be32(kMuxResetOverflow));
  auto first = run(s->recv_control());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->payload_len(), largest.size() - WireFrame::kHeaderLen);
  // The reader stopped one frame ahead: 18 frames are still unread behind it.
  const std::uint64_t before_controls = 3 * kTcpMuxHeaderLen + 4 + 4 + 1 + data.size();
  EXPECT_LE(s->bytes_received(),
            before_controls + 3 * kTcpMuxHeaderLen + largest.size() + 2 * control_frame(2).size());

  s->admit();
  for (std::uint64_t seq = 2; seq <= 20; ++seq) {
    auto m = run(s->recv_control());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sequence(), seq);
  }
  // Media flows now; what came before admission was dropped.
  send_raw(concat({packet(2, 0, be32(2)), packet(3, 0, be32(2))}));
  EXPECT_EQ(run(s->recv_video())->to_vector(), be32(2));
  EXPECT_EQ(run(s->recv_audio_cursor())->to_vector(), be32(2));
  // A frame larger than an admission message passes too.
  send_raw(packet(1, 0, control_frame(21, 100'000).to_vector()));
  auto big = run(s->recv_control());
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->payload_len(), 100'000U);
}

TEST_F(TcpMuxTest, APendingSessionRefusesPacketsLargerThanAdmissionNeeds) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t length, max;
  };
  const std::vector<Case> cases = {
      {"a control frame one byte over", header(1, 0, kTcpMuxPendingControlMax + 1),
       kTcpMuxPendingControlMax + 1, kTcpMuxPendingControlMax},
      {"16 MiB announced", header(1, 0, kTcpMuxMaxPayload), kTcpMuxMaxPayload,
       kTcpMuxPendingControlMax},
      {"a video frame", header(2, 0, 100'000), 100'000, kTcpMuxMaxDataChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = with_raw_peer(false, true);
    send_raw(c.bytes);
    auto item = run(s->recv_control());
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message(), "protocol error: frame payload too large: " +
                                          std::to_string(c.length) + " bytes (max " +
                                          std::to_string(c.max) + ")");
    EXPECT_FALSE(next_raw());  // the session ended
    sessions_.clear();
    raw_.close();
  }
}

TEST_F(TcpMuxTest, ResetWithAShortPayloadCountsAsCodeZero) {
  auto s = with_raw_peer();
  auto mine = s->open_service_stream(4);
  ASSERT_TRUE(mine);
  send_raw(packet(19, 1, {0, 7}));
  Bytes buf(4);
  auto r = run(mine->recv.read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: TCP-443 virtual stream reset by peer (code=0)");
  // A reused id ends the stream it named rather than leaving its reader waiting.
  send_raw(packet(16, 2, {5}));
  auto first = run(s->accept_service_stream());
  send_raw(packet(16, 2, {5}));
  auto second = run(s->accept_service_stream());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*run(first->recv.read(buf)), 0U);
  send_raw(packet(17, 2, {3}));
  EXPECT_EQ(*run(second->recv.read(buf)), 1U);
  // Dropping the ended first stream leaves the second one registered.
  first = TransportResult<TcpMuxVirtualStream>(std::unexpected(TransportError::channel_closed("")));
  send_raw(packet(17, 2, {4}));
  EXPECT_EQ(*run(second->recv.read(buf)), 1U);
  EXPECT_EQ(buf[0], 4);
}

}  // namespace
}  // namespace tarnwick::transport
