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
#include "engine/session_tasks.hpp"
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

// Sends the hello `h` describes and runs the exchange, each receive within `reply_wait`. The
// password in `h` is wiped once used. The connection is closed with `timeout_reason` when a
// receive runs out of time, and left open otherwise: the caller closes it with its own reason.
base::Task<DaemonResult<ViewerHandshake>> run_viewer_handshake(LiveRemoteEngine& e,
                                                               OutboundHandshake& h,
                                                               std::chrono::milliseconds reply_wait,
                                                               std::string_view timeout_reason);

}  // namespace tarnwick::engine::live
