#include "transport/session/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "base/testing.hpp"
#include "base/uuid.hpp"
#include "crypto/identity.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/session/session_wire.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using base::Task;
using protocol::ChannelId;
using protocol::ControlMsg;
using protocol::WireFrame;
using protocol::WireMessage;

using Clock = std::chrono::steady_clock;

template <class T>
std::optional<T> run_on(asio::thread_pool& pool, Task<T> task, std::chrono::milliseconds limit) {
  auto r = base::testing::run(pool.get_executor(), std::move(task), limit);
  if (!r) ADD_FAILURE() << "operation timed out";
  return r;
}

protocol::InputEvent abs_event(double x) {
  return protocol::MouseEvent{protocol::MoveAbsolute{0, x, 0.5}};
}
protocol::InputEvent key_event(const char* code, bool pressed) {
  protocol::KeyEvent k;
  k.code = code;
  k.pressed = pressed;
  return k;
}
WireMessage cursor(std::uint64_t id) {
  protocol::CursorPacket c;
  c.cursor_id = id;
  c.visible = true;
  c.norm_x = 0.25F;
  return WireMessage{c};
}

// A link whose path figures the test sets, recording what the connection sends.
class RecordingLink final : public SessionLink {
 public:
  struct Sent {
    Clock::time_point at;
    Bytes bytes;
  };

  std::size_t max_datagram = 1200;
  std::optional<QuicPathStats> stats = QuicPathStats{};

  std::vector<Sent> datagrams() const {
    std::lock_guard l(mutex_);
    return datagrams_;
  }
  std::vector<WireFrame> control_frames() const {
    std::lock_guard l(mutex_);
    return control_;
  }
  std::vector<WireFrame> audio_cursor_frames() const {
    std::lock_guard l(mutex_);
    return audio_cursor_;
  }

  UdpEndpoint remote_address() const override { return {}; }
  std::optional<QuicPathStats> path_stats() const override { return stats; }
  std::size_t max_datagram_size() const override { return max_datagram; }
  TransportResult<void> send_datagram(base::SharedBytes d) override {
    std::lock_guard l(mutex_);
    datagrams_.push_back({Clock::now(), d.to_vector()});
    return {};
  }
  Task<TransportResult<void>> send_control_frame(base::SharedBytes frame) override {
    std::lock_guard l(mutex_);
    control_.push_back(*WireFrame::decode(frame));
    co_return TransportResult<void>{};
  }
  TransportResult<void> send_audio_cursor_frame(base::SharedBytes frame, bool) override {
    std::lock_guard l(mutex_);
    audio_cursor_.push_back(*WireFrame::decode(frame));
    return {};
  }
  Task<TransportResult<WireFrame>> next_control_frame() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<base::SharedBytes>> next_audio_cursor_body() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<ServiceStream>> open_service_stream(ChannelId) override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  Task<TransportResult<ServiceStream>> accept_service_stream() override {
    co_return std::unexpected(TransportError::channel_closed("test"));
  }
  void close(std::string_view) override {}
  std::pair<std::uint64_t, std::uint64_t> byte_counts() const override { return {900, 700}; }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> datagrams_;
  std::vector<WireFrame> control_;
  std::vector<WireFrame> audio_cursor_;
};

class ConnectionLogicTest : public ::testing::Test {
 protected:
  std::shared_ptr<KeloBeamConnection> make(KeloBeamConfig config = {}) {
    return KeloBeamConnection::from_link(link_, protocol::ConnectionPath::LanDirect, std::nullopt,
                                         std::move(config));
  }
  template <class T>
  std::optional<T> run(Task<T> task) {
    return run_on(pool_, std::move(task), 5s);
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
};

TEST_F(ConnectionLogicTest, ControlCopiesAndResendsFollowTheMeasuredLoss) {
  struct Case {
    std::uint64_t sent, lost;  // path counts before the send (first sample smoothed by half)
    ControlMsg msg;
    std::size_t max_datagram;
    std::size_t datagrams;  // first copy and its repeats
    std::chrono::milliseconds min_span;
  };
  const ControlMsg select = protocol::SelectDisplay{2};
  const ControlMsg ping = protocol::Ping{1, 2};
  const Case cases[] = {
      {100, 40, select, 1200, 4, 25ms},  // 20 %: 5, 8 and 12 ms
      {100, 20, select, 1200, 3, 16ms},  // 10 %: 6 and 10 ms
      {100, 6, select, 1200, 2, 6ms},    // 3 %: 6 ms
      {1000, 58, select, 1200, 1, 0ms},  // 2.9 %: a copy, no repeats
      {1000, 10, select, 1200, 1, 0ms},  // 0.5 %: one copy of any message
      {1000, 8, select, 1200, 0, 0ms},   // 0.4 %: select_display goes on the stream only
      {100, 0, ping, 1200, 1, 0ms},      // urgent: always one copy
      {100, 100, ping, 40, 0, 0ms},      // the frame does not fit a datagram
      {100, 100, ping, 0, 0, 0ms},       // no datagrams at all
  };
  for (const auto& c : cases) {
    link_ = std::make_shared<RecordingLink>();
    link_->max_datagram = c.max_datagram;
    auto conn = make();
    link_->stats->packets_sent = c.sent;
    link_->stats->packets_lost = c.lost;
    auto n = run(conn->send_control(c.msg));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 1u);
    // Repeats are timed: wait for the expected count, then a little longer for any extra one.
    const auto deadline = Clock::now() + 3s;
    while (link_->datagrams().size() < c.datagrams && Clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(40ms);
    const auto d = link_->datagrams();
    const auto frames = link_->control_frames();
    ASSERT_EQ(frames.size(), 1u) << "the stream always carries the frame";
    EXPECT_EQ(d.size(), c.datagrams) << c.sent << "/" << c.lost;
    const Bytes stream_copy = frames[0].encode().to_vector();
    for (const auto& s : d) {
      ASSERT_EQ(s.bytes.size(), stream_copy.size() + 1);
      EXPECT_EQ(s.bytes[0], kControlDatagramPrefix);
      EXPECT_TRUE(std::equal(stream_copy.begin(), stream_copy.end(), s.bytes.begin() + 1));
    }
    if (d.size() > 1) {
      EXPECT_GE(d.back().at - d.front().at, c.min_span);
    }
  }
}

TEST_F(ConnectionLogicTest, ControlDatagramsOffMeansStreamOnly) {
  KeloBeamConfig config;
  config.control_datagrams = false;
  auto conn = make(config);
  link_->stats->packets_sent = 100;
  link_->stats->packets_lost = 50;
  auto a = run(conn->send_control(ControlMsg{protocol::Ping{}}));
  auto b = run(conn->send_input_event(key_event("KeyA", true)));
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**b, 2u) << "input goes through send_control, control numbers";
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(link_->datagrams().empty());
  EXPECT_EQ(link_->control_frames().size(), 2u);
}

TEST_F(ConnectionLogicTest, MessagesSentTogetherAreNumberedInARow) {
  auto conn = make();
  std::vector<ControlMsg> group = {protocol::SelectDisplay{1}, protocol::SelectDisplay{2}};
  auto last = run(conn->send_controls(std::move(group)));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, 2u);
  auto next = run(conn->send_control(ControlMsg{protocol::SelectDisplay{3}}));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, 3u);
  const auto frames = link_->control_frames();
  ASSERT_EQ(frames.size(), 3u) << "a form without a joined write sends each frame";
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence(), i + 1);
  auto none = run(conn->send_controls({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ConnectionLogicTest, InputEventsUseTheirOwnSpaceWhenTheyFit) {
  constexpr std::uint64_t D = kInputSeqBit;
  auto conn = make();
  auto first = run(conn->send_input_event(abs_event(0.1)));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, D | 1);
  ASSERT_EQ(link_->datagrams().size(), 1u);
  auto f = WireFrame::decode(base::ByteView(link_->datagrams()[0].bytes).subspan(1));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sequence(), D | 1);
  EXPECT_TRUE(link_->control_frames().empty()) << "no stream copy";

  // Too small for any input datagram: the control way and its numbers.
  link_->max_datagram = kMinInputDatagramSize - 1;
  auto small = run(conn->send_input_event(key_event("KeyB", true)));
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, 1u);
  // Large enough to try, too small for this frame: the drawn number 2 stays unused.
  link_->max_datagram = 60;
  auto big = run(conn->send_input_event(key_event("KeyC", true)));
  ASSERT_TRUE(big && *big);
  EXPECT_EQ(**big, 2u);
  link_->max_datagram = 1200;
  auto next = run(conn->send_input_event(key_event("KeyD", false)));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, D | 3);
}

TEST_F(ConnectionLogicTest, AudioCursorSendsCheckTheKindBeforeNumbering) {
  auto conn = make();
  protocol::VideoMessage video;
  const struct {
    WireMessage msg;
    const char* text;
  } wrong[] = {
      {WireMessage{video}, "unexpected message: expected AudioCursor message, got Video"},
      {WireMessage{ControlMsg{protocol::Ping{}}},
       "unexpected message: expected AudioCursor message, got Control"},
      {WireMessage{protocol::ClipboardMsg{}},
       "unexpected message: expected AudioCursor message, got Clipboard"},
  };
  for (const auto& w : wrong) {
    auto r = conn->send_audio_cursor(w.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), w.text);
  }
  ASSERT_TRUE(conn->send_audio_cursor(cursor(1)));
  ASSERT_TRUE(conn->send_audio_cursor(cursor(2)));
  const auto frames = link_->audio_cursor_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].sequence(), 1u);
  EXPECT_EQ(frames[1].sequence(), 2u);
  EXPECT_EQ(frames[0].channel(), ChannelId::AudioCursor);
}

TEST_F(ConnectionLogicTest, FormsWithoutPathFiguresReportNoLoss) {
  link_->stats.reset();
  auto conn = make();
  EXPECT_EQ(conn->peer_fingerprint(), "unknown");
  EXPECT_EQ(conn->refresh_closed_loop_loss(), 0.0F);
  EXPECT_EQ(conn->observed_rx_loss_pct(), 0.0F);
  const LinkStats s = conn->stats();
  EXPECT_EQ(s.path_mtu, kStreamLinkMtu);
  EXPECT_EQ(s.packets_sent, 0u);
  EXPECT_EQ(s.packets_lost, 0u);
  EXPECT_EQ(s.bytes_sent, 900u);
  EXPECT_EQ(s.bytes_received, 700u);
  EXPECT_FLOAT_EQ(s.rtt_ms, 20.0F);  // the health tracker's smoothed RTT, no samples yet
  EXPECT_FLOAT_EQ(s.min_rtt_ms, 20.0F);

  // With path figures: the handshake seeds the loss, statistics come from the path.
  link_ = std::make_shared<RecordingLink>();
  link_->stats->packets_sent = 100;
  link_->stats->packets_lost = 50;
  link_->stats->smoothed_rtt = 12500us;
  link_->stats->min_rtt = 3ms;
  link_->stats->path_mtu = 1350;
  const auto key = crypto::IdentityKeypair::generate()->public_key_bytes();
  auto quic = KeloBeamConnection::from_link(link_, protocol::ConnectionPath::RelayQuic, key, {});
  EXPECT_EQ(quic->peer_fingerprint(), crypto::identity::pubkey_fingerprint(key));
  EXPECT_FLOAT_EQ(quic->loss().state().closed_loop_loss_pct, 35.0F);
  const LinkStats q = quic->stats();
  EXPECT_FLOAT_EQ(q.rtt_ms, 12.5F);
  EXPECT_FLOAT_EQ(q.min_rtt_ms, 3.0F);
  EXPECT_FLOAT_EQ(q.loss_pct, 50.0F);
  EXPECT_EQ(q.path_mtu, 1350);
  EXPECT_FLOAT_EQ(quic->observed_rx_loss_pct(), 50.0F);
}

TEST_F(ConnectionLogicTest, PongsFeedThePeerLossIntoTheBookkeeping) {
  auto conn = make();
  auto frame = WireMessage{ControlMsg{protocol::Pong{0, 0, 250, 1234}}}.to_wire_frame(1);
  ASSERT_TRUE(frame);
  auto r = conn->process_incoming_control_frame(*frame);
  ASSERT_TRUE(r && *r);
  const LossState s = conn->loss().state();
  EXPECT_FLOAT_EQ(s.peer_loss_pct, 12.34F * 0.5F);
  EXPECT_FLOAT_EQ(s.peer_burst, 1.0F + 0.45F * 1.5F);
  EXPECT_GT(conn->loss().fec_controller->with(
                [](const AdaptiveFecController& c) { return c.smoothed_loss_pct(); }),
            0.0F);
}

// --- A real session on loopback -------------------------------------------------------------

class LoopbackSessionTest : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<const crypto::IdentityKeypair> identity;
    KeloBeamEndpoint endpoint;
  };

  Side make_side(KeloBeamConfig config = {}) {
    Side s;
    auto id = crypto::IdentityKeypair::generate();
    EXPECT_TRUE(id.has_value());
    s.identity = std::make_shared<const crypto::IdentityKeypair>(std::move(*id));
    auto sock = bind_dual_stack_udp_std(0);
    EXPECT_TRUE(sock.has_value());
    auto bound = KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), s.identity, std::move(config), pool_.get_executor());
    EXPECT_TRUE(bound.has_value());
    s.endpoint = std::move(bound->first);
    opened_.push_back(s.endpoint);
    return s;
  }

  // Closed endpoints finish their closing periods and the pool runs dry: nothing is left behind
  // (the sanitizer build checks for leaks).
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    for (const auto& ep : opened_) ep.close({});
    opened_.clear();
    viewer_side_ = {};
    host_side_ = {};
    pool_.join();
  }

  // viewer_ dials host_; `admit`: the host's side is past admission.
  void connect(KeloBeamConfig viewer_config = {}, bool admit = true) {
    viewer_side_ = make_side(std::move(viewer_config));
    host_side_ = make_side();
    const auto port = host_side_.endpoint.local_addr()->port();
    auto ok = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [v, h] =
          co_await (connect_session(viewer_side_.endpoint,
                                    UdpEndpoint(asio::ip::make_address("127.0.0.1"), port),
                                    std::nullopt, protocol::ConnectionPath::DirectUrl) &&
                    accept_session(host_side_.endpoint));
      if (!v || !h || !*h) co_return false;
      viewer_ = std::move(*v);
      host_ = std::move(**h);
      // Most tests take the host's side as admitted (what admission lifts is tested apart).
      if (admit) host_->mark_admitted();
      co_return true;
    }());
    ASSERT_TRUE(ok && *ok);
  }

  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 10s) {
    return run_on(pool_, std::move(task), limit);
  }
  // The next control message, or nullopt when none comes within `limit`.
  std::optional<ControlMsg> next_control(KeloBeamConnection& c, std::chrono::milliseconds limit) {
    auto r = base::testing::run(pool_.get_executor(), c.recv_control(), limit);
    if (!r) return std::nullopt;
    EXPECT_TRUE(*r) << r->error().message();
    if (!*r) return std::nullopt;
    return std::move(**r);
  }

  asio::thread_pool pool_{4};
  std::vector<KeloBeamEndpoint> opened_;
  Side viewer_side_, host_side_;
  std::shared_ptr<KeloBeamConnection> viewer_, host_;
};

TEST_F(LoopbackSessionTest, ControlMessagesBothWaysDeliveredOnceEach) {
  connect();
  EXPECT_EQ(viewer_->peer_fingerprint(),
            crypto::identity::pubkey_fingerprint(host_side_.identity->public_key_bytes()));
  EXPECT_EQ(host_->peer_fingerprint(),
            crypto::identity::pubkey_fingerprint(viewer_side_.identity->public_key_bytes()));
  EXPECT_EQ(viewer_->path(), protocol::ConnectionPath::DirectUrl);
  EXPECT_EQ(host_->path(), protocol::ConnectionPath::LanDirect);
  EXPECT_EQ(viewer_->remote_address().port(), host_side_.endpoint.local_addr()->port());

  // Ping and pong are urgent: each travels as a datagram copy and on the stream.
  const std::vector<ControlMsg> to_host = {protocol::Hello{}, protocol::Ping{1, 100},
                                           protocol::SelectDisplay{3}, protocol::Ping{2, 200}};
  for (std::size_t i = 0; i < to_host.size(); ++i) {
    auto n = run(viewer_->send_control(to_host[i]));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, i + 1);
  }
  // Datagram copies may overtake stream frames sent before them: compare as a set.
  std::multiset<std::size_t> want, got;
  for (const auto& m : to_host) want.insert(m.index());
  for (std::size_t i = 0; i < to_host.size(); ++i) {
    auto m = next_control(*host_, 5s);
    ASSERT_TRUE(m);
    got.insert(m->index());
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(next_control(*host_, 300ms)) << "every copy after the first is dropped";

  auto n = run(host_->send_control(ControlMsg{protocol::Pong{0, 0, 250, 1234}}));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 1u) << "each direction numbers its own frames";
  auto pong = next_control(*viewer_, 5s);
  ASSERT_TRUE(pong);
  const ControlMsg sent_pong = protocol::Pong{0, 0, 250, 1234};
  EXPECT_EQ(*pong, sent_pong);
  EXPECT_FLOAT_EQ(viewer_->loss().state().peer_loss_pct, 12.34F * 0.5F);
  EXPECT_FALSE(next_control(*viewer_, 200ms));
}

// The control stream is read in chunks: frames written together come out in order and whole,
// one larger than a chunk included, and nothing is delivered twice.
TEST_F(LoopbackSessionTest, ControlMessagesWrittenTogetherArriveInOrderAndWhole) {
  connect();
  protocol::Spake2ServerMsg big;
  big.msg_hex = std::string(40'000, 'a');
  protocol::AuthResult verdict;
  verdict.ok = true;
  verdict.session_id = base::Uuid::random_v4();
  const std::vector<ControlMsg> group = {protocol::SelectDisplay{7}, big, verdict,
                                         protocol::SelectDisplay{8}};
  for (int round = 0; round < 2; ++round) {
    auto last = run(host_->send_controls(group));
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, group.size() * (round + 1));
    for (const auto& want : group) {
      auto got = next_control(*viewer_, 5s);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
    }
  }
  EXPECT_FALSE(next_control(*viewer_, 200ms));
}

TEST_F(LoopbackSessionTest, InputAndCursorDatagramsArriveInOrder) {
  connect();
  // A press over the stream, moves as datagrams, the release as a datagram: the host sees the
  // press first whichever copy wins, and the moves never go backwards.
  ASSERT_TRUE(run(viewer_->send_control(ControlMsg{key_event("ShiftLeft", true)})));
  std::vector<std::uint64_t> numbers;
  for (int i = 1; i <= 5; ++i) {
    auto n = run(viewer_->send_input_event(abs_event(static_cast<double>(i) / 10)));
    ASSERT_TRUE(n && *n);
    numbers.push_back(**n);
  }
  EXPECT_EQ(numbers.front(), kInputSeqBit | 1);
  EXPECT_EQ(numbers.back(), kInputSeqBit | 5);
  auto rel = run(viewer_->send_input_event(key_event("ShiftLeft", false)));
  ASSERT_TRUE(rel && *rel);

  auto first = next_control(*host_, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ControlMsg{key_event("ShiftLeft", true)});
  double last_x = 0;
  int moves = 0;
  bool released = false;
  while (auto m = next_control(*host_, 300ms)) {
    const auto& ev = std::get<protocol::InputEvent>(*m);
    if (const auto* mouse = std::get_if<protocol::MouseEvent>(&ev)) {
      const double x = std::get<protocol::MoveAbsolute>(*mouse).norm_x;
      EXPECT_GT(x, last_x);
      last_x = x;
      ++moves;
    } else {
      EXPECT_EQ(ev, key_event("ShiftLeft", false));
      released = true;
    }
  }
  EXPECT_EQ(moves, 5);
  EXPECT_TRUE(released);

  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(host_->send_audio_cursor(cursor(id)));
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto m = run(viewer_->recv_audio_cursor());
    ASSERT_TRUE(m && *m) << (m ? m->error().message() : "");
    EXPECT_EQ(**m, cursor(id));
  }
}

TEST_F(LoopbackSessionTest, StrayDatagramsAreDroppedAndFullReceiversNeverBlockTheReader) {
  connect();
  const QuicConnection raw = viewer_->quic_parts()->quic();
  // An empty datagram cannot be sent through the runtime (ngtcp2 asserts on one); the reader's
  // route table drops it like any unknown prefix.
  const Bytes stray[] = {
      {0, 1, 2}, {4, 1}, {255}, {3, 'n', 'o', 't', 'a', 'f', 'r', 'm'}, {2, 'b', 'a', 'd'}};
  for (const auto& d : stray) (void)raw.send_datagram(base::SharedBytes::copy_from(d));
  // Far more cursor frames than the receiver holds, none taken yet.
  for (std::uint64_t id = 1; id <= 1500; ++id) (void)viewer_->send_audio_cursor(cursor(id));
  ASSERT_TRUE(run(viewer_->send_control(ControlMsg{protocol::SelectDisplay{9}})));
  auto got = next_control(*host_, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ControlMsg{protocol::SelectDisplay{9}});
  std::this_thread::sleep_for(500ms);  // let the flood land

  // The body prefixed 2 that is no frame fails that one receive with a protocol error.
  std::size_t frames = 0, bad = 0;
  for (;;) {
    auto r = base::testing::run(pool_.get_executor(), host_->recv_audio_cursor(), 300ms);
    if (!r) break;
    if (*r) {
      ++frames;
    } else {
      EXPECT_EQ(r->error().kind(), TransportError::Kind::protocol);
      ++bad;
    }
  }
  EXPECT_LE(frames + bad, QuicParts::kAudioCursorCapacity);
  EXPECT_GT(frames, 0u);
  EXPECT_LE(bad, 1u);
  // The datagram reader went on past the flood.
  ASSERT_TRUE(viewer_->send_audio_cursor(cursor(5000)));
  auto last = run(host_->recv_audio_cursor());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, cursor(5000));
}

// A hello whose encoded frame payload is exactly `payload` bytes (the label fills it up).
Bytes hello_frame_of_payload(std::size_t payload) {
  protocol::Hello h;
  h.client_label = std::string();
  const std::size_t bare = encode_message(WireMessage{ControlMsg{h}}, 1)->size() -
                           WireFrame::kHeaderLen;
  h.client_label = std::string(payload - bare, 'x');
  return encode_message(WireMessage{ControlMsg{h}}, 1)->to_vector();
}

// Until the host admits its peer, its side of the connection takes admission messages only, one
// at a time, each within the admission bound; whatever else the peer sends stays in QUIC (within
// the endpoint's pending budget) or is dropped.
TEST_F(LoopbackSessionTest, BeforeAdmissionTheHostTakesOnlyAdmissionMessages) {
  struct Case {
    const char* name;
    Bytes bytes;               // written raw on the viewer's control stream
    bool one_byte_at_a_time;   // many stream frames, each carrying one byte
    std::optional<std::string> error;  // the host's receive error, else a hello
  };
  const Bytes fits = hello_frame_of_payload(kAdmissionMaxPayload);
  const Bytes over = hello_frame_of_payload(kAdmissionMaxPayload + 1);
  Bytes huge_header = hello_frame_of_payload(300);
  huge_header.resize(WireFrame::kHeaderLen);
  base::write_be32(huge_header.data() + 14, WireFrame::kMaxPayload);
  huge_header.resize(huge_header.size() + 64 * 1024, 0x7b);
  const Bytes cursor_frame = encode_message(cursor(1), 1)->to_vector();
  const std::vector<Case> cases = {
      {"hello split into one-byte pieces", hello_frame_of_payload(300), true, std::nullopt},
      {"hello at the bound", fits, false, std::nullopt},
      {"hello one byte over", over, false,
       "frame payload too large: " + std::to_string(kAdmissionMaxPayload + 1) + " bytes (max " +
           std::to_string(kAdmissionMaxPayload) + ")"},
      {"16 MiB announced", huge_header, false,
       "frame payload too large: " + std::to_string(WireFrame::kMaxPayload) + " bytes (max " +
           std::to_string(kAdmissionMaxPayload) + ")"},
      {"frame of another channel", cursor_frame, false, "expected ControlMsg on Stream 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect({}, false);
    QuicParts* parts = viewer_->quic_parts();
    ASSERT_NE(parts, nullptr);
    auto wrote = run([&]() -> Task<bool> {
      if (!c.one_byte_at_a_time) {
        auto all = base::SharedBytes::copy_from(c.bytes);
        auto r = co_await parts->send_control_frame(std::move(all));
        co_return r.has_value();
      }
      for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        auto one = base::SharedBytes::copy_from(base::ByteView(&c.bytes[i], 1));
        auto r = co_await parts->send_control_frame(std::move(one));
        if (!r) co_return false;
      }
      co_return true;
    }());
    ASSERT_TRUE(wrote && *wrote);
    auto got = run(host_->recv_control());
    ASSERT_TRUE(got);
    if (c.error) {
      ASSERT_FALSE(*got);
      EXPECT_NE(got->error().message().find(*c.error), std::string::npos)
          << got->error().message();
    } else {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_TRUE(std::holds_alternative<protocol::Hello>(**got));
    }
  }
}

// Before admission the host's reader keeps at most one frame ahead: the rest of what the viewer
// wrote stays in QUIC (its buffers, counted against the pending budget, and the viewer's, held
// back by flow control). Datagrams are dropped, not queued. Admission lifts both.
TEST_F(LoopbackSessionTest, BeforeAdmissionFramesWaitInQuicAndDatagramsAreDropped) {
  connect({}, false);
  QuicParts* parts = viewer_->quic_parts();
  const QuicConnection& host_quic = host_->quic_parts()->quic();
  auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 10s;
    while (!done() && Clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  for (std::uint64_t id = 1; id <= 300; ++id) ASSERT_TRUE(viewer_->send_audio_cursor(cursor(id)));
  EXPECT_TRUE(wait_until([&] { return host_quic.stats().shed_datagrams >= 300; }))
      << host_quic.stats().shed_datagrams;

  const Bytes frame = hello_frame_of_payload(kAdmissionMaxPayload);
  constexpr std::size_t kFrames = 64;
  Bytes all;
  for (std::size_t i = 0; i < kFrames; ++i) all.insert(all.end(), frame.begin(), frame.end());
  ASSERT_TRUE(run(parts->send_control_frame(base::SharedBytes(std::move(all)))));
  // What arrived and was not taken: more than the reader's one frame ahead and its read chunk.
  EXPECT_TRUE(wait_until([&] { return host_quic.stats().recv_buffered >= 24 * 1024; }))
      << host_quic.stats().recv_buffered;
  EXPECT_LE(host_->quic_parts()->control_frames_read(), 2u);

  host_->mark_admitted();
  // Every frame comes through now (all numbered 1: the first is the message, the rest repeats).
  auto first = next_control(*host_, 5s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<protocol::Hello>(*first));
  EXPECT_TRUE(wait_until([&] { return host_->quic_parts()->control_frames_read() == kFrames; }))
      << host_->quic_parts()->control_frames_read();
  // Datagrams flow once admitted; none of those sent before made it into the receiver.
  std::optional<TransportResult<WireMessage>> m;
  for (std::uint64_t id = 301; id <= 400 && !(m && *m); ++id) {
    (void)viewer_->send_audio_cursor(cursor(id));
    m = base::testing::run(pool_.get_executor(), host_->recv_audio_cursor(), 50ms);
  }
  ASSERT_TRUE(m && *m);
  EXPECT_GT(std::get<protocol::CursorPacket>(**m).cursor_id, 300u);
}

TEST_F(LoopbackSessionTest, WithoutDatagramsEverythingTakesTheStream) {
  KeloBeamConfig no_datagrams;
  no_datagrams.datagram_send_buffer_size = 0;  // this side sends no datagrams
  connect(no_datagrams);
  auto n = run(viewer_->send_input_event(key_event("KeyA", true)));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 1u) << "control numbers: the input went through send_control";
  auto got = next_control(*host_, 5s);
  ASSERT_TRUE(got);
  auto r = viewer_->send_audio_cursor(cursor(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::quic_datagram);
}

TEST_F(LoopbackSessionTest, ServiceStreamsOnEveryChannel) {
  connect();
  for (auto ch : {ChannelId::Video, ChannelId::AudioCursor, ChannelId::Clipboard,
                  ChannelId::Terminal, ChannelId::BulkData}) {
    auto ok = run([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [opened, accepted] =
          co_await (viewer_->open_service_stream(ch) && host_->accept_service_stream());
      if (!opened || !accepted) co_return false;
      EXPECT_EQ(accepted->channel, ch);
      EXPECT_EQ(accepted->send.priority(), channel_send_priority(ch));
      const WireMessage msg{protocol::ClipboardMsg{}};
      if (!co_await opened->send_message(msg, 1)) co_return false;
      auto got = co_await accepted->recv_message();
      co_return got&&* got == msg;
    }());
    EXPECT_TRUE(ok && *ok) << static_cast<int>(ch);
  }
}

TEST_F(LoopbackSessionTest, CloseEndsEveryReceiverWithItsText) {
  connect();
  ASSERT_TRUE(run(viewer_->send_control(ControlMsg{protocol::Disconnect{"done"}})));
  auto bye = next_control(*host_, 5s);
  ASSERT_TRUE(bye);
  viewer_->close("done");

  auto first = run(host_->recv_control());
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().kind(), TransportError::Kind::io) << first->error().message();
  // Both readers end with the connection; the texts tell which receiver closed first.
  std::this_thread::sleep_for(100ms);
  auto then = run(host_->recv_control());
  ASSERT_TRUE(then && !*then);
  EXPECT_EQ(then->error().message(), "channel closed: control channel closed");
  auto audio = run(host_->recv_audio_cursor());
  ASSERT_TRUE(audio && !*audio);
  EXPECT_EQ(audio->error().message(), "channel closed: audio/cursor datagram channel closed");
  auto send = run(viewer_->send_control(ControlMsg{protocol::Ping{}}));
  ASSERT_TRUE(send && !*send);
  EXPECT_EQ(send->error().kind(), TransportError::Kind::quic_write);
  auto accept = run(host_->accept_service_stream());
  ASSERT_TRUE(accept && !*accept);
  EXPECT_EQ(accept->error().kind(), TransportError::Kind::quic_connection);
}

}  // namespace
}  // namespace tarnwick::transport
