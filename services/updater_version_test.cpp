/*
 * Checks the version, platform and URL rules, and with them the updater's error texts, its JSON
 * forms and a short fuzz run over the URL code. Many tests walk a table of rows, where
 * SCOPED_TRACE names the row that failed. Refusals are compared with UpdaterError values built by
 * the same factories the code uses, so the carried text matters as well as the kind. Some tests
 * depend on the process or machine: one rewrites TARNWICK_UPDATE_URL, one runs shell scripts from
 * a temporary directory, and one compares the build with what uname reports and expects Linux.
 */
#include "services/updater_version.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "services/updater_constants.hpp"
#include "services/updater_fuzz.hpp"
#include "services/updater_http.hpp"
#include "services/updater_manifest.hpp"
#include "tests/support/fuzz_mutations.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::services::updater {
namespace {

using K = UpdaterError::Kind;

// Each accepted row lists the fields it must produce. A refused row needs only its text, since the
// error has to carry that text back unchanged.
TEST(UpdaterSemVer, ParsesValidVersionsAndRefusesTheRest) {
  struct Row {
    const char* text;
    bool ok;
    std::uint64_t major = 0, minor = 0, patch = 0;
    const char* pre = nullptr;
  };
  // The accepted rows cover the single optional v, outer blanks, dashes inside a pre-release or
  // build, and the largest 64-bit number. Among the refused ones, "vv2.0.0" keeps a v after one is
  // removed, "1.2.3-rc.01" has a leading zero in a numeric identifier, and 18446744073709551616 is
  // one past the range.
  const Row rows[] = {
      {"v1.2.3", true, 1, 2, 3},          {"V2.0.0", true, 2, 0, 0},
      {" 1.2.3+build.5 ", true, 1, 2, 3}, {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
      {"1.2.3-0.a-b+x-y", true, 1, 2, 3, "0.a-b"},
      {"18446744073709551615.0.0", true, 18446744073709551615ULL, 0, 0},
      {"vv2.0.0", false},   {"1.2", false},           {"1.2.3.4", false},
      {"01.2.3", false},    {"1.2.3-", false},        {"1.2.3-rc.01", false},
      {"1.2.3+", false},    {"1.2.3+a..b", false},    {"1.2.3-a_b", false},
      {"18446744073709551616.0.0", false},            {"", false},
      {"1..3", false},      {"1.2.x", false},         {"v", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = SemVer::parse(r.text);
    // ASSERT rather than EXPECT, because the lines below read either the value or the error and
    // need to know which one is there.
    ASSERT_EQ(v.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(v.error(), UpdaterError::invalid_version(r.text));
      continue;
    }
    EXPECT_EQ(v->major, r.major);
    EXPECT_EQ(v->minor, r.minor);
    EXPECT_EQ(v->patch, r.patch);
    // Rows without a pre-release expect an absent value, which is not the same as an empty string.
    EXPECT_EQ(v->pre, r.pre ? std::optional<std::string>(r.pre) : std::nullopt);
  }
}

// The list is in ascending order and each neighbouring pair checks one rule: alpha.1 is longer
// than alpha, a number ranks below a word, 2 is below 11 by value, and a pre-release is below its
// release.
TEST(UpdaterSemVer, OrdersPreReleasesAndIgnoresBuildMetadata) {
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.1.0",          "2.0.0"};
  // Both directions are tested, so a comparison that answers "less" for every pair would fail.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(chain[i]);
    EXPECT_LT(SemVer::parse(chain[i]).value(), SemVer::parse(chain[i + 1]).value());
    EXPECT_GT(SemVer::parse(chain[i + 1]).value(), SemVer::parse(chain[i]).value());
  }
  // Equality also ignores the leading v and the build metadata, because parse keeps neither.
  EXPECT_EQ(SemVer::parse("1.0.0+a").value(), SemVer::parse("v1.0.0+b").value());
}

// The first half takes the current release first and the offered one second, and the result
// describes the offered one. The second half checks which offers a skipped version hides.
TEST(UpdaterVersions, CompareAndSkipRules) {
  EXPECT_EQ(compare_version_and_build("0.8.1", 23, "0.8.1", std::nullopt).value(),
            std::strong_ordering::equal);
  EXPECT_EQ(compare_version_and_build("0.8.1", 23, "0.8.1", 24).value(),
            std::strong_ordering::greater);
  EXPECT_EQ(compare_version_and_build("0.8.1", 23, "0.8.1", 22).value(),
            std::strong_ordering::less);
  // The version outranks the build: 0.9.0 wins although its build 1 is far below 99.
  EXPECT_EQ(compare_version_and_build("0.8.1", 99, "0.9.0", 1).value(),
            std::strong_ordering::greater);
  // The current version is parsed first, so its error wins.
  EXPECT_EQ(compare_version_and_build("bad", 1, "worse", 1).error(),
            UpdaterError::invalid_version("bad"));
  // The leading blank must come back in the error, since parse trims a copy of the view and
  // reports the original.
  EXPECT_EQ(compare_version_and_build("0.8.1", 1, " worse", 1).error(),
            UpdaterError::invalid_version(" worse"));

  struct Skip {
    const char* offered;
    std::optional<std::uint64_t> build;
    const char* skipped;
    bool hidden;
  };
  // A skip with build 25 hides build 25 or an unknown build, but not 26. The row " v0.8.2+ 25 " is
  // not hidden although 99 is above 25 anyway: the blank after the plus is no identifier
  // character, so the skipped text does not parse at all. The pre-release 0.8.2-rc.1 is a
  // different version from 0.8.2 and stays visible.
  const Skip rows[] = {
      {"0.8.2", 30, "0.8.2", true},        {"0.8.2", std::nullopt, "0.8.2", true},
      {"0.8.2", 25, "0.8.2+25", true},     {"0.8.2", 26, "0.8.2+25", false},
      {"0.8.2", std::nullopt, "0.8.2+25", true}, {"0.8.2", 99, "0.8.2+abc", true},
      {"0.8.2", 99, " v0.8.2+ 25 ", false}, {"0.8.3", 1, "0.8.2", false},
      {"0.8.2-rc.1", 1, "0.8.2", false},   {"0.8.2", 1, "not a version", false},
      {"bad", 1, "0.8.2", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.offered) + " / " + r.skipped);
    EXPECT_EQ(is_version_skipped(r.offered, r.build, r.skipped), r.hidden);
  }
}

TEST(UpdaterVersions, ProcessFacts) {
  // Pins the baseline text byte for byte, so a version change has to be made here too. The user
  // agent texts expected further down also spell out 0.8.1.
  EXPECT_EQ(kVersionBaselineJson, "{\n  \"version\": \"0.8.1\",\n  \"build\": 23\n}\n");
  EXPECT_EQ(current_build(), 23u);
  // This build has no OS version tool, so the minimum-OS test is skipped.
  EXPECT_EQ(current_os_version(), std::nullopt);
  // The second call reads the cached result, which has to keep an absent version absent.
  EXPECT_EQ(current_os_version(), std::nullopt);
}

// The platform key knows a fixed set of pairs, while the user agent repeats whatever names it is
// given.
TEST(UpdaterVersions, PlatformKeyAndUserAgentPerSystem) {
  struct Row {
    const char* os;
    const char* arch;
    const char* key;
  };
  // The last three rows show that matching is exact: an unlisted processor, a capital L, and arm64
  // where the table says aarch64 all give "unknown".
  const Row rows[] = {
      {"linux", "x86_64", "linux-amd64"},     {"linux", "aarch64", "linux-arm64"},
      {"macos", "aarch64", "macos-arm64"},    {"macos", "x86_64", "macos-x64"},
      {"windows", "x86_64", "windows-x64"},   {"windows", "aarch64", "windows-arm64"},
      {"linux", "riscv64", "unknown"},        {"Linux", "x86_64", "unknown"},
      {"linux", "arm64", "unknown"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(platform_key_for(r.os, r.arch), r.key) << r.os << "/" << r.arch;
    // Checked for the unknown rows as well, so an unlisted system still gets a complete user
    // agent.
    EXPECT_EQ(user_agent_for(r.os, r.arch), fmt::format("Tarnwick/0.8.1 ({}; {})", r.os, r.arch));
  }
  // This build reports the machine it runs on, so an ARM build asks the feed for its own package.
  utsname machine{};
  // Without a successful call the machine name would stay empty and the comparisons below would
  // mean nothing.
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(kArchName, std::string_view(machine.machine));
  // The system name is written out as "linux", so this and the next check hold only on a Linux
  // build.
  EXPECT_EQ(current_platform_key(), platform_key_for("linux", machine.machine));
  EXPECT_EQ(user_agent(), user_agent_for("linux", machine.machine));
}

// Small shell scripts stand in for the real tool, so each outcome can be produced at will: a good
// answer, a failing exit, unusable output and a program that is not there.
TEST(UpdaterVersions, OsVersionFromTool) {
  test_support::TempDir dir;
  base::ProcessCommandRunner runner;
  // Writes a script into the temporary directory and makes it executable, as it is run directly by
  // path. The shebang line picks the shell.
  auto tool = [&](const std::string& name, const std::string& body) {
    const auto path = dir / name;
    test_support::write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // The script prints only if its first argument is -productVersion; otherwise the test command
  // fails and so does the script. The blank before 14.6.1 has to be trimmed.
  EXPECT_EQ(os_version_from_tool(runner, tool("ok", "[ \"$1\" = -productVersion ] && echo ' 14.6.1'")),
            "14.6.1");
  // The printed version is fine, so this row shows that a non-zero exit status alone discards the
  // output.
  EXPECT_EQ(os_version_from_tool(runner, tool("fails", "echo 14.6; exit 1")), std::nullopt);
  // The exit status is zero here, and the result is absent because "fourteen" is no version.
  EXPECT_EQ(os_version_from_tool(runner, tool("junk", "echo fourteen")), std::nullopt);
  EXPECT_EQ(os_version_from_tool(runner, dir / "missing"), std::nullopt);

  struct Row {
    const char* text;
    std::optional<OsVersionTuple> tuple;
  };
  // Short versions are filled with zeros, and " 10.015 " reads as 10.15.0 because leading zeros
  // are allowed. Four parts, an empty part, a letter, no text and a number beyond 64 bits all give
  // nothing.
  const Row rows[] = {{"14", OsVersionTuple{14, 0, 0}},   {"14.6.1", OsVersionTuple{14, 6, 1}},
                      {" 10.015 ", OsVersionTuple{10, 15, 0}}, {"14.6.1.2", std::nullopt},
                      {"14..1", std::nullopt},           {"14.x", std::nullopt},
                      {"", std::nullopt},                 {"99999999999999999999", std::nullopt}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_os_version_tuple(r.text), r.tuple);
  }
}

// The steps change one process-wide variable in turn, so their order matters: each expectation
// holds for the value set just before it.
TEST(UpdaterUrls, ResolveFeedUrl) {
  const char* saved = std::getenv("TARNWICK_UPDATE_URL");
  const std::string builtin = "https://" + std::string(kMakerDownloadHost) + "/tarnwick/latest.json";
  ::unsetenv("TARNWICK_UPDATE_URL");
  EXPECT_EQ(resolve_feed_url(std::nullopt), builtin);
  // Plain http comes back untouched apart from trimming, because this function only chooses a
  // text.
  EXPECT_EQ(resolve_feed_url(" http://127.0.0.1:9/f.json "), "http://127.0.0.1:9/f.json");
  ::setenv("TARNWICK_UPDATE_URL", "  https://env.example/feed  ", 1);
  // A blank explicit URL counts as none given, so the variable is used, and its own blanks are
  // trimmed.
  EXPECT_EQ(resolve_feed_url("   "), "https://env.example/feed");
  // The variable is still set here, which shows that the explicit URL wins.
  EXPECT_EQ(resolve_feed_url("https://x.example/f"), "https://x.example/f");
  ::setenv("TARNWICK_UPDATE_URL", "  ", 1);
  // A variable holding only blanks is treated like one that is not set.
  EXPECT_EQ(resolve_feed_url(std::nullopt), builtin);
  ::setenv("TARNWICK_UPDATE_URL", "https://\xff.example/", 1);
  // The byte 0xFF cannot occur in UTF-8, so the variable is ignored and the built-in feed is used.
  EXPECT_EQ(resolve_feed_url(std::nullopt), builtin);
  if (saved) {
    ::setenv("TARNWICK_UPDATE_URL", saved, 1);
  } else {
    ::unsetenv("TARNWICK_UPDATE_URL");
  }
}

// Each refused row names the exact error, which also fixes the order of the checks.
TEST(UpdaterUrls, ValidateFeedUrl) {
  struct Row {
    const char* text;
    std::optional<UpdaterError> error;  // none: accepted
  };
  const Row rows[] = {
      {"https://feed.example.com/latest.json", std::nullopt},
      {" http://127.0.0.1:8080/f.json ", std::nullopt},
      {"http://[::1]/f.json", std::nullopt},
      {"http://LOCALHOST:1/f", std::nullopt},
      {"http://127.9.9.9/f", std::nullopt},
      {"http://feed.example.com/f", UpdaterError::insecure_url("http://feed.example.com/f")},
      {"http://127.0.0.1.example.com/f",
       UpdaterError::insecure_url("http://127.0.0.1.example.com/f")},
      {"http://[::ffff:127.0.0.1]/f", UpdaterError::insecure_url("http://[::ffff:127.0.0.1]/f")},
      {"ftp://127.0.0.1/f", UpdaterError::insecure_url("ftp://127.0.0.1/f")},
      {"file:///etc/passwd", UpdaterError::insecure_url("file:///etc/passwd")},
      {"https://user:pw@feed.example.com/",
       UpdaterError::invalid_url("URL must not contain embedded credentials")},
      {"http://u@127.0.0.1/", UpdaterError::invalid_url("URL must not contain embedded credentials")},
      {"https://:pw@feed.example.com/",
       UpdaterError::invalid_url("URL must not contain embedded credentials")},
      {"not a url", UpdaterError::invalid_url("relative URL without a base")},
      {"https://[::1/", UpdaterError::invalid_url("invalid IPv6 address")},
      {"https://h:99999/", UpdaterError::invalid_url("invalid port number")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = validate_feed_url(r.text);
    if (r.error) {
      // Reading error() from an accepted result would be undefined, so the test stops here if the
      // URL passed.
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *r.error);
    } else {
      EXPECT_TRUE(v.has_value());
    }
  }
}

// Covers how hosts are recognised, brought to one form, written into a Host header and matched
// against the allowed download hosts.
TEST(UpdaterUrls, HostRules) {
  struct Loop {
    const char* host;
    bool loopback;
  };
  // A bracketed address needs both brackets, so "[::1" is refused. "localhost." differs from the
  // name by its final dot, and "127.1" is shorthand that inet_pton does not take.
  const Loop loops[] = {{"localhost", true},       {" LocalHost ", true},   {"127.0.0.1", true},
                        {"127.255.0.9", true},     {"[::1]", true},         {"::1", true},
                        {"128.0.0.1", false},      {"127.0.0.1.nip.io", false},
                        {"[::ffff:127.0.0.1]", false}, {"[::1", false},    {"::2", false},
                        {"localhost.", false},     {"127.1", false},       {"", false}};
  for (const auto& r : loops) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(is_loopback_host_str(r.host), r.loopback);
  }
  // value() throws on a URL that does not parse, so a bad literal below fails the test instead of
  // passing unnoticed.
  auto u = [](const char* s) { return url::parse(s).value(); };
  // The port is left out and the brackets are gone, which lets this host compare equal to a bare
  // "::1".
  EXPECT_EQ(canonical_url_host(u("https://[::1]:8443/x")), "::1");
  EXPECT_EQ(canonical_url_host(u("https://Feed.Example.COM/")), "feed.example.com");
  // A URL without an authority has no host; that gives an absent value, and the loopback check
  // then answers false.
  EXPECT_EQ(canonical_url_host(u("tarnwick:opaque")), std::nullopt);
  EXPECT_FALSE(is_loopback_url(u("tarnwick:opaque")));
  EXPECT_TRUE(is_loopback_url(u("http://[::1]:9/")));

  // 443 is the default for https, so the header leaves it out; the same port under http is kept
  // two lines below.
  EXPECT_EQ(format_host_header(u("https://h.example:443/")).value(), "h.example");
  EXPECT_EQ(format_host_header(u("https://h.example:8443/")).value(), "h.example:8443");
  EXPECT_EQ(format_host_header(u("http://h.example:443/")).value(), "h.example:443");
  // An IPv6 host keeps its brackets in the header, unlike in canonical_url_host.
  EXPECT_EQ(format_host_header(u("http://[::1]:80/")).value(), "[::1]");
  EXPECT_EQ(format_host_header(u("http://[::1]:8080/")).value(), "[::1]:8080");
  EXPECT_EQ(format_host_header(u("tarnwick:x")).error(), UpdaterError::invalid_url("missing host"));

  EXPECT_TRUE(is_allowed_update_host("FEED.example.com", "feed.example.com"));
  EXPECT_TRUE(is_allowed_update_host("Downloads.Tarnwick.Dev", "feed.example.com"));
  // Being a subdomain of the maker is not enough for a download; the host has to equal the feed
  // host or the maker's download host.
  EXPECT_FALSE(is_allowed_update_host("cdn.tarnwick.dev", "feed.example.com"));
}

// Release pages follow a wider host rule than downloads, but they must use https.
TEST(UpdaterUrls, ReleasePage) {
  const std::string maker = std::string(kMakerDownloadHost);
  EXPECT_EQ(validate_release_page_url(std::nullopt, std::nullopt).value(),
            "https://" + maker + "/tarnwick/");
  EXPECT_EQ(validate_release_page_url("  ", std::nullopt).value(),
            "https://" + maker + "/tarnwick/");
  // The result is the parsed URL written out again, so the host comes back in lower case.
  EXPECT_EQ(validate_release_page_url("https://TARNWICK.dev/r", std::nullopt).value(),
            "https://tarnwick.dev/r");
  // A subdomain of the maker is accepted, and the fragment survives.
  EXPECT_EQ(validate_release_page_url("https://blog.tarnwick.dev/r#x", std::nullopt).value(),
            "https://blog.tarnwick.dev/r#x");
  // This host lies outside the maker's domain and is accepted only because the feed lives there.
  EXPECT_EQ(validate_release_page_url("https://feed.example.com/notes",
                                      "https://feed.example.com/latest.json")
                .value(),
            "https://feed.example.com/notes");
  // The name ends in the maker's domain but without a dot before it, so it is a different domain.
  // The error names the feed host as the allowed one.
  EXPECT_EQ(validate_release_page_url("https://eviltarnwick.dev/", "https://feed.example.com/f")
                .error(),
            UpdaterError::untrusted_host("eviltarnwick.dev", "feed.example.com"));
  // A feed URL that does not parse leaves no feed host, so the error falls back to the maker's
  // download host.
  EXPECT_EQ(validate_release_page_url("https://other.example/", "::bad::").error(),
            UpdaterError::untrusted_host("other.example", maker));
  EXPECT_EQ(validate_release_page_url("http://tarnwick.dev/", std::nullopt).error(),
            UpdaterError::insecure_url("http://tarnwick.dev/"));
  EXPECT_EQ(validate_release_page_url("https://a:b@tarnwick.dev/", std::nullopt).error(),
            UpdaterError::invalid_url("URL must not contain embedded credentials"));
  // This URL has no host either; the insecure error shows that the scheme is checked before the
  // host.
  EXPECT_EQ(validate_release_page_url("javascript:alert(1)", std::nullopt).error(),
            UpdaterError::insecure_url("javascript:alert(1)"));
}

// Each row gives an error and its three texts: the technical message, the English one and the
// Chinese one.
TEST(UpdaterErrors, EveryTextInBothLanguages) {
  const std::string maker(kMakerDownloadHost);
  struct Row {
    UpdaterError error;
    std::string technical, en, zh;
  };
  // Rows must stay in the order of the kinds, since the loop below checks each kind against a
  // running number. The size limit appears in bytes in the technical text and in MiB in the other
  // two: 262144000 / 1048576 = 250.
  const Row rows[] = {
      {UpdaterError::invalid_url("missing host"), "invalid update URL: missing host",
       "Invalid update URL: missing host", "更新地址无效：missing host"},
      {UpdaterError::insecure_url("http://x/"),
       "insecure update URL rejected (HTTPS required): http://x/",
       "Security blocked: update feed and download URLs must use HTTPS",
       "安全拦截：更新源与下载地址必须使用 HTTPS 协议"},
      {UpdaterError::untrusted_host("evil.example", "feed.example"),
       "untrusted download/redirect host 'evil.example' (allowed: 'feed.example' or '" + maker +
           "')",
       "Security blocked: untrusted download/redirect host 'evil.example'",
       "安全拦截：拒绝从非授权主机 'evil.example' 下载更新"},
      {UpdaterError::https_downgrade("https://a/", "http://a/"),
       "HTTPS downgrade on redirect rejected: 'https://a/' -> 'http://a/'",
       "Security blocked: HTTPS to HTTP redirect downgrade rejected",
       "安全拦截：检测到重定向协议从 HTTPS 降级为 HTTP，已中止"},
      {UpdaterError::too_many_redirects(5), "too many HTTP redirects (exceeded 5)",
       "Too many HTTP redirects (exceeded 5)", "更新请求重定向次数过多（超过 5 次）"},
      {UpdaterError::network("boom"), "network error: boom",
       "Unable to reach update server (offline?): boom",
       "无法连接更新服务器（可能处于离线状态）：boom"},
      {UpdaterError::timeout("HTTP body read"), "request timed out: HTTP body read",
       "Update request timed out; please check your connection",
       "连接更新服务器超时，请检查网络后重试"},
      {UpdaterError::http_status(404, "https://a/f"), "HTTP status 404 from https://a/f",
       "Update server returned HTTP 404", "更新服务器返回异常状态码 HTTP 404"},
      {UpdaterError::response_too_large(262144000, 262144001),
       "response exceeded maximum allowed size (262144001 > 262144000 bytes)",
       "Security blocked: download exceeds maximum size (250 MiB)",
       "安全拦截：更新包体积超过上限（250 MiB）"},
      {UpdaterError::response_too_large(524288, 524289),
       "response exceeded maximum allowed size (524289 > 524288 bytes)",
       "Security blocked: download exceeds maximum size (0 MiB)",
       "安全拦截：更新包体积超过上限（0 MiB）"},
      {UpdaterError::malformed_manifest("x"), "malformed update manifest: x",
       "Malformed update manifest: x", "更新清单格式异常，无法解析：x"},
      {UpdaterError::unsupported_schema(2), "unsupported manifest schema_version 2 (expected 1)",
       "Unsupported manifest schema_version 2", "不支持的更新清单协议版本 v2"},
      {UpdaterError::product_mismatch("tarnwick", "other"),
       "manifest product mismatch: expected 'tarnwick', got 'other'",
       "Security blocked: manifest product mismatch ('other')",
       "安全拦截：清单产品标识不匹配（收到 'other'）"},
      {UpdaterError::invalid_version(" 1.2 "), "invalid semantic version ' 1.2 '",
       "Invalid version string in manifest: ' 1.2 '", "清单版本号格式无效：' 1.2 '"},
      {UpdaterError::invalid_sha256("missing sha256"), "invalid SHA-256 digest: missing sha256",
       "Security blocked: update manifest missing valid 64-hex SHA-256 digest",
       "安全拦截：更新清单缺少有效的 64 位 SHA-256 校验值"},
      {UpdaterError::sha256_mismatch("aa", "bb"),
       "SHA-256 verification failed: expected aa, actual bb",
       "Security blocked: SHA-256 integrity check failed; temporary file deleted",
       "安全拦截：安装包 SHA-256 完整性校验失败，已自动删除临时文件"},
      {UpdaterError::size_mismatch(10, 9), "downloaded size mismatch: expected 10 bytes, actual 9 bytes",
       "Downloaded size mismatch (expected 10 bytes, got 9); temporary file deleted",
       "安装包大小与清单不一致（期望 10 字节，实际 9 字节），已删除临时文件"},
      {UpdaterError::unavailable("missing download_url"),
       "update package unavailable: missing download_url",
       "Update unavailable: missing download_url", "当前无法下载更新：missing download_url"},
      {UpdaterError::installer_verification("bad bundle"),
       "installer verification failed: bad bundle", "Installer verification failed: bad bundle",
       "安装包安全校验失败：bad bundle"},
      {UpdaterError::cancelled(), "update download cancelled by user", "Update download cancelled",
       "已取消更新下载"},
      {UpdaterError::io(std::make_error_code(std::errc::permission_denied)),
       "I/O error: Permission denied", "Local file I/O failed: Permission denied",
       "本地文件读写失败：Permission denied"},
  };
  int kind = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.technical);
    EXPECT_EQ(r.error.message(), r.technical);
    EXPECT_EQ(r.error.message_en(), r.en);
    EXPECT_EQ(r.error.message_zh(), r.zh);
    // The table is in variant order (the feed-limit row repeats one kind).
    if (r.technical.find("524289") == std::string::npos) {
      // The counter moves only for rows that stand for a new kind, so a swapped or missing row
      // shows up as a wrong number.
      EXPECT_EQ(static_cast<int>(r.error.kind()), kind++);
    }
  }
  // 21 rows less the repeated one cover the kinds 0 to 19. A new kind needs a row of its own and
  // raises this number.
  EXPECT_EQ(kind, 20);
}

// Pins the exact JSON text, including names, field order and null for absent values, so renaming
// or reordering a field fails here.
TEST(UpdaterVocabulary, JsonForms) {
  EXPECT_EQ(json::write(std::vector<UpdateStateKind>{
                UpdateStateKind::idle, UpdateStateKind::checking, UpdateStateKind::up_to_date,
                UpdateStateKind::update_available, UpdateStateKind::coming_soon,
                UpdateStateKind::downloading, UpdateStateKind::verifying,
                UpdateStateKind::ready_to_install, UpdateStateKind::installing,
                UpdateStateKind::error}),
            R"(["idle","checking","up_to_date","update_available","coming_soon","downloading",)"
            R"("verifying","ready_to_install","installing","error"])");
  EXPECT_EQ(json::write(std::vector<InstallStrategy>{
                InstallStrategy::macos_app_bundle_swap, InstallStrategy::windows_msi_installer,
                InstallStrategy::windows_portable_swap, InstallStrategy::manual_download_fallback}),
            R"(["macos_app_bundle_swap","windows_msi_installer","windows_portable_swap",)"
            R"("manual_download_fallback"])");
  // Both optional numbers are absent and have to appear as null rather than be left out. The
  // Chinese text is written as it is, without escapes.
  UpdateProgressEvent ev{"downloading", 5, std::nullopt, std::nullopt, "中", "en"};
  EXPECT_EQ(json::write(ev),
            R"({"phase":"downloading","downloaded_bytes":5,"total_bytes":null,"percent":null,)"
            R"("message_zh":"中","message_en":"en"})");
  // The same event with its total known: 5 of 10 bytes is 50 percent, written as 50.0 because the
  // field is a floating-point number.
  ev.total_bytes = 10;
  ev.percent = 50.0;
  EXPECT_EQ(json::write(ev),
            R"({"phase":"downloading","downloaded_bytes":5,"total_bytes":10,"percent":50.0,)"
            R"("message_zh":"中","message_en":"en"})");
  // The values are given by position, so a change in the order of the fields also changes what
  // this row means.
  InstallOutcome out{InstallStrategy::manual_download_fallback, true, false, "/t/a.zip",
                     std::nullopt, "/t/s.sh", "zh", "en"};
  EXPECT_EQ(json::write(out),
            R"({"strategy":"manual_download_fallback","dry_run":true,"requires_restart":false,)"
            R"("artifact_path":"/t/a.zip","staged_target_path":null,"helper_script_path":"/t/s.sh",)"
            R"("message_zh":"zh","message_en":"en"})");
}

// Runs the function behind the libFuzzer target inside the normal test run, so a crash on the URL
// and version rules can show up without a fuzzing build.
TEST(UpdaterFuzzSmoke, UrlRules) {
  // The first list mixes full URLs, a relative path, version texts and an OS version. The second
  // holds fragments that matter to the parsers, such as brackets, dots, a stray 0xFF byte and the
  // prefix of a mapped IPv4 address.
  test_support::run_text_fuzz(
      "services/updater_url_fuzz", fuzz::update_url_rules,
      {"https://feed.example.com/a/b.zip", "http://127.0.0.1:8080/x?y#z", "http://[::1]/",
       "https://u:p@h/", "v1.2.3-rc.1+b", "0.8.2+25", "/rel/../x", "14.6.1"},
      {"[", "]", "%", "@", ":", "//", "..", "\\", "\xff", "::ffff:", "127.0.0.1", "+", "-", "."},
      3000);
}

}  // namespace
}  // namespace tarnwick::services::updater
