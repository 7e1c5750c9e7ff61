#include "protocol/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::protocol::url {
namespace {

using namespace std::string_view_literals;

enum Expect { kOk, kNoBase, kPort, kIpv6, kIpv4, kDomainChar, kEmptyHost };

UrlError error_of(Expect e) {
  switch (e) {
    case kNoBase:
      return UrlError::RelativeUrlWithoutBase;
    case kPort:
      return UrlError::InvalidPort;
    case kIpv6:
      return UrlError::InvalidIpv6Address;
    case kIpv4:
      return UrlError::InvalidIpv4Address;
    case kDomainChar:
      return UrlError::InvalidDomainCharacter;
    default:
      return UrlError::EmptyHost;
  }
}

struct Row {
  std::string_view input;
  Expect expect;
  // What a WHATWG implementation reports: protocol without ':', hostname, port (-1: none or the
  // scheme's default), pathname, search without '?'.
  std::string_view scheme = {};
  std::string_view host = {};
  int port = -1;
  std::string_view path = {};
  std::string_view query = {};
};

// Expected values recorded from a browser-grade WHATWG URL implementation. Which of the failure
// descriptions applies is ours: that implementation reports only that parsing failed.
constexpr Row kRows[] = {
    {"tarnwick://connect/123-456-789"sv, kOk, "tarnwick", "connect", -1, "/123-456-789", ""},
    {"tarnwick://connect/123-456-789?mode=View-Only"sv, kOk, "tarnwick", "connect", -1,
     "/123-456-789", "mode=View-Only"},
    {"tarnwick://connect//123456789/"sv, kOk, "tarnwick", "connect", -1, "//123456789/", ""},
    {"tarnwick://connect/123/456"sv, kOk, "tarnwick", "connect", -1, "/123/456", ""},
    {"tarnwick://connect/123%20456%20789"sv, kOk, "tarnwick", "connect", -1, "/123%20456%20789",
     ""},
    {"tarnwick://connect/123456789?target=a+b&target=%20"sv, kOk, "tarnwick", "connect", -1,
     "/123456789", "target=a+b&target=%20"},
    {"TARNWICK://connect/123456789"sv, kOk, "tarnwick", "connect", -1, "/123456789", ""},
    {"tarnwick://CONNECT/123456789"sv, kOk, "tarnwick", "CONNECT", -1, "/123456789", ""},
    {"tarnwick:connect/123456789"sv, kOk, "tarnwick", "", -1, "connect/123456789", ""},
    {"tarnwick://direct"sv, kOk, "tarnwick", "direct", -1, "", ""},
    {"tarnwick://direct/"sv, kOk, "tarnwick", "direct", -1, "/", ""},
    {"tarnwick://direct/[::1]:9000"sv, kOk, "tarnwick", "direct", -1, "/[::1]:9000", ""},
    {"tarnwick://direct/fe80::1"sv, kOk, "tarnwick", "direct", -1, "/fe80::1", ""},
    {"grellin://node/import?signal=h&pk=k"sv, kOk, "grellin", "node", -1, "/import",
     "signal=h&pk=k"},
    {"grellin://server/import/"sv, kOk, "grellin", "server", -1, "/import/", ""},
    {"ssh://example.com"sv, kOk, "ssh", "example.com", -1, "", ""},
    {"tarnwick://direct/example.com?fp=ab12#frag"sv, kOk, "tarnwick", "direct", -1, "/example.com",
     "fp=ab12"},
    {"\x09 tarnwick://connect/1\x0a"
     "23456789 \x00"sv,
     kOk, "tarnwick", "connect", -1, "/123456789", ""},
    {"tarnwick://con\x09nect/x"sv, kOk, "tarnwick", "connect", -1, "/x", ""},
    {"tarnwick://conn\x0d"
     "ect/1?a=\x0a"
     "b"sv,
     kOk, "tarnwick", "connect", -1, "/1", "a=b"},
    {" \x1f tarnwick://connect/1 \x01"sv, kOk, "tarnwick", "connect", -1, "/1", ""},
    {"tarnwick://connect/a b"sv, kOk, "tarnwick", "connect", -1, "/a%20b", ""},
    {"tarnwick://con nect/x"sv, kDomainChar},
    {"\xc2\xa0tarnwick://connect/1"sv, kNoBase},
    {"tarnwick://a^b/"sv, kDomainChar},
    {"tarnwick://a|b/"sv, kDomainChar},
    {"tarnwick://a<b/"sv, kDomainChar},
    {"tarnwick://a>b/"sv, kDomainChar},
    {"tarnwick://a\\b/"sv, kDomainChar},
    {"tarnwick://a[b/"sv, kDomainChar},
    {"tarnwick://a]b/"sv, kDomainChar},
    {"tarnwick://a\x00"
     "b/"sv,
     kDomainChar},
    {"tarnwick://a%b/"sv, kOk, "tarnwick", "a%b", -1, "/", ""},
    {"tarnwick://\xc3\xa9/"sv, kOk, "tarnwick", "%C3%A9", -1, "/", ""},
    {"tarnwick://a\x01"
     "b/"sv,
     kOk, "tarnwick", "a%01b", -1, "/", ""},
    {"tarnwick://a\x7f"
     "b/"sv,
     kOk, "tarnwick", "a%7Fb", -1, "/", ""},
    {"tarnwick://Connect/1"sv, kOk, "tarnwick", "Connect", -1, "/1", ""},
    {"tarnwick://user:pass@connect/123456789"sv, kOk, "tarnwick", "connect", -1, "/123456789", ""},
    {"tarnwick://a@b@connect/1"sv, kOk, "tarnwick", "connect", -1, "/1", ""},
    {"tarnwick://@connect/1"sv, kOk, "tarnwick", "connect", -1, "/1", ""},
    {"tarnwick://u@/x"sv, kEmptyHost},
    {"tarnwick://u@"sv, kEmptyHost},
    {"tarnwick://:80/x"sv, kEmptyHost},
    {"tarnwick:///x"sv, kOk, "tarnwick", "", -1, "/x", ""},
    {"tarnwick://"sv, kOk, "tarnwick", "", -1, "", ""},
    {"tarnwick:"sv, kOk, "tarnwick", "", -1, "", ""},
    {"tarnwick://[::1]/x"sv, kOk, "tarnwick", "[::1]", -1, "/x", ""},
    {"tarnwick://[0:0:0:0:0:0:0:1]:80/"sv, kOk, "tarnwick", "[::1]", 80, "/", ""},
    {"tarnwick://[::ffff:1.2.3.4]/"sv, kOk, "tarnwick", "[::ffff:102:304]", -1, "/", ""},
    {"tarnwick://[1:2:3:4:5:6:7:8]/"sv, kOk, "tarnwick", "[1:2:3:4:5:6:7:8]", -1, "/", ""},
    {"tarnwick://[1::]/"sv, kOk, "tarnwick", "[1::]", -1, "/", ""},
    {"tarnwick://[1:0:0:2::3]/"sv, kOk, "tarnwick", "[1:0:0:2::3]", -1, "/", ""},
    {"tarnwick://[FE80::A]/"sv, kOk, "tarnwick", "[fe80::a]", -1, "/", ""},
    {"tarnwick://[::1/x"sv, kIpv6},
    {"tarnwick://[::1]x/"sv, kIpv6},
    {"tarnwick://[:::1]/"sv, kIpv6},
    {"tarnwick://[1:2:3:4:5:6:7:8:9]/"sv, kIpv6},
    {"tarnwick://[1.2.3.4]/"sv, kIpv6},
    {"tarnwick://[::1.2.3.256]/"sv, kIpv6},
    {"tarnwick://[::1.2.3]/"sv, kIpv6},
    {"tarnwick://[::01.2.3.4]/"sv, kIpv6},
    {"tarnwick://[]/"sv, kIpv6},
    {"tarnwick://[::1]:/x"sv, kOk, "tarnwick", "[::1]", -1, "/x", ""},
    {"tarnwick://[::1]:65536/"sv, kPort},
    {"tarnwick://[12345::]/"sv, kIpv6},
    {"tarnwick://[1:]/"sv, kIpv6},
    {"tarnwick://[::%31]/"sv, kIpv6},
    {"tarnwick://[a:b]:1/"sv, kIpv6},
    {"tarnwick://h:0/"sv, kOk, "tarnwick", "h", 0, "/", ""},
    {"tarnwick://h:65535/"sv, kOk, "tarnwick", "h", 65535, "/", ""},
    {"tarnwick://h:65536/"sv, kPort},
    {"tarnwick://h:00000000000000080/"sv, kOk, "tarnwick", "h", 80, "/", ""},
    {"tarnwick://h:99999999999999999999/"sv, kPort},
    {"tarnwick://h:8a/"sv, kPort},
    {"tarnwick://h:-1/"sv, kPort},
    {"tarnwick://h:+1/"sv, kPort},
    {"tarnwick://h:80?x"sv, kOk, "tarnwick", "h", 80, "", "x"},
    {"tarnwick://h:80#x"sv, kOk, "tarnwick", "h", 80, "", ""},
    {"tarnwick://h: 80/"sv, kPort},
    {"tarnwick://h:\x09"
     "80/"sv,
     kOk, "tarnwick", "h", 80, "/", ""},
    {"tarnwick://h::80/"sv, kPort},
    {"tarnwick://h/a/./b/../c"sv, kOk, "tarnwick", "h", -1, "/a/c", ""},
    {"tarnwick://h/a/%2e/b/%2E%2e/c"sv, kOk, "tarnwick", "h", -1, "/a/c", ""},
    // The standard keeps an empty segment after ".." at the end ("/"); the recording
    // implementation drops it when the path was already empty. The standard holds here.
    {"tarnwick://h/.."sv, kOk, "tarnwick", "h", -1, "/", ""},
    {"tarnwick://h/a/.."sv, kOk, "tarnwick", "h", -1, "/", ""},
    {"tarnwick://h/a/."sv, kOk, "tarnwick", "h", -1, "/a/", ""},
    {"tarnwick://h/./"sv, kOk, "tarnwick", "h", -1, "/", ""},
    {"tarnwick://h/.../"sv, kOk, "tarnwick", "h", -1, "/.../", ""},
    {"tarnwick://h/a/.%2E/b"sv, kOk, "tarnwick", "h", -1, "/b", ""},
    {"tarnwick://h/a\\b/../c"sv, kOk, "tarnwick", "h", -1, "/c", ""},
    {"tarnwick://h/a\"b<c>d`e{f}g^h|i%j'k"sv, kOk, "tarnwick", "h", -1,
     "/a%22b%3Cc%3Ed%60e%7Bf%7Dg^h|i%j'k", ""},
    {"tarnwick://h/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv, kOk, "tarnwick", "h", -1,
     "/%C3%A9%E2%82%AC%F0%9F%98%80", ""},
    {"tarnwick://h/a\x01\x7f"
     "b"sv,
     kOk, "tarnwick", "h", -1, "/a%01%7Fb", ""},
    {"tarnwick://h/?a b\"c<d>e'f`g{h}\xc3\xa9"sv, kOk, "tarnwick", "h", -1, "/",
     "a%20b%22c%3Cd%3Ee'f`g{h}%C3%A9"},
    {"tarnwick://h/?q#f g#h"sv, kOk, "tarnwick", "h", -1, "/", "q"},
    {"tarnwick://h#?x"sv, kOk, "tarnwick", "h", -1, "", ""},
    {"tarnwick://h?a#b?c"sv, kOk, "tarnwick", "h", -1, "", "a"},
    {"grellin:node/import"sv, kOk, "grellin", "", -1, "node/import", ""},
    {"grellin:a b ?x"sv, kOk, "grellin", "", -1, "a b ", "x"},
    {"grellin:\xc3\xa9\x01?q#f"sv, kOk, "grellin", "", -1, "%C3%A9%01", "q"},
    {"mailto:x@y"sv, kOk, "mailto", "", -1, "x@y", ""},
    {"tarnwick:/connect/1"sv, kOk, "tarnwick", "", -1, "/connect/1", ""},
    {"tarnwick:/.//x"sv, kOk, "tarnwick", "", -1, "//x", ""},
    {"tarnwick:/..//x"sv, kOk, "tarnwick", "", -1, "//x", ""},
    {"1tarnwick://x"sv, kNoBase},
    {"tar nwick://x"sv, kNoBase},
    {"tarn+wick-1.0://x"sv, kOk, "tarn+wick-1.0", "x", -1, "", ""},
    {"://x"sv, kNoBase},
    {""sv, kNoBase},
    {"tarnwick"sv, kNoBase},
    {"TarnWick://X/"sv, kOk, "tarnwick", "X", -1, "/", ""},
    {"http://"sv, kEmptyHost},
    {"http://:80"sv, kEmptyHost},
    {"http://h:80/"sv, kOk, "http", "h", -1, "/", ""},
    {"https://h:443/"sv, kOk, "https", "h", -1, "/", ""},
    {"https://h:80/"sv, kOk, "https", "h", 80, "/", ""},
    {"ws://h:80"sv, kOk, "ws", "h", -1, "/", ""},
    {"wss://h:443/x"sv, kOk, "wss", "h", -1, "/x", ""},
    {"ftp://h:21/"sv, kOk, "ftp", "h", -1, "/", ""},
    {"http://1.2.3.256/"sv, kIpv4},
    {"http://0x7f.1/"sv, kOk, "http", "127.0.0.1", -1, "/", ""},
    {"http://1.2.3.4.5/"sv, kIpv4},
    {"http://4294967296/"sv, kIpv4},
    {"http://4294967295/"sv, kOk, "http", "255.255.255.255", -1, "/", ""},
    {"http://09/"sv, kIpv4},
    {"http://0x/"sv, kOk, "http", "0.0.0.0", -1, "/", ""},
    {"http://a.1./"sv, kIpv4},
    {"http://a^b/"sv, kDomainChar},
    {"http://a%b/"sv, kDomainChar},
    {"http://a%41b/"sv, kOk, "http", "aab", -1, "/", ""},
    {"http://A.COM/"sv, kOk, "http", "a.com", -1, "/", ""},
    {"http:\\\\x\\y"sv, kOk, "http", "x", -1, "/y", ""},
    {"http:x"sv, kOk, "http", "x", -1, "/", ""},
    {"http:/x"sv, kOk, "http", "x", -1, "/", ""},
    {"HTTP://x?a'b"sv, kOk, "http", "x", -1, "/", "a%27b"},
    {"http://u:p@h:8080/p?q"sv, kOk, "http", "h", 8080, "/p", "q"},
    {"http://[::1]:8080/"sv, kOk, "http", "[::1]", 8080, "/", ""},
    {"http://ab%00c/"sv, kDomainChar},
    {"http://a b/"sv, kDomainChar},
    {"http://a\x7f"
     "b/"sv,
     kDomainChar},
    {"file:///C|/x/../.."sv, kOk, "file", "", -1, "/C:/", ""},
    {"file://localhost/x"sv, kOk, "file", "", -1, "/x", ""},
    {"file://C:/x"sv, kOk, "file", "", -1, "/C:/x", ""},
    {"file:x"sv, kOk, "file", "", -1, "/x", ""},
    {"file://host/x?q"sv, kOk, "file", "host", -1, "/x", "q"},
    {"file://ho st/"sv, kDomainChar},
    {"file://[::1]/x"sv, kOk, "file", "[::1]", -1, "/x", ""},
};

TEST(UrlParse, AgreesWithWhatwgTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.input));
    auto url = parse(row.input);
    if (row.expect != kOk) {
      ASSERT_FALSE(url.has_value()) << "parsed, path " << url->path;
      EXPECT_EQ(url.error(), error_of(row.expect));
      continue;
    }
    ASSERT_TRUE(url.has_value()) << message(url.error());
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->host.value_or(""), row.host);
    EXPECT_EQ(url->port ? int{*url->port} : -1, row.port);
    EXPECT_EQ(url->path, row.path);
    EXPECT_EQ(url->query.value_or(""), row.query);
  }
}

TEST(UrlParse, DistinguishesAbsentFromEmptyParts) {
  auto with_host = parse("tarnwick:///x?");
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->host, std::optional<std::string>(""));
  EXPECT_EQ(with_host->query, std::optional<std::string>(""));
  auto opaque = parse("grellin:node/import#f");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_FALSE(opaque->query.has_value());
  EXPECT_EQ(opaque->fragment, std::optional<std::string>("f"));
}

TEST(UrlParse, InvalidUtf8IsReadAsReplacementCharacter) {
  auto url = parse("tarnwick://h\xff/a\xc3?q=\xe2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, std::optional<std::string>("h%EF%BF%BD"));
  EXPECT_EQ(url->path, "/a%EF%BF%BD");
  EXPECT_EQ(url->query, std::optional<std::string>("q=%EF%BF%BD"));
}

TEST(UrlParse, HugeNumbersStayBounded) {
  EXPECT_EQ(parse("http://0x" + std::string(10000, 'f') + "/").error(),
            UrlError::InvalidIpv4Address);
  EXPECT_EQ(parse("tarnwick://h:" + std::string(10000, '9') + "/").error(), UrlError::InvalidPort);
  auto deep = parse("tarnwick://h/" + std::string(30000, '.') + std::string(20000, '/'));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path.size(), 1u + 30000u + 20000u);
}

TEST(UrlParse, MessagesAreTheFixedTexts) {
  EXPECT_EQ(message(UrlError::RelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(message(UrlError::InvalidPort), "invalid port number");
  EXPECT_EQ(message(UrlError::InvalidIpv6Address), "invalid IPv6 address");
  EXPECT_EQ(message(UrlError::InvalidIpv4Address), "invalid IPv4 address");
  EXPECT_EQ(message(UrlError::InvalidDomainCharacter), "invalid domain character");
  EXPECT_EQ(message(UrlError::EmptyHost), "empty host");
  EXPECT_EQ(message(UrlError::Overflow), "URLs more than 4 GB are not supported");
}

// Expected pairs recorded from a WHATWG URLSearchParams implementation.
TEST(FormUrlencoded, AgreesWithWhatwgTable) {
  struct FormRow {
    std::string_view input;
    FormPairs pairs;
  };
  const FormRow rows[] = {
      {"a=b&&c", {{"a", "b"}, {"c", ""}}},
      {"=x&y=", {{"", "x"}, {"y", ""}}},
      {"a", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"+%20%2B=1", {{"  +", "1"}}},
      {"%zz%4=%", {{"%zz%4", "%"}}},
      {"x=%FF%C3", {{"x", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"x=%C3%A9%e2%82%ac", {{"x", "\xc3\xa9\xe2\x82\xac"}}},
      {"a%3Db=1", {{"a=b", "1"}}},
      {"&&", {}},
      {"\xc3\xa9=\xc3\xbc", {{"\xc3\xa9", "\xc3\xbc"}}},
      {"x=%ED%A0%80", {{"x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"x=%F0%9F%98", {{"x", "\xef\xbf\xbd"}}},
      {"Mode=View&mode=file", {{"Mode", "View"}, {"mode", "file"}}},
      {"label=%20My%20Hub%20", {{"label", " My Hub "}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    EXPECT_EQ(parse_form_urlencoded(row.input), row.pairs);
  }
}

// Relative references against a base, and credentials; expected values recorded from a
// browser-grade WHATWG URL implementation (href; "" where it refuses the input).
TEST(Url, ResolvesAgainstBaseLikeWhatwg) {
  const Url base = parse("https://feed.example.com/tarnwick/dir/latest.json?x=1#f").value();
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/files/pkg.zip", "https://feed.example.com/files/pkg.zip"},
      {"pkg.zip", "https://feed.example.com/tarnwick/dir/pkg.zip"},
      {"../up/pkg.zip", "https://feed.example.com/tarnwick/up/pkg.zip"},
      {"?q=2", "https://feed.example.com/tarnwick/dir/latest.json?q=2"},
      {"#frag", "https://feed.example.com/tarnwick/dir/latest.json?x=1#frag"},
      {"//other.example.net/p", "https://other.example.net/p"},
      {"https://a.b/c", "https://a.b/c"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"\\\\back\\slash", "https://back/slash"},
      {"./a/./b/../c", "https://feed.example.com/tarnwick/dir/a/c"},
      {"", "https://feed.example.com/tarnwick/dir/latest.json?x=1"},
      {"  /trim  ", "https://feed.example.com/trim"},
      {"https:pkg.zip", "https://feed.example.com/tarnwick/dir/pkg.zip"},
      {"http:pkg.zip", "http://pkg.zip/"},
      {"tarnwick:opaque", "tarnwick:opaque"},
      {"/%2e%2e/x", "https://feed.example.com/x"},
      {"..", "https://feed.example.com/tarnwick/"},
      {"/a b?c d#e f", "https://feed.example.com/a%20b?c%20d#e%20f"},
      {"https://[::1", ""},
  };
  for (const auto& [input, href] : rows) {
    SCOPED_TRACE(std::string(input));
    auto url = parse(input, base);
    ASSERT_EQ(url.has_value(), !href.empty());
    if (url) {
      EXPECT_EQ(serialize(*url), href);
    }
  }
  // Without a hierarchical base a relative reference has nothing to resolve against.
  const Url opaque = parse("tarnwick:abc").value();
  EXPECT_EQ(parse("x", opaque).error(), UrlError::RelativeUrlWithoutBase);
  EXPECT_EQ(serialize(parse("#y", opaque).value()), "tarnwick:abc#y");
  EXPECT_EQ(parse("/x").error(), UrlError::RelativeUrlWithoutBase);
}

TEST(Url, KeepsCredentialsAndSerialisesLikeWhatwg) {
  struct CredRow {
    std::string_view input, href, username, password;
  };
  const CredRow rows[] = {
      {"https://user:pa ss@h.com/", "https://user:pa%20ss@h.com/", "user", "pa%20ss"},
      {"https://user@h.com/", "https://user@h.com/", "user", ""},
      {"https://:pw@h.com/", "https://:pw@h.com/", "", "pw"},
      {"https://a@b@h.com/", "https://a%40b@h.com/", "a%40b", ""},
      {"https://u:p:q@h.com:443/", "https://u:p%3Aq@h.com/", "u", "p%3Aq"},
      {"http://%41:%3A@127.0.0.1:8080/", "http://%41:%3A@127.0.0.1:8080/", "%41", "%3A"},
      {"https://@h.com/", "https://h.com/", "", ""},
      {"https://h.com:8443/a?b#c", "https://h.com:8443/a?b#c", "", ""},
      {"tarnwick://connect/1", "tarnwick://connect/1", "", ""},
      {"file:///tmp/x", "file:///tmp/x", "", ""},
      {"https://[::1]:443/", "https://[::1]/", "", ""},
      {"HTTPS://H.COM", "https://h.com/", "", ""},
      {"https://u\xc3\xa9@h.com/", "https://u%C3%A9@h.com/", "u%C3%A9", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    auto url = parse(row.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(serialize(*url), row.href);
    EXPECT_EQ(url->username, row.username);
    EXPECT_EQ(url->password, row.password);
    EXPECT_EQ(has_credentials(*url), !row.username.empty() || !row.password.empty());
  }
}

}  // namespace
}  // namespace tarnwick::protocol::url
