/*
 * Plays scripted answers over real sockets, with one thread for each accepted connection. The
 * constructor binds the listener before it returns, so the port is known at once; the acceptor
 * thread then hands each socket to serve(), which does the optional TLS handshake, reads and
 * records the request head and carries out the responder's actions in turn. One mutex guards the
 * stop flag and the lists of descriptors, threads, requests and ALPN names, while the counters are
 * atomic. Shutdown sets the flag and breaks the sockets first, then joins the acceptor, then the
 * workers.
 */
#pragma once
// A scriptable loopback HTTP(S) server for client tests: each connection reads one request head,
// records it, and then plays the script the responder returns for it (raw bytes, byte-by-byte
// drips, pauses, an early close). TLS uses a certificate from test_pki.hpp and offers ALPN
// "http/1.1". Stopping interrupts pauses and closes every connection.
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test_support {

// `bytes` matters for send and drip, `delay` for drip and pause; hang_up uses neither.
struct HttpAction {
  enum class Kind { send, drip, pause, hang_up } kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds delay{0};  // pause length, or the gap between dripped bytes
};
inline HttpAction send_bytes(std::string bytes) { return {HttpAction::Kind::send, std::move(bytes), {}}; }
inline HttpAction drip_bytes(std::string bytes, std::chrono::milliseconds gap) {
  return {HttpAction::Kind::drip, std::move(bytes), gap};
}
inline HttpAction pause_for(std::chrono::milliseconds d) { return {HttpAction::Kind::pause, {}, d}; }
// Close at once without TLS close_notify (an abrupt end).
inline HttpAction hang_up() { return {HttpAction::Kind::hang_up, {}, {}}; }
using HttpScript = std::vector<HttpAction>;

// A whole response: status line, headers, then the body as given.
inline std::string http_response(int status, const std::vector<std::string>& headers,
                                 const std::string& body, bool content_length = true) {
  // Headers are passed without a line ending. With content_length false, a script can bring its
  // own framing header or end the body by closing the connection.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

class ScriptedHttpServer {
 public:
  using Responder = std::function<HttpScript(std::size_t index, const std::string& request)>;
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  // The responder runs on the connection threads without the mutex held, so calls may overlap. It
  // must guard its own state, and whatever it refers to must outlive this server.
  explicit ScriptedHttpServer(Responder responder, std::optional<Tls> tls = std::nullopt,
                              const char* bind_ip = "127.0.0.1")
      : responder_(std::move(responder)) {
    if (tls) {
      gnutls_certificate_allocate_credentials(&creds_);
      gnutls_datum_t cert{reinterpret_cast<unsigned char*>(tls->cert_pem.data()),
                          static_cast<unsigned>(tls->cert_pem.size())};
      gnutls_datum_t key{reinterpret_cast<unsigned char*>(tls->key_pem.data()),
                         static_cast<unsigned>(tls->key_pem.size())};
      gnutls_certificate_set_x509_key_mem(creds_, &cert, &key, GNUTLS_X509_FMT_PEM);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_ip, &addr.sin_addr);
    // Port 0 lets the kernel choose a free port; getsockname() below reads the choice back.
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    host_ = bind_ip;
    // Started last, because the thread uses the listener and the credentials set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer() {
    {
      // finish() closes descriptors under this same mutex, so each number in the list still
      // belongs to its connection when it is shut down here.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no further worker can be added and the list taken below is
    // final.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      // Take the threads out under the lock but join them without it: a worker needs the mutex in
      // finish(), so joining while holding it would deadlock.
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listener_);
    // Freed only after the joins, because the workers' TLS sessions refer to these credentials.
    if (creds_) gnutls_certificate_free_credentials(creds_);
  }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" (or https).
  std::string origin() const {
    return std::string(creds_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return accepted_.load(); }
  // ALPN protocols the TLS clients selected, one per handshake.
  std::vector<std::string> alpn() const {
    std::lock_guard lock(mutex_);
    return alpn_;
  }
  std::size_t failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // The destructor may already have gone through open_fds_, so a connection accepted this late
      // would not be shut down by it.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Index, descriptor and thread are recorded under one lock, so indexes run from 0 in accept
      // order and the descriptor is listed before its worker can remove it.
      const std::size_t index = accepted_++;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // Returns true when the whole time has passed and false when the server is stopping, which ends
  // the script.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  void serve(int fd, std::size_t index) {
    gnutls_session_t session = nullptr;
    // A send may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // other 6. A result of zero or less gives up.
    auto send_all = [&](const char* data, std::size_t n) {
      while (n > 0) {
        const ssize_t w = session ? gnutls_record_send(session, data, n)
                                  : ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    };
    bool graceful = true;
    if (creds_) {
      gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
      gnutls_set_default_priority(session);
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds_);
      const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8};
      gnutls_alpn_set_protocols(session, &proto, 1, 0);
      gnutls_transport_set_int(session, fd);
      gnutls_handshake_set_timeout(session, 10000);
      int rc = 0;
      do {
        rc = gnutls_handshake(session);
      } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
      if (rc < 0) {
        ++failed_handshakes_;
        finish(fd, session, false);
        return;
      }
      gnutls_datum_t selected{};
      // Stays empty when no protocol was agreed, so alpn() still has one entry for each completed
      // handshake.
      std::string chosen;
      if (gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
        chosen.assign(reinterpret_cast<const char*>(selected.data), selected.size);
      }
      std::lock_guard lock(mutex_);
      alpn_.push_back(chosen);
    }
    std::string request;
    char buf[4096];
    // Bytes that arrive in the same read as the blank line stay in the request, but the loop does
    // not wait for a body. The size is tested before each read, so the text can exceed 65536 by up
    // to one buffer.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      // Decrypted bytes may already sit in the session while the socket is quiet; polling then
      // could wait the full ten seconds for nothing.
      if (!(session && gnutls_record_check_pending(session) > 0) && ::poll(&p, 1, 10000) <= 0) break;
      const ssize_t r = session ? gnutls_record_recv(session, buf, sizeof(buf))
                                : ::recv(fd, buf, sizeof(buf), 0);
      if (r <= 0) break;
      request.append(buf, static_cast<std::size_t>(r));
    }
    {
      // Recorded before the responder runs, so a client that has seen an answer can find its
      // request in requests(). The text may be partial or empty after a timeout or an early close.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const HttpScript script = responder_(index, request);
    for (const auto& a : script) {
      bool ok = true;
      switch (a.kind) {
        case HttpAction::Kind::send:
          ok = send_all(a.bytes.data(), a.bytes.size());
          break;
        case HttpAction::Kind::drip:
          for (char c : a.bytes) {
            // This break leaves only the byte loop; `ok` carries the failure to the check after
            // the switch. The gap also follows the last byte, so 3 bytes at 10 ms take at least 30
            // ms.
            if (!(ok = send_all(&c, 1) && sleep_for(a.delay))) break;
          }
          break;
        case HttpAction::Kind::pause:
          ok = sleep_for(a.delay);
          break;
        case HttpAction::Kind::hang_up:
          graceful = false;
          ok = false;
          break;
      }
      if (!ok) break;
    }
    finish(fd, session, graceful);
  }

  void finish(int fd, gnutls_session_t session, bool graceful) {
    if (session) {
      // Sends close_notify without waiting for the peer's own.
      if (graceful) gnutls_bye(session, GNUTLS_SHUT_WR);
      gnutls_deinit(session);
    }
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  Responder responder_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string host_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
  std::vector<std::string> alpn_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> failed_handshakes_{0};
};

}  // namespace tarnwick::test_support
