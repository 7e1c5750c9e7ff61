// The host's hub signalling over TCP: the fall-back of a publish attempt when UDP goes unanswered,
// the connection it leaves open for the hub's pushes, and the silent proof-of-work solver both
// publish paths use.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "crypto/codes.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_publish.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/hub_wait.hpp"
#include "engine/internal.hpp"
#include "transport/relay/tcp_signaling.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

namespace asio = boost::asio;
using protocol::HubMode;
using transport::TcpSignalingConn;

// A reply frame opened with the connection's reply keys (version 2) or the access key (version
// 1, when accepted); the bool says version 2.
std::optional<std::pair<protocol::SignalingMsg, bool>> open_frame(const TcpSignalingConn& conn,
                                                                   const ActiveP2pServer& hub,
                                                                   base::ByteView frame,
                                                                   bool accept_v1) {
  return transport::mux_udp::decode_encrypted_signal_reply_strict(
      frame, hub.access_key.value_or(std::string()), {}, conn.reply_keys(), accept_v1);
}

}  // namespace

namespace live {

base::Task<base::Result<std::optional<std::uint64_t>, std::string>> solve_challenge_pow_silently(
    std::string cookie, std::shared_ptr<std::atomic<bool>> cancel, bool required,
    std::uint8_t bits, std::chrono::nanoseconds limit) {
  using Out = base::Result<std::optional<std::uint64_t>, std::string>;
  if (!required) co_return Out(std::nullopt);
  if (bits == 0) co_return Out(std::uint64_t{0});
  if (bits > kMaxPowBits) {
    log()->warn("rejecting excessive micro-PoW challenge difficulty: {} bits", bits);
    co_return std::unexpected(std::string("excessive_pow_bits"));
  }
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  auto solve = [cookie = std::move(cookie), cancel, bits, limit] {
    return crypto::e2ee::solve_micro_pow_cancellable(base::as_bytes(cookie), bits, *cancel, limit);
  };
  const auto nonce = co_await base::spawn_blocking(std::move(solve));
  if (!nonce) co_return std::unexpected(std::string("pow_solve_failed_or_timed_out"));
  co_return Out(*nonce);
}

}  // namespace live

base::Task<bool> hub_ops::publish_over_tcp(LiveRemoteEngine& e, ActiveP2pServer hub,
                                           UdpEndpoint addr, std::vector<PublishEntry> entries,
                                           bool v1_send_failed) {
  const auto& timing = e.env.timings.hub_signal;
  const bool self = self_hosted(hub);
  const transport::HubEnvelopeKeys keys{hub.access_key.value_or(std::string()),
                                        hub.server_pubkey_hex, {}};
  const transport::TcpEndpoint tcp_hub(addr.address(), addr.port());
  const std::string where = transport::format_socket_addr(addr);
  // The built-in hub always speaks version 2.
  bool v1 = self && e.hub().signalling().read([&](const P2pRuntimeState& s) {
    return s.should_prefer_legacy_v1(addr, hub, e.steady_now());
  });

  // On the engine's context whoever runs this attempt: the connection stays open for the hub's
  // pushes, in a listener of the engine's, and must stop with the engine, not with the caller.
  auto connect = [&]() {
    return live::or_stopped(
        e.shutdown_watch(),
        TcpSignalingConn::connect(e.executor, tcp_hub, keys, timing.tcp_connect_limit));
  };
  // Said in the hub status when the hub stays silent: UDP went unanswered and so does TCP.
  const auto silent = [&] {
    const auto& pub = e.env.timings.publisher;
    const auto limit = pub.v2_pass_wait * 2 + pub.v1_wait + timing.tcp_connect_limit +
                       timing.tcp_read_v2_limit;
    const auto secs = (limit.count() + 999) / 1000;
    e.hub().signalling().write([&](P2pRuntimeState& s) {
      s.published = false;
      s.last_error = fmt::format(fmt::runtime(live::kHubSilentText), secs);
    });
  };
  auto first = co_await connect();
  if (!first) co_return true;
  if (!*first) {
    log()->warn("host TCP 28416 signaling fallback connect to {} failed: {}", where,
                first->error().message());
    if (!v1_send_failed) silent();
    co_return !v1_send_failed;
  }
  std::optional<TcpSignalingConn> conn;
  conn.emplace(std::move(**first));

  std::optional<std::string> cookie;
  std::optional<std::uint64_t> pow_nonce;
  if (auto stored = e.hub().signalling().read([&](const P2pRuntimeState& s) {
        return s.get_challenge_cookie_and_pow(addr, e.steady_now());
      })) {
    cookie = std::move(stored->first);
    pow_nonce = stored->second;
  }

  for (const auto& entry : entries) {
    int sends = 0;
    int challenges = 0;
    bool skew_resent = false;
    for (;;) {
      if (sends == live::kMaxTcpSendsPerEntry) {
        log()->warn("host TCP 28416 signaling to {}: no final reply after {} sends", where, sends);
        co_return false;
      }
      // A slot used up or changed (temporary: a viewer used the code, or it was rotated) or
      // replaced (unattended: a changed passcode) during any wait of this attempt is not sent
      // again, as on the UDP passes: a used code must never be put back at the hub.
      if (!e.hub_slots().still_current(entry.reusable, entry.secrets,
                                       e.credentials().changes_seen())) {
        break;
      }
      // Built again for every send, so each carries a fresh hub-adjusted timestamp.
      auto built = live::build_publish_code_slot_msg(
          entry, hub.access_key, hub_ops::server_adjusted_unix_now(e), cookie, pow_nonce);
      if (!built) break;
      const protocol::SignalingMsg msg{std::move(*built)};
      ++sends;

      auto sending = v1 ? conn->send_envelope(msg, timing.tcp_write_limit)
                        : conn->send_envelope_v2(msg, timing.tcp_write_limit);
      auto wrote = co_await live::or_stopped(e.shutdown_watch(), std::move(sending));
      if (!wrote) co_return true;
      std::optional<std::string> failure;
      bool read_failed = false;
      std::optional<std::pair<protocol::SignalingMsg, bool>> reply;
      if (!*wrote) {
        failure = wrote->error().message();
      } else {
        const auto read_limit = v1 ? timing.tcp_read_v1_limit : timing.tcp_read_v2_limit;
        auto reading = base::with_timeout(conn->recv_msg(), read_limit);
        auto got = co_await live::or_stopped(e.shutdown_watch(), std::move(reading));
        if (!got) co_return true;
        read_failed = true;
        if (!*got) {
          failure = fmt::format("TCP signaling read from {} timed out", where);
          silent();
        } else if (!**got) {
          failure = (*got)->error().message();
        } else {
          reply = open_frame(*conn, hub, ***got, self || v1);
          if (!reply) {
            e.hub().signalling().write([](P2pRuntimeState& s) {
              s.published = false;
              s.last_error = std::string(live::kHubReplyUnopenedText);
            });
            failure = std::string(
                "failed decrypting or decoding TCP signaling reply (key mismatch or plaintext "
                "rejected)");
          } else {
            read_failed = false;
          }
        }
      }
      if (failure) {
        if (!v1 && self) {
          // A self-hosted hub may predate version 2: the rest goes in version 1 on a fresh
          // connection (the old one may hold half a frame).
          if (read_failed) {
            log()->warn("host TCP 28416 v2 signaling failed ({}); falling back to 0x01", *failure);
          }
          v1 = true;
          conn.reset();
          auto fresh = co_await connect();
          if (!fresh) co_return true;
          if (!*fresh) co_return false;
          conn.emplace(std::move(**fresh));
          continue;
        }
        if (read_failed) log()->warn("host TCP 28416 signaling recv error: {}", *failure);
        co_return false;
      }

      // 12. Every reply tells which envelope the hub speaks.
      const bool reply_v2 = reply->second;
      e.hub().signalling().write([&](P2pRuntimeState& s) {
        if (reply_v2) {
          s.clear_legacy_v1_node(addr);
        } else {
          s.mark_legacy_v1_node(addr, hub, e.steady_now());
        }
      });
      const bool calibrate = reply_v2 || hub.access_key.has_value();
      const protocol::SignalingMsg& answer = reply->first;

      if (const auto* challenge = std::get_if<protocol::ChallengeRequired>(&answer)) {
        const std::string text(live::trim_blank(challenge->cookie_hex));
        if (++challenges > live::kMaxTcpChallengeRounds || text.empty()) co_return false;
        auto solved = co_await live::solve_challenge_pow_silently(
            text, nullptr, challenge->pow_bits.has_value(), challenge->pow_bits.value_or(0),
            timing.pow_limit);
        if (!solved) {
          e.hub().signalling().write(
              [](P2pRuntimeState& s) { s.last_error = std::string(live::kPowPublishFailedText); });
          co_return false;
        }
        e.hub().signalling().write([&](P2pRuntimeState& s) {
          s.set_challenge_cookie(addr, text, *solved, challenge->expires_in_secs, e.steady_now());
        });
        cookie = text;
        pow_nonce = *solved;
        continue;
      }
      const auto* ack = std::get_if<protocol::PublishCodeSlotAck>(&answer);
      if (ack && !ack->ok && ack->server_time_unix) {
        // The clock moves before the handler sees the ack, so the resend is stamped in hub time.
        const bool changed =
            calibrate && hub_ops::calibrate_server_clock(e, *ack->server_time_unix);
        const bool skew = ack->error && live::is_clock_skew_error(*ack->error);
        hub_ops::on_publish_ack(e, *ack, true, calibrate, changed);
        // A new offset earns one resend; that resend is the entry's skew resend too, so a hub
        // that refuses it again with the same time finishes the entry.
        if (changed || (calibrate && skew && !skew_resent)) {
          skew_resent = true;
          continue;
        }
        break;
      }
      hub_ops::handle_inbound_signaling_msg(e, answer, addr, addr, true, calibrate);
      break;
    }
  }

  // 13. The connection stays open for the hub's pushes.
  hub_ops::start_tcp_signal_listener(e, std::move(*conn), addr, !v1 || hub.access_key.has_value());
  co_return true;
}

void hub_ops::start_tcp_signal_listener(LiveRemoteEngine& e, TcpSignalingConn conn,
                                        UdpEndpoint hub_addr, bool calibrate) {
  base::Watch<bool> stop(false);
  e.hub().replace_tcp_listener(stop);
  asio::co_spawn(asio::make_strand(e.executor),
                 hub_ops::run_tcp_signal_listener(
                     e.shared_from_this(), std::make_shared<TcpSignalingConn>(std::move(conn)),
                     transport::unmap_v4(hub_addr), calibrate, stop),
                 asio::detached);
}

base::Task<void> hub_ops::run_tcp_signal_listener(std::shared_ptr<LiveRemoteEngine> self,
                                                  std::shared_ptr<TcpSignalingConn> conn,
                                                  UdpEndpoint hub_addr, bool calibrate,
                                                  base::Watch<bool> stop) {
  LiveRemoteEngine& e = *self;
  const auto slice = e.env.timings.hub_signal.listener_slice;
  for (;;) {
    if (stop.get() || e.shutting_down()) co_return;
    // The limit applies only between frames: giving up inside one would leave the rest of it to
    // be read as the next frame's header.
    auto ready = co_await live::or_stopped(stop, conn->wait_readable(slice));
    if (!ready) co_return;
    if (!*ready) {
      log()->info("hub TCP signal listener ended: {}", ready->error().message());
      co_return;
    }
    if (!**ready) {
      if (e.hub().mode().get() == HubMode::DirectOnly) co_return;
      continue;
    }
    auto frame = co_await live::or_stopped(stop, conn->recv_msg());
    if (!frame) co_return;
    if (!*frame) {
      log()->info("hub TCP signal listener ended: {}", frame->error().message());
      co_return;
    }
    const auto hub = hub_ops::operational_hub(e);
    if (!hub || e.hub().mode().get() == HubMode::DirectOnly) co_return;
    auto opened = open_frame(*conn, *hub, **frame, self_hosted(*hub));
    if (!opened) {
      log()->info("hub TCP signal listener ended: undecodable frame from {}",
                  transport::format_socket_addr(hub_addr));
      co_return;
    }
    hub_ops::handle_inbound_signaling_msg(e, opened->first, hub_addr, hub_addr, true, calibrate);
  }
}

}  // namespace tarnwick::engine
