#pragma once
// The daemon's control socket: a Unix-domain stream socket (mode 0600, folder 0700) on which
// local clients of the same user (or root) write one JSON request per line and read one reply
// line per request, in order. Any local process can connect, so every connection is bounded: its
// line (1 MiB with the line feed, enforced while reading), the time to its first line, its time
// inside a line, idle between lines and for writing a reply, and the number of connections at
// once. A stalled or slow peer holds only its own slot; a peer beyond the limit is told the daemon
// is busy.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "daemon/ipc_messages.hpp"
#include "engine/error.hpp"

namespace tarnwick::daemon {

// Limits and pauses of the server; tests shorten them.
struct IpcServerTiming {
  std::size_t max_line_bytes = 1 << 20;  // counted with the line feed
  std::size_t read_buffer_bytes = 8192;
  std::size_t max_connections = 32;
  // A connection's first request line must be complete within this of its accept, so connections
  // that never speak cannot hold the slots for the idle time.
  std::chrono::milliseconds first_line{std::chrono::seconds(10)};
  std::chrono::milliseconds unfinished_line{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  std::chrono::milliseconds accept_retry{100};
};

using IpcOperationResult = base::Result<protocol::json::RawJson, engine::DaemonError>;

// What carries out the operations (the daemon runtime's dispatcher). Called on the connection's
// own strand, from many connections at once.
class IpcOperations {
 public:
  virtual ~IpcOperations() = default;
  // The value for the reply's "result" (ipc_results.hpp's to_result form), or the error whose
  // display text becomes the reply's "error".
  virtual base::Task<IpcOperationResult> dispatch(IpcMethod method) = 0;
};

class IpcServerHandle {
 public:
  struct State;
  explicit IpcServerHandle(std::shared_ptr<State> state);
  IpcServerHandle(IpcServerHandle&&) noexcept;
  IpcServerHandle& operator=(IpcServerHandle&&) noexcept;
  IpcServerHandle(const IpcServerHandle&) = delete;
  IpcServerHandle& operator=(const IpcServerHandle&) = delete;
  // Shuts down when not done yet.
  ~IpcServerHandle();

  // The socket path as text (invalid UTF-8 replaced).
  const std::string& endpoint() const;
  // Connections being served right now.
  std::size_t open_connections() const;

  // Stops accepting, ends the accept task and removes the socket file. Connections already open
  // finish the request they are serving. Safe from any thread; later calls do nothing.
  void shutdown();

 private:
  std::shared_ptr<State> state_;
};

class IpcServer {
 public:
  // Checks the path (no NUL byte, shorter than 104 bytes) before any system call; creates a
  // missing parent folder 0700 (an existing one must belong to this user and is set to 0700);
  // removes a socket file only when nothing answers on it; binds with the socket's mode 0600 set
  // on the descriptor first, and starts accepting on `ex`.
  static base::Result<IpcServerHandle, engine::DaemonError> bind_unix(
      const boost::asio::any_io_executor& ex, const std::filesystem::path& path,
      std::shared_ptr<IpcOperations> operations, IpcServerTiming timing = {});
};

}  // namespace tarnwick::daemon
