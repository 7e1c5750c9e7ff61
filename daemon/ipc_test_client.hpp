#pragma once
// A blocking client of the control socket for tests: raw bytes out, reply lines in, with a
// receive limit so a silent server fails the test instead of hanging it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"

namespace tarnwick::daemon::ipc_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A blocking client socket with a receive limit.
class Client {
 public:
  explicit Client(const fs::path& path, std::chrono::milliseconds timeout = 3s) {
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One line with its line feed; "" at the end of the stream, "<timeout>" when nothing came,
  // "<reset>" when the server closed with our bytes unread.
  std::string line() {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return out;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<reset>";
      if (n == 0) return std::exchange(buffer_, "");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends one request line (the line feed added) and returns the reply line.
  std::string call(std::string_view request) {
    if (!send(std::string(request) + "\n")) return "<send failed>";
    return line();
  }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  // Ends a send waiting on another thread without closing the descriptor under it.
  void shutdown_both() { ::shutdown(fd_.get(), SHUT_RDWR); }
  void close() { fd_ = base::UniqueFd(); }

 private:
  base::UniqueFd fd_;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace tarnwick::daemon::ipc_testing
