// The test hub's sockets: one Asio thread, every piece of state behind one mutex that is never
// held across a wait.
//
// GCC 12 at -O2 mistakes Asio's coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tests/support/test_hub.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/async.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/test_hub_core.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hub_core::Clock;
// Errors come back as the first tuple element instead of being thrown, so the loops below test
// `ec` and carry on or leave.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Wall-clock seconds, for the time the core is given with a request; expiry and deadlines use
// Clock instead.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The completion handler drops the exception, so a coroutine that throws ends alone and does not
// unwind io.run() on the hub's thread.
void spawn(asio::io_context& io, base::Task<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr) {});
}

// A kept signaling connection: frames go out through one queue, in order.
struct SignalConn {
  SignalConn(tcp::socket s, std::uint64_t i) : sock(std::move(s)), id(i) {}
  tcp::socket sock;
  std::uint64_t id;
  std::deque<base::Bytes> queue;
  // Bytes of the frames still in `queue`, length prefixes included; a frame leaves the sum when
  // the writer takes it, before it is sent.
  std::size_t queued_bytes = 0;
  // True while a write_frames coroutine runs for this connection. It keeps a second writer from
  // starting, which would mix the bytes of two frames.
  bool writing = false;
  bool closed = false;
};

// One side of a TCP relay pairing; `live` counts the open ones.
struct RelayConn {
  // The count follows the object and not the socket: a connection whose socket is closed still
  // counts while a coroutine holds it.
  RelayConn(tcp::socket s, std::shared_ptr<std::atomic<std::size_t>> l)
      : sock(std::move(s)), wait(sock.get_executor()), live(std::move(l)) {
    ++*live;
  }
  ~RelayConn() { --*live; }
  tcp::socket sock;
  // Serves both as the limit on the wait for a partner and as the wake-up: the arriving partner
  // cancels it.
  asio::steady_timer wait;
  // Shared because frames parked in `io` are destroyed after Impl's other members, and the
  // destructor must still find the counter then.
  std::shared_ptr<std::atomic<std::size_t>> live;
  std::string answer;    // what this side gets once paired ("OK" or the 101 answer)
  base::Bytes leftover;  // bytes read after the opening
  bool paired = false;
};

}  // namespace

// The coroutines run on the one thread inside io.run(), while tests call the public methods from
// their own threads. State both sides touch is under `mu`; the endpoints and the config are set
// before the thread starts and not changed later, so they are read without it. Coroutines keep
// `this`, so the object must stay at one address.
struct TestHub::Impl {
  // Declared first so that it goes last: coroutine frames still parked in it own their sockets.
  asio::io_context io{1};
  TestHubConfig config;
  crypto::IdentityKeypair identity;
  udp::socket signal_udp{io}, relay_udp{io};
  tcp::acceptor signal_tcp{io}, relay_tcp{io};
  UdpEndpoint signal_udp_ep, relay_udp_ep;
  TcpEndpoint signal_tcp_ep, relay_tcp_ep;
  protocol::SocketAddr relay_udp_addr, relay_tcp_addr;
  std::thread thread;

  mutable std::mutex mu;  // everything below
  HubFaults faults;
  std::optional<hub_core::SignalingCore> core;
  std::optional<hub_core::UdpRelayCore> relay;
  std::map<std::uint64_t, std::shared_ptr<SignalConn>> signal_conns;
  std::uint64_t next_conn_id = 1;
  // Only delayed datagrams are counted here; those sent at once bypass both limits.
  std::size_t pending_udp_sends = 0, pending_udp_bytes = 0;
  std::deque<RelayBinding> relay_bindings;

  void note_binding(RelayBinding b) {  // under mu
    relay_bindings.push_back(std::move(b));
    // Only the latest 64 bindings are kept: the 65th pushes out the first.
    if (relay_bindings.size() > 64) relay_bindings.pop_front();
  }
  // io thread only
  std::map<std::string, std::shared_ptr<RelayConn>, std::less<>> relay_waiting;
  std::shared_ptr<std::atomic<std::size_t>> relay_live =
      std::make_shared<std::atomic<std::size_t>>(0);

  explicit Impl(crypto::IdentityKeypair id) : identity(std::move(id)) {}

  // Takes `mu` itself, and the mutex is not recursive, so a caller must not hold it already.
  HubFaults current_faults() const {
    std::lock_guard lock(mu);
    return faults;
  }

  // ---- sending ----

  void send_udp(udp::socket& sock, const UdpEndpoint& to, base::Bytes bytes,
                std::chrono::milliseconds delay) {
    // The bytes must outlive the asynchronous send, so the completion handler or the delayed
    // coroutine shares ownership of them.
    auto data = std::make_shared<base::Bytes>(std::move(bytes));
    if (delay.count() <= 0) {
      sock.async_send_to(asio::buffer(*data), to, [data](auto, auto) {});
      return;
    }
    {
      std::lock_guard lock(mu);
      // Datagrams waiting out a delay are bounded in number and in bytes; one that would go over
      // is counted as dropped and not sent.
      if (pending_udp_sends >= config.limits.max_pending_sends ||
          pending_udp_bytes + data->size() > config.limits.max_pending_send_bytes) {
        ++core->counters().dropped;
        return;
      }
      ++pending_udp_sends;
      pending_udp_bytes += data->size();
    }
    // The lambda captures nothing and takes everything as parameters, because parameters are
    // copied into the coroutine frame while captures would die with the temporary lambda at the
    // first suspension.
    spawn(io,
          [](Impl* self, udp::socket* s, UdpEndpoint dst, std::shared_ptr<base::Bytes> d,
             std::chrono::milliseconds wait) -> base::Task<void> {
            co_await base::sleep_for(wait);
            {
              // The lock is released before the send is awaited. The datagram stops counting as
              // pending once its delay is over, not once it has been sent.
              std::lock_guard lock(self->mu);
              --self->pending_udp_sends;
              self->pending_udp_bytes -= d->size();
            }
            co_await s->async_send_to(asio::buffer(*d), dst, kTuple);
          }(this, &sock, to, data, delay));
  }

  // Must run on the io thread with `mu` free: the connection's queue has no lock of its own, and
  // `mu` is taken here only for the drop counter.
  void enqueue_frame(const std::shared_ptr<SignalConn>& conn, base::ByteView envelope) {
    if (conn->closed) return;
    if (conn->queue.size() >= 64 ||
        conn->queued_bytes + envelope.size() > config.limits.max_tcp_signal_queued_bytes) {
      std::lock_guard lock(mu);
      ++core->counters().dropped;
      return;
    }
    // On TCP an envelope follows its length in four big-endian bytes: 300 bytes of envelope make a
    // 304-byte frame that starts with 00 00 01 2C.
    base::BytesBuilder frame(4 + envelope.size());
    frame.put_be32(static_cast<std::uint32_t>(envelope.size())).append(envelope);
    conn->queued_bytes += frame.size();
    conn->queue.push_back(std::move(frame).take());
    // The running writer looks at the queue again after each frame, so it will reach this one too.
    if (conn->writing) return;
    conn->writing = true;
    spawn(io, write_frames(conn));
  }

  // The only place that writes to a signaling socket. It ends when the queue is empty, the
  // connection is closed or a write fails, and the next enqueue_frame starts a new one. Holding
  // `conn` by shared_ptr keeps the socket alive after the reader has dropped it from the map.
  base::Task<void> write_frames(std::shared_ptr<SignalConn> conn) {
    while (!conn->queue.empty() && !conn->closed) {
      base::Bytes frame = std::move(conn->queue.front());
      conn->queue.pop_front();
      conn->queued_bytes -= frame.size();
      // The held frame has already left the queue. The faults are polled every 2 ms, so clearing
      // the flag lets the frames go in order, and a connection closed meanwhile does not wait
      // forever.
      while (current_faults().hold_tcp_answers && !conn->closed) {
        co_await base::sleep_for(std::chrono::milliseconds(2));
      }
      const HubFaults f = current_faults();
      if (f.answer_delay.count() > 0) co_await base::sleep_for(f.answer_delay);
      // Half of the frame goes out, prefix included: of 304 bytes the peer gets 152, a full length
      // with a short body. Closing the socket also fails the pending read in signal_conn_loop,
      // which then removes the connection from the map.
      if (f.close_mid_frame) {
        co_await asio::async_write(conn->sock, asio::buffer(frame.data(), frame.size() / 2),
                                   kTuple);
        boost::system::error_code ignored;
        conn->sock.shutdown(tcp::socket::shutdown_both, ignored);
        conn->sock.close(ignored);
        conn->closed = true;
        break;
      }
      auto [ec, n] = co_await asio::async_write(conn->sock, asio::buffer(frame), kTuple);
      (void)n;
      if (ec) break;
    }
    conn->writing = false;
  }

  // Call without `mu`, since the connection lookup, send_udp and enqueue_frame may take it. An
  // envelope may be for another peer than the one whose request produced it, so each carries its
  // own destination.
  void dispatch(std::vector<hub_core::Outgoing> outs, const HubFaults& f) {
    for (auto& o : outs) {
      if (!o.to.via_tcp) {
        if (f.drop_udp) continue;  // blocked both ways: a push to a UDP host is lost too
        // On UDP the signaling tag takes the place of the length prefix; the receiving side strips
        // it again with subspan(4).
        base::Bytes datagram(transport::kSignalTag.begin(), transport::kSignalTag.end());
        datagram.insert(datagram.end(), o.envelope.begin(), o.envelope.end());
        send_udp(signal_udp, o.to.udp, std::move(datagram), f.answer_delay);
        continue;
      }
      // The pointer is copied under the lock and used after it, so the connection survives being
      // erased in between. An envelope for a connection that is already gone is discarded.
      std::shared_ptr<SignalConn> conn;
      {
        std::lock_guard lock(mu);
        auto it = signal_conns.find(o.to.tcp_conn);
        if (it != signal_conns.end()) conn = it->second;
      }
      if (conn) enqueue_frame(conn, o.envelope);
    }
  }

  // ---- UDP ----

  void on_signal_datagram(const UdpEndpoint& from, base::ByteView data) {
    const HubFaults f = current_faults();
    // Under either fault nothing is answered, STUN included, but a signaling request still goes to
    // observe() in place of handle().
    if (f.drop_udp || f.silent) {
      if (transport::classify_datagram(data) == transport::DatagramKind::signaling) {
        hub_core::Peer peer{false, transport::unmap_v4(from), 0, hub_core::to_socket_addr(from)};
        std::lock_guard lock(mu);
        core->observe(peer, data.subspan(4), Clock::now(), f);
      }
      return;
    }
    switch (transport::classify_datagram(data)) {
      case transport::DatagramKind::signaling: {
        hub_core::Peer peer{false, transport::unmap_v4(from), 0, hub_core::to_socket_addr(from)};
        std::vector<hub_core::Outgoing> outs;
        {
          std::lock_guard lock(mu);
          // handle() gets the live faults under the same lock that guards the core, while
          // dispatch() below works with the copy made on entry.
          outs = core->handle(peer, data.subspan(4), unix_now(), Clock::now(), faults);
        }
        dispatch(std::move(outs), f);
        break;
      }
      // The answer carries the address the request came from, which is how a client learns its
      // address as the hub sees it. A datagram that does not parse as a binding request gets no
      // answer.
      case transport::DatagramKind::stun: {
        auto txid = hub_core::parse_stun_binding_request(data);
        if (!txid) break;
        {
          std::lock_guard lock(mu);
          ++core->counters().stun_answered;
        }
        send_udp(signal_udp, from, hub_core::build_stun_binding_success(*txid, from),
                 f.answer_delay);
        break;
      }
      default:
        break;
    }
  }

  void on_relay_datagram(const UdpEndpoint& from, base::ByteView data) {
    const HubFaults f = current_faults();
    if (f.drop_udp) return;
    std::vector<hub_core::RelaySend> sends;
    {
      std::lock_guard lock(mu);
      // The core only decides what to forward; new bindings are recorded under the same lock, and
      // the datagrams leave after it is released. They go out without the answer delay, which
      // applies to signaling and STUN only.
      sends = relay->on_datagram(from, data, Clock::now(), f, core->counters());
      for (const auto& [addr, role] : relay->take_newly_bound()) {
        note_binding({RelayBinding::Kind::udp, role, addr.address().to_string()});
      }
    }
    for (auto& s : sends) send_udp(relay_udp, s.to, std::move(s.bytes), {});
  }

  base::Task<void> udp_loop(udp::socket& sock, bool relay_port) {
    // Larger than the largest UDP payload, so a datagram is not cut short. Handlers get a view
    // into this buffer and must be done with it, or have copied it, before the next receive
    // overwrites it.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kTuple);
      if (!sock.is_open() || ec == asio::error::operation_aborted) co_return;
      // A receive error that does not come from closing the socket concerns one datagram, so the
      // loop goes on.
      if (ec) continue;
      const base::ByteView data(buf.data(), n);
      if (relay_port) {
        on_relay_datagram(from, data);
      } else {
        on_signal_datagram(from, data);
      }
    }
  }

  // ---- TCP signaling ----

  base::Task<void> signal_accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await signal_tcp.async_accept(kTuple);
      if (!signal_tcp.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      std::shared_ptr<SignalConn> conn;
      {
        // The limit check and the insertion share one lock, and the socket is moved only when
        // there is room; otherwise it stays in `sock` and is closed by the `continue` below.
        std::lock_guard lock(mu);
        if (signal_conns.size() >= config.limits.max_tcp_signal_connections) {
          ++core->counters().dropped;
        } else {
          conn = std::make_shared<SignalConn>(std::move(sock), next_conn_id++);
          signal_conns[conn->id] = conn;
          ++core->counters().tcp_signal_connections;
        }
      }
      if (!conn) continue;  // `sock` closes here
      boost::system::error_code ignored;
      conn->sock.set_option(tcp::no_delay(true), ignored);
      spawn(io, signal_conn_loop(conn));
    }
  }

  // Reads length-prefixed envelopes one after another until the peer leaves, a time limit passes
  // or a length is invalid. The clean-up after the loop is the one place that takes the connection
  // out of the map and tells the core to forget it, so every way out of the loop must be a
  // `break`.
  base::Task<void> signal_conn_loop(std::shared_ptr<SignalConn> conn) {
    boost::system::error_code ec;
    // The peer may be gone already; with an error code the call yields an empty endpoint instead
    // of throwing.
    const TcpEndpoint remote = conn->sock.remote_endpoint(ec);
    const hub_core::Peer peer{true, {}, conn->id, hub_core::to_socket_addr(remote)};
    std::array<std::uint8_t, 4> head{};
    base::Bytes body;
    for (;;) {
      auto got_head = co_await base::with_timeout(
          asio::async_read(conn->sock, asio::buffer(head), kTuple), config.limits.tcp_signal_idle);
      if (!got_head || std::get<0>(*got_head)) break;
      const std::uint32_t len = base::read_be32(head.data());
      // Checked before the buffer is resized, so the peer cannot ask for more than 64 KiB: 65536
      // is accepted, 65537 ends the connection.
      if (len == 0 || len > 65536) break;
      body.resize(len);
      auto got_body = co_await base::with_timeout(
          asio::async_read(conn->sock, asio::buffer(body), kTuple), std::chrono::seconds(30));
      if (!got_body || std::get<0>(*got_body)) break;
      const HubFaults f = current_faults();
      if (f.silent) {
        std::lock_guard lock(mu);
        core->observe(peer, body, Clock::now(), f);
        continue;
      }
      std::vector<hub_core::Outgoing> outs;
      {
        std::lock_guard lock(mu);
        outs = core->handle(peer, body, unix_now(), Clock::now(), faults);
      }
      dispatch(std::move(outs), f);
    }
    // Set before the socket closes, so that a writer parked in a delay or a hold finds it and
    // enqueue_frame takes no more frames.
    conn->closed = true;
    conn->sock.close(ec);
    std::lock_guard lock(mu);
    signal_conns.erase(conn->id);
    core->forget_tcp(conn->id);
  }

  // ---- TCP relay ----

  base::Task<void> relay_accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await relay_tcp.async_accept(kTuple);
      if (!relay_tcp.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Counts waiting, opening and spliced connections alike. Over the limit the accepted socket
      // is closed as `sock` goes out of scope.
      if (*relay_live >= config.limits.max_tcp_relay_connections) {
        std::lock_guard lock(mu);
        ++core->counters().dropped;
        continue;
      }
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      spawn(io, relay_conn_loop(std::make_shared<RelayConn>(std::move(sock), relay_live)));
    }
  }

  static base::Task<void> close_after_answer(std::shared_ptr<RelayConn> conn, std::string answer) {
    co_await asio::async_write(conn->sock, asio::buffer(answer), kTuple);
    boost::system::error_code ignored;
    conn->sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the peer to close, so that the answer is not cut off by a reset.
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
      // The five seconds apply to each read and not to the whole wait; what the peer sends
      // meanwhile is thrown away.
      auto r = co_await base::with_timeout(conn->sock.async_read_some(asio::buffer(sink), kTuple),
                                           std::chrono::seconds(5));
      if (!r || std::get<0>(*r)) break;
    }
    conn->sock.close(ignored);
  }

  // Takes one relay connection from its opening to the splice: parse the opening, note the
  // binding, then either wait under the token or join the side already waiting there. Two pump
  // coroutines carry the data afterwards. Returning early drops this coroutine's reference, which
  // closes the socket unless a pump or the waiting map still holds it.
  base::Task<void> relay_conn_loop(std::shared_ptr<RelayConn> conn) {
    base::Bytes head;
    std::array<std::uint8_t, 2048> buf{};
    hub_core::RelayOpening opening = hub_core::NeedMore{};
    std::size_t consumed = 0;
    // The opening may arrive in pieces, so everything read so far is parsed again after each read
    // until the parser stops asking for more.
    while (std::holds_alternative<hub_core::NeedMore>(opening)) {
      auto r = co_await base::with_timeout(conn->sock.async_read_some(asio::buffer(buf), kTuple),
                                           std::chrono::seconds(10));
      if (!r || std::get<0>(*r)) co_return;
      head.insert(head.end(), buf.begin(), buf.begin() + std::get<1>(*r));
      opening = hub_core::parse_relay_opening(head, config.ws_base_path, consumed);
    }
    std::string token;
    if (const auto* binary = std::get_if<hub_core::BinaryPairing>(&opening)) {
      token = binary->token;
      conn->answer = "OK";
    } else if (const auto* upgrade = std::get_if<hub_core::UpgradeRequest>(&opening)) {
      // Only upgrade openings are subject to this fault; a binary pairing goes on as usual.
      const UpgradeFault fault = current_faults().upgrade_fault;
      if (fault != UpgradeFault::none) {
        std::string answer = hub_core::upgrade_answer(upgrade->key, fault);
        co_await close_after_answer(conn, std::move(answer));
        co_return;
      }
      token = upgrade->token;
      conn->answer = hub_core::upgrade_answer(upgrade->key, UpgradeFault::none);
    } else {
      co_return;  // refused: the connection closes
    }
    // One read may run past the opening: if 50 bytes came and the parser consumed 40, the last 10
    // belong to the partner and are sent first by pump().
    conn->leftover.assign(head.begin() + static_cast<std::ptrdiff_t>(consumed), head.end());
    {
      boost::system::error_code ec;
      const auto remote = conn->sock.remote_endpoint(ec);
      std::lock_guard lock(mu);
      // Recorded before pairing, so a connection that never finds a partner is listed too. TCP
      // bindings are given role 0.
      note_binding({std::holds_alternative<hub_core::BinaryPairing>(opening)
                        ? RelayBinding::Kind::tcp_binary
                        : RelayBinding::Kind::tcp_upgrade,
                    0, ec ? std::string() : remote.address().to_string()});
    }

    // There is no suspension between this lookup and the insert or erase that follows, so on the
    // single io thread two connections cannot claim the same waiting partner.
    auto waiting = relay_waiting.find(token);
    if (waiting == relay_waiting.end()) {
      relay_waiting[token] = conn;
      co_await wait_for_partner(conn);
      // The map may have changed during the wait, so the old iterator is useless and the entry is
      // compared before it is erased. If B paired with this side and C now waits under the same
      // token, the entry is C's and must stay.
      auto again = relay_waiting.find(token);
      if (again != relay_waiting.end() && again->second == conn) relay_waiting.erase(again);
      co_return;  // paired (the splice holds the connection) or given up
    }
    std::shared_ptr<RelayConn> partner = waiting->second;
    relay_waiting.erase(waiting);
    if (!partner->sock.is_open()) {
      // It hung up while waiting: this side waits in its place.
      relay_waiting[token] = conn;
      co_await wait_for_partner(conn);
      auto again = relay_waiting.find(token);
      if (again != relay_waiting.end() && again->second == conn) relay_waiting.erase(again);
      co_return;
    }
    // Set before the timer is cancelled: the waiting coroutine checks the flag when it wakes and
    // must then leave the socket to the pumps.
    partner->paired = conn->paired = true;
    partner->wait.cancel();
    {
      std::lock_guard lock(mu);
      ++core->counters().tcp_relay_paired;
    }
    // Both answers are written in full before either pump starts, so no relayed byte can reach a
    // side ahead of its answer.
    auto [ec1, n1] =
        co_await asio::async_write(partner->sock, asio::buffer(partner->answer), kTuple);
    auto [ec2, n2] = co_await asio::async_write(conn->sock, asio::buffer(conn->answer), kTuple);
    (void)n1;
    (void)n2;
    if (ec1 || ec2) co_return;
    // Shared by the two pumps to tell which direction ends last.
    auto done = std::make_shared<int>(0);
    spawn(io, pump(partner, conn, done));
    spawn(io, pump(conn, partner, done));
  }

  // Until a partner arrives (which cancels `wait`) or the wait runs out. A side that hangs up
  // meanwhile is closed at once, so that a retry is not paired with a dead connection; bytes it
  // sends early are kept for the splice.
  base::Task<void> wait_for_partner(std::shared_ptr<RelayConn> conn) {
    using namespace asio::experimental::awaitable_operators;
    // Set once, outside the loop, so bytes sent early do not prolong the wait.
    conn->wait.expires_after(config.limits.tcp_relay_pair_wait);
    while (!conn->paired) {
      // Waits for readability without reading, so nothing is taken from the socket if the partner
      // arrives first.
      auto r = co_await (conn->sock.async_wait(tcp::socket::wait_read, kTuple) ||
                         conn->wait.async_wait(kTuple));
      if (r.index() == 1 || conn->paired) co_return;
      std::array<std::uint8_t, 4096> buf{};
      boost::system::error_code ec;
      const std::size_t n = conn->sock.read_some(asio::buffer(buf), ec);
      // A hang-up shows up here as an error from read_some. The limit covers all bytes kept so
      // far, including those left over from the opening.
      if (ec || conn->leftover.size() + n > config.limits.max_tcp_relay_early_bytes) {
        conn->sock.close(ec);
        co_return;
      }
      conn->leftover.insert(conn->leftover.end(), buf.begin(), buf.begin() + n);
    }
  }

  // Copies one direction until its end, then half-closes the other side; the second direction
  // to finish closes both.
  static base::Task<void> pump(std::shared_ptr<RelayConn> from, std::shared_ptr<RelayConn> to,
                               std::shared_ptr<int> done) {
    boost::system::error_code ec;
    bool failed = false;
    // Bytes kept from before the splice go first, or the stream would reach the partner out of
    // order.
    if (!from->leftover.empty()) {
      auto [wec, n] = co_await asio::async_write(to->sock, asio::buffer(from->leftover), kTuple);
      (void)n;
      failed = static_cast<bool>(wec);
    }
    std::vector<std::uint8_t> buf(16384);
    while (!failed) {
      auto [rec, n] = co_await from->sock.async_read_some(asio::buffer(buf), kTuple);
      if (rec) {
        // An end of stream is an orderly finish and leaves the other direction running; any other
        // error brings both down.
        failed = rec != asio::error::eof;
        break;
      }
      auto [wec, w] = co_await asio::async_write(to->sock, asio::buffer(buf.data(), n), kTuple);
      (void)w;
      failed = static_cast<bool>(wec);
    }
    to->sock.shutdown(tcp::socket::shutdown_send, ec);
    // The first direction to end makes the count 1 and only half-closes; the second makes it 2 and
    // closes both sockets. After a failure both close at once, which also ends the other pump's
    // pending read or write.
    if (failed || ++*done == 2) {
      from->sock.close(ec);
      to->sock.close(ec);
    }
  }

  // Has the core and the relay drop expired state once a second. Its timer is not touched by
  // close_all(); io.stop() is what ends the wait.
  base::Task<void> housekeeping() {
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
      std::lock_guard lock(mu);
      core->expire(Clock::now());
      relay->expire(Clock::now());
    }
  }

  // Must run on the io thread, because Asio sockets may not be used from two threads at once.
  // Closing them makes the pending accepts and reads finish, which ends their loops. Relay pairs
  // already spliced are in neither map and last until the io context is stopped.
  void close_all() {
    boost::system::error_code ignored;
    signal_udp.close(ignored);
    relay_udp.close(ignored);
    signal_tcp.close(ignored);
    relay_tcp.close(ignored);
    std::lock_guard lock(mu);
    for (auto& [id, conn] : signal_conns) conn->sock.close(ignored);
    for (auto& [token, conn] : relay_waiting) conn->sock.close(ignored);
  }
};

namespace {

// UDP and TCP on one port number: a free ephemeral UDP port is taken, then TCP tries the same
// number; a port given explicitly is used as it is.
std::optional<std::string> bind_pair(asio::io_context& io, const asio::ip::address& host,
                                     std::uint16_t port, udp::socket& u, tcp::acceptor& t) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::system::error_code ec;
    // Each attempt starts with new sockets; the assignment closes those of the failed one and
    // gives their port back.
    u = udp::socket(io);
    t = tcp::acceptor(io);
    u.open(host.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) u.bind(udp::endpoint(host, port), ec);
    if (ec) return "UDP bind " + ec.message();
    // With port 0 the system chose the number: if UDP got 40123, TCP now tries 40123 as well.
    const std::uint16_t bound = u.local_endpoint(ec).port();
    t.open(host.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) t.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) t.bind(tcp::endpoint(host, bound), ec);
    if (!ec) t.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return std::nullopt;
    // Another attempt makes sense only when the system picks the port; an explicit one would fail
    // the same way again.
    if (port != 0) return "TCP bind " + ec.message();
  }
  return "no port free for both UDP and TCP";
}

}  // namespace

// Everything that can be refused is done before the thread starts, so an error return only has to
// destroy the unfinished Impl.
base::Result<std::unique_ptr<TestHub>, std::string> TestHub::start(TestHubConfig config) {
  boost::system::error_code ec;
  const auto host = asio::ip::make_address(config.host, ec);
  if (ec) return std::unexpected("invalid host " + config.host);
  // Test traffic stays on loopback or inside namespaces a test made itself (tests/support/netns):
  // another address is bound only from a thread that left the process's first namespace.
  if (!host.is_loopback() && !outside_initial_netns()) {
    return std::unexpected("the test hub binds loopback addresses only (outside a test's namespace)");
  }
  // A given seed yields the same hub key on each run; without one the key is new each time.
  auto identity = config.identity_seed
                      ? crypto::IdentityKeypair::from_ed25519_seed(*config.identity_seed)
                      : crypto::IdentityKeypair::generate();
  if (!identity) return std::unexpected("hub identity: " + identity.error().message());

  auto impl = std::make_unique<Impl>(std::move(*identity));
  Impl& m = *impl;
  if (auto err = bind_pair(m.io, host, config.signal_port, m.signal_udp, m.signal_tcp)) {
    return std::unexpected("signal port: " + *err);
  }
  if (auto err = bind_pair(m.io, host, config.relay_port, m.relay_udp, m.relay_tcp)) {
    return std::unexpected("relay port: " + *err);
  }
  // Kept because the accessors run on other threads and must also work after stop() has closed the
  // sockets.
  m.signal_udp_ep = m.signal_udp.local_endpoint();
  m.relay_udp_ep = m.relay_udp.local_endpoint();
  m.signal_tcp_ep = m.signal_tcp.local_endpoint();
  m.relay_tcp_ep = m.relay_tcp.local_endpoint();
  m.relay_udp_addr = hub_core::to_socket_addr(m.relay_udp_ep);
  m.relay_tcp_addr = hub_core::to_socket_addr(m.relay_tcp_ep);

  hub_core::CoreSettings s;
  // A pointer into Impl: `identity` is declared before the core and so outlives it.
  s.identity = &m.identity;
  s.access_key = config.access_key;
  s.envelope_context = config.envelope_context;
  s.hub_version = config.hub_version;
  s.hub_mode = config.hub_mode;
  s.region = config.region;
  s.relay_rate_mbps = config.relay_rate_mbps;
  s.supports_ws443 = config.supports_ws443;
  s.nat_hint = config.nat_hint;
  s.max_clock_skew_secs = config.max_clock_skew_secs;
  s.challenge_expires_secs = config.challenge_expires_secs;
  s.relay_udp = m.relay_udp_addr;
  s.relay_tcp = m.relay_tcp_addr;
  s.limits = config.limits;
  m.core.emplace(std::move(s));
  m.relay.emplace(config.limits, config.udp_relay_probe);
  m.faults = config.faults;
  // Moved last, since the lines above still read from `config`.
  m.config = std::move(config);

  // Nothing runs yet: the coroutines are queued, and the thread's io.run() starts them. Queuing
  // first also gives run() work, without which it would return at once.
  spawn(m.io, m.udp_loop(m.signal_udp, false));
  spawn(m.io, m.udp_loop(m.relay_udp, true));
  spawn(m.io, m.signal_accept_loop());
  spawn(m.io, m.relay_accept_loop());
  spawn(m.io, m.housekeeping());
  m.thread = std::thread([&m] { m.io.run(); });
  return std::unique_ptr<TestHub>(new TestHub(std::move(impl)));
}

TestHub::TestHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestHub::~TestHub() { stop(); }

// May be called again, as the destructor does: once the thread is joined there is nothing left to
// do. It must not be called on the io thread, which cannot join itself.
void TestHub::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [m = impl_.get()] { m->close_all(); });
  // Give the loops a moment to see their sockets close, then stop whatever still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Makes run() return even with coroutines still suspended; their frames are destroyed together
  // with `io`.
  impl_->io.stop();
  impl_->thread.join();
}

UdpEndpoint TestHub::signal_udp() const { return impl_->signal_udp_ep; }
TcpEndpoint TestHub::signal_tcp() const { return impl_->signal_tcp_ep; }
UdpEndpoint TestHub::relay_udp() const { return impl_->relay_udp_ep; }
TcpEndpoint TestHub::relay_tcp() const { return impl_->relay_tcp_ep; }
std::string TestHub::signal_addr() const {
  return transport::format_socket_addr(impl_->signal_udp_ep);
}
std::string TestHub::relay_addr() const {
  return transport::format_socket_addr(impl_->relay_udp_ep);
}
// Built from the TCP endpoint, since the upgrade opening is handled by the TCP relay, and from the
// same base path that its parser is given.
std::string TestHub::ws_relay_url() const {
  return "ws://" + transport::format_socket_addr(impl_->relay_tcp_ep) + impl_->config.ws_base_path;
}
protocol::SocketAddr TestHub::relay_udp_socket_addr() const { return impl_->relay_udp_addr; }
protocol::SocketAddr TestHub::relay_tcp_socket_addr() const { return impl_->relay_tcp_addr; }
const crypto::IdentityKeypair& TestHub::identity() const { return impl_->identity; }
std::string TestHub::server_pubkey_hex() const { return impl_->identity.public_key_hex(); }
const std::string& TestHub::access_key() const { return impl_->config.access_key; }
const base::Bytes& TestHub::envelope_context() const { return impl_->config.envelope_context; }

// The ordered type writes the keys in the order set here. Of the access key only its presence is
// shown, not its value.
std::string TestHub::describe_json() const {
  nlohmann::ordered_json j;
  j["signal_addr"] = signal_addr();
  j["relay_addr"] = relay_addr();
  j["signal_udp"] = transport::format_socket_addr(impl_->signal_udp_ep);
  j["signal_tcp"] = transport::format_socket_addr(impl_->signal_tcp_ep);
  j["relay_udp"] = transport::format_socket_addr(impl_->relay_udp_ep);
  j["relay_tcp"] = transport::format_socket_addr(impl_->relay_tcp_ep);
  j["server_pubkey_hex"] = server_pubkey_hex();
  j["requires_access_key"] = !impl_->config.access_key.empty();
  return j.dump();
}

// Replaces the whole set, so a fault left out of `faults` is switched off. Running coroutines
// notice at their next current_faults() call; datagrams already delayed keep their old delay.
void TestHub::set_faults(const HubFaults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
}
HubFaults TestHub::faults() const { return impl_->current_faults(); }

std::vector<HubSlot> TestHub::slots() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->slots(Clock::now());
}
std::optional<HubSlot> TestHub::slot(std::string_view lookup_tag_hex) const {
  // slots() takes the lock and returns a copy, so no lock may be taken here.
  for (auto& s : slots()) {
    if (s.lookup_tag_hex == lookup_tag_hex) return s;
  }
  return std::nullopt;
}
HubCounters TestHub::counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->counters();
}
std::vector<HubRequest> TestHub::received_requests() const {
  std::lock_guard lock(impl_->mu);
  const auto& r = impl_->core->requests();
  // Copied while the lock is held, so the caller's list does not change as the hub goes on.
  return {r.begin(), r.end()};
}
std::vector<std::string> TestHub::issued_relay_tokens() const {
  std::lock_guard lock(impl_->mu);
  const auto& t = impl_->core->issued_tokens();
  return {t.begin(), t.end()};
}
std::vector<RelayBinding> TestHub::relay_bindings() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->relay_bindings.begin(), impl_->relay_bindings.end()};
}
std::size_t TestHub::udp_relay_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relay->sessions();
}
std::size_t TestHub::tcp_signal_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->signal_conns.size();
}
// The counter is atomic, so it is read without the lock.
std::size_t TestHub::tcp_relay_connections() const { return *impl_->relay_live; }
// The hub's clock as the skew fault shifts it: at 1000 with a skew of -30 it gives 970.
std::int64_t TestHub::hub_time_unix() const { return unix_now() + faults().clock_skew_secs; }

bool TestHub::wait_until(const std::function<bool(const TestHub&)>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Called without `mu`, because the predicate uses accessors that lock it. It is tested before
    // the deadline, so it runs at least once even with a zero timeout.
    if (pred(*this)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnwick::test_support
