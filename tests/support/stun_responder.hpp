/*
 * Plays a STUN server on an IPv4 UDP socket so that a prober's handling of answers can be tested.
 * The constructor binds the socket and learns its port before it starts the thread, so the thread
 * reads the options and the descriptor without a lock. From then on the two sides share only the
 * atomic stop flag and the request counter. The thread turns each accepted request into one or two
 * datagrams through the static response builder, which needs no socket and can also be called
 * alone.
 */
#pragma once
// A loopback STUN Binding responder for tests: answers each request with a chosen
// XOR-MAPPED-ADDRESS (or the sender's own address), after an optional delay, optionally preceded
// by answers that a prober must ignore (a foreign transaction id). Runs on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test_support {

class StunResponder {
 public:
  struct Options {
    std::string bind_ip = "127.0.0.1";
    // The address written into the answer; the request's source when empty.
    std::optional<std::pair<std::string, std::uint16_t>> mapped;
    std::chrono::milliseconds delay{0};
    bool silent = false;       // never answers
    bool decoy_first = false;  // an answer with a foreign transaction id goes first
  };

  explicit StunResponder(Options options) : options_(std::move(options)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and several responders can run at once.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.bind_ip.c_str(), &sa.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      throw std::runtime_error("StunResponder: bind failed");
    }
    // Reads back the port the kernel chose, which callers need to address the responder.
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;
  ~StunResponder() {
    stop_ = true;
    // Joined before the close, so the thread never polls a descriptor number that has been closed
    // or reused. The wait can last one poll timeout plus a configured delay in progress.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  const std::string& ip() const { return options_.bind_ip; }
  int requests() const { return requests_; }

  // A Binding success response carrying `mapped` as XOR-MAPPED-ADDRESS (IPv4 or IPv6 text).
  static std::vector<std::uint8_t> binding_response(const std::array<std::uint8_t, 12>& txid,
                                                    const std::string& mapped_ip,
                                                    std::uint16_t mapped_port) {
    static constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::vector<std::uint8_t> value;
    std::array<std::uint8_t, 16> addr{};
    const bool v6 = ::inet_pton(AF_INET6, mapped_ip.c_str(), addr.data()) == 1;
    if (!v6) ::inet_pton(AF_INET, mapped_ip.c_str(), addr.data());
    // The port is XORed with the top half of the cookie: 6666 is 0x1A0A, which becomes 0x3B18.
    const std::uint16_t xport = mapped_port ^ 0x2112;
    value = {0, static_cast<std::uint8_t>(v6 ? 2 : 1), static_cast<std::uint8_t>(xport >> 8),
             static_cast<std::uint8_t>(xport)};
    for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) {
      const std::uint8_t mask = i < 4 ? kCookie[i] : txid[i - 4];
      value.push_back(addr[i] ^ mask);
    }
    // The length leaves out the 20-byte header: an IPv4 value of 8 bytes gives 12, an IPv6 value
    // of 20 gives 24.
    std::vector<std::uint8_t> out = {0x01, 0x01, 0, static_cast<std::uint8_t>(4 + value.size())};
    out.insert(out.end(), std::begin(kCookie), std::end(kCookie));
    out.insert(out.end(), txid.begin(), txid.end());
    out.insert(out.end(), {0x00, 0x20, 0, static_cast<std::uint8_t>(value.size())});
    out.insert(out.end(), value.begin(), value.end());
    return out;
  }

 private:
  void run() {
    std::array<std::uint8_t, 1500> buf{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long an idle thread takes to notice the stop flag.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      // Counted before the silent check and the delay, so a test can see requests that get no
      // answer.
      ++requests_;
      if (options_.silent) continue;
      std::array<std::uint8_t, 12> txid{};
      std::memcpy(txid.data(), buf.data() + 8, txid.size());
      auto [ip, port] = options_.mapped ? *options_.mapped : sender(from);
      // Sleeps on the only thread, so requests that arrive meanwhile queue in the socket and their
      // delays add up.
      if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
      if (options_.decoy_first) {
        auto foreign = txid;
        foreign[0] ^= 0xFF;
        send(binding_response(foreign, "198.51.100.66", 6666), from, len);
      }
      send(binding_response(txid, ip, port), from, len);
    }
  }
  void send(const std::vector<std::uint8_t>& bytes, const sockaddr_storage& to, socklen_t len) {
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
  }
  static std::pair<std::string, std::uint16_t> sender(const sockaddr_storage& from) {
    char text[INET6_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    return {text, ntohs(sin->sin_port)};
  }

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tarnwick::test_support
