/*
 * Pins down the port-forward rules mostly through tables of inputs and expected verdicts, with the
 * row's text or index streamed so that a failure can be traced. The tests climb from single
 * addresses and host names, through allow-list text and local bind rules, to the verdict on a
 * resolved target, which combines them. Many refusal texts are compared word for word, so
 * rewording a message means editing its row. The last test feeds byte strings to the fuzz body,
 * where a separately written deny list is the judge. No name is looked up and no connection is
 * opened.
 */
#include "services/port_forward.hpp"

#include <gtest/gtest.h>

#include "services/port_forward_fuzz.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::services::port_forward {
namespace {

using protocol::TunnelErrorCode;
using protocol::TunnelTargetScope;

// make_address throws on text that is no address, so a typo in a table fails the test instead of
// testing a default address.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
TcpEndpoint ep(const char* text, std::uint16_t port) { return {ip(text), port}; }

TEST(PortForwardPolicy, AddressClasses) {
  struct Case {
    const char* addr;
    bool forbidden;
    bool lan;
  };
  const Case cases[] = {
      {"0.1.2.3", true, false},
      {"255.255.255.255", true, false},
      {"239.255.255.250", true, false},
      {"240.0.0.1", false, false},
      {"169.254.169.254", true, false},
      {"::ffff:169.254.169.254", true, false},
      {"100.100.100.200", true, false},
      {"168.63.129.16", true, false},
      {"192.0.0.192", true, false},
      {"100.64.0.1", false, true},
      {"127.0.0.1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"10.1.2.3", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.32.0.1", false, false},
      {"192.168.7.7", false, true},
      {"8.8.8.8", false, false},
      {"::", true, false},
      {"::1", false, true},
      {"::1.2.3.4", true, false},
      {"64:ff9b::808:808", true, false},
      {"ff02::1", true, false},
      {"fe80::1", true, false},
      {"febf::1", true, false},
      {"fec0::1", false, false},
      {"fd00:ec2::254", true, false},
      {"fd00:ec2::253", false, true},
      {"fc00::1", false, true},
      {"2001:db8::1", false, false},
  };
  for (const auto& c : cases) {
    // The address goes in without canonicalising, so the mapped rows prove that both predicates
    // reduce it themselves.
    EXPECT_EQ(is_forbidden_tunnel_ip(ip(c.addr)), c.forbidden) << c.addr;
    EXPECT_EQ(is_lan_subnet_ip(ip(c.addr)), c.lan) << c.addr;
  }
  EXPECT_EQ(canonicalize_ip(ip("::ffff:10.0.0.1")), ip("10.0.0.1"));
  EXPECT_EQ(canonicalize_ip(ip("::1")), ip("::1"));
}

TEST(PortForwardPolicy, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},    {" LocalHost ", true},
      {"127.0.0.1", true},    {"127.9.8.7", true},
      {"[::1]", true},        {"[[::1]]", true},
      {"::1", true},          {"::ffff:127.0.0.1", false},
      {"0.0.0.0", false},     {"192.168.1.2", false},
      {"localhost.", false},  {"", false},
      {"example.com", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(PortForwardPolicy, AllowlistEntries) {
  // An IPv6 network may stand without brackets, as the slash ends the address: "fd12::/16:*"
  // splits at its last colon into fd12::/16 and any port. A plus sign before the port and blanks
  // around either half are tolerated.
  for (const char* good : {"[::1]:22", "fd12::/16:*", "192.168.1.0/24:22", "db.internal.:5432",
                           "127.0.0.1:*", "host:+80", " 10.0.0.0/8 : * "}) {
    EXPECT_TRUE(validate_allowlist_entry(good)) << good;
  }
  // Quoted entries appear trimmed, so "host: " is reported as 'host:'. Prefixes fail in three
  // ways: /0 has its own refusal, /33 is a number out of range for IPv4, and /256 gets the same
  // "invalid" text as /x.
  const std::pair<const char*, const char*> bad[] = {
      {"  ", "白名单规则不能为空，格式应为 host:port、CIDR:port 或 [ipv6]:port"},
      {"[::1]22", "IPv6 白名单规则 '[::1]22' 缺少闭合括号或端口（示例：[::1]:22）"},
      {"hostonly",
       "白名单规则 'hostonly' 缺少端口分隔符 ':'（示例：192.168.1.0/24:22 或 127.0.0.1:*）"},
      {"::1:22", "IPv6 地址 '::1' 必须使用方括号包裹（示例：[::1]:22 或 [fd12::1]:*）"},
      {"host: ", "白名单规则 'host:' 的主机或端口不能为空"},
      {"host:0", "白名单规则 'host:0' 端口不能为 0（需为 1-65535 或 '*'）"},
      {"host:65536", "白名单规则 'host:65536' 端口 '65536' 无效（需为 1-65535 或 '*'）"},
      {"a*b:22", "白名单规则 'a*b:22' 的主机名 'a*b' 无效"},
      {"a..b:22", "白名单规则 'a..b:22' 的主机名 'a..b' 无效"},
      {"10.0.0.0/0:22", "安全拦截：白名单规则 '10.0.0.0/0:22' 不允许使用 /0 通配网段"},
      {"10.0.0.0/33:22", "白名单规则 '10.0.0.0/33:22' 的 IPv4 CIDR 前缀 '/33' 超出范围（1-32）"},
      {"fd12::/129:22", "白名单规则 'fd12::/129:22' 的 IPv6 CIDR 前缀 '/129' 超出范围（1-128）"},
      {"10.0.0.0/x:22", "白名单规则 '10.0.0.0/x:22' 的 CIDR 前缀 '/x' 无效"},
      {"10.0.0.0/256:22", "白名单规则 '10.0.0.0/256:22' 的 CIDR 前缀 '/256' 无效"},
      {"nothing/8:22", "白名单规则 'nothing/8:22' 的 CIDR 网络地址 'nothing' 无效"},
  };
  for (const auto& [entry, message] : bad) {
    const auto r = validate_allowlist_entry(entry);
    ASSERT_FALSE(r) << entry;
    EXPECT_EQ(r.error(), message) << entry;
  }
  const auto net = parse_allowlist_entry("192.168.1.77/24:22");
  ASSERT_TRUE(net);
  // The host bits of .77 are cleared under /24, so entries written with different hosts of one
  // network parse to equal rules.
  EXPECT_EQ(std::get<IpNetwork>(net->target), (IpNetwork{ip("192.168.1.0"), 24}));
  const auto v6 = parse_allowlist_entry("[fd12:3456::9]/20:*");
  EXPECT_FALSE(v6);  // brackets wrap an address, never a network
  const auto mapped = parse_allowlist_entry("[::ffff:10.0.0.1]:22");
  ASSERT_TRUE(mapped);
  // Resolved addresses are judged in IPv4 form, so a rule kept in mapped form could never equal
  // one.
  EXPECT_EQ(std::get<IpAddress>(mapped->target), ip("10.0.0.1"));
  const auto upper = parse_allowlist_entry("DB.Internal.:5432");
  ASSERT_TRUE(upper);
  // Lower case and no final dot is the stored form; the "SVC.:22" row in ResolvedAddresses relies
  // on it to match the host "svc".
  EXPECT_EQ(std::get<std::string>(upper->target), "db.internal");
}

// Host names past ASCII: every character is checked, and bytes that are no UTF-8 make no name.
TEST(PortForwardPolicy, NonAsciiHostNamesAreCheckedCharacterByCharacter) {
  // These cover valid characters of two, three and four bytes.
  for (const char* good : {"bücher.example:443", "\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95:80",
                           "\xf0\x9f\x98\x80.example:22"}) {
    EXPECT_TRUE(validate_allowlist_entry(good)) << good;
  }
  // A decoder that skipped as many bytes as the lead byte announces would swallow the '*' after
  // \xc3 and miss the wildcard. Some literals are split before "b" because b is a hex digit and
  // would otherwise be read as part of the escape.
  const std::pair<std::string, std::string> bad[] = {
      {"\xc3*:22", "a cut two-byte sequence hiding a wildcard"},
      {"ok\xc2\n.corp:22", "a cut sequence hiding a line break"},
      {"ok\xe2\x80\n.corp:22", "a cut three-byte sequence hiding a line break"},
      {"\xf0\x9f\x98?.x:22", "a cut four-byte sequence hiding a question mark"},
      {"a\xe3\x80\x80" "b:22", "U+3000 ideographic space"},
      {"a\xc2\xa0" "b:22", "U+00A0 no-break space"},
      {"a\x80" "b:22", "a stray continuation byte"},
      {"a\xc0\xaf" "b:22", "an overlong slash"},
      {"a\xed\xa0\x80" "b:22", "a surrogate"},
      {"a\xf5\x80\x80\x80" "b:22", "beyond U+10FFFF"},
      {"ab\xe4\xbe:22", "a sequence cut by the port separator"},
  };
  for (const auto& [entry, why] : bad) {
    EXPECT_FALSE(validate_allowlist_entry(entry)) << why;
  }
  // Under the allow-list scope such a rule never admits anything, not even its own bytes.
  const std::vector<TcpEndpoint> resolved{ep("10.1.2.3", 22)};
  // The address is an ordinary private one and no management ports are given, so the refusal has
  // to come from the allow-list step.
  EXPECT_FALSE(validate_resolved_tunnel_addrs(protocol::TunnelTargetScope::AllowlistOnly,
                                              {"\xc3*:22"}, "\xc3*", 22, resolved, {}));
}

TEST(PortForwardPolicy, LocalForwardRules) {
  // One rule object is changed step by step, so each check inherits the fields set before it;
  // reordering the steps changes what they test.
  protocol::PortForwardRule rule;
  rule.bind_host = "127.0.0.1";
  rule.target_host = "example.org";
  rule.target_port = 80;
  EXPECT_TRUE(validate_port_forward_rule(rule));

  // Even a mapped loopback address needs consent, since the bind host is taken literally.
  rule.bind_host = "::ffff:127.0.0.1";
  auto r = validate_port_forward_rule(rule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "security redline: non-loopback bind host '::ffff:127.0.0.1' rejected without "
            "explicit allow_lan_exposure=true");
  rule.allow_lan_exposure = true;
  EXPECT_TRUE(validate_port_forward_rule(rule));
  rule.bind_host = "  ";
  EXPECT_FALSE(validate_port_forward_rule(rule));  // blank never binds, consent or not

  // A valid bind host is put back so that port 0 is the only thing left to refuse; the LAN consent
  // given above is still on.
  rule.bind_host = "localhost";
  rule.target_port = 0;
  r = validate_port_forward_rule(rule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid port-forward specification: invalid target 'example.org:0'");
}

TEST(PortForwardPolicy, ResolvedAddresses) {
  using S = TunnelTargetScope;
  using C = TunnelErrorCode;
  const std::vector<std::uint16_t> mgmt{28418};
  struct Case {
    S scope;
    std::vector<std::string> allowlist;
    std::vector<TcpEndpoint> resolved;
    // nullopt means the call must succeed.
    std::optional<C> refusal;
    // Empty means that only the refusal code is compared.
    std::string message;
  };
  const std::vector<Case> cases{
      {S::LoopbackOnly, {}, {}, C::HostUnreachable, "目标主机 'svc' 未解析到任何可用地址"},
      {S::LoopbackOnly, {}, {ep("127.0.0.1", 22)}, std::nullopt, ""},
      {S::LoopbackOnly, {}, {ep("::ffff:127.0.0.1", 22)}, std::nullopt, ""},
      {S::LoopbackOnly, {}, {ep("10.0.0.5", 22)}, C::LoopbackOnlyRestricted, ""},
      {S::LanSubnet,
       {},
       {ep("10.0.0.5", 22), ep("8.8.8.8", 22)},
       C::PolicyDenied,
       "安全拦截：当前仅允许本机回环与局域网私网转发，目标 'svc:22' 解析到公网/未授权地址 "
       "'8.8.8.8'"},
      {S::LanSubnet,
       {},
       {ep("::ffff:169.254.169.254", 22)},
       C::PolicyDenied,
       "安全拦截：禁止通过端口转发访问高危或云元数据地址 '169.254.169.254'"},
      {S::AllowlistOnly,
       {"10.0.0.0/8:*"},
       {ep("10.0.0.5", 22), ep("8.8.8.8", 22)},
       C::PolicyDenied,
       "安全拦截：目标 'svc:22'（解析地址 '8.8.8.8'）未命中被控端白名单规则"},
      {S::AllowlistOnly, {"localhost:22"}, {ep("127.0.0.1", 22)}, std::nullopt, ""},
      {S::AllowlistOnly, {"localhost:22"}, {ep("127.0.0.1", 23)}, C::PolicyDenied, ""},
      {S::AllowlistOnly, {"junk", "SVC.:22"}, {ep("203.0.113.9", 22)}, std::nullopt, ""},
      {S::AllowlistOnly, {"[2001:db8::1]:*"}, {ep("2001:db8::1", 9)}, std::nullopt, ""},
      {S::AllowlistOnly, {"2001:db8::/32:*"}, {ep("2001:db9::1", 9)}, C::PolicyDenied, ""},
      {S::AllowlistOnly,
       {" ", ""},
       {ep("127.0.0.1", 22)},
       C::PolicyDenied,
       "当前被控端处于企业精细白名单模式，但尚未配置任何放行规则；请在被控端设置中添加 host:port "
       "规则。"},
      // Management ports on loopback are refused before any scope is considered.
      {S::AllowlistOnly,
       {"127.0.0.1:*"},
       {ep("127.0.0.1", 28418)},
       C::PolicyDenied,
       "安全拦截：禁止通过端口转发访问 Tarnwick 本机管理端口"},
      {S::LanSubnet, {}, {ep("::1", 28418)}, C::PolicyDenied, ""},
      {S::LanSubnet, {}, {ep("10.0.0.1", 28418)}, std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto r =
        validate_resolved_tunnel_addrs(c.scope, c.allowlist, "svc", 22, c.resolved, mgmt);
    if (!c.refusal) {
      EXPECT_TRUE(r) << "case " << i << ": " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error().code, *c.refusal) << "case " << i;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << "case " << i;
    }
  }

  // Canonicalised, duplicates dropped, first occurrence and resolution order kept.
  const auto r = validate_resolved_tunnel_addrs(
      S::LanSubnet, {}, "svc", 22,
      {ep("::ffff:10.0.0.2", 22), ep("10.0.0.1", 22), ep("10.0.0.2", 22)}, mgmt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<TcpEndpoint>{ep("10.0.0.2", 22), ep("10.0.0.1", 22)}));
}

// The property fuzz target's short seeded run: targets of every scope, denied and mapped
// addresses, management ports and allow-list entries, mutated.
TEST(PortForwardPolicy, FuzzedTargetsNeverPassToADeniedAddress) {
  using Input = test_support::FuzzInput;
  // Writes the layout that the fuzz body reads. Keep fewer than eight addresses, because the body
  // takes the count modulo 8 and eight would be read as none.
  auto seed = [](std::uint8_t scope, std::vector<Input> addrs, std::string texts) {
    Input in{scope, static_cast<std::uint8_t>(addrs.size())};
    for (const auto& a : addrs) in.insert(in.end(), a.begin(), a.end());
    in.insert(in.end(), {0, 22, 1, 0x6F, 0x12});  // target port 22, management port 28434
    in.insert(in.end(), texts.begin(), texts.end());
    return in;
  };
  // The first byte is the form, and the length must fit it: seven bytes for forms 0 and 2,
  // nineteen for form 1. A wrong length shifts every later field.
  const Input lo{0, 127, 0, 0, 1, 0, 22};
  const Input mgmt{0, 127, 0, 0, 1, 0x6F, 0x12};
  // Only the four IPv4 bytes are given, as the body fills in the mapped prefix itself.
  const Input metadata{2, 169, 254, 169, 254, 0, 80};  // IPv4-mapped IPv6
  const Input lan{0, 10, 1, 2, 3, 0, 22};
  const Input v6{1, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22};
  const Input nat64{1, 0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 0, 22};
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that separate the texts; a plain literal converted to
  // std::string would end at the first one.
  const std::vector<Input> seeds{
      seed(0, {lo}, "localhost"),
      seed(0, {mgmt, lo}, " [::1] "),
      seed(1, {lan, metadata}, "svc"),
      seed(1, {v6, nat64, lan}, "svc"),
      seed(2, {lan, lo}, "svc\0"s + "10.0.0.0/8:*\0"s + "localhost:22\0"s + "SVC.:22"),
      seed(2, {metadata}, "svc\0"s + "0.0.0.0/0:*\0"s + "::/0:*"),
  };
  // A broken property calls std::abort in the body, so it ends the test process rather than
  // recording a failed expectation.
  test_support::run_byte_fuzz("services/port_forward_fuzz", &fuzz::port_forward_targets, seeds,
                              30000, 77, 3000);
}

}  // namespace
}  // namespace tarnwick::services::port_forward
