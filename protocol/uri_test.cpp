/*
 * Pins down the link grammar, the classification of connect-field input, host:port splitting,
 * label extraction and the JSON form. The small builders at the top make expected values, and most
 * tests walk a table whose entries hold either the expected value or the full error message. The
 * writer is checked twice, against exact text and by parsing its output again. The last test feeds
 * seeded random text through the same parsers and checks properties that hold for any input
 * instead of fixed results.
 */
#include "protocol/uri.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::protocol {
namespace {

using Link = TarnwickUri;
using std::nullopt;

// The result is unwrapped without a check, so the digits must form a valid nine-digit id.
DeviceId id(std::string_view digits) { return DeviceId::parse(digits).value(); }

// The default arguments equal what the parser yields for absent parameters, so a table entry names
// only what its link sets.
Link connect(std::string_view dev, SessionMode mode = SessionMode::Control,
             std::optional<std::string> target = nullopt,
             std::optional<std::string> shell = nullopt) {
  return Link{Link::Connect{id(dev), mode, std::move(target), std::move(shell)}};
}
// The port has no default here, so an entry that expects 28418 shows that the parser filled it in.
Link direct(std::string host, std::uint16_t port, std::optional<std::string> fp = nullopt,
            SessionMode mode = SessionMode::Control, std::optional<std::string> target = nullopt,
            std::optional<std::string> shell = nullopt) {
  return Link{Link::Direct{std::move(host), port, std::move(fp), mode, std::move(target),
                           std::move(shell)}};
}
Link import(std::string host, std::string key, std::optional<std::string> relay = nullopt,
            std::optional<std::string> wss = nullopt, std::optional<std::string> ak = nullopt) {
  return Link{Link::ServerImport{std::move(host), std::move(key), std::move(relay), std::move(wss),
                                 std::move(ak)}};
}

// Messages are compared in full, so rewording the prefix in the parser means changing it here too.
std::string uri_error(std::string_view reason) {
  return "invalid tarnwick:// URI: " + std::string(reason);
}
// A bad id keeps this prefix even when it was found inside a link; it is not wrapped in the URI
// prefix.
std::string id_error(std::string_view text) {
  return "invalid 9-digit device id: " + std::string(text);
}

// Either the parsed link or the displayed error.
struct LinkCase {
  std::string_view input;
  // The alternative held decides the check: a Link demands success and equality, a string demands
  // failure with exactly this message.
  std::variant<Link, std::string> expected;
};

// Covers each action, the two schemes, blank and repeated parameters, and the errors passed up
// from the generic URL parser.
TEST(TarnwickUriParse, Grammar) {
  const LinkCase cases[] = {
      {"tarnwick://connect/123-456-789", connect("123456789")},
      {"  tarnwick://connect/123456789\xe3\x80\x80", connect("123456789")},
      {"tarnwick://connect/123-456-789?mode=View-Only", connect("123456789", SessionMode::View)},
      {"tarnwick://connect/123-456-789?MODE=pty", connect("123456789", SessionMode::Terminal)},
      {"tarnwick://connect/123-456-789?mode=bogus", connect("123456789")},
      {"tarnwick://connect/123456789?mode=%20Tunnel%20",
       connect("123456789", SessionMode::Forward)},
      {"tarnwick://connect/123456789?mode=view&mode=file", connect("123456789", SessionMode::View)},
      {"tarnwick://connect//123456789/", connect("123456789")},
      {"tarnwick://connect/123/456", id_error("123/456")},
      {"tarnwick://connect/123%20456%20789", id_error("123%20456%20789")},
      {"tarnwick://connect/12345678", id_error("12345678")},
      {"tarnwick://connect/123456789?target=a+b",
       connect("123456789", SessionMode::Control, "a b")},
      {"tarnwick://connect/123456789?target=a%20b&Target=c",
       connect("123456789", SessionMode::Control, "a b")},
      {"tarnwick://connect/123456789?target=", connect("123456789")},
      {"tarnwick://connect/123456789?target=%20", connect("123456789", SessionMode::Control, " ")},
      {"tarnwick://connect/123456789?shell=/bin/zsh%20-l&x&=&&target=%E2%82%AC#frag",
       connect("123456789", SessionMode::Control, "\xe2\x82\xac", "/bin/zsh -l")},
      {"TARNWICK://connect/123456789", connect("123456789")},
      {"tarnwick://CONNECT/123456789", uri_error("unsupported action 'CONNECT'")},
      {"tarnwick:connect/123456789", uri_error("unsupported action ''")},
      {"tarnwick://user:pw@connect/123456789", connect("123456789")},
      {"tar\tnwick://con\nnect/123\r456789", connect("123456789")},
      {"tarnwick://direct", uri_error("missing direct host:port")},
      {"tarnwick://direct/", uri_error("missing direct host:port")},
      {"tarnwick://direct//", uri_error("missing direct host:port")},
      {"tarnwick://direct/example.com", direct("example.com", 28418)},
      {"tarnwick://direct/[::1]:9000", direct("::1", 9000)},
      {"tarnwick://direct/fe80::1", direct("fe80::1", 28418)},
      {"tarnwick://direct/h:+80?fp=AB12&mode=file&shell=sh",
       direct("h", 80, "AB12", SessionMode::File, nullopt, "sh")},
      {"tarnwick://direct/h:65536", uri_error("invalid port: 65536")},
      {"tarnwick://direct/h/x", direct("h/x", 28418)},
      {"tarnwick://direct/a%20b", direct("a%20b", 28418)},
      {"tarnwick://direct/[::1", uri_error("unclosed IPv6 bracket: [::1")},
      {"tarnwick://assist/123456789", uri_error("assist URI requires ephemeral token")},
      {"tarnwick://assist/123456789?token=", uri_error("assist URI requires ephemeral token")},
      {"tarnwick://assist/12345?token=x", id_error("12345")},
      {"tarnwick://assist/123-456-789?TOKEN=%20t%2B", Link{Link::Assist{id("123456789"), " t+"}}},
      {"grellin://node/import?signal=h&pk=k", import("h", "k")},
      {"tarnwick://node/import?signal=h&pk=k", import("h", "k")},
      {"tarnwick://server/import?host=h:1&key=k&relay=r:2&wss=wss://w/ws&ak=s3cret&label=x",
       import("h:1", "k", "r:2", "wss://w/ws", "s3cret")},
      {"grellin://server/import/?host=h&pubkey=k&access_key=a&relay=%20&wss=",
       import("h", "k", nullopt, nullopt, "a")},
      {"grellin://node/import?host=%20&signal=h&pk=k",
       uri_error("node/import requires host (or signal)")},
      {"grellin://node/import?pk=k", uri_error("node/import requires host (or signal)")},
      {"grellin://node/import?host=h&key=&pk=k", uri_error("node/import requires key (or pk)")},
      {"grellin://node/import", uri_error("node/import requires host (or signal)")},
      {"grellin://node/import?host=%20h%20&key=k", import(" h ", "k")},
      {"tarnwick://server/other", uri_error("unsupported action 'server'")},
      {"tarnwick://node/import/x", uri_error("unsupported action 'node'")},
      {"tarnwick://", uri_error("unsupported action ''")},
      {"grellin://node/other", uri_error("unsupported grellin:// action 'node/other'")},
      {"grellin://connect/123456789",
       uri_error("unsupported grellin:// action 'connect/123456789'")},
      {"grellin:node/import", uri_error("unsupported grellin:// action '/node/import'")},
      {"ssh://example.com", uri_error("expected scheme grellin:// or tarnwick://, got ssh")},
      {"HTTPS://example.com", uri_error("expected scheme grellin:// or tarnwick://, got https")},
      {"123456789", uri_error("relative URL without a base")},
      {"", uri_error("relative URL without a base")},
      {"tarnwick://con nect/1", uri_error("invalid domain character")},
      {"tarnwick://[::1/x", uri_error("invalid IPv6 address")},
      {"tarnwick://connect:99999/1", uri_error("invalid port number")},
      {"tarnwick://u@/1", uri_error("empty host")},
      {"http://1.2.3.999/", uri_error("invalid IPv4 address")},
      {"http://", uri_error("empty host")},
  };
  for (const auto& c : cases) {
    // Names the failing input, since all entries share the assertions below.
    SCOPED_TRACE(std::string(c.input));
    auto got = Link::parse(c.input);
    if (const auto* want = std::get_if<Link>(&c.expected)) {
      // Must be an ASSERT: it leaves the test before the next line reads a value that is not
      // there. It also means that the first entry with the wrong outcome ends the whole table.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *want) << json::write(*got);
    } else {
      // On an unexpected success the parsed link is printed as JSON, which shows which variant the
      // text was taken for.
      ASSERT_FALSE(got.has_value()) << json::write(*got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
  }
}

// Decides between an id, a host and a link. Nine ASCII digits with blanks or dashes between them
// are an id; eight digits, or full-width digits, fall through to a host name.
TEST(OmniTargetParse, Classification) {
  using T = OmniTarget;
  struct Case {
    std::string_view input;
    // Given per entry, because the tests must show where it is used and where the mode of a link
    // overrides it.
    SessionMode default_mode;
    std::variant<T, std::string> expected;
  };
  // Differs from Control, so a link without mode= that gives Control proves that the default was
  // not applied to it.
  const auto V = SessionMode::View;
  const Case cases[] = {
      {"123 456 789", V, T{T::DeviceId{id("123456789"), V}}},
      {" 123-456-789\t", SessionMode::File, T{T::DeviceId{id("123456789"), SessionMode::File}}},
      {"1\xc2\xa0"
       "23\xe3\x80\x80"
       "456789",
       V, T{T::DeviceId{id("123456789"), V}}},
      {"example.com", V, T{T::Direct{"example.com", 28418, nullopt, V}}},
      {"::1", V, T{T::Direct{"::1", 28418, nullopt, V}}},
      {"[::1]:9000", V, T{T::Direct{"::1", 9000, nullopt, V}}},
      {"123456789:80", V, T{T::Direct{"123456789", 80, nullopt, V}}},
      {"12345678", V, T{T::Direct{"12345678", 28418, nullopt, V}}},
      {"１２３４５６７８９", V, T{T::Direct{"１２３４５６７８９", 28418, nullopt, V}}},
      {"   \t", V, uri_error("empty target")},
      {"", V, uri_error("empty target")},
      {"tarnwick://connect/123456789?mode=view", SessionMode::Terminal,
       T{T::DeviceId{id("123456789"), V}}},
      {"tarnwick://connect/123456789", V, T{T::DeviceId{id("123456789"), SessionMode::Control}}},
      {"tarnwick://connect/123456789?mode=view&shell=zsh", V,
       T{T::Uri{connect("123456789", V, nullopt, "zsh")}}},
      {"tarnwick://direct/h:1?fp=ab", V, T{T::Direct{"h", 1, "ab", SessionMode::Control}}},
      {"tarnwick://direct/h:1?target=x", V,
       T{T::Uri{direct("h", 1, nullopt, SessionMode::Control, "x")}}},
      {"tarnwick://assist/123456789?token=t", V,
       T{T::Uri{Link{Link::Assist{id("123456789"), "t"}}}}},
      {"grellin://node/import?host=h&key=k", V, T{T::Uri{import("h", "k")}}},
      {"grellin://nope", V, uri_error("unsupported grellin:// action 'nope/'")},
      {"tarnwick://connect/1", V, id_error("1")},
      {"TARNWICK://connect/123456789", V, uri_error("invalid port: //connect/123456789")},
      {"a b", V, uri_error("invalid host: a b")},
      {":80", V, uri_error("missing host in :80")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    // Surrounding blanks are part of the inputs, so trimming is tested here and not done by the
    // loop.
    auto got = T::parse(c.input, c.default_mode);
    if (const auto* want = std::get_if<T>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *want) << json::write(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << json::write(*got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
  }
}

// Checks where the port starts, which spellings of a port count, and which error each malformed
// form gives.
TEST(ParseHostPort, Cases) {
  struct Case {
    std::string_view input;
    std::variant<uri::HostPort, std::string> expected;
  };
  // Two colons without brackets mean a bare IPv6 address, so "h:80:90" is all host with the
  // default port, while in "[::1]:80:90" the text after "]:" is the port and fails. A port may
  // have a leading + or leading zeros, as in 000080 for 80, but no minus sign, no blank and no
  // value above 65535.
  const Case cases[] = {
      {"host", uri::HostPort{"host", 7}},
      {"  host:80 ", uri::HostPort{"host", 80}},
      {"host:+80", uri::HostPort{"host", 80}},
      {"host:0", uri::HostPort{"host", 0}},
      {"host:65535", uri::HostPort{"host", 65535}},
      {"host:000080", uri::HostPort{"host", 80}},
      {"host:-80", uri_error("invalid port: -80")},
      {"host:65536", uri_error("invalid port: 65536")},
      {"host:99999999999999999999999", uri_error("invalid port: 99999999999999999999999")},
      {"host:+", uri_error("invalid port: +")},
      {"host:++1", uri_error("invalid port: ++1")},
      {"host: 80", uri_error("invalid port:  80")},
      {"host:", uri_error("invalid port: ")},
      {":80", uri_error("missing host in :80")},
      {"a b", uri_error("invalid host: a b")},
      {"a\xe3\x80\x80"
       "b",
       uri_error("invalid host: a\xe3\x80\x80"
                 "b")},
      {"", uri_error("invalid host: ")},
      {" \t", uri_error("invalid host: ")},
      {"[::1", uri_error("unclosed IPv6 bracket: [::1")},
      {"[]:80", uri_error("empty IPv6 address")},
      {"[::1]", uri::HostPort{"::1", 7}},
      {"[::1]:80", uri::HostPort{"::1", 80}},
      {"[::1]80", uri_error("expected :port after ]: [::1]80")},
      {"[::1]:80:90", uri_error("invalid port: 80:90")},
      {"[not v6]:1", uri::HostPort{"not v6", 1}},
      {"[a]b]:1", uri_error("expected :port after ]: [a]b]:1")},
      {"h:80:90", uri::HostPort{"h:80:90", 7}},
      {"fe80::1%eth0", uri::HostPort{"fe80::1%eth0", 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    // The default of 7 occurs as no explicit port in the table, so a 7 in a result can only come
    // from the default.
    auto got = uri::parse_host_port(c.input, 7);
    if (const auto* want = std::get_if<uri::HostPort>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      // Printing the host is enough to see how a text that should fail was split.
      ASSERT_FALSE(got.has_value()) << got->host;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
  }
}

// The order of the query decides between name= and label=, and a value that is blank after
// decoding is passed over.
TEST(ImportLabel, FirstNonBlankNameOrLabel) {
  EXPECT_EQ(uri::extract_import_uri_label("grellin://node/import?label=%20My%20Hub%20"), "My Hub");
  // name=%20 decodes to a blank and is skipped; Label= matches in spite of its capital, and its +
  // becomes a space.
  EXPECT_EQ(uri::extract_import_uri_label("grellin://node/import?name=%20&x=1&Label=Home+Hub"),
            "Home Hub");
  // The scheme does not matter here, only that the text parses as a URL.
  EXPECT_EQ(uri::extract_import_uri_label(" https://x/?NAME=a&label=b "), "a");
  EXPECT_EQ(uri::extract_import_uri_label("grellin://node/import?host=h"), nullopt);
  // The query ends at the #, so the label after it is not seen, and the one before it is empty.
  EXPECT_EQ(uri::extract_import_uri_label("grellin://node/import?label=#label=x"), nullopt);
  // Without a scheme the text is no URL, so the result is empty although it holds label=.
  EXPECT_EQ(uri::extract_import_uri_label("not a url?label=x"), nullopt);
  // The blank in the host makes the URL invalid, which also gives nothing instead of an error.
  EXPECT_EQ(uri::extract_import_uri_label("grellin://a b/?label=x"), nullopt);
}

// Fixes the exact text, including parameter order and which defaults are left out.
TEST(LinkWriter, WritesTheGrammar) {
  struct Case {
    Link link;
    std::string_view text;
  };
  // connect links spell out mode=control, while direct links leave it out but write the port even
  // when it is the default 28418. Empty optionals are skipped like unset ones. A blank becomes
  // %20, and a literal + becomes %2B, because the parser reads a plain + as a blank. A host that
  // already has brackets does not get a second pair.
  const Case cases[] = {
      {connect("123456789", SessionMode::View), "tarnwick://connect/123456789?mode=view"},
      {connect("123456789"), "tarnwick://connect/123456789?mode=control"},
      {connect("123456789", SessionMode::Terminal, "", "/bin/zsh -l"),
       "tarnwick://connect/123456789?mode=terminal&shell=/bin/zsh%20-l"},
      {connect("123456789", SessionMode::Control, "a+b&c=d#é"),
       "tarnwick://connect/123456789?mode=control&target=a%2Bb%26c%3Dd%23%C3%A9"},
      {direct("192.168.1.5", 28418), "tarnwick://direct/192.168.1.5:28418"},
      {direct("fe80::1", 28418, nullopt, SessionMode::Terminal),
       "tarnwick://direct/[fe80::1]:28418?mode=terminal"},
      {direct("[fe80::1]", 1), "tarnwick://direct/[fe80::1]:1"},
      {direct("", 0), "tarnwick://direct/:0"},
      {direct("h", 9, "ab12", SessionMode::File), "tarnwick://direct/h:9?fp=ab12&mode=file"},
      {direct("h", 9, "", SessionMode::Control, "t", ""), "tarnwick://direct/h:9?target=t"},
      {Link{Link::Assist{id("123456789"), "tok"}}, "tarnwick://assist/123456789?token=tok"},
      {import("203.0.113.7:28416", "abc", nullopt, "wss://203.0.113.7/ws/relay"),
       "tarnwick://server/import?host=203.0.113.7:28416&key=abc&wss=wss://203.0.113.7/ws/relay"},
      {import("h", "k", "r", "", "a k"), "tarnwick://server/import?host=h&key=k&relay=r&ak=a%20k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.link.to_uri_string(), c.text);
  }
}

// Each link here must come back equal, which holds only for values the text can carry: an empty
// optional, for example, would return as unset.
TEST(LinkWriter, ParserReadsBackWhatTheWriterWrites) {
  // The values hold the characters that delimit a link (& = # ? % +), a port of 0 and of 65535, an
  // IPv6 host and an id of all zeros.
  const Link links[] = {
      connect("123456789", SessionMode::Forward, "db:5432", "/bin/bash -l"),
      connect("000000000", SessionMode::Control, "€ ü+&=#?%"),
      direct("fe80::1", 28418, "ab:cd", SessionMode::View, "x y", "sh"),
      direct("example.com", 0),
      direct("1.2.3.4", 65535, nullopt, SessionMode::Terminal),
      Link{Link::Assist{id("999999999"), "t0k3n"}},
      // A token read from ?token=a%26b is written back encoded, not cut short at the "&".
      Link{Link::Assist{id("999999999"), "a&b c+%"}},
      import("h:28416", "k", "r:28417", "wss://h/ws/relay?a=1&b=2", "ak +/=?"),
  };
  for (const auto& link : links) {
    const std::string text = link.to_uri_string();
    // Shows the written text on failure, where a wrong encoding is easiest to spot.
    SCOPED_TRACE(text);
    auto back = Link::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, link);
  }
}

// Compares whole strings, so key order and the choice between null and an absent key are part of
// the contract.
TEST(LinkJson, WrittenAsVariantNameObject) {
  // target and shell are unset and leave no trace in the object.
  EXPECT_EQ(json::write(connect("123456789", SessionMode::View)),
            R"({"Connect":{"device_id":"123456789","mode":"view"}})");
  EXPECT_EQ(json::write(connect("123456789", SessionMode::Control, "t", "s")),
            R"({"Connect":{"device_id":"123456789","mode":"control","target":"t","shell":"s"}})");
  // The IPv6 host appears without brackets, and the unset fingerprint is null.
  EXPECT_EQ(json::write(direct("::1", 9000)),
            R"({"Direct":{"host":"::1","port":9000,"fingerprint_prefix":null,"mode":"control"}})");
  // Only the unset target is missing; the shell after it is still written.
  EXPECT_EQ(
      json::write(direct("h", 1, "ab", SessionMode::File, nullopt, "sh")),
      R"({"Direct":{"host":"h","port":1,"fingerprint_prefix":"ab","mode":"file","shell":"sh"}})");
  EXPECT_EQ(json::write(Link{Link::Assist{id("123456789"), "tok"}}),
            R"({"Assist":{"device_id":"123456789","ephemeral_token":"tok"}})");
  // The three optional fields of an import are written as null when unset, not left out.
  EXPECT_EQ(
      json::write(import("h", "k")),
      R"({"ServerImport":{"host":"h","server_pubkey":"k","relay_addr":null,"wss_url":null,"access_key":null}})");
  EXPECT_EQ(
      json::write(import("h", "k", "r", "w", "a")),
      R"({"ServerImport":{"host":"h","server_pubkey":"k","relay_addr":"r","wss_url":"w","access_key":"a"}})");
}

// Uses the same outer shape as a link, with the names of the OmniTarget variants.
TEST(OmniTargetJson, WrittenAsVariantNameObject) {
  using T = OmniTarget;
  EXPECT_EQ(json::write(T{T::DeviceId{id("123456789"), SessionMode::Terminal}}),
            R"({"DeviceId":{"id":"123456789","mode":"terminal"}})");
  // Gives the same text as a Direct link with no target or shell, so the JSON alone does not tell
  // the two types apart.
  EXPECT_EQ(json::write(T{T::Direct{"::1", 28418, nullopt, SessionMode::Control}}),
            R"({"Direct":{"host":"::1","port":28418,"fingerprint_prefix":null,"mode":"control"}})");
  EXPECT_EQ(json::write(T{T::Direct{"h", 1, "ab", SessionMode::View}}),
            R"({"Direct":{"host":"h","port":1,"fingerprint_prefix":"ab","mode":"view"}})");
  // A kept link nests its own variant object inside "Uri".
  EXPECT_EQ(json::write(T{T::Uri{Link{Link::Assist{id("123456789"), "t"}}}}),
            R"({"Uri":{"Assist":{"device_id":"123456789","ephemeral_token":"t"}}})");
}

// Random texts built from the pieces that matter to the grammars, half of them shaped like
// links with query parameters: every call returns a value or one of the library's errors, and
// whatever parses as a link parses again, to the same link, from the text the writer makes of it.
TEST(LinkParsers, FuzzSmokeArbitraryInputNeverBreaksThem) {
  // Three of the eight entries are the plain scheme, so it is drawn three times as often as any
  // other head.
  const std::vector<std::string> heads = {"tarnwick://", "tarnwick://", "tarnwick://",
                                          "grellin://",  "TARNWICK://", " tarnwick://",
                                          "tarnwick:",   "x://"};
  // Mixes a good id, one with dashes, blanks and a tab, one that is too short and one wrapped in
  // slashes.
  const std::vector<std::string> ids = {"123456789", "1-2-3 456\t789", "12345678", "//123456789/"};
  const std::vector<std::string> hosts = {"h", "[::1]:9", "h:+80", "fe80::1", "a b", "", "[x]y"};
  const std::vector<std::string> imports = {"node/import", "server/import/", "node/x"};
  // Holds aliases, a differently cased name and the empty name, so lookups meet duplicates and
  // parameters without a name.
  const std::vector<std::string> names = {
      "mode", "MODE",   "target", "shell", "fp", "token",      "host",  "signal", "key",
      "pk",   "pubkey", "relay",  "wss",   "ak", "access_key", "label", ""};
  // Includes cut-off escapes, bytes that are not valid UTF-8 and a NUL, which needs the counted
  // constructor because a plain literal would end before it.
  const std::vector<std::string> atoms = {"/",        "?",    "#",    "&",
                                          "=",        ":",    "[",    "]",
                                          "@",        "%",    "%2",   "%41",
                                          "%ff",      "%20",  "+",    "-",
                                          " ",        "\t",   "\n",   "\xe3\x80\x80",
                                          "\xc2\xa0", "\xff", "\xc3", std::string(1, '\0'),
                                          ".",        "..",   "1",    "123456789",
                                          "view",     "pty",  "h",    "::1",
                                          "65536",    ":80",  "é",    "\\",
                                          "^",        "|"};
  // Whole links of every kind, the link fuzz target's seeds.
  const std::vector<std::string> links = {
      "tarnwick://connect/123-456-789?mode=View-Only",
      "tarnwick://direct/example.com:28418?mode=pty&fp=0123456789ab",
      "tarnwick://direct/[::1]:9000",
      "tarnwick://assist/123456789?token=Ab3_x-Y9%2F%3D",
      "grellin://server/import/?host=h&pubkey=k&access_key=a&relay=%20&wss=",
      "192.168.1.20:28418"};
  test_support::keep_seeds("protocol/uri_fuzz", links);
  for (const auto& text : links) {
    // The plain host:port seed is not a link, so only the others go through the link round trip.
    if (text.find("://") == std::string::npos) continue;
    auto link = TarnwickUri::parse(text);
    ASSERT_TRUE(link) << text << ": " << link.error().message();
    auto again = TarnwickUri::parse(link->to_uri_string());
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(*again, *link) << text;
  }
  // A fixed seed makes each run draw the same sequence, so a failure can be reproduced.
  std::mt19937 rng(5);
  // The list must not be empty, as its size is the divisor. The result refers into the list, so no
  // string is copied here.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  // The limit is exclusive and must be positive: some_atoms(4) joins zero to three atoms.
  auto some_atoms = [&](int max) {
    std::string out;
    for (int n = static_cast<int>(rng() % max); n > 0; --n) out += pick(atoms);
    return out;
  };
  // Counts successes for the check after the loop.
  int parsed_links = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Even rounds build link-shaped text, odd rounds loose atoms.
    if (i % 2 == 0) {
      // These two arrays share one index. The fourth action word is empty because the import
      // entries already start with their host, as in node/import.
      const std::vector<std::string>* action_paths[] = {&ids, &hosts, &ids, &imports};
      const char* action_words[] = {"connect/", "direct/", "assist/", ""};
      const std::size_t action = rng() % 4;
      // Three times in four the path comes from the list that suits the action; otherwise it is
      // zero to three loose atoms.
      text = pick(heads) + action_words[action] +
             (rng() % 4 ? pick(*action_paths[action]) : some_atoms(4)) + "?";
      // Adds zero to four parameters. Each ends in &, so the query also has an empty last piece.
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
        text += pick(names) + "=" + (rng() % 2 ? "v" : some_atoms(3)) + "&";
      }
    } else {
      text = some_atoms(12);
    }
    SCOPED_TRACE(text);

    auto link = TarnwickUri::parse(text);
    if (link) {
      // Every successful parse counts, including those the round-trip check below leaves out.
      ++parsed_links;
      const std::string written = link->to_uri_string();
      auto again = TarnwickUri::parse(written);
      const auto* d = std::get_if<TarnwickUri::Direct>(&link->value);
      // A bare host with a ']' is bracketed as IPv6 though it is none; only that may not
      // survive the trip.
      const bool lossy = d && d->host.find(']') != std::string::npos;
      // The second parse runs in either case, but its result is judged only for hosts the writer
      // can represent.
      if (!lossy) {
        ASSERT_TRUE(again.has_value()) << written << " " << again.error().message();
        EXPECT_EQ(*again, *link) << written;
      }
    } else {
      const std::string m = link.error().message();
      // Any other text would mean that an error reached the user without one of the two known
      // prefixes.
      EXPECT_TRUE(m.starts_with("invalid tarnwick:// URI: ") ||
                  m.starts_with("invalid 9-digit device id: "))
          << m;
    }
    auto target = OmniTarget::parse(text, SessionMode::Control);
    if (!target) {
      EXPECT_FALSE(target.error().message().empty());
    }
    auto hp = uri::parse_host_port(text, 1);
    if (hp) {
      // An empty host must have been reported as an error, so callers need no check of their own.
      EXPECT_FALSE(hp->host.empty());
    }
    (void)uri::extract_import_uri_label(text);
  }
  // Guards against a run that proves nothing: if a change made nearly all links fail, the
  // round-trip checks would be skipped and the test would still pass without this.
  EXPECT_GT(parsed_links, 1000);
}

}  // namespace
}  // namespace tarnwick::protocol
