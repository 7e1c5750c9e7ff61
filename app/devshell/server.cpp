#include "app/devshell/server.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/assets/assets.hpp"
#include "app/devshell/messages.hpp"
#include "base/log.hpp"

namespace tarnwick::app::devshell {
namespace {

namespace asio = base::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

auto log() { return base::logger("devshell"); }

// sodium_memcmp takes the same time wherever the bytes differ, but needs equal lengths, so the
// sizes are compared first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

class ServerImpl;

// One upgraded connection: run reads, write_loop writes, and both may be suspended at once. The
// server's list holds only weak pointers, so the coroutines' own references keep a Socket alive.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(ServerImpl& server, beast::tcp_stream stream)
      : server_(server), ws_(std::move(stream)) {}

  asio::awaitable<void> run(http::request<http::string_body> upgrade);
  void deliver(std::uint64_t id, const Reply& reply);
  void send_event(std::string_view event, std::string_view payload_json);
  void close();

 private:
  void handle(std::string_view text);
  void enqueue(std::string message, bool binary);
  asio::awaitable<void> write_loop();

  // serve holds the server's shared_ptr while it awaits run, which keeps this reference valid for
  // the reading side.
  ServerImpl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  // Counts listens per event name: after two listens, one unlisten still leaves events flowing.
  std::map<std::string, int, std::less<>> listening_;
  // The message, and whether it goes out as a binary frame.
  std::deque<std::pair<std::string, bool>> queue_;
  // Bytes waiting in queue_; the message being written is no longer counted.
  std::size_t queued_bytes_ = 0;
  // True from the spawning of write_loop until it ends. Beast allows one write at a time, so a
  // second loop must not start.
  bool writing_ = false;
  bool closed_ = false;
  std::size_t in_flight_ = 0;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::io_context& io, ServerOptions options)
      : io_(io), options_(std::move(options)), acceptor_(io) {}

  // Each step runs only if the one before succeeded, so ec holds the first failure. With port 0
  // the system picks a free port, which is why port_ is read back from the acceptor. The object
  // must already be owned by a shared_ptr.
  base::Result<void, std::string> listen() {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
                             ec.message());
    port_ = acceptor_.local_endpoint().port();
    auto self = shared_from_this();
    asio::co_spawn(io_, accept_loop(self), asio::detached);
    return {};
  }

  std::uint16_t port() const override { return port_; }
  std::string origin() const override { return "http://127.0.0.1:" + std::to_string(port_); }

  void emit(std::string_view event, std::string_view payload_json) override {
    // The caller may be on another thread and its views may end with the call, so the text is
    // copied into the posted handler.
    asio::post(io_, [self = shared_from_this(), event = std::string(event),
                     payload = std::string(payload_json)] {
      for (auto& weak : self->sockets_) {
        if (auto s = weak.lock()) s->send_event(event, payload);
      }
    });
  }

  void stop() override {
    asio::post(io_, [self = shared_from_this()] {
      // Set before the acceptor closes, so accept_loop ends on the resulting error instead of
      // retrying.
      self->stopped_ = true;
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      for (auto& weak : self->sockets_) {
        if (auto s = weak.lock()) s->close();
      }
      for (auto& weak : self->streams_) {
        if (auto s = weak.lock()) s->socket().close(ec);
      }
    });
  }

  const ServerOptions& options() const { return options_; }
  asio::io_context& io() { return io_; }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (self->stopped_ || ec == asio::error::operation_aborted) co_return;
        continue;  // a transient accept error (descriptors exhausted) is not the end
      }
      asio::co_spawn(self->io_, serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<ServerImpl> self, tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    self->prune();
    self->streams_.push_back(stream);
    // Lives across requests, because one read may already pull in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(16 * 1024);
      // One deadline for reading a request and writing its answer, renewed each time round. An
      // idle keep-alive connection is therefore dropped after 30 seconds.
      stream->expires_after(30s);
      boost::system::error_code ec;
      co_await http::async_read(*stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      if (websocket::is_upgrade(req)) {
        if (self->upgrade_allowed(req)) {
          // The WebSocket stream has timeouts of its own, set in run; the deadline left over from
          // HTTP would cut the connection.
          stream->expires_never();
          auto ws = std::make_shared<Socket>(*self, std::move(*stream));
          self->sockets_.push_back(ws);
          co_await ws->run(std::move(req));
          co_return;
        }
        auto res = self->plain(req, http::status::forbidden, "forbidden\n");
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      auto res = self->answer(req);
      co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  bool upgrade_allowed(const http::request<http::string_body>& req) const {
    if (options_.dispatcher == nullptr) return false;
    const std::string_view target = req.target();
    if (target.substr(0, target.find('?')) != "/ipc") return false;
    if (req[http::field::origin] != origin()) return false;
    const auto token = query_value(target, "token");
    return token && !options_.token.empty() && same_secret(*token, options_.token);
  }

  http::response<http::string_body> plain(const http::request<http::string_body>& req,
                                          http::status status, std::string body) const {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = plain(req, http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    const assets::Asset* asset = assets::find(req.target());
    std::optional<std::string> bytes;
    if (asset != nullptr) bytes = assets::decompress(*asset);
    // Covers both an unknown path and an entry whose stream does not decode.
    if (!bytes) return plain(req, http::status::not_found, "not found\n");
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->mime);
    res.set("Content-Security-Policy", assets::content_security_policy());
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(*bytes);
    res.prepare_payload();
    // Cleared only after prepare_payload, so Content-Length still gives the size a GET would
    // return.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
  }

  // Runs as each connection arrives; until then, entries of finished connections stay in the
  // lists.
  void prune() {
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  }

  asio::io_context& io_;
  ServerOptions options_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  std::vector<std::weak_ptr<beast::tcp_stream>> streams_;
  std::vector<std::weak_ptr<Socket>> sockets_;
};

asio::awaitable<void> Socket::run(http::request<http::string_body> upgrade) {
  auto self = shared_from_this();
  ws_.read_message_max(server_.options().max_message_bytes);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  boost::system::error_code ec;
  co_await ws_.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  // handle can close the socket through enqueue, so the flag is checked before each read.
  while (!closed_) {
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        log()->warn("a message over {} bytes closed its socket",
                    server_.options().max_message_bytes);
      }
      break;
    }
    if (ws_.got_text()) {
      handle(beast::buffers_to_string(buffer.data()));
    } else {
      enqueue(R"({"id":null,"err":"binary messages are not accepted"})", false);
    }
    // async_read appends, so without this the next message would start with the old one.
    buffer.consume(buffer.size());
  }
  // Set first so that late replies are dropped by enqueue. Zeroing the count is sound because
  // write_loop has already subtracted the message it is writing.
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
}

void Socket::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  // Closes the TCP connection with no WebSocket closing handshake; the pending read and write then
  // fail and both coroutines finish.
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void Socket::handle(std::string_view text) {
  auto msg = parse_page_message(text);
  if (!msg) {
    const std::string id = msg.error().id ? std::to_string(*msg.error().id) : "null";
    // dump quotes and escapes the text, which keeps the hand-built object valid JSON.
    enqueue("{\"id\":" + id + ",\"err\":" + nlohmann::json(msg.error().text).dump() + "}", false);
    return;
  }
  const std::string id_text = std::to_string(msg->id);
  switch (msg->kind) {
    case PageMessage::Kind::listen:
      ++listening_[msg->name];
      enqueue("{\"id\":" + id_text + ",\"ok\":null}", false);
      return;
    case PageMessage::Kind::unlisten:
      // An unlisten for a name nobody listens to is still answered with ok.
      if (auto l = listening_.find(msg->name); l != listening_.end()) {
        if (--l->second <= 0) listening_.erase(l);
      }
      enqueue("{\"id\":" + id_text + ",\"ok\":null}", false);
      return;
    case PageMessage::Kind::call:
      break;
  }
  if (in_flight_ >= server_.options().max_calls_in_flight) {
    enqueue("{\"id\":" + id_text + ",\"err\":\"too many calls in flight\"}", false);
    return;
  }
  ++in_flight_;
  // The reply may come on any thread, also after the page has gone: the call always completes,
  // and its reply is dropped when nobody is left to read it.
  std::weak_ptr<Socket> weak = weak_from_this();
  asio::io_context& io = server_.io();
  const std::uint64_t id = msg->id;
  // The dispatcher is not null here, since upgrade_allowed refuses sockets without one. The
  // callback holds the io_context by reference and the socket weakly, so the io_context must
  // outlive every pending call, while the socket need not.
  server_.options().dispatcher->dispatch(msg->name, msg->args_json, [weak, id, &io](Reply reply) {
    asio::post(io, [weak, id, reply = std::move(reply)] {
      if (auto self = weak.lock()) {
        --self->in_flight_;
        self->deliver(id, reply);
      }
    });
  });
}

void Socket::deliver(std::uint64_t id, const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::json:
      // The body is inserted as it stands, so the dispatcher must supply valid JSON here and for
      // errors.
      enqueue("{\"id\":" + std::to_string(id) + ",\"ok\":" + reply.body + "}", false);
      break;
    case Reply::Kind::error:
      enqueue("{\"id\":" + std::to_string(id) + ",\"err\":" + reply.body + "}", false);
      break;
    case Reply::Kind::bytes: {
      std::string framed(8, '\0');
      // The id leads the frame, lowest byte first: 258 (0x102) gives 02 01 and six zero bytes.
      for (int i = 0; i < 8; ++i) framed[i] = static_cast<char>((id >> (8 * i)) & 0xff);
      framed += reply.body;
      enqueue(std::move(framed), true);
      break;
    }
  }
}

void Socket::send_event(std::string_view event, std::string_view payload_json) {
  if (listening_.find(event) == listening_.end()) return;
  enqueue("{\"event\":" + nlohmann::json(std::string(event)).dump() +
              ",\"payload\":" + std::string(payload_json) + "}",
          false);
}

// Going over the limit closes the connection rather than dropping single messages. With a limit of
// 100 and 90 bytes waiting, 10 more still fit, but 20 make 110 and close it.
void Socket::enqueue(std::string message, bool binary) {
  if (closed_) return;
  queued_bytes_ += message.size();
  if (queued_bytes_ > server_.options().max_queued_bytes) {
    log()->warn("a socket fell {} bytes behind; closing it", queued_bytes_);
    close();
    return;
  }
  queue_.emplace_back(std::move(message), binary);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(server_.io(), [self = shared_from_this()] { return self->write_loop(); },
                   asio::detached);
  }
}

asio::awaitable<void> Socket::write_loop() {
  auto self = shared_from_this();
  while (!queue_.empty() && !closed_) {
    // Moved out and popped before the await: the buffer passed to async_write does not own its
    // bytes, and enqueue may append meanwhile.
    auto [message, binary] = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= message.size();
    ws_.binary(binary);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      close();
      break;
    }
  }
  // Nothing suspends between the last look at the queue and this line, so no message can be queued
  // in between and left without a writer.
  writing_ = false;
}

}  // namespace

base::Result<std::shared_ptr<Server>, std::string> start_server(asio::io_context& io,
                                                                ServerOptions options) {
  // Must be a shared_ptr before listen is called, which uses shared_from_this.
  auto server = std::make_shared<ServerImpl>(io, std::move(options));
  if (auto r = server->listen(); !r) return std::unexpected(r.error());
  return std::shared_ptr<Server>(server);
}

std::string make_token() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  // 16 bytes make 32 hex digits plus the closing NUL, 33 in all.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

void ServerAppHandle::attach(std::shared_ptr<Server> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
}

// The pointer is copied under the lock and used after it is released, so the mutex is not held
// during the server's emit. Events sent before attach are dropped.
void ServerAppHandle::emit(std::string_view event, std::string_view payload_json) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mutex_);
    server = server_;
  }
  if (server) server->emit(event, payload_json);
}

void ServerAppHandle::exit(int status) {
  log()->info("devshell: exit({}) requested", status);
  if (on_exit_) on_exit_(status);
}
// There is no window or tray here, so these requests are only logged.
void ServerAppHandle::show_main_window() { log()->info("devshell: show window"); }
void ServerAppHandle::hide_main_window() { log()->info("devshell: hide window"); }
void ServerAppHandle::focus_main_window() { log()->info("devshell: focus window"); }
void ServerAppHandle::set_tray_tooltip(std::string_view text) {
  log()->info("devshell: tray tooltip \"{}\"", text);
}

}  // namespace tarnwick::app::devshell
