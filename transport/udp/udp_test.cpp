/*
 * Checks address unmapping, address formatting and the UDP binding functions against real kernel
 * sockets, mostly over loopback. Most binding tests ask for port 0 and read the chosen port back
 * through local_endpoint, so they need no fixed free port. Each socket is closed by its owner at
 * scope end, and several tests depend on when that happens, since an open socket keeps its port
 * occupied. The peer socket test goes furthest: it sends real datagrams and follows which of two
 * sockets on one port receives them, before and after one closes.
 */
#include "transport/udp/udp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "transport/udp/receive_limits.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;

TEST(UnmapV4, OnlyTheMappedFormBecomesIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"}, {"::ffff:127.0.0.1", "127.0.0.1"}, {"::1", "::1"},
      {"::10.1.2.3", "::a01:203"},  // IPv4-compatible: kept
      {"192.0.2.7", "192.0.2.7"},      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unmap_v4(make_address(c.in)), make_address(c.out)) << c.in;
  }
  const udp::endpoint mapped(make_address("::ffff:192.0.2.1"), 28416);
  const udp::endpoint plain(make_address("192.0.2.1"), 28416);
  EXPECT_EQ(unmap_v4(mapped), plain);
  EXPECT_TRUE(same_socket_addr(mapped, plain));
  EXPECT_FALSE(same_socket_addr(mapped, udp::endpoint(make_address("192.0.2.1"), 28417)));
  EXPECT_FALSE(mapped == plain);  // why the helper exists
}

TEST(FormatSocketAddr, BracketsIpv6) {
  EXPECT_EQ(format_socket_addr(udp::endpoint(make_address("192.0.2.1"), 28416)), "192.0.2.1:28416");
  EXPECT_EQ(format_socket_addr(udp::endpoint(make_address("2001:db8::1"), 3478)),
            "[2001:db8::1]:3478");
  // Formatting does not unmap: a mapped address is still IPv6, so it keeps its prefix and gets
  // brackets. A caller wanting the plain IPv4 text has to call unmap_v4 first.
  EXPECT_EQ(format_socket_addr(asio::ip::tcp::endpoint(make_address("::ffff:10.0.0.1"), 1)),
            "[::ffff:10.0.0.1]:1");
}

bool is_nonblocking(int fd) { return (::fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0; }

TEST(BindDualStack, PortZeroGivesANonBlockingDualStackSocket) {
  auto sock = bind_dual_stack_udp_std(0);
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  EXPECT_TRUE(sock->is_ipv6());
  EXPECT_TRUE(is_nonblocking(sock->native_handle()));
  auto local = sock->local_endpoint();
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->address().is_v6());
  EXPECT_TRUE(local->address().is_unspecified());
  // The kernel picks the port during bind, and getsockname reports that choice and not the 0 that
  // was asked for.
  EXPECT_NE(local->port(), 0);
  // Starts at the opposite of the expected value, so the check below passes only if getsockopt
  // really wrote 0.
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(::getsockopt(sock->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  int rcvbuf = 0;
  len = sizeof rcvbuf;
  ASSERT_EQ(::getsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  EXPECT_GT(rcvbuf, 212992);  // above Linux's default; the kernel caps at rmem_max
  // All that was asked for, or (without the privilege to pass it) all the cap allows; the kernel
  // reports twice the size set.
  long rmem_max = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &rmem_max) != 1) rmem_max = 0;
    std::fclose(f);
  }
  const long forced = 2L * kUdpReceiveBuffer;
  // With rmem_max at 212992 and no privilege, the floor is 425984, twice the cap. If the proc file
  // can't be read, rmem_max stays 0 and this check holds trivially, leaving the fixed bound above
  // as the effective one.
  EXPECT_GE(rcvbuf, std::min(forced, 2 * rmem_max)) << "rmem_max " << rmem_max;
}

TEST(BindDualStack, OccupiedPortIsAddressInUseWithoutIpv4Attempt) {
  auto first = bind_dual_stack_udp_std(0);
  ASSERT_TRUE(first.has_value());
  const auto port = first->local_endpoint()->port();
  // `first` is still open here and holds the port. Address in use is one of the two errors
  // returned without trying the fallback.
  auto second = bind_dual_stack_udp_std(port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST(BindDualStack, OccupiedIpv4PortIsAlsoAddressInUse) {
  auto v4 = bind_bound_ipv4_udp_std(udp::endpoint(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(v4.has_value());
  // With IPv6-only off, binding [::] claims the port for IPv4 as well, so it collides with the
  // socket on 0.0.0.0.
  auto dual = bind_dual_stack_udp_std(v4->local_endpoint()->port());
  ASSERT_FALSE(dual.has_value());
  EXPECT_EQ(dual.error(), std::errc::address_in_use);
}

int no_ipv6_socket(int domain, int type, int protocol) {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return ::socket(domain, type, protocol);
}

TEST(BindDualStack, WithoutIpv6FallsBackToIpv4OnTheSamePort) {
  std::uint16_t port = 0;
  {
    // The inner scope closes this socket before the next bind; left open, it would hold the port
    // for IPv4 too and the fallback would fail.
    auto probe = bind_dual_stack_udp_std(0);
    ASSERT_TRUE(probe.has_value());
    port = probe->local_endpoint()->port();
  }  // released: UDP ports can be bound again at once
  auto sock = detail::bind_dual_stack_udp_std(port, &no_ipv6_socket);
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  EXPECT_FALSE(sock->is_ipv6());
  EXPECT_TRUE(is_nonblocking(sock->native_handle()));
  EXPECT_EQ(*sock->local_endpoint(), udp::endpoint(asio::ip::address_v4::any(), port));

  auto any_port = detail::bind_dual_stack_udp_std(0, &no_ipv6_socket);
  ASSERT_TRUE(any_port.has_value());
  EXPECT_NE(any_port->local_endpoint()->port(), 0);
}

TEST(BindBound, BindsExactlyTheAddress) {
  auto sock = bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(sock.has_value());
  EXPECT_FALSE(sock->is_ipv6());
  EXPECT_TRUE(is_nonblocking(sock->native_handle()));
  EXPECT_EQ(sock->local_endpoint()->address(), make_address("127.0.0.1"));
  auto bad = bind_bound_ipv4_udp_std(udp::endpoint(make_address("192.0.2.1"), 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::address_not_available);
}

TEST(BindDualStack, Ipv4PeerAppearsMappedAndUnmapsToItself) {
  auto sock = bind_dual_stack_udp_std(0);
  ASSERT_TRUE(sock.has_value());
  const auto port = sock->local_endpoint()->port();

  auto peer = bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(peer.has_value());
  const udp::endpoint peer_addr = *peer->local_endpoint();
  const udp::endpoint to(make_address("127.0.0.1"), port);
  ASSERT_EQ(::sendto(peer->native_handle(), "hi", 2, 0, to.data(), to.size()), 2);

  // The socket is non-blocking, so reading at once could fail with nothing queued yet; poll waits
  // up to two seconds for the datagram.
  pollfd pfd{sock->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  udp::endpoint from;
  socklen_t len = static_cast<socklen_t>(from.capacity());
  char buf[8];
  ASSERT_EQ(::recvfrom(sock->native_handle(), buf, sizeof buf, 0, from.data(), &len), 2);
  // recvfrom wrote the raw address into the endpoint's storage, and resize records how many bytes
  // of it are in use.
  from.resize(len);
  EXPECT_TRUE(from.address().is_v6());
  EXPECT_TRUE(from.address().to_v6().is_v4_mapped());
  EXPECT_EQ(unmap_v4(from), peer_addr);
}

// What arrived at `fd` within the poll's wait, as text.
std::string receive_text(int fd, int wait_ms) {
  // A wait of 0 only looks at what is already queued. Timeout, failure and an empty datagram all
  // give an empty string, so the tests send non-empty text.
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, wait_ms) != 1) return {};
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(PeerSocket, TakesOnlyItsPeersDatagramsAndHandsBackWhenClosed) {
  for (const bool dual : {true, false}) {
    SCOPED_TRACE(dual ? "dual-stack" : "IPv4");
    auto shared = dual ? bind_dual_stack_udp_std(0)
                       : bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), 0));
    ASSERT_TRUE(shared.has_value());
    const auto port = shared->local_endpoint()->port();
    const int sfd = shared->native_handle();
    auto peer = bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), 0));
    auto other = bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), 0));
    ASSERT_TRUE(peer.has_value() && other.has_value());
    const udp::endpoint peer_addr = *peer->local_endpoint();
    const udp::endpoint peer_as_seen =
        dual ? udp::endpoint(
                   asio::ip::make_address_v6(asio::ip::v4_mapped, peer_addr.address().to_v4()),
                   peer_addr.port())
             : peer_addr;
    auto conn = open_peer_udp_std(sfd, peer_as_seen);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_TRUE(is_nonblocking(conn->native_handle()));
    EXPECT_EQ(conn->local_endpoint()->port(), port);

    // The port stays taken for a socket that does not ask to share it.
    auto again = dual ? bind_dual_stack_udp_std(port)
                      : bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), port));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::address_in_use);

    const udp::endpoint to(make_address("127.0.0.1"), port);
    auto send = [&](const StdUdpSocket& from, const char* text) {
      // A fatal assertion returns from the lambda alone, which is why it yields nothing; the test
      // itself carries on.
      ASSERT_EQ(::sendto(from.native_handle(), text, std::strlen(text), 0, to.data(), to.size()),
                static_cast<ssize_t>(std::strlen(text)));
    };
    send(*peer, "from peer");
    send(*other, "from other");
    EXPECT_EQ(receive_text(conn->native_handle(), 2000), "from peer");
    EXPECT_EQ(receive_text(sfd, 2000), "from other");
    // Both expected datagrams have been read by now, so anything left on either socket would be a
    // duplicate or a misrouted one.
    EXPECT_EQ(receive_text(sfd, 0), "");
    EXPECT_EQ(receive_text(conn->native_handle(), 0), "");

    // Move assignment closes the descriptor held before, which ends the connected socket while
    // `shared` stays bound and takes over the peer's traffic.
    conn = StdUdpSocket();  // closed
    send(*peer, "after");
    EXPECT_EQ(receive_text(sfd, 2000), "after");
  }
  // A peer of the wrong family is refused.
  auto v4 = bind_bound_ipv4_udp_std(udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(v4.has_value());
  // The family check comes before any socket is created or connected, so nothing needs to listen
  // on port 9.
  auto wrong = open_peer_udp_std(v4->native_handle(), udp::endpoint(make_address("::1"), 9));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), std::errc::address_family_not_supported);
}

TEST(StdUdpSocket, HandsOverToAsio) {
  asio::io_context io;
  auto sock = bind_dual_stack_udp_std(0);
  ASSERT_TRUE(sock.has_value());
  const auto local = *sock->local_endpoint();
  // Declared after `io`, the Asio socket is destroyed before the context it is registered with.
  // into_asio releases the descriptor from `sock`, so only one of the two closes it.
  auto s = std::move(*sock).into_asio(io.get_executor());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(sock->valid());
  EXPECT_EQ(s->local_endpoint(), local);
}

}  // namespace
}  // namespace tarnwick::transport
