#include "daemon/ipc_server.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/private_folder.hpp"
#include "base/unique_fd.hpp"
#include "storage/utf8.hpp"
#include "transport/error.hpp"

namespace tarnwick::daemon {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;
using engine::DaemonError;

namespace {

const std::string kLogTarget = "tarnwick_daemon::ipc";

void warn(std::string_view text) {
  base::log_event(kLogTarget, spdlog::level::warn, text);
}
void debug(std::string_view text) {
  base::log_event(kLogTarget, spdlog::level::debug, text);
}

DaemonError io_text(std::errc code, std::string text) {
  return DaemonError(transport::IoError(std::make_error_code(code), std::move(text)));
}

DaemonError os_error(int err, const std::string& context = {}) {
  return DaemonError::io(std::error_code(err, std::generic_category()), context);
}

// The socket's folder, made or checked (see IpcServer::bind_unix) and open.
base::Result<base::UniqueFd, PathProblem> open_checked_folder(const std::filesystem::path& folder) {
  auto open = base::open_private_folder(folder, "control socket folder");
  if (!open) return std::unexpected(PathProblem{open.error().code, std::move(open.error().text)});
  return std::move(*open);
}

// Only ever given the short paths below, which always fit.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// A name inside the open folder, as a path the kernel resolves through the descriptor: binding
// there never looks at the folder's path again.
std::string through_folder(const base::UniqueFd& folder, const std::string& name) {
  return fmt::format("/proc/self/fd/{}/{}", folder.get(), name);
}

enum class Occupant { none, live_server, stale_socket, other_file, unknown };

// What sits at the socket's name in the open folder. A socket nothing answers on is stale; one
// that answers (or whose queue is full) belongs to a running server. Symbolic links are never
// followed. The socket is reached through a descriptor of its own file, so a name that fills the
// whole allowed path length is probed like any other.
Occupant occupant(const base::UniqueFd& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Occupant::none : Occupant::unknown;
  }
  if (!S_ISSOCK(st.st_mode)) return Occupant::other_file;
  base::UniqueFd node(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node.valid()) return errno == ENOENT ? Occupant::none : Occupant::unknown;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Occupant::unknown;
  const sockaddr_un addr = socket_address(fmt::format("/proc/self/fd/{}", node.get()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN) {
    return Occupant::live_server;
  }
  return errno == ECONNREFUSED ? Occupant::stale_socket : Occupant::unknown;
}

std::optional<PathProblem> occupant_problem(const std::string& path, Occupant found) {
  switch (found) {
    case Occupant::live_server:
      return PathProblem{std::errc::address_in_use, "control socket " + path + " is already in use"};
    case Occupant::other_file:
      return PathProblem{std::errc::file_exists,
                         "control socket path " + path + " is taken by something that is not a socket"};
    default:
      return std::nullopt;
  }
}

std::optional<PathProblem> length_problem(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return PathProblem{std::errc::invalid_argument, "paths must not contain interior null bytes"};
  }
  if (text.size() > kMaxSocketPathBytes) {
    return PathProblem{std::errc::invalid_argument, "path must be shorter than SUN_LEN"};
  }
  return std::nullopt;
}

// The peer's user must be root or ours.
std::optional<DaemonError> refuse_peer(Protocol::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return DaemonError::unauthorized_peer("getpeereid failed: " +
                                          std::error_code(errno, std::generic_category()).message());
  }
  const uid_t euid = ::geteuid();
  if (cred.uid == 0 || cred.uid == euid) return std::nullopt;
  return DaemonError::unauthorized_peer(
      fmt::format("peer uid {} does not match expected uid {}", cred.uid, euid));
}

struct IoOutcome {
  error_code ec;
  std::size_t n = 0;
};

base::Task<IoOutcome> read_some(Protocol::socket& socket, asio::mutable_buffer buffer) {
  IoOutcome out;
  out.n = co_await socket.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, out.ec));
  co_return out;
}

base::Task<IoOutcome> write_all(Protocol::socket& socket, const std::string& bytes) {
  IoOutcome out;
  out.n = co_await asio::async_write(socket, asio::buffer(bytes),
                                     asio::redirect_error(asio::use_awaitable, out.ec));
  co_return out;
}

struct Connection {
  Protocol::socket socket;
  std::shared_ptr<IpcOperations> operations;
  IpcServerTiming timing;
  std::shared_ptr<std::atomic<std::size_t>> live;
};

// Writes one reply within the write limit; the error when it could not.
base::Task<std::optional<DaemonError>> send_reply(Connection& c, const IpcResponse& reply) {
  const std::string bytes = encode_ipc_reply(reply);
  auto op = write_all(c.socket, bytes);
  std::optional<IoOutcome> done = co_await base::with_timeout(std::move(op), c.timing.write);
  if (!done) {
    co_return io_text(std::errc::timed_out,
                      fmt::format("reply not written within {} ms", c.timing.write.count()));
  }
  if (done->ec) co_return DaemonError(done->ec);
  co_return std::nullopt;
}

enum class LineStatus { line, end_of_stream, too_long, failed };

// Reads until `pending` holds a line feed (or the peer's last bytes), never holding more than
// one byte past the line limit. Before the first byte the idle limit applies, after it the
// unfinished-line limit, counted from that byte.
base::Task<LineStatus> read_line(Connection& c, std::string& pending, std::vector<char>& buffer,
                                 std::optional<DaemonError>& error,
                                 std::optional<std::chrono::steady_clock::time_point> first_by) {
  using Clock = std::chrono::steady_clock;
  const std::size_t limit = c.timing.max_line_bytes;
  std::optional<Clock::time_point> deadline;
  if (!pending.empty()) deadline = Clock::now() + c.timing.unfinished_line;
  const Clock::time_point idle_deadline = Clock::now() + c.timing.idle;
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t lf = pending.find('\n', scanned);
    if (lf != std::string::npos) co_return lf >= limit ? LineStatus::too_long : LineStatus::line;
    scanned = pending.size();
    if (pending.size() > limit) co_return LineStatus::too_long;
    const std::size_t want = std::min(buffer.size(), limit + 1 - pending.size());
    const auto now = Clock::now();
    Clock::time_point until = deadline ? *deadline : idle_deadline;
    const bool first_due = first_by && *first_by <= until;
    if (first_due) until = *first_by;
    if (now >= until) {
      error = io_text(std::errc::timed_out, first_due   ? "first request line not sent in time"
                                            : deadline ? "request line not finished in time"
                                                       : "connection idle too long");
      co_return LineStatus::failed;
    }
    auto op = read_some(c.socket, asio::buffer(buffer.data(), want));
    std::optional<IoOutcome> got = co_await base::with_timeout(std::move(op), until - now);
    if (!got) continue;  // the deadline check above ends it
    if (got->ec == asio::error::eof || (!got->ec && got->n == 0)) {
      co_return pending.empty() ? LineStatus::end_of_stream : LineStatus::line;
    }
    if (got->ec) {
      error = DaemonError(got->ec);
      co_return LineStatus::failed;
    }
    if (pending.empty()) deadline = Clock::now() + c.timing.unfinished_line;
    pending.append(buffer.data(), got->n);
  }
}

base::Task<void> serve_connection(std::shared_ptr<Connection> c) {
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> live;
    ~Release() { live->fetch_sub(1); }
  } release{c->live};
  std::string pending;
  std::vector<char> buffer(c->timing.read_buffer_bytes);
  std::optional<DaemonError> error;
  std::optional<std::chrono::steady_clock::time_point> first_by =
      std::chrono::steady_clock::now() + c->timing.first_line;
  for (;;) {
    const LineStatus status = co_await read_line(*c, pending, buffer, error, first_by);
    first_by.reset();
    if (status == LineStatus::end_of_stream || status == LineStatus::failed) break;
    if (status == LineStatus::too_long) {
      const IpcResponse reply = IpcResponse::failure(0, "IPC payload exceeds 1 MiB limit");
      error = co_await send_reply(*c, reply);
      break;
    }
    const std::size_t lf = pending.find('\n');
    const bool last = lf == std::string::npos;  // the peer's final bytes, without a line feed
    const std::size_t line_size = last ? pending.size() : lf + 1;
    const std::string_view line(pending.data(), line_size);
    if (storage::utf8_error(line)) {
      error = io_text(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8");
      break;
    }
    auto request = decode_ipc_request(trim_unicode_space(line));
    pending.erase(0, line_size);
    IpcResponse reply;
    if (!request) {
      reply = IpcResponse::failure(0, "invalid JSON-RPC request: " + request.error());
    } else {
      const std::uint64_t id = request->id;
      IpcOperationResult result = co_await c->operations->dispatch(std::move(request->method));
      reply = result ? IpcResponse::success(id, std::move(*result))
                     : IpcResponse::failure(id, result.error().message());
    }
    if ((error = co_await send_reply(*c, reply))) break;
    if (last) break;
  }
  if (error) debug("AF_UNIX IPC stream ended: " + error->message());
  error_code ignored;
  c->socket.shutdown(Protocol::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

std::string lossy_text(const std::string& bytes) {
  if (!storage::utf8_error(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += bytes[i];
      continue;
    }
    // Copy the longest valid sequence starting here, else one replacement character.
    bool copied = false;
    for (std::size_t n = 4; n >= 2 && !copied; --n) {
      if (i + n <= bytes.size() && !storage::utf8_error(std::string_view(bytes).substr(i, n))) {
        out.append(bytes, i, n);
        i += n - 1;
        copied = true;
      }
    }
    if (!copied) out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

struct IpcServerHandle::State {
  State(const asio::any_io_executor& base_executor, std::filesystem::path socket_path,
        std::shared_ptr<IpcOperations> ops, IpcServerTiming t)
      : base(base_executor),
        strand(asio::make_strand(base_executor)),
        acceptor(strand),
        retry(strand),
        path(std::move(socket_path)),
        endpoint(lossy_text(path.string())),
        operations(std::move(ops)),
        timing(t) {}

  asio::any_io_executor base;
  asio::strand<asio::any_io_executor> strand;
  Protocol::acceptor acceptor;
  asio::steady_timer retry;
  std::filesystem::path path;
  std::string endpoint;
  // The folder the socket was bound in and its name there: the socket is removed from that
  // folder, wherever its path may lead by then.
  base::UniqueFd folder;
  std::string name;
  std::shared_ptr<IpcOperations> operations;
  IpcServerTiming timing;
  std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<bool> stopped{false};
};

namespace {

// A peer of our own user turned away for want of a slot learns why, so its user is not told the
// daemon is not running. One small line into a fresh socket's empty buffer: the send never waits,
// and what does not fit is dropped.
void say_busy(Protocol::socket& socket, std::size_t slots) {
  const std::string line = encode_ipc_reply(IpcResponse::failure(
      0, fmt::format("tarnwickd is busy: all {} control connections are in use; try again shortly",
                     slots)));
  [[maybe_unused]] const auto n =
      ::send(socket.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

base::Task<void> accept_loop(std::shared_ptr<IpcServerHandle::State> st) {
  while (!st->stopped.load()) {
    auto conn_strand = asio::make_strand(st->base);
    Protocol::socket socket(conn_strand);
    error_code ec;
    co_await st->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (st->stopped.load()) break;
    if (ec) {
      // Running out of descriptors (or memory) passes; keep serving once it does.
      warn("AF_UNIX IPC accept error: " + ec.message());
      st->retry.expires_after(st->timing.accept_retry);
      co_await st->retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code ignored;
    if (auto refused = refuse_peer(socket)) {
      warn("rejected unauthorized AF_UNIX IPC client: " + refused->message());
      socket.close(ignored);
      continue;
    }
    if (st->live->load() >= st->timing.max_connections) {
      warn(fmt::format("rejected AF_UNIX IPC client: {} connections already open",
                       st->timing.max_connections));
      say_busy(socket, st->timing.max_connections);
      socket.close(ignored);
      continue;
    }
    st->live->fetch_add(1);
    auto connection = std::make_shared<Connection>(
        Connection{std::move(socket), st->operations, st->timing, st->live});
    asio::co_spawn(conn_strand, serve_connection(std::move(connection)), asio::detached);
  }
}

}  // namespace

IpcServerHandle::IpcServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
IpcServerHandle::IpcServerHandle(IpcServerHandle&&) noexcept = default;
IpcServerHandle& IpcServerHandle::operator=(IpcServerHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}
IpcServerHandle::~IpcServerHandle() { shutdown(); }

const std::string& IpcServerHandle::endpoint() const { return state_->endpoint; }

std::size_t IpcServerHandle::open_connections() const { return state_->live->load(); }

void IpcServerHandle::shutdown() {
  if (!state_ || state_->stopped.exchange(true)) return;
  asio::post(state_->strand, [st = state_] {
    error_code ignored;
    st->acceptor.close(ignored);
    st->retry.cancel();
  });
  if (state_->folder.valid()) ::unlinkat(state_->folder.get(), state_->name.c_str(), 0);
}

namespace {

// The socket's folder, open and checked, and its name there. A relative path is made absolute
// first (against the working folder), so its folder is checked like any other.
struct SocketPlace {
  base::UniqueFd folder;
  std::string name;
};

// The socket's folder as an absolute path, and its name there.
base::Result<std::pair<std::filesystem::path, std::string>, PathProblem> socket_location(
    const std::filesystem::path& path) {
  const std::string text = path.string();
  if (auto bad = length_problem(text)) return std::unexpected(std::move(*bad));
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return std::unexpected(PathProblem{std::errc(ec.value()),
                                       "control socket path " + text + ": " + ec.message()});
  }
  std::string name = absolute.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        PathProblem{std::errc::is_a_directory, "control socket path " + text + " names a folder"});
  }
  return std::pair{absolute.parent_path(), std::move(name)};
}

base::Result<SocketPlace, PathProblem> socket_place(const std::filesystem::path& path) {
  auto location = socket_location(path);
  if (!location) return std::unexpected(std::move(location).error());
  auto folder = open_checked_folder(location->first);
  if (!folder) return std::unexpected(std::move(folder).error());
  return SocketPlace{std::move(*folder), std::move(location->second)};
}

std::optional<PathProblem> too_long(const std::string& text) {
  if (text.find('\0') != std::string::npos || text.size() <= kMaxSocketPathBytes) {
    return std::nullopt;
  }
  return PathProblem{std::errc::filename_too_long,
                     fmt::format("control socket path {} is {} bytes long; a Unix socket path "
                                 "may have at most {} bytes",
                                 text, text.size(), kMaxSocketPathBytes)};
}

}  // namespace

std::optional<PathProblem> check_socket_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (auto bad = too_long(text)) return bad;
  auto location = socket_location(path);
  if (!location) return std::move(location).error();
  auto folder = base::look_at_private_folder(location->first, "control socket folder");
  if (!folder) return PathProblem{folder.error().code, std::move(folder.error().text)};
  // A folder not there yet holds no other server's socket; it is made when the socket is.
  if (!*folder) return std::nullopt;
  return occupant_problem(text, occupant(**folder, location->second));
}

std::optional<PathProblem> make_socket_folder(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (auto bad = too_long(text)) return bad;
  auto place = socket_place(path);
  if (!place) return std::move(place).error();
  return occupant_problem(text, occupant(place->folder, place->name));
}

base::Result<IpcServerHandle, DaemonError> IpcServer::bind_unix(
    const asio::any_io_executor& ex, const std::filesystem::path& path,
    std::shared_ptr<IpcOperations> operations, IpcServerTiming timing) {
  const std::string text = path.string();
  auto place = socket_place(path);
  if (!place) return std::unexpected(io_text(place.error().code, place.error().text));
  // Only a socket that nothing answers on is removed; a live server keeps its socket.
  const Occupant found = occupant(place->folder, place->name);
  if (auto bad = occupant_problem(text, found)) return std::unexpected(io_text(bad->code, bad->text));
  if (found == Occupant::stale_socket) ::unlinkat(place->folder.get(), place->name.c_str(), 0);
  auto st = std::make_shared<IpcServerHandle::State>(ex, path, std::move(operations), timing);
  error_code ec;
  st->acceptor.open(Protocol(), ec);
  // The socket file takes the descriptor's mode when it is bound: it is never there with a wider
  // one, not even for a moment.
  if (!ec && ::fchmod(st->acceptor.native_handle(), 0600) != 0) {
    const int err = errno;
    st->acceptor.close(ec);
    return std::unexpected(os_error(err));
  }
  // Bound under a short name of its own, then given its name by a link: a socket address holds
  // the folder's descriptor path and a name of at most about 90 bytes, while the name may take
  // all of the path's allowed length. The link never replaces what another server bound there
  // meanwhile.
  static std::atomic<unsigned> serial{0};
  const std::string temporary = fmt::format(".tarnwickd-{}-{}", ::getpid(), serial++);
  ::unlinkat(place->folder.get(), temporary.c_str(), 0);
  if (!ec) st->acceptor.bind(Protocol::endpoint(through_folder(place->folder, temporary)), ec);
  if (!ec) {
    const int linked =
        ::linkat(place->folder.get(), temporary.c_str(), place->folder.get(), place->name.c_str(), 0);
    const int err = errno;
    ::unlinkat(place->folder.get(), temporary.c_str(), 0);
    if (linked != 0) {
      st->acceptor.close(ec);
      if (err == EEXIST) {
        if (auto bad = occupant_problem(text, occupant(place->folder, place->name))) {
          return std::unexpected(io_text(bad->code, bad->text));
        }
      }
      return std::unexpected(os_error(err, "control socket " + text));
    }
  }
  if (ec) return std::unexpected(DaemonError(ec));
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlinkat(place->folder.get(), place->name.c_str(), 0);
    return std::unexpected(DaemonError(ec));
  }
  st->folder = std::move(place->folder);
  st->name = place->name;
  asio::co_spawn(st->strand, accept_loop(st), asio::detached);
  return IpcServerHandle(std::move(st));
}

}  // namespace tarnwick::daemon
