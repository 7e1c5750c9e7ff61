/*
 * Works out how this machine's UDP looks from outside and which paths out of it are usable. STUN
 * probes to the hub and to public servers run side by side, and the mapped addresses they bring
 * back are filtered, reduced to one observation per server and compared to give a NAT type, the
 * ports seen and a list of reflexive addresses. Apart from that it lists routable IPv6 addresses
 * from the system's interfaces, and opens a second endpoint pinned to a physical interface when
 * the route out leaves by another address. Such a bypass handle, passed to the classification,
 * takes over the public probes from the main one. Failures come back as empty results or empty
 * optionals, so a caller goes on with whatever was learned.
 */
#include "engine/connect/nat.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "engine/join.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::engine::net_optimize {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::address_v6;
using transport::MuxUdpHandle;
using transport::StunProbeResult;

namespace {

constexpr const char* kLog = "tarnwick_engine";
constexpr int kBypassSocketBuffer = 4 * 1024 * 1024;

bool is_loopback_or_virtual_v4(const address_v4& ip) {
  return ip.is_unspecified() || ip.to_bytes()[0] == 127 || p2p::is_unroutable_virtual_ipv4(ip);
}

std::string join_endpoints(const std::vector<UdpEndpoint>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += transport::format_socket_addr(list[i]);
  }
  return out + "]";
}

std::string join_ports(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<StunServerName> default_public_stun_servers() {
  return {{"stun.cloudflare.com", 3478}, {"stun.sipgate.net", 3478}};
}

// The port must be nonzero and the address specified in either mode. `allow_loopback` waives all
// the other checks, so virtual IPv4 ranges pass then as well, not just loopback.
bool is_valid_reflexive_candidate(const UdpEndpoint& addr, bool allow_loopback) {
  const IpAddress ip = addr.address();
  if (ip.is_unspecified() || addr.port() == 0) return false;
  if (allow_loopback) return true;
  if (ip.is_v6()) return !ip.is_loopback();
  return !is_loopback_or_virtual_v4(ip.to_v4());
}

void push_unique_reflexive(std::vector<UdpEndpoint>& list, const UdpEndpoint& addr,
                           bool allow_loopback) {
  if (!is_valid_reflexive_candidate(addr, allow_loopback)) return;
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
}

// Keyed by the server's IP without its port: two answers from one server are not two points of
// view. The first one recorded stays, so the order of calls decides which mapping is kept.
void record_distinct_server_obs(std::vector<StunObservation>& obs, const IpAddress& server_ip,
                                const UdpEndpoint& mapped) {
  if (std::any_of(obs.begin(), obs.end(),
                  [&](const auto& o) { return o.server_ip == server_ip; })) {
    return;
  }
  obs.push_back({server_ip, mapped});
}

// Compares what different servers saw of one socket. For one public address, ports 4000 and 4001
// give Symmetric with both ports, while 4000 twice gives FullCone with 4000. The observations
// should come from the same socket, since two sockets have different ports anyway and would look
// symmetric.
NatClassification classify_multi_stun_observations(const std::optional<UdpEndpoint>& local,
                                                   std::span<const StunObservation> obs) {
  using protocol::NatType;
  if (obs.empty()) return {};
  if (local) {
    const UdpEndpoint l = live::unmap_v4(*local);
    const IpAddress ip = l.address();
    // Only the first observation is held against the local address. An unspecified local address,
    // which classification_local_addr gives when none could be read, cannot count as open.
    if (!ip.is_unspecified() && !ip.is_loopback() && l == live::unmap_v4(obs.front().mapped)) {
      return {NatType::OpenInternet, {l.port()}};
    }
  }
  std::vector<UdpEndpoint> v4;
  for (const auto& o : obs) {
    if (o.mapped.address().is_v4()) v4.push_back(o.mapped);
  }
  // One IPv4 mapping leaves nothing to compare, so the cautious cone type is reported. The port is
  // that of the first observation, which may be an IPv6 one.
  if (v4.size() < 2) return {NatType::PortRestrictedCone, {obs.front().mapped.port()}};

  std::vector<std::uint16_t> varying;
  auto vary = [&varying](std::uint16_t p) {
    if (std::find(varying.begin(), varying.end(), p) == varying.end()) varying.push_back(p);
  };
  bool consistent = false;
  for (std::size_t i = 0; i < v4.size(); ++i) {
    for (std::size_t j = i + 1; j < v4.size(); ++j) {
      const auto a = v4[i].address().to_v4().to_bytes();
      const auto b = v4[j].address().to_v4().to_bytes();
      // Only pairs whose addresses agree in the first three bytes are compared; a pair further
      // apart says nothing about port mapping. Within such a pair differing ports count as
      // varying, but equal ports prove consistency only when the last byte agrees too.
      if (!std::equal(a.begin(), a.begin() + 3, b.begin())) continue;
      if (v4[i].port() != v4[j].port()) {
        vary(v4[i].port());
        vary(v4[j].port());
      } else if (a == b) {
        consistent = true;
      }
    }
  }
  // A single varying pair outweighs consistent ones: ports 4000, 4000 and 4001 on one address set
  // `consistent` and still end here, with 4000 and 4001 listed once each.
  if (!varying.empty()) return {NatType::Symmetric, std::move(varying)};
  if (consistent) return {NatType::FullCone, {v4.front().port()}};
  // Reached when no pair was conclusive, such as two mappings on unrelated addresses or the same
  // port on neighbouring ones.
  std::vector<std::uint16_t> ports;
  for (const auto& ep : v4) {
    if (std::find(ports.begin(), ports.end(), ep.port()) == ports.end()) ports.push_back(ep.port());
  }
  return {NatType::PortRestrictedCone, std::move(ports)};
}

// The first ordinary IPv4 address wins wherever it stands in the list; otherwise the first
// acceptable fallback does. From an IPv6, a virtual IPv4 and a public IPv4 address the public one
// is taken, and without it the IPv6 one. A virtual IPv4 address serves as fallback only without
// the bypass.
std::optional<UdpEndpoint> choose_public_stun_target(std::span<const UdpEndpoint> resolved,
                                                     bool bypass) {
  std::optional<UdpEndpoint> fallback;
  for (const auto& ep : resolved) {
    const IpAddress ip = ep.address();
    if (ip.is_v4()) {
      const address_v4 v4 = ip.to_v4();
      const bool zero_or_loopback = v4.is_unspecified() || v4.to_bytes()[0] == 127;
      if (!zero_or_loopback && !p2p::is_unroutable_virtual_ipv4(v4)) return ep;
      if (!fallback && !bypass && !zero_or_loopback) fallback = ep;
    } else if (!fallback && !ip.is_unspecified() && !ip.is_loopback()) {
      fallback = ep;
    }
  }
  return fallback;
}

// Resolving and probing have separate limits, so one server can take up to the sum of the two. A
// timeout, a failed lookup, a list with no usable address and a failed probe all end as nullopt.
base::Task<std::optional<StunProbeResult>> probe_named_domestic_stun(
    std::string host, std::uint16_t port, MuxUdpHandle handle, bool bypass, NatProbeConfig config) {
  auto resolved = co_await base::with_timeout(config.resolve(std::move(host), port),
                                              config.public_resolve_timeout);
  if (!resolved || !*resolved) co_return std::nullopt;
  const auto target = choose_public_stun_target(**resolved, bypass);
  if (!target) co_return std::nullopt;
  auto r = co_await handle.probe_stun(*target, config.public_stun_timeout);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

namespace {

// Takes an optional handle so that the bypass probe can be awaited like the others even when there
// is no bypass; it then finishes at once with nothing.
base::Task<std::optional<StunProbeResult>> hub_probe(std::optional<MuxUdpHandle> handle,
                                                     UdpEndpoint server,
                                                     std::chrono::nanoseconds timeout) {
  if (!handle) co_return std::nullopt;
  auto r = co_await handle->probe_stun(server, timeout);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

base::Task<std::vector<StunProbeResult>> public_probes(MuxUdpHandle handle, bool bypass,
                                                       bool allowed, NatProbeConfig config) {
  std::vector<StunProbeResult> out;
  if (!allowed || config.public_servers.empty()) co_return out;
  std::vector<base::Task<std::optional<StunProbeResult>>> tasks;
  for (const auto& s : config.public_servers) {
    // Host, handle and config go in by value, so each task owns what it uses while it is
    // suspended.
    tasks.push_back(probe_named_domestic_stun(s.host, s.port, handle, bypass, config));
  }
  auto joined = co_await detail::join_all(std::move(tasks));
  for (auto& r : joined.results) {
    if (r) out.push_back(std::move(*r));
  }
  co_return out;
}

}  // namespace

UdpEndpoint classification_local_addr(const std::optional<UdpEndpoint>& read,
                                      std::uint16_t bound_port) {
  return read ? *read : UdpEndpoint(address_v4::any(), bound_port);
}

base::Task<NatProbeOutcome> probe_domestic_stun_and_classify(
    MuxUdpHandle main, std::optional<MuxUdpHandle> bypass, UdpEndpoint hub_stun,
    std::chrono::nanoseconds timeout, bool allow_external_stun, NatProbeConfig config) {
  using namespace asio::experimental::awaitable_operators;
  // The socket whose NAT behaviour is classified: the bypass when there is one, else the main
  // socket. The public probes and the local address below must both come from it.
  const MuxUdpHandle outward = bypass ? *bypass : main;
  auto [main_hub, bypass_hub, publics] =
      co_await (hub_probe(main, hub_stun, timeout) && hub_probe(bypass, hub_stun, timeout) &&
                public_probes(outward, bypass.has_value(), allow_external_stun, config));

  // A hub on loopback sees loopback mappings, which are then legitimate for the hub's own answers.
  // Observations from public servers are still held to the strict check.
  const bool allow_loopback = hub_stun.address().is_loopback();
  std::vector<StunObservation> obs;
  for (const auto& r : publics) {
    if (is_valid_reflexive_candidate(r.mapped_addr, false)) {
      record_distinct_server_obs(obs, r.server_addr.address(), r.mapped_addr);
    }
  }
  // The hub's answer joins the public ones only if it came through the same socket. Mixing in the
  // main socket's mapping beside the bypass's would show two ports and pass for a symmetric NAT.
  // It is added after the public answers, so a valid one of those is the observation compared with
  // the local address.
  const auto& hub_answer = bypass ? bypass_hub : main_hub;
  if (hub_answer && is_valid_reflexive_candidate(hub_answer->mapped_addr, allow_loopback)) {
    record_distinct_server_obs(obs, hub_stun.address(), hub_answer->mapped_addr);
  }
  // Matters only with a bypass that brought no valid observation. The main socket's answer then
  // stands alone, so there is no port of another socket to clash with it.
  if (obs.empty() && main_hub &&
      is_valid_reflexive_candidate(main_hub->mapped_addr, allow_loopback)) {
    record_distinct_server_obs(obs, hub_stun.address(), main_hub->mapped_addr);
  }

  auto local = outward.local_addr();
  const UdpEndpoint local_addr = classification_local_addr(
      local ? std::optional<UdpEndpoint>(*local) : std::nullopt, config.bound_port);
  NatClassification nat = classify_multi_stun_observations(local_addr, obs);

  NatProbeOutcome out;
  // Unlike the classification, this list gathers the mappings of both sockets. The order sets the
  // preference: public answers, then the bypass, then the main socket, and the first entry becomes
  // `first_reflexive`.
  for (const auto& r : publics)
    push_unique_reflexive(out.reflexive_addrs, r.mapped_addr, allow_loopback);
  if (bypass_hub)
    push_unique_reflexive(out.reflexive_addrs, bypass_hub->mapped_addr, allow_loopback);
  if (main_hub) push_unique_reflexive(out.reflexive_addrs, main_hub->mapped_addr, allow_loopback);
  out.nat_type = nat.nat_type;
  out.observed_ports = std::move(nat.observed_ports);
  if (!out.reflexive_addrs.empty()) out.first_reflexive = out.reflexive_addrs.front();

  base::log_event(kLog, spdlog::level::debug, "completed multi-STUN NAT classification",
                  {{"reflexive_addrs", join_endpoints(out.reflexive_addrs)},
                   {"nat_type", protocol::wire_text(out.nat_type)},
                   {"observed_ports", join_ports(out.observed_ports)},
                   {"allow_external_stun", allow_external_stun}});
  co_return out;
}

// --- routable IPv6 addresses

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Lower ranks come first in select_global_ipv6. "en0" gives 0, "enp3s0" and "wlan0" give 1, "usb0"
// gives 2.
int interface_rank(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "en0") return 0;
  for (std::string_view p : {"en", "eth", "wl"}) {
    if (n.starts_with(p)) return 1;
  }
  return 2;
}

// The loopback names must match whole, the rest by prefix, so "tun0" and "wg1" are both excluded.
// A short prefix added here drops every interface whose name starts with it.
bool is_excluded_interface(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "lo" || n == "lo0") return true;
  for (std::string_view p : {"utun", "tun", "tap", "ppp", "awdl", "llw", "anpi", "bridge", "docker",
                             "veth", "virbr", "vmnet", "tailscale", "wg"}) {
    if (n.starts_with(p)) return true;
  }
  return false;
}

std::vector<address_v6> select_global_ipv6(std::span<const InterfaceAddr> addrs) {
  constexpr unsigned kMask = IFF_UP | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_RUNNING;
  std::vector<std::pair<int, address_v6>> kept;
  for (const auto& a : addrs) {
    // The interface must be up and running, and neither loopback nor point-to-point; the
    // comparison checks all four flags at once.
    if ((a.flags & kMask) != (IFF_UP | IFF_RUNNING)) continue;
    if (is_excluded_interface(a.name) || a.addr.scope_id() != 0) continue;
    if (!is_routable_global_ipv6(a.addr)) continue;
    // An address seen twice keeps the rank of the interface it was first met on.
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == a.addr; })) {
      continue;
    }
    kept.emplace_back(interface_rank(a.name), a.addr);
  }
  // The stable sort keeps the system's order within a rank: addresses on eth0, en0 and wlan0 come
  // out as en0, eth0, wlan0.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<address_v6> out;
  for (auto& k : kept) out.push_back(k.second);
  return out;
}

std::vector<address_v6> enumerate_global_ipv6_addrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddr> addrs;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs leaves the address null for an interface that has none, so that is tested before
    // the family is read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    sockaddr_in6 sin6;
    std::memcpy(&sin6, ifa->ifa_addr, sizeof(sin6));
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    addrs.push_back({ifa->ifa_name ? ifa->ifa_name : "", ifa->ifa_flags,
                     address_v6(bytes, sin6.sin6_scope_id)});
  }
  ::freeifaddrs(list);
  return select_global_ipv6(addrs);
}

// --- physical-interface bypass

namespace {

using Fd = base::UniqueFd;

// The address bytes are already in network order and are copied as they are; only the port needs
// htons.
sockaddr_in to_sockaddr(const address_v4& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const auto b = ip.to_bytes();
  std::memcpy(&sa.sin_addr, b.data(), b.size());
  return sa;
}

// Port 0 lets the kernel pick a free port, which local_v4 reads back afterwards. An invalid Fd
// means that the socket or the bind failed.
Fd bound_udp4(const address_v4& ip) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const sockaddr_in sa = to_sockaddr(ip, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return Fd(-1);
  return fd;
}

std::optional<sockaddr_in> local_v4(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family != AF_INET) return std::nullopt;
  sockaddr_in sa;
  std::memcpy(&sa, &ss, sizeof(sa));
  return sa;
}

address_v4 address_of(const sockaddr_in& sa) {
  address_v4::bytes_type b;
  std::memcpy(b.data(), &sa.sin_addr, b.size());
  return address_v4(b);
}

// The socket bound to the interface itself; nothing when that is refused. Binding to the
// interface's address instead would not force the exit interface: a VPN's routes would still
// carry the traffic.
Fd bind_bypass_socket(const LanInterface& lan) {
  // Needs `if_index` to be set, which try_bind_physical_nic_bypass checks when it chooses the
  // interface. errno is saved right after the failing call, before another call can change it.
  Fd fd = bound_udp4(address_v4::any());
  if (!fd.valid()) return fd;
  char name[IF_NAMESIZE] = {};
  int err = 0;
  if (!::if_indextoname(*lan.if_index, name)) {
    err = errno;
  } else if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name,
                          static_cast<socklen_t>(std::strlen(name))) != 0) {
    err = errno;
  }
  if (err == 0) return fd;
  base::log_event(kLog, spdlog::level::warn,
                  "SO_BINDTODEVICE failed for Linux physical LAN bypass socket",
                  {{"iface_idx", *lan.if_index}, {"err", std::string(std::strerror(err))}});
  return Fd(-1);
}

}  // namespace

// Connecting a UDP socket sends nothing; it only makes the kernel choose a route and with it a
// source address, which is read back here. The result tells which local address traffic to
// `target` would leave from.
std::optional<address_v4> route_probe_local_addr(const UdpEndpoint& target) {
  if (!target.address().is_v4()) return std::nullopt;
  Fd fd = bound_udp4(address_v4::any());
  if (!fd.valid()) return std::nullopt;
  const sockaddr_in to = to_sockaddr(target.address().to_v4(), target.port());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    return std::nullopt;
  }
  auto local = local_v4(fd.get());
  if (!local) return std::nullopt;
  return address_of(*local);
}

// Opens the bypass only when it would change something: there must be a private LAN address with
// an interface index, and the route probe must report some other address as the source. If the
// probe is unset or finds nothing, there is no bypass.
std::optional<NicBypass> try_bind_physical_nic_bypass(
    std::shared_ptr<const crypto::IdentityKeypair> identity, std::span<const LanInterface> lan,
    const asio::any_io_executor& ex, BypassOptions options) {
  const auto chosen = std::find_if(lan.begin(), lan.end(), [](const LanInterface& l) {
    return l.if_index && p2p::is_rfc1918_lan(UdpEndpoint(l.addr, 0)) &&
           !p2p::is_unroutable_virtual_ipv4(l.addr);
  });
  if (chosen == lan.end()) return std::nullopt;
  const auto route_local = options.route_probe ? options.route_probe() : std::nullopt;
  if (!route_local || *route_local == chosen->addr) return std::nullopt;

  Fd fd = bind_bypass_socket(*chosen);
  if (!fd.valid()) return std::nullopt;
  // The buffer sizes are a wish: the kernel may cap them, and the socket works with smaller ones,
  // so the results are ignored.
  const int size = kBypassSocketBuffer;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // The existing flags are read first so that adding O_NONBLOCK keeps them.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return std::nullopt;
  const auto local = local_v4(fd.get());
  if (!local) return std::nullopt;
  // The socket is bound to the wildcard address, so only its port is taken from getsockname; the
  // address is the chosen interface's.
  const UdpEndpoint lan_addr(chosen->addr, ntohs(local->sin_port));

  // `release` gives the descriptor away, so the steps that rely on `fd` closing it on an early
  // return must stay above this call.
  auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
      transport::StdUdpSocket(fd.release(), false), std::move(identity),
      transport::KeloBeamConfig{}, ex);
  if (!bound) return std::nullopt;
  base::log_event(
      kLog, spdlog::level::info,
      "enabled Linux physical-NIC TUN-bypass endpoint (SO_BINDTODEVICE)",
      {{"lan_addr", transport::format_socket_addr(lan_addr)}, {"iface_idx", *chosen->if_index}});
  return NicBypass{std::move(bound->first), std::move(bound->second), lan_addr};
}

}  // namespace tarnwick::engine::net_optimize
