/*
 * Gives tests real loopback TCP servers and a viewer-side client to drive tunnels between them. A
 * test starts a TcpTarget, opens a tunnel to its port through TunnelClient, moves bytes with the
 * blocking write and read calls, then compares what came back or what the target collected. Target
 * coroutines run on one strand and share a State that outlives the TcpTarget while they need it.
 * Client calls block the test thread while their coroutines run on the pool, so call them from
 * outside the pool's threads.
 */
#pragma once
// Test helpers of the tunnel tests: TCP targets on loopback (or any local address) and a viewer
// that speaks the tunnel conversation on channel-5 streams itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/testing.hpp"
#include "base/uuid.hpp"
#include "engine/session/session.hpp"
#include "protocol/message.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::engine::testing::tunnels {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

template <class T>
std::optional<T> run_on(asio::thread_pool& pool, base::Task<T> task,
                        std::chrono::milliseconds limit = 15s) {
  return base::testing::run(pool.get_executor(), std::move(task), limit);
}

// A port that was just free on 127.0.0.1 (nothing listens on it now).
inline std::uint16_t released_port() {
  // Port 0 lets the system choose; the acceptor closes on return, so another process may take the
  // port later.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A TCP server on `addr`, port 0, serving every client the same way until destroyed.
class TcpTarget {
 public:
  enum class Mode {
    echo_then_bye,       // echoes; at the client's end of file writes "bye" and closes
    greet_then_collect,  // writes "hi" and shuts its write half; keeps what the client sends
    double_then_bye,     // as echo_then_bye, each chunk sent back twice
    flood_and_collect,   // writes without pause while it keeps what the client sends
  };

  TcpTarget(asio::thread_pool& pool, Mode mode, std::string addr = "127.0.0.1")
      : state_(std::make_shared<State>(pool, addr)) {
    // Set before the accept loop is spawned, because serve reads the mode without a lock.
    state_->mode = mode;
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }
  ~TcpTarget() {
    // Closing is posted to the strand, where the sockets are used, and not waited for. The
    // lambda's own reference keeps State alive until it has run.
    asio::post(state_->strand, [s = state_] {
      boost::system::error_code ec;
      s->acceptor.close(ec);
      for (auto& c : s->clients) {
        if (auto sock = c.lock()) sock->close(ec);
      }
    });
  }
  TcpTarget(const TcpTarget&) = delete;
  TcpTarget& operator=(const TcpTarget&) = delete;

  std::uint16_t port() const { return state_->port; }
  std::string collected() const {
    std::lock_guard lock(state_->mutex);
    return state_->collected;
  }
  // A collecting client has reached the client's end of file (or a read error).
  bool collected_all() const {
    std::lock_guard lock(state_->mutex);
    return state_->collect_ended;
  }

 private:
  struct State {
    State(asio::thread_pool& pool, const std::string& addr)
        : strand(asio::make_strand(pool)),
          acceptor(strand, tcp::endpoint(asio::ip::make_address(addr), 0)),
          port(acceptor.local_endpoint().port()) {}
    asio::strand<asio::thread_pool::executor_type> strand;
    tcp::acceptor acceptor;
    // Must stay declared after acceptor: members initialise in declaration order, and this one
    // reads the bound port.
    std::uint16_t port;
    Mode mode = Mode::echo_then_bye;
    // Guards collected and collect_ended, which the test thread reads. The clients list needs no
    // lock, as only strand code touches it.
    mutable std::mutex mutex;
    std::string collected;
    bool collect_ended = false;
    // Weak, so a finished client's socket is freed when its coroutines end; the destructor skips
    // expired entries.
    std::vector<std::weak_ptr<tcp::socket>> clients;
  };

  static base::Task<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor in the destructor completes the pending accept with an error, which
      // ends the loop here.
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(sock));
      s->clients.push_back(client);
      asio::co_spawn(s->strand, serve(s, client), asio::detached);
    }
  }

  // Holds its own reference to the socket and stops at the first write error, such as the one that
  // follows when serve closes the socket.
  static base::Task<void> flood(std::shared_ptr<tcp::socket> sock) {
    const std::string chunk(65536, 'z');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(chunk),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  static base::Task<void> serve(std::shared_ptr<State> s, std::shared_ptr<tcp::socket> sock) {
    std::vector<char> buf(65536);
    boost::system::error_code ignored;
    const bool collect = s->mode == Mode::greet_then_collect || s->mode == Mode::flood_and_collect;
    // A separate coroutine, so that a write stalled by a client that doesn't read can't stop serve
    // from collecting.
    if (s->mode == Mode::flood_and_collect) asio::co_spawn(s->strand, flood(sock), asio::detached);
    if (s->mode == Mode::greet_then_collect) {
      co_await asio::async_write(*sock, asio::buffer("hi", 2), asio::as_tuple(asio::use_awaitable));
      // Only the sending half is shut: the client sees end of file after "hi" while the loop below
      // still reads from it.
      sock->shutdown(tcp::socket::shutdown_send, ignored);
    }
    for (;;) {
      auto [ec, n] =
          co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!collect) {
        const int times = s->mode == Mode::double_then_bye ? 2 : 1;
        std::string out;
        // Repeats each byte in place: with times 2, a read of "ab" goes back as "aabb", however
        // the reads split the data.
        for (std::size_t i = 0; i < n; ++i) out.append(static_cast<std::size_t>(times), buf[i]);
        auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(out),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      } else {
        // The lock is confined to this block and never held across a co_await.
        std::lock_guard lock(s->mutex);
        s->collected.append(buf.data(), n);
      }
    }
    if (!collect) {
      co_await asio::async_write(*sock, asio::buffer("bye", 3),
                                 asio::as_tuple(asio::use_awaitable));
    } else {
      std::lock_guard lock(s->mutex);
      // Set after the last append under the same mutex, so a test that sees true with a single
      // client then reads its complete data. With several clients, the first to end sets it.
      s->collect_ended = true;
    }
    sock->close(ignored);
  }

  std::shared_ptr<State> state_;
};

// One tunnel as the viewer sees it: the host's reply and the stream.
struct Tunnel {
  // Empty if the exchange failed, the first message was not an OpenTunnel, or the host answered
  // with something else.
  std::optional<protocol::TunnelOpened> reply;
  // Null when no stream was opened or the exchange timed out. TunnelClient's read, write and
  // finish calls use it unchecked, so test it first.
  std::shared_ptr<transport::ServiceStream> stream;
};

// Speaks the tunnel conversation on channel-5 streams of `conn`.
class TunnelClient {
 public:
  TunnelClient(asio::thread_pool& pool, ConnectionPtr conn) : pool_(pool), conn_(std::move(conn)) {}

  // Sends any message as the stream's first, but waits for a reply only to an OpenTunnel. A
  // timeout records a test failure and returns a blank Tunnel rather than ending the test.
  Tunnel send_first(protocol::WireMessage first) {
    auto r = run_on(pool_, exchange(conn_, std::move(first)), 20s);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : Tunnel{};
  }
  Tunnel open(std::string host, std::uint16_t port,
              protocol::ForwardProto proto = protocol::ForwardProto::Tcp) {
    return send_first(request(std::move(host), port, proto));
  }
  // `count` requests at once.
  std::vector<Tunnel> open_many(const std::string& host, std::uint16_t port, std::size_t count) {
    std::vector<std::future<std::optional<Tunnel>>> pending;
    for (std::size_t i = 0; i < count; ++i) {
      // Each exchange gets its own strand, so they overlap instead of queueing; the futures are
      // collected in request order.
      pending.push_back(asio::co_spawn(
          asio::make_strand(pool_),
          base::with_timeout(exchange(conn_, request(host, port, protocol::ForwardProto::Tcp)),
                             20s),
          asio::use_future));
    }
    std::vector<Tunnel> out;
    for (auto& f : pending) {
      auto t = f.get();
      EXPECT_TRUE(t);
      out.push_back(t ? std::move(*t) : Tunnel{});
    }
    return out;
  }

  bool write(const Tunnel& t, std::string data) {
    auto r = run_on(pool_, write_op(t.stream, std::move(data)));
    // False covers both a timeout and a failed write.
    return r && *r;
  }
  void finish(const Tunnel& t) { (void)t.stream->send.finish(); }
  std::string read_exactly(const Tunnel& t, std::size_t n) {
    auto r = run_on(pool_, read_op(t.stream, n));
    // On a timeout the marker text replaces any bytes already read, which are lost to the caller.
    return r ? *r : std::string("<timed out>");
  }
  std::string read_to_end(const Tunnel& t) { return read_exactly(t, SIZE_MAX); }
  // True once the host has ended its half (end of stream or reset) with nothing more to read.
  bool ended(const Tunnel& t) {
    // Reads the stream to its end, so leftover data is consumed and gives false; a timeout gives
    // false too.
    auto r = run_on(pool_, read_op(t.stream, SIZE_MAX));
    return r && r->empty();
  }

 private:
  static protocol::WireMessage request(std::string host, std::uint16_t port,
                                       protocol::ForwardProto proto) {
    return protocol::WireMessage{protocol::PortForwardMsg{
        protocol::OpenTunnel{base::Uuid::random_v4(), proto, std::move(host), port}}};
  }

  // Every early return hands back what was reached so far, so a stream without a reply means a
  // later step failed or no reply was expected.
  static base::Task<Tunnel> exchange(ConnectionPtr conn, protocol::WireMessage first) {
    Tunnel t;
    auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
    if (!s) co_return t;
    t.stream = std::make_shared<transport::ServiceStream>(std::move(*s));
    if (!co_await t.stream->send_message(first, 1)) co_return t;
    // The outer alternative is checked first because std::get throws on the wrong one.
    const bool is_open =
        std::holds_alternative<protocol::PortForwardMsg>(first) &&
        std::holds_alternative<protocol::OpenTunnel>(std::get<protocol::PortForwardMsg>(first));
    if (!is_open) co_return t;
    auto reply = co_await t.stream->recv_message();
    if (!reply) co_return t;
    if (auto* pf = std::get_if<protocol::PortForwardMsg>(&*reply)) {
      if (auto* opened = std::get_if<protocol::TunnelOpened>(pf)) t.reply = *opened;
    }
    co_return t;
  }

  // Takes data by value, so the bytes live in the coroutine frame until write_all has finished
  // with the view.
  static base::Task<bool> write_op(std::shared_ptr<transport::ServiceStream> s, std::string data) {
    auto r = co_await s->send.write_all(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    co_return r.has_value();
  }

  // Up to `n` bytes; fewer when the stream ends first.
  static base::Task<std::string> read_op(std::shared_ptr<transport::ServiceStream> s,
                                         std::size_t n) {
    std::string out;
    std::vector<std::uint8_t> buf(65536);
    while (out.size() < n) {
      // Never asks for more than is still missing, leaving later bytes for the next call. For n =
      // 70000, a full first read of 65536 leaves a want of 4464.
      const std::size_t want = std::min(buf.size(), n - out.size());
      auto r = co_await s->recv.read(std::span<std::uint8_t>(buf.data(), want));
      // A read error and a normal end both stop the loop, and the caller can't tell them apart.
      if (!r || !*r) break;
      out.append(reinterpret_cast<const char*>(buf.data()), **r);
    }
    co_return out;
  }

  asio::thread_pool& pool_;
  ConnectionPtr conn_;
};

}  // namespace tarnwick::engine::testing::tunnels
