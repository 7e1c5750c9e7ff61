/*
 * Carries one control request to the daemon over a Unix stream socket and returns the decoded
 * reply. send_ipc_request checks the path and then runs exchange under one deadline; exchange
 * connects, checks the owner of the other end, writes the line, reads up to a line feed and
 * decodes. The owner check comes before the first byte is written, so a refused server learns
 * nothing of the request. Failures travel back as DaemonError values in the result.
 */
#include "daemon/ipc_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "storage/utf8.hpp"
#include "transport/error.hpp"

namespace tarnwick::daemon {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;
using engine::DaemonError;

namespace {

using CallResult = base::Result<IpcResponse, DaemonError>;

DaemonError io_failure(std::errc code, std::string text) {
  return DaemonError(transport::IoError(std::make_error_code(code), std::move(text)));
}

// The daemon's side of the socket must be root or this user: a socket in a shared folder could
// have been put there by anyone.
std::optional<DaemonError> refuse_server(Protocol::socket& socket) {
  // The kernel supplies these credentials, so the other end cannot choose the uid it is judged by.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return DaemonError::unauthorized_peer("getpeereid failed: " +
                                          std::error_code(errno, std::generic_category()).message());
  }
  const uid_t euid = ::geteuid();
  // With euid 1000, a server running as 0 or 1000 passes and one running as 1001 is refused.
  if (cred.uid == 0 || cred.uid == euid) return std::nullopt;
  return DaemonError::unauthorized_peer(
      fmt::format("peer uid {} does not match expected uid {}", cred.uid, euid));
}

// Whole seconds read as seconds and anything else as milliseconds: 10000 gives "10 s", 1500 gives
// "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

base::Task<CallResult> exchange(std::string path, IpcRequest request, IpcClientLimits limits) {
  Protocol::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  co_await socket.async_connect(Protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(DaemonError(ec));
  if (auto refused = refuse_server(socket)) co_return std::unexpected(std::move(*refused));

  const std::string line = encode_ipc_request(request);
  std::size_t written = 0;
  // A daemon with no free slot answers at once and closes, so the request may not go through;
  // its answer is then read all the same, and the write's error counts only without one.
  std::optional<DaemonError> write_error;
  // One write may take only part of the line, so `written` marks where the next one resumes; an
  // interrupted write leaves it unchanged and the same bytes are offered again.
  while (written < line.size()) {
    const std::size_t n = co_await socket.async_write_some(
        asio::buffer(line.data() + written, line.size() - written),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      write_error = DaemonError(ec);
      break;
    }
    // Without this, a write that takes nothing and reports no error would repeat endlessly.
    if (n == 0) co_return std::unexpected(io_failure(std::errc::io_error, "failed to write whole buffer"));
    written += n;
  }

  // Up to the first line feed or the end of the stream; what follows the line feed is dropped.
  std::string reply;
  // The size must be above zero: a read into an empty buffer completes at once with 0 bytes and
  // the loop would get nowhere.
  std::vector<char> buffer(limits.read_buffer_bytes);
  for (;;) {
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::interrupted) continue;
    // With nothing received, the earlier write error is the one that tells the cause.
    if (ec && write_error && reply.empty()) co_return std::unexpected(std::move(*write_error));
    if (ec) co_return std::unexpected(DaemonError(ec));
    const std::string_view chunk(buffer.data(), n);
    const std::size_t lf = chunk.find('\n');
    // The line feed itself is kept, hence lf + 1; npos needs its own branch because npos + 1 wraps
    // to 0 and would drop the chunk.
    reply.append(chunk.substr(0, lf == std::string_view::npos ? n : lf + 1));
    // Checked after the append, so `reply` can outgrow the limit by at most one buffer before the
    // call fails.
    if (reply.size() > limits.max_reply_bytes) {
      co_return std::unexpected(DaemonError::serialization(
          fmt::format("IPC reply exceeds {} byte limit", limits.max_reply_bytes)));
    }
    if (lf != std::string_view::npos) break;
  }
  error_code ignored;
  socket.close(ignored);
  // Judged on the whole reply, since a character may be split between two reads.
  if (storage::utf8_error(reply)) {
    co_return std::unexpected(
        io_failure(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  if (reply.empty() && write_error) co_return std::unexpected(std::move(*write_error));
  if (reply.empty()) co_return std::unexpected(DaemonError::ipc("IPC server closed connection"));
  auto decoded = read_ipc_response(trim_unicode_space(reply));
  if (!decoded) co_return std::unexpected(DaemonError(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace

IpcRequest status_request() { return IpcRequest{1, ipc::GetStatus{}}; }

base::Task<base::Result<IpcResponse, DaemonError>> send_ipc_request(std::string socket_path,
                                                                    IpcRequest request,
                                                                    IpcClientLimits limits) {
  // As a C string the path would end at the NUL and name a different socket.
  if (socket_path.find('\0') != std::string::npos) {
    co_return std::unexpected(
        io_failure(std::errc::invalid_argument, "paths must not contain interior null bytes"));
  }
  // The address holds at most 103 path bytes and the terminating NUL on every platform we ship.
  if (socket_path.size() >= 104) {
    co_return std::unexpected(
        io_failure(std::errc::invalid_argument, "path must be shorter than SUN_LEN"));
  }
  const auto limit = limits.reply_timeout;
  std::optional<CallResult> done = co_await base::with_timeout(
      exchange(std::move(socket_path), std::move(request), limits), limit);
  if (!done) {
    co_return std::unexpected(
        DaemonError::ipc("no reply from tarnwickd within " + limit_text(limit)));
  }
  co_return std::move(*done);
}

}  // namespace tarnwick::daemon
