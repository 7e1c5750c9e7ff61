// What engine start calls: the identity file, the secret vault, the endpoint with its port
// fall-back, the physical LAN interfaces and LAN discovery.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/atomic_file.hpp"
#include "engine/connect/nat.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/service.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine::live {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// Prepares what the engine needs at start: a lasting identity key, a vault, a bound QUIC endpoint,
// a ranked list of LAN addresses and LAN discovery. The identity comes first, since binding an
// endpoint takes it as input. Addresses flow from the system's interface list through a filter and
// a ranking into a sorted list, with route and host name probes as the substitute when no
// interface qualifies. Identity and main endpoint failures are returned as errors, while the LAN
// bypass and discovery return an empty optional so that a caller can go on without them.
std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// 0.0.0.0, 127/8, 169.254/16, 198.18/15, 224/4 and the broadcast address: never a LAN address
// a peer could reach.
bool is_unroutable_virtual_ipv4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  // b[0] is the first octet. The mask 0xfe drops the lowest bit, so 198.18 and 198.19 both match
  // while 198.20 does not. The mask 0xf0 maps 224 to 239 onto 224; from 240 upwards only the exact
  // broadcast address is caught.
  return a.is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 198 && (b[1] & 0xfe) == 18) || (b[0] & 0xf0) == 224 ||
         a == ip::address_v4::broadcast();
}

bool is_private_ipv4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The middle test covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

using base::ascii_lower;

// An address with its preference, where a lower rank is better. The rank serves only the ordering
// and is dropped by sorted().
struct Ranked {
  LanIpv4 entry;
  int rank = 0;
};

// The first entry for an address wins: a repeat changes neither its rank nor its interface index,
// even if the later rank is better. Callers therefore have to add their preferred sources first.
void add_unique(std::vector<Ranked>& list, const ip::address_v4& addr, int rank,
                std::optional<std::uint32_t> if_index) {
  const bool seen =
      std::any_of(list.begin(), list.end(), [&](const Ranked& r) { return r.entry.addr == addr; });
  if (!seen) list.push_back({{addr, if_index}, rank});
}

std::vector<LanIpv4> sorted(std::vector<Ranked> list) {
  // Stability matters: addresses of equal rank keep the order in which they were found, so the
  // front entry does not change between calls with the same input.
  std::stable_sort(list.begin(), list.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<LanIpv4> out;
  out.reserve(list.size());
  for (auto& r : list) out.push_back(r.entry);
  return out;
}

std::vector<Ranked> rank_interfaces(const std::vector<InterfaceAddr>& interfaces) {
  std::vector<Ranked> out;
  for (const auto& itf : interfaces) {
    if (!itf.up_and_running || itf.loopback || itf.point_to_point) continue;
    const std::string name = ascii_lower(itf.name);
    // "lo" and "lo0" are compared whole, so other names that begin with "lo" are kept. "utun"
    // needs its own entry because the prefix "tun" does not match "utun0".
    if (name == "lo" || name == "lo0" ||
        starts_with_any(name, {"utun", "tun", "tap", "ppp", "awdl", "llw", "anpi", "bridge",
                               "docker", "veth", "virbr", "vmnet", "tailscale", "wg"})) {
      continue;
    }
    if (is_unroutable_virtual_ipv4(itf.addr)) continue;
    // These prefixes also cover names such as enp3s0 and wlp2s0.
    const bool wired_or_wifi = starts_with_any(name, {"en", "eth", "wl"});
    int rank = 0;
    if (is_private_ipv4(itf.addr)) {
      rank = name == "en0" ? 0 : wired_or_wifi ? 1 : 2;
    } else {
      rank = wired_or_wifi ? 3 : 4;
    }
    add_unique(out, itf.addr, rank,
               itf.if_index == 0 ? std::nullopt : std::optional<std::uint32_t>(itf.if_index));
  }
  return out;
}

std::vector<InterfaceAddr> list_interfaces() {
  std::vector<InterfaceAddr> out;
  ifaddrs* head = nullptr;
  // A failure looks the same as having no interfaces, which sends enumerate_physical_lan_ipv4s to
  // its probes.
  if (::getifaddrs(&head) != 0) return out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // Entries may come without an address, so the null test has to precede the family test. An
    // interface is listed once per address, so one with two IPv4 addresses yields two results.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    InterfaceAddr itf;
    itf.name = it->ifa_name;
    // The socket structure holds network byte order, while this address_v4 constructor expects
    // host order.
    itf.addr = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    itf.up_and_running = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    itf.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    itf.point_to_point = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    // Gives 0 if the name no longer resolves; rank_interfaces turns that into an absent index.
    itf.if_index = ::if_nametoindex(it->ifa_name);
    out.push_back(std::move(itf));
  }
  ::freeifaddrs(head);
  return out;
}

// The source address the routing table would pick for `target`; nothing is sent.
std::optional<ip::address_v4> route_source_for(const char* host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::optional<ip::address_v4> out;
  // Connecting a datagram socket only fixes its peer and makes the kernel choose a local address,
  // which getsockname then reads. Without a route the connect fails and the result stays empty.
  if (::inet_pton(AF_INET, host, &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      out = ip::address_v4(ntohl(local.sin_addr.s_addr));
    }
  }
  ::close(fd);
  return out;
}

void add_route_probes(std::vector<Ranked>& list) {
  static constexpr struct {
    const char* host;
    std::uint16_t port;
    int base_rank;
  } kTargets[] = {{"10.255.255.255", 9, 0},
                  {"192.168.255.255", 9, 0},
                  {"172.16.255.255", 9, 1},
                  {"223.5.5.5", 53, 1},
                  {"8.8.8.8", 80, 2}};
  for (const auto& t : kTargets) {
    auto addr = route_source_for(t.host, t.port);
    if (!addr || is_unroutable_virtual_ipv4(*addr)) continue;
    // A source address that is not private is moved back by 3, behind all private ones: found
    // through the last target it ranks 5. The probe does not learn which interface was used, so no
    // index is stored.
    add_unique(list, *addr, is_private_ipv4(*addr) ? t.base_rank : t.base_rank + 3, std::nullopt);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string host = service::detect_hostname();
  // If the host name does not resolve, the addresses found by the route probes still stand.
  if (::getaddrinfo(host.c_str(), "0", &hints, &res) != 0) return;
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    const ip::address_v4 addr(ntohl(sin->sin_addr.s_addr));
    if (is_unroutable_virtual_ipv4(addr)) continue;
    add_unique(list, addr, is_private_ipv4(addr) ? 2 : 5, std::nullopt);
  }
  ::freeaddrinfo(res);
}

}  // namespace

// Returns an empty optional only when the file does not exist. Every other failure is an error,
// because load_or_create_identity answers "empty" by generating a key, and doing so over an
// existing file would change the device's identity.
DaemonResult<std::optional<crypto::IdentityKeypair>> read_stored_identity(
    const fs::path& data_dir) {
  const fs::path path = data_dir / kIdentityFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(DaemonError::ipc(
        fmt::format("无法读取现有设备身份密钥文件 {}（已拒绝自动覆盖以保护设备 ID）: {}",
                    path.string(), errno_code(errno).message())));
  }
  base::Secret contents;
  base::Bytes buf;
  std::uint8_t chunk[4096];
  int read_err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is retried and not taken as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since the close below may overwrite errno.
      read_err = errno;
      break;
    }
    if (n == 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    // A key document is tiny; anything this large is not one.
    if (buf.size() > (1u << 20)) break;
  }
  ::close(fd);
  contents = base::Secret::adopt(std::move(buf));
  // The stack buffer still holds key bytes after they were copied out. It is wiped before the
  // error checks, so a read that failed halfway is covered too.
  base::secure_wipe(chunk, sizeof chunk);
  if (read_err != 0) {
    return std::unexpected(DaemonError::ipc(
        fmt::format("无法读取现有设备身份密钥文件 {}（已拒绝自动覆盖以保护设备 ID）: {}",
                    path.string(), errno_code(read_err).message())));
  }
  auto kp = crypto::IdentityKeypair::from_pkcs8(contents.view());
  if (!kp) {
    return std::unexpected(DaemonError::ipc(
        fmt::format("无法解析现有设备身份密钥文件 {}（已拒绝自动覆盖以保护设备 ID）: {}",
                    path.string(), kp.error().message())));
  }
  return std::optional<crypto::IdentityKeypair>(std::move(*kp));
}

DaemonResult<crypto::IdentityKeypair> load_or_create_identity(const fs::path& data_dir,
                                                              bool in_memory) {
  // Each in-memory call makes a fresh key and touches no file, so the identity lasts no longer
  // than its holder.
  if (in_memory) {
    auto kp = crypto::IdentityKeypair::generate();
    if (!kp) return std::unexpected(DaemonError(kp.error()));
    return std::move(*kp);
  }
  // An unreadable or damaged key file makes the function return here, before anything is generated
  // or written.
  TW_TRY_ASSIGN(auto stored, read_stored_identity(data_dir));
  if (stored) return std::move(*stored);
  const fs::path path = data_dir / kIdentityFile;
  std::error_code ec;
  // A directory that already exists is not an error for this call.
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DaemonError::io(ec, data_dir.string()));
  auto kp = crypto::IdentityKeypair::generate();
  if (!kp) return std::unexpected(DaemonError(kp.error()));
  const auto der = kp->pkcs8_der();
  // The key is stored before it is returned, so a failed write means no identity at all and not
  // one that would be lost at the next start.
  if (auto wec = write_private_file_atomically(
          data_dir, kIdentityFile,
          std::string_view(reinterpret_cast<const char*>(der.data()), der.size()))) {
    return std::unexpected(DaemonError::io(wec, path.string()));
  }
  return std::move(*kp);
}

std::shared_ptr<storage::SecretVault> create_engine_vault(const fs::path& data_dir,
                                                          bool in_memory) {
  if (in_memory) return std::make_shared<storage::MemoryTestVault>(false);
  return std::make_shared<storage::UnixFileVault>(data_dir / kVaultDir);
}

// A request for 5000 gives 5000, 5001 to 5010, then 0, which lets the system choose. The sum is
// made in 32 bits and capped, so it cannot wrap to low ports: 65530 gives 65531 to 65535 and then
// repeats 65535 before the final 0.
std::vector<std::uint16_t> candidate_ports(std::uint16_t requested) {
  if (requested == 0) return {0};
  std::vector<std::uint16_t> out{requested};
  for (std::uint32_t i = 1; i <= 10; ++i) {
    out.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(requested + i, 65535)));
  }
  out.push_back(0);
  return out;
}

DaemonResult<BoundEngineEndpoint> bind_quic_mux_with_fallback(
    std::shared_ptr<const crypto::IdentityKeypair> identity, std::uint16_t requested_port,
    const boost::asio::any_io_executor& executor) {
  std::string last_error;
  // The first candidate that gets through all three steps wins. last_error is overwritten on each
  // failure, so the final message describes the last attempt; a failure to open the requested port
  // is logged separately below.
  for (const std::uint16_t port : candidate_ports(requested_port)) {
    auto sock = transport::bind_dual_stack_udp_std(port);
    if (!sock) {
      // The port is named: "address in use" alone does not tell a person which one to free.
      last_error = fmt::format("UDP [::]:{}: {}", port, sock.error().message());
      if (port == requested_port) {
        base::logger(std::string(kEngineLogger))
            ->warn("QUIC listener: {}; trying the next ports", last_error);
      }
      continue;
    }
    // The socket is moved in and each round opens its own, but the identity is passed as a shared
    // copy because later rounds may need it.
    auto bound = transport::KeloBeamEndpoint::bind_dual_mux_on_std_socket(
        std::move(*sock), identity, transport::KeloBeamConfig{}, executor);
    if (!bound) {
      last_error = bound.error().message();
      continue;
    }
    // The port is read back from the endpoint because for candidate 0 the real number is known
    // only after binding.
    auto local = bound->first.local_addr();
    if (!local) {
      last_error = local.error().message();
      // An endpoint that cannot tell its own port is closed before the next candidate is tried.
      bound->first.close({});
      continue;
    }
    return BoundEngineEndpoint{{std::move(bound->first), std::move(bound->second)}, local->port()};
  }
  return std::unexpected(
      DaemonError::ipc(fmt::format("无法绑定 QUIC 双栈复用端口: {}", last_error)));
}

// Works only on the list it is given and adds no probes, so it returns an empty list when no
// interface qualifies.
std::vector<LanIpv4> rank_physical_lan_ipv4s(const std::vector<InterfaceAddr>& interfaces) {
  return sorted(rank_interfaces(interfaces));
}

std::vector<LanIpv4> enumerate_physical_lan_ipv4s() {
  auto ranked = rank_interfaces(list_interfaces());
  // The probes see addresses but no interface names, so they could bring back a tunnel that the
  // name filter removed. They run only when the ranking leaves nothing.
  if (ranked.empty()) add_route_probes(ranked);
  return sorted(std::move(ranked));
}

std::string detect_local_lan_ipv4() {
  const auto list = enumerate_physical_lan_ipv4s();
  // The loopback fallback keeps the result a valid address, though other machines cannot reach
  // this one through it.
  return list.empty() ? std::string("127.0.0.1") : list.front().addr.to_string();
}

std::optional<EngineEndpoint> try_bind_lan_bypass_transport(
    const std::shared_ptr<const crypto::IdentityKeypair>& identity,
    const boost::asio::any_io_executor& executor) {
  std::vector<net_optimize::LanInterface> lan;
  // The list keeps its order, best rank first, and an address found by a probe arrives without an
  // interface index.
  for (const auto& itf : enumerate_physical_lan_ipv4s()) lan.push_back({itf.addr, itf.if_index});
  auto bypass = net_optimize::try_bind_physical_nic_bypass(identity, lan, executor);
  if (!bypass) return std::nullopt;
  return EngineEndpoint{std::move(bypass->endpoint), std::move(bypass->handle)};
}

std::optional<LanDiscoveryPair> start_lan_discovery_pair(
    const protocol::DeviceId& device_id, const std::string& hostname, std::uint16_t port,
    const std::string& fingerprint, const LiveEngineEnv& env,
    const boost::asio::any_io_executor& executor) {
  // port is the number announced to peers, while env.lan_discovery_port is where the multicast
  // exchange itself takes place.
  auto service = services::LanDiscoveryService::with_multicast(
      services::LanPeerAnnouncement::create(device_id.as_str(), hostname, port, fingerprint),
      env.lan_discovery_group, env.lan_discovery_port);
  auto handle = service.start(executor);
  // A multicast port that cannot be bound is logged as a warning and yields no pair; it is not
  // passed on as an error.
  if (!handle) {
    base::logger(std::string(kEngineLogger))
        ->warn("LAN discovery could not bind multicast port {}: {}", env.lan_discovery_port,
               handle.error().message());
    return std::nullopt;
  }
  return LanDiscoveryPair{std::move(service), std::move(*handle)};
}

}  // namespace tarnwick::engine::live
