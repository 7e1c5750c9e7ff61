#pragma once
// Viewer port forwards: a local TCP listener per forward rule, and for every local client a
// tunnel through the outbound session to the rule's target, reached by the host.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/uuid.hpp"
#include "engine/session/session.hpp"
#include "engine/sync.hpp"
#include "protocol/json.hpp"
#include "protocol/port_forward.hpp"

namespace tarnwick::engine {

struct ForwardTiming {
  // The host's answer to a tunnel request.
  std::chrono::milliseconds tunnel_reply{10000};
};

inline constexpr std::size_t kMaxForwardsPerSession = 64;

// A forward's listening socket. Its accept loop starts every accept under the mutex, so a stop
// can close it from any thread: the port is free again once stop() returns.
struct ForwardListener {
  explicit ForwardListener(boost::asio::ip::tcp::acceptor a) : acceptor(std::move(a)) {}
  std::mutex mutex;
  boost::asio::ip::tcp::acceptor acceptor;  // under mutex
  void close();
};

// One running forward, shared by the session's forwards map, its accept loop and its tunnels.
struct ActiveRemoteForwardHandle {
  base::Uuid rule_id;
  base::Uuid session_id;
  std::string label;
  boost::asio::ip::tcp::endpoint bound;
  std::string target_host;  // as the rule gives it, untrimmed
  std::uint16_t target_port = 0;
  Counter active_conns = make_counter();
  Counter bytes_tx = make_counter();  // local clients to tunnels
  Counter bytes_rx = make_counter();  // tunnels to local clients
  std::shared_ptr<RwLock<std::optional<std::string>>> last_error =
      std::make_shared<RwLock<std::optional<std::string>>>();
  std::shared_ptr<RwLock<std::optional<protocol::TunnelErrorCode>>> last_error_code =
      std::make_shared<RwLock<std::optional<protocol::TunnelErrorCode>>>();
  // True stops the accept loop and every tunnel of the forward.
  base::Watch<bool> stop{false};
  std::shared_ptr<ForwardListener> listener;

  // Stops the accept loop and every tunnel, and closes the listener before it returns.
  void halt();
};

struct LiveRemoteForward {
  base::Uuid id;
  base::Uuid session_id;
  std::string label;
  std::string bind_addr;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::uint64_t active_conns = 0;
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;
  std::optional<std::string> last_error;
  std::optional<protocol::TunnelErrorCode> last_error_code;

  bool operator==(const LiveRemoteForward&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<LiveRemoteForward>) {
    using protocol::json::field;
    using F = LiveRemoteForward;
    return protocol::json::record<F>(
        "LiveRemoteForward", field("id", &F::id), field("session_id", &F::session_id),
        field("label", &F::label), field("bind_addr", &F::bind_addr),
        field("target_host", &F::target_host), field("target_port", &F::target_port),
        field("active_conns", &F::active_conns), field("bytes_tx", &F::bytes_tx),
        field("bytes_rx", &F::bytes_rx), field("last_error", &F::last_error),
        field("last_error_code", &F::last_error_code));
  }
};

namespace live {

LiveRemoteForward forward_view(const ActiveRemoteForwardHandle& handle);

// The tunnel of one accepted local client, on the connection taken when it was accepted. Ends
// with both relay directions, a failed open (recorded in the handle) or the forward's stop.
base::Task<void> proxy_local_tcp_over_quic(boost::asio::ip::tcp::socket client, ConnectionPtr conn,
                                           std::shared_ptr<ActiveRemoteForwardHandle> handle,
                                           Counter in_flight, ForwardTiming timing);

}  // namespace live
}  // namespace tarnwick::engine
