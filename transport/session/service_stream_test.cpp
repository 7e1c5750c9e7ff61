/*
 * Exercises QUIC service streams end to end over loopback, and the frame reader alone against
 * scripted bytes. The fixture builds two endpoints and a connected session; its tests open streams
 * on the client, accept them on the server and compare what arrives with what was sent. The opener
 * announces its channel in a first byte that accept consumes, so opening and accepting usually run
 * together. The frame tests drive recv_service_frame with oversized, truncated and chunked input
 * and check the error kind and how large a buffer the reader asks for.
 */
#include "transport/session/service_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>

#include "base/testing.hpp"
#include "crypto/identity.hpp"
#include "transport/quic/quic.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using protocol::ChannelId;
using protocol::WireFrame;

// Two endpoints on loopback and one QUIC session between them.
class ServiceStreamTest : public ::testing::Test {
 protected:
  // Both endpoints bind port 0, so the system picks free ports and parallel runs do not collide;
  // the port of b_ is read back for the connect. A fatal assertion here makes gtest skip the test
  // body, so the tests may rely on a live session.
  void SetUp() override {
    for (auto* e : {&a_, &b_}) {
      auto id = crypto::IdentityKeypair::generate();
      ASSERT_TRUE(id.has_value());
      auto sock = bind_dual_stack_udp_std(0);
      ASSERT_TRUE(sock.has_value());
      auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(
          std::move(*sock), std::make_shared<const crypto::IdentityKeypair>(std::move(*id)),
          KeloBeamConfig{}, pool_.get_executor());
      ASSERT_TRUE(bound.has_value()) << bound.error().message();
      *e = std::move(bound->first);
      // TearDown closes endpoints through this list, so an endpoint is registered as soon as it is
      // bound, even if a later step of the setup fails.
      opened_.push_back(*e);
    }
    const auto port = b_.local_addr()->port();
    auto both = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      // The && operator runs connect and accept at the same time; the handshake needs both sides
      // to make progress.
      auto [c, s] = co_await (a_.connect(UdpEndpoint(asio::ip::make_address("127.0.0.1"), port),
                                         std::nullopt, protocol::ConnectionPath::DirectUrl) &&
                              b_.accept());
      // Accept yields an optional inside a result, hence two tests on s before it is dereferenced
      // twice.
      if (!c || !s || !*s) co_return false;
      client_ = std::move(*c);
      server_ = std::move(**s);
      co_return true;
    }());
    ASSERT_TRUE(both && *both);
  }

  // Closed endpoints finish their closing periods and the pool runs dry: nothing is left behind
  // (the sanitizer build checks for leaks).
  void TearDown() override {
    // Sessions are released before the endpoints are closed, and the handles are dropped before
    // the join. The join waits until the pool has no outstanding work, so an operation that never
    // ends would hang the test here.
    client_ = {};
    server_ = {};
    for (const auto& ep : opened_) ep.close({});
    opened_.clear();
    a_ = {};
    b_ = {};
    pool_.join();
  }

  // A timeout is recorded as a non-fatal failure and comes back as an empty optional, so callers
  // test the optional before the value, as in ok && *ok.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 10s) {
    auto r = base::testing::run(pool_.get_executor(), std::move(task), limit);
    if (!r) ADD_FAILURE() << "operation timed out";
    return r;
  }

  // Declared first and so destroyed last: the endpoints and sessions below run on this pool's
  // executor.
  asio::thread_pool pool_{4};
  std::vector<KeloBeamEndpoint> opened_;
  KeloBeamEndpoint a_, b_;
  QuicSession client_, server_;
};

protocol::WireMessage pty_data(const char* text) {
  return protocol::WireMessage{protocol::PtyMsg{protocol::PtyInput{{}, base::to_bytes(text)}}};
}

// One session carries the six streams in turn. They all get the same terminal message, so the test
// also shows that a stream delivers a message whose type does not match its channel.
TEST_F(ServiceStreamTest, EveryChannelOpensWithItsPriorityAndCarriesMessagesBothWays) {
  const ChannelId channels[] = {
      ChannelId::Video,    ChannelId::AudioCursor, ChannelId::Clipboard, ChannelId::Terminal,
      ChannelId::BulkData, ChannelId::Control};  // a later stream may announce 0 too
  // Paired with channels by index: Clipboard at index 2 expects 40. These are the numbers
  // channel_send_priority returns.
  const std::int32_t priorities[] = {70, 80, 40, 50, 10, 100};
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    auto ok = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [opened, accepted] =
          co_await (open_quic_service_stream(client_.connection, channels[i]) &&
                    accept_quic_service_stream(server_.connection));
      EXPECT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(accepted) << accepted.error().message();
      // ASSERT macros use a plain return, which a coroutine does not allow, so failures are
      // reported with EXPECT and the body leaves through co_return before touching a failed
      // result.
      if (!opened || !accepted) co_return false;
      EXPECT_EQ(accepted->channel, channels[i]);
      EXPECT_EQ(opened->send.priority(), priorities[i]);
      EXPECT_EQ(accepted->send.priority(), priorities[i]);
      auto sent = co_await opened->send_message(pty_data("ls\n"), 7);
      EXPECT_TRUE(sent);
      auto got = co_await accepted->recv_message();
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, pty_data("ls\n"));
      EXPECT_TRUE(co_await accepted->send_message(pty_data("ok"), 1));
      auto back = co_await opened->recv_message();
      EXPECT_TRUE(back && *back == pty_data("ok"));
      // Finishing one direction ends the peer's reads; the other direction still works.
      EXPECT_TRUE(opened->send.finish());
      Bytes buf(8);
      auto end = co_await accepted->recv.read(buf);
      // A successful read that holds an empty optional is the end of the stream, as opposed to an
      // error.
      EXPECT_TRUE(end && !*end);
      EXPECT_TRUE(co_await accepted->send_message(pty_data("still"), 2));
      auto still = co_await opened->recv_message();
      co_return still&&* still == pty_data("still");
    }());
    EXPECT_TRUE(ok && *ok) << static_cast<int>(channels[i]);
  }
}

TEST_F(ServiceStreamTest, HeaderByteGoesFirstAndUnknownChannelsFailOnlyThatStream) {
  auto ok = run([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The opener's first byte is the channel id.
    auto [opened, raw] =
        co_await (open_quic_service_stream(client_.connection, ChannelId::Terminal) &&
                  server_.connection.accept_bi());
    if (!opened || !raw) co_return false;
    // Starts at a value other than the expected 4, so a read that stores nothing cannot pass the
    // check.
    std::uint8_t first = 0xff;
    EXPECT_TRUE(co_await raw->recv.read_exact(std::span<std::uint8_t>(&first, 1)));
    EXPECT_EQ(first, 4);

    // A stream announcing 7 fails accept with the protocol error; the next one is fine.
    auto bad = co_await client_.connection.open_bi();
    if (!bad) co_return false;
    // Written on a raw stream from open_bi, not through open_quic_service_stream, so that the test
    // itself chooses the announced byte.
    const std::uint8_t seven = 7;
    EXPECT_TRUE(co_await bad->send.write_all(base::ByteView(&seven, 1)));
    auto refused = co_await accept_quic_service_stream(server_.connection);
    EXPECT_FALSE(refused);
    if (refused) co_return false;
    EXPECT_EQ(refused.error().kind(), TransportError::Kind::protocol);
    EXPECT_EQ(refused.error().message(), "protocol error: unknown channel id: 7");
    auto [next, accepted] =
        co_await (open_quic_service_stream(client_.connection, ChannelId::BulkData) &&
                  accept_quic_service_stream(server_.connection));
    co_return next&& accepted && accepted->channel == ChannelId::BulkData;
  }());
  EXPECT_TRUE(ok && *ok);
}

// Builds the header alone: 2 + 2 + 1 + 1 + 8 + 4 = 18 bytes, integers big-endian. payload_len is
// just a claim; the caller decides how many payload bytes really follow, which is how the
// truncated and oversized cases are made.
Bytes frame_header(std::uint32_t payload_len, std::uint64_t seq = 9) {
  base::BytesBuilder b;
  b.put_be16(WireFrame::kMagic).put_be16(1).put_u8(4).put_u8(0).put_be64(seq).put_be32(payload_len);
  return std::move(b).take();
}

// A receive half that hands out scripted bytes and remembers the largest buffer it was given.
class ScriptedRecv final : public ServiceRecvBackend {
 public:
  // largest is borrowed and must outlive this object; through it the test still sees the sizes
  // after the stream that owns this backend is gone.
  ScriptedRecv(Bytes data, std::size_t* largest) : data_(std::move(data)), largest_(largest) {}
  // Hands out at most 1000 bytes per call, so a reader has to loop: 2500 scripted bytes read with
  // a large buffer come as 1000, 1000, 500 and then an empty optional for the end. The size
  // offered is recorded before that limit applies.
  Task<TransportResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> buf) override {
    *largest_ = std::max(*largest_, buf.size());
    if (at_ == data_.size()) co_return std::optional<std::size_t>();
    const std::size_t n = std::min(buf.size(), std::min<std::size_t>(data_.size() - at_, 1000));
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return std::optional<std::size_t>(n);
  }

 private:
  Bytes data_;
  std::size_t at_ = 0;
  std::size_t* largest_;
};

// A header promising 16 MiB commits memory only as payload bytes arrive; a full frame read in
// pieces comes out whole.
TEST(ServiceFrames, PayloadBufferGrowsWithTheBytesThatArrive) {
  // Feeds the bytes to recv_service_frame without a QUIC session. block_on finishes before this
  // lambda returns, so the references to sent and largest stay valid for the coroutine.
  auto read_with = [](Bytes sent, std::size_t& largest) {
    return *base::block_on([&]() -> Task<std::optional<TransportResult<WireFrame>>> {
      ServiceRecvStream recv(std::make_unique<ScriptedRecv>(std::move(sent), &largest),
                             co_await asio::this_coro::executor);
      co_return co_await recv_service_frame(recv);
    }());
  };
  // The length is exactly 16 MiB, which passes the limit (one byte more is a protocol error in the
  // next test), but just 10 payload bytes follow. The read must therefore end with an io error,
  // never having offered more than 64 KiB at once.
  Bytes promise = frame_header(16'777'216);
  promise.resize(promise.size() + 10, 7);
  std::size_t largest = 0;
  auto r = read_with(promise, largest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::io) << r.error().message();
  EXPECT_LE(largest, 64u * 1024);

  const Bytes payload = [] {
    // With buffers of at most 64 KiB, 300,000 bytes take five reads or more, and the scripted
    // 1000-byte limit makes that at least 300. The pattern repeats after 256 bytes and 1000 is no
    // multiple of 256, so a lost or repeated chunk shows in the comparison.
    Bytes b(300'000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }();
  auto frame = WireFrame::create(ChannelId::BulkData, 0, 9, Bytes(payload));
  ASSERT_TRUE(frame);
  const base::SharedBytes wire = frame->encode();
  // ScriptedRecv keeps a running maximum here, so it is reset before the second read.
  largest = 0;
  auto whole = read_with(Bytes(wire.begin(), wire.end()), largest);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->sequence(), 9u);
  EXPECT_TRUE(std::ranges::equal(whole->payload(), payload));
  EXPECT_LE(largest, 64u * 1024);
}

// Each case gets a fresh stream on the same session, so a refused frame does not disturb the next
// case.
TEST_F(ServiceStreamTest, FrameReadingRefusesBadInputBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes sent;  // then the stream is finished
    // Empty means that the frame must be accepted.
    std::optional<TransportError::Kind> error;
  };
  // Uses sequence 5 instead of the default 9, so the check below shows that the number came from
  // these bytes.
  Bytes empty_frame = frame_header(0, 5);
  const Case cases[] = {
      // Nothing of the payload is sent: a reader that tried to read it would fail with Io.
      {"payload length above 16 MiB", frame_header(16'777'217), TransportError::Kind::protocol},
      {"ends inside the header",
       [] {
         // Leaves 10 of the 18 header bytes.
         Bytes b = frame_header(3);
         b.resize(10);
         return b;
       }(),
       TransportError::Kind::io},
      {"ends inside the payload",
       [] {
         // Promises 4 payload bytes and delivers 1.
         Bytes b = frame_header(4);
         b.push_back(1);
         return b;
       }(),
       TransportError::Kind::io},
      {"bad magic", Bytes(18, 0), TransportError::Kind::protocol},
      {"empty payload", empty_frame, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ok = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [opened, accepted] =
          co_await (open_quic_service_stream(client_.connection, ChannelId::Terminal) &&
                    accept_quic_service_stream(server_.connection));
      if (!opened || !accepted) co_return false;
      // Finishing right after these bytes turns a short frame into an end of stream; otherwise the
      // reader would wait for more until run() gives up after 10 s.
      EXPECT_TRUE(co_await opened->send.write_all(c.sent));
      (void)opened->send.finish();
      if (c.error) {
        auto r = co_await recv_service_frame(accepted->recv);
        EXPECT_FALSE(r) << c.name;
        if (!r) {
          EXPECT_EQ(r.error().kind(), *c.error) << c.name << ": " << r.error().message();
        }
        co_return true;
      }
      auto r = co_await recv_service_frame(accepted->recv);
      EXPECT_TRUE(r) << c.name;
      if (!r) co_return false;
      EXPECT_EQ(r->sequence(), 5u);
      EXPECT_EQ(r->payload_len(), 0u);
      // Nothing more was read: the stream's end is still there to see.
      Bytes buf(4);
      auto end = co_await accepted->recv.read(buf);
      co_return end && !*end;
    }());
    EXPECT_TRUE(ok && *ok) << c.name;
  }
}

TEST_F(ServiceStreamTest, HalvesAreAsioByteStreams) {
  auto ok = run([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [opened, accepted] =
        co_await (open_quic_service_stream(client_.connection, ChannelId::BulkData) &&
                  accept_quic_service_stream(server_.connection));
    if (!opened || !accepted) co_return false;
    Bytes payload(200000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // Writer and reader run together: the payload may exceed what flow control lets through
    // unread, and then a write awaited on its own would not finish.
    auto writer = [&]() -> Task<std::size_t> {
      auto n = co_await asio::async_write(opened->send, asio::buffer(payload), asio::use_awaitable);
      (void)opened->send.finish();
      co_return n;
    };
    auto reader = [&]() -> Task<Bytes> {
      Bytes got(payload.size());
      // Completes when the whole buffer is full; an earlier end of stream would be thrown, since
      // use_awaitable turns error codes into exceptions.
      co_await asio::async_read(accepted->recv, asio::buffer(got), asio::use_awaitable);
      co_return got;
    };
    auto [written, got] = co_await (writer() && reader());
    EXPECT_EQ(written, payload.size());
    EXPECT_TRUE(got == payload);
    // The end shows as eof.
    std::uint8_t one = 0;
    // as_tuple delivers eof as a value to compare; plain use_awaitable would throw it.
    auto [ec, n] = co_await accepted->recv.async_read_some(asio::buffer(&one, 1),
                                                           asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    co_return n == 0;
  }());
  EXPECT_TRUE(ok && *ok);
}

}  // namespace
}  // namespace tarnwick::transport
