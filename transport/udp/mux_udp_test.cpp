/*
 * Checks how the shared UDP socket tells QUIC from signaling, punch and STUN datagrams, and what
 * becomes of each. Most tests fill a RecvBatch by hand and run divert_batch over it, then compare
 * the QUIC entries left in the batch with what the channel receivers report, so they need no
 * network traffic. Receivers subscribe before the diversion, because a channel does not keep a
 * datagram for later listeners. Further tests cover the per-source budget on a hand-driven clock,
 * channel closing, punch padding, the handle on real sockets, and the decoders for both envelope
 * versions.
 */
#include "transport/udp/mux_udp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "crypto/identity.hpp"
#include "tests/support/hub_crypto.hpp"
#include "transport/udp/receive_limits.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;

// The total counts the head: a 4-byte tag with total 12 gets 8 filler bytes, and a total below the
// head's length would cut the head. The filler is non-zero, so a punch datagram built from its tag
// alone has its flag byte set.
Bytes with_prefix(std::initializer_list<std::uint8_t> head, std::size_t total,
                  std::uint8_t fill = 0x55) {
  Bytes b(head);
  b.resize(total, fill);
  return b;
}

TEST(MuxClassify, TagsLengthsAndFixedBit) {
  struct Case {
    Bytes datagram;
    DatagramKind kind;
    const char* what;
  };
  // The rows come in pairs on either side of each length limit: 4 and 5 bytes for signaling, 12
  // and 13 for punch (4 tag + 8 token + 1 flag), 19 and 20 for STUN. The 0x41 row differs from the
  // STUN response only in bit 0x40 of byte 0, which alone must turn it back into QUIC.
  const Case cases[] = {
      {with_prefix({0x2B, 0x91, 0xC4, 0x07}, 4), DatagramKind::quic, "bare signaling tag"},
      {with_prefix({0x2B, 0x91, 0xC4, 0x07}, 5), DatagramKind::signaling, "5-byte signaling"},
      {with_prefix({0x2D, 0xA8, 0x5F, 0xE3}, 12), DatagramKind::quic, "12-byte punch"},
      {with_prefix({0x2D, 0xA8, 0x5F, 0xE3}, 13), DatagramKind::punch, "13-byte punch"},
      {with_prefix({0x2D, 0xA8, 0x5F, 0xE3}, 29), DatagramKind::punch, "padded punch"},
      {with_prefix({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 19), DatagramKind::quic,
       "19-byte STUN"},
      {with_prefix({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20), DatagramKind::stun,
       "STUN response"},
      {with_prefix({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20), DatagramKind::stun,
       "STUN request"},
      {with_prefix({0x41, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20), DatagramKind::quic,
       "fixed bit set"},
      // A greased short header (fixed bit clear) that happens to carry a tag is taken.
      {with_prefix({0x2D, 0xA8, 0x5F, 0xE3}, 40), DatagramKind::punch, "greased QUIC"},
      {with_prefix({0xC0, 0x00, 0x00, 0x00, 0x01}, 1200), DatagramKind::quic, "QUIC Initial"},
      {Bytes{}, DatagramKind::quic, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_datagram(c.datagram), c.kind) << c.what;
}

UdpEndpoint ep(const char* ip, std::uint16_t port) {
  return UdpEndpoint(asio::ip::make_address(ip), port);
}

// Fills slot i as a receive would. Nothing checks bounds, so i must be a valid slot and the data
// must fit in it. A segment of 0 stands for one plain datagram; otherwise the slot holds several
// datagrams of that size, the last possibly shorter. The count is raised but never lowered, so a
// reused batch needs its count reset first.
void put(RecvBatch& batch, std::size_t i, const UdpEndpoint& from, const Bytes& data,
         std::size_t segment = 0) {
  std::copy(data.begin(), data.end(), batch.slot(i).begin());
  batch.entries[i] = {from, data.size(), segment};
  batch.count = std::max(batch.count, i + 1);
}

// Every byte lies in 0x40..0x7F: the fixed bit is set wherever a segment boundary falls, so no
// piece can be mistaken for a diverted kind. Different seeds shift the pattern (seed 1 starts at
// 0x41, seed 2 at 0x42), which lets the tests tell two packets apart.
Bytes quic_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x40 | ((seed + i) & 0x3F));
  return b;
}

TEST(MuxDivert, PublishesUnmappedAndCompactsQuic) {
  MuxChannels ch;
  auto signals = ch.signal.subscribe();
  auto punches = ch.punch.subscribe();
  auto stuns = ch.stun.subscribe();
  RecvBatch batch;
  const Bytes q1 = quic_bytes(50, 1), q2 = quic_bytes(70, 2);
  // Nine bytes less the 4-byte tag leave a 5-byte envelope that starts with 0x02, as checked
  // below.
  put(batch, 0, ep("::ffff:192.0.2.7", 5000), with_prefix({0x2B, 0x91, 0xC4, 0x07, 0x02}, 9));
  put(batch, 1, ep("::ffff:192.0.2.8", 5001), q1);
  put(batch, 2, ep("2001:db8::1", 5002),
      with_prefix({0x2D, 0xA8, 0x5F, 0xE3, 1, 2, 3, 4, 5, 6, 7, 8, 2}, 20));
  put(batch, 3, ep("::ffff:192.0.2.9", 5003),
      with_prefix({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 32));
  put(batch, 4, ep("::ffff:192.0.2.10", 5004), q2);
  // Entries 1 and 4 are QUIC and must move to 0 and 1; the three between and before them go to the
  // channels.
  ASSERT_EQ(divert_batch(ch, batch), 2u);
  ASSERT_EQ(batch.count, 2u);
  // QUIC keeps the address as received, in order, at the front.
  EXPECT_EQ(batch.entries[0].from, ep("::ffff:192.0.2.8", 5001));
  // Comparing contents as well as addresses catches a compaction that moves an entry but leaves it
  // pointing at another slot's bytes.
  EXPECT_EQ(Bytes(batch.datagrams(0).begin(), batch.datagrams(0).end()), q1);
  EXPECT_EQ(batch.entries[1].from, ep("::ffff:192.0.2.10", 5004));
  EXPECT_EQ(Bytes(batch.datagrams(1).begin(), batch.datagrams(1).end()), q2);

  auto s = signals.try_recv();
  ASSERT_TRUE(s && s->value);
  EXPECT_EQ(s->value->from, ep("192.0.2.7", 5000));  // unmapped for the channels
  EXPECT_EQ(s->value->envelope.size(), 5u);
  EXPECT_EQ(s->value->envelope[0], 0x02);
  auto p = punches.try_recv();
  ASSERT_TRUE(p && p->value);
  EXPECT_EQ(p->value->from, ep("2001:db8::1", 5002));
  EXPECT_EQ(p->value->token, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(p->value->flag);  // any non-zero byte sets it
  auto t = stuns.try_recv();
  ASSERT_TRUE(t && t->value);
  EXPECT_EQ(t->value->bytes.size(), 32u);  // whole datagram, header included
  EXPECT_EQ(t->value->from, ep("192.0.2.9", 5003));
}

// One slot holds 240 bytes with segment size 100, which means datagrams at offsets 0, 100 and 200,
// the last 40 long. Taking out the middle one must close the gap: 140 bytes remain, and the
// unchanged segment size still splits them into 100 and 40.
TEST(MuxDivert, OffloadedSegmentsAreSplitAndKeptInOrder) {
  MuxChannels ch;
  auto punches = ch.punch.subscribe();
  RecvBatch batch;
  const Bytes a = quic_bytes(100, 3), c = quic_bytes(40, 4);
  Bytes joined = a;
  // Padded to 100 bytes because only the last segment may be shorter than the others. Byte 12 is
  // an explicit 0, so the flag stays false whatever the filler after it holds.
  const Bytes punch = with_prefix({0x2D, 0xA8, 0x5F, 0xE3, 9, 9, 9, 9, 9, 9, 9, 9, 0}, 100);
  joined.insert(joined.end(), punch.begin(), punch.end());
  joined.insert(joined.end(), c.begin(), c.end());
  put(batch, 0, ep("::1", 1), joined, 100);
  ASSERT_EQ(divert_batch(ch, batch), 1u);
  EXPECT_EQ(batch.entries[0].len, 140u);
  EXPECT_EQ(batch.entries[0].segment_size, 100u);
  Bytes expect = a;
  expect.insert(expect.end(), c.begin(), c.end());
  EXPECT_EQ(Bytes(batch.datagrams(0).begin(), batch.datagrams(0).end()), expect);
  auto p = punches.try_recv();
  ASSERT_TRUE(p && p->value);
  EXPECT_FALSE(p->value->flag);
}

TEST(MuxDivert, AllTakenBatchReportsNothingAndDatagramsWithoutListenersVanish) {
  MuxChannels ch;  // nobody subscribed
  RecvBatch batch;
  put(batch, 0, ep("127.0.0.1", 1), with_prefix({0x2B, 0x91, 0xC4, 0x07}, 5));
  put(batch, 1, ep("127.0.0.1", 1), with_prefix({0x2D, 0xA8, 0x5F, 0xE3}, 13));
  EXPECT_EQ(divert_batch(ch, batch), 0u);
  EXPECT_EQ(batch.count, 0u);
}

// Items a receiver was offered since it subscribed, the ones it missed included.
template <class Receiver>
std::uint64_t offered(Receiver& r) {
  // A lagged item carries a number of losses and no datagram, so 88 missed and 512 received count
  // as 600. The call drains the receiver, so a later call counts only what came after it. The loop
  // does not treat a closed status as an end, so the channels must still be alive.
  std::uint64_t n = 0;
  while (auto item = r.try_recv()) {
    if (item->status == base::RecvStatus::lagged) n += item->missed;
    if (item->status == base::RecvStatus::ok) ++n;
  }
  return n;
}

// A flood of signaling-tagged datagrams from one address: past its budget they are dropped
// unpublished, while QUIC datagrams from that address and diverted ones from other addresses
// still go where they belong.
TEST(MuxDivert, AFloodingSourceLosesItsDiversionsAndNothingElse) {
  MuxChannels ch;
  auto signals = ch.signal.subscribe();
  const UdpEndpoint flooder = ep("::ffff:192.0.2.66", 4000);
  const Bytes tagged = with_prefix({0x2B, 0x91, 0xC4, 0x07, 0x01}, 40);
  const auto start = std::chrono::steady_clock::now();
  std::size_t quic_kept = 0;
  // Makes 320 rounds, each with one QUIC datagram in the last slot and tagged ones in all the
  // others.
  constexpr std::size_t kFlood = 20 * RecvBatch::kSlots * 16;
  RecvBatch batch;
  for (std::size_t sent = 0; sent < kFlood; sent += RecvBatch::kSlots) {
    batch.count = 0;
    for (std::size_t i = 0; i + 1 < RecvBatch::kSlots; ++i) put(batch, i, flooder, tagged);
    put(batch, RecvBatch::kSlots - 1, flooder, quic_bytes(30, 5));
    quic_kept += divert_batch(ch, batch);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One QUIC datagram per round, 320 in all: the budget must not touch them although they share
  // the flooder's address.
  EXPECT_EQ(quic_kept, kFlood / RecvBatch::kSlots);
  const std::uint64_t published = offered(signals);
  // The bucket starts full, so at least the burst gets through. The time is measured around the
  // whole flood, so what was earned meanwhile cannot exceed rate times secs; the extra 1 allows
  // for rounding.
  EXPECT_GE(published, static_cast<std::uint64_t>(kDivertBurst));
  EXPECT_LE(static_cast<double>(published),
            kDivertBurst + kDivertPerSecond * secs + 1);

  // Other senders are served (eight of them: one may share the flooder's bucket by chance).
  RecvBatch others;
  for (int i = 0; i < 8; ++i) {
    const std::string addr = "::ffff:198.51.100." + std::to_string(i + 1);
    put(others, static_cast<std::size_t>(i), ep(addr.c_str(), 9), tagged);
  }
  EXPECT_EQ(divert_batch(ch, others), 0u);
  EXPECT_GE(offered(signals), 7u);

  // The flooder's budget comes back with time.
  std::this_thread::sleep_for(50ms);
  RecvBatch later;
  // Exactly one datagram is sent, so one unit is enough; earning it within 50 ms takes a rate of
  // at least 20 a second.
  put(later, 0, flooder, tagged);
  divert_batch(ch, later);
  EXPECT_EQ(offered(signals), 1u);
}

// Near 64 KiB each, a few hundred diverted datagrams would hold tens of MiB: the channels keep
// the newest that fit in their byte bound, and a receiver hears of the others as lost.
TEST(MuxDivert, BigDivertedDatagramsAreBoundedByBytes) {
  MuxChannels ch;
  auto signals = ch.signal.subscribe();
  auto stuns = ch.stun.subscribe();
  const Bytes big_signal = with_prefix({0x2B, 0x91, 0xC4, 0x07, 0x01}, 60000);
  Bytes big_stun = with_prefix({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 60000);
  ASSERT_EQ(classify_datagram(big_stun), DatagramKind::stun);
  // Each round sends two signals and two STUN datagrams, 200 of each kind in the end, spread over
  // four addresses with 100 apiece.
  for (int round = 0; round < 100; ++round) {  // 400 datagrams, within the source's burst
    RecvBatch batch;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string addr = "::ffff:203.0.113." + std::to_string(i + 1);
      put(batch, i, ep(addr.c_str(), 9), i % 2 == 0 ? big_signal : big_stun);
    }
    EXPECT_EQ(divert_batch(ch, batch), 0u);
  }
  // Drains a receiver, returning the bytes still held and adding the losses to the caller's
  // counter. The requires test picks the payload member at compile time, so one lambda serves both
  // datagram types.
  const auto kept_bytes = [](auto& rx, std::uint64_t& lost) {
    std::size_t bytes = 0;
    while (auto item = rx.try_recv()) {
      if (item->status == base::RecvStatus::lagged) lost += item->missed;
      if (item->status == base::RecvStatus::ok) {
        if constexpr (requires { item->value->envelope; }) bytes += item->value->envelope.size();
        else bytes += item->value->bytes.size();
      }
    }
    return bytes;
  };
  std::uint64_t lost_signals = 0, lost_stuns = 0;
  const std::size_t signal_bytes = kept_bytes(signals, lost_signals);
  const std::size_t stun_bytes = kept_bytes(stuns, lost_stuns);
  // Envelopes are 59996 bytes, so 69 fit in 4 MiB (4139724 bytes) and 131 are lost. For STUN, 17
  // of 60000 bytes fit in 1 MiB and 183 are lost. Both are far below the channels' item
  // capacities, so it is the byte bound that acts. The lower limits check that no more is dropped
  // than necessary.
  EXPECT_LE(signal_bytes, kSignalChannelBytes);
  EXPECT_GT(signal_bytes, kSignalChannelBytes - 60000);
  EXPECT_LE(stun_bytes, kStunChannelBytes);
  EXPECT_GT(stun_bytes, kStunChannelBytes - 60000);
  // Kept datagrams are of equal size, so the division gives their exact number; kept and lost
  // together must account for all 200.
  EXPECT_EQ(lost_signals + signal_bytes / (60000 - 4), 200u);
  EXPECT_EQ(lost_stuns + stun_bytes / 60000, 200u);
}

// Time is passed in as nanoseconds, so refills are exact and the test never sleeps.
TEST(SourceBudget, BurstThenRateEachAddressOnItsOwn) {
  constexpr std::uint64_t kSec = 1'000'000'000;
  SourceBudget budget(10, 4, 1 << 20);  // 10 a second, bursts of 4
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto a_mapped = asio::ip::make_address("::ffff:192.0.2.1");
  const auto b = asio::ip::make_address("2001:db8::1");
  std::uint64_t t = 5 * kSec;
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += budget.take(i % 2 ? a : a_mapped, t) ? 1 : 0;
  EXPECT_EQ(taken, 4);  // one bucket for both forms of the address
  EXPECT_TRUE(budget.take(b, t));
  t += kSec / 10;  // one unit earned
  EXPECT_TRUE(budget.take(a, t));
  EXPECT_FALSE(budget.take(a, t));
  // A hundred seconds at 10 a second would earn 1000 units, yet only 4 may be taken.
  t += 100 * kSec;  // saved up to the burst only
  taken = 0;
  for (int i = 0; i < 10; ++i) taken += budget.take(a, t) ? 1 : 0;
  EXPECT_EQ(taken, 4);
  // The bucket is empty here, so a success could only come from elapsed time; an unsigned
  // difference taken backwards would wrap to a huge one.
  EXPECT_FALSE(budget.take(a, t - kSec));  // a clock step back earns nothing
}

TEST(MuxChannelsLifetime, ReceiversSeeClosedWhenTheLastSenderGoes) {
  auto ch = std::make_shared<MuxChannels>();
  auto rx = ch->signal.subscribe();
  ch->divert(ep("127.0.0.1", 9), with_prefix({0x2B, 0x91, 0xC4, 0x07}, 6));
  // Drops the last reference, whose destructor closes the channels while one datagram is still
  // queued. The receiver must remain usable after that.
  ch.reset();
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, base::RecvStatus::ok);  // drained first
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, base::RecvStatus::closed);
}

// The padding length is the draw modulo 17: 17000 gives 0 and a 13-byte datagram, 17016 gives 16
// and a 29-byte one.
TEST(MuxPunch, PaddingFollowsTheRandomDraw) {
  const std::array<std::uint8_t, 8> token{8, 7, 6, 5, 4, 3, 2, 1};
  const Bytes shortest = build_punch_datagram(token, false, 17 * 1000);
  ASSERT_EQ(shortest.size(), 13u);
  EXPECT_EQ(shortest[12], 0);
  const Bytes longest = build_punch_datagram(token, true, 17 * 1000 + 16);
  ASSERT_EQ(longest.size(), 29u);
  EXPECT_EQ(longest[12], 1);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), longest.begin() + 4));
  EXPECT_EQ(classify_datagram(longest), DatagramKind::punch);
}

// Holds the io_context as a member so that it outlives the sockets and handles created in the test
// bodies.
class MuxHandleTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(MuxHandleTest, NormalizesIpv4DestinationsOnlyOnIpv6Sockets) {
  auto v6 = std::make_shared<asio::ip::udp::socket>(io_, UdpEndpoint(asio::ip::udp::v6(), 0));
  auto v4 = std::make_shared<asio::ip::udp::socket>(io_, UdpEndpoint(asio::ip::udp::v4(), 0));
  // Only the handle is kept; it shares ownership of the socket and the channels, so it works on
  // after the MuxUdpSocket is gone.
  auto h6 = MuxUdpSocket::from_inner(v6).second;
  auto h4 = MuxUdpSocket::from_inner(v4).second;
  EXPECT_EQ(h6.normalize_dst(ep("198.51.100.1", 3478)), ep("::ffff:198.51.100.1", 3478));
  EXPECT_EQ(h6.normalize_dst(ep("2001:db8::2", 3478)), ep("2001:db8::2", 3478));
  EXPECT_EQ(h4.normalize_dst(ep("198.51.100.1", 3478)), ep("198.51.100.1", 3478));
}

TEST_F(MuxHandleTest, StunProbeWithZeroTimeoutFailsAtOnce) {
  auto sock = std::make_shared<asio::ip::udp::socket>(io_, UdpEndpoint(asio::ip::udp::v4(), 0));
  auto handle = MuxUdpSocket::from_inner(sock).second;
  auto fut = asio::co_spawn(io_, handle.probe_stun(ep("127.0.0.1", 9), 0ns), asio::use_future);
  // The context must run before the future is read: no other thread drives it, so get() would
  // otherwise block forever. That run() returns also shows that the probe leaves no pending work
  // behind.
  io_.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::timeout);
  EXPECT_EQ(r.error().message(), "operation timed out: STUN probe to 127.0.0.1:9 timed out");
}

TEST(MuxDecoders, VersionsKeysAndFailures) {
  const protocol::SignalingMsg msg = protocol::HubProbe{"nonce-1"};
  const Bytes json = msg.to_json();
  const std::string key = "access-key";
  const Bytes ctx{1, 2};

  auto v1 = crypto::e2ee::seal_signaling_envelope(json, key, ctx);
  ASSERT_TRUE(v1);
  auto opened = mux_udp::decode_encrypted_signal_payload(*v1, key, ctx);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, msg);
  EXPECT_FALSE(mux_udp::decode_encrypted_signal_payload(*v1, "other-key", ctx));
  EXPECT_FALSE(mux_udp::decode_encrypted_signal_payload({}, key, ctx));

  // Version 2: the hub seals its answer with the request's reply key.
  auto hub = crypto::IdentityKeypair::generate();
  ASSERT_TRUE(hub);
  // Two requests with the same content yield different reply keys. The hub opens only the second,
  // so its answer fits new_req's key and not old_req's.
  auto old_req = crypto::e2ee::seal_signaling_envelope_v2(json, hub->public_key_hex(), ctx);
  auto new_req = crypto::e2ee::seal_signaling_envelope_v2(json, hub->public_key_hex(), ctx);
  ASSERT_TRUE(old_req && new_req);
  auto at_hub = test_support::hub::open_signaling_envelope_v2(new_req->envelope, *hub, ctx);
  ASSERT_TRUE(at_hub);
  auto reply = test_support::hub::seal_signaling_reply_v2(*at_hub, json);
  ASSERT_TRUE(reply);
  std::vector<crypto::SignalingV2ReplyKey> keys;
  // Cloned because old_req's key is needed again below, for the list that lacks the matching key.
  keys.push_back(old_req->reply_key.clone());
  keys.push_back(new_req->reply_key.clone());
  auto strict = mux_udp::decode_encrypted_signal_reply_strict(*reply, key, ctx, keys, false);
  ASSERT_TRUE(strict);
  // The bool tells the versions apart: true for a reply opened with a version-2 reply key, false
  // for the version-1 envelope further down.
  EXPECT_TRUE(strict->second);
  EXPECT_EQ(strict->first, msg);
  // Without the matching key nothing opens, and no version-1 attempt follows.
  std::vector<crypto::SignalingV2ReplyKey> only_old;
  only_old.push_back(old_req->reply_key.clone());
  EXPECT_FALSE(mux_udp::decode_encrypted_signal_reply(*reply, key, ctx, only_old));
  // Version 1 only when accepted.
  EXPECT_FALSE(mux_udp::decode_encrypted_signal_reply_strict(*v1, key, ctx, keys, false));
  auto lax = mux_udp::decode_encrypted_signal_reply_strict(*v1, key, ctx, keys, true);
  ASSERT_TRUE(lax);
  EXPECT_FALSE(lax->second);
  // The variant without the accept_v1 parameter takes version 1 as well, and returns the message
  // without the bool.
  EXPECT_EQ(mux_udp::decode_encrypted_signal_reply(*v1, key, ctx, keys), msg);
}

}  // namespace
}  // namespace tarnwick::transport
