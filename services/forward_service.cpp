/*
 * Relays TCP connections and UDP datagrams from local endpoints to fixed targets, using detached
 * coroutines on strands. start() validates a rule, stops a forward with the same id, binds, spawns
 * an accept or relay loop and then files a record in the map guarded by mutex_. Record and
 * coroutines share the counters, a stop channel and a running flag by reference count, so a loop
 * can finish after its record is gone. A stop runs the registered closers, which post socket
 * closes to the owning strand; pending waits then end with an error, and the loop lowers the flag
 * once its listening socket is closed.
 */
#include "services/forward_service.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "base/log.hpp"
#include "protocol/json.hpp"
#include "services/port_forward.hpp"

namespace tarnwick::services {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Allocated per direction, so one relayed connection holds two of these, 32768 bytes.
constexpr std::size_t kTcpBuffer = 16384;
// The UDP length field cannot exceed 65535, so a datagram fits whole and is not cut short.
constexpr std::size_t kUdpBuffer = 65535;
constexpr int kListenBacklog = 128;
const std::string kLogger = "tarnwick_forward";

void warn(const std::string& text) { base::log_event(kLogger, spdlog::level::warn, text); }
void debug(const std::string& text) { base::log_event(kLogger, spdlog::level::debug, text); }

// Errors after which accepting or receiving can go on: resources short for a moment, or a client
// that went away between arrival and acceptance.
bool transient(const error_code& ec) {
  static const int kTransient[] = {EMFILE,       ENFILE,       ENOBUFS,     ENOMEM,
                                   ECONNABORTED, EINTR,        EPROTO,      ECONNRESET,
                                   EAGAIN,       EHOSTUNREACH, ENETUNREACH, ECONNREFUSED};
  // Error numbers mean something only within their category: resolver and end-of-stream errors
  // have categories of their own, and an equal number there must not match an errno below.
  if (ec.category() != boost::system::system_category()) return false;
  for (int e : kTransient) {
    if (ec.value() == e) return true;
  }
  return false;
}

ServiceError io_error(const error_code& ec) { return ServiceError(std::error_code(ec)); }

// Used when a lookup reports success but yields no address, so that there is no error code to pass
// on.
ServiceError unresolvable() {
  return ServiceError::io(std::make_error_code(std::errc::address_not_available),
                          "could not resolve to any address");
}

// The addresses of (host, port): an IP literal directly, a name through the system resolver
// (which runs off the I/O threads).
template <class Protocol>
asio::awaitable<std::pair<std::vector<typename Protocol::endpoint>, error_code>> resolve(
    std::string host, std::uint16_t port, bool passive) {
  using Endpoint = typename Protocol::endpoint;
  // make_address() rejects brackets, so "[::1]" is parsed as "::1". The size check leaves "[]" as
  // it is, since nothing would remain inside.
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  error_code ec;
  // A failure here only means that the host is not a literal; the lookup below overwrites ec with
  // its own result.
  const auto address = asio::ip::make_address(literal, ec);
  if (!ec) co_return std::make_pair(std::vector<Endpoint>{Endpoint(address, port)}, error_code{});
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  const auto flags = passive ? asio::ip::resolver_base::passive : asio::ip::resolver_base::flags();
  auto results = co_await resolver.async_resolve(host, std::to_string(port), flags,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  // Resolver order is kept, because callers try the endpoints in turn. On error the list stays
  // empty and ec says why.
  std::vector<Endpoint> out;
  if (!ec) {
    for (const auto& r : results) out.push_back(r.endpoint());
  }
  co_return std::make_pair(std::move(out), ec);
}

}  // namespace

namespace detail {

// The stop channel of one forward: closers registered by its tasks run once, when the forward is
// stopped (or its record dropped); a closer registered after the stop runs at once.
class StopChannel {
 public:
  // Returns an id for forget(), counted from 1. Zero means that the channel had already stopped,
  // so the closer has run and nothing was stored.
  std::uint64_t on_stop(std::function<void()> closer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        closers_.emplace(++next_, std::move(closer));
        return next_;
      }
    }
    // Runs after the lock is released: the mutex is not recursive, and a closer that used this
    // channel would otherwise deadlock.
    closer();
    return 0;
  }
  // An id that is already gone is ignored. This does not wait for a closer that stop() is running
  // at that moment, so closers must own whatever they touch.
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    closers_.erase(id);
  }
  void stop() {
    // The closers are moved out under the lock and run outside it. A second or concurrent stop()
    // finds stopped_ set and returns, so none runs twice.
    std::map<std::uint64_t, std::function<void()>> closers;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      closers.swap(closers_);
    }
    for (auto& [id, closer] : closers) closer();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> closers_;
};

// The service's record of one forward. Coroutines hold the three shared members but not the record
// itself; otherwise dropping the record could not reach the destructor that stops them.
struct ForwardState {
  protocol::PortForwardRule rule;
  ForwardAddress bound;
  std::shared_ptr<ForwardCounters> counters = std::make_shared<ForwardCounters>();
  std::shared_ptr<StopChannel> stop = std::make_shared<StopChannel>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  // Does nothing after an explicit stop, since StopChannel::stop() acts once.
  ~ForwardState() { stop->stop(); }

  // The rule and bound address are set before the record is published in the map and stay
  // unchanged, so they can be copied plainly. The counters are loaded one by one and may belong to
  // slightly different moments.
  ForwardStats snapshot() const {
    ForwardStats s;
    s.rule_id = rule.id;
    s.label = rule.label;
    s.proto = rule.proto;
    s.bound_addr = bound;
    s.target_host = rule.target_host;
    s.target_port = rule.target_port;
    s.rx_bytes = counters->rx_bytes.load(std::memory_order_relaxed);
    s.tx_bytes = counters->tx_bytes.load(std::memory_order_relaxed);
    s.active_conns = counters->active_conns.load(std::memory_order_relaxed);
    s.total_conns = counters->total_conns.load(std::memory_order_relaxed);
    s.running = running->load();
    return s;
  }
};

}  // namespace detail

namespace {

using detail::StopChannel;

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// Registers `closer` for the lifetime of the scope.
class StopGuard {
 public:
  StopGuard(std::shared_ptr<StopChannel> stop, std::function<void()> closer)
      : stop_(std::move(stop)), id_(stop_->on_stop(std::move(closer))) {}
  // Dropping the closer also releases the sockets it captured. Without this, the channel would
  // keep the sockets of every finished connection until the forward stops.
  ~StopGuard() {
    if (id_ != 0) stop_->forget(id_);
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  // Must be declared before id_: members are initialised in declaration order, and id_ comes from
  // a call through stop_.
  std::shared_ptr<StopChannel> stop_;
  std::uint64_t id_;
};

// ---------------------------------------------------------------------------------------------
// TCP

asio::awaitable<void> copy_direction(tcp::socket& from, tcp::socket& to,
                                     std::atomic<std::uint64_t>& counter) {
  // Each chunk is written out completely before the next read, so a slow receiver holds back the
  // sender and at most one buffer is pending per direction.
  std::vector<char> buffer(kTcpBuffer, 0);
  while (true) {
    error_code ec;
    const std::size_t n = co_await from.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Counted only after the whole chunk was written; a chunk whose write failed is left out even
    // if part of it was sent.
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  // End of stream or a failed direction: the peer's reading side learns of it either way.
  error_code ignored;
  // Only the sending half is closed, so the opposite direction can go on: a client that ends its
  // request early still receives the reply.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The two sockets of one relayed connection, shared with the stop channel's closer (which may run
// after the connection task has ended).
struct TcpPair {
  tcp::socket client;
  tcp::socket upstream;
};

// Serves one accepted client on that connection's strand: looks up the target, tries its addresses
// in order, then relays both ways until both directions have ended. The lookup is repeated for
// each connection, so a changed name takes effect without restarting the forward.
asio::awaitable<void> tcp_connection(std::shared_ptr<TcpPair> pair, Target target,
                                     std::shared_ptr<ForwardCounters> counters,
                                     std::shared_ptr<StopChannel> stop,
                                     std::shared_ptr<std::atomic<std::size_t>> live) {
  // Gives back the slot that the accept loop took before spawning this task, on every way out,
  // including the early returns. The slot covers lookup and connecting too, unlike active_conns,
  // which counts only connections that reached the target.
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> live;
    ~Release() { live->fetch_sub(1); }
  } release{live};
  auto strand = co_await asio::this_coro::executor;
  // stop() may be called from another thread and sockets are not thread-safe, so the closes are
  // posted to the strand that uses them. Capturing the pair keeps both sockets alive until the
  // posted work has run.
  StopGuard guard(stop, [strand, pair] {
    asio::post(strand, [pair] {
      error_code ignored;
      pair->client.close(ignored);
      pair->upstream.close(ignored);
    });
  });
  auto [endpoints, resolve_error] =
      co_await resolve<tcp>(target.host, target.port, /*passive=*/false);
  error_code ec = resolve_error;
  bool connected = false;
  for (const auto& ep : endpoints) {
    // Closing the sockets does not interrupt a lookup, so the stop is checked again here.
    // async_connect() opens a closed socket by itself and would otherwise undo the closer's work.
    if (stop->stopped()) co_return;
    error_code attempt;
    // A fresh socket for each attempt lets async_connect() open it in the family of this endpoint,
    // for example IPv4 after a failed IPv6 address.
    pair->upstream.close(attempt);
    co_await pair->upstream.async_connect(ep, asio::redirect_error(asio::use_awaitable, attempt));
    if (!attempt) {
      connected = true;
      break;
    }
    ec = attempt;
  }
  error_code ignored;
  if (!connected) {
    // A stop aborts the pending connect, which looks like a failure; leaving here avoids a warning
    // about a deliberate stop.
    if (stop->stopped()) co_return;
    const std::string reason =
        ec ? io_error(ec).io_error()->text : std::string("could not resolve to any address");
    warn(fmt::format("TCP forward connect to {}:{} failed: {}", target.host, target.port, reason));
    pair->client.close(ignored);
    co_return;
  }
  pair->upstream.set_option(tcp::no_delay(true), ignored);
  // Both counters rise only now, so clients whose target could not be reached do not appear in the
  // statistics.
  counters->active_conns.fetch_add(1, std::memory_order_relaxed);
  counters->total_conns.fetch_add(1, std::memory_order_relaxed);
  using namespace asio::experimental::awaitable_operators;
  // copy_direction() returns normally on a socket error, so && does not cancel the other side but
  // waits for it. That is what lets one half-closed direction end while the other still carries
  // data.
  co_await (copy_direction(pair->client, pair->upstream, counters->tx_bytes) &&
            copy_direction(pair->upstream, pair->client, counters->rx_bytes));
  counters->active_conns.fetch_sub(1, std::memory_order_relaxed);
  pair->client.close(ignored);
  pair->upstream.close(ignored);
}

struct TcpListener {
  tcp::acceptor acceptor;
  asio::steady_timer pause;
};

// Accepts clients on the forward's strand until stopped or until accepting fails for good. The
// plain executor comes along as `base` because new strands for the connections are made from it.
asio::awaitable<void> tcp_accept_loop(std::shared_ptr<TcpListener> listener,
                                      asio::any_io_executor base, Target target,
                                      std::shared_ptr<ForwardCounters> counters,
                                      std::shared_ptr<StopChannel> stop,
                                      std::shared_ptr<std::atomic<bool>> running,
                                      ForwardLimits limits) {
  auto strand = co_await asio::this_coro::executor;
  // The loop may be waiting on the acceptor or on the pause timer, so the closer has to end both
  // waits.
  StopGuard guard(stop, [strand, listener] {
    asio::post(strand, [listener] {
      error_code ignored;
      listener->acceptor.close(ignored);
      listener->pause.cancel();
    });
  });
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  while (!stop->stopped()) {
    // Each connection runs on its own strand, so relays proceed in parallel.
    auto conn_strand = asio::make_strand(base);
    // Created before the accept so that the client socket belongs to its connection's strand from
    // the start.
    auto pair =
        std::make_shared<TcpPair>(TcpPair{tcp::socket(conn_strand), tcp::socket(conn_strand)});
    error_code ec;
    co_await listener->acceptor.async_accept(pair->client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the error, because closing the acceptor aborts the accept and that should not
    // be logged as a failure. A client accepted at this very moment is closed when its pair is
    // destroyed.
    if (stop->stopped()) break;
    if (ec) {
      warn(fmt::format("TCP forward accept error: {}", io_error(ec).io_error()->text));
      if (!transient(ec)) break;
      // When descriptors run out, the waiting client stays queued and the next accept would fail
      // at once. The pause keeps this from spinning: with the default 100 ms there are at most
      // about ten tries a second.
      listener->pause.expires_after(limits.transient_error_pause);
      co_await listener->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code ignored;
    pair->client.set_option(tcp::no_delay(true), ignored);
    const auto peer = pair->client.remote_endpoint(ignored);
    // Only this loop raises `live`, while connection tasks lower it, so the limit cannot be
    // overshot between check and increment. With a limit of 256, the next client is accepted and
    // closed at once instead of waiting in the backlog.
    if (live->load() >= limits.max_tcp_connections) {
      debug(fmt::format("TCP forward refused connection from {}: {} connections already relayed",
                        forward_address_text(peer), limits.max_tcp_connections));
      pair->client.close(ignored);
      continue;
    }
    debug(fmt::format("TCP forward accepted connection from {}", forward_address_text(peer)));
    live->fetch_add(1);
    // From here on the pair belongs to the connection's strand, and this loop does not touch its
    // sockets again.
    asio::co_spawn(conn_strand, tcp_connection(pair, target, counters, stop, live), asio::detached);
  }
  // Closed before `running` drops, so a stopped forward's port is free once it reads false.
  error_code ignored;
  listener->acceptor.close(ignored);
  running->store(false);
}

// ---------------------------------------------------------------------------------------------
// UDP: the relay task, one reply task per client and its idle watch all run on one strand, which
// owns the client map and the bound socket.

struct UdpClient {
  // One socket per client: replies from the target arrive on the socket of the client they are
  // meant for, so no other bookkeeping is needed to route them.
  udp::socket upstream;
  asio::steady_timer idle;
  // Refreshed by traffic in either direction.
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();
  explicit UdpClient(const asio::any_io_executor& ex) : upstream(ex), idle(ex) {}
};

struct UdpRelay {
  udp::socket bound;
  Target target;
  std::shared_ptr<ForwardCounters> counters;
  std::shared_ptr<StopChannel> stop;
  ForwardLimits limits;
  asio::steady_timer pause;
  // Keyed by address and port, so two programs on the same machine count as two clients.
  std::map<udp::endpoint, std::shared_ptr<UdpClient>> clients;
  // Reads `limits`, which therefore has to be declared above it.
  TurnedAwayWarning turned_away{limits.turned_away_warning};

  // Must run on the forward's strand. It can run twice, from the stop closer and at the end of the
  // relay loop; the second time it finds closed sockets and an empty map.
  void close_all() {
    error_code ignored;
    bound.close(ignored);
    pause.cancel();
    for (auto& [ep, c] : clients) {
      c->upstream.close(ignored);
      c->idle.cancel();
    }
    // The reply and idle tasks hold their own references, so the entries live on until those tasks
    // have seen the closed sockets.
    clients.clear();
  }
};

// Carries replies from the target to one client. They leave through the bound socket, so the
// client sees them come from the address it sent to.
asio::awaitable<void> udp_reply(std::shared_ptr<UdpRelay> relay, udp::endpoint client,
                                std::shared_ptr<UdpClient> entry) {
  std::vector<char> buffer(kUdpBuffer);
  while (!relay->stop->stopped()) {
    error_code ec;
    const std::size_t n = co_await entry->upstream.async_receive(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    entry->last_seen = std::chrono::steady_clock::now();
    co_await relay->bound.async_send_to(asio::buffer(buffer.data(), n), client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    // A failed send loses just this reply; the loop goes on and the bytes are not counted.
    if (!ec) relay->counters->rx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  // Balances the increment made by the relay loop before this task was spawned.
  relay->counters->active_conns.fetch_sub(1, std::memory_order_relaxed);
  // The entry goes with its reply task: the client's next datagram opens a fresh upstream socket
  // and so gets its replies again.
  auto it = relay->clients.find(client);
  // Removes the mapping only if it is this very entry; after close_all() the map is already empty.
  if (it != relay->clients.end() && it->second == entry) relay->clients.erase(it);
  error_code ignored;
  entry->upstream.close(ignored);
  // Wakes the idle watch, which finds the socket closed and ends as well.
  entry->idle.cancel();
}

// Traffic only moves last_seen and leaves the timer alone. With a limit of 120 s and datagrams at
// 0 s and 50 s, the timer fires at 120 s, finds the deadline now at 170 s, and sleeps again until
// then.
asio::awaitable<void> udp_idle_watch(std::shared_ptr<UdpRelay> relay,
                                     std::shared_ptr<UdpClient> entry) {
  while (entry->upstream.is_open()) {
    const auto due = entry->last_seen + relay->limits.udp_client_idle;
    if (std::chrono::steady_clock::now() >= due) {
      error_code ignored;
      entry->upstream.close(ignored);  // ends the reply task, which removes the entry
      break;
    }
    entry->idle.expires_at(due);
    error_code ec;
    // The result is not examined: after expiry or cancellation alike, the loop looks at the socket
    // and the deadline again.
    co_await entry->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The upstream socket of a new client, bound to the client's family and connected to the target.
asio::awaitable<std::shared_ptr<UdpClient>> open_upstream(UdpRelay& relay,
                                                          const udp::endpoint& client) {
  auto strand = co_await asio::this_coro::executor;
  auto entry = std::make_shared<UdpClient>(strand);
  const udp family = client.address().is_v6() ? udp::v6() : udp::v4();
  error_code ec;
  entry->upstream.open(family, ec);
  if (!ec) entry->upstream.bind(udp::endpoint(family, 0), ec);
  if (ec) {
    warn(fmt::format("UDP forward upstream bind failed: {}", io_error(ec).io_error()->text));
    co_return nullptr;
  }
  auto [endpoints, resolve_error] =
      co_await resolve<udp>(relay.target.host, relay.target.port, /*passive=*/false);
  ec = resolve_error;
  bool connected = false;
  for (const auto& ep : endpoints) {
    error_code attempt;
    // Connecting a UDP socket sends nothing; it fixes the peer and filters out datagrams from
    // others. It therefore does not wait, and success does not show that the target is listening.
    entry->upstream.connect(ep, attempt);
    if (!attempt) {
      connected = true;
      break;
    }
    ec = attempt;
  }
  if (!connected) {
    const std::string reason =
        ec ? io_error(ec).io_error()->text : std::string("could not resolve to any address");
    warn(fmt::format("UDP forward upstream connect failed: {}", reason));
    co_return nullptr;
  }
  co_return entry;
}

asio::awaitable<void> udp_relay_loop(std::shared_ptr<UdpRelay> relay,
                                     std::shared_ptr<std::atomic<bool>> running) {
  auto strand = co_await asio::this_coro::executor;
  StopGuard guard(relay->stop,
                  [strand, relay] { asio::post(strand, [relay] { relay->close_all(); }); });
  // One buffer is enough because each datagram is sent on, including the wait for a new upstream,
  // before the next receive overwrites it.
  std::vector<char> buffer(kUdpBuffer);
  while (!relay->stop->stopped()) {
    udp::endpoint client;
    error_code ec;
    const std::size_t n = co_await relay->bound.async_receive_from(
        asio::buffer(buffer), client, asio::redirect_error(asio::use_awaitable, ec));
    if (relay->stop->stopped()) break;
    if (ec) {
      warn(fmt::format("UDP forward recv error: {}", io_error(ec).io_error()->text));
      if (!transient(ec)) break;
      relay->pause.expires_after(relay->limits.transient_error_pause);
      co_await relay->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::shared_ptr<UdpClient> entry;
    if (auto it = relay->clients.find(client); it != relay->clients.end()) {
      entry = it->second;
    } else {
      // Known clients were found above, so a full map turns away only new ones.
      if (relay->clients.size() >= relay->limits.max_udp_clients) {
        debug(fmt::format("UDP forward dropped a datagram from {}: {} clients already relayed",
                          forward_address_text(ForwardAddress(client.address(), client.port())),
                          relay->limits.max_udp_clients));
        // With the default interval of one minute, the first refusal warns with a count of 1, the
        // next 499 within that minute stay silent, and the first one after it reports 500.
        if (auto count = relay->turned_away.note(std::chrono::steady_clock::now())) {
          warn(fmt::format(
              "UDP forward turned new clients away ({} datagrams since the last warning): {} "
              "clients already relayed",
              *count, relay->limits.max_udp_clients));
        }
        continue;
      }
      // Suspends this loop during the lookup. Since only this loop adds clients, neither a
      // duplicate entry nor a breach of the limit can arise meanwhile. On failure the datagram is
      // dropped, and the client's next one tries again.
      entry = co_await open_upstream(*relay, client);
      if (!entry || relay->stop->stopped()) continue;
      // Raised before the reply task exists, because that task lowers active_conns when it ends.
      relay->counters->active_conns.fetch_add(1, std::memory_order_relaxed);
      relay->counters->total_conns.fetch_add(1, std::memory_order_relaxed);
      relay->clients.emplace(client, entry);
      asio::co_spawn(strand, udp_reply(relay, client, entry), asio::detached);
      asio::co_spawn(strand, udp_idle_watch(relay, entry), asio::detached);
    }
    entry->last_seen = std::chrono::steady_clock::now();
    // An error here costs one datagram and does not end the forward.
    co_await entry->upstream.async_send(asio::buffer(buffer.data(), n),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) relay->counters->tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  // Ended by itself or stopped: every reply task ends with its upstream socket.
  relay->close_all();
  running->store(false);
}

// New clients' first datagrams all wait in the bound socket while their upstreams are opened: the
// default buffer (about 200 KiB) loses most of a burst from the 1,024 clients a forward takes.
// The kernel caps what it grants (net.core.rmem_max); the cap is logged when it is lower.
void size_receive_buffer(udp::socket& socket) {
  error_code ec;
  socket.set_option(udp::socket::receive_buffer_size(kUdpForwardReceiveBuffer), ec);
  udp::socket::receive_buffer_size granted;
  // Linux cuts an oversized request down without an error, so the size has to be read back to
  // learn what was granted.
  if (!ec) socket.get_option(granted, ec);
  if (ec) {
    warn(fmt::format("UDP forward receive buffer could not be sized: {}",
                     io_error(ec).io_error()->text));
    return;
  }
  // (Asio already halves what Linux reports, which counts the kernel's own bookkeeping too.)
  // Info, not a warning: most machines keep the default cap, and the command line prints its
  // warnings beside its own output.
  if (granted.value() < kUdpForwardReceiveBuffer) {
    base::log_event(kLogger, spdlog::level::info,
                    fmt::format("UDP forward receive buffer is {} bytes, below the {} asked for: "
                                "the kernel's cap (net.core.rmem_max) is lower",
                                granted.value(), kUdpForwardReceiveBuffer));
  }
}

// Tries the endpoints in order and leaves the socket open on the first that works. It serves both
// protocols: with `listen` false, neither address reuse nor listening is applied.
template <class Socket, class Endpoint>
ServiceResult<void> bind_first(Socket& socket, const std::vector<Endpoint>& endpoints,
                               const error_code& resolve_error, bool listen) {
  if (endpoints.empty()) {
    if (resolve_error) return std::unexpected(io_error(resolve_error));
    return std::unexpected(unresolvable());
  }
  error_code ec;
  Endpoint failed;
  for (const auto& ep : endpoints) {
    ec.clear();
    failed = ep;
    error_code ignored;
    // A failed attempt may leave the socket open, and opening it again for the next address would
    // then fail.
    socket.close(ignored);
    socket.open(ep.protocol(), ec);
    // Lets a listener bind while old connections on the port are still in TIME_WAIT. UDP has no
    // such state, and on Linux the option would let two sockets share one port.
    if (!ec && listen) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.bind(ep, ec);
    // A UDP socket has no listen(), so the call must be left out at compile time; the run-time
    // flag alone would not let the template compile.
    if constexpr (requires { socket.listen(kListenBacklog, ec); }) {
      if (!ec && listen) socket.listen(kListenBacklog, ec);
    }
    if (!ec) return {};
  }
  // The last attempt's error is the one reported, not the close's, with the address it was for:
  // "Address already in use" alone does not say which forward's port is taken.
  error_code ignored;
  socket.close(ignored);
  const std::string where = failed.address().is_v6()
                                ? fmt::format("[{}]:{}", failed.address().to_string(), failed.port())
                                : fmt::format("{}:{}", failed.address().to_string(), failed.port());
  return std::unexpected(ServiceError::io(
      std::error_code(ec), fmt::format("cannot bind {}: {}", where, io_error(ec).io_error()->text)));
}

}  // namespace

std::string forward_address_text(const ForwardAddress& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string forward_stats_json(const ForwardStats& s, bool pretty) {
  std::string out;
  protocol::json::Writer w(out, protocol::json::WriteOptions{.pretty = pretty});
  w.begin_object();
  w.key("rule_id");
  w.string(s.rule_id.to_string());
  w.key("label");
  w.string(s.label);
  w.key("proto");
  w.string(s.proto == protocol::ForwardProto::Udp ? "udp" : "tcp");
  w.key("bound_addr");
  w.string(forward_address_text(s.bound_addr));
  w.key("target_host");
  w.string(s.target_host);
  w.key("target_port");
  w.u64(s.target_port);
  w.key("rx_bytes");
  w.u64(s.rx_bytes);
  w.key("tx_bytes");
  w.u64(s.tx_bytes);
  w.key("active_conns");
  w.u64(s.active_conns);
  w.key("total_conns");
  w.u64(s.total_conns);
  w.key("running");
  w.boolean(s.running);
  w.end_object();
  return out;
}

PortForwardService::PortForwardService(ForwardLimits limits) : limits_(limits) {}

// Returns once the closes are posted. The coroutines hold no reference to the service, so they can
// finish after it is gone.
PortForwardService::~PortForwardService() { stop_all(); }

asio::awaitable<ServiceResult<ForwardAddress>> PortForwardService::start(
    protocol::PortForwardRule rule) {
  // Checked before anything is stopped, so an invalid rule leaves a running forward with the same
  // id untouched.
  if (auto ok = port_forward::validate_port_forward_rule(rule); !ok) {
    co_return std::unexpected(ok.error());
  }
  (void)stop_forward(rule.id);
  // Covers the forward just stopped and those stopped earlier, since any of them may still hold
  // the port this rule asks for.
  co_await wait_for_closing_listeners();
  auto state = std::make_shared<detail::ForwardState>();
  state->rule = rule;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  const Target target{rule.target_host, rule.target_port};
  if (rule.proto == protocol::ForwardProto::Tcp) {
    auto [endpoints, resolve_error] = co_await resolve<tcp>(rule.bind_host, rule.bind_port, true);
    auto listener = std::make_shared<TcpListener>(
        TcpListener{tcp::acceptor(strand), asio::steady_timer(strand)});
    // Binding happens before the loop is spawned, so a failure goes straight back to the caller
    // and no other task uses the socket yet.
    if (auto bound = bind_first(listener->acceptor, endpoints, resolve_error, true); !bound) {
      co_return std::unexpected(bound.error());
    }
    error_code ec;
    // Read back from the socket, so a rule with port 0 reports the port that the system picked.
    state->bound = listener->acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    asio::co_spawn(strand,
                   tcp_accept_loop(listener, executor, target, state->counters, state->stop,
                                   state->running, limits_),
                   asio::detached);
  } else {
    auto [endpoints, resolve_error] = co_await resolve<udp>(rule.bind_host, rule.bind_port, true);
    auto relay = std::make_shared<UdpRelay>(UdpRelay{udp::socket(strand),
                                                     target,
                                                     state->counters,
                                                     state->stop,
                                                     limits_,
                                                     asio::steady_timer(strand),
                                                     {}});
    if (auto bound = bind_first(relay->bound, endpoints, resolve_error, false); !bound) {
      co_return std::unexpected(bound.error());
    }
    size_receive_buffer(relay->bound);
    error_code ec;
    const auto local = relay->bound.local_endpoint(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    // ForwardAddress is a TCP endpoint type, so the UDP endpoint is rebuilt from its address and
    // port to fit the shared record.
    state->bound = ForwardAddress(local.address(), local.port());
    asio::co_spawn(strand, udp_relay_loop(relay, state->running), asio::detached);
  }
  // Copied first because `state` is moved into the map below.
  const ForwardAddress bound = state->bound;
  std::shared_ptr<detail::ForwardState> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = forwards_[rule.id];
    // Moved out under the lock but destroyed after it, because the record's destructor runs the
    // stop closers, which should not happen while mutex_ is held.
    replaced = std::move(slot);
    slot = std::move(state);
  }
  // Dropping a record that appeared meanwhile under the same id stops it.
  replaced.reset();
  co_return bound;
}

ServiceResult<void> PortForwardService::stop_forward(const base::Uuid& id) {
  std::shared_ptr<detail::ForwardState> state;
  {
    std::lock_guard lock(mutex_);
    auto it = forwards_.find(id);
    if (it == forwards_.end()) return std::unexpected(ServiceError::forward_not_found(id));
    state = std::move(it->second);
    forwards_.erase(it);
    // Flags of listeners that have closed are dropped here too, so the list does not grow when
    // forwards are stopped without another start().
    std::erase_if(closing_, [](const auto& running) { return !running->load(); });
    // Added under the same lock that removes the record, so a concurrent start() sees either the
    // forward or its pending close.
    closing_.push_back(state->running);
  }
  state->stop->stop();
  return {};
}

asio::awaitable<void> PortForwardService::wait_for_closing_listeners() {
  // Closing is one post to each forward's strand; the limit only guards a wedged context.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The lock ends with this block, before the wait below: a coroutine may resume on another
      // thread, and a mutex must be released by the thread that locked it.
      std::lock_guard lock(mutex_);
      std::erase_if(closing_, [](const auto& running) { return !running->load(); });
      // Reaching the limit is not an error; start() goes on, and a port still in use then shows up
      // as a bind failure.
      if (closing_.empty() || std::chrono::steady_clock::now() >= limit) co_return;
    }
    pause.expires_after(std::chrono::milliseconds(2));
    error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void PortForwardService::stop_all() {
  // The ids are copied first because stop_forward() takes mutex_ itself and erases from the map
  // being walked.
  std::vector<base::Uuid> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, state] : forwards_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)stop_forward(id);
}

// A forward whose loop ended by itself stays listed, with running false, until it is stopped or
// replaced.
std::vector<ForwardStats> PortForwardService::list_stats() const {
  std::lock_guard lock(mutex_);
  std::vector<ForwardStats> out;
  for (const auto& [id, state] : forwards_) out.push_back(state->snapshot());
  return out;
}

std::optional<ForwardStats> PortForwardService::stats(const base::Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = forwards_.find(id);
  if (it == forwards_.end()) return std::nullopt;
  return it->second->snapshot();
}

}  // namespace tarnwick::services
