// Viewer port forwards: start, stop and list, the accept loop of a forward and the tunnel of one
// local client.
#include "engine/services/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/internal.hpp"
#include "engine/services/tunnel.hpp"
#include "protocol/message.hpp"
#include "services/port_forward.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;
using asio::ip::tcp;

// Turns a forward rule into a local TCP listener and carries each accepted client over a service
// stream of the session's connection. A start checks the rule, session, mode and limit, binds,
// puts the handle in the session's forwards map and spawns the accept loop, which spawns one
// tunnel task per client. The handle is the shared state: tunnels write its counters and last
// error, forward_view reads them for lists, and its stop watch ends loop and tunnels. A halt sends
// that watch, then closes the listener under the mutex that also guards the start of every accept.
void ForwardListener::close() {
  std::lock_guard lock(mutex);
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

// The handle may have no listener, so a bare one can be halted too. Closing cancels an accept that
// is still pending; tunnels already running end through the watch alone.
void ActiveRemoteForwardHandle::halt() {
  stop.send(true);
  if (listener) listener->close();
}

namespace live {
namespace {


// An IPv6 address needs brackets, or its own colons would run into the port's: ::1 with port 2222
// gives "[::1]:2222".
std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The code is set for a reply timeout or taken from the host's refusal. It stays empty for a
// broken stream or an unexpected reply.
struct Failure {
  std::string error;
  std::optional<protocol::TunnelErrorCode> code;
};

void record_failure(ActiveRemoteForwardHandle& handle, const Failure& f) {
  base::log_event(std::string(kEngineLogger), spdlog::level::debug,
                  fmt::format("remote port forward tunnel failed: {}", f.error),
                  {{"target", fmt::format("{}:{}", handle.target_host, handle.target_port)},
                   {"error_code", f.code ? std::string(protocol::json::write(*f.code)) : "none"}});
  // The code is written even when empty, so one left by an earlier failure does not stay beside
  // this text.
  handle.last_error->set(f.error);
  handle.last_error_code->set(f.code);
}

// The stream of an opened tunnel, or why there is none.
struct Opened {
  std::optional<transport::ServiceStream> stream;
  std::optional<Failure> failure;
};

// Opening races the forward's stop as a whole (not only the reply wait): a stream that waits for
// the peer's stream credit must not outlive a stopped forward either.
base::Task<Opened> open_tunnel(ConnectionPtr conn, const ActiveRemoteForwardHandle& handle,
                               std::chrono::milliseconds reply_wait) {
  using namespace asio::experimental::awaitable_operators;
  auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
  if (!s) co_return Opened{std::nullopt, Failure{s.error().message(), std::nullopt}};
  const protocol::WireMessage request{protocol::PortForwardMsg{
      protocol::OpenTunnel{base::Uuid::random_v4(), protocol::ForwardProto::Tcp, handle.target_host,
                           handle.target_port}}};
  if (auto sent = co_await s->send_message(request, 1); !sent) {
    co_return Opened{std::nullopt, Failure{sent.error().message(), std::nullopt}};
  }
  // The timer starts once the request is sent, so time spent waiting to open the stream does not
  // count towards reply_wait; only the forward's stop cuts that part short.
  asio::steady_timer timer(co_await asio::this_coro::executor, reply_wait);
  // The first to finish cancels the other: index 0 is the receive, index 1 the timer. A failed
  // receive is also index 0, since its error comes back as a value.
  auto r = co_await (s->recv_message() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    co_return Opened{std::nullopt,
                     Failure{"等待远端端口转发响应超时", protocol::TunnelErrorCode::TimedOut}};
  }
  auto& reply = std::get<0>(r);
  if (!reply) co_return Opened{std::nullopt, Failure{reply.error().message(), std::nullopt}};
  // The reply must be a port forward message and, inside it, a TunnelOpened. Its id is not
  // compared with the one sent, as each request has a stream to itself.
  const auto* pf = std::get_if<protocol::PortForwardMsg>(&*reply);
  const auto* opened = pf != nullptr ? std::get_if<protocol::TunnelOpened>(pf) : nullptr;
  if (opened == nullptr) {
    co_return Opened{std::nullopt,
                     Failure{fmt::format("unexpected remote port forward response: {}",
                                         protocol::json::write(*reply)),
                             std::nullopt}};
  }
  if (!opened->ok) {
    // A refusal without a text gets a fixed one, so a failure is never recorded without a reason.
    co_return Opened{std::nullopt, Failure{opened->error.value_or("remote port forward rejected"),
                                           opened->error_code}};
  }
  co_return Opened{std::move(*s), std::nullopt};
}

// Shared by the accept handler and the loop. `done` is sent last, so whoever sees it true can read
// `ec` and `client`.
struct Accepted {
  boost::system::error_code ec;
  std::optional<tcp::socket> client;
  base::Watch<bool> done{false};
};

// One accept, started under the listener's mutex (a closed listener answers at once).
std::shared_ptr<Accepted> start_accept(ForwardListener& listener) {
  auto accepted = std::make_shared<Accepted>();
  std::lock_guard lock(listener.mutex);
  // Check and async_accept share one lock with close(). A close therefore falls either before, and
  // is seen here, or after, and cancels the accept just started; none slips in between.
  if (!listener.acceptor.is_open()) {
    accepted->ec = asio::error::operation_aborted;
    accepted->done.send(true);
    return accepted;
  }
  listener.acceptor.async_accept([accepted](boost::system::error_code ec, tcp::socket client) {
    accepted->ec = ec;
    if (!ec) accepted->client.emplace(std::move(client));
    accepted->done.send(true);
  });
  return accepted;
}

// `ex` is the engine's executor: every tunnel gets a strand of its own on it.
base::Task<void> run_accept_loop(std::shared_ptr<OutboundSession> session,
                                 std::shared_ptr<ActiveRemoteForwardHandle> handle,
                                 asio::any_io_executor ex, ForwardTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto accepted = start_accept(*handle->listener);
    auto next = co_await (accepted->done.wait_for(is_true) || handle->stop.wait_for(is_true));
    // The pending accept may still be running here. Its handler holds `accepted` itself, and the
    // close after the loop cancels it.
    if (next.index() == 1) break;
    if (accepted->ec || !accepted->client) break;
    tcp::socket client = std::move(*accepted->client);
    boost::system::error_code ignored;
    // Sends small writes at once instead of gathering them. A failure is ignored, as the tunnel
    // works without it.
    client.set_option(tcp::no_delay(true), ignored);
    // Read anew for each client: one accepted after the session's connection was replaced uses the
    // new one, while running tunnels keep theirs. It may be null, which the tunnel task records as
    // a failure.
    ConnectionPtr conn = session->current_connection();
    asio::co_spawn(asio::make_strand(ex),
                   proxy_local_tcp_over_quic(std::move(client), std::move(conn), handle,
                                             session->in_flight_streams, timing),
                   asio::detached);
  }
  // Needed when an accept error ended the loop. After a halt the acceptor is closed already and
  // this changes nothing.
  handle->listener->close();
}

// A listener on the first address of `text` that binds.
base::Task<DaemonResult<tcp::acceptor>> bind_listener(asio::any_io_executor ex, std::string host,
                                                      std::uint16_t port, std::string text) {
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                      asio::as_tuple(asio::use_awaitable));
  // Holds the reason for the final error: the resolver's, the fixed text when it gave no address,
  // or that of the last address tried.
  std::string last = rec ? rec.message() : "could not resolve to any address";
  if (!rec) {
    for (const auto& entry : results) {
      tcp::acceptor acceptor(ex);
      boost::system::error_code ec;
      acceptor.open(entry.endpoint().protocol(), ec);
      // Each step runs only while `ec` is clear, so the first error of an address is the one kept,
      // and the next address is tried with a fresh acceptor.
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(entry.endpoint(), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) co_return std::move(acceptor);
      last = ec.message();
    }
  }
  co_return std::unexpected(DaemonError::ipc(fmt::format("无法绑定本地端口 {}: {}", text, last)));
}

}  // namespace

// Values are read one by one while tunnels may be changing them, so the result is not a snapshot
// of one moment. The address is the bound one: a rule with port 0 shows the port the system chose.
LiveRemoteForward forward_view(const ActiveRemoteForwardHandle& h) {
  return LiveRemoteForward{h.rule_id,
                           h.session_id,
                           h.label,
                           endpoint_text(h.bound),
                           h.target_host,
                           h.target_port,
                           h.active_conns->load(),
                           h.bytes_tx->load(),
                           h.bytes_rx->load(),
                           h.last_error->get(),
                           h.last_error_code->get()};
}

base::Task<void> proxy_local_tcp_over_quic(tcp::socket client, ConnectionPtr conn,
                                           std::shared_ptr<ActiveRemoteForwardHandle> handle,
                                           Counter in_flight, ForwardTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  // Both held for the whole task (sequentially consistent: the retire step of a path upgrade
  // polls the in-flight count from another task).
  const CounterHold flight(std::move(in_flight));
  const CounterHold conns(handle->active_conns);
  // A stop can arrive between the accept and the first step of this task. Returning destroys
  // `client`, which closes it.
  if (handle->stop.get()) co_return;
  // A client that came while the session had no connection is closed: the user is told why.
  if (!conn) {
    record_failure(*handle, Failure{"connection closed", std::nullopt});
    co_return;
  }
  // open_tunnel takes the handle by reference; the shared pointer in this frame keeps it alive
  // after the forward has left the session's map.
  auto raced = co_await (open_tunnel(conn, *handle, timing.tunnel_reply) ||
                         handle->stop.wait_for(is_true));
  if (raced.index() == 1) co_return;  // stopped: nothing to record
  auto& opened = std::get<0>(raced);
  if (opened.failure) {
    record_failure(*handle, *opened.failure);
    co_return;
  }
  if (!opened.stream) co_return;
  // A tunnel that opens clears what earlier clients left, so the list shows the latest outcome and
  // not the first failure.
  handle->last_error->set(std::nullopt);
  handle->last_error_code->set(std::nullopt);
  (void)opened.stream->send.set_priority(kTunnelSendPriority);
  const RelayCounters counted{handle->bytes_tx, handle->bytes_rx};
  co_await relay_socket_and_stream(client, *opened.stream, counted, handle->stop);
}

}  // namespace live

base::Task<DaemonResult<LiveRemoteForward>> LiveRemoteEngine::start_remote_port_forward(
    base::Uuid session_id, protocol::PortForwardRule rule) {
  // A call from elsewhere runs this same function again through enter() and returns its result.
  // The rule is moved into that call, so the outer one must not go on.
  if (must_enter(co_await asio::this_coro::executor))
    co_return co_await enter(start_remote_port_forward(session_id, std::move(rule)));
  if (auto ok = services::port_forward::validate_port_forward_rule(rule); !ok) {
    co_return std::unexpected(DaemonError(ok.error()));
  }
  auto session = sessions().outbound().get(session_id);
  if (!session) {
    co_return std::unexpected(
        DaemonError::not_found(fmt::format("session {} not found", session_id.to_string())));
  }
  const auto mode = (*session)->mode;
  if (mode == protocol::SessionMode::View || mode == protocol::SessionMode::File) {
    co_return std::unexpected(DaemonError::auth_denied(
        fmt::format("当前会话模式 ({}) 禁止端口转发", protocol::display_text(mode))));
  }
  auto& forwards = (*session)->forwards;
  const auto over_limit = [&] {
    // An id that is already running takes no new place: with 64 forwards a restart of one of them
    // passes, while a 65th id is refused.
    return !forwards.contains(rule.id) && forwards.size() >= kMaxForwardsPerSession;
  };
  const auto limit_error = [] {
    return std::unexpected(DaemonError::ipc(
        fmt::format("单会话并发本地端口转发规则数已达上限 ({})", kMaxForwardsPerSession)));
  };
  if (over_limit()) co_return limit_error();
  // Only the bind host is trimmed here; the target host goes to the peer as given.
  const std::string host(protocol::trim_unicode_whitespace(rule.bind_host));
  std::string text = p2p::format_host_port(host, rule.bind_port);
  auto acceptor = co_await live::bind_listener(executor, host, rule.bind_port, std::move(text));
  if (!acceptor) co_return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) co_return std::unexpected(DaemonError(ec));

  auto handle = std::make_shared<ActiveRemoteForwardHandle>();
  handle->rule_id = rule.id;
  handle->session_id = session_id;
  handle->label = rule.label;
  handle->bound = bound;
  handle->target_host = rule.target_host;
  handle->target_port = rule.target_port;
  handle->listener = std::make_shared<ForwardListener>(std::move(*acceptor));
  // Starts that ran side by side while binding count again before one takes a place.
  if (over_limit()) co_return limit_error();
  // The new listener is bound before the old forward is halted, so a failed bind leaves the
  // running one untouched. Halting it also cuts its open clients.
  if (auto old = forwards.insert(rule.id, handle)) (*old)->halt();
  // A session that ended while the listener was bound has stopped its forwards already, or
  // shows its stop here (it is sent before the forwards are stopped).
  if ((*session)->stop.get()) {
    handle->halt();
    (void)forwards.remove_if(
        [&](const base::Uuid&, const std::shared_ptr<ActiveRemoteForwardHandle>& h) {
          // Matched by handle and not by rule id, as another start may have put its own forward
          // under the same id meanwhile.
          return h == handle;
        });
    co_return std::unexpected(
        DaemonError::not_found(fmt::format("session {} not found", session_id.to_string())));
  }
  // Taken before the loop is spawned, so counters are 0 and errors empty. Clients that connect
  // already wait in the listen backlog.
  auto view = live::forward_view(*handle);
  asio::co_spawn(asio::make_strand(executor),
                 live::run_accept_loop(*session, handle, executor, env.forward_timing),
                 asio::detached);
  co_return view;
}

void LiveRemoteEngine::stop_remote_port_forward(const base::Uuid& session_id,
                                                const base::Uuid& rule_id) {
  auto session = sessions().outbound().get(session_id);
  if (!session) return;
  // Removing comes first, so of two stops at once only one gets the handle to halt.
  if (auto removed = (*session)->forwards.remove(rule_id)) (*removed)->halt();
}

std::vector<LiveRemoteForward> LiveRemoteEngine::list_active_remote_forwards(
    const base::Uuid& session_id) const {
  std::vector<LiveRemoteForward> out;
  auto session = sessions().outbound().get(session_id);
  if (!session) return out;
  for (const auto& [id, handle] : (*session)->forwards.entries()) {
    out.push_back(live::forward_view(*handle));
  }
  return out;
}

}  // namespace tarnwick::engine
