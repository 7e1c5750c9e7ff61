#pragma once
// Binding of the UDP socket that the shared QUIC/signaling/STUN socket is built on, and the one
// helper that reduces IPv4-mapped IPv6 addresses to IPv4: the dual-stack socket reports every IPv4
// peer as ::ffff:a.b.c.d, so every classification and comparison of peer addresses must go
// through unmap_v4 first.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace tarnwick::transport {

// a.b.c.d for ::ffff:a.b.c.d; any other address unchanged.
boost::asio::ip::address unmap_v4(const boost::asio::ip::address& addr);
// The same on a socket address: port kept, scope dropped with the mapped form.
boost::asio::ip::udp::endpoint unmap_v4(const boost::asio::ip::udp::endpoint& ep);
boost::asio::ip::tcp::endpoint unmap_v4(const boost::asio::ip::tcp::endpoint& ep);
// Equality after unmapping both sides.
bool same_socket_addr(const boost::asio::ip::udp::endpoint& a,
                      const boost::asio::ip::udp::endpoint& b);

// "192.0.2.1:28416" / "[2001:db8::1]:28416": how error texts and logs show socket addresses.
std::string format_socket_addr(const boost::asio::ip::udp::endpoint& ep);
std::string format_socket_addr(const boost::asio::ip::tcp::endpoint& ep);

// An owned, bound, non-blocking UDP socket not yet registered with any io_context.
class StdUdpSocket {
 public:
  StdUdpSocket() = default;
  StdUdpSocket(int fd, bool ipv6) : fd_(fd), ipv6_(ipv6) {}
  StdUdpSocket(StdUdpSocket&& o) noexcept : fd_(o.fd_), ipv6_(o.ipv6_) { o.fd_ = -1; }
  StdUdpSocket& operator=(StdUdpSocket&& o) noexcept;
  StdUdpSocket(const StdUdpSocket&) = delete;
  StdUdpSocket& operator=(const StdUdpSocket&) = delete;
  ~StdUdpSocket();

  bool valid() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  bool is_ipv6() const { return ipv6_; }
  // Gives up ownership of the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  base::Result<boost::asio::ip::udp::endpoint, std::error_code> local_endpoint() const;
  // Hands the descriptor to an Asio socket on `ex` (closed on failure).
  base::Result<boost::asio::ip::udp::socket, std::error_code> into_asio(
      const boost::asio::any_io_executor& ex) &&;

 private:
  int fd_ = -1;
  bool ipv6_ = false;
};

// [::]:port with IPv6-only off, 4 MiB buffers, non-blocking. "Address in use" and "permission
// denied" are returned as they are; any other failure falls back to 0.0.0.0:port once.
base::Result<StdUdpSocket, std::error_code> bind_dual_stack_udp_std(std::uint16_t port);
// Exactly `addr`, in its family, 4 MiB buffers, non-blocking.
base::Result<StdUdpSocket, std::error_code> bind_bound_ipv4_udp_std(
    const boost::asio::ip::udp::endpoint& addr);
// A second socket on the local address and port of the bound socket `shared_fd`, connected to
// `peer` (in the shared socket's form: ::ffff:a.b.c.d on a dual-stack socket), with the shared
// socket's buffers, non-blocking. The kernel prefers a connected socket for its peer's datagrams,
// so they queue here and not behind whatever else the shared port receives; datagrams from
// anyone else still go to the shared socket, and all of them go back to it once this one is
// closed. Both sockets must allow port reuse for that: `shared_fd` gets SO_REUSEPORT after it
// was bound, so a socket that binds the port without the option still finds it in use.
base::Result<StdUdpSocket, std::error_code> open_peer_udp_std(
    int shared_fd, const boost::asio::ip::udp::endpoint& peer);

namespace detail {
// Seam for tests: `make_socket` stands in for socket(2) (to simulate a host without IPv6).
using SocketFn = int (*)(int domain, int type, int protocol);
base::Result<StdUdpSocket, std::error_code> bind_dual_stack_udp_std(std::uint16_t port,
                                                                    SocketFn make_socket);
}  // namespace detail

}  // namespace tarnwick::transport
