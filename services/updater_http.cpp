/*
 * Fetches a URL over HTTP/1.x, follows redirects by hand and passes the body to a sink piece by
 * piece. open_http_get_with_redirects opens a new connection for each hop, wraps it in a plain or
 * TLS ByteStream, sends one GET and reads the head. stream_http_body then reads the body through
 * the HttpReader kept in the returned head, which may already hold the first body bytes. Network
 * waits race against a timer and an optional token, and failures come back as UpdaterError values.
 * The root certificate path and the one-time libcurl setup are shared by the whole process.
 */
#include "services/updater_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <variant>

#include "services/updater_constants.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::services::updater {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace url = protocol::url;

namespace {

// Guards root_file(). Both are function statics, so they are built on first use whichever caller
// comes first.
std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}
// Empty until testing::set_root_ca_file is called, and an empty path leaves libcurl's own CA
// choice in place. Hold root_mutex() while using the reference.
std::filesystem::path& root_file() {
  static std::filesystem::path p;
  return p;
}

// Runs one step against a timer and, if given, a token; the first to finish decides the result and
// the others are cancelled. The timeout covers this one step, so a caller that loops over steps
// starts a new timeout each time. The token must outlive the step, because only its address is
// held.
template <class T>
Task<UpdaterResult<T>> race_step(Task<UpdaterResult<T>> step, Duration timeout, std::string label,
                                 const CancellationToken* token) {
  using namespace asio::experimental::awaitable_operators;
  // A coroutine does not start until it is awaited, so with a token that has already fired the
  // step does no I/O at all.
  if (token && token->is_cancelled()) co_return std::unexpected(UpdaterError::cancelled());
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  if (token) {
    // The index of the result follows the order of the operands: 0 is the step, 1 the timer, 2 the
    // token. Reordering them means changing the tests below.
    auto r = co_await (std::move(step) || timer.async_wait(asio::use_awaitable) ||
                       token->cancelled());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    if (r.index() == 1) co_return std::unexpected(UpdaterError::timeout(label));
    co_return std::unexpected(UpdaterError::cancelled());
  }
  auto r = co_await (std::move(step) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(UpdaterError::timeout(label));
}

UpdaterError net(std::string text) { return UpdaterError::network(std::move(text)); }

// Lines from the server end up in error messages and header values, so malformed UTF-8 is replaced
// here. The result can be longer than the raw bytes, which matters to callers that count sizes.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : url::decode_utf8_lossy(bytes)) url::append_utf8(out, c);
  return out;
}

// ---- streams ----

class TcpStream final : public ByteStream {
 public:
  // Takes over a connected socket, which closes when the stream is destroyed.
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  Task<UpdaterResult<std::size_t>> read_some(std::span<char> buffer) override {
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is reported as zero bytes and not as an error; HttpReader and the body loops
    // rely on that to tell a closed connection from a failed one.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(net(ec.message()));
    co_return n;
  }
  // The bytes are only viewed, so the caller keeps them alive until the write has finished.
  Task<UpdaterResult<void>> write_all(std::string_view bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(net(ec.message()));
    co_return UpdaterResult<void>{};
  }

 private:
  tcp::socket socket_;
};

// Lets CurlPtr call curl_easy_cleanup on every way out, including failed handshakes.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// TLS through a connect-only libcurl handle over our own connected socket; the socket is only
// waited on here, all bytes go through curl. The handle goes before the socket (member order).
class CurlTlsStream final : public ByteStream {
 public:
  CurlTlsStream(tcp::socket socket, CurlPtr easy)
      : socket_(std::move(socket)), easy_(std::move(easy)) {}
  Task<UpdaterResult<std::size_t>> read_some(std::span<char> buffer) override {
    for (;;) {
      std::size_t n = 0;
      // Ask curl before waiting on the socket: TLS may already hold decrypted bytes, and the
      // socket would not become readable for those. CURLE_OK with n at 0 means the peer closed,
      // the same signal as in TcpStream.
      const CURLcode rc = curl_easy_recv(easy_.get(), buffer.data(), buffer.size(), &n);
      if (rc == CURLE_OK) co_return n;
      if (rc != CURLE_AGAIN) co_return std::unexpected(net(curl_easy_strerror(rc)));
      boost::system::error_code ec;
      co_await socket_.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(net(ec.message()));
    }
  }
  Task<UpdaterResult<void>> write_all(std::string_view bytes) override {
    // curl may accept only part of the data, so the view shrinks by what was taken. With 100 bytes
    // and 60 accepted, the next round offers the last 40.
    while (!bytes.empty()) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_send(easy_.get(), bytes.data(), bytes.size(), &n);
      if (rc == CURLE_OK) {
        bytes.remove_prefix(n);
        continue;
      }
      if (rc != CURLE_AGAIN) co_return std::unexpected(net(curl_easy_strerror(rc)));
      boost::system::error_code ec;
      // CURLE_AGAIN means nothing could be sent now. Waiting for writability gives the thread back
      // to the executor instead of spinning.
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(net(ec.message()));
    }
    co_return UpdaterResult<void>{};
  }

 private:
  tcp::socket socket_;
  CurlPtr easy_;
};

// Tries the resolved addresses in order until one accepts. The socket belongs to the caller and is
// left connected on success; on failure the error of the last address tried is returned.
Task<UpdaterResult<void>> tcp_connect(tcp::socket& socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(net(ec.message()));
  if (results.empty()) co_return std::unexpected(net("could not resolve to any address"));
  for (const auto& entry : results) {
    // A failed attempt leaves the socket open with that address's family. Closing it lets
    // async_connect open it afresh, as needed when an IPv4 address follows an IPv6 one. Any error
    // from the close is overwritten by the connect.
    if (socket.is_open()) socket.close(ec);
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return UpdaterResult<void>{};
  }
  co_return std::unexpected(net(ec.message()));
}

// Expects IPv6 text without brackets, since inet_pton refuses them.
bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Checks the shape of a host name: at most 253 characters, with labels of 1 to 63 letters, digits,
// hyphens or underscores and no hyphen at either end. One trailing dot is dropped first, so "a.b."
// passes, while "a..b" fails on its empty label and "." fails as empty.
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    // With no further dot the label runs to the end of the host, and the test at the bottom of the
    // loop then ends the scan.
    const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The first of three callbacks that make curl use our connection: it gets the existing descriptor
// instead of a new socket. fd points at a local of tls_handshake, which stays alive while
// curl_easy_perform runs.
curl_socket_t open_our_socket(void* fd, curlsocktype, curl_sockaddr*) {
  return *static_cast<curl_socket_t*>(fd);
}
// Tells curl to skip its own connect and go straight to TLS.
int already_connected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
// Reports success without closing, because the tcp::socket owns the descriptor. Closing here as
// well would close the same number twice.
int keep_our_socket(void*, curl_socket_t) { return 0; }

// Closes the connection under a blocked handshake when the time runs out or the token fires, so
// the blocking-pool job ends at once. 1: timed out, 2: cancelled.
Task<int> interrupt_handshake(int fd, Duration timeout, const CancellationToken* token) {
  using namespace asio::experimental::awaitable_operators;
  // This coroutine finishes only when the handshake has to be stopped. If the handshake ends
  // first, the race in tls_handshake cancels the wait and the shutdown is not reached.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  int why = 1;
  if (token) {
    auto r = co_await (timer.async_wait(asio::use_awaitable) || token->cancelled());
    why = r.index() == 0 ? 1 : 2;
  } else {
    co_await timer.async_wait(asio::use_awaitable);
  }
  ::shutdown(fd, SHUT_RDWR);
  // shutdown ends the traffic but leaves the descriptor open, so the tcp::socket can still close
  // it as usual.
  co_return why;
}

// Runs the TLS handshake over a socket that is already connected and returns the curl handle for
// CurlTlsStream. The socket stays with the caller and must outlive the handle, which keeps using
// its descriptor.
Task<UpdaterResult<CurlPtr>> tls_handshake(tcp::socket& socket, const std::string& host,
                                           std::uint16_t port, Duration timeout,
                                           const CancellationToken* token) {
  using namespace asio::experimental::awaitable_operators;
  // Called for its one-time libcurl setup and its check for TLS support, which must come before
  // curl_easy_init. The returned value is used for nothing else here.
  auto config = build_tls_client_config();
  if (!config) co_return std::unexpected(config.error());
  if (token && token->is_cancelled()) co_return std::unexpected(UpdaterError::cancelled());
  CurlPtr easy(curl_easy_init());
  if (!easy) co_return std::unexpected(net("TLS config error: cannot create a TLS handle"));
  CURL* c = easy.get();
  // A colon can only come from an IPv6 literal at this point, and a URL needs such a host in
  // brackets so that its colons are not taken for the port separator.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string url_host = v6 ? "[" + host + "]" : host;
  const std::string target = fmt::format("https://{}:{}/", url_host, port);
  boost::system::error_code ec;
  // This fails if the peer has already dropped the connection, which ends the attempt before curl
  // is involved.
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(net(ec.message()));
  const std::string peer_ip = peer.address().is_v6() ? "[" + peer.address().to_string() + "]"
                                                     : peer.address().to_string();
  // Names resolve to the address we already connected to; curl resolves nothing itself.
  curl_slist* resolve = nullptr;
  // A literal address needs no lookup, so it gets no entry. For a name the entry has the form
  // host:port:address, and its host and port must match those in the URL for curl to use it.
  if (!is_ip_literal(host)) {
    resolve = curl_slist_append(nullptr, fmt::format("{}:{}:{}", host, port, peer_ip).c_str());
  }
  // curl keeps the pointer and does not copy the list, so the list has to live until
  // curl_easy_perform is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_guard(resolve,
                                                                            &curl_slist_free_all);
  curl_socket_t fd = socket.native_handle();
  std::string root;
  {
    // The path is copied under the lock so that a change by set_root_ca_file cannot overlap the
    // read, and the lock is released before anything suspends.
    std::lock_guard lock(root_mutex());
    root = root_file().string();
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Makes curl_easy_perform stop once the connection is secured, without sending a request.
  // CurlTlsStream needs this mode for curl_easy_recv and curl_easy_send.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // The handshake runs on a pool thread, where curl's signal-based timeouts must not be used.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_our_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &fd);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &already_connected);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &keep_our_socket);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  // ALPN then offers HTTP/1.1 and not HTTP/2, whose binary framing HttpReader could not parse.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host in the URL, which is why the URL carries
  // the host name and not the peer's address.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!root.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, root.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Only a backstop: our own watcher ends the handshake on time.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)
                                         .count()) + 1000L);
  // curl_easy_perform blocks until the handshake is over, so it must not run on the executor's
  // thread.
  auto job = base::spawn_blocking([c] { return curl_easy_perform(c); });
  auto watcher = interrupt_handshake(fd, timeout, token);
  auto r = co_await (std::move(job) || std::move(watcher));
  // errbuf lives in this coroutine's frame, but a successful handle outlives it. Detaching the
  // buffer keeps later curl calls from writing into freed memory; text already in it can still be
  // read below.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Index 1 means the watcher finished first, and its value separates cancellation (2) from a
  // timeout (1).
  if (r.index() == 1) {
    if (std::get<1>(r) == 2) co_return std::unexpected(UpdaterError::cancelled());
    co_return std::unexpected(UpdaterError::timeout(fmt::format("TLS handshake with {}", host)));
  }
  const CURLcode rc = std::get<0>(r);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    co_return std::unexpected(UpdaterError::timeout(fmt::format("TLS handshake with {}", host)));
  }
  if (rc != CURLE_OK) {
    // errbuf usually says more than the generic text for the code, but curl may leave it empty.
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    co_return std::unexpected(net(fmt::format("TLS handshake failed: {}", why)));
  }
  co_return std::move(easy);
}

// Accepts digits with an optional leading plus and nothing else; surrounding blanks must be
// trimmed beforehand. A number above the 64-bit range makes from_chars report an error, so it is
// refused and does not wrap.
bool parse_decimal_u64(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The digit check comes first because from_chars would stop at a bad character and still report
// success for the part before it. "1a" gives 26; "0x1a" is refused because of the x.
bool parse_hex_u64(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// No value for other schemes, which the fetch loop reports as a missing port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// 304 is left out on purpose of the flow: it answers If-None-Match, has no Location to follow and
// goes back to the caller as a final response.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- TLS configuration ----

UpdaterResult<std::shared_ptr<const TlsClientConfig>> build_tls_client_config() {
  // The static is initialised once even when several threads arrive together, and later calls get
  // the same result. That includes a failure: it is kept and not tried again.
  static const UpdaterResult<std::shared_ptr<const TlsClientConfig>> config =
      []() -> UpdaterResult<std::shared_ptr<const TlsClientConfig>> {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(net("TLS config error: libcurl did not initialise"));
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // libcurl can be built without TLS, so this is checked at run time, before any handshake
    // depends on it.
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || info->ssl_version == nullptr) {
      return std::unexpected(net("TLS config error: libcurl has no TLS support"));
    }
    auto c = std::make_shared<TlsClientConfig>();
    c->library = info->ssl_version;
    return std::shared_ptr<const TlsClientConfig>(std::move(c));
  }();
  return config;
}

// Applies to handshakes that read the path after this call; connections already open keep what
// they started with.
void testing::set_root_ca_file(const std::filesystem::path& pem_file) {
  std::lock_guard lock(root_mutex());
  root_file() = pem_file;
}

// ---- steps ----

Task<UpdaterResult<void>> run_cancellable(Task<UpdaterResult<void>> step, Duration timeout,
                                          std::string label, const CancellationToken* token) {
  // Both overloads hand over to the race_step template, one for steps without a value and one for
  // byte counts.
  return race_step(std::move(step), timeout, std::move(label), token);
}
Task<UpdaterResult<std::size_t>> run_cancellable(Task<UpdaterResult<std::size_t>> step,
                                                 Duration timeout, std::string label,
                                                 const CancellationToken* token) {
  return race_step(std::move(step), timeout, std::move(label), token);
}

// ---- reader ----

Task<UpdaterResult<std::size_t>> HttpReader::fill() {
  // Makes room before reading. A fully consumed buffer is reset at no cost; otherwise the consumed
  // front is cut off only once it exceeds kBodyBufferBytes, which bounds the waste without moving
  // bytes on each call. Unread bytes are kept in both cases.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > kBodyBufferBytes) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kBodyBufferBytes);
  auto n = co_await stream_->read_some(std::span<char>(buffer_.data() + old, kBodyBufferBytes));
  // Shrinks back to the bytes that really arrived. On an error or at end of stream that is the old
  // size, so no filler is later taken for data.
  buffer_.resize(old + (n ? *n : 0));
  co_return n;
}

// Returns a line with its newline, or an empty optional when the stream ends with nothing left.
// The limit counts raw bytes and includes the newline: with a limit of 10, a newline at index 9
// fits and one at index 10 does not.
Task<UpdaterResult<std::optional<std::string>>> HttpReader::line_step(std::string label,
                                                                     std::size_t limit) {
  for (;;) {
    const std::string_view avail(buffer_.data() + pos_, buffer_.size() - pos_);
    const auto lf = avail.find('\n');
    if (lf != std::string_view::npos && lf + 1 <= limit) {
      std::string line = lossy_utf8(avail.substr(0, lf + 1));
      pos_ += lf + 1;
      co_return std::optional<std::string>(std::move(line));
    }
    // Fails as soon as the limit is passed, even with no newline in sight, so an endless line
    // cannot grow the buffer without bound.
    if (lf != std::string_view::npos || avail.size() > limit) {
      co_return std::unexpected(net(fmt::format("{} exceeded {}-byte limit", label, limit)));
    }
    auto n = co_await fill();
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (pos_ == buffer_.size()) co_return std::optional<std::string>();
      // The stream ended without a final newline, so the remainder is returned as the last line.
      // Its length was checked against the limit before the read.
      std::string line = lossy_utf8(std::string_view(buffer_).substr(pos_));
      pos_ = buffer_.size();
      co_return std::optional<std::string>(std::move(line));
    }
  }
}

Task<UpdaterResult<std::optional<std::string>>> HttpReader::read_line(
    std::string label, std::size_t limit, Duration timeout, const CancellationToken* token) {
  // The step takes its own copy of the label here, so the label can be moved into race_step on the
  // next line. Swapping the two would give the step an emptied label.
  auto step = line_step(label, limit);
  co_return co_await race_step(std::move(step), timeout, std::move(label), token);
}

Task<UpdaterResult<std::size_t>> HttpReader::read_some(std::span<char> out, std::string label,
                                                       Duration timeout,
                                                       const CancellationToken* token) {
  // Bytes already buffered are served without a wait, so the timeout and the token come into play
  // only when the buffer is empty. Body bytes that arrived together with the head are handed out
  // this way.
  if (pos_ == buffer_.size()) {
    auto n = co_await race_step(fill(), timeout, std::move(label), token);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::size_t{0};
  }
  // A small out buffer takes only its share, and the rest stays for the next call. A result of
  // zero means end of stream as long as out is not empty.
  const std::size_t n = std::min(out.size(), buffer_.size() - pos_);
  std::copy_n(buffer_.data() + pos_, n, out.data());
  pos_ += n;
  co_return n;
}

// Loops because one read may return fewer bytes than asked. At end of stream it returns what it
// has, so the caller must check the length or compare the content.
Task<UpdaterResult<std::string>> HttpReader::read_up_to(std::size_t n, std::string label,
                                                        Duration timeout,
                                                        const CancellationToken* token) {
  std::string out;
  char tmp[64];
  while (out.size() < n) {
    const std::size_t want = std::min(n - out.size(), sizeof(tmp));
    auto got = co_await read_some(std::span<char>(tmp, want), label, timeout, token);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(tmp, *got);
  }
  co_return out;
}

// ---- head ----

Task<UpdaterResult<ParsedHead>> read_response_head(HttpReader& reader, Duration io_timeout,
                                                   const CancellationToken* token) {
  // One budget covers the status line and all headers together. Each line may use at most what is
  // left, and its size is then taken off.
  std::size_t budget = kMaxResponseHeadBytes;
  auto status_line = co_await reader.read_line("HTTP status line", budget, io_timeout, token);
  if (!status_line) co_return std::unexpected(status_line.error());
  if (!*status_line) co_return std::unexpected(net("unexpected EOF reading HTTP status line"));
  // The min keeps the unsigned budget from wrapping, as replaced UTF-8 can make the decoded line
  // longer than the raw bytes that were checked.
  budget -= std::min(budget, (*status_line)->size());
  const std::string_view status_text = trim(**status_line);
  if (!status_text.starts_with("HTTP/1.")) {
    co_return std::unexpected(net(fmt::format("unexpected HTTP response line: '{}'", status_text)));
  }
  ParsedHead head;
  {
    std::string_view rest = status_text;
    // Skips the protocol word and takes the next one: "HTTP/1.1 200 OK" leaves "200 OK", of which
    // "200" is the code. The reason phrase may be missing.
    const auto first_end = rest.find_first_of(" \t");
    rest = first_end == std::string_view::npos ? std::string_view() : trim(rest.substr(first_end));
    const std::string_view code = rest.substr(0, rest.find_first_of(" \t"));
    if (code.empty()) co_return std::unexpected(net("missing HTTP status code"));
    std::uint64_t value = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    // The whole word must be a number that fits 16 bits. "20x" is refused because parsing stops
    // before its end.
    if (ec != std::errc() || p != code.data() + code.size() || value > 65535) {
      co_return std::unexpected(net("invalid HTTP status code"));
    }
    head.status = static_cast<std::uint16_t>(value);
  }
  while (budget > 0) {
    auto line = co_await reader.read_line("HTTP response header", budget, io_timeout, token);
    if (!line) {
      // A line that runs past what is left of the head's budget is the head exceeding its cap.
      if (line.error() == net(fmt::format("HTTP response header exceeded {}-byte limit", budget))) {
        co_return std::unexpected(net("HTTP headers exceeded 64 KiB cap"));
      }
      co_return std::unexpected(line.error());
    }
    if (!*line) co_return std::unexpected(net("unexpected EOF in HTTP headers"));
    budget -= std::min(budget, (*line)->size());
    const std::string_view t = trim(**line);
    // The blank line ends the head. The reader now stands at the first body byte, so stream_body
    // must go on with this same reader.
    if (t.empty()) co_return head;
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, so lookups such as "location" work for any spelling. If a
    // header is repeated, the last value replaces the earlier ones.
    head.headers[ascii_lower(trim(t.substr(0, colon)))] = std::string(trim(t.substr(colon + 1)));
  }
  co_return std::unexpected(net("HTTP headers exceeded 64 KiB cap"));
}

// ---- redirects ----

UpdaterResult<void> validate_redirect_hop(const url::Url& from, const url::Url& to,
                                          std::string_view allowed_host, bool started_https,
                                          bool started_loopback) {
  // Decides whether a redirect may be followed. The two started_ flags describe the first URL of
  // the chain and not the previous hop; allowed_host also stays the same for the whole chain.
  if (url::has_credentials(to)) {
    return std::unexpected(UpdaterError::invalid_url("URL must not contain embedded credentials"));
  }
  const auto h = canonical_url_host(to);
  if (!h) return std::unexpected(UpdaterError::invalid_url("redirect missing host"));
  const bool loop = is_loopback_host_str(*h);
  const auto untrusted = [&] {
    return std::unexpected(UpdaterError::untrusted_host(*h, std::string(allowed_host)));
  };
  if (to.scheme == "https") {
    // An allowed host is not enough: a chain that began on a remote host may not be led to a
    // loopback address.
    if (is_allowed_update_host(*h, allowed_host) && !(loop && !started_loopback)) return {};
    return untrusted();
  }
  if (to.scheme == "http") {
    // Checked before the host, so a chain that began with https reports a downgrade for any http
    // target, loopback included.
    if (started_https) {
      return std::unexpected(UpdaterError::https_downgrade(url::serialize(from), url::serialize(to)));
    }
    // Plain http is left to chains that both began on loopback and stay there.
    if (!(loop && started_loopback)) return std::unexpected(UpdaterError::insecure_url(url::serialize(to)));
    if (is_allowed_update_host(*h, allowed_host)) return {};
    return untrusted();
  }
  return std::unexpected(UpdaterError::insecure_url(url::serialize(to)));
}

std::string user_agent_for(std::string_view os, std::string_view arch) {
  return fmt::format("Tarnwick/{} ({}; {})", kAppVersion, os, arch);
}

std::string user_agent() { return user_agent_for(kOsName, kArchName); }

std::string build_request(const url::Url& u, std::string_view accept,
                          std::optional<std::string_view> if_none_match) {
  // The request line needs a path, so an empty one becomes "/". A path of "/a" with the query
  // "x=1" gives "/a?x=1".
  std::string target = u.path.empty() ? "/" : u.path;
  if (u.query) target += "?" + *u.query;
  std::string req = fmt::format("GET {} HTTP/1.1\r\n", target);
  req += fmt::format("Host: {}\r\n", format_host_header(u).value_or(""));
  req += fmt::format("User-Agent: {}\r\n", user_agent());
  req += fmt::format("Accept: {}\r\n", accept);
  // stream_body hands bytes on as they come and decompresses nothing, so the server is asked for
  // an unencoded body.
  req += "Accept-Encoding: identity\r\n";
  if (if_none_match && !trim(*if_none_match).empty()) {
    std::string tag(*if_none_match);
    // A line break inside the tag would end the header and start another. Removing both characters
    // keeps the value on one line: "a\r\nb" is sent as "ab".
    std::erase_if(tag, [](char c) { return c == '\r' || c == '\n'; });
    req += fmt::format("If-None-Match: {}\r\n", tag);
  }
  // Each connection serves one request, and closing it also marks the end of a body that has no
  // declared length.
  req += "Connection: close\r\n\r\n";
  return req;
}

Task<UpdaterResult<HttpResponseHead>> open_http_get_with_redirects(
    url::Url current, std::string allowed_host, std::string accept,
    std::optional<std::string> if_none_match, Duration io_timeout,
    std::optional<CancellationToken> token_holder) {
  // Points into the coroutine's own copy of the token, which lives until the fetch ends, so the
  // steps can hold the address across suspensions.
  const CancellationToken* token = token_holder ? &*token_holder : nullptr;
  const bool started_https = current.scheme == "https";
  const bool started_loopback = is_loopback_url(current);
  // Hop 0 is the original request, so up to kMaxRedirects + 1 requests are sent. A redirect in
  // answer to the last of them is an error.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (token && token->is_cancelled()) co_return std::unexpected(UpdaterError::cancelled());
    const auto port = current.port ? current.port : default_port(current.scheme);
    if (!port) co_return std::unexpected(UpdaterError::invalid_url("missing port"));
    const auto host = canonical_url_host(current);
    if (!host) co_return std::unexpected(UpdaterError::invalid_url("missing host"));
    const bool https = current.scheme == "https";
    // validate_redirect_hop sees only redirect targets, so this is where the first URL is held to
    // https, or to http on loopback.
    if (!https && !(current.scheme == "http" && is_loopback_host_str(*host))) {
      co_return std::unexpected(UpdaterError::insecure_url(url::serialize(current)));
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    auto connected = co_await race_step(tcp_connect(socket, *host, *port), io_timeout,
                                        fmt::format("connect to {}:{}", *host, *port), token);
    if (!connected) co_return std::unexpected(connected.error());
    std::unique_ptr<ByteStream> stream;
    if (https) {
      // The host is used for the certificate check and SNI, so it has to be an IP literal or a
      // well-formed DNS name before the handshake starts.
      if (!is_ip_literal(*host) && !is_dns_name(*host)) {
        co_return std::unexpected(UpdaterError::invalid_url(fmt::format("invalid TLS SNI '{}'", *host)));
      }
      auto easy = co_await tls_handshake(socket, *host, *port, io_timeout, token);
      if (!easy) co_return std::unexpected(easy.error());
      // The socket moves into the stream only after the handshake. Moving it keeps the same
      // descriptor, which the curl handle goes on using.
      stream = std::make_unique<CurlTlsStream>(std::move(socket), std::move(*easy));
    } else {
      stream = std::make_unique<TcpStream>(std::move(socket));
    }
    auto reader = std::make_unique<HttpReader>(std::move(stream));
    // write_all only views the request, so it is kept in a local until the write is finished.
    const std::string request = build_request(current, accept, if_none_match);
    auto written = co_await race_step(reader->stream().write_all(request), io_timeout,
                                      "HTTP request write", token);
    if (!written) co_return std::unexpected(written.error());
    auto head = co_await read_response_head(*reader, io_timeout, token);
    if (!head) co_return std::unexpected(head.error());
    // Everything else, error statuses such as 404 included, is returned for the caller to judge.
    if (!is_redirect(head->status)) {
      HttpResponseHead out;
      out.status = head->status;
      out.headers = std::move(head->headers);
      out.url = std::move(current);
      // The reader goes along with the head because its buffer may already hold the start of the
      // body.
      out.reader = std::move(reader);
      co_return out;
    }
    if (hop == kMaxRedirects) co_return std::unexpected(UpdaterError::too_many_redirects(kMaxRedirects));
    auto location = head->headers.find("location");
    if (location == head->headers.end()) {
      co_return std::unexpected(
          net(fmt::format("HTTP {} redirect missing Location header", head->status)));
    }
    // Relative targets are resolved against the current URL, so a Location of "/b.json" keeps its
    // scheme and host.
    auto next = url::parse(location->second, current);
    if (!next) {
      co_return std::unexpected(UpdaterError::invalid_url(
          fmt::format("invalid redirect Location: {}", url::message(next.error()))));
    }
    auto allowed = validate_redirect_hop(current, *next, allowed_host, started_https, started_loopback);
    if (!allowed) co_return std::unexpected(allowed.error());
    // Replaced only after the hop was accepted. The old reader and its connection are dropped at
    // the end of this round, with the redirect's body unread.
    current = std::move(*next);
  }
  co_return std::unexpected(UpdaterError::too_many_redirects(kMaxRedirects));
}

// ---- body ----

Task<UpdaterResult<std::uint64_t>> stream_body(HttpReader& reader,
                                               const std::map<std::string, std::string>& headers,
                                               std::uint64_t max, Duration read_timeout,
                                               const CancellationToken* token, BodySink sink) {
  // One buffer is reused for all reads, so the span given to the sink is valid only during that
  // call.
  std::vector<char> buffer(kBodyBufferBytes);
  std::uint64_t total = 0;
  const auto te = headers.find("transfer-encoding");
  // Chunked framing is looked at before Content-Length, so a response carrying both is read as
  // chunks and its length header is ignored.
  if (te != headers.end() && ascii_lower(te->second).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = co_await reader.read_line("chunk size line", kMaxChunkLineBytes, read_timeout, token);
      if (!line) co_return std::unexpected(line.error());
      if (!*line) co_return std::unexpected(net("unexpected EOF reading chunked transfer size"));
      std::string_view size_text = trim(**line);
      // Drops chunk extensions: "1a;name=x" leaves "1a", a chunk of 26 bytes.
      size_text = trim(size_text.substr(0, size_text.find(';')));
      std::uint64_t size = 0;
      if (!parse_hex_u64(size_text, size)) {
        co_return std::unexpected(net(fmt::format("invalid chunk size '{}'", size_text)));
      }
      // A chunk of size zero ends the data. What follows are trailer lines, which are read and
      // discarded within their own budget until a blank line or the end of the stream.
      if (size == 0) {
        std::size_t budget = kMaxTrailerBytes;
        while (budget > 0) {
          const std::size_t limit = std::min(kMaxChunkLineBytes, budget);
          auto trailer = co_await reader.read_line("chunk trailer line", limit, read_timeout, token);
          if (!trailer) {
            // A line that runs past what is left of the trailer budget is the trailers
            // exceeding their cap.
            if (limit == budget && limit < kMaxChunkLineBytes &&
                trailer.error() == net(fmt::format("chunk trailer line exceeded {}-byte limit", limit))) {
              co_return std::unexpected(net("chunked trailers exceeded size cap"));
            }
            co_return std::unexpected(trailer.error());
          }
          if (!*trailer || trim(**trailer).empty()) co_return total;
          budget -= std::min(budget, (*trailer)->size());
        }
        co_return std::unexpected(net("chunked trailers exceeded size cap"));
      }
      // Saturates instead of wrapping. With total at 10 and size at UINT64_MAX - 5, a plain sum
      // would wrap to 4 and pass the test against max.
      const std::uint64_t sum = total > UINT64_MAX - size ? UINT64_MAX : total + size;
      // The announced size is tested before any of the chunk is read, so the sink gets nothing
      // from a chunk that would go over the limit.
      if (sum > max) co_return std::unexpected(UpdaterError::response_too_large(max, sum));
      std::uint64_t remaining = size;
      while (remaining > 0) {
        // Never asks for more than the chunk still has, so the terminator and the next size line
        // stay in the reader.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        auto n = co_await reader.read_some(std::span<char>(buffer.data(), want), "chunked body read",
                                           read_timeout, token);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(net("unexpected EOF inside chunked body"));
        if (auto s = sink(std::span<const char>(buffer.data(), *n)); !s) co_return std::unexpected(s.error());
        remaining -= *n;
        total += *n;
      }
      // Each chunk's data is followed by CR LF. Anything else, or a stream that ends here, means
      // the framing is out of step.
      auto crlf = co_await reader.read_up_to(2, "chunk terminator read", read_timeout, token);
      if (!crlf) co_return std::unexpected(crlf.error());
      if (*crlf != "\r\n") co_return std::unexpected(net("invalid chunk terminator"));
    }
  }
  const auto cl = headers.find("content-length");
  if (cl != headers.end()) {
    const std::string_view text = trim(cl->second);
    std::uint64_t length = 0;
    if (!parse_decimal_u64(text, length)) {
      co_return std::unexpected(net(fmt::format("invalid Content-Length '{}'", text)));
    }
    // A declared length over the limit is refused before the sink sees a byte. A length of 0 skips
    // the loop and returns 0.
    if (length > max) co_return std::unexpected(UpdaterError::response_too_large(max, length));
    while (total < length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - total, buffer.size()));
      auto n = co_await reader.read_some(std::span<char>(buffer.data(), want), "HTTP body read",
                                         read_timeout, token);
      if (!n) co_return std::unexpected(n.error());
      // The connection closed early; this is an error, so a truncated body is not mistaken for a
      // complete one.
      if (*n == 0) {
        co_return std::unexpected(
            net(fmt::format("unexpected EOF: received {} of {} bytes", total, length)));
      }
      if (auto s = sink(std::span<const char>(buffer.data(), *n)); !s) co_return std::unexpected(s.error());
      total += *n;
    }
    co_return total;
  }
  // With neither header, the body runs until the peer closes. An early close cannot be told from a
  // proper end here, so the returned total is simply what arrived.
  for (;;) {
    auto n = co_await reader.read_some(std::span<char>(buffer.data(), buffer.size()), "HTTP body read",
                                       read_timeout, token);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return total;
    // Tested before the sink is called, so the sink receives at most max bytes in total, though
    // the read itself may have gone further.
    if (total + *n > max) co_return std::unexpected(UpdaterError::response_too_large(max, total + *n));
    if (auto s = sink(std::span<const char>(buffer.data(), *n)); !s) co_return std::unexpected(s.error());
    total += *n;
  }
}

// Continues on the head returned by open_http_get_with_redirects, whose reader must be set. The
// head is held by reference and has to outlive the call; the token is a copy kept in this frame.
// The body can be read once, as the reader moves forward.
Task<UpdaterResult<std::uint64_t>> stream_http_body(HttpResponseHead& head, std::uint64_t max,
                                                    Duration read_timeout,
                                                    std::optional<CancellationToken> token,
                                                    BodySink sink) {
  co_return co_await stream_body(*head.reader, head.headers, max, read_timeout,
                                 token ? &*token : nullptr, std::move(sink));
}

}  // namespace tarnwick::services::updater
