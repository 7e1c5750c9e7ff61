#pragma once
// The viewer's half of the session handshake on one fresh connection (outbound.cpp): the hello,
// the host's answer checked against the certificate it presented, SPAKE2 with mutual
// confirmation. It registers nothing: a connect makes a session of the result, the relay-to-direct
// upgrade moves an existing session onto the connection. One implementation for both, so the
// checks and texts cannot drift apart.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "engine/error.hpp"
#include "engine/session/session_tasks.hpp"
#include "protocol/control.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine::live {

struct ViewerHandshake {
  protocol::HelloAck ack;
  protocol::DeviceId host_id;  // of the host's key, which is the certificate's
  std::string host_fingerprint;
};

// The next control message within `limit`, or nullopt when none came in time; the connection is
// then closed with `reason` (a text that lives as long as the program). On QUIC a timer beside
// the receive does it, whose close ends the receive: a race of the two would cost every message a
// few more thread hops. Other forms may keep a receive going after a local close, so they race.
base::Task<std::optional<transport::TransportResult<protocol::ControlMsg>>> recv_control_within(
    ConnectionPtr conn, std::chrono::milliseconds limit, std::string_view reason);

// Runs `task` on the connection's own strand when it has one (QUIC), so that each send and
// receive of a handshake costs no thread hand-off; elsewhere it runs here. A caller cancelled
// meanwhile closes the connection with `reason` (a text that lives as long as the program), which
// ends the task. Only for steps that neither block nor compute for long: the strand is shared by
// every connection of the endpoint.
template <class T>
base::Task<T> on_connection(ConnectionPtr conn, base::Task<T> task, std::string_view reason) {
  auto own = conn->own_executor();
  if (!own) co_return co_await std::move(task);
  auto close = [conn, reason] { conn->close(reason); };
  co_return co_await base::run_on(*own, std::move(task), std::move(close));
}

// Sends the hello `h` describes and runs the exchange, each receive within `reply_wait`. The
// password in `h` is wiped once used. The connection is closed with `timeout_reason` when a
// receive runs out of time or the caller is cancelled, and left open otherwise: the caller
// closes it with its own reason. After the hello it runs on the connection's own strand.
base::Task<DaemonResult<ViewerHandshake>> run_viewer_handshake(LiveRemoteEngine& e,
                                                               OutboundHandshake& h,
                                                               std::chrono::milliseconds reply_wait,
                                                               std::string_view timeout_reason);

}  // namespace tarnwick::engine::live
