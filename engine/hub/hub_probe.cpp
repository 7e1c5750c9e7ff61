/*
 * Sends one probe request to a hub and races two transports for the answer. probe_hub_server
 * resolves the address, fills a single Probe and starts both attempts on it; the UDP one sends at
 * once, the TCP one sleeps through the first half of the limit. Both read the same nonce, keys and
 * deadline, and each hands incoming messages to matching(), which accepts nothing but an ack with
 * that nonce. The first accepted answer is copied into the result, while a silent hub gives an
 * ordinary result with an error text.
 */
#include "engine/hub/hub_probe.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/e2ee.hpp"
#include "protocol/signaling.hpp"
#include "transport/quic/quic.hpp"
#include "transport/relay/tcp_signaling.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine::p2p {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::HubProbeAck;
using protocol::SignalingMsg;

// Hub answers are a few hundred bytes; anything longer is not an answer we wait for.
constexpr std::size_t kAnswerBuffer = 4096;

struct Answer {
  HubProbeAck ack;
  Clock::duration rtt{};
};

// The nonce as the hub expects it: a random UUID v4 as 32 lower-case hex digits.
std::string fresh_nonce() {
  std::string text = base::Uuid::random_v4().to_string();
  // The UUID text has 36 characters, four of them dashes, so 32 digits remain.
  std::erase(text, '-');
  return text;
}

// Surrounding white space is ignored by narrowing the view, so 64 digits with a trailing newline
// pass; an empty key or one of 63 digits does not.
bool is_hex64(std::string_view key) {
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front())))
    key.remove_prefix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(c) != 0; });
}

// The built-in hub always takes version 2; a self-hosted hub without a usable server key can only
// be reached with version 1 under its access key.
bool use_v2(const ActiveP2pServer& server) {
  // A built-in hub gets version 2 even with a malformed key; the trial seal in probe_hub_server
  // then reports that key as an error.
  return server.hub_kind == protocol::HubKind::BuiltIn || is_hex64(server.server_pubkey_hex);
}

// An absent message, another message type and a foreign nonce all give nullopt, so a receive loop
// can treat them alike and keep listening. The round trip ends here, after the reply was opened.
std::optional<Answer> matching(const std::optional<SignalingMsg>& msg, const std::string& nonce,
                               Clock::time_point sent) {
  if (!msg) return std::nullopt;
  const auto* ack = std::get_if<HubProbeAck>(&*msg);
  if (!ack || ack->client_nonce != nonce) return std::nullopt;
  return Answer{*ack, Clock::now() - sent};
}

// A time already past completes at once. The error code is swallowed so that an aborted wait does
// not surface as an exception from the timer.
base::Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Both attempts hold this by reference, so it must outlive them; it lives in the coroutine frame
// of probe_hub_server, which waits for both.
struct Probe {
  transport::UdpEndpoint hub;
  transport::HubEnvelopeKeys keys;
  bool v2 = true;
  SignalingMsg msg;
  std::string nonce;
  Clock::time_point deadline;
};

// One datagram from a fresh socket on the wildcard address of the hub's family; answers from any
// other address, or that do not open with this request's key, are skipped.
base::Task<std::optional<Answer>> try_udp(const Probe& p) {
  // Port 0 lets the system choose a free port. The family has to follow the hub's, since an IPv4
  // socket cannot send to an IPv6 address.
  const transport::UdpEndpoint any(p.hub.address().is_v6()
                                       ? asio::ip::address(asio::ip::address_v6::any())
                                       : asio::ip::address(asio::ip::address_v4::any()),
                                   0);
  auto bound = transport::quic::bind_udp_socket(any);
  if (!bound) co_return std::nullopt;
  auto sock = std::move(*bound).into_asio(co_await asio::this_coro::executor);
  if (!sock) co_return std::nullopt;

  const base::Bytes json = p.msg.to_json();
  // Stays empty for version 1; for version 2 it holds the one key that came with this request's
  // envelope.
  std::vector<crypto::SignalingV2ReplyKey> reply_keys;
  base::Bytes datagram(transport::kSignalTag.begin(), transport::kSignalTag.end());
  if (p.v2) {
    auto sealed = crypto::e2ee::seal_signaling_envelope_v2(json, p.keys.server_pubkey_hex);
    if (!sealed) co_return std::nullopt;
    datagram.insert(datagram.end(), sealed->envelope.begin(), sealed->envelope.end());
    reply_keys.push_back(std::move(sealed->reply_key));
  } else {
    auto sealed = crypto::e2ee::seal_signaling_envelope(json, p.keys.access_key);
    if (!sealed) co_return std::nullopt;
    datagram.insert(datagram.end(), sealed->begin(), sealed->end());
  }
  auto [send_ec, sent_n] = co_await sock->async_send_to(asio::buffer(datagram), p.hub,
                                                        asio::as_tuple(asio::use_awaitable));
  (void)sent_n;
  if (send_ec) co_return std::nullopt;
  // Taken after the send, so binding and sealing do not count towards the round trip.
  const auto sent = Clock::now();

  std::array<std::uint8_t, kAnswerBuffer> buf{};
  // Each receive gets only the time still left, so a stream of stray datagrams cannot push the end
  // past the deadline.
  while (Clock::now() < p.deadline) {
    transport::UdpEndpoint from;
    auto got = co_await base::with_timeout(
        sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)),
        p.deadline - Clock::now());
    if (!got) break;
    auto [ec, n] = *got;
    if (ec) co_return std::nullopt;
    // The length is tested before the tag: the buffer is reused, so a short datagram could
    // otherwise match on bytes left from an earlier one, and the subtraction below would wrap.
    if (!transport::same_socket_addr(from, p.hub) || n < transport::kSignalTag.size() ||
        !std::equal(transport::kSignalTag.begin(), transport::kSignalTag.end(), buf.begin())) {
      continue;
    }
    const base::ByteView envelope(buf.data() + transport::kSignalTag.size(),
                                  n - transport::kSignalTag.size());
    auto opened = transport::mux_udp::decode_encrypted_signal_reply_strict(
        envelope, p.keys.access_key, {}, reply_keys, !p.v2);
    std::optional<SignalingMsg> msg;
    if (opened) msg = std::move(opened->first);
    if (auto answer = matching(msg, p.nonce, sent)) co_return answer;
  }
  co_return std::nullopt;
}

// The same request over the TCP signaling port, with whatever time is left.
base::Task<std::optional<Answer>> try_tcp(const Probe& p) {
  // Computed afresh for each step and possibly negative. With 1500 ms left, a connect that takes
  // 400 ms leaves 1100 ms for the send and the replies.
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(p.deadline - Clock::now());
  };
  if (left().count() <= 0) co_return std::nullopt;
  const transport::TcpEndpoint hub(p.hub.address(), p.hub.port());
  auto conn = co_await transport::TcpSignalingConn::connect(hub, p.keys, left());
  // A connect can succeed just as the time runs out, hence the second look at the clock.
  if (!conn || left().count() <= 0) co_return std::nullopt;
  const auto sent = Clock::now();
  transport::TransportResult<void> written;
  if (p.v2) {
    written = co_await conn->send_envelope_v2(p.msg, left());
  } else {
    written = co_await conn->send_envelope(p.msg, left());
  }
  if (!written) co_return std::nullopt;
  while (left().count() > 0) {
    auto reply = co_await conn->recv_reply(left());
    // Undecodable frames are recognised by the start of the error text, so rewording it in the
    // transport would make them end the attempt.
    if (!reply) {
      // An undecodable frame leaves the stream in step; everything else ends the attempt.
      if (reply.error().kind() == transport::TransportError::Kind::unexpected_message &&
          reply.error().text()->starts_with("failed decrypting")) {
        continue;
      }
      co_return std::nullopt;
    }
    if (auto answer = matching(std::move(*reply), p.nonce, sent)) co_return answer;
  }
  co_return std::nullopt;
}

// Each attempt holds out until the deadline, so a failed one never cuts the other short.
base::Task<std::optional<Answer>> udp_attempt(const Probe& p) {
  auto r = co_await try_udp(p);
  // The race ends with whichever attempt returns first, even with an empty result. If the bind
  // failed at once under a 3 s limit, returning here would end the probe before TCP starts at 1.5
  // s.
  if (!r) co_await sleep_until(p.deadline);
  co_return r;
}

base::Task<std::optional<Answer>> tcp_attempt(const Probe& p, Clock::time_point start_at) {
  // A UDP answer before this moment cancels the sleep, so no TCP connection is opened.
  co_await sleep_until(start_at);
  auto r = co_await try_tcp(p);
  if (!r) co_await sleep_until(p.deadline);
  co_return r;
}

HubProbeResult reachable(const ActiveP2pServer& server, const Answer& a) {
  HubProbeResult r;
  r.reachable = true;
  // Fractions are kept: 1250 microseconds become 1.25.
  r.rtt_ms = std::chrono::duration<float, std::milli>(a.rtt).count();
  r.signal_addr = server.signal_addr;
  r.hub_version = a.ack.hub_version;
  r.hub_mode = a.ack.hub_mode;
  r.region = a.ack.region;
  r.relay_rate_mbps = a.ack.relay_rate_mbps;
  r.supports_ws443 = a.ack.supports_ws443;
  r.requires_access_key = a.ack.requires_access_key;
  r.server_time_unix = a.ack.server_time_unix;
  return r;
}

}  // namespace

base::Task<DaemonResult<HubProbeResult>> probe_hub_server(ActiveP2pServer server,
                                                          std::chrono::nanoseconds limit,
                                                          Resolver resolve) {
  using namespace asio::experimental::awaitable_operators;
  // The limit runs from before name resolution. With 3 s and a lookup of 1 s, UDP has 2 s left and
  // TCP starts 0.5 s after the lookup.
  const auto start = Clock::now();
  TW_CO_TRY_ASSIGN(
      const transport::UdpEndpoint hub,
      co_await resolve_socket_addr(server.signal_addr, protocol::hub::kDefaultSignalPort, std::move(resolve)));
  Probe p;
  // try_udp picks its socket family from this address and compares senders with it, so it is
  // normalised before either attempt starts.
  p.hub = transport::unmap_v4(hub);
  p.keys = {server.access_key.value_or(""), server.server_pubkey_hex, {}};
  p.v2 = use_v2(server);
  p.nonce = fresh_nonce();
  p.msg = SignalingMsg{protocol::HubProbe{p.nonce}};
  p.deadline = start + limit;
  if (p.v2) {
    // A key that cannot seal fails here rather than as a silent time-out.
    auto check = crypto::e2ee::seal_signaling_envelope_v2({}, p.keys.server_pubkey_hex);
    if (!check) co_return std::unexpected(DaemonError(check.error()));
  }

  // The operator cancels the slower attempt and waits for it to finish before returning, which
  // keeps the references to p valid.
  auto first = co_await (udp_attempt(p) || tcp_attempt(p, start + limit / 2));
  std::optional<Answer> answer =
      first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  if (answer) co_return reachable(server, *answer);

  HubProbeResult r;
  r.signal_addr = server.signal_addr;
  r.error = "Grellin 节点 " + server.name + " 探测超时（UDP/TCP " + std::to_string(p.hub.port()) +
            " 不可达或密钥不匹配）";
  co_return r;
}

}  // namespace tarnwick::engine::p2p
