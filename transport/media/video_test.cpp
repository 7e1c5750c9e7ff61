/*
 * Checks the video send and receive path at three depths. Plain rule functions are called
 * directly; the sender runs over an in-memory link that records each datagram with its time; whole
 * sessions run over loopback, one kind through a UDP forwarder that can drop or delay packets, the
 * other over a TCP multiplexer. Pictures are generated from a size and a seed, usually the frame
 * id, so the receiving side rebuilds the expected bytes instead of sharing them. Coroutines run on
 * a thread pool while the test thread blocks on futures, so state touched by both sides is locked
 * or atomic.
 */
#include "transport/media/video.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "crypto/identity.hpp"
#include "protocol/message.hpp"
#include "transport/mux/tcp_mux.hpp"
#include "transport/session/connection.hpp"
#include "transport/session/connection_quic.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;
using base::Bytes;
using base::Task;
using protocol::VideoFrameMeta;
using protocol::WireFrame;
using protocol::WireMessage;
using Clock = std::chrono::steady_clock;

// One flag drives both key-frame fields, so a frame made with key set is also marked as a
// long-term reference. The dimensions are fixed and do not follow the size of the picture bytes.
VideoFrameMeta meta_of(std::uint64_t frame_id, bool key) {
  VideoFrameMeta m;
  m.frame_id = frame_id;
  m.width = 640;
  m.height = 360;
  m.is_keyframe = key;
  m.is_ltr_reference = key;
  return m;
}

// Fills the picture from a xorshift generator, so equal size and seed give equal bytes on both
// sides. The + 1 matters for seed 0: the state starts at 1, whereas a xorshift state of 0 would
// stay 0 and give a picture of zeros.
Bytes picture(std::size_t size, std::uint64_t seed) {
  Bytes b(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// The frame as the receiver's caller sees it: (frame id, picture bytes).
std::pair<std::uint64_t, Bytes> open_frame(const WireFrame& f) {
  // A frame that does not decode fails the test here and comes back as the largest id with no
  // bytes, so the caller's comparison fails too instead of reading an absent message.
  auto msg = WireMessage::from_wire_frame(f);
  EXPECT_TRUE(msg.has_value());
  if (!msg) return {~0ULL, {}};
  const auto& v = std::get<protocol::VideoMessage>(*msg);
  return {v.meta.frame_id, v.encoded_bytes};
}

// --- plain rules ------------------------------------------------------------------------------

TEST(VideoRules, RouteCopyAndPacing) {
  // The overhead is 25 bytes, so 1200 leaves 1175 and 88 leaves 63. At 24 the overhead no longer
  // fits and the result is 0; a plain unsigned subtraction would wrap to a huge room.
  EXPECT_EQ(video_shard_room(1200), 1175u);
  EXPECT_EQ(video_shard_room(88), 63u);
  EXPECT_EQ(video_shard_room(24), 0u);
  EXPECT_EQ(video_shard_room(0), 0u);
  // 96 shards of 1175 bytes hold exactly 112800 bytes, so that length is the last one taken and
  // one byte more goes to a stream.
  EXPECT_TRUE(video_goes_by_fec(112800, 1175, 96));
  EXPECT_FALSE(video_goes_by_fec(112801, 1175, 96));
  EXPECT_FALSE(video_goes_by_fec(10, 63, 96)) << "below 64 bytes of room every frame streams";
  EXPECT_TRUE(video_goes_by_fec(10, 64, 96));
  // Multiplying the limit by the room in 64 bits would wrap to 2^64 - 1175, which is less than the
  // frame length, and the answer would come out false.
  EXPECT_TRUE(video_goes_by_fec(~std::size_t{0}, 1175, ~std::uint64_t{0})) << "no overflow";

  struct Copy {
    KeyframeCopyInputs in;
    bool want;
  };
  // The inputs stand in field order: frame id, key flag, RTT in ms, loss, loss threshold, encoded
  // length. The first-frame rule looks at RTT and ignores length, while the loss rule looks at
  // length and ignores RTT, so each row that expects false fails both rules.
  const Copy copies[] = {
      {{0, true, 25.0, 0.0F, 18.0F, 200000}, true},   // first frame on a long path, any size
      {{0, true, 19.9, 0.0F, 18.0F, 1000}, false},    // short path
      {{0, false, 25.0, 50.0F, 18.0F, 1000}, false},  // only key frames
      {{5, true, 25.0, 0.0F, 18.0F, 1000}, false},    // not the first, no loss
      {{5, true, 1.0, 30.0F, 18.0F, 60000}, false},   // lossy but too large
      {{5, true, 1.0, 30.0F, 18.0F, 40000}, true},
      {{5, true, 1.0, 18.0F, 18.0F, 49152}, true},  // both limits inclusive
      {{5, true, 1.0, 17.9F, 18.0F, 100}, false},
  };
  for (const auto& c : copies) {
    EXPECT_EQ(wants_keyframe_copy(c.in), c.want)
        << c.in.frame_id << " rtt " << c.in.rtt_ms << " loss " << c.in.loss_pct << " len "
        << c.in.frame_len;
  }

  using G = std::vector<std::tuple<long, std::size_t, std::size_t>>;
  // Turns the groups into tuples, which compare by value and print on failure; ParityGroup has no
  // equality operator.
  auto groups = [](std::size_t n) {
    G out;
    for (const auto& g : parity_pacing_groups(n)) out.emplace_back(g.delay.count(), g.begin, g.end);
    return out;
  };
  // Uneven counts put the surplus in the later groups: 5 splits as 1, 2, 2 and 3 as 1, 2. Each
  // group begins where the one before ends, so no parity datagram is skipped or sent twice. The
  // delays add up, so the last group leaves 14 ms after the data with three groups and 9 ms with
  // two.
  EXPECT_EQ(groups(5), (G{{3, 0, 1}, {5, 1, 3}, {6, 3, 5}}));
  EXPECT_EQ(groups(9), (G{{3, 0, 3}, {5, 3, 6}, {6, 6, 9}}));
  EXPECT_EQ(groups(3), (G{{3, 0, 1}, {6, 1, 3}}));
  EXPECT_EQ(groups(2), (G{{3, 0, 1}, {6, 1, 2}}));
  EXPECT_TRUE(groups(1).empty());
  EXPECT_TRUE(groups(0).empty());
}

// Holds the direct encoder to the same bytes as the general message path, since the receiver
// decodes both alike. The two rounds cover the reference frame id both present (40) and absent,
// and a dirty rectangle gives the metadata a part of variable length.
TEST(VideoRules, EncodedFrameIsTheVideoMessageFrame) {
  for (bool key : {false, true}) {
    VideoFrameMeta m = meta_of(42, key);
    m.dirty_rects.push_back({1, 2, 3, 4});
    m.reference_frame_id = key ? std::nullopt : std::optional<std::uint64_t>(40);
    const Bytes pic = picture(3000, 7);
    auto mine = encode_video_frame(m, pic, 99);
    ASSERT_TRUE(mine);
    auto theirs = WireMessage{protocol::VideoMessage{m, pic}}.to_wire_frame(99);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*mine, theirs->encode());
  }
}

TEST(VideoRules, PruningRunsAtMostEvery350Milliseconds) {
  FecBlockReassembler r;
  const auto t0 = FecBlockReassembler::Clock::now();
  auto codec = ReedSolomonCodec::create(2, 0);
  // Two data shards and no parity: both are needed, so pushing only the first leaves the block
  // pending.
  auto shards = codec->encode_payload(1, 0, false, picture(100, 1));
  ASSERT_TRUE(r.push_shard((*shards)[0], t0));  // a block that never completes
  auto last = t0 - 10ms;
  // 1.3 s later, but only 300 ms after the last pruning: nothing.
  last = t0 + 1000ms;
  // The block is 1300 ms old, past the 1200 ms age, so only the 350 ms interval holds pruning
  // back. The refused call must leave the time mark alone; if it moved, frequent calls would
  // postpone pruning for ever.
  EXPECT_FALSE(prune_if_due(r, last, t0 + 1300ms));
  EXPECT_EQ(r.pending_blocks(), 1u);
  EXPECT_EQ(last, t0 + 1000ms);
  // Now 400 ms have passed since the mark and the block is 1400 ms old, so both conditions hold:
  // the block goes, counts as incomplete, and the mark moves.
  EXPECT_TRUE(prune_if_due(r, last, t0 + 1400ms));
  EXPECT_EQ(r.pending_blocks(), 0u);
  EXPECT_EQ(r.incomplete_blocks_dropped(), 1u);
  EXPECT_EQ(last, t0 + 1400ms);
}

// --- the sender over a recording datagram link ------------------------------------------------

class DatagramLink final : public SessionLink {
 public:
  // What the link keeps of a datagram: the moment it was handed over, for the pacing checks, and
  // the decoded shard, for order and numbering.
  struct Sent {
    Clock::time_point at;
    FecShard shard;
  };
  std::size_t max_datagram = 1200;
  // The n-th datagram send (from 0) fails with this reason.
  std::optional<std::pair<std::size_t, QuicDatagramError::Reason>> fail_at;

  // Returns a copy under the lock, because paced parity may still be arriving from pool threads
  // while the test looks at the list. Two calls in a row can therefore differ.
  std::vector<Sent> sent() const {
    std::lock_guard l(mutex_);
    return sent_;
  }

  UdpEndpoint remote_address() const override { return {}; }
  std::optional<QuicPathStats> path_stats() const override { return QuicPathStats{}; }
  std::size_t max_datagram_size() const override { return max_datagram; }
  // Records in call order. With a failure set, attempts are counted from 0 and just the matching
  // one is refused; it is not recorded, and later ones pass again. Without a failure set, attempts
  // are not counted at all.
  TransportResult<void> send_datagram(base::SharedBytes d) override {
    std::lock_guard l(mutex_);
    if (fail_at && attempts_++ == fail_at->first) {
      QuicDatagramError e;
      e.reason = fail_at->second;
      return std::unexpected(TransportError(std::move(e)));
    }
    EXPECT_EQ(d[0], kVideoShardPrefix);
    auto shard = FecShard::decode(d.view().subspan(1));
    EXPECT_TRUE(shard.has_value());
    if (shard) sent_.push_back({Clock::now(), *shard});
    return {};
  }
  // Outgoing control and audio frames are accepted and discarded, while the calls that would wait
  // for input or open a stream fail at once with a closed channel, so nothing hangs on this link.
  Task<TransportResult<void>> send_control_frame(base::SharedBytes) override {
    co_return TransportResult<void>{};
  }
  TransportResult<void> send_audio_cursor_frame(base::SharedBytes, bool) override { return {}; }
  Task<TransportResult<WireFrame>> next_control_frame() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<base::SharedBytes>> next_audio_cursor_body() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<ServiceStream>> open_service_stream(protocol::ChannelId) override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<ServiceStream>> accept_service_stream() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  void close(std::string_view) override {}

 private:
  mutable std::mutex mutex_;
  std::size_t attempts_ = 0;
  std::vector<Sent> sent_;
};

class VideoSenderLogicTest : public ::testing::Test {
 protected:
  // Builds a connection on whatever link_ holds at the call, so a test that wants a fresh
  // recording replaces link_ first. The loss controller is swapped for one that starts at the
  // given loss; the default of 30 % is high enough to produce several parity shards.
  std::shared_ptr<KeloBeamConnection> make(KeloBeamConfig config = {}, float loss = 30.0F) {
    auto c = KeloBeamConnection::from_link(link_, protocol::ConnectionPath::LanDirect, std::nullopt,
                                           std::move(config));
    // The path reports nothing sent, so the controller keeps this loss.
    c->loss().fec_controller->with(
        [&](AdaptiveFecController& f) { f = AdaptiveFecController(loss, 1.0F, 0.45F, 0.12F, 32); });
    return c;
  }
  // Blocks until the send call itself has finished. With pacing on, parity may still leave after
  // that. Frames sent here are never key frames, so no reliable copies mix into the recording.
  TransportResult<void> send(KeloBeamConnection& c, std::uint64_t id, std::size_t size) {
    auto fut = asio::co_spawn(
        pool_, c.send_video_frame(meta_of(id, false), base::SharedBytes(picture(size, id))),
        asio::use_future);
    return fut.get();
  }
  // A later shard with the same index overwrites the earlier time, so the map is meaningful only
  // while a single block has been recorded.
  std::map<std::uint8_t, Clock::time_point> arrival_by_index() const {
    std::map<std::uint8_t, Clock::time_point> out;
    for (const auto& s : link_->sent()) out[s.shard.index] = s.at;
    return out;
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<DatagramLink> link_ = std::make_shared<DatagramLink>();
};

TEST_F(VideoSenderLogicTest, DataShardsAtOnceThenParityInTimedGroups) {
  auto c = make();
  ASSERT_TRUE(send(*c, 3, 9000));
  // The pacing task is done once every shard the first one announces has gone.
  const auto all_sent = [&] {
    // The first shard's header announces the totals of its block, so the test learns how many
    // datagrams to expect without repeating the controller's choice of shard counts.
    const auto s = link_->sent();
    return !s.empty() && s.size() >= std::size_t{s.front().shard.data_shards} +
                                         s.front().shard.parity_shards;
  };
  for (auto until = Clock::now() + 20s; !all_sent() && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  const auto sent = link_->sent();
  ASSERT_FALSE(sent.empty());
  const std::size_t k = sent.front().shard.data_shards;
  const std::size_t m = sent.front().shard.parity_shards;
  ASSERT_GE(m, 4u) << "30 % loss";
  ASSERT_EQ(sent.size(), k + m);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].shard.index, i) << "data shards first, then parity in order";
    // The stamp equals the frame id given to send, here 3, while the block number comes from the
    // connection's own counter, which starts at 1.
    EXPECT_EQ(sent[i].shard.stamp, 3u);
    EXPECT_EQ(sent[i].shard.block_id, 1u);
  }
  // Lower bounds only: each group leaves at least its delay after the one before.
  const auto at = arrival_by_index();
  // Indexes run through data and then parity, so k - 1 is the last data shard and parity shard i
  // has index k + i. Each round compares the first shard of a group with the last shard of the
  // group before it.
  Clock::time_point prev = at.at(static_cast<std::uint8_t>(k - 1));
  for (const auto& g : parity_pacing_groups(m)) {
    const auto first = at.at(static_cast<std::uint8_t>(k + g.begin));
    EXPECT_GE(first - prev, g.delay) << "group from " << g.begin;
    prev = at.at(static_cast<std::uint8_t>(k + g.end - 1));
  }

  // The next frame takes the next block number; the codec for the same (k, m) is reused.
  ASSERT_TRUE(send(*c, 4, 9000));  // its data shards go within the call
  // The first block has gone out completely, so the latest shard belongs to the second frame, even
  // though that frame's parity may still be waiting.
  EXPECT_EQ(link_->sent().back().shard.block_id, 2u);
  EXPECT_EQ(c->video_counters().fec_frames, 2u);
}

TEST_F(VideoSenderLogicTest, ParityGoesAtOnceWhenPacingIsOffOrSingle) {
  KeloBeamConfig unpaced;
  unpaced.paced_parity = false;
  auto c = make(unpaced);
  ASSERT_TRUE(send(*c, 1, 9000));
  const auto sent = link_->sent();  // no wait: everything went out within the call
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.size(),
            std::size_t{sent.front().shard.data_shards} + sent.front().shard.parity_shards);

  // At no loss there is no parity at all.
  link_ = std::make_shared<DatagramLink>();
  // This connection is made after link_ was replaced, so its recording starts empty and the first
  // shard in it belongs to the clean path.
  auto clean = make({}, 0.0F);
  ASSERT_TRUE(send(*clean, 1, 5000));
  ASSERT_FALSE(link_->sent().empty());
  EXPECT_EQ(link_->sent().front().shard.parity_shards, 0u);
  EXPECT_EQ(link_->sent().size(), link_->sent().front().shard.data_shards);
}

// A sender faster than the pacing: at most kMaxParityPacingTasks wait at once; the rest of the
// frames send their parity at once, and every parity shard still leaves.
TEST_F(VideoSenderLogicTest, ParityPacingTasksAreBounded) {
  auto c = make();
  constexpr std::uint64_t kFrames = 100;
  const auto began = std::chrono::steady_clock::now();
  // All frames go from one coroutine, without a hand-over to the test thread between them, so they
  // come as fast as the sender allows. The task count is sampled after each send; as no key frames
  // are sent, it holds pacing tasks only.
  auto fut = asio::co_spawn(
      pool_,
      [&]() -> Task<std::uint64_t> {
        std::uint64_t most = 0;
        for (std::uint64_t id = 1; id <= kFrames; ++id) {
          EXPECT_TRUE(co_await c->send_video_frame(meta_of(id, false),
                                                   base::SharedBytes(picture(9000, id))));
          most = std::max(most, c->video_counters().running_tasks);
        }
        co_return most;
      },
      asio::use_future);
  const std::uint64_t most = fut.get();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LE(most, kMaxParityPacingTasks);
  // The bound is reached only by frames that come faster than a task ends (about 14 ms): always
  // so in a plain build (a frame takes well under a millisecond), not under ThreadSanitizer.
  if (took < kFrames * 14ms / (kMaxParityPacingTasks + 1)) {
    // The limit is 100 * 14 / 9, about 155 ms. In that time one place can start at most 12 tasks
    // of 14 ms, one at the beginning and 11 as earlier ones end. Eight places take 96 tasks, so at
    // least four of the 100 frames must find none free.
    EXPECT_GT(c->video_counters().unpaced_parity, 0u);
  } else {
    // A run too slow to force the bound still passes; the property records that the bound was not
    // put to the test.
    RecordProperty("frames_slower_than_pacing", "1");
  }
  // Gives the remaining tasks up to 2 s to finish. The shard total below is only final once no
  // task is left to send.
  for (int i = 0; i < 100 && c->video_counters().running_tasks > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(c->video_counters().running_tasks, 0u);
  // Sums the announced size of each block, counted at its shard 0 so that it enters once. If the
  // total matches the recording, paced and unpaced parity both left in full.
  std::size_t shards = 0;
  for (const auto& s : link_->sent())
    shards += s.shard.index == 0 ? s.shard.data_shards + s.shard.parity_shards : 0;
  EXPECT_EQ(link_->sent().size(), shards);
}

TEST_F(VideoSenderLogicTest, DatagramRefusalsTurnToTheStreamPathAndLossIsAnError) {
  struct Case {
    QuicDatagramError::Reason reason;
    TransportError::Kind error;
    std::uint64_t fallbacks;
  };
  const Case cases[] = {
      // This link has no streams: the stream path reports that, after the fallback.
      {QuicDatagramError::Reason::too_large, TransportError::Kind::channel_closed, 1},
      {QuicDatagramError::Reason::unsupported_by_peer, TransportError::Kind::channel_closed, 1},
      {QuicDatagramError::Reason::disabled, TransportError::Kind::channel_closed, 1},
      {QuicDatagramError::Reason::connection_lost, TransportError::Kind::quic_datagram, 0},
  };
  for (const auto& cs : cases) {
    link_ = std::make_shared<DatagramLink>();
    // Attempt 2 is the third datagram. A 9000-byte picture needs at least 8 shards of 1175 bytes,
    // so the refusal hits a data shard, inside the send call, and not paced parity that leaves
    // after it returns.
    link_->fail_at = {{2, cs.reason}};
    auto c = make();
    auto r = send(*c, 1, 9000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cs.error) << r.error().message();
    EXPECT_EQ(link_->sent().size(), 2u) << "shards already sent stay sent";
    // The three refusals that concern datagrams alone count as a fallback. A lost connection does
    // not: its datagram error is returned as it is, since a stream would run over the same
    // connection.
    EXPECT_EQ(c->video_counters().stream_fallbacks, cs.fallbacks);
  }
}

TEST_F(VideoSenderLogicTest, FramesWhoseShardsCannotFitADatagramStreamWithoutTakingABlock) {
  // 96 shards of room, but the controller splits into at most 32: 50000 bytes need 1563-byte
  // shards, more than a 1200-byte datagram holds.
  auto c = make();
  auto r = send(*c, 1, 50000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::channel_closed);
  EXPECT_TRUE(link_->sent().empty());
  ASSERT_TRUE(send(*c, 2, 2000));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(link_->sent().empty());
  // The refused frame must not use up a block number, so the first block ever sent, that of frame
  // 2, carries number 1.
  EXPECT_EQ(link_->sent().front().shard.block_id, 1u) << "no block number was skipped";
}

// --- a real session on loopback through a UDP shim ---------------------------------------------

// Forwards UDP between one client (whoever sends first) and a server, dropping or delaying
// packets as the test says. Runs on its own thread.
class UdpShim {
 public:
  // to_client: the packet goes from the server to the client.
  using DropRule = std::function<bool(bool to_client, std::size_t size)>;

  explicit UdpShim(std::uint16_t server_port)
      : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_(asio::ip::address_v4::loopback(), server_port) {
    // The receive loop is queued before the thread starts; an io_context with no work would return
    // from run at once and nothing would be forwarded.
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops the loop and joins the thread before the members go, as the loop uses the socket and the
  // mutex. Packets still waiting out their delay are discarded.
  ~UdpShim() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // The rule is called on the shim's thread with the mutex held, so it must not call back into the
  // shim: the mutex is not recursive. An empty rule lets all packets pass.
  void set_drop(DropRule rule) {
    std::lock_guard l(mutex_);
    drop_ = std::move(rule);
  }
  void set_delay(std::chrono::milliseconds d) {
    std::lock_guard l(mutex_);
    delay_ = d;
  }
  std::size_t dropped() const {
    std::lock_guard l(mutex_);
    return dropped_;
  }

 private:
  Task<void> run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Direction is decided by the sender's address alone. Whatever does not come from the server
      // is taken as the client, and replies go to the latest such sender. A server packet that
      // arrives before any client is known has nowhere to go and is discarded without being
      // counted.
      const bool to_client = from == server_;
      if (!to_client) client_ = from;
      if (!client_) continue;
      const udp::endpoint to = to_client ? *client_ : server_;
      std::chrono::milliseconds delay{};
      {
        // The rule and the delay are read under one lock, so a packet sees a consistent setting;
        // the lock is released before sending.
        std::lock_guard l(mutex_);
        if (drop_ && drop_(to_client, n)) {
          ++dropped_;
          continue;
        }
        delay = delay_;
      }
      // The packet gets its own copy because the buffer is reused by the next receive while a
      // delayed packet is still waiting.
      auto packet = std::make_shared<Bytes>(buf.begin(), buf.begin() + static_cast<long>(n));
      if (delay.count() == 0) {
        socket_.send_to(asio::buffer(*packet), to);
        continue;
      }
      // Each delayed packet has its own timer, kept alive by the handler that captures it. The
      // loop goes on receiving meanwhile, so delay does not limit throughput. Shortening the delay
      // while packets wait lets later ones overtake them.
      auto timer = std::make_shared<asio::steady_timer>(io_, delay);
      timer->async_wait([this, timer, packet, to](boost::system::error_code e) {
        if (!e) socket_.send_to(asio::buffer(*packet), to);
      });
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint server_;
  std::optional<udp::endpoint> client_;
  mutable std::mutex mutex_;
  DropRule drop_;
  std::chrono::milliseconds delay_{0};
  std::size_t dropped_ = 0;
  std::thread thread_;
};

class LoopbackVideoTest : public ::testing::Test {
 protected:
  KeloBeamEndpoint make_endpoint() {
    auto id = crypto::IdentityKeypair::generate();
    EXPECT_TRUE(id.has_value());
    auto identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto sock = bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock.has_value());
    auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(std::move(*sock), identity, {},
                                                               pool_.get_executor());
    EXPECT_TRUE(bound.has_value());
    // Keeps a copy of the endpoint for TearDown before the original is moved out to the caller;
    // the order of these two lines matters.
    opened_.push_back(bound->first);
    return std::move(bound->first);
  }

  void TearDown() override {
    // Connections go first, then the endpoints are closed, so that the pool runs out of work and
    // join can return. The shim goes last, because packets sent during shutdown still pass through
    // it.
    viewer_.reset();
    host_.reset();
    for (const auto& ep : opened_) ep.close({});
    opened_.clear();
    pool_.join();
    shim_.reset();
  }

  // The viewer dials the host through the shim; the host sends video.
  void connect(std::chrono::milliseconds delay = 0ms) {
    // Both endpoints exist before the shim, which needs the host's port to forward to. The delay
    // is set before dialling, so the handshake and its RTT samples already include it.
    auto viewer_ep = make_endpoint();
    auto host_ep = make_endpoint();
    shim_ = std::make_unique<UdpShim>(host_ep.local_addr()->port());
    shim_->set_delay(delay);
    const UdpEndpoint via(asio::ip::make_address("127.0.0.1"), shim_->port());
    // Dialling and accepting wait for each other, so they run side by side. The coroutine reads
    // its captures through a temporary closure, which stays alive because run blocks until the
    // task ends, within the same full expression.
    auto ok = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [v, h] = co_await (
          connect_session(viewer_ep, via, std::nullopt, protocol::ConnectionPath::DirectUrl) &&
          accept_session(host_ep));
      if (!v || !h || !*h) co_return false;
      viewer_ = std::move(*v);
      host_ = std::move(**h);
      host_->mark_admitted();
      co_return true;
    }());
    ASSERT_TRUE(ok && *ok);
  }

  // Runs a task to its end or its time limit while the test thread blocks. The strand keeps the
  // task and its timer from running at the same moment on different pool threads. A timeout is
  // recorded as a failure and gives nullopt; an error inside the task's own result is left to the
  // caller.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 10s) {
    auto r = asio::co_spawn(asio::make_strand(pool_), base::with_timeout(std::move(task), limit),
                            asio::use_future)
                 .get();
    if (!r) ADD_FAILURE() << "operation timed out";
    return r;
  }
  void send(std::uint64_t id, bool key, std::size_t size) {
    auto r = run(host_->send_video_frame(meta_of(id, key), base::SharedBytes(picture(size, id))));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
  }
  // The next frame the viewer passes on, or nullopt when none comes in time.
  std::optional<WireFrame> next(std::chrono::milliseconds limit) {
    // Does not use run, which counts a timeout as a failure: here silence is an ordinary answer.
    // An error from the connection does fail the test, and also gives nullopt.
    auto r =
        asio::co_spawn(asio::make_strand(pool_),
                       base::with_timeout(viewer_->recv_video_frame(), limit), asio::use_future)
            .get();
    if (!r) return std::nullopt;
    EXPECT_TRUE(*r) << r->error().message();
    if (!*r) return std::nullopt;
    return std::move(**r);
  }
  // Receives until `ids` have all arrived, checking each picture; fails on a repeat.
  void expect_frames(std::set<std::uint64_t> ids, std::size_t size_of_each_by_id(std::uint64_t)) {
    // Order does not matter, as shards and streams race. Each id leaves the set on arrival, so a
    // repeat, or a frame nobody asked for, erases nothing and fails. The 10 s limit applies to
    // each frame separately.
    while (!ids.empty()) {
      auto f = next(10s);
      ASSERT_TRUE(f) << "missing " << *ids.begin();
      const auto [id, pic] = open_frame(*f);
      ASSERT_EQ(ids.erase(id), 1u) << "frame " << id << " not expected (again)";
      EXPECT_EQ(pic, picture(size_of_each_by_id(id), id));
    }
  }
  // Keeps receiving (nothing may arrive) until `done` holds, for at most 10 s.
  bool nothing_new_until(const std::function<bool()>& done) {
    // The condition is tested before each 50 ms receive, so one that already holds takes no frame
    // off the connection. Receiving goes on in between because dropping a repeat is part of the
    // receive path.
    const auto until = Clock::now() + 10s;
    while (!done()) {
      if (Clock::now() > until) return false;
      if (auto f = next(50ms)) {
        ADD_FAILURE() << "unexpected frame " << open_frame(*f).first;
        return false;
      }
    }
    return true;
  }
  // Only tells the host about loss; the shim drops nothing for it. Tests thus get parity and
  // key-frame copies on a path that still delivers.
  void report_loss(float pct) {
    for (int i = 0; i < 6; ++i) host_->report_peer_loss_and_burst(pct, 1.0F);
  }

  asio::thread_pool pool_{4};
  std::vector<KeloBeamEndpoint> opened_;
  std::unique_ptr<UdpShim> shim_;
  std::shared_ptr<KeloBeamConnection> viewer_, host_;
};

// Used both to send and to check, so the expected picture can be rebuilt from the id alone. 200000
// bytes in 96 shards would need over 2083 bytes each, more than fits here, while 20000 is below
// the 49152-byte limit for a copy.
std::size_t mixed_size(std::uint64_t id) {
  switch (id) {
    case 1:
      return 5000;  // datagrams
    case 2:
      return 200000;  // too large for the datagram path: a stream
    case 3:
      return 20000;  // key frame on a lossy path: datagrams and a copy
    default:
      return 8000;  // datagrams
  }
}

TEST_F(LoopbackVideoTest, FramesFromMixedSourcesArriveOnceEach) {
  connect();
  report_loss(30.0F);
  send(1, false, mixed_size(1));
  send(2, false, mixed_size(2));
  expect_frames({1, 2}, mixed_size);
  send(3, true, mixed_size(3));
  send(4, false, mixed_size(4));
  expect_frames({3, 4}, mixed_size);
  // The second copy of frame 3 is dropped.
  EXPECT_TRUE(nothing_new_until([&] { return viewer_->video_counters().duplicate_frames >= 1; }));
  EXPECT_FALSE(next(200ms));

  const VideoCounters h = host_->video_counters();
  // Frames 1, 3 and 4 went as datagrams and frame 2 on a stream. The copy of frame 3 has its own
  // counter and does not add to the stream frames.
  EXPECT_EQ(h.fec_frames, 3u);
  EXPECT_EQ(h.stream_frames, 1u);
  EXPECT_EQ(h.keyframe_copies, 1u);
  const VideoCounters v = viewer_->video_counters();
  // Each frame is credited to the source that completed it first. Frame 2 can only come from a
  // stream and frames 1 and 4 only from shards, but frame 3 may be won by either, so the single
  // counters have lower bounds and only their sum is exact.
  EXPECT_EQ(v.frames_from_streams + v.frames_from_shards, 4u);
  EXPECT_GE(v.frames_from_streams, 1u);
  EXPECT_GE(v.frames_from_shards, 2u);
  EXPECT_EQ(v.duplicate_frames, 1u);
}

TEST_F(LoopbackVideoTest, ParityRebuildsALostShard) {
  connect();
  report_loss(10.0F);
  // The second full-size packet towards the viewer from now on: one shard datagram.
  auto large = std::make_shared<std::atomic<int>>(0);
  // The size test comes first, so only large packets towards the viewer advance the counter. It
  // passes 2 once, hence exactly one drop. The counter is shared because copies of the rule must
  // count together.
  shim_->set_drop([large](bool to_client, std::size_t size) {
    return to_client && size >= 900 && ++*large == 2;
  });
  send(1, false, 6000);
  auto f = next(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(open_frame(*f), std::make_pair(std::uint64_t{1}, picture(6000, 1)));
  EXPECT_EQ(shim_->dropped(), 1u);
  EXPECT_GE(viewer_->stats().fec_recovered_shards, 1u);
  // A non-key frame gets no copy, so with one shard lost the picture can only have come from the
  // rebuilt block.
  EXPECT_EQ(viewer_->video_counters().frames_from_shards, 1u);
}

TEST_F(LoopbackVideoTest, ANewerStreamFrameCutsOffTheOlderOneInFlight) {
  connect();
  host_->set_video_datagram_limit(88);  // 63 bytes of room: every frame takes a stream
  ASSERT_FALSE(next(100ms));            // the viewer is listening
  // With nothing reaching the viewer, the bytes of frame 7 stay unacknowledged and its stream is
  // still in flight when frame 8 is sent. On an open path it could arrive before the reset.
  shim_->set_drop([](bool to_client, std::size_t) { return to_client; });
  send(7, false, 30000);
  send(8, true, 30000);  // resets frame 7's stream, whose bytes never got through
  std::this_thread::sleep_for(100ms);
  // An empty rule opens the path again; QUIC then retransmits what is still wanted, which is frame
  // 8 and no longer frame 7.
  shim_->set_drop(nullptr);

  auto f = next(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(open_frame(*f).first, 8u);
  send(9, false, 1000);
  auto g = next(10s);
  ASSERT_TRUE(g);
  EXPECT_EQ(open_frame(*g), std::make_pair(std::uint64_t{9}, picture(1000, 9)));
  EXPECT_FALSE(next(300ms)) << "frame 7 never arrives";
  // The counter covers frames sent, so the one cut off is included.
  EXPECT_EQ(host_->video_counters().stream_frames, 3u);
  EXPECT_EQ(host_->video_counters().fec_frames, 0u);
}

TEST_F(LoopbackVideoTest, TheFirstKeyFrameOnALongPathAlsoTravelsReliably) {
  connect(13ms);  // about 26 ms round trip
  // The copy rule needs an RTT of at least 20 ms. Checking it first separates a wrong path
  // estimate from a wrong copy decision.
  ASSERT_GE(host_->stats().rtt_ms, 20.0F);
  send(0, true, 3000);
  auto f = next(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(open_frame(*f).first, 0u);
  EXPECT_EQ(host_->video_counters().keyframe_copies, 1u);
  EXPECT_TRUE(nothing_new_until([&] { return viewer_->video_counters().duplicate_frames >= 1; }));
  EXPECT_EQ(viewer_->video_counters().duplicate_frames, 1u);

  // A later key frame on a clean path gets none.
  send(1, true, 3000);
  ASSERT_TRUE(next(10s));
  EXPECT_EQ(host_->video_counters().keyframe_copies, 1u);
}

// A viewer that takes no video grants no new streams once its limit is used up: key-frame copies
// then wait for ever. Only a few are kept waiting; the others are skipped, not piled up.
TEST_F(LoopbackVideoTest, KeyFrameCopiesToAStalledPeerAreBounded) {
  connect();
  report_loss(30.0F);                     // every small key frame wants a copy
  constexpr std::uint64_t kFrames = 300;  // more than the viewer's stream limit
  // The viewer never asks for video in this test. At 30 % loss and 2000 bytes, each key frame
  // meets the loss rule for a copy, so places for copies run out quickly.
  for (std::uint64_t id = 1; id <= kFrames; ++id) send(id, true, 2000);
  const VideoCounters c = host_->video_counters();
  EXPECT_LE(c.running_tasks, kMaxParityPacingTasks + kMaxKeyframeCopyTasks);
  EXPECT_GT(c.skipped_copies, 0u);
  // Each key frame is counted exactly once, as a copy started or as one skipped, so none vanishes
  // without a trace.
  EXPECT_EQ(c.keyframe_copies + c.skipped_copies, kFrames);
}

TEST_F(LoopbackVideoTest, HostileShardsAndStreamsAreDroppedAndCounted) {
  connect();
  ASSERT_FALSE(next(100ms));
  // Works on the host's QUIC connection directly, past the video sender, so malformed data can
  // reach the viewer.
  const QuicConnection raw = host_->quic_parts()->quic();
  auto datagram = [&](Bytes body) {
    body.insert(body.begin(), kVideoShardPrefix);
    ASSERT_TRUE(raw.send_datagram(base::SharedBytes(std::move(body))));
  };
  // Strips the prefix byte again, because the datagram helper adds it. Genuine shards and
  // hand-made bodies can then take the same way out.
  auto shard_body = [](const FecShard& s) {
    Bytes d = s.encode_with_prefix(kVideoShardPrefix);
    d.erase(d.begin());
    return d;
  };
  datagram({0x46, 0x43, 1, 2});  // truncated header
  auto codec = ReedSolomonCodec::create(3, 1);
  // Any three of the four shards would complete this block. Only one distinct shard is sent, so it
  // stays pending until it is pruned.
  auto incomplete = codec->encode_payload(500, 0, false, picture(3000, 2));
  datagram(shard_body((*incomplete)[0]));
  datagram(shard_body((*incomplete)[0]));  // duplicate shard
  // A complete block whose payload is no frame.
  auto junk = ReedSolomonCodec::create(1, 0)->encode_payload(501, 0, false, picture(50, 3));
  datagram(shard_body((*junk)[0]));

  auto open_and_write = [&](Bytes bytes, bool reset) -> Task<bool> {
    auto s = co_await raw.open_uni();
    if (!s) co_return false;
    if (!co_await s->write_all(bytes)) co_return false;
    if (reset) {
      // Gives the header and first bytes time to arrive before the reset, so that the reader is
      // cut off in the middle of a payload.
      co_await base::sleep_for(50ms);
      co_return s->reset(kVideoStreamResetCode).has_value();
    }
    co_return s->finish().has_value();
  };
  // A header announcing one byte more than 16 MiB.
  WireFrame small = *WireFrame::create(protocol::ChannelId::Video, 0, 77, Bytes(4));
  Bytes oversize = small.encode().to_vector();
  // The payload length is the last field of the 18-byte header, four bytes big-endian at offset
  // 14. Only the header is sent afterwards; the announced payload never follows.
  base::write_be32(oversize.data() + 14, WireFrame::kMaxPayload + 1);
  oversize.resize(WireFrame::kHeaderLen);
  ASSERT_TRUE(run(open_and_write(oversize, false)));
  // A frame cut off by a reset after its header and part of its payload.
  Bytes cut =
      WireFrame::create(protocol::ChannelId::Video, 0, 78, Bytes(1000))->encode().to_vector();
  cut.resize(WireFrame::kHeaderLen + 10);
  ASSERT_TRUE(run(open_and_write(cut, true)));

  send(1, false, 2000);
  auto f = next(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(open_frame(*f).first, 1u);
  EXPECT_TRUE(nothing_new_until([&] { return viewer_->video_counters().dropped_streams >= 2; }));
  VideoCounters v = viewer_->video_counters();
  // Only the truncated header counts as a dropped shard; the repeated shard does not. The one
  // dropped block is the complete one whose payload does not decode as a frame.
  EXPECT_EQ(v.dropped_shards, 1u);
  EXPECT_EQ(v.dropped_blocks, 1u);
  EXPECT_EQ(v.dropped_streams, 2u);

  // Past the prune age the incomplete block goes with the next shard that arrives.
  EXPECT_GE(viewer_->loss().fec_reassembler->with(
                [](const FecBlockReassembler& r) { return r.pending_blocks(); }),
            2u);
  // 1300 ms is past both the 1200 ms age and the 350 ms interval, so the first shard of frame 2
  // triggers pruning. Completed blocks stay pending until then as well, but leave without counting
  // as incomplete, hence exactly one.
  std::this_thread::sleep_for(1300ms);
  send(2, false, 2000);
  ASSERT_TRUE(next(10s));
  viewer_->loss().fec_reassembler->with([](const FecBlockReassembler& r) {
    EXPECT_EQ(r.incomplete_blocks_dropped(), 1u);
    EXPECT_EQ(r.pending_blocks(), 1u) << "only the block just completed";
  });
}

TEST_F(LoopbackVideoTest, ReceivingEndsWithTheConnection) {
  connect();
  send(1, false, 2000);
  ASSERT_TRUE(next(10s));
  host_->close("bye");
  // Either error kind will do. The time limit in run turns a receive that never ends into a
  // failure.
  auto r = run(viewer_->recv_video_frame());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  const auto kind = r->error().kind();
  EXPECT_TRUE(kind == TransportError::Kind::channel_closed ||
              kind == TransportError::Kind::quic_connection)
      << r->error().message();
  auto s = run(host_->send_video_frame(meta_of(2, false), base::SharedBytes(picture(500, 2))));
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

// --- the TCP-443 form ---------------------------------------------------------------------------

// The relayed form's video needs only the multiplexer session.
class MuxLink final : public SessionLink {
 public:
  // Keeps shared ownership of the multiplexer, which the test also holds so that it can send raw
  // packets past the connection.
  explicit MuxLink(std::shared_ptr<TcpMuxSession> mux) : mux_(std::move(mux)) {}
  TcpMuxSession* tcp_mux() const override { return mux_.get(); }
  UdpEndpoint remote_address() const override { return {}; }
  std::optional<QuicPathStats> path_stats() const override { return std::nullopt; }
  // No datagram room, and sending one is an error, so video that tried to leave this way would
  // show up as a failed send.
  std::size_t max_datagram_size() const override { return 0; }
  TransportResult<void> send_datagram(base::SharedBytes) override {
    return std::unexpected(TransportError::channel_closed("none"));
  }
  Task<TransportResult<void>> send_control_frame(base::SharedBytes) override {
    co_return TransportResult<void>{};
  }
  TransportResult<void> send_audio_cursor_frame(base::SharedBytes, bool) override { return {}; }
  Task<TransportResult<WireFrame>> next_control_frame() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<base::SharedBytes>> next_audio_cursor_body() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<ServiceStream>> open_service_stream(protocol::ChannelId) override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<ServiceStream>> accept_service_stream() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  void close(std::string_view reason) override { mux_->close(reason); }

 private:
  std::shared_ptr<TcpMuxSession> mux_;
};

TEST(TcpMuxVideoTest, FramesArriveInOrderAndRepeatsAreDropped) {
  asio::thread_pool pool(3);
  std::shared_ptr<KeloBeamConnection> host, viewer;
  std::shared_ptr<TcpMuxSession> host_mux, viewer_mux;
  {
    using asio::ip::tcp;
    tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(pool), b(pool);
    // Connecting before accepting works on one thread, since the listening socket's backlog
    // completes the handshake.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    host_mux =
        TcpMuxSession::start(make_tcp_mux_byte_stream(std::move(a)), true, {}, pool.get_executor());
    viewer_mux = TcpMuxSession::start(make_tcp_mux_byte_stream(std::move(b)), false, {},
                                      pool.get_executor());
    host = KeloBeamConnection::from_link(std::make_shared<MuxLink>(host_mux),
                                         protocol::ConnectionPath::RelayTcp443, std::nullopt, {});
    viewer = KeloBeamConnection::from_link(std::make_shared<MuxLink>(viewer_mux),
                                           protocol::ConnectionPath::RelayTcp443, std::nullopt, {});
  }
  auto on_pool = [&](auto task) {
    return asio::co_spawn(asio::make_strand(pool), base::with_timeout(std::move(task), 10s),
                          asio::use_future)
        .get();
  };
  // Indexed by frame id, from 7 bytes to 1 MiB, so both small packets and very large ones cross
  // the multiplexer.
  const std::size_t sizes[] = {100, 1 << 20, 5000, 64, 300000, 7};
  std::uint64_t id = 0;
  // Three at a time: the multiplexer keeps the newest four queued.
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 3; ++i, ++id) {
      auto r = on_pool(
          host->send_video_frame(meta_of(id, i == 0), base::SharedBytes(picture(sizes[id], id))));
      ASSERT_TRUE(r && *r);
    }
    // After a round id is one past the last frame sent: the first round reads 0 to 2, the second 3
    // to 5. Draining each round before the next keeps the queue from discarding older frames.
    for (std::uint64_t want = id - 3; want < id; ++want) {
      auto f = on_pool(viewer->recv_video_frame());
      ASSERT_TRUE(f && *f);
      EXPECT_EQ(open_frame(**f), std::make_pair(want, picture(sizes[want], want)));
    }
  }
  EXPECT_EQ(host->video_counters().mux_frames, 6u);

  // A repeated sequence number and a packet that is no frame are dropped.
  auto again = encode_video_frame(meta_of(2, false), picture(5000, 2), 3);
  ASSERT_TRUE(again);
  // Sent through the multiplexer directly, so neither the host's own sequence counter nor its
  // frame count moves.
  ASSERT_TRUE(host_mux->send_video_bytes(*again));
  ASSERT_TRUE(host_mux->send_video_bytes(base::SharedBytes(Bytes{1, 2, 3})));
  auto fresh =
      on_pool(host->send_video_frame(meta_of(9, false), base::SharedBytes(picture(10, 9))));
  ASSERT_TRUE(fresh && *fresh);
  // The multiplexer keeps order, so receiving frame 9 means that the repeat and the three-byte
  // packet were both passed over inside this single call.
  auto f = on_pool(viewer->recv_video_frame());
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(open_frame(**f).first, 9u);
  EXPECT_EQ(viewer->video_counters().duplicate_frames, 1u);
  EXPECT_EQ(viewer->video_counters().dropped_packets, 1u);

  host->close("done");
  auto closed = on_pool(viewer->recv_video_frame());
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().message(), "channel closed: TCP-443 video channel closed");
  auto send_closed =
      on_pool(host->send_video_frame(meta_of(10, false), base::SharedBytes(picture(10, 10))));
  ASSERT_TRUE(send_closed);
  ASSERT_FALSE(*send_closed);
  EXPECT_EQ(send_closed->error().message(), "channel closed: TCP-443 mux session closed");
  // The connections and sessions are released before join, which waits until the pool has no work
  // left.
  host.reset();
  viewer.reset();
  host_mux.reset();
  viewer_mux.reset();
  pool.join();
}

}  // namespace
}  // namespace tarnwick::transport
