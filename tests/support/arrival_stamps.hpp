#pragma once
// Kernel receive stamps (SO_TIMESTAMPNS) for tests that measure gaps between datagrams.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace tarnwick::test_support {

// The stamp carried by a message read with recvmsg from a socket with SO_TIMESTAMPNS, else the
// wall-clock time now (the kernel's stamps are wall-clock time too).
inline std::chrono::nanoseconds stamp_of(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The kernel turns on arrival stamping lazily (from a work queue) once the first socket asks for
// it; until then a datagram is stamped when it is read, which puts a datagram read late after
// the ones that came behind it. Waits until a datagram left unread for a while on `fd` (a
// loopback IPv4 socket with SO_TIMESTAMPNS that nothing else reads yet) carries a stamp from
// before the wait: one stamped when read cannot, however the machine's load stretches the steps.
inline void wait_for_arrival_stamps(int fd) {
  using namespace std::chrono_literals;
  sockaddr_in to{};
  socklen_t len = sizeof(to);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len);
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto realtime_now = [] {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  for (int attempt = 0; attempt < 500; ++attempt) {
    const std::uint8_t byte = 0;
    ::sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::this_thread::sleep_for(5ms);
    const auto waited_from = realtime_now();
    std::this_thread::sleep_for(5ms);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    std::uint8_t buf[64];
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(fd, &msg, 0) < 0) continue;
    if (stamp_of(msg) < waited_from) break;
  }
  std::uint8_t rest[64];
  while (::recv(fd, rest, sizeof(rest), MSG_DONTWAIT) > 0) {
  }
  ::close(tx);
}

}  // namespace tarnwick::test_support
