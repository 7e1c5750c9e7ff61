// Host TCP tunnels on channel-5 service streams, their refusal hints, and the owner's inbound
// tunnel policy.
#include "engine/services/tunnel.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "protocol/message.hpp"
#include "services/port_forward.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::TunnelErrorCode;
using protocol::TunnelTargetScope;
namespace pf = services::port_forward;

namespace live {
namespace {

std::string_view code_name(TunnelErrorCode code) {
  switch (code) {
    case TunnelErrorCode::PolicyDenied:
      return "PolicyDenied";
    case TunnelErrorCode::LoopbackOnlyRestricted:
      return "LoopbackOnlyRestricted";
    case TunnelErrorCode::ConnectionRefused:
      return "ConnectionRefused";
    case TunnelErrorCode::HostUnreachable:
      return "HostUnreachable";
    case TunnelErrorCode::TimedOut:
      return "TimedOut";
    case TunnelErrorCode::SessionModeForbidden:
      return "SessionModeForbidden";
  }
  return "PolicyDenied";
}


// Name lookups of tunnel targets run here, not on the engine's blocking pool: a lookup cannot be
// interrupted, and names that never answer, chosen by a viewer, must not stall capture, audits
// and key derivations. A lookup still running when its caller gave up holds one of these threads,
// and one of its session's few lookup slots, until it returns.
asio::thread_pool& resolver_pool() {
  static asio::thread_pool pool(kTunnelLookupThreads);
  return pool;
}

struct Lookup {
  std::mutex mutex;
  bool done = false;
  std::vector<tcp::endpoint> addrs;
  std::string error;
  base::Notify ready;
};

}  // namespace

TunnelLookupResult system_tunnel_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  std::vector<tcp::endpoint> addrs;
  std::string error;
  if (rc != 0) {
    error = ::gai_strerror(rc);
  } else {
    for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      addrs.push_back(ep);
    }
    ::freeaddrinfo(res);
  }
  return TunnelLookupResult{std::move(addrs), std::move(error)};
}

namespace {

void run_lookup(const std::shared_ptr<Lookup>& lookup, const TunnelNameLookup& name_lookup,
                const std::string& host, std::uint16_t port) {
  // A lookup that throws answers with its error like one that fails: an exception out of a
  // handler would end the process, and an unanswered lookup holds its request until the limit.
  TunnelLookupResult found;
  try {
    found = name_lookup ? name_lookup(host, port) : system_tunnel_lookup(host, port);
  } catch (const std::exception& e) {
    found = TunnelLookupResult{{}, *e.what() != '\0' ? e.what() : "name lookup failed"};
  } catch (...) {
    found = TunnelLookupResult{{}, "name lookup failed"};
  }
  {
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->addrs = std::move(found.addrs);
    lookup->error = std::move(found.error);
  }
  lookup->ready.notify_one();
}

struct Resolved {
  std::vector<tcp::endpoint> addrs;
  std::optional<std::string> error;
};

// Waits for one of the session's lookup slots, then for the lookup, `limit` in all.
base::Task<Resolved> resolve_target(std::string host, std::uint16_t port,
                                    const HostTunnelContext& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + ctx.timing.resolve;
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                        std::chrono::steady_clock::now());
  };
  const Resolved timed_out{{}, std::string("Timed out")};
  std::shared_ptr<LookupSlots> slots = ctx.lookups;
  // Read before each try, so a slot given back between the try and the wait is not missed.
  std::uint64_t seen = slots->freed.version();
  while (!slots->try_take(kTunnelLookupsPerSession)) {
    if (left().count() <= 0) co_return timed_out;
    auto freed = co_await base::with_timeout(slots->freed.changed(seen), left());
    if (!freed) co_return timed_out;
  }
  auto lookup = std::make_shared<Lookup>();
  asio::post(resolver_pool(), [lookup, slots, name_lookup = ctx.name_lookup, host, port] {
    // The slot goes back whatever happens on the way.
    struct GiveBack {
      LookupSlots& slots;
      ~GiveBack() { slots.give_back(); }
    } give_back{*slots};
    run_lookup(lookup, name_lookup, host, port);
  });
  const bool in_time = co_await base::with_timeout(lookup->ready.notified(), left());
  std::lock_guard lock(lookup->mutex);
  if (!in_time && !lookup->done) co_return Resolved{{}, std::string("Timed out")};
  if (!lookup->error.empty()) co_return Resolved{{}, lookup->error};
  std::vector<tcp::endpoint> out;
  for (const auto& ep : lookup->addrs) {
    const tcp::endpoint c(pf::canonicalize_ip(ep.address()), ep.port());
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  co_return Resolved{std::move(out), std::nullopt};
}

struct Refusal {
  TunnelErrorCode code;
  std::string message;
};

struct Connected {
  std::optional<tcp::socket> socket;
  std::optional<Refusal> refusal;
};

// Tries the addresses in order; the last failure decides the refusal.
base::Task<Connected> connect_in_order(std::vector<tcp::endpoint> addrs, std::string host_raw,
                                       std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last = asio::error::host_unreachable;
  for (const auto& ep : addrs) {
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Connected{std::move(sock), std::nullopt};
    last = ec;
  }
  const std::string text = last.message();
  if (last == asio::error::connection_refused) {
    co_return Connected{
        std::nullopt,
        Refusal{TunnelErrorCode::ConnectionRefused,
                fmt::format("{}：{}",
                            format_tunnel_refused_guidance(host_os_kind(), host_raw, port), text)}};
  }
  if (last == asio::error::timed_out) {
    co_return Connected{std::nullopt, Refusal{TunnelErrorCode::TimedOut, text}};
  }
  co_return Connected{std::nullopt, Refusal{TunnelErrorCode::HostUnreachable, text}};
}

// Steps of the tunnel that may refuse: the addresses to connect to, or why not.
base::Task<Connected> check_and_connect(const protocol::OpenTunnel& req, TunnelTargetScope scope,
                                        const std::vector<std::string>& allowlist,
                                        const HostTunnelContext& ctx) {
  auto host = protocol::trim_unicode_whitespace(req.target_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = protocol::trim_unicode_whitespace(host.substr(1, host.size() - 2));
  }
  const auto invalid = [&] {
    return Connected{std::nullopt, Refusal{TunnelErrorCode::PolicyDenied,
                                           fmt::format("安全拦截：无效的隧道目标 '{}:{}'",
                                                       req.target_host, req.target_port)}};
  };
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos || req.target_port == 0) {
    co_return invalid();
  }
  const std::string host_text(host);
  std::vector<tcp::endpoint> addrs;
  boost::system::error_code parse_ec;
  const auto literal = asio::ip::make_address(host_text, parse_ec);
  if (!parse_ec && host_text.find('%') == std::string::npos) {
    addrs.emplace_back(pf::canonicalize_ip(literal), req.target_port);
  } else {
    auto resolved = co_await resolve_target(host_text, req.target_port, ctx);
    if (resolved.error) {
      co_return Connected{std::nullopt, Refusal{TunnelErrorCode::HostUnreachable,
                                                fmt::format("目标主机 '{}' 解析失败: {}", host_text,
                                                            *resolved.error)}};
    }
    if (resolved.addrs.empty()) {
      co_return Connected{std::nullopt,
                          Refusal{TunnelErrorCode::HostUnreachable,
                                  fmt::format("目标主机 '{}' 未解析到任何可用地址", host_text)}};
    }
    addrs = std::move(resolved.addrs);
  }
  auto allowed = pf::validate_resolved_tunnel_addrs(scope, allowlist, host_text, req.target_port,
                                                    addrs, ctx.management_ports);
  if (!allowed) {
    co_return Connected{std::nullopt, Refusal{allowed.error().code, allowed.error().message}};
  }
  auto connected = co_await base::with_timeout(
      connect_in_order(std::move(*allowed), req.target_host, req.target_port), ctx.timing.connect);
  if (!connected) {
    co_return Connected{std::nullopt, Refusal{TunnelErrorCode::TimedOut,
                                              fmt::format("连接目标 {}:{} 超时", req.target_host,
                                                          req.target_port)}};
  }
  co_return std::move(*connected);
}

base::Task<void> audit_denied(std::shared_ptr<storage::StorageDb> db, std::string peer,
                              std::string path, std::string message) {
  auto append = [db = std::move(db), peer = std::move(peer), path = std::move(path),
                 message = std::move(message)] {
    (void)db->append_audit_log(audit::event::kPortForward, peer, path, audit::outcome::kDenied,
                               message);
  };
  co_await base::spawn_blocking(std::move(append));
}

base::Task<void> refuse(transport::ServiceStream& stream, const base::Uuid& tunnel_id,
                        const Refusal& refusal) {
  const protocol::WireMessage reply{protocol::PortForwardMsg{
      protocol::TunnelOpened{tunnel_id, false, refusal.message, refusal.code}}};
  (void)co_await stream.send_message(reply, 2);
  (void)stream.send.finish();
}

// A copy's buffer starts at kTunnelRelayBuffer and grows, once, to this when a read fills it: a
// bulk copy then moves its bytes in a quarter of the turns, system calls and socket wake-ups
// (a viewer's forward ran at about 0.7 of a stream of its own session with 64 KiB, above 0.8 with
// this), while the many tunnels that carry little keep the small one.
constexpr std::size_t kTunnelRelayBufferBulk = 256u << 10;

void grow_when_filled(std::vector<std::uint8_t>& buf, std::size_t filled) {
  if (filled == buf.size() && buf.size() < kTunnelRelayBufferBulk) {
    buf.resize(kTunnelRelayBufferBulk);
  }
}

// Stream to socket; the end of the stream shuts the socket's write half.
base::Task<bool> stream_to_socket(transport::ServiceRecvStream& recv, tcp::socket& sock,
                                  const Counter& bytes) {
  std::vector<std::uint8_t> buf(kTunnelRelayBuffer);
  for (;;) {
    auto n = co_await recv.read(std::span<std::uint8_t>(buf));
    if (!n) co_return false;
    if (!*n) {
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return true;
    }
    auto [ec, written] = co_await asio::async_write(sock, asio::buffer(buf.data(), **n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (bytes) bytes->fetch_add(**n, std::memory_order_relaxed);
    grow_when_filled(buf, **n);
  }
}

// Socket to stream; the socket's end of file finishes the stream's send half.
base::Task<bool> socket_to_stream(tcp::socket& sock, transport::ServiceSendStream& send,
                                  const Counter& bytes) {
  std::vector<std::uint8_t> buf(kTunnelRelayBuffer);
  for (;;) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      (void)send.finish();
      co_return true;
    }
    if (ec) co_return false;
    // Handed to the stream in pieces of the small size: the stream keeps a copy of each write
    // until it is acknowledged, and copies of the large size came from fresh pages each time
    // (the allocator gives them back to the system on free), faulting them in on the
    // connection's thread.
    for (std::size_t off = 0; off < n; off += kTunnelRelayBuffer) {
      const std::size_t len = std::min(kTunnelRelayBuffer, n - off);
      auto sent = co_await send.write_all(base::ByteView(buf.data() + off, len));
      if (!sent) co_return false;
    }
    if (bytes) bytes->fetch_add(n, std::memory_order_relaxed);
    grow_when_filled(buf, n);
  }
}

// A direction that fails ends as its end of file would have: its receiver gets the half-close,
// and the other direction runs on until it ends by itself, as on a TCP connection. Each awaits its
// copy into a named value: with the await in the `if` as the whole body, g++ 12 lays the frame out
// wrongly (scripts/check-coroutine-frames).
base::Task<void> toward_socket(transport::ServiceRecvStream& recv, tcp::socket& sock,
                               const Counter& bytes) {
  const bool ended_well = co_await stream_to_socket(recv, sock, bytes);
  if (!ended_well) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
}

base::Task<void> toward_stream(tcp::socket& sock, transport::ServiceSendStream& send,
                               const Counter& bytes) {
  const bool ended_well = co_await socket_to_stream(sock, send, bytes);
  if (!ended_well) (void)send.finish();
}

base::Task<void> relay_both_ways(tcp::socket& sock, transport::ServiceStream& stream,
                                 RelayCounters counters) {
  using namespace asio::experimental::awaitable_operators;
  co_await (toward_stream(sock, stream.send, counters.socket_to_stream) &&
            toward_socket(stream.recv, sock, counters.stream_to_socket));
}

base::Task<void> relay_until_stopped(tcp::socket& sock, transport::ServiceStream& stream,
                                     RelayCounters counters, base::Watch<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_both_ways(sock, stream, std::move(counters)) || stop.wait_for(is_true));
}

// Runs where the stream's connection runs, owning the socket moved there.
base::Task<void> relay_at_home(tcp::socket sock, transport::ServiceStream& stream,
                               RelayCounters counters, base::Watch<bool> stop) {
  co_await relay_until_stopped(sock, stream, std::move(counters), std::move(stop));
}

// The socket re-registered on `home`'s context (its descriptor moves; nothing is in flight on
// it yet), or nullopt when it cannot be, and the copies stay where they are.
std::optional<tcp::socket> move_socket_to(tcp::socket& sock, const asio::any_io_executor& home) {
  boost::system::error_code ec;
  const tcp::endpoint local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(home);
  const auto fd = sock.release(ec);
  if (ec) return std::nullopt;
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

}  // namespace

base::Task<void> relay_socket_and_stream(tcp::socket& sock, transport::ServiceStream& stream,
                                         RelayCounters counters, base::Watch<bool> stop) {
  // On a QUIC stream the copies run on the connection's own strand, with the socket moved to its
  // thread: every chunk otherwise costs two hand-offs between threads each way (the read or write
  // of the stream to the connection's thread and back), which on a busy machine halved a
  // forward's throughput beside a bare stream's. A chunk copy is a short turn there.
  const auto home = stream.send.home_executor();
  std::optional<tcp::socket> moved;
  if (home && home == stream.recv.home_executor()) moved = move_socket_to(sock, *home);
  if (moved) {
    // The stop is watched there too, and the caller's cancellation is not passed on: Boost 1.81's
    // co_spawn hands a cancellation to another executor by a pointer into its own state, which
    // the copies' end may free first.
    co_await asio::co_spawn(
        *home, relay_at_home(std::move(*moved), stream, counters, std::move(stop)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } else {
    co_await relay_until_stopped(sock, stream, counters, std::move(stop));
  }
}

protocol::OsKind host_os_kind() {
#if defined(__APPLE__)
  return protocol::OsKind::Macos;
#else
  return protocol::OsKind::Linux;
#endif
}

std::string format_tunnel_refused_guidance(protocol::OsKind os, std::string_view host,
                                           std::uint16_t port) {
  const std::string target = host.find(':') != std::string_view::npos && !host.starts_with('[')
                                 ? fmt::format("[{}]:{}", host, port)
                                 : fmt::format("{}:{}", host, port);
  std::string_view text;
  if (pf::is_loopback_host(host)) {
    const bool mac = os == protocol::OsKind::Macos;
    const bool windows = os == protocol::OsKind::Windows;
    switch (port) {
      case 22:
        text = mac ? "目标 {} 拒绝连接：请确认对方 macOS 已在「系统设置 → 通用 → 共享 → "
                     "远程登录」中开启 SSH，或直接使用 Tarnwick 原生 CH-4 终端（内置 "
                     "Zsh/Bash/Fish，免 SSH 配置）"
                   : "目标 {} 拒绝连接：请确认对方已启动 OpenSSH 服务 (sshd)，或直接使用 Tarnwick "
                     "原生 CH-4 终端（免 SSH）";
        break;
      case 3389:
        text = mac ? "目标 {} 拒绝连接：3389 为 Windows 远程桌面 (RDP) 端口，当前被控主机为 "
                     "macOS；请改用 macOS 屏幕共享（:5900）或直接使用 Tarnwick 原生远程桌面"
               : windows
                   ? "目标 {} 拒绝连接：请确认对方 Windows 已开启「远程桌面 (RDP)」且非 Windows "
                     "家庭版（家庭版默认不含 RDP 服务端）"
                   : "目标 {} 拒绝连接：3389 通常为 Windows 远程桌面 (RDP) "
                     "端口，请确认目标主机已启动 RDP/xrdp 服务，或直接使用 Tarnwick 原生远程桌面";
        break;
      case 5900:
        text = mac ? "目标 {} 拒绝连接：请确认对方 macOS 已在「系统设置 → 通用 → 共享 → "
                     "屏幕共享」中开启屏幕共享，或直接使用 Tarnwick 原生远程桌面"
                   : "目标 {} 拒绝连接：请确认目标主机已启动 VNC / 屏幕共享服务（端口 "
                     "5900），或直接使用 Tarnwick 原生远程桌面";
        break;
      default:
        text = "目标 {} 拒绝连接（请确认对应服务已监听）";
    }
  } else {
    switch (port) {
      case 22:
        text =
            "局域网跳板目标 {} 拒绝连接：请确认该内网主机已启动 SSH 服务（端口 "
            "22）且防火墙允许来自跳板机的访问";
        break;
      case 3389:
        text =
            "局域网跳板目标 {} 拒绝连接：请确认该内网主机已启动 RDP / 远程桌面服务（端口 "
            "3389）且防火墙允许来自跳板机的访问";
        break;
      case 5900:
        text =
            "局域网跳板目标 {} 拒绝连接：请确认该内网主机已启动 VNC / 屏幕共享服务（端口 "
            "5900）且防火墙允许来自跳板机的访问";
        break;
      default:
        text =
            "局域网跳板目标 {} "
            "拒绝连接：请确认该内网主机对应端口已监听且防火墙允许来自跳板机的访问";
    }
  }
  return fmt::format(fmt::runtime(text), target);
}

base::Task<void> handle_host_tunnel(transport::ServiceStream stream, protocol::OpenTunnel req,
                                    HostTunnelContext ctx) {
  using namespace asio::experimental::awaitable_operators;
  const std::string target = fmt::format("{}:{}", req.target_host, req.target_port);
  std::optional<Refusal> refusal;
  std::string audit_text;
  std::optional<CounterHold> slot;
  auto scope = ctx.scope->get();
  Connected connected;
  if (ctx.mode == protocol::SessionMode::View || ctx.mode == protocol::SessionMode::File) {
    refusal = Refusal{TunnelErrorCode::SessionModeForbidden, "当前会话模式禁止端口转发"};
    audit_text = fmt::format(fmt::runtime(audit::msg::kTunnelModeForbidden),
                             protocol::display_text(ctx.mode));
  } else if (req.proto == protocol::ForwardProto::Udp) {
    refusal = Refusal{TunnelErrorCode::PolicyDenied, "当前仅支持 TCP 端口转发隧道（暂不支持 UDP）"};
    audit_text = fmt::format(fmt::runtime(audit::msg::kTunnelUnsupportedProto), "Udp");
  } else {
    slot.emplace(ctx.open_tunnels);
    if (slot->before >= kMaxTunnelsPerSession) {
      audit_text = fmt::format("单会话并发端口转发隧道数已达上限 ({})", kMaxTunnelsPerSession);
      refusal = Refusal{TunnelErrorCode::PolicyDenied, audit_text};
    } else {
      if (scope == TunnelTargetScope::LanSubnet && !ctx.allow_lan_bastion) {
        scope = TunnelTargetScope::LoopbackOnly;
      }
      const auto allowlist = ctx.allowlist->get();
      connected = co_await check_and_connect(req, scope, allowlist, ctx);
      if (connected.refusal) {
        refusal = std::move(connected.refusal);
        audit_text = fmt::format("{}: {}", code_name(refusal->code), refusal->message);
      }
    }
  }
  if (refusal) {
    // The refusal is on record before the viewer hears of it.
    co_await audit_denied(ctx.db, ctx.peer_id, target, std::move(audit_text));
    co_await refuse(stream, req.tunnel_id, *refusal);
    co_return;
  }
  tcp::socket& sock = *connected.socket;
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  (void)stream.send.set_priority(kTunnelSendPriority);
  const protocol::WireMessage ok{protocol::PortForwardMsg{
      protocol::TunnelOpened{req.tunnel_id, true, std::nullopt, std::nullopt}}};
  if (!co_await stream.send_message(ok, 2)) co_return;
  spawn_audit_log(ctx.db, audit::event::kPortForward, ctx.peer_id, target, audit::outcome::kOk,
                  fmt::format(fmt::runtime(audit::msg::kTunnelOpened), target, scope_name(scope)));
  const RelayCounters uncounted;
  co_await relay_socket_and_stream(sock, stream, uncounted, ctx.session_stop);
}

std::string_view scope_name(TunnelTargetScope scope) {
  switch (scope) {
    case TunnelTargetScope::LoopbackOnly:
      return "LoopbackOnly";
    case TunnelTargetScope::LanSubnet:
      return "LanSubnet";
    case TunnelTargetScope::AllowlistOnly:
      return "AllowlistOnly";
  }
  return "LoopbackOnly";
}

}  // namespace live

DaemonResult<std::vector<std::string>> checked_tunnel_policy(
    protocol::TunnelTargetScope scope, const std::vector<std::string>& allowlist,
    bool confirm_lan_bastion) {
  if (scope == TunnelTargetScope::LanSubnet && !confirm_lan_bastion) {
    return std::unexpected(
        DaemonError::auth_denied("开启「允许作为局域网跳板机」必须经过显式二次确认"));
  }
  std::vector<std::string> cleaned;
  for (const auto& entry : allowlist) {
    const auto trimmed = protocol::trim_unicode_whitespace(entry);
    if (trimmed.empty()) continue;
    if (auto ok = pf::validate_allowlist_entry(trimmed); !ok) {
      return std::unexpected(
          DaemonError::ipc(fmt::format("白名单规则「{}」格式无效：{}", trimmed, ok.error())));
    }
    cleaned.emplace_back(trimmed);
  }
  return cleaned;
}

DaemonResult<LiveHostStatus> LiveRemoteEngine::set_inbound_tunnel_policy(
    protocol::TunnelTargetScope scope, const std::vector<std::string>& allowlist,
    bool confirm_lan_bastion) {
  TW_TRY_ASSIGN(std::vector<std::string> cleaned,
                checked_tunnel_policy(scope, allowlist, confirm_lan_bastion));
  const std::size_t kept = cleaned.size();
  tunnel_policy_.set(scope, cleaned);
  auto settings = db->load_app_settings().value_or(storage::AppSettings{});
  settings.inbound_tunnel_scope = scope;
  settings.inbound_tunnel_allowlist = std::move(cleaned);
  if (auto saved = db->save_app_settings(settings); !saved) {
    return std::unexpected(DaemonError(saved.error()));
  }
  (void)db->append_audit_log(
      audit::event::kTunnelPolicy, std::nullopt, std::nullopt, audit::outcome::kOk,
      fmt::format(fmt::runtime(audit::msg::kTunnelPolicySet), live::scope_name(scope), kept));
  return status();
}

}  // namespace tarnwick::engine
