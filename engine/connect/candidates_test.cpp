/*
 * Pins the address classes, the local candidate list, the punch token and the punch target order
 * with literal addresses and exact expected results. Small builders turn text into endpoints and
 * candidates, and lists are compared position by position, so a change in order, priority or
 * filtering shows up as a mismatch.
 */
#include "engine/connect/candidates.hpp"

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "crypto/e2ee.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using protocol::CandidateKind;
using protocol::IceCandidate;
using protocol::NatType;

UdpEndpoint ep(const char* ip, std::uint16_t port) {
  return UdpEndpoint(asio::ip::make_address(ip), port);
}

// The priority is set by hand, so target order can be tested with values the list builder would
// never give, such as 1300.
IceCandidate cand(const char* ip, std::uint16_t port, CandidateKind kind, std::uint32_t prio) {
  return {to_socket_addr(ep(ip, port)), kind, prio};
}

struct Expect {
  const char* addr;
  CandidateKind kind;
  std::uint32_t priority;
};

void expect_candidates(const std::vector<IceCandidate>& got, std::vector<Expect> want) {
  // The size is checked first with ASSERT, which leaves this helper before the loop could read
  // past the shorter list; the calling test carries on after it.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].addr.to_string(), want[i].addr) << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].priority, want[i].priority) << i;
  }
}

TEST(AddressClasses, Ipv4VirtualAndLanRanges) {
  struct Case {
    const char* ip;
    bool virt;
    bool lan;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},       {"127.255.0.9", true, false},
      {"0.0.0.0", true, false},         {"255.255.255.255", true, false},
      {"224.0.0.251", true, false},     {"239.1.1.1", true, false},
      {"169.254.1.1", true, false},     {"198.18.0.5", true, false},
      {"198.19.255.1", true, false},    {"198.20.0.1", false, false},
      {"198.17.255.255", false, false}, {"10.0.0.2", false, true},
      {"172.16.0.1", false, true},      {"172.31.255.255", false, true},
      {"172.32.0.1", false, false},     {"172.15.0.1", false, false},
      {"192.168.1.5", false, true},     {"192.169.0.1", false, false},
      {"100.64.0.1", false, false},     {"203.0.113.9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p2p::is_unroutable_virtual_ipv4(asio::ip::make_address_v4(c.ip)), c.virt) << c.ip;
    EXPECT_EQ(p2p::is_rfc1918_lan(ep(c.ip, 1)), c.lan) << c.ip;
    // For IPv4 the fast class must equal the LAN class, since the other way into it is open to
    // IPv6 only.
    EXPECT_EQ(p2p::is_fast_direct_candidate(ep(c.ip, 1)), c.lan) << c.ip;
  }
}

TEST(AddressClasses, Ipv6RoutableAndUniqueLocal) {
  struct Case {
    const char* ip;
    bool routable;
    bool lan;
  };
  // fd12::1 and fdff::1 are unique-local while fdfe::1 is not, which pins the exception to one
  // /16. 3fff:ffff::1 and 4000::1 lie on the two sides of the upper edge of 2000::/3.
  const Case cases[] = {
      {"::", false, false},
      {"::1", false, false},
      {"ff02::1", false, false},
      {"::ffff:8.8.8.8", false, false},
      {"fe80::1", false, false},
      {"fd12::1", false, true},
      {"fc00::5", false, true},
      {"fdfe::1", false, false},
      {"fdff::1", false, true},
      {"2400::1", true, false},
      {"2a00:1450::5", true, false},
      {"3fff:ffff::1", true, false},
      {"4000::1", false, false},
      {"2001:0:1::1", false, false},  // Teredo
      {"2001:db8::1", false, false},  // documentation
      {"2001:2::1", false, false},    // benchmarking /48
      {"2001:2:1::1", true, false},   // outside the /48
      {"2001:4860::1", true, false},
      {"2002:c000:204::1", false, false},  // 6to4
      {"2a00::c612:1", false, false},      // embedded 198.18.0.1
      {"2a00::c613:ffff", false, false},   // embedded 198.19.255.255
      {"2a00::c614:1", true, false},
      {"2a00:0:0:0:1:0:c612:1", true, false},  // a middle group is not zero
  };
  for (const auto& c : cases) {
    const auto v6 = asio::ip::make_address_v6(c.ip);
    EXPECT_EQ(net_optimize::is_routable_global_ipv6(v6), c.routable) << c.ip;
    EXPECT_EQ(p2p::is_rfc1918_lan(ep(c.ip, 1)), c.lan) << c.ip;
    EXPECT_EQ(p2p::is_fast_direct_candidate(ep(c.ip, 1)), c.routable || c.lan) << c.ip;
  }
}

TEST(AddressConversion, RoundTripsAndUnmaps) {
  // The three texts cover IPv4, plain IPv6 and IPv6 with a scope; the last would fail if either
  // conversion dropped the scope id.
  for (const char* text : {"192.0.2.1:28416", "[2001:db8::1]:80", "[fe80::1%3]:5"}) {
    auto addr = protocol::SocketAddr::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(to_socket_addr(to_endpoint(*addr)), *addr) << text;
  }
  EXPECT_EQ(to_endpoint(*protocol::SocketAddr::parse("[fe80::1%3]:5")).address().to_v6().scope_id(),
            3u);
  EXPECT_EQ(live::unmap_v4(ep("::ffff:192.0.2.7", 9)), ep("192.0.2.7", 9));
  EXPECT_EQ(live::unmap_v4(ep("2001:db8::7", 9)), ep("2001:db8::7", 9));
}

TEST(LocalCandidates, RepeatsUseNoPriorityAndFiltersPerList) {
  const UdpEndpoint ifaces[] = {
      ep("192.168.1.5", 28418), ep("10.0.0.2", 28418),   ep("192.168.1.5", 28418),
      ep("100.64.0.1", 28418),  ep("198.18.0.5", 28418), ep("169.254.1.1", 28418),
      ep("0.0.0.0", 28418),     ep("127.0.0.1", 28418),  ep("fd12::1", 28418),
      ep("fdfe::1", 28418),     ep("fe80::1", 28418),    ep("::", 28418),
      ep("2400::1", 28418)};
  // Only 2400::2 is new here: 2400::1 is already listed, and an IPv4 or unique-local address in
  // this list is ignored rather than moved to the LAN kind.
  const UdpEndpoint v6[] = {ep("2400::1", 28418), ep("2400::2", 28418), ep("192.168.1.9", 1),
                            ep("fd12::9", 28418)};
  const UdpEndpoint reflexive[] = {ep("0.0.0.0", 5),         ep("::", 5),
                                   ep("203.0.113.5", 40000), ep("2400::3", 40000),
                                   ep("fe80::1", 40000),     ep("203.0.113.5", 40000),
                                   ep("10.0.0.2", 28418)};
  expect_candidates(p2p::build_local_candidates_full(ifaces, v6, reflexive),
                    {
                        {"192.168.1.5:28418", CandidateKind::Lan, 1200},
                        {"10.0.0.2:28418", CandidateKind::Lan, 1175},
                        {"100.64.0.1:28418", CandidateKind::Lan, 1150},
                        {"[fd12::1]:28418", CandidateKind::Lan, 1125},
                        {"[2400::1]:28418", CandidateKind::Ipv6Global, 1120},
                        {"[2400::2]:28418", CandidateKind::Ipv6Global, 1100},
                        {"[2400::3]:40000", CandidateKind::Ipv6Global, 1080},
                        {"203.0.113.5:40000", CandidateKind::ServerReflexive, 850},
                        {"[fe80::1]:40000", CandidateKind::ServerReflexive, 800},
                    });
}

TEST(LocalCandidates, CountersStopAtTheirFloors) {
  std::vector<UdpEndpoint> lan, reflexive;
  // Fifteen LAN entries go past the floor: 1200 less twelve steps of 25 is 900 at the 13th. Eight
  // reflexive ones do the same, 850 less five steps of 50 being 600 at the 6th.
  for (int i = 1; i <= 15; ++i) lan.push_back(ep(("10.0.0." + std::to_string(i)).c_str(), 1));
  for (int i = 1; i <= 8; ++i) {
    reflexive.push_back(ep(("203.0.113." + std::to_string(i)).c_str(), 1));
  }
  auto got = p2p::build_local_candidates_full(lan, {}, reflexive);
  ASSERT_EQ(got.size(), 23u);
  std::vector<std::uint32_t> lan_prio, refl_prio;
  for (const auto& c : got) {
    (c.kind == CandidateKind::Lan ? lan_prio : refl_prio).push_back(c.priority);
  }
  EXPECT_EQ(lan_prio, (std::vector<std::uint32_t>{1200, 1175, 1150, 1125, 1100, 1075, 1050, 1025,
                                                  1000, 975, 950, 925, 900, 900, 900}));
  EXPECT_EQ(refl_prio, (std::vector<std::uint32_t>{850, 800, 750, 700, 650, 600, 600, 600}));
  // Equal priorities keep their input order.
  EXPECT_EQ(got[12].addr.to_string(), "10.0.0.13:1");
  // Indexes 12 to 14 are the three entries at 900. The lowest LAN priority is still above the
  // first reflexive one, 850, so no reflexive entry comes between them.
  EXPECT_EQ(got[14].addr.to_string(), "10.0.0.15:1");
  EXPECT_TRUE(p2p::build_local_candidates_full({}, {}, {}).empty());
}

TEST(PunchNonce, FirstEightBytesOfTheSeedHash) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const auto token = p2p::derive_punch_nonce(seed);
  const auto digest = base::blake3(base::ByteView(seed.data(), seed.size()));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), digest.begin()));
  // One flipped bit in the last byte must change the token, so the end of the seed has to be
  // hashed too.
  seed[31] ^= 1;
  EXPECT_NE(p2p::derive_punch_nonce(seed), token);
}

TEST(PunchNonce, BothSidesOfAClaimTakeOneTokenFromTheSlot) {
  // The host derives from the code it shows, the viewer from what its user typed.
  auto host = crypto::e2ee::derive_blind_code_secrets_with_password("AB2CD3EF", "pass", "realm");
  // The case, space and dash in the code, the trailing space of the password and the case of the
  // realm must all be evened out in the derivation, or the two sides would hold different tokens.
  auto viewer = crypto::e2ee::derive_blind_code_secrets_with_password(" ab2c-d3ef", "pass ", "REALM");
  auto other = crypto::e2ee::derive_blind_code_secrets_with_password("AB2CD3EG", "pass", "realm");
  ASSERT_TRUE(host && viewer && other);
  EXPECT_EQ(p2p::slot_punch_token(*host), p2p::slot_punch_token(*viewer));
  EXPECT_EQ(p2p::slot_punch_token(*host), p2p::derive_punch_nonce(host->punch_seed));
  EXPECT_NE(p2p::slot_punch_token(*host), p2p::slot_punch_token(*other));
}

std::vector<std::string> texts(const std::vector<UdpEndpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(transport::format_socket_addr(e));
  return out;
}

TEST(PunchTargets, OrderRepeatsAndUnspecifiedAddresses) {
  const IceCandidate cands[] = {
      cand("198.51.100.1", 1000, CandidateKind::ServerReflexive, 850),
      cand("192.168.1.5", 28418, CandidateKind::Lan, 1200),
      cand("198.51.100.3", 1000, CandidateKind::ServerReflexive, 850),
      cand("0.0.0.0", 5000, CandidateKind::Lan, 1300),
      cand("::", 5000, CandidateKind::Ipv6Global, 1300),
      cand("192.168.1.5", 28418, CandidateKind::Lan, 1100),
  };
  // The hub-seen address equals a candidate, so it adds no fourth entry.
  EXPECT_EQ(
      texts(p2p::build_punch_targets(ep("198.51.100.1", 1000), cands, NatType::FullCone)),
      (std::vector<std::string>{"192.168.1.5:28418", "198.51.100.1:1000", "198.51.100.3:1000"}));
  // An unspecified peer address adds nothing, not even predictions.
  EXPECT_EQ(
      texts(p2p::build_punch_targets(ep("0.0.0.0", 5000), cands, NatType::Symmetric)),
      (std::vector<std::string>{"192.168.1.5:28418", "198.51.100.1:1000", "198.51.100.3:1000"}));
  EXPECT_TRUE(p2p::build_punch_targets(ep("0.0.0.0", 0), {}, NatType::Unknown).empty());
}

TEST(PunchTargets, SymmetricPeerGetsPredictedPorts) {
  const IceCandidate cands[] = {
      cand("203.0.113.9", 40000, CandidateKind::ServerReflexive, 850),
      cand("192.168.1.5", 28418, CandidateKind::Lan, 1200),
  };
  // The known ports, 40000 from the candidate and 40002 from the hub, are listed before the eight
  // predictions. Those start one step of 2 further on, at 40004, and do not simply rise, as 40003
  // comes third.
  EXPECT_EQ(texts(p2p::build_punch_targets(ep("203.0.113.9", 40002), cands, NatType::Symmetric)),
            (std::vector<std::string>{"192.168.1.5:28418", "203.0.113.9:40000", "203.0.113.9:40002",
                                      "203.0.113.9:40004", "203.0.113.9:40005", "203.0.113.9:40003",
                                      "203.0.113.9:40006", "203.0.113.9:40007", "203.0.113.9:40008",
                                      "203.0.113.9:40009", "203.0.113.9:40010"}));
  // Not symmetric, or a loopback peer: no predictions.
  EXPECT_EQ(
      p2p::build_punch_targets(ep("203.0.113.9", 40002), cands, NatType::PortRestrictedCone).size(),
      3u);
  EXPECT_EQ(p2p::build_punch_targets(ep("127.0.0.1", 40002), {}, NatType::Symmetric).size(), 1u);
  EXPECT_EQ(p2p::build_punch_targets(ep("::1", 40002), {}, NatType::Symmetric).size(), 1u);
  // Predictions already among the candidates are not repeated; IPv6 predictions drop the scope.
  const IceCandidate v6[] = {cand("2400::9", 40001, CandidateKind::ServerReflexive, 850)};
  // Here the ports fall from 40001 to 40000, so the guesses go on downward from 39999; seven new
  // ones stand beside the two known.
  auto t = p2p::build_punch_targets(ep("2400::9", 40000), v6, NatType::Symmetric);
  EXPECT_EQ(texts(t),
            (std::vector<std::string>{"[2400::9]:40001", "[2400::9]:40000", "[2400::9]:39999",
                                      "[2400::9]:39998", "[2400::9]:39997", "[2400::9]:39996",
                                      "[2400::9]:39995", "[2400::9]:39994", "[2400::9]:39993"}));
}

}  // namespace
}  // namespace tarnwick::engine
