/*
 * Checks LAN announcements from the byte format up to running services, along with MAC address
 * parsing and the wake-up packet. The codec tests build datagrams by hand or by encoding and then
 * decode them, while the table test fills peer tables directly, without a socket. The live tests
 * first move their thread into a private network namespace and skip if that fails, then run the
 * services on an io_context in a second thread and poll peers() from the test thread. Sockets and
 * threads must be created after that switch, because they take the namespace of the creating
 * thread.
 */
#include "services/discovery.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include "base/async.hpp"
#include "services/discovery_fuzz.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::services {
namespace {

namespace asio = boost::asio;

// Puts the six magic bytes and the version byte before the JSON, so a case can break one part and
// keep the rest valid. For the text { the result is 6 + 1 + 1 = 8 bytes.
base::Bytes datagram(std::string_view json, std::uint8_t version = kLanDatagramVersion) {
  base::Bytes out(kLanDatagramMagic.begin(), kLanDatagramMagic.end());
  out.push_back(version);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(LanDiscovery, AnnouncementRoundTripAndFixedFields) {
  auto a = LanPeerAnnouncement::create("123456789", "alpha", 28418, "0123456789abcdefXYZ");
  EXPECT_EQ(a.fingerprint_prefix, "0123456789ab");
  EXPECT_EQ(a.capabilities,
            (std::vector<std::string>{"control", "view", "file", "terminal", "forward"}));
  // A fingerprint shorter than 12 characters is kept whole, without padding.
  EXPECT_EQ(LanPeerAnnouncement::create("1", "h", 1, "abc").fingerprint_prefix, "abc");

  const auto bytes = LanDiscoveryService::encode_announcement(a);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // The explicit length 7 covers the magic and the version byte; the JSON therefore starts at
  // offset 7.
  EXPECT_EQ(text.substr(0, 7), std::string("TWMDNS\x01", 7));
  EXPECT_EQ(text.substr(7, 44), R"({"service_type":"_tarnwick._udp.local.","dev)");
  // Searching for three neighbouring fields at once pins the key order of json_schema and the
  // compact spacing as well as the values.
  EXPECT_NE(text.find(R"("os":"linux","direct_port":28418,"fingerprint_prefix":"0123456789ab")"),
            std::string::npos);
  const auto back = LanDiscoveryService::decode_announcement(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

TEST(LanDiscovery, HostileDatagramsDecodeToNothing) {
  const std::string good =
      R"({"service_type":"_tarnwick._udp.local.","device_id":"1","hostname":"h","os":"linux",)"
      R"("direct_port":1,"fingerprint_prefix":"f","capabilities":[],"announced_unix":5})";
  ASSERT_TRUE(LanDiscoveryService::decode_announcement(datagram(good)));
  // Unknown keys are ignored.
  std::string extra = good;
  extra.insert(1, R"("zzz":{"deep":[1,2,3]},)");
  EXPECT_TRUE(LanDiscoveryService::decode_announcement(datagram(extra)));

  // Each edit below breaks one rule of the valid text. The counts must match the text replaced: 9
  // for the service name, 25 for the fingerprint field with its comma, 15 for the port field.
  std::string other_service = good;
  other_service.replace(other_service.find("_tarnwick"), 9, "_printer_");
  std::string missing = good;
  missing.replace(missing.find(R"("fingerprint_prefix":"f",)"), 25, "");
  std::string duplicate = good;
  duplicate.insert(1, R"("device_id":"2",)");
  std::string bad_port = good;
  // 70000 is a valid JSON number but above 65535, the largest value the 16-bit direct_port can
  // hold.
  bad_port.replace(bad_port.find(R"("direct_port":1)"), 15, R"("direct_port":70000)");
  // The 5000-byte case is longer than kLanMaxDatagram (4096) and lacks the magic too, so it does
  // not show which of the two checks refused it.
  const std::vector<base::Bytes> bad{
      datagram(good, 0x02),
      datagram(other_service),
      datagram(missing),
      datagram(duplicate),
      datagram(bad_port),
      datagram(R"(["_tarnwick._udp.local.","1","h","linux",1,"f",[],5])"),
      datagram(""),
      datagram("{"),
      base::Bytes{'T', 'W', 'M', 'D', 'N', 'S'},
      base::Bytes{},
      base::Bytes(5000, 0x7b),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(LanDiscoveryService::decode_announcement(bad[i])) << "case " << i;
  }
}

TEST(LanDiscovery, FuzzSmokeMutatedAnnouncements) {
  const std::vector<base::Bytes> seeds = {
      *LanDiscoveryService::encode_announcement(
          LanPeerAnnouncement::create("123456789", "host\u00e9", 28418, "0123456789abcdef")),
      *LanDiscoveryService::encode_announcement(
          LanPeerAnnouncement::create("987654321", "a", 1, "ffffffffffffffff"))};
  test_support::keep_seeds("services/discovery_fuzz", seeds);
  // A fixed, non-zero start gives this xorshift generator the same number sequence on each run; a
  // zero state would stay zero. The inputs can still differ between runs, since the seeds carry
  // the time of their creation.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    base::Bytes input = seeds[static_cast<std::size_t>(i) % seeds.size()];
    // One to four edits, each overwriting, removing or inserting one byte. The position is taken
    // from the current size because earlier edits change the length.
    for (int e = 0, edits = 1 + static_cast<int>(next() % 4); e < edits; ++e) {
      const std::size_t at = next() % input.size();
      switch (next() % 3) {
        case 0:
          input[at] = static_cast<std::uint8_t>(next());
          break;
        case 1:
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(next()));
      }
      // Without this, removing the last byte would make the next edit compute a position modulo
      // zero.
      if (input.empty()) input.push_back(0);
    }
    // No expectation is needed here: the call aborts the process if a decoded announcement does
    // not survive re-encoding.
    fuzz::lan_announcement(input.data(), input.size());
  }
}

DiscoveredPeer peer(std::string id, std::string host, std::int64_t seen) {
  DiscoveredPeer p;
  p.announcement.device_id = std::move(id);
  p.announcement.hostname = std::move(host);
  p.last_seen = base::UtcTime(std::chrono::seconds(seen));
  return p;
}

// Nothing is started; upsert feeds the table by hand. By id the entries are 0 beta, 1 beta, 2
// alpha, 3 gamma, and the stable sort by host name yields ids 2, 0, 1, 3.
TEST(LanDiscovery, PeersSortedByHostNameAndTableBounded) {
  auto service =
      LanDiscoveryService::with_multicast({}, asio::ip::make_address_v4("224.0.0.251"), 28419);
  service.peer_table->upsert(peer("3", "gamma", 1));
  service.peer_table->upsert(peer("1", "beta", 1));
  service.peer_table->upsert(peer("2", "alpha", 1));
  service.peer_table->upsert(peer("0", "beta", 1));
  service.peer_table->upsert(peer("1", "beta", 2));  // same device: replaced, not added
  const auto list = service.peers();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].announcement.hostname, "alpha");
  EXPECT_EQ(list[1].announcement.device_id, "0");  // equal names keep table order
  EXPECT_EQ(list[2].announcement.device_id, "1");
  EXPECT_EQ(list[2].last_seen, base::UtcTime(std::chrono::seconds(2)));
  EXPECT_EQ(list[3].announcement.hostname, "gamma");

  // A flood of made-up ids keeps the table at its bound and the newest entries in it.
  LanPeerTable table;
  // 612 ids arrive with last_seen rising from 1000 to 1611, so 100 must go, id0 first. Key order
  // could not decide this, as the map compares ids as text and puts id99 after id611.
  for (std::size_t i = 0; i < kLanMaxPeers + 100; ++i) {
    table.upsert(peer("id" + std::to_string(i), "h", static_cast<std::int64_t>(1000 + i)));
  }
  EXPECT_EQ(table.size(), kLanMaxPeers);
  const auto kept = table.snapshot();
  const bool newest_kept = std::any_of(kept.begin(), kept.end(), [](const DiscoveredPeer& p) {
    return p.announcement.device_id == "id" + std::to_string(kLanMaxPeers + 99);
  });
  const bool oldest_gone = std::none_of(kept.begin(), kept.end(), [](const DiscoveredPeer& p) {
    return p.announcement.device_id == "id0";
  });
  EXPECT_TRUE(newest_kept);
  EXPECT_TRUE(oldest_gone);
}

// Multicast in a private network namespace, so no announcement can leave the machine.
bool enter_private_network() {
  // Moves only the calling thread, and threads or child processes it starts later inherit the
  // namespace. The call needs privileges, so failure is reported to the caller, which skips its
  // test.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // A fresh namespace has just a loopback interface that is down, without a multicast route. The
  // commands are chained, so one failure makes the result non-zero.
  return std::system(
             "ip link set lo up && ip link set lo multicast on && "
             "ip route add 224.0.0.0/4 dev lo") == 0;
}

// Polls up to 500 times with 10 ms pauses, about 5 seconds in all, and returns as soon as the
// condition holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(WakeOnLan, MacAddressesAsTypedAndTheirPacket) {
  const discovery::MacAddress aabb{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (const char* text : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff",
                           "AABBCCDDEEFF", " \tAABBCCDDEEFF\u3000", "AAB:BCC-DDEEFF"}) {
    auto mac = discovery::parse_mac_address(text);
    ASSERT_TRUE(mac.has_value()) << text;
    EXPECT_EQ(*mac, aabb) << text;
  }
  for (const std::string text :
       {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "GG:BB:CC:DD:EE:FF", "", " ", "AA BB CC DD EE FF",
        "AABBCCDDEE\u00e9", "+ABBCCDDEEFF", "0xAABBCCDDEE"}) {
    auto mac = discovery::parse_mac_address(text);
    ASSERT_FALSE(mac.has_value()) << text;
    EXPECT_EQ(mac.error().message(), "invalid MAC address: " + text);
  }
  const auto packet = discovery::magic_packet({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB});
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  // Byte 6 starts the first copy, so byte 13 is (13 - 6) % 6 = 1, which is 0x23, and the last
  // byte, 101, gives index 5, which is 0xAB.
  for (std::size_t i = 6; i < packet.size(); ++i) {
    EXPECT_EQ(packet[i],
              (std::array<std::uint8_t, 6>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}[(i - 6) % 6]));
  }
}

TEST(LanDiscoveryLive, TwoServicesSeeEachOtherButNotThemselves) {
  if (!enter_private_network()) GTEST_SKIP() << "no private network namespace here";
  asio::io_context io;
  // Keeps run() from returning before the services have queued any work.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  const auto group = asio::ip::make_address_v4("224.0.0.251");
  auto a = LanDiscoveryService::with_multicast(
      LanPeerAnnouncement::create("111111111", "beta-host", 28418, "aaaaaaaaaaaaaaaa"), group,
      28419);
  auto b = LanDiscoveryService::with_multicast(
      LanPeerAnnouncement::create("222222222", "alpha-host", 28500, "bbbbbbbbbbbbbbbb"), group,
      28419);
  // Shortened from the 5-second default so that several rounds fit into the 300 ms wait below.
  a.announce_interval = b.announce_interval = std::chrono::milliseconds(100);
  auto ha = a.start(io.get_executor());
  auto hb = b.start(io.get_executor());
  ASSERT_TRUE(ha) << ha.error().message();
  ASSERT_TRUE(hb) << hb.error().message();

  EXPECT_TRUE(eventually([&] { return a.peers().size() == 1 && b.peers().size() == 1; }));
  // Several announcements later, still only the other one: own announcements never enter.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(a.peers().size(), 1u);
  ASSERT_EQ(b.peers().size(), 1u);
  EXPECT_EQ(a.peers()[0].announcement.device_id, "222222222");
  EXPECT_EQ(a.peers()[0].announcement.direct_port, 28500);
  // The sender's port is the shared discovery port, not the advertised direct_port 28500:
  // announcements leave from the bound socket.
  EXPECT_EQ(a.peers()[0].addr.port(), 28419);
  EXPECT_EQ(b.peers()[0].announcement.hostname, "beta-host");

  // Both services must end before the work guard goes; otherwise run() would still have work and
  // join() would block.
  ha->stop();
  hb->stop();
  work.reset();
  runner.join();
}

TEST(LanDiscoveryLive, UnicastGroupSkipsJoinAndStillAnnounces) {
  if (!enter_private_network()) GTEST_SKIP() << "no private network namespace here";
  asio::io_context io;
  // Port 0 lets the system pick a free port; the listener is closed before the service starts and
  // binds it.
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  // The service binds the same port (address reuse) and sends to 127.0.0.1 on it.
  auto s =
      LanDiscoveryService::with_multicast(LanPeerAnnouncement::create("333333333", "uni", 1, "cc"),
                                          asio::ip::address_v4::loopback(), port);
  // By default a service drops its own announcements, and here there is no other sender.
  s.accept_own = true;
  listener.close();
  auto h = s.start(io.get_executor());
  ASSERT_TRUE(h) << h.error().message();
  // accept_own: the service hears its own unicast announcement.
  std::thread runner([&] { io.run_for(std::chrono::seconds(5)); });
  EXPECT_TRUE(eventually([&] { return s.peers().size() == 1; }));
  EXPECT_EQ(s.peers()[0].announcement.device_id, "333333333");
  h->stop();
  runner.join();
}

}  // namespace
}  // namespace tarnwick::services
