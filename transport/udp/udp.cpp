#include "transport/udp/udp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "transport/udp/receive_limits.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using asio::ip::udp;

asio::ip::address unmap_v4(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

udp::endpoint unmap_v4(const udp::endpoint& ep) { return {unmap_v4(ep.address()), ep.port()}; }

asio::ip::tcp::endpoint unmap_v4(const asio::ip::tcp::endpoint& ep) {
  return {unmap_v4(ep.address()), ep.port()};
}

bool same_socket_addr(const udp::endpoint& a, const udp::endpoint& b) {
  return unmap_v4(a) == unmap_v4(b);
}

namespace {

std::string format_addr(const asio::ip::address& addr, std::uint16_t port) {
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), port);
  return fmt::format("{}:{}", addr.to_string(), port);
}

}  // namespace

std::string format_socket_addr(const udp::endpoint& ep) {
  return format_addr(ep.address(), ep.port());
}

std::string format_socket_addr(const asio::ip::tcp::endpoint& ep) {
  return format_addr(ep.address(), ep.port());
}

StdUdpSocket& StdUdpSocket::operator=(StdUdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    ipv6_ = o.ipv6_;
    o.fd_ = -1;
  }
  return *this;
}

StdUdpSocket::~StdUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<udp::endpoint, std::error_code> StdUdpSocket::local_endpoint() const {
  udp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd_, ep.data(), &len) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  ep.resize(len);
  return ep;
}

base::Result<udp::socket, std::error_code> StdUdpSocket::into_asio(
    const asio::any_io_executor& ex) && {
  udp::socket sock(ex);
  boost::system::error_code ec;
  const int fd = release();
  sock.assign(ipv6_ ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(static_cast<std::error_code>(ec));
  }
  return sock;
}

namespace {

constexpr int kBufferBytes = 4 * 1024 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

// Buffers are best effort: the kernel caps them at net.core.[rw]mem_max.
//
// Address reuse is deliberately not switched on: for UDP, Linux lets a second socket with
// SO_REUSEADDR bind the very same port and then splits the traffic between the two, so an
// occupied port would never be reported and two processes would share it silently. Without the
// option an occupied port gives "address in use" at once, and a released port can still be
// bound again immediately (UDP has no TIME_WAIT).
//
// Datagrams leave whole or not at all (RFC 9000 §14 asks for the DF bit): a QUIC probe larger than
// the path carries must be lost, not split into fragments that arrive and prove nothing, and the
// kernel must not shrink what QUIC sends after an ICMP report it cannot check. "Probe" sets DF and
// leaves sizing to QUIC; a datagram above the interface's own MTU fails to send. On an IPv6
// socket both options apply, the IPv4 one to its IPv4-mapped peers.
void tune(int fd) {
  size_udp_receive_buffer(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  const int v4_probe = IP_PMTUDISC_PROBE, v6_probe = IPV6_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4_probe, sizeof v4_probe);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6_probe, sizeof v6_probe);
}

long read_rmem_max() {
  long v = -1;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &v) != 1) v = -1;
    std::fclose(f);
  }
  return v;
}

}  // namespace

int size_udp_receive_buffer(int fd) {
  const int asked = kUdpReceiveBuffer;
  // The forced form ignores net.core.rmem_max but needs the privilege; the plain one is capped.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  // The kernel reports twice the size set (it counts its own overhead).
  static std::atomic<bool> told{false};
  if (got / 2 < asked && !told.exchange(true)) {
    base::log_event(
        "tarnwick_transport", spdlog::level::info,
        "UDP receive buffer smaller than asked; a flood overflows it sooner (raise "
        "net.core.rmem_max)",
        {{"asked_bytes", asked}, {"granted_bytes", got / 2}, {"rmem_max", read_rmem_max()}});
  }
  return got;
}

namespace {

std::error_code set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  return {};
}

base::Result<StdUdpSocket, std::error_code> try_dual_stack(std::uint16_t port,
                                                           detail::SocketFn make_socket) {
  const int fd = make_socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  StdUdpSocket sock(fd, true);
  const int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return std::unexpected(last_error());
  }
  tune(fd);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(last_error());
  }
  if (auto ec = set_nonblocking(fd)) return std::unexpected(ec);
  return sock;
}

}  // namespace

base::Result<StdUdpSocket, std::error_code> detail::bind_dual_stack_udp_std(std::uint16_t port,
                                                                            SocketFn make_socket) {
  auto r = try_dual_stack(port, make_socket);
  if (r) return r;
  const std::error_code ec = r.error();
  if (ec == std::errc::address_in_use || ec == std::errc::permission_denied) {
    return std::unexpected(ec);
  }
  return bind_bound_ipv4_udp_std(udp::endpoint(asio::ip::address_v4::any(), port));
}

base::Result<StdUdpSocket, std::error_code> bind_dual_stack_udp_std(std::uint16_t port) {
  return detail::bind_dual_stack_udp_std(port, &::socket);
}

base::Result<StdUdpSocket, std::error_code> bind_bound_ipv4_udp_std(const udp::endpoint& addr) {
  const bool v6 = addr.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  StdUdpSocket sock(fd, v6);
  tune(fd);
  if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
    return std::unexpected(last_error());
  }
  if (auto ec = set_nonblocking(fd)) return std::unexpected(ec);
  return sock;
}

base::Result<StdUdpSocket, std::error_code> open_peer_udp_std(int shared_fd,
                                                              const udp::endpoint& peer) {
  udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(shared_fd, local.data(), &len) != 0) return std::unexpected(last_error());
  local.resize(len);
  const bool v6 = local.address().is_v6();
  if (v6 != peer.address().is_v6()) {
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  }
  const int on = 1, off = 0;
  if (::setsockopt(shared_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return std::unexpected(last_error());
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  StdUdpSocket sock(fd, v6);
  if (v6) {
    int v6only = 0;
    socklen_t n = sizeof v6only;
    ::getsockopt(shared_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &n);
    if (!v6only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return std::unexpected(last_error());
  }
  tune(fd);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0 ||
      ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
    return std::unexpected(last_error());
  }
  if (auto ec = set_nonblocking(fd)) return std::unexpected(ec);
  return sock;
}

}  // namespace tarnwick::transport
