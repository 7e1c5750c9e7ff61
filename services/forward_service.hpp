#pragma once
// Local TCP and UDP port forwards: each forward listens on a local endpoint and relays every
// connection or datagram to one fixed target, counting the traffic. Used by the daemon (its saved
// forwards) and by `tarnwick-cli forward` (one forward in its own process). A forward runs until
// it is stopped or its listening socket fails; it knows nothing of sessions or storage.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "protocol/port_forward.hpp"
#include "services/error.hpp"

namespace tarnwick::services {

using ForwardAddress = boost::asio::ip::tcp::endpoint;

struct ForwardCounters {
  std::atomic<std::uint64_t> rx_bytes{0};      // target → client
  std::atomic<std::uint64_t> tx_bytes{0};      // client → target
  std::atomic<std::uint64_t> active_conns{0};  // TCP: relaying; UDP: reply task running
  std::atomic<std::uint64_t> total_conns{0};   // TCP: target reached; UDP: upstream given
};

struct ForwardStats {
  base::Uuid rule_id;
  std::string label;
  protocol::ForwardProto proto = protocol::ForwardProto::Tcp;
  ForwardAddress bound_addr;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t active_conns = 0;
  std::uint64_t total_conns = 0;
  bool running = false;
};

// "a.b.c.d:port" or "[v6]:port".
std::string forward_address_text(const ForwardAddress& address);
// The record's JSON, keys in field order (`bound_addr` as text).
std::string forward_stats_json(const ForwardStats& stats, bool pretty);

// Limits and pauses; tests may shorten them.
struct ForwardLimits {
  std::size_t max_tcp_connections = 256;  // relayed at once, per forward
  std::size_t max_udp_clients = 1024;     // per forward
  std::chrono::milliseconds udp_client_idle{std::chrono::seconds(120)};
  std::chrono::milliseconds transient_error_pause{100};
  // At most one warning per interval says how many clients a limit turned away.
  std::chrono::milliseconds turned_away_warning{std::chrono::minutes(1)};
};

// What a UDP forward asks of the kernel for its receive buffer: room for a burst of datagrams
// from as many new clients as the forward takes.
inline constexpr int kUdpForwardReceiveBuffer = 4 * 1024 * 1024;

// Counts clients a limit turned away and says when a warning is due: the first time, then once
// per interval with the count since the last warning.
class TurnedAwayWarning {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TurnedAwayWarning(Clock::duration interval) : interval_(interval) {}
  // The count to warn about now, if a warning is due.
  std::optional<std::uint64_t> note(Clock::time_point now) {
    ++pending_;
    if (last_ && now - *last_ < interval_) return std::nullopt;
    last_ = now;
    return std::exchange(pending_, 0);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t pending_ = 0;
};

namespace detail {
struct ForwardState;
}

class PortForwardService {
 public:
  explicit PortForwardService(ForwardLimits limits = {});
  ~PortForwardService();
  PortForwardService(const PortForwardService&) = delete;
  PortForwardService& operator=(const PortForwardService&) = delete;

  // Checks the rule, stops a forward with the same id, binds (TCP with address reuse and a backlog
  // of 128; each resolved address in turn), starts its task on the caller's context and returns
  // the bound address.
  boost::asio::awaitable<ServiceResult<ForwardAddress>> start(protocol::PortForwardRule rule);
  // Removes and stops the forward at once: its listener and every connection close. The close
  // runs on the forward's strand; a later start() waits for it, so a restart on the same fixed
  // port does not find the address still in use.
  ServiceResult<void> stop_forward(const base::Uuid& id);
  void stop_all();
  std::vector<ForwardStats> list_stats() const;
  std::optional<ForwardStats> stats(const base::Uuid& id) const;

 private:
  boost::asio::awaitable<void> wait_for_closing_listeners();

  ForwardLimits limits_;
  mutable std::mutex mutex_;
  std::map<base::Uuid, std::shared_ptr<detail::ForwardState>> forwards_;
  // The `running` flags of stopped forwards whose listener may not have closed yet.
  std::vector<std::shared_ptr<std::atomic<bool>>> closing_;
};

}  // namespace tarnwick::services
