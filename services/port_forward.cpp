/*
 * Turns the text of port forwards and allowlist entries into rules, and decides which addresses a
 * tunnel may reach. A forward spec is split, converted and then passed through
 * validate_port_forward_rule. For a tunnel, the caller supplies addresses that are already
 * resolved; they are brought to one canonical form and checked against the forbidden ranges, the
 * management ports and the scope, in that order. No state is kept between calls, and refusals come
 * back as values with a message.
 */
#include "services/port_forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.hpp"
#include "protocol/types.hpp"

namespace tarnwick::services::port_forward {
namespace {

namespace ip = boost::asio::ip;
using protocol::TunnelErrorCode;
using protocol::TunnelTargetScope;

std::optional<IpAddress> parse_ip(std::string_view text) {
  // A scope suffix ("%eth0") names an interface, not a target; refuse it like any non-address.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports bad text through `ec`; the one without would throw.
  auto addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool v4_in(const ip::address_v4& a, std::uint32_t net, unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == (net & mask);
}

// Puts the first octet in the highest byte, the same order as to_uint(), so the results compare
// directly.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Compares byte by byte and masks the last partial one. For fe80::/10 the first byte is compared
// whole; the second has 2 bits left, and 0xff00 >> 2 cut to a byte is 0xc0, so febf:: is still
// inside.
bool v6_in(const ip::address_v6& a, const ip::address_v6::bytes_type& net, unsigned prefix) {
  const auto bytes = a.to_bytes();
  for (unsigned bit = 0; bit < prefix; bit += 8) {
    const unsigned left = std::min(8u, prefix - bit);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> left);
    if ((bytes[bit / 8] & mask) != (net[bit / 8] & mask)) return false;
  }
  return true;
}

// Throws on malformed text, so it is meant for literals in this code and not for input.
ip::address_v6::bytes_type v6_bytes(const char* text) {
  return ip::make_address_v6(text).to_bytes();
}

bool is_loopback_ip(const IpAddress& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6().is_loopback();
}

IpAddress clear_host_bits(const IpAddress& ip, unsigned prefix) {
  if (ip.is_v4()) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return ip::address_v4(ip.to_v4().to_uint() & mask);
  }
  auto bytes = ip.to_v6().to_bytes();
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned bit = i * 8;
    if (bit >= prefix) {
      bytes[i] = 0;
    } else if (prefix - bit < 8) {
      // The byte the prefix ends in keeps its upper bits: with /20, byte 2 has 4 bits left and the
      // mask is 0xf0.
      bytes[i] &= static_cast<std::uint8_t>(0xff00u >> (prefix - bit));
    }
  }
  return ip::address_v6(bytes);
}

bool network_contains(const IpNetwork& net, const IpAddress& ip) {
  // Different families do not match, and to_v4() or to_v6() on the wrong one would throw.
  if (net.network.is_v4() != ip.is_v4()) return false;
  if (ip.is_v4()) return v4_in(ip.to_v4(), net.network.to_v4().to_uint(), net.prefix);
  return v6_in(ip.to_v6(), net.network.to_v6().to_bytes(), net.prefix);
}

// Decimal digits with an optional leading "+", as an unsigned integer parser reads them.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed first; a second one still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "65536" read as 16 bits sets the error, while "22x" parses as 22 and
  // leaves `end` before the x.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using base::ascii_lower;

// Brings both sides of a name comparison to one form: "Example.COM." becomes "example.com". A name
// made of dots alone ends up empty, which valid_host_name refuses.
std::string normalize_host_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lower(host);
}

// The code point of the well-formed UTF-8 sequence at `i`, moving `i` past it; nothing for a
// malformed one (a stray continuation byte, a cut or overlong sequence, a surrogate, a value
// beyond U+10FFFF), which no host name contains.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // `i` must be inside the text. On failure it is left where it was.
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return static_cast<char32_t>(lead);
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    // After 0xe0 a second byte below 0xa0 would be an overlong form; after 0xed one above 0x9f
    // would be a surrogate.
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    // After 0xf0 a second byte below 0x90 is overlong; after 0xf4 one above 0x8f goes beyond
    // U+10FFFF.
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < len) return std::nullopt;
  // Keeps the payload bits of the lead byte, and each further byte adds six. For E3 80 80 that is
  // 3, then 0xC0, then 0x3000.
  char32_t cp = lead & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return std::nullopt;
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

// Expects a normalized name, whose trailing dots are gone. A leading dot or two in a row would
// mean an empty label.
bool valid_host_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  // Every character is looked at, multi-byte ones too (white space such as U+3000 is refused).
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    const auto cp = next_code_point(name, i);
    if (!cp) return false;
    // `i` has already moved on, so the character is read at `at`. Refusing "*" means that
    // "*.example.com" is an error and not a wildcard.
    if (*cp < 0x80 && std::string_view("*/:?[\\]").find(name[at]) != std::string_view::npos) {
      return false;
    }
    if (protocol::is_unicode_whitespace(*cp)) return false;
  }
  return true;
}

}  // namespace

IpAddress canonicalize_ip(const IpAddress& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// Holds in every scope, whatever the allowlist says. The address is made canonical first, so an
// IPv4 target cannot miss the IPv4 list by being written in mapped form.
bool is_forbidden_tunnel_ip(const IpAddress& raw) {
  const IpAddress addr = canonicalize_ip(raw);
  if (addr.is_v4()) {
    const auto a = addr.to_v4();
    const std::uint32_t u = a.to_uint();
    static constexpr std::array<std::uint32_t, 4> kSingles{
        v4(255, 255, 255, 255), v4(100, 100, 100, 200), v4(168, 63, 129, 16), v4(192, 0, 0, 192)};
    return v4_in(a, v4(0, 0, 0, 0), 8) || v4_in(a, v4(224, 0, 0, 0), 4) ||
           v4_in(a, v4(169, 254, 0, 0), 16) ||
           std::find(kSingles.begin(), kSingles.end(), u) != kSingles.end();
  }
  const auto a = addr.to_v6();
  static const auto kMetadata = v6_bytes("fd00:ec2::254");
  static const auto kMapped = v6_bytes("::ffff:0:0");
  static const auto kNat64 = v6_bytes("64:ff9b::");
  static const auto kZero = v6_bytes("::");
  if (a.is_unspecified() || a.to_bytes() == kMetadata) return true;
  if (v6_in(a, v6_bytes("ff00::"), 8) || v6_in(a, v6_bytes("fe80::"), 10)) return true;
  if (v6_in(a, kMapped, 96) || v6_in(a, kNat64, 96)) return true;
  // ::/96 takes in the old IPv4-compatible addresses. ::1 lies in the same range and has to be
  // excepted to stay usable.
  return v6_in(a, kZero, 96) && !a.is_loopback();
}

bool is_lan_subnet_ip(const IpAddress& raw) {
  if (is_forbidden_tunnel_ip(raw)) return false;
  const IpAddress addr = canonicalize_ip(raw);
  if (addr.is_v4()) {
    const auto a = addr.to_v4();
    return v4_in(a, v4(127, 0, 0, 0), 8) || v4_in(a, v4(10, 0, 0, 0), 8) ||
           v4_in(a, v4(172, 16, 0, 0), 12) || v4_in(a, v4(192, 168, 0, 0), 16) ||
           v4_in(a, v4(100, 64, 0, 0), 10);
  }
  const auto a = addr.to_v6();
  return a.is_loopback() || v6_in(a, v6_bytes("fc00::"), 7);
}

// Judges the text alone and resolves nothing: "localhost" is the one name accepted, and any other
// name counts as not loopback. Surrounding white space and brackets are ignored, so "[::1]"
// passes.
bool is_loopback_host(std::string_view host) {
  host = protocol::trim_unicode_whitespace(host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii_lower(host) == "localhost") return true;
  const auto addr = parse_ip(host);
  if (!addr) return false;
  if (addr->is_v4()) return (addr->to_v4().to_uint() >> 24) == 127;
  return addr->to_v6().is_loopback();
}

// Splits off the port, then reads the host as an address, a name or a network. The first problem
// found ends the parse with its message.
base::Result<AllowlistRule, std::string> parse_allowlist_entry(std::string_view raw) {
  const std::string_view entry = protocol::trim_unicode_whitespace(raw);
  if (entry.empty()) {
    return std::unexpected(
        std::string("白名单规则不能为空，格式应为 host:port、CIDR:port 或 [ipv6]:port"));
  }
  std::string_view host;
  std::string_view port;
  if (entry.front() == '[') {
    const std::string_view rest = entry.substr(1);
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) {
      return std::unexpected(
          fmt::format("IPv6 白名单规则 '{}' 缺少闭合括号或端口（示例：[::1]:22）", entry));
    }
    host = rest.substr(0, close);
    port = rest.substr(close + 2);
  } else {
    // The last colon separates the port, so earlier ones stay in the host. "::1:22" gives the host
    // "::1" and is refused for lacking brackets, while a network such as fd12::/16:22 passes
    // because of its slash.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format(
          "白名单规则 '{}' 缺少端口分隔符 ':'（示例：192.168.1.0/24:22 或 127.0.0.1:*）", entry));
    }
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (host.find(':') != std::string_view::npos && host.find('/') == std::string_view::npos) {
      return std::unexpected(
          fmt::format("IPv6 地址 '{}' 必须使用方括号包裹（示例：[::1]:22 或 [fd12::1]:*）", host));
    }
  }
  host = protocol::trim_unicode_whitespace(host);
  port = protocol::trim_unicode_whitespace(port);
  if (host.empty() || port.empty()) {
    return std::unexpected(fmt::format("白名单规则 '{}' 的主机或端口不能为空", entry));
  }

  AllowlistRule rule;
  // With "*" rule.port stays unset, which rule_matches takes as any port.
  if (port != "*") {
    const auto value = parse_unsigned<std::uint16_t>(port);
    if (!value) {
      return std::unexpected(
          fmt::format("白名单规则 '{}' 端口 '{}' 无效（需为 1-65535 或 '*'）", entry, port));
    }
    if (*value == 0) {
      return std::unexpected(
          fmt::format("白名单规则 '{}' 端口不能为 0（需为 1-65535 或 '*'）", entry));
    }
    rule.port = *value;
  }

  const auto slash = host.find('/');
  if (slash == std::string_view::npos) {
    // Tried before the name, so a literal address becomes an address rule. It is stored in
    // canonical form because it is later compared with canonical addresses.
    if (const auto addr = parse_ip(host)) {
      rule.target = canonicalize_ip(*addr);
      return rule;
    }
    std::string name = normalize_host_name(host);
    if (!valid_host_name(name)) {
      return std::unexpected(fmt::format("白名单规则 '{}' 的主机名 '{}' 无效", entry, host));
    }
    rule.target = std::move(name);
    return rule;
  }

  const std::string_view prefix_text = protocol::trim_unicode_whitespace(host.substr(slash + 1));
  // Read as 8 bits: /256 already fails here, while /129 parses and is caught by the range check
  // for its family.
  const auto prefix = parse_unsigned<std::uint8_t>(prefix_text);
  if (!prefix) {
    return std::unexpected(
        fmt::format("白名单规则 '{}' 的 CIDR 前缀 '/{}' 无效", entry, prefix_text));
  }
  if (*prefix == 0) {
    return std::unexpected(fmt::format("安全拦截：白名单规则 '{}' 不允许使用 /0 通配网段", entry));
  }
  const std::string_view net_text = protocol::trim_unicode_whitespace(host.substr(0, slash));
  const auto net = parse_ip(net_text);
  if (!net) {
    return std::unexpected(
        fmt::format("白名单规则 '{}' 的 CIDR 网络地址 '{}' 无效", entry, net_text));
  }
  if (net->is_v4() && *prefix > 32) {
    return std::unexpected(fmt::format("白名单规则 '{}' 的 IPv4 CIDR 前缀 '/{}' 超出范围（1-32）",
                                       entry, prefix_text));
  }
  if (net->is_v6() && *prefix > 128) {
    return std::unexpected(fmt::format("白名单规则 '{}' 的 IPv6 CIDR 前缀 '/{}' 超出范围（1-128）",
                                       entry, prefix_text));
  }
  // The prefix is now between 1 and the width of the family, as clear_host_bits needs.
  rule.target = IpNetwork{clear_host_bits(*net, *prefix), *prefix};
  return rule;
}

base::Result<void, std::string> validate_allowlist_entry(std::string_view entry) {
  // Uses the same parser as the tunnel check and drops the rule, so an entry accepted here also
  // parses there.
  TW_TRY(parse_allowlist_entry(entry));
  return {};
}

base::Result<void, ServiceError> validate_port_forward_rule(const protocol::PortForwardRule& rule) {
  // A blank bind host is refused even with allow_lan_exposure; a host that is not loopback needs
  // that flag. Bind port 0 is not checked and so is permitted.
  if (protocol::trim_unicode_whitespace(rule.bind_host).empty() ||
      (!is_loopback_host(rule.bind_host) && !rule.allow_lan_exposure)) {
    return std::unexpected(ServiceError::loopback_guard_violation(rule.bind_host));
  }
  if (protocol::trim_unicode_whitespace(rule.target_host).empty() || rule.target_port == 0) {
    return std::unexpected(ServiceError::invalid_forward_spec(
        fmt::format("invalid target '{}:{}'", rule.target_host, rule.target_port)));
  }
  return {};
}

namespace {

// Decimal 0..=65535, digits with one optional leading '+'.
std::optional<std::uint16_t> spec_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capped at 65536, so a long run of digits cannot overflow: "99999" reaches 9999 and then
    // stops at 65536, which the check after the loop refuses.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536U);
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ServiceResult<protocol::PortForwardRule> parse_local_forward_spec(std::string_view text,
                                                                  protocol::ForwardProto proto,
                                                                  bool allow_lan_exposure) {
  const std::string spec(protocol::trim_unicode_whitespace(text));
  // Starts with one empty part, and each colon outside brackets opens another. Brackets are
  // dropped and shield their colons: "[::1]:8080:[fd00::5]:80" gives ::1, 8080, fd00::5 and 80.
  std::vector<std::string> parts(1);
  bool bracket = false;
  for (const char c : spec) {
    if (c == '[') {
      bracket = true;
    } else if (bracket && c == ']') {
      bracket = false;
    } else if (!bracket && c == ']') {
      return std::unexpected(ServiceError::invalid_forward_spec(spec));
    } else if (!bracket && c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (bracket) {
    return std::unexpected(
        ServiceError::invalid_forward_spec(fmt::format("unclosed '[' in '{}'", spec)));
  }
  // Three parts mean that the bind host was left out; loopback is filled in, so the short form
  // does not expose the port.
  if (parts.size() == 3) parts.insert(parts.begin(), "127.0.0.1");
  if (parts.size() != 4) {
    return std::unexpected(ServiceError::invalid_forward_spec(
        fmt::format("expected [bind:]port:target:port, got '{}'", spec)));
  }
  const auto bind_port = spec_port(parts[1]);
  if (!bind_port) {
    return std::unexpected(
        ServiceError::invalid_forward_spec(fmt::format("invalid bind port '{}'", parts[1])));
  }
  const auto target_port = spec_port(parts[3]);
  if (!target_port) {
    return std::unexpected(
        ServiceError::invalid_forward_spec(fmt::format("invalid target port '{}'", parts[3])));
  }
  protocol::PortForwardRule rule;
  rule.id = base::Uuid::random_v4();
  // Built from the parsed numbers, so "+8080" appears as 8080.
  rule.label = fmt::format("{}:{} -> {}:{}", parts[0], *bind_port, parts[2], *target_port);
  rule.direction = protocol::ForwardDirection::Local;
  rule.proto = proto;
  rule.bind_host = parts[0];
  rule.bind_port = *bind_port;
  rule.target_host = parts[2];
  rule.target_port = *target_port;
  rule.allow_lan_exposure = allow_lan_exposure;
  // Last, when the rule is complete: the check needs the hosts, the target port and the LAN flag
  // together.
  if (auto ok = validate_port_forward_rule(rule); !ok) return std::unexpected(ok.error());
  return rule;
}

namespace {

// `addr` must be canonical. A name rule is compared with the host that was asked for, whatever
// address it resolved to; "localhost" also matches any loopback address, so it covers a target
// given as 127.0.0.1.
bool rule_matches(const AllowlistRule& rule, const IpAddress& addr, std::uint16_t port,
                  std::string_view target_host) {
  if (rule.port && *rule.port != port) return false;
  if (const auto* exact = std::get_if<IpAddress>(&rule.target)) return *exact == addr;
  if (const auto* net = std::get_if<IpNetwork>(&rule.target)) return network_contains(*net, addr);
  const auto& name = std::get<std::string>(rule.target);
  return name == normalize_host_name(target_host) || (name == "localhost" && is_loopback_ip(addr));
}

}  // namespace

base::Result<std::vector<TcpEndpoint>, TunnelRefusal> validate_resolved_tunnel_addrs(
    TunnelTargetScope scope, const std::vector<std::string>& allowlist,
    std::string_view target_host, std::uint16_t target_port,
    const std::vector<TcpEndpoint>& resolved, const std::vector<std::uint16_t>& management_ports) {
  auto refuse = [](TunnelErrorCode code, std::string message) {
    return std::unexpected(TunnelRefusal{code, std::move(message)});
  };
  if (resolved.empty()) {
    return refuse(TunnelErrorCode::HostUnreachable,
                  fmt::format("目标主机 '{}' 未解析到任何可用地址", target_host));
  }
  std::vector<TcpEndpoint> addrs;
  for (const auto& ep : resolved) {
    TcpEndpoint canon(canonicalize_ip(ep.address()), ep.port());
    if (std::find(addrs.begin(), addrs.end(), canon) == addrs.end()) addrs.push_back(canon);
  }

  std::vector<AllowlistRule> rules;
  bool all_blank = true;
  if (scope == TunnelTargetScope::AllowlistOnly) {
    for (const auto& entry : allowlist) {
      if (!protocol::trim_unicode_whitespace(entry).empty()) all_blank = false;
      // Entries that do not parse are skipped and so allow nothing. They still clear all_blank, so
      // a list of nothing but broken entries is reported as a miss and not as unconfigured.
      if (auto rule = parse_allowlist_entry(entry)) rules.push_back(std::move(*rule));
    }
  }

  for (const auto& ep : addrs) {
    const IpAddress& addr = ep.address();
    const std::string ip_text = addr.to_string();
    if (is_forbidden_tunnel_ip(addr)) {
      return refuse(TunnelErrorCode::PolicyDenied,
                    fmt::format("安全拦截：禁止通过端口转发访问高危或云元数据地址 '{}'", ip_text));
    }
    // Applies to loopback addresses alone; the same port number on another machine is not a
    // management port.
    if (is_loopback_ip(addr) && std::find(management_ports.begin(), management_ports.end(),
                                          ep.port()) != management_ports.end()) {
      return refuse(TunnelErrorCode::PolicyDenied,
                    "安全拦截：禁止通过端口转发访问 Tarnwick 本机管理端口");
    }
    switch (scope) {
      case TunnelTargetScope::LoopbackOnly:
        if (!is_loopback_ip(addr)) {
          return refuse(TunnelErrorCode::LoopbackOnlyRestricted,
                        "目标地址非本机回环地址；当前被控端仅允许访问本机服务 (127.0.0.1 / "
                        "::1)。如需穿透局域网其他设备，请在被控端「设置 → 无人值守与 Quillton "
                        "协同」开启「允许作为局域网跳板机」（或无头端加 --tunnel-scope lan "
                        "--allow-lan-bastion）。");
        }
        break;
      case TunnelTargetScope::LanSubnet:
        if (!is_lan_subnet_ip(addr)) {
          return refuse(TunnelErrorCode::PolicyDenied,
                        fmt::format("安全拦截：当前仅允许本机回环与局域网私网转发，目标 "
                                    "'{}:{}' 解析到公网/未授权地址 '{}'",
                                    target_host, target_port, ip_text));
        }
        break;
      case TunnelTargetScope::AllowlistOnly: {
        if (all_blank) {
          return refuse(TunnelErrorCode::PolicyDenied,
                        "当前被控端处于企业精细白名单模式，但尚未配置任何放行规则；请在被控端设置"
                        "中添加 host:port 规则。");
        }
        // One matching rule is enough, and the order of the entries plays no part.
        const bool hit = std::any_of(rules.begin(), rules.end(), [&](const AllowlistRule& r) {
          return rule_matches(r, addr, ep.port(), target_host);
        });
        if (!hit) {
          return refuse(TunnelErrorCode::PolicyDenied,
                        fmt::format("安全拦截：目标 '{}:{}'（解析地址 '{}'）未命中被控端白名单规则",
                                    target_host, target_port, ip_text));
        }
        break;
      }
    }
  }
  // Returns the checked canonical endpoints, so a caller connecting to these needs no second name
  // lookup that could give other addresses.
  return addrs;
}

}  // namespace tarnwick::services::port_forward
