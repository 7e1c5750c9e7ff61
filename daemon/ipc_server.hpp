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
#include <optional>
#include <string>
#include <system_error>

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

// The longest socket path accepted: the shortest socket address among the platforms we ship holds
// 104 bytes with the terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Why a path cannot become the control socket, in words that name what is wrong with it.
struct PathProblem {
  std::errc code;
  std::string text;
};

// Everything that would stop `path` from becoming the control socket, found before a program
// starts anything else: a path too long (named with its length and the limit), a NUL byte, a
// folder that is not safe (see IpcServer::bind_unix) or that could not be made, or a socket
// another server answers on ("control socket <path> is already in use") or a file that is not a
// socket. Makes and changes nothing.
std::optional<PathProblem> check_socket_path(const std::filesystem::path& path);

// The same checks, once the program has judged everything else: a missing folder is made 0700.
std::optional<PathProblem> make_socket_folder(const std::filesystem::path& path);

class IpcServer {
 public:
  // Checks the path (no NUL byte, shorter than 104 bytes) before any system call; a relative
  // path is the working folder's, and its folder is checked like any other. The folder: a
  // missing one is made 0700; an existing one is used as it is when it belongs to this user or
  // root, nobody else can write to it and this user can, and otherwise refused with its mode and
  // owner named (base::open_private_folder); an existing folder's mode or owner is never changed.
  // A socket file is removed only when nothing answers on it; a live one is refused as "control
  // socket <path> is already in use". Binds with the socket's mode 0600 set on the descriptor
  // first, in the folder as it was opened and checked (its path is not resolved again), and
  // starts accepting on `ex`. Every path of up to kMaxSocketPathBytes binds, however long its
  // file name.
  static base::Result<IpcServerHandle, engine::DaemonError> bind_unix(
      const boost::asio::any_io_executor& ex, const std::filesystem::path& path,
      std::shared_ptr<IpcOperations> operations, IpcServerTiming timing = {});
};

}  // namespace tarnwick::daemon
