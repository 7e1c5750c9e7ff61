#include "app/lib/forward_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "app/lib/system_commands.hpp"
#include "app/lib/command_support.hpp"
#include "app/lib/user_text.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "protocol/types.hpp"

namespace tarnwick::app {

namespace {

namespace asio = boost::asio;
using asio::ip::address;

using base::ascii_lower;

// The error_code overload turns bad text into nullopt instead of an exception. Nothing is
// resolved, so a host name such as "example.com" is nullopt too.
std::optional<address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  address a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// ::1 exactly (a zone index makes it another address).
bool is_v6_loopback(const address& a) {
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback_bind_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  if (host.starts_with('[') || host.ends_with(']')) {
    if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']')) return false;
    const auto inner = parse_ip(host.substr(1, host.size() - 2));
    return inner && is_v6_loopback(*inner);
  }
  const auto ip = parse_ip(host);
  if (!ip) return false;
  if (ip->is_v4()) return ip->to_v4().to_bytes()[0] == 127;
  return is_v6_loopback(*ip);
}

// ctx and args are taken by value so that the coroutine frame owns them across the co_await.
base::Task<Reply> start_forward(CommandContext ctx, Args args) {
  protocol::PortForwardRule rule = args.get<protocol::PortForwardRule>("rule");
  // Must come before the check: blank text does not parse as an address, so without the default
  // the rule would be refused unless LAN exposure is allowed.
  if (protocol::trim_unicode_whitespace(rule.bind_host).empty()) rule.bind_host = "127.0.0.1";
  if (auto refused = validate_port_forward_rule(rule)) co_return Reply::error(*refused);
  auto engine = ctx.state->engine;
  auto r = co_await engine->start_remote_port_forward(args.get<base::Uuid>("sessionId"),
                                                      std::move(rule));
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::value(*r);
}

Reply list_forwards(const CommandContext& ctx, const Args& args) {
  return Reply::value(
      ctx.state->engine->list_active_remote_forwards(args.get<base::Uuid>("sessionId")));
}

Reply stop_forward(const CommandContext& ctx, const Args& args) {
  const auto& session = args.get<base::Uuid>("sessionId");
  // An id that matches no rule is not reported as an error; the reply is the list read after the
  // call, which then is simply unchanged.
  ctx.state->engine->stop_remote_port_forward(session, args.get<base::Uuid>("ruleId"));
  return Reply::value(ctx.state->engine->list_active_remote_forwards(session));
}

// Passes the opener the URL built by the check, never the raw arguments. An opener that ran but
// did not succeed gets one text; one that could not be run, or threw, gets another that carries
// the reason.
base::Task<Reply> open_endpoint(CommandContext ctx, Args args) {
  auto url = validate_local_forward_endpoint_url(
      args.get<std::string>("scheme"), args.get<std::string>("bindAddr"),
      args.get<std::uint16_t>("port"));
  if (!url) co_return Reply::error(url.error());
  // Declared outside the try so that an error result and an exception end in the same reply below.
  std::string failure;
  try {
    auto run = co_await run_system_opener(ctx.state->tools, *url);
    if (run && run->success()) co_return Reply::value(*url);
    if (run) co_return Reply::error(fmt::format("系统未能打开本地端点 {}", *url));
    failure = run.error().message();
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  co_return Reply::error(fmt::format("无法打开本地端点 {}: {}", *url, failure));
}

}  // namespace

std::optional<std::string> validate_port_forward_rule(const protocol::PortForwardRule& rule) {
  if (rule.target_port == 0) return "目标端口必须在 1-65535 之间";
  if (protocol::trim_unicode_whitespace(rule.target_host).empty()) return "目标主机地址不能为空";
  if (is_loopback_bind_host(protocol::trim_unicode_whitespace(rule.bind_host))) return std::nullopt;
  if (rule.allow_lan_exposure) return std::nullopt;
  return fmt::format(
      "安全红线拦截：本地监听地址 {} 非回环地址（默认强制绑定 127.0.0.1），必须显式勾选「允许暴露至局域网 "
      "0.0.0.0」二次确认。",
      rule.bind_host);
}

base::Result<std::string, std::string> validate_local_forward_endpoint_url(
    std::string_view scheme_text, std::string_view bind_addr, std::uint16_t port) {
  // Trimmed and lower-cased first, so " HTTP " is accepted and appears as "http" in the URL.
  const std::string scheme = ascii_lower(protocol::trim_unicode_whitespace(scheme_text));
  if (scheme != "vnc" && scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format(
        "安全拦截：仅允许通过本地隧道拉起 vnc / http / https 协议（拒绝 {}）", scheme));
  }
  if (port == 0) return std::unexpected(std::string("无效的本地端口（端口必须在 1-65535 之间）"));
  const std::string_view addr = protocol::trim_unicode_whitespace(bind_addr);
  if (addr.empty()) return std::unexpected(std::string("本地监听地址不能为空"));
  const std::string malformed = fmt::format(
      "安全拦截：非法监听地址格式（仅允许回环地址 127.0.0.1 / [::1]）：{}", addr);
  const std::string not_loopback = fmt::format(
      "安全拦截：仅允许打开本机回环地址 (127.0.0.1 / [::1]) 端点，拒绝非回环地址 {}", addr);
  std::string host;
  if (ascii_lower(addr) == "localhost") {
    // The name is replaced by a literal address, so the opened program has nothing to resolve.
    host = "127.0.0.1";
  } else if (addr.starts_with('[') || addr.ends_with(']')) {
    if (addr.size() < 2 || !addr.starts_with('[') || !addr.ends_with(']')) {
      return std::unexpected(malformed);
    }
    const auto inner = parse_ip(addr.substr(1, addr.size() - 2));
    if (!inner) return std::unexpected(malformed);
    if (inner->is_v4()) {
      return std::unexpected(
          fmt::format("安全拦截：IPv4 地址不允许使用方括号包裹，拒绝 {}", addr));
    }
    if (!is_v6_loopback(*inner)) return std::unexpected(not_loopback);
    host = "[::1]";
  } else {
    const auto ip = parse_ip(addr);
    if (!ip) return std::unexpected(malformed);
    if (is_v6_loopback(*ip)) {
      // A bare ::1 gains brackets, since the colons of the address would otherwise run into the
      // one before the port.
      host = "[::1]";
    } else if (ip->is_v4() && ip->to_v4().to_bytes()[0] == 127) {
      host = ip->to_v4().to_string();
    } else {
      return std::unexpected(not_loopback);
    }
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

void register_forward_commands(Dispatcher& d) {
  d.add("start_remote_port_forward", AsyncBody(start_forward));
  d.add("list_active_remote_forwards", SyncBody(list_forwards));
  d.add("stop_remote_port_forward", SyncBody(stop_forward));
  d.add("open_local_forward_endpoint", AsyncBody(open_endpoint));
}

}  // namespace tarnwick::app
