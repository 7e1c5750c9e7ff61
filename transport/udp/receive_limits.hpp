#pragma once
// What a flood of datagrams may cost a receive path. Work that datagrams from outside cause is
// bounded per source address, so a flood from a few addresses costs little more than reading it
// and cannot crowd out the answers, diversions and packets that other senders are owed; and the
// shared socket's receive buffer holds a burst.
//
// SourceBudget: a token bucket per address, kept in a fixed table indexed by a keyed hash of the address: the
// memory stays the same however many addresses send, and a sender cannot choose which other
// senders it shares a bucket with. Not thread-safe: one receive path owns it.
#include <boost/asio/ip/address.hpp>
#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick::transport {

// Stateless answers (Retry, refusal, Version Negotiation) a QUIC endpoint gives one address:
// beyond them its Initials are read and dropped unanswered, the one exception to an endpoint
// answering every client Initial (a real client sends its Initial again after its probe time-out).
inline constexpr double kStatelessAnswersPerSecond = 1000;
inline constexpr double kStatelessAnswerBurst = 256;
// Signaling, punch and STUN datagrams the shared socket publishes from one address, far above what
// a hub, a STUN server or a punching peer sends; beyond them they are dropped unpublished. The
// receive thread's time is what a flood spends, so each thread that reads shared sockets keeps
// one budget for the sources it hears.
inline constexpr double kDivertPerSecond = 2000;
inline constexpr double kDivertBurst = 512;

// Receive buffer of a shared UDP socket: room for a burst of this many bytes (tens of thousands of
// small datagrams), past the system's cap where the process may do that (CAP_NET_ADMIN). A
// smaller result is logged once per process with the cap that caused it. Returns the bytes the
// kernel granted (its own accounting, twice what was set).
inline constexpr int kUdpReceiveBuffer = 16 * 1024 * 1024;
int size_udp_receive_buffer(int fd);

class SourceBudget {
 public:
  // Each address earns `per_second` units a second, and saves up to `burst`.
  SourceBudget(double per_second, double burst, std::size_t buckets = 2048);

  // Spends one unit of `source`'s budget at `now_ns` (a monotonic clock in nanoseconds); false
  // when none is left. IPv4-mapped IPv6 addresses count as their IPv4 address.
  bool take(const boost::asio::ip::address& source, std::uint64_t now_ns);

 private:
  struct Bucket {
    double tokens = 0;
    std::uint64_t at = 0;  // 0: never used (full)
  };
  std::size_t index_of(const boost::asio::ip::address& source) const;

  double per_ns_;
  double burst_;
  std::array<std::uint8_t, 16> key_{};
  std::vector<Bucket> buckets_;
};

}  // namespace tarnwick::transport
