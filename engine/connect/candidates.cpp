/*
 * Turns raw socket addresses into what a peer is offered and where it is punched. Classifiers
 * built on byte patterns decide which addresses are worth listing; the list builder feeds the
 * survivors through a collector that drops repeats and hands out falling priorities per kind. The
 * target builder works on the peer's side: it orders the peer's candidates, adds the address the
 * hub saw and, for a symmetric NAT, guessed ports.
 */
#include "engine/connect/candidates.hpp"

#include <algorithm>

#include "base/blake3.hpp"
#include "crypto/e2ee.hpp"
#include "transport/udp/stun.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::address_v6;

UdpEndpoint to_endpoint(const protocol::SocketAddr& addr) {
  if (addr.ip.is_v4()) {
    const auto& b = addr.ip.bytes;
    return {address_v4(address_v4::bytes_type{b[0], b[1], b[2], b[3]}), addr.port};
  }
  address_v6::bytes_type b;
  std::copy(addr.ip.bytes.begin(), addr.ip.bytes.end(), b.begin());
  // The scope id goes along so that a link-local address such as fe80::1%3 still names its
  // interface after a round trip through to_socket_addr.
  return {address_v6(b, addr.scope_id), addr.port};
}

protocol::IpAddr to_ip_addr(const IpAddress& ip) {
  if (ip.is_v4()) return protocol::IpAddr::v4(ip.to_v4().to_bytes());
  return protocol::IpAddr::v6(ip.to_v6().to_bytes());
}

protocol::SocketAddr to_socket_addr(const UdpEndpoint& ep) {
  protocol::SocketAddr out;
  out.ip = to_ip_addr(ep.address());
  out.port = ep.port();
  if (ep.address().is_v6()) out.scope_id = ep.address().to_v6().scope_id();
  return out;
}

namespace net_optimize {

bool is_routable_global_ipv6(const address_v6& ip) {
  const auto b = ip.to_bytes();
  // Reads the i-th 16-bit group in network order: bytes 0x20 0x01 give 0x2001.
  auto group = [&b](std::size_t i) {
    return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  };
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast() || ip.is_v4_mapped()) {
    return false;
  }
  const std::uint16_t g0 = group(0), g1 = group(1), g2 = group(2);
  // Keeps only 2000::/3, the top three bits being 001: 0x2a00 and 0x3fff pass, while 0x4000, fe80
  // and the unique-local range fail.
  if ((g0 & 0xE000) != 0x2000) return false;
  if (g0 == 0x2001 && (g1 == 0x0000 || g1 == 0x0db8)) return false;  // Teredo, documentation
  if (g0 == 0x2001 && g1 == 0x0002 && g2 == 0x0000) return false;    // benchmarking /48
  if (g0 == 0x2002) return false;                                    // 6to4
  // 0xC612 and 0xC613 are the bytes 198.18 and 198.19. They count as an embedded IPv4 address only
  // when groups 1 to 5 are all zero, so 2a00::c612:1 is refused, while a nonzero middle group
  // makes it an ordinary address.
  bool middle_zero = true;
  for (std::size_t i = 1; i <= 5; ++i) middle_zero = middle_zero && group(i) == 0;
  if (middle_zero && (group(6) == 0xC612 || group(6) == 0xC613)) return false;
  return true;
}

}  // namespace net_optimize

namespace p2p {

bool is_unroutable_virtual_ipv4(const address_v4& ip) {
  const auto b = ip.to_bytes();
  // The masks cover whole ranges: 0xF0 leaves 224 for first octets 224 to 239, and 0xFE leaves 18
  // for second octets 18 and 19.
  return b[0] == 127 || ip.is_unspecified() || ip == address_v4::broadcast() ||
         (b[0] & 0xF0) == 224 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 198 && (b[1] & 0xFE) == 18);
}

bool is_rfc1918_lan(const UdpEndpoint& addr) {
  const IpAddress ip = addr.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  const auto b = ip.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC && !(b[0] == 0xFD && b[1] == 0xFE);
}

bool is_fast_direct_candidate(const UdpEndpoint& addr) {
  if (is_rfc1918_lan(addr)) return true;
  return addr.address().is_v6() && net_optimize::is_routable_global_ipv6(addr.address().to_v6());
}

namespace {

class CandidateList {
 public:
  // The first kind given to an address sticks: a reflexive address that is also a listed interface
  // address stays a LAN candidate.
  void add(const UdpEndpoint& ep, protocol::CandidateKind kind) {
    const protocol::SocketAddr addr = to_socket_addr(ep);
    if (std::any_of(out_.begin(), out_.end(), [&](const auto& c) { return c.addr == addr; })) {
      return;
    }
    Counter& c = counter(kind);
    out_.push_back({addr, kind, c.next});
    // The inner min keeps the unsigned subtraction from wrapping below zero, and the max holds the
    // floor: for LAN, 925 is followed by 900, then by 900 again for each later address.
    c.next = std::max(c.schedule.floor, c.next - std::min(c.next, c.schedule.step));
  }
  std::vector<protocol::IceCandidate> take_sorted() {
    std::stable_sort(out_.begin(), out_.end(),
                     [](const auto& a, const auto& b) { return a.priority > b.priority; });
    // Moves the list out, so the collector is spent after this call.
    return std::move(out_);
  }

 private:
  struct Counter {
    PrioritySchedule schedule;
    std::uint32_t next;
  };
  Counter& counter(protocol::CandidateKind kind) {
    switch (kind) {
      case protocol::CandidateKind::Lan:
        return lan_;
      case protocol::CandidateKind::Ipv6Global:
        return v6_;
      default:
        return reflexive_;
    }
  }
  std::vector<protocol::IceCandidate> out_;
  Counter lan_{kLanPriority, kLanPriority.first};
  Counter v6_{kIpv6GlobalPriority, kIpv6GlobalPriority.first};
  Counter reflexive_{kReflexivePriority, kReflexivePriority.first};
};

bool is_global_v6(const IpAddress& ip) {
  return ip.is_v6() && net_optimize::is_routable_global_ipv6(ip.to_v6());
}

}  // namespace

std::vector<protocol::IceCandidate> build_local_candidates_full(
    std::span<const UdpEndpoint> interface_addrs, std::span<const UdpEndpoint> ipv6_addrs,
    std::span<const UdpEndpoint> reflexive_addrs) {
  using protocol::CandidateKind;
  CandidateList list;
  for (const auto& ep : interface_addrs) {
    const IpAddress ip = ep.address();
    if (ip.is_v4()) {
      if (!is_unroutable_virtual_ipv4(ip.to_v4())) list.add(ep, CandidateKind::Lan);
    } else if (ip.is_unspecified()) {
      continue;
    } else if (is_global_v6(ip)) {
      list.add(ep, CandidateKind::Ipv6Global);
    } else if (is_rfc1918_lan(ep)) {
      list.add(ep, CandidateKind::Lan);
    }
  }
  for (const auto& ep : ipv6_addrs) {
    if (is_global_v6(ep.address())) list.add(ep, CandidateKind::Ipv6Global);
  }
  for (const auto& ep : reflexive_addrs) {
    if (ep.address().is_unspecified()) continue;
    // A global IPv6 address seen from outside draws from the same counter as the interface ones,
    // so it continues their falling priorities.
    list.add(ep, is_global_v6(ep.address()) ? CandidateKind::Ipv6Global
                                            : CandidateKind::ServerReflexive);
  }
  return list.take_sorted();
}

PunchToken derive_punch_nonce(const std::array<std::uint8_t, 32>& seed) {
  const base::Blake3Digest digest = base::blake3(base::ByteView(seed.data(), seed.size()));
  PunchToken token;
  std::copy_n(digest.begin(), token.size(), token.begin());
  return token;
}

PunchToken slot_punch_token(const crypto::BlindCodeSecrets& slot) {
  return derive_punch_nonce(slot.punch_seed);
}

std::vector<UdpEndpoint> build_punch_targets(const UdpEndpoint& peer_addr,
                                             std::span<const protocol::IceCandidate> candidates,
                                             protocol::NatType peer_nat) {
  std::vector<protocol::IceCandidate> sorted(candidates.begin(), candidates.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  std::vector<UdpEndpoint> out;
  auto push = [&out](const UdpEndpoint& ep) {
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  };
  for (const auto& c : sorted) {
    const UdpEndpoint ep = to_endpoint(c.addr);
    if (!ep.address().is_unspecified()) push(ep);
  }
  const IpAddress peer_ip = peer_addr.address();
  // Returning here also skips the predictions, which need a real address to sit on.
  if (peer_ip.is_unspecified()) return out;
  push(peer_addr);
  if (peer_nat != protocol::NatType::Symmetric || peer_ip.is_loopback()) return out;

  // Ports go to the prediction in a fixed order: those of reflexive candidates on the peer's own
  // IP first, by priority, and the port the hub saw last. With 40000 from a candidate and 40002
  // from the hub the list is 40000, 40002; a repeated port is entered once.
  std::vector<std::uint16_t> observed;
  auto observe = [&observed](std::uint16_t port) {
    if (std::find(observed.begin(), observed.end(), port) == observed.end()) {
      observed.push_back(port);
    }
  };
  const protocol::IpAddr peer_raw = to_ip_addr(peer_ip);
  for (const auto& c : sorted) {
    if (c.kind == protocol::CandidateKind::ServerReflexive && c.addr.ip == peer_raw) {
      observe(c.addr.port);
    }
  }
  observe(peer_addr.port());
  // Rebuilt with scope 0, so a predicted IPv6 target names no interface.
  const IpAddress predicted_ip =
      peer_ip.is_v6() ? IpAddress(address_v6(peer_ip.to_v6().to_bytes(), 0)) : peer_ip;
  for (std::uint16_t port :
       transport::StunProber::predict_symmetric_ports(observed, kPredictedPortCount)) {
    push(UdpEndpoint(predicted_ip, port));
  }
  return out;
}

}  // namespace p2p
}  // namespace tarnwick::engine
