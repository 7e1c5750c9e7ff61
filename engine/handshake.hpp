#pragma once
// The viewer's half of the session handshake on one fresh connection (outbound.cpp): the hello,
// the host's answer checked against the certificate it presented, SPAKE2 with mutual
// confirmation. It registers nothing: a connect makes a session of the result, the relay-to-direct
// upgrade moves an existing session onto the connection. One implementation for both, so the
// checks and texts cannot drift apart.
#include <chrono>
#include <string>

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

// Sends the hello `h` describes and runs the exchange, each receive within `reply_wait`. The
// password in `h` is wiped once used. Leaves the connection open whatever the outcome: the caller
// closes it with its own reason.
base::Task<DaemonResult<ViewerHandshake>> run_viewer_handshake(
    LiveRemoteEngine& e, OutboundHandshake& h, std::chrono::milliseconds reply_wait);

}  // namespace tarnwick::engine::live
