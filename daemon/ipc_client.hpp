#pragma once
// tarnwick-cli's side of the control socket: one connection per call, one request line written,
// one reply line read and decoded, the connection closed. The reply is not judged beyond
// decoding; what `ok`, `result` and `error` mean is the caller's business.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "daemon/ipc_messages.hpp"
#include "engine/error.hpp"

namespace tarnwick::daemon {

// The one request the command-line program sends: id 1, get_status (38 bytes on the wire).
IpcRequest status_request();

// Bounds of one call. The whole call (connect, write, read) must finish within `reply_timeout`,
// so a daemon that accepts and never answers cannot hold the caller; the reply line, line feed
// included, may not exceed `max_reply_bytes`.
struct IpcClientLimits {
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)};
  std::size_t max_reply_bytes = 1 << 20;
  std::size_t read_buffer_bytes = 8192;
};

// Errors: I/O ("paths must not contain interior null bytes", "path must be shorter than SUN_LEN",
// the system's connect/read/write errors, "failed to write whole buffer", "stream did not contain
// valid UTF-8"); unauthorized peer (the socket's owner is neither root nor this user); IPC ("IPC
// server closed connection", "no reply from tarnwickd within 10 s"); serialization (the reply
// reader's text, or a reply beyond the size limit).
base::Task<base::Result<IpcResponse, engine::DaemonError>> send_ipc_request(
    std::string socket_path, IpcRequest request, IpcClientLimits limits = {});

}  // namespace tarnwick::daemon
