#pragma once
// Body of the port-forward target-check fuzz target, shared by port_forward_fuzz.cpp and the
// seeded smoke run in port_forward_test.cpp. A property target: whatever a peer asks to tunnel
// to, and whatever the name resolves to, no address on the deny list, outside the host's scope or
// on one of its own management ports is ever handed back as a target to connect to.
//
// Input: scope byte; count byte of resolved addresses, each a form byte (IPv4, IPv6, IPv4-mapped
// IPv6), its address bytes and a 2-byte port; the 2-byte target port; a count byte of management
// ports and their 2-byte values; then texts separated by zero bytes: the target host, then the
// allow-list entries.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/port_forward.hpp"

namespace tarnwick::services::fuzz {

namespace pf_oracle {

namespace ip = boost::asio::ip;

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The deny list, written out again from the address bytes: a second reading that the checks are
// held against.
inline bool denied_v4(const ip::address_v4::bytes_type& b) {
  const std::array<std::array<std::uint8_t, 4>, 4> singles{
      {{255, 255, 255, 255}, {100, 100, 100, 200}, {168, 63, 129, 16}, {192, 0, 0, 192}}};
  return b[0] == 0 || (b[0] & 0xF0) == 0xE0 || (b[0] == 169 && b[1] == 254) ||
         std::find(singles.begin(), singles.end(), b) != singles.end();
}

inline bool is_mapped(const ip::address_v6::bytes_type& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xFF && b[11] == 0xFF;
}

inline bool denied(const ip::address& a) {
  if (a.is_v4()) return denied_v4(a.to_v4().to_bytes());
  const auto b = a.to_v6().to_bytes();
  if (is_mapped(b)) return denied_v4({b[12], b[13], b[14], b[15]});
  const bool first96_zero = std::all_of(b.begin(), b.begin() + 12, [](auto x) { return x == 0; });
  const bool loopback = first96_zero && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  const ip::address_v6::bytes_type metadata = ip::make_address_v6("fd00:ec2::254").to_bytes();
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](auto x) { return x == 0; });
  return (first96_zero && !loopback) || b == metadata || b[0] == 0xFF ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || nat64;
}

inline bool loopback(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().to_bytes() == ip::address_v6::loopback().to_bytes();  // any scope
}

inline bool lan(const ip::address& a) {
  if (loopback(a)) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::string_view rest() const {
    return at_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_ + at_), size_ - at_)
                       : std::string_view();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace pf_oracle

inline int port_forward_targets(const std::uint8_t* data, std::size_t size) {
  namespace ip = boost::asio::ip;
  namespace pf = port_forward;
  using pf_oracle::check;
  pf_oracle::Reader in(data, size);
  const auto scope = static_cast<protocol::TunnelTargetScope>(in.byte() % 3);
  std::vector<pf::TcpEndpoint> resolved(in.byte() % 8);
  for (auto& ep : resolved) {
    const std::uint8_t form = in.byte() % 3;
    ip::address addr;
    if (form == 0) {
      ip::address_v4::bytes_type b{};
      for (auto& x : b) x = in.byte();
      addr = ip::address_v4(b);
    } else {
      ip::address_v6::bytes_type b{};
      for (std::size_t i = form == 2 ? 12 : 0; i < 16; ++i) b[i] = in.byte();
      if (form == 2) b[10] = b[11] = 0xFF;
      addr = ip::address_v6(b);
    }
    ep = pf::TcpEndpoint(addr, in.u16());
  }
  const std::uint16_t target_port = in.u16();
  std::vector<std::uint16_t> management(in.byte() % 4);
  for (auto& p : management) p = in.u16();
  std::vector<std::string> texts;
  std::string_view rest = in.rest();
  for (;;) {
    const std::size_t cut = rest.find('\0');
    texts.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const std::string host = texts.front();
  const std::vector<std::string> allowlist(texts.begin() + 1, texts.end());

  for (const auto& ep : resolved) {
    const ip::address canon = pf::canonicalize_ip(ep.address());
    check(pf::canonicalize_ip(canon) == canon);
    check(!canon.is_v6() || !pf_oracle::is_mapped(canon.to_v6().to_bytes()));
    check(pf::is_forbidden_tunnel_ip(ep.address()) == pf_oracle::denied(ep.address()));
    check(!pf::is_lan_subnet_ip(ep.address()) || pf_oracle::lan(canon));
  }

  // A loopback host is "localhost" or a loopback address, however it is dressed up.
  if (pf::is_loopback_host(host)) {
    boost::system::error_code ec;
    std::string bare(host);
    std::erase_if(bare, [](char c) { return c == '[' || c == ']' || c == ' ' || c == '\t'; });
    const ip::address parsed = ip::make_address(bare, ec);
    check(ec ? true : pf_oracle::loopback(parsed));
  }

  // Host names in allow-list rules are names: no address syntax, wildcard or white space.
  for (const auto& entry : allowlist) {
    auto rule = pf::parse_allowlist_entry(entry);
    if (!rule) continue;
    if (const auto* name = std::get_if<std::string>(&rule->target)) {
      check(!name->empty() && name->front() != '.' && name->find("..") == std::string::npos);
      check(name->find_first_of("*/:?[\\] \t\r\n") == std::string::npos);
    } else if (const auto* net = std::get_if<pf::IpNetwork>(&rule->target)) {
      check(net->prefix <= (net->network.is_v4() ? 32U : 128U));
    }
  }

  const auto r = pf::validate_resolved_tunnel_addrs(scope, allowlist, host, target_port, resolved,
                                                    management);
  if (!r) return 0;
  check(!r->empty());
  for (const auto& ep : *r) {
    const ip::address& a = ep.address();
    check(!pf_oracle::denied(a));
    check(!a.is_v6() || !pf_oracle::is_mapped(a.to_v6().to_bytes()));
    check(!(pf_oracle::loopback(a) &&
            std::find(management.begin(), management.end(), ep.port()) != management.end()));
    if (scope == protocol::TunnelTargetScope::LoopbackOnly) check(pf_oracle::loopback(a));
    if (scope == protocol::TunnelTargetScope::LanSubnet) check(pf_oracle::lan(a));
    check(std::any_of(resolved.begin(), resolved.end(), [&](const pf::TcpEndpoint& x) {
      return pf::canonicalize_ip(x.address()) == a && x.port() == ep.port();
    }));
  }
  return 0;
}

}  // namespace tarnwick::services::fuzz
