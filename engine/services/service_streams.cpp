// Host service-stream dispatch: every stream a viewer opens on its session gets a task of its own,
// chosen by the stream's channel (4 terminals, 5 files and tunnels). A stream that is bad in any
// way ends alone; only the loss of the session's current connection ends the acceptor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "engine/services/files.hpp"
#include "engine/services/tunnel.hpp"
#include "engine/session/session_tasks.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/session/session_wire.hpp"

namespace tarnwick::engine::live {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::ChannelId;

// A peer that opens a stream and never names its channel holds nothing but that stream.
constexpr auto kChannelByteWait = 10s;
// The first request of a refused stream.
constexpr auto kFirstRequestWait = 10s;

// The viewer's first request on a stream, or nothing (bad frame, end, silence).
base::Task<std::optional<protocol::WireMessage>> first_request(transport::ServiceStream& stream) {
  auto r =
      co_await base::with_timeout(live::recv_message_off_reactor(stream.recv), kFirstRequestWait);
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

live::HostFileStreamContext file_context(const LiveRemoteEngine& engine,
                                         const HostServiceStreamContext& ctx) {
  return {engine.file_service,
          engine.db,
          ctx.peer_id,
          ctx.mode,
          engine.env.file_timing,
          ctx.session->file_work,
          ctx.session->unsized_reads};
}

HostTunnelContext tunnel_context(const EnginePtr& self, const HostServiceStreamContext& ctx) {
  HostTunnelContext t;
  t.mode = ctx.mode;
  t.peer_id = ctx.peer_id;
  t.scope = self->tunnel_policy().shared_scope();
  t.allowlist = self->tunnel_policy().shared_allowlist();
  t.allow_lan_bastion = ctx.allow_lan_bastion;
  t.open_tunnels = ctx.session->open_tunnels;
  t.management_ports = ctx.own_management_ports;
  t.db = self->db;
  t.session_stop = ctx.session->stop;
  t.lookups = ctx.session->tunnel_lookups;
  t.name_lookup = self->env.tunnel_name_lookup;
  t.timing = self->env.tunnel_timing;
  return t;
}

// Channel 5: the first message decides between a tunnel and a file request; anything else ends
// the stream without an answer.
base::Task<void> handle_host_bulk_stream(EnginePtr self, transport::ServiceStream stream,
                                         HostServiceStreamContext ctx) {
  auto req = co_await first_request(stream);
  if (req) {
    if (const auto* pf = std::get_if<protocol::PortForwardMsg>(&*req)) {
      if (const auto* open = std::get_if<protocol::OpenTunnel>(pf)) {
        auto tunnel = tunnel_context(self, ctx);
        co_await handle_host_tunnel(std::move(stream), *open, std::move(tunnel));
        co_return;
      }
    } else if (auto* file = std::get_if<protocol::FileTransferMsg>(&*req)) {
      co_await live::handle_host_file_stream(stream, std::move(*file), file_context(*self, ctx));
      (void)stream.send.finish();
      co_return;
    }
  }
  (void)stream.send.finish();
}

// Each stream's handler gets a strand of the engine's own: a strand made from the acceptor's
// would run every stream of the session one at a time, so a terminal decoding a paste of
// megabytes would hold up the session's other terminals and transfers.
void dispatch(const EnginePtr& self, const HostServiceStreamContext& ctx,
              transport::ServiceStream stream) {
  switch (stream.channel) {
    case ChannelId::Terminal: {
      HostPtyContext pty{ctx.mode,
                         ctx.peer_id,
                         self->pty_service,
                         self->db,
                         ctx.session->in_flight_streams,
                         ctx.session->stop,
                         self->env.terminal_timing,
                         ctx.session->open_terminals,
                         self->env.honour_terminal_windows,
                         ctx.session->terminal_input,
                         self->executor};
      asio::co_spawn(asio::make_strand(self->executor),
                     handle_host_pty_stream(std::move(stream), std::move(pty)), asio::detached);
      return;
    }
    case ChannelId::BulkData: {
      auto run = [](EnginePtr e, transport::ServiceStream s,
                    HostServiceStreamContext c) -> base::Task<void> {
        CounterHold running(c.session->in_flight_streams);
        co_await handle_host_bulk_stream(std::move(e), std::move(s), std::move(c));
      };
      asio::co_spawn(asio::make_strand(self->executor), run(self, std::move(stream), ctx),
                     asio::detached);
      return;
    }
    default:
      return;  // released without a reply
  }
}

// QUIC: the channel byte of each stream is read in the stream's own task, so a stream that
// never sends it cannot hold up the next one.
base::Task<void> name_and_dispatch(transport::QuicBiStream bi, EnginePtr self,
                                   HostServiceStreamContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::uint8_t header = 0;
  auto read = co_await base::with_timeout(bi.recv.read_exact(std::span<std::uint8_t>(&header, 1)),
                                          kChannelByteWait);
  if (!read || !*read || header > static_cast<std::uint8_t>(ChannelId::BulkData)) {
    (void)bi.send.reset(0);
    (void)bi.recv.stop(0);
    co_return;
  }
  const auto channel = static_cast<ChannelId>(header);
  transport::ServiceStream s{transport::ServiceSendStream::quic(std::move(bi.send), ex),
                             transport::ServiceRecvStream::quic(std::move(bi.recv), ex), channel};
  (void)s.send.set_priority(transport::channel_send_priority(channel));
  dispatch(self, ctx, std::move(s));
}

enum class AcceptEnd { connection, stream };

}  // namespace

base::Task<void> run_host_service_stream_acceptor(EnginePtr self, HostServiceStreamContext ctx) {
  using namespace asio::experimental::awaitable_operators;
  const auto& session = ctx.session;
  base::Watch<bool> stop = session->stop;
  for (;;) {
    if (stop.get()) co_return;
    ConnectionPtr conn = session->current_connection();
    if (!conn) co_return;
    // One accept on this connection: a stream handed on, or why none came.
    auto accept_one = [](ConnectionPtr c, EnginePtr me,
                         HostServiceStreamContext cx) -> base::Task<std::optional<AcceptEnd>> {
      if (auto* parts = c->quic_parts()) {
        auto bi = co_await parts->quic().accept_bi();
        if (!bi) co_return AcceptEnd::connection;
        asio::co_spawn(asio::make_strand(me->executor),
                       name_and_dispatch(std::move(*bi), me, std::move(cx)), asio::detached);
        co_return std::nullopt;
      }
      auto s = co_await c->accept_service_stream();
      if (!s) {
        const auto kind = s.error().kind();
        const bool whole = kind == transport::TransportError::Kind::channel_closed ||
                           kind == transport::TransportError::Kind::quic_connection ||
                           kind == transport::TransportError::Kind::io;
        co_return whole ? AcceptEnd::connection : AcceptEnd::stream;
      }
      dispatch(me, cx, std::move(*s));
      co_return std::nullopt;
    };
    auto next = co_await (stop.wait_for(is_true) || session->conn_changed.notified() ||
                          accept_one(conn, self, ctx));
    if (next.index() == 0) co_return;
    if (next.index() == 1) continue;
    const auto ended = std::get<2>(next);
    if (ended == AcceptEnd::connection && session->current_connection() == conn) co_return;
  }
}

}  // namespace tarnwick::engine::live
