// The asynchronous STUN exchange, kept apart from the parser so that only this unit pays for
// Asio's coroutine templates.
//
// GCC 12 at -O2 mistakes Asio's coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/udp/stun.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using asio::ip::udp;

// Sends a single request, then reads datagrams until one parses as its answer. The socket, timer
// and buffer live in the coroutine frame, so each co_return releases them.
asio::awaitable<TransportResult<StunProbeResult>> StunProber::probe(
    udp::endpoint server, std::chrono::nanoseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // Errors arrive as tuple elements instead of exceptions, so the || below ends with whichever
  // operation finishes first, even a failed one.
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  // The socket must be of the server's address family; port 0 lets the system pick a free port.
  const udp::endpoint local =
      server.address().is_v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
  sock.open(local.protocol(), ec);
  if (!ec) sock.bind(local, ec);
  if (ec) co_return std::unexpected(TransportError(ec));

  const StunTransactionId txid = random_transaction_id();
  const auto request = build_binding_request(txid);
  // Taken before the send, so the round-trip time includes it, while the deadline is counted from
  // the send's completion.
  const auto start = Clock::now();
  auto [send_ec, sent] =
      co_await sock.async_send_to(asio::buffer(request), server, tuple_awaitable);
  (void)sent;
  if (send_ec) co_return std::unexpected(TransportError(send_ec));

  const auto timed_out = [&server] {
    return TransportError::timeout("STUN probe to " + format_socket_addr(server) + " timed out");
  };
  const auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, 512> buf{};
  asio::steady_timer timer(ex);
  for (;;) {
    const auto now = Clock::now();
    // Checked before each receive, so a steady stream of foreign datagrams cannot keep the loop
    // going past the deadline.
    if (now >= deadline) co_return std::unexpected(timed_out());
    // The same absolute deadline is set again each round; a skipped datagram does not lengthen the
    // wait.
    timer.expires_at(deadline);
    udp::endpoint from;
    auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, tuple_awaitable) ||
                       timer.async_wait(tuple_awaitable));
    if (r.index() == 1) co_return std::unexpected(timed_out());
    auto [recv_ec, n] = std::get<0>(r);
    if (recv_ec) co_return std::unexpected(timed_out());
    // The sender is not compared with the server: the transaction id decides.
    auto mapped = parse_binding_response(base::ByteView(buf.data(), n), txid);
    // Any parse error, be it a short datagram or another transaction's id, only means that the
    // answer is still to come.
    if (!mapped) continue;
    co_return StunProbeResult{*mapped, server, Clock::now() - start};
  }
}

}  // namespace tarnwick::transport
