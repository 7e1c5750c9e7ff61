#pragma once
// Loopback UDP floods against a QUIC endpoint's shared socket, for the flood test and the flood
// benchmark: a sender thread per source address, and the datagram kinds that stress the socket's
// two receive paths (junk Initials reach QUIC, tagged and STUN-looking datagrams are diverted).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "base/bytes.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::test_support {

// Datagrams from `make` sent to `to` from a socket on `source`, in batches of 32 per system call,
// as fast as one thread can until stopped or `limit` has passed. Answers that come back to the
// source are counted (Retry packets apart) between batches. With `segment` set, each of the 32 is
// a run of 64 datagrams cut to `segment` bytes and sent with segmentation offload: the kernel
// then carries a run for little more than one datagram costs, and the flood outpaces any
// receiver that handles its datagrams one by one.
class UdpFlood {
 public:
  using Maker = std::function<base::Bytes(std::mt19937&)>;
  using Endpoint = boost::asio::ip::udp::endpoint;

  // `rate`: datagrams a second at most (0: as fast as the thread can).
  UdpFlood(Endpoint to, Endpoint source, Maker make, std::chrono::milliseconds limit,
           std::size_t segment = 0, double rate = 0)
      : to_(to), rate_(rate) {
    thread_ = std::thread([this, source, make = std::move(make), segment,
                           end = std::chrono::steady_clock::now() + limit] {
      run(source, make, end, segment);
      running_ = false;
    });
  }
  UdpFlood(const UdpFlood&) = delete;
  UdpFlood& operator=(const UdpFlood&) = delete;
  ~UdpFlood() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // False once stopped or past its limit.
  bool running() const { return running_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t replies() const { return replies_; }
  std::uint64_t retries() const { return retries_; }

 private:
  void run(const Endpoint& source, const Maker& make, std::chrono::steady_clock::time_point end,
           std::size_t segment) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sock(io, source);
    std::mt19937 rng(static_cast<std::uint32_t>(source.address().to_v4().to_uint()));
    constexpr std::size_t kBatch = 32;
    constexpr std::size_t kRun = 64;  // the kernel's limit of segments per send
    const std::size_t per_msg = segment != 0 ? kRun : 1;
    std::array<base::Bytes, kBatch> pkts;
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> ctrl{};
    std::array<std::array<std::uint8_t, 64>, kBatch> in{};
    std::array<iovec, kBatch> in_iov{};
    std::array<mmsghdr, kBatch> in_msgs{};
    const auto start = std::chrono::steady_clock::now();
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (rate_ > 0) {
        const double due =
            rate_ * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (static_cast<double>(sent_) >= due) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          continue;
        }
      }
      for (std::size_t i = 0; i < kBatch; ++i) {
        pkts[i].clear();
        for (std::size_t k = 0; k < per_msg; ++k) {
          base::Bytes one = make(rng);
          if (segment != 0) one.resize(segment);
          pkts[i].insert(pkts[i].end(), one.begin(), one.end());
        }
        iov[i] = iovec{pkts[i].data(), pkts[i].size()};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to_.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (segment != 0) {
          msgs[i].msg_hdr.msg_control = ctrl.data();
          msgs[i].msg_hdr.msg_controllen = ctrl.size();
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto seg = static_cast<std::uint16_t>(segment);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
      }
      const int n = ::sendmmsg(sock.native_handle(), msgs.data(), kBatch, 0);
      if (n > 0) sent_ += static_cast<std::uint64_t>(n) * per_msg;
      for (std::size_t i = 0; i < kBatch; ++i) {
        in_iov[i] = iovec{in[i].data(), in[i].size()};
        in_msgs[i].msg_hdr = msghdr{};
        in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
        in_msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(sock.native_handle(), in_msgs.data(), kBatch, MSG_DONTWAIT,
                                 nullptr);
      for (int i = 0; i < got; ++i) {
        ++replies_;
        // A version-1 long header of type 3.
        if (in_msgs[i].msg_len > 0 && (in[i][0] & 0xF0) == 0xF0) ++retries_;
      }
    }
  }

  Endpoint to_;
  double rate_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> replies_{0};
  std::atomic<std::uint64_t> retries_{0};
  std::thread thread_;
};

// Junk version-1 Initials: a valid header with a random DCID and an undecryptable payload.
inline base::Bytes junk_initial(std::mt19937& rng) {
  static const base::Bytes templ = [] {
    std::mt19937 fill(3);
    base::Bytes pkt(1200);
    for (auto& b : pkt) b = static_cast<std::uint8_t>(fill());
    pkt[0] = 0xC0;
    base::write_be32(pkt.data() + 1, 1);
    pkt[5] = 8;
    pkt[14] = 8;
    pkt[23] = 0;                     // token length
    pkt[24] = 0x44, pkt[25] = 0x9f;  // payload length 1183 (2-byte varint)
    return pkt;
  }();
  base::Bytes pkt = templ;
  for (int i = 6; i < 14; ++i) pkt[i] = static_cast<std::uint8_t>(rng());
  return pkt;
}

// What the shared socket takes away from QUIC, in turn: signaling-tagged, STUN-looking and
// hole-punch datagrams.
inline base::Bytes diverted_datagram(std::mt19937& rng) {
  const std::uint32_t r = rng();
  base::Bytes d(20 + r % 40);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  switch (r % 3) {
    case 0:
      std::copy(transport::kSignalTag.begin(), transport::kSignalTag.end(), d.begin());
      break;
    case 1:
      d[0] = 0x01;
      d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;  // STUN magic cookie
      break;
    default:
      std::copy(transport::kPunchTag.begin(), transport::kPunchTag.end(), d.begin());
      break;
  }
  return d;
}

// Anything: 1 to 1200 random bytes (some look like QUIC packets of unknown connections or
// versions, some like the diverted kinds).
inline base::Bytes random_datagram(std::mt19937& rng) {
  base::Bytes d(1 + rng() % 1200);
  // Four bytes a draw: a byte a draw held one flood sender under 100,000 datagrams a second.
  for (std::size_t i = 0; i < d.size(); i += 4) {
    const std::uint32_t r = rng();
    std::memcpy(d.data() + i, &r, std::min<std::size_t>(4, d.size() - i));
  }
  return d;
}

// 127.0.0.<n>, any port: Linux routes the whole 127.0.0.0/8 to loopback.
inline boost::asio::ip::udp::endpoint loopback_at(int n) {
  return {boost::asio::ip::make_address_v4(static_cast<boost::asio::ip::address_v4::uint_type>(
              0x7f000000u | static_cast<unsigned>(n))),
          0};
}

// What the kernel's tables say of the UDP sockets bound to a local port, this process's and
// others': how many there are and the datagrams they dropped for want of buffer (-1: no socket).
struct UdpPortTable {
  int sockets = 0;
  long drops = -1;
};
inline UdpPortTable udp_port_table(std::uint16_t port) {
  UdpPortTable t;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      const char* colon = std::strchr(line, ':');             // after the slot number
      colon = colon ? std::strchr(colon + 1, ':') : nullptr;  // before the local port
      if (!colon || std::strtoul(colon + 1, nullptr, 16) != port) continue;
      ++t.sockets;
      if (const char* last = std::strrchr(line, ' ')) {
        t.drops = std::max(t.drops, 0L) + std::strtol(last + 1, nullptr, 10);
      }
    }
    std::fclose(f);
  }
  return t;
}

}  // namespace tarnwick::test_support
