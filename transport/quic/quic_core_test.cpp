// The connection state machine driven in memory: two cores hand packets to each other under a
// simulated clock, so loss, ordering and scheduling are deterministic.
#include "transport/quic/quic_core.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <random>

#include "crypto/identity.hpp"
#include "crypto/tls.hpp"

namespace tarnwick::transport::quic_detail {
namespace {

using base::Bytes;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

class CorePair {
 public:
  // Return false to drop the packet (direction: true = client to server).
  using Filter = std::function<bool(bool to_server, std::size_t index)>;

  // `loopback`: both ends on loopback addresses (packets may grow far beyond the safe size there).
  // `tweak`: changes the cores' transport configuration from the defaults.
  explicit CorePair(KeloBeamConfig config = {}, bool loopback = false,
                    const std::function<void(QuicTransportConfig&)>& tweak = {}) {
    if (loopback) {
      client_addr_ = UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 1000);
      server_addr_ = UdpEndpoint(boost::asio::ip::make_address("127.0.0.2"), 2000);
    }
    transport_ = *config.build_transport_config();
    if (tweak) {
      auto t = std::make_shared<QuicTransportConfig>(*transport_);
      tweak(*t);
      transport_ = std::move(t);
    }
    auto cid = crypto::IdentityKeypair::generate();
    auto sid = crypto::IdentityKeypair::generate();
    client_key_ = cid->public_key_bytes();
    server_key_ = sid->public_key_bytes();
    const auto alpn = base::as_bytes("h3");
    client_tls_ = *crypto::tls::build_client_tls_config(*cid, std::nullopt, alpn);
    server_tls_ = *crypto::tls::build_server_tls_config(*sid, alpn);
    auto tls = crypto::tls::TlsSession::create(client_tls_, crypto::tls::TlsCarrier::quic);
    QuicCore::Options opts{transport_, {}, server_addr_, server_addr_};
    opts.local = client_addr_;
    client = std::move(*QuicCore::create_client(opts, std::move(*tls), now));
  }

  // Moves packets both ways until neither side has anything to send; then advances the clock to
  // the next timer. Stops after `rounds` clock steps or when `done` holds.
  void pump(int rounds = 200, const std::function<bool()>& done = {}) {
    for (int r = 0; r < rounds; ++r) {
      bool moved = true;
      while (moved) {
        // Both directions every round, whatever the first one moved.
        const bool to_server = exchange(true);
        const bool to_client = exchange(false);
        moved = to_server || to_client;
        if (done && done()) return;
      }
      Timestamp next = client->next_expiry();
      if (server) next = std::min(next, server->next_expiry());
      if (next == kNever) return;
      now = std::max(now + 1, next);
      client->handle_timer(now);
      if (server) server->handle_timer(now);
    }
  }

  std::unique_ptr<QuicCore> client;
  std::unique_ptr<QuicCore> server;
  Timestamp now = 1'000'000'000;
  Filter filter;
  std::function<void()> after_packet;  // runs after every delivered packet
  std::shared_ptr<PendingReceivePool> pending_pool;  // the server's, when set before it exists
  // The largest packet the path between the two carries (either way); larger ones are lost.
  std::size_t path_limit = SIZE_MAX;
  std::size_t over_limit = 0;  // packets lost to it
  crypto::tls::Ed25519Key client_key_{}, server_key_{};

  // The client's packets reach the server from another address from now on (a NAT rebinding).
  void move_client(const UdpEndpoint& to) { client_addr_ = to; }

 private:
  bool exchange(bool to_server) {
    QuicCore* from = to_server ? client.get() : server.get();
    if (!from) return false;
    TxBatch tx;
    from->write(tx, 64, now);
    for (const auto& p : tx.packets) {
      const std::size_t index = to_server ? sent_up_++ : sent_down_++;
      if (filter && !filter(to_server, index)) continue;
      if (p.size > path_limit) {
        ++over_limit;
        continue;
      }
      base::ByteView data(tx.data(p), p.size);
      if (to_server) {
        if (!server) {
          ngtcp2_pkt_hd hd;
          if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) continue;
          auto tls = crypto::tls::TlsSession::create(server_tls_, crypto::tls::TlsCarrier::quic);
          QuicCore::Options opts{transport_, {}, server_addr_, client_addr_};
          opts.pending_pool = pending_pool;
          server = std::move(*QuicCore::create_server(opts, hd, std::move(*tls), now));
        }
        server->read_packet(client_addr_, data, now);
      } else {
        client->read_packet(server_addr_, data, now);
      }
      if (after_packet) after_packet();
    }
    return !tx.packets.empty();
  }

  std::shared_ptr<const QuicTransportConfig> transport_;
  crypto::tls::TlsConfigPtr client_tls_, server_tls_;
  UdpEndpoint client_addr_{boost::asio::ip::make_address("10.0.0.1"), 1000};
  UdpEndpoint server_addr_{boost::asio::ip::make_address("10.0.0.2"), 2000};
  std::size_t sent_up_ = 0, sent_down_ = 0;
};

Bytes drain(QuicCore& core, std::int64_t id, bool* fin = nullptr) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = core.stream_read(id, buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.fin && fin) *fin = true;
    if (r.n == 0) break;
  }
  return out;
}

TEST(QuicCore, HandshakeEstablishesBothSidesWithPeerKeys) {
  CorePair p;
  p.pump(50, [&] {
    return p.server && p.client->phase() == Phase::established &&
           p.server->phase() == Phase::established;
  });
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.client->phase(), Phase::established);
  EXPECT_EQ(p.server->phase(), Phase::established);
  EXPECT_EQ(p.client->peer_key(), p.server_key_);
  EXPECT_EQ(p.server->peer_key(), p.client_key_);
}

TEST(QuicCore, LostPacketsAreRetransmittedFromRetainedBuffers) {
  CorePair p;
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  // Every 7th packet in each direction is lost from now on.
  p.filter = [](bool, std::size_t i) { return i % 7 != 3; };
  auto id = p.client->open_stream(true);
  ASSERT_TRUE(id);
  const Bytes data = pattern(1500000, 1);
  std::size_t off = 0;
  Bytes got;
  bool fin = false;
  for (int step = 0; step < 5000 && !fin; ++step) {
    if (off < data.size()) {
      auto n = p.client->stream_write(*id, base::ByteView(data).subspan(off));
      ASSERT_TRUE(n);
      off += *n;
      if (off == data.size()) {
        ASSERT_TRUE(p.client->stream_finish(*id));
      }
    }
    p.pump(1);
    if (p.server) {
      while (auto in = p.server->pop_incoming(true)) EXPECT_EQ(*in, *id);
      const Bytes part = drain(*p.server, *id, &fin);
      got.insert(got.end(), part.begin(), part.end());
    }
  }
  ASSERT_TRUE(fin);
  EXPECT_TRUE(got == data);
  EXPECT_GT(p.client->stats().lost_stream_packets, 0u);
}

TEST(QuicCore, ChunkPoolKeepsFittingBuffersWithinItsBounds) {
  ChunkPool pool;
  Bytes big = pool.take(64 * 1024);
  EXPECT_TRUE(big.empty());
  EXPECT_GE(big.capacity(), 64u * 1024);
  big.assign(64 * 1024, 0x11);
  const auto* storage = big.data();
  pool.give(std::move(big));
  EXPECT_EQ(pool.size(), 1u);
  // A small request leaves the big buffer alone; one that fits gets it back, emptied.
  EXPECT_NE(pool.take(100).data(), storage);
  Bytes again = pool.take(20 * 1024);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.bytes(), 0u);
  // Count and bytes stay bounded.
  for (std::size_t i = 0; i < 2 * ChunkPool::kMaxChunks; ++i) pool.give(Bytes(1024));
  EXPECT_EQ(pool.size(), ChunkPool::kMaxChunks);
  ChunkPool bytes_bound;
  for (int i = 0; i < 16; ++i) bytes_bound.give(Bytes(ChunkPool::kMaxBytes / 3));
  EXPECT_EQ(bytes_bound.size(), 3u);
  EXPECT_LE(bytes_bound.bytes(), ChunkPool::kMaxBytes);
}

// Send and receive buffers are recycled as they are acknowledged and read: writes of mixed
// sizes under loss, beside a stream reset half-way, still arrive intact and in order.
TEST(QuicCore, RecycledBuffersCarryMixedWritesUnderLossAndResets) {
  CorePair p;
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  p.filter = [](bool, std::size_t i) { return i % 5 != 2; };
  auto id = p.client->open_stream(true);
  auto doomed = p.client->open_stream(true);
  ASSERT_TRUE(id && doomed);
  const Bytes data = pattern(900000, 5);
  constexpr std::size_t kSizes[] = {1, 700, 64 * 1024, 3000, 16 * 1024, 200 * 1024, 9};
  std::size_t off = 0, k = 0;
  Bytes got;
  bool fin = false, reset = false;
  for (int step = 0; step < 5000 && !fin; ++step) {
    if (off < data.size()) {
      const std::size_t n = std::min(kSizes[k++ % std::size(kSizes)], data.size() - off);
      auto w = p.client->stream_write(*id, base::ByteView(data).subspan(off, n));
      ASSERT_TRUE(w);
      off += *w;
      if (off == data.size()) {
        ASSERT_TRUE(p.client->stream_finish(*id));
      }
    }
    if (!reset) {
      ASSERT_TRUE(p.client->stream_write(*doomed, pattern(50000, 9)));
    }
    if (!reset && off > data.size() / 2) {
      p.client->stream_reset(*doomed, 7);
      reset = true;
    }
    p.pump(1);
    if (p.server) {
      while (p.server->pop_incoming(true)) {
      }
      const Bytes part = drain(*p.server, *id, &fin);
      got.insert(got.end(), part.begin(), part.end());
      drain(*p.server, *doomed);
    }
  }
  ASSERT_TRUE(fin);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(reset);
}

TEST(QuicCore, HigherPriorityStreamsGoFirst) {
  CorePair p;
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  auto low = p.client->open_stream(false);
  auto high = p.client->open_stream(false);
  ASSERT_TRUE(low && high);
  p.client->stream_set_priority(*low, 10);
  p.client->stream_set_priority(*high, 100);
  const Bytes bulk = pattern(300000, 2), urgent = pattern(100000, 3);
  ASSERT_EQ(*p.client->stream_write(*low, bulk), bulk.size());
  ASSERT_EQ(*p.client->stream_write(*high, urgent), urgent.size());
  ASSERT_TRUE(p.client->stream_finish(*high));
  std::size_t low_when_high_done = SIZE_MAX;
  std::size_t low_seen = 0, high_seen = 0;
  bool high_fin = false;
  p.after_packet = [&] {
    while (p.server->pop_incoming(false)) {
    }
    low_seen += drain(*p.server, *low).size();
    high_seen += drain(*p.server, *high, &high_fin).size();
    if (high_fin && low_when_high_done == SIZE_MAX) low_when_high_done = low_seen;
  };
  p.pump(400, [&] { return high_fin && low_seen == bulk.size(); });
  ASSERT_TRUE(high_fin);
  EXPECT_EQ(high_seen, urgent.size());
  EXPECT_EQ(low_seen, bulk.size());
  // Strict priority: bulk bytes only share the urgent stream's last packet.
  EXPECT_LT(low_when_high_done, 1200u);
}

// Offers `data` to each stream in `ids` as far as its send buffer takes it; true when all of it
// was taken everywhere.
bool feed(QuicCore& core, const std::vector<std::int64_t>& ids, std::vector<std::size_t>& offsets,
          const Bytes& data) {
  bool all = true;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (offsets[i] < data.size()) {
      auto w = core.stream_write(ids[i], base::ByteView(data).subspan(offsets[i]));
      EXPECT_TRUE(w);
      if (w) offsets[i] += *w;
    }
    all = all && offsets[i] == data.size();
  }
  return all;
}

// Streams the receiver read once (so their windows grew) and then left unread, more of them
// than the budget holds at their full window: a stream being read still moves more than a
// connection window to its end, because the streams' windows together stay within the budget.
// With fixed windows, 40 unread 1 MiB windows outgrew the 8 MiB budget and the 16 MiB connection
// window and stalled every other stream.
TEST(QuicCore, StreamsBeingReadKeepMovingPastUnreadOnes) {
  KeloBeamConfig config;
  config.stream_receive_window = 1024 * 1024;
  const std::uint64_t budget = 8 * 1024 * 1024;
  // The streams open before the server admits the peer: the limit it holds a peer to until then
  // is not what this is about.
  CorePair p(config, false, [&](QuicTransportConfig& t) {
    t.connection_receive_budget = budget;
    t.pending_bidi_streams = t.max_concurrent_bidi_streams;
  });
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  std::vector<std::int64_t> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(*p.client->open_stream(true));
  std::vector<std::size_t> idle_off(idle.size(), 0);
  const Bytes hello = pattern(1000, 1);
  for (int step = 0; step < 200 && !feed(*p.client, idle, idle_off, hello); ++step) p.pump(1);
  p.pump(20, [&] { return p.server && p.server->recv_buffered() == idle.size() * hello.size(); });
  ASSERT_TRUE(p.server);
  p.server->admit();
  for (const auto id : idle) EXPECT_EQ(drain(*p.server, id).size(), hello.size());
  EXPECT_LE(p.server->recv_windows(), budget);

  std::ranges::fill(idle_off, 0);
  const Bytes fill = pattern(config.stream_receive_window + 100'000, 3);
  for (int step = 0; step < 4000; ++step) {
    const bool all = feed(*p.client, idle, idle_off, fill);
    p.pump(1);
    if (all && p.client->stats().conn.bytes_in_flight == 0) break;
  }
  EXPECT_LE(p.server->recv_buffered(), budget);
  EXPECT_GT(p.server->recv_buffered(), budget / 2);

  const auto busy = *p.client->open_stream(true);
  std::vector<std::int64_t> one{busy};
  std::vector<std::size_t> busy_off{0};
  const Bytes bulk = pattern(QuicTransportConfig::kConnectionReceiveWindow + 3'000'000, 11);
  Bytes got;
  bool fin = false, finished = false;
  for (int step = 0; step < 40000 && !fin; ++step) {
    if (!finished && feed(*p.client, one, busy_off, bulk)) {
      ASSERT_TRUE(p.client->stream_finish(busy));
      finished = true;
    }
    p.pump(1);
    while (p.server->pop_incoming(true)) {
    }
    const Bytes part = drain(*p.server, busy, &fin);
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(fin) << got.size() << " of " << bulk.size();
  EXPECT_TRUE(got == bulk);
  EXPECT_LE(p.server->recv_windows(), budget);
  EXPECT_EQ(p.server->recv_credit_withheld(), 0u);
  // Read at last, every unread stream delivers all of its data.
  std::vector<std::size_t> read(idle.size(), 0);
  for (int step = 0; step < 8000; ++step) {
    for (std::size_t i = 0; i < idle.size(); ++i) read[i] += drain(*p.server, idle[i]).size();
    if (std::ranges::all_of(read, [&](std::size_t n) { return n == fill.size(); })) break;
    feed(*p.client, idle, idle_off, fill);
    p.pump(1);
  }
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(read[i], fill.size()) << i;
}

// So many streams that their first windows alone exceed the budget: past it connection credit
// waits for reads, so the receiver buffers at most the budget and one connection window; reading
// releases the rest.
TEST(QuicCore, TheReceiveBudgetBoundsWhatUnreadStreamsHold) {
  KeloBeamConfig config;
  config.stream_receive_window = 1024 * 1024;
  config.max_concurrent_bidi_streams = 320;
  const std::uint64_t budget = 2 * 1024 * 1024;
  CorePair p(config, false, [&](QuicTransportConfig& t) {
    t.connection_receive_budget = budget;
    t.pending_bidi_streams = t.max_concurrent_bidi_streams;  // opened before the admission
  });
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(*p.client->open_stream(true));
  std::vector<std::size_t> off(ids.size(), 0);
  const Bytes data = pattern(QuicTransportConfig::kMinInitialStreamWindow, 7);
  const std::uint64_t bound = budget + QuicTransportConfig::kConnectionReceiveWindow;
  std::uint64_t most = 0;
  for (int step = 0; step < 4000; ++step) {
    feed(*p.client, ids, off, data);
    p.pump(1);
    if (p.server && step == 0) p.server->admit();
    if (p.server) most = std::max(most, p.server->recv_buffered());
  }
  ASSERT_TRUE(p.server);
  // 18.75 MiB were offered; credit for what lies beyond the budget went back to nobody.
  EXPECT_LE(most, bound);
  EXPECT_GE(most, bound - QuicTransportConfig::kPendingConnectionWindow / 2);
  EXPECT_EQ(p.server->recv_credit_withheld(), p.server->recv_buffered() - budget);
  std::vector<std::size_t> got(ids.size(), 0);
  for (int step = 0; step < 8000; ++step) {
    for (std::size_t i = 0; i < ids.size(); ++i) got[i] += drain(*p.server, ids[i]).size();
    if (std::ranges::all_of(got, [&](std::size_t n) { return n == data.size(); })) break;
    feed(*p.client, ids, off, data);
    p.pump(1);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got[i], data.size()) << i;
  EXPECT_EQ(p.server->recv_buffered(), 0u);
  EXPECT_EQ(p.server->recv_credit_withheld(), 0u);
}

// Before the application admits the peer, a server connection holds at most its small window and
// the pending budget, and all such connections sharing a pool lend no more than its total;
// admission opens the full window and budget.
TEST(QuicCore, AnUnadmittedConnectionHoldsLittleUntilAdmitted) {
  const auto pool = std::make_shared<PendingReceivePool>();
  const std::uint64_t mib = 1024 * 1024;
  // The pool's own bound, apart from the stream limits that hold the peer far below it.
  auto tweak = [](QuicTransportConfig& t) {
    t.pending_receive_total = 20 * mib;
    t.pending_bidi_streams = t.max_concurrent_bidi_streams;
  };
  std::vector<std::unique_ptr<CorePair>> pairs;
  for (int i = 0; i < 2; ++i) {
    pairs.push_back(std::make_unique<CorePair>(KeloBeamConfig{}, false, tweak));
    pairs.back()->pending_pool = pool;
  }
  const std::uint64_t per_conn =
      QuicTransportConfig::kPendingConnectionWindow + QuicTransportConfig::kPendingReceiveBudget;
  ASSERT_EQ(per_conn, 16 * mib);
  // 100 streams of 256 KiB: 25 MiB each, within the streams' first windows.
  const Bytes data = pattern(256 * 1024, 5);
  std::vector<std::vector<std::int64_t>> ids(2);
  std::vector<std::vector<std::size_t>> off(2);
  for (int i = 0; i < 2; ++i) {
    CorePair& p = *pairs[i];
    p.pump(50, [&] { return p.client->phase() == Phase::established; });
    for (int k = 0; k < 100; ++k) ids[i].push_back(*p.client->open_stream(true));
    off[i].assign(100, 0);
  }
  auto flood = [&](int i) {
    CorePair& p = *pairs[i];
    std::uint64_t most = 0;
    for (int step = 0; step < 3000; ++step) {
      feed(*p.client, ids[i], off[i], data);
      p.pump(1);
      if (p.server) most = std::max(most, p.server->recv_buffered());
    }
    return most;
  };
  // ngtcp2 announces connection credit once it grants half a window: the peer may stop short of
  // the bound by that much.
  const std::uint64_t slack = QuicTransportConfig::kPendingConnectionWindow / 2;
  const std::uint64_t first = flood(0);
  EXPECT_LE(first, per_conn);
  EXPECT_GE(first, per_conn - slack);
  EXPECT_FALSE(pairs[0]->server->admitted());
  // The second gets what the first left of the pool, and its own window.
  const std::uint64_t second = flood(1);
  const std::uint64_t second_bound = 20 * mib - QuicTransportConfig::kPendingReceiveBudget +
                                     QuicTransportConfig::kPendingConnectionWindow;
  EXPECT_LE(second, second_bound);
  EXPECT_GE(second, second_bound - slack);
  EXPECT_EQ(pool->used.load(), 20 * mib);
  // Admitted, the first takes everything offered; its share of the pool goes back.
  pairs[0]->server->admit();
  EXPECT_EQ(flood(0), 100 * data.size());
  EXPECT_EQ(pool->used.load(), 20 * mib - QuicTransportConfig::kPendingReceiveBudget);
  // A connection that ends gives its share back too.
  pairs[1]->server->close(0, {});
  EXPECT_EQ(pool->used.load(), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pairs[i]->server->phase() == Phase::established, i == 0);
}

// Each stream costs the host its state whatever it carries, outside every receive budget: a peer
// not yet admitted may open only the few streams a session needs before its verdict, however
// many it tries; admission raises both limits to the configured ones, and the streams the peer
// was waiting to open (as a viewer does on its verdict) go through.
TEST(QuicCore, AnUnadmittedPeerOpensOnlyAFewStreams) {
  CorePair p;
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  std::array<std::vector<std::int64_t>, 2> opened;  // bidi, uni
  auto open_all = [&] {
    for (const bool bidi : {true, false}) {
      for (;;) {
        auto id = p.client->open_stream(bidi);
        if (!id) {
          EXPECT_EQ(id.error(), NGTCP2_ERR_STREAM_ID_BLOCKED);
          break;
        }
        EXPECT_EQ(*p.client->stream_write(*id, Bytes(1, 9)), 1u);
        opened[bidi ? 0 : 1].push_back(*id);
      }
    }
    p.pump(20);
  };
  std::array<std::size_t, 2> arrived{};
  auto take_incoming = [&] {
    for (const bool bidi : {true, false}) {
      while (auto id = p.server->pop_incoming(bidi)) {
        std::uint8_t b = 0;
        EXPECT_EQ(p.server->stream_read(*id, {&b, 1}).n, 1u);
        ++arrived[bidi ? 0 : 1];
      }
    }
  };
  open_all();
  open_all();  // nothing the server did in between gives the peer more
  take_incoming();
  EXPECT_EQ(opened[0].size(), QuicTransportConfig::kPendingBidiStreams);
  EXPECT_EQ(opened[1].size(), QuicTransportConfig::kPendingUniStreams);
  EXPECT_EQ(arrived[0], opened[0].size());
  EXPECT_EQ(arrived[1], opened[1].size());

  p.server->admit();
  p.pump(20);
  open_all();
  take_incoming();
  const KeloBeamConfig defaults;
  EXPECT_EQ(opened[0].size(), defaults.max_concurrent_bidi_streams);
  EXPECT_EQ(opened[1].size(), defaults.max_concurrent_uni_streams);
  EXPECT_EQ(arrived[0], opened[0].size());
  EXPECT_EQ(arrived[1], opened[1].size());
}

TEST(QuicCore, ReleasedRemoteStreamsReturnTheirSlot) {
  KeloBeamConfig config;
  config.max_concurrent_uni_streams = 1;
  CorePair p(config);
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  auto first = p.client->open_stream(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(p.client->open_stream(false).error(), NGTCP2_ERR_STREAM_ID_BLOCKED);
  ASSERT_EQ(*p.client->stream_write(*first, Bytes(10, 1)), 10u);
  ASSERT_TRUE(p.client->stream_finish(*first));
  p.pump(20);
  auto in = p.server->pop_incoming(false);
  ASSERT_TRUE(in);
  bool fin = false;
  EXPECT_EQ(drain(*p.server, *in, &fin).size(), 10u);
  EXPECT_TRUE(fin);
  p.pump(20);
  // Unreleased, the stream still holds the peer's only slot.
  EXPECT_EQ(p.client->open_stream(false).error(), NGTCP2_ERR_STREAM_ID_BLOCKED);
  p.server->release_recv(*in);
  p.pump(20);
  EXPECT_TRUE(p.client->open_stream(false));
}

TEST(QuicCore, ManyShortUniStreamsOutliveTheStreamLimit) {
  KeloBeamConfig config;
  config.max_concurrent_uni_streams = 4;
  CorePair p(config);
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  // One stream per video frame, as the stream path sends them: far more than the limit.
  int received = 0;
  for (int frame = 0; frame < 60; ++frame) {
    base::Result<std::int64_t, int> id = std::unexpected(0);
    for (int tries = 0; tries < 50 && !id; ++tries) {
      id = p.client->open_stream(false);
      if (!id) p.pump(1);
    }
    ASSERT_TRUE(id) << "frame " << frame;
    const Bytes data = pattern(3000, static_cast<std::uint8_t>(frame));
    ASSERT_EQ(*p.client->stream_write(*id, data), data.size());
    ASSERT_TRUE(p.client->stream_finish(*id));
    p.client->release_send(*id);
    p.pump(5);
    while (auto in = p.server->pop_incoming(false)) {
      bool fin = false;
      const Bytes got = drain(*p.server, *in, &fin);
      EXPECT_TRUE(fin);
      EXPECT_EQ(got, pattern(3000, static_cast<std::uint8_t>(received)));
      p.server->release_recv(*in);
      ++received;
    }
  }
  EXPECT_EQ(received, 60);
}

TEST(QuicCore, DatagramPayloadLimitAndBoundedQueue) {
  KeloBeamConfig config;
  config.datagram_send_buffer_size = 10000;
  CorePair p(config);
  p.pump(50, [&] { return p.client->phase() == Phase::established && p.server; });
  p.server->admit();  // a server connection takes datagrams once its peer is admitted
  ASSERT_EQ(p.client->max_datagram_payload(), 1160u);
  EXPECT_EQ(p.client->queue_datagram(base::SharedBytes(Bytes(1161))).error().reason,
            QuicDatagramError::Reason::too_large);
  // Twenty 1000-byte datagrams into a 10000-byte queue: the oldest ten are shed.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(p.client->queue_datagram(base::SharedBytes(Bytes(1000, std::uint8_t(i)))));
  }
  p.pump(20);
  std::vector<int> firsts;
  while (auto d = p.server->pop_datagram()) firsts.push_back((*d)[0]);
  ASSERT_EQ(firsts.size(), 10u);
  EXPECT_EQ(firsts.front(), 10);
  EXPECT_EQ(firsts.back(), 19);
  // Shed here, not lost on the network.
  EXPECT_EQ(p.client->stats().shed_datagrams, 10u);
  EXPECT_EQ(p.client->stats().lost_datagrams, 0u);
  EXPECT_EQ(p.client->stats().lost_datagram_packets, 0u);
}

// Empty datagrams cost their queue entry: a peer cannot fill the receive queue without bound
// with frames that carry nothing.
TEST(QuicCore, EmptyDatagramsAreBoundedByCount) {
  KeloBeamConfig config;
  config.datagram_receive_buffer_size = 8192;
  CorePair p(config);
  p.pump(50, [&] { return p.client->phase() == Phase::established && p.server; });
  p.server->admit();
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(p.client->queue_datagram(base::SharedBytes()));
    p.pump(5);
  }
  std::size_t queued = 0;
  while (p.server->pop_datagram()) ++queued;
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, 8192 / kDatagramEntryCost);
  // Every one that arrived and was not kept is counted as shed here.
  EXPECT_EQ(p.client->stats().lost_datagrams, 0u);
  EXPECT_EQ(p.server->stats().shed_datagrams + queued + p.client->stats().shed_datagrams, 5000u);
}

// The charge of a queued datagram covers what it takes from the heap, so the receive buffer's
// limit holds in memory and not only in payload bytes.
TEST(QuicCore, DatagramChargeCoversItsHeapCost) {
  constexpr std::size_t kCount = 4096;
  for (const std::size_t size : {0, 1, 24, 100, 555, 1200}) {
    const Bytes payload(size, 7);
    std::deque<base::SharedBytes> queue;
    const auto before = ::mallinfo2().uordblks;
    for (std::size_t i = 0; i < kCount; ++i) queue.push_back(base::SharedBytes::copy_from(payload));
    const auto after = ::mallinfo2().uordblks;
    if (after <= before) GTEST_SKIP() << "allocator does not report its use (sanitizer build)";
    const double per_entry = static_cast<double>(after - before) / kCount;
    EXPECT_GE(static_cast<double>(datagram_charge(size)), per_entry) << size << " bytes";
  }
}

// Forty small datagrams share a few packets; when those packets are lost, each lost packet
// counts once, however many datagrams it carried.
TEST(QuicCore, LostDatagramPacketsCountOncePerPacket) {
  CorePair p;
  p.pump(50, [&] { return p.client->phase() == Phase::established; });
  ASSERT_GT(p.client->max_datagram_payload(), 100u);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(p.client->queue_datagram(base::SharedBytes(Bytes(100, std::uint8_t(i)))));
  }
  bool dropping = true;
  std::size_t dropped = 0;
  p.filter = [&](bool to_server, std::size_t) {
    if (!to_server || !dropping) return true;
    ++dropped;
    return false;
  };
  // The first exchange carries the datagrams and is dropped; later probes get through, and
  // their acknowledgements make the dropped packets lost.
  p.pump(1, [&] {
    dropping = false;
    return true;
  });
  ASSERT_GE(dropped, 3u);
  p.pump(200, [&] { return p.client->stats().lost_datagrams == 40; });
  const CoreStats st = p.client->stats();
  EXPECT_EQ(st.lost_datagrams, 40u);
  EXPECT_GE(st.lost_datagram_packets, 3u);
  EXPECT_LE(st.lost_datagram_packets, dropped);
  EXPECT_EQ(st.shed_datagrams, 0u);
  EXPECT_EQ(p.server->pop_datagram(), std::nullopt);
}

// Moves `data` on a fresh stream of `from` (the client when true) to the other side, pumping
// until the end arrives or `steps` run out; `each` runs after every step. What arrived.
Bytes transfer(CorePair& p, bool from_client, const Bytes& data,
               const std::function<void()>& each = {}, int steps = 20000) {
  QuicCore& tx = from_client ? *p.client : *p.server;
  auto id = tx.open_stream(false);
  EXPECT_TRUE(id);
  if (!id) return {};
  std::size_t off = 0;
  Bytes got;
  bool fin = false;
  for (int step = 0; step < steps && !fin; ++step) {
    if (off < data.size()) {
      auto n = tx.stream_write(*id, base::ByteView(data).subspan(off));
      EXPECT_TRUE(n);
      if (!n) return got;
      off += *n;
      if (off == data.size()) {
        EXPECT_TRUE(tx.stream_finish(*id));
      }
    }
    p.pump(1);
    QuicCore& rx = from_client ? *p.server : *p.client;
    while (rx.pop_incoming(false)) {
    }
    const Bytes part = drain(rx, *id, &fin);
    got.insert(got.end(), part.begin(), part.end());
    if (each) each();
  }
  EXPECT_TRUE(fin);
  return got;
}

// Packets grow only through probes the peer acknowledged: on a loopback path to the interface's
// size, through a narrower path to the largest probe size it carries. Every packet the narrower
// path lost was a probe (three tries for each size above it), never the data that followed.
TEST(QuicCore, PacketsGrowOnlyToWhatThePathCarries) {
  struct Case {
    std::size_t limit;
    std::size_t size;
    std::size_t sizes_above;  // probe sizes the path cannot carry
  };
  for (const Case c :
       {Case{SIZE_MAX, kLoopbackMaxUdpPayload, 0}, Case{1500, 1472, 1}, Case{1400, 1342, 5}}) {
    SCOPED_TRACE(c.limit);
    CorePair p({}, true);
    p.pump(50, [&] { return p.client->phase() == Phase::established && p.server; });
    ASSERT_EQ(p.client->path_packet_size(), 1200u);
    p.path_limit = c.limit;
    const Bytes data = pattern(3'000'000, 4);
    EXPECT_TRUE(transfer(p, true, data) == data);
    EXPECT_EQ(p.client->path_packet_size(), c.size);
    EXPECT_EQ(p.client->stats().path_mtu, c.size);
    EXPECT_LE(p.over_limit, c.sizes_above * PathMtu::kTriesPerSize);
    EXPECT_EQ(p.client->phase(), Phase::established);
    // Datagrams keep the configured size on a loopback path, however large its packets.
    EXPECT_EQ(p.client->max_datagram_payload(), 1160u);
  }
}

// A path that stops carrying large packets in the middle of a transfer: the sender falls back to
// the safe size, probes again and finishes at what the path now carries.
TEST(QuicCore, APathThatShrinksMidTransferFallsBackAndProbesAgain) {
  CorePair p({}, true);
  p.pump(50, [&] { return p.client->phase() == Phase::established && p.server; });
  const Bytes data = pattern(6'000'000, 6);
  std::size_t largest = 0, smallest_after = SIZE_MAX;
  const Bytes got = transfer(p, true, data, [&] {
    const std::size_t now = p.client->path_packet_size();
    largest = std::max(largest, now);
    if (p.path_limit == SIZE_MAX && now > 1500) p.path_limit = 1500;
    if (p.path_limit != SIZE_MAX) smallest_after = std::min(smallest_after, now);
  });
  EXPECT_TRUE(got == data);
  EXPECT_EQ(largest, kLoopbackMaxUdpPayload);
  EXPECT_EQ(smallest_after, 1200u);
  EXPECT_EQ(p.client->path_packet_size(), 1472u);
  EXPECT_GT(p.over_limit, 0u);
  EXPECT_EQ(p.client->phase(), Phase::established);
}

// When the peer shows up at another address, the path there has shown nothing yet: the server's
// packets to it start again from the safe size and grow once probed there.
TEST(QuicCore, APathChangeStartsAgainFromTheSafeSize) {
  CorePair p({}, true);
  p.pump(50, [&] { return p.client->phase() == Phase::established && p.server; });
  const UdpEndpoint moved(boost::asio::ip::make_address("127.0.0.3"), 1001);
  std::vector<std::size_t> sizes{p.server->path_packet_size()};
  bool did_move = false;
  p.after_packet = [&] {
    const std::size_t now = p.server->path_packet_size();
    if (sizes.back() != now) sizes.push_back(now);
  };
  const Bytes data = pattern(6'000'000, 8);
  const Bytes got = transfer(p, false, data, [&] {
    if (!did_move && p.server->path_packet_size() > 1500) {
      p.move_client(moved);
      did_move = true;
    }
  });
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(did_move);
  EXPECT_EQ(p.server->remote(), moved);
  const std::vector<std::size_t> want{1200, kLoopbackMaxUdpPayload, 1200, kLoopbackMaxUdpPayload};
  EXPECT_EQ(sizes, want);
}

}  // namespace
}  // namespace tarnwick::transport::quic_detail
