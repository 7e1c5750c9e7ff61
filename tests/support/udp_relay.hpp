#pragma once
// A UDP relay on loopback between one client and one server, standing for a path that is
// narrower than loopback: datagrams larger than its limit are dropped, as many forwarders and
// stacks do with anything over 1,500 bytes. The limit may change at any moment (a path whose
// size drops in the middle of a transfer). One thread, both directions.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarnwick::test_support {

class UdpRelay {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Relays between whoever sends to addr() and `server` (an IPv4 loopback address).
  explicit UdpRelay(Endpoint server, std::size_t limit = SIZE_MAX)
      : server_(server), limit_(limit) {
    front_ = open_socket();
    back_ = open_socket();
    Endpoint bound;
    socklen_t len = static_cast<socklen_t>(bound.capacity());
    ::getsockname(front_, bound.data(), &len);
    bound.resize(len);
    addr_ = bound;
    thread_ = std::thread([this] { run(); });
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  ~UdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(front_);
    ::close(back_);
  }

  // Where the client sends.
  Endpoint addr() const { return addr_; }
  void set_limit(std::size_t limit) { limit_ = limit; }
  // Datagrams dropped for their size, the smallest of them, and the largest one passed on.
  std::uint64_t dropped() const { return dropped_; }
  std::size_t smallest_dropped() const { return smallest_dropped_; }
  std::size_t largest_passed() const { return largest_; }

 private:
  static int open_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int buf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    Endpoint client;
    bool have_client = false;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      // Drain each socket in turn; the client's address is the last the front socket heard.
      for (int i = 0; i < 2; ++i) {
        for (int n = 0; n < 256; ++n) {
          Endpoint from;
          socklen_t len = static_cast<socklen_t>(from.capacity());
          const ssize_t got =
              ::recvfrom(i == 0 ? front_ : back_, buf.data(), buf.size(), 0, from.data(), &len);
          if (got < 0) break;
          from.resize(len);
          if (i == 0) {
            client = from;
            have_client = true;
          }
          const auto size = static_cast<std::size_t>(got);
          if (size > limit_) {
            ++dropped_;
            if (size < smallest_dropped_) smallest_dropped_ = size;
            continue;
          }
          if (size > largest_) largest_ = size;
          if (i == 1 && !have_client) continue;
          const Endpoint& to = i == 0 ? server_ : client;
          ::sendto(i == 0 ? back_ : front_, buf.data(), size, 0, to.data(),
                   static_cast<socklen_t>(to.size()));
        }
      }
    }
  }

  Endpoint server_;
  std::atomic<std::size_t> limit_;
  int front_ = -1;
  int back_ = -1;
  Endpoint addr_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> smallest_dropped_{SIZE_MAX};
  std::atomic<std::size_t> largest_{0};
  std::thread thread_;
};

}  // namespace tarnwick::test_support
